#include "tools/bot/decoders.h"
#include "tools/bot/kvx.h"

namespace vurk::bot {

namespace {

// "bd" and "ej" carry nothing.
bool DecodeEmpty(BitStream& bs, Event&) { return bs.GetNumberOfUnreadBits() == 0; }

}  // namespace

void RegisterKvxDecoders() {
  RegisterRpcDecoder("bd", DecodeEmpty);
  RegisterRpcDecoder("ej", DecodeEmpty);
}

void SendKvxHello(Bot& bot) { bot.SendRpc("el", BitStream{}); }

void SendKvxAnswer(Bot& bot, std::int32_t key) {
  BitStream bs;
  bs.PutInt32(static_cast<std::uint32_t>(key));
  bot.SendRpc("ek", bs);
}

bool AnswerKvxHello(Bot& bot, unsigned timeoutMs) {
  if (!bot.WaitRpc("bd", timeoutMs)) return false;
  SendKvxHello(bot);
  return true;
}

bool AnswerKvxChallenge(Bot& bot, std::int32_t key, unsigned timeoutMs) {
  if (!bot.WaitRpc("ej", timeoutMs)) return false;
  SendKvxAnswer(bot, key);
  return true;
}

}  // namespace vurk::bot

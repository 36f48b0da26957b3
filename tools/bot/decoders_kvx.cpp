#include "game/messages.h"
#include "tools/bot/decoders.h"
#include "tools/bot/kvx.h"

namespace vurk::bot {

namespace {

// RPC_KvxBegin and RPC_KvxChallenge carry nothing.
bool DecodeEmpty(BitStream& bs, Event&) { return bs.GetNumberOfUnreadBits() == 0; }

}  // namespace

void RegisterKvxDecoders() {
  RegisterRpcDecoder(RPC_KvxBegin, DecodeEmpty);
  RegisterRpcDecoder(RPC_KvxChallenge, DecodeEmpty);
}

void SendKvxHello(Bot& bot) { bot.SendRpc(RPC_KvxHello, BitStream{}); }

void SendKvxAnswer(Bot& bot, std::int32_t key) {
  BitStream bs;
  bs.PutInt32(static_cast<std::uint32_t>(key));
  bot.SendRpc(RPC_KvxAnswer, bs);
}

bool AnswerKvxHello(Bot& bot, unsigned timeoutMs) {
  if (!bot.WaitRpc(RPC_KvxBegin, timeoutMs)) return false;
  SendKvxHello(bot);
  return true;
}

bool AnswerKvxChallenge(Bot& bot, std::int32_t key, unsigned timeoutMs) {
  if (!bot.WaitRpc(RPC_KvxChallenge, timeoutMs)) return false;
  SendKvxAnswer(bot, key);
  return true;
}

}  // namespace vurk::bot

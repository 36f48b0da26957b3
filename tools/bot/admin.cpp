/*
 * Sends console lines as a bot and gathers the answers. Replies carry nothing that ties them to a
 * request, so they are known by message type and colour alone, and matching messages already
 * queued count too.
 */
#include "tools/bot/admin.h"

#include "game/messages.h"

namespace vurk::bot {

namespace {

// The cast makes -1 and 0xFFFFFFFF the same colour, however the decoder widened it.
bool IsRconReply(const Event& e) {
  return e.kind == Event::Kind::kRpc && e.rpc == RPC_ClientMessage && e.decoded &&
         static_cast<std::uint32_t>(e.Int("colour")) == kRconReplyColour;
}

}  // namespace

void SendRconRaw(Bot& bot, std::uint32_t claimedLength, const std::string& bytes, bool timestamped) {
  BitStream bs;
  if (timestamped) {
    bs.PutInt8(ID_TIMESTAMP);
    bs.PutInt32(0);
  }
  bs.PutInt8(PACKET_RCON_COMMAND);
  bs.PutInt32(claimedLength);
  bs.PutBytes(bytes.data(), bytes.size());
  bot.SendMessage(bs, RELIABLE);
}

std::optional<Event> RconLogin(Bot& bot, const std::string& password, unsigned timeoutMs) {
  bot.SendRcon("login " + password);
  return bot.WaitFor(IsRconReply, timeoutMs);
}

// The quiet time starts afresh after each reply.
std::vector<std::string> RconCommand(Bot& bot, const std::string& line, unsigned quietMs) {
  bot.SendRcon(line);
  std::vector<std::string> texts;
  while (auto e = bot.WaitFor(IsRconReply, quietMs)) texts.push_back(e->Text("text"));
  return texts;
}

}  // namespace vurk::bot

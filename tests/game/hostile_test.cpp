/*
 * Floods a running server with malformed RPC payloads and raw messages, first over a connection
 * that has not joined, then over one that has joined and spawned, and checks that other players
 * are still served. The two builders make all input up front from one fixed-seed generator, and
 * Flood sends the same streams over both connections. A witness that takes no part is the measure:
 * it must still hear a newcomer's chat, and the log must not show it leaving.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <string_view>
#include <vector>

#include "game/messages.h"
#include "tests/game/game_env.h"

namespace game_test {
namespace {

// Every RPC the core handles, in registration order: the join first.
#define VURK_RPC_ID(name, id) RPC_##name,
// Generated from the core's own list, so an RPC added there is flooded without a change here.
constexpr const char* kClientRpcs[] = {VURK_CORE_RPC_LIST(VURK_RPC_ID)};
#undef VURK_RPC_ID

// State of the xorshift generator, shared by both builders. It must not be zero, because the
// shifts and xors would then yield zero for good.
std::uint32_t gSeed = 0x2545F491u;
std::uint32_t Next() {
  gSeed ^= gSeed << 13;
  gSeed ^= gSeed >> 17;
  gSeed ^= gSeed << 5;
  return gSeed;
}

// Payloads that break every field: nothing, a few bits, lying lengths,
// extreme values, and more bytes than any layout holds.
std::vector<BitStream> HostilePayloads() {
  std::vector<BitStream> out;
  out.emplace_back();
  BitStream bit;
  bit.PutBit(true);
  out.push_back(bit);
  // The casts keep the low byte, so 0xFFFF goes out as 0xFF and 0x80000000 as 0.
  for (std::uint32_t v : {0u, 1u, 0x7Fu, 0xFFu, 0xFFFFu, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu}) {
    BitStream b8, b32, lie;
    b8.PutInt8(static_cast<std::uint8_t>(v));
    out.push_back(b8);
    b32.PutInt32(v);
    out.push_back(b32);
    lie.PutInt32(v);
    lie.PutInt8(static_cast<std::uint8_t>(v));
    // Read as a length, this byte claims 255 where 7 bytes follow. The %s and %n in them would do
    // harm if the text were ever used as a format string.
    lie.PutInt8(0xFF);
    lie.PutBytes("ab%s%n\n", 7);
    out.push_back(lie);
  }
  BitStream join;
  join.PutInt32(5522);
  join.PutInt8(1);
  join.PutInt8(255);
  join.PutBytes("Hostile", 7);
  out.push_back(join);
  std::vector<std::uint8_t> big(4000);
  for (auto& b : big) b = static_cast<std::uint8_t>(Next());
  BitStream large;
  large.PutBytes(big.data(), big.size());
  out.push_back(large);
  for (int i = 0; i < 6; ++i) {
    BitStream r;
    const int n = 1 + static_cast<int>(Next() % 40);
    for (int j = 0; j < n; ++j) r.PutInt8(static_cast<std::uint8_t>(Next()));
    // The bound is drawn anew at each test, so this adds 0 to 7 bits and can leave the stream off
    // a byte boundary.
    for (unsigned j = 0; j < Next() % 8; ++j) r.PutBit(Next() & 1);
    out.push_back(r);
  }
  return out;
}

// Builds whole messages, id byte first. The size counts the bytes behind the id: ids below
// PACKET_ONFOOT_SYNC stop at 1 and ids above 95 stop at 4, which keeps the flood short.
std::vector<BitStream> HostileMessages() {
  std::vector<BitStream> out;
  for (int id = 40; id < 256; ++id) {
    for (std::size_t size : {0u, 1u, 4u, 17u, 51u, 52u, 53u, 200u}) {
      if (id < PACKET_ONFOOT_SYNC && size > 1) continue;
      if (id > 95 && size > 4) continue;
      BitStream m;
      m.PutInt8(static_cast<std::uint8_t>(id));
      for (std::size_t i = 0; i < size; ++i) m.PutInt8(static_cast<std::uint8_t>(Next()));
      out.push_back(m);
    }
  }
  // Time-stamped forms, with and without anything behind the stamp.
  for (std::size_t size : {0u, 4u, 5u, 60u}) {
    BitStream m;
    m.PutInt8(ID_TIMESTAMP);
    for (std::size_t i = 0; i < size; ++i) {
      // Sizes 0 and 4 end before this inner id, 5 ends right after it, and 60 puts 55 random bytes
      // behind it.
      m.PutInt8(i == 4 ? std::uint8_t{PACKET_ONFOOT_SYNC} : static_cast<std::uint8_t>(Next()));
    }
    out.push_back(m);
  }
  // In-game RCON with a length far beyond the message.
  BitStream rcon;
  rcon.PutInt8(PACKET_RCON_COMMAND);
  rcon.PutInt32(0xFFFFFFFFu);
  rcon.PutBytes("login x", 7);
  out.push_back(rcon);
  return out;
}

void Flood(Bot& bot, const std::vector<BitStream>& payloads, const std::vector<BitStream>& messages) {
  // The join last: a refused one closes the connection.
  static_assert(std::string_view(kClientRpcs[0]) == RPC_Join);
  // The last i equals the table size and wraps to 0; with three entries the order would be 1, 2,
  // 0.
  for (std::size_t i = 1; i <= std::size(kClientRpcs); ++i) {
    for (const BitStream& p : payloads) {
      bot.SendRpc(kClientRpcs[i % std::size(kClientRpcs)], p);
      bot.Poll(0);
    }
    bot.Poll(5);
  }
  for (const BitStream& m : messages) {
    bot.SendMessage(m, RELIABLE);
    bot.Poll(0);
  }
  bot.Poll(50);
}

TEST(Hostile, BrokenRpcsAndMessagesFromJoinedAndUnjoinedConnections) {
  GameServer server;
  ASSERT_TRUE(server.Start());
  auto witness = server.Join("Witness");
  auto joined = server.Join("Joined");
  auto stranger = server.Connect();
  ASSERT_TRUE(witness && joined && stranger);
  joined->RequestClass(0);
  joined->RequestSpawn();
  joined->Spawn();

  const std::vector<BitStream> payloads = HostilePayloads();
  const std::vector<BitStream> messages = HostileMessages();
  Flood(*stranger, payloads, messages);
  Flood(*joined, payloads, messages);

  // The server still works for everybody else.
  witness->ClearEvents();
  auto fresh = server.Join("Fresh");
  ASSERT_TRUE(fresh);
  fresh->SendChat("still here");
  EXPECT_TRUE(witness->WaitRpc(RPC_Chat, kWait, [](const Event& e) { return e.Text("text") == "still here"; }));
  EXPECT_TRUE(LogHas(server.proc, "[chat] [Fresh]: still here"));
  EXPECT_TRUE(server.proc.Running());
  // Witness was never touched.
  EXPECT_EQ(server.proc.Log().find("[part] Witness"), std::string::npos);
  // One payload has an acceptable version and world but announces 255 name bytes and holds 7; it
  // must not have been admitted.
  EXPECT_EQ(server.proc.Log().find("[join] Hostile"), std::string::npos);
}

}  // namespace
}  // namespace game_test

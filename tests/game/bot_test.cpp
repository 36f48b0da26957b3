// The bot client against a bare network-kit server in this process: what it
// sends is what a client sends, and what it decodes is what was sent.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "game/messages.h"
#include "tools/bot/bot.h"

namespace {

using vurk::bot::Bot;
using vurk::bot::Event;

// Server and bot live in one process and are driven by the test itself, so the bot has to be
// polled for its traffic to move. Messages does that while it reads the server's side; the bot's
// own Wait calls are used for the other direction.
class BotFixture : public ::testing::Test {
 protected:
  // The port is read back from the server instead of being fixed, so the test needs no particular
  // port to be free. The server must be listening before the bot connects, and target_ can be
  // looked up only once the bot has its index.
  void SetUp() override {
    ASSERT_TRUE(server_.StartListening(4, 0, 5, 0, "127.0.0.1"));
    ASSERT_TRUE(bot_.Connect("127.0.0.1", server_.GetLocalPort()));
    target_ = server_.GetPlayerIDFromIndex(bot_.KitIndex());
  }
  void TearDown() override { server_.Disconnect(100, 0); }

  // Drains the server's messages for about `ms`, keeping the bot serviced.
  std::vector<std::vector<std::uint8_t>> Messages(unsigned ms) {
    std::vector<std::vector<std::uint8_t>> out;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      // Timed sync records go out only while the bot is serviced, so this must stay inside the
      // loop.
      bot_.Poll(2);
      while (Packet* p = server_.Receive()) {
        // Ids below ID_FIRST_USER_MESSAGE are the kit's own notices and are not collected. The
        // bytes are copied because the packet is given back right after; that has to happen for
        // skipped packets too.
        if (p->data[0] >= ID_FIRST_USER_MESSAGE) out.emplace_back(p->data, p->data + p->length);
        server_.DeallocatePacket(p);
      }
    }
    return out;
  }

  RakServerInterface server_;
  Bot bot_;
  PlayerID target_{};
};

TEST_F(BotFixture, OnFootRecordsAtTheChosenRate) {
  bot_.onFoot.position = {1.5f, -2.0f, 3.0f};
  bot_.onFoot.health = 100;
  bot_.StartSync(Bot::SyncKind::kOnFoot, 50.0);
  const auto got = Messages(600);
  bot_.StopSync();
  ASSERT_GE(got.size(), 5u);
  // The bounds are wide because the count depends on real time: 600 ms on a busy machine can hold
  // far fewer records than the rate asks for.
  ASSERT_LE(got.size(), 40u);
  for (const auto& m : got) {
    ASSERT_EQ(m.size(), 1 + sizeof(OnFootSync));
    EXPECT_EQ(m[0], PACKET_ONFOOT_SYNC);
    OnFootSync record;
    // The record starts one byte into the buffer, after the packet id, so it may be misaligned;
    // copying it out avoids reading it in place.
    std::memcpy(&record, m.data() + 1, sizeof record);
    EXPECT_FLOAT_EQ(record.position.x, 1.5f);
    EXPECT_EQ(record.health, 100);
  }
}

TEST_F(BotFixture, DriverPassengerAndRconMessages) {
  bot_.driver.vehicle = 7;
  bot_.SendDriverSync(bot_.driver);
  bot_.passenger.vehicle = 9;
  bot_.SendPassengerSync(bot_.passenger);
  bot_.SendRcon("login secret");
  const auto got = Messages(300);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].size(), 1 + sizeof(DriverSync));
  // The vehicle is the first field of the record, so its low byte follows the packet id directly.
  EXPECT_EQ(got[0][1], 7);
  EXPECT_EQ(got[1].size(), 1 + sizeof(PassengerSync));
  EXPECT_EQ(got[1][1], 9);
  // An rcon message is the packet id, a four-byte length with the low byte first, and the text
  // from byte 5. "login secret" has 12 characters, hence the 12 at byte 1.
  EXPECT_EQ(std::string(got[2].begin() + 5, got[2].end()), "login secret");
  EXPECT_EQ(got[2][1], 12);
}

TEST_F(BotFixture, DecodesAndKeepsUnknownRpcsRaw) {
  // The fields must be written in the order the bot reads them. The flags are single bits, so the
  // values after them do not start on a byte boundary: one flag too many or too few would garble
  // the rest, down to the host name.
  BitStream ac;
  ac.PutInt32(3);
  ac.PutInt8(0);
  for (bool b : {true, false, true}) ac.PutBit(b);
  ac.PutInt8(12);
  ac.PutInt8(10);
  ac.PutFloat(0.008f);
  ac.PutBit(false);
  ac.PutInt32(0);
  for (int i = 0; i < 5; ++i) ac.PutBit(i == 4);
  ac.PutFloat(200.0f);
  ac.PutInt8(4);
  ac.PutBytes("Host", 4);
  server_.SendRpc(RPC_InitGame, ac, HIGH_PRIORITY, RELIABLE, 0, target_, false);
  BitStream av;
  av.PutInt32(0xFFFFFFFFu);
  av.PutInt32(2);
  av.PutBytes("hi", 2);
  server_.SendRpc(RPC_ClientMessage, av, HIGH_PRIORITY, RELIABLE, 0, target_, false);
  BitStream odd;
  odd.PutInt8(0xAB);
  server_.SendRpc("zz", odd, HIGH_PRIORITY, RELIABLE, 0, target_, false);

  const auto init = bot_.WaitRpc(RPC_InitGame, 3000);
  ASSERT_TRUE(init);
  EXPECT_TRUE(init->decoded);
  EXPECT_EQ(init->Int("classCount"), 3);
  EXPECT_EQ(init->Int("showPlayerMarkers"), 0);
  EXPECT_EQ(init->Int("limitChatRadius"), 1);
  EXPECT_FLOAT_EQ(init->Float("chatRadius"), 200.0f);
  EXPECT_EQ(init->Text("hostname"), "Host");
  EXPECT_EQ(bot_.PlayerId(), 0);
  const auto message = bot_.WaitClientMessage("hi", 3000);
  ASSERT_TRUE(message);
  // Int gives the colour as an unsigned value in a wider type, 4294967295 and not -1.
  EXPECT_EQ(message->Int("colour"), 0xFFFFFFFF);
  const auto unknown = bot_.WaitRpc("zz", 3000);
  ASSERT_TRUE(unknown);
  // An RPC the bot has no decoder for is still delivered: decoded is false and the payload stays
  // in raw, which ToString prints as hex.
  EXPECT_FALSE(unknown->decoded);
  EXPECT_EQ(unknown->raw, std::vector<std::uint8_t>{0xAB});
  EXPECT_EQ(unknown->ToString(), "rpc zz raw=AB");
}

}  // namespace

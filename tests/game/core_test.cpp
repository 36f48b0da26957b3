// The core on its own, without a network client: game-mode cycle, class
// table, weapon names, message identifiers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "game/joingate.h"
#include "game/messages.h"
#include "game/netgame.h"
#include "game/player.h"
#include "shell/console.h"
#include "shell/process.h"
#include "tests/support/server_process.h"

namespace {

namespace fs = std::filesystem;

class CoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "vurk-core-XXXXXX").string();
    ASSERT_TRUE(mkdtemp(pattern.data()));
    dir_ = pattern;
    old_ = fs::current_path();
    fs::current_path(dir_);
    fs::create_directory("gamemodes");
    console_ = std::make_unique<Console>();
    SetConsole(console_.get());
    RegisterServerVariables(*console_, cells_);
    // The core chooses its first game mode only once its network is up.
    console_->SetIntVariable("port", vurk::test::FreeUdpPort());
  }
  void TearDown() override {
    core_.reset();
    SetConsole(nullptr);
    console_.reset();
    fs::current_path(old_);
    fs::remove_all(dir_);
  }
  void GameMode(const std::string& name) { std::ofstream("gamemodes/" + name + ".amx") << "x"; }
  void Entry(int n, const std::string& text) {
    console_->SetStringVariable(("gamemode" + std::to_string(n)).c_str(), text.c_str());
  }
  // The names the cycle chooses, one per game-mode end.
  std::string Chosen() {
    const std::string path = core_->GetNextGameModePath();
    return path.substr(10, path.size() - 14);
  }
  std::vector<std::string> Exits(int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back(core_->SetNextScriptFile(nullptr) ? Chosen() : "-");
    return out;
  }
  void Build() {
    core_ = std::make_unique<NetGame>();
    ASSERT_FALSE(core_->MustExit());
  }

  ServerCells cells_;
  std::unique_ptr<Console> console_;
  std::unique_ptr<NetGame> core_;
  fs::path dir_, old_;
};

using Names = std::vector<std::string>;

TEST_F(CoreFixture, RepeatCountsAndAnEntryWithoutOne) {
  GameMode("a");
  GameMode("b");
  Entry(0, "a 2");
  Entry(1, "b");
  Build();
  EXPECT_EQ(Chosen(), "a");
  EXPECT_EQ(Exits(4), (Names{"a", "b", "b", "b"}));
  // gmx moves one entry on, whatever the counts; that entry runs once.
  const char* next = core_->GetNextScriptFile();
  ASSERT_TRUE(next);
  EXPECT_STREQ(next, "a");
  ASSERT_TRUE(core_->SetNextScriptFile(next));
  EXPECT_EQ(Exits(1), (Names{"b"}));
}

TEST_F(CoreFixture, CountedEntriesWrapAfterTheFirstEmptyOne) {
  GameMode("a");
  GameMode("b");
  GameMode("c");
  Entry(0, "a 2");
  Entry(1, "b 1");
  Entry(3, "c");  // behind an empty entry: never reached
  Build();
  EXPECT_EQ(Exits(6), (Names{"a", "b", "a", "a", "b", "a"}));
}

TEST_F(CoreFixture, AllSixteenEntriesThenBackToTheFirst) {
  for (int i = 0; i < 16; ++i) {
    GameMode("m" + std::to_string(i));
    Entry(i, "m" + std::to_string(i) + " 1");
  }
  Build();
  const Names got = Exits(16);
  EXPECT_EQ(got.front(), "m1");
  EXPECT_EQ(got[14], "m15");
  EXPECT_EQ(got.back(), "m0");
}

TEST_F(CoreFixture, ChangemodeLeavesTheCycleWhereItWas) {
  for (const char* n : {"a", "b", "c", "d", "e", "x"}) GameMode(n);
  Entry(0, "a 1");
  Entry(1, "b 1");
  Entry(2, "c 1");
  Entry(3, "d 1");
  Entry(4, "e 1");
  Build();
  EXPECT_EQ(Exits(3), (Names{"b", "c", "d"}));
  ASSERT_TRUE(core_->SetNextScriptFile("x"));
  EXPECT_EQ(Chosen(), "x");
  EXPECT_EQ(Exits(1), (Names{"e"}));
}

TEST_F(CoreFixture, FailedChoicesKeepThePendingPath) {
  GameMode("a");
  Entry(0, "a");
  Entry(1, "missing");
  Build();
  // A cycle entry whose file is missing fails; so do a missing name and
  // names or paths too long to be a game mode's.
  EXPECT_FALSE(core_->SetNextScriptFile("nothere"));
  EXPECT_FALSE(core_->SetNextScriptFile(std::string(64, 'n').c_str()));
  EXPECT_FALSE(core_->SetNextScriptFile(std::string(300, 'n').c_str()));
  EXPECT_EQ(Chosen(), "a");
  EXPECT_STREQ(core_->GetNextScriptFile(), "missing");
  EXPECT_FALSE(core_->SetNextScriptFile("missing"));
  EXPECT_EQ(Chosen(), "a");
  GameMode(std::string(63, 'n'));
  EXPECT_TRUE(core_->SetNextScriptFile(std::string(63, 'n').c_str()));
}

TEST_F(CoreFixture, MaxPlayersClampedAndWorldTimeRegistered) {
  GameMode("a");
  Entry(0, "a");
  console_->SetIntVariable("maxplayers", 500);
  Build();
  EXPECT_EQ(console_->GetIntVariable("maxplayers"), 200);
  EXPECT_EQ(console_->GetStringVariable("worldtime"), "12:00");
  core_->SetWorldTime(7);
  EXPECT_EQ(console_->GetStringVariable("worldtime"), "07:00");
  core_->SetWeather(5);
  EXPECT_EQ(console_->GetStringVariable("weather"), "5");
  core_->SetGravity(0.008f);
  EXPECT_EQ(console_->GetStringVariable("gravity"), "0.008000");
  const char* root = std::getenv("AMXFILE");
  ASSERT_TRUE(root);
  EXPECT_EQ(std::string(root), fs::current_path().string() + "/scriptfiles/");
}

TEST_F(CoreFixture, ClassTableHoldsFiveHundred) {
  GameMode("a");
  Entry(0, "a");
  Build();
  PlayerSpawnInfo info{};
  for (int i = 0; i < 499; ++i) core_->AddClass(info);
  info.skin = 42;
  EXPECT_EQ(core_->AddClass(info), 499);
  info.skin = 43;
  EXPECT_EQ(core_->AddClass(info), 500);
  EXPECT_EQ(core_->classCount, 500);
  EXPECT_EQ(core_->classes[499].skin, 42);
}

// What a game mode shows goes back as the next one starts (joiners during the
// pause still see it); the rules it set go back as it ends (what is set
// during the pause stays); the hour and the weather go back both times.
TEST_F(CoreFixture, WorldSettingsGoBackInTheirGroups) {
  GameMode("a");
  Entry(0, "a");
  Build();
  WorldSettings& w = core_->world;
  const auto changeAll = [&w] {
    w.showPlayerMarkers = false;
    w.showNameTags = false;
    w.tirePopping = false;
    w.limitChatRadius = true;
    w.usePlayerPedAnims = true;
    w.chatRadius = 5.0f;
    w.allowInteriorWeapons = true;
    w.gravity = 0.02f;
    w.deathDropAmount = 9;
    w.allowAdminTeleport = true;
    w.zoneNames = true;
    w.weaponMask[0] = 1;
    w.weaponMask[1] = 2;
    w.worldHour = 3;
    w.weather = 4;
  };
  const auto expectShown = [&w](bool changed) {
    EXPECT_EQ(w.showPlayerMarkers, !changed);
    EXPECT_EQ(w.showNameTags, !changed);
    EXPECT_EQ(w.tirePopping, !changed);
    EXPECT_EQ(w.limitChatRadius, changed);
    EXPECT_EQ(w.usePlayerPedAnims, changed);
    EXPECT_EQ(w.chatRadius, changed ? 5.0f : 10000.0f);
  };
  const auto expectRules = [&w](bool changed) {
    EXPECT_EQ(w.allowInteriorWeapons, changed);
    EXPECT_EQ(w.gravity, changed ? 0.02f : 0.008f);
    EXPECT_EQ(w.deathDropAmount, changed ? 9 : 0);
    EXPECT_EQ(w.allowAdminTeleport, changed);
    EXPECT_EQ(w.zoneNames, changed);
    EXPECT_EQ(w.weaponMask[0], changed ? 1u : kWeaponMaskLowDefault);
    EXPECT_EQ(w.weaponMask[1], changed ? 2u : kWeaponMaskHighDefault);
  };
  expectShown(false);
  expectRules(false);

  changeAll();
  core_->ShutdownForGameModeRestart();
  expectShown(true);
  expectRules(false);
  EXPECT_EQ(w.worldHour, 12);
  EXPECT_EQ(w.weather, 10);

  changeAll();
  core_->ReInitWhenRestarting();
  EXPECT_EQ(core_->GetGameState(), NETGAME_RUNNING);
  expectShown(false);
  expectRules(true);
  EXPECT_EQ(w.worldHour, 12);
  EXPECT_EQ(w.weather, 10);
}

TEST(CoreTables, WeaponNames) {
  EXPECT_STREQ(NetGame::WeaponName(0), "");
  EXPECT_STREQ(NetGame::WeaponName(19), "");
  EXPECT_STREQ(NetGame::WeaponName(55), "");
  EXPECT_STREQ(NetGame::WeaponName(36), "Heat Seaker");
  EXPECT_STREQ(NetGame::WeaponName(11), "Dildo");
  EXPECT_STREQ(NetGame::WeaponName(54), "Splat");
  EXPECT_STREQ(NetGame::WeaponName(0xFFFFFFFFu), "");
}

TEST(CoreTables, PacketIds) {
  std::uint8_t stamp[] = {ID_TIMESTAMP, 1, 2, 3, 4, PACKET_ONFOOT_SYNC};
  Packet p{0, UNASSIGNED_PLAYER_ID, 6, stamp};
  EXPECT_EQ(GetPacketID(&p), PACKET_ONFOOT_SYNC);
  p.length = 5;
  EXPECT_EQ(GetPacketID(&p), 255);
  p.length = 1;
  EXPECT_EQ(GetPacketID(&p), 255);
  std::uint8_t plain[] = {PACKET_RCON_COMMAND};
  Packet q{0, UNASSIGNED_PLAYER_ID, 1, plain};
  EXPECT_EQ(GetPacketID(&q), PACKET_RCON_COMMAND);
  EXPECT_EQ(GetPacketID(nullptr), 255);
}

}  // namespace

namespace {

TEST(PlayerRecord, ClockAnnouncesEveryFiveMinutesAndWrapsAtMidnight) {
  Player p;
  p.clockOn = true;
  p.clock = 1380.0f;
  p.clockLastSent = 1380.0f;
  for (int i = 0; i < 299; ++i) p.Process(1.0f);
  EXPECT_FLOAT_EQ(p.clock, 1679.0f);  // runs past midnight until a message is due
  p.state = kPlayerStateOnFoot;
  p.Process(1.0f);
  EXPECT_FLOAT_EQ(p.clock, 240.0f);
  EXPECT_FLOAT_EQ(p.clockLastSent, 240.0f);
}

TEST(PlayerRecord, ClockOffStaysWithinADayAndKeepsItsSchedule) {
  Player p;
  p.clock = 720.0f;
  p.clockLastSent = 700.0f;
  for (int i = 0; i < 100; ++i) p.Process(3600.0f);  // days of real time
  EXPECT_LT(p.clock, 1440.0f);
  EXPECT_GE(p.clock, 0.0f);
  // Still advancing one minute a second after all that.
  const float before = p.clock;
  p.Process(1.0f);
  EXPECT_NEAR(p.clock, std::fmod(before + 1.0f, 1440.0f), 0.01f);
  // Turned on, the next message is due at once and tells a time of day.
  p.clockOn = true;
  p.state = kPlayerStateOnFoot;
  p.Process(0.0f);
  EXPECT_FLOAT_EQ(p.clockLastSent, p.clock);
  EXPECT_LT(p.clock, 1440.0f);
}

TEST(PlayerRecord, WeaponFilterAndSlots) {
  Player p;
  EXPECT_EQ(p.FilterWeapon(24), 24);
  EXPECT_EQ(p.FilterWeapon(19), 0);
  EXPECT_EQ(p.FilterWeapon(39), 0);
  EXPECT_EQ(p.FilterWeapon(46), 46);
  EXPECT_EQ(p.FilterWeapon(47), 0);
  EXPECT_EQ(p.FilterWeapon(70), 70);  // bit 6: allowed like weapon 6
  EXPECT_EQ(p.FilterWeapon(83), 0);   // bit 19
  const std::pair<int, int> slots[] = {{0, 0},  {1, 0},  {2, 1},  {9, 1},   {10, 10}, {15, 10}, {16, 8},
                                       {18, 8}, {19, -1}, {21, -1}, {22, 2}, {27, 3},  {28, 4},  {32, 4},
                                       {30, 5}, {31, 5}, {33, 6}, {34, 6}, {35, 7},  {38, 7},  {39, 8},
                                       {40, 12}, {41, 9}, {43, 9}, {44, 11}, {46, 11}, {47, -1}, {255, -1}};
  for (const auto& [weapon, slot] : slots) EXPECT_EQ(Player::WeaponSlot(static_cast<std::uint8_t>(weapon)), slot) << weapon;
}

TEST(PlayerRecord, CheckpointInsideIsStrictlyWithinItsSize) {
  Player p;
  p.checkpoint.position = {0.0f, 0.0f, 0.0f};
  p.checkpoint.size = 5.0f;
  p.checkpointActive = true;
  p.UpdatePosition(5.0f, 0.0f, 0.0f);
  EXPECT_FALSE(p.inCheckpoint);
  p.UpdatePosition(4.99f, 0.0f, 0.0f);
  EXPECT_TRUE(p.inCheckpoint);
  p.UpdatePosition(0.0f, 6.0f, 0.0f);
  EXPECT_FALSE(p.inCheckpoint);
  p.UpdatePosition(1.0f, 1.0f, 1.0f);
  EXPECT_TRUE(p.inCheckpoint);
  // Setting it again clears the flag: the next record enters afresh.
  p.ToggleCheckpoint(true);
  EXPECT_FALSE(p.inCheckpoint);
}

TEST(PlayerRecord, FreshRecordAndGameModeReset) {
  Player p;
  EXPECT_EQ(p.GetId(), kInvalidPlayerId);
  EXPECT_EQ(p.spectateTarget, -1);
  EXPECT_FALSE(p.IsPlaying());
  p.SetSpawnInfo(PlayerSpawnInfo{3, 7, {1, 2, 3}, 90, {0, 0, 0}, {0, 0, 0}});
  p.state = kPlayerStateSpawned;
  p.colour = 0xFF00FF00u;
  p.ResetForGameModeChange();
  EXPECT_FALSE(p.hasSpawnInfo);
  EXPECT_EQ(p.GetTeam(), 0);
  EXPECT_EQ(p.state, kPlayerStateNone);
  EXPECT_EQ(p.colour, 0u);
  EXPECT_FLOAT_EQ(p.clock, 720.0f);
}

// Times in milliseconds; addresses 1 and 2 stand for two hosts.
TEST(JoinGate, DeadlineAndTheBoundOfOneAddress) {
  JoinGate gate;
  std::uint8_t out[kMaxPlayers];
  const auto due = [&](std::int64_t now) {
    const int n = gate.Due(now, out);
    return std::vector<int>(out, out + n);
  };
  using Ids = std::vector<int>;
  for (int i = 0; i < 16; ++i) gate.Accepted(i, 1, i);
  gate.Accepted(16, 1, 1000);
  for (int i = 17; i < 20; ++i) gate.Accepted(i, 2, 0);
  // Sixteen of host 1 have waited over 2 s, the seventeenth not yet.
  EXPECT_EQ(due(2100), Ids{});
  EXPECT_EQ(due(3000), Ids{});
  // Now it has: the longest-waiting of host 1 goes, host 2 keeps its three.
  EXPECT_EQ(due(3101), Ids{0});
  // A connection that joined counts no more.
  gate.Forget(1);
  gate.Accepted(21, 1, 3101);
  EXPECT_EQ(due(5200), Ids{});
  // The deadline, ten seconds after each accept.
  EXPECT_EQ(due(9999), Ids{});
  EXPECT_EQ(due(10100), (Ids{2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 17, 18, 19}));
  EXPECT_EQ(due(11000), Ids{16});
  EXPECT_EQ(due(13000), Ids{});
  EXPECT_EQ(due(13101), Ids{21});
  EXPECT_FALSE(gate.AnyWaiting());
}

}  // namespace

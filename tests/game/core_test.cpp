// The core on its own, without a network client: game-mode cycle, class
// table, weapon names, message identifiers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "game/netgame.h"
#include "shell/console.h"
#include "shell/process.h"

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
    console_->SetIntVariable("port", 0);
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
  std::uint8_t stamp[] = {ID_TIMESTAMP, 1, 2, 3, 4, 82};
  Packet p{0, UNASSIGNED_PLAYER_ID, 6, stamp};
  EXPECT_EQ(GetPacketID(&p), 82);
  p.length = 5;
  EXPECT_EQ(GetPacketID(&p), 255);
  p.length = 1;
  EXPECT_EQ(GetPacketID(&p), 255);
  std::uint8_t plain[] = {86};
  Packet q{0, UNASSIGNED_PLAYER_ID, 1, plain};
  EXPECT_EQ(GetPacketID(&q), 86);
  EXPECT_EQ(GetPacketID(nullptr), 255);
}

}  // namespace

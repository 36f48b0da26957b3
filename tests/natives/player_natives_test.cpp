// Player natives driven by an assembled filter script when a bot joins: each
// call's result is logged as "pn: <label> <result>", and what the natives
// send reaches the bot.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "game/messages.h"
#include "tests/support/server_process.h"
#include "tools/amxasm/amxasm.h"
#include "tools/bot/bot.h"

namespace {

using vurk::bot::Bot;
using vurk::bot::Event;
using vurk::test::ServerProcess;

// Upper limit in milliseconds for each RPC the test expects to arrive.
constexpr unsigned kWait = 5000;

// One native call in OnPlayerConnect(playerid). Arguments: a number, "P"
// (the player id), "P+256", "&name" (the address of a data label), or
// "$text" (a string constant).
struct Step {
  // Goes into both the printf format and the text searched for in the log, so it must be unique
  // among the steps and free of quotes and percent signs.
  std::string label;
  std::string native;
  std::vector<std::string> args;
};

// Turns the steps into assembly source in two passes, first the native declarations and then the
// code and data, and returns the assembled image. All steps run in order within one
// OnPlayerConnect call, so a later step sees what an earlier one changed.
std::string Build(const std::vector<Step>& steps) {
  std::string natives = "native printf\n", code, data;
  std::vector<std::string> seen;
  int strings = 0;
  for (const Step& s : steps) {
    // A native used by several steps is declared once. printf is declared before this loop and is
    // not in the seen list, so a step must not name it.
    if (std::find(seen.begin(), seen.end(), s.native) == seen.end()) {
      seen.push_back(s.native);
      natives += "native " + s.native + "\n";
    }
  }
  int n = 0;
  for (const Step& s : steps) {
    // Arguments are pushed last to first, which leaves the first one right after the byte count,
    // where a native looks for params[1].
    for (auto it = s.args.rbegin(); it != s.args.rend(); ++it) {
      const std::string& a = *it;
      if (a == "P") {
        // In a public's frame the saved frame is at 0, the return address at 4, the argument byte
        // count at 8 and the first argument, the player id, at 12.
        code += "    push.s 12\n";
      } else if (a == "P+256") {
        // The id is known when the script runs, not when it is built, so the sum is made in script
        // code.
        code += "    load.s.pri 12\n    add.c 256\n    push.pri\n";
      } else if (a[0] == '&') {
        code += "    push.c " + a.substr(1) + "\n";
      } else if (a[0] == '$') {
        const std::string label = "str" + std::to_string(strings++);
        data += label + ": string \"" + a.substr(1) + "\"\n";
        code += "    push.c " + label + "\n";
      } else {
        code += "    push.c " + a + "\n";
      }
    }
    // The byte count comes last, and sysreq.c leaves the arguments for the caller to drop: three
    // arguments give push.c 12 and then stack 16, the extra cell being the count itself. The
    // result is stored at once because the printf call below overwrites the primary register.
    code += "    push.c " + std::to_string(s.args.size() * 4) + "\n    sysreq.c " + s.native + "\n    stack " +
            std::to_string(s.args.size() * 4 + 4) + "\n    stor.pri result\n";
    const std::string fmt = "fmt" + std::to_string(n++);
    data += fmt + ": string \"pn: " + s.label + " %d\"\n";
    // printf takes its variadic values by reference, so the address of result is pushed, not its
    // value. Two arguments make 8 bytes, and 12 are dropped with the count.
    code += "    push.c result\n    push.c " + fmt + "\n    push.c 8\n    sysreq.c printf\n    stack 12\n";
  }
  const std::string source = natives + "public OnPlayerConnect\n    halt 0\nOnPlayerConnect:\n    proc\n" + code +
                             "    const.pri 1\n    retn\n.data\nresult: cell 0\nhour: cell 0\nminute: cell 0\n"
                             "x: cell 0\ny: cell 0\nz: cell 0\nbuf: space 32\n" + data;
  auto r = vurk::amxasm::assemble(source);
  // An ASSERT cannot be used in a function that returns a value, so a failed assembly is reported
  // with its source and the build goes on.
  EXPECT_TRUE(r.ok) << r.message() << "\n" << source;
  return std::string(r.image.begin(), r.image.end());
}

TEST(PlayerNatives, IdentitySpawnMoneyAndView) {
  // The longest name the server accepts; one more N makes the 25 characters of name-long, which is
  // refused.
  const std::string name24(24, 'N');
  // The order matters. Team 300 is stored as 300 - 256 = 44, so team-before must run ahead of
  // spawninfo; getname-3 reads the name set by name-24 and gets 2 characters plus the terminator;
  // 1 + 2147483647 wraps to -2147483648. ALICE differs from the joined name in case alone and is
  // expected to give 0. pos-count stays last because the test waits for its line.
  const std::vector<Step> steps = {
      {"connected", "IsPlayerConnected", {"P"}},
      {"connected256", "IsPlayerConnected", {"P+256"}},
      {"connected200", "IsPlayerConnected", {"200"}},
      {"team-before", "GetPlayerTeam", {"P"}},
      {"team-nobody", "GetPlayerTeam", {"7"}},
      {"spawninfo", "SetSpawnInfo", {"P", "300", "5", "0", "0", "0", "0", "24", "50", "0", "0", "0", "0"}},
      {"team-after", "GetPlayerTeam", {"P"}},
      {"skin", "GetPlayerSkin", {"P"}},
      {"name-empty", "SetPlayerName", {"P", "$"}},
      {"name-bad", "SetPlayerName", {"P", "$a-b"}},
      {"name-long", "SetPlayerName", {"P", "$" + name24 + "N"}},
      {"name-same", "SetPlayerName", {"P", "$ALICE"}},
      {"name-24", "SetPlayerName", {"P", "$" + name24}},
      {"getname-3", "GetPlayerName", {"P", "&buf", "3"}},
      {"money-1", "GivePlayerMoney", {"P", "1"}},
      {"money-max", "GivePlayerMoney", {"P", "2147483647"}},
      {"money", "GetPlayerMoney", {"P"}},
      {"wanted", "SetPlayerWantedLevel", {"P", "260"}},
      {"wanted-get", "GetPlayerWantedLevel", {"P"}},
      {"icon-32", "SetPlayerMapIcon", {"P", "288", "0", "0", "0", "1", "1"}},
      {"icon-257", "SetPlayerMapIcon", {"P", "257", "0", "0", "0", "1", "1"}},
      {"time", "SetPlayerTime", {"P", "25", "70"}},
      {"gettime", "GetPlayerTime", {"P", "&hour", "&minute"}},
      {"world", "SetPlayerVirtualWorld", {"P", "300"}},
      {"world-get", "GetPlayerVirtualWorld", {"P"}},
      {"weapondata-13", "GetPlayerWeaponData", {"P", "13", "&x", "&y"}},
      {"keys-unsynced", "GetPlayerKeys", {"P", "&x", "&y", "&z"}},
      {"weapon-nobody", "GetPlayerWeapon", {"9"}},
      {"vehicle-0", "PutPlayerInVehicle", {"P", "0", "0"}},
      {"anim-nobody", "ApplyAnimation", {"9", "$", "$", "0", "0", "0", "0", "0", "0"}},
      {"pos-count", "SetPlayerPos", {"P", "0", "0"}},
  };
  ServerProcess server;
  // The script, its directory and the config must be in place before Start, since the server loads
  // the filter script as it comes up.
  server.WriteFile("filterscripts/pn.amx", Build(steps));
  server.MakeDir("scriptfiles");
  server.WriteConfig("filterscripts pn\n");
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(server.WaitForStdout("Started Server on port"));
  Bot bot;
  ASSERT_TRUE(bot.Connect("127.0.0.1", static_cast<std::uint16_t>(server.Port())));
  auto admitted = bot.JoinAndWait("Alice");
  ASSERT_TRUE(admitted && admitted->rpc == RPC_InitGame) << server.Log();
  // The last step's line means that the lines of all earlier steps are already in the log.
  ASSERT_TRUE(server.WaitForLog("pn: pos-count 0")) << server.Log();

  const std::vector<std::pair<std::string, std::string>> expected = {
      {"connected", "1"}, {"connected256", "1"}, {"connected200", "0"}, {"team-before", "0"},
      {"team-nobody", "-1"}, {"spawninfo", "1"}, {"team-after", "44"}, {"skin", "5"},
      {"name-empty", "0"}, {"name-bad", "-1"}, {"name-long", "-1"}, {"name-same", "0"},
      {"name-24", "1"}, {"getname-3", "2"}, {"money-1", "1"}, {"money-max", "1"},
      {"money", "-2147483648"}, {"wanted", "1"}, {"wanted-get", "4"}, {"icon-32", "0"},
      {"icon-257", "1"}, {"time", "1"}, {"gettime", "1"}, {"world", "1"}, {"world-get", "44"},
      {"weapondata-13", "0"}, {"keys-unsynced", "0"}, {"weapon-nobody", "-1"}, {"vehicle-0", "0"},
      {"anim-nobody", "1"}, {"pos-count", "0"},
  };
  const std::string log = server.Log();
  for (const auto& [label, value] : expected) {
    // The newline in the search text keeps a value from matching the start of a longer one, such
    // as 4 in 44.
    EXPECT_NE(log.find("pn: " + label + " " + value + "\n"), std::string::npos) << label << " should give " << value;
  }
  EXPECT_NE(log.find("[nick] Alice nick changed to " + name24), std::string::npos);
  // pos-count passes three arguments to a native that wants four.
  EXPECT_NE(log.find("SCRIPT: Bad parameter count (Count is 3, Should be 4): "), std::string::npos);

  auto bg = bot.WaitRpc(RPC_SetSpawnInfo, kWait);
  ASSERT_TRUE(bg);
  EXPECT_EQ(bg->bitCount, 45u * 8);
  // The size is asserted so that reading the first byte below is valid.
  ASSERT_GE(bg->raw.size(), 45u);
  EXPECT_EQ(bg->raw[0], 44);  // team, low 8 bits of 300
  auto rename = bot.WaitRpc(RPC_SetPlayerName, kWait);
  ASSERT_TRUE(rename);
  BitStream bj(rename->raw.data(), rename->bitCount);
  std::uint8_t id = 0, length = 0;
  // The payload begins with the player id and then the name length; && keeps the two reads in that
  // order.
  ASSERT_TRUE(bj.GetInt8(id) && bj.GetInt8(length));
  EXPECT_EQ(length, 24);
  auto dz = bot.WaitRpc(RPC_SetPlayerWantedLevel, kWait);
  ASSERT_TRUE(dz);
  ASSERT_FALSE(dz->raw.empty());
  // 260 - 256 = 4, the same value that wanted-get returned.
  EXPECT_EQ(dz->raw[0], 4);
  auto ck = bot.WaitRpc(RPC_SetPlayerMapIcon, kWait);
  ASSERT_TRUE(ck);
  EXPECT_EQ(ck->raw[0], 1);  // icon 257 goes out as 1, 288 not at all
  // The step for 288 runs before the one for 257, so an icon sent for it would have been the first
  // to arrive above; this checks that no second one follows.
  EXPECT_TRUE(bot.NoRpcWithin(RPC_SetPlayerMapIcon, 200));
}

}  // namespace

// The server, world, class and player natives as scripts call them against
// two joined bots, one row per native and behaviour: the result, the values
// written by reference and what each bot receives, with the refusals for
// players that are not connected, ids of 200 and above, negative ids, wrong
// parameter counts and NaN floats.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "game/messages.h"
#include "tests/natives/rows.h"

namespace {

using vurk::test::Receive;
using vurk::test::Row;
using vurk::test::RowServer;

// Builds tables of native calls with their expected results and packets, and has a script on a
// running server make those calls while bots watch. A row's name serves as the chat command that
// starts it and as the prefix of its result in the log. The four tables of the shared fixture are
// registered together at start, then each test runs one of them. Rows leave state behind for the
// rows after them, so a getter often checks what an earlier setter did, and moving a row can
// change later results. Tests that remove players or unload the script start a server of their
// own.
Receive Got(int bot, const std::string& rpc, std::vector<std::pair<std::string, std::string>> fields = {}) {
  return Receive{bot, rpc, std::move(fields), false};
}
// The true flag turns the expectation round: the packet must not arrive. Listed after a Got for
// the same bot and packet, as in the checkpoint rows, it asks that no second copy follows the
// first.
Receive NotGot(int bot, const std::string& rpc) { return Receive{bot, rpc, {}, true}; }

// A native hands a float back in an integer cell, so the expected result is the float's bit
// pattern written as a signed decimal. For 0.01f the bits are 0x3C23D70A, which gives
// "1008981770". Copying with memcpy avoids reading the float through an integer pointer, which the
// language does not allow.
std::string Bits(float f) {
  std::int32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  return std::to_string(bits);
}

// The longest name the rows expect to be accepted. The name-25 row adds one more letter and
// expects -1.
const std::string kName24(24, 'N');

// Players: Alice is 0, Bob is 1; 9 and 200 name nobody; 256 is Alice's id
// with upper bits, addressed by its low 8 bits once the check passes.
std::vector<Row> ServerRows() {
  // Eleven parameters: skin, position, angle and three weapon and ammo pairs. AddPlayerClassEx
  // takes the team in front of them, which makes twelve. The team 300 does not fit in eight bits
  // and comes back as 300 - 256 = 44 when the class is requested later.
  const std::vector<std::string> cls = {"5", "f:1", "f:2", "f:3", "f:90", "24", "50", "25", "60", "26", "70"};
  std::vector<std::string> clsEx = cls;
  clsEx.insert(clsEx.begin(), "300");
  // Without the last ammo value ten parameters are left, which the native must refuse without
  // adding a class.
  std::vector<std::string> clsShort(cls.begin(), cls.end() - 1);
  // Order matters: SendRconCommand stores the hostname before GetServerVarAsString reads it, and
  // class-ex gets index 1 because class took 0 and class-count added nothing. Hour and weather
  // shrink to eight bits, 300 to 44 and 266 to 10. A buffer size counts the terminator, so size 3
  // yields the two characters "Ro". For weapon names, "0 " means an empty string was written,
  // while "0 untouched" means the buffer still holds its starting text.
  return {
      {"maxplayers", "GetMaxPlayers", {}, "32"},
      {"maxplayers-arg", "GetMaxPlayers", {"1"}, "0"},
      {"admin", "IsPlayerAdmin", {"0"}, "0"},
      {"admin-200", "IsPlayerAdmin", {"200"}, "0"},
      {"admin-neg", "IsPlayerAdmin", {"-1"}, "0"},
      {"kick-nobody", "Kick", {"9"}, "0"},
      {"kick-200", "Kick", {"200"}, "0"},
      {"ban-nobody", "Ban", {"9"}, "0"},
      {"banex-nobody", "BanEx", {"-1", "$why"}, "0"},
      {"banex-count", "BanEx", {"0"}, "0"},
      {"rcon", "SendRconCommand", {"$hostname Rows"}, "1"},
      {"rcon-empty", "SendRconCommand", {"$"}, "1"},
      {"var-hostname", "GetServerVarAsString", {"$hostname", "&buf", "32"}, "4 Rows"},
      {"var-hostname-3", "GetServerVarAsString", {"$hostname", "&buf", "3"}, "2 Ro"},
      {"var-int-as-string", "GetServerVarAsString", {"$maxplayers", "&buf", "32"}, "0 "},
      {"var-unknown", "GetServerVarAsString", {"$nosuchvar", "&buf", "32"}, "0 "},
      {"var-int", "GetServerVarAsInt", {"$maxplayers"}, "32"},
      {"var-int-text", "GetServerVarAsInt", {"$weather"}, "0"},
      {"var-int-unknown", "GetServerVarAsInt", {"$nosuchvar"}, "0"},
      {"rcon-lanmode", "SendRconCommand", {"$lanmode 1"}, "1"},
      {"var-bool", "GetServerVarAsBool", {"$lanmode"}, "1"},
      {"var-bool-int", "GetServerVarAsBool", {"$maxplayers"}, "0"},
      {"modetext", "SetGameModeText", {"$Row mode"}, "0"},
      {"var-modetext", "GetServerVarAsString", {"$gamemodetext", "&buf", "32"}, "8 Row mode"},
      {"teams", "SetTeamCount", {"4"}, "0"},
      {"teams-none", "SetTeamCount", {}, "0"},
      {"class", "AddPlayerClass", cls, "0"},
      {"class-count", "AddPlayerClass", clsShort, "0"},
      {"class-ex", "AddPlayerClassEx", clsEx, "1"},
      {"worldtime", "SetWorldTime", {"300"}, "1",
       {Got(0, RPC_SetWorldTime, {{"hour", "44"}}), Got(1, RPC_SetWorldTime, {{"hour", "44"}})}},
      {"weather", "SetWeather", {"266"}, "1",
       {Got(0, RPC_SetWeather, {{"weather", "10"}}), Got(1, RPC_SetWeather, {{"weather", "10"}})}},
      {"gravity", "SetGravity", {"f:0.01"}, "1",
       {Got(0, RPC_SetGravity, {{"gravity", "0.01"}}), Got(1, RPC_SetGravity)}},
      {"gravity-get", "GetGravity", {}, Bits(0.01f)},
      {"gravity-get-arg", "GetGravity", {"7"}, Bits(0.01f)},
      {"gravity-count", "SetGravity", {}, "0", {NotGot(0, RPC_SetGravity)}},
      {"nametags", "ShowNameTags", {"1"}, "1"},
      {"markers", "ShowPlayerMarkers", {"0"}, "1"},
      {"markers-count", "ShowPlayerMarkers", {}, "0"},
      {"tires", "EnableTirePopping", {"1"}, "1"},
      {"tires-none", "EnableTirePopping", {}, "1"},
      {"interiorweapons", "AllowInteriorWeapons", {"1"}, "1"},
      {"pedanims", "UsePlayerPedAnims", {}, "1"},
      {"zonenames", "EnableZoneNames", {"1"}, "1"},
      {"adminteleport", "AllowAdminTeleport", {"5"}, "1"},
      {"deathdrop", "SetDeathDropAmount", {"-3"}, "1"},
      {"chatradius", "LimitGlobalChatRadius", {"f:1000"}, "1"},
      {"bounds", "SetPlayerWorldBounds", {"0", "f:10", "f:-10", "f:20", "f:-20"}, "1",
       {Got(0, RPC_SetWorldBounds, {{"bound1", "10"}, {"bound2", "-10"}, {"bound3", "20"}, {"bound4", "-20"}}),
        NotGot(1, RPC_SetWorldBounds)}},
      {"bounds-256", "SetPlayerWorldBounds", {"256", "f:1", "f:2", "f:3", "f:4"}, "1", {Got(0, RPC_SetWorldBounds)}},
      {"bounds-nobody", "SetPlayerWorldBounds", {"9", "f:1", "f:2", "f:3", "f:4"}, "0"},
      {"bounds-200", "SetPlayerWorldBounds", {"200", "f:1", "f:2", "f:3", "f:4"}, "0"},
      {"bounds-neg", "SetPlayerWorldBounds", {"-1", "f:1", "f:2", "f:3", "f:4"}, "0", {NotGot(0, RPC_SetWorldBounds)}},
      {"bounds-count", "SetPlayerWorldBounds", {"0", "f:1", "f:2", "f:3"}, "0", {NotGot(0, RPC_SetWorldBounds)}},
      {"explosion", "CreateExplosion", {"f:1", "f:2", "f:3", "7", "f:5"}, "1",
       {Got(0, RPC_CreateExplosion, {{"x", "1"}, {"y", "2"}, {"z", "3"}, {"type", "7"}, {"radius", "5"}}),
        Got(1, RPC_CreateExplosion)}},
      {"explosion-nan", "CreateExplosion", {"f:nan", "f:0", "f:0", "1", "f:nan"}, "1",
       {Got(0, RPC_CreateExplosion, {{"x", "nan"}, {"radius", "nan"}})}},
      {"explosion-count", "CreateExplosion", {"f:1", "f:2", "f:3", "7"}, "0", {NotGot(0, RPC_CreateExplosion)}},
      {"weaponname", "GetWeaponName", {"24", "&buf", "32"}, "12 Desert Eagle"},
      {"weaponname-short", "GetWeaponName", {"24", "&buf", "5"}, "4 Dese"},
      {"weaponname-54", "GetWeaponName", {"54", "&buf", "32"}, "5 Splat"},
      {"weaponname-55", "GetWeaponName", {"55", "&buf", "32"}, "0 untouched"},
      {"weaponname-neg", "GetWeaponName", {"-1", "&buf", "32"}, "0 "},
      {"weaponname-20", "GetWeaponName", {"20", "&buf", "32"}, "0 "},
      {"weapons-24", "SetDisabledWeapons", {"@24"}, "1"},
      {"weapons-none", "SetDisabledWeapons", {}, "1"},
  };
}

// Covers connection checks, team, skin, spawn data, names, colour, score, address and wanted
// level. Failure values differ by native and scripts can see them: for a player who is not
// connected GetPlayerTeam and GetPlayerPing give -1, while GetPlayerSkin and GetPlayerScore give
// 0.
std::vector<Row> IdentityRows() {
  // Thirteen parameters: player, team, skin, position, angle and three weapon and ammo pairs. The
  // variants change one thing each, an unconnected player 9 or a missing last ammo, so that a
  // refusal has a single cause.
  const std::vector<std::string> spawn = {"0",  "300", "5",  "f:1", "f:2", "f:3", "f:90",
                                          "24", "50",  "25", "60",  "26",  "70"};
  std::vector<std::string> spawnNobody = spawn;
  spawnNobody[0] = "9";
  std::vector<std::string> spawnShort(spawn.begin(), spawn.end() - 1);
  // Bob's rows cover a player without spawn data: SetPlayerSkin stores 77 for him but sends
  // nothing. After SetSpawnInfo the same native reaches both bots for Alice. A team of 260 goes
  // out as 4, yet GetPlayerTeam still answers 44 from the spawn data. Names clash without regard
  // to case, hence BOB is refused; once Alice is Al_[1], Bob may take alice. He has to give it up
  // in name-back-bob before name-back can return it to her.
  return {
      {"connected", "IsPlayerConnected", {"0"}, "1"},
      {"connected-bob", "IsPlayerConnected", {"1"}, "1"},
      {"connected-256", "IsPlayerConnected", {"256"}, "1"},
      {"connected-nobody", "IsPlayerConnected", {"9"}, "0"},
      {"connected-200", "IsPlayerConnected", {"200"}, "0"},
      {"connected-neg", "IsPlayerConnected", {"-1"}, "0"},
      {"connected-count", "IsPlayerConnected", {}, "0"},
      {"team-unset", "GetPlayerTeam", {"1"}, "0"},
      {"team-nobody", "GetPlayerTeam", {"9"}, "-1"},
      {"team-200", "GetPlayerTeam", {"200"}, "-1"},
      {"team-neg", "GetPlayerTeam", {"-1"}, "-1"},
      {"skin-unset", "GetPlayerSkin", {"1"}, "0"},
      {"skin-nobody", "GetPlayerSkin", {"9"}, "0"},
      {"skin-no-spawn-data", "SetPlayerSkin", {"1", "77"}, "1",
       {NotGot(0, RPC_SetPlayerSkin), NotGot(1, RPC_SetPlayerSkin)}},
      {"skin-stored", "GetPlayerSkin", {"1"}, "77"},
      {"spawninfo", "SetSpawnInfo", spawn, "1",
       {Got(0, RPC_SetSpawnInfo,
            {{"team", "44"}, {"skin", "5"}, {"x", "1"}, {"y", "2"}, {"z", "3"}, {"angle", "90"}, {"weapon1", "24"},
             {"weapon2", "25"}, {"weapon3", "26"}, {"ammo1", "50"}, {"ammo2", "60"}, {"ammo3", "70"}}),
        NotGot(1, RPC_SetSpawnInfo)}},
      {"spawninfo-nobody", "SetSpawnInfo", spawnNobody, "0"},
      {"spawninfo-count", "SetSpawnInfo", spawnShort, "0", {NotGot(0, RPC_SetSpawnInfo)}},
      {"team-spawn", "GetPlayerTeam", {"0"}, "44"},
      {"skin-spawn", "GetPlayerSkin", {"0"}, "5"},
      {"skin", "SetPlayerSkin", {"256", "99"}, "1",
       {Got(0, RPC_SetPlayerSkin, {{"playerId", "0"}, {"skin", "99"}}),
        Got(1, RPC_SetPlayerSkin, {{"playerId", "0"}, {"skin", "99"}})}},
      {"skin-get", "GetPlayerSkin", {"0"}, "99"},
      {"team", "SetPlayerTeam", {"0", "260"}, "1",
       {Got(0, RPC_SetPlayerTeam, {{"playerId", "0"}, {"team", "4"}}),
        Got(1, RPC_SetPlayerTeam, {{"playerId", "0"}, {"team", "4"}})}},
      {"team-kept", "GetPlayerTeam", {"0"}, "44"},
      {"team-set-nobody", "SetPlayerTeam", {"9", "1"}, "0", {NotGot(0, RPC_SetPlayerTeam)}},
      {"spawn", "SpawnPlayer", {"0"}, "1", {Got(0, RPC_RequestSpawn, {{"value", "2"}}), NotGot(1, RPC_RequestSpawn)}},
      {"spawn-256", "SpawnPlayer", {"256"}, "1", {Got(0, RPC_RequestSpawn, {{"value", "2"}})}},
      {"spawn-nobody", "SpawnPlayer", {"9"}, "0"},
      {"classselection", "ForceClassSelection", {"1"}, "1",
       {Got(1, RPC_ForceClassSelection), NotGot(0, RPC_ForceClassSelection)}},
      {"classselection-200", "ForceClassSelection", {"200"}, "0"},
      {"name-empty", "SetPlayerName", {"0", "$"}, "0", {NotGot(0, RPC_SetPlayerName)}},
      {"name-dash", "SetPlayerName", {"0", "$a-b"}, "-1"},
      {"name-blank", "SetPlayerName", {"0", "$a b"}, "-1"},
      {"name-25", "SetPlayerName", {"0", "$" + kName24 + "N"}, "-1"},
      {"name-other", "SetPlayerName", {"0", "$BOB"}, "0"},
      {"name-own-case", "SetPlayerName", {"0", "$ALICE"}, "0"},
      {"name-nobody", "SetPlayerName", {"9", "$Carol"}, "0"},
      {"name", "SetPlayerName", {"0", "$Al_[1]"}, "1",
       {Got(0, RPC_SetPlayerName, {{"playerId", "0"}, {"length", "6"}, {"name", "Al_[1]"}, {"success", "1"}}),
        Got(1, RPC_SetPlayerName)}},
      {"name-get", "GetPlayerName", {"0", "&buf", "32"}, "6 Al_[1]"},
      {"name-old-free", "SetPlayerName", {"1", "$alice"}, "1", {Got(0, RPC_SetPlayerName, {{"playerId", "1"}})}},
      {"name-24", "SetPlayerName", {"0", "$" + kName24}, "1",
       {Got(1, RPC_SetPlayerName, {{"length", "24"}, {"name", kName24}})}},
      {"name-get-3", "GetPlayerName", {"0", "&buf", "3"}, "2 NN"},
      {"name-get-nobody", "GetPlayerName", {"9", "&buf", "32"}, "0 untouched"},
      {"name-back-bob", "SetPlayerName", {"1", "$Bob"}, "1"},
      {"name-back", "SetPlayerName", {"0", "$Alice"}, "1"},
      {"colour-unset", "GetPlayerColor", {"1"}, "0"},
      {"colour", "SetPlayerColor", {"0", "0x11223344"}, "1",
       {Got(0, RPC_SetPlayerColor, {{"playerId", "0"}, {"colour", "0x11223344"}}),
        Got(1, RPC_SetPlayerColor, {{"colour", "0x11223344"}})}},
      {"colour-get", "GetPlayerColor", {"0"}, "287454020"},
      {"colour-nobody", "SetPlayerColor", {"9", "1"}, "0", {NotGot(0, RPC_SetPlayerColor)}},
      {"score", "SetPlayerScore", {"0", "-5"}, "1", {NotGot(0, RPC_ScoresAndPings)}},
      {"score-get", "GetPlayerScore", {"0"}, "-5"},
      {"score-nobody", "GetPlayerScore", {"9"}, "0"},
      {"state-nobody", "GetPlayerState", {"9"}, "0"},
      {"ip", "GetPlayerIp", {"0", "&buf", "32"}, "9 127.0.0.1"},
      {"ip-256", "GetPlayerIp", {"256", "&buf", "32"}, "9 127.0.0.1"},
      {"ip-short", "GetPlayerIp", {"0", "&buf", "4"}, "3 127"},
      {"ip-nobody", "GetPlayerIp", {"9", "&buf", "32"}, "-1 untouched"},
      {"ping-nobody", "GetPlayerPing", {"9"}, "-1"},
      {"ping-200", "GetPlayerPing", {"200"}, "-1"},
      {"wanted", "SetPlayerWantedLevel", {"256", "260"}, "1",
       {Got(0, RPC_SetPlayerWantedLevel, {{"level", "4"}}), NotGot(1, RPC_SetPlayerWantedLevel)}},
      {"wanted-get", "GetPlayerWantedLevel", {"0"}, "4"},
      {"wanted-unset", "GetPlayerWantedLevel", {"1"}, "0"},
      {"wanted-nobody", "SetPlayerWantedLevel", {"9", "1"}, "0"},
  };
}

// Alice stands on foot at (1.5, 2.5, 3.5); Bob drives vehicle 5 (which the
// vehicle pool does not hold: the client's record alone says so).
std::vector<Row> BodyRows() {
  // Alice reports 1000 and is given 100 twice, so she has 1200 when the largest int is added. The
  // sum is formed in unsigned arithmetic, where overflow is defined: 2147484847, which as a signed
  // 32-bit value is -2147482449.
  const std::string wrap = std::to_string(static_cast<std::int32_t>(1200u + 2147483647u));
  // Position, vehicle and weapon getters answer from what the client last reported, not from the
  // setters: after SetPlayerPos the position is still 1.5, and Bob stays in vehicle 5 after his
  // removal packet. Money differs, since GivePlayerMoney adds to the figure GetPlayerMoney
  // returns. Ammo 65541 is cut to 16 bits and goes out as 5, while IsPlayerInVehicle compares the
  // full value and answers 0. Weapon slot 258 reads slot 2, but 13 is refused. A result of -7777
  // marks a cell the native left unwritten.
  return {
      {"pos", "GetPlayerPos", {"0", "&x:f", "&y:f", "&z:f"}, "1 1.50 2.50 3.50"},
      {"pos-nobody", "GetPlayerPos", {"9", "&x", "&y", "&z"}, "0 -7777 -7777 -7777"},
      {"pos-200", "GetPlayerPos", {"200", "&x", "&y", "&z"}, "0 -7777 -7777 -7777"},
      {"setpos", "SetPlayerPos", {"0", "f:4", "f:5", "f:6"}, "1",
       {Got(0, RPC_SetPlayerPos, {{"x", "4"}, {"y", "5"}, {"z", "6"}}), NotGot(1, RPC_SetPlayerPos)}},
      {"pos-unchanged", "GetPlayerPos", {"0", "&x:f", "&y:f", "&z:f"}, "1 1.50 2.50 3.50"},
      {"setpos-count", "SetPlayerPos", {"0", "f:4", "f:5"}, "0", {NotGot(0, RPC_SetPlayerPos)}},
      {"setpos-nan", "SetPlayerPos", {"0", "f:nan", "f:0", "f:0"}, "1", {Got(0, RPC_SetPlayerPos, {{"x", "nan"}})}},
      {"setpos-nobody", "SetPlayerPos", {"9", "f:4", "f:5", "f:6"}, "0"},
      {"findz", "SetPlayerPosFindZ", {"256", "f:7", "f:8", "f:9"}, "1",
       {Got(0, RPC_SetPlayerPosFindZ, {{"x", "7"}, {"z", "9"}})}},
      {"angle", "GetPlayerFacingAngle", {"0", "&x:f"}, "1 90.00"},
      {"angle-nobody", "GetPlayerFacingAngle", {"9", "&x"}, "0 -7777"},
      {"setangle", "SetPlayerFacingAngle", {"0", "f:45"}, "1", {Got(0, RPC_SetPlayerFacingAngle, {{"angle", "45"}})}},
      {"health", "GetPlayerHealth", {"0", "&x:f"}, "1 75.00"},
      {"sethealth", "SetPlayerHealth", {"0", "f:50"}, "1", {Got(0, RPC_SetPlayerHealth, {{"health", "50"}})}},
      {"sethealth-nobody", "SetPlayerHealth", {"9", "f:50"}, "0"},
      {"armour", "GetPlayerArmour", {"0", "&x:f"}, "1 50.00"},
      {"setarmour", "SetPlayerArmour", {"0", "f:25"}, "1", {Got(0, RPC_SetPlayerArmour, {{"armour", "25"}})}},
      {"putin-0", "PutPlayerInVehicle", {"0", "0", "0"}, "0", {NotGot(0, RPC_PutPlayerInVehicle)}},
      {"putin-700", "PutPlayerInVehicle", {"0", "700", "0"}, "0"},
      {"putin-absent", "PutPlayerInVehicle", {"0", "5", "0"}, "0"},
      {"putin-nobody", "PutPlayerInVehicle", {"9", "5", "0"}, "0"},
      {"putin-count", "PutPlayerInVehicle", {"0", "5"}, "0"},
      {"removefrom", "RemovePlayerFromVehicle", {"1"}, "1",
       {Got(1, RPC_RemovePlayerFromVehicle), NotGot(0, RPC_RemovePlayerFromVehicle)}},
      {"invehicle", "IsPlayerInVehicle", {"1", "5"}, "1"},
      {"invehicle-wide", "IsPlayerInVehicle", {"1", "65541"}, "0"},
      {"invehicle-onfoot", "IsPlayerInVehicle", {"0", "0"}, "0"},
      {"inany", "IsPlayerInAnyVehicle", {"1"}, "1"},
      {"inany-onfoot", "IsPlayerInAnyVehicle", {"0"}, "0"},
      {"vehicleid", "GetPlayerVehicleID", {"1"}, "5"},
      {"vehicleid-onfoot", "GetPlayerVehicleID", {"0"}, "0"},
      {"vehicleid-nobody", "GetPlayerVehicleID", {"9"}, "0"},
      {"money-reported", "GetPlayerMoney", {"0"}, "1000"},
      {"money-give", "GivePlayerMoney", {"0", "100"}, "1", {Got(0, RPC_GivePlayerMoney, {{"amount", "100"}})}},
      {"money-give-2", "GivePlayerMoney", {"0", "100"}, "1", {Got(0, RPC_GivePlayerMoney, {{"amount", "100"}})}},
      {"money-sum", "GetPlayerMoney", {"0"}, "1200"},
      {"money-give-max", "GivePlayerMoney", {"0", "2147483647"}, "1"},
      {"money-wrapped", "GetPlayerMoney", {"0"}, wrap},
      {"money-reset", "ResetPlayerMoney", {"256"}, "1", {Got(0, RPC_ResetPlayerMoney)}},
      {"money-zero", "GetPlayerMoney", {"0"}, "0"},
      {"money-nobody", "GivePlayerMoney", {"9", "1"}, "0"},
      {"ammo", "GetPlayerAmmo", {"0"}, "17"},
      {"ammo-nobody", "GetPlayerAmmo", {"9"}, "0"},
      {"setammo", "SetPlayerAmmo", {"0", "24", "65541"}, "1",
       {Got(0, RPC_SetPlayerAmmo, {{"weapon", "24"}, {"ammo", "5"}})}},
      {"weapondata", "GetPlayerWeaponData", {"0", "2", "&x", "&y"}, "1 24 30"},
      {"weapondata-258", "GetPlayerWeaponData", {"0", "258", "&x", "&y"}, "1 24 30"},
      {"weapondata-13", "GetPlayerWeaponData", {"0", "13", "&x", "&y"}, "0 -7777 -7777"},
      {"weapondata-nobody", "GetPlayerWeaponData", {"9", "2", "&x", "&y"}, "0 -7777 -7777"},
      {"resetweapons", "ResetPlayerWeapons", {"0"}, "1", {Got(0, RPC_ResetPlayerWeapons)}},
      {"weapondata-kept", "GetPlayerWeaponData", {"0", "2", "&x", "&y"}, "1 24 30"},
      {"giveweapon", "GivePlayerWeapon", {"0", "31", "500"}, "1",
       {Got(0, RPC_GivePlayerWeapon, {{"weapon", "31"}, {"ammo", "500"}})}},
      {"weapon", "GetPlayerWeapon", {"0"}, "24"},
      {"weapon-driver", "GetPlayerWeapon", {"1"}, "0"},
      {"weapon-nobody", "GetPlayerWeapon", {"9"}, "-1"},
      {"weapon-neg", "GetPlayerWeapon", {"-1"}, "-1"},
      {"keys", "GetPlayerKeys", {"0", "&x", "&y", "&z"}, "1 16 65408 128"},
      {"keys-driver", "GetPlayerKeys", {"1", "&x", "&y", "&z"}, "1 8 1 65408"},
      {"keys-nobody", "GetPlayerKeys", {"9", "&x", "&y", "&z"}, "0 -7777 -7777 -7777"},
      {"specialaction", "SetPlayerSpecialAction", {"0", "258"}, "1",
       {Got(0, RPC_SetPlayerSpecialAction, {{"action", "2"}})}},
      {"specialaction-none", "SetPlayerSpecialAction", {}, "1",
       {Got(0, RPC_SetPlayerSpecialAction, {{"action", "0"}})}},
      {"specialaction-nobody", "SetPlayerSpecialAction", {"9", "1"}, "0"},
      {"specialaction-get", "GetPlayerSpecialAction", {"0"}, "3"},
      {"specialaction-driver", "GetPlayerSpecialAction", {"1"}, "0"},
      {"specialaction-get-none", "GetPlayerSpecialAction", {}, "3"},
      {"teleport", "AllowPlayerTeleport", {"0", "7"}, "1"},
      {"teleport-nobody", "AllowPlayerTeleport", {"9", "1"}, "0"},
      {"state", "GetPlayerState", {"0"}, "1"},
      {"state-driver", "GetPlayerState", {"1"}, "2"},
  };
}

// Covers virtual worlds, animations, spectating, checkpoints, camera, time, weather and map icons.
// ApplyAnimation and ClearAnimations return 1 even for a player who is not connected, so those
// rows rely on NotGot to show that nothing was sent.
std::vector<Row> ViewRows() {
  // Alice moves to world 44 first so that anim-other-world reaches her alone, and world-back must
  // return her to Bob's world before anim expects both. With the clock off GetPlayerTime gives the
  // world hour, 12 from the row before; once it is on, it gives the time last set for her, where
  // 263 became hour 7. Map icon 257 becomes 1, while 32 and 288 are refused, as 288 also comes
  // down to 32. SetPlayerMarkerForPlayer recolours Bob for Alice alone and leaves his stored
  // colour at 0.
  return {
      {"world", "SetPlayerVirtualWorld", {"0", "300"}, "1",
       {Got(0, RPC_SetPlayerVirtualWorld, {{"playerId0", "0"}, {"world0", "44"}}),
        Got(1, RPC_SetPlayerVirtualWorld, {{"world0", "44"}})}},
      {"world-get", "GetPlayerVirtualWorld", {"0"}, "44"},
      {"anim-other-world", "ApplyAnimation", {"0", "$PED", "$WALK", "f:4.1", "1", "0", "1", "0", "500"}, "1",
       {Got(0, RPC_ApplyAnimation), NotGot(1, RPC_ApplyAnimation)}},
      {"world-back", "SetPlayerVirtualWorld", {"0", "0"}, "1", {Got(0, RPC_SetPlayerVirtualWorld)}},
      {"world-nobody", "GetPlayerVirtualWorld", {"9"}, "0"},
      {"anim", "ApplyAnimation", {"0", "$PED", "$WALK", "f:4.1", "1", "0", "1", "0", "500"}, "1",
       {Got(0, RPC_ApplyAnimation,
            {{"playerId", "0"}, {"library", "PED"}, {"name", "WALK"}, {"delta", "4.1"}, {"loop", "1"}, {"lockX", "0"},
             {"lockY", "1"}, {"freeze", "0"}, {"time", "500"}}),
        Got(1, RPC_ApplyAnimation, {{"playerId", "0"}})}},
      {"anim-empty", "ApplyAnimation", {"0", "$", "$", "f:0", "0", "0", "0", "0", "0"}, "1",
       {Got(0, RPC_ApplyAnimation, {{"libraryLength", "0"}, {"nameLength", "0"}})}},
      {"anim-nobody", "ApplyAnimation", {"9", "$PED", "$WALK", "f:0", "0", "0", "0", "0", "0"}, "1",
       {NotGot(0, RPC_ApplyAnimation)}},
      {"anim-count", "ApplyAnimation", {"0", "$PED", "$WALK"}, "0"},
      {"clearanim", "ClearAnimations", {"0"}, "1",
       {Got(0, RPC_ClearAnimations, {{"playerId", "0"}}), Got(1, RPC_ClearAnimations)}},
      {"clearanim-nobody", "ClearAnimations", {"9"}, "1", {NotGot(0, RPC_ClearAnimations)}},
      {"interior", "SetPlayerInterior", {"0", "257"}, "1", {Got(0, RPC_SetPlayerInterior, {{"interior", "1"}})}},
      {"interior-get", "GetPlayerInterior", {"0"}, "0"},
      {"interior-nobody", "SetPlayerInterior", {"9", "1"}, "0"},
      {"spectating", "TogglePlayerSpectating", {"0", "0"}, "1",
       {Got(0, RPC_TogglePlayerSpectating, {{"toggle", "0"}})}},
      {"spectate-player", "PlayerSpectatePlayer", {"0", "257", "3"}, "1",
       {Got(0, RPC_SpectatePlayer, {{"targetId", "1"}, {"mode", "3"}})}},
      {"spectate-absent-target", "PlayerSpectatePlayer", {"0", "9", "3"}, "0", {NotGot(0, RPC_SpectatePlayer)}},
      {"spectate-nobody", "PlayerSpectatePlayer", {"9", "0", "3"}, "0"},
      {"spectate-vehicle-absent", "PlayerSpectateVehicle", {"0", "5", "1"}, "0", {NotGot(0, RPC_SpectateVehicle)}},
      {"spectate-vehicle-0", "PlayerSpectateVehicle", {"0", "0", "1"}, "0"},
      {"checkpoint", "SetPlayerCheckpoint", {"0", "f:100", "f:2", "f:3", "f:4"}, "1",
       {Got(0, RPC_SetCheckpoint, {{"x", "100"}, {"y", "2"}, {"z", "3"}, {"size", "4"}}),
        NotGot(0, RPC_SetCheckpoint)}},
      {"checkpoint-again", "SetPlayerCheckpoint", {"0", "f:200", "f:2", "f:3", "f:4"}, "1",
       {Got(0, RPC_SetCheckpoint, {{"x", "200"}}), NotGot(0, RPC_SetCheckpoint)}},
      {"checkpoint-in", "IsPlayerInCheckpoint", {"0"}, "0"},
      {"checkpoint-off", "DisablePlayerCheckpoint", {"0"}, "1", {Got(0, RPC_DisableCheckpoint)}},
      {"checkpoint-nobody", "SetPlayerCheckpoint", {"9", "f:1", "f:2", "f:3", "f:4"}, "0"},
      {"race", "SetPlayerRaceCheckpoint", {"0", "258", "f:1", "f:2", "f:3", "f:4", "f:5", "f:6", "f:7"}, "1",
       {Got(0, RPC_SetRaceCheckpoint, {{"type", "2"}, {"x", "1"}, {"nextX", "4"}, {"nextZ", "6"}, {"size", "7"}}),
        NotGot(0, RPC_SetRaceCheckpoint)}},
      {"race-in", "IsPlayerInRaceCheckpoint", {"0"}, "0"},
      {"race-off", "DisablePlayerRaceCheckpoint", {"0"}, "1", {Got(0, RPC_DisableRaceCheckpoint)}},
      {"race-count", "SetPlayerRaceCheckpoint", {"0", "1", "f:1"}, "0", {NotGot(0, RPC_SetRaceCheckpoint)}},
      {"camerapos", "SetPlayerCameraPos", {"0", "f:1", "f:2", "f:3"}, "1",
       {Got(0, RPC_SetPlayerCameraPos, {{"z", "3"}})}},
      {"cameralookat", "SetPlayerCameraLookAt", {"256", "f:4", "f:5", "f:6"}, "1",
       {Got(0, RPC_SetPlayerCameraLookAt, {{"x", "4"}})}},
      {"camerabehind", "SetCameraBehindPlayer", {"0"}, "1", {Got(0, RPC_SetCameraBehindPlayer)}},
      {"camera-nobody", "SetPlayerCameraPos", {"9", "f:1", "f:2", "f:3"}, "0"},
      {"controllable", "TogglePlayerControllable", {"0", "256"}, "1",
       {Got(0, RPC_TogglePlayerControllable, {{"toggle", "0"}})}},
      {"worldtime-12", "SetWorldTime", {"12"}, "1"},
      {"time-clock-off", "GetPlayerTime", {"0", "&x", "&y"}, "1 12 0"},
      {"clock", "TogglePlayerClock", {"0", "257"}, "1", {Got(0, RPC_TogglePlayerClock, {{"on", "1"}})}},
      {"time", "SetPlayerTime", {"0", "25", "70"}, "1",
       {Got(0, RPC_SetPlayerTime, {{"hour", "25"}, {"minute", "70"}})}},
      {"time-day", "SetPlayerTime", {"0", "263", "5"}, "1",
       {Got(0, RPC_SetPlayerTime, {{"hour", "7"}, {"minute", "5"}})}},
      {"time-get", "GetPlayerTime", {"0", "&x", "&y"}, "1 7 5"},
      {"time-nobody", "GetPlayerTime", {"9", "&x", "&y"}, "0 -7777 -7777"},
      {"clock-nobody", "TogglePlayerClock", {"9", "1"}, "0"},
      {"playerweather", "SetPlayerWeather", {"0", "300"}, "1",
       {Got(0, RPC_SetWeather, {{"weather", "44"}}), NotGot(1, RPC_SetWeather)}},
      {"sound", "PlayerPlaySound", {"0", "1055", "f:1", "f:2", "f:3"}, "1",
       {Got(0, RPC_PlaySound, {{"sound", "1055"}, {"x", "1"}, {"z", "3"}})}},
      {"nametag", "ShowPlayerNameTagForPlayer", {"0", "1", "0"}, "1",
       {Got(0, RPC_ShowPlayerNameTag, {{"targetId", "1"}, {"show", "0"}}), NotGot(1, RPC_ShowPlayerNameTag)}},
      {"nametag-absent-target", "ShowPlayerNameTagForPlayer", {"0", "9", "0"}, "0"},
      {"marker", "SetPlayerMarkerForPlayer", {"0", "1", "0xAABBCCDD"}, "1",
       {Got(0, RPC_SetPlayerColor, {{"playerId", "1"}, {"colour", "0xAABBCCDD"}}), NotGot(1, RPC_SetPlayerColor)}},
      {"marker-colour-kept", "GetPlayerColor", {"1"}, "0"},
      {"marker-absent-target", "SetPlayerMarkerForPlayer", {"0", "200", "1"}, "0"},
      {"mapicon", "SetPlayerMapIcon", {"0", "257", "f:1", "f:2", "f:3", "259", "260"}, "1",
       {Got(0, RPC_SetPlayerMapIcon, {{"icon", "1"}, {"x", "1"}, {"markerType", "3"}, {"colour", "4"}})}},
      {"mapicon-32", "SetPlayerMapIcon", {"0", "32", "f:1", "f:2", "f:3", "1", "1"}, "0",
       {NotGot(0, RPC_SetPlayerMapIcon)}},
      {"mapicon-288", "SetPlayerMapIcon", {"0", "288", "f:1", "f:2", "f:3", "1", "1"}, "0"},
      {"mapicon-nobody", "SetPlayerMapIcon", {"9", "1", "f:1", "f:2", "f:3", "1", "1"}, "0"},
      {"removeicon", "RemovePlayerMapIcon", {"0", "200"}, "1", {Got(0, RPC_RemovePlayerMapIcon, {{"icon", "200"}})}},
  };
}

// The script is made once for the whole suite, so it needs the rows of all four tables up front.
// Names should stay distinct across the tables, because commands and log lines are told apart by
// them.
std::vector<Row> AllRows() {
  std::vector<Row> all;
  // The braces hold function pointers of one type. A new table needs the same signature, a
  // function without parameters returning a vector of Row, or the loop's type cannot be deduced.
  for (auto part : {ServerRows, IdentityRows, BodyRows, ViewRows}) {
    // Each call builds a fresh vector that lives until the loop ends, so moving its rows out takes
    // nothing from the tables the tests build again later.
    for (Row& r : part()) all.push_back(std::move(r));
  }
  return all;
}

// Shares one server and its two bots, Alice and Bob, between the tests of the suite, so world
// settings, names and positions carry over from one test to the next. A test must therefore set up
// what its rows rely on, or leave alone what another test expects.
class NativeRows : public ::testing::Test {
 protected:
  // Keeps the outcome of Start instead of asserting on it. SetUp then turns a failed start into a
  // failure of each test and prints the server's log.
  static void SetUpTestSuite() {
    env_ = new RowServer;
    ok_ = env_->Start(AllRows());
  }
  // Stopping the server is a check in itself: after SIGTERM it has to end with code 0. The
  // environment is deleted only after that wait, and the pointer is cleared so that a repeated run
  // starts from nothing.
  static void TearDownTestSuite() {
    env_->server().Signal(SIGTERM);
    EXPECT_EQ(env_->server().WaitExit(), 0);
    delete env_;
    env_ = nullptr;
  }
  // A fatal failure in SetUp makes the framework skip the test body, so no rows run against a
  // server that did not start.
  void SetUp() override { ASSERT_TRUE(ok_) << env_->server().Log(); }

  static RowServer* env_;
  static bool ok_;
};

RowServer* NativeRows::env_ = nullptr;
bool NativeRows::ok_ = false;

// Runs the server and world rows, then looks at their lasting effects from two other sides: the
// reply to a class request and the settings sent to a third player on joining.
TEST_F(NativeRows, ServerWorldAndClasses) {
  env_->RunAll(ServerRows());
  const std::string log = env_->server().Log();
  // The two lines come from maxplayers-arg, which passes one argument where none is allowed, and
  // class-count, which passes ten of eleven. Finding the text up to the colon leaves the rest of
  // the line open.
  EXPECT_NE(log.find("SCRIPT: Bad parameter count (Count is 1, Should be 0): "), std::string::npos);
  EXPECT_NE(log.find("SCRIPT: Bad parameter count (Count is 10, Should be 11): "), std::string::npos);
  // The class of AddPlayerClassEx keeps its weapons apart from its counts.
  env_->bot(0).RequestClass(1);
  // Class 1 is the index that the class-ex row returned. Its team was given as 300 and must come
  // back as 44.
  auto reply = env_->bot(0).WaitRpc(RPC_RequestClass, 5000);
  ASSERT_TRUE(reply && reply->decoded);
  EXPECT_EQ(reply->Int("team"), 44);
  EXPECT_EQ(reply->Int("skin"), 5);

  // The stored world settings reach a player who joins now.
  vurk::bot::Bot carol;
  ASSERT_TRUE(carol.Connect("127.0.0.1", static_cast<std::uint16_t>(env_->server().Port())));
  auto init = carol.JoinAndWait("Carol");
  ASSERT_TRUE(init && init->rpc == RPC_InitGame && init->decoded);
  // These values are what the rows left behind, so a changed row needs a change here too. The
  // class count is 2 because the ten-parameter call added none. The hour 44 and weather 10 are the
  // low eight bits of 300 and 266, while the death drop amount keeps its sign as -3.
  const std::vector<std::pair<std::string, std::int64_t>> ints = {
      {"classCount", 2}, {"showNameTags", 1}, {"showPlayerMarkers", 0},
      {"tirePopping", 0},  // the call without its argument read 0
      {"worldHour", 44}, {"weather", 10}, {"deathDropAmount", -3}, {"zoneNames", 1},
      {"usePlayerPedAnims", 1}, {"allowInteriorWeapons", 1}, {"limitChatRadius", 1}};
  // The second argument of Int stands in for an absent field. No expected value is -99, so a
  // missing field fails the comparison instead of passing as 0.
  for (const auto& [name, value] : ints) EXPECT_EQ(init->Int(name, -99), value) << name;
  // The float nearest to 0.01 is not equal to the double 0.01, hence the tolerance. The chat
  // radius of 1000 is exact in both types and can be compared directly.
  EXPECT_NEAR(init->Float("gravity"), 0.01, 1e-6);
  EXPECT_EQ(init->Float("chatRadius"), 1000.0);
  EXPECT_EQ(init->Text("hostname"), "Rows");
}

// Runs the identity rows and then checks the log for the renames. The table puts both names back
// at its end, so later tests find Alice and Bob again.
TEST_F(NativeRows, IdentityAndSpawn) {
  env_->RunAll(IdentityRows());
  const std::string log = env_->server().Log();
  EXPECT_NE(log.find("[nick] Alice nick changed to Al_[1]\n"), std::string::npos);
  EXPECT_NE(log.find("[nick] Al_[1] nick changed to " + kName24 + "\n"), std::string::npos);
  // Changing only the case of her own name returned 0 in name-own-case, and here the log must show
  // that no rename was recorded.
  EXPECT_EQ(log.find("nick changed to ALICE"), std::string::npos);
}

// Feeds the server client reports first, because the body rows read back these very numbers. Alice
// sends an on-foot sync, money, ammo and one weapon slot; Bob sends a driver sync.
TEST_F(NativeRows, PositionVehicleWeaponAndMoney) {
  // The empty braces zero the fields that are not set below, so the packet holds no leftover
  // memory.
  OnFootSync foot{};
  foot.position = {1.5f, 2.5f, 3.5f};
  foot.angle = 90.0f;
  foot.health = 75;
  foot.armour = 50;
  foot.weapon = 24;
  foot.specialAction = 3;
  foot.keys = 16;
  // As a signed 16-bit value 0xFF80 is -128, but the rows expect 65408: GetPlayerKeys hands the 16
  // bits to the script without extending the sign. The driver sync does the same with leftRight.
  foot.upDown = 0xFF80;
  foot.leftRight = 128;
  env_->bot(0).SendOnFootSync(foot);
  // The two numbers return in the rows as money 1000 and ammo 17. The weapon entry on the next
  // line is slot 2, weapon 24 and ammo 30, which weapondata reads as "1 24 30".
  env_->bot(0).SendStats(1000, 17);
  env_->bot(0).SendWeapons({{2, 24, 30}});
  DriverSync drive{};
  // The rows expect vehicle id 5 and driver state 2 for Bob, and PutPlayerInVehicle still refuses
  // the same id because the pool has no such vehicle.
  drive.vehicle = 5;
  drive.position = {10.0f, 0.0f, 0.0f};
  drive.vehicleHealth = 1000.0f;
  drive.health = 100;
  drive.weapon = 24;
  drive.keys = 8;
  drive.upDown = 1;
  drive.leftRight = 0xFF80;
  env_->bot(1).SendDriverSync(drive);
  // Gives the server time to take in the reports before the first row asks for them. Without the
  // pause, a position row could run while the old values still stand.
  env_->Poll(300);
  env_->RunAll(BodyRows());
}

// Needs Alice and Bob in the same virtual world at the start, as Bob must see the animation once
// world-back has run, and Bob's colour still unset for marker-colour-kept.
TEST_F(NativeRows, ViewWorldAndPresentation) {
  env_->RunAll(ViewRows());
}

}  // namespace

namespace {

// Natives that end a player's connection or the game mode, on a server of
// their own. Bans reach the network kit, so every bot joins before the first.
TEST(NativeRowsLeaving, KickBanAndGameModeExit) {
  // The rows are run one at a time by index, because players have to join between them. Id 1
  // belongs to Bob for the kick and to Carol for the ban, and id 2 to Dave. Alice, id 0, stays
  // connected throughout. After each removal IsPlayerConnected must answer 0 for the freed id.
  const std::vector<Row> rows = {
      {"kick", "Kick", {"1"}, "1"},
      {"kick-again", "Kick", {"1"}, "0"},
      {"kicked-gone", "IsPlayerConnected", {"1"}, "0"},
      {"ban", "Ban", {"257"}, "1"},
      {"banned-gone", "IsPlayerConnected", {"1"}, "0"},
      {"banex", "BanEx", {"2", "$two\\nlines"}, "1"},
      {"banex-gone", "IsPlayerConnected", {"2"}, "0"},
      {"gmx", "GameModeExit", {}, "0"},
  };
  RowServer env;
  ASSERT_TRUE(env.Start(rows)) << env.server().Log();
  env.Run(rows[0]);
  // The player was gone before Kick returned.
  const std::string log = env.server().Log();
  // The first number in the brackets is the player id. Comparing the positions of two log entries
  // shows their order: the line about leaving has to stand before the line that prints the result
  // of Kick.
  const auto left = log.find("[part] Bob has left the server (1:2)");
  ASSERT_NE(left, std::string::npos) << log;
  EXPECT_LT(left, log.find("kick: 1\n"));
  env.Run(rows[1]);
  env.Run(rows[2]);

  vurk::bot::Bot carol, dave;
  const auto port = static_cast<std::uint16_t>(env.server().Port());
  ASSERT_TRUE(carol.Connect("127.0.0.1", port));
  auto joined = carol.JoinAndWait("Carol");
  // Carol must get id 1, the one Bob left free, because the ban row is written for 257, which is
  // 256 + 1. Dave must get 2 for the same reason.
  ASSERT_TRUE(joined && joined->rpc == RPC_InitGame && carol.PlayerId() == 1);
  ASSERT_TRUE(dave.Connect("127.0.0.1", port));
  joined = dave.JoinAndWait("Dave");
  ASSERT_TRUE(joined && joined->rpc == RPC_InitGame && dave.PlayerId() == 2);
  env.Run(rows[3]);  // 257: Carol's id with upper bits
  EXPECT_TRUE(env.server().WaitForLog("[part] Carol has left the server (1:2)"));
  env.Run(rows[4]);
  env.Run(rows[5]);
  EXPECT_TRUE(env.server().WaitForLog("[part] Dave has left the server (2:2)"));
  env.Run(rows[6]);
  env.Run(rows[7]);
  // Leaving the game mode must not end the process. It has to be running still and then stop with
  // code 0 on SIGTERM.
  EXPECT_TRUE(env.server().Running());
  env.server().Signal(SIGTERM);
  EXPECT_EQ(env.server().WaitExit(), 0);
}

// A console line that unloads the script that runs it: the script finishes
// its call, then it is gone.
TEST(NativeRowsLeaving, SendRconCommandUnloadsItsOwnScript) {
  // Both rows live in the script that gets unloaded. The first must still print its result 1,
  // which shows that the script ran on after the console line; the second exists to show that it
  // no longer answers.
  const std::vector<Row> rows = {
      {"unload-self", "SendRconCommand", {"$unloadfs rows"}, "1"},
      {"after-unload", "IsPlayerConnected", {"0"}, "1"},
  };
  RowServer env;
  ASSERT_TRUE(env.Start(rows)) << env.server().Log();
  env.Run(rows[0]);
  EXPECT_TRUE(env.server().WaitForLog("  Filterscript 'rows.amx' unloaded."));
  // The command is sent directly instead of through Run, since no result line is expected to come
  // back. If the script were still loaded, it would print "after-unload: 1", and the pause that
  // follows leaves time for such a line to reach the log.
  env.bot(0).SendCommand("/after-unload");
  env.Poll(300);
  EXPECT_EQ(env.server().Log().find("after-unload:"), std::string::npos);
  EXPECT_TRUE(env.server().Running());
  env.server().Signal(SIGTERM);
  EXPECT_EQ(env.server().WaitExit(), 0);
}

}  // namespace

// Server administration, console variables, world settings and the class table.
// A native whose pool does not exist yet answers what it answers for a bad id.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "game/messages.h"
#include "game/netgame.h"
#include "game/playerpool.h"
#include "game/types.h"
#include "natives/convention.h"
#include "natives/handlers.h"
#include "netkit/netkit.h"
#include "shell/console.h"
#include "shell/links.h"
#include "shell/log.h"
#include "shell/process.h"

using namespace natives;

namespace {

// A class record from the parameters starting at `first` (the skin).
cell AddClass(const cell* params, std::uint8_t team, int first) {
  NetGame* core = Core();
  // Without a running game no class is stored and the script gets 500.
  if (!core) return 500;
  return core->AddClass(SpawnInfoFrom(params, team, first));
}

// The player's own address (by its 8-bit id), banned, then the kick.
cell BanPlayer(cell player, const char* reason) {
  if (!PlayerOk(player)) return 0;
  // The 8-bit id is worked out once, so that the address, the name and the kick all concern the
  // same player.
  const std::uint8_t id = PlayerId(player);
  const CoreLink* link = GetCoreLink();
  // The link, or its address entry, may be absent; the ban is then recorded with an empty address.
  // Address and name are both read before the kick, while the player still holds the slot.
  const std::string address = link && link->GetPlayerAddress ? link->GetPlayerAddress(id) : std::string();
  const char* name = Players()->GetPlayerName(id);
  Core()->AddBan(name ? name : "", address.c_str(), reason);
  Core()->KickPlayer(id);
  return 1;
}

}  // namespace

NATIVE(GetMaxPlayers) {
  CHECK_PARAMS(0);
  Console* console = GetConsole();
  return console ? console->GetIntVariable("maxplayers") : 0;
}

NATIVE(LimitGlobalChatRadius) {
  if (NetGame* core = Core()) {
    // Switch and radius are set together, so the limit is never turned on by this call with an
    // older radius.
    core->world.limitChatRadius = true;
    core->world.chatRadius = ArgFloat(params, 1);
  }
  return 1;
}

NATIVE(SetWeather) {
  CHECK_PARAMS(1);
  if (NetGame* core = Core()) core->SetWeather(static_cast<std::uint8_t>(params[1]));
  return 1;
}

// On success this only raises a flag and returns, because the script that called it is still
// running and cannot be replaced underneath itself. If no next script can be set, the process ends
// with status 1.
NATIVE(GameModeExit) {
  NetGame* core = Core();
  if (core && core->SetNextScriptFile(nullptr)) {
    GameModeChangePending.store(1);
    return 0;
  }
  LogMessage("The gamemode finished and I couldn't start another script.");
  // _Exit runs no exit handlers and need not flush streams, so without this call the message just
  // logged could be lost.
  std::fflush(nullptr);
  std::_Exit(1);
}

NATIVE(SetGameModeText) {
  CHECK_PARAMS(1);
  if (Console* console = GetConsole()) console->SetStringVariable("gamemodetext", ArgString(amx, params, 1).c_str());
  return 0;
}

NATIVE(SetTeamCount) {
  return 0;
}

NATIVE(AddPlayerClass) {
  CHECK_PARAMS(11);
  // 255 stands in for the team, which this form does not take; the class record starts at cell 1.
  // AddPlayerClassEx reads the team from cell 1, so its record starts at cell 2.
  return AddClass(params, 255, 1);
}

NATIVE(AddPlayerClassEx) {
  CHECK_PARAMS(12);
  return AddClass(params, static_cast<std::uint8_t>(params[1]), 2);
}

NATIVE(SetPlayerWorldBounds) {
  CHECK_PARAMS(5);
  if (!PlayerAt(params[1])) return 0;
  BitStream bs;
  // The four bounds are written in script order, cells 2 to 5, and the receiver has to read them
  // in that order.
  for (int i = 2; i <= 5; ++i) bs.PutFloat(CellToFloat(params[i]));
  Core()->SendRpcToPlayer(PlayerId(params[1]), RPC_SetWorldBounds, bs);
  return 1;
}

NATIVE(ShowNameTags) {
  CHECK_PARAMS(1);
  if (NetGame* core = Core()) core->world.showNameTags = params[1] != 0;
  return 1;
}

NATIVE(ShowPlayerMarkers) {
  CHECK_PARAMS(1);
  if (NetGame* core = Core()) core->world.showPlayerMarkers = params[1] != 0;
  return 1;
}

NATIVE(SetWorldTime) {
  CHECK_PARAMS(1);
  if (NetGame* core = Core()) core->SetWorldTime(static_cast<std::uint8_t>(params[1]));
  return 1;
}

NATIVE(GetWeaponName) {
  CHECK_PARAMS(3);
  // Two kinds of bad id differ: 55 answers 0 and leaves the script's buffer untouched, while -1
  // goes on and writes an empty string. The sign test also keeps a negative id from being cast to
  // a huge unsigned one.
  if (params[1] > 54) return 0;
  const char* name = params[1] < 0 ? nullptr : NetGame::WeaponName(static_cast<unsigned>(params[1]));
  return SetString(amx, params[2], name ? name : "", params[3]);
}

NATIVE(EnableTirePopping) {
  if (NetGame* core = Core()) core->world.tirePopping = Arg(params, 1) != 0;
  return 1;
}

NATIVE(AllowInteriorWeapons) {
  CHECK_PARAMS(1);
  if (NetGame* core = Core()) core->world.allowInteriorWeapons = params[1] != 0;
  return 1;
}

NATIVE(SetGravity) {
  CHECK_PARAMS(1);
  if (NetGame* core = Core()) core->SetGravity(CellToFloat(params[1]));
  return 1;
}

NATIVE(GetGravity) {
  NetGame* core = Core();
  // A cell carries the float's bits, so the value goes through FloatToCell; a plain conversion to
  // an integer would cut the fraction off.
  return FloatToCell(core ? core->world.gravity : 0.0f);
}

NATIVE(AllowAdminTeleport) {
  CHECK_PARAMS(1);
  if (NetGame* core = Core()) core->world.allowAdminTeleport = params[1] != 0;
  return 1;
}

NATIVE(SetDeathDropAmount) {
  CHECK_PARAMS(1);
  if (NetGame* core = Core()) core->world.deathDropAmount = params[1];
  return 1;
}

NATIVE(CreateExplosion) {
  CHECK_PARAMS(5);
  NetGame* core = Core();
  if (!core) return 1;
  BitStream bs;
  bs.PutFloat(CellToFloat(params[1]));
  bs.PutFloat(CellToFloat(params[2]));
  bs.PutFloat(CellToFloat(params[3]));
  // Cell 4 is an integer among floats. It must be written as 32 raw bits, between the position and
  // the last float, or the receiver would misread what follows.
  bs.PutInt32(static_cast<std::uint32_t>(params[4]));
  bs.PutFloat(CellToFloat(params[5]));
  core->SendRpcToAll(RPC_CreateExplosion, bs);
  return 1;
}

NATIVE(SetDisabledWeapons) {
  NetGame* core = Core();
  if (!core) return 1;
  // The mask starts from the defaults at each call, so lists from earlier calls do not add up, and
  // a call with no arguments restores the defaults.
  std::uint64_t mask = (static_cast<std::uint64_t>(kWeaponMaskHighDefault) << 32) | kWeaponMaskLowDefault;
  for (int i = ArgCount(params); i >= 1; --i) {
    // The arguments are references into script memory, so params[i] is an address and the weapon
    // id has to be fetched through it.
    const cell v = RefValue(amx, params[i]);
    if (v > 46) continue;
    // Weapon 38 clears bit 38, which is bit 6 of weaponMask[1]. Negative values pass the test
    // above; the modulo keeps their shift below 64, as a shift by 64 or more is undefined: -1
    // becomes 255, then 63.
    mask &= ~(std::uint64_t{1} << (static_cast<std::uint8_t>(v) % 64));
  }
  core->world.weaponMask[0] = static_cast<std::uint32_t>(mask);
  core->world.weaponMask[1] = static_cast<std::uint32_t>(mask >> 32);
  return 1;
}

NATIVE(UsePlayerPedAnims) {
  if (NetGame* core = Core()) core->world.usePlayerPedAnims = true;
  return 1;
}

NATIVE(EnableZoneNames) {
  CHECK_PARAMS(1);
  if (NetGame* core = Core()) core->world.zoneNames = params[1] != 0;
  return 1;
}

NATIVE(IsPlayerAdmin) {
  CHECK_PARAMS(1);
  if (!PlayerOk(params[1])) return 0;
  return Players()->IsAdmin(PlayerId(params[1])) ? 1 : 0;
}

NATIVE(Kick) {
  CHECK_PARAMS(1);
  if (!PlayerOk(params[1])) return 0;
  Core()->KickPlayer(PlayerId(params[1]));
  return 1;
}

NATIVE(Ban) {
  CHECK_PARAMS(1);
  return BanPlayer(params[1], "INGAME BAN");
}

NATIVE(BanEx) {
  CHECK_PARAMS(2);
  // The reason ends up on a ban-file line: a line feed in it must not start
  // a line of its own.
  std::string reason = ArgString(amx, params, 2);
  for (char& c : reason) {
    // The cast matters where char is signed: bytes from 0x80 up would be negative, count as below
    // 0x20 and be blanked.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  }
  return BanPlayer(params[1], reason.c_str());
}

NATIVE(SendRconCommand) {
  CHECK_PARAMS(1);
  if (Console* console = GetConsole()) console->Execute(ArgString(amx, params, 1).c_str());
  return 1;
}

NATIVE(GetServerVarAsString) {
  CHECK_PARAMS(3);
  Console* console = GetConsole();
  const std::string name = ArgString(amx, params, 1);
  const std::string value = console ? console->GetStringVariable(name.c_str()) : std::string();
  // Without a console the script's buffer still receives an empty string, so it does not keep old
  // contents.
  return SetString(amx, params[2], value.c_str(), params[3]);
}

NATIVE(GetServerVarAsInt) {
  CHECK_PARAMS(1);
  Console* console = GetConsole();
  return console ? console->GetIntVariable(ArgString(amx, params, 1).c_str()) : 0;
}

NATIVE(GetServerVarAsBool) {
  CHECK_PARAMS(1);
  Console* console = GetConsole();
  // The && binds tighter than the conditional, so a missing console gives 0 without being called.
  return console && console->GetBoolVariable(ArgString(amx, params, 1).c_str()) ? 1 : 0;
}


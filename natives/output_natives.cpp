// Log output and formatting, client messages, death messages and game texts,
// timers and the clock, calls between scripts, and asin/acos/atan in degrees.
#include <cmath>
#include <cstring>
#include <vector>

#include "game/messages.h"
#include "game/netgame.h"
#include "game/playerpool.h"
#include "natives/convention.h"
#include "natives/handlers.h"
#include "netkit/netkit.h"
#include "script/calls.h"
#include "script/filterscripts.h"
#include "script/formatter.h"
#include "script/gamemode.h"
#include "script/loader.h"
#include "script/timers.h"
#include "shell/log.h"
#include "shell/process.h"

using namespace natives;

namespace {

ScriptTimers* Timers() {
  NetGame* core = Core();
  return core ? core->GetScriptTimers() : nullptr;
}

void PutText(BitStream& bs, const std::string& text) {
  if (!text.empty()) bs.PutBytes(text.data(), text.size());
}

// RPC_GameText: style, time, length, text.
BitStream GameText(const std::string& text, cell time, cell style) {
  BitStream bs;
  bs.PutInt32(static_cast<std::uint32_t>(style));
  bs.PutInt32(static_cast<std::uint32_t>(time));
  bs.PutInt32(static_cast<std::uint32_t>(text.size()));
  PutText(bs, text);
  return bs;
}

// RPC_Chat: the sender's id and the text as chat spoken by the sender.
BitStream PlayerMessage(cell sender, const std::string& text) {
  BitStream bs;
  const auto length = static_cast<std::uint8_t>(text.size());
  bs.PutInt8(PlayerId(sender));
  bs.PutInt8(length);
  if (length) bs.PutBytes(text.data(), length);
  return bs;
}

cell Degrees(double radians) { return FloatToCell(static_cast<float>(radians * 180.0 / 3.14159265)); }

// One argument of a call into another script, placed on that script's heap
// when it is an array or a string.
struct CallArg {
  bool block = false;
  cell value = 0;
  std::vector<cell> cells;
};

// The format letters that have an argument, read from the caller's memory
// now, last argument first. False when the format cannot be served: an 'a'
// with no size argument after it, or an array the caller does not hold.
bool CollectCallArgs(AMX* caller, const cell* params, std::vector<CallArg>* out) {
  const int argCount = ArgCount(params);
  const std::string format = ArgString(caller, params, 2);
  int letters = static_cast<int>(format.size());
  if (letters > argCount - 2) letters = argCount - 2;
  for (int k = letters - 1; k >= 0; --k) {
    const int p = 3 + k;
    CallArg a;
    switch (format[static_cast<std::size_t>(k)]) {
      case 'a': {
        if (p + 1 > argCount) return false;
        const cell size = RefValue(caller, params[p + 1]);
        if (size < 0) return false;
        const cell* src = size > 0 ? ScriptCellAddress(caller, params[p], static_cast<std::size_t>(size)) : nullptr;
        if (size > 0 && !src) return false;
        a.block = true;
        if (size > 0) a.cells.assign(src, src + size);
        break;
      }
      case 's': {
        const std::string text = ArgString(caller, params, p);
        a.block = true;
        if (text.empty()) a.cells.push_back(1);  // an empty string travels as the text of code 1
        for (char ch : text) a.cells.push_back(static_cast<cell>(static_cast<signed char>(ch)));
        a.cells.push_back(0);
        break;
      }
      default:
        a.value = RefValue(caller, params[p]);
        break;
    }
    out->push_back(std::move(a));
  }
  return true;
}

// Runs the public in one target with its own copies of the arrays and strings;
// false when the target lacks it or its heap has no room (the call is skipped
// rather than made with the arguments shifted).
bool CallInto(AMX* target, const char* name, const std::vector<CallArg>& args, cell* result) {
  if (!target || !target->base || ScriptCallNestingFull()) return false;
  ScriptCall guard(target);
  int index = 0;
  if (amx_FindPublic(target, name, &index) != AMX_ERR_NONE) return false;
  std::vector<cell> addresses(args.size(), 0);
  cell first = -1;
  auto release = [&] {
    if (first >= 0) amx_Release(target, first);
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (!args[i].block) continue;
    cell address = 0;
    cell* phys = nullptr;
    if (amx_Allot(target, static_cast<int>(args[i].cells.size()), &address, &phys) != AMX_ERR_NONE || !phys) {
      release();
      return false;
    }
    if (!args[i].cells.empty()) std::memcpy(phys, args[i].cells.data(), args[i].cells.size() * sizeof(cell));
    if (first < 0) first = address;
    addresses[i] = address;
  }
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (amx_Push(target, args[i].block ? addresses[i] : args[i].value) != AMX_ERR_NONE) {
      release();
      return false;
    }
  }
  amx_Exec(target, result, index);
  release();
  return true;
}

}  // namespace

// ---- log output and formatting -------------------------------------------------

NATIVE(print) {
  CHECK_PARAMS(1);
  LogMessage("%s", ArgString(amx, params, 1).c_str());
  return 0;
}

NATIVE(printf) {
  char buffer[kFormatBufferSize];
  FormatToBuffer(amx, params, 1, buffer, nullptr);
  LogMessage("%s", buffer);
  return 0;
}

NATIVE(format) {
  char buffer[kFormatBufferSize];
  FormatToBuffer(amx, params, 3, buffer, nullptr);
  return SetString(amx, Arg(params, 1), buffer, Arg(params, 2));
}

// ---- messages ------------------------------------------------------------------

NATIVE(SendClientMessage) {
  CHECK_PARAMS(3);
  if (!PlayerOk(params[1])) return 0;
  Core()->SendMessageToPlayerId(PlayerId(params[1]), static_cast<std::uint32_t>(params[2]),
                                ArgString(amx, params, 3).c_str());
  return 1;
}

NATIVE(SendClientMessageToAll) {
  NetGame* core = Core();
  if (core) core->SendMessageToAll(static_cast<std::uint32_t>(Arg(params, 1)), "%s", ArgString(amx, params, 2).c_str());
  return 1;
}

NATIVE(SendPlayerMessageToPlayer) {
  CHECK_PARAMS(3);
  if (!PlayerOk(params[1]) || !PlayerOk(params[2])) return 0;
  Core()->SendRpcToPlayer(PlayerId(params[1]), RPC_Chat, PlayerMessage(params[2], ArgString(amx, params, 3)));
  return 1;
}

NATIVE(SendPlayerMessageToAll) {
  CHECK_PARAMS(2);
  if (!PlayerOk(params[1])) return 0;
  Core()->SendRpcToAll(RPC_Chat, PlayerMessage(params[1], ArgString(amx, params, 2)));
  return 1;
}

NATIVE(SendDeathMessage) {
  CHECK_PARAMS(3);
  NetGame* core = Core();
  if (!core) return 1;
  BitStream bs;
  bs.PutInt8(static_cast<std::uint8_t>(params[1]));
  bs.PutInt8(static_cast<std::uint8_t>(params[2]));
  bs.PutInt8(static_cast<std::uint8_t>(params[3]));
  core->SendRpcToAll(RPC_DeathMessage, bs);
  return 1;
}

NATIVE(GameTextForAll) {
  CHECK_PARAMS(3);
  const std::string text = ArgString(amx, params, 1);
  if (text.empty()) return 0;
  if (NetGame* core = Core()) core->SendRpcToAll(RPC_GameText, GameText(text, params[2], params[3]));
  return 1;
}

NATIVE(GameTextForPlayer) {
  CHECK_PARAMS(4);
  if (!PlayerOk(params[1])) return 0;
  const std::string text = ArgString(amx, params, 2);
  if (text.empty()) return 0;
  Core()->SendRpcToPlayer(PlayerId(params[1]), RPC_GameText, GameText(text, params[3], params[4]));
  return 1;
}

// ---- timers and the clock ------------------------------------------------------

NATIVE(SetTimer) {
  CHECK_PARAMS(3);
  ScriptTimers* timers = Timers();
  if (!timers) return 0;
  return static_cast<cell>(
      timers->New(ArgString(amx, params, 1).c_str(), params[2], params[3] != 0, amx));
}

NATIVE(SetTimerEx) {
  if (!CheckParamRange(params, 4, 260)) return 0;
  ScriptTimers* timers = Timers();
  if (!timers) return 0;
  return static_cast<cell>(
      timers->NewEx(ArgString(amx, params, 1).c_str(), params[2], params[3] != 0, params, amx));
}

NATIVE(KillTimer) {
  CHECK_PARAMS(1);
  if (ScriptTimers* timers = Timers()) timers->Kill(static_cast<std::uint32_t>(params[1]));
  return 1;
}

NATIVE(GetTickCount) {
  CHECK_PARAMS(0);
  return static_cast<cell>(TickCountMs());
}

// ---- calls between scripts -----------------------------------------------------

NATIVE(CallRemoteFunction) {
  if (!CheckParamRange(params, 2, 258)) return 0;
  std::vector<CallArg> args;
  if (!CollectCallArgs(amx, params, &args)) return 0;
  const std::string name = ArgString(amx, params, 1);
  NetGame* core = Core();
  if (!core) return 0;
  cell result = 0;
  if (GameMode* gm = core->GetGameMode(); gm && gm->IsLoaded()) CallInto(gm->GetAmx(), name.c_str(), args, &result);
  for (int slot = 0; slot < MAX_FILTER_SCRIPTS; ++slot) {
    FilterScripts* fs = core->GetFilterScripts();  // a callee may unload scripts
    if (!fs) break;
    CallInto(fs->GetAmx(slot), name.c_str(), args, &result);
  }
  return result;
}

NATIVE(CallLocalFunction) {
  if (!CheckParamRange(params, 2, 258)) return 0;
  std::vector<CallArg> args;
  if (!CollectCallArgs(amx, params, &args)) return 0;
  cell result = 0;
  CallInto(amx, ArgString(amx, params, 1).c_str(), args, &result);
  return result;
}

// ---- maths ---------------------------------------------------------------------

NATIVE(asin) {
  CHECK_PARAMS(1);
  return Degrees(std::asin(static_cast<double>(CellToFloat(params[1]))));
}

NATIVE(acos) {
  CHECK_PARAMS(1);
  return Degrees(std::acos(static_cast<double>(CellToFloat(params[1]))));
}

NATIVE(atan) {
  CHECK_PARAMS(1);
  return Degrees(std::atan(static_cast<double>(CellToFloat(params[1]))));
}

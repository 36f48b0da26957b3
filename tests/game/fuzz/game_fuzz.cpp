// (It works in a scratch directory of its own: give it absolute corpus paths.)
// Feeds the client RPC handlers and the message dispatch of a live core
// (network peer on a free port, nobody connected) with arbitrary input.
//
// Input: byte 0 picks what to do, byte 1 the sender's slot (slots 0 to 3
// hold joined players, 4 to 7 are connections that never joined), the rest
// is the payload. For an RPC, byte 2 comes first: its low three bits trim
// that many bits off the payload, so bit counts that are not whole bytes are
// covered too.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "game/netgame.h"
#include "game/player.h"
#include "game/playerpool.h"
#include "game/rpcs.h"
#include "game/vehiclepool.h"
#include "game/script_link.h"
#include "shell/console.h"
#include "shell/process.h"

namespace {

constexpr int kJoined = 4;

int SenderOf(const PlayerID& id) { return id.binaryAddress < 8 ? static_cast<int>(id.binaryAddress) : -1; }

NetGame* Core() {
  static NetGame* core = [] {
    std::string dir = (std::filesystem::temp_directory_path() / "vurk-game-fuzz-XXXXXX").string();
    if (!mkdtemp(dir.data())) std::abort();
    std::filesystem::current_path(dir);
    std::filesystem::create_directory("gamemodes");
    // An image with nothing in it but main.
    static const std::uint8_t kEmpty[] = {
#include "empty_amx.inc"
    };
    std::ofstream("gamemodes/f.amx", std::ios::binary).write(reinterpret_cast<const char*>(kEmpty), sizeof kEmpty);
    static Console console;
    static ServerCells cells;
    SetConsole(&console);
    RegisterServerVariables(console, cells);
    console.SetIntVariable("port", 0);
    console.SetStringVariable("gamemode0", "f");
    console.SetIntVariable("maxplayers", 8);
    auto* c = new NetGame();
    if (c->MustExit()) std::abort();
    SetNetGame(c);
    InstallScriptLink();
    c->Init(true);
    SetRpcSenderOverride(SenderOf);
    return c;
  }();
  return core;
}

void EnsurePlayers(NetGame* core) {
  // A few vehicles for the driver, passenger and trailer records to move,
  // wreck and respawn.
  if (VehiclePool* vehicles = core->GetVehiclePool()) {
    for (int i = 1; i <= 3; ++i) {
      if (!vehicles->GetSlotState(static_cast<std::uint16_t>(i))) vehicles->New(400 + i, {}, 0.0f, 0, 0, i == 3 ? -1 : 0);
    }
  }
  PlayerPool* pool = core->GetPlayerPool();
  if (!pool) return;
  static const char* const kNames[kJoined] = {"Alpha", "Bravo", "Charlie", "Delta"};
  for (int i = 0; i < kJoined; ++i) {
    if (!pool->GetSlotState(static_cast<std::uint8_t>(i))) pool->New(static_cast<std::uint8_t>(i), kNames[i]);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  NetGame* core = Core();
  EnsurePlayers(core);
  if (size < 2) return 0;
  const std::uint8_t op = data[0];
  const std::uint8_t slot = data[1] & 7;
  const std::uint8_t* body = data + 2;
  const std::size_t length = size - 2;

  if (op < 0xE0) {
    if (length == 0) return 0;
    const GameRpcEntry& entry = kGameRpcs[op % kGameRpcCount];
    std::vector<std::uint8_t> copy(body + 1, body + length);
    std::uint32_t bits = static_cast<std::uint32_t>(copy.size() * 8);
    bits -= std::min<std::uint32_t>(bits, body[0] & 7u);
    RpcParams params{copy.empty() ? nullptr : copy.data(), copy.empty() ? 0u : bits, PlayerID{slot, 1}};
    CallRpcHandler(entry.id, &params);
  } else if (op < 0xFC) {
    if (length == 0) return 0;
    std::vector<std::uint8_t> copy(body, body + length);
    Packet packet{slot, PlayerID{slot, 1}, static_cast<std::uint32_t>(copy.size()), copy.data()};
    core->HandlePacket(&packet);
  } else if (op == 0xFC) {
    core->Process();
  } else if (op == 0xFD) {
    if (core->GetGameState() == NETGAME_RUNNING) core->ShutdownForGameModeRestart();
  } else if (op == 0xFE) {
    if (core->GetGameState() == NETGAME_RESTARTING) core->ReInitWhenRestarting();
  } else {
    core->KickPlayer(slot);
  }
  return 0;
}

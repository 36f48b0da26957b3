/*
 * Binds the KVX component to the running NetGame in both directions: kHost lets KvxAuth reach the
 * player pool and the network peer, and kLink lets the core drive the single KvxAuth instance.
 * InstallKvxAuth publishes kLink; the instance itself is created by Start and deleted by Stop, and
 * calls outside that span do nothing.
 */
#include "anticheat/kvxauth_core.h"

#include "anticheat/kvxauth.h"
#include "game/anticheat_link.h"
#include "game/netgame.h"
#include "game/playerpool.h"

namespace {

// Every entry runs with the server lock held (the component takes it).
PlayerPool* Pool() {
  // Looked up afresh on each call, so no pointer to a core or pool is kept after it is gone.
  NetGame* core = GetNetGame();
  return core ? core->GetPlayerPool() : nullptr;
}

RakServerInterface* Peer() {
  NetGame* core = GetNetGame();
  return core ? core->GetRakServer() : nullptr;
}

// Initialized by position, so the lambdas must stay in the order of KvxAuthHost's fields; two
// entries of the same signature could be swapped without a compile error.
const KvxAuthHost kHost{
    [] { return Pool() != nullptr; },
    [](std::uint8_t id) {
      PlayerPool* pool = Pool();
      return pool != nullptr && pool->GetSlotState(id) != 0;
    },
    [](std::uint8_t id) {
      RakServerInterface* peer = Peer();
      return peer ? peer->GetPlayerIDFromIndex(id) : UNASSIGNED_PLAYER_ID;
    },
    [](const PlayerID& sender) {
      RakServerInterface* peer = Peer();
      return peer ? peer->GetIndexFromPlayerID(sender) : -1;
    },
    [](std::uint8_t id, const char* rpcId) {
      if (NetGame* core = GetNetGame()) core->SendRpcToPlayer(id, rpcId, BitStream{});
    },
    [](std::uint8_t id) {
      if (NetGame* core = GetNetGame()) core->InitPlayerOnJoin(id);
    },
    [](std::uint8_t id) {
      if (NetGame* core = GetNetGame()) core->KickPlayer(id);
    },
};

KvxAuth* gAuth = nullptr;

void Start(NetGame* core) {
  if (gAuth == nullptr) gAuth = new KvxAuth(kHost);
  gAuth->Start(core ? core->GetRakServer() : nullptr);
}

void EndThread() {
  if (gAuth != nullptr) gAuth->EndThread();
}

void Stop(NetGame* core) {
  if (gAuth == nullptr) return;
  // Must precede the delete, because the peer's handlers point into this object.
  gAuth->Stop(core ? core->GetRakServer() : nullptr);
  delete gAuth;
  gAuth = nullptr;
}

void StartForPlayer(std::uint8_t id) {
  if (gAuth != nullptr) gAuth->StartForPlayer(id);
}

void Process() {
  if (gAuth != nullptr) gAuth->Process();
}

const AntiCheatLink kLink{
    .Start = Start,
    .EndThread = EndThread,
    .Stop = Stop,
    .StartForPlayer = StartForPlayer,
    .Process = Process,
};

}  // namespace

void InstallKvxAuth() { SetAntiCheatLink(&kLink); }

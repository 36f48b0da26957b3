/*
 * Keeps the server's player slots in step with the scripts, the log and the clients as players
 * join, tick and leave. New fills a slot, announces the newcomer to the other clients and raises
 * the connect callback last; Delete raises the disconnect callback first, while the record still
 * exists, and only then frees it and tells the others. Both call ForgetRelayAddresses once the
 * slot has changed, and JoinedAddresses asks RelayAddress for each target of a send. The per-slot
 * arrays are indexed by player id and are separate from the Player record, so a name or a score
 * stays behind when the record is gone.
 */
#include "game/playerpool.h"

#include <arpa/inet.h>
#include <strings.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <new>

#include "game/messages.h"
#include "game/netgame.h"
#include "game/objectpool.h"
#include "game/player.h"
#include "game/scriptcalls.h"
#include "game/sync.h"
#include "shell/log.h"

namespace {

// Looked up on each call rather than stored; null when there is no core, which callers test for.
RakServerInterface* Peer() {
  NetGame* core = GetNetGame();
  return core ? core->GetRakServer() : nullptr;
}

// Shared by every pool, so that no two connections of the process get one number.
std::atomic<std::uint64_t> gConnections{0};

}  // namespace

PlayerPool::PlayerPool() = default;

PlayerPool::~PlayerPool() {
  // Runs the full removal, disconnect callback included; Delete returns at once for an empty slot,
  // so no test is needed here.
  for (int i = 0; i < kMaxPlayers; ++i) Delete(static_cast<std::uint8_t>(i), kDisconnectTimeout);
}

int PlayerPool::New(std::uint8_t id, const char* name) {
  if (id >= kMaxPlayers) return 0;
  // A failed allocation comes back as null instead of throwing, and the slot is still untouched at
  // that point.
  Player* record = new (std::nothrow) Player();
  if (!record) return 0;
  delete players_[id];  // none: the join handler admits only a free slot
  players_[id] = record;
  SetPlayerName(id, name);
  record->SetId(id);
  connected_[id] = true;
  // Incremented before use, so the first join gets 1 and 0 stays free for GetConnection to mean an
  // empty slot.
  connection_[id] = ++gConnections;
  // Delete leaves score, money and virtual world as they were, so a newcomer would inherit them
  // without these resets.
  score_[id] = 0;
  money_[id] = 0;
  rconAdmin_[id] = false;
  failedRconLogins_[id] = 0;
  virtualWorld_[id] = 0;
  leaving_[id] = false;
  ForgetRelayAddresses();

  NetGame* core = GetNetGame();
  if (core) {
    BitStream bs;
    bs.PutInt8(id);
    // A fixed field of kMaxPlayerName bytes, not a terminated string; SetPlayerName zeroes the
    // array first, so a short name is followed by zeros.
    bs.PutBytes(names_[id], kMaxPlayerName);
    bs.PutInt32(0);
    core->SendRpcToOthers(id, RPC_AddPlayer, bs);
  }

  char address[INET_ADDRSTRLEN] = "";
  if (RakServerInterface* peer = Peer()) {
    in_addr addr{};
    addr.s_addr = peer->GetPlayerIDFromIndex(id).binaryAddress;
    inet_ntop(AF_INET, &addr, address, sizeof address);
  }
  LogMessage("[join] %s has joined the server (%u:%s)", names_[id], static_cast<unsigned>(id), address);

  // Comes last because a script may kick the player in it: the slot is complete by then, so a
  // nested Delete finds all it needs. A result of 1 therefore does not prove that the player is
  // still there, and RpcJoin looks again.
  scripts::PlayerConnect(id);
  return 1;
}

int PlayerPool::Delete(std::uint8_t id, std::uint8_t reason) {
  // Without the leaving_ test, a kick from the disconnect callback would free the record while the
  // outer call still holds it.
  if (id >= kMaxPlayers || !connected_[id] || !players_[id] || leaving_[id]) return 0;
  Player* record = players_[id];
  leaving_[id] = true;
  // The slot still counts as connected here, so scripts can read the player's data by id for the
  // last time.
  scripts::PlayerDisconnect(id, reason);
  connected_[id] = false;
  delete record;
  players_[id] = nullptr;
  rconAdmin_[id] = false;
  failedRconLogins_[id] = 0;
  leaving_[id] = false;
  ForgetRelayAddresses();

  if (NetGame* core = GetNetGame()) {
    BitStream bs;
    bs.PutInt8(id);
    bs.PutInt8(reason);
    core->SendRpcToOthers(id, RPC_RemovePlayer, bs);
    if (ObjectPool* objects = core->GetObjectPool()) {
      for (int i = 0; i < MAX_OBJECT_SLOTS; ++i) objects->DeleteForPlayer(id, static_cast<std::uint8_t>(i));
    }
  }
  // The name can still be logged because removal does not clear names_.
  LogMessage("[part] %s has left the server (%u:%u)", names_[id], static_cast<unsigned>(id),
             static_cast<unsigned>(reason));
  return 1;
}

int PlayerPool::Process(float elapsed) {
  for (int i = 0; i < kMaxPlayers; ++i) {
    // The slot is read afresh at each index, so a player removed during an earlier one's turn is
    // skipped.
    if (connected_[i] && players_[i]) players_[i]->Process(elapsed);
  }
  return 1;
}

void PlayerPool::InitPlayersForPlayer(std::uint8_t joiner) {
  NetGame* core = GetNetGame();
  if (!core) return;
  BitStream worlds;
  bool any = false;
  for (int i = 0; i < kMaxPlayers; ++i) {
    const auto id = static_cast<std::uint8_t>(i);
    if (!connected_[i] || id == joiner) continue;
    BitStream bs;
    bs.PutInt8(id);
    bs.PutBytes(names_[i], kMaxPlayerName);
    bs.PutInt8(players_[i] ? players_[i]->GetState() : 0);
    core->SendRpcToPlayer(joiner, RPC_AddPlayer, bs);
    // The worlds are gathered as id and world pairs for one RPC after the loop: players 3 and 7 in
    // worlds 0 and 5 give 3, 0, 7, 5.
    worlds.PutInt8(id);
    worlds.PutInt8(virtualWorld_[i]);
    any = true;
  }
  if (any) core->SendRpcToPlayer(joiner, RPC_SetPlayerVirtualWorld, worlds);
}

void PlayerPool::InitSpawnsForPlayer(std::uint8_t joiner) {
  for (int i = 0; i < kMaxPlayers; ++i) {
    if (i == joiner || !connected_[i] || !players_[i]) continue;
    if (players_[i]->IsPlaying()) players_[i]->SpawnForPlayer(joiner);
  }
}

bool PlayerPool::IsNameInUse(const char* name) const {
  if (!name) return false;
  for (int i = 0; i < kMaxPlayers; ++i) {
    // Case is ignored, so "bob" is taken while "Bob" is connected. The connected_ test matters
    // because names of departed players remain in the array.
    if (connected_[i] && strcasecmp(names_[i], name) == 0) return true;
  }
  return false;
}

float PlayerPool::GetDistance(std::uint8_t a, std::uint8_t b) const {
  const Player* pa = GetAt(a);
  const Player* pb = GetAt(b);
  // A missing player gives 0, the same result as two players on one spot.
  if (!pa || !pb) return 0.0f;
  const float dx = pb->position.x - pa->position.x;
  const float dy = pb->position.y - pa->position.y;
  const float dz = pb->position.z - pa->position.z;
  const float sx = dx * dx;
  const float sy = dy * dy;
  const float sz = dz * dz;
  return std::sqrt(sx + sy + sz);
}

void PlayerPool::ResetForGameModeChange() {
  for (int i = 0; i < kMaxPlayers; ++i) {
    const auto id = static_cast<std::uint8_t>(i);
    if (connected_[i] && players_[i]) {
      players_[i]->ResetForGameModeChange();
      scripts::PlayerDisconnectForGameModeEnd(id);
    }
    // Outside the test above, so empty slots go back to world 0 as well.
    virtualWorld_[i] = 0;
  }
}

void PlayerPool::ResetStats() {
  for (int i = 0; i < kMaxPlayers; ++i) {
    score_[i] = 0;
    money_[i] = 0;
    virtualWorld_[i] = 0;
  }
}

std::size_t PlayerPool::JoinedAddresses(RakServerInterface* peer, PlayerID (&out)[kMaxPlayers],
                                        std::uint8_t except) const {
  if (!peer) return 0;
  std::size_t n = 0;
  for (int i = 0; i < kMaxPlayers; ++i) {
    const auto id = static_cast<std::uint8_t>(i);
    // One entry per slot at most, so n cannot run past the end of out.
    if (connected_[i] && players_[i] && id != except) out[n++] = RelayAddress(peer, id);
  }
  return n;
}

void PlayerPool::SendRpcToJoined(RakServerInterface* peer, const char* rpcId, const BitStream& bs,
                                 PacketReliability reliability, std::uint8_t except) const {
  PlayerID targets[kMaxPlayers];
  const std::size_t n = JoinedAddresses(peer, targets, except);
  if (n > 0) peer->SendRpcTo(rpcId, bs, HIGH_PRIORITY, reliability, 0, targets, n);
}

void PlayerPool::SetVirtualWorld(std::uint8_t id, std::uint8_t world) {
  if (id >= kMaxPlayers) return;
  virtualWorld_[id] = world;
  if (NetGame* core = GetNetGame()) {
    BitStream bs;
    bs.PutInt8(id);
    bs.PutInt8(world);
    core->SendRpcToAll(RPC_SetPlayerVirtualWorld, bs);
  }
}

std::uint8_t PlayerPool::GetVirtualWorld(std::uint8_t id) const { return id < kMaxPlayers ? virtualWorld_[id] : 0; }

void PlayerPool::SetPlayerName(std::uint8_t id, const char* name) {
  if (id >= kMaxPlayers) return;
  // strncpy adds no terminator when it cuts a long name; the zeroed byte after the kMaxPlayerName
  // characters provides it. A null name leaves the slot's name empty.
  std::memset(names_[id], 0, sizeof names_[id]);
  if (name) std::strncpy(names_[id], name, kMaxPlayerName);
}

/*
 * Handles the RPCs by which a client joins, talks, picks a class, spawns, dies, sends commands and
 * asks for scores or statistics. RegisterRpcs stores the peer that replies go through and
 * registers the handler table with it; a handler then builds a Context from the sender, reads its
 * payload and passes the matter to the pool, the player record or the scripts. A script callback
 * may kick the sender, so a handler that needs the player record after one tests the connection
 * again first.
 */
#include "game/rpcs.h"

#include <cstring>
#include <vector>

#include "game/anticheat_link.h"
#include "game/messages.h"
#include "game/netgame.h"
#include "game/player.h"
#include "game/playerpool.h"
#include "game/rpc_context.h"
#include "game/scriptcalls.h"
#include "game/textsafe.h"
#include "shell/log.h"
#include "shell/text.h"

namespace {

// Set by RegisterRpcs and cleared by UnregisterRpcs, never freed here. While it is null, replies
// are dropped and only the override can identify a sender.
RakServerInterface* gPeer = nullptr;
RpcSenderOverride gSenderOverride = nullptr;

// RpcJoin compares the first value of the join payload with this and refuses any other number.
constexpr std::int32_t kClientVersion = 5522;

using rpc::Begin;
using rpc::Connected;
using rpc::Context;
using rpc::Payload;
using rpc::Running;

// Goes to the sender's address alone. Doing nothing without a peer lets CallRpcHandler run a
// handler with no network behind it.
void Reply(const RpcParams* params, const char* rpcId, const BitStream& bs) {
  if (gPeer) gPeer->SendRpc(rpcId, bs, HIGH_PRIORITY, RELIABLE, 0, params->sender, false, false);
}

// An 8-bit length and that many bytes into a zeroed 256-byte buffer.
std::uint8_t ReadText(BitStream& bs, char (&text)[256]) {
  // The length is one byte, at most 255, so it cannot exceed the 256-byte buffer. The value
  // returned is the announced length, not that of the text: a payload that announces 10 and ends
  // early returns 10 with an empty text.
  std::uint8_t n = 0;
  bs.GetInt8(n);
  std::memset(text, 0, sizeof text);
  bs.GetBytes(text, n);  // a short payload leaves the text empty
  text[255] = '\0';
  return n;
}

// The reason is 1 for the version, 2 for the name and 3 for the world kind. It is sent before the
// kick, which ends the connection it has to travel on.
void RefuseJoin(const RpcParams* params, std::uint8_t reason) {
  BitStream bs;
  bs.PutInt8(reason);
  Reply(params, RPC_JoinRefused, bs);
  if (gPeer) gPeer->KickPeer(params->sender);
}

}  // namespace

// An entry named Join becomes {RPC_Join, RpcJoin}. The same list yields kGameRpcCount, so table
// and count grow together, and a new entry needs a handler of the matching name.
#define VURK_RPC_ENTRY(name, id) {RPC_##name, Rpc##name},
const GameRpcEntry kGameRpcs[kGameRpcCount] = {VURK_CORE_RPC_LIST(VURK_RPC_ENTRY)};
#undef VURK_RPC_ENTRY

void RegisterRpcs(RakServerInterface* peer) {
  gPeer = peer;
  if (!peer) return;
  for (const GameRpcEntry& e : kGameRpcs) {
    if (e.handler) peer->RegisterRpc(e.id, e.handler);
  }
}

void UnregisterRpcs(RakServerInterface* peer) {
  // Cleared before the null test, so replies stop even when no peer is passed.
  gPeer = nullptr;
  if (!peer) return;
  for (const GameRpcEntry& e : kGameRpcs) {
    if (e.handler) peer->UnregisterRpc(e.id);
  }
}

void SetRpcSenderOverride(RpcSenderOverride fn) { gSenderOverride = fn; }

std::uint8_t RpcSenderId(const RpcParams* params) {
  int index = -1;
  // The override wins even when a peer is set; the kit is not asked at all then.
  if (gSenderOverride) {
    index = gSenderOverride(params->sender);
  } else if (gPeer) {
    index = gPeer->GetIndexFromPlayerID(params->sender);
  }
  // A negative index means an unknown sender and becomes kInvalidPlayerId, which lies beyond the
  // last slot, so Connected fails for it.
  return index < 0 ? kInvalidPlayerId : static_cast<std::uint8_t>(index & 0xFF);
}

bool CallRpcHandler(const char* id, RpcParams* params) {
  for (const GameRpcEntry& e : kGameRpcs) {
    if (e.handler && std::strcmp(e.id, id) == 0) {
      e.handler(params);
      return true;
    }
  }
  return false;
}

void RpcJoin(RpcParams* params) {
  Context c = Begin(params);
  if (!c.core) return;
  // A player joins once per connection: a second join would announce it to
  // everybody again and tell the scripts of a player they already have.
  if (Connected(c)) return;
  BitStream bs = Payload(params);
  std::int32_t version = 0;
  bs.GetInt32(version);
  if (version != kClientVersion) return RefuseJoin(params, 1);
  std::uint8_t kind = 0;
  bs.GetInt8(kind);
  if (kind != c.core->worldKind) return RefuseJoin(params, 3);
  char name[256];
  ReadText(bs, name);
  // Measured on the text itself, so a zero byte inside the name ends it. Lengths 3 to 16 pass:
  // "Al" is refused and "Bob" is accepted.
  const std::size_t length = std::strlen(name);
  if (HasInvalidNickChars(name) || length <= 2 || length > 16 || (c.pool && c.pool->IsNameInUse(name))) {
    return RefuseJoin(params, 2);
  }
  // A sender without a valid slot is dropped here without a refusal.
  if (!c.pool || c.id >= kMaxPlayers) return;
  if (!c.pool->New(c.id, name)) return;
  c.core->ConnectionJoined(c.id);
  // A script may have kicked the newcomer in its connect callback.
  Player* record = c.pool->GetAt(c.id);
  if (!c.pool->GetSlotState(c.id) || !record) return;
  // With `anticheat` on, the anti-cheat check sends the world once passed.
  const AntiCheatLink* antiCheat = c.core->IsAntiCheatOn() ? GetAntiCheatLink() : nullptr;
  // If the link or its start function is missing, the world is sent directly; otherwise the
  // newcomer would wait for a check that never starts.
  if (antiCheat && antiCheat->StartForPlayer) {
    antiCheat->StartForPlayer(c.id);
  } else {
    c.core->InitPlayerOnJoin(c.id);
  }
}

void RpcChat(RpcParams* params) {
  Context c = Begin(params);
  BitStream bs = Payload(params);
  char text[256];
  const std::uint8_t n = ReadText(bs, text);
  if (!Connected(c)) return;
  // Done before the log, the scripts and the relay, so they all work from the same text.
  ReplacePercent(text);
  LogMessage("[chat] [%s]: %s", c.pool->GetPlayerName(c.id), LogSafe(text).c_str());
  // A filter script that returns 0 swallows the line. With a game mode loaded the text is handed
  // to it and not relayed here; SendChat is used only without one.
  if (scripts::HaveFilterScripts() && scripts::FsOnPlayerText(c.id, text) == 0) return;
  if (scripts::HaveGameMode()) {
    scripts::GmOnPlayerText(c.id, text);
  } else if (Connected(c)) {
    c.pool->GetAt(c.id)->SendChat(text, n);
  }
}

void RpcPrivateMessage(RpcParams* params) {
  Context c = Begin(params);
  BitStream bs = Payload(params);
  std::uint8_t to = kInvalidPlayerId;
  bs.GetInt8(to);
  char text[256];
  const std::uint8_t n = ReadText(bs, text);
  if (!Connected(c)) return;
  ReplacePercent(text);
  // Null for an id outside the slots, which must not reach the %s of the log line.
  const char* toName = c.pool->GetPlayerName(to);
  LogMessage("[pm] [%s to %s]: %s", c.pool->GetPlayerName(c.id), toName ? toName : "", LogSafe(text).c_str());
  // The result is not used, so unlike in RpcChat a filter script cannot stop the message here.
  if (scripts::HaveFilterScripts()) scripts::FsOnPlayerPrivmsg(c.id, to, text);
  if (scripts::HaveGameMode()) {
    scripts::GmOnPlayerPrivmsg(c.id, to, text);
  } else if (Connected(c)) {
    c.pool->GetAt(c.id)->SendPrivateMessage(to, text, n);
  }
}

void RpcTeamMessage(RpcParams* params) {
  Context c = Begin(params);
  BitStream bs = Payload(params);
  char text[256];
  const std::uint8_t n = ReadText(bs, text);
  if (!Connected(c)) return;
  ReplacePercent(text);
  // Team 255 counts as no team; the message ends here, before the log or the scripts get it.
  if (c.pool->GetAt(c.id)->GetTeam() == 255) {
    c.core->SendMessageToPlayer(params->sender, 0xDC181AFFu, "You are not on a team!");
    return;
  }
  LogMessage("[pm] [%s to team]: %s", c.pool->GetPlayerName(c.id), LogSafe(text).c_str());
  if (scripts::HaveFilterScripts()) scripts::FsOnPlayerTeamPrivmsg(c.id, text);
  if (scripts::HaveGameMode()) {
    scripts::GmOnPlayerTeamPrivmsg(c.id, text);
  } else if (Connected(c)) {
    c.pool->GetAt(c.id)->SendTeamMessage(text, n);
  }
}

void RpcRequestClass(RpcParams* params) {
  Context c = Begin(params);
  if (!Running(c) || !Connected(c)) return;
  BitStream bs = Payload(params);
  std::int32_t index = 1;
  bs.GetInt32(index);
  Player* player = c.pool->GetAt(c.id);
  // With a classCount of 3, indexes 0 to 2 are taken. Any other index keeps the earlier spawn
  // data, yet is still passed to the scripts and answered.
  if (index >= 0 && index < c.core->classCount && index < MAX_PLAYER_CLASSES) {
    player->SetSpawnInfo(c.core->classes[index]);
  }
  if (scripts::HaveFilterScripts()) scripts::FsOnPlayerRequestClass(c.id, index);
  std::uint8_t verdict = 1;
  if (scripts::HaveGameMode() && Connected(c)) {
    // Only the game mode decides the verdict, and only the low byte of its result is sent.
    verdict = static_cast<std::uint8_t>(scripts::GmOnPlayerRequestClass(c.id, index) & 0xFF);
  }
  // The pointer is compared too: a callback may have led to a different record in the slot, and
  // `player` would then point to freed memory.
  if (!Connected(c) || c.pool->GetAt(c.id) != player) return;
  BitStream reply;
  reply.PutInt8(verdict);
  // Sent as a raw memory image, so the layout of PlayerSpawnInfo is part of the message format.
  reply.PutBytes(&player->GetSpawnInfo(), sizeof(PlayerSpawnInfo));
  Reply(params, RPC_RequestClass, reply);
}

void RpcRequestSpawn(RpcParams* params) {
  Context c = Begin(params);
  if (!Running(c) || !Connected(c)) return;
  std::uint8_t verdict = 1;
  // A 0 from the filter scripts settles the matter and the game mode is not asked.
  if (scripts::HaveFilterScripts() && scripts::FsOnPlayerRequestSpawn(c.id) == 0) verdict = 0;
  if (verdict && scripts::HaveGameMode() && scripts::GmOnPlayerRequestSpawn(c.id) == 0) verdict = 0;
  if (!Connected(c)) return;
  BitStream reply;
  reply.PutInt8(verdict);
  Reply(params, RPC_RequestSpawn, reply);
}

void RpcSpawn(RpcParams* params) {
  Context c = Begin(params);
  if (!Running(c) || !Connected(c)) return;
  c.pool->GetAt(c.id)->Spawn();
}

void RpcDeath(RpcParams* params) {
  Context c = Begin(params);
  if (!Running(c) || !Connected(c)) return;
  BitStream bs = Payload(params);
  std::uint8_t reason = 0;
  std::uint8_t killer = kInvalidPlayerId;
  bs.GetInt8(reason);
  bs.GetInt8(killer);
  c.pool->GetAt(c.id)->Die(reason, killer);
}

void RpcCommandText(RpcParams* params) {
  Context c = Begin(params);
  if (!Running(c) || !Connected(c)) return;
  BitStream bs = Payload(params);
  std::int32_t n = 0;
  bs.GetInt32(n);
  // This length is 32 bits wide, unlike the chat's single byte, so it is bounded before it sizes
  // the buffer.
  if (n < 1 || n > 255) return;
  std::vector<char> text(static_cast<std::size_t>(n) + 1, '\0');
  bs.GetBytes(text.data(), static_cast<std::size_t>(n));
  ReplacePercent(text.data());
  // Here a nonzero result means handled and ends the search, the reverse of chat, where 0 stops
  // the text.
  if (scripts::HaveFilterScripts() && scripts::FsOnPlayerCommandText(c.id, text.data()) != 0) return;
  // Without any game-mode object nothing can handle the command either.
  if (scripts::HaveGameMode() && scripts::GmOnPlayerCommandText(c.id, text.data()) != 0) return;
  c.core->SendMessageToPlayer(params->sender, 0xFFFFFFFFu, "SERVER: Unknown command.");
}

void RpcScoresAndPings(RpcParams* params) {
  Context c = Begin(params);
  if (!Connected(c)) return;
  BitStream reply;
  // Each connected player adds an 8-bit id, a 32-bit score and a 32-bit ping, 9 bytes in all, so
  // three players make 27.
  for (int i = 0; i < kMaxPlayers; ++i) {
    const auto id = static_cast<std::uint8_t>(i);
    if (!c.pool->GetSlotState(id)) continue;
    reply.PutInt8(id);
    reply.PutInt32(static_cast<std::uint32_t>(c.pool->GetScore(id)));
    // Without a peer the ping is -1, which travels as 0xFFFFFFFF.
    const int ping = gPeer ? gPeer->GetLastPing(gPeer->GetPlayerIDFromIndex(id)) : -1;
    reply.PutInt32(static_cast<std::uint32_t>(ping));
  }
  Reply(params, RPC_ScoresAndPings, reply);
}

void RpcNetworkStats(RpcParams* params) {
  Context c = Begin(params);
  if (!Connected(c) || !c.pool->IsAdmin(c.id) || !gPeer) return;
  const ConnectionStatistics stats = gPeer->GetConnectionStatistics(UNASSIGNED_PLAYER_ID);
  BitStream reply;
  // A raw copy of the struct, so its layout is what the receiver has to expect.
  reply.PutBytes(&stats, sizeof stats);
  Reply(params, RPC_NetworkStats, reply);
}

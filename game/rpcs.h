// Client RPC handlers: registration and the entry that tests and the fuzz
// target use to run one handler without the network.
#pragma once

#include <cstdint>

#include "game/messages.h"
#include "netkit/netkit.h"

using GameRpcHandler = void (*)(RpcParams* params);

struct GameRpcEntry {
  const char* id;
  GameRpcHandler handler;
};

// VURK_CORE_RPC_LIST, in registration order.
#define VURK_RPC_COUNT(name, id) +1
inline constexpr int kGameRpcCount = 0 VURK_CORE_RPC_LIST(VURK_RPC_COUNT);
#undef VURK_RPC_COUNT
extern const GameRpcEntry kGameRpcs[kGameRpcCount];

void RegisterRpcs(RakServerInterface* peer);
void UnregisterRpcs(RakServerInterface* peer);

// The player id a sender address maps to, 255 when the kit does not know it.
std::uint8_t RpcSenderId(const RpcParams* params);

// Test hook: while set, the sender's player id comes from this function
// instead of the network kit, so a handler can run for any slot.
using RpcSenderOverride = int (*)(const PlayerID& sender);
void SetRpcSenderOverride(RpcSenderOverride fn);

// Runs the handler registered for `id` (false when there is none).
bool CallRpcHandler(const char* id, RpcParams* params);

void RpcJoin(RpcParams* params);
void RpcChat(RpcParams* params);
void RpcPrivateMessage(RpcParams* params);
void RpcTeamMessage(RpcParams* params);
void RpcRequestClass(RpcParams* params);
void RpcRequestSpawn(RpcParams* params);
void RpcSpawn(RpcParams* params);
void RpcDeath(RpcParams* params);
void RpcCommandText(RpcParams* params);
void RpcScoresAndPings(RpcParams* params);
void RpcNetworkStats(RpcParams* params);
// The world around the player (rpcs_world.cpp).
void RpcEnterVehicle(RpcParams* params);
void RpcExitVehicle(RpcParams* params);
void RpcInteriorChange(RpcParams* params);
void RpcVehicleEvent(RpcParams* params);
void RpcMapTeleport(RpcParams* params);
void RpcVehicleDestroyed(RpcParams* params);
void RpcRelayByte(RpcParams* params);
void RpcPickupPickedUp(RpcParams* params);
void RpcMenuRowSelected(RpcParams* params);
void RpcMenuExited(RpcParams* params);

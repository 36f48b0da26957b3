// End-to-end helpers for the entity tests: the shared script server, with the
// entity RPCs each bot received.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "game/messages.h"
#include "tests/support/script_e2e.h"
#include "tools/bot/world_rpcs.h"

namespace worldtest {

using namespace vurk::test::scripted;

// Differs from ScriptServer only in the name it passes on.
class WorldServer : public ScriptServer {
 public:
  WorldServer() : ScriptServer("world") {}
};

// The RPCs that count as entity traffic. Anything not listed passes unseen through EntityRpcs and
// through quiet checks made with IsEntityRpc, so a new entity RPC has to be added here or a stray
// one will not fail a test. The set is built at the first call and shared after that.
inline const std::set<std::string>& EntityRpcIds() {
  static const std::set<std::string> ids = {RPC_SpawnVehicle, RPC_DestroyVehicle, RPC_SetVehiclePos,
                                            RPC_SetVehicleZAngle, RPC_LinkVehicleToInterior, RPC_VehicleEvent,
                                            RPC_RemoveVehicleComponent, RPC_AttachTrailer, RPC_DetachTrailer,
                                            RPC_SetVehicleParams, RPC_SetVehicleHealth, RPC_SetNumberPlate,
                                            RPC_SetVehicleVirtualWorld, RPC_RespawnVehicle, RPC_CreatePickup,
                                            RPC_DestroyPickup, RPC_CreateObject, RPC_DestroyObject, RPC_SetObjectPos,
                                            RPC_SetObjectRot, RPC_MoveObject, RPC_StopObject,
                                            RPC_AttachObjectToPlayer, RPC_SetPlayerPos, RPC_RelayedByte,
                                            RPC_EnterVehicle, RPC_ExitVehicle};
  return ids;
}

// The kind is tested first, since the rpc field is looked up only for events that are RPCs.
inline bool IsEntityRpc(const vurk::bot::Event& ev) {
  return ev.kind == vurk::bot::Event::Kind::kRpc && EntityRpcIds().count(ev.rpc) != 0;
}

// The next `count` entity RPCs, then nothing more for a moment.
inline std::vector<vurk::bot::Event> EntityRpcs(vurk::bot::Bot& bot, std::size_t count, unsigned quietMs = 300) {
  return MatchingRpcs(bot, count, IsEntityRpc, "entity", quietMs);
}

// The value is narrowed to float before its bits are taken, because a script cell holds a 32-bit
// float: 0.1 has different bits as a double.
inline std::int64_t FloatBits(double f) { return Bits(static_cast<float>(f)); }

}  // namespace worldtest

// What every client RPC handler starts from: the core, the player pool, the
// sender's player id and the payload, and the two tests most handlers make
// before they act.
#pragma once

#include <cstdint>

#include "game/netgame.h"
#include "game/playerpool.h"
#include "game/rpcs.h"
#include "netkit/netkit.h"

namespace rpc {

inline BitStream Payload(const RpcParams* params) {
  if (!params->input || params->bitCount == 0) return BitStream();
  return BitStream(params->input, params->bitCount);
}

struct Context {
  NetGame* core;
  PlayerPool* pool;
  std::uint8_t id;
};

inline Context Begin(const RpcParams* params) {
  NetGame* core = GetNetGame();
  return {core, core ? core->GetPlayerPool() : nullptr, RpcSenderId(params)};
}

inline bool Running(const Context& c) { return c.core && c.core->GetGameState() == NETGAME_RUNNING; }
inline bool Connected(const Context& c) { return c.pool && c.pool->GetSlotState(c.id) && c.pool->GetAt(c.id); }

}  // namespace rpc

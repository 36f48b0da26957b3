// End-to-end helpers for the entity tests: the shared script server, with the
// entity RPCs each bot received.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "tests/support/script_e2e.h"
#include "tools/bot/world_rpcs.h"

namespace worldtest {

using namespace vurk::test::scripted;

class WorldServer : public ScriptServer {
 public:
  WorldServer() : ScriptServer("world") {}
};

inline const std::set<std::string>& EntityRpcIds() {
  static const std::set<std::string> ids = {"am", "an", "bu", "bv", "ch", "ba", "dg", "cp", "cq", "bw", "co", "db",
                                            "cw", "cg", "ax", "ay", "cr", "cu", "cs", "ct", "cz", "da", "dt", "bk",
                                            "az", "ak", "al"};
  return ids;
}

inline bool IsEntityRpc(const vurk::bot::Event& ev) {
  return ev.kind == vurk::bot::Event::Kind::kRpc && EntityRpcIds().count(ev.rpc) != 0;
}

// The next `count` entity RPCs, then nothing more for a moment.
inline std::vector<vurk::bot::Event> EntityRpcs(vurk::bot::Bot& bot, std::size_t count, unsigned quietMs = 300) {
  return MatchingRpcs(bot, count, IsEntityRpc, "entity", quietMs);
}

inline std::int64_t FloatBits(double f) { return Bits(static_cast<float>(f)); }

}  // namespace worldtest

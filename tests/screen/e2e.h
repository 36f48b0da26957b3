// End-to-end helpers for the screen tests: the shared script server, with the
// screen RPCs each bot received.
#pragma once

#include <cstddef>
#include <vector>

#include "game/messages.h"
#include "tests/support/script_e2e.h"
#include "tools/bot/screen_rpcs.h"

namespace screentest {

using vurk::test::scripted::Arg;
using vurk::test::scripted::Expect;
using vurk::test::scripted::F;
using vurk::test::scripted::I;
using vurk::test::scripted::P;
using vurk::test::scripted::R;
using vurk::test::scripted::RpcIds;
using vurk::test::scripted::S;
using vurk::test::scripted::Step;
using vurk::test::scripted::Steps;

// Screen scripts carry OnPlayerConnect and OnPlayerCommandText even when empty.
class ScriptBuilder : public vurk::test::scripted::ScriptBuilder {
 public:
  explicit ScriptBuilder(bool filterScript = false) : vurk::test::scripted::ScriptBuilder(filterScript, true) {}
};

class ScreenServer : public vurk::test::scripted::ScriptServer {
 public:
  ScreenServer() : ScriptServer("screen") {}
};

inline bool IsScreenRpc(const vurk::bot::Event& ev) {
  if (ev.kind != vurk::bot::Event::Kind::kRpc) return false;
  for (const char* id : {RPC_InitMenu, RPC_ShowMenu, RPC_HideMenu, RPC_ShowTextDraw, RPC_HideTextDraw, RPC_ShowGangZone,
                         RPC_HideGangZone, RPC_FlashGangZone, RPC_StopFlashGangZone})
    if (ev.rpc == id) return true;
  return false;
}

// Exactly the screen RPCs named, in order, then nothing more for a moment.
inline std::vector<vurk::bot::Event> ScreenRpcs(vurk::bot::Bot& bot, std::size_t count) {
  return vurk::test::scripted::MatchingRpcs(bot, count, IsScreenRpc, "screen");
}

}  // namespace screentest

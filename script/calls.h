// Running publics of a script instance safely.
//
// Every call into a script, the host's and a plugin's, goes through a
// ScriptCall, which counts how deep the instance is on the call chain. A filter
// script that is unloaded while it is on the chain (it unloads itself, or a
// script it called does) is only marked; its removal runs once its outermost
// call has returned and the caller is done with the instance.
#pragma once

#include <array>
#include <cstddef>

#include "amx/amx.h"

class ScriptCall {
 public:
  // A plugin still uses the instance after its call has returned (it reads
  // back and releases what it pushed), so a removal that falls due as a
  // plugin's call ends waits until no call into any script is open: the
  // plugin has returned to the host by then.
  enum class By { kHost, kPlugin };

  explicit ScriptCall(AMX* amx, By by = By::kHost);
  ~ScriptCall();
  ScriptCall(const ScriptCall&) = delete;
  ScriptCall& operator=(const ScriptCall&) = delete;

 private:
  AMX* amx_;
  By by_;
};

// How many ScriptCalls are open on the instance.
int ScriptCallDepth(AMX* amx);

// Calls into scripts nest on the host's stack when a native calls back into a
// script (a script calling itself through CallLocalFunction, a console line
// run from OnRconCommand). Beyond this many open calls, over all instances, a
// further call is refused as if the public were missing.
inline constexpr int kMaxScriptCallNesting = 64;
bool ScriptCallNestingFull();

// Asks that `run(amx, context)` be called when the last ScriptCall on the
// instance ends (a plugin's: see ScriptCall::By). Only one request per
// instance is kept (a later one replaces it).
void DeferUntilReturn(AMX* amx, void (*run)(AMX* amx, void* context), void* context);
// Forgets a pending request (the instance went another way).
void CancelDeferred(AMX* amx);
bool HasDeferred(AMX* amx);

// One argument of a public: a number, or a text pushed as a script string.
struct ScriptArg {
  cell value = 0;
  const char* text = nullptr;  // non-null: a text
};

// The arguments of a call from host values: a number as it is, a text (a null
// one as "").
inline ScriptArg ToScriptArg(int value) { return ScriptArg{static_cast<cell>(value), nullptr}; }
inline ScriptArg ToScriptArg(const char* text) { return ScriptArg{0, text ? text : ""}; }
template <class... T>
std::array<ScriptArg, sizeof...(T)> ScriptArgs(T... values) {
  return {ToScriptArg(values)...};
}

// Runs the public of that name with the arguments (first argument first),
// storing its return value into *result only when the script ended by itself.
// `copyBack`, when given, receives the script's version of the (last, text)
// argument afterwards, at most copyBackSize - 1 characters. Returns false when
// the public is missing or could not be called (then *result is unchanged);
// a run-time error inside it returns true with *result unchanged.
bool CallScriptPublic(AMX* amx, const char* name, const ScriptArg* args, std::size_t count, cell* result,
                      char* copyBack = nullptr, std::size_t copyBackSize = 0);

// Preparation of a freshly loaded instance: the machine's modules core, float,
// string, file and time, the server's natives, then the plugins.
void PrepareScriptInstance(AMX* amx);
// Release after the exit callback and the timer removal: FreeScript, the
// plugins, then the module clean-ups time, file, string, float, core.
void ReleaseScriptInstance(AMX* amx);

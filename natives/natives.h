// The server's native table: every native a script can call, bound to each
// script instance after the machine's own modules.
#pragma once

#include "amx/amx.h"

inline constexpr int kScriptNativeCount = 212;
// {name, handler} pairs in table order, ended by {nullptr, nullptr}.
extern const AMX_NATIVE_INFO ScriptNatives[kScriptNativeCount + 1];

// Binds every still-unbound native of the script whose name is in the table.
void RegisterScriptNatives(AMX* amx);

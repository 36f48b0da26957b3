/*
 * Holds the registered core link, an atomic pointer that starts null, and one zero-initialised set
 * of instance hooks.
 */
#include "script/core_link.h"

#include <atomic>

namespace {
std::atomic<const ScriptCoreLink*> g_link{nullptr};
ScriptInstanceHooks g_hooks{};
}  // namespace

void SetScriptCoreLink(const ScriptCoreLink* link) { g_link.store(link); }
const ScriptCoreLink* GetScriptCoreLink() { return g_link.load(); }
ScriptInstanceHooks& GetScriptInstanceHooks() { return g_hooks; }

/*
 * Builds the table of function pointers handed to plugins, loads shared objects with the dl
 * functions and passes script events on to them. The constructor fills the table before a plugin
 * can be loaded; LoadFromList then feeds each configured name to LoadPlugin, which opens the
 * object, checks its exports and version, and calls its Load with that table. A plugin joins the
 * list only after its Load returns true, and that list drives the script hooks and the teardown in
 * the destructor. The list has no lock, so loading a plugin must not overlap a hook loop.
 */
#include "pluginhost/plugins.h"

#include <dlfcn.h>

#include <atomic>
#include <cstring>

#include "shell/console.h"
#include "shell/log.h"

namespace {

// Does not own the object: storing another pointer deletes nothing.
std::atomic<Plugins*> gPlugins{nullptr};

// Erases the signature so that one table can hold every function; a caller must cast back to the
// exact type before calling.
template <typename F>
void* Entry(F* function) {
  return reinterpret_cast<void*>(function);
}

// The loader's text of its last failure, "" when it has none.
std::string TakeLoaderError() {
  // dlerror also clears the pending error, so a second call returns null. The text is copied
  // because later dl calls may overwrite it.
  const char* text = dlerror();
  return text ? text : "";
}

template <typename F>
F Lookup(void* handle, const char* name) {
  return reinterpret_cast<F>(dlsym(handle, name));
}

}  // namespace

void SetPlugins(Plugins* plugins) { gPlugins.store(plugins); }
Plugins* GetPlugins() { return gPlugins.load(); }

Plugins::Plugins() {
  // Slots not assigned below stay null.
  for (void*& entry : table_) entry = nullptr;
  table_[PLUGIN_SLOT_LOG] = Entry(&LogMessage);
  // With this, ((void**)table[16])[7] and table[256 + 7] are the same entry, Exec.
  table_[PLUGIN_SLOT_AMX_API] = &table_[PLUGIN_AMX_API_BASE];
  table_[PLUGIN_SLOT_CALL_FS_PUBLIC] = Entry(&Plugins::CallFilterScriptPublic);
  table_[PLUGIN_SLOT_CALL_GM_PUBLIC] = Entry(&Plugins::CallGameModePublic);
  table_[PLUGIN_SLOT_GET_NETGAME] = Entry(&Plugins::GetNetGame);
  table_[PLUGIN_SLOT_GET_RAKSERVER] = Entry(&Plugins::GetRakServer);
  table_[PLUGIN_SLOT_LOAD_FS_IMAGE] = Entry(&Plugins::LoadFilterScriptImage);
  table_[PLUGIN_SLOT_GET_CONSOLE] = Entry(&Plugins::GetConsole);

  void** amx = &table_[PLUGIN_AMX_API_BASE];
  amx[PLUGIN_AMX_EXPORT_Allot] = Entry(&amx_Allot);
  amx[PLUGIN_AMX_EXPORT_Callback] = Entry(&amx_Callback);
  amx[PLUGIN_AMX_EXPORT_Cleanup] = Entry(&amx_Cleanup);
  amx[PLUGIN_AMX_EXPORT_Clone] = Entry(&amx_Clone);
  // The one entry of this sub-table that is not the machine's own function; putting amx_Exec here
  // would lose the delayed unload and the nesting bound.
  amx[PLUGIN_AMX_EXPORT_Exec] = Entry(&Plugins::Exec);
  amx[PLUGIN_AMX_EXPORT_FindNative] = Entry(&amx_FindNative);
  amx[PLUGIN_AMX_EXPORT_FindPublic] = Entry(&amx_FindPublic);
  amx[PLUGIN_AMX_EXPORT_FindPubVar] = Entry(&amx_FindPubVar);
  amx[PLUGIN_AMX_EXPORT_FindTagId] = Entry(&amx_FindTagId);
  amx[PLUGIN_AMX_EXPORT_Flags] = Entry(&amx_Flags);
  amx[PLUGIN_AMX_EXPORT_GetAddr] = Entry(&amx_GetAddr);
  amx[PLUGIN_AMX_EXPORT_GetNative] = Entry(&amx_GetNative);
  amx[PLUGIN_AMX_EXPORT_GetPublic] = Entry(&amx_GetPublic);
  amx[PLUGIN_AMX_EXPORT_GetPubVar] = Entry(&amx_GetPubVar);
  amx[PLUGIN_AMX_EXPORT_GetString] = Entry(&amx_GetString);
  amx[PLUGIN_AMX_EXPORT_GetTag] = Entry(&amx_GetTag);
  amx[PLUGIN_AMX_EXPORT_GetUserData] = Entry(&amx_GetUserData);
  amx[PLUGIN_AMX_EXPORT_Init] = Entry(&amx_Init);
  amx[PLUGIN_AMX_EXPORT_InitJIT] = Entry(&amx_InitJIT);
  amx[PLUGIN_AMX_EXPORT_MemInfo] = Entry(&amx_MemInfo);
  amx[PLUGIN_AMX_EXPORT_NameLength] = Entry(&amx_NameLength);
  amx[PLUGIN_AMX_EXPORT_NativeInfo] = Entry(&amx_NativeInfo);
  amx[PLUGIN_AMX_EXPORT_NumNatives] = Entry(&amx_NumNatives);
  amx[PLUGIN_AMX_EXPORT_NumPublics] = Entry(&amx_NumPublics);
  amx[PLUGIN_AMX_EXPORT_NumPubVars] = Entry(&amx_NumPubVars);
  amx[PLUGIN_AMX_EXPORT_NumTags] = Entry(&amx_NumTags);
  amx[PLUGIN_AMX_EXPORT_Push] = Entry(&amx_Push);
  amx[PLUGIN_AMX_EXPORT_PushArray] = Entry(&amx_PushArray);
  amx[PLUGIN_AMX_EXPORT_PushString] = Entry(&amx_PushString);
  amx[PLUGIN_AMX_EXPORT_RaiseError] = Entry(&amx_RaiseError);
  amx[PLUGIN_AMX_EXPORT_Register] = Entry(&amx_Register);
  amx[PLUGIN_AMX_EXPORT_Release] = Entry(&amx_Release);
  amx[PLUGIN_AMX_EXPORT_SetCallback] = Entry(&amx_SetCallback);
  amx[PLUGIN_AMX_EXPORT_SetDebugHook] = Entry(&amx_SetDebugHook);
  amx[PLUGIN_AMX_EXPORT_SetString] = Entry(&amx_SetString);
  amx[PLUGIN_AMX_EXPORT_SetUserData] = Entry(&amx_SetUserData);
  amx[PLUGIN_AMX_EXPORT_StrLen] = Entry(&amx_StrLen);
}

Plugins::~Plugins() {
  for (Plugin* plugin : plugins_) {
    // Must precede dlclose, which may unmap the code that Unload points to.
    if (plugin->Unload) plugin->Unload();
    dlclose(plugin->handle);
    delete plugin;
  }
  plugins_.clear();
}

void Plugins::LoadFromList(const char* directory) {
  std::string prefix = directory ? directory : "";
  // Both "plugins" and "plugins/" give "plugins/". The slash also makes dlopen treat the result as
  // a path instead of searching the library directories.
  if (prefix.empty() || prefix.back() != '/') prefix += '/';

  LogMessage("%s", "");
  LogMessage("Server Plugins");
  LogMessage("--------------");

  // The :: is needed: inside this class, plain GetConsole would find the static table function,
  // which returns void*.
  const Console* console = ::GetConsole();
  std::string cutOff;
  const std::vector<std::string> names =
      console ? console->GetListVariable("plugins", &cutOff) : std::vector<std::string>();
  for (const std::string& name : names) {
    LogMessage(" Loading plugin: %s", name.c_str());
    if (LoadPlugin((prefix + name).c_str())) {
      LogMessage("  Loaded.");
    } else if (!lastError_.empty()) {
      LogMessage("  Failed (%s)", lastError_.c_str());
    } else {
      LogMessage("  Failed.");
    }
  }
  if (!cutOff.empty()) LogMessage(" Plugin '%s' not loaded: the line was cut inside its name.", cutOff.c_str());
  LogMessage(" Loaded %d plugins.\n", GetCount());
}

bool Plugins::LoadPlugin(const char* path) {
  lastError_.clear();
  if (!path || !*path) {
    lastError_ = "no plugin path";
    return false;
  }
  // The limit covers the directory too: after "plugins/" (8 characters), a name may have 247.
  if (std::strlen(path) > kMaxPathLength) {
    lastError_ = "plugin path longer than 255 characters";
    return false;
  }
  TakeLoaderError();  // forget what an earlier caller left

  auto* plugin = new Plugin{};
  plugin->handle = dlopen(path, RTLD_LAZY);
  if (!plugin->handle) {
    lastError_ = TakeLoaderError();
    delete plugin;
    return false;
  }
  // Shared exit for every failure once the object is open; plugin is dangling after it.
  auto refuse = [&](std::string reason) {
    lastError_ = std::move(reason);
    dlclose(plugin->handle);
    delete plugin;
    return false;
  };

  // Each lookup's own error text, so that a missing optional entry never
  // passes for the reason a later step failed.
  plugin->Load = Lookup<plugin_load_t>(plugin->handle, "Load");
  std::string loadError = plugin->Load ? "" : TakeLoaderError();
  plugin->Unload = Lookup<plugin_unload_t>(plugin->handle, "Unload");
  TakeLoaderError();
  plugin->Supports = Lookup<plugin_supports_t>(plugin->handle, "Supports");
  std::string supportsError = plugin->Supports ? "" : TakeLoaderError();
  if (!plugin->Load) return refuse(loadError);
  if (!plugin->Supports) return refuse(supportsError);

  plugin->supports = plugin->Supports();
  // 0x10200 passes, since its low 16 bits are 0x0200; 0x0201 is refused. The empty reason makes
  // LoadFromList log a bare "Failed."
  if ((plugin->supports & 0xFFFFu) != PLUGIN_ABI_VERSION) return refuse("");

  if (plugin->supports & PLUGIN_ABI_SCRIPT_HOOKS) {
    plugin->AmxLoad = Lookup<plugin_amx_hook_t>(plugin->handle, "AmxLoad");
    plugin->AmxUnload = Lookup<plugin_amx_hook_t>(plugin->handle, "AmxUnload");
    TakeLoaderError();
  }

  // The plugin gets the table itself, not a copy, so a pointer it keeps is valid only while this
  // object lives.
  if (!plugin->Load(table_)) return refuse("");

  plugins_.push_back(plugin);
  return true;
}

void Plugins::CallAmxLoad(AMX* amx) {
  for (Plugin* plugin : plugins_) {
    // Hooks run in load order and their results are ignored.
    if ((plugin->supports & PLUGIN_ABI_SCRIPT_HOOKS) && plugin->AmxLoad) plugin->AmxLoad(amx);
  }
}

void Plugins::CallAmxUnload(AMX* amx) {
  for (Plugin* plugin : plugins_) {
    // Also first loaded first, not in reverse.
    if ((plugin->supports & PLUGIN_ABI_SCRIPT_HOOKS) && plugin->AmxUnload) plugin->AmxUnload(amx);
  }
}

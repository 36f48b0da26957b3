// The plugin set: the shared objects named by `plugins`, the API table they
// receive in Load, and their notifications of every script loaded and
// unloaded. Loading and unloading run on the main thread; CallAmxLoad and
// CallAmxUnload on whichever thread loads or unloads the script.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "amx/amx.h"
#include "pluginhost/include/vurk_plugin.h"

struct Plugin {
  void* handle = nullptr;
  std::uint32_t supports = 0;
  plugin_load_t Load = nullptr;
  plugin_unload_t Unload = nullptr;
  plugin_supports_t Supports = nullptr;
  plugin_amx_hook_t AmxLoad = nullptr;
  plugin_amx_hook_t AmxUnload = nullptr;
};

class Plugins {
 public:
  // Longest plugin path accepted; a longer one is refused, never cut.
  static constexpr std::size_t kMaxPathLength = 255;

  Plugins();
  // Unloads every plugin, first loaded first.
  ~Plugins();
  Plugins(const Plugins&) = delete;
  Plugins& operator=(const Plugins&) = delete;

  // Loads every name of the `plugins` setting from the directory, logging
  // each attempt and the count.
  void LoadFromList(const char* directory);
  // true when the plugin is loaded and kept. On false, LastError() tells why
  // ("" when the loader gave no reason).
  bool LoadPlugin(const char* path);
  const std::string& LastError() const { return lastError_; }
  int GetCount() const { return static_cast<int>(plugins_.size()); }

  void CallAmxLoad(AMX* amx);
  void CallAmxUnload(AMX* amx);

  void** Table() { return table_; }

  // Table functions; the core-facing ones answer 0 or null without a core.
  // Exec is amx_Exec made as a call on the script call chain (ScriptCall), so
  // that a script unloaded during it stays until the plugin is done with it;
  // past the nesting bound it is refused with AMX_ERR_STACKERR.
  static int Exec(AMX* amx, cell* retval, int index);
  static int CallFilterScriptPublic(const char* name);
  static int CallGameModePublic(const char* name);
  static void* GetNetGame();
  static void* GetRakServer();
  static int LoadFilterScriptImage(const char* name, const void* image);
  static void* GetConsole();

 private:
  void* table_[PLUGIN_TABLE_SIZE];
  std::vector<Plugin*> plugins_;
  std::string lastError_;
};

// The process-wide plugin set; nullptr until main creates it.
void SetPlugins(Plugins* plugins);
Plugins* GetPlugins();

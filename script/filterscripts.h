// The filter scripts: up to 50 scripts beside the game mode, loaded by name
// from "filterscripts/NAME.amx" or from an image in memory, and one fan-out per
// callback that offers the event to them in slot order and combines their
// answers by the callback's rule.
#pragma once

#include <cstdint>

#include "amx/amx.h"
#include "script/callback_list.h"

inline constexpr int MAX_FILTER_SCRIPTS = 50;
// Longest name: "filterscripts/" + name + ".amx" fits 255 characters.
inline constexpr int kMaxFilterScriptName = 237;

class FilterScripts {
 public:
  FilterScripts();
  ~FilterScripts();  // UnloadFilterScripts
  FilterScripts(const FilterScripts&) = delete;
  FilterScripts& operator=(const FilterScripts&) = delete;

  // true when loaded and initialised; false (nothing logged, except a loader
  // failure) when the set is full, the file is missing or the name is loaded.
  bool LoadFilterScript(const char* name);
  bool LoadFilterScriptFromMemory(const char* name, const void* image);
  // true when a script of that name was unloaded (or, while it is running,
  // marked to be unloaded as soon as its call returns).
  bool UnloadFilterScript(const char* name);
  void UnloadFilterScripts();
  void RemoveFilterScript(int slot);

  AMX* GetAmx(int slot);            // null for a free slot or one being removed
  const char* GetName(int slot);    // "" for a free slot
  int GetCount() const { return count_; }

  // Any public without arguments, rule: stop on zero.
  cell CallPublic(const char* name);

  // Callback fan-outs. The chat fan-outs take the caller's writable text and
  // pass each script's edit on to the next script and back to the caller (it
  // can get shorter, never longer).
#define VURK_FS_DECLARE(name, params, args, rule, gm, preset, core) cell name params;
  VURK_CALLBACK_LIST(VURK_FS_DECLARE)
#undef VURK_FS_DECLARE

 private:
  int Load(const char* name, const char* path, const void* image);
  void RemoveSlot(int slot);
  static void RunDeferredRemoval(AMX* amx, void* context);

  AMX* slot_[MAX_FILTER_SCRIPTS] = {};
  char name_[MAX_FILTER_SCRIPTS][255] = {};
  bool removing_[MAX_FILTER_SCRIPTS] = {};
  std::int32_t count_ = 0;
};

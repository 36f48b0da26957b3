// A plugin for the loader's tests, built several times with different
// definitions: it reports every call it receives as a log line through the
// table, "probe[NAME] ...", so in-process and end-to-end tests read the same.
#include <cstdio>
#include <cstring>

#include "vurk_plugin.h"

#ifndef PROBE_NAME
#define PROBE_NAME "probe"
#endif
#ifndef PROBE_SUPPORTS
#define PROBE_SUPPORTS (PLUGIN_ABI_VERSION | PLUGIN_ABI_SCRIPT_HOOKS)
#endif
#ifndef PROBE_LOAD_RESULT
#define PROBE_LOAD_RESULT true
#endif

namespace {

void** api = nullptr;
logprintf_t logprintf = nullptr;
[[maybe_unused]] int loads = 0;

// Scripts seen by AmxLoad and not yet unloaded, numbered in load order, so
// that AmxUnload can say which one it got.
AMX* seen[64];
int seenCount = 0;

[[maybe_unused]] int ScriptNumber(AMX* amx) {
  if (!amx) return 0;
  for (int i = 0; i < seenCount; ++i)
    if (seen[i] == amx) return i + 1;
  return 0;
}

// ProbeAdd(a, b): a + b, so that a script shows the plugin's native ran.
[[maybe_unused]] cell AMX_NATIVE_CALL ProbeAdd(AMX*, const cell* params) {
  if (params[0] < static_cast<cell>(2 * sizeof(cell))) return 0;
  return params[1] + params[2];
}

// ProbeCallPublics(): runs "ProbeTarget" through the table in the filter
// scripts and in the game mode; returns fs * 100 + gm.
[[maybe_unused]] cell AMX_NATIVE_CALL ProbeCallPublics(AMX*, const cell*) {
  const int fs = reinterpret_cast<plugin_call_public_t>(api[PLUGIN_SLOT_CALL_FS_PUBLIC])("ProbeTarget");
  const int gm = reinterpret_cast<plugin_call_public_t>(api[PLUGIN_SLOT_CALL_GM_PUBLIC])("ProbeTarget");
  logprintf("probe[%s] publics fs=%d gm=%d", PROBE_NAME, fs, gm);
  return fs * 100 + gm;
}

// ProbeLoadImage(): hands filterscripts/fs_plugin.amx, read into memory, to
// the server as the filter script "memfs"; returns the server's answer.
[[maybe_unused]] cell AMX_NATIVE_CALL ProbeLoadImage(AMX*, const cell*) {
  static unsigned char image[65536];
  FILE* file = std::fopen("filterscripts/fs_plugin.amx", "rb");
  if (!file) return -1;
  const std::size_t length = std::fread(image, 1, sizeof image, file);
  std::fclose(file);
  const int loaded = reinterpret_cast<plugin_load_fs_image_t>(api[PLUGIN_SLOT_LOAD_FS_IMAGE])("memfs", image);
  std::memset(image, 0, length);  // the server keeps its own copy
  logprintf("probe[%s] image=%d", PROBE_NAME, loaded);
  return loaded;
}

// ProbeExec(const name[]): runs the public `name`(text[]) in every other
// script seen, through the table's Exec and as plugins commonly do: "probe"
// pushed onto the script's heap, read back after the call, then released.
// Logs each call; returns how many ran.
[[maybe_unused]] cell AMX_NATIVE_CALL ProbeExec(AMX* caller, const cell* params) {
  cell* nameCells = nullptr;
  char name[32];
  if (params[0] < static_cast<cell>(sizeof(cell)) ||
      PLUGIN_AMX_FUNC(api, GetAddr)(caller, params[1], &nameCells) != AMX_ERR_NONE ||
      PLUGIN_AMX_FUNC(api, GetString)(name, nameCells, 0, sizeof name) != AMX_ERR_NONE)
    return 0;
  int ran = 0;
  for (int i = 0; i < seenCount; ++i) {
    AMX* amx = seen[i];
    int index = 0;
    if (!amx || amx == caller || PLUGIN_AMX_FUNC(api, FindPublic)(amx, name, &index) != AMX_ERR_NONE) continue;
    cell address = 0;
    cell* text = nullptr;
    if (PLUGIN_AMX_FUNC(api, PushString)(amx, &address, &text, "probe", 0, 0) != AMX_ERR_NONE) continue;
    cell result = -1;
    const int error = PLUGIN_AMX_FUNC(api, Exec)(amx, &result, index);
    char back[16] = "";
    PLUGIN_AMX_FUNC(api, GetString)(back, text, 0, sizeof back);
    PLUGIN_AMX_FUNC(api, Release)(amx, address);
    logprintf("probe[%s] exec #%d %s err=%d ret=%d text=%s", PROBE_NAME, i + 1, name, error, result, back);
    ++ran;
  }
  return ran;
}

[[maybe_unused]] const AMX_NATIVE_INFO kNatives[] = {{"ProbeAdd", ProbeAdd},
                                    {"ProbeCallPublics", ProbeCallPublics},
                                    {"ProbeExec", ProbeExec},
                                    {"ProbeLoadImage", ProbeLoadImage},
                                    {nullptr, nullptr}};

// Whether the table looks as a plugin expects: the sub-table pointer and the
// null gaps around the machine's functions.
[[maybe_unused]] int TableShape(void** table) {
  void** amx = static_cast<void**>(table[PLUGIN_SLOT_AMX_API]);
  if (amx != &table[PLUGIN_AMX_API_BASE]) return 0;
  for (int i = 0; i < PLUGIN_AMX_EXPORT_COUNT; ++i) {
    const bool expected = i >= PLUGIN_AMX_EXPORT_Allot && i <= PLUGIN_AMX_EXPORT_StrLen;
    if ((amx[i] != nullptr) != expected) return 0;
  }
  return 1;
}

}  // namespace

#ifndef PROBE_NO_SUPPORTS
PLUGIN_EXPORT unsigned int PLUGIN_CALL Supports() { return PROBE_SUPPORTS; }
#endif

#ifndef PROBE_NO_LOAD
PLUGIN_EXPORT bool PLUGIN_CALL Load(void** table) {
  api = table;
  logprintf = reinterpret_cast<logprintf_t>(table[PLUGIN_SLOT_LOG]);
  ++loads;
  auto object = [&](int slot) { return reinterpret_cast<plugin_get_object_t>(table[slot])() != nullptr ? 1 : 0; };
  static const unsigned char kNoImage[4] = {};
  const int image = reinterpret_cast<plugin_load_fs_image_t>(table[PLUGIN_SLOT_LOAD_FS_IMAGE])("probe", kNoImage);
  const int fs = reinterpret_cast<plugin_call_public_t>(table[PLUGIN_SLOT_CALL_FS_PUBLIC])("ProbeTarget");
  const int gm = reinterpret_cast<plugin_call_public_t>(table[PLUGIN_SLOT_CALL_GM_PUBLIC])("ProbeTarget");
  logprintf("probe[%s] Load %d core=%d rak=%d console=%d image=%d fs=%d gm=%d table=%d", PROBE_NAME, loads,
            object(PLUGIN_SLOT_GET_NETGAME), object(PLUGIN_SLOT_GET_RAKSERVER), object(PLUGIN_SLOT_GET_CONSOLE), image,
            fs, gm, TableShape(table));
  return PROBE_LOAD_RESULT;
}
#endif

PLUGIN_EXPORT void PLUGIN_CALL Unload() {
  const int core = reinterpret_cast<plugin_get_object_t>(api[PLUGIN_SLOT_GET_NETGAME])() != nullptr ? 1 : 0;
  logprintf("probe[%s] Unload core=%d", PROBE_NAME, core);
}

#ifndef PROBE_NO_HOOK_EXPORTS
PLUGIN_EXPORT int PLUGIN_CALL AmxLoad(AMX* amx) {
  if (seenCount < 64 && ScriptNumber(amx) == 0) seen[seenCount++] = amx;
  char first[64] = "-";
  int publics = 0;
  if (PLUGIN_AMX_FUNC(api, NumPublics)(amx, &publics) == AMX_ERR_NONE && publics > 0)
    PLUGIN_AMX_FUNC(api, GetPublic)(amx, 0, first);
  PLUGIN_AMX_FUNC(api, Register)(amx, kNatives, -1);
  logprintf("probe[%s] AmxLoad #%d %s", PROBE_NAME, ScriptNumber(amx), first);
  return AMX_ERR_NONE;
}

PLUGIN_EXPORT int PLUGIN_CALL AmxUnload(AMX* amx) {
  // The record is already released: its memory pointer is gone.
  const int number = ScriptNumber(amx);
  logprintf("probe[%s] AmxUnload #%d cleared=%d", PROBE_NAME, number, amx->base == nullptr ? 1 : 0);
  if (number > 0) seen[number - 1] = nullptr;  // a later script may get this address
  return AMX_ERR_NONE;
}
#endif

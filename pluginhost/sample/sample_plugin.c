/* A small plugin: it adds two natives to every script.
 *
 *   native SampleEcho(const text[]);   logs "[sample] <text>", returns its length
 *   native SampleScriptCount();        the number of scripts loaded right now
 *
 * Build it like any plugin: a shared object compiled with this project's
 * root and pluginhost/include on the include path, linked against nothing of
 * the server's. */
#include <string.h>

#include "vurk_plugin.h"

static void **api;
static logprintf_t logprintf;
static int loaded_scripts;

static cell AMX_NATIVE_CALL SampleEcho(AMX *amx, const cell *params) {
  cell *text_cells = NULL;
  char text[128];
  if (params[0] < (cell)sizeof(cell)) return 0; /* called without an argument */
  if (PLUGIN_AMX_FUNC(api, GetAddr)(amx, params[1], &text_cells) != AMX_ERR_NONE) return 0;
  /* The machine stops at the end of the script's memory and at our buffer. */
  if (PLUGIN_AMX_FUNC(api, GetString)(text, text_cells, 0, sizeof text) != AMX_ERR_NONE) return 0;
  logprintf("[sample] %s", text);
  return (cell)strlen(text);
}

static cell AMX_NATIVE_CALL SampleScriptCount(AMX *amx, const cell *params) {
  (void)amx;
  (void)params;
  return loaded_scripts;
}

static const AMX_NATIVE_INFO natives[] = {
    {"SampleEcho", SampleEcho},
    {"SampleScriptCount", SampleScriptCount},
    {NULL, NULL},
};

PLUGIN_EXPORT unsigned int PLUGIN_CALL Supports(void) {
  return PLUGIN_ABI_VERSION | PLUGIN_ABI_SCRIPT_HOOKS;
}

PLUGIN_EXPORT bool PLUGIN_CALL Load(void **table) {
  api = table;
  logprintf = (logprintf_t)table[PLUGIN_SLOT_LOG];
  logprintf("  Sample plugin ready: natives SampleEcho, SampleScriptCount.");
  return true;
}

PLUGIN_EXPORT void PLUGIN_CALL Unload(void) { logprintf("  Sample plugin unloaded."); }

PLUGIN_EXPORT int PLUGIN_CALL AmxLoad(AMX *amx) {
  ++loaded_scripts;
  /* Binds only the natives this script uses; the result says whether any of
   * the script's natives are still unbound, which is not ours to judge. */
  PLUGIN_AMX_FUNC(api, Register)(amx, natives, -1);
  return AMX_ERR_NONE;
}

PLUGIN_EXPORT int PLUGIN_CALL AmxUnload(AMX *amx) {
  (void)amx; /* already released: it only identifies the script */
  --loaded_scripts;
  return AMX_ERR_NONE;
}

/* The interface between the server and its plugins, for plugin authors.
 *
 * A plugin is a shared object in the server's "plugins/" folder, named in the
 * `plugins` setting of server.cfg. It exports, with these plain names:
 *
 *   unsigned int Supports(void);     required: PLUGIN_ABI_VERSION, optionally
 *                                    ORed with PLUGIN_ABI_SCRIPT_HOOKS
 *   bool Load(void **table);         required: receives the API table once;
 *                                    false refuses the plugin (Unload is then
 *                                    never called)
 *   void Unload(void);               optional: called at shutdown
 *   int AmxLoad(AMX *amx);           optional, with PLUGIN_ABI_SCRIPT_HOOKS: a
 *                                    script was loaded; register natives here
 *   int AmxUnload(AMX *amx);         optional, with PLUGIN_ABI_SCRIPT_HOOKS: a
 *                                    script was unloaded; the record is already
 *                                    cleared and only identifies the script
 *
 * The server does not export the Pawn machine's functions as symbols: reach
 * them, and everything else, through the table handed to Load. Include this
 * header together with amx/amx.h (both directories on the include path):
 *
 *   logprintf_t logprintf = (logprintf_t)table[PLUGIN_SLOT_LOG];
 *   PLUGIN_AMX_FUNC(table, Register)(amx, natives, -1);
 *
 * A script that is unloaded while the table's amx_Exec runs it (it unloads
 * itself, say) stays whole until the plugin's code has returned to the
 * server, so reading back and releasing what was pushed for the call is safe;
 * its AmxUnload comes after that. Only a call made while no script is running
 * (from AmxLoad at start-up, say, or from a thread of the plugin's) gets the
 * AmxUnload before amx_Exec returns, and must leave the script alone from then
 * on. When calls into scripts are nested too deeply, amx_Exec runs nothing,
 * drops what was pushed for the call and answers AMX_ERR_STACKERR.
 *
 * Works from C (C99 and later) and C++.
 */
#ifndef VURK_PLUGIN_H
#define VURK_PLUGIN_H

#include "amx/amx.h"

#ifndef __cplusplus
#include <stdbool.h>
#endif

#ifdef __cplusplus
#define PLUGIN_EXTERN_C extern "C"
#else
#define PLUGIN_EXTERN_C
#endif

/* Put in front of each entry point's definition. */
#define PLUGIN_EXPORT PLUGIN_EXTERN_C __attribute__((visibility("default")))
#define PLUGIN_CALL

/* Supports flags: the low 16 bits must equal PLUGIN_ABI_VERSION exactly. */
#define PLUGIN_ABI_VERSION 0x0200u
#define PLUGIN_ABI_SCRIPT_HOOKS 0x10000u

/* The API table: PLUGIN_TABLE_SIZE pointer-sized entries; those not listed are
 * null. */
enum PluginApiSlot {
  PLUGIN_SLOT_LOG = 0,              /* logprintf_t, callable from any thread */
  PLUGIN_SLOT_AMX_API = 16,         /* void **: the address of entry PLUGIN_AMX_API_BASE */
  PLUGIN_SLOT_CALL_FS_PUBLIC = 17,  /* plugin_call_public_t over every filter script */
  PLUGIN_SLOT_CALL_GM_PUBLIC = 18,  /* plugin_call_public_t on the game mode */
  PLUGIN_SLOT_GET_NETGAME = 225,    /* plugin_get_object_t: the server core, null before it exists */
  PLUGIN_SLOT_GET_RAKSERVER = 226,  /* plugin_get_object_t: the core's network peer, or null */
  PLUGIN_SLOT_LOAD_FS_IMAGE = 227,  /* plugin_load_fs_image_t */
  PLUGIN_SLOT_GET_CONSOLE = 228,    /* plugin_get_object_t: the console */
  PLUGIN_AMX_API_BASE = 256,        /* the Pawn machine's functions, by PluginAmxExport */
  PLUGIN_TABLE_SIZE = 300
};

/* Positions in the Pawn machine sub-table (entry PLUGIN_AMX_API_BASE + n);
 * 0 to 2 and 40 to 43 are null. */
enum PluginAmxExport {
  PLUGIN_AMX_EXPORT_Allot = 3,
  PLUGIN_AMX_EXPORT_Callback = 4,
  PLUGIN_AMX_EXPORT_Cleanup = 5,
  PLUGIN_AMX_EXPORT_Clone = 6,
  PLUGIN_AMX_EXPORT_Exec = 7,
  PLUGIN_AMX_EXPORT_FindNative = 8,
  PLUGIN_AMX_EXPORT_FindPublic = 9,
  PLUGIN_AMX_EXPORT_FindPubVar = 10,
  PLUGIN_AMX_EXPORT_FindTagId = 11,
  PLUGIN_AMX_EXPORT_Flags = 12,
  PLUGIN_AMX_EXPORT_GetAddr = 13,
  PLUGIN_AMX_EXPORT_GetNative = 14,
  PLUGIN_AMX_EXPORT_GetPublic = 15,
  PLUGIN_AMX_EXPORT_GetPubVar = 16,
  PLUGIN_AMX_EXPORT_GetString = 17,
  PLUGIN_AMX_EXPORT_GetTag = 18,
  PLUGIN_AMX_EXPORT_GetUserData = 19,
  PLUGIN_AMX_EXPORT_Init = 20,
  PLUGIN_AMX_EXPORT_InitJIT = 21,
  PLUGIN_AMX_EXPORT_MemInfo = 22,
  PLUGIN_AMX_EXPORT_NameLength = 23,
  PLUGIN_AMX_EXPORT_NativeInfo = 24,
  PLUGIN_AMX_EXPORT_NumNatives = 25,
  PLUGIN_AMX_EXPORT_NumPublics = 26,
  PLUGIN_AMX_EXPORT_NumPubVars = 27,
  PLUGIN_AMX_EXPORT_NumTags = 28,
  PLUGIN_AMX_EXPORT_Push = 29,
  PLUGIN_AMX_EXPORT_PushArray = 30,
  PLUGIN_AMX_EXPORT_PushString = 31,
  PLUGIN_AMX_EXPORT_RaiseError = 32,
  PLUGIN_AMX_EXPORT_Register = 33,
  PLUGIN_AMX_EXPORT_Release = 34,
  PLUGIN_AMX_EXPORT_SetCallback = 35,
  PLUGIN_AMX_EXPORT_SetDebugHook = 36,
  PLUGIN_AMX_EXPORT_SetString = 37,
  PLUGIN_AMX_EXPORT_SetUserData = 38,
  PLUGIN_AMX_EXPORT_StrLen = 39,
  PLUGIN_AMX_EXPORT_COUNT = 44
};

/* The Pawn machine function amx_NAME from the table Load received, with the
 * type amx/amx.h declares for it: PLUGIN_AMX_FUNC(table, Exec)(amx, &rv, idx). */
#define PLUGIN_AMX_FUNC(table, NAME)              \
  ((__typeof__(&amx_##NAME))((void **)(table))[ \
      (int)PLUGIN_AMX_API_BASE + (int)PLUGIN_AMX_EXPORT_##NAME])

/* Types of the table entries outside the Pawn machine sub-table. */
typedef void (*logprintf_t)(const char *format, ...);
/* Runs the public of that name without arguments; 0 when there is no server
 * core (or, for the game mode, no game mode). */
typedef int (*plugin_call_public_t)(const char *name);
/* Loads a filter script under `name` from a compiled image in memory (copied);
 * 1 on success, 0 on failure or without a server core. */
typedef int (*plugin_load_fs_image_t)(const char *name, const void *image);
/* Objects whose layout is the server's own: hold them, pass them back. */
typedef void *(*plugin_get_object_t)(void);

/* Types of the entry points. */
typedef unsigned int (*plugin_supports_t)(void);
typedef bool (*plugin_load_t)(void **table);
typedef void (*plugin_unload_t)(void);
typedef int (*plugin_amx_hook_t)(AMX *amx);

#endif

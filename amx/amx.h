/* The Pawn abstract machine: public interface.
 *
 * Written from the published image format and API. The instance record keeps the
 * published member order, types and packing, so that plugins built against this
 * header read `base`, `hea`, `stk` and the others where they expect them.
 * Every function returns an AMX_ERR_* code (0 on success) unless stated otherwise,
 * and accepts an all-zero record without touching memory it does not own.
 */
#ifndef VURK_AMX_AMX_H
#define VURK_AMX_AMX_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t cell;
typedef uint32_t ucell;

#define AMX_MAGIC 0xF1E0
#define AMX_USERNUM 4
#define sNAMEMAX 31
#define sEXPMAX 19
#define UNPACKEDMAX ((1 << 24) - 1)
#define UNLIMITED 0x7FFFFFFF
#define AMX_COMPACTMARGIN 64

#define AMX_EXEC_MAIN (-1)
#define AMX_EXEC_CONT (-2)

#define AMX_USERTAG(a, b, c, d) \
  ((long)(a) | ((long)(b) << 8) | ((long)(c) << 16) | ((long)(d) << 24))

#define AMX_NATIVE_CALL
#define AMXAPI

struct tagAMX;
typedef cell(AMX_NATIVE_CALL *AMX_NATIVE)(struct tagAMX *amx, const cell *params);
typedef int(AMXAPI *AMX_CALLBACK)(struct tagAMX *amx, cell index, cell *result,
                                  const cell *params);
typedef int(AMXAPI *AMX_DEBUG)(struct tagAMX *amx);

typedef struct tagAMX_NATIVE_INFO {
  const char *name;
  AMX_NATIVE func;
} AMX_NATIVE_INFO;

/* Symbol table records of the image (little-endian in the file). */
typedef struct tagAMX_FUNCSTUB {
  ucell address;
  char name[sEXPMAX + 1];
} __attribute__((packed)) AMX_FUNCSTUB;

typedef struct tagFUNCSTUBNT {
  ucell address;
  uint32_t nameofs;
} __attribute__((packed)) AMX_FUNCSTUBNT;

/* The 56-byte image header. */
typedef struct tagAMX_HEADER {
  int32_t size;
  uint16_t magic;
  char file_version;
  char amx_version;
  int16_t flags;
  int16_t defsize;
  int32_t cod;
  int32_t dat;
  int32_t hea;
  int32_t stp;
  int32_t cip;
  int32_t publics;
  int32_t natives;
  int32_t libraries;
  int32_t pubvars;
  int32_t tags;
  int32_t nametable;
} __attribute__((packed)) AMX_HEADER;

/* Every member is packed except `paramcount`, as in the published record. */
#define AMX_PACKED __attribute__((packed))
typedef struct tagAMX {
  unsigned char *base AMX_PACKED;
  unsigned char *data AMX_PACKED;
  AMX_CALLBACK callback AMX_PACKED;
  AMX_DEBUG debug AMX_PACKED;
  cell cip AMX_PACKED;
  cell frm AMX_PACKED;
  cell hea AMX_PACKED;
  cell hlw AMX_PACKED;
  cell stk AMX_PACKED;
  cell stp AMX_PACKED;
  int flags AMX_PACKED;
  long usertags[AMX_USERNUM] AMX_PACKED;
  void *userdata[AMX_USERNUM] AMX_PACKED;
  int error AMX_PACKED;
  int paramcount;
  cell pri AMX_PACKED;
  cell alt AMX_PACKED;
  cell reset_stk AMX_PACKED;
  cell reset_hea AMX_PACKED;
  cell sysreq_d AMX_PACKED;
} AMX;
#undef AMX_PACKED

enum {
  AMX_ERR_NONE,
  AMX_ERR_EXIT,      /* forced exit */
  AMX_ERR_ASSERT,    /* assertion failed */
  AMX_ERR_STACKERR,  /* stack/heap collision */
  AMX_ERR_BOUNDS,    /* index out of bounds */
  AMX_ERR_MEMACCESS, /* invalid memory access */
  AMX_ERR_INVINSTR,  /* invalid instruction */
  AMX_ERR_STACKLOW,  /* stack underflow */
  AMX_ERR_HEAPLOW,   /* heap underflow */
  AMX_ERR_CALLBACK,  /* no callback, or invalid callback */
  AMX_ERR_NATIVE,    /* native function failed */
  AMX_ERR_DIVIDE,    /* divide by zero */
  AMX_ERR_SLEEP,     /* go into sleep mode - code can be restarted */
  AMX_ERR_INVSTATE,  /* invalid state for this access */

  AMX_ERR_MEMORY = 16, /* out of memory */
  AMX_ERR_FORMAT,      /* invalid file format */
  AMX_ERR_VERSION,     /* file is for a newer version of the AMX */
  AMX_ERR_NOTFOUND,    /* function not found */
  AMX_ERR_INDEX,       /* invalid index parameter (bad entry point) */
  AMX_ERR_DEBUG,       /* debugger cannot run */
  AMX_ERR_INIT,        /* AMX not initialized (or doubly initialized) */
  AMX_ERR_USERDATA,    /* unable to set user data field (table full) */
  AMX_ERR_INIT_JIT,    /* cannot initialize the JIT */
  AMX_ERR_PARAMS,      /* parameter error */
  AMX_ERR_DOMAIN,      /* domain error, expression result does not fit in range */
  AMX_ERR_GENERAL,     /* general error (unknown or unspecific error) */
};

/* Header flags (low bits, stored in images) and run-time flags (high bits). */
#define AMX_FLAG_DEBUG 0x02
#define AMX_FLAG_COMPACT 0x04
#define AMX_FLAG_SLEEP 0x08
#define AMX_FLAG_NOCHECKS 0x10
#define AMX_FLAG_SYSREQN 0x800
#define AMX_FLAG_NTVREG 0x1000
#define AMX_FLAG_JITC 0x2000
#define AMX_FLAG_BROWSE 0x4000
#define AMX_FLAG_RELOC 0x8000

#define amx_ftoc(f) (*(cell *)&(f))
#define amx_ctof(c) (*(float *)&(c))

uint16_t *AMXAPI amx_Align16(uint16_t *v);
uint32_t *AMXAPI amx_Align32(uint32_t *v);
#define amx_AlignCell(v) amx_Align32(v)

int AMXAPI amx_Init(AMX *amx, void *program);
int AMXAPI amx_InitJIT(AMX *amx, void *reloc_table, void *native_code);
int AMXAPI amx_Cleanup(AMX *amx);
int AMXAPI amx_Clone(AMX *clone, AMX *source, void *data);
int AMXAPI amx_MemInfo(AMX *amx, long *codesize, long *datasize, long *stackheap);
int AMXAPI amx_Flags(AMX *amx, uint16_t *flags);

int AMXAPI amx_Exec(AMX *amx, cell *retval, int index);
int AMXAPI amx_Callback(AMX *amx, cell index, cell *result, const cell *params);
int AMXAPI amx_SetCallback(AMX *amx, AMX_CALLBACK callback);
int AMXAPI amx_SetDebugHook(AMX *amx, AMX_DEBUG debug);
int AMXAPI amx_RaiseError(AMX *amx, int error);

int AMXAPI amx_Register(AMX *amx, const AMX_NATIVE_INFO *nativelist, int number);
int AMXAPI amx_NumNatives(AMX *amx, int *number);
int AMXAPI amx_GetNative(AMX *amx, int index, char *funcname);
int AMXAPI amx_FindNative(AMX *amx, const char *name, int *index);
AMX_NATIVE_INFO *AMXAPI amx_NativeInfo(const char *name, AMX_NATIVE func);

int AMXAPI amx_NumPublics(AMX *amx, int *number);
int AMXAPI amx_GetPublic(AMX *amx, int index, char *funcname);
int AMXAPI amx_FindPublic(AMX *amx, const char *funcname, int *index);
int AMXAPI amx_NumPubVars(AMX *amx, int *number);
int AMXAPI amx_GetPubVar(AMX *amx, int index, char *varname, cell *amx_addr);
int AMXAPI amx_FindPubVar(AMX *amx, const char *varname, cell *amx_addr);
int AMXAPI amx_NumTags(AMX *amx, int *number);
int AMXAPI amx_GetTag(AMX *amx, int index, char *tagname, cell *tag_id);
int AMXAPI amx_FindTagId(AMX *amx, cell tag_id, char *tagname);
int AMXAPI amx_NameLength(AMX *amx, int *length);

int AMXAPI amx_Push(AMX *amx, cell value);
int AMXAPI amx_PushArray(AMX *amx, cell *amx_addr, cell **phys_addr, const cell array[],
                         int numcells);
int AMXAPI amx_PushString(AMX *amx, cell *amx_addr, cell **phys_addr, const char *string,
                          int pack, int use_wchar);
int AMXAPI amx_Allot(AMX *amx, int cells, cell *amx_addr, cell **phys_addr);
int AMXAPI amx_Release(AMX *amx, cell amx_addr);

int AMXAPI amx_GetAddr(AMX *amx, cell amx_addr, cell **phys_addr);
int AMXAPI amx_StrLen(const cell *cstring, int *length);
int AMXAPI amx_GetString(char *dest, const cell *source, int use_wchar, size_t size);
int AMXAPI amx_SetString(cell *dest, const char *source, int pack, int use_wchar,
                         size_t size);

int AMXAPI amx_GetUserData(AMX *amx, long tag, void **ptr);
int AMXAPI amx_SetUserData(AMX *amx, long tag, void *ptr);

/* The standard native modules, registered per instance. */
int AMXAPI amx_CoreInit(AMX *amx);
int AMXAPI amx_CoreCleanup(AMX *amx);
int AMXAPI amx_FloatInit(AMX *amx);
int AMXAPI amx_FloatCleanup(AMX *amx);
int AMXAPI amx_StringInit(AMX *amx);
int AMXAPI amx_StringCleanup(AMX *amx);
int AMXAPI amx_FileInit(AMX *amx);
int AMXAPI amx_FileCleanup(AMX *amx);
int AMXAPI amx_TimeInit(AMX *amx);
int AMXAPI amx_TimeCleanup(AMX *amx);

/* Text of an error code, "(unknown)" for numbers outside the table. */
const char *AMXAPI amx_StrError(int error);

#ifdef __cplusplus
}
#endif

#endif

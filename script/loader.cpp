/*
 * Turns a script file or a memory image into a machine instance and passes cells and strings
 * between host and script memory. Both loaders check the header, allocate one zeroed block of
 * hdr.stp bytes, copy hdr.size bytes into it and finish in InitInstance; FreeScript gives the
 * block back through amx->base. The cell and string helpers resolve a script address with
 * amx_GetAddr before they touch it. The game-mode path kept here also names the script in error
 * reports.
 */
#include "script/loader.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "shell/log.h"

namespace {

constexpr std::size_t kHeaderSize = sizeof(AMX_HEADER);
// The header is read straight into the struct, so its layout must match the file byte for byte.
static_assert(kHeaderSize == 56);

char g_gameModePath[256] = "";

// The header fields the loader trusts, checked before anything is allocated:
// a block smaller than the image, or an image shorter than its header, would
// be read or written out of bounds.
int CheckHeader(AMX_HEADER& hdr) {
  // The align calls swap bytes on big-endian hosts. Only this header copy is changed, not the
  // image.
  uint16_t magic = hdr.magic;
  uint32_t size = static_cast<uint32_t>(hdr.size);
  uint32_t stp = static_cast<uint32_t>(hdr.stp);
  amx_Align16(&magic);
  amx_Align32(&size);
  amx_Align32(&stp);
  hdr.magic = magic;
  hdr.size = static_cast<int32_t>(size);
  hdr.stp = static_cast<int32_t>(stp);
  if (hdr.magic != AMX_MAGIC) return AMX_ERR_FORMAT;
  // With size 1000 and stp 5000, the 4000 bytes past the image stay zero. A value of 0x80000000 or
  // more turns negative in the casts and is refused here as well.
  if (hdr.size < static_cast<int32_t>(kHeaderSize) || hdr.stp < hdr.size) return AMX_ERR_FORMAT;
  return AMX_ERR_NONE;
}

// Takes over the block: on failure it is freed here, and base is cleared so that a later
// FreeScript leaves it alone.
int InitInstance(AMX* amx, unsigned char* block) {
  std::memset(amx, 0, sizeof *amx);
  const int err = amx_Init(amx, block);
  if (err != AMX_ERR_NONE) {
    std::free(block);
    amx->base = nullptr;
  }
  return err;
}

}  // namespace

int LoadScriptFile(AMX* amx, const char* path) {
  FILE* f = std::fopen(path, "rb");
  if (!f) return AMX_ERR_NOTFOUND;
  AMX_HEADER hdr;
  if (std::fread(&hdr, 1, kHeaderSize, f) != kHeaderSize) {
    std::fclose(f);
    return AMX_ERR_FORMAT;
  }
  if (int err = CheckHeader(hdr); err != AMX_ERR_NONE) {
    std::fclose(f);
    return err;
  }
  auto* block = static_cast<unsigned char*>(std::calloc(1, static_cast<std::size_t>(hdr.stp)));
  if (!block) {
    std::fclose(f);
    return AMX_ERR_MEMORY;
  }
  std::rewind(f);
  const std::size_t got = std::fread(block, 1, static_cast<std::size_t>(hdr.size), f);
  std::fclose(f);
  if (got != static_cast<std::size_t>(hdr.size)) {
    std::free(block);
    return AMX_ERR_FORMAT;
  }
  return InitInstance(amx, block);
}

int LoadScriptImage(AMX* amx, const void* image) {
  if (!image) return AMX_ERR_FORMAT;
  AMX_HEADER hdr;
  // No length comes with the image: it must really hold the header and the hdr.size bytes the
  // header claims.
  std::memcpy(&hdr, image, kHeaderSize);
  if (int err = CheckHeader(hdr); err != AMX_ERR_NONE) return err;
  auto* block = static_cast<unsigned char*>(std::calloc(1, static_cast<std::size_t>(hdr.stp)));
  if (!block) return AMX_ERR_MEMORY;
  std::memcpy(block, image, static_cast<std::size_t>(hdr.size));
  return InitInstance(amx, block);
}

int FreeScript(AMX* amx) {
  if (amx && amx->base) {
    amx_Cleanup(amx);
    std::free(amx->base);
    // With base null again, a second call does nothing.
    std::memset(amx, 0, sizeof *amx);
  }
  return 0;
}

// The machine's own table holds the same texts, "(unknown)" past its end.
const char* ScriptErrorText(int code) { return amx_StrError(code); }

void ReportScriptRunTimeError(AMX*, int code) {
  if (code == 0) return;
  LogMessage("Script[%s]: Run time error %d: \"%s\"", GetGameModePath(), code, ScriptErrorText(code));
}

const char* GetGameModePath() { return g_gameModePath; }

void SetGameModePath(const char* path) {
  // A caller may pass GetGameModePath() back in, and snprintf must not copy a buffer onto itself.
  if (path == g_gameModePath) return;
  std::snprintf(g_gameModePath, sizeof g_gameModePath, "%s", path ? path : "");
}

cell* ScriptCellAddress(AMX* amx, cell address, std::size_t count) {
  if (!amx || !amx->base || count == 0) return nullptr;
  cell* first = nullptr;
  if (amx_GetAddr(amx, address, &first) != AMX_ERR_NONE || !first) return nullptr;
  // The range must stay inside the region its first cell lies in: data and
  // heap below the heap top, or the live stack.
  const long long begin = address;
  const long long end = begin + static_cast<long long>(count) * 4;
  const long long limit = begin < amx->hea ? amx->hea : static_cast<long long>(amx->stp);
  // With hea at 400, two cells from 392 end at 400 and pass; three end at 404 and are refused.
  if (end > limit) return nullptr;
  return first;
}

std::int32_t SetScriptString(AMX* amx, cell address, const char* text, cell size) {
  if (size <= 0 || !text) return 0;
  cell* dest = ScriptCellAddress(amx, address, 1);
  if (!dest) return 0;
  // The script's claimed size, clamped to the cells that really follow.
  const long long limit = address < amx->hea ? amx->hea : static_cast<long long>(amx->stp);
  const long long avail = (limit - address) / 4;
  const std::size_t room = static_cast<std::size_t>(size < avail ? size : avail);
  std::int32_t n = 0;
  // One cell is kept for the terminator: "hello" with size 5 stores "hell" and returns 4.
  while (text[n] != '\0' && static_cast<std::size_t>(n) + 1 < room) {
    // Characters above 127 become negative cells: 0xE9 is stored as -23.
    dest[n] = static_cast<cell>(static_cast<signed char>(text[n]));
    ++n;
  }
  dest[n] = 0;
  return n;
}

std::size_t GetScriptString(AMX* amx, cell address, char* out, std::size_t size) {
  if (!out || size == 0) return 0;
  // Terminated before anything can fail, so the caller can read out even when the result is 0.
  out[0] = '\0';
  cell* src = nullptr;
  if (!amx || amx_GetAddr(amx, address, &src) != AMX_ERR_NONE || !src) return 0;
  int len = 0;
  amx_StrLen(src, &len);
  if (len <= 0) return 0;
  amx_GetString(out, src, 0, size);
  // Counts what landed in out, not len, because the copy is cut to size.
  return std::strlen(out);
}

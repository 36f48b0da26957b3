// Fuzz target over load and run: any byte sequence is loaded as a host would
// load a script file, then main and every public run under a branch budget, so
// that endless loops end even in images without BREAK. An image whose runs all
// end within the budget runs once more without one, as hosts run scripts: the
// machine takes another path then.
#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "amx/amx.h"
#include "amx/amx_testing.h"
#include "tools/amxasm/amxasm.h"

namespace {

constexpr int64_t kMaxBlock = 1 << 20;
constexpr long long kBudget = 5000;  // branches per amx_Exec
constexpr int kMaxPublics = 16;
constexpr int kMaxResumes = 4;

cell n_print(AMX *, const cell *) { return 0; }
cell n_delay(AMX *, const cell *) { return 0; }  // the real one sleeps

// Bound before the modules, so they cannot replace them.
const AMX_NATIVE_INFO kHostNatives[] = {{"print", n_print}, {"delay", n_delay}};

// The file natives work below AMXFILE: give them a private folder, emptied
// after every input so that nothing accumulates.
char g_root[] = "/tmp/vurk-amx-fuzz-XXXXXX";

const std::string &FileRoot() {
  static const std::string root = [] {
    const char *dir = mkdtemp(g_root);
    std::string r = dir ? dir : "/nonexistent-amx-fuzz-root";
    setenv("AMXFILE", r.c_str(), 1);
    if (dir) atexit([] { rmdir(g_root); });  // emptied after every input
    return r;
  }();
  return root;
}

void EmptyFolder(const std::string &path, int depth = 0) {
  DIR *d = opendir(path.c_str());
  if (!d) return;
  while (dirent *e = readdir(d)) {
    if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
    const std::string p = path + "/" + e->d_name;
    struct stat st;
    if (lstat(p.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (depth < 8) EmptyFolder(p, depth + 1);
      rmdir(p.c_str());
    } else {
      unlink(p.c_str());
    }
  }
  closedir(d);
}

int32_t Read32(const uint8_t *p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Whether the run ended within the budget (or had none).
bool Run(AMX *amx, int index, bool budgeted) {
  long long budget = budgeted ? kBudget : -1;
  amx_TestSetBudget(amx, budget);
  cell ret = 0;
  int rc = amx_Exec(amx, &ret, index);
  for (int i = 0; rc == AMX_ERR_SLEEP && i < kMaxResumes; ++i) {
    amx_TestSetBudget(amx, budget);
    rc = amx_Exec(amx, &ret, AMX_EXEC_CONT);
  }
  return rc != AMX_ERR_BUDGET;
}

// Loads and runs the image; false when it does not load or a run used up its budget.
bool LoadAndRun(const uint8_t *data, size_t size, int64_t stp, bool budgeted) {
  // The block the header asks for (never less than a header), holding as much
  // of the file as fits; the machine must refuse a `size` beyond `stp`.
  std::vector<uint8_t> block(static_cast<size_t>(std::max<int64_t>(stp, 56)), 0);
  std::memcpy(block.data(), data, std::min(size, block.size()));

  AMX amx;
  std::memset(&amx, 0, sizeof amx);
  if (amx_Init(&amx, block.data()) != AMX_ERR_NONE) return false;
  amx_Register(&amx, kHostNatives, 2);
  amx_CoreInit(&amx);
  amx_FloatInit(&amx);
  amx_StringInit(&amx);
  amx_FileInit(&amx);
  amx_TimeInit(&amx);

  bool ended = Run(&amx, AMX_EXEC_MAIN, budgeted);
  int publics = 0;
  amx_NumPublics(&amx, &publics);
  for (int i = 0; i < publics && i < kMaxPublics; ++i) {
    // Two arguments, as callbacks get them: a string and a number.
    cell addr = 0;
    const bool pushed = amx_PushString(&amx, &addr, nullptr, "fuzz", (i & 1), 0) == AMX_ERR_NONE;
    amx_Push(&amx, i);
    ended = Run(&amx, i, budgeted) && ended;
    if (pushed) amx_Release(&amx, addr);
  }

  amx_TimeCleanup(&amx);
  amx_FileCleanup(&amx);
  amx_StringCleanup(&amx);
  amx_FloatCleanup(&amx);
  amx_CoreCleanup(&amx);
  amx_Cleanup(&amx);
  return ended;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string &root = FileRoot();
  // The disassembler must survive the same bytes. Listing is far slower than
  // loading, so it sees the first 1 KiB (header, tables and the start of the
  // code): cut images are hostile input too.
  vurk::amxasm::disassemble(data, std::min<size_t>(size, 1024));
  // A host reads the header before it allocates: refuse what it cannot size.
  if (size < 56) return 0;
  const int64_t stp = Read32(data + 24);
  if (stp <= 0 || stp > kMaxBlock) return 0;
  const bool ended = LoadAndRun(data, size, stp, true);
  EmptyFolder(root);
  if (ended) {
    LoadAndRun(data, size, stp, false);
    EmptyFolder(root);
  }
  return 0;
}

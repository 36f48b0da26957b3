// Prints the interpreter's handler addresses with their names, then runs the image's
// main, so that the samples of a profiler run of this process can be put down to
// the handler they fell in (see profile.sh).
//
//   vurk-amx-handlers IMAGE MAPFILE
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "amx/amx.h"
#include "amx/amx_internal.h"

using namespace vurk::amx;

namespace {

// Discards its arguments and returns 0, so the image's print calls add no output to the profiled
// run.
cell AMX_NATIVE_CALL n_print(AMX *, const cell *) { return 0; }

// Builds a table indexed by opcode number, filled from the public opcode list, the internal names
// and the fused list in turn. A slot that none of them sets keeps "?".
std::vector<std::string> handler_names() {
  std::vector<std::string> names(IOP_COUNT, "?");
#define NAME_OP(num, name, mnem, n) names[num] = mnem;
  AMX_OPCODE_LIST(NAME_OP)
#undef NAME_OP
  const char *internal[] = {"jump.b", "jzer.b",   "jnz.b",    "jeq.b",    "jneq.b",
                            "jless.b", "jleq.b",  "jgrtr.b",  "jgeq.b",   "jsless.b",
                            "jsleq.b", "jsgrtr.b", "jsgeq.b", "skip",     "end",
                            "divk",    "divk.move", "divk.stor", "callp", "const.jump"};
  // Names go by position from IOP_JUMP_B on, so the array must keep the order of the enum; an
  // opcode inserted there without its name here would shift every later label.
  for (size_t i = 0; i < sizeof internal / sizeof internal[0]; i++) names[IOP_JUMP_B + i] = internal[i];
// Token pasting forms the enum constant and stringizing the label: a pair A, B sets
// names[IOP_F_A_X_B] to "F:A+B".
#define NAME_F2(a, b) names[IOP_F_##a##_X_##b] = "F:" #a "+" #b;
#define NAME_F3(a, b, c) names[IOP_F_##a##_X_##b##_X_##c] = "F:" #a "+" #b "+" #c;
#define NAME_F4(a, b, c, d) names[IOP_F_##a##_X_##b##_X_##c##_X_##d] = "F:" #a "+" #b "+" #c "+" #d;
#define NAME_F5(a, b, c, d, e) \
  names[IOP_F_##a##_X_##b##_X_##c##_X_##d##_X_##e] = "F:" #a "+" #b "+" #c "+" #d "+" #e;
#define NAME_F6(a, b, c, d, e, f) \
  names[IOP_F_##a##_X_##b##_X_##c##_X_##d##_X_##e##_X_##f] = "F:" #a "+" #b "+" #c "+" #d "+" #e "+" #f;
#define NAME_F7(a, b, c, d, e, f, g)                              \
  names[IOP_F_##a##_X_##b##_X_##c##_X_##d##_X_##e##_X_##f##_X_##g] = \
      "F:" #a "+" #b "+" #c "+" #d "+" #e "+" #f "+" #g;
  AMX_FUSED_LIST(NAME_F2, NAME_F3, NAME_F4, NAME_F5, NAME_F6, NAME_F7)
#undef NAME_F2
#undef NAME_F3
#undef NAME_F4
#undef NAME_F5
#undef NAME_F6
#undef NAME_F7
  return names;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s IMAGE MAPFILE\n", argv[0]);
    return 2;
  }
  {
    // The map is written and closed before the image runs, so it is complete even if execution
    // fails.
    const void *const *table = vurk::amx::handler_table();
    std::vector<std::string> names = handler_names();
    std::FILE *f = std::fopen(argv[2], "w");
    if (f == nullptr) return 2;
    for (int i = 0; i < IOP_COUNT; i++) std::fprintf(f, "%p %s\n", table[i], names[size_t(i)].c_str());
    std::fclose(f);
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string image = ss.str();
  if (image.size() < sizeof(AMX_HEADER)) return 2;
  AMX_HEADER hdr;
  std::memcpy(&hdr, image.data(), sizeof hdr);
  // The negative test comes first because the cast to size_t would turn a negative size into a
  // huge one. The last test ensures the block can hold the copied image.
  if (hdr.size < 0 || size_t(hdr.size) > image.size() || hdr.stp < hdr.size) return 2;
  // The vector starts zeroed: with size 1000 and stp 5000, the last 4000 bytes stay zero after the
  // copy.
  std::vector<unsigned char> block(size_t(hdr.stp));
  std::memcpy(block.data(), image.data(), size_t(hdr.size));
  AMX amx;
  std::memset(&amx, 0, sizeof amx);
  if (amx_Init(&amx, block.data()) != AMX_ERR_NONE) return 1;
  // The null pair ends the list, which the count of -1 below relies on.
  static const AMX_NATIVE_INFO natives[] = {{"print", n_print}, {nullptr, nullptr}};
  amx_CoreInit(&amx);
  amx_Register(&amx, natives, -1);
  cell ret = 0;
  int err = amx_Exec(&amx, &ret, AMX_EXEC_MAIN);
  amx_CoreCleanup(&amx);
  amx_Cleanup(&amx);
  return err == AMX_ERR_NONE ? 0 : 1;
}

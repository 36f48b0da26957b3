/*
 * Turns assembly text into a loaded script for a test: the constructor assembles it, copies the
 * image and initialises amx, run and call then execute it in place, and the destructor cleans up
 * only after a successful init.
 */
#include "machine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "amx/amx_testing.h"
#include "tools/amxasm/amxasm.h"

Machine::Machine(const std::string &text, const AMX_NATIVE_INFO *natives, bool grouped) {
  std::memset(&amx, 0, sizeof amx);
  auto r = vurk::amxasm::assemble(text);
  EXPECT_TRUE(r.ok) << r.message() << "\n" << text;
  if (!r.ok) return;
  AMX_HEADER hdr;
  std::memcpy(&hdr, r.image.data(), sizeof hdr);
  // The header's stp can exceed the image size, so the larger of the two sizes the block and bytes
  // past the image stay zero.
  block.assign(size_t(std::max<int32_t>(hdr.stp, int32_t(r.image.size()))), 0);
  std::memcpy(block.data(), r.image.data(), std::min(r.image.size(), block.size()));
  amx_TestSetGrouping(grouped);
  init = amx_Init(&amx, block.data());
  // The switch is not tied to this AMX, so it goes back to 1 before another Machine is built.
  amx_TestSetGrouping(1);
  if (init == AMX_ERR_NONE && natives != nullptr) amx_Register(&amx, natives, -1);
}

Machine::~Machine() {
  if (init == AMX_ERR_NONE) amx_Cleanup(&amx);
}

int Machine::run(int index) {
  ret = -1;
  return amx_Exec(&amx, &ret, index);
}

int Machine::call(const char *pub) {
  int index;
  EXPECT_EQ(amx_FindPublic(&amx, pub, &index), AMX_ERR_NONE) << pub;
  return run(index);
}

cell *Machine::at(cell addr) {
  cell *p = nullptr;
  EXPECT_EQ(amx_GetAddr(&amx, addr, &p), AMX_ERR_NONE) << "address " << addr;
  static cell dummy;
  return p != nullptr ? p : &dummy;
}

std::string MainProgram(const std::string &body, const std::string &extra) {
  return ".main main\n    halt 0\nmain:\n    proc\n" + body + "\n    retn\n" + extra + "\n";
}

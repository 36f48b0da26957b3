// A script instance built from assembly text, for the machine's own tests.
#ifndef VURK_TESTS_AMX_CORE_MACHINE_H
#define VURK_TESTS_AMX_CORE_MACHINE_H

#include <string>
#include <vector>

#include "amx/amx.h"

struct Machine {
  // Assembles `text`, loads it into a block of `stp` bytes and registers `natives`
  // (null-terminated list) when given. init holds the amx_Init result. Ungrouped,
  // every instruction runs by its own handler (see amx_TestSetGrouping).
  explicit Machine(const std::string &text, const AMX_NATIVE_INFO *natives = nullptr, bool grouped = true);
  Machine(const Machine &) = delete;
  Machine &operator=(const Machine &) = delete;
  ~Machine();

  // amx_Exec with the return cell preset to -1.
  int run(int index = AMX_EXEC_MAIN);
  int call(const char *pub);
  cell *at(cell addr);  // checked host pointer, fails the test when refused

  AMX amx;
  std::vector<unsigned char> block;
  int init = -1;
  cell ret = -1;
};

// `main` wrapped around `body`: halt 0 at C-address 0, main returns PRI.
std::string MainProgram(const std::string &body, const std::string &extra = "");

#endif

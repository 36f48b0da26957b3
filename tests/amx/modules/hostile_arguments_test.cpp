/* Every module native, called with argument cells a hostile script could
 * push: addresses at and past the edges of its memory, unaligned ones, huge
 * sizes and counts, garbage in memory without terminators. Run under the
 * sanitizers, any host access outside the block is a finding. */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <random>
#include <vector>

#include "tests/amx/modules/script_fixture.h"

using amxtest::Script;
namespace fs = std::filesystem;

TEST(HostileArguments, NoNativeReachesOutsideTheBlock) {
  std::string templ = (fs::temp_directory_path() / "amxhostile-XXXXXX").string();
  ASSERT_NE(::mkdtemp(templ.data()), nullptr);
  ::setenv("AMXFILE", templ.c_str(), 1);

  std::mt19937 rng(20240611);
  Script s(4096);
  // Fill the whole heap with noise, a few zero cells among it.
  const cell base = s.array({}, 512);
  cell *mem = s.at(base);
  for (int i = 0; i < 512; ++i) mem[i] = (rng() % 8 == 0) ? 0 : static_cast<cell>(rng());
  mem[511] = static_cast<cell>(0x41424344);  // no terminator at the very top
  for (int i = 0; i < 8; ++i) amx_Push(s.amx(), static_cast<cell>(rng()));
  const cell hea = s.amx()->hea, stk = s.amx()->stk, stp = s.amx()->stp;

  const cell edges[] = {0,       4,       hea - 4, hea,     hea + 4, stk - 4,      stk,
                        stp - 4, stp,     stp + 4, -4,      -1,      1,            3,
                        INT_MAX, INT_MIN, 0x7FFFFFFC, 1 << 20, 45,  64,     0x40000000};
  auto pick = [&]() -> cell {
    switch (rng() % 4) {
      case 0: return edges[rng() % (sizeof edges / sizeof edges[0])];
      case 1: return static_cast<cell>(rng() % 128) - 16;
      case 2: return static_cast<cell>(rng() % static_cast<unsigned>(hea)) & ~3;
      default: return static_cast<cell>(rng());
    }
  };

  for (const AMX_NATIVE_INFO *table :
       {vurk::amxmod::float_natives, vurk::amxmod::string_natives, vurk::amxmod::file_natives,
        vurk::amxmod::time_natives}) {
    for (const AMX_NATIVE_INFO *n = table; n->name != nullptr; ++n) {
      const bool waits = std::strcmp(n->name, "delay") == 0;
      for (int round = 0; round < 1500; ++round) {
        cell params[8];
        const int count = static_cast<int>(rng() % 7);
        params[0] = count * 4;
        for (int i = 1; i <= count; ++i) params[i] = pick();
        if (waits && count > 0) params[1] %= 2;
        s.amx()->error = AMX_ERR_NONE;
        n->func(s.amx(), params);
        // Handles a round opened must not pile up.
        if (round % 64 == 0) amx_FileCleanup(s.amx());
      }
    }
  }
  amx_FileCleanup(s.amx());
  amx_TimeCleanup(s.amx());
  ::unsetenv("AMXFILE");
  fs::remove_all(templ);
}

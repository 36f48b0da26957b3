/* A loaded minimal script whose heap serves as memory for calling the module
 * natives directly, the way the machine calls them. */
#ifndef VURK_TESTS_AMX_MODULES_SCRIPT_FIXTURE_H
#define VURK_TESTS_AMX_MODULES_SCRIPT_FIXTURE_H

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

#include "amx/amx.h"
#include "amx/modules/module_natives.h"

namespace amxtest {

inline cell fbits(float f) {
  cell c;
  std::memcpy(&c, &f, sizeof c);
  return c;
}

inline float bitsf(cell c) {
  float f;
  std::memcpy(&f, &c, sizeof f);
  return f;
}

class Script {
 public:
  /* `heap_bytes` of heap and stack after an image with only `main`. */
  explicit Script(int heap_bytes = 64 * 1024) {
    // Header, an empty name table and the code `HALT 0`; no data.
    const int cod = 0x40, dat = 0x48;
    const int stp = dat + heap_bytes;
    block_.assign(static_cast<size_t>(stp), 0);
    auto put32 = [&](int at, uint32_t v) { std::memcpy(&block_[at], &v, 4); };
    auto put16 = [&](int at, uint16_t v) { std::memcpy(&block_[at], &v, 2); };
    put32(0, dat);  // size
    put16(4, AMX_MAGIC);
    block_[6] = 8;  // file version
    block_[7] = 8;  // machine version
    put16(8, 0);    // flags
    put16(10, 8);   // record size
    put32(12, cod);
    put32(16, dat);
    put32(20, dat);  // hea
    put32(24, stp);
    put32(28, 0);  // main at C-address 0
    for (int at = 32; at <= 52; at += 4) put32(at, 0x38);
    put16(0x38, 31);  // name table: longest name
    put32(cod, 120);  // HALT
    put32(cod + 4, 0);
    std::memset(&amx_, 0, sizeof amx_);
    if (amx_Init(&amx_, block_.data()) != AMX_ERR_NONE) throw std::runtime_error("amx_Init");
  }
  ~Script() { amx_Cleanup(&amx_); }
  Script(const Script &) = delete;
  Script &operator=(const Script &) = delete;

  AMX *amx() { return &amx_; }

  /* Heap cells holding `init`, then zero cells up to `count`. */
  cell array(std::vector<cell> init, int count = 0) {
    const int n = std::max<int>(count, static_cast<int>(init.size()));
    cell addr = 0;
    cell *p = nullptr;
    if (amx_Allot(&amx_, n, &addr, &p) != AMX_ERR_NONE) throw std::runtime_error("amx_Allot");
    for (int i = 0; i < n; ++i) p[i] = i < static_cast<int>(init.size()) ? init[i] : 0;
    return addr;
  }

  /* A string in `cells` cells (or just enough), packed or unpacked. */
  cell text(const std::string &s, bool packed = false, int cells = 0) {
    std::vector<cell> c;
    if (packed) {
      c.assign(s.size() / 4 + 1, 0);
      for (size_t i = 0; i < s.size(); ++i)
        c[i / 4] = static_cast<cell>(
            static_cast<ucell>(c[i / 4]) |
            (static_cast<ucell>(static_cast<unsigned char>(s[i])) << (24 - 8 * (i % 4))));
    } else {
      for (unsigned char ch : s) c.push_back(ch);
      c.push_back(0);
    }
    return array(c, cells);
  }

  cell *at(cell addr) {
    cell *p = nullptr;
    if (amx_GetAddr(&amx_, addr, &p) != AMX_ERR_NONE) throw std::runtime_error("amx_GetAddr");
    return p;
  }

  /* The string at `addr` as 8-bit text (either packing). */
  std::string str(cell addr) {
    const cell *p = at(addr);
    std::string out;
    if (static_cast<ucell>(p[0]) > UNPACKEDMAX) {
      for (size_t i = 0;; ++i) {
        const ucell c = (static_cast<ucell>(p[i / 4]) >> (24 - 8 * (i % 4))) & 0xFF;
        if (c == 0) break;
        out.push_back(static_cast<char>(c));
      }
    } else {
      for (size_t i = 0; p[i] != 0; ++i) out.push_back(static_cast<char>(p[i]));
    }
    return out;
  }

  bool packed(cell addr) { return static_cast<ucell>(at(addr)[0]) > UNPACKEDMAX; }

  /* Calls a module native with these argument cells; error() tells what it raised. */
  cell call(const char *name, std::initializer_list<cell> args) {
    AMX_NATIVE f = find(name);
    std::vector<cell> params;
    params.push_back(static_cast<cell>(args.size() * sizeof(cell)));
    params.insert(params.end(), args.begin(), args.end());
    amx_.error = AMX_ERR_NONE;
    return f(&amx_, params.data());
  }

  int error() const { return amx_.error; }

  /* D-address just past the heap top (not valid memory while nothing is allotted). */
  cell heap_top() const { return amx_.hea; }

  static AMX_NATIVE find(const char *name) {
    using namespace vurk::amxmod;
    for (const AMX_NATIVE_INFO *table : {float_natives, string_natives, file_natives, time_natives})
      for (const AMX_NATIVE_INFO *n = table; n->name != nullptr; ++n)
        if (std::strcmp(n->name, name) == 0) return n->func;
    throw std::runtime_error(std::string("no native ") + name);
  }

 private:
  std::vector<unsigned char> block_;
  AMX amx_;
};

}  // namespace amxtest

#endif

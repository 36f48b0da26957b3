// Runs each benchmark script of tests/data/amx/bench in each compiled variant
// and prints its run time and the checksum line it printed.
//
//   vurk-amx-bench [DIR] [-v VARIANT]... [NAME...]    (default DIR: the copy in
//   tests/data; default: every variant of every benchmark)
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "amx/amx.h"

namespace {

std::string g_out;

cell AMX_NATIVE_CALL n_print(AMX *amx, const cell *params) {
  cell *p;
  int len = 0;
  if (params[0] >= 4 && amx_GetAddr(amx, params[1], &p) == AMX_ERR_NONE) {
    amx_StrLen(p, &len);
    std::string s(size_t(len) + 1, '\0');
    amx_GetString(s.data(), p, 0, s.size());
    s.resize(size_t(len));
    g_out += s;
  }
  g_out += '\n';
  return 0;
}

bool read_file(const std::string &path, std::string &out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::stringstream ss;
  ss << f.rdbuf();
  out = ss.str();
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  std::string dir = VURK_AMX_BENCH_DATA;
  std::vector<std::string> names, variants;
  for (int i = 1; i < argc; i++) {
    if (i == 1 && std::strchr(argv[i], '/') != nullptr)
      dir = argv[i];
    else if (std::strcmp(argv[i], "-v") == 0 && i + 1 < argc)
      variants.push_back(argv[++i]);
    else
      names.push_back(argv[i]);
  }
  if (names.empty()) names = {"bench_arith", "bench_calls", "bench_arrays", "bench_strings"};
  if (variants.empty()) variants = {"O0", "O1", "O1nc", "O2", "d0", "d3"};
  static const AMX_NATIVE_INFO natives[] = {{"print", n_print}, {nullptr, nullptr}};
  int failures = 0;
  std::printf("%-14s %-5s %10s  %s\n", "benchmark", "var", "seconds", "output");
  for (const std::string &name : names) {
    std::string expected;
    read_file(dir + "/" + name + ".expected", expected);
    for (const std::string &vs : variants) {
      const char *v = vs.c_str();
      std::string image;
      if (!read_file(dir + "/" + name + "." + v + ".amx", image) || image.size() < sizeof(AMX_HEADER)) {
        std::printf("%-14s %-5s %10s  cannot read the image\n", name.c_str(), v, "-");
        failures++;
        continue;
      }
      AMX_HEADER hdr;
      std::memcpy(&hdr, image.data(), sizeof hdr);
      if (hdr.size < 0 || size_t(hdr.size) > image.size() || hdr.stp < hdr.size) {
        std::printf("%-14s %-5s %10s  bad header\n", name.c_str(), v, "-");
        failures++;
        continue;
      }
      std::vector<unsigned char> block(size_t(hdr.stp));
      std::memcpy(block.data(), image.data(), size_t(hdr.size));
      AMX amx;
      std::memset(&amx, 0, sizeof amx);
      int err = amx_Init(&amx, block.data());
      if (err == AMX_ERR_NONE) {
        amx_CoreInit(&amx);
        amx_Register(&amx, natives, -1);
      }
      g_out.clear();
      cell ret = -1;
      auto t0 = std::chrono::steady_clock::now();
      if (err == AMX_ERR_NONE) err = amx_Exec(&amx, &ret, AMX_EXEC_MAIN);
      auto t1 = std::chrono::steady_clock::now();
      double secs = std::chrono::duration<double>(t1 - t0).count();
      std::string first = g_out.substr(0, g_out.find('\n'));
      g_out += "main: code " + std::to_string(err) + ", ret " + std::to_string(ret) + "\n";
      bool ok = g_out == expected;
      if (!ok) failures++;
      std::printf("%-14s %-5s %10.3f  %s%s\n", name.c_str(), v, secs, first.c_str(),
                  ok ? "" : "  (WRONG OUTPUT)");
      std::fflush(stdout);
      amx_CoreCleanup(&amx);
      amx_Cleanup(&amx);
    }
  }
  return failures == 0 ? 0 : 1;
}

// vurk-amxdis IMAGE: lists an image. Exit status 0 for a sound image, 1 when
// problems were found (they are listed too), 2 when the file cannot be read.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "tools/amxasm/amxasm.h"

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s IMAGE\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "%s: cannot open\n", argv[1]);
    return 2;
  }
  // Images are small; refuse anything absurd rather than reading it all.
  constexpr size_t kMax = 64u << 20;
  std::vector<uint8_t> bytes;
  char buf[65536];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    bytes.insert(bytes.end(), buf, buf + in.gcount());
    if (bytes.size() > kMax) {
      std::fprintf(stderr, "%s: larger than %zu bytes\n", argv[1], kMax);
      return 2;
    }
  }
  vurk::amxasm::DisResult r = vurk::amxasm::disassemble(bytes.data(), bytes.size());
  std::fwrite(r.listing.data(), 1, r.listing.size(), stdout);
  return r.problems.empty() ? 0 : 1;
}

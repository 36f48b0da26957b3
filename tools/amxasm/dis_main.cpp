// vurk-amxdis: lists an image and names what is wrong with it; the usage below
// gives its exit statuses.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tools/amxasm/amxasm.h"
#include "tools/args/args.h"

int main(int argc, char **argv) {
  const vurk::args::Program program{
      "vurk-amxdis", {"IMAGE"}, {},
      "Lists the image's header, tables and code, and what is wrong with it: status 0 for a sound image,\n"
      "1 when problems were found, 2 when the file cannot be read."};
  std::vector<std::string> files;
  if (const auto status = vurk::args::Parse(program, argc, argv, &files)) return *status;
  if (files.size() != 1) return vurk::args::Refuse(program, "one IMAGE");
  const char *path = files[0].c_str();
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "%s: cannot open\n", path);
    return 2;
  }
  // Images are small; refuse anything absurd rather than reading it all.
  constexpr size_t kMax = 64u << 20;
  std::vector<uint8_t> bytes;
  char buf[65536];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    bytes.insert(bytes.end(), buf, buf + in.gcount());
    if (bytes.size() > kMax) {
      std::fprintf(stderr, "%s: larger than %zu bytes\n", path, kMax);
      return 2;
    }
  }
  vurk::amxasm::DisResult r = vurk::amxasm::disassemble(bytes.data(), bytes.size());
  std::fwrite(r.listing.data(), 1, r.listing.size(), stdout);
  return r.problems.empty() ? 0 : 1;
}

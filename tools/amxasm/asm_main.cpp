// vurk-amxasm SOURCE [OUTPUT]: assembles a text into an image (OUTPUT defaults to
// SOURCE with its extension replaced by .amx).
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "tools/amxasm/amxasm.h"

int main(int argc, char **argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s SOURCE [OUTPUT]\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "%s: cannot open\n", argv[1]);
    return 2;
  }
  std::stringstream text;
  text << in.rdbuf();
  vurk::amxasm::AsmResult r = vurk::amxasm::assemble(text.str());
  if (!r.ok) {
    std::fprintf(stderr, "%s:%d: %s\n", argv[1], r.line, r.error.c_str());
    return 1;
  }
  std::string outname;
  if (argc == 3) {
    outname = argv[2];
  } else {
    outname = argv[1];
    size_t dot = outname.find_last_of('.');
    size_t slash = outname.find_last_of('/');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash))
      outname.erase(dot);
    outname += ".amx";
  }
  std::ofstream out(outname, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(r.image.data()),
            static_cast<std::streamsize>(r.image.size()));
  if (!out) {
    std::fprintf(stderr, "%s: cannot write\n", outname.c_str());
    return 2;
  }
  return 0;
}

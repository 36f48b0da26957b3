// vurk-amxasm: assembles a text into an image; the usage below says how.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "tools/amxasm/amxasm.h"
#include "tools/args/args.h"

// Reads the source file whole, assembles it in memory and writes the image only if that succeeded,
// so a faulty source leaves an existing output untouched. Errors go to stderr; the exit code is 1
// for an assembly error and 2 for a file that cannot be opened or written.
int main(int argc, char **argv) {
  const vurk::args::Program program{
      "vurk-amxasm", {"SOURCE [OUTPUT]"}, {},
      "Assembles SOURCE (tools/amxasm/FORMAT.md) into an image, OUTPUT or SOURCE with .amx for its extension."};
  std::vector<std::string> files;
  if (const auto status = vurk::args::Parse(program, argc, argv, &files)) return *status;
  if (files.empty() || files.size() > 2) return vurk::args::Refuse(program, "one SOURCE and at most one OUTPUT");
  std::ifstream in(files[0], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "%s: cannot open\n", files[0].c_str());
    return 2;
  }
  std::stringstream text;
  text << in.rdbuf();
  vurk::amxasm::AsmResult r = vurk::amxasm::assemble(text.str());
  if (!r.ok) {
    std::fprintf(stderr, "%s:%d: %s\n", files[0].c_str(), r.line, r.error.c_str());
    return 1;
  }
  std::string outname;
  if (files.size() == 2) {
    outname = files[1];
  } else {
    outname = files[0];
    size_t dot = outname.find_last_of('.');
    size_t slash = outname.find_last_of('/');
    // A dot counts as an extension only after the last slash: "a.b/prog" becomes "a.b/prog.amx",
    // while "a.b/prog.txt" loses ".txt" first.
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

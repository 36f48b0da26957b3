// Stands in for libFuzzer where it is not available: runs every seed, then a
// fixed series of mutations of each (byte and cell overwrites with values that
// tend to break bounds, truncations), the same on every run.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

uint32_t g_state = 0x9E3779B9u;
uint32_t Next() {  // xorshift32: reproducible, no library dependence
  g_state ^= g_state << 13;
  g_state ^= g_state >> 17;
  g_state ^= g_state << 5;
  return g_state;
}

const uint32_t kInteresting[] = {0,          1,          4,          0x7F,       0x80,
                                 0xFF,       0x100,      0x7FFF,     0x8000,     0xFFFF,
                                 0x10000,    0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0xFFFFFFFC,
                                 0x40000000, 130,        129,        49,         51,
                                 32,         50,         128,        158,        160};

void Mutate(std::vector<uint8_t> &img) {
  if (img.empty()) return;
  const int edits = 1 + static_cast<int>(Next() % 4);
  for (int e = 0; e < edits; ++e) {
    const size_t at = Next() % img.size();
    switch (Next() % 5) {
      case 0:
        img[at] ^= static_cast<uint8_t>(1u << (Next() % 8));
        break;
      case 1:
        img[at] = static_cast<uint8_t>(Next());
        break;
      case 2: {
        // A cell-aligned overwrite, in the header half the time.
        size_t cell = (Next() & 1) ? (Next() % 14) * 4 : at & ~size_t{3};
        uint32_t v = kInteresting[Next() % (sizeof kInteresting / sizeof kInteresting[0])];
        for (int b = 0; b < 4 && cell + b < img.size(); ++b)
          img[cell + b] = static_cast<uint8_t>(v >> (8 * b));
        break;
      }
      case 3:
        img.resize(at + 1);
        return;
      default: {
        // Copy a cell from elsewhere: plausible opcodes and addresses.
        const size_t from = Next() % img.size() & ~size_t{3};
        const size_t to = at & ~size_t{3};
        for (int b = 0; b < 4 && from + b < img.size() && to + b < img.size(); ++b)
          img[to + b] = img[from + b];
        break;
      }
    }
  }
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s SEED_FOLDER MUTATIONS_PER_SEED\n", argv[0]);
    return 2;
  }
  const long rounds = std::strtol(argv[2], nullptr, 10);
  std::vector<std::filesystem::path> paths;
  for (const auto &e : std::filesystem::directory_iterator(argv[1])) paths.push_back(e.path());
  std::sort(paths.begin(), paths.end());
  if (paths.empty()) {
    std::fprintf(stderr, "no seeds in %s\n", argv[1]);
    return 1;
  }
  long runs = 0;
  for (const auto &p : paths) {
    std::ifstream in(p, std::ios::binary);
    const std::vector<uint8_t> seed((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(seed.data(), seed.size());
    ++runs;
    for (long r = 0; r < rounds; ++r) {
      std::vector<uint8_t> img = seed;
      Mutate(img);
      LLVMFuzzerTestOneInput(img.data(), img.size());
      ++runs;
    }
  }
  std::printf("%ld inputs from %zu seeds ran without a fault\n", runs, paths.size());
  return 0;
}

// Test tooling for the script machine: an assembler from a small readable text
// to a 32-bit-cell image, and a disassembler that lists an image and reports what
// is wrong with it. The text format is described in tools/amxasm/FORMAT.md.
//
// The assembler builds exactly what it is told: it can write unknown opcodes,
// wrong operand values and broken headers on request, so tests can hand the
// machine any image they need.
#ifndef VURK_TOOLS_AMXASM_H
#define VURK_TOOLS_AMXASM_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vurk::amxasm {

struct AsmResult {
  bool ok = false;
  std::vector<uint8_t> image;  // the file bytes, debug trailer included
  int line = 0;                // 1-based line of the error, 0 when not tied to a line
  std::string error;           // empty when ok

  // "line N: error" (or just the error when it has no line).
  std::string message() const;
};

AsmResult assemble(std::string_view text);

struct DisResult {
  std::string listing;                // header, tables, code and data as text
  std::vector<std::string> problems;  // every fault found; empty for a sound image
};

// Never reads outside [data, data + size); copes with any byte sequence.
DisResult disassemble(const uint8_t *data, size_t size);

// The compact cell encoding of the image format: shortest form, 1 to 5 bytes.
void compact_encode(int32_t value, std::vector<uint8_t> &out);

}  // namespace vurk::amxasm

#endif

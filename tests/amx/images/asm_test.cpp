// The assembler and disassembler used by the machine's tests: known-answer
// images, the compact encoding, error reporting, and a disassembler that
// survives hostile input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "tools/amxasm/amxasm.h"

using vurk::amxasm::assemble;
using vurk::amxasm::disassemble;

namespace {

// Code addresses follow from the cell sizes: "halt 0" fills bytes 0 to 7, so Add starts at 8 and
// main at 40 (0x28), the cip stored in the header below. The arguments are pushed last first, then
// their size in bytes, 8; that is why Add finds a at frame offset 12 and b at 16.
const char *const kAddSource = R"(
forward_is_not_needed: ; a label nobody uses costs nothing
public Add
.main main
    halt 0
Add:
    proc
    break
    load.s.pri 16
    load.s.alt 12
    add
    retn
main:
    proc
    break
    push.c 2
    push.c 1
    push.c 8
    call Add
    retn
)";

// The 156-byte plain image of "public Add(a, b) return a + b; main() return Add(1, 2);".
const uint8_t kAddPlain[] = {
    0x9c, 0x00, 0x00, 0x00, 0xe0, 0xf1, 0x08, 0x08, 0x00, 0x00, 0x08, 0x00, 0x48, 0x00, 0x00, 0x00,
    0x9c, 0x00, 0x00, 0x00, 0x9c, 0x00, 0x00, 0x00, 0x9c, 0x40, 0x00, 0x00, 0x28, 0x00, 0x00, 0x00,
    0x38, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00,
    0x40, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x42, 0x00, 0x00, 0x00,
    0x1f, 0x00, 0x41, 0x64, 0x64, 0x00, 0x00, 0x00, 0x78, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x2e, 0x00, 0x00, 0x00, 0x89, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00,
    0x04, 0x00, 0x00, 0x00, 0x0c, 0x00, 0x00, 0x00, 0x4e, 0x00, 0x00, 0x00, 0x30, 0x00, 0x00, 0x00,
    0x2e, 0x00, 0x00, 0x00, 0x89, 0x00, 0x00, 0x00, 0x27, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00,
    0x27, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x27, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00,
    0x31, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x30, 0x00, 0x00, 0x00};

// The same program, compact-encoded: 97 bytes.
const uint8_t kAddCompactTail[] = {0x80, 0x78, 0x00, 0x2e, 0x81, 0x09, 0x03, 0x10, 0x04,
                                   0x0c, 0x80, 0x4e, 0x30, 0x2e, 0x81, 0x09, 0x27, 0x02,
                                   0x27, 0x01, 0x27, 0x08, 0x31, 0x08, 0x30};

// A failed assembly is recorded by EXPECT_TRUE but does not stop the test, so the caller goes on
// with whatever image came back, perhaps an empty one. Tests that read offsets out of it rely on
// it having at least a header.
std::vector<uint8_t> must_assemble(const std::string &text) {
  auto r = assemble(text);
  EXPECT_TRUE(r.ok) << r.message();
  return r.image;
}

// Copies the bytes because cells in the image need not be aligned for the host. There is no bounds
// check: `at` + 4 must lie within the image. The value comes out in the host's byte order, so the
// expected numbers hold on little-endian hosts.
uint32_t u32(const std::vector<uint8_t> &img, size_t at) {
  uint32_t v;
  std::memcpy(&v, img.data() + at, 4);
  return v;
}

// Matches a fragment of the message, so tests do not depend on the full wording or on how many
// other problems the same fault causes.
bool has_problem(const vurk::amxasm::DisResult &d, const std::string &part) {
  return std::any_of(d.problems.begin(), d.problems.end(),
                     [&](const std::string &p) { return p.find(part) != std::string::npos; });
}

}  // namespace

TEST(Amxasm, KnownAnswerImages) {
  auto plain = must_assemble(kAddSource);
  EXPECT_EQ(plain, std::vector<uint8_t>(std::begin(kAddPlain), std::end(kAddPlain)));

  auto compact = must_assemble(std::string(".compact on\n") + kAddSource);
  // Only code and data are encoded. Header, tables and names up to 0x48 stay as they are, so the
  // expected file is those 72 bytes plus the 25 encoded ones, 97 in all.
  std::vector<uint8_t> want(kAddPlain, kAddPlain + 0x48);
  want.insert(want.end(), std::begin(kAddCompactTail), std::end(kAddCompactTail));
  // One byte is enough here, as both sizes are below 256 and the upper bytes of the field are
  // already zero.
  want[0] = 97;     // size: the encoded length
  want[8] = 0x04;   // flags: compact
  EXPECT_EQ(compact, want);
}

// Each byte carries seven bits, highest group first, with 0x80 set on all but the last. Bit 6 of
// the first byte is the sign: 137 is 1 * 128 + 9, so 0x81 0x09; 120 alone would be 0x78, which
// reads as -8, so it needs 0x80 in front; -65 is -1 * 128 + 63, so 0xFF 0x3F.
TEST(Amxasm, CompactEncodingUsesTheShortestSignExtendedForm) {
  struct Case {
    int32_t value;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {0x21, {0x21}},
      {-63, {0x41}},
      {-1, {0x7F}},
      {63, {0x3F}},
      {64, {0x80, 0x40}},   // bit 6 set: needs a leading zero group
      {120, {0x80, 0x78}},
      {137, {0x81, 0x09}},
      {-64, {0x40}},
      {-65, {0xFF, 0x3F}},
      {INT32_MAX, {0x87, 0xFF, 0xFF, 0xFF, 0x7F}},
      {INT32_MIN, {0xF8, 0x80, 0x80, 0x80, 0x00}},
  };
  for (const auto &c : cases) {
    std::vector<uint8_t> out;
    vurk::amxasm::compact_encode(c.value, out);
    EXPECT_EQ(out, c.bytes) << c.value;
  }
}

TEST(Amxasm, TablesDataAndStrings) {
  auto img = must_assemble(R"(
native print
native strlen
library Core
public zeta
public "@ev" ev
public Tick
pubvar counter
tag Float 0x40000002
.main zeta
.stack 100
    halt 0
zeta: proc
ev:   retn
Tick: sysreq.c strlen
      load.pri counter
      jump Tick+8
.data
    cell 1, -2, 'A', zeta
counter: cell 7
    string "hi"
    packed "abcde"
    packed "abcd"
    space 2
)");
  // Must stop the test here, since the lines below read header offsets without a bounds check.
  ASSERT_FALSE(img.empty());
  // Publics sorted by byte value: "@ev" < "Tick" < "zeta".
  const uint32_t publics = u32(img, 32), natives = u32(img, 36);
  // Three public records of 8 bytes each: the address first, the name offset 4 bytes later.
  ASSERT_EQ(natives - publics, 24u);
  auto name = [&](uint32_t rec) { return std::string(reinterpret_cast<const char *>(img.data() + u32(img, rec + 4))); };
  EXPECT_EQ(name(publics), "@ev");
  EXPECT_EQ(name(publics + 8), "Tick");
  EXPECT_EQ(name(publics + 16), "zeta");
  EXPECT_EQ(u32(img, publics + 16), 8u);  // zeta's C-address
  EXPECT_EQ(name(natives + 8), "strlen");  // natives keep their order
  EXPECT_EQ(u32(img, 28), 8u);             // cip = main

  const uint32_t cod = u32(img, 12), dat = u32(img, 16), hea = u32(img, 20), stp = u32(img, 24);
  // ".stack 100" counts cells, which makes 400 bytes between hea and stp.
  EXPECT_EQ(stp, hea + 400);
  // sysreq.c strlen names native 1; jump Tick+8 lands on load.pri.
  EXPECT_EQ(u32(img, cod + 16), 123u);
  EXPECT_EQ(u32(img, cod + 20), 1u);
  // Tick starts at 16, after halt 0 (8 bytes), proc and retn (4 each). Its sysreq.c takes 8 bytes,
  // so Tick+8 is 24.
  EXPECT_EQ(u32(img, cod + 36), 0x10 + 8u);
  // A plain string takes one cell per character and a zero cell. A packed one puts the first
  // character in the highest byte: "abcde" spills into 0x65000000, and "abcd" fills its cell
  // exactly, so the terminator needs a cell of its own. The last two zeros are "space 2".
  const std::vector<uint32_t> data = {1, 0xFFFFFFFE, 'A', 8, 7, 'h', 'i', 0,
                                      0x61626364, 0x65000000, 0x61626364, 0, 0, 0};
  // Checked before the loop, so that the loop cannot read past the data section.
  ASSERT_EQ(hea - dat, data.size() * 4);
  for (size_t i = 0; i < data.size(); ++i) EXPECT_EQ(u32(img, dat + 4 * i), data[i]) << i;
  // The public variable holds its D-address.
  const uint32_t pubvars = u32(img, 44);
  // Four cells stand before counter, so its address within the data is 16.
  EXPECT_EQ(u32(img, pubvars), 16u);
  EXPECT_EQ(u32(img, u32(img, 48)), 0x40000002u);

  auto dis = disassemble(img.data(), img.size());
  EXPECT_TRUE(dis.problems.empty()) << dis.listing;
}

// Bytes 6 and 7 of the header hold the file version and the version of the machine it needs. The
// assembler raises them when the source uses a newer opcode, unless a .header line sets the field
// itself.
TEST(Amxasm, VersionsFollowTheOpcodesAndOverridesWin) {
  auto plain = must_assemble("halt 0\n");
  EXPECT_EQ(plain[6], 8);
  auto macro = must_assemble("push2.c 1 2\nhalt 0\n");
  EXPECT_EQ(macro[6], 9);
  EXPECT_EQ(macro[7], 9);

  // Symbols such as $dat and $stp stand for the finished layout, although these lines come before
  // the code. That lets a test describe a broken header relative to a sound one.
  auto broken = must_assemble(R"(
.header file_version 11
.header magic 0x1234
.header cod $dat+4
.header size $stp+1
.namemax 40
.patch $nametable+2 'X' 1
public p
p: halt 0
)");
  EXPECT_EQ(broken[6], 11);
  EXPECT_EQ(broken[4] | broken[5] << 8, 0x1234);
  EXPECT_EQ(u32(broken, 12), u32(broken, 16) + 4);
  EXPECT_EQ(u32(broken, 0), u32(broken, 24) + 1);
  // The name table opens with a two-byte maximum length; the first name follows at +2, so the
  // patch turns "p" into "X".
  const uint32_t nt = u32(broken, 52);
  EXPECT_EQ(broken[nt], 40);
  EXPECT_EQ(broken[nt + 2], 'X');

  auto debug = must_assemble(".debug\nhalt 0\n");
  EXPECT_EQ(debug[8] & 0x02, 0x02);
  // The debug block lies after the bytes counted by the size field, so the file is longer than its
  // header says.
  EXPECT_EQ(debug.size(), u32(debug, 0) + 22u);
  EXPECT_EQ(debug[u32(debug, 0) + 4], 0xEF);
  auto trailer = must_assemble(".debug 1 2 3\nhalt 0\n");
  EXPECT_EQ(trailer.size(), u32(trailer, 0) + 3u);
}

// Offsets in the code: 158 and its operand at 0, none at 8, the odd cell at 12, switch at 16,
// casetbl at 24. The table takes 4 + 4 + 4 + 2 * 8 = 28 bytes, which puts done at 52. "switch 4"
// aims at a plain cell, hence the third problem.
TEST(Amxasm, RawCellsBuildAnyOpcode) {
  auto img = must_assemble(R"(
    cell 158 0 ; a run-time-only opcode
    none
    cell 0xFFFFFFFF
    switch 4
    casetbl done 1 done 2 done
done: halt 0
)");
  const uint32_t cod = u32(img, 12);
  EXPECT_EQ(u32(img, cod), 158u);
  EXPECT_EQ(u32(img, cod + 8), 0u);
  EXPECT_EQ(u32(img, cod + 12), 0xFFFFFFFFu);
  EXPECT_EQ(u32(img, cod + 24), 130u);  // casetbl
  EXPECT_EQ(u32(img, cod + 28), 2u);    // record count
  EXPECT_EQ(u32(img, cod + 32), 52u);   // default = done
  auto dis = disassemble(img.data(), img.size());
  EXPECT_TRUE(has_problem(dis, "invalid opcode 158")) << dis.listing;
  EXPECT_TRUE(has_problem(dis, "invalid opcode 0")) << dis.listing;
  EXPECT_TRUE(has_problem(dis, "not a case table")) << dis.listing;
}

// Lines count from 1. Undefined symbols and patches outside the image can show only once the whole
// text is read, yet the error must still name the line that caused them.
TEST(Amxasm, ErrorsNameTheLine) {
  struct Case {
    const char *text;
    int line;
    const char *part;
  } cases[] = {
      {"halt 0\nfrobnicate 1\n", 2, "unknown mnemonic"},
      {"\n\npush.c\n", 3, "takes 1"},
      {"add 1\n", 1, "takes 0"},
      {"jump nowhere\n", 1, "undefined symbol 'nowhere'"},
      {"a: nop\na: nop\n", 2, "defined twice"},
      {".data\nstring \"abc\n", 2, "unterminated"},
      {"const.pri 0x100000000\n", 1, "32 bits"},
      {".header colour 1\n", 1, "unknown header field"},
      {".stack lots\n", 1, "plain number"},
      {"casetbl 1 2\n", 1, "casetbl"},
      {".patch 100000 1\nhalt 0\n", 1, "outside the image"},
      {"public missing\nhalt 0\n", 1, "undefined symbol 'missing'"},
  };
  for (const auto &c : cases) {
    auto r = assemble(c.text);
    EXPECT_FALSE(r.ok) << c.text;
    EXPECT_EQ(r.line, c.line) << c.text << ": " << r.message();
    EXPECT_NE(r.error.find(c.part), std::string::npos) << c.text << ": " << r.message();
  }
}

TEST(Amxdis, ReportsMalformedImages) {
  const std::vector<uint8_t> good(std::begin(kAddPlain), std::end(kAddPlain));
  // Works on a fresh copy, so the cases stay independent. It always writes four bytes, so a patch
  // of a two-byte field also changes the two bytes after it.
  auto patched = [&](size_t at, uint32_t v) {
    auto img = good;
    std::memcpy(img.data() + at, &v, 4);
    return img;
  };
  struct Case {
    std::vector<uint8_t> img;
    const char *part;
  } cases[] = {
      {std::vector<uint8_t>(good.begin(), good.begin() + 40), "fewer than the 56-byte header"},
      {std::vector<uint8_t>(good.begin(), good.end() - 8), "exceeds the"},
      {patched(4, 0xF1E1), "magic"},
      {patched(12, 0x7FFFFFF0), "lies before"},         // cod far beyond dat
      {patched(36, 0x10), "lies before"},               // natives before publics
      {patched(0x3C, 0x1000), "name offset"},           // public name outside the name table
      {patched(0x40, 0x40), "exceeds 31"},              // name-length field
      {patched(0x48 + 0x4C, 0x7000), "outside the code"},   // call target
      {patched(0x48 + 0x4C, 0x0A), "inside an instruction"},
      {patched(0x48 + 0x18, 200), "invalid opcode 200"},
      {patched(28, 0x2A), "main entry"},
      {patched(24, 0x50), "exceeds stp"},
  };
  for (const auto &c : cases) {
    auto d = disassemble(c.img.data(), c.img.size());
    EXPECT_TRUE(has_problem(d, c.part)) << c.part << "\n" << d.listing;
  }

  // A compact stream cut inside a cell, and one that decodes to too few cells.
  auto compact = must_assemble(std::string(".compact on\n") + kAddSource);
  // The last byte, 0x30, becomes 0xB0: it now announces another byte, and none follows.
  compact.back() |= 0x80;
  auto d = disassemble(compact.data(), compact.size());
  EXPECT_TRUE(has_problem(d, "breaks off")) << d.listing;
  compact.pop_back();
  // With the size lowered to match, the stream ends cleanly between cells but yields 20 cells
  // where the code needs 21.
  compact[0] = static_cast<uint8_t>(compact.size());
  d = disassemble(compact.data(), compact.size());
  EXPECT_TRUE(has_problem(d, "need")) << d.listing;
}

// Every prefix and a sweep of single-byte corruptions of real images: the
// disassembler must finish (the sanitizer build checks that it stays in bounds).
TEST(Amxdis, SurvivesCorruptedImages) {
  namespace fs = std::filesystem;
  std::vector<std::vector<uint8_t>> images;
  for (const auto &e : fs::directory_iterator(fs::path(VURK_TEST_DATA) / "amx" / "seeds")) {
    std::ifstream in(e.path(), std::ios::binary);
    images.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Without this an empty seed folder would pass without testing anything.
  ASSERT_FALSE(images.empty());
  for (const auto &img : images) {
    auto d = disassemble(img.data(), img.size());
    EXPECT_TRUE(d.problems.empty()) << d.listing.substr(0, 2000);
    for (size_t len = 0; len < std::min<size_t>(img.size(), 160); ++len)
      disassemble(img.data(), len);
    // Restarted for each image, so the corruptions of one image do not depend on the order in
    // which the folder is listed.
    uint32_t seed = 12345;
    for (int round = 0; round < 100; ++round) {
      auto bad = img;
      seed = seed * 1103515245 + 12345;
      // The low bits of such a generator repeat after short periods, so position and value come
      // from higher bits. Staying within the first 512 bytes keeps the changes near the header and
      // tables.
      size_t at = (seed >> 8) % std::min<size_t>(bad.size(), 512);
      bad[at] = static_cast<uint8_t>(seed >> 24);
      disassemble(bad.data(), bad.size());
    }
  }
}

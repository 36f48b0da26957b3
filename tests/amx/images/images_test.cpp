// Hostile images: malformed files must be refused with an error code, and
// scripts that aim outside their memory must stop with one. The block handed to
// the machine sits between guard zones that are checked after every case; the
// sanitizer build catches any access beyond them.
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <set>
#include <string>
#include <vector>

#include "amx/amx.h"
#include "amx/amx_testing.h"
#include "tools/amxasm/amxasm.h"

namespace {

// Size of each guard zone, one before the block and one after it. A stray write that lands further
// away is beyond what CheckGuards can see.
constexpr size_t kGuard = 4096;
constexpr uint8_t kGuardByte = 0xA5;
constexpr int64_t kMaxBlock = 4 << 20;
// Ends loops that would never stop. It has to be large enough for the runaway cases to hit their
// real limit first: "endless push" takes one jump per cell, and a default stack of 0x4000 bytes
// holds 4096 cells.
constexpr long long kBudget = 200000;

cell n_print(AMX *, const cell *) { return 0; }
const AMX_NATIVE_INFO kNatives[] = {{"print", n_print}};

// Gives 0 when the field is not wholly inside the image, so that truncated files can be read like
// any other. Machine treats a stp of 0 as "no usable size".
int32_t rd32(const std::vector<uint8_t> &img, size_t at) {
  int32_t v = 0;
  if (at + 4 <= img.size()) std::memcpy(&v, img.data() + at, 4);
  return v;
}

// Loads an image the way a careful host does: a block of `stp` bytes (never
// less than the file, so nothing is cut off before the machine sees it) with
// the file at its start and zeros after it.
class Machine {
 public:
  // Builds the guarded block, copies the image in and initialises the machine. A failure of
  // amx_Init is a normal outcome, kept for init(); callers must check it before they call Run.
  explicit Machine(const std::vector<uint8_t> &img) {
    int64_t stp = rd32(img, 24);
    // A file too short for a header, or one with a zero or negative stp, still gets a block, sized
    // by the file or by the 256-byte minimum. amx_Init therefore always has a whole header to
    // read, even for an empty file.
    if (img.size() < 56 || stp <= 0) stp = 0;
    block_size_ = static_cast<size_t>(std::max<int64_t>(
        std::max<int64_t>(stp, static_cast<int64_t>(img.size())), 256));
    // Stops a faulty test from allocating without limit. Returning here leaves mem_ empty and
    // init_ at -1, and both the destructor and CheckGuards test for that.
    if (static_cast<int64_t>(block_size_) > kMaxBlock) {
      ADD_FAILURE() << "test image asks for a block of " << block_size_ << " bytes";
      return;
    }
    // The whole buffer gets the guard byte first, then the block between the zones is cleared.
    // Bytes after the file are thus zero, as in a host that clears its memory.
    mem_.assign(block_size_ + 2 * kGuard, kGuardByte);
    std::memset(block(), 0, block_size_);
    // The test for an empty image keeps a possibly null data() away from memcpy.
    if (!img.empty()) std::memcpy(block(), img.data(), img.size());
    std::memset(&amx_, 0, sizeof amx_);
    init_ = amx_Init(&amx_, block());
    if (init_ == AMX_ERR_NONE) {
      EXPECT_EQ(amx_.base, block());
      amx_Register(&amx_, kNatives, 1);
      amx_TestSetBudget(&amx_, kBudget);
    }
  }
  // Cleanup runs only after a successful init. The guards are checked after it, so writes made by
  // amx_Init or amx_Cleanup are caught even in tests that never call Run.
  ~Machine() {
    if (init_ == AMX_ERR_NONE) amx_Cleanup(&amx_);
    CheckGuards();
  }

  int init() const { return init_; }
  AMX *amx() { return &amx_; }
  // The machine's memory starts behind the first guard zone. The address is meaningful only while
  // mem_ is filled.
  unsigned char *block() { return mem_.data() + kGuard; }

  // Sets *ret to -1 first, so a run that stores nothing cannot pass off a value left from an
  // earlier run. The guards are checked whatever the result code is.
  int Run(int index, cell *ret) {
    *ret = -1;
    int rc = amx_Exec(&amx_, ret, index);
    CheckGuards();
    return rc;
  }

  // Walks both zones with one index; the second begins at kGuard + block_size_. It stops at the
  // first damaged byte to give one failure instead of thousands. Damage is not repaired, so later
  // checks on the same Machine report it again.
  void CheckGuards() {
    if (mem_.empty()) return;
    for (size_t i = 0; i < kGuard; ++i) {
      if (mem_[i] != kGuardByte || mem_[kGuard + block_size_ + i] != kGuardByte) {
        ADD_FAILURE() << "host memory next to the block was written";
        return;
      }
    }
  }

 private:
  // Guard zone, block, guard zone. It must not be resized once amx_Init has run, because amx_.base
  // points into it.
  std::vector<uint8_t> mem_;
  size_t block_size_ = 0;
  AMX amx_;
  // Differs from AMX_ERR_NONE, so a Machine whose constructor gave up early counts as not loaded.
  int init_ = -1;
};

// An assembler error here means that the test itself is wrong, so the source text is printed along
// with the message.
std::vector<uint8_t> Assemble(const std::string &text) {
  auto r = vurk::amxasm::assemble(text);
  EXPECT_TRUE(r.ok) << r.message() << "\n" << text;
  return r.image;
}

// A main that calls `f`, where the case's code lives.
std::string Program(const std::string &head, const std::string &body,
                    const std::string &tail = "") {
  // The layout is fixed up to the body: halt 0 at 0, main at 8, its call at 20, f at 32 and the
  // body from 36. Cases use this: address 4 is the operand of halt, and main+2 lies inside a cell.
  // After the body f returns 0, so a fault that goes unnoticed shows up as a successful run. The
  // tail comes after the last retn and can add code or a .data section.
  return head + R"(
.main main
    halt 0
main:
    proc
    push.c 0
    call f
    retn
f:
    proc
)" + body + R"(
    zero.pri
    retn
)" + tail;
}

std::string Codes(const std::set<int> &s) {
  std::string out;
  for (int c : s) out += (out.empty() ? "" : ",") + std::to_string(c);
  return out;
}

// One image and the result codes accepted from loading it. The text must assemble without error:
// the fault is in the image, not in the source.
struct LoadCase {
  const char *name;
  std::string text;
  std::set<int> init;  // codes amx_Init may give; 0 allows loading, then main must succeed
};

// Loads the image and compares the result with the accepted codes. An image that loads although 0
// is not among them fails at the first check and is not run.
void CheckLoad(const LoadCase &c) {
  SCOPED_TRACE(c.name);
  auto img = Assemble(c.text);
  ASSERT_FALSE(img.empty());
  Machine m(img);
  EXPECT_TRUE(c.init.count(m.init())) << c.name << ": amx_Init gave " << m.init()
                                      << ", wanted one of " << Codes(c.init);
  // Loading is allowed only for variants that do no harm, so main then has to finish without an
  // error too.
  if (m.init() == AMX_ERR_NONE && c.init.count(0)) {
    cell ret;
    EXPECT_EQ(m.Run(AMX_EXEC_MAIN, &ret), AMX_ERR_NONE) << c.name;
  }
}

// These sets name the acceptable refusals, not one exact code, where more than one check may see
// the fault first. A broken operand, for example, can show as a bad format or as an invalid
// instruction.
const std::set<int> kFormat = {AMX_ERR_FORMAT};
const std::set<int> kVersion = {AMX_ERR_VERSION};
const std::set<int> kOld = {AMX_ERR_FORMAT, AMX_ERR_VERSION};
const std::set<int> kOpcode = {AMX_ERR_FORMAT, AMX_ERR_INVINSTR};
// Contains AMX_ERR_NONE, which makes CheckLoad run main whenever the image loads.
const std::set<int> kFormatOrFine = {AMX_ERR_NONE, AMX_ERR_FORMAT, AMX_ERR_INVINSTR};

// The sound base image that cases break by putting directives in front of it. Its code is 24
// bytes, so with cod at 84 the data starts at 108 and hea is 112. main and pub share address 8 and
// return 3. The text ends inside .data, so a test can append more cells.
const char *const kSmall = R"(
public pub
pubvar var
.main main
    halt 0
main:
pub:
    proc
    load.pri var
    retn
.data
var: cell 3
)";

}  // namespace

// Shows that the base image is good in plain and compact form, with and without a debug block.
// Otherwise the refusals in the other tests could have a cause unrelated to the fault under test.
TEST(AmxImages, SoundImagesLoadAndRun) {
  for (std::string head : {"", ".compact on\n", ".debug\n", ".compact on\n.debug\n"}) {
    SCOPED_TRACE(head);
    Machine m(Assemble(head + kSmall));
    ASSERT_EQ(m.init(), AMX_ERR_NONE);
    cell ret;
    EXPECT_EQ(m.Run(AMX_EXEC_MAIN, &ret), AMX_ERR_NONE);
    EXPECT_EQ(ret, 3);
    // Public 0 is pub, the same code as main, so entry through the table must give the same result
    // as entry through cip.
    EXPECT_EQ(m.Run(0, &ret), AMX_ERR_NONE);
    EXPECT_EQ(ret, 3);
  }
}

TEST(AmxImages, HeaderFaults) {
  // Each case changes one header field and leaves the rest sound. Offsets relative to symbols keep
  // the fault small: natives at $natives+4 makes the table of publics 12 bytes long, which is no
  // multiple of its 8-byte records, and hea at $hea-4 would cut off just one cell. Far values such
  // as 0x7FFFFFF0 test that adding a length to an offset does not wrap.
  const LoadCase cases[] = {
      {"wrong magic", ".header magic 0xF1E1\n" + std::string(kSmall), kFormat},
      {"magic of 16-bit cells", ".header magic 0xF1E2\n" + std::string(kSmall), kFormat},
      {"file version 6", ".header file_version 6\n" + std::string(kSmall), kOld},
      {"file version 10", ".header file_version 10\n" + std::string(kSmall), kVersion},
      {"file version 11", ".header file_version 11\n" + std::string(kSmall), kVersion},
      {"file version 200 (negative as a char)", ".header file_version 200\n" + std::string(kSmall), kOld},
      {"amx version 5", ".header amx_version 5\n" + std::string(kSmall), kOld},
      {"defsize 0", ".header defsize 0\n" + std::string(kSmall), kFormat},
      {"defsize 12", ".header defsize 12\n" + std::string(kSmall), kFormat},
      {"defsize 24 on 8-byte records", ".header defsize 24\n" + std::string(kSmall), kFormat},
      {"size 0", ".header size 0\n" + std::string(kSmall), kFormat},
      {"size inside the header", ".header size 40\n" + std::string(kSmall), kFormat},
      {"size before the end of the data", ".header size $hea-4\n" + std::string(kSmall), kFormat},
      {"size above stp", ".header size $stp+64\n" + std::string(kSmall), kFormat},
      {"stp zero", ".header stp 0\n" + std::string(kSmall), kFormat},
      {"stp negative", ".header stp -16\n" + std::string(kSmall), kFormat},
      {"stp below hea", ".header stp $hea-4\n" + std::string(kSmall), kFormat},
      {"cod inside the tables", ".header cod $nametable\n" + std::string(kSmall), kFormat},
      {"cod after dat", ".header cod $dat+4\n" + std::string(kSmall), kFormat},
      {"cod negative", ".header cod -8\n" + std::string(kSmall), kFormat},
      {"dat after hea", ".header dat $hea+4\n" + std::string(kSmall), kFormat},
      {"dat before cod", ".header dat $cod-4\n" + std::string(kSmall), kFormat},
      {"hea after stp", ".header hea $stp+4\n" + std::string(kSmall), kFormat},
      {"hea far out", ".header hea 0x7FFFFFF0\n" + std::string(kSmall), kFormat},
      {"publics inside the header", ".header publics 8\n" + std::string(kSmall), kFormat},
      {"publics after natives", ".header publics $natives+8\n" + std::string(kSmall), kFormat},
      {"natives before publics", ".header natives $publics-8\n" + std::string(kSmall), kFormat},
      {"libraries before natives", ".header libraries $natives-8\n" + std::string(kSmall), kFormat},
      {"pubvars after tags", ".header pubvars $tags+8\n" + std::string(kSmall), kFormat},
      {"tables beyond the image", ".header publics 0x7FFFFF00\n" + std::string(kSmall), kFormat},
      {"table of part records", ".header natives $natives+4\n" + std::string(kSmall), kFormat},
      {"name table after cod", ".header nametable $cod+4\n" + std::string(kSmall), kFormat},
      {"name table past the image", ".header nametable 0x7FFFFFF0\n" + std::string(kSmall), kFormat},
      {"tags after the name table", ".header tags $nametable+8\n" + std::string(kSmall), kFormat},
      {"unaligned cod", ".header cod $cod+2\n" + std::string(kSmall), kFormatOrFine},
      {"unaligned stp", ".header stp $stp-2\n" + std::string(kSmall), kFormatOrFine},
      {"unaligned hea", ".header hea $hea-2\n" + std::string(kSmall), kFormatOrFine},
  };
  for (const auto &c : cases) CheckLoad(c);
}

// "main beyond the code" may also load and then refuse to run: cover that path.
TEST(AmxImages, EntryPointsOutsideTheCodeNeverRun) {
  // In kSmall $dat-$cod is 24, the first address after the code; 4 is the operand of halt. The
  // others are negative or far out.
  const char *const heads[] = {".header cip $dat-$cod\n", ".header cip 4\n", ".header cip -8\n",
                               ".header cip 0x7FFFFFFC\n"};
  for (const char *h : heads) {
    SCOPED_TRACE(h);
    Machine m(Assemble(h + std::string(kSmall)));
    // Both outcomes are accepted: the loader refuses the entry point, or it loads and amx_Exec
    // reports an error. What must not happen is a run that succeeds.
    if (m.init() != AMX_ERR_NONE) {
      EXPECT_EQ(m.init(), AMX_ERR_FORMAT);
      continue;
    }
    cell ret;
    EXPECT_NE(m.Run(AMX_EXEC_MAIN, &ret), AMX_ERR_NONE);
  }
  // A public whose address is outside the code, or in the middle of an instruction.
  for (const char *addr : {"0x10000", "-4", "2", "$dat-$cod"}) {
    SCOPED_TRACE(addr);
    Machine m(Assemble(std::string("public bad ") + addr + "\n" + kSmall));
    if (m.init() != AMX_ERR_NONE) {
      EXPECT_EQ(m.init(), AMX_ERR_FORMAT);
      continue;
    }
    int index = -1;
    // Looked up by name, as publics are sorted and the index depends on the other names.
    ASSERT_EQ(amx_FindPublic(m.amx(), "bad", &index), AMX_ERR_NONE);
    cell ret;
    EXPECT_NE(m.Run(index, &ret), AMX_ERR_NONE);
  }
}

// Name bytes in kSmall: "pub" at 74 to 76, "var" at 78 to 80, its terminator at 81, padding up to
// 83. The two patches of the last case fill 81 to 83 with 0x41, so no zero is left before the code
// at 84.
TEST(AmxImages, NameTableFaults) {
  // kSmall's layout: 56-byte header, one public, one pubvar, name table at 72
  // ("pub", "var"), code at 84.
  const LoadCase cases[] = {
      {"maximum name length 32", ".namemax 32\n" + std::string(kSmall), kFormat},
      {"maximum name length 0xFFFF", ".namemax 0xFFFF\n" + std::string(kSmall), kFormat},
      {"name offset beyond the image", ".patch $publics+4 0x7FFFFFF0\n" + std::string(kSmall), kFormat},
      {"name offset negative", ".patch $publics+4 0xFFFFFFF8\n" + std::string(kSmall), kFormat},
      {"name offset inside the header", ".patch $publics+4 4\n" + std::string(kSmall), kFormat},
      {"name offset in the code", ".patch $pubvars+4 $cod\n" + std::string(kSmall), kFormat},
      // The last name loses its terminator and runs through the padding into the code.
      {"unterminated name",
       ".patch $nametable+9 0x4141 2\n.patch $nametable+11 0x41 1\n" + std::string(kSmall), kFormat},
  };
  for (const auto &c : cases) CheckLoad(c);
}

// A name longer than the stored maximum must be refused, or handed out without
// overflowing a buffer sized by amx_NameLength.
TEST(AmxImages, OverlongNamesNeverOverflowTheCaller) {
  // Well above the limit of 31 that the assembler stores by default, while the name itself is
  // intact and properly terminated.
  const std::string name(70, 'n');
  Machine m(Assemble("public " + name + " main\n" + kSmall));
  if (m.init() != AMX_ERR_NONE) {
    EXPECT_EQ(m.init(), AMX_ERR_FORMAT);
    return;
  }
  int len = 0;
  ASSERT_EQ(amx_NameLength(m.amx(), &len), AMX_ERR_NONE);
  // A length of zero would make the loop below meaningless, so the test stops here.
  ASSERT_GT(len, 0);
  int n = 0;
  ASSERT_EQ(amx_NumPublics(m.amx(), &n), AMX_ERR_NONE);
  for (int i = 0; i < n; ++i) {
    char *heap_buf = new char[static_cast<size_t>(len) + 1];  // exact size: ASan sees overruns
    amx_GetPublic(m.amx(), i, heap_buf);
    // Checks the terminator as well: a copy cut at the limit without a zero would make strlen read
    // beyond the buffer.
    EXPECT_LE(std::strlen(heap_buf), static_cast<size_t>(len));
    delete[] heap_buf;
  }
}

TEST(AmxImages, CodeFaults) {
  // Swaps the parameter order of Program, since most cases need only a body.
  auto code = [](const std::string &body, const std::string &head = "",
                 const std::string &tail = "") { return Program(head, body, tail); };
  // All of these can be seen by reading the code once, so they must be refused at load, before
  // anything runs. Raw "cell" lines build what the assembler would not write itself: "cell 130
  // 0x7FFFFFFF ok" is a case table with a false count, whereas casetbl counts its own records. In
  // the last case the table at data offset 4 is well formed, with 130, no records and default 0;
  // only its place is wrong.
  const LoadCase cases[] = {
      {"opcode 0", code("cell 0"), kOpcode},
      {"opcode 158", code("cell 158 0"), kOpcode},
      {"opcode 159", code("cell 159 0 0"), kOpcode},
      {"opcode 160", code("cell 160"), kOpcode},
      {"opcode 0x10000", code("cell 0x10000"), kOpcode},
      {"negative opcode", code("cell 0x80000000"), kOpcode},
      {"operand missing at the end of the code", code("") + "    cell 11\n", kOpcode},
      {"jump beyond the code", code("jump 0x10000"), kFormat},
      {"jump to the end of the code", code("jump $dat-$cod"), kFormat},
      {"jump backwards before the code", code("jump -8"), kFormat},
      {"jump into an operand", code("jump 4"), kFormat},
      {"jzer into an operand", code("jzer main+2"), kFormat},
      {"jsgeq beyond the code", code("jsgeq 0x7FFFFFFC"), kFormat},
      {"jrel beyond the code", code("jrel 0x1000"), kFormat},
      {"jrel into an operand", code("jrel -4"), kFormat},
      {"call beyond the code", code("call 0x40000000"), kFormat},
      {"call into an operand", code("call f+2"), kFormat},
      {"switch beyond the code", code("switch 0x1000"), kFormat},
      {"switch to a plain instruction", code("switch main"), kFormat},
      {"switch into an operand", code("switch 4"), kFormat},
      {"case target beyond the code", code("switch t\n t: casetbl ok 1 0x10000\n ok:"), kFormat},
      {"case default into an operand", code("switch t\n t: casetbl 4 1 ok\n ok:"), kFormat},
      {"case table longer than the code", code("switch t\n t: cell 130 0x7FFFFFFF ok\n ok:"), kOpcode},
      {"case table with a negative count", code("switch t\n t: cell 130 0x80000000 ok\n ok:"), kOpcode},
      {"file record longer than the code", code("cell 124 0x7FFFFFF0 0"), kOpcode},
      {"symbol record with a negative length", code("cell 126 0xFFFFFFF0 0"), kOpcode},
      {"sysreq.c beyond the natives", code("push.c 0\nsysreq.c 1\nstack 4", "native print\n"), kFormat},
      {"sysreq.c with no natives", code("push.c 0\nsysreq.c 0\nstack 4"), kFormat},
      {"sysreq.c far out", code("push.c 0\nsysreq.c 0x7FFFFFFF\nstack 4", "native print\n"), kFormat},
      {"sysreq.n beyond the natives", code("sysreq.n 3 0", "native print\n"), kFormat},
      // A switch whose table is really data: the table lies outside the code.
      {"switch into the data", code("switch $dat-$cod+4", "", ".data\n cell 0 130 0 0\n"), kFormat},
  };
  for (const auto &c : cases) CheckLoad(c);
}

// Direct data operands that point outside the script's memory: refused at load
// or stopped when they run, never followed.
TEST(AmxImages, DataOperandsOutsideTheData) {
  // The bodies keep the stack balanced, with a pop or a "stack" after each push, so the bad
  // operand is the sole reason to fail. $stp-$dat is the first address past the block; $stp-$dat-2
  // starts inside it, but two of the four bytes lie beyond.
  const char *const bodies[] = {
      "load.pri 0x40000000",       "load.alt -0x40000000",       "stor.pri 0x7FFFFFFC",
      "stor.alt -4",               "lref.pri 0x40000000",        "sref.alt 0x40000000",
      "inc 0x40000000",            "dec -0x1000",                "zero 0x40000000",
      "push 0x40000000\n pop.pri", "load.both 0 0x40000000",     "const 0x40000000 1",
      "push2 0 0x40000000\n stack 8", "push5 0 0 0 0 0x7FFFFFF0\n stack 20",
      "load.pri $stp-$dat",        "stor.pri $stp-$dat-2",
  };
  for (const char *body : bodies) {
    SCOPED_TRACE(body);
    Machine m(Assemble(Program("", body)));
    // An operand known at load may be refused there. If the image loads instead, the run has to
    // stop with a memory error and no other code.
    if (m.init() != AMX_ERR_NONE) {
      EXPECT_EQ(m.init(), AMX_ERR_FORMAT);
      continue;
    }
    cell ret;
    EXPECT_EQ(m.Run(AMX_EXEC_MAIN, &ret), AMX_ERR_MEMACCESS);
  }
}

TEST(AmxImages, CompactStreamFaults) {
  // Adds six data cells to the one in kSmall, one byte each when encoded. The stream is then 7
  // bytes of code and 7 of data, enough to cut pieces off its end without touching the code.
  const std::string data_prog = std::string(".compact on\n") + kSmall + " cell 1 2 3 4 5 6\n";
  // Here the stream and the header disagree on the number of cells. Moving hea by +64 asks for 16
  // cells more than there are, by -16 leaves 4 too many. In the last case plain code is read as
  // compact: its first byte, 0x78, stands alone and decodes to -8, which is no opcode.
  const LoadCase cases[] = {
      {"stream cut inside a cell", ".patch $size-1 0x81 1\n" + data_prog, kFormat},
      {"stream runs past size", ".header size $size-3\n" + data_prog, kFormat},
      {"stream shorter than hea", ".header hea $hea+64\n" + data_prog, kFormat},
      {"stream decodes past hea", ".header hea $hea-16\n" + data_prog, kFormat},
      {"stream ends before the code ends", ".header size $cod+4\n" + data_prog, kFormat},
      {"compact flag on a plain image", ".header flags 4\n" + std::string(kSmall), kOpcode},
  };
  for (const auto &c : cases) CheckLoad(c);
}

// Every prefix of an image, with the rest of the block left zero, as a host
// that trusts the header would hand it over.
TEST(AmxImages, TruncatedImages) {
  for (std::string head : {"", ".compact on\n"}) {
    SCOPED_TRACE(head);
    auto img = Assemble(head + kSmall);
    // Taken from the complete image, as short prefixes no longer contain these fields.
    const size_t cod = static_cast<size_t>(rd32(img, 12)), dat = static_cast<size_t>(rd32(img, 16));
    for (size_t len = 0; len < img.size(); ++len) {
      std::vector<uint8_t> cut(img.begin(), img.begin() + static_cast<long>(len));
      Machine m(cut);
      // Plain: up to the last code cell something vital is zero (a name, a
      // table record, an opcode). Compact: zeros decode to opcode 0 too.
      const size_t vital = head.empty() ? dat - 3 : cod + 1;
      if (len < vital) {
        EXPECT_NE(m.init(), AMX_ERR_NONE) << "accepted a prefix of " << len << " bytes";
      }
      if (m.init() == AMX_ERR_NONE) {
        // The result does not matter, because a longer prefix may have lost only data. Run still
        // checks the guard zones, and the budget ends any loop.
        cell ret;
        m.Run(AMX_EXEC_MAIN, &ret);
      }
    }
  }
}

namespace {

// An image that should load and then fail while it runs. With `codes` empty any error will do,
// except running out of budget or going to sleep, since neither shows that the fault was noticed.
struct RunCase {
  const char *name;
  std::string text;
  std::set<int> codes;  // wanted results of amx_Exec; empty = any error
  bool may_refuse = false;  // a constant operand is plainly invalid: amx_Init may say 17
};

// Runs main once, compares the result, then calls the public "sound" on the same machine. The
// second call matters as much as the first: registers and memory spoiled by the fault must not
// carry over into the next amx_Exec.
void CheckRun(const RunCase &c) {
  SCOPED_TRACE(c.name);
  Machine m(Assemble(c.text));
  // Only a format error counts as an early refusal; any other load error fails at the next line.
  if (c.may_refuse && m.init() == AMX_ERR_FORMAT) return;
  ASSERT_EQ(m.init(), AMX_ERR_NONE) << c.name << ": the code is valid until it runs";
  cell ret;
  int rc = m.Run(AMX_EXEC_MAIN, &ret);
  if (c.codes.empty()) {
    EXPECT_NE(rc, AMX_ERR_NONE) << c.name;
    // Needs its own check, because AMX_ERR_BUDGET is an error too and would otherwise pass for a
    // detected fault.
    EXPECT_NE(rc, AMX_ERR_BUDGET) << c.name << ": ran until the budget ended";
    EXPECT_NE(rc, AMX_ERR_SLEEP) << c.name;
  } else {
    EXPECT_TRUE(c.codes.count(rc)) << c.name << ": amx_Exec gave " << rc << ", wanted one of "
                                   << Codes(c.codes);
  }
  // The instance stays usable: a sound public still runs after the fault.
  int idx = -1;
  // Programs without this public skip the second half silently, so a new case has to declare it to
  // get the check.
  if (amx_FindPublic(m.amx(), "sound", &idx) == AMX_ERR_NONE) {
    EXPECT_EQ(m.Run(idx, &ret), AMX_ERR_NONE) << c.name;
    EXPECT_EQ(ret, 42) << c.name;
  }
}

// Puts the body into f and adds what CheckRun and the cases need: the native print, the public
// sound that returns 42, and two data cells holding bad addresses, badptr far above the block and
// negptr below the data.
std::string Hostile(const std::string &body) {
  return Program("native print\npublic sound\n", body,
                 "sound:\n proc\n const.pri 42\n retn\n.data\nbadptr: cell 0x7FFFFFF0\nnegptr: cell -64\n");
}

// A bad stack or heap register may be caught when it is set, or only by the access that uses it.
// The sets for stack and heap therefore include AMX_ERR_MEMACCESS.
const std::set<int> kMem = {AMX_ERR_MEMACCESS};
const std::set<int> kStack = {AMX_ERR_STACKERR, AMX_ERR_STACKLOW, AMX_ERR_MEMACCESS};
const std::set<int> kHeap = {AMX_ERR_STACKERR, AMX_ERR_HEAPLOW, AMX_ERR_MEMACCESS};

}  // namespace

TEST(AmxImages, ComputedAddressesOutsideTheBlock) {
  // The addresses are computed at run time, so loading cannot catch them. Several cases test the
  // arithmetic: lidx scales the index by 4, so 0x10000000 becomes 0x40000000, and "lidx.b 6"
  // shifts 0x1000000 to the same value. For movs, 16 + 0xFFFFFFF0 wraps to 0 in 32 bits, so a
  // check of the end address alone would pass. The free gap between heap and stack lies inside the
  // block but is off limits as well.
  const RunCase cases[] = {
      {"load.i far", Hostile("const.pri 0x40000000\n load.i"), kMem},
      {"load.i negative (header and code)", Hostile("const.pri -4\n load.i"), kMem},
      {"load.i just past the block", Hostile("const.pri $stp-$dat\n load.i"), kMem},
      {"load.i straddling the block end", Hostile("const.pri $stp-$dat-2\n load.i"), kMem},
      {"load.i in the free gap", Hostile("lctrl 2\n add.c 64\n load.i"), kMem},
      {"lodb.i 4 past the block", Hostile("const.pri $stp-$dat-1\n lodb.i 4"), kMem},
      {"lodb.i 1 far", Hostile("const.pri 0x7FFFFFFF\n lodb.i 1"), kMem},
      {"stor.i far", Hostile("const.alt 0x40000000\n stor.i"), kMem},
      {"stor.i negative", Hostile("const.alt -0x10000\n stor.i"), kMem},
      {"strb.i 2 past the block", Hostile("const.alt $stp-$dat-1\n strb.i 2"), kMem},
      {"lidx far", Hostile("const.alt 0\n const.pri 0x10000000\n lidx"), kMem},
      {"lidx negative", Hostile("const.alt 0\n const.pri -1000\n lidx"), kMem},
      {"lidx.b far", Hostile("const.alt 0\n const.pri 0x1000000\n lidx.b 6"), kMem},
      {"inc.i far", Hostile("const.pri 0x40000000\n inc.i"), kMem},
      {"dec.i negative", Hostile("const.pri -8\n dec.i"), kMem},
      {"lref.pri through a bad pointer", Hostile("lref.pri badptr"), kMem},
      {"lref.alt through a negative pointer", Hostile("lref.alt negptr"), kMem},
      {"sref.pri through a bad pointer", Hostile("sref.pri badptr"), kMem},
      {"sref.s.pri through a bad frame cell", Hostile("push.c 0x7FFFFFF0\n sref.s.pri -4"), kMem},
      {"lref.s.alt through a bad frame cell", Hostile("push.c -64\n lref.s.alt -4"), kMem},
      {"load.s.pri far from the frame", Hostile("load.s.pri 0x40000000"), kMem, true},
      {"stor.s.pri far below the frame", Hostile("stor.s.pri -0x40000000"), kMem, true},
      {"zero.s past the block", Hostile("zero.s 0x100000"), kMem, true},
      {"inc.s past the block", Hostile("inc.s 0x100000"), kMem, true},
      {"push.s far", Hostile("push.s 0x40000000\n stack 4"), kMem, true},
      {"push3.s far", Hostile("push3.s 0 0 0x40000000\n stack 12"), kMem, true},
      {"load.s.both far", Hostile("load.s.both 0 0x40000000"), kMem, true},
      {"const.s far", Hostile("const.s 0x40000000 7"), kMem, true},
      {"movs from past the block", Hostile("const.pri $stp-$dat-8\n const.alt 0\n movs 64"), kMem},
      {"movs to past the block", Hostile("const.pri 0\n const.alt $stp-$dat-8\n movs 64"), kMem},
      {"movs huge", Hostile("const.pri 0\n const.alt 0\n movs 0x7FFFFFF0"), kMem, true},
      {"movs negative source", Hostile("const.pri -16\n const.alt 0\n movs 16"), kMem},
      {"movs wrapping length", Hostile("const.pri 16\n const.alt 0\n movs 0xFFFFFFF0"), kMem, true},
      {"cmps past the block", Hostile("const.pri $stp-$dat-4\n const.alt 0\n cmps 64"), kMem},
      {"fill past the block", Hostile("const.alt $stp-$dat-8\n const.pri 1\n fill 64"), kMem},
      {"fill huge", Hostile("const.alt 0\n const.pri 1\n fill 0x7FFFFFFC"), kMem, true},
      {"fill negative target", Hostile("const.alt -64\n const.pri 1\n fill 64"), kMem},
  };
  // Each case gets a Machine of its own inside CheckRun, so a fault cannot influence the next
  // case.
  for (const auto &c : cases) CheckRun(c);
}

TEST(AmxImages, ComputedJumpsOutsideTheCode) {
  // In f the frame holds the return address at offset 4 and the size of the arguments in bytes at
  // 8. "stor.s.pri 4" therefore forges where retn goes, and "stor.s.pri 8" how far it moves the
  // stack. Most cases accept any error, as the bad target can be noticed by the jump itself or by
  // what follows it.
  const RunCase cases[] = {
      {"call.pri far", Hostile("const.pri 0x100000\n call.pri"), {}},
      {"call.pri negative", Hostile("const.pri -8\n call.pri"), {}},
      {"call.pri into an operand", Hostile("const.pri 4\n call.pri"), {}},
      {"call.pri to the end of the code", Hostile("const.pri $dat-$cod\n call.pri"), {}},
      {"jump.pri far", Hostile("const.pri 0x7FFFFFFC\n jump.pri"), {}},
      {"jump.pri into an operand", Hostile("const.pri f+2\n jump.pri"), {}},
      {"jump.pri into the data", Hostile("const.pri $dat-$cod+4\n jump.pri"), {}},
      {"sctrl 6 far", Hostile("const.pri 0x40000000\n sctrl 6"), {}},
      {"sctrl 6 negative", Hostile("const.pri -4\n sctrl 6"), {}},
      {"sctrl 6 into an operand", Hostile("const.pri 4\n sctrl 6"), {}},
      {"retn to a forged address", Hostile("const.pri 0x100000\n stor.s.pri 4\n retn"), {}},
      {"retn to a negative address", Hostile("const.pri -8\n stor.s.pri 4\n retn"), {}},
      {"retn into an operand", Hostile("const.pri 4\n stor.s.pri 4\n retn"), {}},
      {"ret to a forged address", Hostile("const.pri 0x100000\n stor.s.pri 4\n ret"), {}},
      {"retn with a huge argument count", Hostile("const.pri 0x7FFFFFF0\n stor.s.pri 8\n retn"), kStack},
      {"retn with a negative argument count", Hostile("const.pri -0x100000\n stor.s.pri 8\n retn"), {}},
  };
  for (const auto &c : cases) CheckRun(c);
}

TEST(AmxImages, StackAndHeapRegistersOutsideTheBlock) {
  // sctrl writes a register directly: 2 is the heap, 4 the stack, 5 the frame and 6 the code
  // address. Most cases follow it with an instruction that uses the new value, so a machine that
  // accepts the register must still stop at the access. The endless loops at the end move the
  // stack a little each time and have to hit a limit before the budget runs out; "call f" inside f
  // does so by saving a return address and a frame at every level.
  const RunCase cases[] = {
      {"sctrl 4 far, then push", Hostile("const.pri 0x40000000\n sctrl 4\n push.c 1"), kStack},
      {"sctrl 4 negative, then push", Hostile("const.pri -0x1000\n sctrl 4\n push.c 1"), kStack},
      {"sctrl 4 to the block end, then pop", Hostile("const.pri $stp-$dat\n sctrl 4\n pop.pri"), kStack},
      {"sctrl 4 into the heap, then push", Hostile("const.pri 0\n sctrl 4\n push.c 1"), kStack},
      {"sctrl 4 far, then swap.pri", Hostile("const.pri 0x40000000\n sctrl 4\n swap.pri"), kStack},
      {"sctrl 4 far, then call", Hostile("const.pri 0x40000000\n sctrl 4\n call f"), kStack},
      {"sctrl 4 far, then sysreq", Hostile("const.pri 0x40000000\n sctrl 4\n push.c 0\n sysreq.c print\n stack 4"), kStack},
      {"sctrl 2 far, then heap", Hostile("const.pri 0x40000000\n sctrl 2\n heap 4\n stor.i"), kHeap},
      {"sctrl 2 negative, then heap", Hostile("const.pri -0x1000\n sctrl 2\n heap 4\n stor.i"), kHeap},
      {"sctrl 2 above the stack", Hostile("lctrl 4\n add.c 16\n sctrl 2\n push.c 1\n heap 4"), kHeap},
      {"sctrl 5 far, then load.s", Hostile("const.pri 0x40000000\n sctrl 5\n load.s.pri 0"), kMem},
      {"sctrl 5 negative, then stor.s", Hostile("const.pri -0x1000\n sctrl 5\n stor.s.pri 0"), kMem},
      {"sctrl 5 far, then push.adr and stor.i", Hostile("const.pri 0x40000000\n sctrl 5\n push.adr 0\n pop.alt\n stor.i"), kMem},
      {"stack huge", Hostile("stack 0x7FFFFFF0"), kStack, true},
      {"stack huge negative", Hostile("stack -0x7FFFFFF0"), kStack, true},
      {"heap huge", Hostile("heap 0x7FFFFFF0"), kHeap, true},
      {"heap huge negative", Hostile("heap -0x7FFFFFF0"), kHeap, true},
      {"push.r huge", Hostile("const.pri 1\n push.r 0x7FFFFFF0"), kStack, true},
      {"endless push", Hostile("l: push.c 1\n jump l"), kStack},
      {"endless push5", Hostile("l: push5.c 1 2 3 4 5\n jump l"), kStack},
      {"endless pop", Hostile("l: pop.pri\n jump l"), kStack},
      {"endless recursion", Hostile("call f"), kStack},
  };
  for (const auto &c : cases) CheckRun(c);
}

TEST(AmxImages, NativeIndexFromRegister) {
  // print is the only native, so index 1 is the first invalid one. The index is in a register,
  // which leaves the check to the run, unlike the sysreq.c cases that are refused at load. "push.c
  // 0" passes an empty argument list and "stack 4" would remove it again.
  const RunCase cases[] = {
      {"sysreq.pri beyond the natives", Program("native print\npublic sound\n", "push.c 0\n const.pri 1\n sysreq.pri\n stack 4", "sound:\n proc\n const.pri 42\n retn\n"), {}},
      {"sysreq.pri negative", Program("native print\npublic sound\n", "push.c 0\n const.pri -1\n sysreq.pri\n stack 4", "sound:\n proc\n const.pri 42\n retn\n"), {}},
      {"sysreq.pri far", Program("native print\npublic sound\n", "push.c 0\n const.pri 0x7FFFFFFF\n sysreq.pri\n stack 4", "sound:\n proc\n const.pri 42\n retn\n"), {}},
  };
  for (const auto &c : cases) CheckRun(c);
}

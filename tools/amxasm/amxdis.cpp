// The disassembler trusts nothing in the image: every offset is checked against
// the file length before it is read, and what cannot be shown is reported.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <map>

#include "amx/amx_opcodes.h"
#include "tools/amxasm/amxasm.h"

namespace vurk::amxasm {
namespace {

// Turns an image in memory into a text listing and a list of problems. The entry point at the end
// wraps the bytes in a Dis object, whose run() reads the header, then the tables, then code and
// data, then whatever follows the declared size. That order matters: the header sets the offsets
// and layout_ok_ that later stages test, and the tables supply the publics and the native count
// that the code listing consults. Code is walked twice, first to mark instruction starts, then to
// print lines and check targets against those marks. Faults go through problem(), which also
// writes them into the listing.
struct OpDesc {
  const char *mnem;
  // Number of operand cells; a negative count marks an opcode whose length length_at() works out
  // from the cell after it.
  int operands;
};

// The opcode itself is the index and the macro drops num, so AMX_OPCODE_LIST must run upward from
// 0 without gaps.
const OpDesc *op_desc(uint32_t op) {
  static const OpDesc table[] = {
#define AMXDIS_OP(num, name, mnem, ops) {mnem, ops},
      AMX_OPCODE_LIST(AMXDIS_OP)
#undef AMXDIS_OP
  };
  // 0 and the run-time-only 158/159 have names but are never valid in an image.
  if (op == 0 || op >= OP_SYSREQ_D) return nullptr;
  return &table[op];
}

// Opcodes whose first operand is a target counted from the start of the code. OP_JREL is left out
// because its operand is relative, and the range test takes in every number from OP_JZER to
// OP_JSGEQ.
bool is_branch(uint32_t op) {
  return op == OP_CALL || op == OP_JUMP || (op >= OP_JZER && op <= OP_JSGEQ) ||
         op == OP_SWITCH;
}

std::string fmt(const char *f, ...) __attribute__((format(printf, 1, 2)));
// Cuts the text at 511 characters, since the buffer also holds the terminator.
std::string fmt(const char *f, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, f);
  vsnprintf(buf, sizeof buf, f, ap);
  va_end(ap);
  return buf;
}

class Dis {
 public:
  // Keeps the pointer without copying, so the caller's bytes must outlive run().
  Dis(const uint8_t *p, size_t n) : p_(p), n_(n) {}

  // Meant for one call per object: the result is moved out, and members such as cells_ are
  // appended to without being cleared first.
  DisResult run() {
    // The last header field is the sixth offset, at 32 + 4 * 5 = 52, and ends at byte 56. Past
    // this test, header() can read its fixed positions without further checks.
    if (n_ < 56) {
      problem(fmt("the file has %zu bytes, fewer than the 56-byte header", n_));
      return std::move(r_);
    }
    header();
    tables();
    code_and_data();
    trailer();
    if (r_.problems.empty()) out("no problems found\n");
    else out(fmt("%zu problem(s) found\n", r_.problems.size()));
    return std::move(r_);
  }

 private:
  const uint8_t *p_;
  size_t n_;
  DisResult r_;

  // Header values, 64-bit so that arithmetic on hostile values cannot wrap.
  int64_t size_ = 0, cod_ = 0, dat_ = 0, hea_ = 0, stp_ = 0, cip_ = 0;
  int64_t off_[6] = {};  // publics, natives, libraries, pubvars, tags, nametable
  // namemax_ stays -1 until the name table's length field has been read.
  int flags_ = 0, defsize_ = 0, namemax_ = -1;
  // Cleared when the sections are out of order or cod lies past the file; tables() and
  // load_cells() then give up, because their sizes come from differences between offsets.
  bool layout_ok_ = true;
  size_t natives_count_ = 0;
  std::multimap<int64_t, std::string> publics_;  // address -> name
  std::vector<uint32_t> cells_;                           // decoded code and data
  std::vector<uint8_t> starts_;    // per code cell: 1 = an instruction begins here
  std::vector<uint8_t> casetbls_;  // per code cell: 1 = a case table begins here

  // Tells whether a byte address counted from cod is cell-aligned, inside the map and marked
  // there. Address 8 looks at entry 2; address 6 or a negative one is simply false.
  static bool at(const std::vector<uint8_t> &map, int64_t addr) {
    return addr >= 0 && addr % 4 == 0 && addr / 4 < static_cast<int64_t>(map.size()) &&
           map[static_cast<size_t>(addr / 4)];
  }

  // While set, problem() only records, so that a "!!" line does not split a code line that is
  // still being written.
  bool defer_ = false;
  size_t listed_ = 0;  // problems already in the listing

  void out(const char *s) { r_.listing += s; }
  void out(const std::string &s) { r_.listing += s; }
  // The format indices are 2 and 3 because the implicit this counts as argument 1.
  void outf(const char *f, ...) __attribute__((format(printf, 2, 3))) {
    char buf[512];
    va_list ap;
    va_start(ap, f);
    int n = vsnprintf(buf, sizeof buf, f, ap);
    va_end(ap);
    // vsnprintf returns the length it wanted, not what it stored, so a cut line must be capped at
    // the 511 characters really in buf.
    if (n > 0) r_.listing.append(buf, std::min<size_t>(static_cast<size_t>(n), sizeof buf - 1));
  }
  void problem(std::string s) {
    r_.problems.push_back(std::move(s));
    if (!defer_) flush();
  }
  // Ends deferral and lists whatever has not been shown yet; listed_ keeps a problem from
  // appearing twice.
  void flush() {
    defer_ = false;
    for (; listed_ < r_.problems.size(); ++listed_) {
      out("!! ");
      out(r_.problems[listed_]);
      out("\n");
    }
  }

  // Builds the value from little-endian bytes whatever the host's order or alignment. It does no
  // bounds check: the caller must know that at + 4 is within n_.
  uint32_t u32(size_t at) const {
    return uint32_t(p_[at]) | uint32_t(p_[at + 1]) << 8 | uint32_t(p_[at + 2]) << 16 |
           uint32_t(p_[at + 3]) << 24;
  }
  int32_t s32(size_t at) const { return static_cast<int32_t>(u32(at)); }
  uint16_t u16(size_t at) const { return static_cast<uint16_t>(p_[at] | p_[at + 1] << 8); }

  void header() {
    size_ = s32(0);
    const unsigned magic = u16(4);
    const int fv = p_[6], av = p_[7];
    flags_ = static_cast<int16_t>(u16(8));
    defsize_ = static_cast<int16_t>(u16(10));
    cod_ = s32(12);
    dat_ = s32(16);
    hea_ = s32(20);
    stp_ = s32(24);
    cip_ = s32(28);
    for (int i = 0; i < 6; ++i) off_[i] = s32(32 + 4 * i);

    out("header\n");
    out(fmt("  size         %lld\n", (long long)size_));
    out(fmt("  magic        0x%04X\n", magic));
    out(fmt("  versions     file %d, amx %d\n", fv, av));
    std::string fl;
    if (flags_ & 0x02) fl += " debug";
    if (flags_ & 0x04) fl += " compact";
    if (flags_ & 0x08) fl += " sleep";
    if (flags_ & 0x10) fl += " nochecks";
    out(fmt("  flags        0x%04X%s\n", flags_ & 0xFFFF, fl.c_str()));
    out(fmt("  defsize      %d\n", defsize_));
    out(fmt("  cod 0x%llX  dat 0x%llX  hea 0x%llX  stp 0x%llX\n", (long long)cod_,
            (long long)dat_, (long long)hea_, (long long)stp_));
    out(fmt("  cip          %lld\n", (long long)cip_));
    static const char *const names[] = {"publics", "natives", "libraries",
                                        "pubvars", "tags",    "nametable"};
    for (int i = 0; i < 6; ++i) out(fmt("  %-12s 0x%llX\n", names[i], (long long)off_[i]));

    if (magic != 0xF1E0) problem(fmt("magic 0x%04X is not 0xF1E0 (32-bit cells)", magic));
    if (fv < 7 || fv > 9) problem(fmt("file version %d is outside 7 to 9", fv));
    if (av < 6 || av > 9) problem(fmt("amx version %d is outside 6 to 9", av));
    if (defsize_ != 8) problem(fmt("defsize %d is not the 8-byte name-table record", defsize_));
    if (size_ < 56) problem(fmt("size %lld is smaller than the header", (long long)size_));
    if (size_ > static_cast<int64_t>(n_))
      problem(fmt("size %lld exceeds the %zu bytes of the file", (long long)size_, n_));
    if (size_ > stp_) problem(fmt("size %lld exceeds stp %lld", (long long)size_, (long long)stp_));

    // The sections must follow each other in this order.
    const int64_t chain[] = {56,      off_[0], off_[1], off_[2], off_[3], off_[4],
                             off_[5], cod_,    dat_,    hea_,    stp_};
    static const char *const chain_names[] = {"header end", "publics", "natives", "libraries",
                                              "pubvars",    "tags",    "nametable", "cod",
                                              "dat",        "hea",     "stp"};
    // Equal neighbours pass, since an empty section has the same offset as the next one. With
    // publics at 0x48 and natives at 0x40, natives is reported as lying before publics.
    for (int i = 1; i < 11; ++i) {
      if (chain[i] < chain[i - 1]) {
        problem(fmt("%s 0x%llX lies before %s 0x%llX", chain_names[i], (long long)chain[i],
                    chain_names[i - 1], (long long)chain[i - 1]));
        layout_ok_ = false;
      }
    }
    if (off_[5] + 2 > cod_) {
      problem("the name table has no room for its length field before cod");
      layout_ok_ = false;
    }
    // Misalignment is reported but leaves layout_ok_ alone, so the listing goes on and later
    // divisions by 4 round down.
    for (int64_t v : {cod_, dat_, hea_, stp_})
      if (v % 4 != 0) problem(fmt("section offset 0x%llX is not cell-aligned", (long long)v));
    // A plain image stores its cells as they are up to hea; a compact one may be shorter, so the
    // test does not apply to it.
    if (!(flags_ & 0x04) && size_ < hea_)
      problem(fmt("plain image: size %lld ends before hea %lld", (long long)size_,
                  (long long)hea_));
    if (cod_ > static_cast<int64_t>(n_)) {
      problem("cod lies beyond the end of the file");
      layout_ok_ = false;
    }
  }

  // A NUL-terminated name at image offset `at`, inside the name table.
  bool name_at(int64_t at, std::string &name) {
    // Names start after the 16-bit length field at the head of the name table.
    const int64_t lo = off_[5] + 2;
    const int64_t hi = std::min<int64_t>(cod_, static_cast<int64_t>(n_));
    if (at < lo || at >= hi) return false;
    name.clear();
    for (int64_t i = at; i < hi; ++i) {
      if (p_[i] == 0) return true;
      name.push_back(static_cast<char>(p_[i]));
    }
    // No NUL came before the end of the table. The name now holds partial text, which tables()
    // replaces with "?".
    return false;
  }

  void tables() {
    if (!layout_ok_) {
      out("tables not listed: the header offsets are out of order\n");
      return;
    }
    if (off_[5] + 2 <= static_cast<int64_t>(n_)) {
      namemax_ = u16(static_cast<size_t>(off_[5]));
      out(fmt("name table: maximum name length %d\n", namemax_));
      if (namemax_ > 31) problem(fmt("maximum name length %d exceeds 31", namemax_));
    }
    if (defsize_ != 8) {
      out("tables not listed: unknown record size\n");
      return;
    }
    static const char *const names[] = {"publics", "natives", "libraries", "pubvars", "tags"};
    for (int t = 0; t < 5; ++t) {
      // A table has no count of its own; it ends where the next begins. Offsets 0x38 and 0x50 give
      // 24 bytes, so 3 records; a leftover part of a record is reported and not listed.
      const int64_t span = off_[t + 1] - off_[t];
      if (span % 8 != 0) problem(fmt("%s table of %lld bytes is not whole records", names[t],
                                     (long long)span));
      const int64_t count = span / 8;
      out(fmt("%s (%lld)\n", names[t], (long long)count));
      if (t == 1) natives_count_ = static_cast<size_t>(count);
      for (int64_t i = 0; i < count; ++i) {
        const int64_t rec = off_[t] + 8 * i;
        if (rec + 8 > static_cast<int64_t>(n_)) {
          problem(fmt("%s record %lld lies beyond the end of the file", names[t], (long long)i));
          break;
        }
        const int32_t value = s32(static_cast<size_t>(rec));
        const uint32_t nameofs = u32(static_cast<size_t>(rec) + 4);
        std::string name;
        if (!name_at(nameofs, name)) {
          problem(fmt("%s record %lld: name offset 0x%X is not a terminated name in the name table",
                      names[t], (long long)i, nameofs));
          name.assign(1, '?');
        } else if (namemax_ >= 0 && static_cast<int>(name.size()) > std::min(namemax_, 31)) {
          problem(fmt("%s record %lld: name of %zu characters is too long", names[t],
                      (long long)i, name.size()));
        }
        out(fmt("  %3lld  0x%08X  %s\n", (long long)i, static_cast<uint32_t>(value),
                name.c_str()));
        // Several publics may share one address, hence the multimap; the code listing prints each
        // as a label.
        if (t == 0) publics_.emplace(value, name);
        if (t == 3 && (value < 0 || value >= hea_ - dat_))
          problem(fmt("public variable %s at 0x%X lies outside the data", name.c_str(),
                      static_cast<uint32_t>(value)));
      }
    }
  }

  // Fills cells_ with the code and data as the machine would see them.
  bool load_cells() {
    // False means nothing could be located. A stream that is merely cut short still returns true,
    // so the cells decoded so far get listed.
    if (!layout_ok_ || cod_ > static_cast<int64_t>(n_)) return false;
    const int64_t want = (hea_ - cod_) / 4;
    if (flags_ & 0x04) {
      // The declared size limits the stream, but max keeps the end from falling before cod and min
      // keeps it inside the file.
      const int64_t end = std::min<int64_t>(std::max<int64_t>(size_, cod_), static_cast<int64_t>(n_));
      int64_t i = cod_;
      while (i < end && static_cast<int64_t>(cells_.size()) < want) {
        uint32_t v = 0;
        const uint8_t first = p_[i];
        int bytes = 0;
        uint8_t b;
        do {
          if (i >= end) {
            problem("the compact stream breaks off inside a cell");
            return true;
          }
          b = p_[i++];
          // Each byte carries 7 bits, highest group first, and its top bit says another follows:
          // 0x81 0x00 gives 1, then 1 << 7 | 0 = 128.
          v = (v << 7) | (b & 0x7F);
          ++bytes;
        } while (b & 0x80);
        // Bit 0x40 of the first byte is the sign. A lone 0x7F gives 127, and filling the bits from
        // 7 up makes it -1. Five bytes already cover 32 bits, and shifting by 35 would be
        // undefined.
        if ((first & 0x40) && bytes * 7 < 32) v |= ~uint32_t{0} << (bytes * 7);
        cells_.push_back(v);
      }
      if (static_cast<int64_t>(cells_.size()) < want)
        problem(fmt("the compact stream holds %zu cells, code and data need %lld", cells_.size(),
                    (long long)want));
      if (i < end)
        problem(fmt("the compact stream has %lld bytes left after the %lld cells up to hea",
                    (long long)(end - i), (long long)want));
    } else {
      const int64_t end = std::min<int64_t>(hea_, static_cast<int64_t>(n_));
      for (int64_t i = cod_; i + 4 <= end; i += 4) cells_.push_back(u32(static_cast<size_t>(i)));
      if (hea_ > static_cast<int64_t>(n_))
        problem("code and data run past the end of the file");
    }
    return true;
  }

  // Cells of one instruction at cell index i, or 0 when it runs past the code.
  int64_t length_at(size_t i, size_t code_cells, uint32_t op) {
    const OpDesc *d = op_desc(op);
    // An unknown opcode counts as one cell, so both passes resume at the next cell and stay in
    // step.
    if (!d) return 1;
    if (d->operands >= 0) return 1 + d->operands;
    if (i + 1 >= code_cells) return 0;
    // Opcode, count and default target, then a value and target per case: 2 cases take 7 cells.
    // Widening to 64 bits first keeps a huge count from wrapping to a small length.
    if (op == OP_CASETBL) return 3 + 2 * static_cast<int64_t>(cells_[i + 1]);
    // Bytes are rounded up to whole cells: a length of 5 gives 2 + (5 + 3) / 4 = 4 cells.
    return 2 + (static_cast<int64_t>(cells_[i + 1]) + 3) / 4;  // FILE, SYMBOL: byte length
  }

  // Appends a target's fault to the listing line being built.
  void check_target(int64_t addr, int64_t tgt, int64_t code_bytes, const char *what) {
    if (tgt < 0 || tgt >= code_bytes) {
      problem(fmt("0x%llX: %s target 0x%llX lies outside the code", (long long)addr, what,
                  (long long)tgt));
      out(" <outside code>");
    } else if (!at(starts_, tgt)) {
      problem(fmt("0x%llX: %s target 0x%llX is inside an instruction", (long long)addr, what,
                  (long long)tgt));
      out(" <mid-instruction>");
    }
  }

  void code_and_data() {
    if (!load_cells()) {
      out("code not listed\n");
      return;
    }
    // Fewer cells than the header promises may have been loaded, so the smaller count bounds both
    // passes.
    const size_t code_cells = std::min<size_t>(cells_.size(), static_cast<size_t>((dat_ - cod_) / 4));
    const int64_t code_bytes = (dat_ - cod_) / 4 * 4;

    // First pass: instruction boundaries.
    starts_.assign(code_cells, 0);
    casetbls_.assign(code_cells, 0);
    for (size_t i = 0; i < code_cells;) {
      starts_[i] = 1;
      if (cells_[i] == OP_CASETBL) casetbls_[i] = 1;
      int64_t len = length_at(i, code_cells, cells_[i]);
      // The instruction that overruns keeps its start mark; the second pass stops at the same
      // place and reports it.
      if (len <= 0 || static_cast<int64_t>(i) + len > static_cast<int64_t>(code_cells)) break;
      i += static_cast<size_t>(len);
    }

    outf("code (%lld bytes)\n", (long long)code_bytes);
    for (size_t i = 0; i < code_cells;) {
      const int64_t addr = static_cast<int64_t>(i) * 4;
      for (auto [it, end] = publics_.equal_range(addr); it != end; ++it)
        outf("%s:\n", it->second.c_str());
      if (cip_ == addr) out("main:\n");
      const uint32_t op = cells_[i];
      const OpDesc *d = op_desc(op);
      if (!d) {
        problem(fmt("0x%llX: invalid opcode %u", (long long)addr, op));
        outf("%06llX  cell 0x%08X\n", (long long)addr, op);
        ++i;
        continue;
      }
      const int64_t len = length_at(i, code_cells, op);
      if (len <= 0 || static_cast<int64_t>(i) + len > static_cast<int64_t>(code_cells)) {
        problem(fmt("0x%llX: %s runs past the end of the code", (long long)addr, d->mnem));
        outf("%06llX  %s ...\n", (long long)addr, d->mnem);
        break;
      }
      // Problems found while the line is built are listed after it.
      defer_ = true;
      outf("%06llX  %s", (long long)addr, d->mnem);
      if (op == OP_CASETBL) {
        const uint32_t count = cells_[i + 1];
        outf(" %u default 0x%X", count, cells_[i + 2]);
        check_target(addr, static_cast<int32_t>(cells_[i + 2]), code_bytes, "case");
        // The length check above already covers all count pairs, so these reads stay within the
        // code cells.
        for (uint32_t k = 0; k < count; ++k) {
          const uint32_t v = cells_[i + 3 + 2 * k], t = cells_[i + 4 + 2 * k];
          outf("\n          case %d -> 0x%X", static_cast<int32_t>(v), t);
          check_target(addr, static_cast<int32_t>(t), code_bytes, "case");
        }
      } else {
        for (int64_t k = 1; k < len; ++k) outf(" %d", static_cast<int32_t>(cells_[i + k]));
        const int32_t arg = len > 1 ? static_cast<int32_t>(cells_[i + 1]) : 0;
        if (is_branch(op)) {
          outf(" ; -> 0x%X", static_cast<uint32_t>(arg));
          check_target(addr, arg, code_bytes, d->mnem);
          // Only a target that starts an instruction is tested here, since check_target() has
          // already reported the others.
          if (op == OP_SWITCH && at(starts_, arg) && !at(casetbls_, arg)) {
            problem(fmt("0x%llX: switch target 0x%X is not a case table", (long long)addr, arg));
            out(" <not a casetbl>");
          }
        } else if (op == OP_JREL) {
          // The offset counts from the end of this two-cell instruction: at 0x10 with operand 4
          // the target is 0x10 + 8 + 4 = 0x1C.
          const int64_t tgt = addr + 8 + arg;
          outf(" ; -> 0x%llX", (long long)tgt);
          check_target(addr, tgt, code_bytes, "jrel");
        } else if (op == OP_SYSREQ_C || op == OP_SYSREQ_N) {
          if (arg < 0 || static_cast<size_t>(arg) >= natives_count_) {
            problem(fmt("0x%llX: native index %d beyond the %zu natives", (long long)addr, arg,
                        natives_count_));
            out(" <no such native>");
          }
        }
      }
      out("\n");
      flush();
      i += static_cast<size_t>(len);
    }
    // A cip of -1 is accepted as having no main entry.
    if (cip_ != -1 && !at(starts_, cip_))
      problem(fmt("main entry 0x%llX is not an instruction in the code", (long long)cip_));
    for (auto &[a, name] : publics_)
      if (!at(starts_, a))
        problem(fmt("public %s at 0x%llX is not an instruction in the code", name.c_str(),
                    (long long)a));

    outf("data (%lld bytes)\n", (long long)(hea_ - dat_));
    for (size_t i = code_cells; i < cells_.size(); i += 4) {
      char text[5] = "    ";
      outf("%06zX ", (i - code_cells) * 4);
      for (size_t k = i; k < i + 4 && k < cells_.size(); ++k) {
        const uint32_t c = cells_[k];
        outf(" %08X", c);
        // The whole cell must be a printable character, so text shows up when stored one character
        // per cell; packed characters mostly appear as dots.
        text[k - i] = (c >= 32 && c < 127) ? static_cast<char>(c) : '.';
      }
      outf("  %s\n", text);
    }
  }

  void trailer() {
    // Only bytes beyond the declared size count as a trailing block; a size below the header
    // length cannot mark where one starts.
    if (size_ < 56 || size_ >= static_cast<int64_t>(n_)) {
      if (flags_ & 0x02) out("debug flag set, but nothing follows size\n");
      return;
    }
    const size_t at = static_cast<size_t>(size_);
    out(fmt("trailing block: %zu bytes at offset 0x%zX\n", n_ - at, at));
    if (n_ - at >= 8)
      out(fmt("  declared size %d, magic 0x%04X, versions %d/%d\n", s32(at), u16(at + 4),
              p_[at + 6], p_[at + 7]));
  }
};

}  // namespace

// Below 56 bytes run() returns before touching data, so a null pointer with size 0 is fine.
DisResult disassemble(const uint8_t *data, size_t size) { return Dis(data, size).run(); }

}  // namespace vurk::amxasm

// Two passes: the first lays out every cell (sizes never depend on values), the
// second evaluates operands once all labels are known.
#include "tools/amxasm/amxasm.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <stdexcept>

#include "amx/amx_opcodes.h"

namespace vurk::amxasm {

// Turns assembler text into an AMX image held in a byte vector, or into an error message with its
// line. assemble() hands the text to a new Assembler, whose parse() records labels and appends
// Slots to the code or data section, and whose build() fixes the offsets, evaluates the stored
// expressions and writes name tables, cells, header, debug block and patches in that order.
// Problems are thrown as Error and turned into a failed AsmResult by run(). The Assembler's
// members are not reset between runs, so a second text needs a new object.
std::string AsmResult::message() const {
  if (line > 0) return "line " + std::to_string(line) + ": " + error;
  return error;
}

// Writes the value in groups of 7 bits, highest group first, with bit 7 set on each byte except
// the last. It uses the fewest groups whose signed range holds the value, so bit 6 of the first
// byte carries the sign. For example 63 becomes 3F, -1 becomes 7F, and 64 needs two bytes, 80 40,
// because 40 alone would read as negative.
void compact_encode(int32_t value, std::vector<uint8_t> &out) {
  const int64_t v = value;
  int groups = 1;
  // Five groups are 35 bits, enough for any 32-bit value, so no range test is needed once that
  // count is reached.
  while (groups < 5) {
    const int64_t lo = -(int64_t{1} << (7 * groups - 1));
    const int64_t hi = (int64_t{1} << (7 * groups - 1)) - 1;
    if (v >= lo && v <= hi) break;
    ++groups;
  }
  for (int g = groups - 1; g >= 0; --g) {
    uint8_t b = static_cast<uint8_t>((v >> (7 * g)) & 0x7F);
    if (g != 0) b |= 0x80;
    out.push_back(b);
  }
}

namespace {

// A negative operand count means that statement() does not check how many operands are given.
struct OpInfo {
  int number;
  int operands;
};

// Built once, on first use. statement() lowercases the word before the lookup, so a mnemonic
// spelled with capitals in the list would not be found.
const std::map<std::string, OpInfo> &opcode_table() {
  static const std::map<std::string, OpInfo> table = [] {
    std::map<std::string, OpInfo> t;
#define AMXASM_OP(num, name, mnem, ops) t[mnem] = OpInfo{num, ops};
    AMX_OPCODE_LIST(AMXASM_OP)
#undef AMXASM_OP
    return t;
  }();
  return table;
}

struct Error : std::runtime_error {
  int line;
  Error(int l, const std::string &m) : std::runtime_error(m), line(l) {}
};

// A cell whose value is either known in the first pass or an expression.
struct Slot {
  // Used when expr is empty. Otherwise build() evaluates expr and needs line to report an error
  // that long after parsing.
  int64_t value = 0;
  std::string expr;
  int line = 0;
};

// A row of one of the five name tables. build() fills in value from expr once the labels are
// known.
struct Entry {
  std::string name;
  std::string expr;  // empty: value 0
  int line = 0;
  uint32_t value = 0;
};

// Offset and value stay as text because they may use labels and $fields, which are settled only in
// build().
struct Patch {
  std::string offset, value;
  int width = 4;
  int line = 0;
};

// The names '.header' accepts. Each needs a computed value in fields_ and a place in the header
// that build() writes.
const char *const kFields[] = {"size",   "magic",  "file_version", "amx_version", "flags",
                               "defsize", "cod",   "dat",          "hea",         "stp",
                               "cip",    "publics", "natives",     "libraries",   "pubvars",
                               "tags",   "nametable"};

std::string lower(std::string s) {
  // The cast matters: std::tolower is undefined for a negative char other than EOF.
  for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Digits and '.' are not allowed first, so term() can tell a number from a name by its first
// character.
bool ident_start(char c) {
  return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == '@';
}
bool ident_char(char c) {
  return ident_start(c) || std::isdigit(static_cast<unsigned char>(c)) || c == '.';
}

// Decodes one escape sequence starting after the backslash; advances i.
int decode_escape(const std::string &s, size_t &i, int line) {
  if (i >= s.size()) throw Error(line, "unterminated escape sequence");
  char c = s[i++];
  switch (c) {
    case 'n': return '\n';
    case 't': return '\t';
    case 'r': return '\r';
    case '0': return 0;
    case '\\': return '\\';
    case '\'': return '\'';
    case '"': return '"';
    case 'x': {
      int v = 0, digits = 0;
      // At most two digits are taken, so \x41B is the character 0x41 followed by an ordinary B.
      while (i < s.size() && digits < 2 && std::isxdigit(static_cast<unsigned char>(s[i]))) {
        v = v * 16 + (std::isdigit(static_cast<unsigned char>(s[i])) ? s[i] - '0'
                                                                     : std::tolower(s[i]) - 'a' + 10);
        ++i;
        ++digits;
      }
      if (digits == 0) throw Error(line, "\\x needs hexadecimal digits");
      return v;
    }
    default: throw Error(line, std::string("unknown escape \\") + c);
  }
}

// Body of a quoted token (with its quotes) to its characters.
std::string unquote(const std::string &tok, int line) {
  std::string out;
  for (size_t i = 1; i + 1 < tok.size();) {
    if (tok[i] == '\\') {
      ++i;
      out.push_back(static_cast<char>(decode_escape(tok, i, line)));
    } else {
      out.push_back(tok[i++]);
    }
  }
  return out;
}

// Splits a line (comment already removed) into tokens; quoted tokens keep their quotes.
std::vector<std::string> tokenize(const std::string &s, int line) {
  std::vector<std::string> toks;
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    // Commas count as blanks, so "a,,b" gives two tokens and no empty operand.
    if (std::isspace(static_cast<unsigned char>(c)) || c == ',') {
      ++i;
      continue;
    }
    // Blanks split expressions as well: label+4 is one operand, while label + 4 becomes three.
    size_t start = i;
    // A token runs to the next separator; quotes inside it (a character
    // literal in an expression, a string) are kept whole.
    while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i])) && s[i] != ',') {
      if (s[i] == '"' || s[i] == '\'') {
        char q = s[i++];
        while (i < s.size() && s[i] != q) {
          // Steps over the character after a backslash so that an escaped quote does not end the
          // literal. This can move i past the end, which the next check reports as unterminated.
          if (s[i] == '\\') ++i;
          ++i;
        }
        if (i >= s.size()) throw Error(line, "unterminated quote");
        ++i;
      } else {
        ++i;
      }
    }
    toks.push_back(s.substr(start, i - start));
  }
  return toks;
}

// Removes a trailing comment, respecting quotes.
std::string strip_comment(const std::string &s) {
  // Holds the quote character that is open, or 0 outside quotes, so a ';' or '//' inside a literal
  // does not start a comment.
  char q = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (q) {
      if (c == '\\') ++i;
      else if (c == q) q = 0;
    } else if (c == '"' || c == '\'') {
      q = c;
    } else if (c == ';' || (c == '/' && i + 1 < s.size() && s[i + 1] == '/')) {
      return s.substr(0, i);
    }
  }
  return s;
}

class Assembler {
 public:
  AsmResult run(std::string_view text) {
    AsmResult r;
    try {
      parse(text);
      build(r.image);
      r.ok = true;
    } catch (const Error &e) {
      r.ok = false;
      r.line = e.line;
      r.error = e.what();
      // Drops whatever build() had already written, so a failed result carries no partial image.
      r.image.clear();
    }
    return r;
  }

 private:
  // One Slot per cell. An index times 4 is the byte offset within the section, which is what
  // labels store.
  std::vector<Slot> code_, data_;
  bool in_data_ = false;
  std::map<std::string, int64_t> labels_;
  std::vector<Entry> publics_, natives_, libraries_, pubvars_, tags_;
  std::map<std::string, std::pair<std::string, int>> header_;  // field -> (expr, line)
  std::vector<Patch> patches_;
  std::string main_expr_;
  int main_line_ = 0;
  int64_t stack_cells_ = 4096;
  bool compact_ = false;
  bool debug_ = false;
  std::vector<Slot> debug_bytes_;
  int64_t namemax_ = 31;
  // Set when an opcode from the macro group is used; it raises both version fields from 8 to 9.
  bool macro_ops_ = false;
  std::map<std::string, int64_t> fields_;  // computed header values, before overrides

  std::vector<Slot> &section() { return in_data_ ? data_ : code_; }

  void add_known(int64_t v, int line) { section().push_back(Slot{v, {}, line}); }
  void add_expr(const std::string &e, int line) { section().push_back(Slot{0, e, line}); }

  static std::string name_token(const std::string &t, int line) {
    if (!t.empty() && t[0] == '"') return unquote(t, line);
    return t;
  }

  void parse(std::string_view text) {
    int line = 0;
    size_t pos = 0;
    // The <= gives an empty text one pass. A text that ends in a newline gets a last, empty
    // statement, which does nothing.
    while (pos <= text.size()) {
      size_t nl = text.find('\n', pos);
      if (nl == std::string_view::npos) nl = text.size();
      std::string raw(text.substr(pos, nl - pos));
      pos = nl + 1;
      ++line;
      if (!raw.empty() && raw.back() == '\r') raw.pop_back();
      statement(strip_comment(raw), line);
      if (nl == text.size()) break;
    }
  }

  void define_label(const std::string &name, int line) {
    if (labels_.count(name)) throw Error(line, "label '" + name + "' defined twice");
    // The offset counts bytes from the start of the current section, not of the image: a label
    // before the third data cell is 8. Code and data labels share one set of names.
    labels_[name] = static_cast<int64_t>(section().size()) * 4;
  }

  void statement(const std::string &s, int line) {
    std::vector<std::string> toks = tokenize(s, line);
    size_t k = 0;
    // Leading labels: "name:".
    while (k < toks.size() && toks[k].size() > 1 && toks[k].back() == ':' &&
           ident_start(toks[k][0])) {
      std::string name = toks[k].substr(0, toks[k].size() - 1);
      for (char c : name)
        if (!ident_char(c)) throw Error(line, "bad label name '" + name + "'");
      define_label(name, line);
      ++k;
    }
    if (k >= toks.size()) return;
    // Mnemonics and directives ignore case; operands keep theirs, since label names are
    // case-sensitive.
    const std::string word = lower(toks[k]);
    std::vector<std::string> args(toks.begin() + static_cast<long>(k) + 1, toks.end());
    auto want = [&](size_t lo, size_t hi) {
      if (args.size() < lo || args.size() > hi)
        throw Error(line, "'" + word + "' takes " +
                              (lo == hi ? std::to_string(lo)
                                        : std::to_string(lo) + " to " + std::to_string(hi)) +
                              " operand(s), got " + std::to_string(args.size()));
    };
    if (word[0] == '.') {
      directive(word, args, line, want);
      return;
    }
    if (word == "public" || word == "native" || word == "library" || word == "pubvar" ||
        word == "tag") {
      want(word == "tag" ? 2 : 1, 2);
      Entry e;
      e.name = name_token(args[0], line);
      e.line = line;
      // With no value given, a public or pubvar takes the label of its own name, so "public foo"
      // points at foo. A native or library keeps an empty expression and gets 0.
      if (args.size() > 1) e.expr = args[1];
      else if (word == "public" || word == "pubvar") e.expr = e.name;
      if (word == "public") publics_.push_back(e);
      else if (word == "native") natives_.push_back(e);
      else if (word == "library") libraries_.push_back(e);
      else if (word == "pubvar") pubvars_.push_back(e);
      else tags_.push_back(e);
      return;
    }
    if (word == "cell") {
      if (args.empty()) throw Error(line, "'cell' needs at least one value");
      for (auto &a : args) add_expr(a, line);
      return;
    }
    if (word == "string" || word == "packed") {
      want(1, 1);
      if (args[0].size() < 2 || args[0][0] != '"' || args[0].back() != '"')
        throw Error(line, "'" + word + "' needs a quoted string");
      std::string str = unquote(args[0], line);
      if (word == "string") {
        // One character per cell, then a zero cell. The unsigned type keeps bytes above 127 from
        // turning into negative cells.
        for (unsigned char c : str) add_known(c, line);
        add_known(0, line);
      } else {
        // The + 1 leaves room for at least one zero byte: 3 characters take one cell, 4 take two.
        // The first character goes into the highest byte, so "abc" becomes 0x61626300.
        size_t cells = str.size() / 4 + 1;
        for (size_t i = 0; i < cells; ++i) {
          uint32_t v = 0;
          for (size_t b = 0; b < 4; ++b) {
            size_t at = i * 4 + b;
            uint32_t ch = at < str.size() ? static_cast<unsigned char>(str[at]) : 0;
            v |= ch << (24 - 8 * b);
          }
          add_known(v, line);
        }
      }
      return;
    }
    if (word == "space") {
      want(1, 1);
      // The count decides where later labels fall, so it must be known now and may not use
      // symbols.
      int64_t n = eval_now(args[0], line);
      if (n < 0 || n > (1 << 24)) throw Error(line, "space count out of range");
      for (int64_t i = 0; i < n; ++i) add_known(0, line);
      return;
    }
    if (word == "casetbl") {
      // The default target plus pairs is always an odd number of operands. "casetbl d 1 a 2 b" has
      // five, giving a count of 2, and the cells are the opcode, the count, d, 1, a, 2, b.
      if (args.empty() || args.size() % 2 == 0)
        throw Error(line, "'casetbl' takes a default target and VALUE TARGET pairs");
      add_known(OP_CASETBL, line);
      add_known(static_cast<int64_t>((args.size() - 1) / 2), line);
      for (auto &a : args) add_expr(a, line);
      return;
    }
    auto it = opcode_table().find(word);
    if (it == opcode_table().end()) throw Error(line, "unknown mnemonic '" + toks[k] + "'");
    const OpInfo op = it->second;
    if (op.operands >= 0) want(static_cast<size_t>(op.operands), static_cast<size_t>(op.operands));
    // The range test relies on these opcodes having consecutive numbers in the opcode list.
    if (op.number == OP_SYSREQ_N || (op.number >= OP_PUSH2_C && op.number <= OP_CONST_S))
      macro_ops_ = true;
    // An instruction takes one cell for the opcode and one for each operand, whatever the values,
    // which keeps label offsets right during parsing.
    add_known(op.number, line);
    for (auto &a : args) add_expr(a, line);
  }

  template <class Want>
  void directive(const std::string &word, const std::vector<std::string> &args, int line,
                 Want want) {
    if (word == ".code") {
      want(0, 0);
      in_data_ = false;
    } else if (word == ".data") {
      want(0, 0);
      in_data_ = true;
    } else if (word == ".main") {
      want(1, 1);
      main_expr_ = args[0];
      main_line_ = line;
    } else if (word == ".stack") {
      want(1, 1);
      stack_cells_ = eval_now(args[0], line);
      if (stack_cells_ < 0 || stack_cells_ > (1 << 26)) throw Error(line, "stack size out of range");
    } else if (word == ".compact") {
      want(1, 1);
      std::string v = lower(args[0]);
      if (v != "on" && v != "off") throw Error(line, "'.compact' takes on or off");
      compact_ = v == "on";
    } else if (word == ".debug") {
      debug_ = true;
      // A later '.debug' replaces the bytes of an earlier one. Without operands the list stays
      // empty and build() writes its minimal block.
      debug_bytes_.clear();
      for (auto &a : args) debug_bytes_.push_back(Slot{0, a, line});
    } else if (word == ".namemax") {
      want(1, 1);
      namemax_ = eval_now(args[0], line);
    } else if (word == ".header") {
      want(2, 2);
      std::string f = lower(args[0]);
      if (std::find(std::begin(kFields), std::end(kFields), f) == std::end(kFields))
        throw Error(line, "unknown header field '" + args[0] + "'");
      // A repeated override of the same field replaces the earlier one.
      header_[f] = {args[1], line};
    } else if (word == ".patch") {
      want(2, 3);
      Patch p{args[0], args[1], 4, line};
      if (args.size() == 3) {
        p.width = static_cast<int>(eval_now(args[2], line));
        if (p.width != 1 && p.width != 2 && p.width != 4)
          throw Error(line, "patch width must be 1, 2 or 4");
      }
      patches_.push_back(p);
    } else {
      throw Error(line, "unknown directive '" + word + "'");
    }
  }

  // Directive values that shape the layout may only use numbers.
  int64_t eval_now(const std::string &e, int line) {
    return eval(e, line, /*symbols=*/false);
  }

  // Resolves one operand without its sign, trying character literal, number, $field, label and
  // native name in that order, so a label hides a native of the same name. An empty term, as left
  // by "a+", is an error.
  int64_t term(const std::string &t, int line, bool symbols) {
    if (t.empty()) throw Error(line, "missing value");
    if (t[0] == '\'') {
      if (t.size() < 3 || t.back() != '\'') throw Error(line, "bad character literal " + t);
      size_t i = 1;
      int v;
      if (t[i] == '\\') {
        ++i;
        v = decode_escape(t, i, line);
      } else {
        v = static_cast<unsigned char>(t[i++]);
      }
      // After one character or escape, i must stand on the closing quote; 'ab' fails here.
      if (i != t.size() - 1) throw Error(line, "bad character literal " + t);
      return v;
    }
    if (std::isdigit(static_cast<unsigned char>(t[0]))) {
      int64_t v = 0;
      size_t i = 0;
      int base = 10;
      // A bare "0x" is too short for this test, stays in base 10 and is refused at the x.
      if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
        base = 16;
        i = 2;
      }
      for (; i < t.size(); ++i) {
        int d;
        char c = static_cast<char>(std::tolower(static_cast<unsigned char>(t[i])));
        if (c >= '0' && c <= '9') d = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else throw Error(line, "bad number '" + t + "'");
        v = v * base + d;
        // Checked after each digit, so a very long number is refused before it can overflow 64
        // bits.
        if (v > 0xFFFFFFFFLL) throw Error(line, "number '" + t + "' does not fit in 32 bits");
      }
      return v;
    }
    if (!symbols) throw Error(line, "'" + t + "' must be a plain number here");
    if (t[0] == '$') {
      auto it = fields_.find(lower(t.substr(1)));
      if (it == fields_.end()) throw Error(line, "unknown header field '" + t + "'");
      return it->second;
    }
    auto it = labels_.find(t);
    if (it != labels_.end()) return it->second;
    // A native's name stands for its position in source order, the number by which code refers to
    // it.
    for (size_t i = 0; i < natives_.size(); ++i)
      if (natives_[i].name == t) return static_cast<int64_t>(i);
    throw Error(line, "undefined symbol '" + t + "'");
  }

  // Adds up terms from left to right; there is no other operator and no grouping. 10-'a'+1 gives
  // 10 - 97 + 1 = -86. With symbols false, only numbers and character literals are accepted.
  int64_t eval(const std::string &e, int line, bool symbols = true) {
    int64_t total = 0;
    size_t i = 0;
    int sign = 1;
    if (!e.empty() && e[0] == '-') {
      sign = -1;
      i = 1;
    } else if (!e.empty() && e[0] == '+') {
      i = 1;
    }
    for (;;) {
      size_t j = i;
      // A term ends at the next + or - outside a character literal.
      if (j < e.size() && e[j] == '\'') {
        // Skips the quoted character unseen, and one more after a backslash, so '+', '-' and '\''
        // do not end the term early.
        ++j;
        if (j < e.size() && e[j] == '\\') ++j;
        ++j;
        while (j < e.size() && e[j] != '\'') ++j;
        if (j < e.size()) ++j;
      } else {
        while (j < e.size() && e[j] != '+' && e[j] != '-') ++j;
      }
      total += sign * term(e.substr(i, j - i), line, symbols);
      if (j >= e.size()) break;
      sign = e[j] == '-' ? -1 : 1;
      i = j + 1;
    }
    // Accepts the signed and the unsigned 32-bit range, so -1 and 0xFFFFFFFF both pass and end up
    // as the same cell.
    if (total < -0x80000000LL || total > 0xFFFFFFFFLL)
      throw Error(line, "value of '" + e + "' does not fit in 32 bits");
    return total;
  }

  uint32_t value_of(const Slot &s) {
    if (s.expr.empty()) return static_cast<uint32_t>(s.value);
    return static_cast<uint32_t>(eval(s.expr, s.line));
  }

  // Stores the low byte first on any host. The image must already reach at + 4, since nothing is
  // resized here.
  static void put32(std::vector<uint8_t> &img, size_t at, uint32_t v) {
    for (int b = 0; b < 4; ++b) img[at + b] = static_cast<uint8_t>(v >> (8 * b));
  }

  void build(std::vector<uint8_t> &img) {
    auto by_name = [](const Entry &a, const Entry &b) { return a.name < b.name; };
    // Sorting happens before anything is evaluated and is stable, so equal names keep their source
    // order. Natives must not be sorted, because their position is their number in term().
    std::stable_sort(publics_.begin(), publics_.end(), by_name);
    std::stable_sort(pubvars_.begin(), pubvars_.end(), by_name);

    const std::vector<Entry> *tables[] = {&publics_, &natives_, &libraries_, &pubvars_, &tags_};
    // The header is 12 bytes of small fields plus 11 offsets of 4 bytes, 56 in all. Table records
    // take 8 bytes: with two publics and one native the tables start at 56, 72 and 80.
    int64_t off = 56;
    int64_t starts[5];
    for (int t = 0; t < 5; ++t) {
      starts[t] = off;
      off += 8 * static_cast<int64_t>(tables[t]->size());
    }
    const int64_t nametable = off;
    // The first two bytes of the name table hold namemax_; the names follow, each with a zero
    // byte.
    int64_t names_end = nametable + 2;
    for (auto *t : tables)
      for (auto &e : *t) names_end += static_cast<int64_t>(e.name.size()) + 1;
    // Rounds up to a multiple of 4, so names ending at 93 put the code at 96.
    const int64_t cod = (names_end + 3) & ~int64_t{3};
    const int64_t dat = cod + 4 * static_cast<int64_t>(code_.size());
    const int64_t hea = dat + 4 * static_cast<int64_t>(data_.size());
    // Stack cells raise stp but add no bytes to the image.
    const int64_t stp = hea + 4 * stack_cells_;
    if (stp > 0x7FFFFFFF) throw Error(0, "image too large");

    // Must be filled before the first eval() below, because cells and table values may use $cod
    // and the other fields.
    fields_ = {{"publics", starts[0]}, {"natives", starts[1]}, {"libraries", starts[2]},
               {"pubvars", starts[3]}, {"tags", starts[4]},    {"nametable", nametable},
               {"cod", cod},           {"dat", dat},           {"hea", hea},
               {"stp", stp},           {"magic", kMagic}, {"defsize", 8}};
    fields_["file_version"] = fields_["amx_version"] = macro_ops_ ? 9 : 8;
    fields_["flags"] = (compact_ ? 0x04 : 0) | (debug_ ? 0x02 : 0);
    // The value that stays when there is no '.main'.
    fields_["cip"] = 0xFFFFFFFF;
    fields_["size"] = hea;  // a compact image replaces it below

    // Values of code and data cells.
    std::vector<uint32_t> cells;
    cells.reserve(code_.size() + data_.size());
    // Code comes before data, matching the cod and dat offsets computed above.
    for (auto &s : code_) cells.push_back(value_of(s));
    for (auto &s : data_) cells.push_back(value_of(s));
    for (auto *t : {&publics_, &natives_, &libraries_, &pubvars_, &tags_})
      for (auto &e : *t) e.value = e.expr.empty() ? 0 : static_cast<uint32_t>(eval(e.expr, e.line));
    if (!main_expr_.empty()) fields_["cip"] = static_cast<uint32_t>(eval(main_expr_, main_line_));

    // The zero fill also supplies the terminators after the names and the padding before the code.
    img.assign(static_cast<size_t>(cod), 0);
    {
      size_t name_at = static_cast<size_t>(nametable) + 2;
      for (int t = 0; t < 5; ++t) {
        size_t rec = static_cast<size_t>(starts[t]);
        for (auto &e : *tables[t]) {
          put32(img, rec, e.value);
          put32(img, rec + 4, static_cast<uint32_t>(name_at));
          std::memcpy(img.data() + name_at, e.name.data(), e.name.size());
          name_at += e.name.size() + 1;
          rec += 8;
        }
      }
      img[static_cast<size_t>(nametable)] = static_cast<uint8_t>(namemax_);
      img[static_cast<size_t>(nametable) + 1] = static_cast<uint8_t>(namemax_ >> 8);
    }
    // Only the cells are packed. cod, dat, hea and stp keep describing the expanded layout, while
    // size becomes the number of bytes written so far.
    if (compact_) {
      for (uint32_t c : cells) compact_encode(static_cast<int32_t>(c), img);
      fields_["size"] = static_cast<int64_t>(img.size());
    } else {
      for (uint32_t c : cells) {
        size_t at = img.size();
        img.resize(at + 4);
        put32(img, at, c);
      }
    }

    // Header overrides see the computed values through $field.
    std::map<std::string, int64_t> final_fields = fields_;
    // Evaluated against fields_, not final_fields, so overrides do not see one another and their
    // order does not matter. With a computed size of 100, ".header size $size+4" stores 104.
    for (auto &[f, v] : header_) final_fields[f] = eval(v.first, v.second);
    // An unknown name would silently give 0, so the names passed here must match the keys of
    // fields_.
    auto F = [&](const char *n) { return static_cast<uint32_t>(final_fields[n]); };
    put32(img, 0, F("size"));
    img[4] = static_cast<uint8_t>(F("magic"));
    img[5] = static_cast<uint8_t>(F("magic") >> 8);
    img[6] = static_cast<uint8_t>(F("file_version"));
    img[7] = static_cast<uint8_t>(F("amx_version"));
    img[8] = static_cast<uint8_t>(F("flags"));
    img[9] = static_cast<uint8_t>(F("flags") >> 8);
    img[10] = static_cast<uint8_t>(F("defsize"));
    img[11] = static_cast<uint8_t>(F("defsize") >> 8);
    const char *const at12[] = {"cod",     "dat",       "hea",     "stp",  "cip",      "publics",
                                "natives", "libraries", "pubvars", "tags", "nametable"};
    for (size_t i = 0; i < 11; ++i) put32(img, 12 + 4 * i, F(at12[i]));

    // Appended after size has been fixed, so the debug block is not counted in the size field.
    if (debug_) {
      if (debug_bytes_.empty()) {
        // An empty debug block: size, magic, versions, flags, six zero counts.
        const uint8_t empty[22] = {22, 0, 0, 0, 0xEF, 0xF1, 9, 9};
        img.insert(img.end(), empty, empty + sizeof empty);
      } else {
        // Each operand gives one byte, the lowest: 0x1FF is stored as FF.
        for (auto &s : debug_bytes_) img.push_back(static_cast<uint8_t>(value_of(s)));
      }
    }
    // Patches come last and in source order, so they can overwrite header, cells, debug bytes and
    // earlier patches. Offsets count from the start of the image, which in a compact one means
    // packed bytes, and $fields still give the computed values, not the overrides.
    for (auto &p : patches_) {
      int64_t at = eval(p.offset, p.line);
      uint32_t v = static_cast<uint32_t>(eval(p.value, p.line));
      // The whole width must lie inside the image; a patch never makes it longer.
      if (at < 0 || at + p.width > static_cast<int64_t>(img.size()))
        throw Error(p.line, "patch offset outside the image");
      for (int b = 0; b < p.width; ++b) img[static_cast<size_t>(at) + b] = static_cast<uint8_t>(v >> (8 * b));
    }
  }

  static constexpr int64_t kMagic = 0xF1E0;
};

}  // namespace

AsmResult assemble(std::string_view text) { return Assembler().run(text); }

}  // namespace vurk::amxasm

/* String module: packed and unpacked strings, raw byte copies, UU lines and
 * formatted text. Every source is copied out of script memory before the
 * destination is written, so overlapping arguments behave. */
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "amx/amx.h"
#include "amx/modules/module_natives.h"
#include "amx/modules/script_memory.h"

namespace vurk::amxmod {
namespace {

using Chars = std::vector<ucell>;

/* Cells a text of `len` characters occupies with its terminator. */
int64_t cells_for(size_t len, bool packed) {
  // The division leaves room for the terminator in either form: 3 packed characters need 3/4+1 = 1
  // cell, while 4 need 2 because the fourth fills the first cell. Unpacked, 4 characters need 5
  // cells.
  return packed ? static_cast<int64_t>(len / 4 + 1) : static_cast<int64_t>(len + 1);
}

/* Writes a result; an invalid destination raises the native error. */
bool store(AMX *amx, cell dest, int64_t maxcells, const Chars &c, bool packed, int64_t *stored) {
  // A size of zero or less skips write_text altogether: nothing is written, yet the call succeeds
  // with a count of 0. A negative result is a failure that is raised here, so callers just return
  // 0 afterwards and must not raise it a second time.
  const int64_t n = maxcells <= 0 ? 0 : write_text(amx, dest, maxcells, c.data(), c.size(), packed);
  if (n < 0) {
    fail(amx);
    return false;
  }
  if (stored != nullptr) *stored = n;
  return true;
}

// The lower bound is applied last and therefore wins if the two bounds ever cross.
int64_t clamp64(int64_t v, int64_t lo, int64_t hi) { return std::max(lo, std::min(v, hi)); }

cell n_strlen(AMX *amx, const cell *params) {
  Text t;
  // An unreadable address gives length 0 here, where the other text natives raise the error
  // through fail.
  if (!read_text(amx, arg(params, 1), t)) return 0;
  return static_cast<cell>(t.size());
}

cell copy_as(AMX *amx, const cell *params, bool packed) {
  Text src;
  // The source is held in its own vector before store touches the destination, so a script may
  // pack or unpack an array onto itself. The form written depends on `packed` alone, whatever form
  // the source had.
  if (!read_text(amx, arg(params, 2), src)) return fail(amx);
  int64_t n = 0;
  if (!store(amx, arg(params, 1), arg(params, 3), src.chars, packed, &n)) return 0;
  return static_cast<cell>(n);
}

cell n_strpack(AMX *amx, const cell *params) { return copy_as(amx, params, true); }
cell n_strunpack(AMX *amx, const cell *params) { return copy_as(amx, params, false); }

/* Returns the number of characters appended. */
cell n_strcat(AMX *amx, const cell *params) {
  Text dst, src;
  if (!read_text(amx, arg(params, 1), dst) || !read_text(amx, arg(params, 2), src))
    return fail(amx);
  const int64_t maxcells = arg(params, 3);
  // An existing text keeps its own packing and the addition is converted to it. An empty
  // destination says nothing useful about its form, so the source decides.
  const bool packed = dst.empty() ? src.packed : dst.packed;
  // Room is measured in characters of the chosen form. When none is left the native returns before
  // writing, and the destination stays as it was.
  const int64_t room = capacity(maxcells, packed) - static_cast<int64_t>(dst.size());
  if (room <= 0) return 0;
  const size_t add = static_cast<size_t>(std::min<int64_t>(room, static_cast<int64_t>(src.size())));
  dst.chars.insert(dst.chars.end(), src.chars.begin(), src.chars.begin() + add);
  // The joined text is written again from its first cell, not just its tail, so the result is
  // uniformly in the one form chosen above.
  if (!store(amx, arg(params, 1), maxcells, dst.chars, packed, nullptr)) return 0;
  return static_cast<cell>(add);
}

cell n_strmid(AMX *amx, const cell *params) {
  Text src;
  if (!read_text(amx, arg(params, 2), src)) return fail(amx);
  const int64_t len = static_cast<int64_t>(src.size());
  // Both ends are clamped to the text before iterators are formed from them. With "hello", start 3
  // and end 99 become 3 and 5, which gives "lo".
  const int64_t start = clamp64(arg(params, 3), 0, len);
  const int64_t end = clamp64(arg(params, 4, 0x7FFFFFFF), 0, len);
  Chars part;
  // With end at or before start the part stays empty but is still stored, so the destination
  // becomes an empty string instead of keeping old contents.
  if (end > start) part.assign(src.chars.begin() + start, src.chars.begin() + end);
  int64_t n = 0;
  if (!store(amx, arg(params, 1), arg(params, 5), part, src.packed, &n)) return 0;
  return static_cast<cell>(n);
}

/* Inserting past the end is a script error; the result is cut to maxlength. */
cell n_strins(AMX *amx, const cell *params) {
  Text str, sub;
  if (!read_text(amx, arg(params, 1), str) || !read_text(amx, arg(params, 2), sub))
    return fail(amx);
  const int64_t index = arg(params, 3);
  // An index equal to the length is accepted and appends. This test comes before the size test, so
  // a bad index is an error even when maxlength is zero.
  if (index < 0 || index > static_cast<int64_t>(str.size())) return fail(amx);
  const int64_t maxcells = arg(params, 4);
  if (maxcells <= 0) return 0;
  const bool packed = str.empty() ? sub.packed : str.packed;
  // The insertion is done at full length in host memory, and only the write is bounded by
  // maxcells. Inserting "lo wor" at 3 into "held" gives "hello word".
  str.chars.insert(str.chars.begin() + index, sub.chars.begin(), sub.chars.end());
  if (!store(amx, arg(params, 1), maxcells, str.chars, packed, nullptr)) return 0;
  return 1;
}

cell n_strdel(AMX *amx, const cell *params) {
  Text str;
  if (!read_text(amx, arg(params, 1), str)) return fail(amx);
  const int64_t len = static_cast<int64_t>(str.size());
  // The range is half open and cut to the text: deleting 1 to 3 from "abcdef" leaves "adef". A
  // range that covers no character returns 0 without writing.
  const int64_t start = std::max<int64_t>(arg(params, 2), 0);
  const int64_t end = std::min<int64_t>(arg(params, 3), len);
  if (start >= len || end <= start) return 0;
  str.chars.erase(str.chars.begin() + start, str.chars.begin() + end);
  // The shorter text fits where the old one was.
  if (!store(amx, arg(params, 1), cells_for(static_cast<size_t>(len), str.packed), str.chars,
             str.packed, nullptr))
    return 0;
  return 1;
}

/* An empty string compares equal to anything: 3.2-era scripts test
 * `strcmp(a, b) == 0` on texts that may be empty and rely on that. */
cell n_strcmp(AMX *amx, const cell *params) {
  Text a, b;
  if (!read_text(amx, arg(params, 1), a) || !read_text(amx, arg(params, 2), b)) return fail(amx);
  const bool fold = arg(params, 3) != 0;
  const int64_t length = arg(params, 4, 0x7FFFFFFF);
  // The shortest of both texts and the requested length bounds the loop, so neither index can run
  // past its text. A length of zero or less also ends in the equal result below.
  const int64_t n =
      std::min({static_cast<int64_t>(a.size()), static_cast<int64_t>(b.size()), length});
  if (n <= 0) return 0;
  for (int64_t i = 0; i < n; ++i) {
    ucell x = a.chars[i], y = b.chars[i];
    if (fold) {
      x = fold_case(x);
      y = fold_case(y);
    }
    if (x != y) return x < y ? -1 : 1;
  }
  // Reaching the requested length means the compared parts agree, so the tails no longer matter.
  // Otherwise one text is a prefix of the other and the sizes decide: "abc" against "abcde" gives
  // 3 - 5 = -2, but 0 when length is 3.
  if (n == length) return 0;
  return static_cast<cell>(static_cast<int64_t>(a.size()) - static_cast<int64_t>(b.size()));
}

cell n_strfind(AMX *amx, const cell *params) {
  Text s, sub;
  if (!read_text(amx, arg(params, 1), s) || !read_text(amx, arg(params, 2), sub)) return fail(amx);
  const bool fold = arg(params, 3) != 0;
  const int64_t from = std::max<int64_t>(arg(params, 4), 0);
  const int64_t len = static_cast<int64_t>(s.size()), sublen = static_cast<int64_t>(sub.size());
  // An empty search text is reported as not found; without this test the loop would match it at
  // the start position.
  if (sublen == 0) return -1;
  // The bound keeps i + k inside the text for every k below sublen. A start too close to the end,
  // or beyond it, skips the loop and gives -1.
  for (int64_t i = from; i + sublen <= len; ++i) {
    int64_t k = 0;
    while (k < sublen && (fold ? fold_case(s.chars[i + k]) == fold_case(sub.chars[k])
                               : s.chars[i + k] == sub.chars[k]))
      ++k;
    if (k == sublen) return static_cast<cell>(i);
  }
  return -1;
}

/* The index counts characters for both packings; a text of any length is read
 * (no 50-character limit), and digits wrap silently as in 32-bit arithmetic. */
cell n_strval(AMX *amx, const cell *params) {
  Text s;
  if (!read_text(amx, arg(params, 1), s)) return fail(amx);
  const int64_t len = static_cast<int64_t>(s.size());
  if (len == 0) return 0;
  // The clamp needs a text that is not empty, which the return above ensures, because len - 1
  // would otherwise be negative. An index past the end lands on the last character.
  size_t i = static_cast<size_t>(clamp64(arg(params, 2), 0, len - 1));
  while (i < s.size() && static_cast<cell>(s.chars[i]) <= ' ') ++i;
  bool negative = false;
  // One sign at most is consumed, and reading stops at the first character that is no digit. So "
  // -12ab" gives -12, and a text without leading digits gives 0.
  if (i < s.size() && (s.chars[i] == '-' || s.chars[i] == '+')) negative = s.chars[i++] == '-';
  uint32_t v = 0;
  for (; i < s.size() && s.chars[i] >= '0' && s.chars[i] <= '9'; ++i)
    v = v * 10u + (s.chars[i] - '0');
  // Negating in unsigned arithmetic keeps the wrap defined for every value, including the one
  // whose positive counterpart does not fit in a signed cell.
  if (negative) v = 0u - v;
  return static_cast<cell>(v);
}

Chars decimal(int64_t v) {
  // The longest 64-bit value takes 20 characters with its sign, so 24 bytes also hold the
  // terminator. The returned vector leaves the terminator out, since its size is the text length.
  char buf[24];
  const int n = std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(v));
  return Chars(buf, buf + n);
}

cell n_valstr(AMX *amx, const cell *params) {
  const Chars text = decimal(arg(params, 2));
  const bool packed = arg(params, 3) != 0;
  int64_t n = 0;
  // The native takes no maxlength, so the size passed on is exactly what the text needs and the
  // script's array must be that large. For -12 that is 4 cells unpacked or 1 packed.
  if (!store(amx, arg(params, 1), cells_for(text.size(), packed), text, packed, &n)) return 0;
  return static_cast<cell>(n);
}

cell n_ispacked(AMX *amx, const cell *params) {
  cell *p = cells_at(amx, arg(params, 1), 1);
  // An address outside script memory answers 0 here and raises no error.
  return p != nullptr && *p >= UNPACKEDMAX;
}

/* Host bytes of `count` bytes from byte offset `offset` of the cells at
 * `addr`, or nullptr when any of them is outside script memory. */
unsigned char *bytes_at(AMX *amx, cell addr, int64_t offset, int64_t count) {
  // The byte range is widened to whole cells for the bounds check. Offset 6 with count 3 covers
  // bytes 6 to 8, so cells 1 to 2 are checked and the pointer starts 2 bytes into cell 1. The
  // count must be at least 1, which the callers ensure before calling.
  const int64_t first = offset / 4, last = (offset + count - 1) / 4;
  const int64_t at = static_cast<int64_t>(addr) + 4 * first;
  // The sum is formed in 64 bits and tested before narrowing; otherwise a large offset could wrap
  // round to an address that looks valid.
  if (at > 0x7FFFFFFF) return nullptr;
  cell *p = cells_at(amx, static_cast<cell>(at), last - first + 1);
  return p == nullptr ? nullptr : reinterpret_cast<unsigned char *>(p) + (offset - 4 * first);
}

/* Bytes in memory order; the index applies to the destination. */
cell n_memcpy(AMX *amx, const cell *params) {
  const int64_t index = arg(params, 3), count = arg(params, 4), maxcells = arg(params, 5);
  // The limit is in cells and the index and count are in bytes, hence the factor of 4. A request
  // that does not fit copies nothing and returns 0 without raising an error, unlike a bad address
  // below.
  if (index < 0 || count < 0 || index + count > 4 * maxcells) return 0;
  if (count == 0) return 1;
  unsigned char *src = bytes_at(amx, arg(params, 2), 0, count);
  unsigned char *dst = bytes_at(amx, arg(params, 1), index, count);
  if (src == nullptr || dst == nullptr) return fail(amx);
  // Both pointers lead straight into script memory and may overlap, which memmove allows and
  // memcpy does not.
  std::memmove(dst, src, static_cast<size_t>(count));
  return 1;
}

// Six-bit values 1 to 63 become '!' to '_'. Zero becomes a backquote instead of a space, so
// encoded lines contain no blanks; the mask in uu_value turns both characters back into 0.
ucell uu_char(unsigned v) { return v == 0 ? '`' : v + ' '; }
unsigned uu_value(ucell c) { return (c - ' ') & 0x3Fu; }

/* Returns the bytes the line holds; only 4*maxlength of them are stored. */
cell n_uudecode(AMX *amx, const cell *params) {
  Text line;
  if (!read_text(amx, arg(params, 2), line)) return fail(amx);
  if (line.empty()) return 0;
  // The characters after the length character carry 6 bits each, so a shortened line cannot yield
  // more bytes than it really holds, whatever its first character announces. Five characters in
  // all give 4*6/8 = 3 bytes.
  const int64_t have = (static_cast<int64_t>(line.size()) - 1) * 6 / 8;
  const int64_t count = std::min<int64_t>(uu_value(line.chars[0]), have);
  std::vector<unsigned char> out;
  for (size_t i = 1; static_cast<int64_t>(out.size()) < count; i += 4) {
    // Positions beyond the end of the line count as zero, so the last group can be decoded even
    // when it is incomplete.
    unsigned v[4] = {0, 0, 0, 0};
    for (size_t k = 0; k < 4 && i + k < line.size(); ++k) v[k] = uu_value(line.chars[i + k]);
    // Four 6-bit values make three bytes, and the casts drop the bits that belong to the byte
    // before. Values 16, 54, 5 and 52 give 0x43, 0x61 and 0x74, which is "Cat".
    out.push_back(static_cast<unsigned char>(v[0] << 2 | v[1] >> 4));
    out.push_back(static_cast<unsigned char>(v[1] << 4 | v[2] >> 2));
    out.push_back(static_cast<unsigned char>(v[2] << 6 | v[3]));
  }
  // The loop appends whole groups of three, so `out` may hold up to two bytes more than `count`.
  // Only `keep` bytes reach the script, while the return value still reports the full count.
  const int64_t keep = std::min<int64_t>(count, 4 * std::max<int64_t>(arg(params, 3), 0));
  if (keep > 0) {
    unsigned char *dst = bytes_at(amx, arg(params, 1), 0, keep);
    if (dst == nullptr) return fail(amx);
    std::memcpy(dst, out.data(), static_cast<size_t>(keep));
  }
  return static_cast<cell>(count);
}

/* One line of at most 45 bytes as a packed string ending in "\n"; a
 * destination too small for the whole line gets an empty string and 0. */
cell n_uuencode(AMX *amx, const cell *params) {
  const int64_t count = std::min<int64_t>(arg(params, 3), 45);
  const int64_t maxcells = arg(params, 4);
  Chars text;
  if (count > 0) {
    const unsigned char *src = bytes_at(amx, arg(params, 2), 0, count);
    if (src == nullptr) return fail(amx);
    text.push_back(uu_char(static_cast<unsigned>(count)));
    for (int64_t i = 0; i < count; i += 3) {
      // A last group of one or two bytes is filled up with zeros. The length character written
      // first tells the decoder how many bytes are real.
      const unsigned b0 = src[i], b1 = i + 1 < count ? src[i + 1] : 0,
                     b2 = i + 2 < count ? src[i + 2] : 0;
      // Three bytes are cut into four 6-bit values, the reverse of n_uudecode: "Cat" becomes 16,
      // 54, 5 and 52, written as "0V%T". A full line of 45 bytes comes to 1 + 60 + 1 = 62
      // characters.
      text.push_back(uu_char(b0 >> 2));
      text.push_back(uu_char((b0 << 4 | b1 >> 4) & 0x3F));
      text.push_back(uu_char((b1 << 2 | b2 >> 6) & 0x3F));
      text.push_back(uu_char(b2 & 0x3F));
    }
    text.push_back('\n');
  }
  // Clearing the text instead of cutting it keeps a partial line from reaching a decoder, and
  // makes the returned size 0.
  if (static_cast<int64_t>(text.size()) > capacity(maxcells, true)) text.clear();
  if (!store(amx, arg(params, 1), maxcells, text, true, nullptr)) return 0;
  return static_cast<cell>(text.size());
}

/* Output of strformat, never longer than the destination holds. */
struct Out {
  Chars c;
  // The limit is counted in characters. Text beyond it is dropped silently, which also stops a
  // huge field width from growing the buffer.
  size_t limit;
  void put(ucell ch) {
    if (c.size() < limit) c.push_back(ch);
  }
  void put(const std::string &s) {
    for (unsigned char ch : s) put(ch);
  }
  void pad(int64_t n, ucell ch) {
    for (; n > 0 && c.size() < limit; --n) c.push_back(ch);
  }
};

// Left alignment overrides zero filling. With zero filling the first sign_len characters go ahead
// of the zeros, so "-42" in width 6 becomes "-00042" and not "000-42". A body wider than the field
// makes the fill negative, which pads nothing.
void put_field(Out &out, const Chars &body, int64_t width, bool left, bool zero, size_t sign_len) {
  const int64_t fill = width - static_cast<int64_t>(body.size());
  if (left) {
    for (ucell ch : body) out.put(ch);
    out.pad(fill, ' ');
  } else if (zero) {
    for (size_t i = 0; i < sign_len; ++i) out.put(body[i]);
    out.pad(fill, '0');
    for (size_t i = sign_len; i < body.size(); ++i) out.put(body[i]);
  } else {
    out.pad(fill, ' ');
    for (ucell ch : body) out.put(ch);
  }
}

Chars to_chars(const std::string &s) { return Chars(s.begin(), s.end()); }

/* Fixed decimals of a float, with defined texts where printf's would not fit. */
std::string float_text(double v, int64_t decimals, bool plus, char point) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v < 0 ? "-inf" : (plus ? "+inf" : "inf");
  // The callers cap the decimals at 40 or less. The largest float has 39 digits before the point,
  // so with sign, point and terminator 82 bytes are enough.
  char buf[96];
  std::snprintf(buf, sizeof buf, plus ? "%+.*f" : "%.*f", static_cast<int>(decimals), v);
  std::string s(buf);
  if (point != '.') std::replace(s.begin(), s.end(), '.', point);
  return s;
}

/* Variadic arguments arrive by reference; running out of them is a script
 * error, as is an address outside its memory. */
cell n_strformat(AMX *amx, const cell *params) {
  const int64_t maxcells = arg(params, 2);
  const bool packed = arg(params, 3) != 0;
  Text fmt;
  if (!read_text(amx, arg(params, 4), fmt)) return fail(amx);
  // The output is bounded by the destination's capacity from the start, and a size that holds
  // nothing gives a limit of 0. Conversions still consume and check their arguments after the
  // limit is reached.
  Out out{{}, static_cast<size_t>(std::max<int64_t>(capacity(maxcells, packed), 0))};
  uint32_t next = 5;
  const uint32_t argc = arg_count(params);
  // Fetches the next argument by reading the cell its address points to. It returns false both
  // when the arguments run out and when the address is bad, and the conversions that use it turn
  // either into a script error.
  auto take = [&](cell &value, cell &addr) {
    if (next > argc) return false;
    addr = params[next++];
    cell *p = cells_at(amx, addr, 1);
    if (p == nullptr) return false;
    value = *p;
    return true;
  };

  const Chars &f = fmt.chars;
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i] != '%') {
      out.put(f[i]);
      continue;
    }
    const size_t spec = i;
    if (++i >= f.size()) {
      out.put('%');
      break;
    }
    bool left = false, plus = false, zero = false;
    // Flags may come in any order and may repeat. A leading 0 is taken here as a flag, so in
    // "%08d" only the 8 is left for the width.
    for (; i < f.size(); ++i) {
      if (f[i] == '-')
        left = true;
      else if (f[i] == '+')
        plus = true;
      else if (f[i] == '0')
        zero = true;
      else
        break;
    }
    int64_t width = 0, precision = -1;
    for (; i < f.size() && f[i] >= '0' && f[i] <= '9'; ++i)
      width = std::min<int64_t>(width * 10 + (f[i] - '0'), 1 << 20);
    char point = '.';
    if (i < f.size() && (f[i] == '.' || f[i] == ',')) {
      // The character that opens the precision also becomes the decimal point: 3.14159 with
      // "%8,2f" gives "3,14" after four blanks. A point with no digits after it means precision 0,
      // while -1 stands for none given.
      point = static_cast<char>(f[i++]);
      precision = 0;
      for (; i < f.size() && f[i] >= '0' && f[i] <= '9'; ++i)
        precision = std::min<int64_t>(precision * 10 + (f[i] - '0'), 1 << 20);
    }
    if (i >= f.size()) break;
    cell value = 0, addr = 0;
    const ucell conv = f[i];
    switch (conv) {
      case '%': out.put('%'); break;
      case 'c':
        if (!take(value, addr)) return fail(amx);
        put_field(out, Chars{static_cast<ucell>(value)}, width, left, false, 0);
        break;
      case 'd':
      case 'i': {
        if (!take(value, addr)) return fail(amx);
        std::string s = std::to_string(value);
        if (plus && value >= 0) s.insert(s.begin(), '+');
        put_field(out, to_chars(s), width, left, zero, (s[0] == '-' || s[0] == '+') ? 1 : 0);
        break;
      }
      case 'x': {
        if (!take(value, addr)) return fail(amx);
        char buf[16];
        std::snprintf(buf, sizeof buf, "%X", static_cast<unsigned>(value));
        put_field(out, to_chars(buf), width, left, zero, 0);
        break;
      }
      case 's': {
        // The argument is itself the address of the text, so it goes to read_text directly and not
        // through `take`, which would fetch just its first cell.
        if (next > argc) return fail(amx);
        Text s;
        if (!read_text(amx, params[next++], s)) return fail(amx);
        if (precision >= 0 && static_cast<int64_t>(s.size()) > precision)
          s.chars.resize(static_cast<size_t>(precision));
        put_field(out, s.chars, width, left, false, 0);
        break;
      }
      case 'f':
      case 'r': {
        if (!take(value, addr)) return fail(amx);
        float v;
        // The cell holds the bit pattern of a float, so the bytes are copied; a plain conversion
        // would treat the pattern as an integer.
        std::memcpy(&v, &value, sizeof v);
        const std::string s =
            float_text(v, precision < 0 ? 5 : std::min<int64_t>(precision, 40), plus, point);
        // Zero filling is switched off for "nan" and "inf", which are padded with blanks like
        // ordinary text.
        put_field(out, to_chars(s), width, left, zero && std::isfinite(v),
                  (s[0] == '-' || s[0] == '+') ? 1 : 0);
        break;
      }
      case 'q': {
        if (!take(value, addr)) return fail(amx);
        // The cell is a fixed-point number in thousandths, so 1234567 prints as "1234.567". More
        // than three decimals would carry no information, hence the cap.
        const std::string s = float_text(
            value / 1000.0, precision < 0 ? 3 : std::min<int64_t>(precision, 3), plus, point);
        put_field(out, to_chars(s), width, left, zero, (s[0] == '-' || s[0] == '+') ? 1 : 0);
        break;
      }
      default:
        // Not a conversion this engine knows: the text stays as written.
        for (size_t k = spec; k <= i; ++k) out.put(f[k]);
        break;
    }
  }
  // The destination is first written here, after all arguments have been read. An error on the way
  // therefore leaves it untouched, and it may be the same array as the format or an argument.
  if (!store(amx, arg(params, 1), maxcells, out.c, packed, nullptr)) return 0;
  return 1;
}

}  // namespace

// The null pair at the end is required: the table is registered with a count of -1, which makes
// amx_Register read until it meets a null name.
const AMX_NATIVE_INFO string_natives[] = {
    {"ispacked", n_ispacked},   {"memcpy", n_memcpy},     {"strcat", n_strcat},
    {"strcmp", n_strcmp},       {"strdel", n_strdel},     {"strfind", n_strfind},
    {"strformat", n_strformat}, {"strins", n_strins},     {"strlen", n_strlen},
    {"strmid", n_strmid},       {"strpack", n_strpack},   {"strunpack", n_strunpack},
    {"strval", n_strval},       {"uudecode", n_uudecode}, {"uuencode", n_uuencode},
    {"valstr", n_valstr},       {nullptr, nullptr},
};

}  // namespace vurk::amxmod

extern "C" {

int AMXAPI amx_StringInit(AMX *amx) {
  if (amx == nullptr) return AMX_ERR_PARAMS;
  return amx_Register(amx, vurk::amxmod::string_natives, -1);
}

// The natives keep no state between calls, so there is nothing to release for an instance.
int AMXAPI amx_StringCleanup(AMX *) { return AMX_ERR_NONE; }
}

/*
 * Expands a script's format string into a C buffer, reading both the format and its arguments out
 * of script memory. FormatToBuffer takes the format's address from the native's parameters and
 * hands the index after it to FormatString. That walks the format cell by cell, collects flags,
 * width and precision in a Spec, and fetches an argument when a conversion or a '*' asks for one.
 * Its output goes through one Writer, which drops whatever exceeds the limit, so the conversion
 * code does no bounds checks on the buffer.
 */
#include "script/formatter.h"

#include <cmath>
#include <cstdint>

#include "script/loader.h"
#include "shell/convert.h"

namespace {

// Script cells readable from an address on, within the region it lies in.
const cell* Cells(AMX* amx, cell address, std::size_t* available) {
  *available = 0;
  cell* p = ScriptCellAddress(amx, address, 1);
  if (!p) return nullptr;
  // Below hea the region ends at the heap top, otherwise at the stack top. With hea at 400,
  // address 380 leaves (400 - 380) / 4 = 5 cells.
  const long long limit = address < amx->hea ? amx->hea : static_cast<long long>(amx->stp);
  *available = static_cast<std::size_t>((limit - address) / 4);
  return p;
}

class Writer {
 public:
  // A negative limit counts as 0. Finish writes its NUL after the last character, beyond what the
  // limit counts.
  Writer(char* out, std::int32_t limit) : out_(out), remaining_(limit > 0 ? limit : 0), limit_(remaining_) {}
  bool Full() const { return remaining_ == 0; }
  void Put(char c) {
    if (remaining_ == 0) return;
    out_[pos_++] = c;
    --remaining_;
  }
  void Repeat(char c, long long n) {
    for (; n > 0 && remaining_ > 0; --n) Put(c);
  }
  void Text(const char* s, std::size_t n) {
    for (std::size_t i = 0; i < n && remaining_ > 0; ++i) Put(s[i]);
  }
  std::int32_t Finish() {
    out_[pos_] = '\0';
    return limit_ - remaining_;
  }

 private:
  char* out_;
  std::int32_t remaining_;
  std::int32_t limit_;
  std::int32_t pos_ = 0;
};

struct Spec {
  bool left = false;
  bool zero = false;
  long long width = 0;
  long long precision = -1;
};

// Digits (with a sign that counts in the field) padded as d, i, b, x and h are.
void WritePadded(Writer& w, const Spec& s, bool negative, const char* digits, std::size_t n) {
  // With zero fill the minus goes out first and no longer uses up width: -5 gives "-005" for %03d
  // but " -5" for %3d.
  if (negative && s.zero) {
    w.Put('-');  // outside the field
    negative = false;
  }
  const long long used = static_cast<long long>(n) + (negative ? 1 : 0);
  const long long pad = s.width > used ? s.width - used : 0;
  const char fill = s.zero ? '0' : ' ';
  if (!s.left) w.Repeat(fill, pad);
  if (negative) w.Put('-');
  w.Text(digits, n);
  if (s.left) w.Repeat(fill, pad);
}

std::size_t Digits(std::uint64_t v, unsigned base, char* buf /* 32 + */) {
  static const char kHex[] = "0123456789ABCDEF";
  char tmp[64];
  std::size_t n = 0;
  // Runs once even for 0, which gives "0". Digits come out lowest first, hence the reversal below;
  // buf gets no terminator.
  do {
    tmp[n++] = kHex[v % base];
    v /= base;
  } while (v != 0);
  for (std::size_t i = 0; i < n; ++i) buf[i] = tmp[n - 1 - i];
  return n;
}

// Prints the whole part through Digits, then takes one decimal at a time by dropping the whole
// part and multiplying by 10. Decimals are cut, not rounded: 2.75 with precision 1 gives "2.7".
// The width covers the sign and whole part only.
void WriteFloat(Writer& w, const Spec& s, cell bits) {
  float f;
  static_assert(sizeof f == sizeof bits);
  __builtin_memcpy(&f, &bits, sizeof f);
  const double v = f;
  if (std::isnan(v) || std::isinf(v)) {
    const char* text = std::isnan(v) ? "nan" : (v < 0 ? "-inf" : "inf");
    const long long n = static_cast<long long>(__builtin_strlen(text));
    w.Repeat(' ', s.width - n);
    w.Text(text, static_cast<std::size_t>(n));
    return;
  }
  const double magnitude = std::fabs(v);
  char buf[48];
  std::size_t n = 0;
  // The sign comes from the value, not from the whole part, so -0.5 keeps its minus in front of
  // the 0.
  if (v < 0) buf[n++] = '-';
  n += Digits(static_cast<std::uint64_t>(SaturatingInt(magnitude)), 10, buf + n);
  w.Repeat(' ', s.width - static_cast<long long>(n));
  w.Text(buf, n);
  long long p = s.precision < 0 ? 6 : s.precision;
  if (p > 40) p = 40;
  if (p == 0) return;
  w.Put('.');
  double m = magnitude;
  for (long long i = 0; i < p; ++i) {
    m = m - std::trunc(m);
    m = m * 10;
    w.Put(static_cast<char>('0' + static_cast<int>(std::fmod(std::trunc(m), 10.0))));
  }
}

}  // namespace

std::int32_t FormatString(char* out, std::int32_t limit, AMX* amx, cell formatAddress, const cell* params,
                          int* argIndex) {
  Writer w(out, limit);
  std::size_t avail = 0;
  const cell* fmt = Cells(amx, formatAddress, &avail);
  // params[0] counts bytes: 12 means three parameters, params[1] to params[3], so argCount is
  // itself a valid index.
  const int argCount = static_cast<int>(static_cast<ucell>(params[0]) / 4);
  std::size_t i = 0;
  auto at = [&](std::size_t k) -> char { return k < avail ? static_cast<char>(fmt[k] & 0xFF) : '\0'; };
  // The next argument's address, or false once every passed argument is used.
  auto next = [&](cell* address) {
    if (*argIndex > argCount) return false;
    *address = params[(*argIndex)++];
    return true;
  };
  // An address outside script memory reads as 0 and does not stop the formatting.
  auto value = [&](cell address) -> cell {
    const cell* p = ScriptCellAddress(amx, address, 1);
    return p ? *p : 0;
  };

  // An unreadable format address leaves fmt null, and the result is an empty string.
  while (fmt && !w.Full()) {
    char c = at(i);
    if (c == '\0') break;
    if (c != '%') {
      w.Put(c);
      ++i;
      continue;
    }
    ++i;
    Spec s;
    bool done = false;
    // Flags, width and precision fill the Spec and go round again; a conversion ends the loop.
    // "%-5d" sets left, then width 5, then writes 42 as "42" and three spaces.
    while (!done && !w.Full()) {
      c = at(i);
      // The format ended inside a conversion: one '%' goes out and the flags read so far are
      // dropped.
      if (c == '\0') {
        w.Put('%');
        return w.Finish();
      }
      ++i;
      cell address = 0;
      switch (c) {
        case '-':
          s.left = true;
          break;
        // Reached only by a zero outside a number; in %10d the width loop below consumes it.
        case '0':
          s.zero = true;
          break;
        case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9': {
          long long width = c - '0';
          while (at(i) >= '0' && at(i) <= '9') {
            // Digits past this bound are skipped but still consumed, so a long run cannot overflow
            // the number.
            if (width < 100000000) width = width * 10 + (at(i) - '0');
            ++i;
          }
          s.width = width;
          break;
        }
        case '*':
          s.width = next(&address) ? value(address) : 0;
          break;
        case '.':
          if (at(i) == '*') {
            ++i;
            // A negative precision, passed or defaulted, means none given: six decimals for f, no
            // cut for s.
            s.precision = next(&address) ? value(address) : -1;
          } else {
            long long precision = 0;
            while (at(i) >= '0' && at(i) <= '9') {
              if (precision < 100000000) precision = precision * 10 + (at(i) - '0');
              ++i;
            }
            s.precision = precision;
          }
          break;
        case '%':
          w.Put('%');
          done = true;
          break;
        case 'c':
          if (next(&address)) w.Put(static_cast<char>(value(address) & 0xFF));
          done = true;
          break;
        case 'd':
        case 'i':
          if (next(&address)) {
            // Widened to 64 bits first, so that the lowest cell, -2147483648, can be negated.
            const long long v = value(address);
            char buf[32];
            const std::size_t n = Digits(static_cast<std::uint64_t>(v < 0 ? -v : v), 10, buf);
            WritePadded(w, s, v < 0, buf, n);
          }
          done = true;
          break;
        case 'b':
        case 'x':
        case 'h':
          if (next(&address)) {
            char buf[40];
            // The cell is read as unsigned: -1 gives FFFFFFFF, or 32 ones for b.
            const std::size_t n = Digits(static_cast<ucell>(value(address)), c == 'b' ? 2 : 16, buf);
            WritePadded(w, s, false, buf, n);
          }
          done = true;
          break;
        case 'f':
          if (next(&address)) WriteFloat(w, s, value(address));
          done = true;
          break;
        case 's':
          if (next(&address)) {
            std::size_t savail = 0;
            const cell* str = Cells(amx, address, &savail);
            long long written = 0;
            for (std::size_t k = 0; str && k < savail && (str[k] & 0xFF) != 0; ++k) {
              if (s.precision >= 0 && written >= s.precision) break;
              w.Put(static_cast<char>(str[k] & 0xFF));
              ++written;
            }
            // Strings are padded on the right, whatever the flags: %5s of "abc" is followed by two
            // spaces.
            w.Repeat(' ', s.width - written);
          }
          done = true;
          break;
        default:
          // An unknown letter goes out without its '%' and uses up no argument.
          w.Put(c);
          done = true;
          break;
      }
    }
  }
  return w.Finish();
}

const char* FormatToBuffer(AMX* amx, const cell* params, int formatIndex, char* buffer, std::int32_t* length) {
  const int argCount = static_cast<int>(static_cast<ucell>(params[0]) / 4);
  if (formatIndex > argCount) {
    buffer[0] = '\0';
    if (length) *length = 0;
    return buffer;
  }
  int argIndex = formatIndex + 1;
  const std::int32_t n = FormatString(buffer, kFormatBufferSize - 1, amx, params[formatIndex], params, &argIndex);
  if (length) *length = n;
  return buffer;
}

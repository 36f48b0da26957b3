/* File module. Names are resolved only below the folder in AMXFILE, and a
 * script sees its files through small handle numbers that are looked up in
 * its own table, so a made-up number reaches nothing. */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "amx/amx.h"
#include "amx/modules/module_natives.h"
#include "amx/modules/script_memory.h"

namespace vurk::amxmod {
namespace {

// The values 0 to 3 are what a script passes as the second argument of fopen; open_mode switches
// on them.
enum Mode { io_read, io_write, io_readwrite, io_append };

// One open stream, owned through shared_ptr so that it outlives its table entry while a native
// still works on it. `lock` covers the stream and `last`; a null `f` means closed, so it must be
// checked after taking the lock.
struct OpenFile {
  std::mutex lock;
  FILE *f = nullptr;
  enum { idle, reading, writing } last = idle;
  ~OpenFile() {
    if (f != nullptr) std::fclose(f);
  }
  /* A stream must be repositioned between reading and writing. */
  void turn(decltype(last) next) {
    // The seek moves nowhere, but C requires a repositioning call between output and input on one
    // stream. A fresh stream is idle and needs none.
    if (last != idle && last != next) std::fseek(f, 0, SEEK_CUR);
    last = next;
  }
};

// Handles of one script. Counting starts at 1 because fopen and ftemp return 0 for failure.
struct Instance {
  std::map<cell, std::shared_ptr<OpenFile>> files;
  cell next = 1;
};

// Guards `registry` and the tables inside it, but no file I/O. It is released before an OpenFile's
// own lock is taken, so the two are never held together and one slow file does not hold up other
// scripts.
std::mutex registry_lock;
std::unordered_map<const AMX *, Instance> registry;

std::shared_ptr<OpenFile> find_file(AMX *amx, cell handle) {
  std::lock_guard<std::mutex> g(registry_lock);
  auto it = registry.find(amx);
  if (it == registry.end()) return nullptr;
  auto f = it->second.files.find(handle);
  // The shared_ptr is copied while the lock is still held, so an fclose on another thread can drop
  // the entry without freeing the OpenFile under the caller.
  return f == it->second.files.end() ? nullptr : f->second;
}

cell add_file(AMX *amx, FILE *f) {
  auto entry = std::make_shared<OpenFile>();
  entry->f = f;
  std::lock_guard<std::mutex> g(registry_lock);
  // The first file a script opens creates its table here.
  Instance &inst = registry[amx];
  // Handles are not reused soon, so a stale one rarely names a new file.
  for (;;) {
    const cell h = inst.next;
    // Wraps from 0x7FFFFFFF to 1, so a handle is never 0 or negative.
    inst.next = inst.next == 0x7FFFFFFF ? 1 : inst.next + 1;
    // After a wrap the number may still belong to an open file; emplace then inserts nothing and
    // the loop tries the next one.
    if (inst.files.emplace(h, entry).second) return h;
  }
}

/* Root folder of script files, with a trailing '/', or "" when unset. */
std::string file_root() {
  const char *root = std::getenv("AMXFILE");
  if (root == nullptr || root[0] == '\0') return {};
  std::string r(root);
  if (r.back() != '/') r.push_back('/');
  return r;
}

/* A name is used only when it stays below the root: relative, no ".."
 * part, no backslash, no control characters. */
bool safe_name(const std::string &name) {
  if (name.empty() || name.size() > PATH_MAX / 2 || name[0] == '/') return false;
  size_t start = 0;
  // Checks each part between slashes: "a/../b" is refused, while "a/..b" passes because the whole
  // part must equal "..". With `<=` an empty part after a trailing slash is visited too,
  // harmlessly.
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    if (name.compare(start, end - start, "..") == 0) return false;
    start = end + 1;
  }
  // The unsigned type matters: as signed chars, bytes from 0x80 up would be negative, count as
  // below ' ' and get every UTF-8 name refused.
  for (unsigned char c : name)
    if (c < ' ' || c == '\\' || c == 0x7F) return false;
  return true;
}

/* Host path of a script's file name, or "" when it is refused. */
std::string host_path(AMX *amx, cell name_addr, bool &bad_address) {
  std::string name;
  bad_address = false;
  if (!read_bytes(amx, name_addr, name)) {
    Text probe;
    // read_bytes fails for two reasons. If the text can be read after all, it only held a
    // character above 255: the name is refused quietly. Otherwise the address is bad and the
    // caller raises an error.
    bad_address = !read_text(amx, name_addr, probe);
    return {};
  }
  const std::string root = file_root();
  if (root.empty() || !safe_name(name)) return {};
  return root + name;
}

FILE *open_mode(const std::string &path, cell mode) {
  int flags;
  const char *fmode;
  // Only the low 15 bits choose the mode, so 0x8001 opens like io_write.
  switch (mode & 0x7FFF) {
    case io_read:
      flags = O_RDONLY;
      fmode = "rb";
      break;
    case io_write:
      flags = O_WRONLY | O_CREAT | O_TRUNC;
      fmode = "wb";
      break;
    case io_readwrite:
      // Creates a missing file yet keeps the content of an existing one. Plain fopen with "r+b"
      // would fail on a missing file, which is one reason to open the descriptor first.
      flags = O_RDWR | O_CREAT;
      fmode = "r+b";
      break;
    case io_append:
      flags = O_WRONLY | O_CREAT | O_APPEND;
      fmode = "ab";
      break;
    default: return nullptr;
  }
  // fdopen neither creates nor truncates, so these flags have to do it. O_CLOEXEC keeps the
  // descriptor out of programs the host starts.
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
  if (fd < 0) return nullptr;
  FILE *f = ::fdopen(fd, fmode);
  // Without a stream nothing else owns the descriptor, so it would leak.
  if (f == nullptr) ::close(fd);
  return f;
}

cell n_fopen(AMX *amx, const cell *params) {
  bool bad = false;
  const std::string path = host_path(amx, arg(params, 1), bad);
  if (bad) return fail(amx);
  if (path.empty()) return 0;
  // A script that passes no mode gets io_readwrite.
  FILE *f = open_mode(path, arg(params, 2, io_readwrite));
  return f == nullptr ? 0 : add_file(amx, f);
}

cell n_fclose(AMX *amx, const cell *params) {
  std::shared_ptr<OpenFile> file;
  {
    std::lock_guard<std::mutex> g(registry_lock);
    auto it = registry.find(amx);
    if (it == registry.end()) return 0;
    auto f = it->second.files.find(arg(params, 1));
    if (f == it->second.files.end()) return 0;
    file = f->second;
    // Once out of the table the handle is unknown to later calls, so a second fclose on it returns
    // 0. The local shared_ptr keeps the file alive until it is closed below.
    it->second.files.erase(f);
  }
  std::lock_guard<std::mutex> g(file->lock);
  // Waits for the file's lock first, so an operation already running finishes. Closing also writes
  // out buffered data, and a failure there makes the result 0.
  const int r = std::fclose(file->f);
  // Tells a thread that fetched this file before the erase that it is closed, and keeps the
  // destructor from closing it again.
  file->f = nullptr;
  return r == 0;
}

/* An anonymous file below the root, gone once it is closed. */
cell n_ftemp(AMX *amx, const cell *) {
  const std::string root = file_root();
  if (root.empty()) return 0;
  // O_TMPFILE takes the folder, not a file name, and creates an inode without any name in it.
  int fd = ::open(root.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {
    // Not every file system has unnamed files: a named one, unlinked at once.
    std::string templ = root + ".amxtmp-XXXXXX";
    // mkostemp replaces the X characters in `templ` with the name it chose, which the unlink below
    // needs. The open descriptor keeps working after the name is gone.
    fd = ::mkostemp(templ.data(), O_CLOEXEC);
    if (fd < 0) return 0;
    ::unlink(templ.c_str());
  }
  FILE *f = ::fdopen(fd, "w+b");
  if (f == nullptr) {
    ::close(fd);
    return 0;
  }
  return add_file(amx, f);
}

cell n_fremove(AMX *amx, const cell *params) {
  bool bad = false;
  const std::string path = host_path(amx, arg(params, 1), bad);
  if (bad) return fail(amx);
  // Gives 1 only when the file was really removed; a refused name gives 0 without raising an
  // error.
  return !path.empty() && ::unlink(path.c_str()) == 0;
}

/* Runs `op` on the open file named by the handle; 0 for an unknown handle. */
template <class Op>
cell with_file(AMX *amx, cell handle, Op op) {
  std::shared_ptr<OpenFile> file = find_file(amx, handle);
  if (file == nullptr) return 0;
  std::lock_guard<std::mutex> g(file->lock);
  // Another thread may have closed the file between the lookup and the lock.
  if (file->f == nullptr) return 0;
  return op(*file);
}

/* Script characters of an unpacked string go out as UTF-8; a signed-widened
 * byte (-128..-1) counts as the byte it came from. */
uint32_t out_char(ucell c) {
  // For example -23 is 0xFFFFFFE9 and becomes 0xE9. Other values pass unchanged, and utf8_append
  // drops the top bit.
  const cell s = static_cast<cell>(c);
  return (s < 0 && s >= -128) ? (c & 0xFFu) : c;
}

cell n_fwrite(AMX *amx, const cell *params) {
  Text t;
  // The text is copied out before the file is looked up, so a bad address raises an error even
  // with an unknown handle.
  if (!read_text(amx, arg(params, 2), t)) return fail(amx);
  return with_file(amx, arg(params, 1), [&](OpenFile &file) -> cell {
    if (t.empty()) return 0;
    std::string bytes;
    for (ucell c : t.chars) {
      if (t.packed)
        bytes.push_back(static_cast<char>(c));
      else
        utf8_append(bytes, out_char(c));
    }
    file.turn(OpenFile::writing);
    if (std::fwrite(bytes.data(), 1, bytes.size(), file.f) != bytes.size()) return 0;
    // Counts script characters, not bytes: an unpacked 0xE9 puts two bytes in the file but adds 1
    // here. Packed text goes out byte for byte, so there the two agree.
    return static_cast<cell>(t.size());
  });
}

/* One line of at most `limit` bytes, ending after LF, CR LF or a lone CR. */
std::string read_line(FILE *f, size_t limit) {
  std::string line;
  while (line.size() < limit) {
    const int c = std::getc(f);
    if (c == EOF) break;
    line.push_back(static_cast<char>(c));
    if (c == '\n') break;
    if (c == '\r') {
      // Looks one byte past a CR. An LF is kept if there is room; anything else goes back to the
      // stream. With limit 3, "ab\r\n" gives "ab\r" and the next call starts with the LF.
      const int n = std::getc(f);
      if (n == '\n' && line.size() < limit)
        line.push_back('\n');
      else if (n != EOF)
        std::ungetc(n, f);
      break;
    }
  }
  return line;
}

/* Decodes `line` as strict UTF-8 into at most `max` characters; gives the
 * bytes used, or SIZE_MAX when the text is not valid UTF-8. */
size_t decode_line(const std::string &line, size_t max, std::vector<ucell> &out) {
  const auto *s = reinterpret_cast<const unsigned char *>(line.data());
  size_t i = 0;
  out.clear();
  // Stopping at `max` characters can leave bytes of the line undecoded; the caller compares the
  // result with the line's length to notice that.
  while (i < line.size() && out.size() < max) {
    uint32_t c = 0;
    const size_t n = utf8_decode(s + i, line.size() - i, c);
    if (n == 0) return SIZE_MAX;
    out.push_back(c);
    i += n;
  }
  return i;
}

cell n_fread(AMX *amx, const cell *params) {
  const cell dest = arg(params, 2);
  const int64_t size = arg(params, 3);
  const bool packed = arg(params, 4) != 0;
  if (size <= 0) return 0;
  // Checked before the stream is touched, so a bad destination consumes no input.
  if (cells_at(amx, dest, size) == nullptr) return fail(amx);
  return with_file(amx, arg(params, 1), [&](OpenFile &file) -> cell {
    file.turn(OpenFile::reading);
    std::vector<ucell> chars;
    // Room without the terminator: 10 cells hold 9 unpacked or 39 packed characters.
    const size_t max = static_cast<size_t>(capacity(size, packed));
    if (packed) {
      const std::string line = read_line(file.f, max);
      chars.assign(line.begin(), line.end());
      // Plain char may be signed, so a byte such as 0xE9 could widen to 0xFFFFFFE9; the mask
      // brings it back to 0..255.
      for (ucell &c : chars) c &= 0xFFu;
    } else {
      // A line that is not UTF-8 is read again as 8-bit characters.
      const long start = std::ftell(file.f);
      // A character takes at most 6 bytes, so this is enough for `max` of them, and a sequence cut
      // off at the limit is never reached by the decoder.
      const std::string line = read_line(file.f, max * 6);
      const size_t used = decode_line(line, max, chars);
      // ftell fails on a stream that cannot seek, such as a FIFO. Going back is impossible then,
      // so the bytes already read are used.
      if (used == SIZE_MAX || start < 0) {
        if (start >= 0) std::fseek(file.f, start, SEEK_SET);
        const std::string raw = start >= 0 ? read_line(file.f, max) : line.substr(0, max);
        chars.assign(raw.begin(), raw.end());
        for (ucell &c : chars) c &= 0xFFu;
      } else if (used < line.size()) {
        // Returns to the first byte not handed out. With 5 cells, "abcdef\n" is read whole, 4
        // bytes are used, and the next call gets "ef\n".
        std::fseek(file.f, start + static_cast<long>(used), SEEK_SET);
      }
    }
    // At the end of the file the script gets an empty string and the result 0.
    return static_cast<cell>(write_text(amx, dest, size, chars.data(), chars.size(), packed));
  });
}

cell n_fputchar(AMX *amx, const cell *params) {
  const ucell value = static_cast<ucell>(arg(params, 2));
  // UTF-8 is the default; only an explicit 0 writes the low byte alone.
  const bool utf8 = arg(params, 3, 1) != 0;
  return with_file(amx, arg(params, 1), [&](OpenFile &file) -> cell {
    std::string bytes;
    if (utf8)
      utf8_append(bytes, out_char(value));
    else
      bytes.push_back(static_cast<char>(value & 0xFFu));
    file.turn(OpenFile::writing);
    return std::fwrite(bytes.data(), 1, bytes.size(), file.f) == bytes.size();
  });
}

cell n_fgetchar(AMX *amx, const cell *params) {
  const bool utf8 = arg(params, 2, 1) != 0;
  // Looks the file up itself instead of using with_file, whose 0 for an unknown handle would look
  // like a zero byte; here failure is EOF.
  std::shared_ptr<OpenFile> file = find_file(amx, arg(params, 1));
  if (file == nullptr) return EOF;
  std::lock_guard<std::mutex> g(file->lock);
  if (file->f == nullptr) return EOF;
  file->turn(OpenFile::reading);
  const int lead = std::getc(file->f);
  if (lead == EOF || !utf8) return lead;
  const size_t len = utf8_length(static_cast<unsigned char>(lead));
  // ASCII and bytes that cannot start a sequence are returned as they are.
  if (len <= 1) return lead;
  // A broken sequence gives its first byte; the rest is read afterwards.
  const long after_lead = std::ftell(file->f);
  unsigned char buf[6] = {static_cast<unsigned char>(lead)};
  size_t n = 1;
  for (; n < len; ++n) {
    const int c = std::getc(file->f);
    if (c == EOF) break;
    buf[n] = static_cast<unsigned char>(c);
  }
  uint32_t value = 0;
  // When the file ends early, `n` is below `len` and decoding fails as well. C3 A9 gives 0xE9; C3
  // 41 gives 0xC3 and, after the seek back, 0x41 on the next call.
  if (utf8_decode(buf, n, value) == len) return static_cast<cell>(value);
  if (after_lead >= 0) std::fseek(file->f, after_lead, SEEK_SET);
  return lead;
}

cell n_fblockwrite(AMX *amx, const cell *params) {
  const int64_t size = arg(params, 3);
  if (size <= 0) return 0;
  const cell *p = cells_at(amx, arg(params, 2), size);
  if (p == nullptr) return fail(amx);
  return with_file(amx, arg(params, 1), [&](OpenFile &file) -> cell {
    std::vector<unsigned char> bytes(static_cast<size_t>(size) * 4);
    for (int64_t i = 0; i < size; ++i) {
      const ucell v = static_cast<ucell>(p[i]);
      // Cells are stored low byte first whatever the host's byte order: 0x01020304 becomes 04 03
      // 02 01. n_fblockread reverses exactly this.
      for (int k = 0; k < 4; ++k) bytes[i * 4 + k] = static_cast<unsigned char>(v >> (8 * k));
    }
    file.turn(OpenFile::writing);
    // Counts whole cells written, so a short count tells the script how far it got.
    return static_cast<cell>(std::fwrite(bytes.data(), 4, static_cast<size_t>(size), file.f));
  });
}

cell n_fblockread(AMX *amx, const cell *params) {
  const int64_t size = arg(params, 3);
  if (size <= 0) return 0;
  cell *p = cells_at(amx, arg(params, 2), size);
  if (p == nullptr) return fail(amx);
  return with_file(amx, arg(params, 1), [&](OpenFile &file) -> cell {
    std::vector<unsigned char> bytes(static_cast<size_t>(size) * 4);
    file.turn(OpenFile::reading);
    // Only complete groups of 4 bytes count. Leftover bytes at the end of the file are not stored,
    // and cells past `got` keep their old content.
    const size_t got = std::fread(bytes.data(), 4, static_cast<size_t>(size), file.f);
    for (size_t i = 0; i < got; ++i) {
      ucell v = 0;
      for (int k = 0; k < 4; ++k) v |= static_cast<ucell>(bytes[i * 4 + k]) << (8 * k);
      p[i] = static_cast<cell>(v);
    }
    return static_cast<cell>(got);
  });
}

// Offsets past 2 GB do not fit a cell and are given as 0x7FFFFFFF; an error value of -1 passes
// through.
cell clamp_position(off_t pos) { return pos > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<cell>(pos); }

/* Seeks through the stream, so buffered data never goes stale. Gives the new
 * position, or -1 when the stream could not move there. */
cell n_fseek(AMX *amx, const cell *params) {
  const cell position = arg(params, 2);
  const cell whence = arg(params, 3);
  int w;
  switch (whence) {
    case 0: w = SEEK_SET; break;
    case 1: w = SEEK_CUR; break;
    case 2: w = SEEK_END; break;
    default: return 0;
  }
  return with_file(amx, arg(params, 1), [&](OpenFile &file) -> cell {
    // A seek is itself the repositioning that turn() would do, so either a read or a write may
    // follow directly.
    file.last = OpenFile::idle;
    if (::fseeko(file.f, position, w) != 0) return -1;
    return clamp_position(::ftello(file.f));
  });
}

cell n_flength(AMX *amx, const cell *params) {
  return with_file(amx, arg(params, 1), [&](OpenFile &file) -> cell {
    // fstat sees only what has reached the system, so buffered output must be written out first or
    // the length would be too small.
    if (file.last == OpenFile::writing) std::fflush(file.f);
    struct stat st;
    if (::fstat(::fileno(file.f), &st) != 0) return 0;
    return clamp_position(st.st_size);
  });
}

/* Pattern match of one name: ? * [set] [!set] {set} `x and a leading ! that
 * negates the whole pattern. */
bool match_here(const std::string &p, size_t pi, const std::string &s, size_t si);

/* Reads a [..] or {..} set at p[pi] (just after the opening bracket);
 * gives the index after its closing bracket, or npos when unclosed. */
size_t parse_set(const std::string &p, size_t pi, char close, unsigned char c, bool &hit) {
  bool negate = false;
  // Only square brackets can be negated; in {!a} the '!' is an ordinary member.
  if (close == ']' && pi < p.size() && p[pi] == '!') {
    negate = true;
    ++pi;
  }
  bool in = false;
  bool first = true;
  // A closing bracket in first place is a member, so "[]a]" matches ']' or 'a'.
  while (pi < p.size() && (p[pi] != close || first)) {
    first = false;
    unsigned char lo = static_cast<unsigned char>(p[pi]);
    if (lo == '`' && pi + 1 < p.size()) lo = static_cast<unsigned char>(p[++pi]);
    unsigned char hi = lo;
    // "a-c" is a range and skips two extra characters. A '-' right before the closing bracket is a
    // plain member, as in "[a-]".
    if (pi + 2 < p.size() && p[pi + 1] == '-' && p[pi + 2] != close) {
      hi = static_cast<unsigned char>(p[pi + 2]);
      pi += 2;
    }
    if (c >= lo && c <= hi) in = true;
    ++pi;
  }
  if (pi >= p.size()) return std::string::npos;
  hit = in != negate;
  return pi + 1;
}

bool match_here(const std::string &p, size_t pi, const std::string &s, size_t si) {
  while (pi < p.size()) {
    const char pc = p[pi];
    if (pc == '*') {
      while (pi < p.size() && p[pi] == '*') ++pi;
      if (pi == p.size()) return true;
      // `k` runs up to s.size() inclusive, so the star may take nothing or the whole rest of the
      // name.
      for (size_t k = si; k <= s.size(); ++k)
        if (match_here(p, pi, s, k)) return true;
      return false;
    }
    if (pc == '{') {
      // Zero or more characters from the set.
      bool hit = false;
      // Called with a dummy character only to find where the set ends; `hit` is not used.
      const size_t after = parse_set(p, pi + 1, '}', 0, hit);
      if (after == std::string::npos) return false;
      size_t k = si;
      for (;;) {
        // Tries the rest of the pattern before taking another character. "{0-9}.txt" on "12.txt"
        // fails at 0 and 1 and succeeds at 2; it also matches ".txt".
        if (match_here(p, after, s, k)) return true;
        if (k >= s.size()) return false;
        bool in = false;
        parse_set(p, pi + 1, '}', static_cast<unsigned char>(s[k]), in);
        if (!in) return false;
        ++k;
      }
    }
    // Everything from here on consumes exactly one character of the name.
    if (si >= s.size()) return false;
    const unsigned char c = static_cast<unsigned char>(s[si]);
    if (pc == '?') {
      ++pi;
    } else if (pc == '[') {
      bool hit = false;
      const size_t after = parse_set(p, pi + 1, ']', c, hit);
      if (after == std::string::npos || !hit) return false;
      pi = after;
    } else if (pc == '`' && pi + 1 < p.size()) {
      const auto hex = [](char h) -> int {
        if (h >= '0' && h <= '9') return h - '0';
        if (h >= 'a' && h <= 'f') return h - 'a' + 10;
        if (h >= 'A' && h <= 'F') return h - 'A' + 10;
        return -1;
      };
      unsigned char want;
      // Two hex digits after the backquote name a byte, so "`41" is 'A'. Otherwise the next
      // character stands for itself, as in "`*".
      if (pi + 2 < p.size() && hex(p[pi + 1]) >= 0 && hex(p[pi + 2]) >= 0) {
        want = static_cast<unsigned char>(hex(p[pi + 1]) * 16 + hex(p[pi + 2]));
        pi += 3;
      } else {
        want = static_cast<unsigned char>(p[pi + 1]);
        pi += 2;
      }
      if (c != want) return false;
    } else {
      if (c != static_cast<unsigned char>(pc)) return false;
      ++pi;
    }
    ++si;
  }
  return si == s.size();
}

bool name_matches(const std::string &pattern, const std::string &name) {
  if (!pattern.empty() && pattern[0] == '!') return !match_here(pattern, 1, name, 0);
  return match_here(pattern, 0, name, 0);
}

// The backquote has to count, since an escaped name such as "a`*" must go through the matcher to
// be unescaped.
bool has_wildcards(const std::string &s) { return s.find_first_of("?*[{`!") != std::string::npos; }

/* Names in the pattern's folder that match its last part, sorted. */
bool matches(AMX *amx, cell pattern_addr, std::vector<std::string> &found) {
  found.clear();
  bool bad = false;
  const std::string path = host_path(amx, pattern_addr, bad);
  if (bad) {
    fail(amx);
    return false;
  }
  if (path.empty()) return true;
  const size_t slash = path.rfind('/');
  // A slash is always found because host_path starts with the root and its trailing '/'. Wildcards
  // work only after the last slash; the folder part is taken literally.
  const std::string dir = path.substr(0, slash + 1), pattern = path.substr(slash + 1);
  if (pattern.empty()) return true;
  if (!has_wildcards(pattern)) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) found.push_back(pattern);
    return true;
  }
  DIR *d = ::opendir(dir.c_str());
  if (d == nullptr) return true;
  while (const dirent *e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    if (name_matches(pattern, name)) found.push_back(name);
  }
  ::closedir(d);
  // readdir promises no order. Sorting lets a script walk fmatch's index from 0 upwards, although
  // each call scans the folder anew.
  std::sort(found.begin(), found.end());
  return true;
}

cell n_fexist(AMX *amx, const cell *params) {
  std::vector<std::string> found;
  if (!matches(amx, arg(params, 1), found)) return 0;
  return static_cast<cell>(std::min<size_t>(found.size(), 0x7FFFFFFF));
}

cell n_fmatch(AMX *amx, const cell *params) {
  std::vector<std::string> found;
  if (!matches(amx, arg(params, 2), found)) return 0;
  const cell index = arg(params, 3);
  if (index < 0 || static_cast<size_t>(index) >= found.size()) return 0;
  const std::string &name = found[static_cast<size_t>(index)];
  std::vector<ucell> bytes;
  for (unsigned char c : name) bytes.push_back(c);
  const int64_t size = arg(params, 4);
  if (size <= 0) return 0;
  // The name is stored packed and without its folder, cut to 4 * size - 1 bytes.
  if (write_text(amx, arg(params, 1), size, bytes.data(), bytes.size(), true) < 0) return fail(amx);
  return 1;
}

}  // namespace

const AMX_NATIVE_INFO file_natives[] = {
    {"fopen", n_fopen},           {"fclose", n_fclose},     {"ftemp", n_ftemp},
    {"fremove", n_fremove},       {"fwrite", n_fwrite},     {"fread", n_fread},
    {"fputchar", n_fputchar},     {"fgetchar", n_fgetchar}, {"fblockwrite", n_fblockwrite},
    {"fblockread", n_fblockread}, {"fseek", n_fseek},       {"flength", n_flength},
    {"fexist", n_fexist},         {"fmatch", n_fmatch},     {nullptr, nullptr},
};

}  // namespace vurk::amxmod

extern "C" {

int AMXAPI amx_FileInit(AMX *amx) {
  if (amx == nullptr) return AMX_ERR_PARAMS;
  return amx_Register(amx, vurk::amxmod::file_natives, -1);
}

/* Closes what the script left open. The record may already be cleared; only
 * its address is used. */
int AMXAPI amx_FileCleanup(AMX *amx) {
  using namespace vurk::amxmod;
  Instance gone;
  {
    std::lock_guard<std::mutex> g(registry_lock);
    auto it = registry.find(amx);
    if (it == registry.end()) return AMX_ERR_NONE;
    // The table is moved out under the lock and the files are closed after it is released. Erasing
    // the entry matters because a later instance at the same address would otherwise inherit these
    // handles.
    gone = std::move(it->second);
    registry.erase(it);
  }
  for (auto &[handle, file] : gone.files) {
    std::lock_guard<std::mutex> g(file->lock);
    if (file->f != nullptr) std::fclose(file->f);
    // A native on another thread may still hold this file; it finds null and returns.
    file->f = nullptr;
  }
  return AMX_ERR_NONE;
}
}

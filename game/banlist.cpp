#include "game/banlist.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "game/netgame.h"
#include "netkit/netkit.h"
#include "shell/commands.h"
#include "shell/log.h"
#include "shell/process.h"
#include "shell/text.h"

namespace {

std::mutex gFileMutex;

void LogWriteFailure() { LogMessage("Unable to write ban file."); }

// Reads whole lines with their line ends, bytes as they are, into one buffer
// that grows to the longest line.
class LineReader {
 public:
  explicit LineReader(std::FILE* file) : file_(file) {}
  ~LineReader() { std::free(buffer_); }
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;
  // False at the end.
  bool Next(std::string& line) {
    const ssize_t n = getline(&buffer_, &capacity_, file_);
    if (n <= 0) return false;
    line.assign(buffer_, static_cast<std::size_t>(n));
    return true;
  }

 private:
  std::FILE* file_;
  char* buffer_ = nullptr;
  std::size_t capacity_ = 0;
};

// The first word (split at blanks and tabs) of a line without its line end.
// A plain loop: this runs for every line of a file of half a million.
std::string_view FirstWord(std::string_view line) {
  const auto separator = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  std::size_t begin = 0;
  while (begin < line.size() && separator(line[begin])) ++begin;
  std::size_t end = begin;
  while (end < line.size() && !separator(line[end])) ++end;
  return line.substr(begin, end - begin);
}

std::string OneLine(const char* text) {
  std::string s = text ? text : "";
  BlankControlCharacters(s.data());
  return s;
}

// The ban file, opened without blocking: a FIFO would otherwise hold the server
// until someone writes to it or reads from it. Anything but a regular file is
// refused: a FIFO, a device or a folder. -1 when absent (errno ENOENT) or
// refused.
int OpenWithoutBlocking(const char* path, int flags) {
  const int fd = open(path, flags | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0) return -1;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || fcntl(fd, F_SETFL, flags) != 0) {
    close(fd);
    errno = EINVAL;
    return -1;
  }
  return fd;
}

// The same as a stream.
std::FILE* OpenStream(const char* path, int flags, const char* mode) {
  const int fd = OpenWithoutBlocking(path, flags);
  if (fd < 0) return nullptr;
  std::FILE* file = fdopen(fd, mode);
  if (!file) close(fd);
  return file;
}

// A file that already ends inside a line (edited by hand, say) gets its line end
// first, or the first line added would run into it and be lost at the next load.
bool EndsInsideALine(int fd) {
  struct stat st {};
  char last = '\n';
  return fstat(fd, &st) == 0 && st.st_size > 0 && pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n';
}

std::atomic<void (*)(BanListStep)> gHook{nullptr};

void Step(BanListStep step) {
  if (auto hook = gHook.load()) hook(step);
}

enum class ReadOutcome { kLoaded, kMissing, kUnreadable, kAbandoned };

struct FileContent {
  ReadOutcome outcome = ReadOutcome::kMissing;
  BanListDraft list;
  std::size_t bans = 0;           // lines whose first word is a mask
  std::size_t notUnderstood = 0;  // the other lines that are neither empty nor comments
};

// The file as a list, under the file lock. A set `stop` abandons the read.
FileContent ReadFile(const std::atomic<bool>* stop) {
  const auto stopped = [stop] { return stop && stop->load(std::memory_order_relaxed); };
  FileContent content;
  std::lock_guard<std::mutex> lock(gFileMutex);
  std::FILE* file = OpenStream(kBanFileName, O_RDONLY, "r");
  if (!file) {
    // Only a missing file means no bans; one that cannot be read leaves them.
    content.outcome = errno == ENOENT ? ReadOutcome::kMissing : ReadOutcome::kUnreadable;
    return content;
  }
  std::string line;
  LineReader reader(file);
  while (!stopped() && reader.Next(line)) {
    if (!line.empty() && line.back() == '\n') line.pop_back();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    const std::string word(FirstWord(line));
    if (word.empty()) continue;  // blanks and tabs only
    ++(IsValidIpMask(word.c_str()) ? content.bans : content.notUnderstood);
    content.list.Add(word);
  }
  const bool unreadable = std::ferror(file) != 0;
  std::fclose(file);
  // A file that is there but cannot be read (a folder, say) must not lift
  // every ban while the log claims it was loaded.
  content.outcome = unreadable ? ReadOutcome::kUnreadable : stopped() ? ReadOutcome::kAbandoned : ReadOutcome::kLoaded;
  return content;
}

bool Replaces(const FileContent& content) {
  return content.outcome == ReadOutcome::kLoaded || content.outcome == ReadOutcome::kMissing;
}

void LogOutcome(const FileContent& content) {
  if (content.outcome == ReadOutcome::kUnreadable) LogMessage("Unable to read ban file.");
  if (content.outcome != ReadOutcome::kLoaded) return;
  LogMessage("%s", "");
  LogMessage("Ban list");
  LogMessage("--------");
  LogMessage(" Loaded: %s", kBanFileName);
  // A file that yields no bans (random bytes copied over it) would otherwise
  // lift every ban without a word.
  LogMessage(" %zu bans; %zu lines not understood", content.bans, content.notUnderstood);
  LogMessage("%s", "");
}

// Lines of the ban list's thread go under the server lock, like the core's
// other lines, and only to whoever the work answers.
template <class F>
void LogAnswering(const std::vector<EchoTarget>& answer, F&& write) {
  LetServerPassFirst();
  std::lock_guard<std::recursive_mutex> server(ServerMutex());
  EchoScope scope(answer);
  write();
}

std::string BanLine(const char* name, const char* address, const char* reason) {
  char when[64];
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::strftime(when, sizeof when, "[%d/%m/%y | %H:%M:%S]", &local);
  return std::string(address) + " " + when + " " + OneLine(name) + " - " + OneLine(reason) + "\n";
}

// Where one of our writes landed in the file: [begin, end).
struct Landed {
  off_t begin, end;
};

// With `landed`, notes where each part of the bytes landed: on a descriptor
// opened with O_APPEND, each write lands whole at the end of the file, after
// whatever others appended before it, and the offset after it is its end.
bool WriteAll(int fd, std::string_view bytes, std::vector<Landed>* landed = nullptr) {
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (landed) {
      const off_t end = lseek(fd, 0, SEEK_CUR);
      if (end < n) return false;
      landed->push_back({end - n, end});
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Takes back the bytes of a failed append and nobody else's: an operator may
// append to the file meanwhile. Where nothing follows ours, the file is cut
// back to where they begin; where something does, each of our bytes becomes
// a line end (empty lines, which a load skips), so that the lines around them
// stay whole. A partial line left in place would ban another address at the
// next load (127.0.0.12 of 127.0.0.123).
void TakeBack(int fd, const std::vector<Landed>& landed) {
  // On Linux a pwrite on an O_APPEND descriptor appends whatever its offset.
  const int flags = fcntl(fd, F_GETFL);
  const bool positioned = flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_APPEND) == 0;
  bool followed = false;
  for (auto part = landed.rbegin(); part != landed.rend(); ++part) {
    struct stat st {};
    if (!followed && fstat(fd, &st) == 0 && st.st_size == part->end && ftruncate(fd, part->begin) == 0) continue;
    followed = true;
    if (!positioned) continue;
    const std::string ends(static_cast<std::size_t>(part->end - part->begin), '\n');
    for (std::size_t done = 0; done < ends.size();) {
      const ssize_t n = pwrite(fd, ends.data() + done, ends.size() - done, part->begin + static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
  }
  fsync(fd);
}

// True while `path` names the file open at `fd` (itself, not a link to it)
// and, given `bytes`, that file holds just so many.
bool StillNames(const char* path, int fd, std::optional<off_t> bytes = std::nullopt) {
  struct stat held {}, named {};
  return fstat(fd, &held) == 0 && lstat(path, &named) == 0 && held.st_dev == named.st_dev &&
         held.st_ino == named.st_ino && (!bytes || held.st_size == *bytes);
}

// Appends the lines; false when any of it did not reach the disk, and then our
// bytes are taken back (TakeBack). A file the append created is removed again
// while it holds nothing but them.
bool Append(const std::vector<const std::string*>& lines) {
  // Open for reading too: the last byte is looked at first.
  int fd = OpenWithoutBlocking(kBanFileName, O_RDWR | O_APPEND);
  bool created = false;
  if (fd < 0 && errno == ENOENT) {
    // Exclusive, so that a file an operator makes at the same moment is never
    // taken for ours.
    fd = OpenWithoutBlocking(kBanFileName, O_RDWR | O_APPEND | O_CREAT | O_EXCL);
    created = fd >= 0;
    if (fd < 0 && errno == EEXIST) fd = OpenWithoutBlocking(kBanFileName, O_RDWR | O_APPEND);
  }
  if (fd < 0) return false;
  std::string bytes = EndsInsideALine(fd) ? "\n" : "";
  for (const std::string* line : lines) bytes += *line;
  std::vector<Landed> landed;
  const bool ok = WriteAll(fd, bytes, &landed) && fsync(fd) == 0;
  if (!ok) {
    Step(BanListStep::kAppendFailed);
    off_t ours = 0;
    for (const Landed& part : landed) ours = part.begin == ours ? part.end : -1;
    if (created && ours >= 0 && StillNames(kBanFileName, fd, ours)) {
      unlink(kBanFileName);
    } else {
      TakeBack(fd, landed);
    }
  }
  return close(fd) == 0 && ok;
}

// The file the rewrite replaces and its temporary beside it: vurk.ban itself,
// or the file a link of that name points to, so that the link stays and keeps
// reaching it. False when there is none (errno ENOENT for none at all).
bool RewriteTarget(std::string& target, std::string& temp) {
  struct stat st {};
  if (lstat(kBanFileName, &st) != 0) return false;
  target = kBanFileName;
  if (S_ISLNK(st.st_mode)) {
    char* real = realpath(kBanFileName, nullptr);
    if (!real) return false;
    target = real;
    std::free(real);
  }
  temp = target + kBanTempSuffix;
  return true;
}

// The access ACL, where the file system keeps one: on a file that has one, the
// group bits of the mode are the ACL's mask, not the owning group's rights.
constexpr const char* kAccessAcl = "system.posix_acl_access";

bool NoAcl(int error) { return error == ENODATA || error == ENOTSUP; }

// Gives `to` the access ACL of `from`, or none where `from` has none. False
// where `from` has one that `to` cannot take.
bool CopyAccessAcl(int from, int to) {
  std::vector<char> acl;
  for (;;) {
    const ssize_t size = fgetxattr(from, kAccessAcl, nullptr, 0);
    if (size < 0) return NoAcl(errno) && (fremovexattr(to, kAccessAcl) == 0 || NoAcl(errno));
    acl.resize(static_cast<std::size_t>(size));
    const ssize_t got = fgetxattr(from, kAccessAcl, acl.data(), acl.size());
    if (got >= 0) {
      acl.resize(static_cast<std::size_t>(got));
      break;
    }
    if (errno != ERANGE) return NoAcl(errno) && (fremovexattr(to, kAccessAcl) == 0 || NoAcl(errno));
  }
  return fsetxattr(to, kAccessAcl, acl.data(), acl.size(), 0) == 0;
}

// A temporary of its own: whatever is left at its name (a link planted there,
// say) is removed, not followed. It takes the owner, group, permission bits
// and access ACL of the file open at `like`; an owner the server may not give
// leaves its own. -1 on failure, with nothing left behind.
int CreateTemporary(const std::string& temp, int like) {
  struct stat st {};
  if (fstat(like, &st) != 0) return -1;
  unlink(temp.c_str());
  const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  if (fchown(fd, st.st_uid, st.st_gid) != 0 && fchown(fd, static_cast<uid_t>(-1), st.st_gid) != 0) {
    // Neither: the group stays the server's too.
  }
  // The ACL after the mode, which would otherwise set its mask; a default ACL
  // of the folder, which the new file got, goes in the same step.
  if (fchmod(fd, st.st_mode & 07777) != 0 || !CopyAccessAcl(like, fd)) {
    close(fd);
    unlink(temp.c_str());
    return -1;
  }
  return fd;
}

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using MaskSet = std::unordered_set<std::string, StringHash, std::equal_to<>>;

// Copies a file that others may be appending to into `out`, from where it left
// off to the file's present end, without the lines whose first word is
// lifted. Only whole lines are taken: a line being appended may be seen
// part-way, up to a page boundary, so a last line without its end waits for
// the rest.
class LineFilter {
 public:
  LineFilter(int in, int out, const MaskSet& lifted) : in_(in), out_(out), lifted_(lifted) {}

  // False on a read or write error.
  bool Take() {
    char chunk[1 << 16];
    for (;;) {
      const ssize_t n = pread(in_, chunk, sizeof chunk, taken_ + static_cast<off_t>(partial_.size()));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      if (n == 0) return Flush();
      std::string_view rest(chunk, static_cast<std::size_t>(n));
      for (std::size_t end; (end = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(end + 1)) {
        if (partial_.empty()) {
          Keep(rest.substr(0, end + 1));
        } else {
          partial_.append(rest.substr(0, end + 1));
          Keep(partial_);
          partial_.clear();
        }
      }
      partial_.append(rest);
      if (buffer_.size() >= kFlushAt && !Flush()) return false;
    }
  }
  // Bytes read since the last call (what the file grew by).
  std::size_t Grown() {
    const off_t seen = taken_ + static_cast<off_t>(partial_.size());
    const auto grown = static_cast<std::size_t>(seen - reported_);
    reported_ = seen;
    return grown;
  }
  bool Partial() const { return !partial_.empty(); }
  // The last line as it stands, with a line end added when `end`.
  bool TakePartial(bool end) {
    Keep(partial_);
    partial_.clear();
    if (end) buffer_ += '\n';
    return Flush();
  }
  bool Put(std::string_view bytes) {
    buffer_.append(bytes);
    return buffer_.size() < kFlushAt || Flush();
  }
  bool Flush() {
    const bool ok = WriteAll(out_, buffer_);
    buffer_.clear();
    return ok;
  }

 private:
  static constexpr std::size_t kFlushAt = 1 << 20;

  void Keep(std::string_view line) {
    taken_ += static_cast<off_t>(line.size());
    const std::string_view word = FirstWord(line);
    if (word.empty() || lifted_.find(word) == lifted_.end()) buffer_.append(line);
  }

  int in_, out_;
  const MaskSet& lifted_;
  off_t taken_ = 0;      // the file up to here is copied or left out
  off_t reported_ = 0;   // for Grown
  std::string partial_;  // read past taken_: a line without its end so far
  std::string buffer_;   // for out_
};

// A line seen without its end is waited for this long before it is taken as
// the file's last line (one edited by hand, say).
constexpr auto kLineEndWait = std::chrono::milliseconds(10);
// A writer that opened the old file just before the rename writes within
// microseconds; the old file is looked at once more after this.
constexpr auto kLateWriterWait = std::chrono::milliseconds(5);

enum class RewriteOutcome { kDone, kNoFile, kFailed, kReplaced };

// One attempt of Rewrite.
RewriteOutcome RewriteOnce(const MaskSet& lifted, const std::vector<const std::string*>& added) {
  std::string target, temp;
  if (!RewriteTarget(target, temp)) return errno == ENOENT ? RewriteOutcome::kNoFile : RewriteOutcome::kFailed;
  const int in = OpenWithoutBlocking(target.c_str(), O_RDWR);
  if (in < 0) return errno == ENOENT ? RewriteOutcome::kNoFile : RewriteOutcome::kFailed;
  const int out = CreateTemporary(temp, in);
  if (out < 0) {
    close(in);
    return RewriteOutcome::kFailed;
  }
  LineFilter filter(in, out, lifted);
  // Lines appended while it copies are copied too, until a look finds the
  // file as it was.
  bool ok = filter.Take() && fsync(out) == 0;
  for (int look = 0; ok && filter.Grown() != 0 && look < 100; ++look) ok = filter.Take() && fsync(out) == 0;
  for (auto waited = std::chrono::milliseconds(0); ok && filter.Partial() && waited < kLineEndWait; ++waited) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ok = filter.Take();
  }
  if (ok && filter.Partial()) ok = filter.TakePartial(!added.empty());
  for (const std::string* line : added) ok = ok && filter.Put(*line);
  ok = ok && filter.Flush() && fsync(out) == 0;
  Step(BanListStep::kCopied);
  // An operator who saved a new file meanwhile (an editor renames it in) must
  // not lose it to the copy of the old one.
  const bool replaced = ok && !StillNames(target.c_str(), in);
  if (!ok || replaced || rename(temp.c_str(), target.c_str()) != 0) {
    close(out);
    close(in);
    unlink(temp.c_str());
    return replaced ? RewriteOutcome::kReplaced : RewriteOutcome::kFailed;
  }
  Step(BanListStep::kRenamed);
  // Lines that reach the old file after the copy, from writers that had it
  // open across the rename, follow into the new one: at once and a moment
  // later. Others may append to the new file by now, so ours append too.
  const int flags = fcntl(out, F_GETFL);
  ok = flags >= 0 && fcntl(out, F_SETFL, flags | O_APPEND) == 0 && filter.Take();
  if (ok) std::this_thread::sleep_for(kLateWriterWait);
  ok = ok && filter.Take() && (!filter.Partial() || filter.TakePartial(true));
  ok = fsync(out) == 0 && ok;
  ok = close(out) == 0 && ok;
  close(in);
  return ok ? RewriteOutcome::kDone : RewriteOutcome::kFailed;
}

// Copies the file through the temporary without the lines whose first word is
// lifted, adds `added` at its end, and replaces the file with it in one step
// (rename) only once it is complete on disk; on any failure the file stays. A
// file the server may not write is not replaced either.
RewriteOutcome Rewrite(const MaskSet& lifted, const std::vector<const std::string*>& added) {
  RewriteOutcome outcome = RewriteOutcome::kReplaced;
  for (int attempt = 0; attempt < 3 && outcome == RewriteOutcome::kReplaced; ++attempt)
    outcome = RewriteOnce(lifted, added);
  return outcome == RewriteOutcome::kReplaced ? RewriteOutcome::kFailed : outcome;
}

}  // namespace

struct BanList::Impl {
  enum class Kind { kAdd, kRemove, kLoad };
  struct Op {
    Kind kind;
    std::string mask;                // kAdd, kRemove
    std::string line;                // kAdd: its file line; empty when it stays out of the file
    std::vector<EchoTarget> answer;  // who hears of a failed write, or of a load
  };

  explicit Impl(RakServerInterface& p) : peer(p) {}

  void Run();
  void Round(std::vector<Op>& taken);
  void Reload(const std::vector<EchoTarget>& answer, std::span<const Op> keep);
  void Write(const std::vector<Op>& edits);
  void SwapIn(FileContent& content);  // under `mutex`
  // Puts bans and unbans in force in a list read from the file.
  template <class Ops>
  static void Apply(const Ops& ops, BanListDraft& list) {
    for (const Op& op : ops) {
      if (op.kind == Kind::kAdd) list.Add(op.mask);
      if (op.kind == Kind::kRemove) list.Remove(op.mask);
    }
  }

  RakServerInterface& peer;
  std::mutex mutex;
  std::condition_variable wake;  // work, or the stop
  std::condition_variable idle;  // the thread has done what it took
  std::deque<Op> queue;          // under `mutex`
  bool busy = false;             // under `mutex`
  std::atomic<bool> stop{false};
  std::thread thread;
};

void BanList::Impl::Run() {
  std::unique_lock<std::mutex> lock(mutex);
  for (;;) {
    wake.wait(lock, [this] { return !queue.empty() || stop.load(); });
    if (queue.empty()) return;  // stopped with everything written
    // Everything queued in one round, however much came while the last one
    // ran: a storm of commands costs one pass over the file and one read, not
    // one of each per command.
    std::vector<Op> taken(std::make_move_iterator(queue.begin()), std::make_move_iterator(queue.end()));
    queue.clear();
    busy = true;
    lock.unlock();
    Round(taken);
    lock.lock();
    busy = false;
    idle.notify_all();
  }
}

void BanList::Impl::Round(std::vector<Op>& taken) {
  // The edits go to the file first, so the read sees every edit made before
  // any of the loads; those made after the last load are in force after it,
  // as one by one, even when their write failed.
  std::vector<Op> edits;
  std::vector<EchoTarget> answer;  // an issuer once for each load it asked for
  bool load = false;
  std::size_t afterLastLoad = 0;
  for (Op& op : taken) {
    if (op.kind != Kind::kLoad) {
      edits.push_back(std::move(op));
      continue;
    }
    load = true;
    afterLastLoad = edits.size();
    answer.insert(answer.end(), op.answer.begin(), op.answer.end());
  }
  if (!edits.empty()) Write(edits);
  // A stop abandons the loads; the edits are written all the same.
  if (load && !stop.load()) Reload(answer, std::span<const Op>(edits).subspan(afterLastLoad));
}

void BanList::Impl::SwapIn(FileContent& content) {
  // The bans and unbans queued since are in force in the kit already and not
  // yet in the file: they stay in force.
  Apply(queue, content.list);
  peer.SwapBanList(content.list);
}

void BanList::Impl::Reload(const std::vector<EchoTarget>& answer, std::span<const Op> keep) {
  FileContent content = ReadFile(&stop);
  Step(BanListStep::kRead);
  Apply(keep, content.list);
  bool abandoned;
  {
    std::lock_guard<std::mutex> lock(mutex);
    abandoned = content.outcome == ReadOutcome::kAbandoned || stop.load();
    if (!abandoned && Replaces(content)) SwapIn(content);
  }
  content.list = BanListDraft();  // the old list is freed away from the lock
  if (!abandoned) LogAnswering(answer, [&] { LogOutcome(content); });
}

void BanList::Impl::Write(const std::vector<Op>& edits) {
  // The whole run in one pass over the file, which ends as the commands one by
  // one would leave it: the lines of the masks lifted go, and the bans not
  // lifted after they were made are added at the end.
  MaskSet lifted;
  std::vector<bool> added(edits.size(), false);
  for (std::size_t i = edits.size(); i-- > 0;) {
    const Op& op = edits[i];
    if (op.kind == Kind::kRemove) lifted.insert(op.mask);
    else added[i] = !op.line.empty() && lifted.count(op.mask) == 0;
  }
  std::vector<const std::string*> lines;
  for (std::size_t i = 0; i < edits.size(); ++i)
    if (added[i]) lines.push_back(&edits[i].line);

  bool liftFailed = false;
  bool addFailed = false;
  {
    std::lock_guard<std::mutex> lock(gFileMutex);
    RewriteOutcome rewrite = RewriteOutcome::kNoFile;
    if (!lifted.empty()) rewrite = Rewrite(lifted, lines);
    liftFailed = rewrite == RewriteOutcome::kFailed;
    // A failed rewrite leaves the old file, to which the new bans still go.
    if (rewrite != RewriteOutcome::kDone && !lines.empty()) addFailed = !Append(lines);
  }
  for (std::size_t i = 0; i < edits.size(); ++i) {
    const bool failed = edits[i].kind == Kind::kRemove ? liftFailed : added[i] && addFailed;
    if (failed) LogAnswering(edits[i].answer, LogWriteFailure);
  }
}

BanList::BanList(RakServerInterface& peer) : impl_(std::make_unique<Impl>(peer)) {
  impl_->thread = std::thread([impl = impl_.get()] { impl->Run(); });
}

BanList::~BanList() {
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->stop.store(true);
  }
  impl_->wake.notify_one();
  impl_->thread.join();
}

void BanList::Load() {
  Flush();
  FileContent content = ReadFile(nullptr);
  if (Replaces(content)) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->SwapIn(content);
  }
  LogOutcome(content);
}

void BanList::Add(const char* name, const char* address, const char* reason) {
  if (!address) return;
  Impl::Op op{Impl::Kind::kAdd, address, IsValidIpMask(address) ? BanLine(name, address, reason) : std::string(),
              {CurrentEchoTarget()}};
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->peer.AddToBanList(address);
  impl_->queue.push_back(std::move(op));
  impl_->wake.notify_one();
}

void BanList::Remove(const char* address) {
  if (!address) return;
  Impl::Op op{Impl::Kind::kRemove, address, std::string(), {CurrentEchoTarget()}};
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->peer.RemoveFromBanList(address);
  impl_->queue.push_back(std::move(op));
  impl_->wake.notify_one();
}

void BanList::Reload(const std::vector<EchoTarget>& answer) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  if (!impl_->queue.empty() && impl_->queue.back().kind == Impl::Kind::kLoad) {
    std::vector<EchoTarget>& joined = impl_->queue.back().answer;
    joined.insert(joined.end(), answer.begin(), answer.end());
  } else {
    impl_->queue.push_back({Impl::Kind::kLoad, std::string(), std::string(), answer});
  }
  impl_->wake.notify_one();
}

void BanList::Flush() {
  std::unique_lock<std::mutex> lock(impl_->mutex);
  impl_->idle.wait(lock, [this] { return impl_->queue.empty() && !impl_->busy; });
}

void SetBanListHook(void (*hook)(BanListStep)) { gHook.store(hook); }

void NetGame::AddBan(const char* name, const char* address, const char* reason) {
  if (banList_) banList_->Add(name, address, reason);
}

void NetGame::RemoveBan(const char* address) {
  if (banList_) banList_->Remove(address);
}

void NetGame::LoadBanList() {
  if (banList_) banList_->Load();
}

void NetGame::ReloadBanList() {
  if (banList_) banList_->Reload({CurrentEchoTarget()});
}

void NetGame::RequestBanListReload() {
  if (banList_) banList_->Reload({});
}

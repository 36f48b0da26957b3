#include "game/banlist.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <span>
#include <string>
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
std::string FirstWord(const std::string& line) {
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

// fflush and fsync before the close, so that a full disk shows up here and not
// as a short file after the rename.
bool FinishWriting(std::FILE* file) {
  bool ok = std::ferror(file) == 0 && std::fflush(file) == 0 && fsync(fileno(file)) == 0;
  ok = std::fclose(file) == 0 && ok;
  return ok;
}

// A file that already ends inside a line (edited by hand, say) gets its line end
// first, or the first line added would run into it and be lost at the next load.
bool EndsInsideALine(int fd) {
  struct stat st {};
  char last = '\n';
  return fstat(fd, &st) == 0 && st.st_size > 0 && pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n';
}

std::atomic<void (*)()> gReadHook{nullptr};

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
    const std::string word = FirstWord(line);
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

bool WriteAll(std::FILE* file, const std::string& bytes) {
  return std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
}

bool WriteAll(int fd, const std::string& bytes) {
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Appends the lines; false when any of it did not reach the disk, and then the
// file is cut back to what it was: a line cut short by a full disk would ban
// another address at the next load (127.0.0.12 for 127.0.0.123).
bool Append(const std::vector<const std::string*>& lines) {
  // Open for reading too: the last byte is looked at first.
  int fd = OpenWithoutBlocking(kBanFileName, O_RDWR | O_APPEND);
  const bool created = fd < 0 && errno == ENOENT;
  if (created) fd = OpenWithoutBlocking(kBanFileName, O_RDWR | O_APPEND | O_CREAT);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = fstat(fd, &st) == 0;
  std::string bytes = ok && EndsInsideALine(fd) ? "\n" : "";
  for (const std::string* line : lines) bytes += *line;
  ok = ok && WriteAll(fd, bytes) && fsync(fd) == 0;
  if (!ok) {
    struct stat link {};
    if (created && lstat(kBanFileName, &link) == 0 && S_ISREG(link.st_mode)) {
      unlink(kBanFileName);
    } else if (ftruncate(fd, st.st_size) == 0) {
      fsync(fd);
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

// A temporary of its own: whatever is left at its name (a link planted there,
// say) is removed, not followed. It takes the owner, group and permission bits
// of the file it replaces; an owner the server may not give leaves its own.
std::FILE* CreateTemporary(const std::string& temp, const struct stat& like) {
  unlink(temp.c_str());
  const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  if (fchown(fd, like.st_uid, like.st_gid) != 0 && fchown(fd, static_cast<uid_t>(-1), like.st_gid) != 0) {
    // Neither: the group stays the server's too.
  }
  std::FILE* file = fchmod(fd, like.st_mode & 07777) == 0 ? fdopen(fd, "w") : nullptr;
  if (!file) {
    close(fd);
    unlink(temp.c_str());
  }
  return file;
}

enum class RewriteOutcome { kDone, kNoFile, kFailed };

// Copies the file through the temporary without the lines whose first word is
// lifted, adds `added` at its end, and replaces the file with it in one step
// (rename) only once it is complete on disk; on any failure the file stays. A
// file the server may not write is not replaced either.
RewriteOutcome Rewrite(const std::unordered_set<std::string>& lifted, const std::vector<const std::string*>& added) {
  std::string target, temp;
  if (!RewriteTarget(target, temp)) return errno == ENOENT ? RewriteOutcome::kNoFile : RewriteOutcome::kFailed;
  std::FILE* in = OpenStream(target.c_str(), O_RDWR, "r");
  if (!in) return errno == ENOENT ? RewriteOutcome::kNoFile : RewriteOutcome::kFailed;
  struct stat st {};
  std::FILE* out = fstat(fileno(in), &st) == 0 ? CreateTemporary(temp, st) : nullptr;
  if (!out) {
    std::fclose(in);
    return RewriteOutcome::kFailed;
  }
  bool ok = true;
  bool lineOpen = false;  // the last line copied has no line end
  std::string line;
  LineReader reader(in);
  while (ok && reader.Next(line)) {
    const std::string word = FirstWord(line);
    if (!word.empty() && lifted.count(word) != 0) continue;
    ok = WriteAll(out, line);
    lineOpen = line.back() != '\n';
  }
  ok = std::ferror(in) == 0 && ok;
  std::fclose(in);
  if (lineOpen && !added.empty()) ok = ok && std::fputc('\n', out) != EOF;
  for (const std::string* l : added) ok = ok && WriteAll(out, *l);
  ok = FinishWriting(out) && ok;
  if (!ok || std::rename(temp.c_str(), target.c_str()) != 0) {
    std::remove(temp.c_str());
    return RewriteOutcome::kFailed;
  }
  return RewriteOutcome::kDone;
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
  if (auto hook = gReadHook.load()) hook();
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
  std::unordered_set<std::string> lifted;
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

void SetBanListReadHook(void (*hook)()) { gReadHook.store(hook); }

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

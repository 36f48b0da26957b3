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
#include <mutex>
#include <string>
#include <thread>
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
std::string FirstWord(const std::string& line) {
  static constexpr const char* kSeparators = " \t\r\n";
  const std::size_t begin = line.find_first_not_of(kSeparators);
  if (begin == std::string::npos) return std::string();
  const std::size_t end = line.find_first_of(kSeparators, begin);
  return line.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

std::string OneLine(const char* text) {
  std::string s = text ? text : "";
  BlankControlCharacters(s.data());
  return s;
}

// A file as a stream, opened without blocking: a FIFO would otherwise hold the
// server until someone writes to it or reads from it. With `regularOnly` (the
// ban file itself) anything but a regular file is refused too: a FIFO, a
// device or a folder. Null when absent (errno ENOENT) or refused.
std::FILE* OpenWithoutBlocking(const char* path, int flags, const char* mode, bool regularOnly) {
  const int fd = open(path, flags | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0) return nullptr;
  struct stat st {};
  if (fstat(fd, &st) != 0 || (regularOnly && !S_ISREG(st.st_mode)) || fcntl(fd, F_SETFL, flags) != 0) {
    close(fd);
    errno = EINVAL;
    return nullptr;
  }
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

std::atomic<void (*)()> gReadHook{nullptr};

enum class LoadOutcome { kLoaded, kMissing, kUnreadable, kAbandoned };

// Reads the file and replaces the kit's list by it, all under the file lock:
// a ban made meanwhile waits, so the list swapped in is never older than the
// file. A set `stop` abandons the load and leaves the list as it is.
LoadOutcome ReadAndReplace(RakServerInterface& peer, const std::atomic<bool>* stop) {
  const auto stopped = [stop] { return stop && stop->load(std::memory_order_relaxed); };
  std::vector<std::string> masks;
  std::lock_guard<std::mutex> lock(gFileMutex);
  std::FILE* file = OpenWithoutBlocking(kBanFileName, O_RDONLY, "r", true);
  // Only a missing file means no bans; one that cannot be read leaves them.
  if (!file && errno != ENOENT) return LoadOutcome::kUnreadable;
  const bool found = file != nullptr;
  if (found) {
    std::string line;
    LineReader reader(file);
    while (!stopped() && reader.Next(line)) {
      if (!line.empty() && line.back() == '\n') line.pop_back();
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty() || line[0] == '#') continue;
      std::string word = FirstWord(line);
      if (!word.empty()) masks.push_back(std::move(word));
    }
    const bool unreadable = std::ferror(file) != 0;
    std::fclose(file);
    // A file that is there but cannot be read (a folder, say) must not lift
    // every ban while the log claims it was loaded.
    if (unreadable) return LoadOutcome::kUnreadable;
  }
  if (auto hook = gReadHook.load()) hook();
  if (stopped()) return LoadOutcome::kAbandoned;
  // Read first, then swap: no moment in which the old bans are lifted.
  peer.ReplaceBanList(masks);
  return found ? LoadOutcome::kLoaded : LoadOutcome::kMissing;
}

void LogOutcome(LoadOutcome outcome) {
  if (outcome == LoadOutcome::kUnreadable) LogMessage("Unable to read ban file.");
  if (outcome != LoadOutcome::kLoaded) return;
  LogMessage("%s", "");
  LogMessage("Ban list");
  LogMessage("--------");
  LogMessage(" Loaded: %s", kBanFileName);
  LogMessage("%s", "");
}

}  // namespace

void LoadBanList(RakServerInterface& peer) { LogOutcome(ReadAndReplace(peer, nullptr)); }

void SetBanListReadHook(void (*hook)()) { gReadHook.store(hook); }

struct BanListReloader::Impl {
  explicit Impl(RakServerInterface& p) : peer(p) {}

  void Run() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      wake.wait(lock, [this] { return pending || stop.load(); });
      if (stop.load()) return;
      pending = false;
      lock.unlock();
      const LoadOutcome outcome = ReadAndReplace(peer, &stop);
      if (outcome != LoadOutcome::kAbandoned) {
        // Under the server lock like the core's other lines: none of them
        // reaches an administrator whose command happens to be running.
        LetServerPassFirst();
        std::lock_guard<std::recursive_mutex> server(ServerMutex());
        LogOutcome(outcome);
      }
      lock.lock();
    }
  }

  RakServerInterface& peer;
  std::mutex mutex;
  std::condition_variable wake;
  bool pending = false;  // under `mutex`
  std::atomic<bool> stop{false};
  std::thread thread;  // started by the first request
};

BanListReloader::BanListReloader(RakServerInterface& peer) : impl_(std::make_unique<Impl>(peer)) {}

BanListReloader::~BanListReloader() {
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->stop.store(true);
  }
  impl_->wake.notify_one();
  if (impl_->thread.joinable()) impl_->thread.join();
}

void BanListReloader::Request() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->pending = true;
  if (!impl_->thread.joinable()) {
    impl_->thread = std::thread([impl = impl_.get()] { impl->Run(); });
  } else {
    impl_->wake.notify_one();
  }
}

void AddBan(RakServerInterface& peer, const char* name, const char* address, const char* reason) {
  if (!address) return;
  char when[64];
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::strftime(when, sizeof when, "[%d/%m/%y | %H:%M:%S]", &local);

  std::lock_guard<std::mutex> lock(gFileMutex);
  peer.AddToBanList(address);
  // Only a well-formed mask goes to the file: any other first word would ban
  // something else at the next load.
  if (!IsValidIpMask(address)) return;
  std::FILE* file = OpenWithoutBlocking(kBanFileName, O_WRONLY | O_APPEND | O_CREAT, "a", true);
  if (!file) {
    LogWriteFailure();
    return;
  }
  const bool written =
      std::fprintf(file, "%s %s %s - %s\n", address, when, OneLine(name).c_str(), OneLine(reason).c_str()) > 0;
  if (!FinishWriting(file) || !written) LogWriteFailure();
}

void RemoveBan(RakServerInterface& peer, const char* address) {
  if (!address) return;
  std::lock_guard<std::mutex> lock(gFileMutex);
  peer.RemoveFromBanList(address);
  std::FILE* in = OpenWithoutBlocking(kBanFileName, O_RDONLY, "r", true);
  if (!in) {
    if (errno != ENOENT) LogWriteFailure();
    return;
  }
  std::FILE* out = OpenWithoutBlocking(kBanTempFileName, O_WRONLY | O_CREAT | O_TRUNC, "w", false);
  if (!out) {
    std::fclose(in);
    LogWriteFailure();
    return;
  }
  bool ok = true;
  std::string line;
  LineReader reader(in);
  while (ok && reader.Next(line)) {
    const std::string word = FirstWord(line);
    if (!word.empty() && word == address) continue;
    ok = std::fwrite(line.data(), 1, line.size(), out) == line.size();
  }
  ok = std::ferror(in) == 0 && ok;
  std::fclose(in);
  ok = FinishWriting(out) && ok;
  // rename replaces the old file in one step; on any failure it stays as it was.
  if (!ok || std::rename(kBanTempFileName, kBanFileName) != 0) {
    std::remove(kBanTempFileName);
    LogWriteFailure();
  }
}

void NetGame::AddBan(const char* name, const char* address, const char* reason) {
  if (rakServer) ::AddBan(*rakServer, name, address, reason);
}

void NetGame::RemoveBan(const char* address) {
  if (rakServer) ::RemoveBan(*rakServer, address);
}

void NetGame::LoadBanList() {
  if (rakServer) ::LoadBanList(*rakServer);
}

void NetGame::RequestBanListReload() {
  if (banReloader_) banReloader_->Request();
}

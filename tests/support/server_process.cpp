/*
 * Runs the server binary as a child process in a temporary directory of its own, and lets a test
 * give it files, signal it and read what it wrote. The constructor makes the directory and picks a
 * port, WriteConfig puts that port in server.cfg, and Start forks and execs inside work/ with
 * stdout and stderr sent to files beside it. The waits for text poll those files and the log. From
 * Start until the child is reaped pid_ is positive, and Running, WaitExit and Kill do the reaping.
 * Files the server reads at startup have to be written before Start.
 */
#include "tests/support/server_process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace vurk::test {

namespace {

// A file that cannot be opened reads as empty, so a wait may begin before the server has created
// its log.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::string();
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

template <typename Read>
bool WaitFor(Read read, const std::string& text, std::size_t count, std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    // The text is read before the clock is checked, so even a zero deadline gets one look.
    if (CountOccurrences(read(), text) >= count) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

namespace {

// The probe socket is closed again on return, so the answer holds only for that moment.
bool UdpPortBindable(int port) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// The lowest port the kernel hands to sockets bound to port 0.
int EphemeralLow() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  // Without a readable range the 0 sends FreeUdpPort to its fallback, a port chosen by the kernel.
  return range >> low ? low : 0;
}

}  // namespace

// A port below the kernel's ephemeral range: every bot and client socket takes
// an ephemeral port, so one of them can never grab a server's port between this
// choice and the server's start. Random, so that test processes running side by
// side choose apart.
int FreeUdpPort() {
  const int low = EphemeralLow();
  if (low > 12000) {
    static std::mutex mutex;
    const std::lock_guard<std::mutex> lock(mutex);
    // One generator serves the whole process, so later calls continue its sequence instead of
    // repeating the first choice; the mutex is there because drawing from it changes its state.
    static std::mt19937 pick(static_cast<unsigned>(getpid()) * 2654435761u ^
                             static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
    std::uniform_int_distribution<int> port(10000, low - 1);
    for (int attempt = 0; attempt < 200; ++attempt) {
      const int candidate = port(pick);
      if (UdpPortBindable(candidate)) return candidate;
    }
  }
  // Fallback: bind to port 0 and ask which port the kernel gave. A result of 0 means that no port
  // was found.
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  close(fd);
  return port;
}

const char* ServerBinary() { return VURK_SERVER_BINARY; }

ServerProcess::ServerProcess() {
  std::string pattern = (fs::temp_directory_path() / "vurk-e2e-XXXXXX").string();
  // mkdtemp replaces the X's in place, so pattern then holds the real path. The directory is open
  // to its owner only, which Start has to loosen for another user.
  if (!mkdtemp(pattern.data())) std::abort();
  root_ = pattern;
  work_ = root_ + "/work";
  fs::create_directory(work_);
  port_ = FreeUdpPort();
}

ServerProcess::~ServerProcess() {
  // The child must be gone before its directory is removed, or it could still create files there.
  Kill();
  std::error_code ignored;
  fs::remove_all(root_, ignored);
}

void ServerProcess::WriteFile(const std::string& relative, const std::string& content) const {
  const fs::path path = fs::path(work_) / relative;
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

void ServerProcess::MakeDir(const std::string& relative) const { fs::create_directories(fs::path(work_) / relative); }

std::string ServerProcess::ReadFile(const std::string& relative) const { return Slurp(work_ + "/" + relative); }

void ServerProcess::WriteConfig(const std::string& lines) const {
  // A port of its own and an empty game mode, so that the core starts and
  // tests can run side by side; later lines may override either.
  WriteFile("gamemodes/e2e.amx", Slurp(std::string(VURK_TEST_DATA) + "/game/empty.amx"));
  WriteFile("server.cfg", "rcon_password e2e-secret\nport " + std::to_string(port_) +
                              "\nannounce 0\ngamemode0 e2e\n" + lines);
}

void ServerProcess::RunAs(uid_t uid, gid_t gid) { user_ = {uid, gid}; }

// True means only that the fork worked. A child that fails later exits with 126 (setup) or 127
// (exec), seen through WaitExit. After a server ends by itself, Running or WaitExit must reap it
// before another Start is accepted.
bool ServerProcess::Start(const std::string& binary) {
  if (pid_ > 0) return false;
  const std::string out = root_ + "/stdout.txt";
  const std::string err = root_ + "/stderr.txt";
  std::string program = binary;
  if (user_) {
    // The build tree may lie where that user cannot reach.
    program = root_ + "/vurk-server";
    std::error_code failed;
    fs::copy_file(binary, program, fs::copy_options::overwrite_existing, failed);
    // Mode 0711 lets the other user pass through root_ to the binary and work/ without listing it.
    if (failed || chmod(program.c_str(), 0755) != 0 || chmod(root_.c_str(), 0711) != 0) return false;
    if (lchown(work_.c_str(), user_->first, user_->second) != 0) return false;
    for (const auto& entry : fs::recursive_directory_iterator(work_))
      if (lchown(entry.path().c_str(), user_->first, user_->second) != 0) return false;
  }
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    sigset_t none;
    sigemptyset(&none);
    // A blocked signal stays blocked across exec, so a mask inherited from the test could keep
    // signals from the server.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (chdir(work_.c_str()) != 0) _exit(126);
    const int in = open("/dev/null", O_RDONLY);
    const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || o < 0 || e < 0) _exit(126);
    dup2(in, 0);
    dup2(o, 1);
    dup2(e, 2);
    if (fileSizeLimit_) {
      struct sigaction ignore {};
      // An ignored signal stays ignored across exec: a write past the limit then fails with EFBIG
      // instead of killing the server.
      ignore.sa_handler = SIG_IGN;
      sigaction(SIGXFSZ, &ignore, nullptr);
      rlimit limit{};
      getrlimit(RLIMIT_FSIZE, &limit);
      limit.rlim_cur = *fileSizeLimit_;
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
    }
    // The user id goes last, since giving it up also gives up the right to change groups.
    if (user_ && (setgroups(0, nullptr) != 0 || setgid(user_->second) != 0 || setuid(user_->first) != 0)) _exit(126);
    execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  pid_ = pid;
  status_.reset();
  return true;
}

void ServerProcess::Signal(int signal) const {
  // kill with 0 or -1 would signal a whole process group or every process it may reach.
  if (pid_ > 0) kill(pid_, signal);
}

double ServerProcess::CpuSeconds() const {
  if (pid_ <= 0) return 0;
  std::ifstream f("/proc/" + std::to_string(pid_) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The name in parentheses may hold blanks: the fields are counted from its end.
  const std::size_t p = s.rfind(')');
  if (p == std::string::npos) return 0;
  unsigned long long ut = 0, st = 0;
  // p + 2 lands on the state, field 3; eleven fields are skipped to reach user and system time,
  // fields 14 and 15. With 100 ticks a second, 150 and 50 give 2.0.
  if (std::sscanf(s.c_str() + p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &ut, &st) != 2) return 0;
  return static_cast<double>(ut + st) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

bool ServerProcess::Running() {
  if (pid_ <= 0) return false;
  int raw = 0;
  const pid_t r = waitpid(pid_, &raw, WNOHANG);
  if (r == 0) return true;
  // Death by a signal is reported as a shell does: SIGKILL, 9, gives 137.
  if (r == pid_) status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  pid_ = -1;
  return false;
}

std::optional<int> ServerProcess::WaitExit(std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (Running()) {
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status_;
}

// Waits until the child is reaped but leaves status_ unset, so WaitExit afterwards has no exit
// status to return.
void ServerProcess::Kill() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  int raw = 0;
  waitpid(pid_, &raw, 0);
  pid_ = -1;
}

std::string ServerProcess::Log() const { return ReadFile("server_log.txt"); }
std::string ServerProcess::Stdout() const { return Slurp(root_ + "/stdout.txt"); }
std::string ServerProcess::Stderr() const { return Slurp(root_ + "/stderr.txt"); }

bool ServerProcess::WaitForLog(const std::string& text, std::size_t count, std::chrono::milliseconds deadline) const {
  return WaitFor([this] { return Log(); }, text, count, deadline);
}

bool ServerProcess::WaitForStdout(const std::string& text, std::size_t count,
                                  std::chrono::milliseconds deadline) const {
  return WaitFor([this] { return Stdout(); }, text, count, deadline);
}

std::size_t CountOccurrences(const std::string& text, const std::string& needle) {
  // An empty needle would match at the same place forever. Matches do not overlap: "aa" occurs
  // twice in "aaaa".
  if (needle.empty()) return 0;
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// Empty lines are kept, but a final newline adds none: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace vurk::test

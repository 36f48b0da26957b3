#include "shell/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <utility>

#include "shell/console.h"
#include "shell/links.h"
#include "shell/process.h"

namespace {

// Recursive so that an echo target which itself logs cannot deadlock.
std::recursive_mutex gLogLock;
int gLogFile = -1;
// The last write stopped inside its line (a full disk, say): the next line
// starts with a line end, so that it does not continue the cut-off one.
bool gLineCut = false;
LogSink gSink = nullptr;
void* gSinkContext = nullptr;
// Set while this thread hands a line to an echo target: lines that target logs
// are not echoed again, which would never end.
thread_local bool tEchoing = false;
// Set by an EchoScope: this thread's lines are kept there for its targets.
thread_local std::vector<std::string>* tKept = nullptr;

void Echo(const char* line) {
  if (tEchoing) return;
  if (tKept) {
    tKept->emplace_back(line);
    return;
  }
  tEchoing = true;
  const std::uint8_t admin = InGameRconPlayer.load();
  if (admin != kInvalidPlayerId) {
    const CoreLink* core = GetCoreLink();
    if (core && core->SendMessageToPlayer) core->SendMessageToPlayer(admin, 0xFFFFFFFFu, line);
  } else if (const RemoteConsoleLink* rcon = GetRemoteConsoleLink();
             rcon && rcon->IsReplying && rcon->SendReply && rcon->IsReplying()) {
    rcon->SendReply(line);
  }
  tEchoing = false;
}

void WriteToStderr(const char* line) {
  std::lock_guard<std::recursive_mutex> lock(gLogLock);
  std::fputs(line, stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

constexpr std::size_t kLineBytes = 512;

__attribute__((format(printf, 2, 0))) void FormatLine(char (&line)[kLineBytes], const char* format,
                                                     std::va_list args) {
  if (std::vsnprintf(line, sizeof line, format, args) < 0) line[0] = '\0';
}

// One line in one write: a line never reaches the file in pieces that other
// writers could come between. Called under the log lock.
void WriteFileLine(const char* line, bool stamp) {
  char out[kLineBytes + 32];
  std::size_t n = 0;
  if (gLineCut) out[n++] = '\n';
  if (stamp) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    n += std::strftime(out + n, 16, "[%H:%M] ", &local);
  }
  const std::size_t length = std::strlen(line);
  std::memcpy(out + n, line, length);
  n += length;
  out[n++] = '\n';
  ssize_t written;
  do {
    written = write(gLogFile, out, n);
  } while (written < 0 && errno == EINTR);
  // Nothing written leaves the file as it was; part of it leaves a cut line.
  if (written > 0) gLineCut = static_cast<std::size_t>(written) < n;
}

void WriteLine(const char* line) {
  // Settings are read before the log lock is taken. An echo target may still
  // read the console under the log lock; that order is the only one, because
  // the console never logs while it holds its own lock.
  bool haveConsole = false;
  bool toStdout = false;
  bool stamp = false;
  if (Console* console = GetConsole()) {
    haveConsole = true;
    toStdout = console->GetBoolVariable("output") != 0;
    stamp = console->GetBoolVariable("timestamp") != 0;
  }

  std::lock_guard<std::recursive_mutex> lock(gLogLock);
  if (haveConsole && toStdout) {
    const std::size_t n = std::strlen(line);
    char out[kLineBytes + 1];
    std::memcpy(out, line, n);
    out[n] = '\n';
    std::fwrite(out, 1, n + 1, stdout);
    std::fflush(stdout);
  }
  if (gLogFile >= 0) WriteFileLine(line, stamp);
  if (gSink) gSink(gSinkContext, line);
  Echo(line);
}

}  // namespace

void LogMessage(const char* format, ...) {
  char line[kLineBytes];
  std::va_list args;
  va_start(args, format);
  FormatLine(line, format, args);
  va_end(args);
  WriteLine(line);
}

void LogRefusal(const char* format, ...) {
  char line[kLineBytes];
  std::va_list args;
  va_start(args, format);
  FormatLine(line, format, args);
  va_end(args);
  WriteLine(line);
  WriteToStderr(line);
}

void LoadLogFile() {
  bool reload = false;
  bool opened = false;
  {
    std::lock_guard<std::recursive_mutex> lock(gLogLock);
    if (gLogFile >= 0) {
      close(gLogFile);
      gLogFile = -1;
      reload = true;
    }
    gLogFile = open("server_log.txt", O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    opened = gLogFile >= 0;
    // A fresh file has no cut line to end.
    struct stat st {};
    if (opened && fstat(gLogFile, &st) == 0 && st.st_size == 0) gLineCut = false;
  }
  if (opened) {
    LogMessage("%s", "");
    LogMessage("----------");
    if (reload) {
      LogMessage("Reloaded log file: \"server_log.txt\".");
    } else {
      LogMessage("Loaded log file: \"server_log.txt\".");
    }
    LogMessage("----------");
  } else {
    const char* const failed = "Failed to load log file: \"server_log.txt\".";
    LogMessage("%s", failed);
    WriteToStderr(failed);
  }
}

void CloseLogFile() {
  std::lock_guard<std::recursive_mutex> lock(gLogLock);
  if (gLogFile >= 0) {
    close(gLogFile);
    gLogFile = -1;
  }
}

void SetLogSink(LogSink sink, void* context) {
  std::lock_guard<std::recursive_mutex> lock(gLogLock);
  gSink = sink;
  gSinkContext = context;
}

EchoTarget CurrentEchoTarget() {
  EchoTarget target;
  const std::uint8_t admin = InGameRconPlayer.load();
  if (admin != kInvalidPlayerId) {
    const CoreLink* core = GetCoreLink();
    target.player = admin;
    if (core && core->GetPlayerConnection) target.connection = core->GetPlayerConnection(admin);
  } else if (const RemoteConsoleLink* rcon = GetRemoteConsoleLink(); rcon && rcon->CaptureReply) {
    target.remote = rcon->CaptureReply(&target.reply);
  }
  return target;
}

EchoScope::EchoScope(const std::vector<EchoTarget>& targets) : targets_(targets), outer_(tKept) { tKept = &lines_; }

EchoScope::~EchoScope() {
  tKept = outer_;
  if (lines_.empty()) return;
  // Lines the sends themselves log are not echoed again.
  const bool echoing = std::exchange(tEchoing, true);
  const CoreLink* core = GetCoreLink();
  const RemoteConsoleLink* rcon = GetRemoteConsoleLink();
  for (const EchoTarget& t : targets_) {
    if (t.player != kInvalidPlayerId) {
      const bool there = t.connection != 0 && core && core->GetPlayerConnection && core->SendMessageToPlayer &&
                         core->GetPlayerConnection(t.player) == t.connection;
      if (!there) continue;
      for (const std::string& line : lines_) core->SendMessageToPlayer(t.player, 0xFFFFFFFFu, line.c_str());
    } else if (t.remote && rcon && rcon->SendReplyTo) {
      for (const std::string& line : lines_) rcon->SendReplyTo(t.reply, line.c_str());
    }
  }
  tEchoing = echoing;
}

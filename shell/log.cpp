#include "shell/log.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "shell/console.h"
#include "shell/links.h"
#include "shell/process.h"

namespace {

// Recursive so that an echo target which itself logs cannot deadlock.
std::recursive_mutex gLogLock;
std::FILE* gLogFile = nullptr;
LogSink gSink = nullptr;
void* gSinkContext = nullptr;
// Set while this thread hands a line to an echo target: lines that target logs
// are not echoed again, which would never end.
thread_local bool tEchoing = false;

void Echo(const char* line) {
  if (tEchoing) return;
  tEchoing = true;
  const std::uint8_t admin = InGameRconPlayer.load();
  if (admin != kNoPlayer) {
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

__attribute__((format(printf, 2, 0))) void FormatLine(char (&line)[512], const char* format, std::va_list args) {
  if (std::vsnprintf(line, sizeof line, format, args) < 0) line[0] = '\0';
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
    std::fputs(line, stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
  if (gLogFile) {
    if (stamp) {
      char when[32];
      const std::time_t now = std::time(nullptr);
      std::tm local{};
      localtime_r(&now, &local);
      std::strftime(when, sizeof when, "[%H:%M]", &local);
      std::fprintf(gLogFile, "%s %s\n", when, line);
    } else {
      std::fprintf(gLogFile, "%s\n", line);
    }
    std::fflush(gLogFile);
  }
  if (gSink) gSink(gSinkContext, line);
  Echo(line);
}

}  // namespace

void LogMessage(const char* format, ...) {
  char line[512];
  std::va_list args;
  va_start(args, format);
  FormatLine(line, format, args);
  va_end(args);
  WriteLine(line);
}

void LogRefusal(const char* format, ...) {
  char line[512];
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
    if (gLogFile) {
      std::fclose(gLogFile);
      gLogFile = nullptr;
      reload = true;
    }
    gLogFile = std::fopen("server_log.txt", "a");
    opened = gLogFile != nullptr;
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
  if (gLogFile) {
    std::fclose(gLogFile);
    gLogFile = nullptr;
  }
}

void SetLogSink(LogSink sink, void* context) {
  std::lock_guard<std::recursive_mutex> lock(gLogLock);
  gSink = sink;
  gSinkContext = context;
}

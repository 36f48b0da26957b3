// The server log: "server_log.txt" in the working directory, optionally mirrored
// to standard output, and echoed to whoever issued the console line being run.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "shell/links.h"

// Formats one line of at most 511 characters (longer text is cut) and writes it.
// Callable from any thread; lines of different threads never interleave.
void LogMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));

// For a refusal to start: the line is logged and written to standard error as
// well, since the log reaches standard output only with `output` 1.
void LogRefusal(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Opens "server_log.txt" for appending, closing a file that is already open
// first, and logs the "Loaded"/"Reloaded" block (or the failure line, which
// also goes to standard error: an operator would not see it otherwise).
void LoadLogFile();

// Closes the log file; later lines reach only standard output and the echo.
void CloseLogFile();

// Test hook: receives every formatted line (after the cut, without stamp or
// newline) under the log lock. nullptr removes it.
using LogSink = void (*)(void* context, const char* line);
void SetLogSink(LogSink sink, void* context);

// Who the lines logged now are echoed to: the in-game administrator whose
// command runs, else the sender of the running remote-console command, else
// nobody. Work that finishes after its command returned (a ban-list reload)
// keeps it, to answer there.
struct EchoTarget {
  std::uint8_t player = kInvalidPlayerId;
  std::uint64_t connection = 0;  // the player's connection that asked, not whoever holds the id later
  bool remote = false;
  RemoteReplyTo reply;
};
EchoTarget CurrentEchoTarget();

// While it lives, the lines this thread logs are kept back from every echo;
// when it ends, they go to each of these targets whole, one target after the
// other (an empty list: to nobody). A player target whose connection has gone
// is left out. End it under the server lock when a target is a player.
class EchoScope {
 public:
  explicit EchoScope(const std::vector<EchoTarget>& targets);
  ~EchoScope();
  EchoScope(const EchoScope&) = delete;
  EchoScope& operator=(const EchoScope&) = delete;

 private:
  std::vector<EchoTarget> targets_;
  std::vector<std::string> lines_;
  std::vector<std::string>* outer_;
};

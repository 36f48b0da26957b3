// End-to-end fixture: runs the built server in a fresh temporary working
// directory, watches its log and standard output, signals it and collects its
// exit status. The server is always killed and the directory removed at the end.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vurk::test {

inline constexpr std::chrono::milliseconds kDefaultDeadline{15000};

// A UDP port that was free a moment ago (0 when none could be found).
int FreeUdpPort();

// Path of the vurk-server binary of this build.
const char* ServerBinary();

class ServerProcess {
 public:
  ServerProcess();
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // The server's working directory.
  const std::string& WorkDir() const { return work_; }

  // Files relative to the working directory; parent folders are created.
  void WriteFile(const std::string& relative, const std::string& content) const;
  void MakeDir(const std::string& relative) const;
  std::string ReadFile(const std::string& relative) const;  // "" when missing

  // The game port WriteConfig gives the server.
  int Port() const { return port_; }

  // A server.cfg with a usable RCON password, its own port, `announce` off
  // and an empty game mode (gamemodes/e2e.amx) as `gamemode0`, followed by
  // the given lines.
  void WriteConfig(const std::string& lines = "") const;

  // For the next Start: the server runs as this user and group (as root only),
  // its working directory and what is in it made theirs, from a copy of the
  // binary that any user may run.
  void RunAs(uid_t uid, gid_t gid);
  // For the next Start: no file the server writes may grow past `bytes`; a
  // write past it fails as on a full disk (SIGXFSZ is ignored).
  void LimitFileSize(std::uint64_t bytes) { fileSizeLimit_ = bytes; }

  // Starts the server (no arguments, standard input from /dev/null).
  bool Start(const std::string& binary = ServerBinary());

  void Signal(int signal) const;
  pid_t Pid() const { return pid_; }  // -1 before Start
  // Processor time the server has used so far, user and system (0 when unknown).
  double CpuSeconds() const;
  bool Running();
  // Exit status, or 128 + signal number when a signal ended it; nullopt when it
  // is still running at the deadline.
  std::optional<int> WaitExit(std::chrono::milliseconds deadline = kDefaultDeadline);
  void Kill();

  std::string Log() const;     // server_log.txt
  std::string Stdout() const;  // everything written to standard output so far
  std::string Stderr() const;

  // Wait until the text occurs at least `count` times.
  bool WaitForLog(const std::string& text, std::size_t count = 1,
                  std::chrono::milliseconds deadline = kDefaultDeadline) const;
  bool WaitForStdout(const std::string& text, std::size_t count = 1,
                     std::chrono::milliseconds deadline = kDefaultDeadline) const;

 private:
  std::string root_;  // holds work/ and the captured output
  std::string work_;
  int port_ = 0;
  std::optional<std::pair<uid_t, gid_t>> user_;
  std::optional<std::uint64_t> fileSizeLimit_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

std::size_t CountOccurrences(const std::string& text, const std::string& needle);
std::vector<std::string> SplitLines(const std::string& text);

}  // namespace vurk::test

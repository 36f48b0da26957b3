// In-process test environment: a console with the server's variables as the
// process-wide console, a log sink that collects lines, and an optional fake
// server core that records what the shell asks of it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "shell/console.h"
#include "shell/links.h"
#include "shell/process.h"

struct FakeCore {
  std::set<std::uint8_t> connected;
  std::uint64_t joins = 1;  // a newcomer in a slot: raise it
  std::string nextScript;
  bool setNextOk = true;
  bool loadOk = true;
  bool unloadOk = true;
  int filterScriptsResult = 0;
  bool hasGameMode = false;
  int gameModeResult = 0;

  std::vector<std::string> calls;         // "kick 0", "ban Alice 10.0.0.0 CONSOLE BAN", ...
  std::vector<std::uint8_t> adminDuringFs;  // InGameRconPlayer while a filter script (un)loads

  FakeCore();
  ~FakeCore();

 private:
  CoreLink link_;
};

// A fresh directory under /tmp, removed with its contents at the end. With
// `enter` it is also the working directory for the object's lifetime.
class ScratchDir {
 public:
  explicit ScratchDir(bool enter = false);
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::filesystem::path previous_;  // empty unless entered
};

class ShellEnv {
 public:
  // `started`: as after start-up (read-only flags, `version`, placeholder refused).
  explicit ShellEnv(bool started = true);
  ~ShellEnv();

  Console& console() { return console_; }
  void Run(const std::string& line) { console_.Execute(line.c_str()); }
  // The value as text, whatever the variable's type.
  std::string Value(const std::string& name) const;

  std::vector<std::string> lines;  // every logged line, in order

 private:
  Console console_;
  ServerCells cells_;
  float testFloat_ = 0;
  std::int32_t testInt_ = 0;
};

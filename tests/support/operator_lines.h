// A large ban file, an operator beside the running server appending lines to
// it, and what became of those lines: for the tests and the ban list's bench.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/server_process.h"

namespace vurk::test {

// A file of `lines` ban lines of 10.x.y.z, as the server writes them.
inline std::string LargeBanFile(int lines) {
  std::string file;
  file.reserve(static_cast<std::size_t>(lines) * 56);
  for (int i = 0; i < lines; ++i) {
    char line[96];
    std::snprintf(line, sizeof line, "10.%d.%d.%d [18/12/26 | 10:00:00] player%d - INGAME BAN\n", i >> 16,
                  (i >> 8) & 255, i & 255, i);
    file += line;
  }
  return file;
}

// An operator's script beside the server: `echo "172.16.X.Y op" >> vurk.ban`
// in a loop, each line one write of its own with O_APPEND, from this process
// (which, unlike the server, no file-size limit holds).
class OperatorAppends {
 public:
  OperatorAppends(std::string path, std::chrono::microseconds pause)
      : thread_([this, path = std::move(path), pause] {
          while (!stop_.load()) {
            const std::string line = Line(count_);
            const int fd = open(path.c_str(), O_WRONLY | O_APPEND);
            if (fd >= 0 && write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size())) ++count_;
            if (fd >= 0) close(fd);
            std::this_thread::sleep_for(pause);
          }
        }) {}
  ~OperatorAppends() { Stop(); }
  // The number of lines appended.
  int Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return count_;
  }
  static std::string Line(int i) {
    return "172.16." + std::to_string(i / 250) + "." + std::to_string(i % 250) + " op\n";
  }

 private:
  std::atomic<bool> stop_{false};
  int count_ = 0;
  std::thread thread_;
};

// What became of the operator's lines in the file: how many of the `appended`
// are there whole, and the lines that are none of his, none of `kept` and no
// whole line the server wrote for a `banip 192.168.X.Y` (a line cut short or
// glued to another).
struct OperatorLines {
  int whole = 0;
  std::vector<std::string> broken;
};
inline OperatorLines CheckOperatorLines(const std::string& file, int appended, const std::string& kept) {
  OperatorLines result;
  std::vector<bool> seen(static_cast<std::size_t>(appended), false);
  std::set<std::string> keptLines;
  for (const std::string& line : SplitLines(kept)) keptLines.insert(line);
  const std::regex serverLine(R"(192\.168\.\d+\.\d+ \[[^\]]+\] NONE - IP BAN)");
  const std::regex theirs(R"(172\.16\.(\d+)\.(\d+) op)");
  std::smatch m;
  for (const std::string& line : SplitLines(file)) {
    if (std::regex_match(line, m, theirs)) {
      const int i = std::stoi(m[1]) * 250 + std::stoi(m[2]);
      if (i < appended && !seen[static_cast<std::size_t>(i)]) {
        seen[static_cast<std::size_t>(i)] = true;
        ++result.whole;
        continue;
      }
    } else if (line.empty() || keptLines.count(line) != 0 || std::regex_match(line, serverLine)) {
      continue;
    }
    result.broken.push_back(line);
  }
  return result;
}

}  // namespace vurk::test

// The announce program: "announce" in the working directory, started with the
// game port as its one argument on the first main-loop pass with `announce`
// on and again after every 300 seconds of passes while it stays on. It is not
// awaited; the ones that have ended are reaped on later passes and at
// shutdown.
#pragma once

#include <sys/types.h>

#include <vector>

class Announcer {
 public:
  // One main-loop pass, `elapsed` seconds after the previous one.
  void Pass(float elapsed);
  // Collects the programs that have ended; the others run on.
  void Reap();

 private:
  void Start(int port);

  float timer_ = 0.0f;  // seconds of passes with `announce` on until the next start
  std::vector<pid_t> children_;
};

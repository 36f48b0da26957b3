/*
 * Counts main-loop time down while `announce` is on, starts the helper program when the count runs
 * out, and collects ended children without blocking. Start adds a pid to children_ and Reap takes
 * it out again.
 */
#include "shell/announce.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "shell/console.h"

extern char** environ;

void Announcer::Pass(float elapsed) {
  Console* console = GetConsole();
  if (console && console->GetBoolVariable("announce")) {
    timer_ -= elapsed;
    if (timer_ <= 0.0f) {
      // Set to the full period, not added to it, so one very long pass leads to one start and not
      // several.
      timer_ = 300.0f;
      Start(console->GetIntVariable("port"));
    }
  }
  if (!children_.empty()) Reap();
}

void Announcer::Start(int port) {
  char cwd[4096];
  if (!getcwd(cwd, sizeof cwd)) return;
  const std::string program = std::string(cwd) + "/announce";
  std::string portText = std::to_string(port);
  // Started directly, without a shell, so the directory's name can never be
  // read as a command; it keeps none of the server's descriptors.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  char arg0[] = "announce";
  char* argv[] = {arg0, portText.data(), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ) == 0) children_.push_back(pid);
  posix_spawn_file_actions_destroy(&actions);
}

void Announcer::Reap() {
  for (auto it = children_.begin(); it != children_.end();) {
    int status = 0;
    const pid_t r = waitpid(*it, &status, WNOHANG);
    // ECHILD means there is no such child left to wait for; keeping its pid would repeat the
    // failing wait on later passes.
    if (r == *it || (r < 0 && errno == ECHILD)) {
      it = children_.erase(it);
    } else {
      ++it;
    }
  }
}

// The command lines of the operator's tools and the benchmarks, as a newcomer's
// hands try them: --help and -h print the usage on standard output and start
// nothing; an option nobody defined, or a value the program cannot use, is refused
// with a line naming it, the usage, and status 2.
//
// "Starts nothing" is enforced, not timed: each program runs under a seccomp filter
// that kills it (SIGSYS) on the first network socket, thread or process it would make.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
// Far above what printing a usage takes, also under the sanitizers.
constexpr auto kDeadline = std::chrono::seconds(20);

#if defined(__x86_64__)
#define VURK_SECCOMP_ARCH AUDIT_ARCH_X86_64
#elif defined(__aarch64__)
#define VURK_SECCOMP_ARCH AUDIT_ARCH_AARCH64
#endif

// In the child, before exec: the first network socket, thread or process kills it. False
// where the filter cannot be had.
bool ForbidStarting() {
#ifndef VURK_SECCOMP_ARCH
  return false;
#else
  constexpr std::uint32_t kArch = VURK_SECCOMP_ARCH;
  constexpr std::uint32_t kKill = SECCOMP_RET_KILL_PROCESS;
  std::vector<sock_filter> f = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, kKill),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      // A local socket is no network: glibc opens one to ask nscd for the user,
      // which bash does at start when SHELL is unset.
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_socket, 0, 4),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_UNIX, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, kKill),
  };
  const std::vector<long> starts = {
      SYS_clone,
#ifdef SYS_clone3
      SYS_clone3,
#endif
#ifdef SYS_fork
      SYS_fork,
#endif
#ifdef SYS_vfork
      SYS_vfork,
#endif
  };
  for (long nr : starts) {
    f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(nr), 0, 1));
    f.push_back(BPF_STMT(BPF_RET | BPF_K, kKill));
  }
  f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  const sock_fprog program{static_cast<unsigned short>(f.size()), f.data()};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
#endif
}

struct Outcome {
  int status = -1;  // exit status; -1 when a signal ended it
  int signal = 0;
  bool late = false;  // still running at the deadline (then killed)
  std::string out, err;
};

Outcome RunProgram(const std::string& path, const std::vector<std::string>& args) {
  Outcome r;
  int out[2], err[2], ready[2];
  if (pipe(out) != 0 || pipe(err) != 0 || pipe2(ready, O_CLOEXEC) != 0) return r;
  std::vector<std::string> words{path};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int in = open("/dev/null", O_RDONLY);
    dup2(in, 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // The leak check at exit runs on a thread of its own, which the filter forbids.
    std::string asan = "ASAN_OPTIONS=";
    if (const char* given = std::getenv("ASAN_OPTIONS")) asan += std::string(given) + ":";
    asan += "detect_leaks=0";
    putenv(asan.data());
    const char filtered = ForbidStarting() ? 1 : 0;
    (void)!write(ready[1], &filtered, 1);
    execv(path.c_str(), argv.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  close(ready[1]);
  char filtered = 0;
  if (read(ready[0], &filtered, 1) != 1 || !filtered) {
    static bool told = false;
    if (!told) std::fprintf(stderr, "note: no seccomp filter here; 'starts nothing' is judged by the deadline alone\n");
    told = true;
  }
  close(ready[0]);
  const auto deadline = Clock::now() + kDeadline;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* text[2] = {&r.out, &r.err};
  int open = 2;
  while (open > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      r.late = true;
      kill(pid, SIGKILL);
      break;
    }
    if (poll(fds, 2, static_cast<int>(left)) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buffer[4096];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        text[i]->append(buffer, static_cast<std::size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (pollfd& p : fds) {
    if (p.fd >= 0) close(p.fd);
  }
  int wait = 0;
  waitpid(pid, &wait, 0);
  if (WIFEXITED(wait)) r.status = WEXITSTATUS(wait);
  if (WIFSIGNALED(wait)) r.signal = WTERMSIG(wait);
  return r;
}

std::string Describe(const Outcome& r) {
  std::string what = r.late ? "still running after the deadline" : r.signal == SIGSYS ? "tried to start something"
                                                                                       : "";
  return what + "\nstdout:\n" + r.out + "\nstderr:\n" + r.err;
}

// Name (as its usage gives it) -> path, from the build.
std::map<std::string, std::string> Programs() {
  std::map<std::string, std::string> out;
  const std::string all = VURK_PROGRAMS;
  for (std::size_t begin = 0; begin <= all.size();) {
    std::size_t end = all.find(',', begin);
    if (end == std::string::npos) end = all.size();
    const std::string path = all.substr(begin, end - begin);
    out[path.substr(path.rfind('/') + 1)] = path;
    begin = end + 1;
  }
  return out;
}

bool StartsWith(const std::string& text, const std::string& start) { return text.rfind(start, 0) == 0; }

TEST(CommandLines, HelpPrintsTheUsageAndWrongArgumentsAreRefused) {
  const auto programs = Programs();
  ASSERT_EQ(programs.size(), 13u);

  for (const auto& [name, path] : programs) {
    SCOPED_TRACE(name);
    const Outcome help = RunProgram(path, {"--help"});
    EXPECT_EQ(help.status, 0) << Describe(help);
    EXPECT_TRUE(StartsWith(help.out, "usage: " + name)) << Describe(help);
    EXPECT_EQ(help.err, "");
    const Outcome h = RunProgram(path, {"-h"});
    EXPECT_EQ(h.status, 0) << Describe(h);
    EXPECT_EQ(h.out, help.out);

    const Outcome wrong = RunProgram(path, {"--no-such-option"});
    EXPECT_EQ(wrong.status, 2) << Describe(wrong);
    EXPECT_EQ(wrong.out, "");
    EXPECT_TRUE(StartsWith(wrong.err, name + ": unknown ")) << Describe(wrong);
    EXPECT_NE(wrong.err.find("--no-such-option"), std::string::npos) << Describe(wrong);
    EXPECT_NE(wrong.err.find("\nusage: " + name), std::string::npos) << Describe(wrong);
  }

  // Values a program cannot use: the refusal names the option or operand and the value.
  const struct {
    const char* program;
    std::vector<std::string> args;
    std::vector<std::string> named;
  } values[] = {
      {"vurk-bot", {"--server", "127.0.0.1:8192", "--name", "Bot", "--sync", "bogus"}, {"--sync", "'bogus'"}},
      {"vurk-bot", {"--server", "127.0.0.1", "--name", "Bot"}, {"--server", "'127.0.0.1'"}},
      {"vurk-bot", {"--name", "Bot"}, {"--server"}},
      {"vurk-bot", {"--server", "127.0.0.1:8192", "--name"}, {"--name", "needs a value"}},
      {"vurk-query", {"127.0.0.1", "i"}, {"'127.0.0.1'"}},
      {"vurk-query", {"127.0.0.1:8192", "z"}, {"'z'"}},
      {"vurk-query", {"127.0.0.1:8192", "x", "password"}, {"x needs"}},
      {"vurk-udpproxy", {"70000"}, {"SERVER_PORT", "'70000'"}},
      {"vurk-amxasm", {}, {"SOURCE"}},
      {"vurk-amxdis", {"a.amx", "b.amx"}, {"IMAGE"}},
      {"vurk-amx-bench", {"--compare", "/nonexistent/vurk-amx-bench-base"}, {"'/nonexistent/vurk-amx-bench-base'"}},
      {"vurk-amx-bench", {"-n", "3"}, {"-n"}},
      {"bench_banlist", {"--lines", "many"}, {"--lines", "'many'"}},
      {"bench_floods", {"--phase", "bogus"}, {"--phase", "'bogus'"}},
      {"bench_query", {"--bots", "lots"}, {"--bots", "'lots'"}},
      {"relay", {"--case", "nope"}, {"--case", "'nope'"}},
      {"netkit_relay", {"--mode", "fast"}, {"--mode", "'fast'"}},
      {"profile.sh", {"build", "image.amx", "many"}, {"TOP", "'many'"}},
      {"install-deps.sh", {"now"}, {"now"}},
  };
  for (const auto& v : values) {
    std::string trace = v.program;
    for (const std::string& a : v.args) trace += " " + a;
    SCOPED_TRACE(trace);
    ASSERT_EQ(programs.count(v.program), 1u);
    const Outcome r = RunProgram(programs.at(v.program), v.args);
    EXPECT_EQ(r.status, 2) << Describe(r);
    EXPECT_EQ(r.out, "");
    const std::string first = r.err.substr(0, r.err.find('\n'));
    EXPECT_TRUE(StartsWith(first, std::string(v.program) + ": ")) << Describe(r);
    for (const std::string& n : v.named) EXPECT_NE(first.find(n), std::string::npos) << n << "\n" << Describe(r);
    EXPECT_NE(r.err.find("\nusage: "), std::string::npos) << Describe(r);
  }
}

}  // namespace

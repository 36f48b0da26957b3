// Benchmarks of the script machine; the usage (kNotes and the table in main) says how
// to run them.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "amx/amx.h"
#include "tools/amxasm/amxasm.h"
#include "tools/args/args.h"

namespace {

// The three forms; their options are in the table in main.
const char kNotes[] =
    "Without --once or --compare: runs each benchmark script of DIR (default: the copy in\n"
    "tests/data) in each compiled variant and prints its run time and the checksum line it\n"
    "printed. Times are the processor time of the running thread, which a busy host\n"
    "inflates less than it does the time on the clock.\n"
    "--once: one run of one benchmark, for --compare: prints \"SECONDS ok\" or \"SECONDS wrong\";\n"
    "the host-call benchmarks (host_cells, host_string, host_strlen) print nanoseconds per call.\n"
    "--compare: runs every O1 benchmark and the host calls (or the NAMEs) in this binary and in\n"
    "OTHER (the same program built on another machine: vurk-amx-bench-base, which a build\n"
    "configured with -DVURK_AMX_BASELINE=COMMIT makes), alternating the two, RUNS times each,\n"
    "and prints the medians and their ratios.";

std::string g_out;
bool g_quiet_print = false;

/* Seconds of processor time of this thread: on a shared host, time spent waiting
 * for a core is left out. */
double cpu_seconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

cell AMX_NATIVE_CALL n_print(AMX *amx, const cell *params) {
  if (g_quiet_print) return 0;
  cell *p;
  int len = 0;
  if (params[0] >= 4 && amx_GetAddr(amx, params[1], &p) == AMX_ERR_NONE) {
    amx_StrLen(p, &len);
    std::string s(size_t(len) + 1, '\0');
    amx_GetString(s.data(), p, 0, s.size());
    s.resize(size_t(len));
    g_out += s;
  }
  g_out += '\n';
  return 0;
}

const AMX_NATIVE_INFO kNatives[] = {{"print", n_print}, {nullptr, nullptr}};

bool read_file(const std::string &path, std::string &out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::stringstream ss;
  ss << f.rdbuf();
  out = ss.str();
  return true;
}

/* A script loaded the way the host loads one: the image copied into a block of
 * `stp` bytes, then the core module and the print native. */
struct Script {
  std::vector<unsigned char> block;
  AMX amx;
  int err = AMX_ERR_FORMAT;
  std::string problem;

  explicit Script(const std::string &path) {
    std::string image;
    if (!read_file(path, image)) image.clear();
    load(image);
  }
  explicit Script(const std::vector<uint8_t> &image) { load(std::string(image.begin(), image.end())); }
  void load(const std::string &image) {
    std::memset(&amx, 0, sizeof amx);
    if (image.size() < sizeof(AMX_HEADER)) {
      problem = "cannot read the image";
      return;
    }
    AMX_HEADER hdr;
    std::memcpy(&hdr, image.data(), sizeof hdr);
    if (hdr.size < 0 || size_t(hdr.size) > image.size() || hdr.stp < hdr.size) {
      problem = "bad header";
      return;
    }
    block.resize(size_t(hdr.stp));
    std::memcpy(block.data(), image.data(), size_t(hdr.size));
    err = amx_Init(&amx, block.data());
    if (err == AMX_ERR_NONE) {
      amx_CoreInit(&amx);
      amx_Register(&amx, kNatives, -1);
    }
  }
  ~Script() {
    if (err == AMX_ERR_NONE) {
      amx_CoreCleanup(&amx);
      amx_Cleanup(&amx);
    }
  }
  Script(const Script &) = delete;
  Script &operator=(const Script &) = delete;
};

/* One run of a benchmark script's main: seconds, and whether its output was the
 * expected one. */
double run_script(const std::string &dir, const std::string &name, const std::string &variant,
                  bool *ok, std::string *first_line) {
  std::string expected;
  read_file(dir + "/" + name + ".expected", expected);
  Script s(dir + "/" + name + "." + variant + ".amx");
  g_out.clear();
  cell ret = -1;
  int err = s.err;
  double t0 = cpu_seconds();
  if (err == AMX_ERR_NONE) err = amx_Exec(&s.amx, &ret, AMX_EXEC_MAIN);
  double t1 = cpu_seconds();
  if (first_line != nullptr)
    *first_line = s.problem.empty() ? g_out.substr(0, g_out.find('\n')) : s.problem;
  g_out += "main: code " + std::to_string(err) + ", ret " + std::to_string(ret) + "\n";
  *ok = s.problem.empty() && g_out == expected;
  return t1 - t0;
}

/* A public that only reads the first character of its text: the host's part of a
 * call with a string argument, with next to nothing to run. */
const char *kFirstChar = R"(
    halt 0
FirstChar:
    proc
    break
    lref.s.pri 12
    retn
public FirstChar
)";

/* A callback as the script host delivers one: find the public by name, push the
 * arguments last first (a text through the heap), run it, take the result and
 * give the text's heap cells back. Nanoseconds per call, or -1 on a failure.
 *   host_cells: Add(a, b) of the publics fixture
 *   host_string: FirstChar(text[]) above
 *   host_strlen: TextLength(text[]) of the publics fixture, which prints the text
 *                (print does nothing here) and counts it in a loop of calls */
double run_host_call(const std::string &fixtures, const std::string &kind) {
  const bool text = kind != "host_cells";
  vurk::amxasm::AsmResult assembled;
  if (kind == "host_string") assembled = vurk::amxasm::assemble(kFirstChar);
  Script s = kind == "host_string" ? Script(assembled.image) : Script(fixtures + "/publics.O1.amx");
  if (s.err != AMX_ERR_NONE) return -1;
  g_quiet_print = true;
  const long calls = 4000000;
  const char *name = kind == "host_cells" ? "Add" : kind == "host_string" ? "FirstChar" : "TextLength";
  const char *line = "hello, world";
  long long check = 0;
  double t0 = cpu_seconds();
  for (long i = 0; i < calls; i++) {
    int index = 0;
    if (amx_FindPublic(&s.amx, name, &index) != AMX_ERR_NONE) return -1;
    cell first_text = -1;
    if (text) {
      if (amx_PushString(&s.amx, &first_text, nullptr, line, 0, 0) != AMX_ERR_NONE) return -1;
    } else if (amx_Push(&s.amx, cell(i)) != AMX_ERR_NONE || amx_Push(&s.amx, 7) != AMX_ERR_NONE) {
      return -1;
    }
    cell result = 0;
    if (amx_Exec(&s.amx, &result, index) != AMX_ERR_NONE) return -1;
    if (first_text >= 0) amx_Release(&s.amx, first_text);
    check += result;
  }
  double t1 = cpu_seconds();
  g_quiet_print = false;
  long long want = kind == "host_cells"    ? 7LL * calls + (long long)calls * (calls - 1) / 2
                   : kind == "host_string" ? 'h' * (long long)calls
                                           : 12LL * calls;
  if (check != want) return -1;
  return (t1 - t0) * 1e9 / double(calls);
}

/* Reference interpreter time ÷ this machine's time at the baseline commit, measured
 * once on a quiet host (the reference is not built here). */
struct Bench {
  const char *name;
  double reference_ratio; /* 0: no such figure */
};
const Bench kBenches[] = {
    {"bench_arith", 3.30}, {"bench_arrays", 2.81}, {"bench_calls", 2.17},
    {"bench_strings", 2.46}, {"host_cells", 0},    {"host_string", 0},  {"host_strlen", 0},
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

/* Runs `binary --once name O1` and reads its figure; NAN when it fails. */
double run_child(const std::string &binary, const std::string &name) {
  std::string cmd = "'" + binary + "' --once " + name + " O1";
  std::FILE *p = popen(cmd.c_str(), "r");
  if (p == nullptr) return NAN;
  char buf[128] = {0};
  double v = NAN;
  char verdict[16] = {0};
  if (std::fgets(buf, sizeof buf, p) != nullptr && std::sscanf(buf, "%lf %15s", &v, verdict) == 2 &&
      std::strcmp(verdict, "ok") != 0)
    v = NAN;
  if (pclose(p) != 0) v = NAN;
  return v;
}

int compare(const std::string &self, const std::string &other, int runs,
            const std::vector<std::string> &only) {
  std::printf("%d runs each, alternating; medians of processor time. This binary: new; %s: old.\n", runs,
              other.c_str());
  std::printf("%-14s %10s %10s %9s %12s\n", "benchmark", "old", "new", "old/new", "ref/new*");
  int failures = 0;
  double log_speedup = 0, log_ref = 0;
  int nscripts = 0;
  for (const Bench &b : kBenches) {
    if (!only.empty() && std::find(only.begin(), only.end(), b.name) == only.end()) continue;
    std::vector<double> mine, theirs;
    for (int r = 0; r < runs; r++) {
      bool mine_first = r % 2 == 0;
      double a = run_child(mine_first ? self : other, b.name);
      double c = run_child(mine_first ? other : self, b.name);
      (mine_first ? mine : theirs).push_back(a);
      (mine_first ? theirs : mine).push_back(c);
    }
    bool bad = std::any_of(mine.begin(), mine.end(), [](double v) { return std::isnan(v); }) ||
               std::any_of(theirs.begin(), theirs.end(), [](double v) { return std::isnan(v); });
    if (bad) {
      std::printf("%-14s  failed or printed a wrong result\n", b.name);
      failures++;
      continue;
    }
    double m = median(mine), t = median(theirs), speedup = t / m;
    const char *unit = b.reference_ratio > 0 ? "s" : "ns";
    char old_s[32], new_s[32];
    std::snprintf(old_s, sizeof old_s, b.reference_ratio > 0 ? "%.3f %s" : "%.1f %s", t, unit);
    std::snprintf(new_s, sizeof new_s, b.reference_ratio > 0 ? "%.3f %s" : "%.1f %s", m, unit);
    if (b.reference_ratio > 0) {
      std::printf("%-14s %10s %10s %9.2f %12.2f\n", b.name, old_s, new_s, speedup,
                  b.reference_ratio * speedup);
      log_speedup += std::log(speedup);
      log_ref += std::log(b.reference_ratio * speedup);
      nscripts++;
    } else {
      std::printf("%-14s %10s %10s %9.2f %12s\n", b.name, old_s, new_s, speedup, "-");
    }
    std::fflush(stdout);
  }
  if (nscripts > 0)
    std::printf("%-14s %10s %10s %9.2f %12.2f\n", "geometric mean", "", "", std::exp(log_speedup / nscripts),
                std::exp(log_ref / nscripts));
  std::printf("* derived: the reference's time over ours at the baseline, times old/new.\n");
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
  std::string dir = VURK_AMX_BENCH_DATA;
  const std::string fixtures = VURK_AMX_FIXTURE_DATA;
  std::string once, other;
  int runs = 5;
  bool runsGiven = false;
  std::vector<std::string> variants;
  const std::vector<std::string> kVariants = {"O0", "O1", "O1nc", "O2", "d0", "d3"};
  std::string allVariants;
  for (const std::string &v : kVariants) allVariants += (allVariants.empty() ? "" : " ") + v;
  using namespace vurk::args;
  Option runsOption = Int("-n", "RUNS", "with --compare: runs of each (default {})", runs, 1, kNoMax);
  runsOption.take = [take = runsOption.take, &runsGiven](const char *v) {
    runsGiven = true;
    return take(v);
  };
  const Program program{
      "vurk-amx-bench",
      {"[DIR] [-v VARIANT]... [NAME...]", "--once NAME [VARIANT]", "--compare OTHER [-n RUNS] [NAME...]"},
      {Texts("-v", "VARIANT", "a compiled variant to run (default: all of " + allVariants + ")", variants),
       Text("--once", "NAME", "one run of one benchmark, in VARIANT (default O1)", once),
       Text("--compare", "OTHER", "this binary against OTHER", other), runsOption},
      kNotes};
  std::vector<std::string> words;
  if (const auto status = Parse(program, argc, argv, &words)) return *status;
  if (!once.empty() && !other.empty()) return Refuse(program, "--once and --compare do not go together");
  if (runsGiven && other.empty()) return Refuse(program, "-n goes with --compare");
  if (!variants.empty() && (!once.empty() || !other.empty())) {
    return Refuse(program, "-v goes with neither --once nor --compare");
  }

  if (!once.empty()) {
    if (words.size() > 1) return Refuse(program, "--once takes one VARIANT at most");
    if (once.rfind("host_", 0) == 0) {
      double ns = run_host_call(fixtures, once);
      std::printf("%.3f %s\n", ns, ns >= 0 ? "ok" : "wrong");
      return ns >= 0 ? 0 : 1;
    }
    bool ok = false;
    double secs = run_script(dir, once, words.empty() ? "O1" : words[0], &ok, nullptr);
    std::printf("%.6f %s\n", secs, ok ? "ok" : "wrong");
    return ok ? 0 : 1;
  }
  if (!other.empty()) {
    // Named once here: otherwise every run of every benchmark would fail on it.
    if (access(other.c_str(), X_OK) != 0) {
      return Refuse(program, "--compare: cannot run '" + other + "': " + std::strerror(errno) +
                                 " (vurk-amx-bench-base is built only when configured with"
                                 " -DVURK_AMX_BASELINE=COMMIT)");
    }
    // A bare name is a file here, as the check above took it, not one on the PATH.
    return compare(argv[0], other.find('/') == std::string::npos ? "./" + other : other, runs, words);
  }

  std::vector<std::string> names;
  for (std::size_t i = 0; i < words.size(); i++) {
    if (i == 0 && words[i].find('/') != std::string::npos)
      dir = words[i];
    else
      names.push_back(words[i]);
  }
  if (names.empty()) names = {"bench_arith", "bench_calls", "bench_arrays", "bench_strings"};
  if (variants.empty()) variants = kVariants;
  int failures = 0;
  std::printf("%-14s %-5s %10s  %s\n", "benchmark", "var", "seconds", "output");
  for (const std::string &name : names) {
    for (const std::string &v : variants) {
      bool ok = false;
      std::string first;
      double secs = run_script(dir, name, v, &ok, &first);
      if (!ok) failures++;
      std::printf("%-14s %-5s %10.3f  %s%s\n", name.c_str(), v.c_str(), secs, first.c_str(),
                  ok ? "" : "  (WRONG OUTPUT)");
      std::fflush(stdout);
    }
  }
  return failures == 0 ? 0 : 1;
}

/* Runs the compiled module scripts (every variant) with the five standard
 * modules and a `print` native, and compares what they print with the
 * expected lines. Only the host actions these scripts use are supported. */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "amx/amx.h"

namespace fs = std::filesystem;

namespace {

const fs::path data_dir = fs::path(VURK_TEST_DATA) / "amx_modules";

// A native receives only the AMX and its parameters, so n_print finds the text of the current run
// through this pointer. It is set before the script starts.
std::string *output = nullptr;

cell AMX_NATIVE_CALL n_print(AMX *amx, const cell *params) {
  cell *text = nullptr;
  int len = 0;
  // params[0] holds the size of the arguments in bytes, so 4 means that at least one cell was
  // passed.
  if (params[0] < 4 || amx_GetAddr(amx, params[1], &text) != AMX_ERR_NONE ||
      amx_StrLen(text, &len) != AMX_ERR_NONE)
    return 0;
  // The extra byte is for the terminating zero.
  std::vector<char> buf(static_cast<size_t>(len) + 1);
  amx_GetString(buf.data(), text, 0, buf.size());
  *output += buf.data();
  *output += '\n';
  return 0;
}

std::string slurp(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Builds one line of the transcript, for example "main: code 0, ret 5".
std::string result(const char *what, int code, cell ret) {
  return std::string(what) + ": code " + std::to_string(code) + ", ret " + std::to_string(ret) +
         "\n";
}

/* One run of one variant, as the fixture contract describes it. */
std::string run(const std::string &script, const std::string &variant, const fs::path &root) {
  const std::string image = slurp(data_dir / (script + "." + variant + ".amx"));
  // A file that cannot be opened reads as an empty string, so it is caught here before four bytes
  // are copied from offset 24.
  if (image.size() < 56) return "image missing\n";
  int32_t stp = 0;
  std::memcpy(&stp, image.data() + 24, 4);
  // The block is as large as stp asks, which leaves zeroed room after the image, but never smaller
  // than the image copied into it.
  std::vector<unsigned char> block(std::max<size_t>(static_cast<size_t>(stp), image.size()));
  std::memcpy(block.data(), image.data(), image.size());

  std::string out;
  output = &out;
  AMX amx;
  std::memset(&amx, 0, sizeof amx);
  if (amx_Init(&amx, block.data()) != AMX_ERR_NONE) return "amx_Init failed\n";
  amx_CoreInit(&amx);
  amx_FloatInit(&amx);
  amx_StringInit(&amx);
  amx_FileInit(&amx);
  amx_TimeInit(&amx);
  const AMX_NATIVE_INFO print[] = {{"print", n_print}, {nullptr, nullptr}};
  // The count of -1 makes amx_Register read the table up to its null entry.
  amx_Register(&amx, print, -1);
  ::setenv("AMXFILE", root.c_str(), 1);

  // Set to -1 before each run, so a run that stores no return value prints -1 and not the value of
  // the run before.
  cell ret = -1;
  int code = amx_Exec(&amx, &ret, AMX_EXEC_MAIN);
  out += result("main", code, ret);
  // A sleeping script is resumed at once, without waiting. Each resume adds a "cont" line, so the
  // expected text also fixes how often the script sleeps.
  while (code == AMX_ERR_SLEEP) {
    ret = -1;
    code = amx_Exec(&amx, &ret, AMX_EXEC_CONT);
    out += result("cont", code, ret);
  }

  // A script without a .calls file reads as empty text, and the loop then has nothing to do.
  std::istringstream calls(slurp(data_dir / (script + ".calls")));
  for (std::string line; std::getline(calls, line);) {
    std::istringstream words(line);
    std::string verb, name;
    words >> verb >> name;
    if (verb.empty() || verb[0] == '#') continue;
    if (verb != "call") return out + "unsupported host action: " + line + "\n";
    std::vector<cell> args;
    // Base 0 accepts decimal and hex, so "0x10" is passed as 16.
    for (std::string a; words >> a;) args.push_back(static_cast<cell>(std::stol(a, nullptr, 0)));
    int index = 0;
    if (amx_FindPublic(&amx, name.c_str(), &index) != AMX_ERR_NONE) {
      // An unknown function becomes part of the compared output, and the remaining calls still
      // run.
      out += "call " + name + ": not found\n";
      continue;
    }
    // Arguments are pushed last first, so for "call f 1 2" the 2 goes in before the 1.
    for (auto it = args.rbegin(); it != args.rend(); ++it) amx_Push(&amx, *it);
    ret = -1;
    code = amx_Exec(&amx, &ret, index);
    out += result(("call " + name).c_str(), code, ret);
  }

  amx_Cleanup(&amx);
  std::memset(&amx, 0, sizeof amx);  // as the server does before the clean-ups
  // The modules are cleaned up in the reverse order of their initialisation.
  amx_TimeCleanup(&amx);
  amx_FileCleanup(&amx);
  amx_StringCleanup(&amx);
  amx_FloatCleanup(&amx);
  amx_CoreCleanup(&amx);
  // The pointer is cleared because the string it refers to is local to this function.
  output = nullptr;
  return out;
}

struct Case {
  const char *script;
  const char *variant;
};

class ModuleCorpus : public ::testing::TestWithParam<Case> {};

TEST_P(ModuleCorpus, PrintsTheExpectedLines) {
  const Case c = GetParam();
  std::string templ = (fs::temp_directory_path() / "amxcorpus-XXXXXX").string();
  ASSERT_NE(::mkdtemp(templ.data()), nullptr);
  const fs::path root = templ;
  const std::string got = run(c.script, c.variant, root);
  ::unsetenv("AMXFILE");
  // This must be looked up before the folder is removed; the checks come last, so a mismatch
  // leaves no folder behind.
  const bool empty = fs::is_empty(root);
  fs::remove_all(root);
  EXPECT_EQ(got, slurp(data_dir / (std::string(c.script) + ".expected")));
  EXPECT_TRUE(empty) << "the script left files behind";
}

// Five scripts in six variants give 30 cases. The variants of a script share one .expected file,
// so they must all print the same text.
std::vector<Case> all_cases() {
  std::vector<Case> cases;
  for (const char *s :
       {"float_natives", "string_natives", "file_natives", "time_natives", "err_native_fail"})
    for (const char *v : {"O0", "O1", "O1nc", "O2", "d0", "d3"}) cases.push_back({s, v});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Variants, ModuleCorpus, ::testing::ValuesIn(all_cases()),
                         [](const ::testing::TestParamInfo<Case> &info) {
                           // Test names may hold only letters, digits and underscores, hence a
                           // name such as "file_natives_O1nc".
                           return std::string(info.param.script) + "_" + info.param.variant;
                         });

}  // namespace

/*
 * Tests the file functions a script can call, by handing argument cells to a Script and checking
 * the returned cell, its error state and the files on disk. The tests run in a fixture that
 * creates a new folder, puts the root inside it and points AMXFILE at that root. Files are
 * prepared and inspected with plain C++ streams and std::filesystem, so a mistake in the functions
 * under test cannot hide itself. AMXFILE belongs to the whole process, so instances on different
 * threads share one root.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/amx/modules/script_fixture.h"

using amxtest::Script;
namespace fs = std::filesystem;

namespace {

// The order gives the mode numbers passed to fopen, 0 for io_read up to 3 for io_append.
enum { io_read, io_write, io_readwrite, io_append };

/* A fresh folder that AMXFILE names for the test's duration. */
class FileRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "amxfile-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so the final name can be copied from templ only
    // after this call.
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    outer_ = templ;
    // The root sits one level down so that a file written through "../" would land in outer_,
    // where entries() can see it.
    root_ = outer_ / "root";
    fs::create_directory(root_);
    ::setenv("AMXFILE", root_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("AMXFILE");
    // Removing outer_ takes the root with it, along with anything that was created beside it.
    fs::remove_all(outer_);
  }
  void write(const fs::path &p, const std::string &bytes) {
    // The unnamed stream is destroyed at the end of the statement, so the bytes are flushed and
    // the file is closed before a script opens it.
    std::ofstream(p, std::ios::binary) << bytes;
  }
  std::string slurp(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  size_t entries(const fs::path &dir) {
    size_t n = 0;
    // Counts files and folders directly in dir; what lies inside a subfolder is not counted.
    for ([[maybe_unused]] auto &e : fs::directory_iterator(dir)) ++n;
    return n;
  }
  fs::path outer_, root_;
};

// Listing /proc/self/fd opens a descriptor of its own, which is counted too. Each call includes
// it, so differences between two calls are still exact.
size_t open_descriptors() {
  size_t n = 0;
  for ([[maybe_unused]] auto &e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

}  // namespace

TEST_F(FileRoot, NamesOutsideTheRootAreRefused) {
  Script s;
  // "a/.." and "a/../b" would stay inside the root, yet they are refused as well: the rule is
  // about the ".." part, not about where the path ends up.
  const char *refused[] = {
      "../escape.txt",
      "sub/../../escape.txt",
      "..",
      "a/..",
      "a/../b",
      "/tmp/escape.txt",
      "//escape.txt",
      "a\\b.txt",
      "..\\escape.txt",
      "tab\tname",
      "",
      "line\nbreak",
  };
  for (const char *name : refused) {
    for (bool packed : {false, true}) {
      const cell n = s.text(name, packed);
      EXPECT_EQ(s.call("fopen", {n, io_write}), 0) << name;
      EXPECT_EQ(s.call("fexist", {n}), 0) << name;
      EXPECT_EQ(s.call("fremove", {n}), 0) << name;
      // A refused name is an ordinary 0 result and raises no error on the instance.
      EXPECT_EQ(s.error(), AMX_ERR_NONE);
    }
  }
  // Characters that do not fit a byte are not narrowed into another name.
  const cell wide = s.array({'a', 0x100 + '/', '.', '.', 0});
  // 0x100 + '/' is 0x12F. Cut to its low byte it would become 0x2F, a slash, and the name would
  // turn into "a/..".
  EXPECT_EQ(s.call("fopen", {wide, io_write}), 0);
  // io_write creates a missing file, so an empty root shows that no refused name got as far as
  // opening. The one entry in outer_ is the root itself.
  EXPECT_EQ(entries(root_), 0u);
  EXPECT_EQ(entries(outer_), 1u);

  // Dots that are not a ".." part, and folders inside the root, are fine.
  fs::create_directory(root_ / "sub");
  for (const char *name : {"..hidden", "sub/./x.txt", "a..b", "sub//y.txt"}) {
    const cell h = s.call("fopen", {s.text(name), io_write});
    EXPECT_NE(h, 0) << name;
    EXPECT_EQ(s.call("fclose", {h}), 1);
  }
  EXPECT_TRUE(fs::exists(root_ / "..hidden"));
  EXPECT_TRUE(fs::exists(root_ / "sub" / "x.txt"));
  EXPECT_TRUE(fs::exists(root_ / "sub" / "y.txt"));
  EXPECT_EQ(entries(outer_), 1u);
}

TEST_F(FileRoot, WithoutAmxfileEverythingIsRefused) {
  // The file exists, so the zeros below can only come from the missing root and not from a missing
  // file.
  write(root_ / "here.txt", "x");
  ::unsetenv("AMXFILE");
  Script s;
  const cell name = s.text("here.txt");
  EXPECT_EQ(s.call("fopen", {name, io_read}), 0);
  EXPECT_EQ(s.call("fexist", {name}), 0);
  EXPECT_EQ(s.call("fremove", {name}), 0);
  EXPECT_EQ(s.call("ftemp", {}), 0);
  ::setenv("AMXFILE", "", 1);
  // An empty value is refused just like an unset one.
  EXPECT_EQ(s.call("fopen", {name, io_read}), 0);
  EXPECT_TRUE(fs::exists(root_ / "here.txt"));
}

TEST_F(FileRoot, HandlesAreCheckedPerInstance) {
  Script a, b;
  const cell h = a.call("fopen", {a.text("f.txt"), io_readwrite});
  ASSERT_NE(h, 0);
  const cell buf = a.array({}, 8), bbuf = b.array({}, 8);
  const cell text = a.text("hi"), btext = b.text("hi");

  // Made-up numbers and another instance's handle reach nothing.
  for (cell bogus : {0, -1, h + 1, h + 1000, INT32_MIN}) {
    EXPECT_EQ(a.call("fwrite", {bogus, text}), 0);
    EXPECT_EQ(a.call("fread", {bogus, buf, 8, 0}), 0);
    EXPECT_EQ(a.call("fputchar", {bogus, 'x', 1}), 0);
    // Here failure is -1, while the other calls in this loop fail with 0.
    EXPECT_EQ(a.call("fgetchar", {bogus, 1}), -1);
    EXPECT_EQ(a.call("fblockwrite", {bogus, buf, 2}), 0);
    EXPECT_EQ(a.call("fblockread", {bogus, buf, 2}), 0);
    EXPECT_EQ(a.call("fseek", {bogus, 0, 0}), 0);
    EXPECT_EQ(a.call("flength", {bogus}), 0);
    EXPECT_EQ(a.call("fclose", {bogus}), 0);
  }
  // The second instance has opened nothing, so a number that is valid in the first must not
  // resolve here.
  EXPECT_EQ(b.call("fwrite", {h, btext}), 0);
  EXPECT_EQ(b.call("fread", {h, bbuf, 8, 0}), 0);
  EXPECT_EQ(b.call("fclose", {h}), 0);

  // The handle still works after all the failed calls, and fwrite returns the number of characters
  // written.
  EXPECT_EQ(a.call("fwrite", {h, text}), 2);
  EXPECT_EQ(a.call("flength", {h}), 2);
  EXPECT_EQ(a.call("fclose", {h}), 1);
  // Once closed, the handle is refused; the slurp below shows that the late fwrite added nothing.
  EXPECT_EQ(a.call("fclose", {h}), 0);
  EXPECT_EQ(a.call("fwrite", {h, text}), 0);
  EXPECT_EQ(slurp(root_ / "f.txt"), "hi");
  EXPECT_EQ(a.call("fopen", {a.text("f.txt"), 4}), 0);  // no such mode
}

TEST_F(FileRoot, CleanupClosesWhatTheScriptLeftOpen) {
  const size_t before = open_descriptors();
  {
    Script s;
    for (int i = 0; i < 5; ++i)
      ASSERT_NE(s.call("fopen", {s.text("o" + std::to_string(i)), io_write}), 0);
    ASSERT_NE(s.call("ftemp", {}), 0);
    // Five named files and one temporary file make six.
    EXPECT_EQ(open_descriptors(), before + 6);
    // The server clears the record before the module clean-ups run.
    AMX *record = s.amx();
    AMX saved;
    std::memcpy(&saved, record, sizeof saved);
    // With the record zeroed, nothing stored in it can lead to the open files; the clean-up has
    // only the pointer to go by.
    std::memset(record, 0, sizeof *record);
    EXPECT_EQ(amx_FileCleanup(record), AMX_ERR_NONE);
    // A second clean-up finds nothing left to close and still succeeds.
    EXPECT_EQ(amx_FileCleanup(record), AMX_ERR_NONE);
    std::memcpy(record, &saved, sizeof saved);
  }
  EXPECT_EQ(open_descriptors(), before);
  EXPECT_EQ(amx_FileCleanup(nullptr), AMX_ERR_NONE);
  EXPECT_EQ(entries(root_), 5u);  // the temporary file is gone
}

TEST_F(FileRoot, ReadingLines) {
  // Valid UTF-8, then a line that is not, then a lone CR and CR LF ends.
  write(root_ / "l.txt",
        "\xC3\xA9\xE2\x82\xAC!\n\xE9t\xE9\n"
        "a\rb\r\nc");
  Script s;
  const cell h = s.call("fopen", {s.text("l.txt"), io_read});
  const cell buf = s.array({}, 16);
  // A size of 3 leaves room for two characters and the terminating zero.
  EXPECT_EQ(s.call("fread", {h, buf, 3, 0}), 2);  // cut after two characters, not bytes
  EXPECT_EQ(s.at(buf)[0], 0xE9);
  EXPECT_EQ(s.at(buf)[1], 0x20AC);
  // The next read goes on in the middle of the line and returns the '!' and the line feed.
  EXPECT_EQ(s.call("fread", {h, buf, 16, 0}), 2);
  EXPECT_EQ(s.at(buf)[0], '!');
  EXPECT_EQ(s.call("fread", {h, buf, 16, 0}), 4);  // 8-bit characters
  EXPECT_EQ(s.at(buf)[0], 0xE9);
  EXPECT_EQ(s.at(buf)[2], 0xE9);
  // A lone CR ends a line and is kept in the text.
  EXPECT_EQ(s.call("fread", {h, buf, 16, 0}), 2);
  EXPECT_EQ(s.str(buf), "a\r");
  EXPECT_EQ(s.call("fread", {h, buf, 16, 1}), 3);
  EXPECT_EQ(s.str(buf), "b\r\n");
  // The last line has no line end and gives just 'c'; after it, fread reports the end with 0 and
  // fgetchar with -1.
  EXPECT_EQ(s.call("fread", {h, buf, 16, 0}), 1);
  EXPECT_EQ(s.call("fread", {h, buf, 16, 0}), 0);
  EXPECT_EQ(s.call("fgetchar", {h, 1}), -1);
  // A broken sequence gives its first byte, then what follows.
  write(root_ / "g.txt", "\xE2\x82x");
  const cell g = s.call("fopen", {s.text("g.txt"), io_read});
  EXPECT_EQ(s.call("fgetchar", {g, 1}), 0xE2);
  EXPECT_EQ(s.call("fgetchar", {g, 1}), 0x82);
  EXPECT_EQ(s.call("fgetchar", {g, 1}), 'x');
  // A destination beyond memory is refused before anything is read.
  EXPECT_EQ(s.call("fread", {g, s.heap_top() - 4, 2, 0}), 0);
  // Unlike a refused file name, a bad address also raises an error on the instance.
  EXPECT_EQ(s.error(), AMX_ERR_NATIVE);
}

TEST_F(FileRoot, ReadAndWriteShareOnePosition) {
  Script s;
  const cell h = s.call("fopen", {s.text("rw.txt"), io_readwrite});
  const cell buf = s.array({}, 8);
  s.call("fwrite", {h, s.text("abcdef")});
  EXPECT_EQ(s.call("fseek", {h, 2, 0}), 2);
  EXPECT_EQ(s.call("fgetchar", {h, 0}), 'c');
  // No fseek comes between this write and the read before it, though a plain C stream would need
  // one when switching direction.
  EXPECT_EQ(s.call("fputchar", {h, 'X', 0}), 1);  // lands at 3, after the read
  EXPECT_EQ(s.call("fgetchar", {h, 0}), 'e');
  EXPECT_EQ(s.call("fseek", {h, -1, 0}), -1);
  EXPECT_EQ(s.call("fseek", {h, 0, 7}), 0);
  // Moving by 0 from the current place reports 5, so neither of the two failed seeks above moved
  // the position.
  EXPECT_EQ(s.call("fseek", {h, 0, 1}), 5);
  EXPECT_EQ(s.call("fread", {h, buf, 8, 0}), 1);
  s.call("fclose", {h});
  EXPECT_EQ(slurp(root_ / "rw.txt"), "abcXef");
}

TEST_F(FileRoot, PatternsCountAndListMatches) {
  for (const char *n : {"a1.txt", "b2.txt", "c3.log", "x*y"}) write(root_ / n, "");
  // The folder counts as an entry, so "*" gives 5 and "?" gives 1, but its content is reached only
  // by patterns that start with "d/".
  fs::create_directory(root_ / "d");
  write(root_ / "d" / "in.txt", "");
  // Braces may match one listed character or none, so "{b}a1.txt" finds a1.txt. A leading '!'
  // inverts the whole pattern: five entries less two .txt files gives 3. A backquote takes the
  // next character literally or reads two hex digits, so both "`*" and "`2a" mean a real star. An
  // unclosed bracket matches nothing.
  struct Case {
    const char *pattern;
    cell count;
  } cases[] = {
      {"*.txt", 2},     {"[ab]?.txt", 2}, {"[!a]*", 4},      {"[a-b]*", 2},  {"{abc}1.txt", 1},
      {"{b}a1.txt", 1}, {"!*.txt", 3},    {"x`*y", 1},       {"x`2ay", 1},   {"?", 1},
      {"*", 5},         {"a1.txt", 1},    {"d", 1},          {"d/*.txt", 1}, {"d/*", 1},
      {"zz*", 0},       {"[ab", 0},       {"nofolder/*", 0},
  };
  Script s;
  for (const Case &c : cases)
    EXPECT_EQ(s.call("fexist", {s.text(c.pattern)}), c.count) << c.pattern;

  const cell name = s.array({}, 4);
  const cell pattern = s.text("*.txt");
  // The index counts from 0 over the matches in name order, so 1 is b2.txt and 2 is already past
  // the end.
  EXPECT_EQ(s.call("fmatch", {name, pattern, 1, 4}), 1);
  EXPECT_TRUE(s.packed(name));
  EXPECT_EQ(s.str(name), "b2.txt");
  EXPECT_EQ(s.call("fmatch", {name, pattern, 2, 4}), 0);
  EXPECT_EQ(s.call("fmatch", {name, pattern, -1, 4}), 0);
  EXPECT_EQ(s.call("fmatch", {name, pattern, 0, 1}), 1);  // cut to one cell
  // One cell holds four packed bytes, which is three characters and the zero.
  EXPECT_EQ(s.str(name), "a1.");
}

/* Two instances on two threads keep their own handles and files. */
TEST_F(FileRoot, InstancesOnTwoThreads) {
  // A failed step returns early and leaves *ok false, so the checks themselves stay on the main
  // thread.
  auto work = [](int id, bool *ok) {
    Script s;
    const cell name = s.text("t" + std::to_string(id) + ".txt");
    const cell text = s.text(std::to_string(id));
    const cell buf = s.array({}, 4);
    for (int i = 0; i < 100; ++i) {
      const cell h = s.call("fopen", {name, io_write});
      if (h == 0 || s.call("fwrite", {h, text}) != 1 || s.call("fclose", {h}) != 1) return;
      const cell r = s.call("fopen", {name, io_read});
      // Each thread writes its own digit, so content from the other instance would show up here.
      if (r == 0 || s.call("fread", {r, buf, 4, 0}) != 1 || s.at(buf)[0] != '0' + id) return;
      if (i % 2 == 0 && s.call("fclose", {r}) != 1) return;  // the rest the clean-up closes
    }
    amx_FileCleanup(s.amx());
    *ok = true;
  };
  bool ok1 = false, ok2 = false;
  std::thread t1(work, 1, &ok1), t2(work, 2, &ok2);
  // The flags may be read only after both joins, since the threads write them without a lock.
  t1.join();
  t2.join();
  EXPECT_TRUE(ok1);
  EXPECT_TRUE(ok2);
}

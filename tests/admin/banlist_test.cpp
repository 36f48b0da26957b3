// The ban file and the kit's ban list, in a scratch working directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "game/banlist.h"
#include "game/core_hooks.h"
#include "game/netgame.h"
#include "netkit/netkit.h"
#include "shell/console.h"
#include "shell/log.h"
#include "shell/process.h"
#include "tests/support/acl.h"
#include "tests/support/server_process.h"

namespace {

using vurk::test::Acl;
using vurk::test::GetAcl;
using vurk::test::kAccessAcl;
using vurk::test::kAclGroupObj;
using vurk::test::kAclMask;
using vurk::test::kAclNoId;
using vurk::test::kAclOther;
using vurk::test::kAclUserObj;
using vurk::test::kDefaultAcl;
using vurk::test::NamedUserAcl;
using vurk::test::SetAcl;

std::uint32_t Address(int a, int b, int c, int d) {
  return static_cast<std::uint32_t>(a | (b << 8) | (c << 16) | (d << 24));  // as received
}

class BanFile : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vurk-ban-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
    SetLogSink([](void* self, const char* line) { static_cast<BanFile*>(self)->lines_.emplace_back(line); }, this);
  }
  void TearDown() override {
    list_.reset();
    SetLogSink(nullptr, nullptr);
    std::filesystem::current_path(previous_);
    std::filesystem::remove_all(dir_);
  }
  static void Write(const std::string& name, const std::string& content) {
    std::ofstream(name, std::ios::binary) << content;
  }
  static std::string Read(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  bool Banned(int a, int b, int c, int d) const { return peer_.IsBanned(Address(a, b, c, d)); }

  RakServerInterface peer_;
  std::unique_ptr<BanList> list_ = std::make_unique<BanList>(peer_);
  std::vector<std::string> lines_;
  std::string dir_;
  std::filesystem::path previous_;
};

std::vector<std::string> LoadedBlock(int bans, int notUnderstood = 0) {
  return {"", "Ban list", "--------", " Loaded: vurk.ban",
          " " + std::to_string(bans) + " bans; " + std::to_string(notUnderstood) + " lines not understood", ""};
}

TEST_F(BanFile, AddBanWritesOneLineAndBansAtOnce) {
  list_->Add("Alice", "1.2.3.4", "INGAME BAN");
  list_->Add("NONE", "10.0.*.*", "IP BAN");
  EXPECT_TRUE(Banned(1, 2, 3, 4));
  EXPECT_TRUE(Banned(10, 0, 200, 7));
  list_->Flush();
  const std::regex line(
      R"(1\.2\.3\.4 \[\d\d/\d\d/\d\d \| \d\d:\d\d:\d\d\] Alice - INGAME BAN\n)"
      R"(10\.0\.\*\.\* \[\d\d/\d\d/\d\d \| \d\d:\d\d:\d\d\] NONE - IP BAN\n)");
  EXPECT_TRUE(std::regex_match(Read("vurk.ban"), line)) << Read("vurk.ban");
  EXPECT_TRUE(lines_.empty());
}

TEST_F(BanFile, LoadTakesTheFirstWordOfEachLine) {
  Write("vurk.ban",
        "1.2.3.4 [17/12/07 | 09:05:31] Alice - INGAME BAN\n"
        "5.6.7.8\r\n"
        "# 9.9.9.9 commented out\n"
        "\n"
        " \t \n"
        "11.12.13.*\tafter a tab\n"
        "  20.21.22.23 after blanks\n"
        "\r\n"
        "30.31.32.33");  // no line end at all
  peer_.AddToBanList("99.99.99.99");  // not in the file: gone after the load
  list_->Load();
  EXPECT_TRUE(Banned(1, 2, 3, 4));
  EXPECT_TRUE(Banned(5, 6, 7, 8));
  EXPECT_TRUE(Banned(11, 12, 13, 99));
  EXPECT_TRUE(Banned(20, 21, 22, 23));
  EXPECT_TRUE(Banned(30, 31, 32, 33));
  EXPECT_FALSE(Banned(9, 9, 9, 9));
  EXPECT_FALSE(Banned(99, 99, 99, 99));
  EXPECT_EQ(lines_, LoadedBlock(5));
}

TEST_F(BanFile, MissingFileEmptiesTheListSilently) {
  peer_.AddToBanList("1.2.3.4");
  list_->Load();
  EXPECT_FALSE(Banned(1, 2, 3, 4));
  EXPECT_TRUE(lines_.empty());
}

TEST_F(BanFile, AnUnreadableFileKeepsTheBansAndSaysSo) {
  peer_.AddToBanList("1.2.3.4");
  std::filesystem::create_directory("vurk.ban");
  list_->Load();
  EXPECT_TRUE(Banned(1, 2, 3, 4));
  EXPECT_EQ(lines_, std::vector<std::string>{"Unable to read ban file."});
}

TEST_F(BanFile, HostileReasonsNeverBecomeBans) {
  // A reason with line ends, and one so long that a reader in 255-byte pieces
  // would see its tail as a line of its own.
  list_->Add("Eve\n*.*.*.*", "1.2.3.4", "x\n*.*.*.* \r2.2.2.2 y");
  const std::string longReason = std::string(220, 'r') + " 3.3.3.3 " + std::string(80, 'r');
  list_->Add("Mallory", "5.6.7.8", longReason.c_str());
  list_->Flush();
  const std::string file = Read("vurk.ban");
  EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 2);
  EXPECT_NE(file.find("Eve *.*.*.* - x *.*.*.*  2.2.2.2 y\n"), std::string::npos);
  EXPECT_NE(file.find(std::string(80, 'r') + "\n"), std::string::npos);  // the whole reason is kept

  list_->Load();
  EXPECT_TRUE(Banned(1, 2, 3, 4));
  EXPECT_TRUE(Banned(5, 6, 7, 8));
  EXPECT_FALSE(Banned(2, 2, 2, 2));
  EXPECT_FALSE(Banned(3, 3, 3, 3));
  EXPECT_FALSE(Banned(4, 4, 4, 4));
}

TEST_F(BanFile, AnAddressThatIsNoMaskStaysOutOfTheFile) {
  list_->Add("X", "1.2.3.4 *.*.*.*", "r");
  list_->Add("X", "", "r");
  list_->Flush();
  EXPECT_EQ(Read("vurk.ban"), "");
  EXPECT_FALSE(Banned(9, 9, 9, 9));
}

TEST_F(BanFile, RemoveBanDropsEveryLineOfTheMaskAndKeepsTheRest) {
  const std::string kept =
      "# a comment\n"
      "1.2.3.40 [17/12/07 | 09:05:31] other - reason\n"
      "\n"
      "7.7.7.7 with a windows line end\r\n";
  Write("vurk.ban", "1.2.3.4 [17/12/07 | 09:05:31] Alice - BAN\n" + kept + "1.2.3.4\r\n");
  list_->Load();
  ASSERT_TRUE(Banned(1, 2, 3, 4));
  list_->Remove("1.2.3.4");
  EXPECT_FALSE(Banned(1, 2, 3, 4));
  EXPECT_TRUE(Banned(1, 2, 3, 40));
  list_->Flush();
  EXPECT_EQ(Read("vurk.ban"), kept);
  EXPECT_FALSE(std::filesystem::exists("vurk.ban.temp"));
}

TEST_F(BanFile, RemoveBanWithoutAFileLeavesNoTemporary) {
  peer_.AddToBanList("1.2.3.4");
  list_->Remove("1.2.3.4");
  EXPECT_FALSE(Banned(1, 2, 3, 4));
  list_->Flush();
  EXPECT_FALSE(std::filesystem::exists("vurk.ban"));
  EXPECT_FALSE(std::filesystem::exists("vurk.ban.temp"));
}

// A full disk for this process: no file may grow past `bytes` while it lives;
// a write past it fails (SIGXFSZ ignored) as on a disk with that much room.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &old_);
    previous_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = old_;
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, previous_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit old_{};
  void (*previous_)(int);
};

std::string ManyLines(int n) {
  std::string text;
  for (int i = 0; i < n; ++i) text += "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250) + " x\n";
  return text;
}

TEST_F(BanFile, AFailedRewriteKeepsTheOldFile) {
  const std::string original = "1.2.3.4 a\n" + ManyLines(100);
  // The temporary cannot be created.
  Write("vurk.ban", original);
  std::filesystem::create_directory("vurk.ban.temp");
  list_->Remove("1.2.3.4");
  list_->Flush();
  EXPECT_EQ(Read("vurk.ban"), original);
  EXPECT_EQ(lines_, std::vector<std::string>{"Unable to write ban file."});
  std::filesystem::remove("vurk.ban.temp");

  // The disk is full: the temporary is written but cannot be completed.
  {
    FileSizeLimit full(original.size() / 2);
    list_->Remove("1.2.3.4");
    list_->Flush();
  }
  EXPECT_EQ(Read("vurk.ban"), original);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status("vurk.ban.temp")));
  EXPECT_EQ(lines_.size(), 2u);
}

// An append cut short by a full disk would leave "127.0.0.12" of
// "127.0.0.123": it is cut back, so the file is as it was, byte for byte, and a
// file the append created is gone again.
TEST_F(BanFile, AFailedAppendLeavesTheFileAsItWas) {
  const std::string original = ManyLines(10);
  Write("vurk.ban", original);
  {
    FileSizeLimit full(original.size() + 10);
    list_->Add("NONE", "127.0.0.123", "IP BAN");
    list_->Flush();
  }
  EXPECT_TRUE(Banned(127, 0, 0, 123));  // in force until the list is reloaded
  EXPECT_EQ(Read("vurk.ban"), original);
  EXPECT_EQ(lines_, std::vector<std::string>{"Unable to write ban file."});
  list_->Load();
  EXPECT_FALSE(Banned(127, 0, 0, 12));
  EXPECT_TRUE(Banned(10, 0, 0, 9));

  std::filesystem::remove("vurk.ban");
  {
    FileSizeLimit full(10);
    list_->Add("NONE", "127.0.0.123", "IP BAN");
    list_->Flush();
  }
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status("vurk.ban")));
}

TEST_F(BanFile, AFailedAppendStillBansAndSaysSo) {
  std::filesystem::create_directory("vurk.ban");
  list_->Add("Alice", "1.2.3.4", "r");
  EXPECT_TRUE(Banned(1, 2, 3, 4));
  list_->Flush();
  EXPECT_EQ(lines_, std::vector<std::string>{"Unable to write ban file."});
}

// The rewrite of an unban leaves the operator's file his: its permission bits
// (and owner and group, where the server may set them), a link named vurk.ban
// and the file it points to, and nothing planted at the temporary's name is
// followed.
TEST_F(BanFile, TheRewriteKeepsTheOperatorsFile) {
  const std::string kept = "5.6.7.8 b\n";
  const auto mode = [](const std::string& path) {
    return std::filesystem::status(path).permissions() & std::filesystem::perms::mask;
  };
  using std::filesystem::perms;
  for (const perms bits : {perms::owner_read | perms::owner_write,
                           perms::owner_read | perms::owner_write | perms::group_read}) {
    Write("vurk.ban", "1.2.3.4 a\n" + kept);
    std::filesystem::permissions("vurk.ban", bits);
    if (geteuid() == 0) {
      ASSERT_EQ(chown("vurk.ban", 65534, 65534), 0);
    }
    list_->Remove("1.2.3.4");
    list_->Flush();
    EXPECT_EQ(Read("vurk.ban"), kept);
    EXPECT_EQ(mode("vurk.ban"), bits);
    struct stat st {};
    ASSERT_EQ(stat("vurk.ban", &st), 0);
    if (geteuid() == 0) {
      EXPECT_EQ(st.st_uid, 65534u);
      EXPECT_EQ(st.st_gid, 65534u);
    }
    std::filesystem::remove("vurk.ban");
  }

  // A link: the file it points to is rewritten through a temporary beside it,
  // the link stays, and later bans still reach that file.
  std::filesystem::create_directory("elsewhere");
  Write("elsewhere/bans.txt", "1.2.3.4 a\n" + kept);
  std::filesystem::permissions("elsewhere/bans.txt", perms::owner_read | perms::owner_write);
  std::filesystem::create_symlink("elsewhere/bans.txt", "vurk.ban");
  list_->Remove("1.2.3.4");
  list_->Flush();
  EXPECT_TRUE(std::filesystem::is_symlink("vurk.ban"));
  EXPECT_EQ(Read("elsewhere/bans.txt"), kept);
  EXPECT_EQ(mode("elsewhere/bans.txt"), perms::owner_read | perms::owner_write);
  EXPECT_FALSE(std::filesystem::exists("elsewhere/bans.txt.temp"));
  EXPECT_FALSE(std::filesystem::exists("vurk.ban.temp"));
  list_->Add("B", "9.9.9.9", "r");
  list_->Flush();
  EXPECT_EQ(Read("elsewhere/bans.txt").rfind(kept + "9.9.9.9 [", 0), 0u);
  std::filesystem::remove("vurk.ban");

  // A link planted at the temporary's name: removed, and what it points to is
  // left alone.
  Write("vurk.ban", "1.2.3.4 a\n" + kept);
  Write("precious", "not a ban list\n");
  std::filesystem::create_symlink("precious", "vurk.ban.temp");
  list_->Remove("1.2.3.4");
  list_->Flush();
  EXPECT_EQ(Read("precious"), "not a ban list\n");
  EXPECT_EQ(Read("vurk.ban"), kept);
  EXPECT_FALSE(std::filesystem::is_symlink("vurk.ban"));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status("vurk.ban.temp")));
  EXPECT_TRUE(lines_.empty());

  // A file the server may not write is not replaced (root may write any: the
  // end-to-end test runs the server as another user for this).
  if (geteuid() != 0) {
    Write("vurk.ban", "1.2.3.4 a\n" + kept);
    std::filesystem::permissions("vurk.ban", perms::owner_read | perms::group_read | perms::others_read);
    list_->Remove("1.2.3.4");
    list_->Flush();
    EXPECT_EQ(Read("vurk.ban"), "1.2.3.4 a\n" + kept);
    EXPECT_EQ(mode("vurk.ban"), perms::owner_read | perms::group_read | perms::others_read);
    EXPECT_EQ(lines_, std::vector<std::string>{"Unable to write ban file."});
  }
}

// A ban file that is a FIFO is never read or written, and nothing waits for
// the other end: the bans in force stay, each refusal says so in one line.
TEST_F(BanFile, AFifoIsRefusedWithoutWaiting) {
  peer_.AddToBanList("1.2.3.4");
  ASSERT_EQ(mkfifo("vurk.ban", 0600), 0);
  list_->Load();
  EXPECT_TRUE(Banned(1, 2, 3, 4));
  list_->Add("Alice", "5.6.7.8", "r");  // no reader: the open fails at once
  EXPECT_TRUE(Banned(5, 6, 7, 8));
  {
    // With a reader the open succeeds, and the test of its type refuses it.
    const int reader = open("vurk.ban", O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    list_->Add("Bob", "9.9.9.9", "r");
    list_->Flush();
    char byte;
    EXPECT_LE(read(reader, &byte, 1), 0);  // nothing was written to it
    close(reader);
  }
  list_->Remove("1.2.3.4");
  EXPECT_FALSE(Banned(1, 2, 3, 4));
  list_->Flush();
  EXPECT_EQ(lines_, (std::vector<std::string>{"Unable to read ban file.", "Unable to write ban file.",
                                              "Unable to write ban file.", "Unable to write ban file."}));

  // A FIFO left at the temporary's name is removed, never opened.
  std::filesystem::remove("vurk.ban");
  Write("vurk.ban", "5.6.7.8 a\n");
  ASSERT_EQ(mkfifo("vurk.ban.temp", 0600), 0);
  list_->Remove("5.6.7.8");
  list_->Flush();
  EXPECT_EQ(Read("vurk.ban"), "");
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status("vurk.ban.temp")));
  EXPECT_EQ(lines_.size(), 4u);
}

// ---- Beside other writers ----------------------------------------------------

// What a test does at a step of the ban list's thread, once.
std::mutex gStepMutex;
std::vector<std::pair<BanListStep, std::function<void()>>> gStepActions;

void RunStepActions(BanListStep step) {
  std::vector<std::function<void()>> due;
  {
    std::lock_guard<std::mutex> lock(gStepMutex);
    for (auto it = gStepActions.begin(); it != gStepActions.end();) {
      if (it->first != step) {
        ++it;
        continue;
      }
      due.push_back(std::move(it->second));
      it = gStepActions.erase(it);
    }
  }
  for (const auto& action : due) action();
}

class BanFileBeside : public BanFile {
 protected:
  void SetUp() override {
    BanFile::SetUp();
    SetBanListHook(RunStepActions);
  }
  void TearDown() override {
    list_.reset();
    SetBanListHook(nullptr);
    gStepActions.clear();
    BanFile::TearDown();
  }
  static void OnStep(BanListStep step, std::function<void()> action) {
    std::lock_guard<std::mutex> lock(gStepMutex);
    gStepActions.emplace_back(step, std::move(action));
  }
};

// An operator's `echo LINE >> file`: one write with O_APPEND, free of the
// file-size limit that makes the server's own writes fail.
void AppendAsOperator(const std::string& path, const std::string& bytes) {
  rlimit limit{};
  getrlimit(RLIMIT_FSIZE, &limit);
  rlimit free = limit;
  free.rlim_cur = free.rlim_max;
  setrlimit(RLIMIT_FSIZE, &free);
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
  EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  close(fd);
  setrlimit(RLIMIT_FSIZE, &limit);
}

// A failed append takes back its own bytes and nobody else's: a line another
// writer appended right after them stays whole and ours become empty lines,
// in a file that was there as in one the append created.
TEST_F(BanFileBeside, AFailedAppendTakesBackOnlyItsOwnBytes) {
  const std::string theirs = "7.7.7.7 op\n";
  for (const std::string& before : {ManyLines(10), std::string()}) {
    SCOPED_TRACE(before.empty() ? "a file the append created" : "a file that was there");
    std::filesystem::remove("vurk.ban");
    if (!before.empty()) Write("vurk.ban", before);
    OnStep(BanListStep::kAppendFailed, [&] { AppendAsOperator("vurk.ban", theirs); });
    {
      FileSizeLimit full(before.size() + 10);  // "127.0.0.12" of the line fits
      list_->Add("NONE", "127.0.0.123", "IP BAN");
      list_->Flush();
    }
    EXPECT_EQ(Read("vurk.ban"), before + std::string(10, '\n') + theirs);
    list_->Load();
    EXPECT_TRUE(Banned(7, 7, 7, 7));
    EXPECT_FALSE(Banned(127, 0, 0, 12));
    EXPECT_FALSE(Banned(127, 0, 0, 123));
  }
}

// Lines that reach the file while an unban rewrites it stay (without those
// of the mask lifted): appended during the copy, by a writer that holds the
// old file open across the rename, and the end of a line that was seen
// part-way. An editor that saves a new file meanwhile has the unban made on it.
TEST_F(BanFileBeside, ARewriteKeepsLinesAddedMeanwhile) {
  const std::string rest = ManyLines(1000);
  Write("vurk.ban", "1.2.3.4 a\n" + rest + "7.7.7");
  const int holder = open("vurk.ban", O_WRONLY | O_APPEND);  // like `exec 3>>vurk.ban`
  ASSERT_GE(holder, 0);
  OnStep(BanListStep::kCopied, [] { AppendAsOperator("vurk.ban", ".3 op\n7.7.7.1 during the copy\n1.2.3.4 again\n"); });
  OnStep(BanListStep::kRenamed, [&] {
    const std::string line = "7.7.7.2 after the rename\n";
    EXPECT_EQ(write(holder, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  });
  list_->Remove("1.2.3.4");
  list_->Flush();
  close(holder);
  EXPECT_EQ(Read("vurk.ban"), rest + "7.7.7.3 op\n7.7.7.1 during the copy\n7.7.7.2 after the rename\n");
  EXPECT_TRUE(lines_.empty());

  Write("vurk.ban", "1.2.3.4 a\n5.5.5.5 b\n");
  OnStep(BanListStep::kCopied, [] {
    Write("saved", "1.2.3.4 a\n6.6.6.6 c\n");
    std::filesystem::rename("saved", "vurk.ban");
  });
  list_->Remove("1.2.3.4");
  list_->Flush();
  EXPECT_EQ(Read("vurk.ban"), "6.6.6.6 c\n");
  EXPECT_FALSE(std::filesystem::exists("vurk.ban.temp"));
  EXPECT_TRUE(lines_.empty());
}

// The rewrite keeps the file's access ACL (the group bits of its mode are the
// ACL's mask, not the owning group's rights); a file without one ends without
// one, also in a folder whose default ACL a new file takes.
TEST_F(BanFile, TheRewriteKeepsTheAccessAcl) {
  Write("probe", "");
  const std::string groupRead =
      Acl({{kAclUserObj, 6, kAclNoId}, {kAclGroupObj, 4, kAclNoId}, {kAclMask, 6, kAclNoId}, {kAclOther, 0, kAclNoId}});
  if (!SetAcl("probe", kAccessAcl, groupRead)) GTEST_SKIP() << "this file system takes no ACL";
  const std::string cases[] = {NamedUserAcl(), groupRead};
  for (const std::string& acl : cases) {
    Write("vurk.ban", "1.2.3.4 a\n5.6.7.8 b\n");
    ASSERT_TRUE(SetAcl("vurk.ban", kAccessAcl, acl));
    if (geteuid() == 0) {
      ASSERT_EQ(chown("vurk.ban", 0, 4321), 0);
    }
    struct stat before {}, after {};
    ASSERT_EQ(stat("vurk.ban", &before), 0);
    list_->Remove("1.2.3.4");
    list_->Flush();
    EXPECT_EQ(Read("vurk.ban"), "5.6.7.8 b\n");
    EXPECT_EQ(GetAcl("vurk.ban", kAccessAcl), acl);
    ASSERT_EQ(stat("vurk.ban", &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_gid, before.st_gid);
  }

  std::filesystem::remove("vurk.ban");
  ASSERT_TRUE(SetAcl(".", kDefaultAcl, cases[0]));
  Write("vurk.ban", "1.2.3.4 a\n5.6.7.8 b\n");
  ASSERT_EQ(removexattr("vurk.ban", kAccessAcl), 0);  // taken from the folder
  ASSERT_EQ(chmod("vurk.ban", 0640), 0);
  list_->Remove("1.2.3.4");
  list_->Flush();
  EXPECT_EQ(Read("vurk.ban"), "5.6.7.8 b\n");
  EXPECT_EQ(GetAcl("vurk.ban", kAccessAcl), "");
  struct stat st {};
  ASSERT_EQ(stat("vurk.ban", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_TRUE(lines_.empty());
}

// ---- Work on the ban list's thread ------------------------------------------

bool Until(const std::function<bool()>& done, std::chrono::seconds deadline = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Holds every load, once it has read the file, while closed.
struct ReadGate {
  std::mutex mutex;
  std::condition_variable changed;
  int arrivals = 0;
  bool open = true;

  void Close() {
    std::lock_guard<std::mutex> lock(mutex);
    open = false;
    arrivals = 0;
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mutex);
    open = true;
    changed.notify_all();
  }
  bool Arrived(int n) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return arrivals >= n; });
  }
  int Arrivals() {
    std::lock_guard<std::mutex> lock(mutex);
    return arrivals;
  }
};
ReadGate gGate;

void HoldAtGate(BanListStep step) {
  if (step != BanListStep::kRead) return;
  std::unique_lock<std::mutex> lock(gGate.mutex);
  ++gGate.arrivals;
  gGate.changed.notify_all();
  gGate.changed.wait(lock, [] { return gGate.open; });
}

// Log lines arrive from the ban list's thread.
class SharedLines {
 public:
  static void Sink(void* self, const char* line) {
    auto* lines = static_cast<SharedLines*>(self);
    std::lock_guard<std::mutex> lock(lines->mutex_);
    lines->lines_.emplace_back(line);
  }
  std::vector<std::string> Get() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  std::size_t Count(const std::string& line) {
    const std::vector<std::string> all = Get();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), line));
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

class BanReload : public BanFile {
 protected:
  void SetUp() override {
    BanFile::SetUp();
    SetLogSink(SharedLines::Sink, &log_);
    gGate.Open();
    SetBanListHook(HoldAtGate);
  }
  void TearDown() override {
    gGate.Open();
    list_.reset();
    SetBanListHook(nullptr);
    BanFile::TearDown();
  }

  SharedLines log_;
};

// A reload ends as a load at once does: the block, nothing for a missing
// file, one line and the old bans for one that cannot be read.
TEST_F(BanReload, OutcomesAreThoseOfALoadAtOnce) {
  struct Case {
    const char* name;
    std::function<void()> make;
    std::vector<std::string> lines;
    bool oldBanStays;
  };
  const Case cases[] = {
      {"a file", [] { Write("vurk.ban", "1.2.3.4 x\n"); }, LoadedBlock(1), false},
      {"no file", [] {}, {}, false},
      {"a folder", [] { std::filesystem::create_directory("vurk.ban"); }, {"Unable to read ban file."}, true},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all("vurk.ban");
    log_.Clear();
    list_ = std::make_unique<BanList>(peer_);
    peer_.ReplaceBanList({"9.9.9.9"});
    c.make();
    list_->Reload({});
    EXPECT_TRUE(Until([&] { return log_.Get() == c.lines && Banned(9, 9, 9, 9) == c.oldBanStays; })) << c.name;
    list_.reset();  // waits for the thread: nothing more comes
    EXPECT_EQ(log_.Get(), c.lines) << c.name;
    EXPECT_EQ(Banned(1, 2, 3, 4), c.lines == LoadedBlock(1)) << c.name;
  }
}

// The count line: a file of random bytes (a slip, a disk fault) says that it
// yields nothing. Blank and comment lines count as neither.
TEST_F(BanFile, TheLoadBlockCountsBansAndLinesNotUnderstood) {
  struct Case {
    const char* name;
    std::string content;
    int bans, notUnderstood;
  };
  const Case cases[] = {
      {"bans", "1.2.3.4 a\n5.6.*.* b\r\n1.2.3.4 again\n\n# c\n \t\n", 3, 0},
      {"a mix", "1.2.3.4\nhello world\n1.2.3\n256.1.1.1 x\n\t7.7.7.7\n#1.1.1.1\n", 2, 3},
      {"random bytes", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\x01\x02 \xff\xfe\n\n\x7f", 22), 0, 3},
  };
  for (const Case& c : cases) {
    Write("vurk.ban", c.content);
    lines_.clear();
    list_->Load();
    EXPECT_EQ(lines_, LoadedBlock(c.bans, c.notUnderstood)) << c.name;
  }
}

// A file that ends inside its last line (edited by hand) gets a line end
// before the next ban, on either path to the file, so neither line is lost.
TEST_F(BanFile, ABanAfterALastLineWithoutItsEndStaysALineOfItsOwn) {
  Write("vurk.ban", "1.1.1.1 a");
  list_->Add("B", "2.2.2.2", "r");
  list_->Flush();
  std::string file = Read("vurk.ban");
  EXPECT_EQ(file.substr(0, 18), "1.1.1.1 a\n2.2.2.2 ") << file;
  EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 2) << file;
  list_->Load();
  EXPECT_TRUE(Banned(1, 1, 1, 1));
  EXPECT_TRUE(Banned(2, 2, 2, 2));
}

// Commands made while the thread is busy (a load that reads) are in force at
// once, return at once, and reach the file in their order; a reload between
// them reads what those before it left and keeps those after it in force. A
// stop right after the last command still writes them all, and abandons the
// loads. The file starts without a line end on its last line.
TEST_F(BanReload, CommandsMadeDuringALoadEndAsOneByOneWould) {
  for (const bool stopRightAfter : {false, true}) {
    SCOPED_TRACE(stopRightAfter ? "stop right after" : "no stop");
    Write("vurk.ban", "# kept\n1.1.1.1 old\n2.2.2.2 old\n6.6.6.6 kept");
    list_ = std::make_unique<BanList>(peer_);
    list_->Load();
    log_.Clear();
    gGate.Close();
    list_->Reload({});
    ASSERT_TRUE(gGate.Arrived(1));
    // None of these waits for the load.
    list_->Add("A", "3.3.3.3", "r");
    list_->Remove("1.1.1.1");
    list_->Add("A", "1.1.1.1", "again");
    list_->Remove("3.3.3.3");
    list_->Add("A", "4.4.4.4", "r");
    list_->Reload({});
    list_->Remove("2.2.2.2");
    list_->Add("A", "5.5.5.5", "r");
    const auto inForce = [&] {
      return Banned(1, 1, 1, 1) && !Banned(2, 2, 2, 2) && !Banned(3, 3, 3, 3) && Banned(4, 4, 4, 4) &&
             Banned(5, 5, 5, 5) && Banned(6, 6, 6, 6);
    };
    EXPECT_TRUE(inForce());
    std::thread stop;
    if (stopRightAfter) {
      stop = std::thread([&] { list_.reset(); });
      std::this_thread::sleep_for(std::chrono::milliseconds(100));  // for the stop to be asked
    }
    gGate.Open();
    if (stop.joinable()) {
      stop.join();
      EXPECT_EQ(log_.Count(" Loaded: vurk.ban"), 0u);
    } else {
      list_->Flush();
      std::vector<std::string> blocks = LoadedBlock(3);  // the file as the load found it
      for (const std::string& line : LoadedBlock(4)) blocks.push_back(line);
      EXPECT_EQ(log_.Get(), blocks);
      EXPECT_TRUE(inForce());
    }
    const std::string file = Read("vurk.ban");
    const std::regex expected(
        "# kept\n6\\.6\\.6\\.6 kept\n"
        "1\\.1\\.1\\.1 \\[[^\\]]+\\] A - again\n"
        "4\\.4\\.4\\.4 \\[[^\\]]+\\] A - r\n"
        "5\\.5\\.5\\.5 \\[[^\\]]+\\] A - r\n");
    EXPECT_TRUE(std::regex_match(file, expected)) << file;
    EXPECT_FALSE(std::filesystem::exists("vurk.ban.temp"));
    if (!stopRightAfter) {
      list_->Load();
      EXPECT_TRUE(inForce());
    }
  }
}

// Reloads asked for during a load, between bans and unbans, make one more
// round: the edits in one pass, then one read of the newest file, answered
// once for each reload.
TEST_F(BanReload, RequestsDuringALoadMakeOneMoreRound) {
  Write("vurk.ban", "1.1.1.1\n");
  gGate.Close();
  list_->Reload({});
  ASSERT_TRUE(gGate.Arrived(1));
  Write("vurk.ban", "2.2.2.2\n7.7.7.7\n");
  for (int i = 0; i < 3; ++i) {
    list_->Reload({});
    list_->Add("A", ("3.3.3." + std::to_string(i)).c_str(), "r");
    list_->Reload({});
    list_->Remove("2.2.2.2");
  }
  list_->Reload({});
  gGate.Open();
  list_->Flush();
  EXPECT_EQ(gGate.Arrivals(), 2);
  EXPECT_EQ(log_.Count(" Loaded: vurk.ban"), 2u);
  EXPECT_EQ(log_.Count(" 4 bans; 0 lines not understood"), 1u);
  EXPECT_TRUE(Banned(7, 7, 7, 7));
  EXPECT_TRUE(Banned(3, 3, 3, 2));
  EXPECT_FALSE(Banned(2, 2, 2, 2));
  EXPECT_FALSE(Banned(1, 1, 1, 1));
  list_->Reload({});
  list_->Flush();
  EXPECT_EQ(log_.Count(" Loaded: vurk.ban"), 3u);
  EXPECT_EQ(gGate.Arrivals(), 3);
}

// ---- The core's SIGUSR2 path ------------------------------------------------------

class CoreBanReload : public BanReload {
 protected:
  void SetUp() override {
    BanReload::SetUp();
    std::filesystem::create_directory("gamemodes");
    std::ofstream("gamemodes/e.amx") << "x";
    console_ = std::make_unique<Console>();
    SetConsole(console_.get());
    RegisterServerVariables(*console_, cells_);
    console_->SetIntVariable("port", vurk::test::FreeUdpPort());
    console_->SetStringVariable("gamemode0", "e");
    ASSERT_TRUE(CreateCore());
    ASSERT_NE(GetCoreLink(), nullptr);
    ASSERT_NE(GetCoreLink()->RequestBanListReload, nullptr);
  }
  void TearDown() override {
    gGate.Open();
    DestroyCore();
    SetConsole(nullptr);
    console_.reset();
    BanReload::TearDown();
  }
  static bool CoreBans(int a, int b, int c, int d) {
    return GetNetGame()->GetRakServer()->IsBanned(Address(a, b, c, d));
  }

  ServerCells cells_;
  std::unique_ptr<Console> console_;
};

// While another thread holds the server lock (a long pass, a query), the
// request returns and the file is read and swapped in all the same.
TEST_F(CoreBanReload, ReadsAndSwapsWithoutTheServerLock) {
  Write("vurk.ban", "1.2.3.4\n");
  gGate.Close();
  {
    std::lock_guard<std::recursive_mutex> lock(ServerMutex());
    GetCoreLink()->RequestBanListReload();
    EXPECT_TRUE(gGate.Arrived(1));
    gGate.Open();
    EXPECT_TRUE(Until([] { return CoreBans(1, 2, 3, 4); }));
  }
  EXPECT_TRUE(Until([&] { return log_.Get() == LoadedBlock(1); }));
}

// Shutdown during a load waits for the loading thread, which abandons the
// load, before the peer goes.
TEST_F(CoreBanReload, ShutdownWaitsForALoad) {
  Write("vurk.ban", "1.2.3.4\n");
  gGate.Close();
  GetCoreLink()->RequestBanListReload();
  ASSERT_TRUE(gGate.Arrived(1));
  std::atomic<bool> destroyed{false};
  std::thread shutdown([&] {
    DestroyCore();
    destroyed = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(destroyed.load());
  gGate.Open();
  shutdown.join();
  EXPECT_EQ(log_.Count(" Loaded: vurk.ban"), 0u);
  EXPECT_EQ(log_.Count("--- Server Shutting Down."), 1u);
}

}  // namespace

// The ban list: the network kit's banned address masks, mirrored in the file
// "vurk.ban" of the working directory so that bans survive a restart. Every
// function may run on any thread; the file is touched by one at a time.
#pragma once

#include <memory>

class RakServerInterface;

inline constexpr const char* kBanFileName = "vurk.ban";
inline constexpr const char* kBanTempFileName = "vurk.ban.temp";

// Replaces the kit's list, in one step, by the first word of every line of the
// file that is neither empty nor a '#' comment; a missing file leaves the list
// empty and logs nothing.
void LoadBanList(RakServerInterface& peer);

// The same load on a thread of its own, for SIGUSR2: a large file holds up
// neither the server lock nor the caller. The log block (or the failure line)
// is written under the server lock once the list is replaced, like any line of
// the core. A request made while a load runs makes one more load after it, so
// the newest file wins; requests made meanwhile are folded into that one.
class BanListReloader {
 public:
  explicit BanListReloader(RakServerInterface& peer);
  // Abandons a load in progress and waits for the thread, which never touches
  // the peer after this returns. Call it without holding the server lock.
  ~BanListReloader();
  BanListReloader(const BanListReloader&) = delete;
  BanListReloader& operator=(const BanListReloader&) = delete;

  void Request();  // returns at once

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Bans the mask in the kit and appends "address [time] name - reason"
// to the file, both under the file lock that a load holds from its read to its
// swap, so that a load never puts back the list from before the ban. Control
// characters in the name and reason become blanks so the line stays one line.
void AddBan(RakServerInterface& peer, const char* name, const char* address, const char* reason);

// Lifts the mask in the kit and drops every file line whose first word is the
// mask, under the same file lock as AddBan. The file is rewritten through the
// temporary file and replaced only once the new one is complete on disk.
void RemoveBan(RakServerInterface& peer, const char* address);

// Test hook: runs on the loading thread once the file has been read and before
// the list is replaced, with the file lock held (nullptr: none).
void SetBanListReadHook(void (*hook)());

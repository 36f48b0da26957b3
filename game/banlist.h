// The ban list: the network kit's banned address masks, mirrored in the file
// "vurk.ban" of the working directory so that bans survive a restart.
//
// A ban or an unban is in force in the kit at once, on the caller's thread;
// the file work (the append, the rewrite, a reload's read) is done on the ban
// list's own thread. A ban list grows for years on a busy server, and
// rewriting half a million lines must hold up neither the server lock nor the
// thread that asked. The thread takes all that is queued at once: the edits
// in one pass over the file, then one read for all the reloads, so the file
// trails the commands by about two passes however fast they come, and the
// file and the list end as the commands one by one would leave them.
#pragma once

#include <memory>
#include <vector>

#include "shell/log.h"

class RakServerInterface;

inline constexpr const char* kBanFileName = "vurk.ban";
// The temporary a rewrite goes through, beside the file it replaces: "vurk.ban.temp".
inline constexpr const char* kBanTempSuffix = ".temp";

class BanList {
 public:
  explicit BanList(RakServerInterface& peer);
  // Writes what is still queued, abandons a reload in progress and those
  // queued, and waits for the thread, which never touches the peer after this
  // returns. Call it without holding the server lock: the thread takes it to
  // log.
  ~BanList();
  BanList(const BanList&) = delete;
  BanList& operator=(const BanList&) = delete;

  // On the caller's thread, for start-up: replaces the kit's list by the first
  // word of every line of the file that is neither empty nor a '#' comment,
  // and logs the load block; a missing file empties the list and logs nothing.
  void Load();

  // Bans the mask in the kit and queues the line "address [time] name -
  // reason". Control characters in the name and reason become blanks, so the
  // line stays one line; an address that is no well-formed mask is banned in
  // the kit only, since any other first word would ban something else at the
  // next load.
  void Add(const char* name, const char* address, const char* reason);
  // Lifts the mask in the kit and queues the rewrite that drops every file
  // line whose first word is the mask. The file is replaced only once the new
  // one is complete on disk, and keeps its owner, group and permission bits;
  // where vurk.ban is a link, the file it points to is replaced and the link
  // stays. A file the server may not write is not replaced.
  void Remove(const char* address);
  // Queues a load like Load: the kit's list is replaced by the file as the
  // commands before this one left it, with the bans and unbans made since
  // still in force. The log block goes to `answer` (the issuer of
  // `reloadbans`; none for SIGUSR2) once the file is read, whole. Reloads
  // queued while the thread is busy are done by one read, logged once and
  // answered to each issuer once for each of them.
  void Reload(const std::vector<EchoTarget>& answer);

  // Returns once everything queued so far is done (Load waits for it first;
  // tests wait for the file).
  void Flush();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Test hook: the moments on the ban list's thread at which a test may step in
// (nullptr: none).
enum class BanListStep {
  kRead,          // a reload has read the file; the list is not replaced yet
  kAppendFailed,  // an append failed; its bytes are not taken back yet
  kCopied,        // a rewrite has copied the file; the copy is not renamed yet
  kRenamed,       // a rewrite has renamed its copy over the file
};
void SetBanListHook(void (*hook)(BanListStep));

// Anti-cheat authentication: every joining client must say hello
// (RPC_KvxHello) to the server's RPC_KvxBegin, answer its challenge
// (RPC_KvxChallenge) with a key (RPC_KvxAnswer), and again every 240 seconds;
// an outside web service (the KVX auth service, host in the console variable
// `kvxhost`) judges each key over HTTP from a thread of its own. The server
// only enforces the deadlines and kicks whom the service rejects; a service it
// cannot reach lets the player through with a warning.
//
// The main-thread entries (Process, StartForPlayer, the RPC handlers) and the
// auth thread share the records under ServerMutex(); the thread never holds it
// across a web request.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "netkit/netkit.h"
#include "shell/links.h"

inline constexpr int kKvxPlayers = kMaxPlayers;
inline constexpr std::int64_t kKvxHelloDeadline = 60;   // seconds after RPC_KvxBegin
inline constexpr std::int64_t kKvxAnswerDeadline = 30;  // seconds after RPC_KvxChallenge
inline constexpr std::int64_t kKvxRecheck = 240;        // seconds between challenges
inline constexpr const char* kKvxHostVariable = "kvxhost";
inline constexpr const char* kKvxDefaultHost = "localhost";
inline constexpr const char* kKvxPath = "/sv/";

// Times are whole seconds of a monotonic clock, so a change of the time of
// day can neither kick everyone nor keep a silent client in.
struct KvxAuthRecord {
  bool started;
  bool helloReceived;
  std::int64_t startTime;
  std::int64_t helloTime;
  std::int64_t challengeTime;
  std::int64_t replyTime;
  bool firstReplyPending;
  bool replyPending;  // an answer waits for the web check
  std::int32_t key;
  bool failed;  // the service rejected the last answer
  // Bumped for each new occupant of the slot, so that a verdict still in
  // flight for a player who left never lands on the next one.
  std::uint32_t generation;
};

// What the component needs of the server core. Every entry is called with
// ServerMutex() held; none may be null.
struct KvxAuthHost {
  bool (*CoreReady)();  // a server core with a player pool exists
  bool (*IsPlayerConnected)(std::uint8_t id);
  PlayerID (*GetPlayerAddress)(std::uint8_t id);
  int (*GetSenderIndex)(const PlayerID& sender);  // -1 when unknown
  void (*SendRpc)(std::uint8_t id, const char* rpcId);  // no payload, high priority, reliable, channel 0
  void (*InitPlayerOnJoin)(std::uint8_t id);
  void (*KickPlayer)(std::uint8_t id);
};

// Seconds of a monotonic clock.
using KvxClock = std::int64_t (*)();
std::int64_t KvxMonotonicSeconds();

class KvxAuth {
 public:
  explicit KvxAuth(const KvxAuthHost& host, KvxClock clock = KvxMonotonicSeconds);
  ~KvxAuth();  // ends the thread
  KvxAuth(const KvxAuth&) = delete;
  KvxAuth& operator=(const KvxAuth&) = delete;

  // Clears the records, starts the auth thread and registers RPC_KvxAnswer
  // and RPC_KvxHello with the peer (when one is given). 0 when the thread
  // cannot be created: then nothing is registered.
  int Start(RakServerInterface* peer);
  // Ends the thread (waiting for a web request in flight, which its time-out
  // bounds) and unregisters the RPCs. Safe to call more than once.
  void Stop(RakServerInterface* peer);
  // Ends the thread alone; the core calls it before its pools go.
  void EndThread();

  void StartForPlayer(std::uint8_t id);
  void Process();
  void RpcHello(RpcParams* params);
  void RpcReply(RpcParams* params);

  void OnHello(std::uint8_t id);
  void OnReply(std::uint8_t id, std::int32_t key);
  void SendChallenge(std::uint8_t id);

  // One pass of the auth thread over the records, checking each pending
  // answer in turn; stops early once the thread is told to end.
  void ThreadPass();

  KvxAuthRecord GetRecord(std::uint8_t id) const;
  // Time-out of each web request (connect, send, response).
  void SetRequestTimeoutMs(unsigned ms) { requestTimeoutMs_ = ms; }

 private:
  void ThreadMain();
  // The web check of one answer; the verdict lands only while the record
  // still belongs to `generation`.
  void CheckWithServer(std::uint8_t id, const std::string& address, std::int32_t key, std::uint32_t generation);
  bool StopRequested() const;

  KvxAuthHost host_;
  KvxClock clock_;
  KvxAuthRecord records_[kKvxPlayers] = {};
  std::atomic<unsigned> requestTimeoutMs_;
  std::thread thread_;
  mutable std::mutex wakeLock_;
  std::condition_variable wake_;
  bool stop_ = false;
};

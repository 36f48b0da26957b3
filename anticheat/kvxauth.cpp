/*
 * Runs a hello, challenge and answer exchange with each player slot and has an HTTP service judge
 * the answers. StartForPlayer opens the exchange, OnHello sends the first challenge and OnReply
 * stores the key. The auth thread picks that key up in ThreadPass, and CheckWithServer writes the
 * verdict back into the record as `failed`. Process turns missed deadlines and rejections into
 * kicks and sends the repeat challenges. ServerMutex() has to be recursive, because these methods
 * call one another while holding it; `stop_` is guarded separately by wakeLock_.
 */
#include "anticheat/kvxauth.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "anticheat/httpclient.h"
#include "game/messages.h"
#include "shell/console.h"
#include "shell/log.h"
#include "shell/process.h"

std::int64_t KvxMonotonicSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

namespace {

// A negative index must be caught before the cast, since -1 would turn into 255 and pass for a
// slot number. Callers still range-check the result.
std::uint8_t SenderSlot(const KvxAuthHost& host, const RpcParams* params) {
  const int index = host.GetSenderIndex(params->sender);
  return index < 0 ? kInvalidPlayerId : static_cast<std::uint8_t>(index);
}

}  // namespace

KvxAuth::KvxAuth(const KvxAuthHost& host, KvxClock clock)
    : host_(host), clock_(clock != nullptr ? clock : KvxMonotonicSeconds), requestTimeoutMs_(kHttpDefaultTimeoutMs) {}

// Destroying a std::thread that is still joinable terminates the process, so it is joined first.
KvxAuth::~KvxAuth() { EndThread(); }

int KvxAuth::Start(RakServerInterface* peer) {
  {
    std::lock_guard<std::recursive_mutex> hold(ServerMutex());
    for (KvxAuthRecord& record : records_) {
      // The generation survives the reset, so numbering continues instead of returning to values
      // the thread may already have copied.
      const std::uint32_t generation = record.generation;
      record = KvxAuthRecord{};
      record.generation = generation;
    }
  }
  // With the thread still running, a second Start only clears the records and does not register
  // the RPCs again.
  if (thread_.joinable()) return 1;
  {
    std::lock_guard<std::mutex> hold(wakeLock_);
    stop_ = false;
  }
  try {
    thread_ = std::thread([this] { ThreadMain(); });
  } catch (const std::system_error&) {
    // Without the thread no hello can be answered in time: say so once rather
    // than let every player be kicked without a word.
    LogMessage("[kvx] Error: Could not start the KVX Auth thread; joining players will be kicked.");
    return 0;
  }
  if (peer != nullptr) {
    peer->RegisterRpc(RPC_KvxAnswer, [this](RpcParams* params) { RpcReply(params); });
    peer->RegisterRpc(RPC_KvxHello, [this](RpcParams* params) { RpcHello(params); });
  }
  return 1;
}

// The registered handlers capture `this`, so they have to be unregistered before the object is
// destroyed; the destructor ends the thread but does not do that.
void KvxAuth::Stop(RakServerInterface* peer) {
  EndThread();
  if (peer != nullptr) {
    peer->UnregisterRpc(RPC_KvxAnswer);
    peer->UnregisterRpc(RPC_KvxHello);
  }
}

// Setting the flag under wakeLock_ keeps the thread from missing the notification between testing
// `stop_` and going to sleep. The id comparison prevents a thread from joining itself.
void KvxAuth::EndThread() {
  {
    std::lock_guard<std::mutex> hold(wakeLock_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

bool KvxAuth::StopRequested() const {
  if (ExitRequested.load() != 0) return true;
  std::lock_guard<std::mutex> hold(wakeLock_);
  return stop_;
}

void KvxAuth::StartForPlayer(std::uint8_t id) {
  if (id >= kKvxPlayers) return;
  std::lock_guard<std::recursive_mutex> hold(ServerMutex());
  KvxAuthRecord& record = records_[id];
  const std::uint32_t generation = record.generation + 1;
  record = KvxAuthRecord{};
  record.generation = generation;
  record.firstReplyPending = true;
  host_.SendRpc(id, RPC_KvxBegin);
  record.started = true;
  record.startTime = clock_();
}

void KvxAuth::RpcHello(RpcParams* params) {
  if (params == nullptr) return;
  std::lock_guard<std::recursive_mutex> hold(ServerMutex());
  const std::uint8_t id = SenderSlot(host_, params);
  if (id < kKvxPlayers && host_.IsPlayerConnected(id)) OnHello(id);
}

void KvxAuth::OnHello(std::uint8_t id) {
  std::lock_guard<std::recursive_mutex> hold(ServerMutex());
  records_[id].helloReceived = true;
  records_[id].helloTime = clock_();
  SendChallenge(id);
}

void KvxAuth::SendChallenge(std::uint8_t id) {
  std::lock_guard<std::recursive_mutex> hold(ServerMutex());
  KvxAuthRecord& record = records_[id];
  // An answer to the previous challenge that the thread has not picked up yet is dropped here,
  // together with its key.
  record.replyPending = false;
  record.challengeTime = clock_();
  record.key = 0;
  host_.SendRpc(id, RPC_KvxChallenge);
}

void KvxAuth::RpcReply(RpcParams* params) {
  if (params == nullptr) return;
  // A payload shorter than 32 bits still counts as an answer, with key 0.
  std::int32_t key = 0;
  BitStream stream(params->input, params->input != nullptr ? params->bitCount : 0);
  stream.GetInt32(key);
  // The host entries need this lock, so the sender is resolved only after it is taken; decoding
  // the payload touches no shared state.
  std::lock_guard<std::recursive_mutex> hold(ServerMutex());
  const std::uint8_t id = SenderSlot(host_, params);
  if (id < kKvxPlayers && host_.IsPlayerConnected(id)) OnReply(id, key);
}

void KvxAuth::OnReply(std::uint8_t id, std::int32_t key) {
  std::lock_guard<std::recursive_mutex> hold(ServerMutex());
  // The thread clears replyPending on pickup, while replyTime stays behind to show Process that
  // the challenge was answered.
  records_[id].replyPending = true;
  records_[id].replyTime = clock_();
  records_[id].key = key;
}

void KvxAuth::Process() {
  std::lock_guard<std::recursive_mutex> hold(ServerMutex());
  const std::int64_t now = clock_();
  for (int i = 0; i < kKvxPlayers; ++i) {
    const auto id = static_cast<std::uint8_t>(i);
    KvxAuthRecord& record = records_[id];
    if (!record.started || !host_.IsPlayerConnected(id)) continue;
    bool fails;
    if (!record.helloReceived) {
      // The comparison is strict: with startTime 100, a silent client still passes at 160 and
      // fails at 161.
      fails = now - record.startTime > kKvxHelloDeadline;
    } else {
      // A cleared replyPending alone does not mean silence, as the thread may have taken the
      // answer already; replyTime older than challengeTime does. For a challenge at 200, that
      // fails from 231 on.
      fails = record.failed || (!record.replyPending && record.replyTime < record.challengeTime &&
                                     now - record.challengeTime > kKvxAnswerDeadline);
    }
    if (!fails) {
      if (!record.helloReceived) continue;
      // The join is completed once, on the first answer to arrive, without waiting for the web
      // verdict; a later rejection still leads to a kick.
      if (record.firstReplyPending && record.replyTime >= record.challengeTime) {
        record.firstReplyPending = false;
        const std::uint32_t generation = record.generation;
        host_.InitPlayerOnJoin(id);
        // The world's callbacks may have emptied or refilled the slot.
        if (!host_.IsPlayerConnected(id) || record.generation != generation) continue;
      }
      if (now - record.challengeTime > kKvxRecheck) SendChallenge(id);
      continue;
    }
    LogMessage("[kvx] Player %d failed KVX Auth, kicked.", i);
    host_.KickPlayer(id);
  }
}

void KvxAuth::ThreadMain() {
  while (!StopRequested()) {
    ThreadPass();
    std::unique_lock<std::mutex> hold(wakeLock_);
    // The predicate watches only `stop_`, so a change of ExitRequested is noticed when the
    // one-second wait runs out.
    wake_.wait_for(hold, std::chrono::seconds(1), [this] { return stop_; });
  }
}

void KvxAuth::ThreadPass() {
  for (int i = 0; i < kKvxPlayers; ++i) {
    if (StopRequested()) return;
    const auto id = static_cast<std::uint8_t>(i);
    std::int32_t key = 0;
    std::uint32_t generation = 0;
    char address[INET_ADDRSTRLEN] = {};
    {
      // Everything the request needs is copied out in this scope, so the lock is free again before
      // the slow web call.
      std::lock_guard<std::recursive_mutex> hold(ServerMutex());
      if (!host_.CoreReady()) return;
      KvxAuthRecord& record = records_[id];
      if (!host_.IsPlayerConnected(id) || record.failed || !record.replyPending) continue;
      // Cleared before the request rather than after it, so that an answer arriving meanwhile sets
      // it again and is checked on the next pass.
      record.replyPending = false;
      key = record.key;
      generation = record.generation;
      in_addr binary{};
      binary.s_addr = host_.GetPlayerAddress(id).binaryAddress;
      inet_ntop(AF_INET, &binary, address, sizeof address);
    }
    CheckWithServer(id, address, key, generation);
  }
}

void KvxAuth::CheckWithServer(std::uint8_t id, const std::string& address, std::int32_t key,
                              std::uint32_t generation) {
  std::string service = kKvxDefaultHost;
  if (const Console* console = GetConsole()) {
    if (console->FindVariable(kKvxHostVariable)) service = console->GetStringVariable(kKvxHostVariable);
  }
  const std::string url = service + kKvxPath;
  char body[64];
  std::snprintf(body, sizeof body, "a=%s&k=%d", address.c_str(), static_cast<int>(key));

  std::int32_t error;
  std::int32_t status;
  {
    HttpClient client;
    client.SetTimeoutMs(requestTimeoutMs_);
    client.SetAbandonCheck([this] { return StopRequested(); });
    error = client.ProcessRequest(REQUEST_POST, url.c_str(), body, "");
    status = client.GetResponseCode();
  }

  // Shutting down: the verdict no longer matters.
  if (StopRequested()) return;
  std::lock_guard<std::recursive_mutex> hold(ServerMutex());
  KvxAuthRecord& record = records_[id];
  if (record.generation != generation) return;
  if (error != HTTPERR_NONE) {
    LogMessage("[kvx] Warning: Failed to connect with KVX Auth Server. Allowing player %d without auth.", id);
  }
  // Only a completed request can reject: status 403 gives true, status 200 or a transport error
  // gives false.
  record.failed = error == HTTPERR_NONE && status != 200;
}

KvxAuthRecord KvxAuth::GetRecord(std::uint8_t id) const {
  std::lock_guard<std::recursive_mutex> hold(ServerMutex());
  return id < kKvxPlayers ? records_[id] : KvxAuthRecord{};
}

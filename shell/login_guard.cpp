#include "shell/login_guard.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "shell/log.h"
#include "shell/process.h"

namespace {

std::atomic<std::uint32_t (*)()> gClock{TickCountMs};

LoginGuard& Guard() {
  static LoginGuard guard;
  return guard;
}

LoginGuard& RemoteConsoleGuard() {
  static LoginGuard guard;
  return guard;
}

std::string AddressText(std::uint32_t address) {
  char text[INET_ADDRSTRLEN] = "";
  in_addr in{};
  in.s_addr = address;
  inet_ntop(AF_INET, &in, text, sizeof text);
  return text;
}

constexpr unsigned kBlockSeconds = LoginGuard::kBlockMs / 1000;

}  // namespace

LoginGuard::Entry& LoginGuard::Make(std::uint32_t address, std::uint32_t now) {
  if (entries_.size() >= kMaxTracked) {
    // Drop what no longer counts; when everything still counts, the unblocked
    // entries seen longest ago make room, and only then blocked ones. Room is
    // made for a whole batch at once: a flood of forged senders must not cost
    // a walk over the table for every datagram.
    std::erase_if(entries_, [now](const auto& item) {
      const Entry& e = item.second;
      return e.blocked ? now - e.blockedSince >= kBlockMs : now - e.lastSeen >= kWindowMs;
    });
    if (entries_.size() >= kMaxTracked) {
      std::vector<std::pair<std::uint64_t, std::uint32_t>> byAge;  // (rank, address)
      byAge.reserve(entries_.size());
      for (const auto& [key, e] : entries_) {
        // Blocked entries rank after every unblocked one.
        const std::uint64_t rank = (e.blocked ? 0 : std::uint64_t{1} << 32) | (now - e.lastSeen);
        byAge.emplace_back(rank, key);
      }
      const std::size_t evict = std::min(byAge.size(), kEvictBatch);
      std::nth_element(byAge.begin(), byAge.begin() + static_cast<std::ptrdiff_t>(evict - 1), byAge.end(),
                       [](const auto& x, const auto& y) { return x.first > y.first; });
      for (std::size_t i = 0; i < evict; ++i) entries_.erase(byAge[i].second);
    }
  }
  return entries_[address] = Entry{{}, 0, 0, false, 0, now};
}

bool LoginGuard::IsBlocked(std::uint32_t address, std::uint32_t now) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(address);
  if (it == entries_.end() || !it->second.blocked) return false;
  if (now - it->second.blockedSince < kBlockMs) return true;
  // The block is over: the address starts afresh.
  entries_.erase(it);
  return false;
}

bool LoginGuard::RecordFailure(std::uint32_t address, std::uint32_t now) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(address);
  if (it != entries_.end() && it->second.blocked) {
    // Compared before another thread's failure started the block: the block
    // runs from its start all the same.
    if (now - it->second.blockedSince < kBlockMs) return false;
    entries_.erase(it);
    it = entries_.end();
  }
  Entry& e = it != entries_.end() ? it->second : Make(address, now);
  e.lastSeen = now;
  e.failures[e.next] = now;
  e.next = (e.next + 1) % kFailures;
  if (e.count < kFailures) ++e.count;
  // With the ring full, `next` holds the oldest of the last kFailures.
  if (e.count == kFailures && now - e.failures[e.next] < kWindowMs) {
    e = Entry{{}, 0, 0, true, now, now};
    return true;
  }
  return false;
}

std::size_t LoginGuard::Tracked() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

void LoginGuard::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.clear();
}

bool IsLoginBlocked(std::uint32_t address) { return Guard().IsBlocked(address, GuardClockMs()); }

void RecordFailedLogin(std::uint32_t address) {
  if (!Guard().RecordFailure(address, GuardClockMs())) return;
  LogMessage("Password attempts from %s are refused for %u seconds after %u failures.", AddressText(address).c_str(),
             kBlockSeconds, LoginGuard::kFailures);
}

bool IsRemoteConsoleBlocked(std::uint32_t address) {
  const std::uint32_t now = GuardClockMs();
  return Guard().IsBlocked(address, now) || RemoteConsoleGuard().IsBlocked(address, now);
}

void RecordFailedRemoteConsole(std::uint32_t address) {
  if (!RemoteConsoleGuard().RecordFailure(address, GuardClockMs())) return;
  LogMessage("Remote console attempts from %s are dropped for %u seconds after %u failures.",
             AddressText(address).c_str(), kBlockSeconds, LoginGuard::kFailures);
}

std::uint32_t GuardClockMs() { return gClock.load()(); }
void SetGuardClock(std::uint32_t (*now)()) { gClock.store(now ? now : TickCountMs); }
void ResetLoginGuard() { Guard().Clear(); }
void ResetRemoteConsoleGuard() { RemoteConsoleGuard().Clear(); }

// The ban list the server tests connects against.
#include <string>
#include <utility>
#include <vector>

#include "netkit/server_impl.h"

void RakServerInterface::AddToBanList(const char* mask) {
  if (mask == nullptr) return;
  const std::string text = mask;
  std::lock_guard lock(impl_->banMu);
  impl_->bans.Add(text);
}

void RakServerInterface::RemoveFromBanList(const char* mask) {
  if (mask == nullptr) return;
  const std::string text = mask;
  std::lock_guard lock(impl_->banMu);
  impl_->bans.Remove(text);
}

void RakServerInterface::ClearBanList() {
  netkit::BanTable old;
  std::lock_guard lock(impl_->banMu);
  std::swap(old, impl_->bans);
}

void RakServerInterface::ReplaceBanList(const std::vector<std::string>& masks) {
  // Built, and the old list freed, outside the lock: connects are tested meanwhile.
  netkit::BanTable fresh;
  for (const std::string& m : masks) fresh.Add(m);
  std::lock_guard lock(impl_->banMu);
  std::swap(fresh, impl_->bans);
}

bool RakServerInterface::IsBanned(std::uint32_t binaryAddress) const { return impl_->Banned(binaryAddress); }

// The ban list the server tests connects against.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "netkit/server_impl.h"

// Edits Impl's ban table under banMu, one mask at a time or as a whole. A BanListDraft is a
// separate table that can be filled without the lock and then swapped in, so the lock is held only
// for the exchange.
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
  // Declared before the lock, so it is destroyed after the unlock and the old entries are freed
  // outside it.
  std::lock_guard lock(impl_->banMu);
  std::swap(old, impl_->bans);
}

void RakServerInterface::ReplaceBanList(const std::vector<std::string>& masks) {
  // Built, and the old list freed, outside the lock: connects are tested meanwhile.
  BanListDraft fresh;
  for (const std::string& m : masks) fresh.Add(m);
  SwapBanList(fresh);
}

// Afterwards the draft holds the previous list, which the caller may drop or swap back.
void RakServerInterface::SwapBanList(BanListDraft& draft) {
  std::lock_guard lock(impl_->banMu);
  std::swap(*draft.table_, impl_->bans);
}

BanListDraft::BanListDraft() : table_(std::make_unique<netkit::BanTable>()) {}
BanListDraft::~BanListDraft() = default;
// Allocates a fresh table so that the moved-from draft still has one and stays usable.
BanListDraft::BanListDraft(BanListDraft&& other) noexcept : table_(std::make_unique<netkit::BanTable>()) {
  std::swap(table_, other.table_);
}
BanListDraft& BanListDraft::operator=(BanListDraft&& other) noexcept {
  std::swap(table_, other.table_);
  return *this;
}
void BanListDraft::Add(const std::string& mask) { table_->Add(mask); }
void BanListDraft::Remove(const std::string& mask) { table_->Remove(mask); }

bool RakServerInterface::IsBanned(std::uint32_t binaryAddress) const { return impl_->Banned(binaryAddress); }

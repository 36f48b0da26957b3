// Which ENet peers hold unfinished handshakes, and which of them a newcomer may push out
// when they are all taken. Bookkeeping only: the server does the ENet side.
//
// A connect may only displace an entry of an address that holds more entries than its
// own address would once it is in: the oldest entry of the address that holds the most.
// So a flood from fewer addresses than the pool has places can never push out an address
// with one entry, however fast it sends: what crowds a newcomer out is the number of
// addresses, not their rate. The cookie jar shares out its memory of answers the same way.
//
// An address is any 64-bit key that stands for one: the IPv4 address itself, or a keyed
// hash of it where the sender may choose its address freely.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace netkit::server {

class HandshakePool {
 public:
  static constexpr std::size_t kNone = SIZE_MAX;

  // `peers` ENet peers, of which at most `capacity` in the pool and `perAddress` from one
  // address.
  void Reset(std::size_t peers, unsigned capacity, unsigned perAddress) {
    entries_.assign(peers, Entry{});
    sources_.clear();
    sources_.reserve(capacity);
    buckets_.assign(perAddress + 1, Bucket{});
    capacity_ = capacity;
    perAddress_ = perAddress;
    size_ = 0;
  }

  bool Contains(std::size_t index) const { return entries_[index].in; }
  unsigned Size() const { return size_; }
  bool Full() const { return size_ >= capacity_; }
  unsigned CountOf(std::uint64_t address) const {
    const auto it = sources_.find(address);
    return it == sources_.end() ? 0 : it->second.count;
  }
  bool AtAddressBound(std::uint64_t address) const { return CountOf(address) >= perAddress_; }

  // The entry a connect from `address` may displace, kNone when there is none.
  std::size_t Victim(std::uint64_t address) const {
    const unsigned would = CountOf(address) + 1;
    for (unsigned c = perAddress_; c > would; --c)
      if (buckets_[c].head) return buckets_[c].head->oldest;
    return kNone;
  }

  // An entry of `address` (oldest first) for which `match(index)` holds, kNone when none.
  template <class F>
  std::size_t FindOf(std::uint64_t address, F&& match) const {
    const auto it = sources_.find(address);
    if (it == sources_.end()) return kNone;
    for (std::size_t i = it->second.oldest; i != kNone; i = entries_[i].next)
      if (match(i)) return i;
    return kNone;
  }

  // The caller has checked Full() and AtAddressBound() first.
  void Add(std::size_t index, std::uint64_t address) {
    if (entries_[index].in) Remove(index);
    Source& s = sources_[address];
    Entry& e = entries_[index];
    e = Entry{true, address, s.newest, kNone};
    if (s.newest != kNone) entries_[s.newest].next = index;
    else s.oldest = index;
    s.newest = index;
    Move(s, s.count + 1);
    ++size_;
  }

  void Remove(std::size_t index) {
    Entry& e = entries_[index];
    if (!e.in) return;
    const auto it = sources_.find(e.address);
    Source& s = it->second;
    if (e.prev != kNone) entries_[e.prev].next = e.next;
    else s.oldest = e.next;
    if (e.next != kNone) entries_[e.next].prev = e.prev;
    else s.newest = e.prev;
    e = Entry{};
    --size_;
    Move(s, s.count - 1);
    if (s.count == 0) sources_.erase(it);
  }

 private:
  struct Entry {
    bool in = false;
    std::uint64_t address = 0;
    std::size_t prev = kNone, next = kNone;  // the same address's entries, oldest first
  };
  struct Source {
    unsigned count = 0;
    std::size_t oldest = kNone, newest = kNone;
    Source* prev = nullptr;  // the addresses that hold as many entries
    Source* next = nullptr;
  };
  struct Bucket {
    Source* head = nullptr;
    Source* tail = nullptr;
  };

  // Moves the address to the bucket of its new count (none for 0); nodes of an
  // unordered_map stay where they are, so the links hold.
  void Move(Source& s, unsigned count) {
    if (s.count > 0) {
      Bucket& b = buckets_[s.count];
      if (s.prev) s.prev->next = s.next;
      else b.head = s.next;
      if (s.next) s.next->prev = s.prev;
      else b.tail = s.prev;
      s.prev = s.next = nullptr;
    }
    s.count = count;
    if (count > 0) {
      Bucket& b = buckets_[count];
      s.prev = b.tail;
      if (b.tail) b.tail->next = &s;
      else b.head = &s;
      b.tail = &s;
    }
  }

  std::vector<Entry> entries_;
  std::unordered_map<std::uint64_t, Source> sources_;
  std::vector<Bucket> buckets_;  // by count, 1..perAddress
  unsigned capacity_ = 0, perAddress_ = 0, size_ = 0;
};

}  // namespace netkit::server

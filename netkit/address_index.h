// Address -> connection index for the server peer.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace netkit::server {

// Address -> connection index, looked up once per send: open addressing with linear
// probing in a table kept at most a quarter full, so a lookup is one or two probes.
class AddressIndex {
 public:
  void Reset(unsigned maxEntries) {
    std::size_t n = 16;
    while (n < 4 * std::size_t(maxEntries)) n *= 2;
    keys_.assign(n, kEmpty);
    values_.assign(n, -1);
    size_ = 0;
  }
  void Clear() {
    std::fill(keys_.begin(), keys_.end(), kEmpty);
    size_ = 0;
  }
  std::size_t size() const { return size_; }
  int Find(std::uint64_t key) const {
    if (keys_.empty()) return -1;
    for (std::size_t i = Home(key);; i = Next(i)) {
      if (keys_[i] == key) return values_[i];
      if (keys_[i] == kEmpty) return -1;
    }
  }
  void Set(std::uint64_t key, int value) {
    std::size_t i = Home(key);
    while (keys_[i] != kEmpty && keys_[i] != key) i = Next(i);
    if (keys_[i] == kEmpty) ++size_;
    keys_[i] = key;
    values_[i] = value;
  }
  void Erase(std::uint64_t key) {
    if (keys_.empty()) return;
    std::size_t i = Home(key);
    while (keys_[i] != key) {
      if (keys_[i] == kEmpty) return;
      i = Next(i);
    }
    // Shift later members of the probe run back, so that no lookup stops short.
    for (std::size_t j = Next(i);; j = Next(j)) {
      if (keys_[j] == kEmpty) break;
      const std::size_t home = Home(keys_[j]);
      const bool movable = (j > i) ? (home <= i || home > j) : (home <= i && home > j);
      if (movable) {
        keys_[i] = keys_[j];
        values_[i] = values_[j];
        i = j;
      }
    }
    keys_[i] = kEmpty;
    --size_;
  }

 private:
  // Keys are 48 bits (address and port), so this value never occurs.
  static constexpr std::uint64_t kEmpty = ~std::uint64_t{0};
  std::size_t Home(std::uint64_t key) const {
    return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> 32) & (keys_.size() - 1);
  }
  std::size_t Next(std::size_t i) const { return (i + 1) & (keys_.size() - 1); }
  std::vector<std::uint64_t> keys_;
  std::vector<int> values_;
  std::size_t size_ = 0;
};

}  // namespace netkit::server

// The kit's banned address masks. Each mask is kept once, by what it matches: an
// exact address in one hash set, a mask with wildcards in the set of the octets it
// fixes (one set per shape). Adding, removing and testing cost the same with a
// hundred thousand masks as with one: a test looks into at most one set per shape
// in use, and a bit filter that fits the cache answers most tests of an address
// that is not banned without touching the sets.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

namespace netkit {

class BanTable {
 public:
  // Masks: dotted text of at most 15 characters, four parts, each a decimal octet
  // (no leading zero) or "*". Longer or empty texts are ignored; other texts that do
  // not parse are kept, so that they can be removed, but match nothing.
  void Add(const std::string& mask);
  void Remove(const std::string& mask);
  void Clear();
  bool Matches(std::uint32_t binaryAddress) const;  // address as received
  std::size_t size() const;

  // A mask's shape (bit i set: octet i is fixed, 15 for an exact address) and the
  // fixed octets in place, zeros elsewhere, as received; false when it does not parse.
  static bool Parse(const std::string& mask, unsigned& shape, std::uint32_t& value);

 private:
  // Open addressing with linear probing, at most half full; keys are 32-bit values.
  class FlatSet {
   public:
    bool Insert(std::uint32_t value);
    void Erase(std::uint32_t value);
    bool Contains(std::uint32_t value) const;
    std::size_t size() const { return size_; }

   private:
    static constexpr std::uint64_t kEmpty = ~std::uint64_t{0};
    std::size_t Home(std::uint64_t key) const;
    std::vector<std::uint64_t> slots_;
    std::size_t size_ = 0;
  };

  static constexpr unsigned kShapes = 16;
  // One bit per (shape, value) hash, set by Add and never cleared by Remove (a stale
  // bit only costs a look into the set).
  static constexpr unsigned kFilterBits = 21;
  static std::size_t FilterBit(unsigned shape, std::uint32_t value);

  FlatSet byShape_[kShapes];
  std::vector<std::uint64_t> filter_;
  std::unordered_set<std::string> unparsed_;
  unsigned used_ = 0;  // bit s set: byShape_[s] is not empty
};

}  // namespace netkit

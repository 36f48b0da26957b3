/*
 * Keeps each wildcard address mask as a shape and its fixed octets, and tests an address by
 * masking it once per shape in use. Add and Remove share one parse, so the same text reaches the
 * same set and value. A test passes three stages in turn, the used-shape bits, the filter bit and
 * the set, and an added mask has to be entered in all three or it would be missed. No call takes a
 * lock.
 */
#include "netkit/ban_table.h"

#include <algorithm>
#include <array>
#include <bit>

namespace netkit {

namespace {

// The bytes, as received, of the octets a shape fixes.
constexpr std::uint32_t ShapeMask(unsigned shape) {
  // Octet i sits in bits 8*i and up, so shape 5 (octets 0 and 2) gives 0x00FF00FF.
  std::uint32_t m = 0;
  for (unsigned i = 0; i < 4; ++i)
    if (shape & (1u << i)) m |= 0xFFu << (8 * i);
  return m;
}

constexpr auto kShapeMasks = [] {
  std::array<std::uint32_t, 16> masks{};
  for (unsigned s = 0; s < 16; ++s) masks[s] = ShapeMask(s);
  return masks;
}();

}  // namespace

bool BanTable::Parse(const std::string& mask, unsigned& shape, std::uint32_t& value) {
  shape = 0;
  value = 0;
  std::size_t pos = 0;
  for (unsigned i = 0; i < 4; ++i) {
    const std::size_t dot = mask.find('.', pos);
    // A dot must follow each of the first three parts and not the fourth: "1.2.3" fails at i = 2,
    // "1.2.3.4.5" at i = 3.
    if ((i < 3) != (dot != std::string::npos)) return false;
    const std::size_t end = dot == std::string::npos ? mask.size() : dot;
    const std::size_t len = end - pos;
    // The wildcard's octet stays zero in value, just as masking leaves it in Matches, so the two
    // compare equal.
    if (len == 1 && mask[pos] == '*') {
      pos = end + 1;
      continue;
    }
    // The decimal text of an octet: 1-3 digits, no leading zero.
    if (len == 0 || len > 3 || (len > 1 && mask[pos] == '0')) return false;
    unsigned v = 0;
    for (std::size_t k = pos; k < end; ++k) {
      if (mask[k] < '0' || mask[k] > '9') return false;
      v = v * 10 + unsigned(mask[k] - '0');
    }
    if (v > 255) return false;
    shape |= 1u << i;
    // "10.0.*.7" ends as shape 11 and value 0x0700000A.
    value |= std::uint32_t(v) << (8 * i);
    pos = end + 1;
  }
  return true;
}

std::size_t BanTable::FlatSet::Home(std::uint64_t key) const {
  // The AND works as a modulo only for a power of two, which Insert keeps by starting at 16 and
  // doubling.
  return static_cast<std::size_t>(((key + 1) * 0x9E3779B97F4A7C15ull) >> 32) & (slots_.size() - 1);
}

bool BanTable::FlatSet::Contains(std::uint32_t value) const {
  if (slots_.empty()) return false;
  // Ends because Insert leaves at least half the slots empty; kEmpty is wider than 32 bits, so no
  // value equals it.
  for (std::size_t i = Home(value);; i = (i + 1) & (slots_.size() - 1)) {
    if (slots_[i] == value) return true;
    if (slots_[i] == kEmpty) return false;
  }
}

bool BanTable::FlatSet::Insert(std::uint32_t value) {
  // Sixteen slots take 8 values and the ninth doubles them. size_ restarts at zero because the
  // nested Insert calls count the values again.
  if (2 * (size_ + 1) > slots_.size()) {
    std::vector<std::uint64_t> old(std::max<std::size_t>(16, 2 * slots_.size()), kEmpty);
    old.swap(slots_);
    size_ = 0;
    for (std::uint64_t k : old)
      if (k != kEmpty) Insert(static_cast<std::uint32_t>(k));
  }
  std::size_t i = Home(value);
  while (slots_[i] != kEmpty) {
    if (slots_[i] == value) return false;
    i = (i + 1) & (slots_.size() - 1);
  }
  slots_[i] = value;
  ++size_;
  return true;
}

void BanTable::FlatSet::Erase(std::uint32_t value) {
  if (slots_.empty()) return;
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = Home(value);
  while (slots_[i] != value) {
    if (slots_[i] == kEmpty) return;
    i = (i + 1) & mask;
  }
  // Shift later members of the probe run back, so that no lookup stops short.
  for (std::size_t j = (i + 1) & mask; slots_[j] != kEmpty; j = (j + 1) & mask) {
    const std::size_t home = Home(slots_[j]);
    // An entry may fill the hole unless its home lies after i, up to and including j, going round
    // the end. With the hole at 5, an entry at 7 moves if its home is 5 but stays if it is 6.
    const bool movable = (j > i) ? (home <= i || home > j) : (home <= i && home > j);
    if (movable) {
      slots_[i] = slots_[j];
      i = j;
    }
  }
  slots_[i] = kEmpty;
  --size_;
}

std::size_t BanTable::FilterBit(unsigned shape, std::uint32_t value) {
  // The shape goes above the value's 32 bits, so equal values of different shapes make different
  // keys.
  const std::uint64_t key = (std::uint64_t(shape) << 32 | value) * 0xD6E8FEB86659FD93ull;
  return static_cast<std::size_t>(key >> (64 - kFilterBits));
}

void BanTable::Add(const std::string& mask) {
  if (mask.empty() || mask.size() > 15) return;
  unsigned shape;
  std::uint32_t value;
  if (!Parse(mask, shape, value)) {
    unparsed_.insert(mask);
    return;
  }
  byShape_[shape].Insert(value);
  used_ |= 1u << shape;
  // The first parsed mask allocates 32768 words; until then used_ is zero and Matches does not
  // index the filter.
  if (filter_.empty()) filter_.assign((std::size_t{1} << kFilterBits) / 64, 0);
  const std::size_t bit = FilterBit(shape, value);
  filter_[bit / 64] |= std::uint64_t{1} << (bit % 64);
}

void BanTable::Remove(const std::string& mask) {
  unsigned shape;
  std::uint32_t value;
  if (!Parse(mask, shape, value)) {
    unparsed_.erase(mask);
    return;
  }
  byShape_[shape].Erase(value);
  if (byShape_[shape].size() == 0) used_ &= ~(1u << shape);
}

void BanTable::Clear() { *this = BanTable(); }

bool BanTable::Matches(std::uint32_t address) const {
  for (unsigned rest = used_; rest != 0; rest &= rest - 1) {
    const unsigned s = static_cast<unsigned>(std::countr_zero(rest));
    const std::uint32_t value = address & kShapeMasks[s];
    const std::size_t bit = FilterBit(s, value);
    if ((filter_[bit / 64] >> (bit % 64) & 1) == 0) continue;
    if (byShape_[s].Contains(value)) return true;
  }
  return false;
}

std::size_t BanTable::size() const {
  std::size_t n = unparsed_.size();
  for (const FlatSet& set : byShape_) n += set.size();
  return n;
}

}  // namespace netkit

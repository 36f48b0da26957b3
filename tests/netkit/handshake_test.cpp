// The handshake's bookkeeping: the cookies a connect is answered with, and who may push
// out whom once the pool of unfinished handshakes is full.
#include <gtest/gtest.h>

#include <vector>

#include "netkit/cookie.h"
#include "netkit/handshake_pool.h"

using netkit::CookieJar;
using netkit::server::HandshakePool;

namespace {

TEST(Cookie, AResentConnectGetsTheSameCookieAcrossTheTurnOfAnEpoch) {
  CookieJar jar(1, 2);
  constexpr std::uint64_t kEpoch = CookieJar::kEpochMs;
  const std::uint32_t a = 0x0200007F, b = 0x0300007F;
  const std::uint32_t first = jar.Answer(a, 4000, 77, kEpoch - 1);
  EXPECT_NE(first & 0x80000000u, 0u);
  EXPECT_TRUE(jar.Valid(first, a, 4000, kEpoch - 1));
  // The resend arrives in the next epoch: the same cookie, still good.
  EXPECT_EQ(jar.Answer(a, 4000, 77, kEpoch + 1), first);
  EXPECT_TRUE(jar.Valid(first, a, 4000, kEpoch + 1));
  // A new connect from the same source gets the cookie of now, a good one too.
  const std::uint32_t now = jar.Answer(a, 4000, 78, kEpoch + 1);
  EXPECT_NE(now, first);
  EXPECT_TRUE(jar.Valid(now, a, 4000, kEpoch + 1));
  // Once the remembered cookie is no longer good, a resend gets a fresh one.
  EXPECT_EQ(jar.Answer(a, 4000, 77, 2 * kEpoch + 1), jar.Answer(a, 4000, 79, 2 * kEpoch + 1));
  EXPECT_FALSE(jar.Valid(first, a, 4000, 2 * kEpoch + 1));
  // Cookies belong to one address and port.
  EXPECT_FALSE(jar.Valid(now, b, 4000, kEpoch + 1));
  EXPECT_FALSE(jar.Valid(now, a, 4001, kEpoch + 1));
}

// A newcomer's cookie request reaches the server 250 ms before a turn of the epoch and
// ENet's resend of it 250 ms after, while others ask for cookies around it.
TEST(Cookie, AResendGetsTheFirstCookieAcrossATurnHoweverOthersAsk) {
  constexpr std::uint64_t kTurn = 5 * CookieJar::kEpochMs;
  constexpr std::uint32_t kNewcomer = 0x0100007F;
  constexpr unsigned kPlaces = CookieJar::kAnswered;
  struct Case {
    const char* what;
    unsigned addresses, each;  // the others: how many addresses, how many requests from each
    bool before;               // they ask before the newcomer (and again after), else only after
    unsigned earlier;          // answers the newcomer's address had before (a NAT, other ports)
    bool same;
  };
  const Case cases[] = {
      {"one address fewer than there are places, after it", kPlaces - 1, 3, false, 0, true},
      {"one address fewer than there are places, before and after it", kPlaces - 1, 3, true, 0, true},
      {"one address, very fast", 1, 100000, true, 0, true},
      {"its address asked before from other ports: the latest stays", kPlaces - 1, 3, true, 5, true},
      {"its address asked as often as one address may", kPlaces - 1, 3, true, CookieJar::kAnsweredPerAddress, true},
      {"more addresses than places, after it: one answer is never pushed out", 5 * kPlaces, 1, false, 0, true},
      // The bound of the guarantee: every place held, one each, by others already.
      {"as many one-answer addresses as places, before it", kPlaces, 1, true, 0, false},
  };
  for (const Case& c : cases) {
    CookieJar jar(5, 6);
    std::uint32_t id = 1000;
    auto others = [&](std::uint64_t at) {
      for (unsigned r = 0; r < c.each; ++r)
        for (unsigned a = 0; a < c.addresses; ++a) jar.Answer(0x0A000000 + a, 6000, id++, at);
    };
    for (unsigned i = 0; i < c.earlier; ++i) jar.Answer(kNewcomer, std::uint16_t(7000 + i), id++, kTurn - 2000);
    if (c.before) others(kTurn - 1000);
    const std::uint32_t first = jar.Answer(kNewcomer, 4000, 77, kTurn - 250);
    others(kTurn - 100);
    EXPECT_LE(jar.Remembered(), kPlaces) << c.what;
    const std::uint32_t resend = jar.Answer(kNewcomer, 4000, 77, kTurn + 250);
    EXPECT_EQ(resend == first, c.same) << c.what;
    EXPECT_TRUE(jar.Valid(resend, kNewcomer, 4000, kTurn + 250)) << c.what;
  }
}

// Sources are free to forge: whatever they send, the memory is its places and no more, one
// address takes a bounded share of them, and they come free again an epoch later.
TEST(Cookie, TheMemoryOfAnswersIsBoundedAndComesFreeAfterAnEpoch) {
  constexpr std::uint64_t kTurn = 2 * CookieJar::kEpochMs;
  constexpr std::uint32_t kFast = 0x0A000001, kNewcomer = 0x0100007F;
  CookieJar jar(7, 8);
  std::uint32_t id = 1;
  std::uint32_t latest = 0;
  for (int i = 0; i < 10000; ++i) latest = jar.Answer(kFast, 6000, id++, kTurn - 300);
  const std::uint32_t latestId = id - 1;
  EXPECT_EQ(jar.Remembered(), CookieJar::kAnsweredPerAddress);
  for (std::uint32_t a = 0; a < 100000; ++a) jar.Answer(0x0B000000 + a, 6000, id++, kTurn - 200);
  EXPECT_EQ(jar.Remembered(), CookieJar::kAnswered);
  EXPECT_EQ(jar.Answer(kFast, 6000, latestId, kTurn + 100), latest);
  // An epoch on, all of that is forgotten: a newcomer is remembered across the next turn.
  const std::uint32_t first = jar.Answer(kNewcomer, 4000, 77, 2 * kTurn - CookieJar::kEpochMs - 100);
  EXPECT_EQ(jar.Remembered(), 1u);
  EXPECT_EQ(jar.Answer(kNewcomer, 4000, 77, 2 * kTurn - CookieJar::kEpochMs + 200), first);
}

constexpr std::size_t kNone = HandshakePool::kNone;

// A pool of `capacity` places filled with `counts[a]` entries from address a + 1, address
// by address; entries take the peer indices in that order.
HandshakePool Filled(unsigned capacity, unsigned perAddress, const std::vector<unsigned>& counts) {
  HandshakePool pool;
  pool.Reset(capacity + 8, capacity, perAddress);
  std::size_t next = 0;
  for (std::size_t a = 0; a < counts.size(); ++a)
    for (unsigned i = 0; i < counts[a]; ++i) pool.Add(next++, std::uint32_t(a + 1));
  return pool;
}

TEST(HandshakePool, ANewcomerMayOnlyPushOutAnAddressThatHoldsMoreThanItWould) {
  struct Case {
    const char* what;
    std::vector<unsigned> counts;  // entries of addresses 1, 2, ...
    std::uint32_t from;            // the connecting address
    std::size_t victim;            // the peer index it may displace, kNone for none
  };
  const Case cases[] = {
      // A fresh address (it would hold 1) displaces from any address with 2 or more: the
      // oldest entry of the address that holds the most, the first of them to get there.
      {"fresh, one address holds the most", {3, 5}, 9, 3},
      {"fresh, a tie goes to the first to get there", {4, 4}, 9, 0},
      {"fresh, every address holds two", {2, 2, 2, 2}, 9, 0},
      {"fresh, every address holds one", {1, 1, 1, 1}, 9, kNone},
      // An address that holds k may only displace from one that holds k + 2 or more.
      {"holds 3, another holds 5", {3, 5}, 1, 3},
      {"holds 4, another holds 5", {4, 5}, 1, kNone},
      {"holds the most itself", {5, 3}, 1, kNone},
      // One entry is never pushed out, whatever floods the rest.
      {"holds 1 among addresses that hold 1", {1, 7}, 2, kNone},
  };
  for (const Case& c : cases) {
    unsigned total = 0;
    for (unsigned n : c.counts) total += n;
    const HandshakePool pool = Filled(total, 16, c.counts);
    EXPECT_TRUE(pool.Full()) << c.what;
    EXPECT_EQ(pool.Victim(c.from), c.victim) << c.what;
  }
}

TEST(HandshakePool, EntriesLeaveFromAnywhereAndTheOldestStaysFirst) {
  HandshakePool pool = Filled(6, 4, {4, 2});  // address 1: peers 0..3, address 2: peers 4, 5
  EXPECT_EQ(pool.Victim(9), 0u);
  pool.Remove(0);  // the oldest leaves: the next one is the oldest now
  EXPECT_EQ(pool.Victim(9), 1u);
  pool.Remove(2);  // from the middle
  EXPECT_EQ(pool.CountOf(1), 2u);
  EXPECT_FALSE(pool.Full());
  pool.Add(0, 2);  // address 2 now holds 3, the most
  EXPECT_EQ(pool.Victim(9), 4u);
  pool.Add(2, 1);  // a peer taken again goes to the back of its address
  EXPECT_EQ(pool.FindOf(1, [](std::size_t) { return true; }), 1u);
  std::vector<std::size_t> order;
  pool.FindOf(1, [&](std::size_t i) {
    order.push_back(i);
    return false;
  });
  EXPECT_EQ(order, (std::vector<std::size_t>{1, 3, 2}));
  // A peer that enters again under another address leaves its old one.
  pool.Add(3, 2);
  EXPECT_EQ(pool.CountOf(1), 2u);
  EXPECT_EQ(pool.CountOf(2), 4u);
  EXPECT_TRUE(pool.AtAddressBound(2));
  for (std::size_t i : {1, 2, 0, 3, 4, 5}) pool.Remove(i);
  EXPECT_EQ(pool.Size(), 0u);
  EXPECT_EQ(pool.CountOf(1) + pool.CountOf(2), 0u);
  EXPECT_EQ(pool.Victim(9), kNone);
}

}  // namespace

// ENet's memory as the kit hands it out: in the normal build through per-thread free lists,
// in the sanitizer build straight from malloc. Either way a block must hold every byte
// asked for, never be handed out twice while live, and may be freed on any thread.
#include <enet/enet.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstring>
#include <thread>
#include <vector>

#include "netkit/wire.h"

namespace {

struct Block {
  std::uint8_t* p;
  std::size_t size;
  std::uint8_t fill;
};

Block Take(std::size_t size, std::uint8_t fill) {
  auto* p = static_cast<std::uint8_t*>(enet_malloc(size));
  EXPECT_NE(p, nullptr);
  EXPECT_GE(malloc_usable_size(p), size);
  std::memset(p, fill, size);
  return {p, size, fill};
}

bool Intact(const Block& b) {
  for (std::size_t i = 0; i < b.size; ++i)
    if (b.p[i] != b.fill) return false;
  return true;
}

std::vector<Block> TakeEverySize(std::uint8_t fill) {
  std::vector<Block> blocks;
  for (std::size_t size = 1; size <= 300; ++size) blocks.push_back(Take(size, static_cast<std::uint8_t>(fill + size)));
  return blocks;
}

bool AllIntact(const std::vector<Block>& blocks) {
  for (const Block& b : blocks)
    if (!Intact(b)) return false;
  return true;
}

TEST(EnetAllocator, FreedBlocksServeOnlyRequestsThatFit) {
  netkit::wire::EnsureEnet();
  // Plain malloc blocks of every small size come back through ENet's free, as blocks ENet
  // got before the kit's functions were installed would; then every size is asked for
  // again while all are live.
  for (int round = 0; round < 3; ++round) {
    std::vector<void*> plain;
    for (std::size_t size = 1; size <= 300; ++size) plain.push_back(std::malloc(size));
    for (void* p : plain) enet_free(p);
    const std::vector<Block> a = TakeEverySize(1);
    const std::vector<Block> b = TakeEverySize(2);
    EXPECT_TRUE(AllIntact(a));
    EXPECT_TRUE(AllIntact(b));
    for (const Block& x : a) enet_free(x.p);
    for (const Block& x : b) enet_free(x.p);
  }
  enet_free(nullptr);
}

TEST(EnetAllocator, BlocksCrossThreadsAndOutliveTheThreadThatCachedThem) {
  netkit::wire::EnsureEnet();
  std::vector<Block> fromA;
  std::thread([&] { fromA = TakeEverySize(3); }).join();

  // B frees what A allocated, reuses it for blocks of its own that outlive B, and exits
  // with the rest still on its free lists.
  std::vector<Block> fromB;
  std::thread([&] {
    EXPECT_TRUE(AllIntact(fromA));
    for (const Block& b : fromA) enet_free(b.p);
    fromB = TakeEverySize(4);
    std::vector<Block> spare = TakeEverySize(5);
    for (const Block& b : spare) enet_free(b.p);
  }).join();
  EXPECT_TRUE(AllIntact(fromB));
  const std::vector<Block> mine = TakeEverySize(6);
  EXPECT_TRUE(AllIntact(fromB));
  for (const Block& b : fromB) enet_free(b.p);
  EXPECT_TRUE(AllIntact(mine));
  for (const Block& b : mine) enet_free(b.p);

  // Packets built on one thread and destroyed on another, from several pairs at once.
  std::vector<std::thread> pairs;
  for (int t = 0; t < 4; ++t)
    pairs.emplace_back([t] {
      std::vector<ENetPacket*> made;
      std::thread([&] {
        for (int i = 0; i < 2000; ++i) {
          const std::uint8_t byte = static_cast<std::uint8_t>(t * 31 + i);
          std::vector<std::uint8_t> data(1 + i % 200, byte);
          made.push_back(enet_packet_create(data.data(), data.size(), ENET_PACKET_FLAG_RELIABLE));
        }
      }).join();
      for (int i = 0; i < 2000; ++i) {
        ENetPacket* p = made[i];
        ASSERT_EQ(p->dataLength, std::size_t(1 + i % 200));
        EXPECT_EQ(p->data[p->dataLength - 1], static_cast<std::uint8_t>(t * 31 + i));
        enet_packet_destroy(p);
      }
    });
  for (std::thread& t : pairs) t.join();
}

TEST(EnetAllocator, AThreadsCachedBlocksGoBackWhenItEnds) {
  netkit::wire::EnsureEnet();
  // About a megabyte passes through one thread's free lists; once the thread is gone the
  // heap must not still hold it.
  const std::size_t before = mallinfo2().uordblks;
  std::thread([] {
    std::vector<void*> blocks;
    for (int i = 0; i < 10000; ++i) blocks.push_back(enet_malloc(100));
    for (void* p : blocks) enet_free(p);
  }).join();
  const std::size_t after = mallinfo2().uordblks;
  EXPECT_LT(after, before + 256 * 1024) << "bytes still held: " << after - before;
}

}  // namespace

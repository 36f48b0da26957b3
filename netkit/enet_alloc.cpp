// ENet allocates a command record for every packet queued to every peer and frees it once
// the datagram is out, so a relay to 200 peers makes hundreds of thousands of small
// allocations a second, in bursts far deeper than the C library's per-thread cache. The
// kit hands ENet a per-thread free list of small blocks instead.
//
// Every block is an ordinary malloc block, recycled by its usable size: a block of usable
// size u serves any request of at most u bytes. So blocks that ENet got before the kit
// installed these functions, or that one thread allocates and another frees, are always
// safe to pass through here.
#include <enet/enet.h>
#include <malloc.h>

#include <cstdlib>
#include <mutex>

#include "netkit/wire.h"

#if defined(__SANITIZE_ADDRESS__)
#define NETKIT_PLAIN_MALLOC 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NETKIT_PLAIN_MALLOC 1
#endif
#endif

namespace {

#ifndef NETKIT_PLAIN_MALLOC

// Classes of usable size 24, 40, ..., 248 bytes: the usable sizes of small malloc chunks.
constexpr std::size_t kMinBlock = 24;
constexpr std::size_t kStep = 16;
constexpr std::size_t kClasses = 15;
constexpr std::size_t kMaxBlock = kMinBlock + kStep * (kClasses - 1);
constexpr std::size_t kCacheBytes = 4 * 1024 * 1024;  // per thread, across classes

struct FreeBlock {
  FreeBlock* next;
};

// Trivially destructible, so a free during thread or static teardown still finds valid
// storage; `closed` then sends blocks straight back to malloc.
struct Cache {
  FreeBlock* heads[kClasses];
  std::size_t bytes;
  bool registered;
  bool closed;
};
thread_local Cache cache{};

struct CacheOwner {
  ~CacheOwner() {
    cache.closed = true;
    for (std::size_t k = 0; k < kClasses; ++k) {
      while (FreeBlock* b = cache.heads[k]) {
        cache.heads[k] = b->next;
        std::free(b);
      }
    }
    cache.bytes = 0;
  }
};

void RegisterTeardown() {
  cache.registered = true;
  thread_local CacheOwner owner;
}

std::size_t ClassOf(std::size_t request) {
  return request <= kMinBlock ? 0 : (request - kMinBlock + kStep - 1) / kStep;
}

void* Allocate(std::size_t size) {
  if (size > kMaxBlock || cache.closed) return std::malloc(size);
  const std::size_t k = ClassOf(size);
  if (FreeBlock* b = cache.heads[k]) {
    cache.heads[k] = b->next;
    cache.bytes -= kMinBlock + kStep * k;
    return b;
  }
  if (!cache.registered) RegisterTeardown();
  return std::malloc(kMinBlock + kStep * k);
}

void Release(void* memory) {
  if (memory == nullptr) return;
  const std::size_t usable = ::malloc_usable_size(memory);
  if (cache.closed || usable < kMinBlock || usable > kMaxBlock || (usable - kMinBlock) % kStep != 0 ||
      cache.bytes + usable > kCacheBytes) {
    std::free(memory);
    return;
  }
  if (!cache.registered) RegisterTeardown();
  const std::size_t k = (usable - kMinBlock) / kStep;
  auto* b = static_cast<FreeBlock*>(memory);
  b->next = cache.heads[k];
  cache.heads[k] = b;
  cache.bytes += usable;
}

#endif

}  // namespace

namespace netkit::wire {

void EnsureEnet() {
  static std::once_flag once;
  std::call_once(once, [] {
#ifdef NETKIT_PLAIN_MALLOC
    // Under the address sanitizer ENet keeps malloc, so that its checks see every block.
    enet_initialize();
#else
    ENetCallbacks callbacks{};
    callbacks.malloc = &Allocate;
    callbacks.free = &Release;
    enet_initialize_with_callbacks(ENET_VERSION, &callbacks);
#endif
  });
}

}  // namespace netkit::wire

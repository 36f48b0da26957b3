// The server peer's batch buffers: fixed blocks that ENet sends without a copy.
#pragma once

#include <enet/enet.h>

#include <cstddef>
#include <cstdint>

#include "netkit/wire.h"

namespace netkit::server {

// Small messages for one connection, ENet channel and flag set are packed into batch
// frames of at most ENet's default MTU (or the connection's, when smaller) less ENet's
// fragment header; a message that does not fit an empty batch goes alone. Blocks no larger
// than that keep one pass's batches in cache until the socket copies them.
constexpr std::size_t kBatchBlockBytes = ENET_HOST_DEFAULT_MTU - wire::kEnetFragmentOverhead;

struct BatchBlock {
  struct BatchPool* pool;
  BatchBlock* next;
  std::uint8_t bytes[kBatchBlockBytes];
};

// Batch buffers are handed to ENet without a copy and come back when ENet frees the packet
// (update thread, or the thread destroying the host once the update thread has stopped).
struct BatchPool {
  BatchBlock* free = nullptr;
  ~BatchPool() {
    while (BatchBlock* b = free) {
      free = b->next;
      delete b;
    }
  }
  BatchBlock* Take() {
    BatchBlock* b = free;
    if (b == nullptr) return new BatchBlock{this, nullptr, {}};
    free = b->next;
    return b;
  }
  void Give(BatchBlock* b) {
    b->next = free;
    free = b;
  }
  static void ENET_CALLBACK Release(ENetPacket* packet) {
    auto* b = static_cast<BatchBlock*>(packet->userData);
    b->pool->Give(b);
  }
};

struct OpenBatch {
  BatchBlock* block;
  std::uint32_t flags;
  std::uint16_t used;
  std::uint16_t entries;
  std::uint8_t channel;
};

}  // namespace netkit::server

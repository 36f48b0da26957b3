/*
 * Keeps one process-wide table pointer, atomically swapped and read without a lock, null until
 * set.
 */
#include "game/anticheat_link.h"

#include <atomic>

namespace {
std::atomic<const AntiCheatLink*> gLink{nullptr};
}

void SetAntiCheatLink(const AntiCheatLink* link) { gLink.store(link); }
const AntiCheatLink* GetAntiCheatLink() { return gLink.load(); }

/*
 * Publishes the two link tables through atomic pointers, so threads can fetch them without a
 * mutex.
 */
#include "shell/links.h"

#include <atomic>

namespace {
std::atomic<const CoreLink*> gCore{nullptr};
std::atomic<const RemoteConsoleLink*> gRemoteConsole{nullptr};
}  // namespace

void SetCoreLink(const CoreLink* link) { gCore.store(link); }
// Keep and test one result per use, since a second call may already return nullptr.
const CoreLink* GetCoreLink() { return gCore.load(); }
void SetRemoteConsoleLink(const RemoteConsoleLink* link) { gRemoteConsole.store(link); }
const RemoteConsoleLink* GetRemoteConsoleLink() { return gRemoteConsole.load(); }

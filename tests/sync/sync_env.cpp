/*
 * Runs a complete server core inside the test process and gives tests the means to drive bots
 * against it. Construction makes a temporary working directory, assembles a small game mode into
 * it, sets up console and log, and starts a thread that processes the core in short passes. Tests
 * reach the core through With, which takes the same lock as the passes, while log lines arrive
 * through Sink under a lock of their own. The working directory, console, log sink and core
 * pointer are shared by the process, so one LiveCore has to end before the next begins.
 */
#include "tests/sync/sync_env.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "game/script_link.h"
#include "natives/natives.h"
#include "script/core_link.h"
#include "shell/log.h"
#include "tests/support/bots.h"
#include "tools/amxasm/amxasm.h"

namespace sync_test {

// In the callbacks the first argument lies at frame offset 12, the next at 16 and 20. The printf
// calls push the addresses of the values, last one first, then the format and the byte count;
// `stack 16` removes 12 bytes of arguments and the count itself. Kick gets its argument by value.
std::string CallbackGameModeSource() {
  return R"(
public OnVehicleDeath
public OnVehicleSpawn
public OnPlayerStateChange
public OnPlayerKeyStateChange
native printf
native Kick
.main main
    halt 0
main:
    proc
    zero.pri
    retn
OnVehicleDeath:
    proc
    addr.pri 16
    push.pri
    addr.pri 12
    push.pri
    push.c death
    push.c 12
    sysreq.c printf
    stack 16
    const.pri 1
    retn
OnVehicleSpawn:
    proc
    addr.pri 12
    push.pri
    push.c spawn
    push.c 8
    sysreq.c printf
    stack 12
    const.pri 1
    retn
OnPlayerStateChange:
    proc
    addr.pri 20
    push.pri
    addr.pri 16
    push.pri
    addr.pri 12
    push.pri
    push.c state
    push.c 16
    sysreq.c printf
    stack 20
    const.pri 1
    retn
OnPlayerKeyStateChange:
    proc
    load.s.pri 16
    const.alt 0x4000
    jneq keep
    push.s 12
    push.c 4
    sysreq.c Kick
    stack 8
keep:
    const.pri 1
    retn
.data
death:
    string "vdeath %d %d"
spawn:
    string "vspawn %d"
state:
    string "state %d %d %d"
)";
}

LiveCore::LiveCore(const std::function<void(NetGame&)>& before) {
  std::string dir = (std::filesystem::temp_directory_path() / "vurk-sync-XXXXXX").string();
  // mkdtemp replaces the X's in the string itself, so the path is complete only after this call.
  // Failures abort, as gtest's fatal assertions cannot be used in a constructor.
  if (!mkdtemp(dir.data())) std::abort();
  dir_ = dir;
  oldCwd_ = std::filesystem::current_path().string();
  std::filesystem::current_path(dir_);
  std::filesystem::create_directory("gamemodes");
  const vurk::amxasm::AsmResult image = vurk::amxasm::assemble(CallbackGameModeSource());
  if (!image.ok) std::abort();
  std::ofstream("gamemodes/sync.amx", std::ios::binary)
      .write(reinterpret_cast<const char*>(image.image.data()), static_cast<std::streamsize>(image.image.size()));

  // Installed before the core exists, so that lines logged during its creation are kept too.
  SetLogSink(&LiveCore::Sink, this);
  SetConsole(&console_);
  RegisterServerVariables(console_, cells_);
  // Port 0 lets the system choose a free one; the real number is read back after Init.
  console_.SetIntVariable("port", 0);
  console_.SetStringVariable("gamemode0", "sync");
  console_.SetStringVariable("bind", "127.0.0.1");
  console_.SetIntVariable("maxplayers", 32);
  cells_.announce = 0;
  GetScriptInstanceHooks().RegisterNatives = RegisterScriptNatives;

  // Held to the end of the constructor: the new thread waits at its first pass until everything is
  // set up.
  std::lock_guard<std::recursive_mutex> lock(ServerMutex());
  core_ = new NetGame();
  if (core_->MustExit() || !core_->IsNetworkStarted()) std::abort();
  SetNetGame(core_);
  InstallScriptLink();
  // The caller's chance to change the core after its creation but before Init starts the game
  // mode.
  if (before) before(*core_);
  core_->Init(true);
  port_ = core_->GetRakServer()->GetLocalPort();
  thread_ = std::thread([this] {
    for (;;) {
      {
        std::lock_guard<std::recursive_mutex> guard(ServerMutex());
        if (stop_) return;
        core_->Process();
      }
      // Sleeps outside the lock, which gives With a chance to get in between passes.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
}

LiveCore::~LiveCore() {
  {
    // The lock must be released before the join, or the thread could never take it to see stop_
    // and the join would hang.
    std::lock_guard<std::recursive_mutex> lock(ServerMutex());
    stop_ = true;
  }
  thread_.join();
  delete core_;  // takes the lock itself
  RemoveScriptLink();
  SetConsole(nullptr);
  SetLogSink(nullptr, nullptr);
  // Leaves the directory before deleting it. The error code form of remove_all reports failure
  // without throwing out of a destructor.
  std::filesystem::current_path(oldCwd_);
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

// The server stands still while `fn` runs, so waiting in it for the server to act would be in
// vain.
void LiveCore::With(const std::function<void(NetGame&)>& fn) {
  std::lock_guard<std::recursive_mutex> lock(ServerMutex());
  fn(*core_);
}

std::unique_ptr<Bot> LiveCore::Connect() { return vurk::test::ConnectBot(port_); }

std::unique_ptr<Bot> LiveCore::Join(const std::string& name) { return vurk::test::JoinBot(port_, name); }

void LiveCore::Sink(void* self, const char* line) {
  auto* core = static_cast<LiveCore*>(self);
  std::lock_guard<std::mutex> lock(core->logLock_);
  core->log_.emplace_back(line);
}

// Counts lines that contain the text; several occurrences in one line count once.
std::size_t LiveCore::LogCount(const std::string& text) {
  std::lock_guard<std::mutex> lock(logLock_);
  std::size_t n = 0;
  for (const std::string& line : log_) n += line.find(text) != std::string::npos;
  return n;
}

bool LiveCore::WaitLog(const std::string& text, std::size_t count, unsigned ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (LogCount(text) < count) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

OnFootSync OnFootAt(float x, float y, float z) {
  OnFootSync r{};
  r.position = {x, y, z};
  r.health = 100;
  return r;
}

// Waits once for the full time, then takes out the matching events without further waiting.
std::vector<Event> Collect(Bot& bot, std::uint8_t messageId, unsigned ms) {
  bot.Poll(ms);
  std::vector<Event> out;
  while (auto ev = bot.WaitFor([&](const Event& e) { return e.kind == Event::Kind::kMessage && e.messageId == messageId; }, 0)) {
    out.push_back(std::move(*ev));
  }
  return out;
}

// Sends again about every 50 ms, since a record or its relay may be lost. Relays of the repeated
// sends can still reach `to` after the return.
std::optional<Event> SendUntilRelayed(Bot& from, Bot& to, std::uint8_t kind, const std::function<void()>& send) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWait);
  while (std::chrono::steady_clock::now() < end) {
    send();
    from.Poll(0);
    if (auto ev = to.WaitMessage(kind, 50)) return ev;
  }
  return std::nullopt;
}

// Polls in turn, so that no bot's traffic waits for another's; even with 0 ms each is polled once.
void PollAll(const std::vector<Bot*>& bots, unsigned ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  do {
    for (Bot* b : bots) b->Poll(0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  } while (std::chrono::steady_clock::now() < end);
}

}  // namespace sync_test

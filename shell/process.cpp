/*
 * Runs the server process from signal set-up to exit and holds the flags and locks its threads
 * share. RunServer reads the configuration into a Console, then calls the hooks in order and loops
 * until ExitRequested is set. Signals do no work themselves: the handler sets atomics, and the
 * loop acts on them at its next turn. Main-loop passes and query replies share one recursive
 * mutex, and a waiting counter lets the passes go first. The variable callbacks correct a setting
 * or forward it to the core link, and do nothing while that link is null.
 */
#include "shell/process.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <string>
#include <thread>

#include "shell/announce.h"
#include "shell/console.h"
#include "shell/links.h"
#include "shell/log.h"

std::atomic<std::uint8_t> ExitRequested{0};
std::atomic<std::uint32_t> GameModeChangePending{0};
std::atomic<std::uint8_t> InGameRconPlayer{kInvalidPlayerId};
std::atomic<bool> LogReopenRequested{false};
std::atomic<bool> BanReloadRequested{false};

// A function-local static is built on first use, so code running before main could take the lock
// too.
std::recursive_mutex& ServerMutex() {
  static std::recursive_mutex mutex;
  return mutex;
}

namespace {
// Passes that have begun to take the server lock but do not hold it yet.
std::atomic<int> gPassesWaiting{0};
}  // namespace

// The counter goes up before the first try and down only once the lock is held, so
// LetServerPassFirst holds replies back for the whole wait. The returned lock owns the mutex, and
// the caller releases it by letting it go out of scope.
std::unique_lock<std::recursive_mutex> LockServerForPass() {
  gPassesWaiting.fetch_add(1);
  std::unique_lock<std::recursive_mutex> lock(ServerMutex(), std::defer_lock);
  // A reply holds the lock for microseconds: spinning a little spares the
  // pass the wake-up of a sleeping wait.
  const auto spinUntil = std::chrono::steady_clock::now() + std::chrono::microseconds(200);
  while (!lock.try_lock() && std::chrono::steady_clock::now() < spinUntil) {
  }
  // unique_lock::lock throws when the mutex is already owned, so it runs only after the spin ended
  // without success.
  if (!lock.owns_lock()) lock.lock();
  gPassesWaiting.fetch_sub(1);
  return lock;
}

// Call this before taking the server lock: a caller already holding it would wait for a pass that
// cannot get in. The first 64 rounds only yield; later ones sleep 50 microseconds each, so a long
// wait does not burn a core.
void LetServerPassFirst() {
  for (int round = 0; gPassesWaiting.load() != 0; ++round) {
    if (round < 64) {
      std::this_thread::yield();
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  }
}

static_assert(std::atomic<std::uint8_t>::is_always_lock_free && std::atomic<bool>::is_always_lock_free &&
                  std::atomic<const CoreLink*>::is_always_lock_free,
              "the signal handler relies on lock-free atomics");

// It may interrupt any thread at any point, so it must stay limited to lock-free atomics: logging
// or locking here could deadlock. SIGUSR2 is dropped while no core is linked, since there is no
// ban list to reload then.
void SignalHandler(int signal) {
  switch (signal) {
    case SIGINT:
    case SIGTERM:
      ExitRequested.store(1);
      break;
    case SIGUSR1:
      LogReopenRequested.store(true);
      break;
    case SIGUSR2:
      if (GetCoreLink()) BanReloadRequested.store(true);
      break;
    default:  // SIGQUIT: caught so that it does nothing
      break;
  }
}

// With no SA_RESTART, a blocking system call that one of these signals interrupts can fail with
// EINTR.
void InstallSignalHandlers() {
  struct sigaction action {};
  action.sa_handler = SignalHandler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  for (int s : {SIGTERM, SIGQUIT, SIGINT, SIGUSR1, SIGUSR2}) sigaction(s, &action, nullptr);
}

// The sum is made in 64 bits and then cut to 32, so it wraps after about 49.7 days. Compare times
// by unsigned subtraction, which survives the wrap: 5 - 0xFFFFFFFB gives 10 ms.
std::uint32_t TickCountMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const std::uint64_t ms = static_cast<std::uint64_t>(now.tv_sec) * 1000u +
                           static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
  return static_cast<std::uint32_t>(ms);
}

// The value is read once, before either correction: -5 becomes 0, and one above kMaxPlayers
// becomes kMaxPlayers.
void OnMaxPlayersChangedCallback() {
  Console* console = GetConsole();
  if (!console) return;
  const int value = console->GetIntVariable("maxplayers");
  if (value < 0) console->SetIntVariable("maxplayers", 0);
  if (value > kMaxPlayers) console->SetIntVariable("maxplayers", kMaxPlayers);
}

// While the configuration runs there is no core yet, so a password set there returns early here.
// Later, an empty value or one starting with '0' removes the password, passed to the core as
// nullptr.
void OnPasswordChangedCallback() {
  const CoreLink* core = GetCoreLink();
  Console* console = GetConsole();
  if (!core || !console) return;
  const std::string password = console->GetStringVariable("password");
  if (!password.empty() && password[0] != '0') {
    LogMessage("Setting server password.");
    if (core->SetServerPassword) core->SetServerPassword(password.c_str());
  } else {
    LogMessage("Server password has been removed.");
    if (core->SetServerPassword) core->SetServerPassword(nullptr);
  }
}

void OnInstagibChangedCallback() {
  const CoreLink* core = GetCoreLink();
  if (core && core->UpdateInstagib) core->UpdateInstagib();
}

namespace {
std::atomic<bool> gPortRefused{false};
}  // namespace

bool PortRefused() { return gPortRefused.load(); }

// A missing console counts as port 0. The range is checked before the cast, which would turn 70000
// into 4464.
std::uint16_t ServerPort() {
  Console* console = GetConsole();
  const int port = console ? console->GetIntVariable("port") : 0;
  return port >= 1 && port <= 65535 ? static_cast<std::uint16_t>(port) : 0;
}

// The console keeps pointers into cells for the numeric settings, so cells must outlive it.
void RegisterServerVariables(Console& c, ServerCells& cells) {
  c.AddVariable("announce", CVAR_TYPE_BOOL, 0, &cells.announce, nullptr);
  c.AddVariable("maxplayers", CVAR_TYPE_INT, 0, &cells.maxplayers, OnMaxPlayersChangedCallback);
  c.AddVariable("port", CVAR_TYPE_INT, 0, &cells.port, nullptr);
  c.AddVariable("lanmode", CVAR_TYPE_BOOL, 0, &cells.lanmode, nullptr);
  c.AddVariable("output", CVAR_TYPE_BOOL, 0, &cells.output, nullptr);
  c.AddVariable("timestamp", CVAR_TYPE_BOOL, 0, &cells.timestamp, nullptr);
  c.AddStringVariable("bind", 0, nullptr, nullptr);
  c.AddStringVariable("password", 0, nullptr, OnPasswordChangedCallback);
  c.AddStringVariable("hostname", 0, "VURK Server", nullptr);
  c.AddStringVariable("mapname", CVAR_FLAG_RULE, "Costa Serena", nullptr);
  c.AddStringVariable("weburl", CVAR_FLAG_RULE, "localhost", nullptr);
  c.AddStringVariable("rcon_password", 0, kRconPasswordPlaceholder, nullptr);
  c.AddStringVariable("gravity", CVAR_FLAG_RULE, "0.008", nullptr);
  c.AddStringVariable("weather", CVAR_FLAG_RULE, "10", nullptr);
  c.AddStringVariable("gamemodetext", 0, "Unknown", nullptr);
  c.AddStringVariable("filterscripts", 0, nullptr, nullptr);
  c.AddStringVariable("plugins", 0, nullptr, nullptr);
  c.AddStringVariable("nosign", 0, nullptr, nullptr);
  c.AddVariable("anticheat", CVAR_TYPE_BOOL, 0, &cells.anticheat, nullptr);
  // Host (and optional ":port") of the web service that judges anti-cheat answers.
  c.AddStringVariable("kvxhost", 0, "localhost", nullptr);
  c.AddVariable("instagib", CVAR_TYPE_BOOL, CVAR_FLAG_RULE, &cells.instagib, OnInstagibChangedCallback);
  c.AddVariable("zeltra", CVAR_TYPE_BOOL, 0, &cells.zeltra, nullptr);
  for (unsigned i = 0; i < 16; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "gamemode%u", i);
    c.AddStringVariable(name, 0, nullptr, nullptr);
  }
}

// This must follow the configuration, which still has to set these variables.
void FinishServerVariables(Console& c) {
  for (const char* name : {"maxplayers", "bind", "port", "filterscripts", "plugins", "anticheat", "nosign"}) {
    c.ModifyVariableFlags(name, CVAR_FLAG_READONLY);
  }
  c.AddStringVariable("version", CVAR_FLAG_READONLY | CVAR_FLAG_RULE, "0.2.0", nullptr);
}

namespace {
void Call(void (*step)()) {
  if (step) step();
}
}  // namespace

// Exit status 1 comes only from a failed CreateCore; a refused password or port leaves it at 0.
int RunServer(const ServerHooks& hooks) {
  InstallSignalHandlers();
  ServerCells cells;
  LoadLogFile();

  LogMessage("%s", "");
  LogMessage("VURK Dedicated Server");
  LogMessage("----------------------");
  LogMessage("v0.2.0, open world multiplayer server\n");

  int status = 0;
  {
    // The inner scope destroys the console before cells, which its variables point into.
    Console console;
    SetConsole(&console);
    RegisterServerVariables(console, cells);
    console.Execute("exec server");

    if (ExitRequested.load() != 0) {
      // Stopped while the configuration was read: what was read may be partial,
      // so nothing is judged or started on it.
    } else if (console.GetStringVariable("rcon_password") == kRconPasswordPlaceholder) {
      LogRefusal("Error: Your password must be changed from the default password, please change it.");
    } else {
      console.RefuseRconPlaceholder();
      FinishServerVariables(console);
      if (ServerPort() == 0) {
        // A bad port does not stop the start-up: plugins, core and loop still run, and the core
        // learns of it through PortRefused.
        gPortRefused.store(true);
        LogMessage("Unable to start server on port: %d. The port must be from 1 to 65535.",
                   console.GetIntVariable("port"));
      }
      Call(hooks.LoadPlugins);
      // A null CreateCore counts as success. On failure InitCore, the loop and DestroyCore are
      // skipped, but the plugins are still unloaded below.
      if (hooks.CreateCore && !hooks.CreateCore()) {
        status = 1;
      } else {
        Call(hooks.InitCore);
        Announcer announcer;
        // Taken after InitCore, so the first interval given to the announcer leaves out the time
        // that start-up took.
        auto lastPass = std::chrono::steady_clock::now();
        while (ExitRequested.load() == 0) {
          Call(hooks.Process);
          const auto now = std::chrono::steady_clock::now();
          announcer.Pass(std::chrono::duration<float>(now - lastPass).count());
          lastPass = now;
          if (GameModeChangePending.load() == 1) {
            Call(hooks.EndGameMode);
            // Cleared after the hook, so a change requested while the mode is ending is absorbed
            // into this one.
            GameModeChangePending.store(0);
          }
          // exchange reads and clears in one step: several signals before this turn cause one
          // reopen, and one arriving during the reopen waits for the next turn.
          if (LogReopenRequested.exchange(false)) LoadLogFile();
          if (BanReloadRequested.exchange(false)) {
            const CoreLink* core = GetCoreLink();
            if (core && core->RequestBanListReload) core->RequestBanListReload();
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        Call(hooks.DestroyCore);
        announcer.Reap();
      }
      SetCoreLink(nullptr);  // the plugins' Unload finds no core
      Call(hooks.UnloadPlugins);
    }
    // Unset before the console is destroyed at the end of this scope, so GetConsole does not hand
    // out a dangling pointer.
    SetConsole(nullptr);
  }
  CloseLogFile();
  return status;
}

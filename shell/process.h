// Process-wide state of the server, its signal handling, clock, start-up and
// main loop.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "shell/links.h"

class Console;

// 1 ends the main loop (and every thread that watches it).
extern std::atomic<std::uint8_t> ExitRequested;
// 1 asks the main loop to end the running game mode; only the loop clears it.
extern std::atomic<std::uint32_t> GameModeChangePending;
// The in-game administrator whose console line is running (log lines are echoed
// to that player), kInvalidPlayerId when none.
extern std::atomic<std::uint8_t> InGameRconPlayer;
// The one lock around what the main, network-update and anti-cheat threads
// share: pools, scripts and console lines that act on them. It is recursive
// because a console line run under it can raise callbacks that run more lines.
// Take it before any network-kit lock and never hold it while waiting for
// another thread (release it before stopping the network peer).
std::recursive_mutex& ServerMutex();
// The main loop's passes go ahead of the query replies, which take the server
// lock many thousand times a second from the network thread: a pass marks
// itself waiting while it takes the lock, and a reply about to take it lets
// a waiting pass in first.
std::unique_lock<std::recursive_mutex> LockServerForPass();
void LetServerPassFirst();

// Requests that the signal handler leaves for the main loop.
extern std::atomic<bool> LogReopenRequested;
extern std::atomic<bool> BanReloadRequested;

// The one handler for SIGTERM, SIGQUIT, SIGINT, SIGUSR1 and SIGUSR2: it only
// sets flags.
void SignalHandler(int signal);
void InstallSignalHandlers();

// Monotonic milliseconds since an arbitrary point; 32-bit, wraps.
std::uint32_t TickCountMs();

// Change callbacks of `maxplayers`, `password` and `instagib`.
void OnMaxPlayersChangedCallback();
void OnPasswordChangedCallback();
void OnInstagibChangedCallback();

// Storage of the non-string settings; lives as long as the console.
struct ServerCells {
  std::uint8_t announce = 1;
  std::int32_t maxplayers = 32;
  std::int32_t port = 8192;
  std::uint8_t lanmode = 0;
  std::uint8_t output = 0;
  std::uint8_t timestamp = 1;
  std::uint8_t anticheat = 0;
  std::uint8_t instagib = 0;
  std::uint8_t zeltra = 0;
};

// The `port` setting as the network peer takes it, or 0 when it lies outside
// 1..65535 (a 16-bit port would silently turn it into another one). With 0 the
// server core leaves the network unstarted, as for a port in use; RunServer
// has logged why.
std::uint16_t ServerPort();
// True once RunServer has refused the configured port; the core then leaves the
// network unstarted. A core built in-process by a test never sees it set.
bool PortRefused();

// Registers every setting but `version` and `worldtime`, in table order.
void RegisterServerVariables(Console& console, ServerCells& cells);
// After the configuration ran: start-up-only settings become read-only and
// `version` is registered.
void FinishServerVariables(Console& console);

// Steps that later layers plug into the process, called by RunServer in this
// order. Every entry may be null.
struct ServerHooks {
  void (*LoadPlugins)();   // create the plugin set, load those named by `plugins`
  // Construct the server core and make it reachable (SetCoreLink). false ends
  // the process with exit status 1 (the plugins are still unloaded); the core
  // logs the reason with LogRefusal.
  bool (*CreateCore)();
  void (*InitCore)();      // pools, filter scripts, first game mode
  void (*Process)();       // one pass of the server core, every loop turn
  void (*EndGameMode)();   // end the running game mode after a change request
  void (*DestroyCore)();   // destroy the server core
  void (*UnloadPlugins)(); // destroy the plugin set
};

// The whole process: start-up, main loop until ExitRequested (each pass also
// runs the announce program when due, shell/announce.h), shutdown. Returns the
// exit status.
int RunServer(const ServerHooks& hooks);

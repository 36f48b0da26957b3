// The shell's view of the layers above it. The server core and the remote
// console fill these tables with plain functions once they exist and clear them
// before they go; while a table is unset the shell behaves as if that part did
// not exist. Any entry may be null, which counts as "does nothing / answers 0".
//
// Entries are called from whichever thread runs the console line or logs the
// line (main, network update, anti-cheat), with no shell lock held, except the
// two log echo entries (SendMessageToPlayer while it echoes, SendReply), which
// run under the log lock and must therefore never wait for a lock that a thread
// may hold while it logs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Player ids run from 0 to kMaxPlayers - 1, and `maxplayers` is held to it.
inline constexpr int kMaxPlayers = 200;
// The player id that names no player.
inline constexpr std::uint8_t kInvalidPlayerId = 255;

struct CoreLink {
  // Player pool and network peer.
  bool (*IsPlayerConnected)(std::uint8_t id);
  std::string (*GetPlayerName)(std::uint8_t id);
  // The connection that holds the id, 0 when none. No number is given twice, so
  // what is kept for one connection never reaches a later holder of its id.
  std::uint64_t (*GetPlayerConnection)(std::uint8_t id);
  std::string (*GetPlayerAddress)(std::uint8_t id);  // dotted decimal
  int (*GetPlayerPing)(std::uint8_t id);             // last ping in ms, -1 when unknown
  unsigned (*CountConnectedPeers)();

  // Administration and ban list.
  void (*KickPlayer)(std::uint8_t id);
  void (*AddBan)(const char* name, const char* address, const char* reason);
  void (*RemoveBan)(const char* mask);
  // Both reload on the ban list's own thread. `reloadbans` (LoadBanList)
  // answers whoever issued it with the log block once the file is read;
  // SIGUSR2 (RequestBanListReload) answers nobody.
  void (*LoadBanList)();
  void (*RequestBanListReload)();

  // Game-mode cycle: the next configured game mode ("" when none) and the
  // choice of the one that follows (false when its file is missing).
  std::string (*GetNextScriptFile)();
  bool (*SetNextScriptFile)(const char* name);

  // Client messages; the text is sent as it stands.
  void (*SendMessageToAll)(std::uint32_t colour, const char* text);
  void (*SendMessageToPlayer)(std::uint8_t id, std::uint32_t colour, const char* text);

  // World settings (they also rewrite the `gravity` and `weather` variables).
  void (*SetGravity)(float gravity);
  void (*SetWeather)(std::uint8_t weather);
  void (*UpdateInstagib)();

  // Join password; nullptr removes it. Whether one is in force: the variable's
  // text does not say, since a run-time value beginning with '0' removes it.
  void (*SetServerPassword)(const char* password);
  bool (*HasServerPassword)();

  // Filter scripts.
  bool (*LoadFilterScript)(const char* name);
  bool (*UnloadFilterScript)(const char* name);

  // Offer of a console line nobody else knows: the filter scripts' combined
  // result, then, when a game-mode object exists, the game mode's.
  int (*FilterScriptsOnRconCommand)(const char* line);
  bool (*HasGameMode)();
  int (*GameModeOnRconCommand)(const char* line);

  // Query replies.
  std::int32_t (*GetPlayerScore)(std::uint8_t id);
};

// The header bytes that every remote-console reply repeats from its request.
inline constexpr std::size_t kRemoteReplyHeaderBytes = 11;

// The sender of a remote-console command, kept so that lines its command
// causes after it has returned still reach it.
struct RemoteReplyTo {
  int socket = -1;
  std::uint8_t header[kRemoteReplyHeaderBytes] = {};
  std::uint32_t address = 0;  // as received
  std::uint16_t port = 0;     // host order
};

struct RemoteConsoleLink {
  bool (*IsReplying)();               // a remote-console command is running
  void (*SendReply)(const char* line);
  bool (*CaptureReply)(RemoteReplyTo* to);  // the running command's sender; false when none
  void (*SendReplyTo)(const RemoteReplyTo& to, const char* line);
};

// The table stays owned by the caller and must outlive its registration.
void SetCoreLink(const CoreLink* link);  // nullptr clears
const CoreLink* GetCoreLink();           // nullptr while no server core exists
void SetRemoteConsoleLink(const RemoteConsoleLink* link);
const RemoteConsoleLink* GetRemoteConsoleLink();

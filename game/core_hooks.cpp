/*
 * Gives code outside the core a table of plain functions onto the running NetGame, and holds the
 * steps that build, drive and destroy that NetGame. A call through the table takes the server
 * mutex, looks the core up afresh and falls back to a neutral answer when the core or the part it
 * needs is absent; LinkSendMessageToPlayer alone skips the mutex. CreateCore has to succeed before
 * InitCore, ProcessCore or EndGameMode do anything, since they too find the core through
 * GetNetGame. DestroyCore undoes what CreateCore installed.
 */
#include "game/core_hooks.h"

#include <arpa/inet.h>

#include <mutex>
#include <string>

#include "game/netgame.h"
#include "game/playerpool.h"
#include "game/script_link.h"
#include "game/scriptcalls.h"
#include "shell/links.h"
#include "shell/process.h"

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

// Folds "no core" and "no pool" into one null, so callers test a single pointer. They take the
// lock first and use the result only while holding it.
PlayerPool* Pool(NetGame* core) { return core ? core->GetPlayerPool() : nullptr; }

bool LinkIsPlayerConnected(std::uint8_t id) {
  Lock lock(ServerMutex());
  PlayerPool* pool = Pool(GetNetGame());
  return pool && pool->GetSlotState(id);
}

// Returns a string, not the pool's pointer: the copy is made before the lock is released, so the
// caller's text does not depend on the pool afterwards. No pool or no name gives an empty string.
std::string LinkGetPlayerName(std::uint8_t id) {
  Lock lock(ServerMutex());
  PlayerPool* pool = Pool(GetNetGame());
  const char* name = pool ? pool->GetPlayerName(id) : nullptr;
  return name ? name : "";
}

std::uint64_t LinkGetPlayerConnection(std::uint8_t id) {
  Lock lock(ServerMutex());
  PlayerPool* pool = Pool(GetNetGame());
  return pool ? pool->GetConnection(id) : 0;
}

std::string LinkGetPlayerAddress(std::uint8_t id) {
  Lock lock(ServerMutex());
  NetGame* core = GetNetGame();
  if (!core || !core->GetRakServer()) return {};
  in_addr addr{};
  // The value is copied without a byte swap, because inet_ntop reads s_addr in network order,
  // first octet at the lowest address.
  addr.s_addr = core->GetRakServer()->GetPlayerIDFromIndex(id).binaryAddress;
  // INET_ADDRSTRLEN is 16: the longest dotted form has 15 characters, plus the terminator. The
  // zero fill leaves an empty string should the conversion write nothing.
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &addr, text, sizeof text);
  return text;
}

// Answers -1 when there is no peer, which keeps that case apart from a measured ping of 0.
int LinkGetPlayerPing(std::uint8_t id) {
  Lock lock(ServerMutex());
  NetGame* core = GetNetGame();
  RakServerInterface* peer = core ? core->GetRakServer() : nullptr;
  return peer ? peer->GetLastPing(peer->GetPlayerIDFromIndex(id)) : -1;
}

unsigned LinkCountConnectedPeers() {
  Lock lock(ServerMutex());
  NetGame* core = GetNetGame();
  return core && core->GetRakServer() ? core->GetRakServer()->CountConnectedPeers() : 0;
}

void LinkKickPlayer(std::uint8_t id) {
  Lock lock(ServerMutex());
  if (NetGame* core = GetNetGame()) core->KickPlayer(id);
}

void LinkAddBan(const char* name, const char* address, const char* reason) {
  Lock lock(ServerMutex());
  if (NetGame* core = GetNetGame()) core->AddBan(name, address, reason);
}

void LinkRemoveBan(const char* mask) {
  Lock lock(ServerMutex());
  if (NetGame* core = GetNetGame()) core->RemoveBan(mask);
}

void LinkLoadBanList() {
  Lock lock(ServerMutex());
  if (NetGame* core = GetNetGame()) core->ReloadBanList();
}

void LinkRequestBanListReload() {
  Lock lock(ServerMutex());
  if (NetGame* core = GetNetGame()) core->RequestBanListReload();
}

// Copies the name under the lock, as LinkGetPlayerName does; no core or a null name becomes an
// empty string.
std::string LinkGetNextScriptFile() {
  Lock lock(ServerMutex());
  NetGame* core = GetNetGame();
  const char* name = core ? core->GetNextScriptFile() : nullptr;
  return name ? name : "";
}

// False covers three cases alike: no core, a null name, or a name that SetNextScriptFile answered
// with 0.
bool LinkSetNextScriptFile(const char* name) {
  Lock lock(ServerMutex());
  NetGame* core = GetNetGame();
  return core && name && core->SetNextScriptFile(name) != 0;
}

void LinkSendMessageToAll(std::uint32_t colour, const char* text) {
  Lock lock(ServerMutex());
  // The text goes in as an argument to "%s", not as the format itself, so a message such as "50%d"
  // is sent as written instead of reading an argument that was never passed. A null text is sent
  // as an empty one.
  if (NetGame* core = GetNetGame()) core->SendMessageToAll(colour, "%s", text ? text : "");
}

// Runs under the log lock while a line is echoed to an in-game administrator:
// it takes no server lock (a thread holding that lock may be logging) and
// touches only the network peer, which serialises itself.
void LinkSendMessageToPlayer(std::uint8_t id, std::uint32_t colour, const char* text) {
  if (NetGame* core = GetNetGame()) core->SendMessageToPlayerId(id, colour, text ? text : "");
}

void LinkSetGravity(float gravity) {
  Lock lock(ServerMutex());
  if (NetGame* core = GetNetGame()) core->SetGravity(gravity);
}

void LinkSetWeather(std::uint8_t weather) {
  Lock lock(ServerMutex());
  if (NetGame* core = GetNetGame()) core->SetWeather(weather);
}

void LinkUpdateInstagib() {
  Lock lock(ServerMutex());
  if (NetGame* core = GetNetGame()) core->UpdateInstagib();
}

void LinkSetServerPassword(const char* password) {
  Lock lock(ServerMutex());
  NetGame* core = GetNetGame();
  if (core && core->GetRakServer()) core->GetRakServer()->SetServerPassword(password);
}

bool LinkHasServerPassword() {
  Lock lock(ServerMutex());
  NetGame* core = GetNetGame();
  return core && core->GetRakServer() && core->GetRakServer()->HasServerPassword();
}

// The scripts:: call is given no core, so the core and its filter scripts are checked here first.
// A null name is refused before it gets that far.
bool LinkLoadFilterScript(const char* name) {
  Lock lock(ServerMutex());
  NetGame* core = GetNetGame();
  return core && core->GetFilterScripts() && name && scripts::LoadFilterScript(name);
}

bool LinkUnloadFilterScript(const char* name) {
  Lock lock(ServerMutex());
  NetGame* core = GetNetGame();
  return core && core->GetFilterScripts() && name && scripts::UnloadFilterScript(name);
}

// With no core or no filter scripts the line is offered to nobody and the answer is 0.
int LinkFilterScriptsOnRconCommand(const char* line) {
  Lock lock(ServerMutex());
  NetGame* core = GetNetGame();
  return core && core->GetFilterScripts() ? scripts::FilterScriptsOnRconCommand(line) : 0;
}

bool LinkHasGameMode() {
  Lock lock(ServerMutex());
  NetGame* core = GetNetGame();
  return core && core->GetGameMode();
}

int LinkGameModeOnRconCommand(const char* line) {
  Lock lock(ServerMutex());
  NetGame* core = GetNetGame();
  return core && core->GetGameMode() ? scripts::GameModeOnRconCommand(line) : 0;
}

std::int32_t LinkGetPlayerScore(std::uint8_t id) {
  Lock lock(ServerMutex());
  PlayerPool* pool = Pool(GetNetGame());
  return pool ? pool->GetScore(id) : 0;
}

// Designated initialisers must follow the order in which CoreLink declares its members, so a new
// entry goes at the matching place in both. The table has static storage, so the pointer
// InstallCoreLink hands out stays valid until the program ends.
const CoreLink kCoreLink = {
    .IsPlayerConnected = LinkIsPlayerConnected,
    .GetPlayerName = LinkGetPlayerName,
    .GetPlayerConnection = LinkGetPlayerConnection,
    .GetPlayerAddress = LinkGetPlayerAddress,
    .GetPlayerPing = LinkGetPlayerPing,
    .CountConnectedPeers = LinkCountConnectedPeers,
    .KickPlayer = LinkKickPlayer,
    .AddBan = LinkAddBan,
    .RemoveBan = LinkRemoveBan,
    .LoadBanList = LinkLoadBanList,
    .RequestBanListReload = LinkRequestBanListReload,
    .GetNextScriptFile = LinkGetNextScriptFile,
    .SetNextScriptFile = LinkSetNextScriptFile,
    .SendMessageToAll = LinkSendMessageToAll,
    .SendMessageToPlayer = LinkSendMessageToPlayer,
    .SetGravity = LinkSetGravity,
    .SetWeather = LinkSetWeather,
    .UpdateInstagib = LinkUpdateInstagib,
    .SetServerPassword = LinkSetServerPassword,
    .HasServerPassword = LinkHasServerPassword,
    .LoadFilterScript = LinkLoadFilterScript,
    .UnloadFilterScript = LinkUnloadFilterScript,
    .FilterScriptsOnRconCommand = LinkFilterScriptsOnRconCommand,
    .HasGameMode = LinkHasGameMode,
    .GameModeOnRconCommand = LinkGameModeOnRconCommand,
    .GetPlayerScore = LinkGetPlayerScore,
};

}  // namespace

void InstallCoreLink() { SetCoreLink(&kCoreLink); }
void RemoveCoreLink() { SetCoreLink(nullptr); }

// The core is published and both links are installed within one hold of the lock, so another
// thread that takes the mutex sees either none of them or all three. If MustExit is set, nothing
// is published and the object is deleted here.
bool CreateCore() {
  // Declared outside the inner block so that the failure path can still delete it after the lock
  // has been released.
  NetGame* core = nullptr;
  {
    Lock lock(ServerMutex());
    core = new NetGame();
    if (!core->MustExit()) {
      SetNetGame(core);
      InstallScriptLink();
      InstallCoreLink();
      return true;
    }
  }
  delete core;  // stops the peer: without the lock
  return false;
}

void InitCore() {
  Lock lock(ServerMutex());
  if (NetGame* core = GetNetGame()) core->Init(true);
}

void ProcessCore() {
  // The returned guard has to stay a named local: a discarded temporary would be destroyed at
  // once, and the pass would then run without it.
  const auto lock = LockServerForPass();
  if (NetGame* core = GetNetGame()) core->Process();
}

void EndGameMode() {
  const auto lock = LockServerForPass();
  if (NetGame* core = GetNetGame()) core->ShutdownForGameModeRestart();
}

// The core link goes first, under the lock, so the shell stops finding the table before teardown
// starts. The delete runs outside the lock, and the script link outlives it because scripts are
// still being closed in the destructor. With no core, the delete does nothing.
void DestroyCore() {
  NetGame* core = nullptr;
  {
    Lock lock(ServerMutex());
    core = GetNetGame();
    RemoveCoreLink();
  }
  delete core;  // clears the access point once the scripts and pools are gone
  RemoveScriptLink();
}

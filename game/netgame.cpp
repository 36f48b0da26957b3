/*
 * Runs the game server's core: it opens the network peer, picks the game mode from the console's
 * cycle, owns the pools and script objects, and sends game state to clients. The constructor ends
 * in NETGAME_STARTING if it gets through, Init moves to NETGAME_RUNNING, and
 * ShutdownForGameModeRestart to NETGAME_RESTARTING, from where Process calls Init again after a
 * delay. On a pass, Process first drains received packets through HandlePacket and its dispatch
 * table, then advances pools, game mode and timers by the elapsed time. The player pool, filter
 * scripts and script timers survive a game-mode change; the other pools and the game mode are
 * rebuilt.
 */
#include "game/netgame.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "game/anticheat_link.h"
#include "game/banlist.h"
#include "game/gangzonepool.h"
#include "game/menupool.h"
#include "game/messages.h"
#include "game/objectpool.h"
#include "game/pickuppool.h"
#include "game/player.h"
#include "game/playerpool.h"
#include "game/rpcs.h"
#include "game/scriptcalls.h"
#include "game/textdrawpool.h"
#include "game/vehiclepool.h"
#include "shell/console.h"
#include "shell/log.h"
#include "shell/login_guard.h"
#include "shell/process.h"
#include "shell/text.h"

namespace {

// Atomic, so a thread can read the pointer while another sets or clears it. It does not keep the
// object alive: a caller that goes on to use the NetGame must itself make sure that it is not
// being destroyed.
std::atomic<NetGame*> gNetGame{nullptr};
// Passed to the peer during NetGame construction, so a hook has to be set before the NetGame is
// created to be picked up here.
DatagramHook gQueryHook;

// Time of the last GetElapsedTime call; 0 means that there has been none yet.
std::int64_t gLastPassNs = 0;

// The monotonic clock does not jump when the system's date is set, so pass lengths and the join
// gate's waiting times stay correct. The seconds are widened to 64 bits before the multiplication
// so that it cannot overflow a 32-bit type.
std::int64_t MonotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

std::string DottedAddress(const PlayerID& id) {
  char text[INET_ADDRSTRLEN] = {};
  in_addr addr{};
  // inet_ntop expects the address in network byte order, and the value is handed over without any
  // swapping.
  addr.s_addr = id.binaryAddress;
  inet_ntop(AF_INET, &addr, text, sizeof text);
  return text;
}

// The text of cycle entry n ("gamemode%u"), "" when it does not exist.
std::string CycleEntry(int n) {
  Console* console = GetConsole();
  if (!console || n < 0 || n > 15) return {};
  char name[16];
  // The range check above keeps the longest name at "gamemode15", 10 characters, well inside the
  // buffer.
  std::snprintf(name, sizeof name, "gamemode%u", static_cast<unsigned>(n));
  return console->GetStringVariable(name);
}

// First blank-separated word of an entry and the repeat count after it.
void SplitEntry(const std::string& entry, std::string& name, int& count) {
  name.clear();
  count = 0;
  std::size_t pos = entry.find_first_not_of(' ');
  if (pos == std::string::npos) return;
  // For " grandlarc 2", pos is 1 and end is 10, so the name is the 9 characters "grandlarc" and
  // the count is read from " 2". An entry with no blank after the name keeps count 0, and a blank
  // entry gives an empty name, which callers take as no entry.
  const std::size_t end = entry.find(' ', pos);
  name = entry.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
  if (end != std::string::npos) count = ConsoleAtoi(entry.c_str() + end);
}

// "gamemodes/%s.amx" of a name that fits, else false: a cut name would name
// another file.
bool GameModePath(const char* name, char (&path)[256]) {
  // At the limit the path is 10 + 63 + 4 = 77 characters, so it fits the 256-byte buffer.
  if (std::strlen(name) > 63) return false;
  const int n = std::snprintf(path, sizeof path, "gamemodes/%s.amx", name);
  return n > 0 && static_cast<std::size_t>(n) < sizeof path;
}

using PacketHandler = void (NetGame::*)(Packet*, unsigned);

// Maps a packet id byte straight to a NetGame member function. Ids not set here stay null and
// HandlePacket ignores them, so a new packet type needs its handler entered in this constructor.
struct DispatchTable {
  PacketHandler handlers[256] = {};
  DispatchTable() {
    handlers[PACKET_ONFOOT_SYNC] = &NetGame::Packet_OnFootSync;
    handlers[PACKET_DRIVER_SYNC] = &NetGame::Packet_DriverSync;
    handlers[PACKET_PASSENGER_SYNC] = &NetGame::Packet_PassengerSync;
    handlers[PACKET_AIM_SYNC] = &NetGame::Packet_AimSync;
    handlers[PACKET_RCON_COMMAND] = &NetGame::Packet_InGameRcon;
    handlers[PACKET_STATS_UPDATE] = &NetGame::Packet_StatsUpdate;
    handlers[PACKET_WEAPONS_UPDATE] = &NetGame::Packet_WeaponsUpdate;
    handlers[PACKET_SPECTATOR_SYNC] = &NetGame::Packet_SpectatorSync;
    handlers[PACKET_TRAILER_SYNC] = &NetGame::Packet_TrailerSync;
  }
};

const DispatchTable kDispatch;

}  // namespace

void SetQueryDatagramHook(DatagramHook hook) { gQueryHook = std::move(hook); }

NetGame* GetNetGame() { return gNetGame.load(); }
void SetNetGame(NetGame* core) { gNetGame.store(core); }

// Returns the seconds since the previous call, and 0 on the first. A call consumes the interval: a
// second caller within a pass would take time away from Process, and the pools, timers and restart
// delay would run slow.
float GetElapsedTime() {
  const std::int64_t now = MonotonicNs();
  if (gLastPassNs == 0) gLastPassNs = now;
  std::int64_t delta = now - gLastPassNs;
  if (delta < 0) delta = 0;
  gLastPassNs = now;
  // The division is done in double and narrowed last; 50,000,000 ns gives 0.05.
  return static_cast<float>(static_cast<double>(delta) / 1e9);
}

// Finds the id byte of a packet, with 255 standing for none. A packet that starts with
// ID_TIMESTAMP has its real id at index 5, so it needs at least 6 bytes; a shorter one yields 255
// and is dropped by HandlePacket.
std::uint8_t GetPacketID(const Packet* packet) {
  if (!packet || !packet->data || packet->length == 0) return 255;
  if (packet->data[0] != ID_TIMESTAMP) return packet->data[0];
  if (packet->length > 5) return packet->data[5];
  return 255;
}

// Can return early, when the port is refused, listening fails or no game mode is found.
// networkStarted_, noGameMode_ and rpcsRegistered_ record how far it got, and objects created
// further down, such as filterScripts, are then still null.
NetGame::NetGame() {
  gameModeRestartTimer_ = 0.0f;
  scriptTimers = scripts::CreateScriptTimers();

  Console* console = GetConsole();
  // Done before maxplayers is read below, so the peer is started with the clamped value. Player
  // slots are walked up to kMaxPlayers, and a larger setting would go past that.
  if (console && console->GetIntVariable("maxplayers") > kMaxPlayers) {
    console->SetIntVariable("maxplayers", kMaxPlayers);
  }
  const std::string bind = console ? console->GetStringVariable("bind") : std::string();
  const int port = console ? console->GetIntVariable("port") : 0;
  const int maxPlayers = console ? console->GetIntVariable("maxplayers") : 0;
  const bool lan = console && console->GetBoolVariable("lanmode");
  const bool zeltra = console && console->GetBoolVariable("zeltra");
  antiCheat = console && console->GetBoolVariable("anticheat");

  rakServer.reset(CreateServerPeer());
  // The datagram hook, ban list and password gate are set up before StartListening, so they are
  // already in place for the first datagram that arrives.
  rakServer->SetDatagramHook(gQueryHook);
  banList_ = std::make_unique<BanList>(*rakServer);
  // Join passwords count against the same guard as the in-game RCON logins.
  rakServer->SetPasswordGate({IsLoginBlocked, RecordFailedLogin});
  // The shell has refused a configured port outside 1..65535 and said so.
  if (PortRefused()) return;
  if (!rakServer->StartListening(static_cast<std::uint16_t>(maxPlayers), 0, 5, static_cast<std::uint16_t>(port),
                                 bind.empty() ? nullptr : bind.c_str())) {
    if (!bind.empty()) {
      LogMessage("Unable to start server on %s:%d. Port in use?", bind.c_str(), port);
    } else {
      LogMessage("Unable to start server on port: %d. Port in use?", port);
    }
    return;
  }
  networkStarted_ = true;

  LoadBanList();

  // Null asks for the next entry of the console's cycle. This only stores the path; the script
  // itself is loaded in Init.
  if (!SetNextScriptFile(nullptr)) {
    LogRefusal("I couldn't load any gamemode scripts. Please verify your server.cfg");
    LogRefusal("It needs a gamemode0 line at the very least.");
    noGameMode_ = true;
    return;
  }

  rakServer->EnableOccasionalPing();
  if (console) {
    const std::string password = console->GetStringVariable("password");
    if (!password.empty()) rakServer->SetServerPassword(password.c_str());
  }

  RegisterRpcs(rakServer.get());
  // Tells the destructor that there are handlers to unregister, which is not so after an early
  // return.
  rpcsRegistered_ = true;

  if (antiCheat) {
    const AntiCheatLink* link = GetAntiCheatLink();
    if (link && link->Start) link->Start(this);
  }

  if (console) {
    char worldTime[16];
    // Writes the hour with fixed zero minutes, so 12 becomes "12:00". SetWorldTime later updates
    // this variable in the same form, which is why it has to be added here first.
    std::snprintf(worldTime, sizeof worldTime, "%02d:%02d", world.worldHour, 0);
    console->AddStringVariable("worldtime", CVAR_FLAG_RULE, worldTime, nullptr);
    if (zeltra) {
      console->SetStringVariable("mapname", "Zeltra Islands");
      worldKind = 2;
    }
  }
  if (lan) lanMode = true;

  char cwd[4096];
  if (getcwd(cwd, sizeof cwd)) {
    std::string root = cwd;
    // A working directory of "/srv/game" gives "/srv/game/scriptfiles/", while "/" already ends in
    // a slash and gets no second one. The variable is set before filter scripts and the game mode
    // are loaded in Init, so they can find it from their start.
    if (root.empty() || root.back() != '/') root += '/';
    root += "scriptfiles/";
    setenv("AMXFILE", root.c_str(), 1);
  }

  filterScripts = scripts::CreateFilterScripts();

  const int shownPlayers = console ? console->GetIntVariable("maxplayers") : maxPlayers;
  if (!bind.empty()) {
    std::printf(" Started Server on %s:%d, with maxplayers: %d lanmode is %s.\n", bind.c_str(), port, shownPlayers,
                lan ? "ON" : "OFF");
  } else {
    std::printf(" Started Server on port: %d, with maxplayers: %d lanmode is %s.\n", port, shownPlayers,
                lan ? "ON" : "OFF");
  }
  std::fflush(stdout);

  // In this state Process handles the network but advances no pools or scripts, until Init sets
  // NETGAME_RUNNING.
  gameState = NETGAME_STARTING;
}

NetGame::~NetGame() {
  // The anti-cheat thread reads the pools: it ends before they go. It and the
  // ban list's thread may be waiting for the server lock, so that is not held
  // here.
  const AntiCheatLink* antiCheatLink = antiCheat ? GetAntiCheatLink() : nullptr;
  if (antiCheatLink && antiCheatLink->EndThread) antiCheatLink->EndThread();
  {
    std::lock_guard<std::recursive_mutex> lock(ServerMutex());
    if (!noGameMode_) LogMessage("--- Server Shutting Down.");
    // Each pointer is null before its object goes, so that nothing the
    // deletion raises reaches a half-deleted object.
    gameMode.reset();
    // Scripts go before the pools, so whatever they do while ending still finds the pools in
    // place.
    filterScripts.reset();
    vehiclePool.reset();
    playerPool.reset();
    scriptTimers.reset();
    // The object pool outlives the player pool, which drops each leaving
    // player's own objects from it.
    DeleteWorldPools();
    // Clears the global pointer only if it still points here, so another NetGame that has been
    // registered meanwhile is left alone.
    if (GetNetGame() == this) SetNetGame(nullptr);
  }
  // What the scripts banned as they ended is written too, before the process
  // ends.
  banList_.reset();
  // Stopping the peer joins its update thread, which may be waiting for the
  // server lock: the lock must be free by now.
  if (rakServer) rakServer->Disconnect(100, 0);
  if (rakServer) rakServer->SetPasswordGate({});
  if (rpcsRegistered_) UnregisterRpcs(rakServer.get());
  if (antiCheatLink && antiCheatLink->Stop) antiCheatLink->Stop(this);
  // Goes last: the ban list was built on this peer, and the disconnect and the RPC unregistering
  // above still need it.
  rakServer.reset();
}

// Brings the server to NETGAME_RUNNING, at first start or after a restart. It creates only what is
// missing, so the player pool with its connected players is kept and just has its stats reset.
void NetGame::Init(bool loadFilterScripts) {
  // Classes belong to the game mode, so numbering starts over before scripts can call AddClass
  // again.
  classCount = 0;
  if (playerPool) {
    playerPool->ResetStats();
  } else {
    playerPool = std::make_unique<PlayerPool>();
  }
  // Vehicle, pickup, object, menu, text draw and gang zone pools are created
  // here, each when missing, before the game-mode object.
  if (!vehiclePool) vehiclePool = std::make_unique<VehiclePool>();
  if (!pickupPool) pickupPool = std::make_unique<PickupPool>();
  if (!objectPool) objectPool = std::make_unique<ObjectPool>();
  if (!menuPool) menuPool = std::make_unique<MenuPool>(rakServer.get());
  // This pool and the gang zone pool are given the player pool's pointer, so the player pool must
  // exist before them.
  if (!textDrawPool) textDrawPool = std::make_unique<TextDrawPool>(rakServer.get(), playerPool.get());
  if (!gangZonePool) gangZonePool = std::make_unique<GangZonePool>(rakServer.get(), playerPool.get());
  if (!gameMode) gameMode = scripts::CreateGameMode();

  // Reset before any script is loaded; done later, it would wipe the settings that scripts make as
  // they start.
  world.ResetAtGameModeStart();

  // Filter scripts are loaded ahead of the game mode. A restart passes false because they were
  // never unloaded, and loading them again would start them twice.
  if (loadFilterScripts) LoadAllFilterScripts();
  if (gameMode) scripts::LoadGameMode(gameMode.get(), nextGameModePath_);
  gameState = NETGAME_RUNNING;
}

void NetGame::LoadAllFilterScripts() {
  LogMessage("%s", "");
  LogMessage("Filter Scripts");
  LogMessage("---------------");
  int count = 0;
  Console* console = GetConsole();
  std::string cutOff;
  const std::vector<std::string> names =
      console ? console->GetListVariable("filterscripts", &cutOff) : std::vector<std::string>();
  for (const std::string& name : names) {
    LogMessage("  Loading filter script '%s.amx'...", name.c_str());
    // A null filterScripts, left by a constructor that returned early, makes each name count as a
    // failed load. One failure does not stop the rest.
    if (filterScripts && scripts::LoadFilterScript(name.c_str())) {
      ++count;
    } else {
      LogMessage("  Unable to load filter script '%s.amx'.", name.c_str());
    }
  }
  if (!cutOff.empty()) {
    LogMessage("  Filter script '%s.amx' not loaded: the line was cut inside its name.", cutOff.c_str());
  }
  LogMessage("  Loaded %d filter scripts.\n", count);
}

// Steps cycleIndex on and returns that entry's name, going back to entry 0 at the first gap or
// past the last entry. Returns null when entry 0 is empty as well. The pointer refers to
// nextScriptName_ and is good until the next call changes it.
const char* NetGame::GetNextScriptFile() {
  cycleIndex += 1;
  std::string name;
  int count = 0;
  SplitEntry(CycleEntry(cycleIndex), name, count);
  if (name.empty()) {
    cycleIndex = 0;
    SplitEntry(CycleEntry(0), name, count);
  }
  if (name.empty()) return nullptr;
  nextScriptName_ = name;
  return nextScriptName_.c_str();
}

// Stores the path that the next Init will load and returns 1, or returns 0 and leaves the stored
// path as it was. A given name bypasses the cycle and clears the repeats, so the following call
// with null moves on to the next entry.
int NetGame::SetNextScriptFile(const char* name) {
  char path[256];
  if (name) {
    if (!GameModePath(name, path) || !FileExists(path)) return 0;
    std::memcpy(nextGameModePath_, path, sizeof path);
    cycleRepeatsLeft = 0;
    return 1;
  }
  // GetNextScriptFile always steps forward, so stepping back first makes it return the same entry
  // again. That is wanted while repeats are left, and on the first use, when the starting entry
  // must not be skipped.
  if (cycleRepeatsLeft != 0 || !cycleStarted) cycleIndex -= 1;
  const char* next = GetNextScriptFile();
  if (!next) return 0;
  std::string entryName;
  int count = 0;
  // The name came back without its count, so the entry is split again. cycleIndex has already
  // wrapped by now and points at the entry in use.
  SplitEntry(CycleEntry(cycleIndex), entryName, count);
  if (!GameModePath(next, path) || !FileExists(path)) return 0;
  std::memcpy(nextGameModePath_, path, sizeof path);
  // With "a 2" then "b 1", the first call loads 2 and leaves 1, the second leaves 0, and the third
  // moves on to b: a runs twice. A count of 0 leaves -1, which is not zero, so the cycle stays on
  // that entry.
  if (cycleRepeatsLeft == 0) cycleRepeatsLeft = count;
  cycleRepeatsLeft -= 1;
  cycleStarted = true;
  return 1;
}

// Ends the current game mode but keeps players connected. Clients are told first, and the game
// mode goes before the pools so that its ending can still use them. The next script is not chosen
// here: Init loads whatever nextGameModePath_ holds by then.
void NetGame::ShutdownForGameModeRestart() {
  BitStream none;
  SendRpcToAll(RPC_GameModeRestart, none);
  if (playerPool) playerPool->ResetForGameModeChange();
  gameMode.reset();
  vehiclePool.reset();
  DeleteWorldPools();
  ResetWorldForRestart();
  gameState = NETGAME_RESTARTING;
}

// Every client is told of a game-mode change as a whole, so the pools go
// without a message.
void NetGame::DeleteWorldPools() {
  pickupPool.reset();
  objectPool.reset();
  menuPool.reset();
  textDrawPool.reset();
  gangZonePool.reset();
}

void NetGame::ResetWorldForRestart() {
  gameModeRestartTimer_ = 0.0f;
  world.ResetAtGameModeEnd();
}

// Init runs first, so the class count and world settings sent to players are those of the new game
// mode. Players who stayed connected are then set up slot by slot and announced to the scripts as
// if they had just connected.
void NetGame::ReInitWhenRestarting() {
  Init(false);
  for (int i = 0; i < kMaxPlayers; ++i) {
    const auto id = static_cast<std::uint8_t>(i);
    if (!playerPool || !playerPool->GetSlotState(id)) continue;
    if (vehiclePool) vehiclePool->InitForPlayer(id);
    if (pickupPool) pickupPool->InitForPlayer(id);
    if (objectPool) objectPool->InitForPlayer(id);
    InitGameForPlayer(id);
    scripts::PlayerConnect(id);
  }
}

void NetGame::Process() {
  // Taken on each pass whatever the state, so time spent starting up does not arrive as one long
  // step when the game begins to run.
  const float elapsed = GetElapsedTime();
  UpdateNetwork();
  if (antiCheat) {
    const AntiCheatLink* link = GetAntiCheatLink();
    if (link && link->Process) link->Process();
  }
  switch (gameState) {
    case NETGAME_RUNNING:
      if (playerPool) playerPool->Process(elapsed);
      if (vehiclePool) vehiclePool->Process(elapsed);
      if (objectPool) objectPool->Process(elapsed);
      if (gameMode) scripts::ProcessGameMode(gameMode.get(), elapsed);
      if (scriptTimers) {
        // Timers count whole milliseconds and the fraction is cut off: 0.0125 s is passed as 12.
        scripts::ProcessScriptTimers(scriptTimers.get(), static_cast<std::uint32_t>(elapsed * 1000.0f));
      }
      break;
    case NETGAME_RESTARTING:
      gameModeRestartTimer_ += elapsed;
      // The wait starts from zero because ResetWorldForRestart cleared the timer. Init sets
      // NETGAME_RUNNING, so this fires once per restart.
      if (gameModeRestartTimer_ > 12.0f) ReInitWhenRestarting();
      break;
    default:
      break;
  }
}

void NetGame::UpdateNetwork() {
  if (!rakServer) return;
  // Only what was queued when the pass began: a flood cannot hold the pass.
  const std::uint64_t mark = rakServer->ReceiveMark();
  while (Packet* packet = rakServer->Receive(mark)) {
    HandlePacket(packet);
    // The packet goes back to the peer as soon as it is handled, so a handler must copy whatever
    // it wants to keep.
    rakServer->DeallocatePacket(packet);
  }
  // Connections that never join would hold player slots for good.
  if (!joinGate_.AnyWaiting()) return;
  std::uint8_t due[kMaxPlayers];
  // The gate is given milliseconds of the same clock here and in HandlePacket; the two calls must
  // agree. The buffer has room for kMaxPlayers indexes.
  const int n = joinGate_.Due(MonotonicNs() / 1000000, due);
  for (int i = 0; i < n; ++i) rakServer->KickPeer(rakServer->GetPlayerIDFromIndex(due[i]));
}

void NetGame::HandlePacket(Packet* packet) {
  const std::uint8_t id = GetPacketID(packet);
  if (id == 255) return;
  // Handlers get the position of the id byte, 0 or 5, so they need not look for a timestamp
  // themselves. Reading data[0] is valid here because GetPacketID returns 255 for a null or empty
  // packet.
  const unsigned offset = packet->data[0] == ID_TIMESTAMP ? 5u : 0u;
  const auto sender = static_cast<std::uint8_t>(packet->playerIndex & 0xFF);
  switch (id) {
    case ID_NEW_INCOMING_CONNECTION:
      // A new connection is not yet a player: it is entered in the gate alone, and both ways of
      // leaving below take it out again.
      joinGate_.Accepted(packet->playerIndex, packet->playerId.binaryAddress, MonotonicNs() / 1000000);
      return;
    case ID_DISCONNECTION_NOTIFICATION:
      joinGate_.Forget(packet->playerIndex);
      if (playerPool) playerPool->Delete(sender, kDisconnectQuit);
      return;
    case ID_CONNECTION_LOST:
      joinGate_.Forget(packet->playerIndex);
      if (playerPool) playerPool->Delete(sender, kDisconnectTimeout);
      return;
    case ID_MODIFIED_PACKET:
      LogMessage("Packet was modified, sent by id: %d, ip: %s:%u", packet->playerIndex,
                 DottedAddress(packet->playerId).c_str(), static_cast<unsigned>(packet->playerId.port));
      return;
    default:
      break;
  }
  if (const PacketHandler handler = kDispatch.handlers[id]) (this->*handler)(packet, offset);
}

// Sends a joining player what the current state calls for. While running, that is the pools, the
// game settings, the other players and the spawns. During a restart the world pools are gone, so
// the player gets the settings and players, is told of the restart, and receives the rest from
// ReInitWhenRestarting.
void NetGame::InitPlayerOnJoin(std::uint8_t playerId) {
  switch (gameState) {
    case NETGAME_RUNNING: {
      if (vehiclePool) vehiclePool->InitForPlayer(playerId);
      if (pickupPool) pickupPool->InitForPlayer(playerId);
      if (objectPool) objectPool->InitForPlayer(playerId);
      InitGameForPlayer(playerId);
      if (playerPool) {
        playerPool->InitPlayersForPlayer(playerId);
        playerPool->InitSpawnsForPlayer(playerId);
      }
      // A new player in a reused slot gets every menu in full and inherits
      // no current menu from the slot's previous holder.
      if (menuPool) {
        menuPool->ResetForPlayer(playerId);
        menuPool->SetPlayerMenu(playerId, kInvalidMenuId);
      }
      BitStream bs;
      bs.PutInt8(playerId);
      bs.PutInt8(playerPool ? playerPool->GetVirtualWorld(playerId) : 0);
      SendRpcToAll(RPC_SetPlayerVirtualWorld, bs);
      break;
    }
    case NETGAME_RESTARTING: {
      InitGameForPlayer(playerId);
      if (playerPool) playerPool->InitPlayersForPlayer(playerId);
      BitStream none;
      SendRpcToPlayer(playerId, RPC_GameModeRestart, none);
      break;
    }
    default:
      break;
  }
}

// The client reads these fields by position and the flags are single bits, so adding, removing or
// moving one shifts all that follows. Any change must be made on the reading side too.
void NetGame::InitGameForPlayer(std::uint8_t playerId) {
  Console* console = GetConsole();
  BitStream bs;
  bs.PutInt32(static_cast<std::uint32_t>(classCount));
  bs.PutInt8(playerId);
  bs.PutBit(world.showNameTags);
  bs.PutBit(world.showPlayerMarkers);
  bs.PutBit(world.tirePopping);
  bs.PutInt8(world.worldHour);
  bs.PutInt8(world.weather);
  bs.PutFloat(world.gravity);
  bs.PutBit(lanMode);
  bs.PutInt32(static_cast<std::uint32_t>(world.deathDropAmount));
  bs.PutBit(console && console->GetBoolVariable("instagib"));
  bs.PutBit(world.zoneNames);
  bs.PutBit(world.usePlayerPedAnims);
  bs.PutBit(world.allowInteriorWeapons);
  bs.PutBit(world.limitChatRadius);
  bs.PutFloat(world.chatRadius);
  const std::string host = console && console->FindVariable("hostname") ? console->GetStringVariable("hostname")
                                                                        : std::string();
  // The length travels as one byte, and the same n limits the text, so the two agree: a
  // 300-character name is sent as its first 44 characters.
  const auto n = static_cast<std::uint8_t>(host.size() & 0xFF);
  bs.PutInt8(n);
  bs.PutBytes(host.data(), n);
  SendRpcToPlayer(playerId, RPC_InitGame, bs);
}

// Stores the hour for players who join later, tells those already in the game, and mirrors it in
// the console variable, where 7 reads "07:00". SetWeather and SetGravity keep the same three
// places in step.
void NetGame::SetWorldTime(std::uint8_t hour) {
  world.worldHour = hour;
  BitStream bs;
  bs.PutInt8(hour);
  SendRpcToAll(RPC_SetWorldTime, bs);
  if (Console* console = GetConsole()) {
    char text[16];
    std::snprintf(text, sizeof text, "%02d:%02d", hour, 0);
    console->SetStringVariable("worldtime", text);
  }
}

void NetGame::SetWeather(std::uint8_t weatherId) {
  world.weather = weatherId;
  BitStream bs;
  bs.PutInt8(weatherId);
  SendRpcToAll(RPC_SetWeather, bs);
  if (Console* console = GetConsole()) console->SetStringVariable("weather", std::to_string(weatherId).c_str());
}

void NetGame::SetGravity(float value) {
  world.gravity = value;
  if (Console* console = GetConsole()) {
    char text[64];
    // Six decimals, so 0.008 is shown as "0.008000". The longest float in this form takes 47
    // characters, which the buffer holds.
    std::snprintf(text, sizeof text, "%f", static_cast<double>(value));
    console->SetStringVariable("gravity", text);
  }
  BitStream bs;
  bs.PutFloat(value);
  SendRpcToAll(RPC_SetGravity, bs);
}

// The console variable is the sole store of this setting. It goes out as a whole byte here but as
// a single bit in InitGameForPlayer.
void NetGame::UpdateInstagib() {
  Console* console = GetConsole();
  BitStream bs;
  bs.PutInt8(console && console->GetBoolVariable("instagib") ? 1 : 0);
  SendRpcToAll(RPC_SetInstagib, bs);
}

// Returns the new class's index, starting at 0. When the table is full it returns
// MAX_PLAYER_CLASSES, which is not a valid index, and stores nothing.
int NetGame::AddClass(const PlayerSpawnInfo& info) {
  if (classCount >= MAX_PLAYER_CLASSES) return MAX_PLAYER_CLASSES;
  if (classCount < 0) classCount = 0;
  classes[classCount] = info;
  return classCount++;
}

namespace {

// The payload of RPC_ClientMessage: colour, length, the composed text.
__attribute__((format(printf, 2, 0))) BitStream ClientMessage(std::uint32_t colour, const char* format,
                                                              std::va_list args) {
  char text[512] = {};
  const int n = std::vsnprintf(text, sizeof text, format, args);
  // After a formatting error the buffer's content cannot be relied on, so an empty message is
  // sent.
  if (n < 0) text[0] = '\0';
  // vsnprintf returns the length the full text would have had, so n is no use here: a
  // 600-character message is cut to 511, and that is the length to send.
  const std::size_t length = std::strlen(text);
  BitStream bs;
  bs.PutInt32(colour);
  bs.PutInt32(static_cast<std::uint32_t>(length));
  bs.PutBytes(text, length);
  return bs;
}

}  // namespace

// Addresses the peer directly, without the player pool, so it also reaches a connection that has
// not joined yet, unlike SendMessageToAll.
void NetGame::SendMessageToPlayer(PlayerID address, std::uint32_t colour, const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  const BitStream bs = ClientMessage(colour, format, args);
  va_end(args);
  if (rakServer) rakServer->SendRpc(RPC_ClientMessage, bs, HIGH_PRIORITY, RELIABLE, 0, address, false, false);
}

void NetGame::SendMessageToAll(std::uint32_t colour, const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  const BitStream bs = ClientMessage(colour, format, args);
  va_end(args);
  SendRpcToAll(RPC_ClientMessage, bs);
}

void NetGame::SendMessageToPlayerId(std::uint8_t playerId, std::uint32_t colour, const char* text) {
  if (!rakServer) return;
  // The text is passed as an argument to "%s", so a percent sign in it is printed and not taken as
  // a format.
  SendMessageToPlayer(rakServer->GetPlayerIDFromIndex(playerId), colour, "%s", text);
}

// Also names causes of death that are not weapons, such as 53 and 54. Unlisted ids give an empty
// string and never null, so the result can go straight into a format.
const char* NetGame::WeaponName(unsigned weaponId) {
  switch (weaponId) {
    case 1: return "Brass Knuckles";
    case 2: return "Golf Club";
    case 3: return "Nite Stick";
    case 4: return "Knife";
    case 5: return "Baseball Bat";
    case 6: return "Shovel";
    case 7: return "Pool Cue";
    case 8: return "Katana";
    case 9: return "Chainsaw";
    case 10: case 11: return "Dildo";
    case 12: case 13: return "Vibrator";
    case 14: return "Flowers";
    case 15: return "Cane";
    case 16: return "Grenade";
    case 17: return "Teargas";
    case 22: return "Colt 45";
    case 23: return "Silenced Pistol";
    case 24: return "Desert Eagle";
    case 25: return "Shotgun";
    case 26: return "Sawn-off Shotgun";
    case 27: return "Combat Shotgun";
    case 28: return "UZI";
    case 29: return "MP5";
    case 30: return "AK47";
    case 31: return "M4";
    case 32: return "TEC9";
    case 33: return "Rifle";
    case 34: return "Sniper Rifle";
    case 35: return "Rocket Launcher";
    case 36: return "Heat Seaker";
    case 37: return "Flamethrower";
    case 38: return "Minigun";
    case 39: return "Satchel Explosives";
    case 40: return "Bomb";
    case 41: return "Spray Can";
    case 42: return "Fire Extinguisher";
    case 43: return "Camera";
    case 46: return "Parachute";
    case 49: return "Vehicle";
    case 53: return "Drowned";
    case 54: return "Splat";
    default: return "";
  }
}

void NetGame::KickPlayer(std::uint8_t playerId) {
  if (playerId >= kMaxPlayers || !playerPool || !playerPool->GetSlotState(playerId)) return;
  // A kick from the player's own disconnect callbacks would start the leave
  // again, without end.
  if (playerPool->IsLeaving(playerId)) return;
  // The peer is looked up and kicked before Delete frees the slot. Connections without a slot are
  // turned away above; UpdateNetwork kicks those through the peer itself.
  if (rakServer) rakServer->KickPeer(rakServer->GetPlayerIDFromIndex(playerId));
  playerPool->Delete(playerId, kDisconnectKick);
}

// AddBan, RemoveBan and LoadBanList are in banlist.cpp, Packet_InGameRcon in
// ingame_rcon.cpp.

void NetGame::SendRpcToPlayer(std::uint8_t playerId, const char* rpcId, const BitStream& bs,
                              PacketReliability reliability) {
  if (!rakServer) return;
  rakServer->SendRpc(rpcId, bs, HIGH_PRIORITY, reliability, 0, rakServer->GetPlayerIDFromIndex(playerId), false,
                     false);
}

void NetGame::SendRpcToAll(const char* rpcId, const BitStream& bs, PacketReliability reliability) {
  // Sending goes through the player pool, so before Init has created it this does nothing.
  if (playerPool) playerPool->SendRpcToJoined(rakServer.get(), rpcId, bs, reliability);
}

void NetGame::SendRpcToOthers(std::uint8_t playerId, const char* rpcId, const BitStream& bs,
                              PacketReliability reliability) {
  // Differs from SendRpcToAll just in the last argument, the player to leave out.
  if (playerPool) playerPool->SendRpcToJoined(rakServer.get(), rpcId, bs, reliability, playerId);
}

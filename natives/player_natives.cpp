// Players: identity and spawn, position, vehicles, weapons and money, view and presentation.
// A native whose pool does not exist yet answers what it answers for a bad id.
#include <string>

#include "game/messages.h"
#include "game/netgame.h"
#include "game/player.h"
#include "game/playerpool.h"
#include "game/types.h"
#include "game/vehicle.h"
#include "game/vehiclepool.h"
#include "natives/convention.h"
#include "natives/handlers.h"
#include "netkit/netkit.h"
#include "shell/links.h"
#include "shell/log.h"
#include "shell/text.h"

using namespace natives;

namespace {

// `count` Floats from parameter `first` on, to the player.
void SendFloats(cell player, const char* rpc, const cell* params, int first, int count) {
  // The caller must already have passed CHECK_PARAMS for parameter first + count - 1 and PlayerOk
  // for the player, because params is indexed directly and Core() is used untested. With first = 2
  // and count = 3, parameters 2, 3 and 4 go out in that order.
  BitStream bs;
  for (int i = 0; i < count; ++i) bs.PutFloat(CellToFloat(params[first + i]));
  Core()->SendRpcToPlayer(PlayerId(player), rpc, bs);
}

// For RPCs that carry no data: their arrival is the whole message. The caller makes the player
// check.
void SendEmpty(cell player, const char* rpc) {
  BitStream bs;
  Core()->SendRpcToPlayer(PlayerId(player), rpc, bs);
}

// Text with an 8-bit length (modulo 256) and that many leading bytes.
void PutShortText(BitStream& bs, const std::string& text) {
  // The length byte and the bytes sent stay in step even for long text, so a reader finds the next
  // field. A text of 300 characters is sent as length 44 with its first 44 bytes; one of 256
  // becomes length 0 with none.
  const auto length = static_cast<std::uint8_t>(text.size());
  bs.PutInt8(length);
  if (length) bs.PutBytes(text.data(), length);
}

// The vehicle check; none while no vehicle pool exists.
Vehicle* VehicleAt(cell id) {
  // Null stands for a missing core, a missing pool and an unknown vehicle alike, so callers need a
  // single test.
  NetGame* core = Core();
  VehiclePool* pool = core ? core->GetVehiclePool() : nullptr;
  return pool ? pool->GetAt(VehicleId(id)) : nullptr;
}

// Goes by the player's state alone; the vehicle field is not consulted, so a number left in it
// does not count as being in a vehicle.
bool InVehicle(const Player& p) {
  return p.GetState() == kPlayerStateDriver || p.GetState() == kPlayerStatePassenger;
}

}  // namespace

NATIVE(SetPlayerWeather) {
  CHECK_PARAMS(2);
  if (!PlayerOk(params[1])) return 0;
  BitStream bs;
  // Only the low 8 bits travel, so 256 is sent as 0. Nothing is stored on the server here.
  bs.PutInt8(static_cast<std::uint8_t>(params[2]));
  Core()->SendRpcToPlayer(PlayerId(params[1]), RPC_SetWeather, bs);
  return 1;
}

NATIVE(SetSpawnInfo) {
  CHECK_PARAMS(13);
  Player* player = PlayerAt(params[1]);
  if (!player) return 0;
  // Parameter 2 is narrowed to 8 bits and handed over by itself; the remaining fields are read
  // from parameter 3 on.
  const PlayerSpawnInfo info = SpawnInfoFrom(params, static_cast<std::uint8_t>(params[2]), 3);
  player->SetSpawnInfo(info);
  BitStream bs;
  // The message is the raw memory of the record just stored. The order, sizes and padding of
  // PlayerSpawnInfo are therefore part of the network format, and changing the struct changes what
  // clients must read.
  bs.PutBytes(&player->spawnInfo, sizeof(PlayerSpawnInfo));
  Core()->SendRpcToPlayer(PlayerId(params[1]), RPC_SetSpawnInfo, bs);
  return 1;
}

// Only asks the client; the player's state on the server is not changed here.
NATIVE(SpawnPlayer) {
  CHECK_PARAMS(1);
  if (!PlayerOk(params[1])) return 0;
  BitStream bs;
  bs.PutInt32(2);
  Core()->SendRpcToPlayer(PlayerId(params[1]), RPC_RequestSpawn, bs);
  return 1;
}

NATIVE(SetPlayerTeam) {
  CHECK_PARAMS(2);
  if (!PlayerOk(params[1])) return 0;
  BitStream bs;
  bs.PutInt8(PlayerId(params[1]));
  bs.PutInt8(static_cast<std::uint8_t>(params[2]));
  Core()->SendRpcToAll(RPC_SetPlayerTeam, bs);
  return 1;
}

NATIVE(GetPlayerTeam) {
  CHECK_PARAMS(1);
  Player* player = PlayerAt(params[1]);
  // A bad id answers -1, which keeps it apart from team 0.
  return player ? player->spawnInfo.team : -1;
}

// Three results: 1 when the name was changed, -1 when it has forbidden characters or is too long,
// and 0 for a bad player, an empty name or one already in use. A refused name changes nothing and
// sends nothing.
NATIVE(SetPlayerName) {
  CHECK_PARAMS(2);
  if (!PlayerOk(params[1])) return 0;
  const std::uint8_t id = PlayerId(params[1]);
  const std::string name = ArgString(amx, params, 2);
  if (HasInvalidNickChars(name.c_str()) || name.size() > kMaxPlayerName) return -1;
  PlayerPool* pool = Players();
  const char* current = pool->GetPlayerName(id);
  // The former name is copied before SetPlayerName runs, so the log line does not depend on a pool
  // pointer whose text may have been replaced. A null name becomes an empty one.
  const std::string old = current ? current : "";
  if (name.empty() || pool->IsNameInUse(name.c_str())) return 0;
  pool->SetPlayerName(id, name.c_str());
  LogMessage("[nick] %s nick changed to %s", old.c_str(), name.c_str());
  BitStream bs;
  bs.PutInt8(id);
  // The length check above bounds the size before it is squeezed into this one-byte field.
  bs.PutInt8(static_cast<std::uint8_t>(name.size()));
  bs.PutBytes(name.data(), name.size());
  bs.PutInt8(1);
  Core()->SendRpcToAll(RPC_SetPlayerName, bs);
  return 1;
}

NATIVE(SetPlayerSkin) {
  CHECK_PARAMS(2);
  Player* player = PlayerAt(params[1]);
  if (!player) return 0;
  // Clients are told only about a player who has spawn info; the skin is recorded below in either
  // case, so GetPlayerSkin returns it even when no message was sent.
  if (player->hasSpawnInfo) {
    BitStream bs;
    // The player as clients know it: the 8-bit id, in the 32-bit field.
    bs.PutInt32(PlayerId(params[1]));
    bs.PutInt32(static_cast<std::uint32_t>(params[2]));
    Core()->SendRpcToAll(RPC_SetPlayerSkin, bs);
  }
  player->spawnInfo.skin = params[2];
  return 1;
}

NATIVE(GetPlayerSkin) {
  CHECK_PARAMS(1);
  Player* player = PlayerAt(params[1]);
  // 0 is also the answer for a bad id, so a script cannot tell that case from a stored skin of 0.
  return player ? player->spawnInfo.skin : 0;
}

NATIVE(GetPlayerPos) {
  CHECK_PARAMS(4);
  Player* player = PlayerAt(params[1]);
  if (!player) return 0;
  SetRefFloat(amx, params[2], player->position.x);
  SetRefFloat(amx, params[3], player->position.y);
  SetRefFloat(amx, params[4], player->position.z);
  return 1;
}

// Sends the request to the client and leaves player->position alone. A GetPlayerPos directly
// afterwards still reads the position the server had before.
NATIVE(SetPlayerPos) {
  CHECK_PARAMS(4);
  if (!PlayerOk(params[1])) return 0;
  SendFloats(params[1], RPC_SetPlayerPos, params, 2, 3);
  return 1;
}

// Sends all three coordinates, z included, exactly as SetPlayerPos does; only the RPC differs.
NATIVE(SetPlayerPosFindZ) {
  CHECK_PARAMS(4);
  if (!PlayerOk(params[1])) return 0;
  SendFloats(params[1], RPC_SetPlayerPosFindZ, params, 2, 3);
  return 1;
}

NATIVE(GetPlayerHealth) {
  CHECK_PARAMS(2);
  Player* player = PlayerAt(params[1]);
  if (!player) return 0;
  SetRefFloat(amx, params[2], player->health);
  return 1;
}

// As with the position, the client gets the value while player->health, which GetPlayerHealth
// reads, is not written here.
NATIVE(SetPlayerHealth) {
  CHECK_PARAMS(2);
  if (!PlayerOk(params[1])) return 0;
  SendFloats(params[1], RPC_SetPlayerHealth, params, 2, 1);
  return 1;
}

NATIVE(SetPlayerColor) {
  CHECK_PARAMS(2);
  Player* player = PlayerAt(params[1]);
  if (!player) return 0;
  player->SetColor(static_cast<std::uint32_t>(params[2]));
  return 1;
}

NATIVE(GetPlayerColor) {
  CHECK_PARAMS(1);
  Player* player = PlayerAt(params[1]);
  // The unsigned colour goes back as a signed cell with the same bits, so a colour whose top bit
  // is set appears to the script as a negative number.
  return player ? static_cast<cell>(player->colour) : 0;
}

NATIVE(GetPlayerVehicleID) {
  CHECK_PARAMS(1);
  Player* player = PlayerAt(params[1]);
  // Returns the field whatever the player's state is; IsPlayerInVehicle also demands a driver or
  // passenger state.
  return player ? player->vehicle : 0;
}

NATIVE(PutPlayerInVehicle) {
  CHECK_PARAMS(3);
  if (!PlayerOk(params[1])) return 0;
  Vehicle* vehicle = VehicleAt(params[2]);
  if (!vehicle) return 0;
  // The seat is narrowed before it is compared, so the test for seat 0 and the message use the
  // same value.
  const std::uint8_t seat = static_cast<std::uint8_t>(params[3]);
  // Seat 0 is the driver's. The vehicle's last driver is recorded at once, without waiting for the
  // client to act on the message.
  if (seat == 0) vehicle->lastDriver = PlayerId(params[1]);
  BitStream bs;
  bs.PutInt16(VehicleId(params[2]));
  bs.PutInt8(seat);
  // The one SendRpcToPlayer call in these natives that names its delivery mode; the others take
  // the default.
  Core()->SendRpcToPlayer(PlayerId(params[1]), RPC_PutPlayerInVehicle, bs, RELIABLE_ORDERED);
  return 1;
}

NATIVE(RemovePlayerFromVehicle) {
  CHECK_PARAMS(1);
  if (!PlayerOk(params[1])) return 0;
  SendEmpty(params[1], RPC_RemovePlayerFromVehicle);
  return 1;
}

NATIVE(IsPlayerInVehicle) {
  CHECK_PARAMS(2);
  Player* player = PlayerAt(params[1]);
  if (!player) return 0;
  // The stored number is compared with the whole parameter, not with a narrowed id, and only while
  // the state says the player is in a vehicle.
  return InVehicle(*player) && static_cast<cell>(player->vehicle) == params[2] ? 1 : 0;
}

NATIVE(IsPlayerInAnyVehicle) {
  CHECK_PARAMS(1);
  Player* player = PlayerAt(params[1]);
  return player && InVehicle(*player) ? 1 : 0;
}

NATIVE(GetPlayerName) {
  CHECK_PARAMS(3);
  if (!PlayerOk(params[1])) return 0;
  // PlayerOk has to fail while no player pool exists, because the result of Players() is used here
  // without a test. The score, money, ammo and virtual world natives depend on the same rule.
  const char* name = Players()->GetPlayerName(PlayerId(params[1]));
  // A slot without a name gives the script an empty string. Parameter 3 limits the size of what is
  // written.
  return SetString(amx, params[2], name ? name : "", params[3]);
}

NATIVE(SetPlayerCheckpoint) {
  CHECK_PARAMS(5);
  Player* player = PlayerAt(params[1]);
  if (!player) return 0;
  // The Player object takes over from here; this native sends no message of its own.
  // DisablePlayerCheckpoint likewise switches the checkpoint off through the Player.
  player->SetCheckpoint(CellToFloat(params[2]), CellToFloat(params[3]), CellToFloat(params[4]), CellToFloat(params[5]));
  return 1;
}

NATIVE(DisablePlayerCheckpoint) {
  CHECK_PARAMS(1);
  Player* player = PlayerAt(params[1]);
  if (!player) return 0;
  player->ToggleCheckpoint(false);
  return 1;
}

NATIVE(IsPlayerInCheckpoint) {
  CHECK_PARAMS(1);
  Player* player = PlayerAt(params[1]);
  return player ? static_cast<cell>(player->inCheckpoint) : 0;
}

NATIVE(SetPlayerRaceCheckpoint) {
  CHECK_PARAMS(9);
  Player* player = PlayerAt(params[1]);
  if (!player) return 0;
  // Parameter 2 is cut to 8 bits; the seven after it are passed on as Floats in script order.
  player->SetRaceCheckpoint(static_cast<std::uint8_t>(params[2]), CellToFloat(params[3]), CellToFloat(params[4]),
                            CellToFloat(params[5]), CellToFloat(params[6]), CellToFloat(params[7]),
                            CellToFloat(params[8]), CellToFloat(params[9]));
  return 1;
}

NATIVE(DisablePlayerRaceCheckpoint) {
  CHECK_PARAMS(1);
  Player* player = PlayerAt(params[1]);
  if (!player) return 0;
  player->ToggleRaceCheckpoint(false);
  return 1;
}

NATIVE(IsPlayerInRaceCheckpoint) {
  CHECK_PARAMS(1);
  Player* player = PlayerAt(params[1]);
  return player ? static_cast<cell>(player->inRaceCheckpoint) : 0;
}

// Only the client is told. GetPlayerInterior reads player->interior, which this native does not
// write.
NATIVE(SetPlayerInterior) {
  CHECK_PARAMS(2);
  if (!PlayerOk(params[1])) return 0;
  BitStream bs;
  bs.PutInt8(static_cast<std::uint8_t>(params[2]));
  Core()->SendRpcToPlayer(PlayerId(params[1]), RPC_SetPlayerInterior, bs);
  return 1;
}

NATIVE(GetPlayerInterior) {
  CHECK_PARAMS(1);
  Player* player = PlayerAt(params[1]);
  return player ? player->interior : 0;
}

// The point looked at and the camera's position are separate messages, and neither is kept on the
// server by these natives.
NATIVE(SetPlayerCameraLookAt) {
  CHECK_PARAMS(4);
  if (!PlayerOk(params[1])) return 0;
  SendFloats(params[1], RPC_SetPlayerCameraLookAt, params, 2, 3);
  return 1;
}

NATIVE(SetPlayerCameraPos) {
  CHECK_PARAMS(4);
  if (!PlayerOk(params[1])) return 0;
  SendFloats(params[1], RPC_SetPlayerCameraPos, params, 2, 3);
  return 1;
}

NATIVE(SetCameraBehindPlayer) {
  CHECK_PARAMS(1);
  if (!PlayerOk(params[1])) return 0;
  SendEmpty(params[1], RPC_SetCameraBehindPlayer);
  return 1;
}

NATIVE(TogglePlayerControllable) {
  CHECK_PARAMS(2);
  if (!PlayerOk(params[1])) return 0;
  BitStream bs;
  // The value is sent as its low 8 bits and is not reduced to 0 or 1, so 2 travels as 2 and 256 as
  // 0.
  bs.PutInt8(static_cast<std::uint8_t>(params[2]));
  Core()->SendRpcToPlayer(PlayerId(params[1]), RPC_TogglePlayerControllable, bs);
  return 1;
}

NATIVE(PlayerPlaySound) {
  CHECK_PARAMS(5);
  if (!PlayerOk(params[1])) return 0;
  BitStream bs;
  // The sound number has the full 32 bits and comes before the three coordinates.
  bs.PutInt32(static_cast<std::uint32_t>(params[2]));
  bs.PutFloat(CellToFloat(params[3]));
  bs.PutFloat(CellToFloat(params[4]));
  bs.PutFloat(CellToFloat(params[5]));
  Core()->SendRpcToPlayer(PlayerId(params[1]), RPC_PlaySound, bs);
  return 1;
}

NATIVE(SetPlayerScore) {
  CHECK_PARAMS(2);
  if (!PlayerOk(params[1])) return 0;
  // The score lives in the player pool, not in the Player, so no Player pointer is needed.
  Players()->SetScore(PlayerId(params[1]), params[2]);
  return 1;
}

NATIVE(GetPlayerScore) {
  CHECK_PARAMS(1);
  if (!PlayerOk(params[1])) return 0;
  return Players()->GetScore(PlayerId(params[1]));
}

// A message only; player->facingAngle, the source of GetPlayerFacingAngle, is not written here.
NATIVE(SetPlayerFacingAngle) {
  CHECK_PARAMS(2);
  if (!PlayerOk(params[1])) return 0;
  SendFloats(params[1], RPC_SetPlayerFacingAngle, params, 2, 1);
  return 1;
}

NATIVE(GetPlayerFacingAngle) {
  CHECK_PARAMS(2);
  Player* player = PlayerAt(params[1]);
  if (!player) return 0;
  SetRefFloat(amx, params[2], player->facingAngle);
  return 1;
}

NATIVE(GivePlayerMoney) {
  CHECK_PARAMS(2);
  if (!PlayerOk(params[1])) return 0;
  PlayerPool* pool = Players();
  const std::uint8_t id = PlayerId(params[1]);
  // The sum is formed in unsigned arithmetic because signed overflow is undefined in C++. It wraps
  // instead: 2147483647 plus 1 becomes -2147483648. A negative amount works the same way, so 500
  // plus -200 gives 300.
  pool->SetMoney(id, static_cast<std::int32_t>(static_cast<std::uint32_t>(pool->GetMoney(id)) +
                                               static_cast<std::uint32_t>(params[2])));
  BitStream bs;
  // The client receives the change, not the new balance, so each side adds the amount to its own
  // total.
  bs.PutInt32(static_cast<std::uint32_t>(params[2]));
  Core()->SendRpcToPlayer(id, RPC_GivePlayerMoney, bs);
  return 1;
}

NATIVE(GetPlayerMoney) {
  CHECK_PARAMS(1);
  if (!PlayerOk(params[1])) return 0;
  return Players()->GetMoney(PlayerId(params[1]));
}

NATIVE(ResetPlayerMoney) {
  CHECK_PARAMS(1);
  if (!PlayerOk(params[1])) return 0;
  // The server's balance and the client's are separate, so the pool is set to 0 and the client is
  // told to do the same.
  Players()->SetMoney(PlayerId(params[1]), 0);
  SendEmpty(params[1], RPC_ResetPlayerMoney);
  return 1;
}

NATIVE(IsPlayerConnected) {
  CHECK_PARAMS(1);
  return PlayerOk(params[1]) ? 1 : 0;
}

NATIVE(GetPlayerState) {
  CHECK_PARAMS(1);
  Player* player = PlayerAt(params[1]);
  return player ? player->GetState() : 0;
}

NATIVE(ResetPlayerWeapons) {
  CHECK_PARAMS(1);
  if (!PlayerOk(params[1])) return 0;
  SendEmpty(params[1], RPC_ResetPlayerWeapons);
  return 1;
}

NATIVE(GivePlayerWeapon) {
  CHECK_PARAMS(3);
  if (!PlayerOk(params[1])) return 0;
  BitStream bs;
  // Both numbers go out with 32 bits, unlike SetPlayerAmmo, which sends 8 and then 16. Nothing is
  // recorded on the server here.
  bs.PutInt32(static_cast<std::uint32_t>(params[2]));
  bs.PutInt32(static_cast<std::uint32_t>(params[3]));
  Core()->SendRpcToPlayer(PlayerId(params[1]), RPC_GivePlayerWeapon, bs);
  return 1;
}

NATIVE(GetPlayerIp) {
  CHECK_PARAMS(3);
  if (!PlayerOk(params[1])) return -1;
  const CoreLink* link = GetCoreLink();
  // Both the link and its callback may be missing. The address is then empty and is still written
  // to the script; -1 for a bad player is returned earlier.
  const std::string address = link && link->GetPlayerAddress ? link->GetPlayerAddress(PlayerId(params[1])) : std::string();
  return SetString(amx, params[2], address.c_str(), params[3]);
}

NATIVE(GetPlayerPing) {
  CHECK_PARAMS(1);
  if (!PlayerOk(params[1])) return -1;
  const CoreLink* link = GetCoreLink();
  // -1 stands for a bad player as well as for a missing link or callback.
  return link && link->GetPlayerPing ? link->GetPlayerPing(PlayerId(params[1])) : -1;
}

NATIVE(GetPlayerWeapon) {
  CHECK_PARAMS(1);
  Player* player = PlayerAt(params[1]);
  if (!player) return -1;
  // The weapon comes from the on-foot record, which does not describe a player in a vehicle, so
  // drivers and passengers answer 0. A bad id answers -1, which keeps the two apart.
  return InVehicle(*player) ? 0 : player->onFootSync.weapon;
}

NATIVE(SetPlayerArmour) {
  CHECK_PARAMS(2);
  if (!PlayerOk(params[1])) return 0;
  SendFloats(params[1], RPC_SetPlayerArmour, params, 2, 1);
  return 1;
}

NATIVE(GetPlayerArmour) {
  CHECK_PARAMS(2);
  Player* player = PlayerAt(params[1]);
  if (!player) return 0;
  SetRefFloat(amx, params[2], player->armour);
  return 1;
}

NATIVE(SetPlayerMapIcon) {
  CHECK_PARAMS(7);
  const std::uint8_t icon = static_cast<std::uint8_t>(params[2]);
  // Icon numbers run from 0 to 31. The test is made on the narrowed value, so -1 turns into 255
  // and is refused.
  if (icon >= 32) return 0;
  if (!PlayerOk(params[1])) return 0;
  BitStream bs;
  bs.PutInt8(icon);
  bs.PutFloat(CellToFloat(params[3]));
  bs.PutFloat(CellToFloat(params[4]));
  bs.PutFloat(CellToFloat(params[5]));
  bs.PutInt8(static_cast<std::uint8_t>(params[6]));
  bs.PutInt8(static_cast<std::uint8_t>(params[7]));
  Core()->SendRpcToPlayer(PlayerId(params[1]), RPC_SetPlayerMapIcon, bs);
  return 1;
}

NATIVE(RemovePlayerMapIcon) {
  CHECK_PARAMS(2);
  if (!PlayerOk(params[1])) return 0;
  BitStream bs;
  bs.PutInt8(static_cast<std::uint8_t>(params[2]));
  Core()->SendRpcToPlayer(PlayerId(params[1]), RPC_RemovePlayerMapIcon, bs);
  return 1;
}

NATIVE(GetPlayerKeys) {
  CHECK_PARAMS(4);
  Player* player = PlayerAt(params[1]);
  if (!player) return 0;
  // The record of the player's state; each 16-bit field zero-extended.
  auto write = [&](const auto& record) -> cell {
    // The lambda is generic because the four sync records are different types. Any record passed
    // to it must have fields with these three names.
    SetRef(amx, params[2], record.keys);
    SetRef(amx, params[3], record.upDown);
    SetRef(amx, params[4], record.leftRight);
    return 1;
  };
  // Each state reads its own record, since the others may hold keys from before the state changed.
  switch (player->GetState()) {
    case kPlayerStateOnFoot: return write(player->onFootSync);
    case kPlayerStateDriver: return write(player->driverSync);
    case kPlayerStatePassenger: return write(player->passengerSync);
    case kPlayerStateSpectating: return write(player->spectatorSync);
    // In any other state the result is 0 and the script's three variables keep their old values.
    default: return 0;
  }
}

// Parameter 1 is the player who sees the change and parameter 2 the one whose colour changes. Only
// the viewer's client is told; player->colour stays as it was, so GetPlayerColor does not reflect
// it.
NATIVE(SetPlayerMarkerForPlayer) {
  CHECK_PARAMS(3);
  if (!PlayerOk(params[1]) || !PlayerOk(params[2])) return 0;
  BitStream bs;
  bs.PutInt8(PlayerId(params[2]));
  bs.PutInt32(static_cast<std::uint32_t>(params[3]));
  Core()->SendRpcToPlayer(PlayerId(params[1]), RPC_SetPlayerColor, bs);
  return 1;
}

NATIVE(GetPlayerAmmo) {
  CHECK_PARAMS(1);
  if (!PlayerOk(params[1])) return 0;
  return Players()->GetAmmo(PlayerId(params[1]));
}

// Sends a slot or weapon number in 8 bits and the amount in 16, so an amount of 65536 travels as
// 0. The pool's ammo, which GetPlayerAmmo returns, is not touched here.
NATIVE(SetPlayerAmmo) {
  CHECK_PARAMS(3);
  if (!PlayerOk(params[1])) return 0;
  BitStream bs;
  bs.PutInt8(static_cast<std::uint8_t>(params[2]));
  bs.PutInt16(static_cast<std::uint16_t>(params[3]));
  Core()->SendRpcToPlayer(PlayerId(params[1]), RPC_SetPlayerAmmo, bs);
  return 1;
}

NATIVE(GetPlayerWeaponData) {
  CHECK_PARAMS(4);
  const std::uint8_t slot = static_cast<std::uint8_t>(params[2]);
  // This check guards the two array reads below and must stay ahead of them. A negative slot such
  // as -1 becomes 255 and is judged by the same upper limit.
  if (slot >= kMaxWeaponSlots) return 0;
  Player* player = PlayerAt(params[1]);
  if (!player) return 0;
  SetRef(amx, params[3], player->weapon[slot]);
  SetRef(amx, params[4], player->weaponAmmo[slot]);
  return 1;
}

NATIVE(AllowPlayerTeleport) {
  CHECK_PARAMS(2);
  Player* player = PlayerAt(params[1]);
  if (!player) return 0;
  // Any non-zero value allows it. This is a flag on the server alone; no message is sent.
  player->teleportAllowed = params[2] != 0;
  return 1;
}

NATIVE(ForceClassSelection) {
  CHECK_PARAMS(1);
  if (!PlayerOk(params[1])) return 0;
  BitStream bs;
  Core()->SendRpcToPlayer(PlayerId(params[1]), RPC_ForceClassSelection, bs);
  return 1;
}

NATIVE(SetPlayerWantedLevel) {
  CHECK_PARAMS(2);
  Player* player = PlayerAt(params[1]);
  if (!player) return 0;
  player->wantedLevel = static_cast<std::uint8_t>(params[2]);
  BitStream bs;
  // The message is taken from the stored field, so client and server hold the same 8-bit value:
  // 258 is stored and sent as 2.
  bs.PutInt8(player->wantedLevel);
  Core()->SendRpcToPlayer(PlayerId(params[1]), RPC_SetPlayerWantedLevel, bs);
  return 1;
}

NATIVE(GetPlayerWantedLevel) {
  CHECK_PARAMS(1);
  Player* player = PlayerAt(params[1]);
  return player ? player->wantedLevel : 0;
}

NATIVE(SetPlayerVirtualWorld) {
  CHECK_PARAMS(2);
  if (!PlayerOk(params[1])) return 0;
  // The world number is cut to 8 bits before it is stored, so 256 ends up as world 0 and
  // GetPlayerVirtualWorld returns the stored number.
  Players()->SetVirtualWorld(PlayerId(params[1]), static_cast<std::uint8_t>(params[2]));
  return 1;
}

NATIVE(GetPlayerVirtualWorld) {
  CHECK_PARAMS(1);
  if (!PlayerOk(params[1])) return 0;
  return Players()->GetVirtualWorld(PlayerId(params[1]));
}

// Parameter 1 is the viewer who gets the message, parameter 2 the player whose name tag it
// concerns.
NATIVE(ShowPlayerNameTagForPlayer) {
  CHECK_PARAMS(3);
  if (!PlayerOk(params[1]) || !PlayerOk(params[2])) return 0;
  BitStream bs;
  bs.PutInt8(PlayerId(params[2]));
  bs.PutInt8(static_cast<std::uint8_t>(params[3]));
  Core()->SendRpcToPlayer(PlayerId(params[1]), RPC_ShowPlayerNameTag, bs);
  return 1;
}

NATIVE(TogglePlayerSpectating) {
  CHECK_PARAMS(2);
  Player* player = PlayerAt(params[1]);
  if (!player) return 0;
  // The target is cleared whether spectating is being switched on or off. A script therefore has
  // to call this before PlayerSpectatePlayer or PlayerSpectateVehicle; called afterwards, it wipes
  // the target they set.
  player->spectateTarget = -1;
  BitStream bs;
  bs.PutInt32(static_cast<std::uint32_t>(params[2]));
  Core()->SendRpcToPlayer(PlayerId(params[1]), RPC_TogglePlayerSpectating, bs);
  return 1;
}

NATIVE(PlayerSpectateVehicle) {
  CHECK_PARAMS(3);
  Player* player = PlayerAt(params[1]);
  if (!player || !VehicleAt(params[2])) return 0;
  // Vehicle ids and player ids share this one field, so the value alone does not say which kind of
  // target it is. It is set only after both the player and the vehicle have been found.
  player->spectateTarget = VehicleId(params[2]);
  BitStream bs;
  bs.PutInt16(VehicleId(params[2]));
  bs.PutInt8(static_cast<std::uint8_t>(params[3]));
  Core()->SendRpcToPlayer(PlayerId(params[1]), RPC_SpectateVehicle, bs);
  return 1;
}

NATIVE(PlayerSpectatePlayer) {
  CHECK_PARAMS(3);
  Player* player = PlayerAt(params[1]);
  if (!player || !PlayerOk(params[2])) return 0;
  // Replaces any earlier target, a vehicle included.
  player->spectateTarget = PlayerId(params[2]);
  BitStream bs;
  bs.PutInt8(PlayerId(params[2]));
  bs.PutInt8(static_cast<std::uint8_t>(params[3]));
  Core()->SendRpcToPlayer(PlayerId(params[1]), RPC_SpectatePlayer, bs);
  return 1;
}

NATIVE(ApplyAnimation) {
  CHECK_PARAMS(9);
  // A bad player answers 1 here and in ClearAnimations, not 0 as in most natives around them.
  if (!PlayerOk(params[1])) return 1;
  const std::string library = ArgString(amx, params, 2);
  const std::string name = ArgString(amx, params, 3);
  BitStream bs;
  bs.PutInt8(PlayerId(params[1]));
  PutShortText(bs, library);
  PutShortText(bs, name);
  bs.PutFloat(CellToFloat(params[4]));
  // Parameters 5 to 8 take one bit each, four in all, so the 32-bit field after them does not
  // start on a byte boundary. A reader has to take the fields in just this order and width.
  for (int i = 5; i <= 8; ++i) bs.PutBit(params[i] != 0);
  bs.PutInt32(static_cast<std::uint32_t>(params[9]));
  // The animated player's id is in the message because other players receive it too. UNRELIABLE
  // means that a lost packet is not sent again.
  Core()->BroadcastDistanceRPC(RPC_ApplyAnimation, bs, UNRELIABLE, PlayerId(params[1]), 200.0f);
  return 1;
}

NATIVE(ClearAnimations) {
  CHECK_PARAMS(1);
  if (!PlayerOk(params[1])) return 1;
  BitStream bs;
  bs.PutInt8(PlayerId(params[1]));
  // Uses the same delivery mode and distance as ApplyAnimation.
  Core()->BroadcastDistanceRPC(RPC_ClearAnimations, bs, UNRELIABLE, PlayerId(params[1]), 200.0f);
  return 1;
}

NATIVE(SetPlayerSpecialAction) {
  // There is no CHECK_PARAMS in this native or the next, so parameters are read through Arg;
  // indexing params directly could read beyond a short argument list.
  if (!PlayerOk(Arg(params, 1))) return 0;
  BitStream bs;
  bs.PutInt8(static_cast<std::uint8_t>(Arg(params, 2)));
  Core()->SendRpcToPlayer(PlayerId(Arg(params, 1)), RPC_SetPlayerSpecialAction, bs);
  return 1;
}

NATIVE(GetPlayerSpecialAction) {
  Player* player = PlayerAt(Arg(params, 1));
  if (!player) return 0;
  // The special action is part of the on-foot record, so any other state answers 0, as does a bad
  // id.
  return player->GetState() == kPlayerStateOnFoot ? player->onFootSync.specialAction : 0;
}

NATIVE(SetPlayerTime) {
  CHECK_PARAMS(3);
  Player* player = PlayerAt(params[1]);
  if (!player) return 0;
  // Hour and minute are both cut to 8 bits, and the Player does the rest.
  player->SetTime(static_cast<std::uint8_t>(params[2]), static_cast<std::uint8_t>(params[3]));
  return 1;
}

NATIVE(TogglePlayerClock) {
  CHECK_PARAMS(2);
  Player* player = PlayerAt(params[1]);
  if (!player) return 0;
  player->ToggleClock(static_cast<std::uint8_t>(params[2]));
  return 1;
}

NATIVE(GetPlayerTime) {
  CHECK_PARAMS(3);
  Player* player = PlayerAt(params[1]);
  if (!player) return 0;
  // Works in minutes since midnight. With the player's clock on, a clock of 810 gives 13 and 30;
  // with it off, the world's hour is used, so hour 12 gives 720 and thus 12 and 0, the minutes
  // always being 0 in that case.
  const std::int32_t minutes = player->clockOn ? SaturatingInt(player->clock) : Core()->world.worldHour * 60;
  SetRef(amx, params[2], minutes / 60);
  SetRef(amx, params[3], minutes % 60);
  return 1;
}


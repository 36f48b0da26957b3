// Every message of the game protocol, once: the RPCs by their two-letter id
// and the plain game messages by their first byte. Code names them only
// through RPC_<name> and the PACKET_ values below, never by their literals.
//
// The RPC lists, X(name, "id") each, define RPC_<name>. Each row's comment
// gives the payload, fields in order (C: as a client sends it, S: as the
// server sends it), and how the server sends it: reliable (RELIABLE), ordered
// (RELIABLE_ORDERED) or unreliable; always at high priority on ordering
// channel 0. Clients send theirs reliable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>

// clang-format off
// A client sends these and the core registers Rpc<name> for each, in this
// order (game/rpcs.cpp).
#define VURK_CORE_RPC_LIST(X) \
  X(Join, "di")             /* C: 32-bit version, 8-bit world kind, 8-bit length, name */ \
  X(Chat, "ad")             /* C: 8-bit length, text. S reliable: 8-bit player id, 8-bit length, text */ \
  X(PrivateMessage, "ae")   /* C: 8-bit recipient id, 8-bit length, text. S reliable: 8-bit sender id, then the same */ \
  X(TeamMessage, "af")      /* C: 8-bit length, text. S reliable: 8-bit sender id, 8-bit length, text */ \
  X(RequestClass, "ag")     /* C: 32-bit class index. S reliable: 8-bit verdict, the 45-byte PlayerSpawnInfo */ \
  X(RequestSpawn, "ah")     /* C: nothing. S reliable: 8-bit verdict; from SpawnPlayer 32-bit 2 */ \
  X(Spawn, "ai")            /* C: nothing. S reliable: 8-bit player id, 8-bit team, 32-bit skin, float x, y, z, angle, 32-bit colour */ \
  X(Death, "aj")            /* C: 8-bit reason, 8-bit killer id. S reliable: 8-bit player id */ \
  X(EnterVehicle, "ak")     /* C: 16-bit vehicle id, 8-bit passenger flag. S ordered: 8-bit player id, the same */ \
  X(ExitVehicle, "al")      /* C: 16-bit vehicle id. S ordered: 8-bit player id, 16-bit vehicle id */ \
  X(CommandText, "dj")      /* C: 32-bit length, text */ \
  X(ScoresAndPings, "as")   /* C: nothing. S reliable: for each connected player 8-bit id, 32-bit score, 32-bit ping */ \
  X(NetworkStats, "em")     /* C: nothing. S reliable: the kit's 196-byte ConnectionStatistics */ \
  X(InteriorChange, "dk")   /* C: 8-bit interior */ \
  X(VehicleEvent, "ba")     /* C: 32-bit type, vehicle id, A, B. S reliable: 8-bit player id (255 from a script), the same four */ \
  X(MapTeleport, "dl")      /* C: float x, y, z */ \
  X(VehicleDestroyed, "dm") /* C: 16-bit vehicle id */ \
  X(RelayByte, "dn")        /* C: 8-bit value */ \
  X(PickupPickedUp, "do")   /* C: 32-bit pickup id */ \
  X(MenuRowSelected, "dx")  /* C: 8-bit row */ \
  X(MenuExited, "dy")       /* C: nothing */

// A client sends these to the anti-cheat check, which registers them while it
// runs (anticheat/kvxauth.cpp).
#define VURK_ANTICHEAT_RPC_LIST(X) \
  X(KvxHello, "el")  /* C: not read */ \
  X(KvxAnswer, "ek") /* C: 32-bit key */

// Only the server sends these.
#define VURK_SERVER_RPC_LIST(X) \
  X(AddPlayer, "aa")                /* reliable: 8-bit player id, 24-byte name; to the others 32-bit 0, to a joiner 8-bit state */ \
  X(RemovePlayer, "ab")             /* reliable: 8-bit player id, 8-bit reason */ \
  X(InitGame, "ac")                 /* reliable: class count, player id, the world settings, hostname (NetGame::InitGameForPlayer) */ \
  X(SpawnVehicle, "am")             /* ordered: 16-bit vehicle id, model, position, spawn data, interior, plate, mods */ \
  X(DestroyVehicle, "an")           /* reliable: 16-bit vehicle id */ \
  X(SetCheckpoint, "ao")            /* reliable: float x, y, z, size */ \
  X(DisableCheckpoint, "ap")        /* reliable: nothing */ \
  X(SetRaceCheckpoint, "aq")        /* reliable: 8-bit type, float x, y, z, next x, y, z, size */ \
  X(DisableRaceCheckpoint, "ar")    /* reliable: nothing */ \
  X(GameModeRestart, "at")          /* reliable: nothing; the game mode has ended */ \
  X(JoinRefused, "au")              /* reliable: 8-bit reason (1 version, 2 name, 3 world kind) */ \
  X(ClientMessage, "av")            /* reliable: 32-bit colour, 32-bit length, text */ \
  X(SetWorldTime, "aw")             /* reliable: 8-bit hour */ \
  X(CreatePickup, "ax")             /* reliable: 32-bit pickup id, the 20-byte PickupInfo */ \
  X(DestroyPickup, "ay")            /* reliable: 32-bit pickup id */ \
  X(RelayedByte, "az")              /* reliable: 8-bit value */ \
  X(SetWeather, "bb")               /* reliable: 8-bit weather */ \
  X(SetInstagib, "bc")              /* reliable: 8-bit flag */ \
  X(KvxBegin, "bd")                 /* reliable: nothing */ \
  X(SetPlayerTime, "be")            /* reliable: 8-bit hour, 8-bit minute */ \
  X(TogglePlayerClock, "bf")        /* reliable: 8-bit flag */ \
  X(SetSpawnInfo, "bg")             /* reliable: the 45-byte PlayerSpawnInfo */ \
  X(SetPlayerTeam, "bh")            /* reliable: 8-bit player id, 8-bit team */ \
  X(SetPlayerSkin, "bi")            /* reliable: 32-bit player cell, 32-bit skin */ \
  X(SetPlayerName, "bj")            /* reliable: 8-bit player id, 8-bit length, name, 8-bit 1 */ \
  X(SetPlayerPos, "bk")             /* reliable: float x, y, z */ \
  X(SetPlayerPosFindZ, "bl")        /* reliable: float x, y, z */ \
  X(SetPlayerHealth, "bm")          /* reliable: float health */ \
  X(PutPlayerInVehicle, "bn")       /* ordered: 16-bit vehicle id, 8-bit seat */ \
  X(RemovePlayerFromVehicle, "bo")  /* reliable: nothing */ \
  X(SetPlayerColor, "bp")           /* reliable: 8-bit player id, 32-bit colour */ \
  X(GameText, "bq")                 /* reliable: 32-bit style, 32-bit time, 32-bit length, text */ \
  X(SetPlayerInterior, "br")        /* reliable: 8-bit interior */ \
  X(SetPlayerCameraPos, "bs")       /* reliable: float x, y, z */ \
  X(SetPlayerCameraLookAt, "bt")    /* reliable: float x, y, z */ \
  X(SetVehiclePos, "bu")            /* reliable: 16-bit vehicle id, float x, y, z */ \
  X(SetVehicleZAngle, "bv")         /* reliable: 16-bit vehicle id, float angle */ \
  X(SetVehicleParams, "bw")         /* reliable: 16-bit vehicle id, 8-bit objective, 8-bit doors locked */ \
  X(SetCameraBehindPlayer, "bx")    /* reliable: nothing */ \
  X(TogglePlayerControllable, "by") /* reliable: 8-bit flag */ \
  X(PlaySound, "bz")                /* reliable: 32-bit sound id, float x, y, z */ \
  X(SetWorldBounds, "ca")           /* reliable: four floats */ \
  X(GivePlayerMoney, "cb")          /* reliable: 32-bit amount */ \
  X(SetPlayerFacingAngle, "cc")     /* reliable: float angle */ \
  X(ResetPlayerMoney, "cd")         /* reliable: nothing */ \
  X(ResetPlayerWeapons, "ce")       /* reliable: nothing */ \
  X(GivePlayerWeapon, "cf")         /* reliable: 32-bit weapon id, 32-bit ammunition */ \
  X(RespawnVehicle, "cg")           /* reliable: 16-bit vehicle id */ \
  X(LinkVehicleToInterior, "ch")    /* reliable: 16-bit vehicle id, 8-bit interior */ \
  X(SetPlayerArmour, "ci")          /* reliable: float armour */ \
  X(DeathMessage, "cj")             /* reliable: 8-bit killer, 8-bit victim, 8-bit weapon */ \
  X(SetPlayerMapIcon, "ck")         /* reliable: 8-bit icon, float x, y, z, 8-bit marker type, 8-bit colour */ \
  X(RemovePlayerMapIcon, "cl")      /* reliable: 8-bit icon */ \
  X(SetPlayerAmmo, "cm")            /* reliable: 8-bit weapon id, 16-bit ammunition */ \
  X(SetGravity, "cn")               /* reliable: float gravity */ \
  X(SetVehicleHealth, "co")         /* reliable: 16-bit vehicle id, float health */ \
  X(AttachTrailer, "cp")            /* reliable: 16-bit trailer id, 16-bit vehicle id */ \
  X(DetachTrailer, "cq")            /* reliable: 16-bit vehicle id */ \
  X(CreateObject, "cr")             /* ordered: 8-bit object id, 32-bit model, float x, y, z, rx, ry, rz */ \
  X(SetObjectPos, "cs")             /* reliable: 8-bit object id, float x, y, z */ \
  X(SetObjectRot, "ct")             /* reliable: 8-bit object id, float rx, ry, rz */ \
  X(DestroyObject, "cu")            /* reliable: 8-bit object id */ \
  X(SetPlayerVirtualWorld, "cv")    /* reliable: 8-bit player id, 8-bit world; to a joiner one pair for each other player */ \
  X(SetVehicleVirtualWorld, "cw")   /* reliable: 16-bit vehicle id, 8-bit world; to a joiner, ordered, one pair for each vehicle */ \
  X(CreateExplosion, "cx")          /* reliable: float x, y, z, 32-bit type, float radius */ \
  X(ShowPlayerNameTag, "cy")        /* reliable: 8-bit player id, 8-bit flag */ \
  X(MoveObject, "cz")               /* reliable: 8-bit object id, float x, y, z, target x, y, z, speed */ \
  X(StopObject, "da")               /* reliable: 8-bit object id, float x, y, z */ \
  X(SetNumberPlate, "db")           /* reliable: 16-bit vehicle id, 9 bytes of plate text */ \
  X(TogglePlayerSpectating, "dc")   /* reliable: 32-bit flag */ \
  X(PlayerSpectating, "dd")         /* reliable: 8-bit player id */ \
  X(SpectatePlayer, "de")           /* reliable: 8-bit player id, 8-bit mode */ \
  X(SpectateVehicle, "df")          /* reliable: 16-bit vehicle id, 8-bit mode */ \
  X(RemoveVehicleComponent, "dg")   /* reliable: 16-bit vehicle id, 32-bit component; a refused mod: 32-bit vehicle id, 32-bit component */ \
  X(ForceClassSelection, "dh")      /* reliable: nothing */ \
  X(AttachObjectToPlayer, "dt")     /* reliable: 8-bit object id, 8-bit player id, float offset x, y, z, rx, ry, rz */ \
  X(InitMenu, "du")                 /* reliable: the whole menu (Menu::WriteMenu) */ \
  X(ShowMenu, "dv")                 /* reliable: 8-bit menu id */ \
  X(HideMenu, "dw")                 /* reliable: 8-bit menu id */ \
  X(SetPlayerWantedLevel, "dz")     /* reliable: 8-bit level */ \
  X(ShowTextDraw, "ea")             /* reliable: 8-bit id, the 40-byte TextDrawInfo, the 256-byte text */ \
  X(HideTextDraw, "eb")             /* reliable: 8-bit id */ \
  X(ShowGangZone, "ef")             /* reliable: 16-bit id, float min x, min y, max x, max y, 32-bit colour byte-reversed */ \
  X(HideGangZone, "eg")             /* reliable: 16-bit id */ \
  X(FlashGangZone, "eh")            /* reliable: 16-bit id, 32-bit colour byte-reversed */ \
  X(StopFlashGangZone, "ei")        /* reliable: 16-bit id */ \
  X(KvxChallenge, "ej")             /* reliable: nothing */ \
  X(ApplyAnimation, "eo")           /* unreliable, to players near: 8-bit player id, library, name (8-bit length, text), float, 4 bits, 32-bit time */ \
  X(SetPlayerSpecialAction, "ep")   /* reliable: 8-bit action */ \
  X(ClearAnimations, "eq")          /* unreliable, to players near: 8-bit player id */
// clang-format on

#define VURK_RPC_LIST(X) VURK_CORE_RPC_LIST(X) VURK_ANTICHEAT_RPC_LIST(X) VURK_SERVER_RPC_LIST(X)

#define VURK_RPC_CONSTANT(name, id) inline constexpr char RPC_##name[] = id;
VURK_RPC_LIST(VURK_RPC_CONSTANT)
#undef VURK_RPC_CONSTANT

// Plain game messages: the first byte, or the sixth behind the kit's time
// stamp. A client sends its record as game/sync.h lays it out; the relays
// carry the id, the sender's 8-bit player id and the record, unreliable, to
// the players near. Beside them the core acts on the kit's connection events
// ID_DISCONNECTION_NOTIFICATION, ID_CONNECTION_LOST and ID_MODIFIED_PACKET
// (netkit/netkit.h).
enum GameMessage : std::uint8_t {
  PACKET_ONFOOT_SYNC = 82,     // OnFootSync; relayed packed, optional fields behind a bit
  PACKET_DRIVER_SYNC = 83,     // DriverSync; relayed packed, tyres only with tyre popping on
  PACKET_PASSENGER_SYNC = 84,  // PassengerSync; relayed whole
  PACKET_AIM_SYNC = 85,        // AimSync; relayed whole
  PACKET_RCON_COMMAND = 86,    // from a client only: 32-bit length, text
  PACKET_STATS_UPDATE = 88,    // from a client only: 32-bit money, 16-bit ammunition
  PACKET_WEAPONS_UPDATE = 89,  // from a client only: entries of 8-bit slot, 8-bit weapon, 16-bit ammunition
  PACKET_SPECTATOR_SYNC = 90,  // SpectatorSync; never relayed
  PACKET_TRAILER_SYNC = 91,    // TrailerSync; relayed whole
};

// Two rows with one id would make one of them unreachable.
namespace messages_check {
#define VURK_RPC_ID(name, id) id,
inline constexpr const char* kIds[] = {VURK_RPC_LIST(VURK_RPC_ID)};
#undef VURK_RPC_ID
constexpr bool IdsAreTwoLettersAndDistinct() {
  for (const char* a : kIds) {
    if (a[0] == '\0' || a[1] == '\0' || a[2] != '\0') return false;
  }
  for (std::size_t i = 0; i < std::size(kIds); ++i) {
    for (std::size_t j = i + 1; j < std::size(kIds); ++j) {
      if (kIds[i][0] == kIds[j][0] && kIds[i][1] == kIds[j][1]) return false;
    }
  }
  return true;
}
static_assert(IdsAreTwoLettersAndDistinct(), "every RPC id is two letters and names one row");
}  // namespace messages_check

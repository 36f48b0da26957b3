// Synchronisation: the game messages that carry each client's own player,
// storing them in the player record, and their relay to the other players.
#include "game/sync.h"

#include <cmath>
#include <cstring>

#include "game/messages.h"
#include "shell/convert.h"
#include "game/netgame.h"
#include "game/player.h"
#include "game/playerpool.h"
#include "game/vehicle.h"
#include "game/vehiclepool.h"

namespace {

// Half of 16777215, the largest 24-bit number, so the signed 24-bit range maps onto about -1 to 1:
// 8388607 / 8388607.5 is just under 1.
constexpr float kUnitScale = 8388607.5f;
constexpr float kNearRelay = 210.0f;

// Reads three bytes, lowest first, and copies bit 23 into the top byte to keep the sign. FF FF FF
// gives 0x00FFFFFF, then 0xFFFFFFFF, which is -1.
std::int32_t Unpack24(const std::uint8_t* p) {
  std::uint32_t v = static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
                    (static_cast<std::uint32_t>(p[2]) << 16);
  if (v & 0x800000u) v |= 0xFF000000u;
  return static_cast<std::int32_t>(v);
}

// Squeezes a value into four bits in steps of 7: 50 gives 7 and 99 gives 14, so 15 is kept for 100
// and above. Values 1 to 6 come out as 0, like 0 itself.
std::uint8_t Nibble(std::uint8_t v) {
  if (v == 0) return 0;
  if (v >= 100) return 15;
  return static_cast<std::uint8_t>(v / 7);
}

// By value: the records are packed, and their vectors unaligned.
bool Finite(Vector3 v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

// A vehicle id a driver or passenger may name.
bool VehicleIdInRange(std::uint16_t id) { return id >= 1 && id <= kMaxVehicleId; }

// The record right after the identifier byte. Clients send records of a
// fixed size: a shorter or longer message is not one, and is dropped.
template <class Record>
bool ReadRecord(const Packet* packet, unsigned offset, Record& out) {
  // `out` is left untouched on failure, so callers must not read the record unless this returned
  // true.
  if (packet->length != offset + 1 + sizeof(Record)) return false;
  // Copied rather than cast, since the bytes after the identifier have no guaranteed alignment.
  std::memcpy(&out, packet->data + offset + 1, sizeof(Record));
  return true;
}

// Taken before a callback: afterwards nothing of a record that a kick in the
// callback released is read.
struct PlayerHandle {
  // The id is kept by value so that Alive() need not read it from a record that may already be
  // released.
  std::uint8_t id;
  const Player* record;
  explicit PlayerHandle(const Player& p) : id(p.id), record(&p) {}
  bool Alive() const { return Player::StillConnected(id, record); }
};

VehicleMatrix MatrixOf(const std::uint8_t (&roll)[9], const std::uint8_t (&direction)[9], Vector3 position) {
  VehicleMatrix m;
  const Vector3 r = UnpackUnitVector(roll);
  const Vector3 d = UnpackUnitVector(direction);
  // Roll fills elements 0 to 2 and direction 4 to 6; elements 3 and 7 are not taken from the
  // record.
  m.m[0] = r.x;
  m.m[1] = r.y;
  m.m[2] = r.z;
  m.m[4] = d.x;
  m.m[5] = d.y;
  m.m[6] = d.z;
  m.SetPosition(position);
  return m;
}

// Null covers a missing core, a missing pool and a slot without a vehicle alike, so both storing
// methods test the result and still keep the player's record.
Vehicle* FindVehicle(std::uint16_t id) {
  NetGame* core = GetNetGame();
  VehiclePool* pool = core ? core->GetVehiclePool() : nullptr;
  return pool ? pool->GetAt(id) : nullptr;
}

// The one-in-N draw of the distance thinning: a small generator of its own,
// since the platform's is locked and this runs for every pair of players.
std::uint32_t ThinningRandom() {
  // Must never be zero: the shifts and xors would keep it zero, each draw would be 0, and the
  // thinning would let everything through.
  static std::uint64_t state = 0x9E3779B97F4A7C15ull;
  state ^= state >> 12;
  state ^= state << 25;
  state ^= state >> 27;
  // The shift by 33 keeps the upper 31 bits of the product.
  return static_cast<std::uint32_t>((state * 0x2545F4914F6CDD1Dull) >> 33);
}

// Recipients' addresses, fixed from a player's join to its leave; the kit's
// lookup takes its lock, once per send otherwise.
PlayerID gRelayAddress[kMaxPlayers];
// An entry of gRelayAddress means something only while its flag here is set.
bool gRelayAddressKnown[kMaxPlayers];

// Reused for every relay: built once per record, sent to each recipient.
BitStream& RelayStream() {
  // There is one shared stream, and asking for it again wipes it. A relay must therefore be sent
  // before the next one is begun, as BroadcastSync does.
  static BitStream bs;
  bs.Reset();
  return bs;
}

void PutVector(BitStream& bs, Vector3 v) {
  bs.PutFloat(v.x);
  bs.PutFloat(v.y);
  bs.PutFloat(v.z);
}

// A float counts as set unless it compares equal to zero (so -0.0 is unset
// and NaN set).
void PutOptionalFloat(BitStream& bs, float v) {
  const bool set = !(v == 0.0f);
  // The bit tells the receiver whether a float follows: 0.0 costs one bit, 1.5 costs 33.
  bs.PutBit(set);
  if (set) bs.PutFloat(v);
}

}  // namespace

Vector3 UnpackUnitVector(const std::uint8_t (&packed)[9]) {
  return {static_cast<float>(Unpack24(packed)) / kUnitScale, static_cast<float>(Unpack24(packed + 3)) / kUnitScale,
          static_cast<float>(Unpack24(packed + 6)) / kUnitScale};
}

void PackUnitVector(const Vector3& v, std::uint8_t (&packed)[9]) {
  const float c[3] = {v.x, v.y, v.z};
  for (int i = 0; i < 3; ++i) {
    // Only the low 24 bits are stored, lowest byte first, so -1 becomes FF FF FF and Unpack24
    // restores it. A component whose scaled value does not fit in signed 24 bits does not come
    // back.
    const auto n = static_cast<std::uint32_t>(SaturatingInt(static_cast<double>(c[i]) * kUnitScale));
    packed[i * 3] = static_cast<std::uint8_t>(n);
    packed[i * 3 + 1] = static_cast<std::uint8_t>(n >> 8);
    packed[i * 3 + 2] = static_cast<std::uint8_t>(n >> 16);
  }
}

PlayerID RelayAddress(RakServerInterface* peer, std::uint8_t id) {
  // The range test guards both arrays, which are indexed by id below.
  if (id >= kMaxPlayers) return UNASSIGNED_PLAYER_ID;
  // Looked up at the first relay to this id and then kept, so ForgetRelayAddresses must run before
  // a slot's new owner is relayed to.
  if (!gRelayAddressKnown[id]) {
    gRelayAddress[id] = peer->GetPlayerIDFromIndex(id);
    gRelayAddressKnown[id] = true;
  }
  return gRelayAddress[id];
}

// Drops the flags of all slots at once; the price is one fresh lookup for each player still
// connected.
void ForgetRelayAddresses() { std::memset(gRelayAddressKnown, 0, sizeof gRelayAddressKnown); }

std::uint8_t HealthArmourByte(std::uint8_t health, std::uint8_t armour) {
  // Health takes the high four bits and armour the low: health 100 and armour 50 give 15 and 7,
  // hence 0xF7.
  return static_cast<std::uint8_t>((Nibble(health) << 4) | Nibble(armour));
}

// ---- Game messages ----------------------------------------------------------

namespace {

// The sender's record when a game mode runs, else null.
Player* SyncSender(NetGame& core, const Packet* packet) {
  // The gate for the sync handlers. The stats and weapons updates do their own lookup and are
  // taken whatever the game state.
  if (core.GetGameState() != NETGAME_RUNNING) return nullptr;
  PlayerPool* pool = core.GetPlayerPool();
  const auto sender = static_cast<std::uint8_t>(packet->playerIndex & 0xFF);
  return pool && pool->GetSlotState(sender) ? pool->GetAt(sender) : nullptr;
}

}  // namespace

void NetGame::Packet_OnFootSync(Packet* packet, unsigned offset) {
  Player* player = SyncSender(*this, packet);
  OnFootSync record;
  if (!player || !ReadRecord(packet, offset, record)) return;
  // A surfVehicle of 0 passes, since it stands for no vehicle and the relay then leaves the offset
  // out.
  if (!Finite(record.position) || record.surfVehicle > kMaxVehicleId) return;
  player->StoreOnFootSync(record);
}

void NetGame::Packet_DriverSync(Packet* packet, unsigned offset) {
  Player* player = SyncSender(*this, packet);
  DriverSync record;
  if (!player || !ReadRecord(packet, offset, record)) return;
  // This id gets the sender kicked, while other ids out of range only lose the message, so it is
  // tested before the range. The return matters too: the player's record may be gone after the
  // kick.
  if (record.vehicle == kInvalidVehicleId) {
    KickPlayer(player->id);
    return;
  }
  // Vehicle 0 is refused, but trailer 0 is accepted as no trailer.
  if (!VehicleIdInRange(record.vehicle) || record.trailer > kMaxVehicleId || !Finite(record.position) ||
      !std::isfinite(record.vehicleHealth)) {
    return;
  }
  player->StoreDriverSync(record);
}

void NetGame::Packet_PassengerSync(Packet* packet, unsigned offset) {
  Player* player = SyncSender(*this, packet);
  PassengerSync record;
  if (!player || !ReadRecord(packet, offset, record)) return;
  if (record.vehicle == kInvalidVehicleId) {
    KickPlayer(player->id);
    return;
  }
  if (!VehicleIdInRange(record.vehicle) || !Finite(record.position)) return;
  player->StorePassengerSync(record);
}

void NetGame::Packet_AimSync(Packet* packet, unsigned offset) {
  Player* player = SyncSender(*this, packet);
  AimSync record;
  if (!player || !ReadRecord(packet, offset, record)) return;
  player->StoreAimSync(record);
}

void NetGame::Packet_SpectatorSync(Packet* packet, unsigned offset) {
  Player* player = SyncSender(*this, packet);
  SpectatorSync record;
  // The order of the tests matters: the position is uninitialised until ReadRecord has succeeded.
  if (!player || !ReadRecord(packet, offset, record) || !Finite(record.position)) return;
  player->StoreSpectatingSync(record);
}

void NetGame::Packet_TrailerSync(Packet* packet, unsigned offset) {
  Player* player = SyncSender(*this, packet);
  TrailerSync record;
  if (!player || !ReadRecord(packet, offset, record) || !Finite(record.position)) return;
  player->StoreTrailerSync(record);
}

void NetGame::Packet_StatsUpdate(Packet* packet, unsigned offset) {
  const auto sender = static_cast<std::uint8_t>(packet->playerIndex & 0xFF);
  if (!playerPool || !playerPool->GetSlotState(sender)) return;
  Player* player = playerPool->GetAt(sender);
  // An exact length is required, so the six bytes copied below, money at 0 and ammo at 4, are read
  // only from a message of the expected size.
  if (!player || packet->length != offset + 1 + kStatsUpdateBytes) return;
  const std::uint8_t* p = packet->data + offset + 1;
  std::int32_t money;
  std::uint16_t ammo;
  std::memcpy(&money, p, 4);
  std::memcpy(&ammo, p + 4, 2);
  playerPool->SetMoney(sender, money);
  playerPool->SetAmmo(sender, ammo);
  player->SetCurrentWeaponAmmo(ammo);
}

void NetGame::Packet_WeaponsUpdate(Packet* packet, unsigned offset) {
  const auto sender = static_cast<std::uint8_t>(packet->playerIndex & 0xFF);
  if (!playerPool || !playerPool->GetSlotState(sender)) return;
  Player* player = playerPool->GetAt(sender);
  // Also keeps the subtraction below from wrapping round, as the lengths are unsigned.
  if (!player || packet->length < offset + 1) return;
  const std::uint32_t bytes = packet->length - offset - 1;
  // Bytes left over after the last whole entry are ignored, and the count is kept below 256. It
  // never exceeds the entries present, so the loop stays inside the message.
  const unsigned count = (bytes / kWeaponEntryBytes) % 256;
  const std::uint8_t* p = packet->data + offset + 1;
  for (unsigned i = 0; i < count; ++i, p += kWeaponEntryBytes) {
    const std::uint8_t slot = p[0];
    // Skips this entry only, as `p` is advanced in the loop header. An entry is the slot, the
    // weapon, then two bytes of ammo; for a repeated slot the last one stands.
    if (slot >= kMaxWeaponSlots) continue;
    std::uint16_t ammo;
    std::memcpy(&ammo, p + 2, 2);
    player->weaponAmmo[slot] = ammo;
    player->weapon[slot] = p[1];
  }
}

// ---- Storing ----------------------------------------------------------------

void Player::StoreOnFootSync(const OnFootSync& record) {
  // UpdatePosition and CheckKeys can both end with this record released, so the handle is made
  // first and asked after each before another member is touched.
  const PlayerHandle self(*this);
  vehicle = 0;
  onFootSync = record;
  UpdatePosition(record.position.x, record.position.y, record.position.z);
  if (!self.Alive()) return;
  // BroadcastSync compares this with `state`, so 1 must equal kPlayerStateOnFoot, just as 2 and 3
  // below must match the driver and passenger states.
  pendingSyncKind = 1;
  facingAngle = record.angle;
  health = record.health;
  armour = record.armour;
  // The filtered weapon goes into the stored copy, which is the one relayed, so the other players
  // see the result and not what the client sent.
  onFootSync.weapon = FilterWeapon(onFootSync.weapon);
  const int slot = WeaponSlot(onFootSync.weapon);
  if (slot >= 0) {
    weapon[slot] = onFootSync.weapon;
  } else {
    // A weapon without a slot counts as none: slot 0 is emptied and the relay carries 0.
    weapon[0] = 0;
    onFootSync.weapon = 0;
  }
  CheckKeys(record.keys);
  if (!self.Alive()) return;
  // Comes last, because nothing of the record is read afterwards and no further Alive() test is
  // needed.
  SetState(kPlayerStateOnFoot);
}

void Player::StoreDriverSync(const DriverSync& record) {
  const PlayerHandle self(*this);
  vehicle = record.vehicle;
  driverSync = record;
  UpdatePosition(record.position.x, record.position.y, record.position.z);
  if (!self.Alive()) return;
  health = record.health;
  armour = record.armour;
  pendingSyncKind = 2;
  // Looked up only after UpdatePosition and used up before CheckKeys, so the pointer is not held
  // across either call.
  if (Vehicle* v = FindVehicle(record.vehicle)) {
    v->Update(id, MatrixOf(record.roll, record.direction, record.position), record.vehicleHealth, record.trailer);
  }
  driverSync.weapon = FilterWeapon(driverSync.weapon);
  CheckKeys(record.keys);
  if (!self.Alive()) return;
  SetState(kPlayerStateDriver);
}

void Player::StorePassengerSync(const PassengerSync& record) {
  const PlayerHandle self(*this);
  vehicle = record.vehicle;
  passengerSync = record;
  UpdatePosition(record.position.x, record.position.y, record.position.z);
  if (!self.Alive()) return;
  health = record.health;
  armour = record.armour;
  passengerSync.weapon = FilterWeapon(passengerSync.weapon);
  pendingSyncKind = 3;
  CheckKeys(record.keys);
  if (!self.Alive()) return;
  SetState(kPlayerStatePassenger);
}

void Player::StoreAimSync(const AimSync& record) {
  // A newer record overwrites one not yet relayed, so others get just the latest aim at the next
  // BroadcastSync.
  aimSync = record;
  aimPending = true;
}

void Player::StoreSpectatingSync(const SpectatorSync& record) {
  const PlayerHandle self(*this);
  spectatorSync = record;
  UpdatePosition(record.position.x, record.position.y, record.position.z);
  if (!self.Alive()) return;
  CheckKeys(record.keys);
  if (!self.Alive()) return;
  // Tells the others once, on entering the state, and must stand before SetState, after which the
  // test would fail. pendingSyncKind is left alone, since spectator records themselves are not
  // relayed.
  if (state != kPlayerStateSpectating) {
    if (NetGame* core = GetNetGame()) {
      BitStream bs;
      bs.PutInt8(id);
      core->SendRpcToOthers(id, RPC_PlayerSpectating, bs);
    }
  }
  SetState(kPlayerStateSpectating);
}

void Player::StoreTrailerSync(const TrailerSync& record) {
  // The trailer is the one named by the last stored driver record; while that is 0 the message is
  // dropped.
  if (driverSync.trailer == 0) return;
  trailerSync = record;
  trailerPending = true;
  if (Vehicle* v = FindVehicle(driverSync.trailer)) {
    // The health of 1000 and the trailer 0 are fixed here, not read from the trailer's record.
    v->Update(id, MatrixOf(record.roll, record.direction, record.position), 1000.0f, 0);
  }
}

// ---- Relay ------------------------------------------------------------------

void Player::BroadcastSync() {
  NetGame* core = GetNetGame();
  if (!core) return;
  // The main record goes out only if its kind fits the current state: a stored driver record is
  // held back once the state is something else. Unlike the aim and trailer flags, pendingSyncKind
  // is not cleared in this method.
  if (state == pendingSyncKind) {
    BitStream& bs = RelayStream();
    bool send = true;
    switch (state) {
      case kPlayerStateOnFoot: {
        const OnFootSync& r = onFootSync;
        bs.PutInt8(PACKET_ONFOOT_SYNC);
        bs.PutInt8(id);
        // Zero fields shrink to one bit, while a pressed direction takes 17. The receiver reads
        // the bits in this order, so the sequence of writes is part of the message format.
        bs.PutBit(r.leftRight != 0);
        if (r.leftRight != 0) bs.PutInt16(r.leftRight);
        bs.PutBit(r.upDown != 0);
        if (r.upDown != 0) bs.PutInt16(r.upDown);
        bs.PutInt16(r.keys);
        PutVector(bs, r.position);
        bs.PutFloat(r.angle);
        bs.PutInt8(HealthArmourByte(r.health, r.armour));
        bs.PutInt8(r.weapon);
        bs.PutInt8(r.specialAction);
        PutOptionalFloat(bs, r.velocity.x);
        PutOptionalFloat(bs, r.velocity.y);
        PutOptionalFloat(bs, r.velocity.z);
        bs.PutBit(r.surfVehicle != 0);
        if (r.surfVehicle != 0) {
          bs.PutInt16(r.surfVehicle);
          PutVector(bs, r.surfOffset);
        }
        break;
      }
      case kPlayerStateDriver: {
        const DriverSync& r = driverSync;
        bs.PutInt8(PACKET_DRIVER_SYNC);
        bs.PutInt8(id);
        bs.PutInt16(r.vehicle);
        bs.PutInt16(r.leftRight);
        bs.PutInt16(r.upDown);
        bs.PutInt16(r.keys);
        bs.PutBytes(r.roll, sizeof r.roll);
        bs.PutBytes(r.direction, sizeof r.direction);
        PutVector(bs, r.position);
        PutVector(bs, r.velocity);
        // Sent as whole points in 16 bits: 1000.0 goes out as 1000.
        bs.PutInt16(static_cast<std::uint16_t>(SaturatingInt(r.vehicleHealth)));
        bs.PutInt8(HealthArmourByte(r.health, r.armour));
        bs.PutInt8(r.weapon);
        bs.PutBit(r.flagA != 0);
        bs.PutBit(r.flagB != 0);
        // The tyre bits are present only under this setting, so a receiver that assumes otherwise
        // misreads the fields after them.
        if (core->world.tirePopping) {
          for (std::uint8_t tyre : r.tyres) bs.PutBit(tyre != 0);
        }
        bs.PutBit(r.valueA != 0);
        if (r.valueA != 0) bs.PutInt32(r.valueA);
        PutOptionalFloat(bs, r.valueB);
        bs.PutBit(r.trailer != 0);
        if (r.trailer != 0) bs.PutInt16(r.trailer);
        break;
      }
      case kPlayerStatePassenger: {
        // A copy, so that masking the keys leaves the stored record as the client sent it. The
        // mask clears bit 0x0004 and the upper byte: 0x0084 becomes 0x0080.
        PassengerSync r = passengerSync;
        // A passenger's camera shows the others no fire key.
        if (r.weapon == 43) r.keys &= 0x00FB;
        bs.PutInt8(PACKET_PASSENGER_SYNC);
        bs.PutInt8(id);
        bs.PutBytes(&r, sizeof r);
        break;
      }
      default:
        // Other states have no record to relay, and the stream, still empty, is not sent.
        send = false;
        break;
    }
    if (send) core->BroadcastDistanceSync(bs, HIGH_PRIORITY, UNRELIABLE, 0, id, false);
  }
  if (aimPending) {
    // Takes over the same stream, which is possible because the main record has already been sent.
    // Aim and trailer go to near players only, without thinning.
    BitStream& bs = RelayStream();
    bs.PutInt8(PACKET_AIM_SYNC);
    bs.PutInt8(id);
    bs.PutBytes(&aimSync, sizeof aimSync);
    core->BroadcastDistanceSync(bs, HIGH_PRIORITY, UNRELIABLE, 0, id, true);
    aimPending = false;
  }
  if (trailerPending) {
    BitStream& bs = RelayStream();
    bs.PutInt8(PACKET_TRAILER_SYNC);
    bs.PutInt8(id);
    bs.PutBytes(&trailerSync, sizeof trailerSync);
    core->BroadcastDistanceSync(bs, HIGH_PRIORITY, UNRELIABLE, 0, id, true);
    trailerPending = false;
  }
}

// The first row whose limit lies above the distance wins, so the rows must stay in ascending
// order. Limits are exclusive: 74.9 gives 0, 75.0 gives 1, and 2000 or more falls through to 75.
int NetGame::SyncSkipForDistance(float distance) {
  static constexpr struct {
    float below;
    int skip;
  } kTable[] = {{75.0f, 0},   {150.0f, 1},  {220.0f, 2},  {250.0f, 15},  {300.0f, 20},  {400.0f, 25},
                {500.0f, 30}, {750.0f, 35}, {1000.0f, 40}, {1500.0f, 45}, {2000.0f, 50}};
  for (const auto& row : kTable) {
    if (distance < row.below) return row.skip;
  }
  return 75;
}

void NetGame::BroadcastDistanceSync(const BitStream& stream, PacketPriority priority, PacketReliability reliability,
                                    std::uint8_t channel, std::uint8_t sender, bool nearOnly) {
  if (!playerPool || !rakServer) return;
  const std::uint8_t world = playerPool->GetVirtualWorld(sender);
  // One call for all recipients: the kit takes its lock once, not once per player.
  PlayerID targets[kMaxPlayers];
  std::size_t count = 0;
  for (int i = 0; i < kMaxPlayers; ++i) {
    const auto other = static_cast<std::uint8_t>(i);
    // Requires slot state 1 exactly, whereas BroadcastDistanceRPC accepts any state but 0.
    if (other == sender || playerPool->GetSlotState(other) != 1 || playerPool->GetVirtualWorld(other) != world) {
      continue;
    }
    const Player* p = playerPool->GetAt(other);
    if (!p) continue;
    float d = playerPool->GetDistance(sender, other);
    // A spectator watching the sender counts as standing beside him, so he gets the full rate and
    // passes the near test wherever his own position is.
    if (p->state == kPlayerStateSpectating && p->spectateTarget == sender) d = 0.0f;
    bool send;
    if (nearOnly) {
      send = d < kNearRelay;
    } else {
      const int n = SyncSkipForDistance(d);
      // 0 and 1 both send each time, 2 about every second time and 15 about one time in 15. The
      // test for 0 must come first, as it keeps the modulus from dividing by zero.
      send = n <= 0 || ThinningRandom() % static_cast<std::uint32_t>(n) == 0;
    }
    // Each id adds at most one entry, so `count` cannot pass the end of `targets`.
    if (send) targets[count++] = RelayAddress(rakServer.get(), other);
  }
  if (count > 0) rakServer->SendStreamTo(stream, priority, reliability, channel, targets, count);
}

void NetGame::BroadcastDistanceRPC(const char* rpcId, const BitStream& stream, PacketReliability reliability,
                                   std::uint8_t player, float radius) {
  if (!playerPool || !rakServer || !playerPool->GetAt(player)) return;
  const std::uint8_t world = playerPool->GetVirtualWorld(player);
  for (int i = 0; i < kMaxPlayers; ++i) {
    const auto other = static_cast<std::uint8_t>(i);
    if (other == player || !playerPool->GetSlotState(other) || !playerPool->GetAt(other) ||
        playerPool->GetVirtualWorld(other) != world) {
      continue;
    }
    // The radius is inclusive: at radius 50 a player exactly 50 away still gets the call.
    if (radius >= playerPool->GetDistance(player, other)) {
      rakServer->SendRpc(rpcId, stream, HIGH_PRIORITY, reliability, 0, rakServer->GetPlayerIDFromIndex(other), false,
                         false);
    }
  }
  // The player at the centre was skipped in the loop and gets the call here, after the others and
  // whatever the radius.
  rakServer->SendRpc(rpcId, stream, HIGH_PRIORITY, reliability, 0, rakServer->GetPlayerIDFromIndex(player), false,
                     false);
}

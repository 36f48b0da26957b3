/*
 * Keeps a fixed table of zone rectangles and turns show, hide and flash requests into messages for
 * one player or for the joined ones. A request builds its payload in a BitStream and passes it to
 * SendToPlayer or SendToAll, where the choice of recipients is made. No record is kept of who sees
 * a zone, so a player who joins later has to be sent it separately.
 */
#include "game/gangzonepool.h"

#include "game/messages.h"
#include "game/playerpool.h"

namespace {

BitStream IdOnly(std::uint16_t id) {
  BitStream bs;
  bs.PutInt16(id);
  return bs;
}

}  // namespace

GangZonePool::GangZonePool(RakServerInterface* peer, const PlayerPool* players) : peer_(peer), players_(players) {}

// Takes the lowest free slot, so a deleted id is handed out again: with 0, 1 and 2 in use,
// deleting 1 makes the next zone 1. Id 0 is a valid zone.
std::uint16_t GangZonePool::New(float minX, float minY, float maxX, float maxY) {
  for (int id = 0; id < MAX_GANG_ZONE_SLOTS; ++id) {
    if (used[id]) continue;
    rect[id][0] = minX;
    rect[id][1] = minY;
    rect[id][2] = maxX;
    rect[id][3] = maxY;
    used[id] = true;
    return static_cast<std::uint16_t>(id);
  }
  return kInvalidGangZone;
}

void GangZonePool::Delete(std::uint16_t id) {
  if (id < MAX_GANG_ZONE_SLOTS) used[id] = false;
  HideForAll(id);
}

void GangZonePool::WriteShow(std::uint16_t id, std::uint32_t color, BitStream& bs) const {
  bs.PutInt16(id);
  for (float v : rect[id]) bs.PutFloat(v);
  // Reverses the four colour bytes: 0x11223344 is written as 0x44332211.
  bs.PutInt32(__builtin_bswap32(color));
}

void GangZonePool::WriteFlash(std::uint16_t id, std::uint32_t color, BitStream& bs) {
  bs.PutInt16(id);
  bs.PutInt32(__builtin_bswap32(color));
}

void GangZonePool::SendToPlayer(std::uint8_t playerId, const char* rpcId, const BitStream& bs) const {
  if (peer_ == nullptr) return;
  peer_->SendRpc(rpcId, bs, HIGH_PRIORITY, RELIABLE, 0, peer_->GetPlayerIDFromIndex(playerId), false);
}

void GangZonePool::SendToAll(const char* rpcId, const BitStream& bs) const {
  if (players_ != nullptr) players_->SendRpcToJoined(peer_, rpcId, bs);
}

void GangZonePool::ShowForPlayer(std::uint8_t playerId, std::uint16_t id, std::uint32_t color) {
  // WriteShow reads rect[id], so an id past the table or a slot never filled must stop here. The
  // hide and flash messages carry only the id and do not touch the table.
  if (!GetSlotState(id)) return;
  BitStream bs;
  WriteShow(id, color, bs);
  SendToPlayer(playerId, RPC_ShowGangZone, bs);
}

void GangZonePool::ShowForAll(std::uint16_t id, std::uint32_t color) {
  if (!GetSlotState(id)) return;
  BitStream bs;
  WriteShow(id, color, bs);
  SendToAll(RPC_ShowGangZone, bs);
}

void GangZonePool::HideForPlayer(std::uint8_t playerId, std::uint16_t id) {
  SendToPlayer(playerId, RPC_HideGangZone, IdOnly(id));
}

void GangZonePool::HideForAll(std::uint16_t id) { SendToAll(RPC_HideGangZone, IdOnly(id)); }

void GangZonePool::FlashForPlayer(std::uint8_t playerId, std::uint16_t id, std::uint32_t color) {
  BitStream bs;
  WriteFlash(id, color, bs);
  SendToPlayer(playerId, RPC_FlashGangZone, bs);
}

void GangZonePool::FlashForAll(std::uint16_t id, std::uint32_t color) {
  BitStream bs;
  WriteFlash(id, color, bs);
  SendToAll(RPC_FlashGangZone, bs);
}

void GangZonePool::StopFlashForPlayer(std::uint8_t playerId, std::uint16_t id) {
  SendToPlayer(playerId, RPC_StopFlashGangZone, IdOnly(id));
}

void GangZonePool::StopFlashForAll(std::uint16_t id) { SendToAll(RPC_StopFlashGangZone, IdOnly(id)); }

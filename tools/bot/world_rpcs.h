// Bot side of the world's entities: decoders for the RPCs of the vehicle
// natives, objects and pickups (the vehicle list, worlds, respawns, health
// and plates come with the synchronisation decoders), and the client RPCs a
// player's client sends about vehicles, interiors, the map teleport, pickups
// and menus.
#pragma once

#include <cstdint>

#include "tools/bot/bot.h"

namespace vurk::bot {

// Adds the decoders to the bot's table.
void RegisterWorldDecoders();

void SendEnterVehicle(Bot& bot, std::uint16_t vehicle, std::uint8_t passenger);       // "ak"
void SendExitVehicle(Bot& bot, std::uint16_t vehicle);                                // "al"
void SendInteriorChange(Bot& bot, std::uint8_t interior);                             // "dk"
void SendVehicleEvent(Bot& bot, std::uint32_t type, std::uint32_t vehicle, std::uint32_t a,
                      std::uint32_t b);                                                // "ba"
void SendMapTeleport(Bot& bot, float x, float y, float z);                            // "dl"
void SendVehicleDestroyed(Bot& bot, std::uint16_t vehicle);                           // "dm"
void SendRelayByte(Bot& bot, std::uint8_t value);                                     // "dn"
void SendPickUpPickup(Bot& bot, std::int32_t pickup);                                 // "do"
void SendMenuRowSelected(Bot& bot, std::uint8_t row);                                 // "dx"
void SendMenuExited(Bot& bot);                                                        // "dy"

}  // namespace vurk::bot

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

void SendEnterVehicle(Bot& bot, std::uint16_t vehicle, std::uint8_t passenger);       // RPC_EnterVehicle
void SendExitVehicle(Bot& bot, std::uint16_t vehicle);                                // RPC_ExitVehicle
void SendInteriorChange(Bot& bot, std::uint8_t interior);                             // RPC_InteriorChange
void SendVehicleEvent(Bot& bot, std::uint32_t type, std::uint32_t vehicle, std::uint32_t a,
                      std::uint32_t b);                                                // RPC_VehicleEvent
void SendMapTeleport(Bot& bot, float x, float y, float z);                            // RPC_MapTeleport
void SendVehicleDestroyed(Bot& bot, std::uint16_t vehicle);                           // RPC_VehicleDestroyed
void SendRelayByte(Bot& bot, std::uint8_t value);                                     // RPC_RelayByte
void SendPickUpPickup(Bot& bot, std::int32_t pickup);                                 // RPC_PickupPickedUp
void SendMenuRowSelected(Bot& bot, std::uint8_t row);                                 // RPC_MenuRowSelected
void SendMenuExited(Bot& bot);                                                        // RPC_MenuExited

}  // namespace vurk::bot

// The anti-cheat component lives above the core and plugs in through this
// table, filled once by the server executable before the core exists. While
// it is unset the core behaves as if `anticheat` were off.
#pragma once

#include <cstdint>

class NetGame;

struct AntiCheatLink {
  void (*Start)(NetGame* core);            // end of construction
  void (*EndThread)();                     // first thing at destruction, without the server lock
  void (*Stop)(NetGame* core);             // after the peer has stopped
  void (*StartForPlayer)(std::uint8_t id); // instead of sending the world at join
  void (*Process)();                       // every pass, after the receive loop
};

void SetAntiCheatLink(const AntiCheatLink* link);  // the table must outlive the core
const AntiCheatLink* GetAntiCheatLink();

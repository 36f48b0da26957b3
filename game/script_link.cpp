// The script host's way into the core: slot states, the chat relays and the
// core's script objects.
#include "game/script_link.h"

#include "game/netgame.h"
#include "game/player.h"
#include "game/playerpool.h"
#include "script/core_link.h"

namespace {

// Gives null when the core, the pool or the player is missing or the slot state is 0, so the three
// chat relays below drop the call and report nothing back.
Player* ConnectedPlayer(std::uint8_t id) {
  NetGame* core = GetNetGame();
  PlayerPool* pool = core ? core->GetPlayerPool() : nullptr;
  return pool && pool->GetSlotState(id) ? pool->GetAt(id) : nullptr;
}

// Hands on the pool's own state value; a missing core or pool reads as 0, the value
// ConnectedPlayer takes for an empty slot.
int LinkSlotState(std::uint8_t id) {
  NetGame* core = GetNetGame();
  PlayerPool* pool = core ? core->GetPlayerPool() : nullptr;
  return pool ? pool->GetSlotState(id) : 0;
}

void LinkSendChat(std::uint8_t id, const char* text, std::uint8_t length) {
  if (Player* p = ConnectedPlayer(id)) p->SendChat(text, length);
}

void LinkSendPrivateMessage(std::uint8_t id, std::uint8_t to, const char* text, std::uint8_t length) {
  if (Player* p = ConnectedPlayer(id)) p->SendPrivateMessage(to, text, length);
}

void LinkSendTeamMessage(std::uint8_t id, const char* text, std::uint8_t length) {
  if (Player* p = ConnectedPlayer(id)) p->SendTeamMessage(text, length);
}

// Asks the core afresh on each call and keeps no pointer, so a game mode replaced in between is
// not reached through a stale one.
GameMode* LinkGameMode() {
  NetGame* core = GetNetGame();
  return core ? core->GetGameMode() : nullptr;
}

FilterScripts* LinkFilterScripts() {
  NetGame* core = GetNetGame();
  return core ? core->GetFilterScripts() : nullptr;
}

ScriptTimers* LinkScriptTimers() {
  NetGame* core = GetNetGame();
  return core ? core->GetScriptTimers() : nullptr;
}

// SetScriptCoreLink is given this table's address, so it needs static storage. Designated
// initialisers must follow the declaration order of ScriptCoreLink's members.
const ScriptCoreLink kScriptLink = {
    .GetPlayerSlotState = LinkSlotState,
    .SendChat = LinkSendChat,
    .SendPrivateMessage = LinkSendPrivateMessage,
    .SendTeamMessage = LinkSendTeamMessage,
    .GetGameMode = LinkGameMode,
    .GetFilterScripts = LinkFilterScripts,
    .GetScriptTimers = LinkScriptTimers,
};

}  // namespace

void InstallScriptLink() { SetScriptCoreLink(&kScriptLink); }
void RemoveScriptLink() { SetScriptCoreLink(nullptr); }

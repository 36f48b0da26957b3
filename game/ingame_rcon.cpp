// PACKET_RCON_COMMAND: the in-game login and the console lines of a logged-in
// administrator, whose log output is echoed back to him.
#include <optional>
#include <string>

#include "game/admin.h"
#include "game/netgame.h"
#include "game/playerpool.h"
#include "shell/console.h"
#include "shell/log.h"
#include "shell/login_guard.h"
#include "shell/process.h"
#include "shell/text.h"

void NetGame::Packet_InGameRcon(Packet* packet, unsigned offset) {
  if (!packet || !playerPool || packet->playerIndex >= kMaxPlayers) return;
  const auto id = static_cast<std::uint8_t>(packet->playerIndex);
  if (!playerPool->GetAt(id)) return;
  std::optional<std::string> text = ReadRconCommandText(packet->data, packet->length, offset);
  if (!text) return;
  // The password is compared as sent; what runs and reaches the log has its
  // control characters blanked, as a line end there would forge lines.
  const std::string sent = *text;
  BlankControlCharacters(text->data());
  const char* name = playerPool->GetPlayerName(id);
  if (!name) name = "";
  Console* console = GetConsole();
  constexpr std::uint32_t kWhite = 0xFFFFFFFFu;

  if (playerPool->IsAdmin(id)) {
    if (text->empty()) {
      SendMessageToPlayer(packet->playerId, kWhite, "%s", "You forgot the RCON command!");
      return;
    }
    LogMessage("RCON (In-Game): Player [%s] sent command: %s", name, MaskedRconCommand(*text).c_str());
    if (!console) return;
    InGameRconPlayer.store(id);
    console->Execute(text->c_str());
    InGameRconPlayer.store(kInvalidPlayerId);
    return;
  }

  const std::optional<std::string> password = LoginPassword(sent);
  if (!password) return;
  const std::uint32_t address = packet->playerId.binaryAddress;
  // A guessing address is answered as for a wrong password, without the compare.
  const bool blocked = IsLoginBlocked(address);
  const std::string expected = console ? console->GetStringVariable("rcon_password") : std::string();
  // An unset password opens nothing.
  if (!blocked && !expected.empty() && *password == expected) {
    playerPool->SetAdmin(id);
    LogMessage("RCON (In-Game): Player #%d (%s) has logged in.", id, name);
    SendMessageToPlayer(packet->playerId, kWhite, "%s", "SERVER: You are logged in as admin.");
    return;
  }
  LogMessage("RCON (In-Game): Player #%d (%s) failed login.", id, name);
  SendMessageToPlayer(packet->playerId, kWhite, "%s", "SERVER: Bad admin password. Repeated attempts will get you banned.");
  if (!blocked) RecordFailedLogin(address);
  if (playerPool->AddFailedRconLogin(id) >= static_cast<int>(kMaxFailedRconLogins)) {
    LogMessage("RCON (In-Game): Player #%d (%s) kicked after %u failed logins.", id, name, kMaxFailedRconLogins);
    KickPlayer(id);
  }
}

#include "shell/commands.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "shell/console.h"
#include "shell/links.h"
#include "shell/log.h"
#include "shell/process.h"

namespace {

std::uint8_t PlayerIdOf(const char* text) { return static_cast<std::uint8_t>(ConsoleAtoi(text) & 0xFF); }

bool Connected(const CoreLink* core, std::uint8_t id) {
  return core && core->IsPlayerConnected && core->IsPlayerConnected(id);
}

std::string NameOf(const CoreLink* core, std::uint8_t id) {
  return core->GetPlayerName ? core->GetPlayerName(id) : std::string();
}

std::string AddressOf(const CoreLink* core, std::uint8_t id) {
  return core->GetPlayerAddress ? core->GetPlayerAddress(id) : std::string();
}

// What a script logs while it loads or unloads is not echoed to an in-game
// administrator; the result line that follows is.
bool RunFilterScriptOp(bool (*op)(const char* name), const char* name) {
  const std::uint8_t admin = InGameRconPlayer.exchange(kNoPlayer);
  const bool ok = op && op(name);
  InGameRconPlayer.store(admin);
  return ok;
}

void CmdEcho(Console&, ConsoleLine& line) {
  const char* rest = line.Rest();
  LogMessage("%s", rest ? rest : "");
}

void CmdExec(Console& console, ConsoleLine& line) {
  const char* name = line.NextWord();
  if (!name) {
    LogMessage("Usage:");
    LogMessage("  exec <filename>");
    return;
  }
  ExecConfigFile(console, name);
}

void CmdCmdlist(Console&, ConsoleLine&) {
  LogMessage("Console Commands:");
  for (const ConsoleCommand& c : kConsoleCommands) {
    LogMessage("  %s%s", c.name, (c.flags & CVAR_FLAG_DEBUG) ? " (DEBUG)" : "");
  }
  LogMessage("%s", "");
}

void CmdVarlist(Console& console, ConsoleLine&) { console.PrintVariables(); }

void CmdExit(Console&, ConsoleLine&) { ExitRequested.store(1); }

void CmdKick(Console&, ConsoleLine& line) {
  const char* rest = line.Rest();
  const CoreLink* core = GetCoreLink();
  if (!rest || !core) return;
  const std::uint8_t id = PlayerIdOf(rest);
  if (!Connected(core, id)) return;
  LogMessage("%s <#%d - %s> has been kicked.", NameOf(core, id).c_str(), id, AddressOf(core, id).c_str());
  if (core->KickPlayer) core->KickPlayer(id);
}

void CmdBan(Console&, ConsoleLine& line) {
  const char* word = line.NextWord();
  const CoreLink* core = GetCoreLink();
  if (!word || !core) return;
  const std::uint8_t id = PlayerIdOf(word);
  if (!Connected(core, id)) return;
  const std::string name = NameOf(core, id);
  const std::string address = AddressOf(core, id);
  LogMessage("%s <#%d - %s> has been banned.", name.c_str(), id, address.c_str());
  if (core->AddBan) core->AddBan(name.c_str(), address.c_str(), "CONSOLE BAN");
  if (core->KickPlayer) core->KickPlayer(id);
}

void CmdGmx(Console&, ConsoleLine&) {
  const CoreLink* core = GetCoreLink();
  if (!core || !core->GetNextScriptFile || !core->SetNextScriptFile) return;
  const std::string next = core->GetNextScriptFile();
  if (!next.empty() && core->SetNextScriptFile(next.c_str())) GameModeChangePending.store(1);
}

void CmdChangemode(Console&, ConsoleLine& line) {
  const char* rest = line.Rest();
  const CoreLink* core = GetCoreLink();
  if (!rest || !core || !core->SetNextScriptFile) return;
  if (core->SetNextScriptFile(rest)) GameModeChangePending.store(1);
}

void CmdSay(Console&, ConsoleLine& line) {
  const char* rest = line.Rest();
  const CoreLink* core = GetCoreLink();
  if (!rest || !core || !core->SendMessageToAll) return;
  char text[512];
  std::snprintf(text, sizeof text, "* Admin: %s", rest);
  core->SendMessageToAll(0x2587CEAAu, text);
}

void CmdReloadbans(Console&, ConsoleLine&) {
  const CoreLink* core = GetCoreLink();
  if (core && core->LoadBanList) core->LoadBanList();
}

void CmdReloadlog(Console&, ConsoleLine&) { LoadLogFile(); }

void CmdPlayers(Console&, ConsoleLine&) {
  const CoreLink* core = GetCoreLink();
  if (!core || !core->CountConnectedPeers || core->CountConnectedPeers() == 0) return;
  LogMessage("ID\tName\tPing\tIP");
  for (int id = 0; id < 200; ++id) {
    const auto pid = static_cast<std::uint8_t>(id);
    if (!Connected(core, pid)) continue;
    const int ping = core->GetPlayerPing ? core->GetPlayerPing(pid) : -1;
    LogMessage("%d\t%s\t%d\t%s", id, NameOf(core, pid).c_str(), ping, AddressOf(core, pid).c_str());
  }
}

void CmdBanip(Console&, ConsoleLine& line) {
  const char* mask = line.NextWord();
  const CoreLink* core = GetCoreLink();
  if (!mask || !core || !IsValidIpMask(mask)) return;
  LogMessage("IP %s has been banned.", mask);
  if (core->AddBan) core->AddBan("NONE", mask, "IP BAN");
}

void CmdUnbanip(Console&, ConsoleLine& line) {
  const char* mask = line.NextWord();
  const CoreLink* core = GetCoreLink();
  if (!mask || !core || !IsValidIpMask(mask)) return;
  if (core->RemoveBan) core->RemoveBan(mask);
}

void CmdGravity(Console&, ConsoleLine& line) {
  const char* word = line.NextWord();
  const CoreLink* core = GetCoreLink();
  if (word && core && core->SetGravity) core->SetGravity(std::strtof(word, nullptr));
}

void CmdWeather(Console&, ConsoleLine& line) {
  const char* word = line.NextWord();
  const CoreLink* core = GetCoreLink();
  if (word && core && core->SetWeather) core->SetWeather(static_cast<std::uint8_t>(ConsoleAtoi(word) & 0xFF));
}

void CmdLoadfs(Console&, ConsoleLine& line) {
  const char* name = line.Rest();
  const CoreLink* core = GetCoreLink();
  if (!name || !core) return;
  const bool loaded = RunFilterScriptOp(core->LoadFilterScript, name);
  LogMessage(loaded ? "  Filterscript '%s.amx' loaded." : "  Filter script '%s.amx' load failed.", name);
}

void CmdUnloadfs(Console&, ConsoleLine& line) {
  const char* name = line.Rest();
  const CoreLink* core = GetCoreLink();
  if (!name || !core) return;
  const bool unloaded = RunFilterScriptOp(core->UnloadFilterScript, name);
  LogMessage(unloaded ? "  Filterscript '%s.amx' unloaded." : "  Filter script '%s.amx' unload failed.", name);
}

// Its result lines are worded apart from those of `loadfs` and `unloadfs`.
void CmdReloadfs(Console&, ConsoleLine& line) {
  const char* name = line.Rest();
  const CoreLink* core = GetCoreLink();
  if (!name || !core) return;
  const bool unloaded = RunFilterScriptOp(core->UnloadFilterScript, name);
  LogMessage(unloaded ? "  Filter script '%s.amx' unloaded." : "  Filter script '%s.amx' unload failed.", name);
  const bool loaded = RunFilterScriptOp(core->LoadFilterScript, name);
  LogMessage(loaded ? "  Filterscript '%s.amx' loaded." : "  Filter script '%s.amx' load failed'.", name);
}

}  // namespace

const ConsoleCommand kConsoleCommands[kConsoleCommandCount] = {
    {"echo", 0, CmdEcho},           {"exec", 0, CmdExec},
    {"cmdlist", 0, CmdCmdlist},     {"varlist", 0, CmdVarlist},
    {"exit", 0, CmdExit},           {"kick", 0, CmdKick},
    {"ban", 0, CmdBan},             {"gmx", 0, CmdGmx},
    {"changemode", 0, CmdChangemode}, {"say", 0, CmdSay},
    {"reloadbans", 0, CmdReloadbans}, {"reloadlog", 0, CmdReloadlog},
    {"players", 0, CmdPlayers},     {"banip", 0, CmdBanip},
    {"unbanip", 0, CmdUnbanip},     {"gravity", 0, CmdGravity},
    {"weather", 0, CmdWeather},     {"loadfs", 0, CmdLoadfs},
    {"unloadfs", 0, CmdUnloadfs},   {"reloadfs", 0, CmdReloadfs},
};

const ConsoleCommand* FindConsoleCommand(const char* word) {
  for (const ConsoleCommand& c : kConsoleCommands) {
    if (strcasecmp(word, c.name) == 0) return &c;
  }
  return nullptr;
}

bool IsValidIpMask(const char* text) {
  // Anything but digits, dots and '*' could carry a second ban-file line or a
  // word the file reader splits differently.
  if (std::strlen(text) > 15) return false;
  int parts = 0;
  const char* p = text;
  for (;;) {
    const std::size_t n = std::strcspn(p, ".");
    const std::string part(p, n);
    if (part != "*") {
      if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string::npos) return false;
      if (std::atoi(part.c_str()) > 255) return false;
    }
    ++parts;
    if (p[n] == '\0') break;
    p += n + 1;
  }
  return parts == 4;
}

void ExecConfigFile(Console& console, const char* name) {
  const std::string path = std::string(name) + ".cfg";
  std::FILE* file = std::fopen(path.c_str(), "r");
  if (!file) {
    LogMessage("Unable to exec file '%s'.", path.c_str());
    return;
  }
  char line[1024];  // a longer line arrives in 1023-character pieces
  while (std::fgets(line, sizeof line, file)) {
    std::size_t n = std::strlen(line);
    if (n > 0 && line[n - 1] == '\n') line[--n] = '\0';
    if (n > 0 && line[n - 1] == '\r') line[--n] = '\0';
    if (n == 0) continue;
    // A '#' in the very last position does not start a comment.
    for (std::size_t i = 0; i + 1 < n; ++i) {
      if ((line[i] == '/' && line[i + 1] == '/') || line[i] == '#') {
        line[i] = '\0';
        n = i;
        break;
      }
    }
    if (n < 3) continue;
    if (line[0] == '/' || line[1] == '/') continue;
    const std::size_t wordLength = std::strcspn(line, " ");
    if (wordLength > 127) continue;
    const std::string word(line, wordLength);
    if (console.FindVariable(word.c_str())) console.Execute(line);
  }
  std::fclose(file);
}

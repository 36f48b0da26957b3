/*
 * Carries out console commands and runs configuration files. The table maps each name to a
 * handler, which takes its arguments from what is left of the line and reaches the game through
 * the function pointers of the core link; where a pointer is null, the handler does nothing or
 * leaves that step out. Stopping and changing the mode only set shared flags. ConfigReader feeds
 * bytes to ExecConfigFile, which gathers them into lines, and RunConfigLine strips comments and
 * gives the console just the lines that start with a known variable.
 */
#include "shell/commands.h"

#include <fcntl.h>
#include <poll.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "shell/console.h"
#include "shell/links.h"
#include "shell/log.h"
#include "shell/process.h"

namespace {

// Keeps the low byte of the number, so "-1" gives 255. The result is always a valid byte but not
// always a player: callers ask Connected before they act on it.
std::uint8_t PlayerIdOf(const char* text) { return static_cast<std::uint8_t>(ConsoleAtoi(text) & 0xFF); }

// Also false for a null core, so after a true answer NameOf and AddressOf may use the pointer
// without a test of their own.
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
  // The exchange silences the echo and remembers the administrator in one step; the store below
  // must follow the operation on every path, or later replies would no longer reach that player.
  const std::uint8_t admin = InGameRconPlayer.exchange(kInvalidPlayerId);
  const bool ok = op && op(name);
  InGameRconPlayer.store(admin);
  return ok;
}

void CmdEcho(Console&, ConsoleLine& line) {
  // The command word is already taken off the line, so this is what follows it; null when nothing
  // does.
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
  // Both are copied before the kick, because the log line and the ban entry need them while the
  // player is still connected.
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
  // The change is flagged only once the core has accepted the file; an empty name or a refused one
  // leaves the running mode alone.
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
  // The prefix takes 9 of the 511 usable characters, so at most 502 characters of the text are
  // sent; the rest is cut off.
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
  for (int id = 0; id < kMaxPlayers; ++id) {
    const auto pid = static_cast<std::uint8_t>(id);
    if (!Connected(core, pid)) continue;
    // A ping of -1 stands for a core that offers no ping function.
    const int ping = core->GetPlayerPing ? core->GetPlayerPing(pid) : -1;
    LogMessage("%d\t%s\t%d\t%s", id, NameOf(core, pid).c_str(), ping, AddressOf(core, pid).c_str());
  }
}

void CmdBanip(Console&, ConsoleLine& line) {
  const char* mask = line.NextWord();
  const CoreLink* core = GetCoreLink();
  // The mask is checked before it is logged or stored, so a malformed one ends here without a
  // message.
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
  // The name points into the line's own buffer, so it stays valid for both steps. A failed unload
  // does not stop the load: a script that was not running is simply loaded.
  const bool unloaded = RunFilterScriptOp(core->UnloadFilterScript, name);
  LogMessage(unloaded ? "  Filter script '%s.amx' unloaded." : "  Filter script '%s.amx' unload failed.", name);
  const bool loaded = RunFilterScriptOp(core->LoadFilterScript, name);
  LogMessage(loaded ? "  Filterscript '%s.amx' loaded." : "  Filter script '%s.amx' load failed'.", name);
}

}  // namespace

// Rows are searched and listed in this order. The number of rows must equal kConsoleCommandCount:
// with fewer, the remaining rows would have a null name, which FindConsoleCommand would pass to
// strcasecmp.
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
  // word the file reader splits differently. A plain loop: a reload of the ban
  // file tests every line.
  if (std::strlen(text) > 15) return false;
  // Each turn takes one part and the character after it. "192.168.*.*" reaches its end with four
  // parts and passes; "1.2.3" ends with three, and "1.2.3." fails on a last part without digits.
  int parts = 0;
  for (const char* p = text;; ++p) {
    if (*p == '*') {
      ++p;
    } else {
      int value = 0;
      int digits = 0;
      for (; *p >= '0' && *p <= '9'; ++p) {
        // Stopping at the fourth digit keeps value at 999 or below, so the sum cannot overflow.
        if (++digits > 3) return false;
        value = value * 10 + (*p - '0');
      }
      if (digits == 0 || value > 255) return false;
    }
    ++parts;
    if (*p == '\0') break;
    // A '*' has to be a whole part: in "1*" or "*5" the character after the part is not a dot.
    if (*p != '.') return false;
  }
  return parts == 4;
}

namespace {

constexpr std::size_t kMaxConfigLine = 1023;
// A file that never ends (a device, a pipe that keeps writing) must not hold
// start-up forever.
constexpr std::size_t kMaxConfigBytes = std::size_t{16} << 20;
constexpr unsigned kMaxConfigLines = 1000000;

// Hands out a configuration file byte by byte. A pipe or FIFO is waited on in
// short polls, so a stop request ends the wait.
class ConfigReader {
 public:
  explicit ConfigReader(int fd) : fd_(fd) {}

  // The next byte, or -1 at the end, on a read error, on a stop request or
  // past the size bound (then TooLarge()).
  int Next() {
    // Both counters start at 0, so the first call fills the buffer too.
    if (pos_ == length_ && !Fill()) return -1;
    // Through unsigned char a byte of 0xFF comes out as 255 and cannot be taken for the -1 that
    // marks the end.
    return static_cast<unsigned char>(buffer_[pos_++]);
  }
  bool TooLarge() const { return tooLarge_; }

 private:
  bool Fill() {
    for (;;) {
      // Tested again on each round, so a stop request is noticed after one poll of 100 ms at the
      // latest, even when no data ever comes.
      if (tooLarge_ || ExitRequested.load() != 0) return false;
      pollfd ready{fd_, POLLIN, 0};
      const int polled = poll(&ready, 1, 100);
      if (polled < 0 && errno != EINTR) return false;
      if (polled <= 0) continue;
      // One byte beyond the bound tells a file of exactly the bound from a larger one.
      const std::size_t want = std::min(sizeof buffer_, kMaxConfigBytes + 1 - total_);
      const ssize_t n = read(fd_, buffer_, want);
      if (n == 0) return false;
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return false;
      }
      total_ += static_cast<std::size_t>(n);
      length_ = static_cast<std::size_t>(n);
      pos_ = 0;
      // Because of the limit on `want`, the total can pass the bound by one byte at most, and
      // taking that byte off again hands out exactly 16 MiB. When it arrived alone, nothing is
      // left to hand out and the read ends at once.
      if (total_ > kMaxConfigBytes) {
        tooLarge_ = true;
        --length_;
        if (length_ == 0) return false;
      }
      return true;
    }
  }

  // Borrowed: ExecConfigFile opens the descriptor and closes it after the last read.
  int fd_;
  char buffer_[4096];
  std::size_t length_ = 0;
  std::size_t pos_ = 0;
  std::size_t total_ = 0;
  bool tooLarge_ = false;
};

// One line of a configuration file, its newline removed; `length` counts every
// byte of it, `text` holds at most one byte more than a line may keep.
void RunConfigLine(Console& console, const std::string& path, unsigned number, std::string& text,
                   std::size_t length) {
  // Equal lengths mean that no byte was dropped, so the last one kept really ends the line. This
  // is why text has room for 1024 bytes: 1023 characters and a carriage return shrink back to 1023
  // and count as a full line, not as one too long.
  if (length == text.size() && !text.empty() && text.back() == '\r') {
    text.pop_back();
    --length;
  }
  if (length > kMaxConfigLine) {
    LogMessage("Line %u of '%s' is longer than %zu characters; the rest of it is ignored.", number, path.c_str(),
               kMaxConfigLine);
    // Needed before the copy below, as line has room for 1023 characters and the closing zero.
    text.resize(kMaxConfigLine);
  }
  char line[kMaxConfigLine + 1];
  std::memcpy(line, text.data(), text.size());
  line[text.size()] = '\0';
  // Measured anew, since a zero byte within the file's line ends it here.
  std::size_t n = std::strlen(line);
  if (n == 0) return;
  // A '#' in the very last position does not start a comment.
  for (std::size_t i = 0; i + 1 < n; ++i) {
    // Either mark cuts the line where it stands, also in the middle of a value: "port 7777 # x"
    // becomes "port 7777 " with n at 10.
    if ((line[i] == '/' && line[i + 1] == '/') || line[i] == '#') {
      line[i] = '\0';
      n = i;
      break;
    }
  }
  if (n < 3) return;
  if (line[0] == '/' || line[1] == '/') return;
  const std::size_t wordLength = std::strcspn(line, " ");
  if (wordLength > 127) return;
  const std::string word(line, wordLength);
  // Only variables are looked up, so a line such as "exec other" is dropped unless a variable has
  // that name. A line that begins with a blank yields an empty word and is dropped as well.
  if (console.FindVariable(word.c_str())) console.Execute(line);
}

}  // namespace

void ExecConfigFile(Console& console, const char* name) {
  const std::string path = std::string(name) + ".cfg";
  // Non-blocking, so that opening a FIFO nobody writes does not hang.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    LogMessage("Unable to exec file '%s'.", path.c_str());
    return;
  }
  ConfigReader reader(fd);
  std::string text;
  text.reserve(kMaxConfigLine + 1);
  std::size_t length = 0;
  unsigned number = 0;  // lines begun so far
  bool inLine = false;
  bool tooLarge = false;
  for (;;) {
    const int c = reader.Next();
    if (c < 0) {
      tooLarge = reader.TooLarge();
      // A line cut short by a stop or by the bound is not run.
      if (inLine && !tooLarge && ExitRequested.load() == 0) RunConfigLine(console, path, number, text, length);
      break;
    }
    if (!inLine) {
      // Tested when a byte would begin another line, so a file of exactly a million lines ends
      // normally and is not reported as too large.
      if (number == kMaxConfigLines) {
        tooLarge = true;
        break;
      }
      ++number;
      inLine = true;
      text.clear();
      length = 0;
    }
    if (c == '\n') {
      RunConfigLine(console, path, number, text, length);
      inLine = false;
      continue;
    }
    // Bytes past the 1024th are counted but not stored, which bounds the memory that a line
    // without an end can take.
    if (text.size() <= kMaxConfigLine) text.push_back(static_cast<char>(c));
    ++length;
  }
  if (tooLarge) {
    // When the bound fell inside a line, that line was begun and counted but not run, so it is
    // taken off the number.
    LogMessage("'%s' is too large: only its first %u lines were read (at most 16 MiB and %u lines are).",
               path.c_str(), inLine ? number - 1 : number, kMaxConfigLines);
  }
  close(fd);
}

/*
 * Lets tests run shell code without a real server: a fake core answers through the process-wide
 * core link, and a console with extra test variables becomes the process-wide console.
 * Constructors publish these globals and destructors withdraw them, so only one fake and one
 * environment can be in use at a time. Requests that change something are written as text to the
 * fake's call list, and configurable results come from its fields; logged lines gather in the
 * environment.
 */
#include "tests/shell/shell_env.h"

#include <stdlib.h>

#include <cstdio>

#include "shell/log.h"

namespace {

// The link's functions capture nothing, so they reach the current fake through this pointer;
// Record and the functions that read the fake's state need a live FakeCore.
FakeCore* gFake = nullptr;

std::string Address(std::uint8_t id) { return "10.0.0." + std::to_string(id); }
std::string Name(std::uint8_t id) { return id == 0 ? "Alice" : "Player" + std::to_string(id); }
void Record(const std::string& call) { gFake->calls.push_back(call); }

CoreLink MakeLink() {
  CoreLink l{};
  l.IsPlayerConnected = [](std::uint8_t id) { return gFake->connected.count(id) != 0; };
  l.GetPlayerName = [](std::uint8_t id) { return Name(id); };
  // Identifies one stay in a slot: joins 1 and id 3 give 1 * 256 + 3 = 259, and raising joins to 2
  // gives 515. As joins starts at 1, a connected slot 0 gives 256, distinct from the 0 of an empty
  // slot.
  l.GetPlayerConnection = [](std::uint8_t id) -> std::uint64_t {
    return gFake->connected.count(id) != 0 ? gFake->joins << 8 | id : 0;
  };
  l.GetPlayerAddress = [](std::uint8_t id) { return Address(id); };
  l.GetPlayerPing = [](std::uint8_t id) { return id == 0 ? 42 : -1; };
  l.CountConnectedPeers = [] { return static_cast<unsigned>(gFake->connected.size()); };
  l.KickPlayer = [](std::uint8_t id) { Record("kick " + std::to_string(id)); };
  l.AddBan = [](const char* n, const char* a, const char* r) {
    Record(std::string("ban ") + n + " " + a + " " + r);
  };
  l.RemoveBan = [](const char* m) { Record(std::string("unban ") + m); };
  l.LoadBanList = [] { Record("loadbans"); };
  l.RequestBanListReload = [] { Record("loadbans request"); };
  l.GetNextScriptFile = [] { return gFake->nextScript; };
  l.SetNextScriptFile = [](const char* n) {
    Record(std::string("next ") + n);
    return gFake->setNextOk;
  };
  l.SendMessageToAll = [](std::uint32_t c, const char* t) {
    char colour[16];
    std::snprintf(colour, sizeof colour, "%08X", static_cast<unsigned>(c));
    Record(std::string("all ") + colour + " " + t);
  };
  l.SendMessageToPlayer = [](std::uint8_t id, std::uint32_t c, const char* t) {
    char colour[16];
    std::snprintf(colour, sizeof colour, "%08X", static_cast<unsigned>(c));
    Record("to " + std::to_string(id) + " " + colour + " " + t);
  };
  l.SetGravity = [](float g) {
    char text[32];
    std::snprintf(text, sizeof text, "gravity %g", static_cast<double>(g));
    Record(text);
  };
  l.SetWeather = [](std::uint8_t w) { Record("weather " + std::to_string(w)); };
  l.UpdateInstagib = [] { Record("instagib"); };
  l.SetServerPassword = [](const char* p) { Record(p ? std::string("password ") + p : "password none"); };
  l.LoadFilterScript = [](const char* n) {
    // Sampled inside the call, so a test sees the value in force during the load and not the one
    // left afterwards.
    gFake->adminDuringFs.push_back(InGameRconPlayer.load());
    Record(std::string("loadfs ") + n);
    return gFake->loadOk;
  };
  l.UnloadFilterScript = [](const char* n) {
    gFake->adminDuringFs.push_back(InGameRconPlayer.load());
    Record(std::string("unloadfs ") + n);
    return gFake->unloadOk;
  };
  l.FilterScriptsOnRconCommand = [](const char* line) {
    Record(std::string("fs-rcon ") + line);
    return gFake->filterScriptsResult;
  };
  l.HasGameMode = [] { return gFake->hasGameMode; };
  l.GameModeOnRconCommand = [](const char* line) {
    Record(std::string("gm-rcon ") + line);
    return gFake->gameModeResult;
  };
  return l;
}

void Collect(void* context, const char* line) { static_cast<ShellEnv*>(context)->lines.emplace_back(line); }

}  // namespace

ScratchDir::ScratchDir(bool enter) {
  // mkdtemp fills in the X's in place, so the pattern must be a writable array.
  char pattern[] = "/tmp/vurk-shell-XXXXXX";
  if (!mkdtemp(pattern)) std::abort();
  path_ = pattern;
  if (enter) {
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(path_);
  }
}

ScratchDir::~ScratchDir() {
  // Leaves the directory before deleting it, or the process would keep a working directory that no
  // longer exists.
  if (!previous_.empty()) std::filesystem::current_path(previous_);
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

FakeCore::FakeCore() : link_(MakeLink()) {
  gFake = this;
  SetCoreLink(&link_);
}

FakeCore::~FakeCore() {
  // The link is a member of this object, so it is withdrawn before its storage goes.
  SetCoreLink(nullptr);
  gFake = nullptr;
}

ShellEnv::ShellEnv(bool started) {
  SetLogSink(Collect, this);
  SetConsole(&console_);
  RegisterServerVariables(console_, cells_);
  console_.AddVariable("testfloat", CVAR_TYPE_FLOAT, 0, &testFloat_, nullptr);
  console_.AddVariable("testint", CVAR_TYPE_INT, 0, &testInt_, nullptr);
  console_.AddStringVariable("secretdebug", CVAR_FLAG_DEBUG, "hidden", nullptr);
  // The password is set first, as the placeholder check would otherwise meet the default one.
  if (started) {
    console_.Execute("rcon_password unit-test");
    console_.RefuseRconPlaceholder();
    FinishServerVariables(console_);
  }
  // Drops what registration and start-up logged, so tests see just their own lines.
  lines.clear();
}

ShellEnv::~ShellEnv() {
  SetConsole(nullptr);
  SetLogSink(nullptr, nullptr);
  // These flags outlive the environment; one left set would reach into the next test.
  ExitRequested.store(0);
  GameModeChangePending.store(0);
  InGameRconPlayer.store(kInvalidPlayerId);
  LogReopenRequested.store(false);
  BanReloadRequested.store(false);
}

std::string ShellEnv::Value(const std::string& name) const {
  const auto info = console_.FindVariable(name.c_str());
  if (!info) return "<none>";
  switch (info->type) {
    case CVAR_TYPE_INT:
      return std::to_string(console_.GetIntVariable(name.c_str()));
    case CVAR_TYPE_BOOL:
      return std::to_string(console_.GetBoolVariable(name.c_str()));
    case CVAR_TYPE_STRING:
      return console_.GetStringVariable(name.c_str());
    case CVAR_TYPE_FLOAT:
      // A float's value is not read; the fixed text below stands for it.
      break;
  }
  return "<float>";
}

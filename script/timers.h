// Script timers: one store for the whole server, holding every script's
// timers by id (1, 2, 3, ... over the whole run, never reused).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "amx/amx.h"

class ScriptTimers {
 public:
  ScriptTimers();
  ~ScriptTimers();
  ScriptTimers(const ScriptTimers&) = delete;
  ScriptTimers& operator=(const ScriptTimers&) = delete;

  std::uint32_t New(const char* function, std::int32_t interval, bool repeating, AMX* owner);
  // SetTimerEx: `params` are the native's parameter cells (function, interval,
  // repeating, format, arguments...); the arguments the format describes are
  // captured now. Returns 0 when the format does not fit the arguments passed.
  std::uint32_t NewEx(const char* function, std::int32_t interval, bool repeating, const cell* params,
                      AMX* owner);
  void Kill(std::uint32_t id);
  void Delete(std::uint32_t id);
  void DeleteForScript(AMX* owner);
  // The per-tick pass with the whole milliseconds since the previous one.
  void Process(std::int32_t elapsedMs);

  std::size_t Count() const { return timers_.size(); }
  bool Exists(std::uint32_t id) const { return timers_.count(id) != 0; }

 private:
  // One captured argument: a value, or an array/string copied at creation and
  // placed on the owner's heap only while the timer's function runs.
  struct Capture {
    bool block = false;
    cell value = 0;
    std::vector<cell> cells;
  };
  struct Timer {
    std::string function;
    std::int32_t interval = 0;
    std::int32_t remaining = 0;
    bool repeating = false;
    bool killed = false;
    AMX* owner = nullptr;
    std::vector<Capture> params;  // in push order: the script's last argument first
  };
  std::uint32_t NewWith(const char* function, std::int32_t interval, bool repeating, AMX* owner,
                        std::vector<Capture> params);
  void Fire(std::uint32_t id);

  std::map<std::uint32_t, std::unique_ptr<Timer>> timers_;
  std::uint32_t lastId_ = 0;
};

#include "script/timers.h"

#include <algorithm>
#include <cstring>

#include "script/calls.h"
#include "script/core_link.h"
#include "script/loader.h"

namespace {

constexpr std::size_t kMaxCaptured = 256;

bool HaveGameMode() {
  const ScriptCoreLink* link = GetScriptCoreLink();
  return link && link->GetGameMode && link->GetGameMode() != nullptr;
}

// The value a by-reference argument refers to; 0 when it names no cell.
cell ValueAt(AMX* amx, cell address) {
  const cell* p = ScriptCellAddress(amx, address, 1);
  return p ? *p : 0;
}

// The name field holds 254 characters.
std::string FunctionName(const char* function) {
  return function ? std::string(function, strnlen(function, 254)) : std::string();
}

}  // namespace

ScriptTimers::ScriptTimers() = default;
ScriptTimers::~ScriptTimers() = default;

std::uint32_t ScriptTimers::New(const char* function, std::int32_t interval, bool repeating, AMX* owner) {
  return NewWith(function, interval, repeating, owner, {});
}

std::uint32_t ScriptTimers::NewWith(const char* function, std::int32_t interval, bool repeating, AMX* owner,
                                    std::vector<Capture> params) {
  auto t = std::make_unique<Timer>();
  t->function = FunctionName(function);
  t->interval = interval;
  t->remaining = interval;
  t->repeating = repeating;
  t->owner = owner;
  t->params = std::move(params);
  const std::uint32_t id = ++lastId_;
  timers_[id] = std::move(t);
  return id;
}

std::uint32_t ScriptTimers::NewEx(const char* function, std::int32_t interval, bool repeating, const cell* params,
                                  AMX* owner) {
  const int argCount = static_cast<int>(static_cast<ucell>(params[0]) / 4);
  char format[kMaxCaptured + 1] = "";
  if (argCount >= 4) GetScriptString(owner, params[4], format, sizeof format);
  // Only the format letters that have an argument count; the captured cells
  // keep the order of the pushes (the script's last argument first).
  int letters = static_cast<int>(std::strlen(format));
  letters = std::max(0, std::min(letters, argCount - 4));
  std::vector<Capture> captured;
  for (int k = letters - 1; k >= 0; --k) {
    const cell address = params[5 + k];
    Capture c;
    switch (format[k]) {
      case 'a': {
        if (5 + k + 1 > argCount) return 0;  // no size argument
        const cell size = ValueAt(owner, params[5 + k + 1]);
        if (size < 0) return 0;
        const cell* src = size > 0 ? ScriptCellAddress(owner, address, static_cast<std::size_t>(size)) : nullptr;
        if (size > 0 && !src) return 0;
        c.block = true;
        c.cells.assign(src, src + size);
        break;
      }
      case 's': {
        cell* src = ScriptCellAddress(owner, address, 1);
        int len = 0;
        if (src) amx_StrLen(src, &len);
        std::vector<char> text(static_cast<std::size_t>(len) + 1, '\0');
        if (len > 0) amx_GetString(text.data(), src, 0, text.size());
        const std::size_t n = std::strlen(text.data());
        c.block = true;
        // An empty string travels as the one-character text of code 1.
        if (n == 0) c.cells.push_back(1);
        for (std::size_t j = 0; j < n; ++j) c.cells.push_back(static_cast<cell>(static_cast<signed char>(text[j])));
        c.cells.push_back(0);
        break;
      }
      default:
        c.value = ValueAt(owner, address);
        break;
    }
    captured.push_back(std::move(c));
  }
  return NewWith(function, interval, repeating, owner, std::move(captured));
}

void ScriptTimers::Kill(std::uint32_t id) {
  auto it = timers_.find(id);
  if (it == timers_.end()) return;
  it->second->remaining = 0;
  it->second->killed = true;
  it->second->repeating = false;
}

void ScriptTimers::Delete(std::uint32_t id) { timers_.erase(id); }

void ScriptTimers::DeleteForScript(AMX* owner) {
  for (auto it = timers_.begin(); it != timers_.end();) {
    if (it->second->owner == owner) {
      it = timers_.erase(it);
    } else {
      ++it;
    }
  }
}

void ScriptTimers::Process(std::int32_t elapsedMs) {
  // Timers made by the functions this pass calls wait for the next pass, so a
  // timer that keeps making timers cannot hold the pass for ever.
  const std::uint32_t lastAtStart = lastId_;
  auto it = timers_.begin();
  while (it != timers_.end() && it->first <= lastAtStart) {
    const std::uint32_t id = it->first;
    Timer& t = *it->second;
    const long long left = static_cast<long long>(t.remaining) - elapsedMs;
    t.remaining = static_cast<std::int32_t>(std::max<long long>(left, INT32_MIN));
    if (t.remaining > 0) {
      ++it;
      continue;
    }
    if (!t.killed && t.owner && HaveGameMode()) Fire(id);
    // The call may have killed, deleted or unloaded anything: look again.
    auto cur = timers_.find(id);
    if (cur != timers_.end()) {
      if (cur->second->repeating) {
        cur->second->remaining = cur->second->interval;
      } else {
        timers_.erase(cur);
      }
    }
    it = timers_.upper_bound(id);
  }
}

void ScriptTimers::Fire(std::uint32_t id) {
  Timer* t = timers_.at(id).get();
  AMX* amx = t->owner;
  ScriptCall guard(amx);
  int index = 0;
  if (amx_FindPublic(amx, t->function.c_str(), &index) != AMX_ERR_NONE) return;
  // Arrays and strings go onto the heap only for this call. When one does not
  // fit, the call is skipped rather than made with the arguments shifted.
  std::vector<cell> addresses(t->params.size(), 0);
  cell first = -1;
  for (std::size_t i = 0; i < t->params.size(); ++i) {
    const Capture& c = t->params[i];
    if (!c.block) continue;
    cell address = 0;
    cell* phys = nullptr;
    if (amx_Allot(amx, static_cast<int>(c.cells.size()), &address, &phys) != AMX_ERR_NONE || !phys) {
      if (first >= 0) amx_Release(amx, first);
      return;
    }
    if (!c.cells.empty()) std::memcpy(phys, c.cells.data(), c.cells.size() * sizeof(cell));
    if (first < 0) first = address;
    addresses[i] = address;
  }
  for (std::size_t i = 0; i < t->params.size(); ++i) {
    if (amx_Push(amx, t->params[i].block ? addresses[i] : t->params[i].value) != AMX_ERR_NONE) {
      if (first >= 0) amx_Release(amx, first);
      return;
    }
  }
  cell ignored = 0;
  amx_Exec(amx, &ignored, index);
  // What the function changed in its copies stays for the next call.
  auto again = timers_.find(id);
  if (again != timers_.end() && again->second.get() == t) {
    for (std::size_t i = 0; i < t->params.size(); ++i) {
      Capture& c = t->params[i];
      if (!c.block || c.cells.empty()) continue;
      const cell* now = ScriptCellAddress(amx, addresses[i], c.cells.size());
      if (now) std::copy(now, now + c.cells.size(), c.cells.begin());
    }
  }
  if (first >= 0) amx_Release(amx, first);
}

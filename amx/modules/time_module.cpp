/* Time module. Scripts read the clock but never set it: the setters accept
 * their arguments and change nothing, because a server running with
 * privileges must not hand its system clock to scripts. */
#include <chrono>
#include <ctime>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "amx/amx.h"
#include "amx/modules/module_natives.h"
#include "amx/modules/script_memory.h"

namespace vurk::amxmod {
namespace {

using Clock = std::chrono::steady_clock;

// Taken from the steady clock when the program's statics are initialised, so adjusting the system
// time does not move the tick count.
const Clock::time_point start_up = Clock::now();

/* The interval a script asked for with settimer, kept per instance. */
struct Timer {
  cell milliseconds = 0;
  bool singleshot = false;
};

// Guards every access to `timers`, since instances running on different threads share the one map.
std::mutex timers_lock;
std::unordered_map<const AMX *, Timer> timers;

/* Stores `value` through the reference argument i, when the caller passed it. */
bool put_ref(AMX *amx, const cell *params, uint32_t i, cell value) {
  // An argument the caller left out counts as success, so scripts may pass fewer references. Only
  // a bad address fails, and references stored before it keep their new values.
  if (i > arg_count(params)) return true;
  cell *p = cells_at(amx, params[i], 1);
  if (p == nullptr) return false;
  *p = value;
  return true;
}

bool local_now(std::time_t &now, std::tm &tm) {
  now = std::time(nullptr);
  // localtime_r fills the caller's own structure, where localtime would share one static buffer
  // between threads.
  return localtime_r(&now, &tm) != nullptr;
}

cell n_gettime(AMX *amx, const cell *params) {
  std::time_t now;
  std::tm tm{};
  local_now(now, tm);
  if (!put_ref(amx, params, 1, tm.tm_hour) || !put_ref(amx, params, 2, tm.tm_min) ||
      !put_ref(amx, params, 3, tm.tm_sec))
    return fail(amx);
  // The clock value is cut to its low 32 bits to fit a cell.
  return static_cast<cell>(static_cast<uint32_t>(now));
}

cell n_getdate(AMX *amx, const cell *params) {
  std::time_t now;
  std::tm tm{};
  local_now(now, tm);
  // The C structure counts years from 1900 and both months and days of the year from 0. On 1
  // February, tm_mon 1 becomes 2 and tm_yday 31 is returned as 32.
  if (!put_ref(amx, params, 1, tm.tm_year + 1900) || !put_ref(amx, params, 2, tm.tm_mon + 1) ||
      !put_ref(amx, params, 3, tm.tm_mday))
    return fail(amx);
  return tm.tm_yday + 1;
}

cell n_settime(AMX *, const cell *) { return 0; }
cell n_setdate(AMX *, const cell *) { return 0; }

/* Wall-clock milliseconds since start-up, in 31 bits. */
cell n_tickcount(AMX *amx, const cell *params) {
  if (!put_ref(amx, params, 1, 1000)) return fail(amx);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_up);
  // The mask keeps the result from being negative. After 2147483647 ms, nearly 25 days, the count
  // starts again at 0.
  return static_cast<cell>(static_cast<uint64_t>(ms.count()) & 0x7FFFFFFFu);
}

cell n_delay(AMX *, const cell *params) {
  const cell ms = arg(params, 1);
  if (ms <= 0) return 0;
  // The deadline is fixed once, so waking early just sleeps for the remainder. The calling thread
  // is blocked throughout.
  const auto until = Clock::now() + std::chrono::milliseconds(ms);
  while (Clock::now() < until) std::this_thread::sleep_until(until);
  return 0;
}

cell n_settimer(AMX *amx, const cell *params) {
  const cell ms = arg(params, 1);
  std::lock_guard<std::mutex> g(timers_lock);
  // An interval of zero or less removes the entry, and n_gettimer then reports that no timer is
  // set.
  if (ms <= 0)
    timers.erase(amx);
  else
    timers[amx] = Timer{ms, arg(params, 2) != 0};
  return 0;
}

cell n_gettimer(AMX *amx, const cell *params) {
  Timer t;
  bool set = false;
  {
    // The entry is copied under the lock and script memory is written after releasing it. Without
    // an entry the references receive 0 and false, and the return value tells the two cases apart.
    std::lock_guard<std::mutex> g(timers_lock);
    auto it = timers.find(amx);
    if (it != timers.end()) {
      t = it->second;
      set = true;
    }
  }
  if (!put_ref(amx, params, 1, t.milliseconds) || !put_ref(amx, params, 2, t.singleshot))
    return fail(amx);
  return set;
}

}  // namespace

const AMX_NATIVE_INFO time_natives[] = {
    {"gettime", n_gettime},   {"settime", n_settime},     {"getdate", n_getdate},
    {"setdate", n_setdate},   {"tickcount", n_tickcount}, {"delay", n_delay},
    {"settimer", n_settimer}, {"gettimer", n_gettimer},   {nullptr, nullptr},
};

}  // namespace vurk::amxmod

extern "C" {

int AMXAPI amx_TimeInit(AMX *amx) {
  if (amx == nullptr) return AMX_ERR_PARAMS;
  return amx_Register(amx, vurk::amxmod::time_natives, -1);
}

int AMXAPI amx_TimeCleanup(AMX *amx) {
  std::lock_guard<std::mutex> g(vurk::amxmod::timers_lock);
  // Entries are keyed by the instance's address, so one left behind would be inherited by a later
  // instance created at the same address.
  vurk::amxmod::timers.erase(amx);
  return AMX_ERR_NONE;
}
}

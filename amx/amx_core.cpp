/* The core module: argument access, characters, random numbers, min/max/clamp
 * and the property list that every instance in the process shares. */
#include <chrono>
#include <list>
#include <mutex>
#include <string>

#include "amx/amx.h"
#include "amx/amx_internal.h"

namespace {

cell arg(const cell *params, int k) { return k <= params[0] / 4 ? params[k] : 0; }
int nargs(const cell *params) { return params[0] / int(sizeof(cell)); }

/* A native called with fewer arguments than it reads fails instead of reading
 * cells that are not its own. */
bool need(AMX *amx, const cell *params, int n) {
  if (nargs(params) >= n) return true;
  amx_RaiseError(amx, AMX_ERR_NATIVE);
  return false;
}

/* Reads a script string of at most `max` characters; false for a bad address or
 * a longer string. */
bool read_string(AMX *amx, cell addr, std::string &out, int max) {
  cell *p;
  int len;
  out.clear();
  if (amx_GetAddr(amx, addr, &p) != AMX_ERR_NONE) return false;
  amx_StrLen(p, &len);
  if (len > max) return false;
  out.resize(size_t(len) + 1);
  amx_GetString(out.data(), p, 0, size_t(len) + 1);
  out.resize(size_t(len));
  return true;
}

cell *cell_at(AMX *amx, cell addr) {
  cell *p;
  return amx_GetAddr(amx, addr, &p) == AMX_ERR_NONE ? p : nullptr;
}

cell AMX_NATIVE_CALL n_heapspace(AMX *amx, const cell *) { return amx->stk - amx->hea; }

cell AMX_NATIVE_CALL n_funcidx(AMX *amx, const cell *params) {
  if (!need(amx, params, 1)) return 0;
  cell *p;
  int len;
  if (amx_GetAddr(amx, params[1], &p) != AMX_ERR_NONE) return -1;
  amx_StrLen(p, &len);
  if (len >= 64) {
    amx_RaiseError(amx, AMX_ERR_NATIVE);
    return 0;
  }
  char name[64];
  amx_GetString(name, p, 0, sizeof name);
  int index;
  if (amx_FindPublic(amx, name, &index) != AMX_ERR_NONE) return -1;
  return index;
}

/* The calling script function's frame: FRM is not moved by a native call. */
cell AMX_NATIVE_CALL n_numargs(AMX *amx, const cell *) {
  cell *count = cell_at(amx, amx->frm + 8);
  return count != nullptr ? *count / cell(sizeof(cell)) : 0;
}

cell *argument_cell(AMX *amx, cell argno, cell index) {
  cell *ref = cell_at(amx, cell(ucell(amx->frm) + 12 + ucell(argno) * 4));
  if (ref == nullptr) return nullptr;
  return cell_at(amx, cell(ucell(*ref) + ucell(index) * 4));
}

cell AMX_NATIVE_CALL n_getarg(AMX *amx, const cell *params) {
  if (!need(amx, params, 1)) return 0;
  cell *p = argument_cell(amx, params[1], arg(params, 2));
  return p != nullptr ? *p : 0;
}

cell AMX_NATIVE_CALL n_setarg(AMX *amx, const cell *params) {
  if (!need(amx, params, 3)) return 0;
  cell *p = argument_cell(amx, params[1], params[2]);
  if (p == nullptr) return 0;
  *p = params[3];
  return 1;
}

cell lower(cell c) { return vurk::amx::fold_lower(c); }

cell AMX_NATIVE_CALL n_swapchars(AMX *amx, const cell *params) {
  if (!need(amx, params, 1)) return 0;
  ucell c = ucell(params[1]);
  return cell((c >> 24) | ((c >> 8) & 0xFF00) | ((c << 8) & 0xFF0000) | (c << 24));
}

std::mutex g_random_mutex;
bool g_random_seeded = false;
uint32_t g_random_state = 0;

cell AMX_NATIVE_CALL n_random(AMX *amx, const cell *params) {
  if (!need(amx, params, 1)) return 0;
  uint64_t t;
  {
    std::lock_guard<std::mutex> lock(g_random_mutex);
    if (!g_random_seeded) {
      g_random_state = uint32_t(std::chrono::system_clock::now().time_since_epoch().count());
      g_random_seeded = true;
    }
    t = uint64_t(g_random_state) * 1103515245u + 12345u;
    g_random_state = uint32_t(t);
  }
  ucell r = ucell(t >> 16) & 0x7FFFFFFF;
  if (params[1] != 0) r %= ucell(params[1]);
  return cell(r);
}

cell AMX_NATIVE_CALL n_min(AMX *amx, const cell *params) {
  if (!need(amx, params, 2)) return 0;
  return params[1] < params[2] ? params[1] : params[2];
}

cell AMX_NATIVE_CALL n_max(AMX *amx, const cell *params) {
  if (!need(amx, params, 2)) return 0;
  return params[1] > params[2] ? params[1] : params[2];
}

cell AMX_NATIVE_CALL n_clamp(AMX *amx, const cell *params) {
  if (!need(amx, params, 1)) return 0;
  cell v = params[1];
  cell lo = nargs(params) >= 2 ? params[2] : INT32_MIN;
  cell hi = nargs(params) >= 3 ? params[3] : INT32_MAX;
  if (lo > hi) {
    amx_RaiseError(amx, AMX_ERR_NATIVE);
    return 0;
  }
  return v < lo ? lo : (v > hi ? hi : v);
}

/* ---- properties: one list for the whole process ------------------------------- */

struct Property {
  cell id;
  std::string name;
  cell value;
};

std::mutex g_prop_mutex;
std::list<Property> g_props;

constexpr int kPropNameMax = 1023;

/* Names compare without case, folded as tolower folds. */
bool same_name(const std::string &a, const std::string &b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

/* What the property natives look a record up by: id and name, or id and value
 * when the name is empty. */
struct PropertyKey {
  cell id = 0;
  std::string name;
  cell value = INT32_MIN;
};

std::list<Property>::iterator find_property(const PropertyKey &key) {
  for (auto it = g_props.begin(); it != g_props.end(); ++it) {
    if (it->id != key.id) continue;
    if (key.name.empty() ? it->value == key.value : same_name(it->name, key.name)) return it;
  }
  return g_props.end();
}

/* Reads the key arguments, with the declared defaults for those left out, and
 * runs `op` on the record they name (the list's end when none) under the lock. */
template <class Op>
cell with_property(AMX *amx, const cell *params, Op op) {
  PropertyKey key;
  key.id = arg(params, 1);
  if (nargs(params) >= 3) key.value = params[3];
  if (nargs(params) >= 2 && !read_string(amx, params[2], key.name, kPropNameMax)) {
    amx_RaiseError(amx, AMX_ERR_NATIVE);
    return 0;
  }
  std::lock_guard<std::mutex> lock(g_prop_mutex);
  return op(find_property(key), key);
}

/* By value, the record's name goes back packed into the string argument. */
cell AMX_NATIVE_CALL n_getproperty(AMX *amx, const cell *params) {
  return with_property(amx, params, [&](auto it, const PropertyKey &key) -> cell {
    if (it == g_props.end()) return 0;
    cell *dest = key.name.empty() && nargs(params) >= 4 ? cell_at(amx, params[4]) : nullptr;
    if (dest != nullptr) amx_SetString(dest, it->name.c_str(), 1, 0, UNLIMITED);
    return it->value;
  });
}

/* Without a name the record takes its name from the string argument. Gives the
 * value it replaced, 0 for a new record. */
cell AMX_NATIVE_CALL n_setproperty(AMX *amx, const cell *params) {
  return with_property(amx, params, [&](auto it, const PropertyKey &key) -> cell {
    std::string stored = key.name;
    if (key.name.empty() && nargs(params) >= 4 &&
        !read_string(amx, params[4], stored, kPropNameMax)) {
      amx_RaiseError(amx, AMX_ERR_NATIVE);
      return 0;
    }
    if (it == g_props.end()) {
      g_props.push_back(Property{key.id, stored, key.value});
      return 0;
    }
    cell old = it->value;
    it->name = stored;
    it->value = key.value;
    return old;
  });
}

cell AMX_NATIVE_CALL n_deleteproperty(AMX *amx, const cell *params) {
  return with_property(amx, params, [](auto it, const PropertyKey &) -> cell {
    if (it == g_props.end()) return 0;
    cell old = it->value;
    g_props.erase(it);
    return old;
  });
}

cell AMX_NATIVE_CALL n_existproperty(AMX *amx, const cell *params) {
  return with_property(amx, params,
                       [](auto it, const PropertyKey &) -> cell { return it != g_props.end(); });
}

const AMX_NATIVE_INFO core_natives[] = {
    {"numargs", n_numargs},
    {"getarg", n_getarg},
    {"setarg", n_setarg},
    {"heapspace", n_heapspace},
    {"funcidx", n_funcidx},
    {"tolower", vurk::amx::core_tolower},
    {"toupper", vurk::amx::core_toupper},
    {"swapchars", n_swapchars},
    {"random", n_random},
    {"min", n_min},
    {"max", n_max},
    {"clamp", n_clamp},
    {"getproperty", n_getproperty},
    {"setproperty", n_setproperty},
    {"deleteproperty", n_deleteproperty},
    {"existproperty", n_existproperty},
    {nullptr, nullptr},
};

}  // namespace

/* Outside the table's namespace: the machine compares a bound native with these. */
cell AMX_NATIVE_CALL vurk::amx::core_tolower(AMX *amx, const cell *params) {
  if (!need(amx, params, 1)) return 0;
  return fold_lower(params[1]);
}

cell AMX_NATIVE_CALL vurk::amx::core_toupper(AMX *amx, const cell *params) {
  if (!need(amx, params, 1)) return 0;
  return fold_upper(params[1]);
}

extern "C" int AMXAPI amx_CoreInit(AMX *amx) { return amx_Register(amx, core_natives, -1); }

/* Discards the properties of every instance: the store is shared, and so is its
 * end. */
extern "C" int AMXAPI amx_CoreCleanup(AMX *) {
  std::lock_guard<std::mutex> lock(g_prop_mutex);
  g_props.clear();
  return AMX_ERR_NONE;
}

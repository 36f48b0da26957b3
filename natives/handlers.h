// One handler per native, n_<name>; each area file defines its own.
#pragma once

#include "amx/amx.h"
#include "natives/native_list.h"

#define VURK_DECLARE_NATIVE(name, count) cell AMX_NATIVE_CALL n_##name(AMX* amx, const cell* params);
VURK_NATIVE_LIST(VURK_DECLARE_NATIVE)
#undef VURK_DECLARE_NATIVE

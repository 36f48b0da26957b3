/* The native tables of the float, string, file and time modules, ended by a
 * null entry. The modules' init functions register them; tests call their
 * entries directly. */
#ifndef VURK_AMX_MODULES_MODULE_NATIVES_H
#define VURK_AMX_MODULES_MODULE_NATIVES_H

#include "amx/amx.h"

namespace vurk::amxmod {

extern const AMX_NATIVE_INFO float_natives[];
extern const AMX_NATIVE_INFO string_natives[];
extern const AMX_NATIVE_INFO file_natives[];
extern const AMX_NATIVE_INFO time_natives[];

}  // namespace vurk::amxmod

#endif

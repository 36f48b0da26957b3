// The one float-to-integer conversion: a value from a client or a script may
// be NaN, infinite or beyond the 32-bit range, which a plain cast leaves
// undefined.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

// NaN gives 0, values beyond the 32-bit range the nearest limit, the rest
// truncated toward zero.
inline std::int32_t SaturatingInt(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
  if (v <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

/* Float module: IEEE single-precision values stored bit for bit in cells. */
#include <locale.h>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "amx/amx.h"
#include "amx/modules/module_natives.h"
#include "amx/modules/script_memory.h"

namespace vurk::amxmod {

namespace {

/* NaN gives 0, values beyond the cell range the nearest limit. */
cell float_to_cell_saturating(double v) {
  // Must come first: NaN fails both comparisons below and would reach the cast, which is undefined
  // for it. The limits are exact in double.
  if (std::isnan(v)) return 0;
  if (v >= 2147483647.0) return std::numeric_limits<cell>::max();
  if (v <= -2147483648.0) return std::numeric_limits<cell>::min();
  return static_cast<cell>(v);
}

// Copies the bits instead of converting the value: cell 0x3F800000 is 1.0, whereas a cast would
// give 1065353216.0.
float as_float(cell c) {
  float f;
  std::memcpy(&f, &c, sizeof f);
  return f;
}

cell as_cell(float f) {
  cell c;
  std::memcpy(&c, &f, sizeof c);
  return c;
}

// The fallback is a float, not a cell, so defaults can be written as ordinary numbers.
float farg(const cell *params, uint32_t i, float fallback = 0.0f) {
  return i <= arg_count(params) ? as_float(params[i]) : fallback;
}

// Here the integer value is converted. Beyond 24 bits it is rounded: 16777217 becomes 16777216.0.
cell n_float(AMX *, const cell *params) { return as_cell(static_cast<float>(arg(params, 1))); }

/* Decimal text to float as the C library's atof reads it, in the "C" locale
 * whatever locale the host process runs in. */
cell n_strfloat(AMX *amx, const cell *params) {
  Text t;
  if (!read_text(amx, arg(params, 1), t)) return fail(amx);
  // Cell 0 is also the bit pattern of 0.0, so empty text and text of 60 or more characters read as
  // zero without an error.
  if (t.empty() || t.size() >= 60) return 0;
  std::string s;
  // Plain narrowing could turn a foreign character into a digit: 0x131 would become 0x31, '1'. As
  // 0x7F it ends the number instead.
  for (ucell c : t.chars) s.push_back(c > 0x7F ? '\x7F' : static_cast<char>(c));
  // Created on first use, shared by all instances and kept for the life of the process.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
  if (c_locale == locale_t{}) return 0;
  // Reading stops at the first character that does not fit, so "3.5abc" gives 3.5 and text without
  // a number gives 0.
  return as_cell(static_cast<float>(strtod_l(s.c_str(), nullptr, c_locale)));
}

cell n_floatmul(AMX *, const cell *params) { return as_cell(farg(params, 1) * farg(params, 2)); }
// A zero divisor raises no error; the script gets infinity or NaN.
cell n_floatdiv(AMX *, const cell *params) { return as_cell(farg(params, 1) / farg(params, 2)); }
cell n_floatadd(AMX *, const cell *params) { return as_cell(farg(params, 1) + farg(params, 2)); }
cell n_floatsub(AMX *, const cell *params) { return as_cell(farg(params, 1) - farg(params, 2)); }

cell n_floatfract(AMX *, const cell *params) {
  const float v = farg(params, 1);
  // Measured from the floor, so negative input gives a positive part: -1.25 - (-2) = 0.75.
  return as_cell(v - std::floor(v));
}

cell n_floatround(AMX *, const cell *params) {
  // Widened to double for the + 0.5 below. In single precision 0.49999997 + 0.5 would round to 1.0
  // and the result would be 1 instead of 0.
  const double v = farg(params, 1);
  double r;
  switch (arg(params, 2)) {
    case 1: r = std::floor(v); break;
    case 2: r = std::ceil(v); break;
    case 3: r = std::trunc(v); break;
    // 2.5 gives 3 and -2.5 gives -2. A missing or unknown method also ends up here.
    default: r = std::floor(v + 0.5); break;  // also "unbiased": halves go up
  }
  return float_to_cell_saturating(r);
}

cell n_floatcmp(AMX *, const cell *params) {
  const float a = farg(params, 1), b = farg(params, 2);
  if (a == b) return 0;
  // A NaN on either side fails both comparisons and gives -1.
  return a > b ? 1 : -1;
}

cell n_floatsqroot(AMX *, const cell *params) { return as_cell(std::sqrt(farg(params, 1))); }

cell n_floatpower(AMX *, const cell *params) {
  return as_cell(static_cast<float>(
      std::pow(static_cast<double>(farg(params, 1)), static_cast<double>(farg(params, 2)))));
}

cell n_floatlog(AMX *amx, const cell *params) {
  const float value = farg(params, 1);
  const float base = farg(params, 2, 10.0f);
  // Logarithms exist only for positive numbers, so this raises a domain error rather than
  // returning infinity or NaN.
  if (value <= 0.0f || base <= 0.0f) return fail(amx, AMX_ERR_DOMAIN);
  if (base == 10.0f) return as_cell(static_cast<float>(std::log10(static_cast<double>(value))));
  return as_cell(static_cast<float>(std::log(static_cast<double>(value)) /
                                    std::log(static_cast<double>(base))));
}

// Mode 1 takes degrees and mode 2 grads, so 90 and 100 respectively both become pi/2. A mode the
// script leaves out reads as 0, meaning radians.
double to_radians(float v, cell mode) {
  switch (mode) {
    case 1: return v * (M_PI / 180.0);
    case 2: return v * (M_PI / 200.0);
    default: return v;
  }
}

cell n_floatsin(AMX *, const cell *params) {
  return as_cell(static_cast<float>(std::sin(to_radians(farg(params, 1), arg(params, 2)))));
}
cell n_floatcos(AMX *, const cell *params) {
  return as_cell(static_cast<float>(std::cos(to_radians(farg(params, 1), arg(params, 2)))));
}
cell n_floattan(AMX *, const cell *params) {
  return as_cell(static_cast<float>(std::tan(to_radians(farg(params, 1), arg(params, 2)))));
}

cell n_floatabs(AMX *, const cell *params) { return as_cell(std::fabs(farg(params, 1))); }

}  // namespace

const AMX_NATIVE_INFO float_natives[] = {
    {"float", n_float},           {"strfloat", n_strfloat},
    {"floatstr", n_strfloat},  // the name before the rename
    {"floatmul", n_floatmul},     {"floatdiv", n_floatdiv},
    {"floatadd", n_floatadd},     {"floatsub", n_floatsub},
    {"floatfract", n_floatfract}, {"floatround", n_floatround},
    {"floatcmp", n_floatcmp},     {"floatsqroot", n_floatsqroot},
    {"floatpower", n_floatpower}, {"floatlog", n_floatlog},
    {"floatsin", n_floatsin},     {"floatcos", n_floatcos},
    {"floattan", n_floattan},     {"floatabs", n_floatabs},
    {nullptr, nullptr},
};

}  // namespace vurk::amxmod

extern "C" {

int AMXAPI amx_FloatInit(AMX *amx) {
  if (amx == nullptr) return AMX_ERR_PARAMS;
  return amx_Register(amx, vurk::amxmod::float_natives, -1);
}

// No state is kept per instance, so there is nothing to release.
int AMXAPI amx_FloatCleanup(AMX *) { return AMX_ERR_NONE; }
}

/* Test-only hooks of the machine. Not part of the public interface: hosts never
 * need them, fuzz targets and tests use them to stop scripts that never end.
 */
#ifndef VURK_AMX_AMX_TESTING_H
#define VURK_AMX_AMX_TESTING_H

#include "amx/amx.h"

#ifdef __cplusplus
extern "C" {
#endif

/* What amx_Exec returns when the instance has used up its budget. */
#define AMX_ERR_BUDGET AMX_ERR_GENERAL

/* Sets how many more branches (backward jumps, calls, returns, switches and
 * computed jumps) the instance may take, counted over all later amx_Exec calls
 * on it, nested ones included. When the count is used up, the running amx_Exec
 * ends with AMX_ERR_BUDGET like any other run-time error. A negative count
 * removes the limit (the default). AMX_ERR_INIT for an uninitialised record. */
int amx_TestSetBudget(AMX *amx, long long branches);

/* The branches still left, or -1 when there is no limit (or no instance). */
long long amx_TestGetBudget(AMX *amx);

#ifdef __cplusplus
}
#endif

#endif

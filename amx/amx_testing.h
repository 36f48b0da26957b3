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

/* Whether later amx_Init calls in this process run common instruction groups
 * through one handler each, and a call together with the PROC it lands on (the
 * default, on), or every instruction by its own handler: the reference the grouped
 * form is tested against, at the same code addresses. */
void amx_TestSetGrouping(int on);

#ifdef __cplusplus
}
#endif

#endif

/* oslayer processes, environment and time: child processes and waiting,
 * the exec family and the process environment, clocks and calendar.
 *
 * A process is known to the language side by its Win32 process handle
 * carried as a host integer.  Tests and other native code include this
 * header after unixsupport.h to call the primitives.
 */
#ifndef VORN_OSLAYER_PROCENV_H
#define VORN_OSLAYER_PROCENV_H

#include "unixsupport.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------ */
/* Child processes                                                     */
/* ------------------------------------------------------------------ */

/* Bits of the wait flags, by constructor position. */
#define VORN_WNOHANG   1
#define VORN_WUNTRACED 2

VORN_OSLAYER_API value vorn_unix_create_process_native(value cmd, value cmdline, value env,
                                                       value fd1, value fd2, value fd3);
VORN_OSLAYER_API value vorn_unix_create_process(value *argv, int argn);
VORN_OSLAYER_API value vorn_unix_terminate_process(value v_pid);
VORN_OSLAYER_API value vorn_unix_waitpid(value vflags, value vpid_req);
VORN_OSLAYER_API value vorn_unix_system(value command);

/* ------------------------------------------------------------------ */
/* Exec family and environment                                         */
/* ------------------------------------------------------------------ */

VORN_OSLAYER_API value vorn_unix_execv(value path, value args);
VORN_OSLAYER_API value vorn_unix_execve(value path, value args, value env);
VORN_OSLAYER_API value vorn_unix_execvp(value path, value args);
VORN_OSLAYER_API value vorn_unix_execvpe(value path, value args, value env);
VORN_OSLAYER_API value vorn_unix_exit(value n);
VORN_OSLAYER_API value vorn_unix_environment(value unit);
VORN_OSLAYER_API value vorn_unix_putenv(value name, value val);
VORN_OSLAYER_API value vorn_unix_unsetenv(value name);
VORN_OSLAYER_API value vorn_unix_getpid(value unit);

/* ------------------------------------------------------------------ */
/* Time                                                                */
/* ------------------------------------------------------------------ */

/* Fields of the broken-down time record, in order. */
enum vorn_tm_field {
  VORN_TM_SEC, VORN_TM_MIN, VORN_TM_HOUR, VORN_TM_MDAY, VORN_TM_MON,
  VORN_TM_YEAR, VORN_TM_WDAY, VORN_TM_YDAY, VORN_TM_ISDST, VORN_TM_NFIELDS
};

VORN_OSLAYER_API value vorn_unix_time(value unit);
VORN_OSLAYER_API double vorn_unix_time_unboxed(value unit);
VORN_OSLAYER_API value vorn_unix_gettimeofday(value unit);
VORN_OSLAYER_API double vorn_unix_gettimeofday_unboxed(value unit);
VORN_OSLAYER_API value vorn_unix_gmtime(value t);
VORN_OSLAYER_API value vorn_unix_localtime(value t);
VORN_OSLAYER_API value vorn_unix_mktime(value t);
VORN_OSLAYER_API value vorn_unix_times(value unit);
VORN_OSLAYER_API value vorn_unix_sleep(value sec);

#ifdef __cplusplus
}
#endif

#endif

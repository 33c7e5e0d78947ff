/* A pool of reusable Win32 worker threads, each running one job at a time.
 * Workers never hold the runtime lock and never touch host values. */
#ifndef VORN_OSLAYER_WINWORKER_H
#define VORN_OSLAYER_WINWORKER_H

#include "unixsupport.h"
#include "winlist.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
  WORKER_CMD_NONE = 0,
  WORKER_CMD_EXEC = 1,
  WORKER_CMD_STOP = 2
} WORKERCMD;

/* A job: runs on the worker thread with the worker's stop event (which it
 * must watch and obey promptly) and its user data. */
typedef void (*WORKERFUNC)(HANDLE hStop, void *data);

typedef struct _WORKER *LPWORKER;
typedef struct _WORKER {
  LIST lst;                 /* link in the idle list */
  HANDLE hJobStarted;       /* manual reset: the worker started a job */
  HANDLE hJobStop;          /* manual reset: the job is asked to stop */
  HANDLE hJobDone;          /* manual reset: the job function returned */
  void *lpJobUserData;
  WORKERFUNC hJobFunc;
  HANDLE hWorkerReady;      /* auto reset: idle, about to wait for a command */
  HANDLE hCommandReady;     /* auto reset: a command is handed over */
  volatile WORKERCMD ECommand;
  HANDLE hThread;
} WORKER;

/* Maximum number of idle workers kept alive. */
#define WORKER_IDLE_MAX 16

VORN_OSLAYER_API void vorn_win32_worker_init(void);
VORN_OSLAYER_API void vorn_win32_worker_cleanup(void);
/* Called with the runtime lock held; releases it while it waits.  Returns
 * NULL, without running f, when no worker can be had (its events, thread
 * or record could not be made); the three job functions below accept that
 * NULL (no event, nothing to stop, nothing to finish). */
VORN_OSLAYER_API LPWORKER vorn_win32_worker_job_submit(WORKERFUNC f, void *user_data);
VORN_OSLAYER_API HANDLE vorn_win32_worker_job_event_done(LPWORKER w);
VORN_OSLAYER_API void vorn_win32_worker_job_stop(LPWORKER w);
/* Waits for the job (runtime lock released meanwhile), then gives the
 * worker back; w must not be used afterwards. */
VORN_OSLAYER_API void vorn_win32_worker_job_finish(LPWORKER w);

VORN_OSLAYER_API LPWORKER vorn_win32_worker_new(void);
VORN_OSLAYER_API void vorn_win32_worker_free(LPWORKER w);
VORN_OSLAYER_API LPWORKER vorn_win32_worker_pop(void);
VORN_OSLAYER_API void vorn_win32_worker_push(LPWORKER w);
VORN_OSLAYER_API DWORD WINAPI vorn_win32_worker_wait(LPVOID data);

#ifdef __cplusplus
}
#endif

#endif

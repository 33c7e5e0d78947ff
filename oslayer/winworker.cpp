/* The worker pool: reusable Win32 threads that run one background job at a
 * time for the readiness multiplexer.  Idle workers wait in a stack (at
 * most WORKER_IDLE_MAX of them) guarded by one process-wide mutex.
 *
 * Hand-over between a host thread and a worker uses two auto-reset events:
 * the worker signals hWorkerReady each time it is idle, and exactly one
 * waiter (a submitter or vorn_win32_worker_free) consumes that signal and
 * then writes the command fields before signalling hCommandReady. */
#include "winworker.h"

static LPWORKER lpWorkers = NULL;
static HANDLE hWorkersMutex = INVALID_HANDLE_VALUE;

static void close_handle_field(HANDLE *h)
{
  if (*h != INVALID_HANDLE_VALUE && *h != NULL) CloseHandle(*h);
  *h = INVALID_HANDLE_VALUE;
}

VORN_OSLAYER_API DWORD WINAPI vorn_win32_worker_wait(LPVOID data)
{
  LPWORKER lpWorker = (LPWORKER)data;
  for (;;) {
    /* Announce that we are idle and wait for a command, in one step. */
    if (SignalObjectAndWait(lpWorker->hWorkerReady, lpWorker->hCommandReady, INFINITE, TRUE)
        != WAIT_OBJECT_0)
      return 0;
    switch (lpWorker->ECommand) {
    case WORKER_CMD_EXEC:
      if (lpWorker->hJobFunc != NULL) {
        SetEvent(lpWorker->hJobStarted);
        lpWorker->hJobFunc(lpWorker->hJobStop, lpWorker->lpJobUserData);
        SetEvent(lpWorker->hJobDone);
      }
      break;
    case WORKER_CMD_STOP:
      return 0;
    default:
      break;
    }
  }
}

/* Undo a partly or fully made worker whose thread is not running. */
static void worker_discard(LPWORKER lpWorker)
{
  close_handle_field(&lpWorker->hJobStarted);
  close_handle_field(&lpWorker->hJobStop);
  close_handle_field(&lpWorker->hJobDone);
  close_handle_field(&lpWorker->hWorkerReady);
  close_handle_field(&lpWorker->hCommandReady);
  vorn_stat_free(lpWorker);
}

/* A new worker, or NULL when its events or thread cannot be made (or its
 * record cannot be allocated): a worker without a thread would never
 * become ready, so none is handed out. */
VORN_OSLAYER_API LPWORKER vorn_win32_worker_new(void)
{
  LPWORKER lpWorker = (LPWORKER)vorn_stat_alloc_noexc(sizeof(WORKER));
  if (lpWorker == NULL) return NULL;
  vorn_win32_list_init(&lpWorker->lst);
  lpWorker->hJobStarted = CreateEventW(NULL, TRUE, FALSE, NULL);
  lpWorker->hJobStop = CreateEventW(NULL, TRUE, FALSE, NULL);
  lpWorker->hJobDone = CreateEventW(NULL, TRUE, FALSE, NULL);
  lpWorker->hWorkerReady = CreateEventW(NULL, FALSE, FALSE, NULL);
  lpWorker->hCommandReady = CreateEventW(NULL, FALSE, FALSE, NULL);
  lpWorker->lpJobUserData = NULL;
  lpWorker->hJobFunc = NULL;
  lpWorker->ECommand = WORKER_CMD_NONE;
  lpWorker->hThread = INVALID_HANDLE_VALUE;
  if (lpWorker->hJobStarted == NULL || lpWorker->hJobStop == NULL || lpWorker->hJobDone == NULL
      || lpWorker->hWorkerReady == NULL || lpWorker->hCommandReady == NULL) {
    worker_discard(lpWorker);
    return NULL;
  }
  lpWorker->hThread = CreateThread(NULL, 4000, vorn_win32_worker_wait, lpWorker, 0, NULL);
  if (lpWorker->hThread == NULL) {
    lpWorker->hThread = INVALID_HANDLE_VALUE;
    worker_discard(lpWorker);
    return NULL;
  }
  return lpWorker;
}

VORN_OSLAYER_API void vorn_win32_worker_free(LPWORKER lpWorker)
{
  /* The worker must be idle before it is told to stop. */
  WaitForSingleObject(lpWorker->hWorkerReady, INFINITE);
  lpWorker->ECommand = WORKER_CMD_STOP;
  SetEvent(lpWorker->hCommandReady);
  WaitForSingleObject(lpWorker->hThread, INFINITE);

  close_handle_field(&lpWorker->hThread);
  close_handle_field(&lpWorker->hJobStarted);
  close_handle_field(&lpWorker->hJobStop);
  close_handle_field(&lpWorker->hJobDone);
  lpWorker->lpJobUserData = NULL;
  lpWorker->hJobFunc = NULL;
  close_handle_field(&lpWorker->hWorkerReady);
  close_handle_field(&lpWorker->hCommandReady);
  vorn_stat_free(lpWorker);
}

/* Without an initialised pool (before start-up or after clean-up) every
 * job gets a fresh worker that is destroyed when the job is finished: the
 * mutex field then holds INVALID_HANDLE_VALUE, which is also the
 * current-process pseudo-handle and must never be waited on. */
VORN_OSLAYER_API LPWORKER vorn_win32_worker_pop(void)
{
  LPWORKER lpWorker = NULL;
  if (hWorkersMutex != INVALID_HANDLE_VALUE) {
    WaitForSingleObject(hWorkersMutex, INFINITE);
    if (lpWorkers != NULL) {
      lpWorker = lpWorkers;
      lpWorkers = (LPWORKER)vorn_win32_list_next(&lpWorker->lst);
    }
    ReleaseMutex(hWorkersMutex);
  }

  if (lpWorker == NULL) lpWorker = vorn_win32_worker_new();
  if (lpWorker == NULL) return NULL;

  vorn_win32_list_init(&lpWorker->lst);
  lpWorker->lpJobUserData = NULL;
  ResetEvent(lpWorker->hJobStarted);
  ResetEvent(lpWorker->hJobStop);
  ResetEvent(lpWorker->hJobDone);
  return lpWorker;
}

VORN_OSLAYER_API void vorn_win32_worker_push(LPWORKER lpWorker)
{
  BOOL destroy = TRUE;
  if (hWorkersMutex != INVALID_HANDLE_VALUE) {
    WaitForSingleObject(hWorkersMutex, INFINITE);
    /* Room for one more while the list holds fewer than WORKER_IDLE_MAX. */
    if (vorn_win32_list_length((LPLIST)lpWorkers) < WORKER_IDLE_MAX) {
      lpWorkers = (LPWORKER)vorn_win32_list_concat(&lpWorker->lst, (LPLIST)lpWorkers);
      destroy = FALSE;
    }
    ReleaseMutex(hWorkersMutex);
  }
  if (destroy) vorn_win32_worker_free(lpWorker);
}

VORN_OSLAYER_API LPWORKER vorn_win32_worker_job_submit(WORKERFUNC f, void *user_data)
{
  LPWORKER lpWorker = vorn_win32_worker_pop();
  if (lpWorker == NULL) return NULL;

  /* hWorkerReady is auto-reset: the wait that consumes the signal also
   * resets it, and the idle worker cannot signal it again before it is
   * handed a command, so no ResetEvent is needed after it. */
  vorn_enter_blocking_section();
  WaitForSingleObject(lpWorker->hWorkerReady, INFINITE);
  vorn_leave_blocking_section();

  /* The worker is waiting for its command: the fields are ours to set. */
  lpWorker->hJobFunc = f;
  lpWorker->lpJobUserData = user_data;
  lpWorker->ECommand = WORKER_CMD_EXEC;
  SetEvent(lpWorker->hCommandReady);
  return lpWorker;
}

VORN_OSLAYER_API HANDLE vorn_win32_worker_job_event_done(LPWORKER lpWorker)
{
  return lpWorker == NULL ? NULL : lpWorker->hJobDone;
}

VORN_OSLAYER_API void vorn_win32_worker_job_stop(LPWORKER lpWorker)
{
  if (lpWorker != NULL) SetEvent(lpWorker->hJobStop);
}

VORN_OSLAYER_API void vorn_win32_worker_job_finish(LPWORKER lpWorker)
{
  if (lpWorker == NULL) return;
  vorn_enter_blocking_section();
  WaitForSingleObject(lpWorker->hJobDone, INFINITE);
  vorn_leave_blocking_section();
  vorn_win32_worker_push(lpWorker);
}

VORN_OSLAYER_API void vorn_win32_worker_init(void)
{
  if (hWorkersMutex == INVALID_HANDLE_VALUE) {
    HANDLE m = CreateMutexW(NULL, FALSE, NULL);
    hWorkersMutex = m != NULL ? m : INVALID_HANDLE_VALUE;
  }
}

VORN_OSLAYER_API void vorn_win32_worker_cleanup(void)
{
  if (hWorkersMutex == INVALID_HANDLE_VALUE) return;
  WaitForSingleObject(hWorkersMutex, INFINITE);
  while (lpWorkers != NULL) {
    ReleaseMutex(hWorkersMutex);
    LPWORKER lpWorker = vorn_win32_worker_pop();
    WaitForSingleObject(hWorkersMutex, INFINITE);
    if (lpWorker != NULL) vorn_win32_worker_free(lpWorker);
  }
  ReleaseMutex(hWorkersMutex);
  CloseHandle(hWorkersMutex);
  hWorkersMutex = INVALID_HANDLE_VALUE;
}

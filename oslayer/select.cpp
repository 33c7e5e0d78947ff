/* select: readiness of sockets, pipes, consoles and disk files at once.
 *
 * When every descriptor is a socket and no list is longer than 64, the
 * three sets go to Winsock's select.  Otherwise every descriptor is
 * classified: those that are always ready are answered at once (a static
 * job), the others are grouped by kind into jobs that run on the worker
 * pool (one console per job, up to 63 pipes or 63 sockets per job).  The
 * primitive waits until the first job ends or the timeout expires, stops
 * every job, waits for all of them and maps the results they recorded back
 * to the descriptors it was given.
 *
 * Job functions run on worker threads without the runtime lock and touch
 * only their own SELECTDATA and the handles in it; the primitive reads a
 * job's results only after every job has finished.  Host values (the
 * argument lists, the descriptors, the results) are touched only while
 * the runtime lock is held. */
#include "unixsupport.h"
#include "winworker.h"
#include "winlist.h"
#include "select.h"

#include <math.h>

/* ------------------------------------------------------------------ */
/* Job records                                                         */
/* ------------------------------------------------------------------ */

typedef enum {
  SELECT_MODE_NONE = 0,
  SELECT_MODE_READ = 1,
  SELECT_MODE_WRITE = 2,
  SELECT_MODE_EXCEPT = 4
} SELECTMODE;

typedef enum {
  SELECT_HANDLE_NONE = 0,
  SELECT_HANDLE_DISK,
  SELECT_HANDLE_CONSOLE,
  SELECT_HANDLE_PIPE,
  SELECT_HANDLE_SOCKET
} SELECTHANDLETYPE;

typedef enum {
  SELECT_TYPE_NONE = 0,
  SELECT_TYPE_STATIC,
  SELECT_TYPE_CONSOLE_READ,
  SELECT_TYPE_PIPE_READ,
  SELECT_TYPE_SOCKET
} SELECTTYPE;

typedef enum {
  SELECT_STATE_NONE = 0,
  SELECT_STATE_INITFAILED,
  SELECT_STATE_ERROR,
  SELECT_STATE_SIGNALED
} SELECTSTATE;

/* A socket job waits on one event per query and on its stop event, and
 * one WaitForMultipleObjects call takes at most MAXIMUM_WAIT_OBJECTS. */
#define MAX_QUERIES (MAXIMUM_WAIT_OBJECTS - 1)
#define MAX_RESULTS (MAX_QUERIES * 3)

/* Position of a single mode in the per-mode origin indices. */
static int mode_slot(SELECTMODE mode)
{
  return mode == SELECT_MODE_READ ? 0 : mode == SELECT_MODE_WRITE ? 1 : 2;
}

/* One watched descriptor of a job. */
typedef struct _SELECTQUERY {
  LIST lst;                /* not chained: queries live in an array */
  SELECTMODE EMode;        /* the modes watched; a socket may hold several */
  HANDLE hFileDescr;       /* the handle, or the socket */
  LONG lpOrigIdx;          /* position in the list of the first mode */
  DWORD uFlagsFd;          /* the descriptor's flags_fd */
  /* Position in the list of each mode (READ, WRITE, EXCEPT), -1 where the
   * mode is not watched: one socket found in several lists is watched by
   * one query, but is at its own position in each list. */
  LONG alOrigIdx[3];
} SELECTQUERY, *LPSELECTQUERY;

/* One readiness report. */
typedef struct _SELECTRESULT {
  LIST lst;                /* not chained */
  SELECTMODE EMode;        /* exactly one mode */
  LONG lpOrigIdx;          /* position in the list of that mode */
} SELECTRESULT, *LPSELECTRESULT;

/* One job. */
typedef struct _SELECTDATA {
  LIST lst;                /* link in the job list */
  SELECTTYPE EType;
  SELECTRESULT aResults[MAX_RESULTS];
  DWORD nResultsCount;
  WORKERFUNC funcWorker;   /* NULL for a static job */
  SELECTQUERY aQueries[MAX_QUERIES];
  DWORD nQueriesCount;
  volatile SELECTSTATE EState;
  DWORD nError;            /* first Win32 error met, 0 if none */
  LPWORKER lpWorker;       /* the worker running the job, or NULL */
} SELECTDATA, *LPSELECTDATA;

/* Duplicate filter for one argument list. */
typedef struct _SELECTHANDLESET {
  LPHANDLE lpHdl;
  DWORD nMax;
  DWORD nLast;
} SELECTHANDLESET, *LPSELECTHANDLESET;

/* A new job, or NULL when its record cannot be allocated. */
static LPSELECTDATA select_data_new(SELECTTYPE type, WORKERFUNC func)
{
  LPSELECTDATA job = (LPSELECTDATA)vorn_stat_alloc_noexc(sizeof(SELECTDATA));
  if (job == NULL) return NULL;
  vorn_win32_list_init(&job->lst);
  job->EType = type;
  job->nResultsCount = 0;
  job->funcWorker = func;
  job->nQueriesCount = 0;
  job->EState = SELECT_STATE_NONE;
  job->nError = 0;
  job->lpWorker = NULL;
  return job;
}

static LPSELECTDATA select_data_next(LPSELECTDATA job)
{
  return (LPSELECTDATA)vorn_win32_list_next(&job->lst);
}

static void select_data_push(LPSELECTDATA *jobs, LPSELECTDATA job)
{
  *jobs = (LPSELECTDATA)vorn_win32_list_concat(&job->lst, (LPLIST)*jobs);
}

/* Release every job of the list.  A job that has a worker has been
 * stopped; it is finished first, which waits for it (with the runtime lock
 * released) and gives its worker back to the pool.  When every job is
 * known to have ended already (`ended`: the wait for all of them
 * succeeded), that wait is skipped and the workers go straight back. */
static void select_data_free_all(LPSELECTDATA jobs, BOOL ended)
{
  while (jobs != NULL) {
    LPSELECTDATA next = select_data_next(jobs);
    if (jobs->lpWorker != NULL) {
      if (ended)
        vorn_win32_worker_push(jobs->lpWorker);
      else
        vorn_win32_worker_job_finish(jobs->lpWorker);
      jobs->lpWorker = NULL;
    }
    vorn_stat_free(jobs);
    jobs = next;
  }
}

/* Record a failure: the first error wins. */
static void check_error(LPSELECTDATA job, BOOL failed)
{
  if (failed && job->nError == 0) {
    DWORD err = GetLastError();
    job->nError = err != 0 ? err : ERROR_GEN_FAILURE;
    job->EState = SELECT_STATE_ERROR;
  }
}

static void select_data_result_add(LPSELECTDATA job, SELECTMODE mode, LONG index)
{
  if (job->nResultsCount >= MAX_RESULTS) return;
  LPSELECTRESULT r = &job->aResults[job->nResultsCount++];
  vorn_win32_list_init(&r->lst);
  r->EMode = mode;
  r->lpOrigIdx = index;
}

static void select_data_query_add(LPSELECTDATA job, SELECTMODE mode, HANDLE h, LONG index,
                                  DWORD flags)
{
  if (job->nQueriesCount >= MAX_QUERIES) return;
  LPSELECTQUERY q = &job->aQueries[job->nQueriesCount++];
  vorn_win32_list_init(&q->lst);
  q->EMode = mode;
  q->hFileDescr = h;
  q->lpOrigIdx = index;
  q->uFlagsFd = flags;
  q->alOrigIdx[0] = q->alOrigIdx[1] = q->alOrigIdx[2] = -1;
  q->alOrigIdx[mode_slot(mode)] = index;
}

/* ------------------------------------------------------------------ */
/* Job functions (worker threads, no runtime lock)                     */
/* ------------------------------------------------------------------ */

/* One back-off step of a polling job: waits for the stop event for *wait
 * ms and makes the next step longer (1, 2, 4, 8, then 10 ms).  Returns
 * WAIT_OBJECT_0 when the job is to stop, WAIT_FAILED with the error
 * recorded, WAIT_TIMEOUT otherwise. */
static DWORD backoff_wait(LPSELECTDATA job, HANDLE hStop, DWORD *wait)
{
  DWORD w = WaitForSingleObject(hStop, *wait);
  if (w == WAIT_OBJECT_0) return w;
  if (w != WAIT_TIMEOUT) {
    check_error(job, TRUE);
    return WAIT_FAILED;
  }
  *wait = *wait * 2 > 10 ? 10 : *wait * 2;
  return WAIT_TIMEOUT;
}

/* The jobs watching one console each have a handle of their own, but all
 * see the one input queue (a process has at most one console), and one
 * record wakes them all.  A job looks at the head of the queue, and takes
 * off a record that does not make the console readable, only while it
 * holds this lock: the record it saw is then still there when it reads it,
 * so ReadConsoleInputW never waits on a queue another job has emptied.
 * Nothing that can wait is done under the lock.  Made at the first use and
 * kept for the life of the process. */
static HANDLE volatile console_queue_lock = NULL;

static HANDLE console_queue_lock_get(void)
{
  HANDLE lock = console_queue_lock;
  if (lock != NULL) return lock;
  HANDLE mine = CreateMutexW(NULL, FALSE, NULL);
  if (mine == NULL) return NULL;
  lock = (HANDLE)InterlockedCompareExchangePointer((PVOID volatile *)&console_queue_lock, mine, NULL);
  if (lock == NULL) return mine;
  CloseHandle(mine);
  return lock;
}

/* A key press with a character makes the console readable.  Any
 * character counts, not only those whose UTF-16 code has a non-zero low
 * byte: otherwise a key press such as U+4E00 would be consumed and lost. */
static BOOL console_record_readable(const INPUT_RECORD *r)
{
  return r->EventType == KEY_EVENT && r->Event.KeyEvent.bKeyDown
      && r->Event.KeyEvent.uChar.UnicodeChar != 0;
}

/* What one look at the head of the queue found. */
typedef enum {
  CONSOLE_HEAD_EMPTY = 0,  /* nothing queued */
  CONSOLE_HEAD_SKIPPED,    /* a record that is not input, taken off */
  CONSOLE_HEAD_READY,      /* a key press with a character, left queued */
  CONSOLE_HEAD_FAILED      /* a call failed; the error is recorded */
} CONSOLEHEAD;

/* One look at the head of the queue; the caller holds the queue lock. */
static CONSOLEHEAD console_head_next(LPSELECTDATA job, HANDLE con)
{
  INPUT_RECORD record;
  DWORD n = 0;
  if (!PeekConsoleInputW(con, &record, 1, &n)) {
    check_error(job, TRUE);
    return CONSOLE_HEAD_FAILED;
  }
  if (n == 0) return CONSOLE_HEAD_EMPTY;
  if (console_record_readable(&record)) return CONSOLE_HEAD_READY;
  /* The record seen is still at the head: reading it does not wait. */
  if (!ReadConsoleInputW(con, &record, 1, &n)) {
    check_error(job, TRUE);
    return CONSOLE_HEAD_FAILED;
  }
  return CONSOLE_HEAD_SKIPPED;
}

/* The console of the job is readable. */
static void console_ready(LPSELECTDATA job)
{
  select_data_result_add(job, SELECT_MODE_READ, job->aQueries[0].lpOrigIdx);
  job->EState = SELECT_STATE_SIGNALED;
}

/* The most records a stopped job looks at for a key press. */
#define CONSOLE_LAST_LOOK 16

/* A job stopped before it saw a key press that has come: the press
 * makes this descriptor readable as much as the one whose job reported
 * it, so the queue is looked at once more and the press reported.  Jobs
 * take only other records off the queue, so this look needs no lock and
 * takes nothing off. */
static void console_last_look(LPSELECTDATA job, HANDLE con)
{
  INPUT_RECORD records[CONSOLE_LAST_LOOK];
  DWORD n = 0;
  if (!PeekConsoleInputW(con, records, CONSOLE_LAST_LOOK, &n)) return;
  for (DWORD i = 0; i < n; i++) {
    if (console_record_readable(&records[i])) {
      console_ready(job);
      return;
    }
  }
}

/* One console: ready for reading when a key press with a character is
 * queued.  Every other input record (key releases, mouse, focus, menu,
 * buffer size) is taken off the queue, as reading would skip it too.
 * Every wait also waits for the stop event; when the console is signalled
 * but its queue is empty (another job took the record), the job waits
 * with a back-off of 1, 2, 4, 8, then 10 ms before it looks again. */
static void read_console_poll(HANDLE hStop, void *param)
{
  LPSELECTDATA job = (LPSELECTDATA)param;
  HANDLE con = job->aQueries[0].hFileDescr;
  HANDLE lock = console_queue_lock_get();
  HANDLE handles[2] = {hStop, con};
  HANDLE locking[2] = {hStop, lock};
  DWORD wait = 1;
  BOOL stopped = FALSE;

  if (lock == NULL) {
    check_error(job, TRUE);
    return;
  }
  while (job->EState == SELECT_STATE_NONE) {
    DWORD w = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
    if (w == WAIT_OBJECT_0) {
      stopped = TRUE;
      break;
    }
    if (w == WAIT_FAILED) {
      check_error(job, TRUE);
      break;
    }
    w = WaitForMultipleObjects(2, locking, FALSE, INFINITE);
    if (w == WAIT_OBJECT_0) {
      stopped = TRUE;
      break;
    }
    if (w != WAIT_OBJECT_0 + 1 && w != WAIT_ABANDONED_0 + 1) {
      check_error(job, TRUE);
      break;
    }
    CONSOLEHEAD head = console_head_next(job, con);
    ReleaseMutex(lock);
    if (head == CONSOLE_HEAD_FAILED) break;
    if (head == CONSOLE_HEAD_READY) {
      console_ready(job);
      break;
    }
    if (head == CONSOLE_HEAD_SKIPPED) {
      wait = 1;
      continue;
    }
    w = backoff_wait(job, hStop, &wait);
    if (w == WAIT_OBJECT_0) {
      stopped = TRUE;
      break;
    }
    if (w != WAIT_TIMEOUT) break;
  }
  if (stopped) console_last_look(job, con);
}

/* Up to 63 pipes: pipes cannot be waited on, so they are peeked at with a
 * back-off of 1, 2, 4, 8, then 10 ms between passes. */
static void read_pipe_poll(HANDLE hStop, void *param)
{
  LPSELECTDATA job = (LPSELECTDATA)param;
  DWORD wait = 1;

  while (job->EState == SELECT_STATE_NONE) {
    for (DWORD i = 0; i < job->nQueriesCount; i++) {
      LPSELECTQUERY q = &job->aQueries[i];
      DWORD avail = 0;
      if (PeekNamedPipe(q->hFileDescr, NULL, 0, NULL, &avail, NULL)) {
        if (avail > 0) {
          job->EState = SELECT_STATE_SIGNALED;
          select_data_result_add(job, SELECT_MODE_READ, q->lpOrigIdx);
        }
      } else if (GetLastError() == ERROR_BROKEN_PIPE) {
        /* The writer has gone: a read returns end of file at once. */
        job->EState = SELECT_STATE_SIGNALED;
        select_data_result_add(job, SELECT_MODE_READ, q->lpOrigIdx);
      } else {
        check_error(job, TRUE);
        break;
      }
    }
    if (job->EState != SELECT_STATE_NONE) break;
    if (backoff_wait(job, hStop, &wait) != WAIT_TIMEOUT) break;
  }
}

#define SELECT_READ_EVENTS   (FD_READ | FD_ACCEPT | FD_CLOSE)
#define SELECT_WRITE_EVENTS  (FD_WRITE | FD_CONNECT | FD_CLOSE)
#define SELECT_EXCEPT_EVENTS (FD_OOB)

/* The sockets' present readiness for reading and writing, by Winsock's
 * select without waiting: a result is added for every ready mode.
 * Returns what select returned (SOCKET_ERROR, 0 when nothing is ready). */
static int socket_look(LPSELECTDATA job)
{
  fd_set rd, wr;
  FD_ZERO(&rd);
  FD_ZERO(&wr);
  for (DWORD i = 0; i < job->nQueriesCount; i++) {
    LPSELECTQUERY q = &job->aQueries[i];
    if (q->EMode & SELECT_MODE_READ) FD_SET((SOCKET)q->hFileDescr, &rd);
    if (q->EMode & SELECT_MODE_WRITE) FD_SET((SOCKET)q->hFileDescr, &wr);
  }
  if (rd.fd_count + wr.fd_count == 0) return 0;
  struct timeval zero = {0, 0};
  int rc = select(0, &rd, &wr, NULL, &zero);
  if (rc > 0) {
    for (DWORD i = 0; i < job->nQueriesCount; i++) {
      LPSELECTQUERY q = &job->aQueries[i];
      if ((q->EMode & SELECT_MODE_READ) && FD_ISSET((SOCKET)q->hFileDescr, &rd))
        select_data_result_add(job, SELECT_MODE_READ, q->alOrigIdx[0]);
      if ((q->EMode & SELECT_MODE_WRITE) && FD_ISSET((SOCKET)q->hFileDescr, &wr))
        select_data_result_add(job, SELECT_MODE_WRITE, q->alOrigIdx[1]);
    }
  }
  return rc;
}

/* Up to 63 sockets, each registered for the network events of its modes
 * on an event of its own.  The job ends at the first event (or the stop
 * request); its ending is the signal.  Every registration it made is
 * undone, and every event closed, on every way out, so that the sockets
 * go back to the blocking mode their descriptors say. */
static void socket_poll(HANDLE hStop, void *param)
{
  LPSELECTDATA job = (LPSELECTDATA)param;
  HANDLE events[MAXIMUM_WAIT_OBJECTS];
  BOOL registered[MAX_QUERIES];
  DWORD n = job->nQueriesCount;

  /* Sockets ready already are answered without registering any: the
   * registrations, their undoing and the events cost several system calls
   * per socket.  A failed look proves nothing; the full path below then
   * runs as if it had not been made, and reports its own errors. */
  if (socket_look(job) > 0) return;

  for (DWORD i = 0; i < n; i++) {
    LPSELECTQUERY q = &job->aQueries[i];
    registered[i] = FALSE;
    events[i] = CreateEventW(NULL, TRUE, FALSE, NULL);
    if (events[i] == NULL) {
      events[i] = INVALID_HANDLE_VALUE;
      check_error(job, TRUE);
      continue;
    }
    long mask = 0;
    if (q->EMode & SELECT_MODE_READ) mask |= SELECT_READ_EVENTS;
    if (q->EMode & SELECT_MODE_WRITE) mask |= SELECT_WRITE_EVENTS;
    if (q->EMode & SELECT_MODE_EXCEPT) mask |= SELECT_EXCEPT_EVENTS;
    if (WSAEventSelect((SOCKET)q->hFileDescr, events[i], mask) == SOCKET_ERROR)
      check_error(job, TRUE);
    else
      registered[i] = TRUE;
  }
  events[n] = hStop;

  BOOL report = job->EState != SELECT_STATE_ERROR;
  BOOL ready_now = FALSE;
  if (report) {
    /* Some Winsock implementations (Wine) record FD_READ and FD_WRITE
     * only once until a receive or send re-enables them, also across new
     * registrations: a socket already reported by an earlier select would
     * stay silent although data is waiting.  Winsock's own select sees
     * the present state, so the sockets are looked at once more now that
     * they are registered. */
    int rc = socket_look(job);
    if (rc == SOCKET_ERROR) {
      check_error(job, TRUE);
      report = FALSE;
    } else if (rc > 0) {
      ready_now = TRUE;
    }
  }
  /* The event the wait returned for is signalled (manual reset, and only
   * this thread resets it), so only the others need to be looked at. */
  DWORD woken = MAXIMUM_WAIT_OBJECTS;
  if (report && !ready_now) {
    DWORD w = WaitForMultipleObjects(n + 1, events, FALSE, INFINITE);
    if (w == WAIT_FAILED) {
      check_error(job, TRUE);
      report = FALSE;
    } else if (w < WAIT_OBJECT_0 + n) {
      woken = w - WAIT_OBJECT_0;
    }
  }

  for (DWORD i = 0; i < n; i++) {
    LPSELECTQUERY q = &job->aQueries[i];
    SOCKET s = (SOCKET)q->hFileDescr;
    /* The events recorded for the socket, read and reset in one call, for
     * a socket whose event is signalled: an event not signalled means no
     * events recorded, and the call costs more than the test. */
    if (report && !ready_now && registered[i]
        && (i == woken || WaitForSingleObject(events[i], 0) == WAIT_OBJECT_0)) {
      WSANETWORKEVENTS ev;
      if (WSAEnumNetworkEvents(s, events[i], &ev) == 0) {
        if ((q->EMode & SELECT_MODE_READ) && (ev.lNetworkEvents & SELECT_READ_EVENTS))
          select_data_result_add(job, SELECT_MODE_READ, q->alOrigIdx[0]);
        if ((q->EMode & SELECT_MODE_WRITE) && (ev.lNetworkEvents & SELECT_WRITE_EVENTS))
          select_data_result_add(job, SELECT_MODE_WRITE, q->alOrigIdx[1]);
        if ((q->EMode & SELECT_MODE_EXCEPT) && (ev.lNetworkEvents & SELECT_EXCEPT_EVENTS))
          select_data_result_add(job, SELECT_MODE_EXCEPT, q->alOrigIdx[2]);
      }
    }
    if (registered[i]) {
      /* The registration also made the socket non-blocking. */
      BOOL failed = WSAEventSelect(s, events[i], 0) == SOCKET_ERROR;
      if (!failed && (q->uFlagsFd & FLAGS_FD_IS_BLOCKING)) {
        u_long non_block = 0;
        failed = ioctlsocket(s, FIONBIO, &non_block) != 0;
      }
      check_error(job, failed);
    }
    if (events[i] != INVALID_HANDLE_VALUE) {
      CloseHandle(events[i]);
      events[i] = INVALID_HANDLE_VALUE;
    }
  }
}

/* ------------------------------------------------------------------ */
/* Building the jobs                                                   */
/* ------------------------------------------------------------------ */

static SELECTHANDLETYPE get_handle_type(value fd)
{
  if (vorn_descr_kind_val(fd) == KIND_SOCKET) return SELECT_HANDLE_SOCKET;
  HANDLE h = vorn_handle_val(fd);
  DWORD console_mode;
  switch (GetFileType(h)) {
  case FILE_TYPE_DISK:
    return SELECT_HANDLE_DISK;
  case FILE_TYPE_PIPE:
    return SELECT_HANDLE_PIPE;
  case FILE_TYPE_CHAR:
    return GetConsoleMode(h, &console_mode) ? SELECT_HANDLE_CONSOLE : SELECT_HANDLE_NONE;
  default:
    return SELECT_HANDLE_NONE;
  }
}

/* The first job of that type with room for a query, or a new one pushed
 * at the head; NULL when none can be allocated. */
static LPSELECTDATA select_data_job_search(LPSELECTDATA *jobs, SELECTTYPE type)
{
  for (LPSELECTDATA job = *jobs; job != NULL; job = select_data_next(job))
    if (job->EType == type && job->nQueriesCount < MAX_QUERIES) return job;
  LPSELECTDATA job = select_data_new(type, NULL);
  if (job != NULL) select_data_push(jobs, job);
  return job;
}

/* A descriptor that is ready at once: a query and its result. */
static BOOL static_poll_add(LPSELECTDATA *jobs, SELECTMODE mode, HANDLE h, LONG index, DWORD flags)
{
  LPSELECTDATA job = select_data_job_search(jobs, SELECT_TYPE_STATIC);
  if (job == NULL) return FALSE;
  select_data_query_add(job, mode, h, index, flags);
  select_data_result_add(job, mode, index);
  return TRUE;
}

/* Winsock ties one event to a socket, so a socket has one query in all
 * the socket jobs: a socket already watched gets the new mode (and its
 * position in that mode's list) added to its query. */
static BOOL socket_poll_add(LPSELECTDATA *jobs, SELECTMODE mode, HANDLE h, LONG index, DWORD flags)
{
  LPSELECTDATA candidate = NULL;
  for (LPSELECTDATA job = *jobs; job != NULL; job = select_data_next(job)) {
    if (job->EType != SELECT_TYPE_SOCKET) continue;
    for (DWORD i = job->nQueriesCount; i-- > 0;) {
      LPSELECTQUERY q = &job->aQueries[i];
      if (q->hFileDescr == h) {
        q->EMode = (SELECTMODE)(q->EMode | mode);
        if (q->alOrigIdx[mode_slot(mode)] < 0) q->alOrigIdx[mode_slot(mode)] = index;
        return TRUE;
      }
    }
    if (job->nQueriesCount < MAX_QUERIES) candidate = job;
  }
  if (candidate == NULL) {
    candidate = select_data_new(SELECT_TYPE_SOCKET, socket_poll);
    if (candidate == NULL) return FALSE;
    select_data_push(jobs, candidate);
  }
  select_data_query_add(candidate, mode, h, index, flags);
  return TRUE;
}

/* Outcomes of dispatching one descriptor. */
typedef enum {
  DISPATCH_OK = 0,
  DISPATCH_UNSUPPORTED,    /* a descriptor that cannot be watched */
  DISPATCH_NO_MEMORY       /* a job record could not be allocated */
} DISPATCHRESULT;

/* Classify fd and add what watches it in that mode to the job list. */
static DISPATCHRESULT select_data_dispatch(LPSELECTDATA *jobs, SELECTMODE mode, value fd, LONG index)
{
  HANDLE h = vorn_handle_val(fd);
  DWORD flags = vorn_flags_fd_val(fd);
  BOOL ok = TRUE;

  switch (get_handle_type(fd)) {
  case SELECT_HANDLE_DISK:
    if (mode != SELECT_MODE_EXCEPT) ok = static_poll_add(jobs, mode, h, index, flags);
    break;

  case SELECT_HANDLE_CONSOLE:
    if (mode == SELECT_MODE_READ) {
      LPSELECTDATA job = select_data_new(SELECT_TYPE_CONSOLE_READ, read_console_poll);
      ok = job != NULL;
      if (ok) {
        select_data_push(jobs, job);
        select_data_query_add(job, mode, h, index, flags);
      }
    } else if (mode == SELECT_MODE_WRITE) {
      ok = static_poll_add(jobs, mode, h, index, flags);
    }
    break;

  case SELECT_HANDLE_PIPE:
    if (mode == SELECT_MODE_READ) {
      LPSELECTDATA job = select_data_job_search(jobs, SELECT_TYPE_PIPE_READ);
      ok = job != NULL;
      if (ok) {
        job->funcWorker = read_pipe_poll;
        select_data_query_add(job, mode, h, index, flags);
      }
    } else if (mode == SELECT_MODE_WRITE) {
      ok = static_poll_add(jobs, mode, h, index, flags);
    }
    break;

  case SELECT_HANDLE_SOCKET: {
    SOCKET s = vorn_socket_val(fd);
    h = (HANDLE)s;
    BOOL unbound = FALSE;
    if (mode != SELECT_MODE_EXCEPT) {
      struct sockaddr addr;
      int len = (int)sizeof(addr);
      unbound = getsockname(s, &addr, &len) == SOCKET_ERROR && WSAGetLastError() == WSAEINVAL;
    }
    /* A socket that is not bound reads and writes at once (with an
     * error), which select reports as ready. */
    ok = unbound ? static_poll_add(jobs, mode, h, index, flags)
                 : socket_poll_add(jobs, mode, h, index, flags);
    break;
  }

  default:
    return DISPATCH_UNSUPPORTED;
  }
  return ok ? DISPATCH_OK : DISPATCH_NO_MEMORY;
}

static void handle_set_reset(LPSELECTHANDLESET hds)
{
  for (DWORD i = 0; i < hds->nMax; i++) hds->lpHdl[i] = INVALID_HANDLE_VALUE;
  hds->nLast = 0;
}

/* Adds h unless it is there already; TRUE when it was added. */
static BOOL handle_set_add(LPSELECTHANDLESET hds, HANDLE h)
{
  for (DWORD i = 0; i < hds->nLast; i++)
    if (hds->lpHdl[i] == h) return FALSE;
  if (hds->nLast < hds->nMax) hds->lpHdl[hds->nLast++] = h;
  return TRUE;
}

/* ------------------------------------------------------------------ */
/* The primitive                                                       */
/* ------------------------------------------------------------------ */

/* Timeouts of the waits are capped one below INFINITE (49.7 days), so
 * that a long one never wraps into a short one nor becomes unlimited. */
#define SELECT_MSEC_MAX 4294967294u

static DWORD timeout_msec(double tm_sec)
{
  if (tm_sec < 0) return INFINITE;
  double ms = tm_sec * 1000.0;
  if (ms >= 4294967295.0) return SELECT_MSEC_MAX;
  return (DWORD)ms;
}

static intnat vorn_list_length(value l)
{
  intnat n = 0;
  for (; l != VORN_EMPTY_LIST; l = vorn_field(l, 1)) n++;
  return n;
}

/* The sockets of a list into a set; FALSE when the list holds anything
 * but sockets, or more than FD_SETSIZE elements (duplicates count). */
static BOOL fdlist_to_fdset(value fdlist, fd_set *fdset)
{
  int n = 0;
  FD_ZERO(fdset);
  for (value l = fdlist; l != VORN_EMPTY_LIST; l = vorn_field(l, 1)) {
    value fd = vorn_field(l, 0);
    if (++n > FD_SETSIZE) return FALSE;
    if (vorn_descr_kind_val(fd) != KIND_SOCKET) return FALSE;
    FD_SET(vorn_socket_val(fd), fdset);
  }
  return TRUE;
}

/* The elements of the list whose socket is in the set, in reverse order;
 * a descriptor given twice is there twice. */
static value fdset_to_fdlist(value fdlist, fd_set *fdset)
{
  VORN_PARAM1(fdlist);
  VORN_LOCAL2(res, cell);
  res = VORN_EMPTY_LIST;
  for (; fdlist != VORN_EMPTY_LIST; fdlist = vorn_field(fdlist, 1)) {
    if (__WSAFDIsSet(vorn_socket_val(vorn_field(fdlist, 0)), fdset)) {
      cell = vorn_alloc_small(2, 0);
      vorn_field(cell, 0) = vorn_field(fdlist, 0);
      vorn_field(cell, 1) = res;
      res = cell;
    }
  }
  VORN_RETURN(res);
}

static value make_triple(value a, value b, value c)
{
  VORN_PARAM3(a, b, c);
  VORN_LOCAL1(res);
  res = vorn_alloc_small(3, 0);
  vorn_field(res, 0) = a;
  vorn_field(res, 1) = b;
  vorn_field(res, 2) = c;
  VORN_RETURN(res);
}

static value select_fast(value readfds, value writefds, value exceptfds, fd_set *rd, fd_set *wr,
                         fd_set *ex, double tm_sec)
{
  VORN_PARAM3(readfds, writefds, exceptfds);
  VORN_LOCAL3(read_list, write_list, except_list);
  struct timeval tv;
  struct timeval *tvp = NULL;

  if (tm_sec >= 0) {
    if (tm_sec * 1000.0 >= 4294967295.0) tm_sec = SELECT_MSEC_MAX / 1000.0;
    tv.tv_sec = (long)tm_sec;
    tv.tv_usec = (long)((tm_sec - (double)tv.tv_sec) * 1e6);
    tvp = &tv;
  }
  vorn_enter_blocking_section();
  DWORD err = 0;
  if (select(FD_SETSIZE, rd, wr, ex, tvp) == SOCKET_ERROR) err = WSAGetLastError();
  vorn_leave_blocking_section();
  if (err != 0) {
    vorn_win32_maperr(err);
    vorn_uerror("select", 0);
  }
  read_list = fdset_to_fdlist(readfds, rd);
  write_list = fdset_to_fdlist(writefds, wr);
  except_list = fdset_to_fdlist(exceptfds, ex);
  VORN_RETURN(make_triple(read_list, write_list, except_list));
}

/* The descriptor a result stands for, or 0 when its list has no element
 * at that position. */
static value find_handle(LPSELECTRESULT r, value readfds, value writefds, value exceptfds)
{
  value l = r->EMode == SELECT_MODE_READ ? readfds
          : r->EMode == SELECT_MODE_WRITE ? writefds : exceptfds;
  for (LONG i = 0; l != VORN_EMPTY_LIST; l = vorn_field(l, 1), i++)
    if (i == r->lpOrigIdx) return vorn_field(l, 0);
  return 0;
}

static value select_general(value readfds, value writefds, value exceptfds, double tm_sec)
{
  VORN_PARAM3(readfds, writefds, exceptfds);
  VORN_LOCAL5(fdlist, fd, read_list, write_list, except_list);
  VORN_LOCAL1(cell);
  static const SELECTMODE modes[3] = {SELECT_MODE_READ, SELECT_MODE_WRITE, SELECT_MODE_EXCEPT};

  intnat nmax = vorn_list_length(readfds);
  intnat n = vorn_list_length(writefds);
  if (n > nmax) nmax = n;
  n = vorn_list_length(exceptfds);
  if (n > nmax) nmax = n;

  SELECTHANDLESET hds;
  hds.nMax = (DWORD)nmax;
  hds.nLast = 0;
  hds.lpHdl = (LPHANDLE)vorn_stat_alloc_noexc((size_t)(nmax > 0 ? nmax : 1) * sizeof(HANDLE));
  if (hds.lpHdl == NULL) vorn_raise_out_of_memory();
  DWORD tm_msec = timeout_msec(tm_sec);

  /* Build the jobs.  Everything built so far is released before a raise. */
  LPSELECTDATA jobs = NULL;
  for (int k = 0; k < 3; k++) {
    handle_set_reset(&hds);
    fdlist = k == 0 ? readfds : k == 1 ? writefds : exceptfds;
    for (LONG index = 0; fdlist != VORN_EMPTY_LIST; fdlist = vorn_field(fdlist, 1), index++) {
      fd = vorn_field(fdlist, 0);
      if (!handle_set_add(&hds, vorn_handle_val(fd))) continue;   /* watched once per mode */
      DISPATCHRESULT d = select_data_dispatch(&jobs, modes[k], fd, index);
      if (d != DISPATCH_OK) {
        select_data_free_all(jobs, FALSE);
        vorn_stat_free(hds.lpHdl);
        if (d == DISPATCH_NO_MEMORY) vorn_raise_out_of_memory();
        vorn_win32_maperr(ERROR_INVALID_HANDLE);
        vorn_uerror("select", 0);
      }
    }
  }

  /* Run them. */
  int njobs = vorn_win32_list_length((LPLIST)jobs);
  LPHANDLE done = (LPHANDLE)vorn_stat_alloc_noexc((size_t)(njobs > 0 ? njobs : 1) * sizeof(HANDLE));
  if (done == NULL) {
    select_data_free_all(jobs, FALSE);
    vorn_stat_free(hds.lpHdl);
    vorn_raise_out_of_memory();
  }
  DWORD ndone = 0;
  BOOL has_static = FALSE;
  BOOL all_ended = FALSE;  /* every submitted job is known to have ended */
  DWORD err = 0;
  for (LPSELECTDATA job = jobs; job != NULL; job = select_data_next(job)) {
    if (job->EType == SELECT_TYPE_STATIC) has_static = TRUE;
    /* After a job that could not get a worker no more are started. */
    if (job->funcWorker != NULL && err == 0) {
      job->lpWorker = vorn_win32_worker_job_submit(job->funcWorker, job);
      if (job->lpWorker == NULL)
        err = ERROR_NOT_ENOUGH_MEMORY;
      else
        done[ndone++] = vorn_win32_worker_job_event_done(job->lpWorker);
    }
  }

  vorn_enter_blocking_section();
  if (ndone > 0) {
    /* With a static job the answer is known already: no waiting. */
    HANDLE ended = NULL;
    if (!has_static && err == 0) {
      DWORD w = WaitForMultipleObjects(ndone, done, FALSE, tm_msec);
      if (w == WAIT_FAILED)
        err = GetLastError();
      else if (w < WAIT_OBJECT_0 + ndone)
        ended = done[w - WAIT_OBJECT_0];
    }
    /* Every job is asked to stop, but the one seen ending. */
    for (LPSELECTDATA job = jobs; job != NULL; job = select_data_next(job))
      if (job->lpWorker != NULL && vorn_win32_worker_job_event_done(job->lpWorker) != ended)
        vorn_win32_worker_job_stop(job->lpWorker);
    if (WaitForMultipleObjects(ndone, done, TRUE, INFINITE) == WAIT_FAILED) {
      if (err == 0) err = GetLastError();
    } else {
      all_ended = TRUE;
    }
  } else if (!has_static && err == 0) {
    Sleep(tm_msec);
  }
  vorn_leave_blocking_section();

  /* Collect the results: every job has ended (a failed all-jobs wait
   * leaves err set, and finishing below waits for each job). */
  BOOL lost = FALSE;
  read_list = write_list = except_list = VORN_EMPTY_LIST;
  for (LPSELECTDATA job = jobs; job != NULL && err == 0 && !lost; job = select_data_next(job)) {
    for (DWORD i = 0; i < job->nResultsCount; i++) {
      LPSELECTRESULT r = &job->aResults[i];
      fd = find_handle(r, readfds, writefds, exceptfds);
      if (fd == 0) {
        lost = TRUE;
        break;
      }
      cell = vorn_alloc_small(2, 0);
      vorn_field(cell, 0) = fd;
      switch (r->EMode) {
      case SELECT_MODE_READ:
        vorn_field(cell, 1) = read_list;
        read_list = cell;
        break;
      case SELECT_MODE_WRITE:
        vorn_field(cell, 1) = write_list;
        write_list = cell;
        break;
      default:
        vorn_field(cell, 1) = except_list;
        except_list = cell;
        break;
      }
    }
    /* The first failed job in list order decides the error. */
    if (job->EState == SELECT_STATE_ERROR) err = job->nError;
  }
  fd = VORN_UNIT;

  select_data_free_all(jobs, all_ended);
  vorn_stat_free(done);
  vorn_stat_free(hds.lpHdl);

  if (lost) vorn_failwith("select: original file handle not found");
  if (err != 0) {
    vorn_win32_maperr(err);
    vorn_uerror("select", 0);
  }
  VORN_RETURN(make_triple(read_list, write_list, except_list));
}

VORN_OSLAYER_API value vorn_unix_select(value readfds, value writefds, value exceptfds,
                                        value timeout)
{
  VORN_PARAM4(readfds, writefds, exceptfds, timeout);
  double tm_sec = vorn_double_val(timeout);
  if (isnan(tm_sec)) vorn_unix_error(EINVAL, "select", 0);

  if (readfds == VORN_EMPTY_LIST && writefds == VORN_EMPTY_LIST && exceptfds == VORN_EMPTY_LIST) {
    if (tm_sec > 0) {
      DWORD ms = timeout_msec(tm_sec);
      vorn_enter_blocking_section();
      Sleep(ms);
      vorn_leave_blocking_section();
    }
    VORN_RETURN(make_triple(VORN_EMPTY_LIST, VORN_EMPTY_LIST, VORN_EMPTY_LIST));
  }

  fd_set rd, wr, ex;
  if (fdlist_to_fdset(readfds, &rd) && fdlist_to_fdset(writefds, &wr)
      && fdlist_to_fdset(exceptfds, &ex))
    VORN_RETURN(select_fast(readfds, writefds, exceptfds, &rd, &wr, &ex, tm_sec));
  VORN_RETURN(select_general(readfds, writefds, exceptfds, tm_sec));
}

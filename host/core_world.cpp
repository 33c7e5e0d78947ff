/* Parallel domains: the domain locks, stopping the world for a collection,
 * and the backup thread of each domain.
 *
 * Every domain has its own lock; the threads holding them run host code at
 * the same time.  The heap is shared, so a collection first stops the
 * world: the collecting thread raises vorn__stw and waits, under the world
 * lock, until every other domain has answered.  A domain answers when the
 * holder of its lock reaches a safe point (allocation, leaving a blocking
 * section, vorn_process_pending_actions, or taking the lock while a stop is
 * on) and parks there until the collection ends.  A domain whose lock
 * nobody holds and whose threads have told its backup thread that they run
 * no host code (vorn_bt_exit_vornel) is answered by that backup thread: it
 * takes the domain lock itself and parks with it, so no thread of the
 * domain can come back into host code during the collection.  A domain
 * that was told nothing (its lock is about to be handed to another of its
 * threads) is answered by whichever thread takes the lock next.
 *
 * Lock order: a domain lock, then the world lock; the tables lock and the
 * thread-list lock are leaves.  Nothing waits for a domain lock while
 * holding the world lock (the backup thread only tries it). */
#include "core_private.h"

#include <errno.h>
#include <stdlib.h>
#include <time.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

pthread_mutex_t vorn__world_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t world_cond = PTHREAD_COND_INITIALIZER;
volatile int vorn__stw = 0;
/* Threads parked at a safe point (world lock).  A parked thread stays
 * parked until no stop is requested, and a new stop starts only once
 * every parked thread has left: a thread woken at the end of one stop
 * can never run host code during the next one. */
static int n_parked;
static int lock_holders;               /* checked mode: threads holding a domain lock (world lock) */
/* Natively, after a fork() of the process: the child has none of the
 * parent's backup threads (world lock). */
static int backup_threads_lost;

/* How long a stop may wait for one domain in checked mode before the
 * process is stopped with a message naming the domain. */
#define CHECKED_STOP_LIMIT_SECONDS 30

static inline int stop_requested(void) { return __atomic_load_n(&vorn__stw, __ATOMIC_SEQ_CST); }

static inline vorn_domain_state *domain_at(intnat d)
{
  return __atomic_load_n(&vorn__domains[d], __ATOMIC_ACQUIRE);
}

/* Backup threads sleep on a condition of their own, so that the stops of
 * other domains and the parking of threads do not wake them for nothing. */
static void wake_backup(struct domain_extra *ex)
{
  pthread_mutex_lock(&vorn__world_lock);
  pthread_cond_signal(&ex->bt_cond);
  /* A domain that stopped running waits for nobody once its lock is
   * free: the collector looks again. */
  pthread_cond_broadcast(&world_cond);
  pthread_mutex_unlock(&vorn__world_lock);
}

void vorn__check_not_in_stat(void)
{
  if (vorn__tls()->stat_depth > 0)
    vorn_fatal_error("a collection started inside a stat allocation (stat memory never runs the collector)");
}

/* World lock held, by the thread that holds ex's domain lock: answer the
 * stop under way and wait for its end. */
static void park_locked(struct domain_extra *ex)
{
  vorn__check_not_in_stat();
  ex->parked = 1;
  n_parked++;
  pthread_cond_broadcast(&world_cond);
  while (stop_requested()) pthread_cond_wait(&world_cond, &vorn__world_lock);
  ex->parked = 0;
  if (--n_parked == 0) pthread_cond_broadcast(&world_cond);
}

void vorn__world_changed(void) { pthread_cond_broadcast(&world_cond); }

void vorn__safepoint(void)
{
  if (!stop_requested()) return;
  struct domain_extra *ex = VORN_DOMAIN_EXTRA(vorn__state());
  pthread_mutex_lock(&vorn__world_lock);
  if (stop_requested()) park_locked(ex);
  pthread_mutex_unlock(&vorn__world_lock);
}

/* The first domain (other than self) that has not answered yet, or -1. */
static intnat domain_not_stopped(vorn_domain_state *self)
{
  for (intnat d = 0; d < vorn_params.max_domains; d++) {
    vorn_domain_state *ds = domain_at(d);
    if (ds == NULL || ds == self) continue;
    struct domain_extra *ex = VORN_DOMAIN_EXTRA(ds);
    if (ex->parked) continue;
    if (ex->started || __atomic_load_n(&ex->held, __ATOMIC_SEQ_CST)) return d;
  }
  return -1;
}

void vorn__world_stop(void)
{
  vorn__check_not_in_stat();
  vorn_domain_state *self = vorn__state();
  struct domain_extra *sx = VORN_DOMAIN_EXTRA(self);
  pthread_mutex_lock(&vorn__world_lock);
  if (backup_threads_lost) {
    backup_threads_lost = 0;
    for (intnat d = 0; d < vorn_params.max_domains; d++) {
      vorn_domain_state *ds = domain_at(d);
      if (ds != NULL && VORN_DOMAIN_EXTRA(ds)->started) vorn__start_backup_thread(ds);
    }
  }
  /* Another domain is collecting: answer it first, then let every
   * parked thread go before this stop begins. */
  for (;;) {
    if (stop_requested())
      park_locked(sx);
    else if (n_parked > 0)
      pthread_cond_wait(&world_cond, &vorn__world_lock);
    else
      break;
  }
  __atomic_store_n(&vorn__stw, 1, __ATOMIC_SEQ_CST);
  sx->parked = 1;
  pthread_cond_broadcast(&world_cond);
  for (intnat d = 0; d < vorn_params.max_domains; d++) {
    vorn_domain_state *ds = domain_at(d);
    if (ds == NULL || ds == self) continue;
    struct domain_extra *ex = VORN_DOMAIN_EXTRA(ds);
    if (ex->started && __atomic_load_n(&ex->bt_created, __ATOMIC_ACQUIRE) &&
        __atomic_load_n(&ex->bt_outside, __ATOMIC_SEQ_CST))
      pthread_cond_signal(&ex->bt_cond);
  }
  time_t started = time(NULL);
  intnat d;
  while ((d = domain_not_stopped(self)) >= 0) {
    if (!vorn__checked) {
      pthread_cond_wait(&world_cond, &vorn__world_lock);
      continue;
    }
    /* Checked mode: a domain that never answers is a fault of whoever
     * released its lock without telling its backup thread. */
    struct timespec until;
    until.tv_sec = time(NULL) + 1;
    until.tv_nsec = 0;
    pthread_cond_timedwait(&world_cond, &vorn__world_lock, &until);
    if (domain_not_stopped(self) == d && time(NULL) - started > CHECKED_STOP_LIMIT_SECONDS) {
      struct domain_extra *ex = VORN_DOMAIN_EXTRA(domain_at(d));
      vorn_fatal_error("a collection waited %d s for domain %d: %s", CHECKED_STOP_LIMIT_SECONDS, (int)d,
                       __atomic_load_n(&ex->held, __ATOMIC_SEQ_CST)
                           ? "the thread holding its lock reached no safe point"
                           : "its lock is free but its backup thread was not told that it left host code");
    }
  }
  pthread_mutex_unlock(&vorn__world_lock);
}

void vorn__world_resume(void)
{
  struct domain_extra *sx = VORN_DOMAIN_EXTRA(vorn__state());
  pthread_mutex_lock(&vorn__world_lock);
  sx->parked = 0;
  __atomic_store_n(&vorn__stw, 0, __ATOMIC_SEQ_CST);
  pthread_cond_broadcast(&world_cond);
  pthread_mutex_unlock(&vorn__world_lock);
}

/* ------------------------------------------------------------------ */
/* Domain locks                                                        */
/* ------------------------------------------------------------------ */

/* A thread that the fork-child call left behind never runs host code
 * again: in a real child process it would not exist. */
void vorn__stay_gone(void)
{
  for (;;) {
#ifdef _WIN32
    Sleep(INFINITE);
#else
    pause();
#endif
  }
}

/* The holder count drives the checked mode's closed heap: inaccessible
 * while no thread holds a domain lock.  A thread that the fork-child call
 * left behind gives the mutex back at once and stays away, whether it
 * came after the call or already waited for the mutex when the call came
 * (it gets it once the survivor gives the lock up). */
void vorn_acquire_domain_lock(void)
{
  struct host_thread *th = vorn__self();
  vorn_domain_state *ds = vorn__state();
  if (ds == NULL) vorn_bad_vorn_state();
  struct domain_extra *ex = VORN_DOMAIN_EXTRA(ds);
  pthread_mutex_lock(__atomic_load_n(&ex->lock, __ATOMIC_ACQUIRE));
  /* The mutex it holds is the domain's lock still: only the survivor
   * replaces it, in the fork hook, while it holds the lock itself. */
  if (__builtin_expect(th != NULL && vorn__is_gone(th), 0)) {
    pthread_mutex_unlock(__atomic_load_n(&ex->lock, __ATOMIC_ACQUIRE));
    vorn__stay_gone();
  }
  __atomic_store_n(&ex->held, 1, __ATOMIC_SEQ_CST);
  if (vorn__checked || stop_requested()) {
    pthread_mutex_lock(&vorn__world_lock);
    if (vorn__checked && ++lock_holders == 1) vorn__heap_set_open(1);
    while (stop_requested()) park_locked(ex);
    pthread_mutex_unlock(&vorn__world_lock);
  }
  if (th != NULL) th->in_blocking = 0;
  ds->in_blocking_section = 0;
}

void vorn_release_domain_lock(void)
{
  struct host_thread *th = vorn__self();
  vorn_domain_state *ds = vorn__state();
  if (ds == NULL) vorn_bad_vorn_state();
  struct domain_extra *ex = VORN_DOMAIN_EXTRA(ds);
  if (th != NULL) th->in_blocking = 1;
  ds->in_blocking_section = 1;
  if (vorn__checked) {
    pthread_mutex_lock(&vorn__world_lock);
    if (--lock_holders == 0) vorn__heap_set_open(0);
    pthread_mutex_unlock(&vorn__world_lock);
  }
  /* No full fence needed here: a collector that still sees the lock held
   * only waits for the wake-up below (the unlock orders the store before
   * the load of the stop flag). */
  __atomic_store_n(&ex->held, 0, __ATOMIC_RELEASE);
  pthread_mutex_unlock(__atomic_load_n(&ex->lock, __ATOMIC_RELAXED));
  /* A stop under way may now be answered by the backup thread. */
  if (stop_requested()) wake_backup(ex);
}

/* After a fork: the lock may be held by a thread that no longer exists.
 * The domain gets a fresh, free mutex; the old one is left to the threads
 * that are gone (they may still wait on it). */
void vorn_reset_domain_lock(void)
{
  struct host_thread *th = vorn__self();
  vorn_domain_state *ds = vorn__state();
  if (ds == NULL) vorn_bad_vorn_state();
  struct domain_extra *ex = VORN_DOMAIN_EXTRA(ds);
  pthread_mutex_t *fresh = (pthread_mutex_t *)malloc(sizeof(pthread_mutex_t));
  if (fresh == NULL || pthread_mutex_init(fresh, NULL) != 0) vorn_fatal_error("cannot reset the domain lock");
  pthread_mutex_lock(&vorn__world_lock);
  if (__atomic_load_n(&ex->held, __ATOMIC_SEQ_CST)) {
    __atomic_store_n(&ex->held, 0, __ATOMIC_SEQ_CST);
    if (vorn__checked && --lock_holders == 0) vorn__heap_set_open(0);
  }
  __atomic_store_n(&ex->lock, fresh, __ATOMIC_RELEASE);
  pthread_mutex_unlock(&vorn__world_lock);
  if (th != NULL) th->in_blocking = 1;
  ds->in_blocking_section = 1;
}

/* ------------------------------------------------------------------ */
/* Backup threads                                                      */
/* ------------------------------------------------------------------ */

int vorn_bt_is_in_blocking_section(void)
{
  return __atomic_load_n(&VORN_DOMAIN_EXTRA(vorn_get_domain_state())->bt_outside, __ATOMIC_SEQ_CST);
}

/* Neither store needs a full fence: the backup thread acts only on a free
 * lock it manages to take, and the release of the domain lock that
 * follows vorn_bt_exit_vornel wakes it when a stop is under way. */
void vorn_bt_enter_vornel(void)
{
  __atomic_store_n(&VORN_DOMAIN_EXTRA(vorn_get_domain_state())->bt_outside, 0, __ATOMIC_RELEASE);
}

void vorn_bt_exit_vornel(void)
{
  struct domain_extra *ex = VORN_DOMAIN_EXTRA(vorn_get_domain_state());
  __atomic_store_n(&ex->bt_outside, 1, __ATOMIC_RELEASE);
  if (stop_requested()) wake_backup(ex);
}

int vorn_bt_is_self(void)
{
  struct vorn_thread_locals *t = vorn__tls();
  return t->bt_domain != NULL && t->bt_domain == t->state;
}

/* The backup thread sleeps until a stop is requested while its domain is
 * started, runs no host code (told by vorn_bt_exit_vornel) and has a free
 * lock.  It then takes the lock, answers the stop and keeps the lock until
 * the stop ends.  When an external interrupt is pending for the domain it
 * then runs the interrupt hook, after giving the lock back and holding no
 * lock at all: a hook may take a thread library's mutex, which comes
 * before the domain lock, and a thread of the domain may be waiting for
 * the domain lock with that mutex held.  The hook knows it runs there by
 * vorn_bt_is_self and must return at once. */
static void *backup_thread_main(void *arg)
{
  vorn_domain_state *ds = (vorn_domain_state *)arg;
  struct domain_extra *ex = VORN_DOMAIN_EXTRA(ds);
  vorn__tls()->state = ds;
  vorn__tls()->bt_domain = ds;
  pthread_mutex_lock(&vorn__world_lock);
  for (;;) {
    if (stop_requested() && !ex->parked && ex->started && __atomic_load_n(&ex->bt_outside, __ATOMIC_SEQ_CST) &&
        !__atomic_load_n(&ex->held, __ATOMIC_SEQ_CST) && pthread_mutex_trylock(ex->lock) == 0) {
      pthread_mutex_t *mine = ex->lock;
      __atomic_store_n(&ex->held, 1, __ATOMIC_SEQ_CST);
      park_locked(ex);
      int interrupt = __atomic_load_n(&ds->requested_external_interrupt, __ATOMIC_ACQUIRE) != 0;
      __atomic_store_n(&ex->held, 0, __ATOMIC_SEQ_CST);
      pthread_mutex_unlock(mine);
      pthread_mutex_unlock(&vorn__world_lock);
      void (*hook)(void) = vorn_domain_external_interrupt_hook;
      if (interrupt && hook != NULL) hook();
      pthread_mutex_lock(&vorn__world_lock);
      continue;
    }
    /* Nothing to answer, or the lock is held: whoever holds it answers,
     * and whoever gives it up wakes this thread again. */
    pthread_cond_wait(&ex->bt_cond, &vorn__world_lock);
  }
  return NULL;
}

#ifndef _WIN32
/* A fork (the test framework's death tests natively) must not happen
 * while a backup thread holds the world lock: the child would find it
 * locked forever. */
static void fork_prepare(void) { pthread_mutex_lock(&vorn__world_lock); }
static void fork_parent(void) { pthread_mutex_unlock(&vorn__world_lock); }
/* The child has no backup threads: the next stop starts them again. */
static void fork_child(void)
{
  /* Conditions the parent's threads waited on are made afresh: nobody
   * waits on them in the child. */
  pthread_cond_init(&world_cond, NULL);
  for (intnat d = 0; d < vorn_params.max_domains; d++) {
    vorn_domain_state *ds = domain_at(d);
    if (ds == NULL) continue;
    VORN_DOMAIN_EXTRA(ds)->bt_created = 0;
    pthread_cond_init(&VORN_DOMAIN_EXTRA(ds)->bt_cond, NULL);
  }
  backup_threads_lost = 1;
  pthread_mutex_unlock(&vorn__world_lock);
}
static pthread_once_t atfork_once = PTHREAD_ONCE_INIT;
static void install_atfork(void) { pthread_atfork(fork_prepare, fork_parent, fork_child); }
#endif

int vorn__world_set_checked(int checked)
{
  vorn_domain_state *self = vorn__state();
  pthread_mutex_lock(&vorn__world_lock);
  if (checked != vorn__checked) {
    /* The threads of a running domain read the mode without a lock. */
    for (intnat d = 0; d < vorn_params.max_domains; d++) {
      vorn_domain_state *ds = domain_at(d);
      if (ds == NULL || ds == self) continue;
      if (VORN_DOMAIN_EXTRA(ds)->started || __atomic_load_n(&VORN_DOMAIN_EXTRA(ds)->held, __ATOMIC_SEQ_CST)) {
        pthread_mutex_unlock(&vorn__world_lock);
        return -1;
      }
    }
  }
  if (checked && !vorn__checked) {
    /* Count the holders from now on. */
    lock_holders = 0;
    for (intnat d = 0; d < vorn_params.max_domains; d++) {
      vorn_domain_state *ds = domain_at(d);
      if (ds != NULL && __atomic_load_n(&VORN_DOMAIN_EXTRA(ds)->held, __ATOMIC_SEQ_CST)) lock_holders++;
    }
  }
  vorn__checked = checked;
  pthread_mutex_unlock(&vorn__world_lock);
  return 0;
}

void vorn__start_backup_thread(vorn_domain_state *ds)
{
#ifndef _WIN32
  pthread_once(&atfork_once, install_atfork);
#endif
  struct domain_extra *ex = VORN_DOMAIN_EXTRA(ds);
  if (__atomic_load_n(&ex->bt_created, __ATOMIC_ACQUIRE)) return;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (pthread_create(&ex->bt, &attr, backup_thread_main, ds) != 0)
    vorn_fatal_error("cannot start the backup thread of domain %d", (int)ds->id);
  pthread_attr_destroy(&attr);
  __atomic_store_n(&ex->bt_created, 1, __ATOMIC_RELEASE);
}

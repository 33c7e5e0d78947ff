/* The thread layer of systasks over POSIX threads: the master lock and its
 * hand-over, termination events and thread-local storage.  Included by
 * st_stubs.cpp only; everything here is private to the library. */
#ifndef VORN_SYSTASKS_ST_PTHREADS_H
#define VORN_SYSTASKS_ST_PTHREADS_H

#include <errno.h>
#include <pthread.h>
#include <stdbool.h>
#include <windows.h>

#include "vorn.h"

/* ------------------------------------------------------------------ */
/* Master lock                                                         */
/* ------------------------------------------------------------------ */

/* One per domain.  Lock order: `lock` first, then the domain lock; the
 * domain lock is taken and given up only while `lock` is held, and nobody
 * waits on `is_free` while holding the domain lock.  `waiters` changes
 * only under `lock` (atomic add and subtract) and is read without it by
 * the fast path of a yield. */
typedef struct {
  bool init;                  /* lock and is_free exist */
  pthread_mutex_t lock;       /* protects busy and the hand-over */
  bool busy;                  /* some thread of the domain holds the lock */
  uintnat waiters;            /* threads waiting for it (atomic) */
  pthread_cond_t is_free;     /* signalled at each release and hand-over */
} st_masterlock;

/* The holder of the master lock is the thread that initialises it. */
static int st_masterlock_init(st_masterlock *m)
{
  if (!m->init) {
    int rc = pthread_mutex_init(&m->lock, NULL);
    if (rc != 0) return rc;
    rc = pthread_cond_init(&m->is_free, NULL);
    if (rc != 0) {
      pthread_mutex_destroy(&m->lock);
      return rc;
    }
    m->init = true;
  }
  m->busy = true;
  __atomic_store_n(&m->waiters, 0, __ATOMIC_SEQ_CST);
  return 0;
}

static uintnat st_masterlock_waiters(st_masterlock *m)
{
  return __atomic_load_n(&m->waiters, __ATOMIC_ACQUIRE);
}

static void st_masterlock_acquire(st_masterlock *m)
{
  pthread_mutex_lock(&m->lock);
  while (m->busy) {
    __atomic_fetch_add(&m->waiters, 1, __ATOMIC_SEQ_CST);
    pthread_cond_wait(&m->is_free, &m->lock);
    __atomic_fetch_sub(&m->waiters, 1, __ATOMIC_SEQ_CST);
  }
  m->busy = true;
  if (vorn_bt_is_in_blocking_section()) vorn_bt_enter_vornel();
  vorn_acquire_domain_lock();
  pthread_mutex_unlock(&m->lock);
}

static void st_masterlock_release(st_masterlock *m)
{
  pthread_mutex_lock(&m->lock);
  m->busy = false;
  /* Read once: it changes only under `lock`, which is held. */
  uintnat waiters = st_masterlock_waiters(m);
  /* The backup thread hears that the domain runs no host code only when
   * no other thread is about to take over. */
  if (waiters == 0 && vorn_bt_is_in_blocking_section() == 0) vorn_bt_exit_vornel();
  vorn_release_domain_lock();
  /* Every thread waiting on is_free counts in `waiters` for as long as it
   * waits: with none, the signal would wake nobody. */
  if (waiters != 0) pthread_cond_signal(&m->is_free);
  pthread_mutex_unlock(&m->lock);
}

/* Hands the lock to a waiting thread and waits until it is free again.
 * The first wait is unconditional, so the yielding thread never takes the
 * lock straight back before the waiter it signalled has run. */
static void st_thread_yield(st_masterlock *m)
{
  pthread_mutex_lock(&m->lock);
  /* The last waiter may have taken the lock since the unlocked check. */
  if (st_masterlock_waiters(m) != 0) {
    m->busy = false;
    __atomic_fetch_add(&m->waiters, 1, __ATOMIC_SEQ_CST);
    pthread_cond_signal(&m->is_free);
    vorn_release_domain_lock();
    do {
      pthread_cond_wait(&m->is_free, &m->lock);
    } while (m->busy);
    m->busy = true;
    __atomic_fetch_sub(&m->waiters, 1, __ATOMIC_SEQ_CST);
    vorn_acquire_domain_lock();
  }
  pthread_mutex_unlock(&m->lock);
}

/* ------------------------------------------------------------------ */
/* Termination events                                                  */
/* ------------------------------------------------------------------ */

typedef struct st_event_struct {
  pthread_mutex_t lock;       /* protects status */
  bool status;                /* false while running, true once terminated */
  pthread_cond_t triggered;   /* broadcast when status becomes true */
} *st_event;

static int st_event_create(st_event *res)
{
  st_event e = (st_event)vorn_stat_alloc_noexc(sizeof(struct st_event_struct));
  if (e == NULL) return ENOMEM;
  int rc = pthread_mutex_init(&e->lock, NULL);
  if (rc != 0) {
    vorn_stat_free(e);
    return rc;
  }
  rc = pthread_cond_init(&e->triggered, NULL);
  if (rc != 0) {
    pthread_mutex_destroy(&e->lock);
    vorn_stat_free(e);
    return rc;
  }
  e->status = false;
  *res = e;
  return 0;
}

static int st_event_destroy(st_event e)
{
  int rc1 = pthread_mutex_destroy(&e->lock);
  int rc2 = pthread_cond_destroy(&e->triggered);
  vorn_stat_free(e);
  return rc1 != 0 ? rc1 : rc2;
}

static int st_event_trigger(st_event e)
{
  int rc = pthread_mutex_lock(&e->lock);
  if (rc != 0) return rc;
  e->status = true;
  rc = pthread_mutex_unlock(&e->lock);
  if (rc != 0) return rc;
  return pthread_cond_broadcast(&e->triggered);
}

static int st_event_wait(st_event e)
{
  int rc = pthread_mutex_lock(&e->lock);
  if (rc != 0) return rc;
  while (!e->status) {
    rc = pthread_cond_wait(&e->triggered, &e->lock);
    if (rc != 0) return rc;
  }
  return pthread_mutex_unlock(&e->lock);
}

/* ------------------------------------------------------------------ */
/* Thread-local storage                                                */
/* ------------------------------------------------------------------ */

static int st_tls_newkey(pthread_key_t *key) { return pthread_key_create(key, NULL); }

static inline void *st_tls_get(pthread_key_t key) { return pthread_getspecific(key); }

static inline void st_tls_set(pthread_key_t key, void *v) { pthread_setspecific(key, v); }

/* A copy of one key's value in a Win32 slot of the library's own, read
 * straight from the thread's environment block (its first 64 TLS slots
 * start at offset 0xE10 on 32-bit Windows, Wine included): no call, for
 * the hottest paths.  Unused (reads NULL) when no such slot is free. */
static DWORD st_fast_slot = TLS_OUT_OF_INDEXES;

static void st_fast_slot_init(void)
{
  if (st_fast_slot != TLS_OUT_OF_INDEXES) return;
  DWORD idx = TlsAlloc();
  if (idx != TLS_OUT_OF_INDEXES && idx >= 64) {
    TlsFree(idx);
    idx = TLS_OUT_OF_INDEXES;
  }
  st_fast_slot = idx;
}

static inline void *st_fast_get(void)
{
  DWORD idx = st_fast_slot;
  void *v = NULL;
  if (idx < 64) __asm__("movl %%fs:0xE10(,%1,4), %0" : "=r"(v) : "r"(idx));
  return v;
}

static inline void st_fast_set(void *v)
{
  if (st_fast_slot >= 64) return;
  DWORD saved = GetLastError();
  TlsSetValue(st_fast_slot, v);
  SetLastError(saved);
}

#endif

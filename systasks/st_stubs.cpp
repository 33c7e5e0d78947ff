/* System threads of the module "Thread": one master lock per domain lets
 * one thread at a time run host code, and the thread-specific fields of the
 * domain state are switched whenever the lock changes hands.  Thread
 * creation, joining and termination, the tick thread that forces periodic
 * yields, registration of foreign threads, and the hooks through which the
 * host drives all of it (blocking sections, root scanning, interrupts,
 * domain start and stop, fork). */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <stdio.h>
#include <string.h>

#include "systasks.h"
#include "vorn_io.h"
#include "st_pthreads.h"

/* ------------------------------------------------------------------ */
/* Tables and records                                                  */
/* ------------------------------------------------------------------ */

/* Per domain: the master lock, the thread whose context is in the domain
 * state, and the tick thread. */
typedef struct {
  vorn_thread_t active_thread;
  st_masterlock thread_lock;
  int tick_thread_running;
  st_thread_id tick_thread_id;
  uintnat tick_thread_stop;          /* atomic */
} vorn_thread_table;

/* Indexed by domain id; allocated once by vorn_thread_initialize, never
 * freed. */
static vorn_thread_table *thread_table = NULL;

static bool threads_initialized = false;            /* atomic */

VORN_SYSTASKS_API st_tlskey vorn_thread_key;

/* Identifier of the next descriptor, in every domain. */
static uintnat thread_next_id = 0;                  /* atomic */

static void (*prev_scan_roots_hook)(vorn_scanning_action, vorn_scanning_action_flags, void *,
                                    vorn_domain_state *) = NULL;

#define Thread_table_self() (&thread_table[vorn_get_domain_state()->id])
#define Thread_lock(dom_id) (&thread_table[(dom_id)].thread_lock)
#define Active_thread(dom_id) (thread_table[(dom_id)].active_thread)

/* Descriptor fields. */
#define Ident(v) vorn_field(v, 0)
#define Start_closure(v) vorn_field(v, 1)
#define Terminated(v) vorn_field(v, 2)

static void thread_lock_acquire(int dom_id) { st_masterlock_acquire(Thread_lock(dom_id)); }

static void thread_lock_release(int dom_id) { st_masterlock_release(Thread_lock(dom_id)); }

/* The calling thread's record goes into vorn_thread_key and into the
 * fast slot that the yield reads. */
static void set_self_record(vorn_thread_t th)
{
  st_tls_set(vorn_thread_key, th);
  st_fast_set(th);
}

/* The calling thread's record: the fast slot, else the key (no free slot,
 * or a thread the slot was never set in). */
static inline vorn_thread_t self_record(void)
{
  vorn_thread_t th = (vorn_thread_t)st_fast_get();
  return __builtin_expect(th != NULL, 1) ? th : (vorn_thread_t)st_tls_get(vorn_thread_key);
}

/* ------------------------------------------------------------------ */
/* State switch                                                        */
/* ------------------------------------------------------------------ */

/* The state switch proper, for callers that have the record and the
 * domain state at hand already. */
static inline void save_state(vorn_thread_t th, vorn_domain_state *ds)
{
  th->current_stack = ds->current_stack;
  th->c_stack = ds->c_stack;
  th->gc_regs = ds->gc_regs;
  th->gc_regs_buckets = ds->gc_regs_buckets;
  th->exn_handler = ds->exn_handler;
  th->local_roots = ds->local_roots;
  th->backtrace_pos = ds->backtrace_pos;
  th->backtrace_buffer = ds->backtrace_buffer;
  th->backtrace_last_exn = ds->backtrace_last_exn;
  th->trap_sp_off = ds->trap_sp_off;
  th->trap_barrier_off = ds->trap_barrier_off;
  th->external_raise = ds->external_raise;
}

static inline void restore_state(vorn_thread_t th, vorn_domain_state *ds)
{
  thread_table[ds->id].active_thread = th;
  ds->current_stack = th->current_stack;
  ds->c_stack = th->c_stack;
  ds->gc_regs = th->gc_regs;
  ds->gc_regs_buckets = th->gc_regs_buckets;
  ds->exn_handler = th->exn_handler;
  ds->local_roots = th->local_roots;
  ds->backtrace_pos = th->backtrace_pos;
  ds->backtrace_buffer = th->backtrace_buffer;
  /* Never a plain store: the collector must hear of the new root value. */
  vorn_modify_generational_global_root(&ds->backtrace_last_exn, th->backtrace_last_exn);
  ds->trap_sp_off = th->trap_sp_off;
  ds->trap_barrier_off = th->trap_barrier_off;
  ds->external_raise = th->external_raise;
  vorn_memprof_enter_thread(th->memprof);
}

/* Copies the domain state into the calling thread's record. */
static void save_runtime_state(void)
{
  save_state(self_record(), vorn_get_domain_state());
}

/* Makes th the active thread and copies its record into the domain state. */
static void restore_runtime_state(vorn_thread_t th) { restore_state(th, vorn_get_domain_state()); }

/* The hand-over proper, once some thread waits for the lock. */
__attribute__((noinline)) static void thread_yield_to_waiter(vorn_domain_state *ds, st_masterlock *m)
{
  vorn_thread_t th = self_record();
  save_state(th, ds);
  st_thread_yield(m);
  restore_state(th, ds);
  if (vorn_check_pending_signals()) vorn_set_action_pending(ds);
}

/* Free when nobody waits: one atomic load, no state copied.  A thread of
 * the library finds its domain in its own record (the fast slot, no
 * call); any other thread asks the domain state. */
static inline void thread_yield(void)
{
  vorn_thread_t self = (vorn_thread_t)st_fast_get();
  st_masterlock *m = Thread_lock(self != NULL ? self->domain_id : (int)vorn_get_domain_state()->id);
  if (__builtin_expect(st_masterlock_waiters(m) != 0, 0)) thread_yield_to_waiter(vorn_get_domain_state(), m);
}

/* ------------------------------------------------------------------ */
/* Hooks: blocking sections and root scanning                          */
/* ------------------------------------------------------------------ */

VORN_SYSTASKS_API void vorn_thread_enter_blocking_section(void)
{
  vorn_domain_state *ds = vorn_get_domain_state();
  save_state(self_record(), ds);
  st_masterlock_release(Thread_lock(ds->id));
}

VORN_SYSTASKS_API void vorn_thread_leave_blocking_section(void)
{
  vorn_thread_t th = self_record();
  /* The record's domain: the domain state is not ours to read before the
   * lock is held. */
  st_masterlock_acquire(Thread_lock(th->domain_id));
  restore_state(th, vorn_get_domain_state());
}

VORN_SYSTASKS_API void vorn_thread_scan_roots(vorn_scanning_action action, vorn_scanning_action_flags fflags,
                                              void *fdata, vorn_domain_state *domain_state)
{
  vorn_thread_t active = thread_table[domain_state->id].active_thread;
  if (active != NULL) {
    /* The active thread's stack and local roots are live in the domain
     * state: the host scans them. */
    action(fdata, active->descr, &active->descr);
    action(fdata, active->backtrace_last_exn, &active->backtrace_last_exn);
    for (vorn_thread_t th = active->next; th != active; th = th->next) {
      action(fdata, th->descr, &th->descr);
      action(fdata, th->backtrace_last_exn, &th->backtrace_last_exn);
      if (th->current_stack != NULL)
        vorn_do_local_roots(action, fflags, fdata, th->local_roots, th->current_stack, th->gc_regs);
    }
  }
  if (prev_scan_roots_hook != NULL) prev_scan_roots_hook(action, fflags, fdata, domain_state);
}

/* ------------------------------------------------------------------ */
/* Termination status                                                  */
/* ------------------------------------------------------------------ */

#define Threadstatus_val(v) (*((st_event *)vorn_data_custom_val(v)))

/* NULL when the event could not be made (see vorn_threadstatus_new). */
static void vorn_threadstatus_finalize(value wrapper)
{
  if (Threadstatus_val(wrapper) != NULL) st_event_destroy(Threadstatus_val(wrapper));
}

static int vorn_threadstatus_compare(value wrapper1, value wrapper2)
{
  st_event ts1 = Threadstatus_val(wrapper1);
  st_event ts2 = Threadstatus_val(wrapper2);
  if (ts1 == ts2) return 0;
  return (uintptr_t)ts1 < (uintptr_t)ts2 ? -1 : 1;
}

static struct vorn_custom_operations vorn_threadstatus_ops = {
    "_threadstatus", vorn_threadstatus_finalize, vorn_threadstatus_compare, NULL, NULL, NULL, NULL, NULL};

/* The block first (its slot starts NULL): when the allocation raises no
 * event is left behind, and when the event cannot be made the block is
 * plain garbage. */
static value vorn_threadstatus_new(void)
{
  value wrapper = vorn_alloc_custom(&vorn_threadstatus_ops, sizeof(st_event), 0, 1);
  st_event ts = NULL;
  vorn_check_error(st_event_create(&ts), "Thread.create");
  Threadstatus_val(wrapper) = ts;
  return wrapper;
}

static void vorn_threadstatus_terminate(value wrapper)
{
  st_event_trigger(Threadstatus_val(wrapper));
}

/* The block stays a root while the thread waits, so its event outlives
 * the wait. */
static int vorn_threadstatus_wait(value wrapper)
{
  VORN_PARAM1(wrapper);
  st_event ts = Threadstatus_val(wrapper);
  vorn_enter_blocking_section();
  int rc = st_event_wait(ts);
  vorn_leave_blocking_section();
  VORN_RETURNT(int, rc);
}

/* ------------------------------------------------------------------ */
/* Thread records                                                      */
/* ------------------------------------------------------------------ */

/* A new record linked into the ring right after the domain's active
 * thread; NULL when memory runs out.  Called with the master lock held. */
static vorn_thread_t thread_alloc_and_add(void)
{
  uintnat wsize = vorn_get_init_stack_wsize();
  vorn_domain_state *ds = vorn_get_domain_state();
  vorn_thread_t th = (vorn_thread_t)vorn_stat_alloc_noexc(sizeof(struct vorn_thread_struct));
  if (th == NULL) return NULL;
  th->descr = VORN_UNIT;
  th->next = th->prev = NULL;
  th->domain_id = (int)ds->id;
  th->signal_stack = NULL;
  th->current_stack = vorn_alloc_main_stack(wsize);
  if (th->current_stack == NULL) {
    vorn_stat_free(th);
    return NULL;
  }
  th->memprof = vorn_memprof_new_thread(ds);
  if (th->memprof == NULL) {
    vorn_free_stack(th->current_stack);
    vorn_stat_free(th);
    return NULL;
  }
  th->c_stack = NULL;
  th->local_roots = NULL;
  th->backtrace_pos = 0;
  th->backtrace_buffer = NULL;
  th->backtrace_last_exn = VORN_UNIT;
  th->gc_regs = NULL;
  th->gc_regs_buckets = NULL;
  th->exn_handler = NULL;
  th->trap_sp_off = 1;
  th->trap_barrier_off = 2;
  th->external_raise = NULL;

  vorn_thread_t a = thread_table[ds->id].active_thread;
  th->next = a->next;
  th->prev = a;
  a->next->prev = th;
  a->next = th;
  return th;
}

VORN_SYSTASKS_API void vorn_thread_free_info(vorn_thread_t th)
{
  vorn_memprof_delete_thread(th->memprof);
  vorn_free_stack(th->current_stack);
  vorn_free_backtrace_buffer(th->backtrace_buffer);
  vorn_free_gc_regs_buckets(th->gc_regs_buckets);
  vorn_stat_free(th);
}

static void vorn_thread_remove_and_free(vorn_thread_t th)
{
  vorn_thread_table *tt = &thread_table[th->domain_id];
  if (th->next == th) {
    tt->active_thread = NULL;
    vorn_thread_cleanup(VORN_UNIT);
  } else if (th == tt->active_thread) {
    /* The domain state must never refer to the stack about to go. */
    restore_runtime_state(th->next);
  }
  th->next->prev = th->prev;
  th->prev->next = th->next;
  vorn_thread_free_info(th);
}

static value vorn_thread_new_descriptor(value clos)
{
  VORN_PARAM1(clos);
  VORN_LOCAL2(mu, descr);
  mu = vorn_threadstatus_new();
  uintnat id = __atomic_fetch_add(&thread_next_id, 1, __ATOMIC_SEQ_CST);
  descr = vorn_alloc_3(0, vorn_val_int(id), clos, mu);
  VORN_RETURN(descr);
}

static void thread_init_current(vorn_thread_t th)
{
  set_self_record(th);
  restore_runtime_state(th);
  th->signal_stack = vorn_init_signal_stack();
}

/* Called with the master lock held; the system thread ends right after. */
static void thread_detach_from_runtime(void)
{
  vorn_thread_t th = (vorn_thread_t)st_tls_get(vorn_thread_key);
  /* So that the record holds the stack and buffers to free. */
  save_runtime_state();
  vorn_threadstatus_terminate(Terminated(th->descr));
  vorn_free_signal_stack(th->signal_stack);
  vorn_thread_remove_and_free(th);
  set_self_record(NULL);
  thread_lock_release((int)vorn_get_domain_state()->id);
}

/* ------------------------------------------------------------------ */
/* Tick thread                                                         */
/* ------------------------------------------------------------------ */

#define Thread_timeout 50               /* milliseconds */

typedef struct {
  int domain_id;
  uintnat *stop;
} vorn_thread_tick_args;

/* Never takes the master lock or the domain lock, runs no host code. */
static void *vorn_thread_tick(void *arg)
{
  vorn_thread_tick_args *args = (vorn_thread_tick_args *)arg;
  int domain_id = args->domain_id;
  uintnat *stop = args->stop;
  vorn_stat_free(args);
  vorn_init_domain_self(domain_id);
  vorn_domain_state *ds = vorn_get_domain_state();
  while (__atomic_load_n(stop, __ATOMIC_ACQUIRE) == 0) {
    Sleep(Thread_timeout);
    __atomic_store_n(&ds->requested_external_interrupt, 1, __ATOMIC_RELEASE);
    vorn_interrupt_self();
  }
  return NULL;
}

static int create_tick_thread(void)
{
  vorn_thread_table *tt = Thread_table_self();
  vorn_thread_tick_args *args = (vorn_thread_tick_args *)vorn_stat_alloc_noexc(sizeof *args);
  if (args == NULL) vorn_fatal_error("create_tick_thread: failed to allocate thread args");
  args->domain_id = (int)vorn_get_domain_state()->id;
  args->stop = &tt->tick_thread_stop;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int err = pthread_create(&tt->tick_thread_id, &attr, vorn_thread_tick, args);
  pthread_attr_destroy(&attr);
  if (err != 0) {
    vorn_stat_free(args);
    return err;
  }
  tt->tick_thread_running = 1;
  return 0;
}

VORN_SYSTASKS_API value vorn_thread_cleanup(value unit)
{
  if (thread_table == NULL) return VORN_UNIT;
  vorn_thread_table *tt = Thread_table_self();
  if (tt->tick_thread_running) {
    __atomic_store_n(&tt->tick_thread_stop, 1, __ATOMIC_RELEASE);
    pthread_join(tt->tick_thread_id, NULL);
    __atomic_store_n(&tt->tick_thread_stop, 0, __ATOMIC_RELEASE);
    tt->tick_thread_running = 0;
  }
  return VORN_UNIT;
}

/* ------------------------------------------------------------------ */
/* Thread creation and the thread body                                 */
/* ------------------------------------------------------------------ */

static void *vorn_thread_start(void *arg)
{
  vorn_thread_t th = (vorn_thread_t)arg;
  vorn_init_domain_self(th->domain_id);
  thread_lock_acquire(th->domain_id);
  thread_init_current(th);
  /* Cleared so the closure can be collected once it returns. */
  value clos = Start_closure(th->descr);
  vorn_modify(&Start_closure(th->descr), VORN_UNIT);
  vorn_callback_exn(clos, VORN_UNIT);
  thread_detach_from_runtime();
  return NULL;
}

VORN_SYSTASKS_API value vorn_thread_new(value clos)
{
  VORN_PARAM1(clos);
  VORN_LOCAL1(descr);
  if (vorn_debugger_in_use) vorn_fatal_error("vorneldebug does not support multithreaded programs");
  vorn_thread_table *tt = Thread_table_self();
  if (!tt->tick_thread_running) vorn_check_error(create_tick_thread(), "Thread.create");
  vorn_thread_t th = thread_alloc_and_add();
  if (th == NULL) vorn_raise_out_of_memory();
  /* The record is in the ring already: when its descriptor cannot be
   * built it is unlinked and freed before the exception goes on, so no
   * record with a unit descriptor stays behind. */
  struct vorn_exn_handler h;
  if (VORN_TRY(&h)) {
    descr = vorn_thread_new_descriptor(clos);
    vorn_pop_handler(&h);
  } else {
    vorn_thread_remove_and_free(th);
    vorn_raise(h.exn);
  }
  th->descr = descr;
  pthread_attr_t attr;
  pthread_t id;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  int err = pthread_create(&id, &attr, vorn_thread_start, th);
  pthread_attr_destroy(&attr);
  if (err != 0) {
    vorn_thread_remove_and_free(th);
    vorn_check_error(err, "Thread.create");
  }
  VORN_RETURN(descr);
}

/* ------------------------------------------------------------------ */
/* Self, identifier, yield, join, reports, names                       */
/* ------------------------------------------------------------------ */

VORN_SYSTASKS_API value vorn_thread_self(value unit)
{
  return Thread_table_self()->active_thread->descr;
}

VORN_SYSTASKS_API value vorn_thread_id(value th) { return Ident(th); }

VORN_SYSTASKS_API value vorn_thread_yield(value unit)
{
  vorn_process_pending_actions();
  thread_yield();
  return VORN_UNIT;
}

VORN_SYSTASKS_API value vorn_thread_join(value th)
{
  int rc = vorn_threadstatus_wait(Terminated(th));
  vorn_check_error(rc, "Thread.join");
  return VORN_UNIT;
}

VORN_SYSTASKS_API value vorn_thread_uncaught_exception(value exn)
{
  char *msg = vorn_format_exception(exn);
  vorn_thread_t th = Thread_table_self()->active_thread;
  fprintf(stderr, "Thread %d killed on uncaught exception %s\n", (int)vorn_int_val(Ident(th->descr)), msg);
  vorn_stat_free(msg);
  if (vorn_get_domain_state()->backtrace_active) vorn_print_exception_backtrace();
  fflush(stderr);
  return VORN_UNIT;
}

VORN_SYSTASKS_API value vorn_set_current_thread_name(value name)
{
  int err = pthread_setname_np(pthread_self(), vorn_string_val(name));
  if (err != 0 && vorn_runtime_warnings_active()) {
    char buf[1024];
    vorn_strerror(err, buf, sizeof buf);
    fprintf(stderr, "[vornel] error while setting thread name: %s\n", buf);
    fflush(stderr);
  }
  return VORN_UNIT;
}

/* ------------------------------------------------------------------ */
/* Foreign threads                                                     */
/* ------------------------------------------------------------------ */

/* The descriptor of a registered thread, or unit when it cannot be built
 * (the allocation would raise in a thread with no handler of its own). */
static value register_descriptor(void)
{
  struct vorn_exn_handler h;
  volatile value descr = VORN_UNIT;
  if (VORN_TRY(&h)) {
    descr = vorn_thread_new_descriptor(VORN_UNIT);
    vorn_pop_handler(&h);
  }
  return descr;
}

VORN_SYSTASKS_API int vorn_c_thread_register(void)
{
  if (!__atomic_load_n(&threads_initialized, __ATOMIC_SEQ_CST)) return 0;
  if (st_tls_get(vorn_thread_key) != NULL) return 0;
  vorn_init_domain_self(0);
  thread_lock_acquire(0);
  if (!thread_table[0].tick_thread_running && create_tick_thread() != 0) {
    thread_lock_release(0);
    return 0;
  }
  vorn_thread_t th = thread_alloc_and_add();
  if (th == NULL) {
    thread_lock_release(0);
    return 0;
  }
  thread_init_current(th);
  value descr = register_descriptor();
  if (descr == VORN_UNIT) {
    /* Undone as if the thread had never come: the record leaves the ring
     * and the domain state returns to another thread's context. */
    vorn_free_signal_stack(th->signal_stack);
    vorn_thread_remove_and_free(th);
    set_self_record(NULL);
    thread_lock_release(0);
    return 0;
  }
  th->descr = descr;
  vorn_enter_blocking_section_no_pending();
  return 1;
}

VORN_SYSTASKS_API int vorn_c_thread_unregister(void)
{
  vorn_thread_t th = (vorn_thread_t)st_tls_get(vorn_thread_key);
  if (th == NULL) return 0;
  vorn_leave_blocking_section();
  thread_detach_from_runtime();
  return 1;
}

/* ------------------------------------------------------------------ */
/* Initialisation, domain hooks, interrupts, fork                      */
/* ------------------------------------------------------------------ */

VORN_SYSTASKS_API void vorn_thread_domain_initialize_hook(void)
{
  vorn_domain_state *ds = vorn_get_domain_state();
  vorn_thread_table *tt = &thread_table[ds->id];
  __atomic_store_n(&tt->tick_thread_stop, 0, __ATOMIC_RELEASE);
  vorn_check_error(st_masterlock_init(&tt->thread_lock), "vorn_thread_domain_initialize_hook");
  /* The descriptor first: when it cannot be built no record is left
   * behind. */
  value descr = vorn_thread_new_descriptor(VORN_UNIT);
  vorn_thread_t th = (vorn_thread_t)vorn_stat_alloc(sizeof(struct vorn_thread_struct));
  memset(th, 0, sizeof *th);
  th->domain_id = (int)ds->id;
  th->descr = descr;
  th->next = th->prev = th;
  th->backtrace_last_exn = VORN_UNIT;
  th->memprof = vorn_memprof_main_thread(ds);
  th->signal_stack = NULL;
  set_self_record(th);
  tt->active_thread = th;
  vorn_memprof_enter_thread(th->memprof);
}

VORN_SYSTASKS_API value vorn_thread_initialize(value unit)
{
  if (__atomic_load_n(&threads_initialized, __ATOMIC_SEQ_CST)) return VORN_UNIT;
  if (vorn_num_domains_running != 1)
    vorn_failwith("vorn_thread_initialize: cannot initialize Thread while several domains are running.");
  /* Kept when an earlier attempt stopped half-way (the domain set-up
   * raised): the table and key are made once. */
  if (thread_table == NULL) {
    thread_table =
        (vorn_thread_table *)vorn_stat_calloc_noexc((size_t)vorn_params.max_domains, sizeof(vorn_thread_table));
    if (thread_table == NULL) vorn_fatal_error("vorn_thread_initialize: failed to allocate thread table");
    st_tls_newkey(&vorn_thread_key);
    st_fast_slot_init();
  }
  vorn_thread_domain_initialize_hook();
  prev_scan_roots_hook = __atomic_exchange_n(&vorn_scan_roots_hook, &vorn_thread_scan_roots, __ATOMIC_SEQ_CST);
  vorn_enter_blocking_section_hook = vorn_thread_enter_blocking_section;
  vorn_leave_blocking_section_hook = vorn_thread_leave_blocking_section;
  vorn_domain_external_interrupt_hook = vorn_thread_interrupt_hook;
  vorn_domain_initialize_hook = vorn_thread_domain_initialize_hook;
  vorn_domain_stop_hook = vorn_thread_domain_stop_hook;
  vorn_atfork_hook = vorn_thread_reinitialize;
  __atomic_store_n(&threads_initialized, true, __ATOMIC_SEQ_CST);
  return VORN_UNIT;
}

/* At most one yield per tick; an interrupt the tick did not request, or
 * one seen by the backup thread, yields nothing. */
VORN_SYSTASKS_API void vorn_thread_interrupt_hook(void)
{
  if (vorn_bt_is_self()) return;
  vorn_domain_state *ds = vorn_get_domain_state();
  intnat expected = 1;
  if (__atomic_compare_exchange_n(&ds->requested_external_interrupt, &expected, 0, false, __ATOMIC_SEQ_CST,
                                  __ATOMIC_SEQ_CST))
    thread_yield();
}

VORN_SYSTASKS_API void vorn_thread_domain_stop_hook(void)
{
  /* The last domain ends with the program: nothing to wait for. */
  if (vorn_num_domains_running == 1) return;
  vorn_thread_table *tt = Thread_table_self();
  while (tt->active_thread->next != tt->active_thread) vorn_thread_join(tt->active_thread->next->descr);
  vorn_thread_t self = (vorn_thread_t)st_tls_get(vorn_thread_key);
  vorn_threadstatus_terminate(Terminated(tt->active_thread->descr));
  tt->active_thread = NULL;
  vorn_thread_cleanup(VORN_UNIT);
  /* Only the record: its stack and profiler state are the domain's. */
  vorn_stat_free(self);
  set_self_record(NULL);
}

/* In a forked child, whose only thread is the one that forked. */
VORN_SYSTASKS_API void vorn_thread_reinitialize(void)
{
  vorn_thread_table *tt = Thread_table_self();
  vorn_thread_t active = tt->active_thread;
  vorn_thread_t th = active->next;
  while (th != active) {
    vorn_thread_t next = th->next;
    vorn_thread_free_info(th);
    th = next;
  }
  active->next = active->prev = active;
  vorn_reset_domain_lock();
  vorn_acquire_domain_lock();
  tt->thread_lock.init = false;
  if (st_masterlock_init(&tt->thread_lock) != 0) vorn_fatal_error("Unix.fork: failed to reinitialize master lock");
  for (struct vorn_channel *chan = vorn_all_opened_channels; chan != NULL; chan = chan->next)
    vorn_plat_mutex_reinit(chan->mutex);
  /* The tick thread did not survive the fork: the next thread creation
   * starts a new one, and cleanup joins nothing that is gone. */
  tt->tick_thread_running = 0;
  __atomic_store_n(&tt->tick_thread_stop, 0, __ATOMIC_RELEASE);
}

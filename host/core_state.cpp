/* Domain state, threads, the domain lock and blocking sections. */
#include "core_private.h"
#include "internal_hooks.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#ifdef _WIN32
#include <windows.h>
#endif

struct vorn_params_s vorn_params = {128, 256 * 1024};
volatile intnat vorn_num_domains_running = 0;
int vorn_debugger_in_use = 0;

void (*vorn_hook_gc_phase)(int begin, int phase) = NULL;
void (*vorn_hook_gc_counters)(uintnat live_words, uintnat heap_words) = NULL;
void (*vorn_hook_alloc)(uintnat wosize) = NULL;

int vorn__initialised = 0;
int vorn__checked = 0;
vorn_domain_state **vorn__domains = NULL;
pthread_mutex_t vorn__threads_lock = PTHREAD_MUTEX_INITIALIZER;
struct host_thread *vorn__threads = NULL;

static pthread_mutex_t init_lock = PTHREAD_MUTEX_INITIALIZER;

#ifdef _WIN32
unsigned long vorn__tls_index = TLS_OUT_OF_INDEXES;
static pthread_once_t tls_once = PTHREAD_ONCE_INIT;
static void tls_init(void)
{
  DWORD idx = TlsAlloc();
  if (idx == TLS_OUT_OF_INDEXES) vorn_fatal_error("cannot allocate the thread-local slot");
  vorn__tls_index = idx;
}

/* Kept out of line: the inline lookup's fast path stays a few
 * instructions without a frame. */
__attribute__((noinline)) struct vorn_thread_locals *vorn__tls_slow(void)
{
  if (vorn__tls_index == TLS_OUT_OF_INDEXES) pthread_once(&tls_once, tls_init);
  DWORD saved = GetLastError();
  struct vorn_thread_locals *t = (struct vorn_thread_locals *)TlsGetValue(vorn__tls_index);
  if (t == NULL) {
    t = (struct vorn_thread_locals *)calloc(1, sizeof *t);
    if (t == NULL) vorn_fatal_error("out of memory for a thread");
    TlsSetValue(vorn__tls_index, t);
  }
  SetLastError(saved);
  return t;
}

void vorn__tls_free(void)
{
  if (vorn__tls_index == TLS_OUT_OF_INDEXES) return;
  DWORD saved = GetLastError();
  void *t = TlsGetValue(vorn__tls_index);
  TlsSetValue(vorn__tls_index, NULL);
  free(t);
  SetLastError(saved);
}
#else
thread_local struct vorn_thread_locals vorn__tls_block;
void vorn__tls_free(void) {}
#endif

#define tl_state (vorn__tls()->state)
#define tl_self (vorn__tls()->self)

static void default_enter_hook(void);
static void default_leave_hook(void);
void (*vorn_enter_blocking_section_hook)(void) = default_enter_hook;
void (*vorn_leave_blocking_section_hook)(void) = default_leave_hook;

void vorn__bind_state(vorn_domain_state *ds) { tl_state = ds; }

__attribute__((noinline)) static vorn_domain_state *domain_state_slow(void)
{
  vorn_domain_state *ds = tl_state;
  if (ds == NULL) vorn_bad_vorn_state();
  return ds;
}

/* Without a frame when the thread's slot is set up and bound. */
vorn_domain_state *vorn_get_domain_state(void)
{
  struct vorn_thread_locals *t = vorn__tls_fast();
  if (__builtin_expect(t == NULL || t->state == NULL, 0)) return domain_state_slow();
  return t->state;
}

void vorn_bad_vorn_state(void)
{
  vorn_fatal_error("no domain state: this thread is not attached to the runtime");
}

void vorn__check_running(const char *fn)
{
  struct host_thread *th = tl_self;
  if (th == NULL) vorn_fatal_error("%s called from a thread not attached to the runtime", fn);
  if (th->in_blocking) vorn_fatal_error("%s called inside a blocking section", fn);
}

int vorn_host_checked(void) { return vorn__checked; }

void vorn_host_set_checked(int checked)
{
  if (!vorn__initialised) {
    vorn__checked = checked != 0;
    return;
  }
  if (vorn__world_set_checked(checked != 0) != 0) vorn_failwith("vorn_host_set_checked: other domains are running");
  vorn__gc_set_checked(vorn__checked);
}

/* ------------------------------------------------------------------ */
/* Threads                                                             */
/* ------------------------------------------------------------------ */

static vorn_domain_state *domain_record(int id)
{
  if (id < 0 || id >= vorn_params.max_domains)
    vorn_fatal_error("vorn_init_domain_self: domain id %d out of range", id);
  if (vorn__domains[id] == NULL) {
    /* Padded: a domain's running thread writes its state all the time. */
    char *block = (char *)calloc(1, sizeof(vorn_domain_state) + 128);
    if (block == NULL) vorn_fatal_error("out of memory for a domain state");
    vorn_domain_state *ds = (vorn_domain_state *)(block + 64);
    struct domain_extra *ex = (struct domain_extra *)calloc(1, sizeof(struct domain_extra));
    if (ex == NULL) vorn_fatal_error("out of memory for a domain state");
    ex->lock = (pthread_mutex_t *)malloc(sizeof(pthread_mutex_t));
    if (ex->lock == NULL || pthread_mutex_init(ex->lock, NULL) != 0 || pthread_cond_init(&ex->bt_cond, NULL) != 0)
      vorn_fatal_error("cannot create the lock of domain %d", id);
    ds->id = id;
    ds->backtrace_last_exn = VORN_UNIT;
    ds->host_private = ex;
    ex->main_stack.is_main = 1;
    ex->main_memprof.ds = ds;
    ex->main_memprof.is_main = 1;
    ds->current_stack = &ex->main_stack;
    ds->memprof = &ex->main_memprof;
    /* Published complete: the collector may read the table meanwhile. */
    __atomic_store_n(&vorn__domains[id], ds, __ATOMIC_RELEASE);
  }
  return vorn__domains[id];
}

static void drop_thread_record(struct host_thread *th);

/* Frees the record of a thread that ends without detaching. */
static pthread_key_t thread_key;

static void thread_key_destructor(void *p)
{
  struct host_thread *th = (struct host_thread *)p;
  if (th != NULL) drop_thread_record(th);
  vorn__tls_free();
}

/* attached: the record starts as if inside a blocking section with an
 * empty saved context (set before the collector can see the record). */
static struct host_thread *new_thread_record(vorn_domain_state *ds, int attached)
{
  struct host_thread *th = (struct host_thread *)calloc(1, sizeof(struct host_thread));
  if (th == NULL) vorn_fatal_error("out of memory for a thread record");
  th->ds = ds;
  th->in_blocking = 1;          /* a new thread does not hold the lock */
  th->backtrace_last_exn = VORN_UNIT;
  th->stack.is_main = 0;
  th->current_stack = &th->stack;
  th->in_section = attached;
  th->saved = attached;
  pthread_setspecific(thread_key, th);
  pthread_mutex_lock(&vorn__threads_lock);
  if (vorn__threads == NULL) {
    th->next = th->prev = th;
    vorn__threads = th;
  } else {
    th->next = vorn__threads;
    th->prev = vorn__threads->prev;
    th->prev->next = th;
    vorn__threads->prev = th;
  }
  pthread_mutex_unlock(&vorn__threads_lock);
  return th;
}

/* The saved copy the default hooks left live is no longer: cleared under
 * the lock, as a collection of another domain may be reading the record
 * right now. */
static void drop_thread_record(struct host_thread *th)
{
  pthread_mutex_lock(&vorn__threads_lock);
  th->saved = 0;
  if (th->gone) {
    /* Unlinked by the fork-child call already. */
  } else if (th->next == th) {
    vorn__threads = NULL;
  } else {
    th->prev->next = th->next;
    th->next->prev = th->prev;
    if (vorn__threads == th) vorn__threads = th->next;
  }
  pthread_mutex_unlock(&vorn__threads_lock);
  free(th);
}

static void count_domains(void)
{
  intnat n = 0;
  for (intnat i = 0; i < vorn_params.max_domains; i++)
    if (vorn__domains[i] != NULL && VORN_DOMAIN_EXTRA(vorn__domains[i])->started) n++;
  vorn_num_domains_running = n;
}

static void ensure_domains(void)
{
  if (vorn__domains == NULL) {
    if (pthread_key_create(&thread_key, thread_key_destructor) != 0)
      vorn_fatal_error("cannot create the thread key");
    if (vorn_params.max_domains <= 0) vorn_params.max_domains = 128;
    vorn__domains = (vorn_domain_state **)calloc((size_t)vorn_params.max_domains,
                                                 sizeof(vorn_domain_state *));
    if (vorn__domains == NULL) vorn_fatal_error("out of memory at start-up");
  }
}

void vorn_host_init(int checked)
{
  if (tl_self == NULL) {
    pthread_mutex_lock(&init_lock);
    ensure_domains();
    vorn_domain_state *ds = domain_record(0);
    VORN_DOMAIN_EXTRA(ds)->started = 1;
    count_domains();
    pthread_mutex_unlock(&init_lock);
    tl_state = ds;
    tl_self = new_thread_record(ds, 0);
    vorn_acquire_domain_lock();
    if (!vorn__initialised) {
      /* The first thread holds the lock while the standard exceptions
       * and the other start-up values are made. */
      vorn__gc_init();
      vorn__initialised = 1;
      vorn__exn_init();
      vorn__marshal_init();
      vorn__signals_init();
    }
    vorn__start_backup_thread(ds);
  }
  vorn_host_set_checked(checked);
}

void vorn_host_attach_thread(void)
{
  if (!vorn__initialised) vorn_fatal_error("vorn_host_attach_thread called before vorn_host_init");
  if (tl_self != NULL) return;
  pthread_mutex_lock(&init_lock);
  tl_state = domain_record(0);
  pthread_mutex_unlock(&init_lock);
  /* The new thread starts as if inside a blocking section with an empty
   * context: vorn_leave_blocking_section makes it run host code. */
  tl_self = new_thread_record(tl_state, 1);
}

void vorn_host_detach_thread(void)
{
  struct host_thread *th = tl_self;
  if (th == NULL) return;
  if (!th->in_blocking) vorn_enter_blocking_section();
  tl_self = NULL;
  tl_state = NULL;
  pthread_setspecific(thread_key, NULL);
  drop_thread_record(th);
}

void vorn_init_domain_self(int domain_id)
{
  if (!vorn__initialised) vorn_fatal_error("vorn_init_domain_self called before vorn_host_init");
  pthread_mutex_lock(&init_lock);
  vorn_domain_state *ds = domain_record(domain_id);
  count_domains();
  pthread_mutex_unlock(&init_lock);
  tl_state = ds;
  if (tl_self != NULL) tl_self->ds = ds;
  else tl_self = new_thread_record(ds, 0);
}

void vorn_host_domain_start(int domain_id)
{
  vorn_init_domain_self(domain_id);
  struct host_thread *th = tl_self;
  vorn_acquire_domain_lock();
  th->in_section = 0;
  th->saved = 0;
  struct domain_extra *ex = VORN_DOMAIN_EXTRA(th->ds);
  if (!ex->started) {
    pthread_mutex_lock(&init_lock);
    pthread_mutex_lock(&vorn__world_lock);
    ex->started = 1;
    __atomic_store_n(&ex->bt_outside, 0, __ATOMIC_SEQ_CST);
    pthread_mutex_unlock(&vorn__world_lock);
    count_domains();
    vorn__start_backup_thread(th->ds);
    pthread_mutex_unlock(&init_lock);
    if (domain_id != 0 && vorn_domain_initialize_hook != NULL) vorn_domain_initialize_hook();
  }
}

void vorn_host_domain_stop(void)
{
  struct host_thread *th = tl_self;
  if (th == NULL) return;
  if (th->in_blocking) vorn_fatal_error("vorn_host_domain_stop called inside a blocking section");
  if (vorn_domain_stop_hook != NULL) vorn_domain_stop_hook();
  vorn_domain_state *ds = th->ds;
  struct domain_extra *ex = VORN_DOMAIN_EXTRA(ds);
  /* Answer a stop under way first: the domain leaves the world below. */
  vorn__safepoint();
  pthread_mutex_lock(&init_lock);
  pthread_mutex_lock(&vorn__world_lock);
  ex->started = 0;
  vorn__world_changed();   /* a stop under way no longer waits for it */
  /* Nothing of the ending thread may be scanned any more. */
  ds->local_roots = NULL;
  ds->exn_handler = NULL;
  ds->backtrace_last_exn = VORN_UNIT;
  ex->buf_ptr = ex->buf_end = NULL;
  pthread_mutex_unlock(&vorn__world_lock);
  count_domains();
  pthread_mutex_unlock(&init_lock);
  vorn_release_domain_lock();
  tl_self = NULL;
  tl_state = NULL;
  pthread_setspecific(thread_key, NULL);
  drop_thread_record(th);
}

/* The state of a forked child: the calling thread is the only one left.
 * Every other thread's record is unlinked (its roots are no longer
 * scanned) and the thread itself never runs host code again: it stays
 * where it is if it tries.  Then the fork hook runs. */
void vorn_host_fork_child(void)
{
  struct host_thread *self = tl_self;
  if (self == NULL) vorn_fatal_error("vorn_host_fork_child called from a thread not attached to the runtime");
  if (self->in_blocking) vorn_fatal_error("vorn_host_fork_child called inside a blocking section");
  if (vorn_num_domains_running != 1) vorn_failwith("vorn_host_fork_child: other domains are running");
  pthread_mutex_lock(&vorn__threads_lock);
  struct host_thread *th = self->next;
  while (th != self) {
    struct host_thread *next = th->next;
    __atomic_store_n(&th->gone, 1, __ATOMIC_RELEASE);
    th->saved = 0;
    th = next;
  }
  self->next = self->prev = self;
  vorn__threads = self;
  pthread_mutex_unlock(&vorn__threads_lock);
  /* The backup thread of the child starts afresh: host code runs. */
  __atomic_store_n(&VORN_DOMAIN_EXTRA(self->ds)->bt_outside, 0, __ATOMIC_SEQ_CST);
  if (vorn_atfork_hook != NULL) vorn_atfork_hook();
}

/* ------------------------------------------------------------------ */
/* Blocking sections                                                   */
/* ------------------------------------------------------------------ */

/* Default hooks: switch the per-thread fields of the domain state out to
 * the thread's own record, tell the backup thread, give up the lock; on the
 * way back take the lock and switch them in again.  A thread library
 * replaces both. */
static void default_enter_hook(void)
{
  struct host_thread *th = tl_self;
  vorn_domain_state *ds = tl_state;
  if (th != NULL && ds != NULL) {
    th->current_stack = ds->current_stack;
    th->c_stack = ds->c_stack;
    th->local_roots = ds->local_roots;
    th->backtrace_pos = ds->backtrace_pos;
    th->backtrace_buffer = ds->backtrace_buffer;
    th->backtrace_last_exn = ds->backtrace_last_exn;
    th->gc_regs = ds->gc_regs;
    th->gc_regs_buckets = ds->gc_regs_buckets;
    th->exn_handler = ds->exn_handler;
    th->trap_sp_off = ds->trap_sp_off;
    th->trap_barrier_off = ds->trap_barrier_off;
    th->external_raise = ds->external_raise;
    th->saved = 1;
    ds->current_stack = NULL;
    ds->c_stack = NULL;
    ds->local_roots = NULL;
    ds->backtrace_last_exn = VORN_UNIT;
    ds->exn_handler = NULL;
    ds->external_raise = NULL;
  }
  if (!vorn_bt_is_in_blocking_section()) vorn_bt_exit_vornel();
  vorn_release_domain_lock();
}

static void default_leave_hook(void)
{
  if (vorn_bt_is_in_blocking_section()) vorn_bt_enter_vornel();
  vorn_acquire_domain_lock();
  struct host_thread *th = tl_self;
  vorn_domain_state *ds = tl_state;
  if (th != NULL && ds != NULL && th->saved) {
    ds->current_stack = th->current_stack;
    ds->c_stack = th->c_stack;
    ds->local_roots = th->local_roots;
    ds->backtrace_pos = th->backtrace_pos;
    ds->backtrace_buffer = th->backtrace_buffer;
    ds->backtrace_last_exn = th->backtrace_last_exn;
    ds->gc_regs = th->gc_regs;
    ds->gc_regs_buckets = th->gc_regs_buckets;
    ds->exn_handler = th->exn_handler;
    ds->trap_sp_off = th->trap_sp_off;
    ds->trap_barrier_off = th->trap_barrier_off;
    ds->external_raise = th->external_raise;
    th->saved = 0;
  }
}

/* A thread counts as inside its blocking section from the moment it gives
 * its domain lock up (in the enter hook) until it holds it again (in the
 * leave hook): a hook may use the host once it holds the lock. */
static void enter_section(const char *fn, int run_pending)
{
  struct host_thread *th = tl_self;
  if (th == NULL) vorn_fatal_error("%s called from a thread not attached to the runtime", fn);
  if (th->in_blocking || th->in_section) vorn_fatal_error("%s called inside a blocking section", fn);
  /* Pending signals are handled before the lock goes; a handler may
   * raise, and the exception leaves from here. */
  if (run_pending && __atomic_load_n(&vorn__signals_pending, __ATOMIC_RELAXED)) vorn__process_signals();
  int *errno_slot = &errno;   /* one lookup: the C runtime's errno is per thread */
  int saved_errno = *errno_slot;
#ifdef _WIN32
  unsigned long saved_error = vorn__last_error();
#endif
  /* Checked mode: move every block before the lock goes, so a pointer into
   * a host value used inside the section is stale there already (another
   * thread could move the value at any moment of the section). */
  if (vorn__checked) vorn__collect(0);
  th->in_section = 1;
  vorn_enter_blocking_section_hook();
#ifdef _WIN32
  vorn__set_last_error(saved_error);
#endif
  *errno_slot = saved_errno;
}

void vorn_enter_blocking_section(void) { enter_section("vorn_enter_blocking_section", 1); }

void vorn_enter_blocking_section_no_pending(void)
{
  enter_section("vorn_enter_blocking_section_no_pending", 0);
}

void vorn_leave_blocking_section(void)
{
  struct host_thread *th = tl_self;
  if (th == NULL) vorn_fatal_error("vorn_leave_blocking_section called from a thread not attached to the runtime");
  if (!th->in_section) vorn_fatal_error("vorn_leave_blocking_section called outside a blocking section");
  if (vorn__is_gone(th)) vorn__stay_gone();
  int *errno_slot = &errno;   /* one lookup: the C runtime's errno is per thread */
  int saved_errno = *errno_slot;
#ifdef _WIN32
  unsigned long saved_error = vorn__last_error();
#endif
  vorn_leave_blocking_section_hook();
  if (th->in_blocking) vorn_fatal_error("vorn_leave_blocking_section: the leave hook did not take the domain lock");
  th->in_section = 0;
  vorn_domain_state *ds = tl_state;
  if (__atomic_load_n(&ds->action_pending, __ATOMIC_ACQUIRE) || __atomic_load_n(&vorn__stw, __ATOMIC_RELAXED))
    vorn__poll();
  /* Checked mode: move every block now, so a pointer into a host value
   * kept across the section is stale at its next use. */
  if (vorn__checked) vorn__collect(0);
#ifdef _WIN32
  vorn__set_last_error(saved_error);
#endif
  *errno_slot = saved_errno;
}

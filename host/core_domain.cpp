/* Domain, signal and thread hooks: what a thread library plugs into, and
 * the small services it calls (poll points, stacks, profiler handles). */
#include "core_private.h"

#include <stdlib.h>
#ifdef _WIN32
#include <windows.h>
#endif

void (*vorn_scan_roots_hook)(vorn_scanning_action action, vorn_scanning_action_flags fflags, void *fdata,
                             vorn_domain_state *domain_state) = NULL;
void (*vorn_domain_external_interrupt_hook)(void) = NULL;
void (*vorn_domain_initialize_hook)(void) = NULL;
void (*vorn_domain_stop_hook)(void) = NULL;
void (*vorn_atfork_hook)(void) = NULL;

/* ------------------------------------------------------------------ */
/* Root scanning                                                       */
/* ------------------------------------------------------------------ */

void vorn_do_local_roots(vorn_scanning_action action, vorn_scanning_action_flags fflags, void *fdata,
                         struct vorn_local_roots *local_roots, struct vorn_stack_info *stack, void *gc_regs)
{
  for (struct vorn_local_roots *lr = local_roots; lr != NULL; lr = lr->next)
    for (intnat i = 0; i < lr->ntables; i++)
      for (intnat j = 0; j < lr->nitems; j++) {
        value *p = &lr->tables[i][j];
        action(fdata, *p, p);
      }
}

/* ------------------------------------------------------------------ */
/* Signals                                                             */
/* ------------------------------------------------------------------ */

/* A recorded signal stays pending until a thread of some domain handles
 * it at vorn_process_pending_actions or on entering a blocking section. */
static volatile int sig_pending[VORN_NSIG];
static vorn_signal_handler sig_handlers[VORN_NSIG];
volatile int vorn__signals_pending = 0;

static void set_all_actions_pending(void)
{
  if (vorn__domains == NULL) return;
  for (intnat d = 0; d < vorn_params.max_domains; d++) {
    vorn_domain_state *ds = __atomic_load_n(&vorn__domains[d], __ATOMIC_ACQUIRE);
    if (ds != NULL) __atomic_store_n(&ds->action_pending, 1, __ATOMIC_RELEASE);
  }
}

int vorn_host_record_signal(int signo)
{
  if (signo <= 0 || signo >= VORN_NSIG) return -1;
  __atomic_store_n(&sig_pending[signo], 1, __ATOMIC_SEQ_CST);
  __atomic_store_n(&vorn__signals_pending, 1, __ATOMIC_SEQ_CST);
  set_all_actions_pending();
  return 0;
}

vorn_signal_handler vorn_host_set_signal_handler(int signo, vorn_signal_handler handler)
{
  if (signo <= 0 || signo >= VORN_NSIG) return NULL;
  return __atomic_exchange_n(&sig_handlers[signo], handler, __ATOMIC_ACQ_REL);
}

int vorn_check_pending_signals(void) { return __atomic_load_n(&vorn__signals_pending, __ATOMIC_SEQ_CST) != 0; }

void vorn__process_signals(void)
{
  if (!__atomic_load_n(&vorn__signals_pending, __ATOMIC_SEQ_CST)) return;
  __atomic_store_n(&vorn__signals_pending, 0, __ATOMIC_SEQ_CST);
  for (int s = 1; s < VORN_NSIG; s++) {
    if (!__atomic_exchange_n(&sig_pending[s], 0, __ATOMIC_SEQ_CST)) continue;
    vorn_signal_handler h = __atomic_load_n(&sig_handlers[s], __ATOMIC_ACQUIRE);
    if (h == NULL) continue;   /* no handler: the signal is ignored */
    /* The handler may raise: the signals not looked at yet stay pending. */
    for (int t = s + 1; t < VORN_NSIG; t++)
      if (__atomic_load_n(&sig_pending[t], __ATOMIC_SEQ_CST)) {
        __atomic_store_n(&vorn__signals_pending, 1, __ATOMIC_SEQ_CST);
        break;
      }
    h(s);
  }
}

#ifdef _WIN32
/* Console control events become pending signals when the program handles
 * them; otherwise the system's default (ending the process) applies. */
static BOOL WINAPI console_control(DWORD type)
{
  int signo = type == CTRL_C_EVENT ? VORN_SIGINT : type == CTRL_BREAK_EVENT ? VORN_SIGBREAK : 0;
  if (signo == 0 || __atomic_load_n(&sig_handlers[signo], __ATOMIC_ACQUIRE) == NULL) return FALSE;
  vorn_host_record_signal(signo);
  return TRUE;
}
#endif

void vorn__signals_init(void)
{
#ifdef _WIN32
  SetConsoleCtrlHandler(console_control, TRUE);
#endif
}

/* ------------------------------------------------------------------ */
/* Poll points and interrupts                                          */
/* ------------------------------------------------------------------ */

/* Allocation and leaving a blocking section: answer a stop, then run the
 * external-interrupt hook when one is requested.  Signals are not handled
 * there (neither may raise anything but out-of-memory). */
void vorn__poll(void)
{
  vorn_domain_state *ds = vorn__state();
  vorn__safepoint();
  if (!__atomic_exchange_n(&ds->action_pending, 0, __ATOMIC_ACQ_REL)) return;
  if (__atomic_load_n(&ds->requested_external_interrupt, __ATOMIC_ACQUIRE) != 0) {
    if (vorn_domain_external_interrupt_hook != NULL)
      vorn_domain_external_interrupt_hook();
    else
      __atomic_store_n(&ds->requested_external_interrupt, 0, __ATOMIC_RELEASE);
  }
}

void vorn_interrupt_self(void)
{
  vorn_domain_state *ds = vorn_get_domain_state();
  __atomic_store_n(&ds->action_pending, 1, __ATOMIC_RELEASE);
}

void vorn_set_action_pending(vorn_domain_state *state)
{
  __atomic_store_n(&state->action_pending, 1, __ATOMIC_RELEASE);
}

/* The handlers of pending signals, at vorn_process_pending_actions.  A
 * handler may raise before the interrupt hook could run: an interrupt
 * still requested then stays pending, or allocation and leaving a section
 * (which look only when an action is pending) would never run the hook. */
static void run_signal_handlers(vorn_domain_state *ds)
{
  struct vorn_exn_handler h;
  if (VORN_TRY(&h)) {
    vorn__process_signals();
    vorn_pop_handler(&h);
    return;
  }
  if (__atomic_load_n(&ds->requested_external_interrupt, __ATOMIC_ACQUIRE) != 0)
    __atomic_store_n(&ds->action_pending, 1, __ATOMIC_RELEASE);
  vorn__raise(h.exn);
}

/* The whole poll point: answer a stop, clear the pending flag, run the
 * handlers of pending signals, then the interrupt hook. */
__attribute__((noinline)) static void process_pending_full(void)
{
  vorn_domain_state *ds = vorn_get_domain_state();
  vorn__safepoint();
  __atomic_store_n(&ds->action_pending, 0, __ATOMIC_RELEASE);
  if (__atomic_load_n(&vorn__signals_pending, __ATOMIC_SEQ_CST)) run_signal_handlers(ds);
  if (__atomic_load_n(&ds->requested_external_interrupt, __ATOMIC_ACQUIRE) != 0) {
    if (vorn_domain_external_interrupt_hook != NULL)
      vorn_domain_external_interrupt_hook();
    else
      __atomic_store_n(&ds->requested_external_interrupt, 0, __ATOMIC_RELEASE);
  }
}

/* With nothing pending (no stop, no signal, no interrupt request): the
 * store that clears the pending flag and three loads; anything else goes
 * the whole way, which looks at the flags again, so a request seen here is
 * never lost. */
static inline void process_pending(vorn_domain_state *ds)
{
  if (__builtin_expect(__atomic_load_n(&vorn__stw, __ATOMIC_SEQ_CST) != 0, 0)) return process_pending_full();
  __atomic_store_n(&ds->action_pending, 0, __ATOMIC_RELEASE);
  if (__builtin_expect((__atomic_load_n(&vorn__signals_pending, __ATOMIC_SEQ_CST) |
                        __atomic_load_n(&ds->requested_external_interrupt, __ATOMIC_ACQUIRE)) != 0,
                       0))
    return process_pending_full();
}

/* Checked mode, and a thread whose slot is not set up or that is bound to
 * no domain (which ends the process with a message). */
__attribute__((noinline)) static void process_pending_slow(void)
{
  VORN_CHECK_RUNNING("vorn_process_pending_actions");
  process_pending(vorn_get_domain_state());
}

/* Threads call this in their busiest loops: one thread-local read from the
 * thread block, then the flags, without a frame. */
void vorn_process_pending_actions(void)
{
  struct vorn_thread_locals *t = vorn__tls_fast();
  vorn_domain_state *ds = t != NULL ? t->state : NULL;
  if (__builtin_expect(ds == NULL || vorn__checked, 0)) return process_pending_slow();
  process_pending(ds);
}

/* ------------------------------------------------------------------ */
/* Stacks, signal stacks, buffers                                      */
/* ------------------------------------------------------------------ */

/* A thread's alternate signal stack: stat memory the thread library owns
 * (so a record freed without it shows as a leak).  NULL on failure. */
#define SIGNAL_STACK_BYTES 8192

void *vorn_init_signal_stack(void) { return vorn_stat_alloc_noexc(SIGNAL_STACK_BYTES); }

void vorn_free_signal_stack(void *p) { vorn_stat_free(p); }

uintnat vorn_get_init_stack_wsize(void) { return 4096; }

/* The record and the stack's words in one stat block. */
struct vorn_stack_info *vorn_alloc_main_stack(uintnat wsize)
{
  if (wsize > ((size_t)-1 - sizeof(struct vorn_stack_info)) / sizeof(value)) return NULL;
  struct vorn_stack_info *s =
      (struct vorn_stack_info *)vorn_stat_alloc_noexc(sizeof(struct vorn_stack_info) + wsize * sizeof(value));
  if (s == NULL) return NULL;
  s->wsize = wsize;
  s->is_main = 0;
  return s;
}

void vorn_free_stack(struct vorn_stack_info *s)
{
  if (s != NULL && !s->is_main) vorn_stat_free(s);
}

void vorn_free_backtrace_buffer(void *b) { vorn_stat_free(b); }

void vorn_free_gc_regs_buckets(void *b) { vorn_stat_free(b); }

/* ------------------------------------------------------------------ */
/* Profiler handles                                                    */
/* ------------------------------------------------------------------ */

memprof_thread_t vorn_memprof_new_thread(vorn_domain_state *state)
{
  memprof_thread_t h = (memprof_thread_t)vorn_stat_alloc_noexc(sizeof(struct vorn_memprof_thread_s));
  if (h == NULL) return NULL;
  h->ds = state;
  h->is_main = 0;
  return h;
}

memprof_thread_t vorn_memprof_main_thread(vorn_domain_state *state)
{
  return &VORN_DOMAIN_EXTRA(state)->main_memprof;
}

void vorn_memprof_enter_thread(memprof_thread_t h)
{
  if (h != NULL) h->ds->memprof = h;
}

void vorn_memprof_delete_thread(memprof_thread_t h)
{
  if (h == NULL || h->is_main) return;
  if (h->ds->memprof == h) h->ds->memprof = &VORN_DOMAIN_EXTRA(h->ds)->main_memprof;
  vorn_stat_free(h);
}

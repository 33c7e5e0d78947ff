/* Domain, signal and thread hooks: what a thread library plugs into, and
 * the small services it calls (poll points, stacks, profiler handles). */
#include "core_private.h"

#include <stdlib.h>

void (*vorn_scan_roots_hook)(vorn_scanning_action action, vorn_scanning_action_flags fflags, void *fdata,
                             vorn_domain_state *domain_state) = NULL;
void (*vorn_domain_external_interrupt_hook)(void) = NULL;
void (*vorn_domain_initialize_hook)(void) = NULL;
void (*vorn_domain_stop_hook)(void) = NULL;
void (*vorn_atfork_hook)(void) = NULL;

volatile int vorn__pending = 0;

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

void vorn__scan_hook_roots(vorn_scanning_action action, void *fdata)
{
  void (*hook)(vorn_scanning_action, vorn_scanning_action_flags, void *, vorn_domain_state *) =
      __atomic_load_n(&vorn_scan_roots_hook, __ATOMIC_ACQUIRE);
  if (hook == NULL) return;
  for (intnat d = 0; d < vorn_params.max_domains; d++)
    if (vorn__domains[d] != NULL) hook(action, 0, fdata, vorn__domains[d]);
}

/* ------------------------------------------------------------------ */
/* Poll points and interrupts                                          */
/* ------------------------------------------------------------------ */

static void recompute_pending(void)
{
  int any = 0;
  for (intnat d = 0; d < vorn_params.max_domains; d++) {
    vorn_domain_state *ds = vorn__domains[d];
    if (ds != NULL && (ds->action_pending || ds->requested_external_interrupt)) any = 1;
  }
  vorn__pending = any;
}

void vorn__poll(void)
{
  vorn_domain_state *ds = vorn_get_domain_state();
  ds->action_pending = 0;
  recompute_pending();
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
  vorn__pending = 1;
}

int vorn_check_pending_signals(void) { return 0; }

void vorn_set_action_pending(vorn_domain_state *state)
{
  state->action_pending = 1;
  vorn__pending = 1;
}

void vorn_process_pending_actions(void)
{
  VORN_CHECK_RUNNING("vorn_process_pending_actions");
  vorn__poll();
}

/* ------------------------------------------------------------------ */
/* Backup thread (none: a flag)                                        */
/* ------------------------------------------------------------------ */

int vorn_bt_is_in_blocking_section(void)
{
  return __atomic_load_n(&VORN_DOMAIN_EXTRA(vorn_get_domain_state())->bt_outside, __ATOMIC_ACQUIRE);
}

void vorn_bt_enter_vornel(void)
{
  __atomic_store_n(&VORN_DOMAIN_EXTRA(vorn_get_domain_state())->bt_outside, 0, __ATOMIC_RELEASE);
}

void vorn_bt_exit_vornel(void)
{
  __atomic_store_n(&VORN_DOMAIN_EXTRA(vorn_get_domain_state())->bt_outside, 1, __ATOMIC_RELEASE);
}

int vorn_bt_is_self(void) { return 0; }

/* ------------------------------------------------------------------ */
/* Stacks, signal stacks, buffers                                      */
/* ------------------------------------------------------------------ */

void *vorn_init_signal_stack(void) { return NULL; }

void vorn_free_signal_stack(void *p) { vorn_stat_free(p); }

uintnat vorn_get_init_stack_wsize(void) { return 4096; }

struct vorn_stack_info *vorn_alloc_main_stack(uintnat wsize)
{
  struct vorn_stack_info *s = (struct vorn_stack_info *)vorn_stat_alloc_noexc(sizeof(struct vorn_stack_info));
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

/* systasks: system threads sharing a domain under a master lock.
 *
 * What other native code loaded into the runtime may use: the thread
 * record and its key, registration of threads created outside the runtime,
 * the primitives of the module "Thread" and the hooks the library installs
 * into the host.  A registered foreign thread takes the runtime with
 * vorn_leave_blocking_section() before it touches host values and gives it
 * back with vorn_enter_blocking_section() afterwards. */
#ifndef VORN_SYSTASKS_SYSTASKS_H
#define VORN_SYSTASKS_SYSTASKS_H

#include <pthread.h>

#include "vorn.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(VORN_BUILDING_SYSTASKS)
#  define VORN_SYSTASKS_API __declspec(dllexport)
#else
#  define VORN_SYSTASKS_API __declspec(dllimport)
#endif

typedef pthread_key_t st_tlskey;
typedef pthread_t st_thread_id;

/* One system thread known to the library.  For the thread whose context
 * is in the domain state (the domain's active thread) the saved copies are
 * stale; for every other thread they are the only copy. */
typedef struct vorn_thread_struct *vorn_thread_t;
struct vorn_thread_struct {
  value descr;                        /* descriptor: [| id; closure; status |] */
  vorn_thread_t next;                 /* ring of the domain's threads */
  vorn_thread_t prev;
  int domain_id;
  struct vorn_stack_info *current_stack;
  void *c_stack;
  struct vorn_local_roots *local_roots;
  intnat backtrace_pos;
  void *backtrace_buffer;
  value backtrace_last_exn;
  void *gc_regs;
  void *gc_regs_buckets;
  struct vorn_exn_handler *exn_handler;
  memprof_thread_t memprof;           /* owned by the record */
  void *signal_stack;
  intnat trap_sp_off;
  intnat trap_barrier_off;
  void *external_raise;
};

/* In each thread: its own record, or NULL in threads the library does not
 * know.  Created by vorn_thread_initialize. */
VORN_SYSTASKS_API extern st_tlskey vorn_thread_key;

/* Foreign threads.  register: 1 when the calling thread was registered now
 * (it then runs outside the runtime, as inside a blocking section), 0 when
 * the library is not initialised, the thread is already known, or
 * registration failed.  unregister: 1 when the calling thread was
 * registered and has now left the runtime, else 0. */
VORN_SYSTASKS_API int vorn_c_thread_register(void);
VORN_SYSTASKS_API int vorn_c_thread_unregister(void);
/* Frees a record and what it owns (not its descriptor, not its signal
 * stack). */
VORN_SYSTASKS_API void vorn_thread_free_info(vorn_thread_t th);

/* Primitives of the module "Thread". */
VORN_SYSTASKS_API value vorn_thread_initialize(value unit);
VORN_SYSTASKS_API value vorn_thread_cleanup(value unit);
VORN_SYSTASKS_API value vorn_thread_new(value clos);
VORN_SYSTASKS_API value vorn_thread_self(value unit);
VORN_SYSTASKS_API value vorn_thread_id(value th);
VORN_SYSTASKS_API value vorn_thread_yield(value unit);
VORN_SYSTASKS_API value vorn_thread_join(value th);
VORN_SYSTASKS_API value vorn_thread_uncaught_exception(value exn);
VORN_SYSTASKS_API value vorn_set_current_thread_name(value name);

/* Hooks installed into the host by vorn_thread_initialize. */
VORN_SYSTASKS_API void vorn_thread_enter_blocking_section(void);
VORN_SYSTASKS_API void vorn_thread_leave_blocking_section(void);
VORN_SYSTASKS_API void vorn_thread_scan_roots(vorn_scanning_action action, vorn_scanning_action_flags fflags,
                                              void *fdata, vorn_domain_state *domain_state);
VORN_SYSTASKS_API void vorn_thread_interrupt_hook(void);
VORN_SYSTASKS_API void vorn_thread_domain_initialize_hook(void);
VORN_SYSTASKS_API void vorn_thread_domain_stop_hook(void);
VORN_SYSTASKS_API void vorn_thread_reinitialize(void);

#ifdef __cplusplus
}
#endif

#endif

/* Private interface between the core files of the host runtime. */
#ifndef VORN_HOST_CORE_PRIVATE_H
#define VORN_HOST_CORE_PRIVATE_H

#include "../hostapi/vorn.h"
#include <pthread.h>

/* A thread's host stack record (this host runs on the C stack: the record
 * only marks that the thread has a context). */
struct vorn_stack_info {
  uintnat wsize;
  int is_main;
};

struct vorn_memprof_thread_s {
  vorn_domain_state *ds;
  int is_main;
};

/* Host-private part of a domain state (its host_private field). */
struct domain_extra {
  char pad_front[64];                /* the fields below stay off other domains' cache lines */
  int started;                       /* the domain runs (started, not stopped) */
  volatile int bt_outside;           /* backup thread: 1 = the domain runs no host code */
  struct vorn_stack_info main_stack;
  struct vorn_memprof_thread_s main_memprof;
  /* The domain lock.  A pointer: the fork-child call gives the domain a
   * fresh mutex and leaves the old one to the threads that are gone. */
  pthread_mutex_t *lock;
  volatile int held;                 /* some thread (or the backup thread) holds lock */
  int parked;                        /* answered the current stop (world lock) */
  int bt_created;                    /* the backup thread exists */
  pthread_cond_t bt_cond;            /* wakes the backup thread (world lock) */
  pthread_t bt;
  /* Allocation buffer: a piece of the current space owned by the domain. */
  value *buf_ptr;
  value *buf_end;
  char pad_back[64];
};
#define VORN_DOMAIN_EXTRA(ds) ((struct domain_extra *)(ds)->host_private)

/* Per system thread record: which domain the thread is bound to, whether it
 * is inside a blocking section, and the copies of the per-thread domain
 * state fields that the default blocking-section hooks save. */
struct host_thread {
  vorn_domain_state *ds;
  struct host_thread *next;
  struct host_thread *prev;
  intnat in_blocking;           /* 1 while the thread does not hold its domain lock */
  int in_section;               /* between enter and leave of a blocking section */
  int gone;                     /* left behind by the fork-child call: never runs again (atomic) */
  int saved;                    /* the copies below are the live ones */
  struct vorn_stack_info stack;

  struct vorn_stack_info *current_stack;
  void *c_stack;
  struct vorn_local_roots *local_roots;
  intnat backtrace_pos;
  void *backtrace_buffer;
  value backtrace_last_exn;
  void *gc_regs;
  void *gc_regs_buckets;
  struct vorn_exn_handler *exn_handler;
  intnat trap_sp_off;
  intnat trap_barrier_off;
  void *external_raise;
};

/* Everything the host keeps per system thread, behind one fast lookup
 * (the compiler's thread_local goes through an emulation layer on this
 * Windows toolchain, which costs more than a whole blocking section). */
struct vorn_thread_locals {
  vorn_domain_state *state;          /* the domain the thread is bound to */
  struct host_thread *self;          /* its record, NULL for host threads */
  vorn_domain_state *bt_domain;      /* in a backup thread: its domain */
  int stat_depth;                    /* stat allocations in progress */
  int collecting;                    /* this thread runs a collection */
};
void vorn__tls_free(void);           /* at the end of a thread */
#ifdef _WIN32
/* The slot is read straight from the thread's environment block (its TLS
 * slots start at offset 0xE10 on 32-bit Windows, Wine included). */
extern unsigned long vorn__tls_index;
struct vorn_thread_locals *vorn__tls_slow(void);
/* NULL when the slot is not set up yet (the slow lookup makes it). */
static inline struct vorn_thread_locals *vorn__tls_fast(void)
{
  unsigned long idx = vorn__tls_index;
  struct vorn_thread_locals *t = NULL;
  if (idx < 64) __asm__("movl %%fs:0xE10(,%1,4), %0" : "=r"(t) : "r"(idx));
  return t;
}
static inline struct vorn_thread_locals *vorn__tls(void)
{
  struct vorn_thread_locals *t = vorn__tls_fast();
  return t != NULL ? t : vorn__tls_slow();
}
/* The thread's last Win32 error, kept in its environment block at offset
 * 0x34 (what GetLastError and SetLastError read and write). */
static inline unsigned long vorn__last_error(void)
{
  unsigned long e;
  __asm__ volatile("movl %%fs:0x34, %0" : "=r"(e));
  return e;
}
static inline void vorn__set_last_error(unsigned long e)
{
  __asm__ volatile("movl %0, %%fs:0x34" : : "r"(e) : "memory");
}
#else
extern thread_local struct vorn_thread_locals vorn__tls_block;
static inline struct vorn_thread_locals *vorn__tls(void) { return &vorn__tls_block; }
static inline struct vorn_thread_locals *vorn__tls_fast(void) { return &vorn__tls_block; }
#endif

/* core_state.cpp */
extern int vorn__initialised;
extern int vorn__checked;
extern vorn_domain_state **vorn__domains;      /* max_domains entries */
extern pthread_mutex_t vorn__threads_lock;     /* guards the thread list */
extern struct host_thread *vorn__threads;      /* ring of attached threads */
static inline struct host_thread *vorn__self(void) { return vorn__tls()->self; }
static inline vorn_domain_state *vorn__state(void) { return vorn__tls()->state; }  /* NULL: not bound */
void vorn__bind_state(vorn_domain_state *ds);  /* a thread without a record */
/* Checked mode: stop the process when the calling thread is inside a
 * blocking section (fn names the host entry point). */
void vorn__check_running(const char *fn);
#define VORN_CHECK_RUNNING(fn) \
  do { if (vorn__checked) vorn__check_running(fn); } while (0)

/* core_gc.cpp */
void vorn__gc_init(void);
value vorn__alloc_block(mlsize_t wosize, tag_t tag);   /* wosize >= 1, raw */
/* A collection: stops every other domain at a safe point first (the
 * calling thread holds its domain lock). */
void vorn__collect(uintnat request_words);
void vorn__gc_set_checked(int checked);
/* Checked mode: open (1) or close (0) the current space; the domain locks
 * call it (with the world lock held) when the first holder comes and the
 * last one goes.  No-op otherwise. */
void vorn__heap_set_open(int open);
void vorn__add_finalisable(value v);
/* True when p points into the current heap space (it may move). */
int vorn__in_heap(const void *p);
/* A new host string holding len bytes from p, which may point into the
 * heap itself (e.g. another string's contents). */
value vorn__copy_bytes(const char *p, size_t len);
/* Internal roots (exception identities...): plain global roots. */
void vorn__register_root(value *root);
/* Guards the host's shared tables (roots, named values, finalisable
 * blocks, custom operations, exception ids, profiler reports). */
extern pthread_mutex_t vorn__tables_lock;

/* core_world.cpp: stopping the world, domain locks, backup threads. */
extern pthread_mutex_t vorn__world_lock;        /* after any domain lock */
/* Wake whoever waits for a stop's answers (world lock held). */
void vorn__world_changed(void);
extern volatile int vorn__stw;                  /* a stop is requested or running */
/* Answer a pending stop (poll point): called with the domain lock held. */
void vorn__safepoint(void);
/* Stop every other domain; returns with the world stopped (world lock not
 * held).  vorn__world_resume ends the stop. */
void vorn__world_stop(void);
void vorn__world_resume(void);
void vorn__start_backup_thread(vorn_domain_state *ds);
/* Switch the checked mode (it counts the lock holders for the closed
 * heap): for set-up only.  -1, with the mode unchanged, when that would
 * change it while another domain runs (started, or its lock held). */
int vorn__world_set_checked(int checked);
/* A thread left behind by the fork-child call: waits forever.  Its gone
 * flag is set by the survivor and read by the thread itself without a
 * lock. */
VORN_NORETURN void vorn__stay_gone(void);
static inline int vorn__is_gone(struct host_thread *th) { return __atomic_load_n(&th->gone, __ATOMIC_ACQUIRE); }
void vorn__check_not_in_stat(void);

/* core_domain.cpp */
void vorn__poll(void);                 /* poll point: stop, interrupt */
void vorn__process_signals(void);      /* run handlers of pending signals */
extern volatile int vorn__signals_pending;
void vorn__signals_init(void);

/* core_exn.cpp */
void vorn__exn_init(void);
VORN_NORETURN void vorn__raise(value exn);

/* core_alloc.cpp */
value vorn__alloc_string(mlsize_t len);

/* core_stat.cpp: raw conversions (no allocation). */
int vorn__utf8_to_wide(const char *s, intnat slen, wchar_t *out, intnat outlen);
int vorn__wide_to_utf8(const wchar_t *s, intnat slen, char *out, intnat outlen);

/* core_marshal.cpp */
void vorn__marshal_init(void);
const struct vorn_custom_operations *vorn__find_custom_ops(const char *id);
/* Inside a deserializer: the payload bytes of the block it fills. */
uintnat vorn__deserialize_capacity(void);

/* core_misc.cpp */
extern struct vorn_memprof_record vorn__memprof_last;

#endif

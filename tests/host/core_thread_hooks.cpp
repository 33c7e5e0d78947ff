/* A small thread library in the manner of a real one: a master lock per
 * domain taken together with the domain lock, the enter hook saving the
 * thread's context before it gives the lock up, the leave hook taking the
 * lock and then restoring the context (the last exception through
 * vorn_modify_generational_global_root), and a scanning hook for the
 * suspended threads.  The checked mode must let it through, and still
 * stop a primitive that touches the host inside its own section. */
#include "vorn_test.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

using namespace vt;

namespace {

struct MiniThread {
  struct vorn_stack_info *current_stack;
  void *c_stack;
  void *gc_regs;
  void *gc_regs_buckets;
  struct vorn_exn_handler *exn_handler;
  struct vorn_local_roots *local_roots;
  intnat backtrace_pos;
  void *backtrace_buffer;
  value backtrace_last_exn;
  intnat trap_sp_off;
  intnat trap_barrier_off;
  void *external_raise;
  bool linked;
};

/* The master lock of domain 0 and its records (guarded by lock). */
pthread_mutex_t ml_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t ml_free = PTHREAD_COND_INITIALIZER;
bool ml_busy = false;
std::atomic<int> ml_waiters{0};
constexpr int kMaxThreads = 8;
MiniThread records[kMaxThreads];
MiniThread *active = nullptr;
thread_local MiniThread *self_rec = nullptr;

void (*saved_enter)(void);
void (*saved_leave)(void);
void (*saved_scan)(vorn_scanning_action, vorn_scanning_action_flags, void *, vorn_domain_state *);

void save_context(void)
{
  vorn_domain_state *ds = vorn_get_domain_state();
  MiniThread *th = self_rec;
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

void restore_context(MiniThread *th)
{
  vorn_domain_state *ds = vorn_get_domain_state();
  active = th;
  ds->current_stack = th->current_stack;
  ds->c_stack = th->c_stack;
  ds->gc_regs = th->gc_regs;
  ds->gc_regs_buckets = th->gc_regs_buckets;
  ds->exn_handler = th->exn_handler;
  ds->local_roots = th->local_roots;
  ds->backtrace_pos = th->backtrace_pos;
  ds->backtrace_buffer = th->backtrace_buffer;
  vorn_modify_generational_global_root(&ds->backtrace_last_exn, th->backtrace_last_exn);
  ds->trap_sp_off = th->trap_sp_off;
  ds->trap_barrier_off = th->trap_barrier_off;
  ds->external_raise = th->external_raise;
}

void master_acquire(void)
{
  pthread_mutex_lock(&ml_lock);
  while (ml_busy) {
    ml_waiters++;
    pthread_cond_wait(&ml_free, &ml_lock);
    ml_waiters--;
  }
  ml_busy = true;
  if (vorn_bt_is_in_blocking_section()) vorn_bt_enter_vornel();
  vorn_acquire_domain_lock();
  pthread_mutex_unlock(&ml_lock);
}

void master_release(void)
{
  pthread_mutex_lock(&ml_lock);
  ml_busy = false;
  if (ml_waiters.load() == 0 && !vorn_bt_is_in_blocking_section()) vorn_bt_exit_vornel();
  vorn_release_domain_lock();
  pthread_cond_signal(&ml_free);
  pthread_mutex_unlock(&ml_lock);
}

void mini_enter(void)
{
  save_context();
  master_release();
}

void mini_leave(void)
{
  master_acquire();
  restore_context(self_rec);
}

void mini_scan(vorn_scanning_action action, vorn_scanning_action_flags fflags, void *fdata, vorn_domain_state *ds)
{
  if (ds->id == 0) {
    for (MiniThread &th : records) {
      if (!th.linked || &th == active) continue;
      action(fdata, th.backtrace_last_exn, &th.backtrace_last_exn);
      vorn_do_local_roots(action, fflags, fdata, th.local_roots, th.current_stack, th.gc_regs);
    }
  }
  if (saved_scan != NULL) saved_scan(action, fflags, fdata, ds);
}

/* With the master lock held (as a thread library links its records). */
MiniThread *new_record(void)
{
  MiniThread *r = nullptr;
  for (MiniThread &th : records)
    if (!th.linked) {
      r = &th;
      break;
    }
  memset((void *)r, 0, sizeof *r);
  r->backtrace_last_exn = VORN_UNIT;
  r->linked = true;
  return r;
}

class MiniThreadLibrary : public VornTest {
 protected:
  void SetUp() override
  {
    VornTest::SetUp();
    /* The fixture's thread holds the domain lock: it becomes the holder
     * of the master lock and the active thread. */
    ml_busy = true;
    self_rec = new_record();
    active = self_rec;
    saved_enter = vorn_enter_blocking_section_hook;
    saved_leave = vorn_leave_blocking_section_hook;
    saved_scan = __atomic_exchange_n(&vorn_scan_roots_hook, &mini_scan, __ATOMIC_ACQ_REL);
    vorn_enter_blocking_section_hook = mini_enter;
    vorn_leave_blocking_section_hook = mini_leave;
  }
  void TearDown() override
  {
    vorn_enter_blocking_section_hook = saved_enter;
    vorn_leave_blocking_section_hook = saved_leave;
    __atomic_store_n(&vorn_scan_roots_hook, saved_scan, __ATOMIC_RELEASE);
    self_rec->linked = false;
    self_rec = nullptr;
    active = nullptr;
    ml_busy = false;
    VornTest::TearDown();
  }
};

/* Rounds of a thread of the library: each keeps a registered list and a
 * last exception of its own across its sections while the others run. */
const char *library_rounds(int id, int rounds)
{
  VORN_PARAM0();
  VORN_LOCAL2(list, cell);
  list = VORN_EMPTY_LIST;
  char own[32];
  snprintf(own, sizeof own, "exn of %d", id);
  vorn_domain_state *ds = vorn_get_domain_state();
  vorn_modify_generational_global_root(&ds->backtrace_last_exn, vorn_copy_string(own));
  for (int round = 0; round < rounds; round++) {
    cell = vorn_alloc_tuple(2);
    vorn_field(cell, 0) = vorn_val_int(id * 1000 + round);
    vorn_field(cell, 1) = list;
    list = cell;
    vorn_enter_blocking_section();
    if (round % 2 == 0) std::this_thread::yield();
    vorn_leave_blocking_section();
    if (vorn__ds->local_roots != &vorn__l_list) VORN_RETURNT(const char *, "roots chain not restored");
    if (strcmp(vorn_string_val(ds->backtrace_last_exn), own) != 0)
      VORN_RETURNT(const char *, "last exception of another thread");
    int k = round;
    for (value l = list; l != VORN_EMPTY_LIST; l = vorn_field(l, 1), k--)
      if (vorn_field(l, 0) != vorn_val_int(id * 1000 + k)) VORN_RETURNT(const char *, "list damaged");
  }
  VORN_RETURNT(const char *, NULL);
}

TEST_F(MiniThreadLibrary, SavesAndRestoresContextsThroughTheHooks)
{
  constexpr int kThreads = 3;
  const char *problems[kThreads];
  std::vector<std::thread> threads;
  for (int k = 0; k < kThreads; k++) {
    problems[k] = "did not run";
    threads.emplace_back([k, &problems] {
      vorn_init_domain_self(0);
      /* As a registered thread starts: take the lock, link a record,
       * restore it. */
      master_acquire();
      self_rec = new_record();
      restore_context(self_rec);
      problems[k] = library_rounds(k + 1, 60);
      vorn_modify_generational_global_root(&vorn_get_domain_state()->backtrace_last_exn, VORN_UNIT);
      save_context();
      self_rec->linked = false;
      master_release();
    });
  }
  Root mine(vorn_copy_string("fixture"));
  vorn_enter_blocking_section();
  for (std::thread &t : threads) t.join();
  vorn_leave_blocking_section();
  for (int k = 0; k < kThreads; k++) EXPECT_EQ(problems[k], nullptr) << "thread " << k << ": " << problems[k];
  EXPECT_EQ(to_string(mine), "fixture");
  EXPECT_EQ(active, self_rec) << "the fixture's context is back";
}

/* The library's interrupt hook looks at its waiters under its own mutex
 * before anything else, as the lock order allows any hook to.  In the
 * backup thread it then returns at once; there it first waits (bounded)
 * until the fixture's thread is on its way back into the host, which takes
 * the library's mutex and then the domain lock. */
std::atomic<int> hook_runs_in_backup{0};
std::atomic<int> hook_done_in_backup{0};
std::atomic<int> hook_kept_from_mutex{0};
std::atomic<bool> fixture_coming_back{false};

void mini_interrupt(void)
{
  using Clock = std::chrono::steady_clock;
  bool in_backup = vorn_bt_is_self() != 0;
  if (in_backup) {
    hook_runs_in_backup++;
    Clock::time_point end = Clock::now() + std::chrono::seconds(20);
    while (!fixture_coming_back.load() && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  Clock::time_point end = Clock::now() + std::chrono::seconds(10);
  bool got = true;
  while (got && pthread_mutex_trylock(&ml_lock) != 0) {
    got = Clock::now() < end;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  int waiting = 0;
  if (got) {
    waiting = ml_waiters.load();
    pthread_mutex_unlock(&ml_lock);
  } else {
    hook_kept_from_mutex++;   /* it would have waited for ever */
  }
  if (in_backup) {
    hook_done_in_backup++;
    return;
  }
  (void)waiting;   /* a real library would hand over to a waiter here */
  __atomic_store_n(&vorn_get_domain_state()->requested_external_interrupt, 0, __ATOMIC_RELEASE);
}

/* Domain 0 is outside the host with an interrupt requested when domain 2
 * collects: domain 0's backup thread answers and runs the interrupt hook,
 * while the fixture's thread comes back through the master lock. */
TEST_F(MiniThreadLibrary, TheInterruptHookInTheBackupThreadMayTakeTheLibrarysMutex)
{
  hook_runs_in_backup = 0;
  hook_done_in_backup = 0;
  hook_kept_from_mutex = 0;
  fixture_coming_back = false;
  vorn_domain_external_interrupt_hook = mini_interrupt;
  vorn_domain_state *ds = vorn_get_domain_state();
  /* Requested without vorn_interrupt_self: the fixture's own poll points
   * do not look at it. */
  __atomic_store_n(&ds->requested_external_interrupt, 1, __ATOMIC_RELEASE);
  vorn_enter_blocking_section();
  std::thread other([] {
    vorn_host_domain_start(2);
    vorn_full_major();
    vorn_host_domain_stop();
  });
  std::chrono::steady_clock::time_point end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (hook_runs_in_backup.load() == 0 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  fixture_coming_back = true;
  vorn_leave_blocking_section();
  vorn_enter_blocking_section();
  other.join();
  /* The first run in the backup thread is the one that met the fixture's
   * thread coming back; later collections of domain 2 may start more. */
  end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (hook_done_in_backup.load() == 0 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  vorn_leave_blocking_section();
  vorn_domain_external_interrupt_hook = NULL;
  __atomic_store_n(&ds->requested_external_interrupt, 0, __ATOMIC_RELEASE);
  EXPECT_GE(hook_done_in_backup.load(), 1) << "the backup thread answered for domain 0 and ran the hook";
  EXPECT_EQ(hook_kept_from_mutex.load(), 0) << "the hook waited for the library's mutex while its holder waited for the domain lock";
}

value alloc_in_own_section(value unused)
{
  vorn_enter_blocking_section();
  value v = vorn_alloc(2, 0);
  vorn_leave_blocking_section();
  return v;
}

value modify_root_in_own_section(value unused)
{
  vorn_enter_blocking_section();
  vorn_modify_generational_global_root(&vorn_get_domain_state()->backtrace_last_exn, VORN_UNIT);
  vorn_leave_blocking_section();
  return VORN_UNIT;
}

TEST_F(MiniThreadLibrary, APrimitiveTouchingTheHostInItsSectionIsStillStopped)
{
  EXPECT_DEATH(alloc_in_own_section(VORN_UNIT), "vorn_alloc called inside a blocking section");
  EXPECT_DEATH(modify_root_in_own_section(VORN_UNIT),
               "vorn_modify_generational_global_root called inside a blocking section");
  /* The same section, empty, passes. */
  vorn_enter_blocking_section();
  vorn_leave_blocking_section();
}

void leave_without_the_lock(void) {}

/* A leave hook must take the domain lock: a thread that came back without
 * it would run host code beside the collector. */
TEST_F(VornTest, ALeaveHookThatDoesNotTakeTheLockStopsTheProcess)
{
  EXPECT_DEATH({
    vorn_leave_blocking_section_hook = leave_without_the_lock;
    vorn_enter_blocking_section();
    vorn_leave_blocking_section();
  }, "the leave hook did not take the domain lock");
}

}  // namespace

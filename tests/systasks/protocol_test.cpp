/* The master lock's hand-over protocol, driven by real threads: the yield's
 * fast path, the hand-over to a waiter, waiting again when the lock is
 * taken meanwhile, and what the backup thread is told. */
#include "st_test.h"

#include <cstring>

using namespace st;
using vt::Root;

namespace {

/* The twelve switched fields and the profiler handle of a domain state. */
struct Switched {
  void *current_stack, *c_stack, *local_roots, *backtrace_buffer, *gc_regs, *gc_regs_buckets, *exn_handler,
      *external_raise, *memprof;
  intnat backtrace_pos, trap_sp_off, trap_barrier_off;
  value backtrace_last_exn;
  bool operator==(const Switched &o) const { return memcmp(this, &o, sizeof o) == 0; }
};

Switched switched(const vorn_domain_state *ds)
{
  Switched s;
  memset(&s, 0, sizeof s);
  s.current_stack = ds->current_stack;
  s.c_stack = ds->c_stack;
  s.local_roots = ds->local_roots;
  s.backtrace_buffer = ds->backtrace_buffer;
  s.gc_regs = ds->gc_regs;
  s.gc_regs_buckets = ds->gc_regs_buckets;
  s.exn_handler = ds->exn_handler;
  s.external_raise = ds->external_raise;
  s.memprof = ds->memprof;
  s.backtrace_pos = ds->backtrace_pos;
  s.trap_sp_off = ds->trap_sp_off;
  s.trap_barrier_off = ds->trap_barrier_off;
  s.backtrace_last_exn = ds->backtrace_last_exn;
  return s;
}

TEST_F(Threads, YieldWithNoWaiterReturnsAtOnceAndTouchesNothing)
{
  vorn_domain_state *ds = vorn_get_domain_state();
  vorn_thread_t me = self_record();
  ASSERT_NE(me, nullptr);
  ASSERT_EQ(me->next, me) << "no other thread in the domain";
  /* The record's saved copies are stale for the running thread: a save
   * would overwrite these marks. */
  me->trap_sp_off = 4242;
  me->c_stack = (void *)0x5150;
  Switched before = switched(ds);
  DWORD main_tid = GetCurrentThreadId();
  for (int k = 0; k < 100; k++) ASSERT_OK(vt::call([] { return vorn_thread_yield(VORN_UNIT); }));
  EXPECT_TRUE(switched(ds) == before) << "the domain state is untouched";
  EXPECT_EQ(me->trap_sp_off, 4242) << "no state saved";
  EXPECT_EQ(me->c_stack, (void *)0x5150);
  EXPECT_EQ(HostCalls::count(H_RELEASE_DOMAIN_LOCK, main_tid), 0);
  EXPECT_EQ(HostCalls::count(H_ACQUIRE_DOMAIN_LOCK, main_tid), 0);
  EXPECT_EQ(HostCalls::count(H_MEMPROF_ENTER, main_tid), 0);
  EXPECT_EQ(HostCalls::count(H_MODIFY_GEN_ROOT, main_tid), 0);
}

struct HandOver {
  std::atomic<bool> ran{false};
  std::atomic<bool> main_back{false};
  std::atomic<bool> saw_main_back{false};
  std::atomic<DWORD> tid{0};
};

value handover_task(void *arg)
{
  HandOver *h = (HandOver *)arg;
  h->tid = GetCurrentThreadId();
  h->saw_main_back = h->main_back.load();
  h->ran = true;
  return VORN_UNIT;
}

/* Waits until a new thread (besides the tick thread) has bound itself to
 * the domain and then a little longer: it is then waiting for the lock,
 * which this thread holds. */
void wait_for_waiter(long bound_before)
{
  ASSERT_TRUE(wait_until([&] { return HostCalls::count(H_INIT_DOMAIN_SELF) >= bound_before; }));
  sleep_ms(150);
}

TEST_F(Threads, YieldHandsOverToTheWaiterAndResumesOnlyAfterIt)
{
  HandOver h;
  vt::VornResult d = spawn(handover_task, &h);
  ASSERT_OK(d);
  /* The tick thread and the new thread bind themselves. */
  wait_for_waiter(2);
  /* No interrupt from the tick during the check: the hand-over below is
   * the yield's own. */
  vorn_thread_cleanup(VORN_UNIT);
  ASSERT_FALSE(h.ran.load()) << "the new thread waits for the lock this thread holds";
  DWORD main_tid = GetCurrentThreadId();
  HostCalls::reset();
  vorn_domain_state *ds = vorn_get_domain_state();
  Switched before = switched(ds);
  ASSERT_OK(vt::call([] { return vorn_thread_yield(VORN_UNIT); }));
  h.main_back = true;
  EXPECT_TRUE(h.ran.load()) << "the waiter ran during the yield";
  EXPECT_FALSE(h.saw_main_back.load()) << "the yielding thread took the lock back only after the waiter had it";
  EXPECT_EQ(HostCalls::count(H_RELEASE_DOMAIN_LOCK, main_tid), 1);
  EXPECT_EQ(HostCalls::count(H_ACQUIRE_DOMAIN_LOCK, main_tid), 1);
  EXPECT_EQ(HostCalls::count(H_BT_EXIT, main_tid), 0) << "a yield does not tell the backup thread";
  EXPECT_EQ(HostCalls::count(H_MEMPROF_ENTER, main_tid), 1) << "the caller's own state restored";
  EXPECT_TRUE(switched(ds) == before) << "the caller's context is back in the domain state";
  EXPECT_EQ(HostCalls::last_modified_root(), &ds->backtrace_last_exn)
      << "the last exception is written through the generational-root update";
  EXPECT_OK(vt::call([&] { return vorn_thread_join(d.result()); }));
}

/* A signal that arrives while a thread waits in its yield is left for its
 * next poll point. */
std::atomic<int> signals_handled{0};
void count_signal(int) { signals_handled++; }

value raise_signal_task(void *)
{
  vorn_host_record_signal(VORN_SIGINT);
  return VORN_UNIT;
}

TEST_F(Threads, APendingSignalAfterAYieldIsLeftForTheNextPollPoint)
{
  vorn_signal_handler previous = vorn_host_set_signal_handler(VORN_SIGINT, count_signal);
  signals_handled = 0;
  long bound = HostCalls::count(H_INIT_DOMAIN_SELF);
  vt::VornResult d = spawn(raise_signal_task, nullptr);
  ASSERT_OK(d);
  wait_for_waiter(bound + 2);
  vorn_thread_cleanup(VORN_UNIT);
  /* The last tick's request is dropped: the yield below is the only one. */
  vorn_domain_state *ds = vorn_get_domain_state();
  __atomic_store_n(&ds->requested_external_interrupt, 0, __ATOMIC_SEQ_CST);
  vorn_process_pending_actions();
  ASSERT_EQ(ds->action_pending, 0);
  ASSERT_EQ(vorn_check_pending_signals(), 0) << "the other thread has not run yet";
  ASSERT_OK(vt::call([] { return vorn_thread_yield(VORN_UNIT); }));
  EXPECT_EQ(vorn_check_pending_signals() != 0, true) << "the other thread made a signal pending";
  EXPECT_EQ(signals_handled.load(), 0) << "nobody handled it yet";
  EXPECT_EQ(ds->action_pending, 1) << "the yield marked an action pending";
  vorn_process_pending_actions();
  EXPECT_EQ(signals_handled.load(), 1);
  EXPECT_OK(vt::call([&] { return vorn_thread_join(d.result()); }));
  vorn_host_set_signal_handler(VORN_SIGINT, previous);
}

/* Contention: created threads yield and enter blocking sections, a foreign
 * thread enters and leaves the runtime, all at once.  A yielding thread
 * woken while another holds the lock must go back to waiting; if it took
 * the lock, it would hold the master-lock mutex while waiting for the
 * domain lock that the holder needs that mutex to give up: a deadlock,
 * caught by the watchdog.  The runtime is used by one thread at a time. */
constexpr int kRounds = 300;

struct Contention {
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> done{0};
  std::atomic<long> rounds{0};
};
Contention *contention;

void in_runtime(Contention *c)
{
  if (c->inside.fetch_add(1) != 0) c->overlaps++;
  for (int k = 0; k < 200; k++) asm volatile("");
  c->inside.fetch_sub(1);
  c->rounds++;
}

value contend_task(void *arg)
{
  Contention *c = (Contention *)arg;
  for (int r = 0; r < kRounds; r++) {
    in_runtime(c);
    if (r % 3 == 0) {
      blocking([] { std::this_thread::yield(); });
    } else {
      vorn_thread_yield(VORN_UNIT);
    }
  }
  c->done++;
  return VORN_UNIT;
}

TEST_F(Threads, YieldersWokenWhileTheLockIsTakenWaitAgain)
{
  Contention c;
  contention = &c;
  constexpr int kThreads = 3;
  Root d0(VORN_UNIT), d1(VORN_UNIT), d2(VORN_UNIT);
  Root *descrs[kThreads] = {&d0, &d1, &d2};
  for (int k = 0; k < kThreads; k++) {
    vt::VornResult r = spawn(contend_task, &c);
    ASSERT_OK(r);
    descrs[k]->set(r.result());
  }
  std::atomic<int> foreign_ok{-1};
  std::thread foreign([&] {
    if (vorn_c_thread_register() != 1) {
      foreign_ok = 0;
      c.done++;
      return;
    }
    for (int r = 0; r < kRounds; r++) {
      vorn_leave_blocking_section();
      in_runtime(&c);
      vorn_enter_blocking_section();
      if (r % 5 == 0) std::this_thread::yield();
    }
    foreign_ok = vorn_c_thread_unregister();
    c.done++;
  });
  bool finished = false;
  blocking([&] { finished = wait_until([&] { return c.done.load() == kThreads + 1; }, 60000); });
  if (!finished) {
    fprintf(stderr, "contention: no progress after 60 s (%ld rounds): deadlock in the hand-over\n", c.rounds.load());
    fflush(stderr);
    TerminateProcess(GetCurrentProcess(), 3);
  }
  for (int k = 0; k < kThreads; k++) EXPECT_OK(vt::call([&] { return vorn_thread_join(descrs[k]->get()); }));
  blocking([&] { foreign.join(); });
  EXPECT_EQ(foreign_ok.load(), 1);
  EXPECT_EQ(c.overlaps.load(), 0) << "two threads ran host code at once";
  EXPECT_EQ(c.rounds.load(), (long)(kThreads + 1) * kRounds);
}

/* Releasing tells the backup thread that the domain runs no host code only
 * when no other thread is about to take the lock, and only once. */
value note_tid(void *arg)
{
  ((std::atomic<DWORD> *)arg)->store(GetCurrentThreadId());
  return VORN_UNIT;
}

TEST_F(Threads, ReleaseTellsTheBackupThreadOnlyWhenNobodyWaits)
{
  DWORD main_tid = GetCurrentThreadId();

  /* Alone: told at the release, and the acquire takes it back. */
  HostCalls::reset();
  blocking([] {});
  EXPECT_EQ(HostCalls::count(H_BT_EXIT, main_tid), 1);
  EXPECT_EQ(HostCalls::count(H_BT_ENTER, main_tid), 1);
  EXPECT_EQ(vorn_bt_is_in_blocking_section(), 0);

  /* Already in its blocking-section state: not told again. */
  vorn_bt_exit_vornel();
  HostCalls::reset();
  blocking([] {});
  EXPECT_EQ(HostCalls::count(H_BT_EXIT, main_tid), 0);
  EXPECT_EQ(HostCalls::count(H_BT_ENTER, main_tid), 1);
  EXPECT_EQ(vorn_bt_is_in_blocking_section(), 0);

  /* A thread waits for the lock: the release does not tell it. */
  std::atomic<DWORD> waiter_tid{0};
  long bound = HostCalls::count(H_INIT_DOMAIN_SELF);
  vt::VornResult d = spawn(note_tid, &waiter_tid);
  ASSERT_OK(d);
  wait_for_waiter(bound + 2);
  HostCalls::reset();
  blocking([&] { wait_until([&] { return waiter_tid.load() != 0; }); });
  EXPECT_NE(waiter_tid.load(), 0u) << "the waiter ran while this thread was in its blocking section";
  EXPECT_EQ(HostCalls::count(H_BT_EXIT, main_tid), 0) << "released with a waiter present";
  EXPECT_EQ(HostCalls::count(H_BT_ENTER, waiter_tid.load()), 0) << "the backup thread was never told";
  EXPECT_OK(vt::call([&] { return vorn_thread_join(d.result()); }));
}

}  // namespace

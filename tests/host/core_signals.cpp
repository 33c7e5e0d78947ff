/* Interrupts and pending signals at the poll points, and the state of a
 * forked child. */
#include "vorn_test.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

using namespace vt;

namespace {

using Clock = std::chrono::steady_clock;

/* ---- interrupts ---------------------------------------------------- */

std::atomic<int> interrupt_runs{0};
std::atomic<intnat> interrupt_domain{-1};
std::thread::id interrupt_thread;

void take_interrupt(void)
{
  vorn_domain_state *ds = vorn_get_domain_state();
  intnat one = 1;
  if (__atomic_compare_exchange_n(&ds->requested_external_interrupt, &one, 0, false, __ATOMIC_ACQ_REL,
                                  __ATOMIC_ACQUIRE)) {
    interrupt_domain = ds->id;
    interrupt_thread = std::this_thread::get_id();
    interrupt_runs++;
  }
}

/* What a tick thread does: bound to the domain, no lock, no host code. */
void tick_once(int domain)
{
  std::thread tick([domain] {
    vorn_init_domain_self(domain);
    __atomic_store_n(&vorn_get_domain_state()->requested_external_interrupt, 1, __ATOMIC_RELEASE);
    vorn_interrupt_self();
  });
  tick.join();
}

void poll_by_allocation(void) { vorn_alloc_tuple(1); }
void poll_by_leaving_a_section(void)
{
  vorn_enter_blocking_section();
  vorn_leave_blocking_section();
}
void poll_by_pending_actions(void) { vorn_process_pending_actions(); }

/* Host calls that are not poll points. */
void no_poll(void)
{
  value slot = VORN_UNIT;
  vorn_register_generational_global_root(&slot);
  vorn_modify_generational_global_root(&slot, vorn_val_int(3));
  vorn_remove_generational_global_root(&slot);
  vorn_stat_free(vorn_stat_alloc(16));
}

/* Every kind of poll point. */
const struct PollPoint {
  const char *what;
  void (*poll)(void);
} poll_points[] = {
  {"allocation", poll_by_allocation},
  {"leaving a blocking section", poll_by_leaving_a_section},
  {"vorn_process_pending_actions", poll_by_pending_actions},
};

TEST_F(VornTest, InterruptsReachTheRunningThreadAtEachKindOfPollPoint)
{
  vorn_domain_external_interrupt_hook = take_interrupt;
  for (const PollPoint &c : poll_points) {
    SCOPED_TRACE(c.what);
    interrupt_runs = 0;
    tick_once(0);
    no_poll();
    EXPECT_EQ(interrupt_runs.load(), 0) << "nothing runs before a poll point";
    c.poll();
    EXPECT_EQ(interrupt_runs.load(), 1);
    EXPECT_EQ(interrupt_thread, std::this_thread::get_id());
    c.poll();
    EXPECT_EQ(interrupt_runs.load(), 1) << "one request, one run";
  }
  vorn_domain_external_interrupt_hook = NULL;
}

/* An interrupt of domain 1 reaches domain 1's running thread, while the
 * fixture's thread (domain 0) polls without seeing it. */
TEST_F(VornTest, AnInterruptReachesItsOwnDomainOnly)
{
  interrupt_runs = 0;
  interrupt_domain = -1;
  vorn_domain_external_interrupt_hook = take_interrupt;
  std::atomic<bool> ready{false}, stop{false};
  std::thread::id runner;
  std::thread t([&] {
    vorn_host_domain_start(1);
    runner = std::this_thread::get_id();
    ready = true;
    Clock::time_point end = Clock::now() + std::chrono::seconds(20);
    while (!stop.load() && interrupt_runs.load() == 0 && Clock::now() < end) vorn_alloc_tuple(1);
    vorn_host_domain_stop();
  });
  vorn_enter_blocking_section();
  while (!ready.load()) std::this_thread::yield();
  vorn_leave_blocking_section();
  for (int k = 0; k < 5; k++) vorn_process_pending_actions();
  EXPECT_EQ(interrupt_runs.load(), 0);
  tick_once(1);
  vorn_process_pending_actions();
  vorn_enter_blocking_section();
  t.join();
  vorn_leave_blocking_section();
  vorn_domain_external_interrupt_hook = NULL;
  EXPECT_EQ(interrupt_runs.load(), 1);
  EXPECT_EQ(interrupt_domain.load(), 1);
  EXPECT_EQ(interrupt_thread, runner);
}

/* ---- pending signals ---------------------------------------------- */

std::atomic<int> handled{0};
std::atomic<int> handled_signo{0};
void count_signal(int signo)
{
  handled++;
  handled_signo = signo;
  vorn_alloc_tuple(1);   /* a handler may use the heap */
}
void raise_on_signal(int signo)
{
  handled++;
  vorn_failwith("interrupted by a signal");
}

TEST_F(VornTest, APendingSignalIsHandledByPendingActionsAndBlockingSections)
{
  vorn_signal_handler prev = vorn_host_set_signal_handler(VORN_SIGINT, count_signal);
  handled = 0;
  EXPECT_EQ(vorn_check_pending_signals(), 0);
  ASSERT_EQ(vorn_host_record_signal(VORN_SIGINT), 0);
  EXPECT_NE(vorn_check_pending_signals(), 0);

  /* Allocation and a no-pending section leave it pending. */
  vorn_alloc_tuple(1);
  vorn_enter_blocking_section_no_pending();
  vorn_leave_blocking_section();
  EXPECT_EQ(handled.load(), 0);
  EXPECT_NE(vorn_check_pending_signals(), 0);

  vorn_process_pending_actions();
  EXPECT_EQ(handled.load(), 1);
  EXPECT_EQ(handled_signo.load(), VORN_SIGINT);
  EXPECT_EQ(vorn_check_pending_signals(), 0);
  vorn_process_pending_actions();
  EXPECT_EQ(handled.load(), 1) << "handled once";

  /* Entering an ordinary section handles it before the lock goes. */
  vorn_host_record_signal(VORN_SIGINT);
  vorn_enter_blocking_section();
  int during = handled.load();
  vorn_leave_blocking_section();
  EXPECT_EQ(during, 2);

  /* A handler that raises: the exception leaves from the poll point. */
  vorn_host_set_signal_handler(VORN_SIGINT, raise_on_signal);
  vorn_host_record_signal(VORN_SIGINT);
  EXPECT_FAILURE(call_void([] { vorn_process_pending_actions(); }), "interrupted by a signal");
  vorn_host_record_signal(VORN_SIGINT);
  EXPECT_FAILURE(call_void([] {
    vorn_enter_blocking_section();
    vorn_leave_blocking_section();
  }), "interrupted by a signal");
  EXPECT_EQ(handled.load(), 4);
  EXPECT_EQ(vorn_get_domain_state()->in_blocking_section, 0) << "the raise left before the section";

  /* Without a handler a signal is dropped when handled; numbers outside
   * the range are refused. */
  EXPECT_EQ(vorn_host_set_signal_handler(VORN_SIGINT, prev), raise_on_signal);
  vorn_host_record_signal(VORN_SIGBREAK);
  vorn_process_pending_actions();
  EXPECT_EQ(vorn_check_pending_signals(), 0);
  EXPECT_EQ(vorn_host_record_signal(0), -1);
  EXPECT_EQ(vorn_host_record_signal(VORN_NSIG), -1);
  EXPECT_EQ(handled.load(), 4);
}

/* A handler that raises at vorn_process_pending_actions while an interrupt
 * is requested too: the exception leaves before the hook could run, and
 * the request stays pending, so the next poll point of any kind runs the
 * hook (allocation and leaving a section look only when an action is
 * pending).  The raise is caught with a bare handler: nothing polls
 * between it and the poll point tried. */
TEST_F(VornTest, AnInterruptRequestedWithARaisingSignalStaysPending)
{
  vorn_signal_handler prev = vorn_host_set_signal_handler(VORN_SIGINT, raise_on_signal);
  vorn_domain_external_interrupt_hook = take_interrupt;
  for (const CheckedMode &m : checked_modes)
  for (const PollPoint &c : poll_points) {
    SCOPED_TRACE(c.what);
    SCOPED_TRACE(m.what);
    vorn_host_set_checked(m.checked);
    interrupt_runs = 0;
    tick_once(0);
    vorn_host_record_signal(VORN_SIGINT);
    struct vorn_exn_handler h;
    volatile bool raised = false;
    if (VORN_TRY(&h)) {
      vorn_process_pending_actions();
      vorn_pop_handler(&h);
    } else {
      raised = true;
    }
    EXPECT_TRUE(raised);
    if (raised) {
      EXPECT_STREQ(vorn_exception_name(h.exn), "Failure");
    }
    EXPECT_EQ(interrupt_runs.load(), 0) << "the handler raised before the hook";
    c.poll();
    EXPECT_EQ(interrupt_runs.load(), 1) << "the request was still pending";
    c.poll();
    EXPECT_EQ(interrupt_runs.load(), 1);
  }
  vorn_host_set_checked(1);
  vorn_domain_external_interrupt_hook = NULL;
  vorn_host_set_signal_handler(VORN_SIGINT, prev);
}

/* A signal recorded while every thread of the process is outside the host
 * (as a console event arrives) is handled by the next thread that polls,
 * whichever domain it runs in. */
TEST_F(VornTest, ASignalRecordedFromOutsideReachesARunningDomain)
{
  vorn_signal_handler prev = vorn_host_set_signal_handler(VORN_SIGBREAK, count_signal);
  handled = 0;
  int seen_in_domain = -1;
  /* This thread leaves the host first: entering a blocking section
   * handles pending signals, so entering it after the signal is recorded
   * would race with the other domain for it. */
  vorn_enter_blocking_section();
  std::thread t([&] {
    vorn_host_domain_start(2);
    vorn_host_record_signal(VORN_SIGBREAK);
    vorn_process_pending_actions();
    seen_in_domain = handled.load() == 1 ? (int)vorn_get_domain_state()->id : -1;
    vorn_host_domain_stop();
  });
  t.join();
  vorn_leave_blocking_section();
  vorn_host_set_signal_handler(VORN_SIGBREAK, prev);
  EXPECT_EQ(seen_in_domain, 2);
  EXPECT_EQ(vorn_check_pending_signals(), 0);
}

#ifdef _WIN32
/* Ctrl-C of the console becomes a pending signal when the program handles
 * it.  Needs a console: run under the pseudo-terminal pass. */
TEST_F(VornTest, ConsoleCtrlCBecomesAPendingSignal)
{
  DWORD mode;
  if (!GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode))
    GTEST_SKIP() << "no console (run under a pseudo-terminal)";
  vorn_signal_handler prev = vorn_host_set_signal_handler(VORN_SIGINT, count_signal);
  handled = 0;
  if (!GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) {
    vorn_host_set_signal_handler(VORN_SIGINT, prev);
    GTEST_SKIP() << "GenerateConsoleCtrlEvent failed: " << GetLastError();
  }
  /* The system runs console handlers on a thread of its own. */
  vorn_enter_blocking_section();
  Clock::time_point end = Clock::now() + std::chrono::seconds(10);
  while (!vorn_check_pending_signals() && Clock::now() < end) Sleep(5);
  vorn_leave_blocking_section();
  bool pending = vorn_check_pending_signals() != 0;
  vorn_process_pending_actions();
  vorn_host_set_signal_handler(VORN_SIGINT, prev);
  if (!pending && handled.load() == 0) GTEST_SKIP() << "the console delivered no Ctrl-C event to the program";
  EXPECT_EQ(handled.load(), 1);
  EXPECT_EQ(handled_signo.load(), VORN_SIGINT);
}
#endif

/* ---- the forked child --------------------------------------------- */

int atfork_runs = 0;
int atfork_holds_lock = 0;
void reinit_after_fork(void)
{
  atfork_runs++;
  /* What a thread library does there: a fresh domain lock, taken. */
  vorn_reset_domain_lock();
  vorn_acquire_domain_lock();
  atfork_holds_lock = vorn_get_domain_state()->in_blocking_section == 0;
  for (struct vorn_channel *ch = vorn_all_opened_channels; ch != nullptr; ch = ch->next)
    vorn_plat_mutex_reinit(ch->mutex);
}

/* In a child process: two attached threads wait in blocking sections with
 * registered values of their own, one of them holding a channel's mutex;
 * after the fork-child call they are gone (a thread trying to come back
 * stays away), the hook ran once with the lock and re-created the
 * channel's mutex, and the survivor allocates and collects as before. */
VORN_CHILD_MODE(fork_child_state)
{
  host_start(1);
  Root chan(vorn_ml_open_descriptor_out(vorn_val_int(1)));
  struct vorn_channel *ch = vorn_channel_val(chan.get());
  std::atomic<int> parked{0};
  std::atomic<bool> release{false};
  std::atomic<int> came_back{0};
  std::vector<std::thread> left;
  for (int k = 0; k < 2; k++) {
    left.emplace_back([&, k] {
      vorn_host_attach_thread();
      vorn_leave_blocking_section();
      VORN_PARAM0();
      VORN_LOCAL1(mine);
      mine = vorn_copy_string("left behind");
      vorn_enter_blocking_section();
      if (k == 0) pthread_mutex_lock(ch->mutex);   /* never given back */
      parked++;
      while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      vorn_leave_blocking_section();   /* never returns after the fork */
      came_back++;
      VORN_DROP_ROOTS();
      vorn_host_detach_thread();
    });
  }
  vorn_enter_blocking_section();
  while (parked.load() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  vorn_leave_blocking_section();
  vorn_atfork_hook = reinit_after_fork;
  vorn_host_fork_child();
  vorn_atfork_hook = NULL;
  if (atfork_runs != 1) return 10;
  if (!atfork_holds_lock) return 11;
  if (pthread_mutex_trylock(ch->mutex) != 0) return 14;
  pthread_mutex_unlock(ch->mutex);
  release = true;
  /* The survivor works on: every allocation collects, without the
   * threads that are gone. */
  Root keep(vorn_copy_string("survivor"));
  for (int k = 0; k < 100; k++) vorn_alloc_tuple(3);
  if (to_string(keep) != "survivor") return 12;
  vorn_enter_blocking_section();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  vorn_leave_blocking_section();
  if (came_back.load() != 0) return 13;
  for (std::thread &t : left) t.detach();
  fflush(stdout);
  std::_Exit(0);   /* the threads that are gone never end */
}

/* In a child process: an attached thread already waits for the domain
 * lock (in vorn_leave_blocking_section) when the fork-child call comes,
 * and no hook replaces the lock.  When the survivor gives the lock up, the
 * waiter gets the mutex but must stay away: its registered values are no
 * longer roots. */
VORN_CHILD_MODE(fork_child_waiting_thread)
{
  host_start(argc > 0 && strcmp(argv[0], "plain") == 0 ? 0 : 1);
  std::atomic<int> parked{0}, trying{0}, came_back{0};
  std::thread waiter([&] {
    vorn_host_attach_thread();
    vorn_leave_blocking_section();
    VORN_PARAM0();
    VORN_LOCAL1(mine);
    mine = vorn_copy_string("waiting");
    vorn_enter_blocking_section();
    parked = 1;
    while (trying.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    vorn_leave_blocking_section();   /* waits: the survivor holds the lock */
    came_back = 1;
    vorn_enter_blocking_section();
    for (;;) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  });
  vorn_enter_blocking_section();
  while (parked.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  vorn_leave_blocking_section();
  trying = 1;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));   /* the waiter reaches the mutex */
  vorn_host_fork_child();
  waiter.detach();   /* it never ends */
  Root keep(vorn_copy_string("survivor"));
  vorn_enter_blocking_section();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  vorn_leave_blocking_section();
  for (int k = 0; k < 100; k++) vorn_alloc_tuple(3);
  if (to_string(keep) != "survivor") return 12;
  if (came_back.load() != 0) return 13;
  fflush(stdout);
  std::_Exit(0);
}

TEST_F(VornTest, ForkChildCallLeavesOneThreadAndRunsTheForkHook)
{
  EXPECT_EQ(run_child("fork_child_state"), 0);
  for (const char *mode : {"checked", "plain"})
    EXPECT_EQ(run_child("fork_child_waiting_thread", {mode}), 0) << "a thread waiting for the lock came back ("
                                                                  << mode << " mode)";
  /* Refused while another domain runs. */
  std::atomic<int> step{0};
  std::thread other([&] {
    vorn_host_domain_start(1);
    step = 1;
    while (step.load() < 2) vorn_alloc_tuple(1);
    vorn_host_domain_stop();
  });
  vorn_enter_blocking_section();
  while (step.load() < 1) std::this_thread::yield();
  vorn_leave_blocking_section();
  EXPECT_FAILURE(call_void([] { vorn_host_fork_child(); }), "vorn_host_fork_child: other domains are running");
  step = 2;
  vorn_enter_blocking_section();
  other.join();
  vorn_leave_blocking_section();
}

}  // namespace

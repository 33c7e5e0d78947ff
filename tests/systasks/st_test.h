/* Support for the systasks tests.
 *
 * - Threads: the fixture.  The library is initialised once per process
 *   before the stat-memory snapshot (its thread table and the main
 *   thread's record live for the whole process); TearDown stops the tick
 *   thread, so every test starts without one.
 * - host_closure(fn, arg): a host closure of one argument that runs
 *   fn(arg) in whichever thread applies it (the start closure of a thread,
 *   a callback of a foreign thread).  fn runs with the master lock held
 *   and returns a host value; it may raise.
 * - spawn(fn, arg) = vorn_thread_new of such a closure, under a handler.
 * - HostCalls: counts the calls that systasks.dll makes to some host
 *   functions, by thread, through its import table (the host itself is
 *   untouched).  Install once; counters are reset by reset().
 * - blocking(fn): runs fn with the runtime lock released.
 * - self_record(): the calling thread's own record (vorn_thread_key).
 * - start_tick_thread(): makes sure the domain's tick thread runs, for a
 *   test that compares stat memory across later steps.
 */
#ifndef VORN_TESTS_SYSTASKS_ST_TEST_H
#define VORN_TESTS_SYSTASKS_ST_TEST_H

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "vorn_test.h"
#include "systasks.h"

namespace st {

typedef value (*task_fn)(void *arg);

/* A closure that runs fn(arg); the pair is kept in a process-wide table. */
value host_closure(task_fn fn, void *arg);

/* vorn_thread_new of host_closure(fn, arg); the descriptor, or the raised
 * exception. */
vt::VornResult spawn(task_fn fn, void *arg);

vorn_thread_t self_record();
/* The records of the calling thread's ring, starting with its own. */
std::vector<vorn_thread_t> ring_of(vorn_thread_t start);

/* Runs fn with the runtime lock released (no host value touched). */
void blocking(const std::function<void()> &fn);

/* Starts the domain's tick thread (none runs at the start of a test)
 * through a thread that does nothing (joined), and returns once stat
 * memory is steady: the tick thread has bound itself to the domain, which
 * it does just after freeing its arguments (a stat block, on its own
 * time: a snapshot taken earlier may count a block that goes a moment
 * later), and the warm-up thread's descriptor has been collected.  Fails
 * the test when a thread does not start; call it under
 * ASSERT_NO_FATAL_FAILURE. */
void start_tick_thread();

/* Sleeps without releasing anything. */
void sleep_ms(unsigned ms);
/* Waits (outside the runtime when released is true) until pred holds or
 * timeout_ms passes; returns whether it held. */
bool wait_until(const std::function<bool()> &pred, unsigned timeout_ms = 20000);

/* Counted calls from systasks.dll into the host. */
enum HostFn {
  H_ACQUIRE_DOMAIN_LOCK,
  H_RELEASE_DOMAIN_LOCK,
  H_BT_ENTER,
  H_BT_EXIT,
  H_MEMPROF_ENTER,
  H_MODIFY_GEN_ROOT,
  H_INIT_DOMAIN_SELF,
  H_BT_IS_SELF,
  H_COUNT
};
struct HostCalls {
  /* Patches systasks.dll's imports (once). */
  static void install();
  static void reset();
  /* Calls of f made by the given thread (0: any thread). */
  static long count(HostFn f, DWORD thread_id = 0);
  /* The last root slot passed to vorn_modify_generational_global_root. */
  static value *last_modified_root();
};

void initialize_once();

}  // namespace st

class Threads : public VornTest {
 protected:
  void SetUp() override;
  void TearDown() override;
};

#endif

/* The checked mode's traps with several domains running, and the promise
 * that a stat allocation never collects. */
#include "vorn_test.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

using namespace vt;

namespace {

using Clock = std::chrono::steady_clock;

#ifdef _WIN32
// The text a death test looks for in the dying process's output when an unregistered value is read
// after its block has moved.
const char *const kStalePointer = "stale pointer";
#else
const char *const kStalePointer = "SEGV";   /* AddressSanitizer's report */
#endif

/* A correct domain that allocates (and so collects) until told to stop. */
struct Collector {
  std::atomic<bool> stop{false};
  // Set only after vorn_host_domain_start has returned, so once run() comes back the new domain is
  // up.
  std::atomic<bool> started{false};
  std::thread t;
  // The thread uses this object through the captured this, so the object must stay in place until
  // finish() has joined the thread.
  void run(int domain)
  {
    t = std::thread([this, domain] {
      vorn_host_domain_start(domain);
      started = true;
      VORN_PARAM0();
      VORN_LOCAL1(keep);
      keep = vorn_copy_string("collector");
      // The bound ends the loop even if nobody calls finish().
      Clock::time_point end = Clock::now() + std::chrono::seconds(60);
      while (!stop.load() && Clock::now() < end) vorn_alloc_tuple(2);
      VORN_DROP_ROOTS();
      vorn_host_domain_stop();
    });
    // The new domain collects as soon as it allocates, and a collection waits for every domain
    // that runs host code, so this thread waits for started outside the host.
    vorn_enter_blocking_section();
    while (!started.load()) std::this_thread::yield();
    vorn_leave_blocking_section();
  }
  void finish()
  {
    // The flag goes first, since the join would otherwise last until the 60 second bound. The join
    // itself is outside the host, because the collector may be in a collection that needs this
    // domain stopped.
    stop = true;
    vorn_enter_blocking_section();
    t.join();
    vorn_leave_blocking_section();
  }
};

/* Faulty: keeps a string unregistered across its own poll point while
 * another domain collects (the value moves there). */
value keep_across_others_collection(value unused)
{
  // s is not on the roots chain, so a collection moves the string and leaves the old address here.
  value s = vorn_copy_string("moved by another domain");
  uintnat g0 = vorn_gc_count();
  Clock::time_point end = Clock::now() + std::chrono::seconds(20);
  while (vorn_gc_count() == g0 && Clock::now() < end) vorn_process_pending_actions();
  // This is the read that must trap. If no collection came within the 20 seconds, s is still
  // valid, the read succeeds and the death test fails.
  volatile char first = vorn_string_val(s)[0];   /* a read the compiler keeps */
  return vorn_val_int(first);
}

// The same wait with s registered: the collection updates s, and the length read afterwards is
// that of the moved string.
value keep_registered_across_others_collection(value unused)
{
  VORN_PARAM1(unused);
  VORN_LOCAL1(s);
  s = vorn_copy_string("moved by another domain");
  uintnat g0 = vorn_gc_count();
  Clock::time_point end = Clock::now() + std::chrono::seconds(20);
  while (vorn_gc_count() == g0 && Clock::now() < end) vorn_process_pending_actions();
  VORN_RETURN(vorn_val_int(strlen(vorn_string_val(s))));
}

value alloc_inside_section(value unused)
{
  vorn_enter_blocking_section();
  // The domain lock has been given up at this point, so the allocation itself is what has to stop
  // the process.
  value v = vorn_alloc(2, 0);
  vorn_leave_blocking_section();
  return v;
}

// Each death statement runs in a child process that is expected to die, so those collectors need
// no finish(). The last part runs in the test's own process and must survive.
TEST_F(VornTest, TrapsFireInOneDomainWhileAnotherRuns)
{
  EXPECT_DEATH({
    Collector other;
    other.run(1);
    keep_across_others_collection(VORN_UNIT);
  }, kStalePointer);
  EXPECT_DEATH({
    Collector other;
    other.run(1);
    alloc_inside_section(VORN_UNIT);
  }, "vorn_alloc called inside a blocking section");
  /* The faulty primitive in a domain of its own thread. */
  EXPECT_DEATH({
    Collector other;
    other.run(1);
    std::thread faulty([] {
      // Domain 1 is the collector's, so the faulty thread takes number 2.
      vorn_host_domain_start(2);
      keep_across_others_collection(VORN_UNIT);
      vorn_host_domain_stop();
    });
    vorn_enter_blocking_section();
    faulty.join();
  }, kStalePointer);

  Collector other;
  other.run(1);
  VornResult r = call([] { return keep_registered_across_others_collection(VORN_UNIT); });
  // The thread is joined before ASSERT_OK, which can leave the test early: destroying a
  // std::thread that is still joinable terminates the process.
  other.finish();
  ASSERT_OK(r);
  // "moved by another domain" has 23 characters.
  EXPECT_EQ(to_int(r.result()), 23);
}

// No code here registers this slot, which is what the death test below relies on.
value not_a_root = VORN_UNIT;

/* The checked mode is switched at set-up only: the threads of a running
 * domain read it without a lock, so while another domain runs a change is
 * refused and the mode stays; asking for the mode in force changes
 * nothing and passes.  Alone again, the switch works. */
TEST_F(VornTest, TheCheckedModeDoesNotChangeWhileAnotherDomainRuns)
{
  std::atomic<int> step{0};
  std::thread other([&] {
    vorn_host_domain_start(1);
    step = 1;
    /* Sections all the time: every lock acquisition reads the mode. */
    while (step.load() < 2) {
      vorn_enter_blocking_section();
      vorn_leave_blocking_section();
    }
    vorn_host_domain_stop();
  });
  vorn_enter_blocking_section();
  while (step.load() < 1) std::this_thread::yield();
  vorn_leave_blocking_section();
  EXPECT_FAILURE(call_void([] { vorn_host_set_checked(0); }), "vorn_host_set_checked: other domains are running");
  EXPECT_EQ(vorn_host_checked(), 1);
  EXPECT_OK(call_void([] { vorn_host_set_checked(1); }));
  step = 2;
  vorn_enter_blocking_section();
  other.join();
  vorn_leave_blocking_section();
  vorn_host_set_checked(0);
  EXPECT_EQ(vorn_host_checked(), 0);
  vorn_host_set_checked(1);
  EXPECT_EQ(vorn_host_checked(), 1);
}

TEST_F(VornTest, ModifyingAnUnregisteredSlotAsAGenerationalRootStopsTheProcess)
{
  EXPECT_DEATH(vorn_modify_generational_global_root(&not_a_root, vorn_val_int(1)),
               "which is not a registered generational global root");
  // The counterpart in the live process: once registered, the slot may be modified, and it still
  // leads to the string after the next allocation has moved it.
  value slot = VORN_UNIT;
  vorn_register_generational_global_root(&slot);
  vorn_modify_generational_global_root(&slot, vorn_copy_string("rooted"));
  vorn_alloc_tuple(1);
  EXPECT_EQ(to_string(slot), "rooted");
  vorn_remove_generational_global_root(&slot);
  // This field is not registered here either, yet the call has to return, since a stop would end
  // the test process.
  vorn_modify_generational_global_root(&vorn_get_domain_state()->backtrace_last_exn, VORN_UNIT);
}

/* ---- stat allocation never collects ------------------------------- */

void collect_in_stat(void) { vorn_full_major(); }

// Asks for no collection itself and only polls, so the one it meets comes from the other domain.
// After 20 seconds it returns, and the death test fails instead of hanging.
void poll_in_stat(void)
{
  Clock::time_point end = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < end) {
    vorn_process_pending_actions();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// The probes are set inside the death statements, so they exist only in the child processes and do
// not reach later tests.
TEST_F(VornTest, ACollectionInsideAStatAllocationStopsTheProcess)
{
  const char *msg = "a collection started inside a stat allocation";
  EXPECT_DEATH({
    vorn_host_set_stat_probe(collect_in_stat);
    vorn_stat_free(vorn_stat_alloc(8));
  }, msg);
  /* Answering another domain's collection there is one too. */
  EXPECT_DEATH({
    Collector other;
    other.run(1);
    vorn_host_set_stat_probe(poll_in_stat);
    vorn_stat_free(vorn_stat_alloc_noexc(8));
  }, msg);
}

/* Correct library code keeps a value unregistered across stat
 * allocations only: it survives although another domain collects all the
 * time. */
TEST_F(VornTest, AValueKeptAcrossStatAllocationsSurvivesOtherDomainsCollections)
{
  Collector other;
  other.run(1);
  uintnat g0 = vorn_gc_count();
  const char *problem = NULL;
  for (int round = 0; round < 200 && problem == NULL; round++) {
    // s stays unregistered, so it is good only until the next heap allocation, which is this same
    // line in the next round. Everything in between must be stat memory.
    value s = vorn_copy_string("kept across stat memory");
    for (int k = 0; k < 5; k++) {
      char *p = vorn_stat_strdup("temporary");
      wchar_t *w = vorn_stat_strdup_to_utf16("temporary");
      // With the two strings this makes four stat allocations per pass, so 200 rounds of 5 passes
      // give 4000 chances for a collection to slip in.
      void *q = vorn_stat_resize_noexc(vorn_stat_calloc_noexc(2, 8), 64);
      vorn_stat_free(q);
      vorn_stat_free(w);
      vorn_stat_free(p);
      std::this_thread::yield();
    }
    if (strcmp(vorn_string_val(s), "kept across stat memory") != 0) problem = "string damaged";
  }
  other.finish();
  EXPECT_EQ(problem, nullptr) << problem;
  // The 200 string copies above can account for one collection each, so only a count beyond 200
  // shows that the other domain collected too.
  EXPECT_GT(vorn_gc_count() - g0, 200u) << "the other domain collected meanwhile";
}

}  // namespace

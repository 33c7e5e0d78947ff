/* Thread lifecycle: creation and the ring, identifiers, self, exceptions
 * escaping a thread, joining, foreign threads, the tick thread, names, and
 * creation failures. */
#include "st_test.h"

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>

using namespace st;
using vt::Root;

namespace {

value nothing_task(void *) { return VORN_UNIT; }

/* Waits outside the runtime until *arg (an atomic bool that outlives the
 * thread) is true. */
value wait_for_flag(void *arg)
{
  std::atomic<bool> *go = (std::atomic<bool> *)arg;
  blocking([go] { wait_until([go] { return go->load(); }); });
  return VORN_UNIT;
}

TEST_F(Threads, NewThreadsJoinTheRingAfterTheCreatorWithConsecutiveIdentifiers)
{
  /* A tick may hand the new threads the lock before the ring is read (the
   * second creation allocates): they wait, still in the ring, until the
   * checks are done. */
  static std::atomic<bool> go;
  go = false;
  vt::VornResult d1 = spawn(wait_for_flag, &go);
  vt::VornResult d2 = spawn(wait_for_flag, &go);
  ASSERT_OK(d1);
  ASSERT_OK(d2);
  vorn_thread_t me = self_record();
  std::vector<vorn_thread_t> ring = ring_of(me);
  EXPECT_EQ(ring.size(), 3u);
  if (ring.size() == 3u) {
    EXPECT_EQ(ring[1]->descr, d2.result()) << "the newest thread right after the creator";
    EXPECT_EQ(ring[2]->descr, d1.result());
  }
  for (size_t k = 0; k < ring.size(); k++) EXPECT_EQ(ring[k]->next->prev, ring[k]) << "ring links at " << k;
  EXPECT_EQ(vorn_int_val(vorn_thread_id(d2.result())), vorn_int_val(vorn_thread_id(d1.result())) + 1);
  EXPECT_EQ(vorn_tag_val(d1.result()), 0u);
  EXPECT_EQ(vorn_wosize_val(d1.result()), 3u);
  EXPECT_EQ(vorn_tag_val(vorn_field(d1.result(), 2)), (tag_t)VORN_CUSTOM_TAG);
  EXPECT_STREQ(vorn_custom_ops_val(vorn_field(d1.result(), 2))->identifier, "_threadstatus");
  go = true;
  EXPECT_OK(vt::call([&] { return vorn_thread_join(d1.result()); }));
  EXPECT_OK(vt::call([&] { return vorn_thread_join(d2.result()); }));
  EXPECT_EQ(ring_of(me).size(), 1u) << "finished threads leave the ring";
}

TEST_F(Threads, SelfInTheMainThreadIsTheFirstDescriptor)
{
  value self = vorn_thread_self(VORN_UNIT);
  EXPECT_EQ(self, self_record()->descr);
  EXPECT_EQ(vorn_thread_id(self), vorn_val_int(0));
  EXPECT_EQ(vorn_field(self, 1), VORN_UNIT) << "no start closure for a domain's main thread";
}

struct Seen {
  std::atomic<intnat> id{-1};
  std::atomic<bool> closure_cleared{false};
};

value self_task(void *arg)
{
  Seen *s = (Seen *)arg;
  value me = vorn_thread_self(VORN_UNIT);
  s->id = vorn_int_val(vorn_thread_id(me));
  s->closure_cleared = vorn_field(me, 1) == VORN_UNIT;
  return VORN_UNIT;
}

TEST_F(Threads, ACreatedThreadSeesItsOwnDescriptorWithTheClosureCleared)
{
  Seen s;
  vt::VornResult d = spawn(self_task, &s);
  ASSERT_OK(d);
  EXPECT_NE(vorn_field(d.result(), 1), VORN_UNIT) << "the closure stays until the thread starts";
  ASSERT_OK(vt::call([&] { return vorn_thread_join(d.result()); }));
  EXPECT_EQ(s.id.load(), vorn_int_val(vorn_thread_id(d.result())));
  EXPECT_TRUE(s.closure_cleared.load());
  EXPECT_EQ(vorn_field(d.result(), 1), VORN_UNIT);
}

/* Joining: a finished thread at once, one thread by several joiners. */
struct Gate {
  std::atomic<bool> open{false};
  std::atomic<int> stamp{0};
  int target_end = -1;
  int joiner_end[3] = {-1, -1, -1};
};
Gate *gate;
Root *gated_descr;

value gated_task(void *)
{
  blocking([] { wait_until([] { return gate->open.load(); }); });
  gate->target_end = gate->stamp++;
  return VORN_UNIT;
}

value joiner_task(void *arg)
{
  intptr_t k = (intptr_t)arg;
  vorn_thread_join(gated_descr->get());
  gate->joiner_end[k] = gate->stamp++;
  return VORN_UNIT;
}

TEST_F(Threads, JoinWaitsForTheEndWakesEveryJoinerAndReturnsAtOnceAfterwards)
{
  Gate g;
  gate = &g;
  Root target(VORN_UNIT);
  gated_descr = &target;
  vt::VornResult t = spawn(gated_task, nullptr);
  ASSERT_OK(t);
  target.set(t.result());
  Root j0(VORN_UNIT), j1(VORN_UNIT), j2(VORN_UNIT);
  Root *joiners[3] = {&j0, &j1, &j2};
  for (intptr_t k = 0; k < 3; k++) {
    vt::VornResult r = spawn(joiner_task, (void *)k);
    ASSERT_OK(r);
    joiners[k]->set(r.result());
  }
  /* Let every joiner reach its wait, then open the gate. */
  blocking([] { sleep_ms(300); });
  EXPECT_EQ(g.target_end, -1) << "the target waits at its gate";
  for (int k = 0; k < 3; k++) EXPECT_EQ(g.joiner_end[k], -1) << "joiner " << k << " returned early";
  g.open = true;
  for (int k = 0; k < 3; k++) EXPECT_OK(vt::call([&] { return vorn_thread_join(joiners[k]->get()); }));
  for (int k = 0; k < 3; k++) EXPECT_GT(g.joiner_end[k], g.target_end) << "joiner " << k;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_OK(vt::call([&] { return vorn_thread_join(target.get()); }));
  EXPECT_OK(vt::call([&] { return vorn_thread_join(target.get()); }));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5)) << "a finished thread is joined at once";
}

/* Exceptions escaping a thread end it quietly; the report comes only from
 * an explicit call, with the calling thread's identifier. */
value raising_task(void *) { vorn_failwith("quiet"); }

value reporting_task(void *)
{
  VORN_PARAM0();
  VORN_LOCAL2(exn, msg);
  msg = vorn_copy_string("loud");
  exn = vorn_alloc_small(2, 0);
  vorn_field(exn, 0) = vorn_exn_failure();
  vorn_field(exn, 1) = msg;
  vorn_thread_uncaught_exception(exn);
  VORN_RETURN(VORN_UNIT);
}

VORN_CHILD_MODE(uncaught_report)
{
  vt::host_start();
  st::initialize_once();
  vt::VornResult q = spawn(raising_task, nullptr);
  if (!q.ok()) return 10;
  if (!vt::call([&] { return vorn_thread_join(q.result()); }).ok()) return 11;
  vt::VornResult l = spawn(reporting_task, nullptr);
  if (!l.ok()) return 12;
  if (!vt::call([&] { return vorn_thread_join(l.result()); }).ok()) return 13;
  fflush(stderr);
  return 0;
}

TEST_F(Threads, AnEscapingExceptionIsSilentAndTheReportHasItsText)
{
  std::string out = path("stderr.txt");
  SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
  HANDLE f = CreateFileW(vt::widen(out).c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  vt::ChildOptions opt;
  opt.std_err = f;
  int code = vt::run_child("uncaught_report", {}, opt);
  CloseHandle(f);
  ASSERT_EQ(code, 0);
  Root failure(vorn_exn_failure());
  Root exn(vt::build(vt::block(0, {vt::ref(failure), vt::s("loud")})));
  char *text = vorn_format_exception(exn);
  std::string expected = std::string("Thread 2 killed on uncaught exception ") + text + "\n";
  vorn_stat_free(text);
  /* The standard error stream is in text mode: each newline is written
   * as CR LF. */
  std::string got = read_file(out);
  for (size_t p; (p = got.find("\r\n")) != std::string::npos;) got.erase(p, 1);
  EXPECT_EQ(got, expected) << "thread 1 ended silently, thread 2 reported";
}

/* Foreign threads. */
value add_one(void *arg) { return vorn_val_int(vorn_int_val(*(value *)arg) + 1); }

TEST_F(Threads, ForeignThreadsRegisterOnceCallHostCodeAndUnregister)
{
  EXPECT_EQ(vorn_c_thread_register(), 0) << "the main thread is known already";
  static value arg = vorn_val_int(41);
  Root clos(host_closure(add_one, &arg));
  int first = -1, second = -1, unreg = -1, unreg_again = -1;
  intnat result = -1, id = -1;
  int nested = -1;
  std::thread foreign([&] {
    first = vorn_c_thread_register();
    second = vorn_c_thread_register();
    if (first != 1) return;
    vorn_leave_blocking_section();
    value r = vorn_callback(clos, VORN_UNIT);
    result = vorn_int_val(r);
    id = vorn_int_val(vorn_thread_id(vorn_thread_self(VORN_UNIT)));
    nested = self_record() != nullptr && self_record()->descr == vorn_thread_self(VORN_UNIT);
    vorn_enter_blocking_section();
    unreg = vorn_c_thread_unregister();
    unreg_again = vorn_c_thread_unregister();
  });
  intnat before = vorn_int_val(vorn_thread_id(vorn_thread_self(VORN_UNIT)));
  blocking([&] { foreign.join(); });
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 0) << "registering twice";
  EXPECT_EQ(result, 42) << "the host closure ran in the foreign thread";
  EXPECT_GT(id, before);
  EXPECT_EQ(nested, 1);
  EXPECT_EQ(unreg, 1);
  EXPECT_EQ(unreg_again, 0) << "unregistering a thread that is not registered";
  EXPECT_EQ(ring_of(self_record()).size(), 1u);
  int unknown = -1;
  std::thread stranger([&] { unknown = vorn_c_thread_unregister(); });
  blocking([&] { stranger.join(); });
  EXPECT_EQ(unknown, 0);
}

/* Tick thread: started by the first creation, a yield about every 50 ms
 * while another thread waits, none while no one waits; stopped by cleanup,
 * started again by the next creation. */
std::atomic<bool> wanting_stop{false};
std::atomic<long> wanting_turns{0};

value wanting_task(void *)
{
  while (!wanting_stop.load()) {
    wanting_turns++;
    blocking([] {});
  }
  return VORN_UNIT;
}

/* Polls for ms milliseconds holding the lock; the hand-overs it made. */
long poll_for(unsigned ms)
{
  DWORD me = GetCurrentThreadId();
  long before = HostCalls::count(H_RELEASE_DOMAIN_LOCK, me);
  auto t0 = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - t0 < std::chrono::milliseconds(ms)) vorn_process_pending_actions();
  return HostCalls::count(H_RELEASE_DOMAIN_LOCK, me) - before;
}

TEST_F(Threads, TheTickPreemptsOnlyWhileAnotherThreadWaits)
{
  wanting_stop = false;
  long bound = HostCalls::count(H_INIT_DOMAIN_SELF);
  vt::VornResult w = spawn(wanting_task, nullptr);
  ASSERT_OK(w);
  ASSERT_TRUE(wait_until([&] { return HostCalls::count(H_INIT_DOMAIN_SELF) >= bound + 2; }))
      << "a tick thread and the new thread started";
  long yields = poll_for(1000);
  EXPECT_GE(yields, 5) << "about 20 ticks in a second";
  EXPECT_LE(yields, 40);
  EXPECT_GT(wanting_turns.load(), 0);

  /* Stopped: no preemption although the thread still wants the lock. */
  vorn_thread_cleanup(VORN_UNIT);
  vorn_process_pending_actions();   /* the last tick's request */
  EXPECT_EQ(poll_for(400), 0) << "no tick after cleanup";
  vorn_thread_cleanup(VORN_UNIT);

  /* The interrupt hook yields only for a pending tick request, once. */
  vorn_domain_state *ds = vorn_get_domain_state();
  DWORD me = GetCurrentThreadId();
  long r0 = HostCalls::count(H_RELEASE_DOMAIN_LOCK, me);
  vorn_thread_interrupt_hook();
  EXPECT_EQ(HostCalls::count(H_RELEASE_DOMAIN_LOCK, me), r0) << "no request, no yield";
  ds->requested_external_interrupt = 1;
  vorn_thread_interrupt_hook();
  EXPECT_EQ(ds->requested_external_interrupt, 0);
  EXPECT_EQ(HostCalls::count(H_RELEASE_DOMAIN_LOCK, me), r0 + 1) << "one request, one yield";
  vorn_thread_interrupt_hook();
  EXPECT_EQ(HostCalls::count(H_RELEASE_DOMAIN_LOCK, me), r0 + 1);

  /* The next creation starts a new tick thread. */
  vt::VornResult x = spawn(nothing_task, nullptr);
  ASSERT_OK(x);
  EXPECT_GE(poll_for(600), 3) << "ticking again";
  wanting_stop = true;
  EXPECT_OK(vt::call([&] { return vorn_thread_join(w.result()); }));
  EXPECT_OK(vt::call([&] { return vorn_thread_join(x.result()); }));
  /* Nobody waits: the ticks cost no hand-over. */
  EXPECT_EQ(poll_for(400), 0);
}

TEST_F(Threads, ThreadNamesAreSetWithoutRaising)
{
  Root name(vt::build(vt::s("worker-1")));
  EXPECT_OK(vt::call([&] { return vorn_set_current_thread_name(name); }));
  Root empty(vt::build(vt::s("")));
  EXPECT_OK(vt::call([&] { return vorn_set_current_thread_name(empty); }));
}

/* A creation that fails leaves no record behind: no memory for the
 * record, its stack or its profiler state raises Out_of_memory, and no
 * memory for the termination event raises through "Thread.create" after
 * the already linked record has been unlinked and freed. */
TEST_F(Threads, AFailedCreationLeavesTheRingAndStatMemoryAsTheyWere)
{
  /* The tick thread runs from here: creations and registrations start
   * none, and it has freed its arguments already. */
  ASSERT_NO_FATAL_FAILURE(start_tick_thread());
  char enomem[256];
  vorn_strerror(ENOMEM, enomem, sizeof enomem);
  struct Case {
    uintnat nth;
    const char *what;
    bool failure;
  } cases[] = {
      {1, "the record", false},
      {2, "the host stack", false},
      {3, "the profiler handle", false},
      {4, "the termination event", true},
  };
  vorn_thread_t me = self_record();
  for (const Case &c : cases) {
    Root clos(host_closure(nothing_task, nullptr));
    std::vector<vorn_thread_t> ring0 = ring_of(me);
    uintnat b0, y0, b1, y1;
    vorn_stat_usage(&b0, &y0);
    vorn_stat_fail_nth(c.nth);
    vt::VornResult r = vt::call([&] { return vorn_thread_new(clos); });
    vorn_stat_fail_nth(0);
    if (c.failure) {
      EXPECT_FAILURE(r, std::string("Thread.create: ") + enomem) << c.what;
    } else {
      EXPECT_RAISED(r, "Out_of_memory") << c.what;
    }
    EXPECT_EQ(ring_of(me), ring0) << c.what << ": the ring is unchanged";
    vorn_stat_usage(&b1, &y1);
    EXPECT_EQ(b1, b0) << c.what << ": stat memory";
    EXPECT_EQ(y1, y0) << c.what;
  }
  /* Everything still works, and a domain wind-down would find only real
   * descriptors in the ring. */
  vt::VornResult after = spawn(nothing_task, nullptr);
  ASSERT_OK(after);
  for (vorn_thread_t th : ring_of(me)) EXPECT_NE(th->descr, VORN_UNIT);
  EXPECT_OK(vt::call([&] { return vorn_thread_join(after.result()); }));
}

}  // namespace

namespace {

/* A registration that runs out of memory returns 0 and undoes itself: the
 * record leaves the ring, nothing is leaked, the lock is free again.  The
 * descriptor is built under a handler of the library's own, since the
 * foreign thread has none (a missing signal stack is no failure). */
TEST_F(Threads, ARegistrationThatRunsOutOfMemoryReturnsZeroAndUndoesItself)
{
  /* The tick thread runs from here: creations and registrations start
   * none, and it has freed its arguments already. */
  ASSERT_NO_FATAL_FAILURE(start_tick_thread());
  struct Case {
    uintnat nth;
    const char *what;
    int expected;
  } cases[] = {
      {1, "the record", 0},
      {2, "the host stack", 0},
      {3, "the profiler handle", 0},
      {4, "the signal stack", 1},
      {5, "the termination event", 0},
  };
  vorn_thread_t me = self_record();
  for (const Case &c : cases) {
    std::vector<vorn_thread_t> ring0 = ring_of(me);
    uintnat b0, y0, b1, y1;
    vorn_stat_usage(&b0, &y0);
    int got = -1, unreg = -1;
    std::thread foreign([&] {
      vorn_stat_fail_nth(c.nth);
      got = vorn_c_thread_register();
      vorn_stat_fail_nth(0);
      if (got == 1) unreg = vorn_c_thread_unregister();
    });
    blocking([&] { foreign.join(); });
    EXPECT_EQ(got, c.expected) << c.what;
    if (got == 1) {
      EXPECT_EQ(unreg, 1) << c.what;
    }
    EXPECT_EQ(ring_of(me), ring0) << c.what << ": the ring is unchanged";
    EXPECT_EQ(vorn_thread_self(VORN_UNIT), me->descr) << c.what << ": this thread's context is back";
    vorn_full_major();
    vorn_stat_usage(&b1, &y1);
    EXPECT_EQ(b1, b0) << c.what << ": stat memory";
    EXPECT_EQ(y1, y0) << c.what;
  }
  int again = -1;
  std::thread foreign([&] {
    again = vorn_c_thread_register();
    if (again == 1) again += vorn_c_thread_unregister();
  });
  blocking([&] { foreign.join(); });
  EXPECT_EQ(again, 2) << "the lock was given back each time";
}

}  // namespace

namespace {

TEST_F(Threads, ASecondInitialisationChangesNothing)
{
  value self = vorn_thread_self(VORN_UNIT);
  vorn_thread_t me = self_record();
  void (*enter)(void) = vorn_enter_blocking_section_hook;
  auto scan = vorn_scan_roots_hook;
  uintnat b0, y0, b1, y1;
  vorn_stat_usage(&b0, &y0);
  EXPECT_OK(vt::call([] { return vorn_thread_initialize(VORN_UNIT); }));
  vorn_stat_usage(&b1, &y1);
  EXPECT_EQ(b1, b0);
  EXPECT_EQ(vorn_thread_self(VORN_UNIT), self);
  EXPECT_EQ(self_record(), me);
  EXPECT_EQ(ring_of(me).size(), 1u);
  EXPECT_EQ(vorn_enter_blocking_section_hook, enter);
  EXPECT_EQ(vorn_scan_roots_hook, scan) << "not chained to itself";
}

/* Termination statuses compare equal only when they share their event
 * record, otherwise by the records' addresses. */
struct vorn_custom_operations inert_ops = {"_threadstatus_copy", NULL, NULL, NULL, NULL, NULL, NULL, NULL};

TEST_F(Threads, TerminationStatusesCompareByTheirEventRecords)
{
  vt::VornResult d1 = spawn(nothing_task, nullptr);
  vt::VornResult d2 = spawn(nothing_task, nullptr);
  ASSERT_OK(d1);
  ASSERT_OK(d2);
  Root s1(vorn_field(d1.result(), 2));
  Root s2(vorn_field(d2.result(), 2));
  const struct vorn_custom_operations *ops = vorn_custom_ops_val(s1.get());
  ASSERT_NE(ops->compare, nullptr);
  EXPECT_EQ(ops->hash, nullptr) << "the host's default hash";
  void *e1 = *(void **)vorn_data_custom_val(s1.get());
  void *e2 = *(void **)vorn_data_custom_val(s2.get());
  int c12 = ops->compare(s1, s2);
  EXPECT_EQ(c12, (uintptr_t)e1 < (uintptr_t)e2 ? -1 : 1);
  EXPECT_EQ(ops->compare(s2, s1), -c12);
  /* Another block naming the same record (made inert before it is
   * collected, so the record is finalised once). */
  Root twin(vorn_alloc_custom(ops, sizeof(void *), 0, 1));
  *(void **)vorn_data_custom_val(twin.get()) = e1;
  EXPECT_EQ(ops->compare(s1, twin), 0);
  EXPECT_EQ(vorn_compare_values(s1, twin), 0);
  EXPECT_NE(vorn_compare_values(s1, s2), 0);
  vorn_custom_ops_val(twin.get()) = &inert_ops;
  EXPECT_OK(vt::call([&] { return vorn_thread_join(d1.result()); }));
  EXPECT_OK(vt::call([&] { return vorn_thread_join(d2.result()); }));
}

}  // namespace

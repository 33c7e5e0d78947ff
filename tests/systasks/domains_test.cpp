/* Domains: set-up and wind-down of a second domain with threads of its
 * own, initialisation refused while several domains run, and the stress
 * run over two domains. */
#include "st_test.h"

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <mutex>

using namespace st;
using vt::Root;

namespace {

/* A thread of some domain: allocates a registered list across yields and
 * blocking sections, checking it each round. */
struct Worker {
  int id;
  int rounds;
  std::atomic<intnat> domain{-1};
  const char *problem = "did not run";
};

const char *worker_rounds(Worker *w)
{
  VORN_PARAM0();
  VORN_LOCAL1(list);
  list = VORN_EMPTY_LIST;
  w->domain = vorn__ds->id;
  for (int round = 0; round < w->rounds; round++) {
    value cell = vorn_alloc_small(2, 0);
    vorn_field(cell, 0) = vorn_val_int(w->id * 10000 + round);
    vorn_field(cell, 1) = list;
    list = cell;
    if (round % 2) vorn_thread_yield(VORN_UNIT);
    else blocking([] { std::this_thread::yield(); });
    if (vorn_get_domain_state()->id != w->domain) VORN_RETURNT(const char *, "moved to another domain");
    int k = round;
    for (value l = list; l != VORN_EMPTY_LIST; l = vorn_field(l, 1), k--)
      if (vorn_field(l, 0) != vorn_val_int(w->id * 10000 + k)) VORN_RETURNT(const char *, "list damaged");
    if (k != -1) VORN_RETURNT(const char *, "list has the wrong length");
  }
  VORN_RETURNT(const char *, NULL);
}

value worker_task(void *arg)
{
  Worker *w = (Worker *)arg;
  w->problem = worker_rounds(w);
  return VORN_UNIT;
}

constexpr int kPerDomain = 3;

/* Runs in the first thread of domain `dom`: starts kPerDomain workers,
 * joins them (join_first) or leaves that to the wind-down. */
struct DomainRun {
  int dom;
  bool join_first;
  Worker workers[kPerDomain];
  const char *problem = "did not run";
  size_t ring_at_end = 0;
};

void domain_body(DomainRun *run)
{
  vorn_thread_t me = self_record();
  if (me == nullptr || me->domain_id != run->dom || ring_of(me).size() != 1) {
    run->problem = "the domain was not set up with one record";
    return;
  }
  Root d0(VORN_UNIT), d1(VORN_UNIT), d2(VORN_UNIT);
  Root *descrs[kPerDomain] = {&d0, &d1, &d2};
  for (int k = 0; k < kPerDomain; k++) {
    vt::VornResult r = spawn(worker_task, &run->workers[k]);
    if (!r.ok()) {
      run->problem = "creation failed";
      break;
    }
    descrs[k]->set(r.result());
  }
  run->problem = nullptr;
  if (run->join_first)
    for (int k = 0; k < kPerDomain; k++)
      if (!vt::call([&] { return vorn_thread_join(descrs[k]->get()); }).ok()) run->problem = "join failed";
  run->ring_at_end = ring_of(self_record()).size();
}

/* The roots of the body are gone before the domain stops. */
void domain_main(DomainRun *run)
{
  vorn_host_domain_start(run->dom);
  domain_body(run);
  vorn_host_domain_stop();
}

TEST_F(Threads, TwoDomainsRunSeveralThreadsEachAndADomainCanBeSetUpAgain)
{
  for (int pass = 0; pass < 2; pass++) {
    DomainRun run;
    run.dom = 1;
    run.join_first = true;
    Worker mine[kPerDomain];
    for (int k = 0; k < kPerDomain; k++) {
      run.workers[k].id = 100 + k;
      run.workers[k].rounds = 30;
      mine[k].id = k;
      mine[k].rounds = 30;
    }
    Root d0(VORN_UNIT), d1(VORN_UNIT), d2(VORN_UNIT);
    Root *descrs[kPerDomain] = {&d0, &d1, &d2};
    for (int k = 0; k < kPerDomain; k++) {
      vt::VornResult r = spawn(worker_task, &mine[k]);
      ASSERT_OK(r);
      descrs[k]->set(r.result());
    }
    std::thread other(domain_main, &run);
    for (int k = 0; k < kPerDomain; k++) EXPECT_OK(vt::call([&] { return vorn_thread_join(descrs[k]->get()); }));
    blocking([&] { other.join(); });
    EXPECT_EQ(run.problem, nullptr) << "pass " << pass << ": " << run.problem;
    EXPECT_EQ(run.ring_at_end, 1u);
    for (int k = 0; k < kPerDomain; k++) {
      EXPECT_EQ(mine[k].problem, nullptr) << "domain 0 worker " << k << ": " << mine[k].problem;
      EXPECT_EQ(mine[k].domain.load(), 0);
      EXPECT_EQ(run.workers[k].problem, nullptr) << "domain 1 worker " << k << ": " << run.workers[k].problem;
      EXPECT_EQ(run.workers[k].domain.load(), 1);
    }
    EXPECT_EQ(ring_of(self_record()).size(), 1u);
  }
}

/* Winding down a domain that is not the last joins its other threads
 * first; winding down the last one does nothing. */
struct Sleeper {
  std::atomic<bool> done{false};
};

value sleeper_task(void *arg)
{
  blocking([] { sleep_ms(200); });
  ((Sleeper *)arg)->done = true;
  return VORN_UNIT;
}

TEST_F(Threads, WindingDownADomainJoinsItsThreadsUnlessItIsTheLast)
{
  Sleeper sleepers[kPerDomain];
  std::atomic<int> ring_after{-1};
  std::atomic<bool> all_done_at_stop{false};
  std::thread other([&] {
    vorn_host_domain_start(2);
    for (int k = 0; k < kPerDomain; k++)
      if (!spawn(sleeper_task, &sleepers[k]).ok()) return;
    vorn_thread_t me = self_record();
    ring_after = (int)ring_of(me).size();
    vorn_host_domain_stop();
    bool all = true;
    for (int k = 0; k < kPerDomain; k++) all = all && sleepers[k].done.load();
    all_done_at_stop = all;
  });
  blocking([&] { other.join(); });
  EXPECT_EQ(ring_after.load(), kPerDomain + 1);
  EXPECT_TRUE(all_done_at_stop.load()) << "the wind-down returned before its threads ended";

  /* The last domain: returns at once, the waiting thread stays. */
  vt::VornResult d = spawn(sleeper_task, &sleepers[0]);
  ASSERT_OK(d);
  vorn_thread_domain_stop_hook();
  EXPECT_EQ(ring_of(self_record()).size(), 2u);
  EXPECT_EQ(vorn_thread_self(VORN_UNIT), self_record()->descr);
  EXPECT_OK(vt::call([&] { return vorn_thread_join(d.result()); }));
}

/* The backup thread runs the interrupt hook when it answers a collection
 * for a domain with an interrupt requested: the hook returns at once there
 * and leaves the request to the domain's own thread. */
TEST_F(Threads, TheInterruptHookDoesNothingInTheBackupThread)
{
  vorn_thread_cleanup(VORN_UNIT);
  vorn_process_pending_actions();   /* the last tick's request and action flag */
  vorn_domain_state *ds = vorn_get_domain_state();
  ASSERT_EQ(ds->action_pending, 0);
  DWORD main_tid = GetCurrentThreadId();
  std::atomic<DWORD> other_tid{0};
  HostCalls::reset();
  /* Requested without vorn_interrupt_self: this thread's own poll points
   * do not look at it. */
  __atomic_store_n(&ds->requested_external_interrupt, 1, __ATOMIC_SEQ_CST);
  blocking([&] {
    /* Nobody waits for domain 0's lock: its backup thread answers the
     * collections of domain 1. */
    std::thread other([&] {
      other_tid = GetCurrentThreadId();
      vorn_host_domain_start(3);
      {
        Root r(vt::build(vt::list({vt::s("collect"), vt::s("often")})));
      }
      vorn_host_domain_stop();
    });
    other.join();
  });
  long in_backup = HostCalls::count(H_BT_IS_SELF) - HostCalls::count(H_BT_IS_SELF, main_tid) -
                   HostCalls::count(H_BT_IS_SELF, other_tid.load());
  EXPECT_GE(in_backup, 1) << "the hook ran in domain 0's backup thread";
  EXPECT_EQ(__atomic_load_n(&ds->requested_external_interrupt, __ATOMIC_SEQ_CST), 1)
      << "the request is still there for the domain's own thread";
  vorn_thread_interrupt_hook();
  EXPECT_EQ(ds->requested_external_interrupt, 0);
}

/* Initialising while a second domain runs: refused, library left
 * uninitialised; once the domain has stopped it works.  A fresh process. */
VORN_CHILD_MODE(init_two_domains)
{
  vt::host_start();
  std::atomic<int> stage{0};
  std::thread other([&] {
    vorn_host_domain_start(1);
    vorn_enter_blocking_section();
    stage = 1;
    while (stage.load() != 2) Sleep(2);
    vorn_leave_blocking_section();
    vorn_host_domain_stop();
  });
  vorn_enter_blocking_section();
  while (stage.load() != 1) Sleep(2);
  vorn_leave_blocking_section();
  vt::VornResult r = vt::call([] { return vorn_thread_initialize(VORN_UNIT); });
  if (!vt::failure_is(r, "vorn_thread_initialize: cannot initialize Thread while several domains are running."))
    return 10;
  int reg = -1;
  std::thread foreign([&] { reg = vorn_c_thread_register(); });
  vorn_enter_blocking_section();
  foreign.join();
  stage = 2;
  other.join();
  vorn_leave_blocking_section();
  if (reg != 0) return 11;
  if (vorn_enter_blocking_section_hook == &vorn_thread_enter_blocking_section) return 12;
  if (!vt::call([] { return vorn_thread_initialize(VORN_UNIT); }).ok()) return 13;
  if (vorn_enter_blocking_section_hook != &vorn_thread_enter_blocking_section) return 14;
  if (!vt::call([] { return vorn_thread_initialize(VORN_UNIT); }).ok()) return 15;
  if (vorn_int_val(vorn_thread_id(vorn_thread_self(VORN_UNIT))) != 0) return 16;
  std::thread again([&] {
    reg = vorn_c_thread_register();
    if (reg == 1) reg += vorn_c_thread_unregister();
  });
  vorn_enter_blocking_section();
  again.join();
  vorn_leave_blocking_section();
  if (reg != 2) return 17;
  return 0;
}

TEST_F(Threads, InitialisingWhileASecondDomainRunsIsRefused)
{
  EXPECT_EQ(vt::run_child("init_two_domains"), 0);
}

/* The stress run: four threads in each of two domains create and join
 * threads, yield, enter blocking sections, write lines to one shared
 * channel and allocate, all under the checked mode, for about two seconds
 * (at least a few rounds each, at most kStressMaxRounds). */
constexpr int kStressMinRounds = 3;
constexpr int kStressMaxRounds = 400;
constexpr double kStressSeconds = 2.0;
constexpr int kWorkerIds[8] = {0, 1, 2, 3, 10, 11, 12, 13};

struct Stress {
  Root *chan;
  std::chrono::steady_clock::time_point deadline;
  std::atomic<int> lines{0};
  std::atomic<int> children{0};
  std::atomic<int> problems{0};
  std::atomic<int> rounds[14];
  std::string first_problem;
  std::mutex lock;
  void fail(const char *what)
  {
    std::lock_guard<std::mutex> g(lock);
    if (problems++ == 0) first_problem = what;
  }
};
Stress *stress;

value stress_child(void *)
{
  VORN_PARAM0();
  VORN_LOCAL1(s);
  s = vorn_copy_string("child");
  vorn_thread_yield(VORN_UNIT);
  if (strcmp(vorn_string_val(s), "child") != 0) stress->fail("child string damaged");
  stress->children++;
  VORN_RETURN(VORN_UNIT);
}

void stress_line(char *text, size_t size, int id, int round, int dom)
{
  snprintf(text, size, "worker %d round %d in domain %d\n", id, round, dom);
}

const char *stress_rounds(int id)
{
  VORN_PARAM0();
  VORN_LOCAL3(list, line, child);
  list = VORN_EMPTY_LIST;
  char text[64];
  int dom = (int)vorn__ds->id;
  int round = 0;
  for (; round < kStressMaxRounds; round++) {
    if (round >= kStressMinRounds && std::chrono::steady_clock::now() > stress->deadline) break;
    stress_line(text, sizeof text, id, round, dom);
    line = vorn_copy_string(text);
    value cell = vorn_alloc_small(2, 0);
    vorn_field(cell, 0) = line;
    vorn_field(cell, 1) = list;
    list = cell;
    vorn_ml_output(stress->chan->get(), line, vorn_val_int(0), vorn_val_int((intnat)strlen(text)));
    stress->lines++;
    child = vorn_thread_new(host_closure(stress_child, nullptr));
    vorn_thread_yield(VORN_UNIT);
    blocking([] { std::this_thread::yield(); });
    vorn_thread_join(child);
    if (vorn_get_domain_state()->id != dom) VORN_RETURNT(const char *, "moved to another domain");
    /* The newest cells each round, the whole list now and then. */
    int k = round;
    for (value l = list; l != VORN_EMPTY_LIST && (round % 16 == 0 || k > round - 4); l = vorn_field(l, 1), k--) {
      stress_line(text, sizeof text, id, k, dom);
      if (strcmp(vorn_string_val(vorn_field(l, 0)), text) != 0) VORN_RETURNT(const char *, "list damaged");
    }
  }
  stress->rounds[id] = round;
  VORN_RETURNT(const char *, NULL);
}

value stress_task(void *arg)
{
  const char *p = stress_rounds((int)(intptr_t)arg);
  if (p != NULL) stress->fail(p);
  return VORN_UNIT;
}

/* The first thread of a domain: three workers besides itself. */
void stress_domain(int first_id)
{
  Root d0(VORN_UNIT), d1(VORN_UNIT), d2(VORN_UNIT);
  Root *descrs[3] = {&d0, &d1, &d2};
  for (int k = 0; k < 3; k++) {
    vt::VornResult r = spawn(stress_task, (void *)(intptr_t)(first_id + 1 + k));
    if (!r.ok()) {
      stress->fail("creation failed");
      return;
    }
    descrs[k]->set(r.result());
  }
  const char *p = stress_rounds(first_id);
  if (p != NULL) stress->fail(p);
  for (int k = 0; k < 3; k++)
    if (!vt::call([&] { return vorn_thread_join(descrs[k]->get()); }).ok()) stress->fail("join failed");
  if (ring_of(self_record()).size() != 1) stress->fail("threads left in the ring");
}

TEST_F(Threads, StressTwoDomainsOfFourThreads)
{
  std::string file = path("stress.txt");
  int fd = _wopen(vt::widen(file).c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, _S_IREAD | _S_IWRITE);
  ASSERT_GE(fd, 0);
  Root chan(vorn_ml_open_descriptor_out_with_flags(fd, 0));
  Stress s;
  s.chan = &chan;
  for (auto &r : s.rounds) r = -1;
  auto t0 = std::chrono::steady_clock::now();
  s.deadline = t0 + std::chrono::milliseconds((int)(kStressSeconds * 1000));
  stress = &s;
  std::thread other([] {
    vorn_host_domain_start(1);
    stress_domain(10);
    vorn_host_domain_stop();
  });
  stress_domain(0);
  blocking([&] { other.join(); });
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_OK(vt::call([&] { return vorn_ml_close_channel(chan); }));
  EXPECT_EQ(s.problems.load(), 0) << s.first_problem;
  int total = 0;
  for (int w : kWorkerIds) {
    ASSERT_GE(s.rounds[w].load(), kStressMinRounds) << "worker " << w;
    total += s.rounds[w].load();
  }
  EXPECT_EQ(s.lines.load(), total);
  EXPECT_EQ(s.children.load(), total);
  std::string text = read_file(file);
  int lines = 0;
  for (char c : text) lines += c == '\n';
  EXPECT_EQ(lines, total) << "every line reached the file";
  for (int w : kWorkerIds) {
    char want[64];
    stress_line(want, sizeof want, w, s.rounds[w].load() - 1, w >= 10 ? 1 : 0);
    EXPECT_NE(text.find(want), std::string::npos) << want;
  }
  EXPECT_EQ(ring_of(self_record()).size(), 1u);
  EXPECT_LT(secs, 120.0);
  printf("stress: %d rounds, %d threads in two domains, %.2f s\n", total, 8 + total, secs);
}

}  // namespace

/* Domains running host code in parallel: each has its own lock, all share
 * the heap, and a collection stops every domain first.  A domain whose
 * threads are all outside the host is answered for by its backup thread;
 * a domain that runs host code is waited for. */
#include "vorn_test.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

using namespace vt;

namespace {

using Clock = std::chrono::steady_clock;

/* Joins threads from the fixture's thread (domain 0), outside the host so
 * that the others' collections are not held up by it. */
void join_outside(std::vector<std::thread> &threads)
{
  vorn_enter_blocking_section();
  for (std::thread &t : threads) t.join();
  vorn_leave_blocking_section();
}

/* Waits outside the host (no lock held) until pred holds or the bound
 * passes; returns pred's last value. */
template <class P> bool wait_for(P pred, int ms = 20000)
{
  Clock::time_point end = Clock::now() + std::chrono::milliseconds(ms);
  while (!pred() && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return pred();
}

/* ---- several domains allocating and collecting at once ------------ */

struct DomainRun {
  int id;
  std::atomic<int> *running;     /* domains inside their host code */
  int domains;
  const char *problem;
  int max_seen;                  /* most domains seen in host code at once */
  uintnat collections_seen;
};

/* With its lock held the whole time: a registered list that grows with
 * every round, and a global root holding a string; both checked every
 * round while every allocation (of every domain) collects. */
const char *domain_rounds(DomainRun *r, int rounds)
{
  VORN_PARAM0();
  VORN_LOCAL2(list, cell);
  value keep = VORN_UNIT;
  vorn_register_generational_global_root(&keep);
  char name[32];
  snprintf(name, sizeof name, "domain %d", r->id);
  vorn_modify_generational_global_root(&keep, vorn_copy_string(name));
  list = VORN_EMPTY_LIST;
  uintnat gc0 = vorn_gc_count();
  const char *problem = NULL;
  for (int round = 0; round < rounds && problem == NULL; round++) {
    int now = r->running->load();
    if (now > r->max_seen) r->max_seen = now;
    cell = vorn_alloc_tuple(2);
    vorn_field(cell, 0) = vorn_val_int(r->id * 100000 + round);
    vorn_field(cell, 1) = list;
    list = cell;
    int k = round;
    for (value l = list; l != VORN_EMPTY_LIST; l = vorn_field(l, 1), k--)
      if (vorn_field(l, 0) != vorn_val_int(r->id * 100000 + k)) problem = "list damaged";
    if (problem == NULL && k != -1) problem = "list has the wrong length";
    if (problem == NULL && strcmp(vorn_string_val(keep), name) != 0) problem = "global root damaged";
  }
  r->collections_seen = vorn_gc_count() - gc0;
  vorn_remove_generational_global_root(&keep);
  VORN_RETURNT(const char *, problem);
}

void run_domains(int n, int rounds)
{
  std::atomic<int> running{0};
  std::vector<DomainRun> runs(n);
  std::vector<std::thread> threads;
  for (int k = 0; k < n; k++) {
    runs[k] = DomainRun{k + 1, &running, n, "did not run", 0, 0};
    threads.emplace_back([&runs, k, n, rounds, &running] {
      vorn_host_domain_start(k + 1);
      running++;
      /* Wait in host code (allocating, so stops are answered) until all
       * domains are in: with one lock for all this could never happen. */
      Clock::time_point end = Clock::now() + std::chrono::seconds(30);
      while (running.load() < n && Clock::now() < end) vorn_alloc_tuple(1);
      runs[k].problem = domain_rounds(&runs[k], rounds);
      running--;
      vorn_host_domain_stop();
    });
  }
  join_outside(threads);
  for (const DomainRun &r : runs) {
    EXPECT_EQ(r.problem, nullptr) << "domain " << r.id << ": " << r.problem;
    EXPECT_EQ(r.max_seen, n) << "domain " << r.id << " never saw all domains in host code at once";
    EXPECT_GE(r.collections_seen, (uintnat)rounds) << "every allocation collects in checked mode";
  }
  EXPECT_EQ(vorn_num_domains_running, 1);
}

TEST_F(VornTest, TwoDomainsAllocateAndCollectInParallel) { run_domains(2, 150); }

TEST_F(VornTest, FourDomainsAllocateAndCollectInParallel) { run_domains(4, 80); }

/* One domain stops while others keep allocating: later collections do
 * not wait for it and do not scan what it left. */
TEST_F(VornTest, ADomainStopsWhileOthersRun)
{
  std::atomic<int> phase{0};
  const char *problem = "did not run";
  intnat running_after_stop = -1;
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    vorn_host_domain_start(1);
    {
      VORN_PARAM0();
      VORN_LOCAL1(mine);
      mine = vorn_copy_string("short-lived");
      phase = 1;
      while (phase.load() < 2) vorn_alloc_tuple(1);
      VORN_DROP_ROOTS();
    }
    vorn_host_domain_stop();
    phase = 3;
  });
  threads.emplace_back([&] {
    vorn_host_domain_start(2);
    VORN_PARAM0();
    VORN_LOCAL1(keep);
    keep = vorn_copy_string("long-lived");
    while (phase.load() < 1) vorn_alloc_tuple(1);
    phase = 2;
    while (phase.load() < 3) vorn_alloc_tuple(1);
    running_after_stop = vorn_num_domains_running;
    for (int k = 0; k < 50; k++) vorn_alloc_tuple(2);
    problem = strcmp(vorn_string_val(keep), "long-lived") == 0 ? NULL : "string damaged";
    VORN_DROP_ROOTS();
    vorn_host_domain_stop();
  });
  join_outside(threads);
  EXPECT_EQ(problem, nullptr) << problem;
  EXPECT_EQ(running_after_stop, 2) << "domains 0 and 2";
}

/* ---- who answers a stop ------------------------------------------- */

/* Domain 1's thread sets itself up as the case says, then domain 2
 * collects.  The collection may finish only when domain 1 can no longer
 * run host code behind its back: its lock is free and its backup thread
 * was told so (the backup thread answers), or domain 1's thread comes
 * back to a poll point. */
struct StopCase {
  const char *what;
  bool hold_lock;        /* domain 1's thread keeps its lock (no poll point) */
  bool tell_backup;      /* vorn_bt_exit_vornel before giving the lock up */
  bool collection_waits;
};

const StopCase kStopCases[] = {
  {"lock free, backup thread told", false, true, false},
  {"lock free, backup thread not told (lock being handed over)", false, false, true},
  {"lock held, no poll point", true, false, true},
  {"lock held, backup thread wrongly told", true, true, true},
};

TEST_F(VornTest, ACollectionWaitsForEveryDomainThatMayRunHostCode)
{
  for (const StopCase &c : kStopCases) {
    SCOPED_TRACE(c.what);
    std::atomic<int> step{0};
    std::atomic<bool> collected{false};
    std::atomic<bool> collected_early{false};
    std::vector<std::thread> threads;
    /* Outside the host first: entering collects, which must not wait for
     * domain 1 in the cases where domain 1 waits for this thread. */
    vorn_enter_blocking_section();
    threads.emplace_back([&] {
      vorn_host_domain_start(1);
      if (c.tell_backup) vorn_bt_exit_vornel();
      if (!c.hold_lock) vorn_release_domain_lock();
      step = 1;
      while (step.load() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      collected_early = collected.load();
      if (!c.hold_lock) {
        if (vorn_bt_is_in_blocking_section()) vorn_bt_enter_vornel();
        vorn_acquire_domain_lock();
      } else {
        if (c.tell_backup) vorn_bt_enter_vornel();
        vorn_process_pending_actions();   /* the poll point */
      }
      while (!collected.load()) vorn_alloc_tuple(1);
      vorn_host_domain_stop();
    });
    threads.emplace_back([&] {
      while (step.load() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      vorn_host_domain_start(2);
      vorn_full_major();
      collected = true;
      vorn_host_domain_stop();
    });
    bool finished_alone = wait_for([&] { return collected.load(); }, c.collection_waits ? 300 : 20000);
    step = 2;
    for (std::thread &t : threads) t.join();
    vorn_leave_blocking_section();
    EXPECT_EQ(finished_alone, !c.collection_waits);
    EXPECT_EQ(collected_early.load(), !c.collection_waits);
    EXPECT_TRUE(collected.load());
  }
}

/* A domain whose only thread spends long stretches in blocking sections
 * (default hooks: they tell the backup thread) never holds up the others:
 * they collect a few hundred times while it sleeps inside one section. */
TEST_F(VornTest, ADomainInALongBlockingSectionDoesNotDelayCollections)
{
  std::atomic<bool> others_done{false};
  bool woken_by_others = false;
  uintnat collections = 0;
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    vorn_host_domain_start(1);
    for (int k = 0; k < 3; k++) {
      vorn_enter_blocking_section();
      woken_by_others = wait_for([&] { return others_done.load(); }, k == 0 ? 30000 : 5);
      vorn_leave_blocking_section();
      vorn_alloc_tuple(1);
    }
    vorn_host_domain_stop();
  });
  threads.emplace_back([&] {
    vorn_host_domain_start(2);
    uintnat gc0 = vorn_gc_count();
    for (int k = 0; k < 300; k++) vorn_alloc_tuple(1);
    collections = vorn_gc_count() - gc0;
    others_done = true;
    vorn_host_domain_stop();
  });
  join_outside(threads);
  EXPECT_TRUE(woken_by_others) << "domain 2 finished while domain 1 slept in its section";
  EXPECT_GE(collections, 300u);
}

/* ---- threads and blocks that come and go during collections ------- */

/* Threads of domain 0 attach, run host code and go (half of them
 * detaching, half ending attached so that the thread-key destructor drops
 * the record) while domain 1 collects all the time.  Each waits outside
 * the host until domain 1 has collected twice, so the collector has read
 * its record; the counter is read relaxed, which orders nothing, so the
 * record's going is ordered after those reads by the host alone. */
TEST_F(VornTest, ThreadsAttachAndDetachWhileAnotherDomainCollects)
{
  std::atomic<bool> stop{false};
  std::atomic<unsigned> rounds{0};
  std::vector<std::thread> collector;
  collector.emplace_back([&] {
    vorn_host_domain_start(1);
    Clock::time_point end = Clock::now() + std::chrono::seconds(60);
    while (!stop.load() && Clock::now() < end) {
      vorn_full_major();
      rounds.fetch_add(1, std::memory_order_relaxed);
    }
    vorn_host_domain_stop();
  });
  std::atomic<int> damaged{0}, unseen{0};
  vorn_enter_blocking_section();
  for (int k = 0; k < 20; k++) {
    std::thread t([&, k] {
      vorn_host_attach_thread();
      vorn_leave_blocking_section();
      VORN_PARAM0();
      VORN_LOCAL1(mine);
      mine = vorn_copy_string("attached");
      vorn_alloc_tuple(2);
      if (strcmp(vorn_string_val(mine), "attached") != 0) damaged++;
      VORN_DROP_ROOTS();
      vorn_enter_blocking_section();
      unsigned seen = rounds.load(std::memory_order_relaxed);
      Clock::time_point end = Clock::now() + std::chrono::seconds(20);
      while (rounds.load(std::memory_order_relaxed) < seen + 2 && Clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (rounds.load(std::memory_order_relaxed) < seen + 2) unseen++;
      if (k % 2 == 0) vorn_host_detach_thread();   /* else it ends attached */
    });
    t.join();
  }
  stop = true;
  for (std::thread &t : collector) t.join();
  vorn_leave_blocking_section();
  EXPECT_EQ(damaged.load(), 0);
  EXPECT_EQ(unseen.load(), 0) << "domain 1 did not collect while a thread waited";
}

/* In a child process, where no zero-size block exists yet: two domains
 * make their first ones at the same moment. */
VORN_CHILD_MODE(first_zero_size_blocks)
{
  vorn_host_init(1);
  std::atomic<int> ready{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int k = 0; k < 2; k++)
    threads.emplace_back([&, k] {
      vorn_host_domain_start(k + 1);
      ready++;
      while (ready.load() < 2) vorn_process_pending_actions();
      for (tag_t tag = 0; tag < 256; tag++) {
        value a = vorn_alloc(0, tag);
        if (vorn_wosize_val(a) != 0 || vorn_tag_val(a) != tag || a != vorn_atom(tag)) wrong++;
      }
      vorn_host_domain_stop();
    });
  join_outside(threads);
  return wrong.load() == 0 ? 0 : 10;
}

TEST_F(VornTest, TwoDomainsMakeTheFirstZeroSizeBlocksAtOnce)
{
  EXPECT_EQ(run_child("first_zero_size_blocks"), 0);
}

/* ---- the backup thread's states ----------------------------------- */

std::atomic<int> bt_hook_runs{0};
std::atomic<int> bt_hook_in_backup{0};
void note_interrupt_in_backup(void)
{
  bt_hook_runs++;
  if (vorn_bt_is_self()) {
    bt_hook_in_backup++;
    return;   /* the backup thread must not switch threads */
  }
  __atomic_store_n(&vorn_get_domain_state()->requested_external_interrupt, 0, __ATOMIC_RELEASE);
}

TEST_F(VornTest, BackupThreadStatesFollowTheBlockingSections)
{
  EXPECT_EQ(vorn_bt_is_in_blocking_section(), 0) << "the fixture's thread runs host code";
  int inside = -1, after_leave = -1, self_outside = -1;
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    vorn_host_domain_start(3);
    vorn_enter_blocking_section();
    inside = vorn_bt_is_in_blocking_section();
    vorn_leave_blocking_section();
    after_leave = vorn_bt_is_in_blocking_section();
    self_outside = vorn_bt_is_self();
    vorn_host_domain_stop();
  });
  join_outside(threads);
  EXPECT_EQ(inside, 1) << "the default enter hook tells the backup thread";
  EXPECT_EQ(after_leave, 0);
  EXPECT_EQ(self_outside, 0);
  EXPECT_EQ(vorn_bt_is_in_blocking_section(), 0);

  /* A domain outside the host with an interrupt pending: its backup
   * thread answers the fixture's collection and runs the interrupt hook,
   * which sees that it runs in the backup thread. */
  bt_hook_runs = 0;
  bt_hook_in_backup = 0;
  vorn_domain_external_interrupt_hook = note_interrupt_in_backup;
  std::atomic<int> step{0};
  threads.clear();
  threads.emplace_back([&] {
    vorn_host_domain_start(3);
    __atomic_store_n(&vorn_get_domain_state()->requested_external_interrupt, 1, __ATOMIC_RELEASE);
    vorn_interrupt_self();
    vorn_enter_blocking_section();
    step = 1;
    while (step.load() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    vorn_leave_blocking_section();
    vorn_host_domain_stop();
  });
  vorn_enter_blocking_section();
  wait_for([&] { return step.load() == 1; });
  vorn_leave_blocking_section();
  vorn_full_major();
  step = 2;
  join_outside(threads);
  vorn_domain_external_interrupt_hook = NULL;
  EXPECT_GE(bt_hook_in_backup.load(), 1);
  EXPECT_GE(bt_hook_runs.load(), bt_hook_in_backup.load() + 1) << "then the domain's own thread, leaving its section";
}

}  // namespace

/* Several system threads attached to the runtime, taking turns through
 * blocking sections: each keeps its own roots chain and handlers, and the
 * collector keeps the roots of the blocked ones up to date. */
#include "vorn_test.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

using namespace vt;

namespace {

constexpr int kWorkers = 3;
constexpr int kRounds = 12;

std::atomic<int> turn{0};
int order_log[kWorkers * kRounds + 8];
int order_len = 0;      /* written only by the thread holding the lock */

struct Worker {
  int id;
  const char *problem;   /* NULL when everything held */
};

/* Waits, outside the runtime, until it is this worker's turn. */
void wait_turn(int id)
{
  while (turn.load() != id) std::this_thread::sleep_for(std::chrono::microseconds(200));
}

value raise_own(void *arg)
{
  Worker *w = (Worker *)arg;
  char msg[32];
  snprintf(msg, sizeof msg, "worker %d", w->id);
  vorn_failwith(msg);
}

/* Runs with the lock held.  Every round: add a cell to a registered list,
 * give the lock up until the next turn (others allocate meanwhile, which
 * moves this list), then check the list, the roots chain and a handler. */
const char *worker_rounds(Worker *w)
{
  VORN_PARAM0();
  VORN_LOCAL2(list, cell);
  list = VORN_EMPTY_LIST;
  for (int round = 0; round < kRounds; round++) {
    cell = vorn_alloc_tuple(2);
    vorn_field(cell, 0) = vorn_val_int(w->id * 1000 + round);
    vorn_field(cell, 1) = list;
    list = cell;
    struct vorn_exn_handler h;
    const char *volatile problem = NULL;
    if (VORN_TRY(&h)) {
      vorn_enter_blocking_section();
      turn.store((w->id + 1) % kWorkers);
      wait_turn(w->id);
      vorn_leave_blocking_section();
      order_log[order_len++] = w->id;
      value res = VORN_UNIT;
      char expect[32];
      snprintf(expect, sizeof expect, "worker %d", w->id);
      if (vorn__ds->local_roots != &vorn__l_list)
        problem = "roots chain not restored";
      else if (vorn_protect(raise_own, w, &res) != 1)
        problem = "no raise";
      else if (strcmp(vorn_string_val(vorn_field(res, 1)), expect) != 0)
        problem = "exception of another thread";
      vorn_pop_handler(&h);
    } else {
      problem = "the handler of this round was reached";
    }
    if (problem != NULL) VORN_RETURNT(const char *, problem);
    int k = round;
    for (value l = list; l != VORN_EMPTY_LIST; l = vorn_field(l, 1), k--)
      if (vorn_field(l, 0) != vorn_val_int(w->id * 1000 + k)) VORN_RETURNT(const char *, "list damaged");
    if (k != -1) VORN_RETURNT(const char *, "list has the wrong length");
  }
  VORN_RETURNT(const char *, NULL);
}

void worker_main(Worker *w)
{
  vorn_host_attach_thread();
  wait_turn(w->id);
  vorn_leave_blocking_section();
  w->problem = worker_rounds(w);
  vorn_enter_blocking_section();
  turn.store((w->id + 1) % kWorkers);
  vorn_host_detach_thread();
}

TEST_F(VornTest, AttachedThreadsTakeTurnsThroughBlockingSections)
{
  Root mine(build(list({s("main"), s("thread")})));
  turn.store(-1);
  order_len = 0;
  Worker workers[kWorkers];
  std::thread threads[kWorkers];
  for (int k = 0; k < kWorkers; k++) {
    workers[k].id = k;
    workers[k].problem = "did not run";
    threads[k] = std::thread(worker_main, &workers[k]);
  }
  vorn_enter_blocking_section();
  turn.store(0);
  for (int k = 0; k < kWorkers; k++) threads[k].join();
  vorn_leave_blocking_section();
  for (int k = 0; k < kWorkers; k++) EXPECT_EQ(workers[k].problem, nullptr) << "worker " << k << ": " << workers[k].problem;
  ASSERT_EQ(order_len, kWorkers * kRounds);
  for (int k = 0; k < order_len; k++) ASSERT_EQ(order_log[k], k % kWorkers) << "turn " << k;
  EXPECT_EQ(to_strings(mine), (std::vector<std::string>{"main", "thread"}));
}

/* Free-running contention: threads enter and leave blocking sections in
 * any order while the others allocate (and so collect, in checked mode). */
const char *contend_rounds(int id, int rounds)
{
  VORN_PARAM0();
  VORN_LOCAL2(list, str);
  list = VORN_EMPTY_LIST;
  for (int round = 0; round < rounds; round++) {
    char text[32];
    snprintf(text, sizeof text, "t%d-%d", id, round);
    str = vorn_copy_string(text);
    value cell = vorn_alloc_tuple(2);
    vorn_field(cell, 0) = str;
    vorn_field(cell, 1) = list;
    list = cell;
    vorn_enter_blocking_section();
    if (round % 3 == 0) std::this_thread::yield();
    vorn_leave_blocking_section();
    int k = round;
    for (value l = list; l != VORN_EMPTY_LIST; l = vorn_field(l, 1), k--) {
      snprintf(text, sizeof text, "t%d-%d", id, k);
      if (strcmp(vorn_string_val(vorn_field(l, 0)), text) != 0) VORN_RETURNT(const char *, "list damaged");
    }
  }
  VORN_RETURNT(const char *, NULL);
}

TEST_F(VornTest, ContendingThreadsKeepTheirOwnRoots)
{
  constexpr int kThreads = 4;
  const char *problems[kThreads];
  std::thread threads[kThreads];
  for (int k = 0; k < kThreads; k++) {
    problems[k] = "did not run";
    threads[k] = std::thread([k, &problems] {
      vorn_host_attach_thread();
      vorn_leave_blocking_section();
      problems[k] = contend_rounds(k, 150);
      vorn_host_detach_thread();
    });
  }
  vorn_enter_blocking_section();
  for (int k = 0; k < kThreads; k++) threads[k].join();
  vorn_leave_blocking_section();
  for (int k = 0; k < kThreads; k++) EXPECT_EQ(problems[k], nullptr) << "thread " << k << ": " << problems[k];
}

/* A thread that starts another domain gets that domain's own state
 * record, and the domain hooks run in it with the lock held. */
int init_hook_calls = 0, stop_hook_calls = 0;
intnat init_hook_domain = -1;
void count_domain_init(void)
{
  init_hook_calls++;
  init_hook_domain = vorn_get_domain_state()->id;
  vorn_alloc_tuple(1);   /* the hook may use the heap */
}
void count_domain_stop(void) { stop_hook_calls++; }

TEST_F(VornTest, ThreadOfAnotherDomainHasItsOwnState)
{
  vorn_domain_state *main_state = vorn_get_domain_state();
  init_hook_calls = stop_hook_calls = 0;
  vorn_domain_initialize_hook = count_domain_init;
  vorn_domain_stop_hook = count_domain_stop;
  intnat seen_id = -1, running_domains = 0;
  bool distinct = false;
  std::string text;
  std::thread t([&] {
    vorn_host_domain_start(1);
    vorn_domain_state *ds = vorn_get_domain_state();
    seen_id = ds->id;
    distinct = ds != main_state;
    running_domains = vorn_num_domains_running;
    value s = vorn_copy_string("domain one");
    text = to_string(s);
    vorn_host_domain_stop();
  });
  vorn_enter_blocking_section();
  t.join();
  vorn_leave_blocking_section();
  vorn_domain_initialize_hook = NULL;
  vorn_domain_stop_hook = NULL;
  EXPECT_EQ(seen_id, 1);
  EXPECT_TRUE(distinct);
  EXPECT_EQ(text, "domain one");
  EXPECT_EQ(init_hook_calls, 1);
  EXPECT_EQ(init_hook_domain, 1);
  EXPECT_EQ(stop_hook_calls, 1);
  EXPECT_EQ(running_domains, 2);
  EXPECT_EQ(vorn_num_domains_running, 1) << "domain 1 stopped";
  EXPECT_EQ(vorn_get_domain_state(), main_state);
}

}  // namespace

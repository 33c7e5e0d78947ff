/* Roots of suspended threads under the checked collector (a collection at
 * every allocation): what the scanning hook reports, and values held by
 * threads across yields and blocking sections while others allocate. */
#include "st_test.h"

#include <algorithm>
#include <cstring>

using namespace st;
using vt::Root;

namespace {

/* Each round adds a string to a registered list, gives the lock up by a
 * yield or a blocking section (the others allocate meanwhile, which moves
 * every block), then checks the whole list. */
constexpr int kRounds = 40;

const char *hold_values(int id)
{
  VORN_PARAM0();
  VORN_LOCAL2(list, str);
  list = VORN_EMPTY_LIST;
  char text[32];
  for (int round = 0; round < kRounds; round++) {
    snprintf(text, sizeof text, "t%d-%d", id, round);
    str = vorn_copy_string(text);
    value cell = vorn_alloc_small(2, 0);
    vorn_field(cell, 0) = str;
    vorn_field(cell, 1) = list;
    list = cell;
    if (round % 2 == 0)
      vorn_thread_yield(VORN_UNIT);
    else
      blocking([] { std::this_thread::yield(); });
    if (vorn__ds->local_roots != &vorn__l_list) VORN_RETURNT(const char *, "local roots not restored");
    int k = round;
    for (value l = list; l != VORN_EMPTY_LIST; l = vorn_field(l, 1), k--) {
      snprintf(text, sizeof text, "t%d-%d", id, k);
      if (strcmp(vorn_string_val(vorn_field(l, 0)), text) != 0) VORN_RETURNT(const char *, "list damaged");
    }
    if (k != -1) VORN_RETURNT(const char *, "list has the wrong length");
  }
  VORN_RETURNT(const char *, NULL);
}

struct Holder {
  int id;
  const char *problem = "did not run";
};

value holder_task(void *arg)
{
  Holder *h = (Holder *)arg;
  h->problem = hold_values(h->id);
  return VORN_UNIT;
}

TEST_F(Threads, SuspendedThreadsKeepTheirRegisteredValuesWhileOthersAllocate)
{
  constexpr int kThreads = 4;
  Holder holders[kThreads + 2];
  Root d0(VORN_UNIT), d1(VORN_UNIT), d2(VORN_UNIT), d3(VORN_UNIT);
  Root *descrs[kThreads] = {&d0, &d1, &d2, &d3};
  for (int k = 0; k < kThreads; k++) {
    holders[k].id = k;
    vt::VornResult r = spawn(holder_task, &holders[k]);
    ASSERT_OK(r);
    descrs[k]->set(r.result());
  }
  /* A foreign thread and the main thread take part too. */
  holders[kThreads].id = kThreads;
  std::thread foreign([&] {
    if (vorn_c_thread_register() != 1) return;
    vorn_leave_blocking_section();
    holders[kThreads].problem = hold_values(kThreads);
    vorn_enter_blocking_section();
    vorn_c_thread_unregister();
  });
  holders[kThreads + 1].id = kThreads + 1;
  holders[kThreads + 1].problem = hold_values(kThreads + 1);
  for (int k = 0; k < kThreads; k++) EXPECT_OK(vt::call([&] { return vorn_thread_join(descrs[k]->get()); }));
  blocking([&] { foreign.join(); });
  for (int k = 0; k < kThreads + 2; k++) EXPECT_EQ(holders[k].problem, nullptr) << "thread " << k << ": " << holders[k].problem;
}

/* What one scan reports. */
void note_slot(void *fdata, value v, value *p)
{
  std::vector<value *> *seen = (std::vector<value *> *)fdata;
  if (*p == v) seen->push_back(p);
}

bool has(const std::vector<value *> &v, value *p) { return std::find(v.begin(), v.end(), p) != v.end(); }

/* A foreign thread parks inside a blocking section with one registered
 * value; its record is then scanned with and without a stack. */
std::atomic<int> park_stage{0};
value *parked_slot = nullptr;
std::string parked_text;

void parked_thread()
{
  if (vorn_c_thread_register() != 1) {
    park_stage = -1;
    return;
  }
  vorn_leave_blocking_section();
  {
    VORN_PARAM0();
    VORN_LOCAL1(kept);
    kept = vorn_copy_string("parked value");
    parked_slot = &kept;
    vorn_enter_blocking_section();
    park_stage = 1;
    wait_until([] { return park_stage.load() == 2; }, 60000);
    vorn_leave_blocking_section();
    parked_text = vorn_string_val(kept);
    VORN_DROP_ROOTS();
  }
  vorn_enter_blocking_section();
  vorn_c_thread_unregister();
  park_stage = 3;
}

TEST_F(Threads, ScanningReportsDescriptorsLastExceptionsAndSuspendedStacks)
{
  park_stage = 0;
  parked_text.clear();
  std::thread foreign(parked_thread);
  bool parked = false;
  blocking([&] { parked = wait_until([] { return park_stage.load() != 0; }); });
  ASSERT_TRUE(parked);
  ASSERT_EQ(park_stage.load(), 1);
  vorn_thread_t me = self_record();
  std::vector<vorn_thread_t> ring = ring_of(me);
  ASSERT_EQ(ring.size(), 2u);
  vorn_thread_t other = ring[1];
  vorn_domain_state *ds = vorn_get_domain_state();

  std::vector<value *> seen;
  vorn_thread_scan_roots(note_slot, 0, &seen, ds);
  EXPECT_TRUE(has(seen, &me->descr)) << "the active thread's descriptor";
  EXPECT_TRUE(has(seen, &me->backtrace_last_exn));
  EXPECT_TRUE(has(seen, &other->descr));
  EXPECT_TRUE(has(seen, &other->backtrace_last_exn));
  EXPECT_TRUE(has(seen, parked_slot)) << "the suspended thread's local roots";
  EXPECT_EQ(seen.size(), 5u) << "two records and the suspended thread's one value; the active thread's chain is the host's to scan";

  /* A record with no stack: its descriptor and last exception only. */
  struct vorn_stack_info *stack = other->current_stack;
  other->current_stack = NULL;
  seen.clear();
  vorn_thread_scan_roots(note_slot, 0, &seen, ds);
  other->current_stack = stack;
  EXPECT_TRUE(has(seen, &other->descr));
  EXPECT_TRUE(has(seen, &other->backtrace_last_exn));
  EXPECT_FALSE(has(seen, parked_slot));
  EXPECT_EQ(seen.size(), 4u);

  /* The value survives collections while parked. */
  Root noise(vt::build(vt::list({vt::s("a"), vt::s("b"), vt::s("c")})));
  vorn_minor_collection();
  park_stage = 2;
  blocking([&] {
    wait_until([] { return park_stage.load() == 3; });
    foreign.join();
  });
  EXPECT_EQ(parked_text, "parked value");
}

/* With no active thread in the domain the hook only chains, and it always
 * chains last with the same arguments.  Needs a hook installed before the
 * library: a child process. */
struct Chained {
  int calls = 0;
  vorn_scanning_action action = nullptr;
  void *fdata = nullptr;
  vorn_domain_state *ds = nullptr;
  int slots_before = -1;
};
Chained chained;
std::vector<value *> *chain_seen;

void earlier_hook(vorn_scanning_action action, vorn_scanning_action_flags, void *fdata, vorn_domain_state *ds)
{
  chained.calls++;
  chained.action = action;
  chained.fdata = fdata;
  chained.ds = ds;
  if (chain_seen != nullptr && fdata == chain_seen) chained.slots_before = (int)chain_seen->size();
}

VORN_CHILD_MODE(scan_chain)
{
  vt::host_start();
  __atomic_store_n(&vorn_scan_roots_hook, &earlier_hook, __ATOMIC_SEQ_CST);
  st::initialize_once();
  if (vorn_scan_roots_hook != &vorn_thread_scan_roots) return 10;
  std::vector<value *> seen;
  chain_seen = &seen;
  vorn_domain_state unset;
  memset(&unset, 0, sizeof unset);
  unset.id = 5;
  chained = Chained();
  vorn_thread_scan_roots(note_slot, 0, &seen, &unset);
  if (!seen.empty()) return 11;
  if (chained.calls != 1 || chained.action != note_slot || chained.fdata != &seen || chained.ds != &unset) return 12;
  chained = Chained();
  vorn_thread_scan_roots(note_slot, 0, &seen, vorn_get_domain_state());
  if (chained.calls != 1 || chained.slots_before != 2) return 13;   /* after the main thread's two slots */
  chained = Chained();
  vorn_minor_collection();
  if (chained.calls < 1) return 14;
  return 0;
}

TEST_F(Threads, WithNoActiveThreadTheScanOnlyChains) { EXPECT_EQ(vt::run_child("scan_chain"), 0); }

}  // namespace

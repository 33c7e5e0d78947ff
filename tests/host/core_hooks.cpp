/* The hooks and services a thread library plugs into: root scanning, poll
 * points and interrupts, backup-thread flag, stacks and profiler handles. */
#include "vorn_test.h"

#include <atomic>
#include <thread>

using namespace vt;

namespace {

/* A slot known only to the hook, as a thread library's records are. */
value hooked_slot = VORN_UNIT;
// Counts the scans of domain 0, which shows that the hook ran for more than one collection.
int hook_domains_seen = 0;
void (*prev_hook)(vorn_scanning_action, vorn_scanning_action_flags, void *, vorn_domain_state *);

void scan_hooked(vorn_scanning_action action, vorn_scanning_action_flags flags, void *fdata,
                 vorn_domain_state *ds)
{
  // The slot is reported for a single domain, so a scan of several domains does not visit it
  // repeatedly.
  if (ds->id == 0) {
    hook_domains_seen++;
    // The action gets the slot's address as well as its value, so it can write the block's new
    // address back.
    action(fdata, hooked_slot, &hooked_slot);
  }
  // Whoever replaces the hook must call the earlier one, or the roots that one reports would be
  // missed.
  if (prev_hook != NULL) prev_hook(action, flags, fdata, ds);
}

TEST_F(VornTest, ScanRootsHookKeepsItsSlotsUpToDate)
{
  prev_hook = __atomic_exchange_n(&vorn_scan_roots_hook, &scan_hooked, __ATOMIC_ACQ_REL);
  hook_domains_seen = 0;
  hooked_slot = vorn_copy_string("hooked");
  // A bare copy of the old address, kept only for comparison; it must not be dereferenced after
  // the allocations below.
  value first = hooked_slot;
  Root other(build(list({s("a"), s("b"), s("c")})));
  EXPECT_NE(hooked_slot, first) << "the block moved and the hook's slot followed";
  EXPECT_EQ(to_string(hooked_slot), "hooked");
  EXPECT_GE(hook_domains_seen, 2);
  // Restored so that later collections no longer call this test's hook.
  __atomic_store_n(&vorn_scan_roots_hook, prev_hook, __ATOMIC_RELEASE);
  hooked_slot = VORN_UNIT;
}

void count_slot(void *fdata, value v, value *p)
{
  int *n = (int *)fdata;
  // Counts a visit only when the value passed matches the slot's contents, so a wrong address or
  // value lowers the total.
  if (*p == v) (*n)++;
}

TEST_F(VornTest, DoLocalRootsVisitsEverySlotOfASuspendedChain)
{
  // Immediate integers, so the hand-made chain refers to no heap blocks.
  value a[3] = {vorn_val_int(1), vorn_val_int(2), vorn_val_int(3)};
  value x = vorn_val_int(4), y = vorn_val_int(5);
  struct vorn_local_roots inner, outer;
  outer.next = NULL;
  // Two tables of one item in the outer frame and one table of three in the inner make 2 + 3 = 5
  // slots. The walk starts at inner and ends at the NULL link.
  outer.ntables = 2;
  outer.nitems = 1;
  outer.tables[0] = &x;
  outer.tables[1] = &y;
  inner.next = &outer;
  inner.ntables = 1;
  inner.nitems = 3;
  inner.tables[0] = a;
  int visited = 0;
  vorn_do_local_roots(count_slot, 0, &visited, &inner, vorn_get_domain_state()->current_stack, NULL);
  EXPECT_EQ(visited, 5);
  EXPECT_NE(vorn_get_domain_state()->current_stack, nullptr) << "the running thread has a stack record";
}

int interrupts = 0;
std::thread::id interrupted_on;

void interrupt_hook(void)
{
  vorn_domain_state *ds = vorn_get_domain_state();
  intnat one = 1;
  // Testing and clearing the request in one atomic step means one request is counted once, and a
  // call without a request changes nothing.
  if (__atomic_compare_exchange_n(&ds->requested_external_interrupt, &one, 0, false, __ATOMIC_ACQ_REL,
                                  __ATOMIC_ACQUIRE)) {
    interrupts++;
    interrupted_on = std::this_thread::get_id();
  }
}

TEST_F(VornTest, InterruptRequestsRunTheHookAtTheNextPollPoint)
{
  vorn_domain_state *ds = vorn_get_domain_state();
  interrupts = 0;
  vorn_domain_external_interrupt_hook = interrupt_hook;
  /* A tick-like thread: bound to the domain, no lock, no host code. */
  std::thread tick([] {
    vorn_init_domain_self(0);
    // The request is stored before the interrupt is raised, so the hook finds it set at the poll
    // point. Bound to domain 0, this thread writes to the same state that ds points to.
    __atomic_store_n(&vorn_get_domain_state()->requested_external_interrupt, 1, __ATOMIC_RELEASE);
    vorn_interrupt_self();
  });
  tick.join();
  EXPECT_EQ(interrupts, 0) << "nothing runs until a poll point";
  vorn_alloc_tuple(1);
  EXPECT_EQ(interrupts, 1);
  EXPECT_EQ(interrupted_on, std::this_thread::get_id()) << "the hook runs in the running thread";
  vorn_alloc_tuple(1);
  vorn_process_pending_actions();
  EXPECT_EQ(interrupts, 1) << "one request, one hook run";

  __atomic_store_n(&ds->requested_external_interrupt, 1, __ATOMIC_RELEASE);
  vorn_interrupt_self();
  vorn_process_pending_actions();
  EXPECT_EQ(interrupts, 2);

  vorn_domain_external_interrupt_hook = NULL;
  __atomic_store_n(&ds->requested_external_interrupt, 1, __ATOMIC_RELEASE);
  vorn_interrupt_self();
  vorn_alloc_tuple(1);
  EXPECT_EQ(ds->requested_external_interrupt, 0) << "without a hook the request is dropped";
  EXPECT_EQ(vorn_check_pending_signals(), 0);
}

TEST_F(VornTest, BackupThreadFlagStacksAndProfilerHandles)
{
  EXPECT_EQ(vorn_bt_is_self(), 0);
  EXPECT_EQ(vorn_bt_is_in_blocking_section(), 0);
  vorn_bt_exit_vornel();
  EXPECT_EQ(vorn_bt_is_in_blocking_section(), 1);
  vorn_bt_enter_vornel();
  EXPECT_EQ(vorn_bt_is_in_blocking_section(), 0);

  uintnat b0, y0, b1, y1;
  // Usage is compared with this starting point, as other stat blocks may already be in use.
  vorn_stat_usage(&b0, &y0);
  struct vorn_stack_info *st = vorn_alloc_main_stack(vorn_get_init_stack_wsize());
  ASSERT_NE(st, nullptr);
  vorn_domain_state *ds = vorn_get_domain_state();
  memprof_thread_t main_h = vorn_memprof_main_thread(ds);
  memprof_thread_t h = vorn_memprof_new_thread(ds);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(vorn_memprof_main_thread(ds), main_h);
  vorn_stat_usage(&b1, &y1);
  // The two blocks are st and h; fetching the main handle adds none.
  EXPECT_EQ(b1 - b0, 2u) << "stack records and handles are stat memory";
  vorn_memprof_enter_thread(h);
  EXPECT_EQ(ds->memprof, h);
  vorn_memprof_delete_thread(h);
  EXPECT_EQ(ds->memprof, main_h) << "deleting the current handle falls back to the main one";
  // The count returns to its start after st and h are released, so deleting the main handle must
  // not lower it further.
  vorn_memprof_delete_thread(main_h);
  vorn_free_stack(st);
  // Both release functions have to accept NULL, for a thread that has no such buffers.
  vorn_free_backtrace_buffer(NULL);
  vorn_free_gc_regs_buckets(NULL);
  void *sig = vorn_init_signal_stack();
  vorn_free_signal_stack(sig);
  vorn_stat_usage(&b1, &y1);
  EXPECT_EQ(b1, b0);

  // Makes the next stat allocation fail. It is armed again before the second call, and both
  // callers must report the failure as NULL.
  vorn_stat_fail_nth(1);
  EXPECT_EQ(vorn_alloc_main_stack(16), nullptr);
  vorn_stat_fail_nth(1);
  EXPECT_EQ(vorn_memprof_new_thread(ds), nullptr);
}

}  // namespace

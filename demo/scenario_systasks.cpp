/* systasks at work: four threads share the runtime under the master lock,
 * each computing in small steps with a poll point after each, so the tick
 * thread's requests hand the lock round; then a thread created outside the
 * runtime registers itself and calls back into the host. */
#include <atomic>
#include <thread>

#include "demo.h"
#include "systasks.h"

namespace {

const DemoHost *H;
decltype(&vorn_thread_yield) P_yield;
decltype(&vorn_process_pending_actions) P_poll;

constexpr int kThreads = 4;
constexpr DWORD kRunMs = 1000;

/* Written only by the thread holding the master lock. */
long steps[kThreads];
long ticks = 0;          /* a thread resumed after another ran during its poll point */
long yielded = 0;        /* ... during its explicit yield */
int last_runner = -1;
DWORD start_ms;

/* One step of work: a little arithmetic. */
unsigned long work(unsigned long x)
{
  for (int k = 0; k < 2000; k++) x = x * 1103515245u + 12345u;
  return x;
}

/* The body of thread env: steps until the time is up, a poll point after
 * each (where the tick's request makes it yield), a yield now and then. */
value worker(value env, int, value *)
{
  int me = (int)vorn_int_val(env);
  unsigned long x = (unsigned long)me;
  last_runner = me;
  while (GetTickCount() - start_ms < kRunMs) {
    x = work(x);
    steps[me]++;
    P_poll();
    if (last_runner != me) ticks++;
    last_runner = me;
    if (steps[me] % 1000 == 0) {
      P_yield(VORN_UNIT);
      if (last_runner != me) yielded++;
      last_runner = me;
    }
  }
  return vorn_val_int((intnat)(x & 0xFFFF));
}

/* What the foreign thread calls: the length of a host string. */
value string_length_of(value env, int, value *argv)
{
  return vorn_val_int((intnat)H->string_length(argv[0]));
}

struct Foreign {
  decltype(&vorn_c_thread_register) reg;
  decltype(&vorn_c_thread_unregister) unreg;
  decltype(&vorn_leave_blocking_section) leave;
  decltype(&vorn_enter_blocking_section) enter;
  value *closure;
  int registered = -1, unregistered = -1;
  intnat answer = -1;
};

void foreign_main(Foreign *f)
{
  f->registered = f->reg();
  if (f->registered != 1) return;
  f->leave();
  value s = H->copy_string("called from a foreign thread");
  f->answer = vorn_int_val(H->callback(*f->closure, s));
  f->enter();
  f->unregistered = f->unreg();
}

struct NewArgs {
  decltype(&vorn_thread_new) fn;
  value *clos;
};

value call_new(void *arg)
{
  NewArgs *a = (NewArgs *)arg;
  return a->fn(*a->clos);
}

struct JoinArgs {
  decltype(&vorn_thread_join) fn;
  value *descr;
};

value call_join(void *arg)
{
  JoinArgs *a = (JoinArgs *)arg;
  return a->fn(*a->descr);
}

value call_init(void *arg) { return ((decltype(&vorn_thread_initialize))arg)(VORN_UNIT); }

bool systasks_scenario(DemoContext &ctx)
{
  H = &ctx.host;
  auto initialize = DEMO_LIB_FN(ctx, vorn_thread_initialize);
  auto thread_new = DEMO_LIB_FN(ctx, vorn_thread_new);
  auto thread_join = DEMO_LIB_FN(ctx, vorn_thread_join);
  auto thread_id = DEMO_LIB_FN(ctx, vorn_thread_id);
  auto thread_self = DEMO_LIB_FN(ctx, vorn_thread_self);
  auto cleanup = DEMO_LIB_FN(ctx, vorn_thread_cleanup);
  P_yield = DEMO_LIB_FN(ctx, vorn_thread_yield);
  P_poll = DEMO_HOST_FN(ctx, vorn_process_pending_actions);
  auto alloc_closure = DEMO_HOST_FN(ctx, vorn_alloc_closure);
  Foreign f;
  f.reg = DEMO_LIB_FN(ctx, vorn_c_thread_register);
  f.unreg = DEMO_LIB_FN(ctx, vorn_c_thread_unregister);
  f.leave = DEMO_HOST_FN(ctx, vorn_leave_blocking_section);
  f.enter = DEMO_HOST_FN(ctx, vorn_enter_blocking_section);

  value res = VORN_UNIT;
  if (H->protect(call_init, (void *)initialize, &res)) {
    ctx.say("vorn_thread_initialize raised %s", ctx.describe_exception(res).c_str());
    return false;
  }
  ctx.say("initialised; the main thread is thread %ld", (long)vorn_int_val(thread_id(thread_self(VORN_UNIT))));

  value clos = VORN_UNIT;
  value descrs[kThreads];
  H->register_root(&clos);
  for (int k = 0; k < kThreads; k++) {
    descrs[k] = VORN_UNIT;
    H->register_root(&descrs[k]);
  }
  bool ok = true;
  start_ms = GetTickCount();
  for (int k = 0; k < kThreads && ok; k++) {
    H->modify_root(&clos, alloc_closure(worker, 1, vorn_val_int(k)));
    NewArgs a = {thread_new, &clos};
    if (H->protect(call_new, &a, &res)) {
      ctx.say("Thread.create raised %s", ctx.describe_exception(res).c_str());
      ok = false;
      break;
    }
    H->modify_root(&descrs[k], res);
  }
  for (int k = 0; k < kThreads && ok; k++) {
    JoinArgs a = {thread_join, &descrs[k]};
    if (H->protect(call_join, &a, &res)) {
      ctx.say("Thread.join raised %s", ctx.describe_exception(res).c_str());
      ok = false;
    }
  }
  if (ok) {
    long total = 0, least = -1;
    for (int k = 0; k < kThreads; k++) {
      total += steps[k];
      if (least < 0 || steps[k] < least) least = steps[k];
    }
    for (int k = 0; k < kThreads; k++)
      ctx.say("thread %ld: %ld steps, %.1f%% of the work", (long)vorn_int_val(thread_id(descrs[k])), steps[k],
              total ? 100.0 * steps[k] / total : 0.0);
    ctx.say("ticks seen: %ld (preempted at a poll point), %ld hand-overs at explicit yields, in %lu ms", ticks,
            yielded, (unsigned long)kRunMs);
    ok = total > 0 && least > 0 && ticks > 0;
  }

  /* A thread the runtime did not create. */
  if (ok) {
    H->modify_root(&clos, alloc_closure(string_length_of, 1, VORN_UNIT));
    f.closure = &clos;
    f.enter();
    std::thread t(foreign_main, &f);
    t.join();
    f.leave();
    ctx.say("foreign thread: registered %d, host closure answered %ld, unregistered %d", f.registered,
            (long)f.answer, f.unregistered);
    ok = f.registered == 1 && f.unregistered == 1 && f.answer == 28;
  }

  cleanup(VORN_UNIT);
  for (int k = 0; k < kThreads; k++) H->remove_root(&descrs[k]);
  H->remove_root(&clos);
  return ok;
}

}  // namespace

DEMO_SCENARIO(systasks, "threads: four workers share the runtime, a foreign thread calls in", systasks_scenario);

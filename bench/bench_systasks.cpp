/* systasks: the master lock's hand-over, blocking sections, fairness under
 * the tick, and the yield's fast path.  systasks.dll is loaded by name;
 * the host runs in its normal mode.
 *
 * (a) two threads handing the master lock back and forth with
 *     vorn_thread_yield, against two raw threads ping-ponging on a pthread
 *     mutex and condition variable (per exchange);
 * (b) an uncontended blocking section (enter and leave) with the systasks
 *     hooks, against the host's default hooks;
 * (c) fairness: four busy threads with a poll point after every step for
 *     three seconds; the least-served thread's share against the mean;
 * (d) vorn_thread_yield with nobody waiting, against an empty call. */
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "bench.h"
#include "vorn.h"
#include "systasks/systasks.h"

static HMODULE systasks;

template <class F> static F sym(F, const char *name) { return bench::sym<F>(systasks, name); }

static decltype(&vorn_thread_initialize) p_initialize;
static decltype(&vorn_thread_new) p_new;
static decltype(&vorn_thread_join) p_join;
static decltype(&vorn_thread_yield) p_yield;
static decltype(&vorn_thread_cleanup) p_cleanup;

/* Best (lowest) of `reps` alternating runs of each side; each run returns
 * its own time. */
template <class B, class P> static void alternate(const char *name, B baseline, P project, long n, int reps)
{
  double best_b = 1e300, best_p = 1e300;
  for (int r = 0; r < reps; r++) {
    double b = baseline();
    double p = project();
    if (b < best_b) best_b = b;
    if (p < best_p) best_p = p;
  }
  bench::report(name, best_b, best_p, n);
}

/* ------------------------------------------------------------------ */
/* (a) hand-over                                                       */
/* ------------------------------------------------------------------ */

constexpr long kExchanges = 5000;

/* Raw: whoever's turn it is flips it and wakes the other. */
static pthread_mutex_t raw_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t raw_cond = PTHREAD_COND_INITIALIZER;
static int raw_turn;
static long raw_count;

static void raw_player(int me)
{
  pthread_mutex_lock(&raw_lock);
  while (raw_count < kExchanges) {
    while (raw_turn != me && raw_count < kExchanges) pthread_cond_wait(&raw_cond, &raw_lock);
    if (raw_count >= kExchanges) break;
    raw_turn = 1 - me;
    raw_count++;
    pthread_cond_signal(&raw_cond);
  }
  pthread_cond_broadcast(&raw_cond);
  pthread_mutex_unlock(&raw_lock);
}

static double raw_pingpong()
{
  raw_turn = 0;
  raw_count = 0;
  double t0 = bench::now_s();
  std::thread a(raw_player, 0), b(raw_player, 1);
  a.join();
  b.join();
  return bench::now_s() - t0;
}

/* systasks: both threads yield until the exchanges are done; only the
 * lock's holder touches the counters. */
static long st_count;
static int st_last;
static bool st_started;

static void st_player(int me)
{
  while (st_count < kExchanges) {
    if (st_last != me) {
      st_count++;
      st_last = me;
    }
    p_yield(VORN_UNIT);
  }
}

static value st_partner(value env, int, value *)
{
  st_started = true;
  st_player(1);
  return VORN_UNIT;
}

static value *partner_slot;
static value call_new(void *) { return p_new(*partner_slot); }
static value call_join(void *) { return p_join(*partner_slot); }

static double st_pingpong()
{
  value res;
  static value slot = VORN_UNIT;
  partner_slot = &slot;
  vorn_register_generational_global_root(&slot);
  vorn_modify_generational_global_root(&slot, vorn_alloc_closure(st_partner, 1, VORN_UNIT));
  st_count = 0;
  st_last = 0;
  st_started = false;
  double t0 = bench::now_s();
  if (vorn_protect(call_new, nullptr, &res)) {
    std::fprintf(stderr, "Thread.create failed\n");
    std::exit(1);
  }
  vorn_modify_generational_global_root(&slot, res);
  while (!st_started) p_yield(VORN_UNIT);
  st_player(0);
  vorn_protect(call_join, nullptr, &res);
  double t = bench::now_s() - t0;
  vorn_remove_generational_global_root(&slot);
  return t;
}

/* ------------------------------------------------------------------ */
/* (c) fairness                                                        */
/* ------------------------------------------------------------------ */

constexpr int kBusy = 4;
static long busy_steps[kBusy];
static double busy_until;

static value busy_worker(value env, int, value *)
{
  int me = (int)vorn_int_val(env);
  unsigned long x = (unsigned long)me;
  while (bench::now_s() < busy_until) {
    for (int k = 0; k < 2000; k++) x = x * 1103515245u + 12345u;
    bench::keep(x);
    busy_steps[me]++;
    vorn_process_pending_actions();
  }
  return VORN_UNIT;
}

static value busy_slots[kBusy];
static int busy_index;
static value call_new_busy(void *) { return p_new(vorn_alloc_closure(busy_worker, 1, vorn_val_int(busy_index))); }
static value call_join_busy(void *) { return p_join(busy_slots[busy_index]); }

static void fairness()
{
  for (int k = 0; k < kBusy; k++) {
    busy_steps[k] = 0;
    busy_slots[k] = VORN_UNIT;
    vorn_register_generational_global_root(&busy_slots[k]);
  }
  busy_until = bench::now_s() + 3.0;
  value res;
  for (busy_index = 0; busy_index < kBusy; busy_index++) {
    vorn_protect(call_new_busy, nullptr, &res);
    vorn_modify_generational_global_root(&busy_slots[busy_index], res);
  }
  for (busy_index = 0; busy_index < kBusy; busy_index++) vorn_protect(call_join_busy, nullptr, &res);
  long total = 0, least = -1;
  for (int k = 0; k < kBusy; k++) {
    total += busy_steps[k];
    if (least < 0 || busy_steps[k] < least) least = busy_steps[k];
    vorn_remove_generational_global_root(&busy_slots[k]);
  }
  double mean = (double)total / kBusy;
  double r = mean > 0 ? least / mean : 0;
  std::string note = "steps per thread:";
  for (int k = 0; k < kBusy; k++) note.append(" ").append(std::to_string(busy_steps[k]));
  bench::line("(c) fairness, 4 busy threads, 3 s", bench::count("mean", mean, "steps"),
              bench::count("least", (double)least, "steps"), r, note);
  bench::record("(c) fairness", mean, (double)least, r);
}

/* ------------------------------------------------------------------ */
/* (d) the yield's fast path                                           */
/* ------------------------------------------------------------------ */

__attribute__((noinline)) static value empty_call(value v)
{
  bench::clobber();
  return v;
}
static value (*volatile p_empty)(value) = empty_call;

int main()
{
  vorn_host_init(0);
  void (*default_enter)(void) = vorn_enter_blocking_section_hook;
  void (*default_leave)(void) = vorn_leave_blocking_section_hook;
  systasks = bench::load_library(L"systasks.dll");
  p_initialize = sym(p_initialize, "vorn_thread_initialize");
  p_new = sym(p_new, "vorn_thread_new");
  p_join = sym(p_join, "vorn_thread_join");
  p_yield = sym(p_yield, "vorn_thread_yield");
  p_cleanup = sym(p_cleanup, "vorn_thread_cleanup");
  p_initialize(VORN_UNIT);
  void (*st_enter)(void) = vorn_enter_blocking_section_hook;
  void (*st_leave)(void) = vorn_leave_blocking_section_hook;

  alternate("(a) lock hand-over: yield vs pthread ping-pong", raw_pingpong, st_pingpong, kExchanges, 5);
  p_cleanup(VORN_UNIT);

  /* (b): one thread only, so the hooks can be swapped between runs. */
  constexpr long kSections = 200000;
  alternate(
      "(b) blocking section: systasks vs default hooks",
      [&] {
        vorn_enter_blocking_section_hook = default_enter;
        vorn_leave_blocking_section_hook = default_leave;
        double t0 = bench::now_s();
        for (long k = 0; k < kSections; k++) {
          vorn_enter_blocking_section();
          vorn_leave_blocking_section();
        }
        double t = bench::now_s() - t0;
        vorn_enter_blocking_section_hook = st_enter;
        vorn_leave_blocking_section_hook = st_leave;
        return t;
      },
      [&] {
        double t0 = bench::now_s();
        for (long k = 0; k < kSections; k++) {
          vorn_enter_blocking_section();
          vorn_leave_blocking_section();
        }
        return bench::now_s() - t0;
      },
      kSections, 7);

  fairness();
  p_cleanup(VORN_UNIT);

  bench::ratio("(d) yield, nobody waiting, vs empty call", [] { bench::keep(p_empty(VORN_UNIT)); },
               [] { bench::keep(p_yield(VORN_UNIT)); }, 2000000);
  /* For reference, not counted: the yield primitive starts with the host's
   * poll point, which the host makes; the rest is systasks' own. */
  double poll_s = 1e300, yield_s = 1e300;
  for (int r = 0; r < 7; r++) {
    double t0 = bench::now_s();
    for (long k = 0; k < 2000000; k++) vorn_process_pending_actions();
    double t1 = bench::now_s();
    for (long k = 0; k < 2000000; k++) bench::keep(p_yield(VORN_UNIT));
    double t2 = bench::now_s();
    if (t1 - t0 < poll_s) poll_s = t1 - t0;
    if (t2 - t1 < yield_s) yield_s = t2 - t1;
  }
  bench::line("    the host's poll point / the whole yield", bench::time("poll", poll_s, 2000000),
              bench::time("yield", yield_s, 2000000), -1,
              std::string("reference; systasks' part ").append(bench::time_text(yield_s - poll_s, 2000000)));
  return bench::summary();
}

/* The host's domains: (a) an uncontended blocking section (enter and
 * leave: the context switched out and in, the backup thread told, the
 * domain lock given up and taken) against a raw mutex lock and unlock;
 * (b) two domains allocating small blocks in parallel against one domain
 * doing the work of both (every collection stops both domains).  The host
 * runs in its normal (not checked) mode. */
#include <pthread.h>

#include <thread>

#include "bench.h"
#include "vorn.h"

static pthread_mutex_t raw_mutex = PTHREAD_MUTEX_INITIALIZER;

static void raw_lock_unlock() {
  pthread_mutex_lock(&raw_mutex);
  bench::clobber();
  pthread_mutex_unlock(&raw_mutex);
}

static void blocking_section() {
  vorn_enter_blocking_section();
  bench::clobber();
  vorn_leave_blocking_section();
}

enum { LIVE = 32 };

/* In a domain of its own: `count` blocks of 1 to 8 words, one in eight
 * kept for a while in a registered array of LIVE slots. */
static void allocate_in_domain(int domain, long count) {
  vorn_host_domain_start(domain);
  VORN_PARAM0();
  VORN_LOCAL1(live);
  live = vorn_alloc(LIVE, 0);
  for (long k = 0; k < count; k++) {
    value v = vorn_alloc_small(1 + (k & 7), 0);
    if ((k & 7) == 0) vorn_modify(&vorn_field(live, (k >> 3) % LIVE), v);
    bench::keep(v);
  }
  VORN_DROP_ROOTS();
  vorn_host_domain_stop();
}

static const long kBlocks = 4000000;

/* The fixture's thread (domain 0) waits outside the host, so that the
 * collections never wait for it. */
static void one_domain_twice_the_work() {
  vorn_enter_blocking_section();
  std::thread t(allocate_in_domain, 1, 2 * kBlocks);
  t.join();
  vorn_leave_blocking_section();
}

static void two_domains_in_parallel() {
  vorn_enter_blocking_section();
  std::thread a(allocate_in_domain, 1, kBlocks);
  std::thread b(allocate_in_domain, 2, kBlocks);
  a.join();
  b.join();
  vorn_leave_blocking_section();
}

int main() {
  vorn_host_init(0);
  vorn_host_set_checked(0);

  bench::ratio("blocking section vs raw mutex lock+unlock", raw_lock_unlock, blocking_section, 2000000);
  uintnat gc0 = vorn_gc_count();
  bench::ratio("2 domains x N allocs vs 1 domain x 2N", one_domain_twice_the_work, two_domains_in_parallel, 1,
               5);
  bench::line("host collections during the allocation case",
              bench::count("count", (double)(vorn_gc_count() - gc0), "collections"),
              bench::count("threads", std::thread::hardware_concurrency(), "in hardware"));
  return bench::summary();
}

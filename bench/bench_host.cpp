/* Host allocator and collector against the C allocator: small blocks of 1
 * to 8 words, mostly short-lived, with a fixed small live set.  The host
 * runs in its normal (not checked) mode. */
#include <cstdlib>

#include "bench.h"
#include "vorn.h"

enum { LIVE = 64 };

static value live_set = VORN_UNIT;     /* host array of LIVE slots, a root */
static void *c_live[LIVE];
static unsigned counter_b, counter_p;

/* All blocks die at once. */
static void c_short_lived() {
  unsigned k = counter_b++;
  size_t w = 1 + (k & 7);
  value *p = (value *)std::malloc(w * sizeof(value));
  for (size_t j = 0; j < w; j++) p[j] = VORN_UNIT;
  bench::keep(p);
  std::free(p);
}

static void host_short_lived() {
  unsigned k = counter_p++;
  value v = vorn_alloc_small(1 + (k & 7), 0);
  bench::keep(v);
}

/* One block in eight replaces a member of the live set. */
static void c_with_live_set() {
  unsigned k = counter_b++;
  size_t w = 1 + (k & 7);
  value *p = (value *)std::malloc(w * sizeof(value));
  for (size_t j = 0; j < w; j++) p[j] = VORN_UNIT;
  bench::keep(p);
  if ((k & 7) == 0) {
    unsigned slot = (k >> 3) % LIVE;
    std::free(c_live[slot]);
    c_live[slot] = p;
  } else {
    std::free(p);
  }
}

static void host_with_live_set() {
  unsigned k = counter_p++;
  value v = vorn_alloc_small(1 + (k & 7), 0);
  if ((k & 7) == 0) vorn_modify(&vorn_field(live_set, (k >> 3) % LIVE), v);
  bench::keep(v);
}

/* Tuples of two fresh blocks: three allocations, the inner ones kept by the
 * outer one while it is allocated. */
static void c_pairs() {
  value *a = (value *)std::malloc(2 * sizeof(value));
  value *b = (value *)std::malloc(3 * sizeof(value));
  a[0] = a[1] = b[0] = b[1] = b[2] = VORN_UNIT;
  value *t = (value *)std::malloc(2 * sizeof(value));
  t[0] = (value)a;
  t[1] = (value)b;
  bench::keep(t);
  std::free(t);
  std::free(b);
  std::free(a);
}

static void host_pairs() {
  VORN_PARAM0();
  VORN_LOCAL2(a, b);
  a = vorn_alloc_small(2, 0);
  b = vorn_alloc_small(3, 0);
  value t = vorn_alloc_small(2, 0);
  vorn_field(t, 0) = a;
  vorn_field(t, 1) = b;
  bench::keep(t);
  VORN_RETURN0;
}

int main() {
  vorn_host_init(0);
  vorn_host_set_checked(0);
  live_set = vorn_alloc(LIVE, 0);
  vorn_register_generational_global_root(&live_set);

  const long n = 2000000;
  bench::ratio("alloc 1-8 words, all short-lived", c_short_lived, host_short_lived, n);
  bench::ratio("alloc 1-8 words, 1 in 8 kept (live set 64)", c_with_live_set, host_with_live_set, n);
  bench::ratio("pair of fresh blocks (3 allocations)", c_pairs, host_pairs, n / 2);

  for (void *&p : c_live) {
    std::free(p);
    p = nullptr;
  }
  vorn_remove_generational_global_root(&live_set);
  bench::line("host collections during the run", bench::count("count", (double)vorn_gc_count(), "collections"));
  return bench::summary();
}

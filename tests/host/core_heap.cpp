/* The collected heap: block layout, values surviving collections through
 * every kind of root, finalisers, named values and the small helpers. */
#include "vorn_test.h"

#include <cerrno>
#include <cstring>

using namespace vt;

namespace {

// The lengths run from 0 to three words plus one byte, so they cross the points where the contents
// fill whole words exactly and the block must grow by one word to hold the padding.
TEST_F(VornTest, StringLengthAndPaddingFollowTheLayout)
{
  for (mlsize_t len = 0; len <= 3 * sizeof(value) + 1; len++) {
    SCOPED_TRACE(len);
    Root str(vorn_alloc_string(len));
    value v = str;
    // At least one byte is needed after the contents. With 8-byte words, length 7 still fits in
    // one word, while length 8 takes two.
    mlsize_t wosize = len / sizeof(value) + 1;
    ASSERT_EQ(vorn_tag_val(v), (tag_t)VORN_STRING_TAG);
    ASSERT_EQ(vorn_wosize_val(v), wosize);
    const unsigned char *bytes = vorn_bytes_val(v);
    EXPECT_EQ(bytes[len], 0) << "a zero byte follows the contents";
    // The last byte holds the number of padding bytes before it, which is how the exact length is
    // recovered from a size in words. With 8-byte words and length 5 it is 2, and 8 - 1 - 2 gives
    // 5 again. At length 7 it is 0 and doubles as the terminator.
    EXPECT_EQ(bytes[wosize * sizeof(value) - 1], wosize * sizeof(value) - 1 - len);
    EXPECT_EQ(vorn_string_length(v), len);
  }
  Root empty(vorn_alloc_initialized_string(0, NULL));
  EXPECT_EQ(vorn_string_length(empty), 0u) << "no bytes: the source is not read";
  // The length is passed explicitly, so the inner zero byte counts as contents. C code would stop
  // after "a", hence the string is not C-safe.
  Root nul(vorn_alloc_initialized_string(3, "a\0b"));
  EXPECT_EQ(vorn_string_length(nul), 3u);
  EXPECT_FALSE(vorn_string_is_c_safe(nul));
  Root plain(vorn_copy_string("plain"));
  EXPECT_TRUE(vorn_string_is_c_safe(plain));
  EXPECT_EQ(to_string(plain), "plain");
  /* Copying from another string's contents is safe although the source
   * moves during the allocation. */
  Root copy(vorn_copy_string(vorn_string_val(plain)));
  EXPECT_EQ(to_string(copy), "plain");
  std::string big(1000, 'q');
  Root big1(build(s(big)));
  Root big2(vorn_alloc_initialized_string(1000, vorn_string_val(big1)));
  EXPECT_EQ(to_string(big2), big);
  EXPECT_FAILURE(call_void([&] { vorn_failwith(vorn_string_val(plain)); }), "plain");
}

TEST_F(VornTest, AtomsAreSharedAndNeverAllocated)
{
  // The collection count stands in for an allocation count: in the fixture's checked mode each
  // allocation collects, so an unchanged count means nothing was allocated.
  uintnat before = vorn_gc_count();
  value a = vorn_atom(0), b = vorn_atom(0), c = vorn_alloc(0, 3);
  EXPECT_EQ(vorn_gc_count(), before) << "no allocation for zero-size blocks";
  EXPECT_EQ(a, b);
  EXPECT_EQ(c, vorn_atom(3));
  EXPECT_EQ(vorn_wosize_val(a), 0u);
  EXPECT_EQ(vorn_tag_val(c), 3u);
  vorn_full_major();
  EXPECT_EQ(vorn_atom(0), a) << "atoms live outside the heap";
  // An array holding only the terminating NULL has no elements, so the result is the shared atom
  // and not a new block.
  const char *none[] = {NULL};
  EXPECT_EQ(vorn_copy_string_array(none), vorn_atom(0));
  EXPECT_EQ(vorn_alloc_float_array(0), vorn_atom(0));
}

/* Custom blocks carrying an int, for tests. */
int payload_of(value v) { return *(int *)vorn_data_custom_val(v); }

// Indexed by a block's payload without a bounds check, so payloads must stay within 0 to 15. The
// tests share the counters and clear them before use.
int finalised[16];
void count_finalise(value v) { finalised[payload_of(v)]++; }
// The sign of the difference gives the order. This holds for the small payloads used here; widely
// separated ints would overflow.
int compare_payload(value a, value b) { return payload_of(a) - payload_of(b); }
intnat hash_payload(value v) { return payload_of(v) * 7919; }

struct vorn_custom_operations counted_ops = {
  "test.counted", count_finalise, compare_payload, hash_payload, NULL, NULL, NULL, NULL,
};

value make_counted(int id)
{
  // The payload is written with no allocation in between, so v needs no root and the finaliser
  // cannot meet an unset payload.
  value v = vorn_alloc_custom(&counted_ops, sizeof(int), 0, 1);
  *(int *)vorn_data_custom_val(v) = id;
  return v;
}

/* A list of n records {int k; string "s<k>"; float k/2; int64 k<<40;
 * custom k}, built with registered roots only. */
value make_records(int n)
{
  VORN_PARAM0();
  // Every block built in the loop must sit in one of these registered locals while a later
  // allocation runs, because that allocation can move it.
  VORN_LOCAL5(list, rec, str, num, cust);
  list = VORN_EMPTY_LIST;
  // Cells are added at the front, so counting down leaves record 0 at the head, the order in which
  // records_intact walks the list.
  for (int k = n - 1; k >= 0; k--) {
    char text[32];
    snprintf(text, sizeof text, "s%d", k);
    str = vorn_copy_string(text);
    num = vorn_copy_double(k / 2.0);
    // The cast comes before the shift so that it is done in 64 bits: k = 1 gives 1099511627776,
    // which an int could not hold.
    cust = vorn_copy_int64((int64_t)k << 40);
    // rec holds the custom block until the record is filled, while cust carries the boxed int64.
    // The remainder keeps the payload inside the finalised array: record 17 gets payload 1.
    rec = make_counted(k % 16);
    // r is unregistered, which works only while nothing allocates before it is stored in rec.
    value r = vorn_alloc_tuple(5);
    vorn_field(r, 0) = vorn_val_int(k);
    vorn_field(r, 1) = str;
    vorn_field(r, 2) = num;
    vorn_field(r, 3) = cust;
    vorn_field(r, 4) = rec;
    // The cell allocation below can move the record, so it has to be in a registered variable by
    // then.
    rec = r;
    value cell = vorn_alloc_tuple(2);
    vorn_field(cell, 0) = rec;
    vorn_field(cell, 1) = list;
    list = cell;
  }
  VORN_RETURN(list);
}

::testing::AssertionResult records_intact(value list, int n)
{
  // The walk holds bare values, so nothing added to this loop may allocate on the collected heap.
  // The floats are halves, which binary represents exactly, so they can be compared with !=.
  int k = 0;
  for (; list != VORN_EMPTY_LIST; list = vorn_field(list, 1), k++) {
    value r = vorn_field(list, 0);
    char text[32];
    snprintf(text, sizeof text, "s%d", k);
    if (vorn_field(r, 0) != vorn_val_int(k) || to_string(vorn_field(r, 1)) != text ||
        vorn_double_val(vorn_field(r, 2)) != k / 2.0 || vorn_int64_val(vorn_field(r, 3)) != (int64_t)k << 40 ||
        payload_of(vorn_field(r, 4)) != k % 16)
      return ::testing::AssertionFailure() << "record " << k << " damaged";
  }
  // Catches a list that was cut short or grew, even though each record visited was intact.
  if (k != n) return ::testing::AssertionFailure() << k << " records instead of " << n;
  return ::testing::AssertionSuccess();
}

value static_root = VORN_UNIT;

void churn(int blocks)
{
  // The tuples are dropped at once. In checked mode each one forces a collection, so the argument
  // is also the least number of collections.
  for (int k = 0; k < blocks; k++) vorn_alloc_tuple(3);
}

TEST_F(VornTest, RegisteredValuesSurviveManyCollections)
{
  memset(finalised, 0, sizeof finalised);
  Root gen(VORN_UNIT);
  VornResult r = call([] { return make_records(60); });
  ASSERT_OK(r);
  gen = r.result();
  vorn_register_global_root(&static_root);
  VornResult r2 = call([] { return make_records(40); });
  ASSERT_OK(r2);
  static_root = r2.result();
  uintnat before = vorn_gc_count();
  for (int round = 0; round < 4; round++) {
    churn(500);
    ASSERT_TRUE(records_intact(gen, 60)) << "generational root, round " << round;
    ASSERT_TRUE(records_intact(static_root, 40)) << "global root, round " << round;
  }
  // Four rounds of 500 allocations, each with at least one collection.
  EXPECT_GE(vorn_gc_count() - before, 2000u);
  for (int k = 0; k < 16; k++) EXPECT_EQ(finalised[k], 0) << "reachable custom blocks are not finalised";
  /* A root updated through the generational interface keeps following. */
  VornResult r3 = call([] { return make_records(5); });
  vorn_modify_generational_global_root(gen.slot(), r3.result());
  churn(50);
  EXPECT_TRUE(records_intact(gen, 5));
  // The variable outlives the test, so it is unregistered and reset to leave no root behind for
  // later tests.
  vorn_remove_global_root(&static_root);
  static_root = VORN_UNIT;
  gen = VORN_UNIT;
  vorn_full_major();
}

TEST_F(VornTest, FinalisersRunOnceForUnreachableCustomBlocksOnly)
{
  memset(finalised, 0, sizeof finalised);
  Root kept(VORN_UNIT);
  {
    VornResult r = call([] {
      VORN_PARAM0();
      VORN_LOCAL2(keep, c);
      keep = vorn_alloc_tuple(5);
      for (int k = 0; k < 10; k++) {
        c = make_counted(k);
        // Even blocks go into the tuple, block 4 into field 2 for instance. Odd ones are held only
        // by c until the next round or the return drops them.
        if (k % 2 == 0) vorn_field(keep, k / 2) = c;
      }
      VORN_RETURN(keep);
    });
    ASSERT_OK(r);
    kept = r.result();
  }  /* the result holder is a root too: gone from here on */
  vorn_full_major();
  // The second collection gives a repeated finalisation the chance to show up as a count of 2.
  vorn_full_major();
  for (int k = 0; k < 10; k++) EXPECT_EQ(finalised[k], k % 2) << "block " << k;
  kept = VORN_UNIT;
  vorn_run_finalisers();
  // More collections after the finalisers ran, in which a block finalised twice would be noticed.
  churn(20);
  for (int k = 0; k < 10; k++) EXPECT_EQ(finalised[k], 1) << "block " << k << " finalised exactly once";
}

TEST_F(VornTest, HeapGrowsBeyondItsStartingSizeWithoutCheckedMode)
{
  /* Live data several times the starting semispace. */
  vorn_host_set_checked(0);
  // A cell takes three words, two fields and a header, so this many cells need twice heap_words:
  // 3000 words would give 2000 cells, or 6000 words.
  intnat n = (intnat)(vorn_params.heap_words / 3) * 2;
  Root list(VORN_UNIT);
  VornResult r = call([n] {
    VORN_PARAM0();
    VORN_LOCAL2(l, cell);
    l = VORN_EMPTY_LIST;
    for (intnat k = 0; k < n; k++) {
      cell = vorn_alloc_tuple(2);
      vorn_field(cell, 0) = vorn_val_int(k);
      vorn_field(cell, 1) = l;
      l = cell;
    }
    VORN_RETURN(l);
  });
  // Switched back before the assertion, because a failed ASSERT_OK leaves the test at once and
  // would keep checked mode off.
  vorn_host_set_checked(1);
  ASSERT_OK(r);
  list = r.result();
  vorn_full_major();
  // The list was built by adding at the front, so the head holds n - 1 and the values fall to 0.
  intnat count = 0, expect = n - 1;
  bool ordered = true;
  for (value l = list; l != VORN_EMPTY_LIST; l = vorn_field(l, 1), count++, expect--)
    if (vorn_field(l, 0) != vorn_val_int(expect)) ordered = false;
  EXPECT_EQ(count, n);
  EXPECT_TRUE(ordered);
}

value seven(value a, value b, value c, value d, value e, value f, value g)
{
  // The two macros together cover all seven parameters, which must follow their blocks through the
  // four allocations below.
  VORN_PARAM5(a, b, c, d, e);
  VORN_XPARAM2(f, g);
  // The elements need valid values before the array is registered, since the first allocation
  // already scans all three.
  value arr[3] = {VORN_UNIT, VORN_UNIT, VORN_UNIT};
  VORN_LOCAL_ARRAY(arr, 3);
  for (int k = 0; k < 3; k++) arr[k] = vorn_copy_double(k + 0.25);
  value res = vorn_alloc_tuple(10);
  // Copied after the last allocation, so this plain array needs no registration.
  value all[7] = {a, b, c, d, e, f, g};
  for (int k = 0; k < 7; k++) vorn_field(res, k) = all[k];
  for (int k = 0; k < 3; k++) vorn_field(res, 7 + k) = arr[k];
  VORN_RETURN(res);
}

TEST_F(VornTest, ExtraParametersAndLocalArraysAreRoots)
{
  Root args(build(tuple({s("a"), s("b"), s("c"), s("d"), s("e"), s("f"), s("g")})));
  struct vorn_local_roots *before = vorn_get_domain_state()->local_roots;
  VornResult r = call([&] {
    value t = args;
    return seven(vorn_field(t, 0), vorn_field(t, 1), vorn_field(t, 2), vorn_field(t, 3),
                 vorn_field(t, 4), vorn_field(t, 5), vorn_field(t, 6));
  });
  ASSERT_OK(r);
  EXPECT_EQ(vorn_get_domain_state()->local_roots, before) << "VORN_RETURN unlinks every frame";
  const char *names = "abcdefg";
  for (int k = 0; k < 7; k++) EXPECT_EQ(to_string(vorn_field(r.result(), k)), std::string(1, names[k]));
  for (int k = 0; k < 3; k++) EXPECT_EQ(vorn_double_val(vorn_field(r.result(), 7 + k)), k + 0.25);
}

TEST_F(VornTest, NamedValuesFollowTheirBlocks)
{
  EXPECT_EQ(vorn_named_value("test.absent"), nullptr);
  vorn_register_named_value("test.greeting", vorn_copy_string("hello"));
  // The slot's address stays valid while the collector updates its contents, so a caller may keep
  // the pointer but must read the value through it again after allocating.
  const value *slot = vorn_named_value("test.greeting");
  ASSERT_NE(slot, nullptr);
  churn(10);
  EXPECT_EQ(to_string(*slot), "hello");
  vorn_register_named_value("test.greeting", vorn_copy_string("again"));
  EXPECT_EQ(vorn_named_value("test.greeting"), slot) << "re-registering updates the same slot";
  EXPECT_EQ(to_string(*slot), "again");
}

TEST_F(VornTest, SmallAllocationHelpers)
{
  const int flags[] = {1, 2, 4, 8};
  Root l(build(list({i(2), i(0), i(3)})));
  // Each list element is an index into flags and the chosen flags are combined: 2, 0 and 3 select
  // 4, 1 and 8, which makes 13.
  EXPECT_EQ(vorn_convert_flag_list(l, flags), 13);
  EXPECT_EQ(vorn_convert_flag_list(VORN_EMPTY_LIST, flags), 0);

  // Only NULL ends the array; the empty string counts as an element, so the length is 3.
  const char *words[] = {"one", "", "three", NULL};
  Root arr(vorn_copy_string_array(words));
  ASSERT_EQ(vorn_array_length(arr), 3u);
  EXPECT_EQ(to_string(vorn_field(arr, 0)), "one");
  EXPECT_EQ(to_string(vorn_field(arr, 1)), "");
  EXPECT_EQ(to_string(vorn_field(arr, 2)), "three");

  Root fa(vorn_alloc_float_array(3));
  EXPECT_EQ(vorn_tag_val(fa), (tag_t)VORN_DOUBLE_ARRAY_TAG);
  EXPECT_EQ(vorn_array_length(fa), 3u);
  for (int k = 0; k < 3; k++) vorn_store_double_field(fa.get(), k, k * 1.5);
  churn(3);
  for (int k = 0; k < 3; k++) EXPECT_EQ(vorn_double_field(fa.get(), k), k * 1.5);

  Root t(VORN_UNIT);
  VornResult r = call([] {
    VORN_PARAM0();
    VORN_LOCAL2(a, b);
    a = vorn_copy_string("x");
    b = vorn_copy_int64(-5);
    // tri is handed on unregistered, so vorn_alloc_some has to protect its argument across its own
    // allocation.
    value tri = vorn_alloc_3(7, a, b, vorn_val_int(3));
    VORN_RETURN(vorn_alloc_some(tri));
  });
  ASSERT_OK(r);
  t = r.result();
  // A bare value, usable only until the vorn_alloc below, which may move the block.
  value tri = vorn_field(t, 0);
  EXPECT_EQ(vorn_tag_val(tri), 7u);
  EXPECT_EQ(to_string(vorn_field(tri, 0)), "x");
  EXPECT_EQ(vorn_int64_val(vorn_field(tri, 1)), -5);
  EXPECT_EQ(vorn_field(tri, 2), vorn_val_int(3));
  value blk = vorn_alloc(4, 2);
  for (int k = 0; k < 4; k++) EXPECT_EQ(vorn_field(blk, k), VORN_UNIT) << "fields start as unit";
}

TEST_F(VornTest, MemprofReportsAreKeptAndFollowTheBlock)
{
  uintnat n0 = vorn_memprof_report_count();
  Root blk(build(s("sampled")));
  vorn_memprof_sample_block(blk, 3, 1, VORN_MEMPROF_SRC_CUSTOM);
  churn(5);
  EXPECT_EQ(vorn_memprof_report_count(), n0 + 1);
  struct vorn_memprof_record rec = vorn_memprof_last_report();
  // The block has moved since it was sampled, so equality with the root shows that the record was
  // updated too.
  EXPECT_EQ(rec.block, blk.get());
  EXPECT_EQ(rec.allocated_words, 3u);
  EXPECT_EQ(rec.sampled_words, 1u);
  EXPECT_EQ(rec.source, VORN_MEMPROF_SRC_CUSTOM);
}

TEST_F(VornTest, MemprofReportDoesNotKeepItsBlockAlive)
{
  // Static, so that the lambda needs no capture and can convert to the plain function pointer in
  // the table.
  static int finalised;
  static struct vorn_custom_operations ops = {"test.memprof_weak", [](value) { finalised++; },
                                              NULL, NULL, NULL, NULL, NULL, NULL};
  finalised = 0;
  VornResult r = call([] {
    value v = vorn_alloc_custom(&ops, sizeof(int), 0, 1);
    vorn_memprof_sample_block(v, 2, 2, VORN_MEMPROF_SRC_CUSTOM);
    // Returning unit keeps the result holder from becoming a root for the block.
    return VORN_UNIT;
  });
  ASSERT_OK(r);
  vorn_full_major();
  vorn_run_finalisers();
  EXPECT_EQ(finalised, 1) << "the profiler's record must not keep the block reachable";
  // Once the block is dead, the record reads unit and not a stale address.
  EXPECT_EQ(vorn_memprof_last_report().block, VORN_UNIT);
}

TEST_F(VornTest, HostDataAndSmallServices)
{
  EXPECT_EQ(vorn_params.max_domains, 128);
  EXPECT_GE(vorn_num_domains_running, 1);
  EXPECT_EQ(vorn_debugger_in_use, 0);
  EXPECT_EQ(vorn_get_domain_state()->id, 0);
  char buf[128];
  EXPECT_EQ(vorn_strerror(ENOENT, buf, sizeof buf), 0);
  EXPECT_STREQ(buf, strerror(ENOENT));
  struct vorn_plat_srcloc loc = {__FILE__, __LINE__, "test"};
  // The return value is the count to pass to the next call, one more than the argument.
  EXPECT_EQ(vorn_plat_spin_back_off(0, &loc), 1u);
  EXPECT_EQ(vorn_plat_spin_back_off(20, &loc), 21u);
  EXPECT_OK(call_void([] { vorn_check_error(0, "Thread.create"); }));
  std::string expected = std::string("Thread.create: ") + strerror(EAGAIN);
  EXPECT_FAILURE(call_void([] { vorn_check_error(EAGAIN, "Thread.create"); }), expected);
}

}  // namespace

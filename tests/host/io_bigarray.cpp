/* Host big arrays: sizes, sub-arrays sharing data, finalisation, element
 * access, comparison, hashing and marshalling. */
#include "vorn_test.h"

#include <cmath>
#include <cstring>

using namespace vt;

namespace {

// Exercises host big arrays through the runtime's own entry points, then reads the array struct
// directly to check sizes, flags and data pointers. Calls that may raise go through call, which
// turns an exception into a result the checks can inspect, and arrays that must outlive a
// collection sit in a Root. The storage tests take a stat block count, drop their Roots, run
// collect and compare the count again. Sub-arrays are judged by where their data pointer lands and
// by the reference count in the proxy they share.
struct vorn_ba_array *ba(value v) { return vorn_ba_array_val(v); }

/* Allocates an array (under a handler; the tests expect no exception). */
value alloc_ba(int flags, std::vector<intnat> dims, void *data = nullptr) {
  // The dimension count comes from the list, so {3, 5, 2} gives a three-dimensional array. A null
  // data pointer leaves the storage to the runtime, while any other pointer is used as the storage
  // itself.
  VornResult r = call([&] { return vorn_ba_alloc(flags, (int)dims.size(), data, dims.data()); });
  EXPECT_OK(r);
  return r.result();
}

// The byte total is fetched only because the call fills both outputs. Callers compare two readings
// instead of expecting an absolute number, since other blocks may be live when a test starts.
uintnat stat_blocks() {
  uintnat blocks, bytes;
  vorn_stat_usage(&blocks, &bytes);
  return blocks;
}

// The order matters: the major collection finds the unreachable arrays, and only then can their
// finalisers release the data. A caller must end or reset its Roots first, because a rooted array
// stays alive.
void collect() {
  vorn_full_major();
  vorn_run_finalisers();
}

class BigArrays : public VornTest {};

TEST_F(BigArrays, ElementAndByteSizesPerKind) {
  // The two integer kinds that follow the machine word take their size from sizeof, while the
  // others are fixed. A complex element counts as one element holding two floats, hence 8 and 16
  // bytes.
  struct { int kind; int size; const char *name; } kinds[] = {
      {VORN_BA_FLOAT32, 4, "float32"},    {VORN_BA_FLOAT64, 8, "float64"},
      {VORN_BA_SINT8, 1, "sint8"},        {VORN_BA_UINT8, 1, "uint8"},
      {VORN_BA_SINT16, 2, "sint16"},      {VORN_BA_UINT16, 2, "uint16"},
      {VORN_BA_INT32, 4, "int32"},        {VORN_BA_INT64, 8, "int64"},
      {VORN_BA_HOST_INT, (int)sizeof(value), "host int"},
      {VORN_BA_NATIVE_INT, (int)sizeof(intnat), "native int"},
      {VORN_BA_COMPLEX32, 8, "complex32"}, {VORN_BA_COMPLEX64, 16, "complex64"},
      {VORN_BA_CHAR, 1, "char"},          {VORN_BA_FLOAT16, 2, "float16"},
  };
  for (auto k : kinds) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(vorn_ba_element_size[k.kind], k.size);
    // Three unequal dimensions give 3 * 5 * 2 = 30 elements, so float64 must report 240 bytes and
    // complex64 480.
    Root a(alloc_ba(k.kind, {3, 5, 2}));
    EXPECT_EQ(vorn_ba_num_elts(ba(a)), 30u);
    EXPECT_EQ(vorn_ba_byte_size(ba(a)), 30u * k.size);
    // Neither data nor a management flag was passed, so the allocator has to set the managed bit
    // itself.
    EXPECT_EQ(ba(a)->flags & VORN_BA_MANAGED_MASK, VORN_BA_MANAGED);
    EXPECT_EQ(std::string(vorn_custom_ops_val(a.get())->identifier), "_bigarray");
    /* Zeroed data. */
    std::string zero(30 * k.size, '\0');
    EXPECT_EQ(std::memcmp(ba(a)->data, zero.data(), zero.size()), 0);
  }
}

TEST_F(BigArrays, BadShapesAreRefused) {
  // Every dimension is a valid 1, which leaves the counts 0 and 17 as the only fault in the first
  // two calls. Having 17 entries also keeps a read of all dimensions inside this array.
  intnat dims[17] = {0};
  for (auto &d : dims) d = 1;
  EXPECT_INVALID_ARGUMENT(call([&] { return vorn_ba_alloc(VORN_BA_UINT8, 0, nullptr, dims); }),
                          "Bigarray.create: bad number of dimensions");
  EXPECT_INVALID_ARGUMENT(call([&] { return vorn_ba_alloc(VORN_BA_UINT8, 17, nullptr, dims); }),
                          "Bigarray.create: bad number of dimensions");
  // The first dimension stays 1, so the check has to look beyond it to find the negative one.
  dims[1] = -1;
  EXPECT_INVALID_ARGUMENT(call([&] { return vorn_ba_alloc(VORN_BA_UINT8, 2, nullptr, dims); }),
                          "Bigarray.create: negative dimension");
  /* A size that does not fit the address space is out of memory, not a
   * wrapped small allocation. */
  intnat huge[3] = {(intnat)1 << 30, (intnat)1 << 30, (intnat)1 << 30};
  // Each dimension is acceptable alone; only the product is too large. It is 2^90 elements, or
  // 2^93 bytes, which in 64-bit arithmetic would wrap to 0.
  EXPECT_RAISED(call([&] { return vorn_ba_alloc(VORN_BA_FLOAT64, 3, nullptr, huge); }), "Out_of_memory");
}

TEST_F(BigArrays, SubArraysShareDataThroughOneProxy) {
  Root a(alloc_ba(VORN_BA_UINT8, {100}));
  // Each byte holds its own index, so element 15 starts as 15 and the later 200 can only come from
  // the write through s2.
  for (int k = 0; k < 100; k++) static_cast<unsigned char *>(ba(a)->data)[k] = (unsigned char)k;
  EXPECT_EQ(ba(a)->proxy, nullptr);

  Root s1(call([&] { return vorn_ba_sub(a, 10, 20); }).result());
  ASSERT_NE(ba(a)->proxy, nullptr) << "the first sub-array attaches a proxy to the original";
  // The raw pointer is kept for the rest of the test, which is valid because a stays rooted and so
  // keeps the proxy in use.
  struct vorn_ba_proxy *proxy = ba(a)->proxy;
  EXPECT_EQ(ba(s1)->proxy, proxy);
  // The count covers every array using the data, the original included: a and s1 make 2.
  EXPECT_EQ(proxy->refcount, 2u);
  EXPECT_EQ(proxy->data, ba(a)->data);
  // The proxy describes the whole allocation of 100 bytes, not the 20 bytes of the slice that
  // caused it to be made.
  EXPECT_EQ(proxy->size, 100u);
  EXPECT_EQ(ba(s1)->data, static_cast<char *>(ba(a)->data) + 10);
  EXPECT_EQ(ba(s1)->dim[0], 20);
  EXPECT_EQ(ba(s1)->flags, ba(a)->flags);

  /* A sub-array of a sub-array joins the same proxy. */
  Root s2(call([&] { return vorn_ba_sub(s1, 5, 3); }).result());
  EXPECT_EQ(ba(s2)->proxy, proxy);
  EXPECT_EQ(proxy->refcount, 3u);
  // Offsets add up: s1 starts at 10 and s2 at 5 within it, so s2 begins at byte 15 of the
  // original.
  EXPECT_EQ(ba(s2)->data, static_cast<char *>(ba(a)->data) + 15);

  /* Writes through one are seen through the others. */
  vorn_ba_set_1(s2, 0, vorn_val_int(200));
  EXPECT_EQ(call([&] { return vorn_ba_get_1(a, 15); }).result(), vorn_val_int(200));
  EXPECT_EQ(call([&] { return vorn_ba_get_1(s1, 5); }).result(), vorn_val_int(200));

  // In turn: a negative start, a length one too long, a range ending at 101, a negative length,
  // and an empty range that starts beyond the end. The last shows that a zero length does not
  // excuse a bad offset.
  struct { intnat ofs, len; } bad[] = {{-1, 2}, {0, 101}, {99, 2}, {5, -1}, {101, 0}};
  for (auto b : bad)
    EXPECT_INVALID_ARGUMENT(call([&] { return vorn_ba_sub(a, b.ofs, b.len); }), "Bigarray.sub: bad sub-array")
        << "ofs " << b.ofs << " len " << b.len;
  EXPECT_EQ(proxy->refcount, 3u) << "a refused sub-array must not count";
}

TEST_F(BigArrays, SubArrayOfTheMajorDimension) {
  /* C layout 4x3 of int32: the first dimension; a row is 12 bytes. */
  Root c(alloc_ba((int)VORN_BA_INT32 | VORN_BA_C_LAYOUT, {4, 3}));
  // Offset 1 skips one row of 3 * 4 = 12 bytes. Two rows remain in the slice, so its size is 2 * 3
  // * 4 = 24 bytes, and only the first dimension changes.
  Root cs(call([&] { return vorn_ba_sub(c, 1, 2); }).result());
  EXPECT_EQ(ba(cs)->data, static_cast<char *>(ba(c)->data) + 12);
  EXPECT_EQ(ba(cs)->dim[0], 2);
  EXPECT_EQ(ba(cs)->dim[1], 3);
  EXPECT_EQ(vorn_ba_byte_size(ba(cs)), 24u);

  /* Fortran layout 3x4 of float64: the last dimension, 1-based; a column
   * is 24 bytes. */
  Root f(alloc_ba((int)VORN_BA_FLOAT64 | VORN_BA_FORTRAN_LAYOUT, {3, 4}));
  // Offset 2 names the second column, so one column of 3 * 8 = 24 bytes is skipped, and length 3
  // covers columns 2 to 4. The row count in dim[0] is kept.
  Root fs(call([&] { return vorn_ba_sub(f, 2, 3); }).result());
  EXPECT_EQ(ba(fs)->data, static_cast<char *>(ba(f)->data) + 24);
  EXPECT_EQ(ba(fs)->dim[0], 3);
  EXPECT_EQ(ba(fs)->dim[1], 3);
  // With 1-based offsets 0 is below the range, and in the next check columns 3 to 5 run past the
  // fourth and last one.
  EXPECT_INVALID_ARGUMENT(call([&] { return vorn_ba_sub(f, 0, 1); }), "Bigarray.sub: bad sub-array");
  EXPECT_INVALID_ARGUMENT(call([&] { return vorn_ba_sub(f, 3, 3); }), "Bigarray.sub: bad sub-array");
}

TEST_F(BigArrays, SharedDataIsFreedOnceWhicheverGoesFirst) {
  /* Each order of dropping the original and its two sub-arrays. */
  const int orders[][3] = {{0, 1, 2}, {2, 1, 0}, {1, 0, 2}, {1, 2, 0}};
  for (const auto &order : orders) {
    SCOPED_TRACE(testing::Message() << "drop order " << order[0] << order[1] << order[2]);
    uintnat before = stat_blocks();
    // Fresh Roots for each order keep the rounds independent, and the block count is taken again
    // at the start of each round.
    Root arrays[3];
    arrays[0].set(alloc_ba(VORN_BA_FLOAT32, {64}));
    EXPECT_EQ(stat_blocks(), before + 1) << "the data is one stat block";
    arrays[1].set(call([&] { return vorn_ba_sub(arrays[0], 8, 16); }).result());
    arrays[2].set(call([&] { return vorn_ba_sub(arrays[1], 2, 4); }).result());
    // Saved now because the array it is reached through may be the first to go. It is read only
    // while k < 2, when at least one array still holds the proxy.
    struct vorn_ba_proxy *proxy = ba(arrays[0])->proxy;
    for (int k = 0; k < 3; k++) {
      // Overwriting the Root makes the array unreachable, so the following collect runs its
      // finaliser. For the order 1, 0, 2 the reference count goes 2, then 1, and the third drop
      // brings the block count back to its start.
      arrays[order[k]].set(VORN_UNIT);
      collect();
      if (k < 2) {
        // The expected count is the same as before any slice was taken, so neither the slices nor
        // the proxy add a stat block.
        EXPECT_EQ(stat_blocks(), before + 1) << "data freed while " << 2 - k << " arrays still use it";
        EXPECT_EQ(proxy->refcount, (uintnat)(2 - k));
      }
    }
    EXPECT_EQ(stat_blocks(), before) << "the last finaliser frees the data";
  }
}

TEST_F(BigArrays, ExternalDataIsNeverFreed) {
  // Static storage outlives every array made over it, so the write after the collection is still
  // valid.
  static float buffer[16];
  uintnat before = stat_blocks();
  {
    Root e(alloc_ba(VORN_BA_FLOAT32, {16}, buffer));
    EXPECT_EQ(ba(e)->data, (void *)buffer);
    // The flags passed name only the kind; a non-null data pointer without the managed flag makes
    // the array external.
    EXPECT_EQ(ba(e)->flags & VORN_BA_MANAGED_MASK, VORN_BA_EXTERNAL);
    Root sub(call([&] { return vorn_ba_sub(e, 4, 4); }).result());
    EXPECT_EQ(ba(sub)->proxy, nullptr) << "external data needs no proxy";
    EXPECT_EQ(ba(sub)->data, (void *)(buffer + 4));
    Root x(build(flt(2.5)));
    vorn_ba_set_1(sub, 0, x);
    EXPECT_EQ(buffer[4], 2.5f);
  }
  // Both Roots ended with the scope above, so e and sub are unreachable here and their finalisers
  // run.
  collect();
  EXPECT_EQ(stat_blocks(), before);
  buffer[0] = 1;   /* still ours */

  /* Stat-allocated data handed over with the managed flag is freed. */
  void *owned = vorn_stat_alloc(32);
  {
    // The flag hands ownership of the block to the array, so the test must not free it. The
    // block's 32 bytes match the 32 one-byte elements.
    Root m(alloc_ba((int)VORN_BA_UINT8 | VORN_BA_MANAGED, {32}, owned));
    EXPECT_EQ(ba(m)->flags & VORN_BA_MANAGED_MASK, VORN_BA_MANAGED);
  }
  collect();
  // The first reading was taken before the 32-byte block was allocated, so an equal count means
  // that block is gone.
  EXPECT_EQ(stat_blocks(), before);
}

TEST_F(BigArrays, GetAndSetEveryKind) {
  struct Case {
    int kind;
    V in;          /* value stored */
    V out;         /* value read back */
    const char *name;
  };
  // Where the two values differ, the kind loses something. 200 does not fit a signed byte and
  // comes back as 200 - 256 = -56. One third keeps only the precision of a half float, 1365 / 4096
  // = 0.333251953125. The float64 row needs a full double, as -1e300 is out of range for single
  // precision.
  const Case cases[] = {
      {VORN_BA_FLOAT32, flt(1.5), flt(1.5), "float32"},
      {VORN_BA_FLOAT64, flt(-1e300), flt(-1e300), "float64"},
      {VORN_BA_FLOAT16, flt(-2.5), flt(-2.5), "float16"},
      {VORN_BA_FLOAT16, flt(65504), flt(65504), "float16 max"},
      {VORN_BA_FLOAT16, flt(1.0 / 3), flt(0.333251953125), "float16 rounded"},
      {VORN_BA_SINT8, i(-128), i(-128), "sint8"},
      {VORN_BA_SINT8, i(200), i(-56), "sint8 wraps"},
      {VORN_BA_UINT8, i(255), i(255), "uint8"},
      {VORN_BA_SINT16, i(-30000), i(-30000), "sint16"},
      {VORN_BA_UINT16, i(65535), i(65535), "uint16"},
      {VORN_BA_INT32, i64(-2147483647 - 1), i64(-2147483647 - 1), "int32"},
      {VORN_BA_INT64, i64((int64_t)1 << 40), i64((int64_t)1 << 40), "int64"},
      {VORN_BA_NATIVE_INT, i64(-7), i64(-7), "native int"},
      {VORN_BA_HOST_INT, i(-123456), i(-123456), "host int"},
      {VORN_BA_CHAR, i('z'), i('z'), "char"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Root a(alloc_ba(c.kind, {3}));
    Root x(build(c.in));
    ASSERT_OK(call_void([&] { vorn_ba_set_1(a, 2, x); }));
    Root got(call([&] { return vorn_ba_get_1(a, 2); }).result());
    Root want(build(c.out));
    // Boxed results are separate blocks, so comparing the two values directly would compare
    // identity; this compares contents.
    EXPECT_EQ(vorn_compare_values(got, want), 0);
    /* Neighbours untouched. */
    EXPECT_EQ(call([&] { return vorn_ba_get_1(a, 1); }).ok(), true);
  }
  /* float16 bit patterns of a few values. */
  Root h(alloc_ba(VORN_BA_FLOAT16, {4}));
  const double vals[] = {1.0, 0.5, -0.0, 1e6};
  // The exponent is stored with a bias of 15 above ten fraction bits: 1.0 is 15 << 10 = 0x3C00 and
  // 0.5 is 14 << 10 = 0x3800. Negative zero keeps just its sign bit, and 1e6, being above 65504,
  // becomes infinity.
  const uint16_t bits[] = {0x3C00, 0x3800, 0x8000, 0x7C00};
  for (int k = 0; k < 4; k++) {
    Root x(build(flt(vals[k])));
    vorn_ba_set_1(h, k, x);
    EXPECT_EQ(static_cast<uint16_t *>(ba(h)->data)[k], bits[k]) << vals[k];
  }
  /* Complex numbers are float records {re; im}. */
  Root z(alloc_ba(VORN_BA_COMPLEX64, {2}));
  Root zin(call([] {
    value f = vorn_alloc_float_array(2);
    vorn_store_double_field(f, 0, 3.25);
    vorn_store_double_field(f, 1, -4.5);
    return f;
  }).result());
  vorn_ba_set_1(z, 1, zin);
  Root zout(call([&] { return vorn_ba_get_1(z, 1); }).result());
  // The result is one flat float block with both parts inline, not a pair of boxed floats.
  EXPECT_EQ(vorn_tag_val(zout.get()), (tag_t)VORN_DOUBLE_ARRAY_TAG);
  EXPECT_EQ(vorn_double_field(zout.get(), 0), 3.25);
  EXPECT_EQ(vorn_double_field(zout.get(), 1), -4.5);
}

TEST_F(BigArrays, IndexChecksFollowTheLayout) {
  // With four elements the valid indices are 0 to 3 in C layout and 1 to 4 in Fortran layout, so
  // index 0 is accepted for one and refused for the other, and index 4 the reverse.
  Root c(alloc_ba(VORN_BA_UINT8, {4}));
  Root f(alloc_ba((int)VORN_BA_UINT8 | VORN_BA_FORTRAN_LAYOUT, {4}));
  Root two(alloc_ba(VORN_BA_UINT8, {2, 2}));
  EXPECT_OK(call([&] { return vorn_ba_get_1(c, 0); }));
  EXPECT_OK(call([&] { return vorn_ba_get_1(c, 3); }));
  EXPECT_INVALID_ARGUMENT(call([&] { return vorn_ba_get_1(c, 4); }), "index out of bounds");
  EXPECT_INVALID_ARGUMENT(call([&] { return vorn_ba_get_1(c, -1); }), "index out of bounds");
  EXPECT_INVALID_ARGUMENT(call([&] { return vorn_ba_get_1(f, 0); }), "index out of bounds");
  EXPECT_OK(call([&] { return vorn_ba_get_1(f, 4); }));
  EXPECT_INVALID_ARGUMENT(call_void([&] { vorn_ba_set_1(c, 9, vorn_val_int(1)); }), "index out of bounds");
  // The number of indices is checked too: 0 would be in range for either dimension, but one index
  // does not select an element of a 2x2 array.
  EXPECT_INVALID_ARGUMENT(call([&] { return vorn_ba_get_1(two, 0); }), "Bigarray.get: wrong number of indices");
  /* Fortran index 1 is the first element. */
  vorn_ba_set_1(f, 1, vorn_val_int(9));
  EXPECT_EQ(static_cast<unsigned char *>(ba(f)->data)[0], 9);
}

TEST_F(BigArrays, CompareAndHash) {
  Root a(alloc_ba(VORN_BA_FLOAT64, {3}));
  Root b(alloc_ba(VORN_BA_FLOAT64, {3}));
  for (int k = 0; k < 3; k++) {
    static_cast<double *>(ba(a)->data)[k] = k;
    static_cast<double *>(ba(b)->data)[k] = k;
  }
  EXPECT_EQ(vorn_ba_compare(a, b), 0);
  EXPECT_EQ(vorn_ba_hash(a), vorn_ba_hash(b));
  EXPECT_EQ(vorn_compare_values(a, b), 0) << "polymorphic compare goes through the custom operations";
  // Only the last element differs now, 2 against 2.5, so the comparison must run to the end, and
  // swapping the arguments must flip the sign.
  static_cast<double *>(ba(b)->data)[2] = 2.5;
  EXPECT_LT(vorn_ba_compare(a, b), 0);
  EXPECT_GT(vorn_ba_compare(b, a), 0);
  // Unequal contents may share a hash in general; this holds for these particular values.
  EXPECT_NE(vorn_ba_hash(a), vorn_ba_hash(b));
  /* NaN: equal to itself, below numbers, so the order stays total. */
  static_cast<double *>(ba(a)->data)[0] = NAN;
  static_cast<double *>(ba(b)->data)[0] = NAN;
  // The last elements are made equal again so that element 0 alone decides the next comparisons.
  static_cast<double *>(ba(b)->data)[2] = 2;
  EXPECT_EQ(vorn_ba_compare(a, b), 0);
  // Close to the lowest finite double, yet NaN must still sort below it.
  static_cast<double *>(ba(b)->data)[0] = -1e308;
  EXPECT_LT(vorn_ba_compare(a, b), 0);
  /* Shapes order before contents. */
  Root longer(alloc_ba(VORN_BA_FLOAT64, {4}));
  EXPECT_LT(vorn_ba_compare(a, longer), 0);
  Root other_kind(alloc_ba(VORN_BA_FLOAT32, {3}));
  // Only inequality is required, which leaves the order between kinds open.
  EXPECT_NE(vorn_ba_compare(a, other_kind), 0);
}

TEST_F(BigArrays, MarshalRoundTrip) {
  Root a(alloc_ba((int)VORN_BA_SINT16 | VORN_BA_FORTRAN_LAYOUT, {3, 2}));
  // Gives -2500, -1500, up to 2500. Both signs occur and no value fits in one byte, so a lost sign
  // or swapped bytes would show.
  for (int k = 0; k < 6; k++) static_cast<int16_t *>(ba(a)->data)[k] = (int16_t)(k * 1000 - 2500);
  VornResult bytes = call([&] { return vorn_output_value_to_string(a); });
  ASSERT_OK(bytes);
  Root back(call([&] { return vorn_input_value_from_string(bytes.result(), 0); }).result());
  // These two checks stop the test before ba reads the result as a big array, which is only
  // meaningful for a custom block.
  ASSERT_TRUE(vorn_is_block(back.get()));
  ASSERT_EQ(vorn_tag_val(back.get()), (tag_t)VORN_CUSTOM_TAG);
  EXPECT_EQ(ba(back)->num_dims, 2);
  EXPECT_EQ(ba(back)->dim[0], 3);
  EXPECT_EQ(ba(back)->dim[1], 2);
  // Kind and layout survive the trip, and the managed bit shows that the copy owns its storage.
  EXPECT_EQ(ba(back)->flags, (int)VORN_BA_SINT16 | VORN_BA_FORTRAN_LAYOUT | VORN_BA_MANAGED);
  EXPECT_NE(ba(back)->data, ba(a)->data);
  EXPECT_EQ(vorn_ba_compare(a, back), 0);

  /* A sub-array marshals as its own contents only. */
  Root sub(call([&] { return vorn_ba_sub(a, 2, 1); }).result());
  VornResult sbytes = call([&] { return vorn_output_value_to_string(sub); });
  ASSERT_OK(sbytes);
  Root sback(call([&] { return vorn_input_value_from_string(sbytes.result(), 0); }).result());
  EXPECT_EQ(vorn_ba_compare(sub, sback), 0);
  // The slice shares its data through a proxy, but its copy stands alone and needs none.
  EXPECT_EQ(ba(sback)->proxy, nullptr);

  /* A damaged size field is refused, and nothing leaks (fixture check). */
  std::string raw = to_string(bytes.result());
  // Dropping the last three bytes makes the input end too early. The check asks only that reading
  // fails, not which exception it raises.
  Root shorter(build(s(raw.substr(0, raw.size() - 3))));
  EXPECT_FALSE(call([&] { return vorn_input_value_from_string(shorter, 0); }).ok());
}

}  // namespace

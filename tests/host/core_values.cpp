/* Polymorphic compare and hash, marshalling, UTF-8 / UTF-16 conversions. */
#include "vorn_test.h"

#include <cerrno>
#include <cmath>
#include <cstring>

using namespace vt;

namespace {

// An int kept in the data part of a custom block is what the callbacks of comparable_ops work on:
// compare and hash read it here, and the serializer writes the same int that the deserializer
// later puts back.
int payload_of(value v) { return *(int *)vorn_data_custom_val(v); }
// The sign of the difference gives the order: 1 against 2 gives -1. The payloads must lie close
// enough together for the difference to fit an int.
int compare_payload(value a, value b) { return payload_of(a) - payload_of(b); }
// Equal payloads must hash alike, since blocks that compare equal have to agree in vorn_hash_value
// too.
intnat hash_payload(value v) { return payload_of(v) * 31; }
// The two sizes reported must match the bytes written here and the size deserialize_payload
// returns. An int takes four bytes on both word sizes, so one number serves for both.
void serialize_payload(value v, uintnat *b32, uintnat *b64)
{
  vorn_serialize_int_4(payload_of(v));
  *b32 = *b64 = sizeof(int);
}
// Reads back exactly the four bytes serialize_payload wrote, sign included, and returns how many
// bytes of dst it filled.
uintnat deserialize_payload(void *dst)
{
  *(int *)dst = vorn_deserialize_sint_4();
  return sizeof(int);
}

// The identifier is written into the marshalled bytes, so the table must be registered before such
// a block is read back.
struct vorn_custom_operations comparable_ops = {
  "test.comparable", NULL, compare_payload, hash_payload, serialize_payload, deserialize_payload, NULL, NULL,
};
// With no callbacks at all, blocks of this kind cannot be compared or marshalled, and their hash
// does not depend on the payload.
struct vorn_custom_operations opaque_ops = {
  "test.opaque", NULL, NULL, NULL, NULL, NULL, NULL, NULL,
};

// The result is not rooted: the caller has to store it in a root before the next allocation, as
// CustomRoot does.
value make_custom(const struct vorn_custom_operations *ops, int payload)
{
  value v = vorn_alloc_custom(ops, sizeof(int), 0, 1);
  *(int *)vorn_data_custom_val(v) = payload;
  return v;
}

/* A root holding a custom block. */
struct CustomRoot {
  Root r;
  // The new block goes straight into r with no allocation in between, so the collector cannot miss
  // it.
  CustomRoot(const struct vorn_custom_operations *ops, int payload) { r = make_custom(ops, payload); }
};

TEST_F(VornTest, CompareOrdersValuesStructurally)
{
  // The cases fix which difference decides. A larger tag wins over smaller fields (tag 1 holding 0
  // is above tag 0 holding 9), strings are compared past a NUL byte, and NaN equals itself and
  // lies below every number tried.
  struct Case {
    V a, b;
    int expected;
  } cases[] = {
    {i(1), i(2), -1},
    {i(-5), i(-5), 0},
    {i(1000), s(""), -1},
    {s("abc"), s("abd"), -1},
    {s("ab"), s("abc"), -1},
    {s(std::string("a\0b", 3)), s(std::string("a\0a", 3)), 1},
    {flt(1.5), flt(-2.0), 1},
    {flt(NAN), flt(NAN), 0},
    {flt(NAN), flt(0.0), -1},
    {i64(-1), i64(1), -1},
    {i64((int64_t)1 << 40), i64((int64_t)1 << 40), 0},
    {tuple({i(1), s("x")}), tuple({i(1), s("y")}), -1},
    {block(1, {i(0)}), block(0, {i(9)}), 1},
    {tuple({i(1)}), tuple({i(1), i(2)}), -1},
    {list({i(1), i(2), i(3)}), list({i(1), i(2), i(3)}), 0},
    {list({i(1), i(2), i(3)}), list({i(1), i(2)}), 1},
  };
  for (const Case &c : cases) {
    // The first value must be rooted before the second is built, because building allocates and
    // may move it.
    Root a(build(c.a)), b(build(c.b));
    EXPECT_EQ(vorn_compare_values(a, b), c.expected);
    // Swapping the operands must flip the sign, so NaN against 0.0 gives -1 one way and 1 the
    // other; equal pairs stay 0.
    EXPECT_EQ(vorn_compare_values(b, a), -c.expected);
  }
}

// Cells are added at the front, so the cell made for k == 0 ends up last. The walk passes 199999
// equal cells before it meets 1 against 0, a depth at which one native call per cell could exhaust
// the stack.
TEST_F(VornTest, CompareWalksLongListsWithoutRecursion)
{
  Root a(VORN_UNIT), b(VORN_UNIT);
  // Checked mode collects as the program allocates, which would be far too slow for some 400000
  // cells. It is off only while the lists are built.
  vorn_host_set_checked(0);
  VornResult r = call([] {
    VORN_PARAM0();
    // Both unfinished lists and the current cell stay registered, since each vorn_alloc_tuple may
    // move them.
    VORN_LOCAL3(x, y, c);
    x = y = VORN_EMPTY_LIST;
    for (int k = 0; k < 200000; k++) {
      c = vorn_alloc_tuple(2);
      vorn_field(c, 0) = vorn_val_int(k == 0 ? 1 : k);
      vorn_field(c, 1) = x;
      x = c;
      c = vorn_alloc_tuple(2);
      vorn_field(c, 0) = vorn_val_int(k);
      vorn_field(c, 1) = y;
      y = c;
    }
    // A call hands back a single value, so the two lists travel in a pair and are taken apart
    // below.
    c = vorn_alloc_tuple(2);
    vorn_field(c, 0) = x;
    vorn_field(c, 1) = y;
    VORN_RETURN(c);
  });
  // Checked mode comes back before ASSERT_OK, which leaves the test at once on failure.
  vorn_host_set_checked(1);
  ASSERT_OK(r);
  a = vorn_field(r.result(), 0);
  b = vorn_field(r.result(), 1);
  EXPECT_EQ(vorn_compare_values(a, b), 1) << "the lists differ only in their last cell";
  EXPECT_EQ(vorn_compare_values(a, a), 0);
}

TEST_F(VornTest, CompareAndHashDispatchToCustomOperations)
{
  // c1 and c1b are separate blocks with the same payload, so their equality has to come from
  // compare_payload and not from their addresses.
  CustomRoot c1(&comparable_ops, 1), c1b(&comparable_ops, 1), c2(&comparable_ops, 2);
  EXPECT_EQ(vorn_compare_values(c1.r, c2.r), -1);
  EXPECT_EQ(vorn_compare_values(c2.r, c1.r), 1);
  EXPECT_EQ(vorn_compare_values(c1.r, c1b.r), 0);
  EXPECT_EQ(vorn_hash_value(c1.r), vorn_hash_value(c1b.r));
  EXPECT_NE(vorn_hash_value(c1.r), vorn_hash_value(c2.r));

  CustomRoot o1(&opaque_ops, 1), o2(&opaque_ops, 1);
  // The comparison raises, so it runs inside call, which turns the exception into a result the
  // macro can examine.
  EXPECT_INVALID_ARGUMENT(call([&] { return vorn_val_int(vorn_compare_values(o1.r, o2.r)); }),
                          "compare: abstract value");
  EXPECT_EQ(vorn_hash_value(o1.r), vorn_hash_value(o2.r)) << "no hash: the block adds nothing";
  Root inside1(VORN_UNIT), inside2(VORN_UNIT);
  // The first fields are equal, so the comparison has to go on to the custom block in the second
  // field and raise from inside the walk.
  inside1 = build(tuple({i(1), ref(o1.r)}));
  inside2 = build(tuple({i(1), ref(o2.r)}));
  EXPECT_INVALID_ARGUMENT(call([&] { return vorn_val_int(vorn_compare_values(inside1, inside2)); }),
                          "compare: abstract value");
}

// Serves only as code for closures that the tests compare or marshal; they never apply it.
value identity_fn(value env, int argc, value *argv) { return argv[0]; }

TEST_F(VornTest, HashIsStructural)
{
  // Values that compare equal must share a hash, hence the pair 0.0 and -0.0, whose bits differ.
  // The unequal pairs are fixed samples: a hash cannot promise different results for all different
  // values.
  struct Case {
    V a, b;
    bool equal;
  } cases[] = {
    {s("hello"), s("hello"), true},
    {s("hello"), s("hellp"), false},
    {tuple({i(1), s("a"), flt(2.5)}), tuple({i(1), s("a"), flt(2.5)}), true},
    {tuple({i(1), s("a")}), tuple({i(2), s("a")}), false},
    {flt(0.0), flt(-0.0), true},
    {i64(5), i64(5), true},
    {block(0, {i(1)}), block(1, {i(1)}), false},
    {list({i(1), i(2)}), list({i(1), i(2)}), true},
  };
  for (const Case &c : cases) {
    Root a(build(c.a)), b(build(c.b));
    intnat ha = vorn_hash_value(a), hb = vorn_hash_value(b);
    EXPECT_GE(ha, 0);
    if (c.equal) EXPECT_EQ(ha, hb);
    else EXPECT_NE(ha, hb);
  }
  // Both closures have the same code and environment, yet comparing them must raise instead of
  // answering 0.
  Root cl1(vorn_alloc_closure(identity_fn, 1, VORN_UNIT));
  Root cl2(vorn_alloc_closure(identity_fn, 1, VORN_UNIT));
  EXPECT_INVALID_ARGUMENT(call([&] { return vorn_val_int(vorn_compare_values(cl1, cl2)); }),
                          "compare: functional value");
}

/* ---- marshalling -------------------------------------------------- */

TEST_F(VornTest, MarshalRoundTripKeepsStructureAndSharing)
{
  // The reader looks the block up by its identifier; without this call the input would be refused
  // as unknown.
  vorn_register_custom_operations(&comparable_ops);
  CustomRoot cust(&comparable_ops, -77);
  Root shared(build(s("shared")));
  Root fa(vorn_alloc_float_array(2));
  vorn_store_double_field(fa.get(), 0, 0.5);
  vorn_store_double_field(fa.get(), 1, -1e300);
  // Eleven fields, numbered 0 to 10: the shared string stands in 5 and 6, and the final 0 only
  // holds the place for the cycle.
  Root v(build(tuple({i(-12345), s(std::string("bytes\0with nul", 14)), flt(3.25), i64(-((int64_t)1 << 50)),
                      ref(cust.r), ref(shared), ref(shared), ref(fa), block(3, {}), list({i(1), i(2)}),
                      i(0)})));
  /* A cycle: the last field points back to the tuple. */
  vorn_field(v.get(), 10) = v.get();

  Root bytes(VORN_UNIT);
  VornResult out = call([&] { return vorn_output_value_to_string(v); });
  ASSERT_OK(out);
  bytes = out.result();
  VornResult in = call([&] { return vorn_input_value_from_string(bytes, 0); });
  ASSERT_OK(in);
  // w is a bare value and not a root, so the checks that use it must not allocate on the runtime's
  // heap.
  value w = in.result();
  ASSERT_EQ(vorn_wosize_val(w), 11u);
  EXPECT_EQ(vorn_field(w, 0), vorn_val_int(-12345));
  EXPECT_EQ(to_string(vorn_field(w, 1)), std::string("bytes\0with nul", 14));
  EXPECT_EQ(vorn_double_val(vorn_field(w, 2)), 3.25);
  EXPECT_EQ(vorn_int64_val(vorn_field(w, 3)), -((int64_t)1 << 50));
  EXPECT_EQ(vorn_custom_ops_val(vorn_field(w, 4)), &comparable_ops);
  EXPECT_EQ(payload_of(vorn_field(w, 4)), -77);
  EXPECT_EQ(to_string(vorn_field(w, 5)), "shared");
  EXPECT_EQ(vorn_field(w, 5), vorn_field(w, 6)) << "sharing is kept";
  EXPECT_EQ(vorn_array_length(vorn_field(w, 7)), 2u);
  EXPECT_EQ(vorn_double_field(vorn_field(w, 7), 1), -1e300);
  // A block without fields comes back as the static atom of its tag, so comparing the pointers is
  // enough.
  EXPECT_EQ(vorn_field(w, 8), vorn_atom(3));
  EXPECT_EQ(to_vector(vorn_field(w, 9)).size(), 2u);
  EXPECT_EQ(vorn_field(w, 10), w) << "the cycle is kept";
  // With both back references cut, a walk over either value comes to an end again.
  vorn_field(v.get(), 10) = VORN_UNIT;
  vorn_field(w, 10) = VORN_UNIT;

  /* Reading at an offset inside a larger string. */
  Root small(VORN_UNIT);
  VornResult o2 = call([] { return vorn_output_value_to_string(vorn_val_int(7)); });
  ASSERT_OK(o2);
  std::string padded = "xyz" + to_string(o2.result());
  small = build(s(padded));
  // Offset 3 skips the three bytes of "xyz", so reading starts at the header of the marshalled 7.
  VornResult i2 = call([&] { return vorn_input_value_from_string(small, 3); });
  ASSERT_OK(i2);
  EXPECT_EQ(i2.result(), vorn_val_int(7));
}

TEST_F(VornTest, MarshalRefusesAbstractValuesAndBadInput)
{
  CustomRoot opaque(&opaque_ops, 1);
  Root holder(build(tuple({i(1), ref(opaque.r)})));
  // The refused block sits in the second field, so the writer has already started when it raises;
  // no partial string may come back.
  EXPECT_FAILURE(call([&] { return vorn_output_value_to_string(holder); }),
                 "output_value: abstract value (Custom)");
  Root cl(vorn_alloc_closure(identity_fn, 1, VORN_UNIT));
  EXPECT_FAILURE(call([&] { return vorn_output_value_to_string(cl); }), "output_value: functional value");

  Root good(VORN_UNIT);
  VornResult out = call([] {
    VORN_PARAM0();
    VORN_LOCAL1(t);
    t = vorn_copy_string("abcdef");
    VORN_RETURN(vorn_output_value_to_string(t));
  });
  ASSERT_OK(out);
  std::string bytes = to_string(out.result());
  // The message depends on where the input breaks: empty input, a spoilt start and two missing
  // bytes at the end are bad objects, while nine bytes, the eight of the header and one more,
  // count as truncated.
  struct Case {
    std::string input;
    const char *message;
  } cases[] = {
    {"", "input_value: bad object"},
    {"XXXX" + bytes.substr(4), "input_value: bad object"},
    {bytes.substr(0, bytes.size() - 2), "input_value: bad object"},
    {bytes.substr(0, 9), "input_value: truncated object"},
  };
  for (const Case &c : cases) {
    Root in(build(s(c.input)));
    EXPECT_FAILURE(call([&] { return vorn_input_value_from_string(in, 0); }), c.message);
  }
  /* An identifier nobody registered. */
  std::string unknown = bytes.substr(0, 8) + std::string("\x07nope\0", 6) + std::string(12, '\0');
  unknown[7] = 1;
  Root in(build(s(unknown)));
  // Twelve zero bytes follow the name "nope", so the input does not simply stop after the
  // identifier and the lookup is what fails.
  EXPECT_FAILURE(call([&] { return vorn_input_value_from_string(in, 0); }),
                 "input_value: unknown custom block identifier");
}

/* Fixed-length custom blocks whose deserializer counts its calls. */
int fixed8_deserialized = 0;
void fixed8_serialize(value v, uintnat *b32, uintnat *b64)
{
  vorn_serialize_int_8(*(int64_t *)vorn_data_custom_val(v));
  *b32 = 8;
  *b64 = 8;
}
uintnat fixed8_deserialize(void *dst)
{
  // Counted before anything is read, so even a call that failed midway would show in the tests.
  fixed8_deserialized++;
  int64_t x = vorn_deserialize_sint_8();
  // Copying through a local asks nothing of the alignment of dst.
  memcpy(dst, &x, 8);
  return 8;
}
// The lengths for the two word sizes; they must equal what fixed8_serialize reports.
const struct vorn_custom_fixed_length fixed8_length = {8, 8};
struct vorn_custom_operations fixed8_ops = {
  "test.fixed8", NULL, NULL, NULL, fixed8_serialize, fixed8_deserialize, NULL, &fixed8_length,
};

/* The marshalled bytes of v with the declared payload sizes of its first
 * custom block (identifier id) replaced. */
std::string with_declared_size(const std::string &bytes, const std::string &id, uint32_t size)
{
  // Finds the identifier with its closing NUL, steps over both, and overwrites the next two
  // four-byte words with size, highest byte first: 12 becomes 00 00 00 0C twice. Returns an empty
  // string if the identifier is absent.
  std::string out = bytes;
  size_t at = out.find(id + std::string(1, '\0'));
  if (at == std::string::npos) return "";
  at += id.size() + 1;
  for (int k = 0; k < 2; k++)
    for (int b = 0; b < 4; b++) out[at + 4 * k + b] = (char)(size >> (24 - 8 * b));
  return out;
}

TEST_F(VornTest, MarshalRefusesCustomBlocksWhoseDeclaredSizeIsNotTheirOwn)
{
  vorn_register_custom_operations(&fixed8_ops);
  VornResult f = call([] {
    // v needs no registered local, as nothing allocates between its creation and the call that
    // takes it over.
    value v = vorn_alloc_custom(&fixed8_ops, 8, 0, 1);
    *(int64_t *)vorn_data_custom_val(v) = 42;
    return vorn_output_value_to_string(v);
  });
  ASSERT_OK(f);
  std::string fixed = to_string(f.result());
  Root good(build(s(fixed)));
  fixed8_deserialized = 0;
  EXPECT_OK(call([&] { return vorn_input_value_from_string(good, 0); }));
  // Shows that the untouched bytes do reach the deserializer, so a count of 0 below means an early
  // refusal.
  EXPECT_EQ(fixed8_deserialized, 1);
  /* A payload smaller than the fixed length would be overrun by the
   * deserializer: refused before it runs. */
  for (uint32_t declared : {0u, 4u, 12u}) {
    SCOPED_TRACE(declared);
    Root bad(build(s(with_declared_size(fixed, "test.fixed8", declared))));
    fixed8_deserialized = 0;
    // 0 and 4 are below the fixed 8 and 12 is above it: only the exact length is accepted.
    EXPECT_FAILURE(call([&] { return vorn_input_value_from_string(bad, 0); }), "input_value: bad custom block");
    EXPECT_EQ(fixed8_deserialized, 0);
  }
  /* A big array whose declared record is smaller than its dimensions need:
   * refused before its data is allocated (an injected failure of that
   * allocation is not reached). */
  VornResult b = call([] {
    intnat dim[1] = {4};
    return vorn_output_value_to_string(vorn_ba_alloc(VORN_BA_UINT8, 1, NULL, dim));
  });
  ASSERT_OK(b);
  std::string ba = to_string(b.result());
  for (uint32_t declared : {0u, (uint32_t)sizeof(struct vorn_ba_array)}) {
    SCOPED_TRACE(declared);
    Root bad(build(s(with_declared_size(ba, "_bigarray", declared))));
    vorn_stat_fail_nth(1);
    VornResult r = call([&] { return vorn_input_value_from_string(bad, 0); });
    // The injected failure is switched off before the result is checked, so that it cannot hit a
    // later allocation.
    vorn_stat_fail_nth(0);
    EXPECT_FAILURE(r, "input_value: bad custom block");
  }
}

/* A small deterministic generator of random value descriptions. */
struct Rng {
  // The state must not start at 0: shifts and exclusive ors would keep it there for good.
  uint32_t x;
  uint32_t next() {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
  }
  // Gives 0 to n - 1. n must be positive, as the remainder by 0 is undefined.
  int below(int n) { return (int)(next() % (uint32_t)n); }
};

V random_value(Rng &r, int depth)
{
  // At depth 0 only the leaf kinds 0 to 4 can be drawn, which ends the recursion; above it 5 makes
  // a list and 6 or 7 a block.
  int kind = r.below(depth > 0 ? 8 : 5);
  switch (kind) {
  // The shift leaves a signed 30-bit number, which fits a tagged integer even on a 32-bit word.
  case 0: return i((intnat)(int32_t)r.next() >> 2);
  case 1: {
    std::string str;
    int n = r.below(20);
    for (int k = 0; k < n; k++) str.push_back((char)r.below(256));
    return s(str);
  }
  case 2: return flt((double)(int32_t)r.next() / 7.0);
  // next returns an unsigned 32-bit number, so the low half widens with zeros and cannot overwrite
  // the high half with sign bits.
  case 3: return i64(((int64_t)r.next() << 32) | r.next());
  case 4: return i(r.below(3));
  case 5: {
    std::vector<V> items;
    int n = r.below(5);
    for (int k = 0; k < n; k++) items.push_back(random_value(r, depth - 1));
    return list(items);
  }
  default: {
    std::vector<V> fields;
    // At least one field, so a block drawn here never turns into an atom.
    int n = 1 + r.below(4);
    for (int k = 0; k < n; k++) fields.push_back(random_value(r, depth - 1));
    return block((tag_t)r.below(4), fields);
  }
  }
}

TEST_F(VornTest, MarshalRoundTripOfRandomValuesComparesEqual)
{
  // The fixed seed repeats the same draws on each run, so a reported round can be reproduced.
  Rng rng{12345};
  for (int round = 0; round < 60; round++) {
    Root v(build(random_value(rng, 4)));
    Root bytes(VORN_UNIT);
    VornResult out = call([&] { return vorn_output_value_to_string(v); });
    ASSERT_OK(out);
    bytes = out.result();
    VornResult in = call([&] { return vorn_input_value_from_string(bytes, 0); });
    ASSERT_OK(in);
    EXPECT_EQ(vorn_compare_values(v, in.result()), 0) << "round " << round;
    // The copy must also hash like the original, or a table keyed by such values would lose them
    // after a round trip.
    EXPECT_EQ(vorn_hash_value(v), vorn_hash_value(in.result())) << "round " << round;
  }
}

TEST_F(VornTest, MarshalInputSurvivesCorruptedBytes)
{
  Rng rng{777};
  Root v(build(tuple({list({s("abc"), i(5), flt(1.0)}), i64(9), block(2, {s("x"), i(-1)})})));
  VornResult out = call([&] { return vorn_output_value_to_string(v); });
  ASSERT_OK(out);
  std::string good = to_string(out.result());
  int accepted = 0, refused = 0;
  for (int round = 0; round < 300; round++) {
    std::string bad = good;
    int edits = 1 + rng.below(3);
    for (int k = 0; k < edits; k++) {
      int what = rng.below(3);
      // Positions start at 8, so the header stays whole and the damage falls on the data behind
      // it.
      size_t at = 8 + (size_t)rng.below((int)bad.size() - 8);
      if (what == 0) bad[at] = (char)rng.below(256);
      else if (what == 1) bad.erase(at, 1 + rng.below(3));
      else bad.insert(at, 1, (char)rng.below(256));
      // Keeps the argument of below positive for the next edit: erasing two bytes from ten would
      // leave eight, and below(0) would divide by zero.
      if (bad.size() <= 9) break;
    }
    Root in(build(s(bad)));
    VornResult r = call([&] { return vorn_input_value_from_string(in, 0); });
    // Either outcome is fine, since an edit may write the byte that was there or give another
    // valid value. What matters is that a refusal is a Failure and not a crash.
    if (r.ok()) {
      accepted++;
    } else {
      refused++;
      EXPECT_EQ(r.exn_name(), "Failure") << r.describe();
    }
  }
  EXPECT_GT(refused, 0);
  EXPECT_EQ(accepted + refused, 300);
}

/* ---- UTF-8 / UTF-16 ----------------------------------------------- */

TEST_F(VornTest, Utf8AndWideConversionsHandleNonAsciiText)
{
  struct Case {
    const char *utf8;
    std::wstring wide;
  } cases[] = {
    {"", L""},
    {"plain", L"plain"},
    {"h\xc3\xa9llo w\xc3\xb6rld", L"h\u00e9llo w\u00f6rld"},
    {"\xe2\x9c\x93 \xe6\x97\xa5\xe6\x9c\xac", L"\u2713 \u65e5\u672c"},
    {"clef \xf0\x9d\x84\x9e!", L"clef \U0001D11E!"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.utf8);
    // The caller owns the converted string and releases it with vorn_stat_free at the end of the
    // round.
    wchar_t *w = vorn_stat_strdup_to_utf16(c.utf8);
    EXPECT_EQ(std::wstring(w), c.wide);
    // Length -1 means the text ends at its NUL, and a null buffer of size 0 asks only for the
    // space needed. The clef line takes 8 units with the terminator on 32-bit wchar_t, and 9 where
    // the clef needs a pair.
    int units = vorn_win32_multi_byte_to_wide_char(c.utf8, -1, NULL, 0);
    EXPECT_EQ(units, (int)c.wide.size() + 1) << "the count includes the terminator";
    Root back(vorn_copy_string_of_utf16(w));
    EXPECT_EQ(to_string(back), c.utf8);
    int bytes = vorn_win32_wide_char_to_multi_byte(w, -1, NULL, 0);
    // Counted in bytes this time: the clef alone takes four, so that line gives 11.
    EXPECT_EQ(bytes, (int)strlen(c.utf8) + 1);
    vorn_stat_free(w);
#ifdef _WIN32
    /* The same answers as the system's own conversion. */
    wchar_t sys[64];
    int n = MultiByteToWideChar(CP_UTF8, 0, c.utf8, -1, sys, 64);
    EXPECT_EQ(n, units);
    EXPECT_EQ(std::wstring(sys), c.wide);
#endif
  }
  if (sizeof(wchar_t) == 2) {
    EXPECT_EQ(std::wstring(L"\U0001D11E").size(), 2u) << "a surrogate pair on 16-bit wchar_t";
  }
}

TEST_F(VornTest, WideConversionsFollowTheWin32Contract)
{
  wchar_t out[8];
  EXPECT_EQ(vorn_win32_multi_byte_to_wide_char("abc", 3, out, 8), 3) << "no terminator without -1";
  // Six letters and the terminator need 7 units and only 4 are there; the answer is 0, not a
  // shortened count.
  EXPECT_EQ(vorn_win32_multi_byte_to_wide_char("abcdef", -1, out, 4), 0) << "too small";
  char bytes[8];
  EXPECT_EQ(vorn_win32_wide_char_to_multi_byte(L"\u00e9\u00e9\u00e9", -1, bytes, 4), 0) << "too small";
  // Each letter takes two bytes, and an explicit length of 3 adds no terminator, hence 6.
  EXPECT_EQ(vorn_win32_wide_char_to_multi_byte(L"\u00e9\u00e9\u00e9", 3, bytes, 8), 6);
  /* An empty input (length 0, not -1) is refused as invalid, as the system
   * refuses it: 0 with the error set, never a stale one. */
#ifdef _WIN32
  SetLastError(ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(vorn_win32_multi_byte_to_wide_char("abc", 0, out, 8), 0);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
  // The error is set to something else before each call, so the value read afterwards must come
  // from that call.
  SetLastError(ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(vorn_win32_wide_char_to_multi_byte(L"abc", 0, bytes, 8), 0);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
  SetLastError(ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "abc", 0, out, 8), 0);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER) << "the system's own answer";
#else
  errno = 0;
  EXPECT_EQ(vorn_win32_multi_byte_to_wide_char("abc", 0, out, 8), 0);
  EXPECT_EQ(errno, EINVAL);
  // Cleared again, or the EINVAL of the previous call would satisfy the check.
  errno = 0;
  EXPECT_EQ(vorn_win32_wide_char_to_multi_byte(L"abc", 0, bytes, 8), 0);
  EXPECT_EQ(errno, EINVAL);
#endif
  /* Malformed input becomes U+FFFD. */
  struct Bad {
    // The number of replacements is part of the contract: a cut-off sequence and an encoded
    // surrogate of three bytes give one each, an overlong pair gives two. The literals are split
    // after \xff because a following b would be read as another hex digit.
    const char *utf8;
    std::wstring wide;
  } bad[] = {
    {"a\xff" "b", L"a\ufffd" "b"},
    {"\xc3", L"\ufffd"},
    {"\xed\xa0\x80", L"\ufffd"},         /* an encoded surrogate */
    {"\xc0\xaf", L"\ufffd\ufffd"},       /* an overlong form */
  };
  for (const Bad &c : bad) {
    wchar_t *w = vorn_stat_strdup_to_utf16(c.utf8);
    EXPECT_EQ(std::wstring(w), c.wide) << c.utf8;
    vorn_stat_free(w);
  }
  // Only where wchar_t has 16 bits is 0xD800 half of a pair; here the x after it cannot complete
  // it, and must itself survive.
  if (sizeof(wchar_t) == 2) {
    wchar_t lone[] = {(wchar_t)0xD800, L'x', 0};
    Root s(vorn_copy_string_of_utf16(lone));
    EXPECT_EQ(to_string(s), "\xef\xbf\xbdx") << "a lone surrogate becomes U+FFFD";
  }
}

}  // namespace

/* The checked mode catches primitives that break the frame rules: each
 * trap is shown with a faulty primitive (which must be stopped) and the
 * correct version of the same primitive (which must pass). */
#include "vorn_test.h"

#include <cerrno>
#include <cstring>

using namespace vt;

namespace {

#ifdef _WIN32
const char *const kStalePointer = "stale pointer";
const char *const kClosedHeap = "heap access inside a blocking section";
#else
const char *const kStalePointer = "SEGV";   /* AddressSanitizer's report */
const char *const kClosedHeap = "SEGV";
#endif

/* ---- (a) an unregistered value kept across an allocation ---------- */

/* Faulty: `s` is not registered, the second allocation moves it. */
value concat_unregistered(value unused)
{
  value s = vorn_copy_string("left");
  value t = vorn_copy_string("right");
  return vorn_val_int(vorn_string_length(s) + vorn_string_length(t));
}

value concat_registered(value unused)
{
  VORN_PARAM1(unused);
  VORN_LOCAL2(s, t);
  s = vorn_copy_string("left");
  t = vorn_copy_string("right");
  VORN_RETURN(vorn_val_int(vorn_string_length(s) + vorn_string_length(t)));
}

/* Faulty: the argument is used after an allocation without a frame. */
value pair_with_unregistered_arg(value arg)
{
  value cell = vorn_alloc_tuple(2);
  vorn_field(cell, 0) = vorn_val_int(vorn_string_length(arg));
  vorn_field(cell, 1) = arg;
  return cell;
}

value pair_with_registered_arg(value arg)
{
  VORN_PARAM1(arg);
  VORN_LOCAL1(cell);
  cell = vorn_alloc_tuple(2);
  vorn_field(cell, 0) = vorn_val_int(vorn_string_length(arg));
  vorn_field(cell, 1) = arg;
  VORN_RETURN(cell);
}

TEST_F(VornTest, CheckedModeCollectsAtEveryAllocation)
{
  ASSERT_TRUE(vorn_host_checked());
  uintnat before = vorn_gc_count();
  Root a(build(tuple({i(1), s("x")})));
  uintnat after = vorn_gc_count();
  EXPECT_GE(after - before, 2u) << "one collection per allocated block (string, tuple)";
}

TEST_F(VornTest, UnregisteredValueKeptAcrossAllocationFaults)
{
  EXPECT_DEATH(concat_unregistered(VORN_UNIT), kStalePointer);
  Root arg(build(s("payload")));
  EXPECT_DEATH(pair_with_unregistered_arg(arg), kStalePointer);
}

TEST_F(VornTest, RegisteredValuesSurviveTheCollectionAtEveryAllocation)
{
  VornResult r = call([] { return concat_registered(VORN_UNIT); });
  ASSERT_OK(r);
  EXPECT_EQ(to_int(r.result()), 9);
  Root arg(build(s("payload")));
  VornResult p = call([&] { return pair_with_registered_arg(arg); });
  ASSERT_OK(p);
  EXPECT_EQ(to_int(vorn_field(p.result(), 0)), 7);
  EXPECT_EQ(to_string(vorn_field(p.result(), 1)), "payload");
}

/* ---- (b) touching the host inside a blocking section -------------- */

value alloc_inside_section(value unused)
{
  vorn_enter_blocking_section();
  value v = vorn_alloc(2, 0);
  vorn_leave_blocking_section();
  return v;
}

value raise_inside_section(value unused)
{
  vorn_enter_blocking_section();
  vorn_failwith("too early");
}

value read_root_inside_section(value unused)
{
  vorn_enter_blocking_section();
  const value *p = vorn_named_value("Unix.Unix_error");
  vorn_leave_blocking_section();
  return p ? *p : VORN_UNIT;
}

value read_string_inside_section(value s)
{
  VORN_PARAM1(s);
  vorn_enter_blocking_section();
  mlsize_t n = vorn_string_length(s);
  vorn_leave_blocking_section();
  VORN_RETURN(vorn_val_int(n));
}

/* Correct: the section only waits; host work happens outside it. */
value alloc_after_section(value unused)
{
  vorn_enter_blocking_section();
  int waited = 1;
  vorn_leave_blocking_section();
  value v = vorn_alloc(2, 0);
  vorn_field(v, 0) = vorn_val_int(waited);
  return v;
}

struct SectionCase {
  const char *what;
  value (*faulty)(value);
  const char *message;
};

const SectionCase kSectionCases[] = {
  {"allocation", alloc_inside_section, "vorn_alloc called inside a blocking section"},
  {"raise", raise_inside_section, "vorn_failwith called inside a blocking section"},
  {"root read", read_root_inside_section, "vorn_named_value called inside a blocking section"},
  {"value read", read_string_inside_section, "vorn_string_length called inside a blocking section"},
};

TEST_F(VornTest, HostCallsInsideABlockingSectionStopTheProcess)
{
  Root arg(build(s("abc")));
  for (const SectionCase &c : kSectionCases) {
    SCOPED_TRACE(c.what);
    EXPECT_DEATH(c.faulty(arg), c.message);
  }
}

/* Faulty: channel and big-array calls read host values, so they are the
 * host's too. */
value flush_inside_section(value chan)
{
  vorn_enter_blocking_section();
  vorn_ml_flush(chan);
  vorn_leave_blocking_section();
  return VORN_UNIT;
}

value close_inside_section(value chan)
{
  vorn_enter_blocking_section();
  vorn_ml_close_channel(chan);
  vorn_leave_blocking_section();
  return VORN_UNIT;
}

value descriptor_inside_section(value chan)
{
  vorn_enter_blocking_section();
  value fd = vorn_ml_channel_descriptor(chan);
  vorn_leave_blocking_section();
  return fd;
}

value ba_get_inside_section(value ba)
{
  vorn_enter_blocking_section();
  value x = vorn_ba_get_1(ba, 0);
  vorn_leave_blocking_section();
  return x;
}

value ba_set_inside_section(value ba)
{
  vorn_enter_blocking_section();
  vorn_ba_set_1(ba, 0, vorn_val_int(7));
  vorn_leave_blocking_section();
  return VORN_UNIT;
}

TEST_F(VornTest, ChannelAndBigArrayCallsInsideABlockingSectionStopTheProcess)
{
  /* An output channel on the standard output: nothing is ever written. */
  Root chan(vorn_ml_open_descriptor_out(vorn_val_int(1)));
  intnat dim[1] = {4};
  Root ba(vorn_ba_alloc(VORN_BA_UINT8, 1, NULL, dim));
  const struct {
    const char *what;
    value (*faulty)(value);
    const Root *arg;
    const char *message;
  } cases[] = {
    {"flush", flush_inside_section, &chan, "vorn_ml_flush called inside a blocking section"},
    {"close", close_inside_section, &chan, "vorn_ml_close_channel called inside a blocking section"},
    {"descriptor", descriptor_inside_section, &chan, "vorn_ml_channel_descriptor called inside a blocking section"},
    {"big-array read", ba_get_inside_section, &ba, "vorn_ba_get_1 called inside a blocking section"},
    {"big-array write", ba_set_inside_section, &ba, "vorn_ba_set_1 called inside a blocking section"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_DEATH(c.faulty(*c.arg), c.message);
  }
  EXPECT_EQ(vorn_int_val(vorn_ba_get_1(ba, 0)), 0) << "the faulty write happened in the dying child only";
}

TEST_F(VornTest, HostCallsAfterTheBlockingSectionPass)
{
  VornResult r = call([] { return alloc_after_section(VORN_UNIT); });
  ASSERT_OK(r);
  EXPECT_EQ(to_int(vorn_field(r.result(), 0)), 1);
  EXPECT_EQ(vorn_get_domain_state()->in_blocking_section, 0);
}

TEST_F(VornTest, NestedOrUnbalancedSectionsStopTheProcess)
{
  EXPECT_DEATH({
    vorn_enter_blocking_section();
    vorn_enter_blocking_section();
  }, "vorn_enter_blocking_section called inside a blocking section");
  EXPECT_DEATH(vorn_leave_blocking_section(), "vorn_leave_blocking_section called outside a blocking section");
}

/* ---- (c) a pointer into a host string kept across a section ------- */

/* Faulty: p points into the heap; leaving the section moves the string. */
value copy_through_stale_pointer(value s)
{
  VORN_PARAM1(s);
  const char *p = vorn_string_val(s);
  vorn_enter_blocking_section();
  vorn_leave_blocking_section();
  char buf[64];
  size_t n = strlen(p);
  memcpy(buf, p, n < 63 ? n : 63);
  buf[n < 63 ? n : 63] = 0;
  VORN_RETURN(vorn_copy_string(buf));
}

/* Correct: the bytes are copied into a local buffer before the section. */
value copy_through_local_buffer(value s)
{
  VORN_PARAM1(s);
  char buf[64];
  mlsize_t n = vorn_string_length(s);
  if (n > 63) n = 63;
  memcpy(buf, vorn_string_val(s), n);
  buf[n] = 0;
  vorn_enter_blocking_section();
  vorn_leave_blocking_section();
  VORN_RETURN(vorn_copy_string(buf));
}

/* Faulty: the section itself writes into the host buffer (another thread
 * may move it meanwhile); entering the section moves every block, so the
 * pointer is stale at once. */
value fill_host_buffer_inside_section(value buf)
{
  VORN_PARAM1(buf);
  char *p = (char *)vorn_bytes_val(buf);
  vorn_enter_blocking_section();
  memcpy(p, "data", 4);
  vorn_leave_blocking_section();
  VORN_RETURN(VORN_UNIT);
}

/* Faulty: the argument is registered, so the collection on entry updates
 * it; but reading its bytes inside the section races with any thread that
 * runs host code meanwhile.  The heap is closed while no thread holds the
 * lock, so the read faults. */
value peek_registered_string_inside_section(value s)
{
  VORN_PARAM1(s);
  vorn_enter_blocking_section();
  volatile char first = vorn_string_val(s)[0];
  vorn_leave_blocking_section();
  VORN_RETURN(vorn_val_int(first));
}

/* Correct: the section fills a local buffer, copied out afterwards. */
value fill_local_buffer_inside_section(value buf)
{
  VORN_PARAM1(buf);
  char local[4];
  vorn_enter_blocking_section();
  memcpy(local, "data", 4);
  vorn_leave_blocking_section();
  memcpy(vorn_bytes_val(buf), local, 4);
  VORN_RETURN(VORN_UNIT);
}

TEST_F(VornTest, PointerIntoHostStringKeptAcrossSectionFaults)
{
  Root arg(build(s("a path")));
  EXPECT_DEATH(copy_through_stale_pointer(arg), kStalePointer);
  Root buf(build(s("....")));
  EXPECT_DEATH(fill_host_buffer_inside_section(buf), kStalePointer);
  EXPECT_DEATH(peek_registered_string_inside_section(buf), kClosedHeap);
  VornResult filled = call([&] { return fill_local_buffer_inside_section(buf); });
  ASSERT_OK(filled);
  EXPECT_EQ(to_string(buf), "data");
  VornResult r = call([&] { return copy_through_local_buffer(arg); });
  ASSERT_OK(r);
  EXPECT_EQ(to_string(r.result()), "a path");
}

TEST_F(VornTest, EnteringAndLeavingASectionCollectAndKeepErrno)
{
  uintnat before = vorn_gc_count();
  errno = EDOM;
#ifdef _WIN32
  SetLastError(ERROR_FILE_NOT_FOUND);
#endif
  vorn_enter_blocking_section();
  EXPECT_EQ(errno, EDOM);
#ifdef _WIN32
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
#endif
  EXPECT_EQ(vorn_gc_count(), before + 1) << "entering collects";
  errno = ERANGE;
#ifdef _WIN32
  SetLastError(ERROR_ACCESS_DENIED);
#endif
  vorn_leave_blocking_section();
  EXPECT_EQ(errno, ERANGE);
#ifdef _WIN32
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
#endif
  EXPECT_EQ(vorn_gc_count(), before + 2) << "leaving collects";
}

/* ---- (d) stat memory accounting ----------------------------------- */

char *leaked_copy = nullptr;

/* Faulty: the temporary copy is not freed on the failure path. */
value check_name_leaky(value name)
{
  char *copy = vorn_stat_strdup(vorn_string_val(name));
  if (strlen(copy) > 4) {
    leaked_copy = copy;   /* kept only so that the test can clean up */
    vorn_failwith("name too long");
  }
  vorn_stat_free(copy);
  return VORN_UNIT;
}

value check_name(value name)
{
  char *copy = vorn_stat_strdup(vorn_string_val(name));
  if (strlen(copy) > 4) {
    vorn_stat_free(copy);
    vorn_failwith("name too long");
  }
  vorn_stat_free(copy);
  return VORN_UNIT;
}

TEST_F(VornTest, StatAccountingCatchesATemporaryLeakedOnAFailurePath)
{
  Root name(build(s("toolong")));
  struct Case {
    value (*prim)(value);
    uintnat leaked_blocks;
  } cases[] = {{check_name_leaky, 1}, {check_name, 0}};
  for (const Case &c : cases) {
    uintnat b0, y0, b1, y1;
    vorn_stat_usage(&b0, &y0);
    VornResult r = call([&] { return c.prim(name); });
    vorn_stat_usage(&b1, &y1);
    EXPECT_FAILURE(r, "name too long");
    EXPECT_EQ(b1 - b0, c.leaked_blocks);
    EXPECT_EQ(y1 - y0, c.leaked_blocks * 8) << "bytes of the copy of \"toolong\"";
  }
  vorn_stat_free(leaked_copy);
  leaked_copy = nullptr;
  Root ok(build(s("ok")));
  EXPECT_OK(call([&] { return check_name(ok); }));
}

TEST_F(VornTest, StatUsageCountsBlocksAndBytes)
{
  uintnat b0, y0, b, y;
  vorn_stat_usage(&b0, &y0);
  void *p = vorn_stat_alloc(100);
  char *q = vorn_stat_strconcat(3, "ab", "", "cde");
  vorn_stat_usage(&b, &y);
  EXPECT_EQ(b - b0, 2u);
  EXPECT_EQ(y - y0, 106u);
  EXPECT_STREQ(q, "abcde");
  p = vorn_stat_resize_noexc(p, 40);
  ASSERT_NE(p, nullptr);
  vorn_stat_usage(&b, &y);
  EXPECT_EQ(y - y0, 46u);
  errno = EINTR;
  vorn_stat_free(p);
  EXPECT_EQ(errno, EINTR) << "freeing keeps errno";
  vorn_stat_free(q);
  void *z = vorn_stat_calloc_noexc(4, 8);
  ASSERT_NE(z, nullptr);
  for (int k = 0; k < 32; k++) EXPECT_EQ(((unsigned char *)z)[k], 0);
  vorn_stat_free(z);
  vorn_stat_usage(&b, &y);
  EXPECT_EQ(b, b0);
  EXPECT_EQ(y, y0);
}

/* ---- (e) fault injection ------------------------------------------ */

/* A primitive with a _noexc path: reports its own failure. */
value dup_noexc(value s)
{
  char *copy = (char *)vorn_stat_alloc_noexc(vorn_string_length(s) + 1);
  if (copy == NULL) vorn_failwith("dup: no memory");
  memcpy(copy, vorn_string_val(s), vorn_string_length(s) + 1);
  value r = vorn_copy_string(copy);
  vorn_stat_free(copy);
  return r;
}

/* A primitive using the raising forms: two copies, the second may fail. */
value two_copies(value s)
{
  char *a = vorn_stat_strdup(vorn_string_val(s));
  wchar_t *w = (wchar_t *)vorn_stat_alloc_noexc(16);
  if (w == NULL) {
    vorn_stat_free(a);
    vorn_raise_out_of_memory();
  }
  vorn_stat_free(w);
  vorn_stat_free(a);
  return VORN_UNIT;
}

TEST_F(VornTest, FaultInjectionReachesNoexcAndRaisingPaths)
{
  Root str(build(s("text")));
  vorn_stat_fail_nth(1);
  EXPECT_FAILURE(call([&] { return dup_noexc(str); }), "dup: no memory");
  EXPECT_OK(call([&] { return dup_noexc(str); })) << "injection fails one allocation only";

  vorn_stat_fail_nth(1);
  EXPECT_RAISED(call([] { return (value)vorn_stat_alloc(10); }), "Out_of_memory");
  vorn_stat_fail_nth(1);
  EXPECT_RAISED(call([&] { return (value)vorn_stat_strdup_to_utf16("abc"); }), "Out_of_memory");

  /* The second allocation of the primitive fails: its first copy is
   * freed on the way out (the fixture checks the accounting). */
  vorn_stat_fail_nth(2);
  EXPECT_RAISED(call([&] { return two_copies(str); }), "Out_of_memory");
  vorn_stat_fail_nth(0);
  EXPECT_OK(call([&] { return two_copies(str); }));

  vorn_stat_fail_nth(3);
  void *p1 = vorn_stat_alloc_noexc(1);
  void *p2 = vorn_stat_calloc_noexc(1, 1);
  void *p3 = vorn_stat_resize_noexc(p2, 8);
  void *p4 = vorn_stat_alloc_noexc(1);
  EXPECT_NE(p1, nullptr);
  EXPECT_NE(p2, nullptr);
  EXPECT_EQ(p3, nullptr) << "the third allocation fails";
  EXPECT_NE(p4, nullptr);
  vorn_stat_free(p1);
  vorn_stat_free(p2);
  vorn_stat_free(p4);
}

}  // namespace

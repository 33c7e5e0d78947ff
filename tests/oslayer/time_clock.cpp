/* Clocks and calendar: the wall clock against the system's, the exact
 * conversions (the product by 1e-7, the quotient by 10000000.0), gmtime's
 * truncation toward zero, localtime against the C runtime, mktime's
 * normalisation and its ERANGE, times, and the durations sleep accepts. */
#include "proc_util.h"

#include <cmath>
#include <ctime>
#include <limits>

using namespace osp;

namespace {

/* x * y and x / y rounded once to a double (the tree is built for SSE2
 * arithmetic). */
double product(double x, double y) { return x * y; }
double quotient(double x, double y) { return x / y; }
double exact_double(uint64_t v) { return (double)v; }

// In 100 ns FILETIME ticks: what is left after subtracting it counts from the start of 1970.
const uint64_t epoch_offset = 116444736000000000ULL;

uint64_t now_filetime()
{
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  // The high half is widened before the shift, since shifting a 32-bit DWORD by 32 is undefined.
  return ((uint64_t)ft.dwHighDateTime << 32) | ft.dwLowDateTime;
}

/* The fields of a broken-down time record. */
struct Tm {
  // Conventions of struct tm: mon counts from 0, year from 1900, wday from Sunday as 0. 2000-02-29
  // has mon 1, year 100 and yday 59 (31 + 28).
  intnat sec, min, hour, mday, mon, year, wday, yday;
  bool isdst;
};

::testing::AssertionResult is_tm(value v, const Tm &want)
{
  // The shape is checked first, so that the field reads below stay inside the block.
  if (!vorn_is_block(v) || vorn_tag_val(v) != 0 || vorn_wosize_val(v) != VORN_TM_NFIELDS)
    return ::testing::AssertionFailure() << "not a nine-field record";
  intnat f[8];
  for (int k = 0; k < 8; k++) f[k] = vorn_int_val(vorn_field(v, k));
  // The flag is compared as a boolean value of the runtime, not converted to an integer like the
  // eight fields before it.
  value dst = vorn_field(v, VORN_TM_ISDST);
  intnat w[8] = {want.sec, want.min, want.hour, want.mday, want.mon, want.year, want.wday, want.yday};
  bool same = dst == vorn_val_bool(want.isdst);
  for (int k = 0; k < 8; k++) same = same && f[k] == w[k];
  if (same) return ::testing::AssertionSuccess();
  auto fmt = [](const intnat *x, bool d) {
    std::string s;
    for (int k = 0; k < 8; k++) s += std::to_string(x[k]) + " ";
    return s + (d ? "dst" : "nodst");
  };
  return ::testing::AssertionFailure() << "got " << fmt(f, dst == VORN_TRUE) << ", expected " << fmt(w, want.isdst);
}

Tm tm_of(const struct tm &t)
{
  return Tm{t.tm_sec, t.tm_min, t.tm_hour, t.tm_mday, t.tm_mon, t.tm_year, t.tm_wday, t.tm_yday, t.tm_isdst != 0};
}

class TimeClock : public VornTest {
 protected:
  VornResult on_float(value (*prim)(value), double t)
  {
    // The boxed float stays in a Root because the primitive may allocate while it still needs its
    // argument.
    Root f(build(flt(t)));
    return call([&] { return prim(f); });
  }
};

TEST_F(TimeClock, WallClockFollowsTheSystem)
{
  for (int round = 0; round < 3; round++) {
    // The readings are nested in time, so before <= boxed <= unboxed <= after must hold as long as
    // the clock is not set back during a round.
    __time64_t before = _time64(nullptr);
    VornResult t = call([&] { return vorn_unix_time(VORN_UNIT); });
    double tu = vorn_unix_time_unboxed(VORN_UNIT);
    __time64_t after = _time64(nullptr);
    ASSERT_OK(t);
    ASSERT_EQ(vorn_tag_val(t.result()), (tag_t)VORN_DOUBLE_TAG);
    double tv = vorn_double_val(t.result());
    EXPECT_EQ(tv, std::floor(tv)) << "whole seconds";
    EXPECT_GE(tv, (double)before);
    EXPECT_LE(tu, (double)after);
    EXPECT_LE(tv, tu);

    // The bounds go through the same rounded conversion as the expected result. Rounding is
    // monotonic, so an earlier tick count never gives a larger double and the comparisons need no
    // tolerance.
    double lo = product(exact_double(now_filetime() - epoch_offset), 1e-7);
    VornResult g = call([&] { return vorn_unix_gettimeofday(VORN_UNIT); });
    double gu = vorn_unix_gettimeofday_unboxed(VORN_UNIT);
    double hi = product(exact_double(now_filetime() - epoch_offset), 1e-7);
    ASSERT_OK(g);
    double gv = vorn_double_val(g.result());
    EXPECT_GE(gv, lo);
    EXPECT_LE(gv, gu);
    EXPECT_LE(gu, hi);
    // tv has lost up to a second of fraction, and gv is read slightly later; 2.0 leaves room for
    // both.
    EXPECT_LT(std::fabs(gv - tv), 2.0);
  }
}

/* A system clock that reads a chosen FILETIME. */
uint64_t fake_now;
void WINAPI fake_system_time(LPFILETIME ft)
{
  // Splits the count into the halves that now_filetime joins; the cast keeps the low 32 bits.
  ft->dwLowDateTime = (DWORD)fake_now;
  ft->dwHighDateTime = (DWORD)(fake_now >> 32);
}

TEST_F(TimeClock, GettimeofdayMultipliesByTenToTheMinusSeven)
{
  ImportPatch hook(L"kernel32.dll", "GetSystemTimeAsFileTime", (void *)fake_system_time);
  // Without the hook the primitive would read the real clock and the exact comparisons below would
  // mean nothing.
  ASSERT_TRUE(hook.active());
  /* Counts for which the product by 1e-7 and the quotient by 1e7 differ
   * tell the two apart; a whole second and zero are exact either way. */
  std::vector<uint64_t> counts = {0, 10000000, 16000000000000000ULL};
  int differing = 0;
  // Tries every seventh count until three tell the two formulas apart. The upper bound ends the
  // search after some 14000 candidates, and the assertion after the loop reports a shortfall.
  for (uint64_t k = 17000000000000001ULL; differing < 3 && k < 17000000000100000ULL; k += 7)
    if (product(exact_double(k), 1e-7) != quotient(exact_double(k), 1e7)) {
      counts.push_back(k);
      differing++;
    }
  ASSERT_EQ(differing, 3);
  for (uint64_t c : counts) {
    SCOPED_TRACE(c);
    // The primitive has to take the offset off again: c = 10000000 reads as one second after the
    // epoch and must give 1.0.
    fake_now = epoch_offset + c;
    double want = product(exact_double(c), 1e-7);
    EXPECT_EQ(vorn_unix_gettimeofday_unboxed(VORN_UNIT), want);
    VornResult g = call([&] { return vorn_unix_gettimeofday(VORN_UNIT); });
    ASSERT_OK(g);
    EXPECT_EQ(vorn_double_val(g.result()), want);
  }
}

TEST_F(TimeClock, GmtimeTruncatesTowardZero)
{
  struct Case {
    double t;
    Tm want;
  } cases[] = {
      {-0.5, {0, 0, 0, 1, 0, 70, 4, 0, false}},           /* not 1969-12-31 23:59:59 */
      {0.999, {0, 0, 0, 1, 0, 70, 4, 0, false}},
      {31536000.9, {0, 0, 0, 1, 0, 71, 5, 0, false}},     /* 1971-01-01 */
      {951825599.5, {59, 59, 11, 29, 1, 100, 2, 59, false}},  /* 2000-02-29 11:59:59 */
      {4102444800.0, {0, 0, 0, 1, 0, 200, 5, 0, false}},  /* 2100-01-01 */
  };
  // Each fraction is dropped before the fields are computed: 951825599.5 becomes 951825599, still
  // 11:59:59 and not noon.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.t);
    VornResult r = on_float(vorn_unix_gmtime, c.t);
    ASSERT_OK(r);
    EXPECT_TRUE(is_tm(r.result(), c.want));
  }
  /* What the C runtime rejects (1e12 s is past the year 3000, its limit),
   * and what has no count of seconds. */
  __time64_t beyond = 1000000000000LL;
  // Confirms that the runtime itself refuses this second, which is the ground for expecting EINVAL
  // from both primitives.
  ASSERT_EQ(_gmtime64(&beyond), nullptr);
  ASSERT_EQ(_localtime64(&beyond), nullptr);
  // 1e20 and -1e20 lie outside the signed 64-bit range of about 9.2e18, and NaN and infinity have
  // no integer value, so a plain cast of these would be undefined.
  for (double t : {1e12, 1e20, -1e20, std::numeric_limits<double>::quiet_NaN(),
                   std::numeric_limits<double>::infinity()}) {
    SCOPED_TRACE(t);
    EXPECT_UNIX_ERROR(on_float(vorn_unix_gmtime, t), uerr(UE_EINVAL), "gmtime", std::string(""));
    EXPECT_UNIX_ERROR(on_float(vorn_unix_localtime, t), uerr(UE_EINVAL), "localtime", std::string(""));
  }
  /* -1.5 truncates to -1: as the C runtime treats that second. */
  __time64_t minus_one = -1;
  // Whether seconds before the epoch are accepted is left to the runtime: the test asks it first
  // and then holds the primitive to the same answer.
  bool rejected = _gmtime64(&minus_one) == nullptr;
  VornResult m = on_float(vorn_unix_gmtime, -1.5);
  if (rejected) {
    EXPECT_UNIX_ERROR(m, uerr(UE_EINVAL), "gmtime", std::string(""));
  } else {
    ASSERT_OK(m);
    // One second before the epoch: Wednesday 1969-12-31 23:59:59, with yday 364 as the last day of
    // a 365-day year.
    EXPECT_TRUE(is_tm(m.result(), {59, 59, 23, 31, 11, 69, 3, 364, false}));
  }
}

TEST_F(TimeClock, LocaltimeIsTheRuntimesLocalTime)
{
  for (double t : {0.0, 86399.7, 1000000000.0, 1625097600.25, 4102444800.0}) {
    SCOPED_TRACE(t);
    // The cast truncates, so 86399.7 is compared with the local time of second 86399.
    __time64_t c = (__time64_t)t;
    struct tm *raw = _localtime64(&c);
    ASSERT_NE(raw, nullptr);
    // Copied before the primitive runs, because _localtime64 returns a buffer that later time
    // calls on this thread may overwrite.
    Tm want = tm_of(*raw);
    VornResult r = on_float(vorn_unix_localtime, t);
    ASSERT_OK(r);
    EXPECT_TRUE(is_tm(r.result(), want));
  }
}

TEST_F(TimeClock, MktimeNormalisesWhateverFieldsSixToEightHeld)
{
  /* Month 13 of 2020 is February 2021: a Monday, day 31 of the year. */
  struct {
    intnat wday, yday;
    bool isdst;
  } junk[] = {{0, 0, false}, {6, 300, true}, {-5, 1000, true}};
  for (const auto &j : junk) {
    SCOPED_TRACE(j.yday);
    // Only the last three fields vary between rounds. The expected result is the same each time,
    // so any influence of wday, yday or isdst shows up as a mismatch.
    Root arg(build(record({i(30), i(15), i(12), i(1), i(13), i(120), i(j.wday), i(j.yday), b(j.isdst)})));
    VornResult r = call([&] { return vorn_unix_mktime(arg); });
    ASSERT_OK(r);
    value pair = r.result();
    ASSERT_EQ(vorn_wosize_val(pair), 2u);
    struct tm raw = {};
    raw.tm_sec = 30;
    raw.tm_min = 15;
    raw.tm_hour = 12;
    raw.tm_mday = 1;
    raw.tm_mon = 13;
    raw.tm_year = 120;
    // -1 lets the runtime decide whether daylight saving applies, so the record's isdst, true in
    // two of the rounds, must have no effect.
    raw.tm_isdst = -1;
    // _mktime64 also normalises raw in place, which is why raw.tm_isdst can serve as the expected
    // flag further down.
    __time64_t want = _mktime64(&raw);
    ASSERT_NE(want, (__time64_t)-1);
    value f = vorn_field(pair, 0);
    ASSERT_EQ(vorn_tag_val(f), (tag_t)VORN_DOUBLE_TAG);
    EXPECT_EQ(vorn_double_val(f), (double)want);
    // Month 13 carries into the year: 120 becomes 121 and the month becomes 1.
    EXPECT_TRUE(is_tm(vorn_field(pair, 1), {30, 15, 12, 1, 1, 121, 1, 31, raw.tm_isdst != 0}));
  }
}

TEST_F(TimeClock, MktimeBeforeTheEpochIsErange)
{
  /* The local time of the epoch, one second earlier. */
  __time64_t zero = 0;
  // Starting from the local form of second 0 makes the test independent of the machine's time
  // zone.
  struct tm *l = _localtime64(&zero);
  ASSERT_NE(l, nullptr);
  struct tm e = *l;
  // With tm_sec 0 this passes -1 seconds, which normalisation must borrow from the minute, giving
  // one second before the epoch.
  Root before(build(record({i(e.tm_sec - 1), i(e.tm_min), i(e.tm_hour), i(e.tm_mday), i(e.tm_mon), i(e.tm_year),
                            i(0), i(0), b(false)})));
  EXPECT_UNIX_ERROR(call([&] { return vorn_unix_mktime(before); }), uerr(UE_ERANGE), "mktime", std::string(""));
  // Year -1800 counted from 1900 is the year 100.
  Root ancient(build(record({i(0), i(0), i(0), i(1), i(0), i(-1800), i(0), i(0), b(false)})));
  EXPECT_UNIX_ERROR(call([&] { return vorn_unix_mktime(ancient); }), uerr(UE_ERANGE), "mktime", std::string(""));
  /* The epoch itself is a time. */
  Root at(build(record({i(e.tm_sec), i(e.tm_min), i(e.tm_hour), i(e.tm_mday), i(e.tm_mon), i(e.tm_year), i(0), i(0),
                        b(false)})));
  VornResult r = call([&] { return vorn_unix_mktime(at); });
  ASSERT_OK(r);
  // Zero is a valid result and must not be mistaken for a failure.
  EXPECT_EQ(vorn_double_val(vorn_field(r.result(), 0)), 0.0);
}

/* Process times as the system reports them, or its failure. */
uint64_t fake_user, fake_kernel;
// Zero makes the fake succeed; any other code is set as the last error and the call fails.
DWORD fake_times_error;
BOOL WINAPI fake_process_times(HANDLE, LPFILETIME c, LPFILETIME e, LPFILETIME k, LPFILETIME u)
{
  if (fake_times_error != 0) {
    SetLastError(fake_times_error);
    return FALSE;
  }
  c->dwLowDateTime = c->dwHighDateTime = 0;
  e->dwLowDateTime = e->dwHighDateTime = 0;
  k->dwLowDateTime = (DWORD)fake_kernel;
  k->dwHighDateTime = (DWORD)(fake_kernel >> 32);
  u->dwLowDateTime = (DWORD)fake_user;
  u->dwHighDateTime = (DWORD)(fake_user >> 32);
  return TRUE;
}

TEST_F(TimeClock, TimesOfTheProcessAndNoneOfChildren)
{
  // Runs before the hook is installed, so these are the real process times; only their sign can be
  // checked.
  VornResult real = call([&] { return vorn_unix_times(VORN_UNIT); });
  ASSERT_OK(real);
  value v = real.result();
  ASSERT_EQ(vorn_tag_val(v), (tag_t)VORN_DOUBLE_ARRAY_TAG);
  // The size is in words, not elements: four doubles of VORN_DOUBLE_WOSIZE words each.
  ASSERT_EQ(vorn_wosize_val(v), 4 * VORN_DOUBLE_WOSIZE);
  EXPECT_GE(vorn_double_field(v, 0), 0.0);
  EXPECT_GE(vorn_double_field(v, 1), 0.0);
  EXPECT_EQ(vorn_double_field(v, 2), 0.0);
  EXPECT_EQ(vorn_double_field(v, 3), 0.0);

  ImportPatch hook(L"kernel32.dll", "GetProcessTimes", (void *)fake_process_times);
  ASSERT_TRUE(hook.active());
  fake_times_error = 0;
  /* Counts whose quotient by 10000000.0 is not the product by 1e-7. */
  std::vector<uint64_t> counts;
  // These counts are about 12.3 seconds of ticks and far below 2^53, so they convert exactly and
  // only the division or multiplication can round.
  for (uint64_t k = 123456789; counts.size() < 2 && k < 123456789 + 1000000; k++)
    if (quotient(exact_double(k), 10000000.0) != product(exact_double(k), 1e-7)) counts.push_back(k);
  ASSERT_EQ(counts.size(), 2u);
  // User and kernel get different counts, so swapped fields would be noticed.
  fake_user = counts[0];
  fake_kernel = counts[1];
  VornResult r = call([&] { return vorn_unix_times(VORN_UNIT); });
  ASSERT_OK(r);
  EXPECT_EQ(vorn_double_field(r.result(), 0), quotient(exact_double(fake_user), 10000000.0));
  EXPECT_EQ(vorn_double_field(r.result(), 1), quotient(exact_double(fake_kernel), 10000000.0));
  EXPECT_EQ(vorn_double_field(r.result(), 2), 0.0);
  EXPECT_EQ(vorn_double_field(r.result(), 3), 0.0);

  fake_times_error = ERROR_ACCESS_DENIED;
  EXPECT_UNIX_ERROR(call([&] { return vorn_unix_times(VORN_UNIT); }), mapped(ERROR_ACCESS_DENIED), "times",
                    std::string(""));
  // The fake's state is global, so the failure is switched off again.
  fake_times_error = 0;
}

/* Sleep, recorded instead of waited. */
std::vector<DWORD> sleeps;
// Returns at once, so even the three-day case costs no time.
void WINAPI recording_sleep(DWORD ms) { sleeps.push_back(ms); }

TEST_F(TimeClock, SleepDurationsAsMilliseconds)
{
  ImportPatch hook(L"kernel32.dll", "Sleep", (void *)recording_sleep);
  ASSERT_TRUE(hook.active());
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // ms counts only where sleeps is true. The upper limit is sharp: 4294967.2949 s truncates to
  // 4294967294 ms, the largest finite wait, while 4294967.295 s would give 4294967295, which is
  // INFINITE to Sleep.
  struct Case {
    double sec;
    bool sleeps;
    DWORD ms;
  } cases[] = {
      {0.0005, true, 0},               /* truncated */
      {0.0, true, 0},
      {0.57, true, 570},               /* the double product is 570 exactly */
      {1.005, true, 1004},             /* ... and here just below 1005 */
      {1.5, true, 1500},
      {259200.0, true, 259200000},     /* three days: long, yet honoured */
      {4294967.2949, true, 4294967294u},
      /* A negative duration has passed already: no wait. */
      {-0.0, true, 0},
      {-1.0, true, 0},
      {-1e300, true, 0},
      {-inf, true, 0},
      /* No finite Sleep is that long: refused, not cut or made endless. */
      {4294967.295, false, 0},
      {1e10, false, 0},
      {inf, false, 0},
      {nan, false, 0},
  };
  BlockingCounter counter;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.sec);
    sleeps.clear();
    // Discards what was counted earlier, so that sections covers this case alone.
    counter.take();
    Root f(build(flt(c.sec)));
    VornResult r = call([&] { return vorn_unix_sleep(f); });
    int sections = counter.take();
    if (c.sleeps) {
      EXPECT_OK(r);
      // Zero and negative durations too must reach Sleep exactly once, inside one blocking
      // section.
      ASSERT_EQ(sleeps.size(), 1u);
      EXPECT_EQ(sleeps[0], c.ms);
      EXPECT_EQ(sections, 1);
    } else {
      EXPECT_UNIX_ERROR(r, uerr(UE_EINVAL), "sleep", std::string(""));
      EXPECT_TRUE(sleeps.empty());
      // A refused duration must raise before any blocking section is entered.
      EXPECT_EQ(sections, 0);
    }
  }
}

TEST_F(TimeClock, SleepWaits)
{
  // No hook here: the real Sleep has to wait about 50 ms.
  Root f(build(flt(0.05)));
  LARGE_INTEGER freq, t0, t1;
  QueryPerformanceFrequency(&freq);
  QueryPerformanceCounter(&t0);
  ASSERT_OK(call([&] { return vorn_unix_sleep(f); }));
  QueryPerformanceCounter(&t1);
  double elapsed = (double)(t1.QuadPart - t0.QuadPart) / (double)freq.QuadPart;
  /* Timer ticks may end a wait a little early; the bound is generous. */
  EXPECT_GE(elapsed, 0.03);
  EXPECT_LT(elapsed, 20.0);
}

}  // namespace

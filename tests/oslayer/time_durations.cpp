/* Durations and times at every point where a float becomes a count: the
 * milliseconds of sleep, of select's waits and of the socket time-outs,
 * select's timeval for Winsock, the 100 ns units of utimes and the whole
 * seconds given to gmtime and localtime.  Each count is the product
 * rounded once to a double, then truncated: 0.3 s is 300 ms, where a
 * product kept in the x87 unit's wider precision (299.99999...) would
 * truncate to 299.  Every count is seen where it reaches the system,
 * through oslayer.dll's imports. */
#include "select_util.h"
#include "sockets.h"
#include "files.h"
#include "procenv.h"

#include <cstring>
#include <ctime>
#include <limits>

using namespace sel;

namespace {

/* A duration in seconds and the counts it becomes. */
struct Duration {
  double sec;
  DWORD ms;            /* sec * 1000, truncated */
  long tv_sec;         /* the integral part */
  long tv_usec;        /* the fractional part * 1000000, truncated */
  int64_t units;       /* sec * 10000000, truncated (100 ns units) */
  double back;         /* ms / 1000: the socket time-out read back */
};

/* Products that are whole in double arithmetic although the decimal
 * fraction's double is a little below the decimal, and, as controls,
 * products that are below the whole count in double arithmetic too. */
const Duration durations[] = {
  {0.3, 300, 0, 300000, 3000000, 0.3},
  {0.7, 700, 0, 700000, 7000000, 0.7},
  {1.1, 1100, 1, 100000, 11000000, 1.1},         /* 1.1 is above: exact either way */
  {2.3, 2300, 2, 299999, 23000000, 2.3},         /* its fraction 0.29999999999999982 */
  {0.57, 570, 0, 570000, 5699999, 0.57},         /* 5699999.9999999991 in double */
  {1.7, 1700, 1, 700000, 17000000, 1.7},
  {12.7, 12700, 12, 699999, 127000000, 12.7},
  {1.005, 1004, 1, 4999, 10049999, 1.004},       /* below in double too */
  {0.0005, 0, 0, 500, 5000, 0.0},
};

/* Calls from the test's own thread are recorded; workers of the pool go
 * through untouched. */
DWORD test_thread;
bool from_test() { return GetCurrentThreadId() == test_thread; }

std::vector<DWORD> sleeps;
void WINAPI recording_sleep(DWORD ms)
{
  if (from_test()) sleeps.push_back(ms);
  else Sleep(ms);
}

/* Time limits of the waits for the first of several objects; such a wait
 * is made at once. */
std::vector<DWORD> first_of_waits;
DWORD WINAPI recording_wait(DWORD n, const HANDLE *h, BOOL all, DWORD ms)
{
  if (from_test() && !all) {
    first_of_waits.push_back(ms);
    ms = 0;
  }
  return WaitForMultipleObjects(n, h, all, ms);
}

/* Time limits given to Winsock's select ({-1, -1}: none); the select is
 * made with a zero limit. */
std::vector<timeval> select_limits;
int WSAAPI recording_select(int n, fd_set *r, fd_set *w, fd_set *e, const timeval *tv)
{
  select_limits.push_back(tv ? *tv : timeval{-1, -1});
  timeval zero = {0, 0};
  return select(n, r, w, e, &zero);
}

/* Socket time-outs as Winsock is given them: option, milliseconds. */
std::vector<std::pair<int, int>> timeouts_set;
int WSAAPI recording_setsockopt(SOCKET s, int level, int opt, const char *buf, int len)
{
  if (level == SOL_SOCKET && (opt == SO_RCVTIMEO || opt == SO_SNDTIMEO) && len == 4) {
    int v;
    memcpy(&v, buf, 4);
    timeouts_set.push_back({opt, v});
  }
  return setsockopt(s, level, opt, buf, len);
}

int64_t count_of(const FILETIME *ft)
{
  return ft ? (int64_t)(((uint64_t)ft->dwHighDateTime << 32) | ft->dwLowDateTime) : -1;
}

/* File times as SetFileTime is given them: access, modification. */
std::vector<std::pair<int64_t, int64_t>> file_times;
BOOL WINAPI recording_set_file_time(HANDLE h, const FILETIME *c, const FILETIME *a, const FILETIME *m)
{
  file_times.push_back({count_of(a), count_of(m)});
  return SetFileTime(h, c, a, m);
}

/* Seconds given to the C runtime's calendar conversions. */
std::vector<__time64_t> calendar_args;
struct tm *__cdecl recording_gmtime(const __time64_t *t)
{
  calendar_args.push_back(*t);
  return _gmtime64(t);
}
struct tm *__cdecl recording_localtime(const __time64_t *t)
{
  calendar_args.push_back(*t);
  return _localtime64(t);
}

const int64_t EPOCH = 116444736000000000LL;

class TimeDurations : public SelectTest {
 protected:
  void SetUp() override
  {
    SelectTest::SetUp();
    test_thread = GetCurrentThreadId();
    sleeps.clear();
    first_of_waits.clear();
    select_limits.clear();
    timeouts_set.clear();
    file_times.clear();
    calendar_args.clear();
  }

  /* select on the lists with each duration: nothing is ready, and the
   * counts the patched import recorded in seen are the milliseconds. */
  void expect_milliseconds(const Root &r, const Root &w, const Root &e, std::vector<DWORD> &seen)
  {
    for (const Duration &d : durations) {
      SCOPED_TRACE(d.sec);
      seen.clear();
      VornResult res = select_on(r, w, e, d.sec);
      ASSERT_OK(res);
      for (int k = 0; k < 3; k++) EXPECT_EQ(vorn_field(res.result(), k), VORN_EMPTY_LIST);
      EXPECT_EQ(seen, std::vector<DWORD>{d.ms});
    }
  }
};

TEST_F(TimeDurations, SleepInMilliseconds)
{
  ImportPatch hook(L"kernel32.dll", "Sleep", (void *)recording_sleep);
  ASSERT_TRUE(hook.active());
  for (const Duration &d : durations) {
    SCOPED_TRACE(d.sec);
    sleeps.clear();
    Root f(build(flt(d.sec)));
    ASSERT_OK(call([&] { return vorn_unix_sleep(f); }));
    EXPECT_EQ(sleeps, std::vector<DWORD>{d.ms});
  }
}

TEST_F(TimeDurations, SelectOnNothingSleepsInMilliseconds)
{
  ImportPatch hook(L"kernel32.dll", "Sleep", (void *)recording_sleep);
  ASSERT_TRUE(hook.active());
  Root empty(VORN_EMPTY_LIST);
  expect_milliseconds(empty, empty, empty, sleeps);
}

/* A disk file watched for exceptional conditions only: no job, so the
 * general path sleeps for the whole time-out. */
TEST_F(TimeDurations, SelectWithoutJobsSleepsInMilliseconds)
{
  write_file("f", "data");
  RawHandle fh(open_file(wpath(L"f")));
  ASSERT_TRUE(fh.valid());
  Root df(vorn_win32_alloc_handle(fh.get()));
  Root el(fd_list({&df}));
  Root empty(VORN_EMPTY_LIST);
  ImportPatch hook(L"kernel32.dll", "Sleep", (void *)recording_sleep);
  ASSERT_TRUE(hook.active());
  expect_milliseconds(empty, empty, el, sleeps);
}

/* An empty pipe: one pipe job, whose end is waited for with the
 * time-out in milliseconds. */
TEST_F(TimeDurations, SelectWaitsForItsJobsInMilliseconds)
{
  Pipe p;
  ASSERT_TRUE(p.ok());
  Root dp(vorn_win32_alloc_handle(p.rd.get()));
  Root rl(fd_list({&dp}));
  Root empty(VORN_EMPTY_LIST);
  ImportPatch hook(L"kernel32.dll", "WaitForMultipleObjects", (void *)recording_wait);
  ASSERT_TRUE(hook.active());
  expect_milliseconds(rl, empty, empty, first_of_waits);
}

/* Sockets only: Winsock's select gets the integral seconds and the
 * fraction in microseconds. */
TEST_F(TimeDurations, SelectOnSocketsGivesWinsockSecondsAndMicroseconds)
{
  RawSocket s(bound_udp(nullptr));
  ASSERT_NE(s.get(), INVALID_SOCKET);
  Root ds(vorn_win32_alloc_socket(s.get()));
  Root rl(fd_list({&ds}));
  Root empty(VORN_EMPTY_LIST);
  ImportPatch hook(L"ws2_32.dll", "select", (void *)recording_select);
  ASSERT_TRUE(hook.active());
  for (const Duration &d : durations) {
    SCOPED_TRACE(d.sec);
    select_limits.clear();
    ASSERT_OK(select_on(rl, empty, empty, d.sec));
    ASSERT_EQ(select_limits.size(), 1u);
    EXPECT_EQ(select_limits[0].tv_sec, d.tv_sec);
    EXPECT_EQ(select_limits[0].tv_usec, d.tv_usec);
  }
  EXPECT_EQ(idle_workers(), 0);
}

TEST_F(TimeDurations, SocketTimeoutsInMilliseconds)
{
  RawSocket s(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  ASSERT_NE(s.get(), INVALID_SOCKET);
  Root ds(vorn_win32_alloc_socket(s.get()));
  ImportPatch hook(L"ws2_32.dll", "setsockopt", (void *)recording_setsockopt);
  ASSERT_TRUE(hook.active());
  /* Positions of SO_RCVTIMEO and SO_SNDTIMEO among the time-out options. */
  const std::pair<int, int> options[] = {{0, SO_RCVTIMEO}, {1, SO_SNDTIMEO}};
  for (const Duration &d : durations) {
    for (auto [index, option] : options) {
      SCOPED_TRACE(testing::Message() << d.sec << " s, option " << option);
      timeouts_set.clear();
      Root f(build(flt(d.sec)));
      ASSERT_OK(call([&] {
        return vorn_unix_setsockopt(vorn_val_int(TYPE_TIMEVAL), ds, vorn_val_int(index), f);
      }));
      EXPECT_EQ(timeouts_set, (std::vector<std::pair<int, int>>{{option, (int)d.ms}}));
      VornResult back = call([&] {
        return vorn_unix_getsockopt(vorn_val_int(TYPE_TIMEVAL), ds, vorn_val_int(index));
      });
      ASSERT_OK(back);
      EXPECT_EQ(vorn_double_val(back.result()), d.back);
    }
  }
}

TEST_F(TimeDurations, UtimesInHundredNanosecondUnits)
{
  Root p(build(s(write_file("f", "x"))));
  ImportPatch hook(L"kernel32.dll", "SetFileTime", (void *)recording_set_file_time);
  ASSERT_TRUE(hook.active());
  for (const Duration &d : durations) {
    SCOPED_TRACE(d.sec);
    file_times.clear();
    /* Access after the epoch, modification as long before it (truncated
     * toward zero too). */
    Root at(build(flt(d.sec)));
    Root mt(build(flt(-d.sec)));
    ASSERT_OK(call([&] { return vorn_unix_utimes(p, at, mt); }));
    ASSERT_EQ(file_times.size(), 1u);
    EXPECT_EQ(file_times[0].first, EPOCH + d.units);
    EXPECT_EQ(file_times[0].second, EPOCH - d.units);
  }
}

TEST_F(TimeDurations, CalendarConversionsTakeWholeSeconds)
{
  ImportPatch gm(L"msvcrt.dll", "_gmtime64", (void *)recording_gmtime);
  ImportPatch local(L"msvcrt.dll", "_localtime64", (void *)recording_localtime);
  ASSERT_TRUE(gm.active() && local.active());
  for (const Duration &d : durations) {
    SCOPED_TRACE(d.sec);
    calendar_args.clear();
    Root f(build(flt(d.sec)));
    ASSERT_OK(call([&] { return vorn_unix_gmtime(f); }));
    ASSERT_OK(call([&] { return vorn_unix_localtime(f); }));
    EXPECT_EQ(calendar_args, (std::vector<__time64_t>{d.tv_sec, d.tv_sec}));
  }
}

/* Times with no count of their unit are refused before the system sees
 * them; the extremes that have one pass. */
TEST_F(TimeDurations, TimesWithoutACountAreRefused)
{
  RawSocket sk(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  ASSERT_NE(sk.get(), INVALID_SOCKET);
  Root ds(vorn_win32_alloc_socket(sk.get()));
  Root p(build(s(write_file("f", "x"))));
  ImportPatch so(L"ws2_32.dll", "setsockopt", (void *)recording_setsockopt);
  ImportPatch ft(L"kernel32.dll", "SetFileTime", (void *)recording_set_file_time);
  ASSERT_TRUE(so.active() && ft.active());
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();

  /* Socket time-outs: milliseconds in a signed 32-bit number. */
  for (double t : {nan, inf, -inf, 2147483.648, -2147483.649, 1e10}) {
    SCOPED_TRACE(t);
    timeouts_set.clear();
    Root f(build(flt(t)));
    EXPECT_UNIX_ERROR(call([&] { return vorn_unix_setsockopt(vorn_val_int(TYPE_TIMEVAL), ds, vorn_val_int(0), f); }),
                      uerr(UE_EINVAL), "setsockopt_float", std::string(""));
    EXPECT_TRUE(timeouts_set.empty());
  }
  for (auto [t, ms] : {std::pair<double, int>{2147483.647, 2147483647}, {-2147483.648, -2147483647 - 1}}) {
    SCOPED_TRACE(t);
    timeouts_set.clear();
    Root f(build(flt(t)));
    EXPECT_OK(call([&] { return vorn_unix_setsockopt(vorn_val_int(TYPE_TIMEVAL), ds, vorn_val_int(0), f); }));
    EXPECT_EQ(timeouts_set, (std::vector<std::pair<int, int>>{{SO_RCVTIMEO, ms}}));
  }

  /* utimes: a count of 100 ns units in 64 bits (times before 1601 are
   * SetFileTime's to refuse), either time alone refused. */
  for (double t : {nan, inf, -inf, -1e12, 1e12}) {
    for (bool access : {true, false}) {
      SCOPED_TRACE(testing::Message() << t << (access ? " access" : " modification"));
      file_times.clear();
      Root bad(build(flt(t)));
      Root good(build(flt(1.0)));
      EXPECT_UNIX_ERROR(call([&] { return vorn_unix_utimes(p, access ? bad : good, access ? good : bad); }),
                        uerr(UE_EINVAL), "utimes", path("f"));
      EXPECT_TRUE(file_times.empty());
    }
  }
  file_times.clear();
  Root first(build(flt(-11644473599.0)));     /* 1601-01-01 00:00:01 */
  Root last(build(flt(8.9e11)));
  ASSERT_OK(call([&] { return vorn_unix_utimes(p, first, last); }));
  ASSERT_EQ(file_times.size(), 1u);
  EXPECT_EQ(file_times[0].first, 10000000);
  EXPECT_EQ(file_times[0].second, EPOCH + 8900000000000000000LL);
}

}  // namespace

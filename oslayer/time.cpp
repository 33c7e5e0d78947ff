/* Clocks and calendar: the wall clock in whole seconds and with its
 * sub-second part, broken-down UTC and local time, the normalisation of
 * mktime, the processor times of the process, and a sleep. */
#include "unixsupport.h"
#include "procenv.h"

#include <math.h>
#include <stdint.h>
#include <time.h>

/* 100-nanosecond intervals between 1601-01-01 and 1970-01-01 (UTC). */
#define FILETIME_EPOCH_OFFSET 116444736000000000ULL

/* Sleep takes 2^32 - 1 milliseconds for "for ever": every count of
 * milliseconds below it is a finite wait. */
#define SLEEP_MS_LIMIT 4294967295.0

static uint64_t filetime_value(const FILETIME *ft)
{
  return ((uint64_t)ft->dwHighDateTime << 32) | ft->dwLowDateTime;
}

/* Each conversion is one operation rounded to a double (the tree is built
 * for SSE2 arithmetic, see unixsupport.h): a product by 1e-7, not a
 * quotient by 10^7, for the wall clock; a quotient for process times. */
static double seconds_of_filetime_since_epoch(uint64_t t)
{
  return (double)(t - FILETIME_EPOCH_OFFSET) * 1e-7;
}

static double seconds_of_duration(uint64_t t)
{
  return (double)t / 10000000.0;
}

VORN_OSLAYER_API double vorn_unix_time_unboxed(value unit)
{
  (void)unit;
  return (double)_time64(NULL);
}

VORN_OSLAYER_API value vorn_unix_time(value unit)
{
  return vorn_copy_double(vorn_unix_time_unboxed(unit));
}

VORN_OSLAYER_API double vorn_unix_gettimeofday_unboxed(value unit)
{
  (void)unit;
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  return seconds_of_filetime_since_epoch(filetime_value(&ft));
}

VORN_OSLAYER_API value vorn_unix_gettimeofday(value unit)
{
  return vorn_copy_double(vorn_unix_gettimeofday_unboxed(unit));
}

/* The broken-down time record of tm (fields in the order of struct tm). */
static value alloc_tm(const struct tm *tm)
{
  value res = vorn_alloc_small(VORN_TM_NFIELDS, 0);
  vorn_field(res, VORN_TM_SEC) = vorn_val_int(tm->tm_sec);
  vorn_field(res, VORN_TM_MIN) = vorn_val_int(tm->tm_min);
  vorn_field(res, VORN_TM_HOUR) = vorn_val_int(tm->tm_hour);
  vorn_field(res, VORN_TM_MDAY) = vorn_val_int(tm->tm_mday);
  vorn_field(res, VORN_TM_MON) = vorn_val_int(tm->tm_mon);
  vorn_field(res, VORN_TM_YEAR) = vorn_val_int(tm->tm_year);
  vorn_field(res, VORN_TM_WDAY) = vorn_val_int(tm->tm_wday);
  vorn_field(res, VORN_TM_YDAY) = vorn_val_int(tm->tm_yday);
  vorn_field(res, VORN_TM_ISDST) = vorn_val_bool(tm->tm_isdst != 0);
  return res;
}

/* Seconds as the C runtime's 64-bit count, truncated toward zero; false
 * when the float has no such count (not a number, or far outside the
 * range, which the C runtime would reject anyway). */
static int time64_of_seconds(double t, __time64_t *out)
{
  if (!(t > -9.2e18 && t < 9.2e18))
    return 0;
  *out = (__time64_t)t;
  return 1;
}

/* Broken-down time of t, UTC or local; the C runtime's record is copied
 * out before anything else runs. */
static value broken_down(value t, int local, const char *name)
{
  __time64_t clock;
  struct tm tm;
  const struct tm *p = NULL;
  if (time64_of_seconds(vorn_double_val(t), &clock))
    p = local ? _localtime64(&clock) : _gmtime64(&clock);
  if (p == NULL)
    vorn_unix_error(EINVAL, name, 0);
  tm = *p;
  return alloc_tm(&tm);
}

VORN_OSLAYER_API value vorn_unix_gmtime(value t)
{
  return broken_down(t, 0, "gmtime");
}

VORN_OSLAYER_API value vorn_unix_localtime(value t)
{
  return broken_down(t, 1, "localtime");
}

VORN_OSLAYER_API value vorn_unix_mktime(value t)
{
  VORN_PARAM1(t);
  VORN_LOCAL3(tmval, clkval, res);
  struct tm tm;
  tm.tm_sec = (int)vorn_int_val(vorn_field(t, VORN_TM_SEC));
  tm.tm_min = (int)vorn_int_val(vorn_field(t, VORN_TM_MIN));
  tm.tm_hour = (int)vorn_int_val(vorn_field(t, VORN_TM_HOUR));
  tm.tm_mday = (int)vorn_int_val(vorn_field(t, VORN_TM_MDAY));
  tm.tm_mon = (int)vorn_int_val(vorn_field(t, VORN_TM_MON));
  tm.tm_year = (int)vorn_int_val(vorn_field(t, VORN_TM_YEAR));
  tm.tm_wday = (int)vorn_int_val(vorn_field(t, VORN_TM_WDAY));
  tm.tm_yday = (int)vorn_int_val(vorn_field(t, VORN_TM_YDAY));
  /* The argument's daylight-saving flag is not trusted: the C runtime
   * decides. */
  tm.tm_isdst = -1;
  __time64_t clock = _mktime64(&tm);
  if (clock == (__time64_t)-1)
    vorn_unix_error(ERANGE, "mktime", 0);
  tmval = alloc_tm(&tm);
  clkval = vorn_copy_double((double)clock);
  res = vorn_alloc_small(2, 0);
  vorn_field(res, 0) = clkval;
  vorn_field(res, 1) = tmval;
  VORN_RETURN(res);
}

VORN_OSLAYER_API value vorn_unix_times(value unit)
{
  (void)unit;
  FILETIME creation, exit, kernel, user;
  if (!GetProcessTimes(GetCurrentProcess(), &creation, &exit, &kernel, &user)) {
    vorn_win32_maperr(GetLastError());
    vorn_uerror("times", 0);
  }
  double utime = seconds_of_duration(filetime_value(&user));
  double stime = seconds_of_duration(filetime_value(&kernel));
  value res = vorn_alloc_small(4 * VORN_DOUBLE_WOSIZE, VORN_DOUBLE_ARRAY_TAG);
  vorn_store_double_field(res, 0, utime);
  vorn_store_double_field(res, 1, stime);
  /* Times of terminated children are not kept by the system. */
  vorn_store_double_field(res, 2, 0.0);
  vorn_store_double_field(res, 3, 0.0);
  return res;
}

VORN_OSLAYER_API value vorn_unix_sleep(value sec)
{
  double ms = vorn_double_val(sec) * 1000.0;
  /* Only durations that fit a finite Sleep are honoured: not a number and
   * too long ones are refused rather than turned into some other wait.  A
   * negative duration has already elapsed: no wait beyond the yield of
   * Sleep(0). */
  if (isnan(ms) || ms >= SLEEP_MS_LIMIT)
    vorn_unix_error(EINVAL, "sleep", 0);
  DWORD n = ms > 0.0 ? (DWORD)ms : 0;
  vorn_enter_blocking_section();
  Sleep(n);
  vorn_leave_blocking_section();
  return VORN_UNIT;
}

/* Changing a file: its length (truncate, ftruncate), advisory region locks
 * relative to the file position (lockf), and its access and modification
 * times (utimes).
 */
#include "unixsupport.h"
#include "files.h"

#include <string.h>

/* 100 ns units from 1601-01-01 to 1970-01-01. */
#define FILETIME_EPOCH_OFFSET 116444736000000000LL

/* ------------------------------------------------------------------ */
/* Truncation                                                          */
/* ------------------------------------------------------------------ */

/* Each helper returns 0 or the Win32 error code.  They run inside
 * blocking sections and touch nothing of the host; the caller maps the
 * code once it has left. */
static DWORD truncate_handle(HANDLE fh, int64_t len)
{
  LARGE_INTEGER li;
  li.QuadPart = len;
  if (!SetFilePointerEx(fh, li, NULL, FILE_BEGIN) || !SetEndOfFile(fh))
    return GetLastError();
  return 0;
}

/* Through a duplicate: it shares the file object, so the descriptor's
 * position ends at the new length. */
static DWORD ftruncate_handle(HANDLE fh, int64_t len)
{
  HANDLE dup;
  if (!DuplicateHandle(GetCurrentProcess(), fh, GetCurrentProcess(), &dup, 0, FALSE,
                       DUPLICATE_SAME_ACCESS))
    return GetLastError();
  DWORD err = truncate_handle(dup, len);
  CloseHandle(dup);
  return err;
}

/* Opened without sharing: a file open elsewhere fails with the sharing
 * violation. */
static DWORD truncate_path(const wchar_t *path, int64_t len)
{
  HANDLE h = CreateFileW(path, GENERIC_WRITE, 0, NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
  if (h == INVALID_HANDLE_VALUE)
    return GetLastError();
  DWORD err = truncate_handle(h, len);
  CloseHandle(h);
  return err;
}

static value do_truncate(value path, value vlen, int64_t len)
{
  VORN_PARAM2(path, vlen);
  vorn_unix_check_path(path, "truncate");
  wchar_t *wpath = vorn_stat_strdup_to_utf16(vorn_string_val(path));
  vorn_enter_blocking_section();
  DWORD err = truncate_path(wpath, len);
  vorn_leave_blocking_section();
  vorn_stat_free(wpath);
  if (err != 0) {
    vorn_win32_maperr(err);
    vorn_uerror("truncate", path);
  }
  VORN_RETURN(VORN_UNIT);
}

static value do_ftruncate(value fd, value vlen, int64_t len)
{
  VORN_PARAM2(fd, vlen);
  HANDLE h = vorn_handle_val(fd);
  vorn_enter_blocking_section();
  DWORD err = ftruncate_handle(h, len);
  vorn_leave_blocking_section();
  if (err != 0) {
    vorn_win32_maperr(err);
    vorn_uerror("ftruncate", 0);
  }
  VORN_RETURN(VORN_UNIT);
}

extern "C" {

VORN_OSLAYER_API value vorn_unix_truncate(value path, value len)
{
  return do_truncate(path, len, (int64_t)vorn_int_val(len));
}

VORN_OSLAYER_API value vorn_unix_truncate_64(value path, value vlen)
{
  return do_truncate(path, vlen, vorn_int64_val(vlen));
}

VORN_OSLAYER_API value vorn_unix_ftruncate(value fd, value len)
{
  return do_ftruncate(fd, len, (int64_t)vorn_int_val(len));
}

VORN_OSLAYER_API value vorn_unix_ftruncate_64(value fd, value vlen)
{
  return do_ftruncate(fd, vlen, vorn_int64_val(vlen));
}

}  /* extern "C" */

/* ------------------------------------------------------------------ */
/* Locking                                                             */
/* ------------------------------------------------------------------ */

enum lock_command {
  LOCK_UNLOCK,          /* F_ULOCK */
  LOCK_EXCL_WAIT,       /* F_LOCK */
  LOCK_EXCL_TRY,        /* F_TLOCK */
  LOCK_TEST,            /* F_TEST */
  LOCK_SHARED_WAIT,
  LOCK_SHARED_TRY,
  LOCK_NCOMMANDS
};

/* LockFileEx flags by command (unused for unlock); whether it waits. */
static const DWORD lock_flags_table[LOCK_NCOMMANDS] = {
  0,
  LOCKFILE_EXCLUSIVE_LOCK,
  LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY,
  LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY,
  0,
  LOCKFILE_FAIL_IMMEDIATELY
};
static const int lock_waits_table[LOCK_NCOMMANDS] = { 0, 1, 0, 0, 1, 0 };

extern "C" VORN_OSLAYER_API value vorn_unix_lockf(value fd, value cmd, value span)
{
  VORN_PARAM3(fd, cmd, span);
  HANDLE h = vorn_handle_val(fd);
  intnat c = vorn_int_val(cmd);
  intnat l = vorn_int_val(span);
  LARGE_INTEGER zero, current;
  uint64_t start, length;
  OVERLAPPED ov;
  BOOL ok;
  DWORD err = 0;

  zero.QuadPart = 0;
  if (!SetFilePointerEx(h, zero, &current, FILE_CURRENT)) {
    vorn_win32_maperr(GetLastError());
    vorn_uerror("lockf", 0);
  }

  if (l > 0) {
    start = (uint64_t)current.QuadPart;
    length = (uint64_t)l;
  } else if (l == 0) {
    /* Everything from the position on, beyond the end of file too. */
    start = (uint64_t)current.QuadPart;
    length = 0xFFFFFFFFFFFFFFFFULL;
  } else {
    /* The region ends at the position. */
    length = (uint64_t)-(int64_t)l;
    if ((uint64_t)current.QuadPart < length)
      vorn_unix_error(EINVAL, "lockf", 0);
    start = (uint64_t)current.QuadPart - length;
  }

  if (c < 0 || c >= LOCK_NCOMMANDS)
    vorn_unix_error(EINVAL, "lockf", 0);

  memset(&ov, 0, sizeof ov);
  ov.Offset = (DWORD)start;
  ov.OffsetHigh = (DWORD)(start >> 32);
  DWORD len_low = (DWORD)length, len_high = (DWORD)(length >> 32);

  if (c == LOCK_UNLOCK) {
    ok = UnlockFileEx(h, 0, len_low, len_high, &ov);
    if (!ok)
      err = GetLastError();
  } else if (lock_waits_table[c]) {
    vorn_enter_blocking_section();
    ok = LockFileEx(h, lock_flags_table[c], 0, len_low, len_high, &ov);
    if (!ok)
      err = GetLastError();
    vorn_leave_blocking_section();
  } else {
    ok = LockFileEx(h, lock_flags_table[c], 0, len_low, len_high, &ov);
    if (!ok)
      err = GetLastError();
    else if (c == LOCK_TEST)
      UnlockFileEx(h, 0, len_low, len_high, &ov);
  }

  /* A failure without an error code counts as success. */
  if (!ok && err != 0) {
    vorn_win32_maperr(err);
    vorn_uerror("lockf", 0);
  }
  VORN_RETURN(VORN_UNIT);
}

/* ------------------------------------------------------------------ */
/* Timestamps                                                          */
/* ------------------------------------------------------------------ */

/* A host time (seconds since 1970) as a FILETIME: t * 1e7 rounded to a
 * double, then truncated toward zero.  FALSE for a time whose count has
 * no 64-bit FILETIME (not a number, or some 29000 years away); a time
 * before 1601 is left to SetFileTime to refuse. */
static BOOL filetime_of_host_time(double t, FILETIME *ft)
{
  double units = t * 1e7;
  if (!(units > -9.2e18 && units < 9.0e18)) return FALSE;
  uint64_t c = (uint64_t)((int64_t)units + FILETIME_EPOCH_OFFSET);
  ft->dwLowDateTime = (DWORD)c;
  ft->dwHighDateTime = (DWORD)(c >> 32);
  return TRUE;
}

extern "C" VORN_OSLAYER_API value vorn_unix_utimes(value path, value atime, value mtime)
{
  VORN_PARAM3(path, atime, mtime);
  FILETIME access, modification;
  SYSTEMTIME now;
  HANDLE h;
  BOOL ok;
  DWORD err;

  vorn_unix_check_path(path, "utimes");
  double at = vorn_double_val(atime), mt = vorn_double_val(mtime);
  /* Both exactly 0.0 mean now (taken below); other times are converted
   * before the file is opened, so that one without a FILETIME is refused
   * with nothing done. */
  BOOL now_both = at == 0.0 && mt == 0.0;
  if (!now_both && (!filetime_of_host_time(at, &access) || !filetime_of_host_time(mt, &modification)))
    vorn_unix_error(EINVAL, "utimes", path);
  wchar_t *wpath = vorn_stat_strdup_to_utf16(vorn_string_val(path));

  vorn_enter_blocking_section();
  h = CreateFileW(wpath, FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, NULL);
  err = GetLastError();
  vorn_leave_blocking_section();
  vorn_stat_free(wpath);
  if (h == INVALID_HANDLE_VALUE) {
    vorn_win32_maperr(err);
    vorn_uerror("utimes", path);
  }

  /* Now: the same value for both. */
  if (now_both) {
    GetSystemTime(&now);
    SystemTimeToFileTime(&now, &access);
    modification = access;
  }

  vorn_enter_blocking_section();
  ok = SetFileTime(h, NULL, &access, &modification);
  err = GetLastError();
  vorn_leave_blocking_section();
  if (!ok) {
    vorn_win32_maperr(err);
    CloseHandle(h);
    vorn_uerror("utimes", path);
  }
  CloseHandle(h);
  VORN_RETURN(VORN_UNIT);
}

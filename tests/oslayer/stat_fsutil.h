/* Helpers shared by the file-status, locking, link, directory and mapping
 * tests: raw Win32 handles, descriptors wrapping them, expected errors. */
#ifndef VORN_TESTS_OSLAYER_STAT_FSUTIL_H
#define VORN_TESTS_OSLAYER_STAT_FSUTIL_H

#include "vorn_test.h"

#include "core_util.h"
#include "files.h"

#include <string>

namespace fsu {

using namespace vt;

using osa::mapped;
using osa::open_file;
using osa::RawHandle;

/* A descriptor value wrapping h (unrooted: put it in a Root at once). */
inline value descr(HANDLE h)
{
  VornResult r = call([&] { return vorn_win32_alloc_handle(h); });
  return r.ok() ? r.result() : VORN_UNIT;
}

inline int64_t filetime_count(const FILETIME &ft)
{
  return ((int64_t)ft.dwHighDateTime << 32) | ft.dwLowDateTime;
}

inline int64_t file_size_of(const std::wstring &p)
{
  WIN32_FILE_ATTRIBUTE_DATA d;
  if (!GetFileAttributesExW(p.c_str(), GetFileExInfoStandard, &d)) return -1;
  return ((int64_t)d.nFileSizeHigh << 32) | d.nFileSizeLow;
}

inline int64_t file_position(HANDLE h)
{
  LARGE_INTEGER zero, pos;
  zero.QuadPart = 0;
  if (!SetFilePointerEx(h, zero, &pos, FILE_CURRENT)) return -1;
  return pos.QuadPart;
}

inline bool seek_to(HANDLE h, int64_t pos)
{
  LARGE_INTEGER li;
  li.QuadPart = pos;
  return SetFilePointerEx(h, li, nullptr, FILE_BEGIN) != 0;
}

/* A file of the given length without writing its bytes (sparse on the
 * test platform's file systems). */
inline bool make_long_file(const std::wstring &p, int64_t len)
{
  HANDLE h = open_file(p, CREATE_ALWAYS);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD ret = 0;
  DeviceIoControl(h, 0x000900C4 /* FSCTL_SET_SPARSE */, nullptr, 0, nullptr, 0, &ret, nullptr);
  bool ok = seek_to(h, len) && SetEndOfFile(h);
  CloseHandle(h);
  return ok;
}

/* Fields of a status record. */
inline intnat st_int(value st, int field) { return vorn_int_val(vorn_field(st, field)); }
inline double st_time(value st, int field) { return vorn_double_val(vorn_field(st, field)); }

}  // namespace fsu

#endif

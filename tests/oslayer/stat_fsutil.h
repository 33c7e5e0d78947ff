/* Helpers shared by the file-status, locking, link, directory and mapping
 * tests: raw Win32 handles, descriptors wrapping them, expected errors. */
#ifndef VORN_TESTS_OSLAYER_STAT_FSUTIL_H
#define VORN_TESTS_OSLAYER_STAT_FSUTIL_H

#include "vorn_test.h"

#include "unixsupport.h"
#include "files.h"

#include <string>

namespace fsu {

using namespace vt;

/* The error value a Win32 error code becomes once mapped. */
inline UnixErr mapped(DWORD win32err)
{
  int c = vorn_posixerr_of_win32err(win32err);
  return uerr_of_code(c != 0 ? c : -(int)win32err);
}

/* A raw handle closed at scope exit (test bodies only, never inside the
 * protected lambdas). */
class RawHandle {
 public:
  RawHandle() = default;
  explicit RawHandle(HANDLE h) : h_(h) {}
  ~RawHandle() { close(); }
  RawHandle(const RawHandle &) = delete;
  RawHandle &operator=(const RawHandle &) = delete;
  HANDLE get() const { return h_; }
  bool valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  void reset(HANDLE h) { close(); h_ = h; }
  void close()
  {
    if (valid()) CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
  }

 private:
  HANDLE h_ = INVALID_HANDLE_VALUE;
};

inline HANDLE open_rw(const std::wstring &p, DWORD disposition = OPEN_EXISTING,
                      DWORD access = GENERIC_READ | GENERIC_WRITE,
                      DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE)
{
  return CreateFileW(p.c_str(), access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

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
  HANDLE h = open_rw(p, CREATE_ALWAYS);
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

/* stat of one file: the primitive (UTF-16 copy, blocking sections, the
 * status record with its boxed times) against the raw Win32 sequence it
 * makes (open for attributes, query, close).  The host runs in its normal
 * (not checked) mode. */
#include "bench_oslayer.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <string>

#include "vorn.h"

/* Looked up by name in oslayer.dll, as the host runtime does. */
typedef value (*stat_fn)(value);
static stat_fn vorn_unix_stat, vorn_unix_stat_64;

static std::wstring wfile;
static value path_value = VORN_UNIT;   /* host string, a root */

static void raw_stat()
{
  HANDLE h = CreateFileW(wfile.c_str(), FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  BY_HANDLE_FILE_INFORMATION info;
  GetFileInformationByHandle(h, &info);
  CloseHandle(h);
  bench::keep(info);
}

static void project_stat()
{
  value st = vorn_unix_stat(path_value);
  bench::keep(st);
}

static void project_stat_64()
{
  value st = vorn_unix_stat_64(path_value);
  bench::keep(st);
}

int main()
{
  HMODULE lib = bench::start_oslayer();
  vorn_unix_stat = bench::sym<stat_fn>(lib, "vorn_unix_stat");
  vorn_unix_stat_64 = bench::sym<stat_fn>(lib, "vorn_unix_stat_64");

  wchar_t dir[MAX_PATH + 1];
  GetTempPathW(MAX_PATH, dir);
  wfile = std::wstring(dir) + L"vorn-bench-stat-" + std::to_wstring(GetCurrentProcessId()) + L".txt";
  HANDLE h = CreateFileW(wfile.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "cannot create the benchmark file\n");
    return 1;
  }
  DWORD n;
  WriteFile(h, "benchmark contents\n", 19, &n, nullptr);
  CloseHandle(h);

  char utf8[4 * MAX_PATH];
  WideCharToMultiByte(CP_UTF8, 0, wfile.c_str(), -1, utf8, sizeof utf8, nullptr, nullptr);
  vorn_register_generational_global_root(&path_value);
  vorn_modify_generational_global_root(&path_value, vorn_copy_string(utf8));

  bench::ratio("stat of one file (stat)", raw_stat, project_stat, 500);
  bench::ratio("stat of one file (stat_64)", raw_stat, project_stat_64, 500);

  vorn_remove_generational_global_root(&path_value);
  DeleteFileW(wfile.c_str());
  return bench::summary();
}

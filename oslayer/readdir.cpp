/* Directory enumeration over the Win32 find-file functions: the first call
 * opens a search and returns its first name, the next ones return one name
 * each, the last closes the search.  Every entry is returned, the dot and
 * dot-dot entries included.  None of these releases the runtime lock.
 */
#include "unixsupport.h"
#include "files.h"

extern "C" VORN_OSLAYER_API value vorn_unix_findfirst(value name)
{
  VORN_PARAM1(name);
  VORN_LOCAL3(first, handle, pair);
  WIN32_FIND_DATAW data;

  vorn_unix_check_path(name, "opendir");
  wchar_t *pattern = vorn_stat_strdup_to_utf16(vorn_string_val(name));
  /* The pattern is used as given: the caller supplies any wildcard. */
  HANDLE h = FindFirstFileW(pattern, &data);
  DWORD err = h == INVALID_HANDLE_VALUE ? GetLastError() : 0;
  vorn_stat_free(pattern);
  if (h == INVALID_HANDLE_VALUE) {
    if (err == ERROR_NO_MORE_FILES)
      vorn_raise_end_of_file();
    vorn_win32_maperr(err);
    vorn_uerror("opendir", 0);
  }
  first = vorn_copy_string_of_utf16(data.cFileName);
  handle = vorn_win32_alloc_handle(h);
  pair = vorn_alloc_small(2, 0);
  vorn_field(pair, 0) = first;
  vorn_field(pair, 1) = handle;
  VORN_RETURN(pair);
}

extern "C" VORN_OSLAYER_API value vorn_unix_findnext(value valh)
{
  VORN_PARAM1(valh);
  WIN32_FIND_DATAW data;

  if (!FindNextFileW(vorn_handle_val(valh), &data)) {
    DWORD err = GetLastError();
    if (err == ERROR_NO_MORE_FILES)
      vorn_raise_end_of_file();
    vorn_win32_maperr(err);
    vorn_uerror("readdir", 0);
  }
  VORN_RETURN(vorn_copy_string_of_utf16(data.cFileName));
}

extern "C" VORN_OSLAYER_API value vorn_unix_findclose(value valh)
{
  VORN_PARAM1(valh);
  if (!FindClose(vorn_handle_val(valh))) {
    vorn_win32_maperr(GetLastError());
    vorn_uerror("closedir", 0);
  }
  VORN_RETURN(VORN_UNIT);
}

/* Win32 helpers for the file and process libraries: POSIX-style unlink and
 * rename, terminal detection, program search in PATH, bounded wide
 * formatting. */
#include "../hostapi/vorn_io.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <errno.h>
#include <io.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <wchar.h>

/* errno from a Win32 error: the C runtime number, or the negated Win32
 * code when there is none (the libraries' internal numbering). */
static void set_errno_from_win32(DWORD err)
{
  int e = vorn_posixerr_of_win32err(err);
  errno = e != 0 ? e : -(int)err;
}

int vorn_win32_unlink(const wchar_t *path)
{
  if (DeleteFileW(path)) return 0;
  DWORD err = GetLastError();
  if (err == ERROR_ACCESS_DENIED) {
    /* POSIX removes a read-only file: clear the attribute and retry, and
     * put it back if the file still cannot go. */
    DWORD attr = GetFileAttributesW(path);
    if (attr != INVALID_FILE_ATTRIBUTES && (attr & FILE_ATTRIBUTE_READONLY) &&
        !(attr & FILE_ATTRIBUTE_DIRECTORY)) {
      if (SetFileAttributesW(path, attr & ~FILE_ATTRIBUTE_READONLY)) {
        if (DeleteFileW(path)) return 0;
        err = GetLastError();
        SetFileAttributesW(path, attr);
      }
    }
  }
  set_errno_from_win32(err);
  return -1;
}

int vorn_win32_rename(const wchar_t *from, const wchar_t *to)
{
  if (MoveFileExW(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED)) return 0;
  set_errno_from_win32(GetLastError());
  return -1;
}

/* A pipe whose name is that of a terminal emulator's pseudo-terminal
 * ("\msys-<id>-pty<n>-to-master", "\cygwin-<id>-pty<n>-from-master"). */
static int is_terminal_pipe(HANDLE h)
{
  struct {
    DWORD len;
    WCHAR name[MAX_PATH + 1];
  } info;
  memset(&info, 0, sizeof info);
  if (!GetFileInformationByHandleEx(h, FileNameInfo, &info, sizeof info - sizeof(WCHAR))) return 0;
  size_t n = info.len / sizeof(WCHAR);
  if (n > MAX_PATH) n = MAX_PATH;
  info.name[n] = 0;
  const WCHAR *s = info.name;
  if (*s == L'\\') s++;
  if (wcsncmp(s, L"msys-", 5) != 0 && wcsncmp(s, L"cygwin-", 7) != 0) return 0;
  if (wcsstr(s, L"-pty") == NULL) return 0;
  return wcsstr(s, L"-from-master") != NULL || wcsstr(s, L"-to-master") != NULL;
}

int vorn_win32_isatty(int fd)
{
  HANDLE h = (HANDLE)_get_osfhandle(fd);
  if (h == INVALID_HANDLE_VALUE || h == NULL) return 0;
  switch (GetFileType(h)) {
    case FILE_TYPE_CHAR: {
      /* The NUL device is a character device too, but no console. */
      DWORD mode;
      return GetConsoleMode(h, &mode) ? 1 : 0;
    }
    case FILE_TYPE_PIPE:
      return is_terminal_pipe(h);
    default:
      return 0;
  }
}

static wchar_t *stat_wcsdup(const wchar_t *s, size_t n)
{
  wchar_t *r = (wchar_t *)vorn_stat_alloc_noexc((n + 1) * sizeof(wchar_t));
  if (r == NULL) return NULL;
  memcpy(r, s, n * sizeof(wchar_t));
  r[n] = 0;
  return r;
}

static int is_plain_file(const wchar_t *p)
{
  DWORD attr = GetFileAttributesW(p);
  return attr != INVALID_FILE_ATTRIBUTES && !(attr & FILE_ATTRIBUTE_DIRECTORY);
}

/* Try dir\name<ext>; on success return a stat copy of the full path. */
static wchar_t *try_candidate(const wchar_t *dir, size_t dirlen, const wchar_t *name, const wchar_t *ext)
{
  size_t nlen = wcslen(name), elen = wcslen(ext);
  size_t total = dirlen + 1 + nlen + elen;
  wchar_t *cand = (wchar_t *)vorn_stat_alloc_noexc((total + 1) * sizeof(wchar_t));
  if (cand == NULL) return NULL;
  size_t k = 0;
  memcpy(cand, dir, dirlen * sizeof(wchar_t));
  k = dirlen;
  if (k > 0 && cand[k - 1] != L'\\' && cand[k - 1] != L'/') cand[k++] = L'\\';
  memcpy(cand + k, name, nlen * sizeof(wchar_t));
  k += nlen;
  memcpy(cand + k, ext, elen * sizeof(wchar_t));
  k += elen;
  cand[k] = 0;
  if (is_plain_file(cand)) return cand;
  vorn_stat_free(cand);
  return NULL;
}

wchar_t *vorn_search_exe_in_path(const wchar_t *name)
{
  size_t nlen = wcslen(name);
  /* A name with a directory part is used as it is. */
  if (wcspbrk(name, L"\\/:") != NULL) return stat_wcsdup(name, nlen);
  const wchar_t *dot = wcsrchr(name, L'.');
  int has_ext = dot != NULL && dot != name;

  DWORD need = GetEnvironmentVariableW(L"PATH", NULL, 0);
  wchar_t *path = need ? (wchar_t *)vorn_stat_alloc_noexc(need * sizeof(wchar_t)) : NULL;
  if (path != NULL && GetEnvironmentVariableW(L"PATH", path, need) >= need) {
    vorn_stat_free(path);
    path = NULL;
  }
  wchar_t *found = NULL;
  if (path != NULL) {
    const wchar_t *p = path;
    while (*p && found == NULL) {
      const wchar_t *q = p;
      while (*q && *q != L';') q++;
      const wchar_t *a = p, *b = q;
      if (b > a && *a == L'"') a++;          /* "C:\Program Files\x";... */
      if (b > a && b[-1] == L'"') b--;
      if (b > a) {
        if (!has_ext) found = try_candidate(a, (size_t)(b - a), name, L".exe");
        if (found == NULL) found = try_candidate(a, (size_t)(b - a), name, L"");
      }
      p = *q ? q + 1 : q;
    }
    vorn_stat_free(path);
  }
  /* Not found: the name itself, for CreateProcessW to report. */
  return found != NULL ? found : stat_wcsdup(name, nlen);
}

int vorn_snwprintf(wchar_t *buf, size_t size, const wchar_t *fmt, ...)
{
  if (size == 0) return -1;
  va_list ap;
  va_start(ap, fmt);
  /* The C runtime's formatter: %s takes a wide string. */
  int r = _vsnwprintf(buf, size, fmt, ap);
  va_end(ap);
  if (r < 0 || (size_t)r >= size) {
    buf[size - 1] = 0;
    return -1;
  }
  return r;
}

/* Symbolic links (NTFS reparse points) and path resolution: symlink,
 * has_symlink, readlink, realpath.
 *
 * Windows lets an unprivileged process create links only in developer
 * mode, with an extra flag to CreateSymbolicLinkW; the flag is looked up
 * once per process.
 */
#include "unixsupport.h"
#include "files.h"

#include <stddef.h>

/* The reparse data is read at fixed byte positions. */
static_assert(offsetof(struct vorn_reparse_data, SubstituteNameOffset) == 8, "reparse layout");
static_assert(offsetof(struct vorn_reparse_data, SubstituteNameLength) == 10, "reparse layout");
static_assert(offsetof(struct vorn_reparse_data, PathBuffer) == VORN_REPARSE_PATH_OFFSET,
              "reparse layout");

#ifndef SYMBOLIC_LINK_FLAG_DIRECTORY
#define SYMBOLIC_LINK_FLAG_DIRECTORY 0x1
#endif
#ifndef SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
#define SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE 0x2
#endif
#ifndef KEY_WOW64_64KEY
#define KEY_WOW64_64KEY 0x0100
#endif

/* Flags added to every CreateSymbolicLinkW call; all ones until known. */
#define SYMLINK_FLAGS_UNKNOWN 0xFFFFFFFFu
static DWORD additional_symlink_flags = SYMLINK_FLAGS_UNKNOWN;

/* Developer mode: HKLM\...\AppModelUnlock\AllowDevelopmentWithoutDevLicense
 * exists and is non-zero. */
static BOOL IsDeveloperModeEnabled(void)
{
  HKEY key;
  DWORD val = 0, size = sizeof val;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\AppModelUnlock",
                    0, KEY_READ | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS)
    return FALSE;
  LONG status = RegQueryValueExW(key, L"AllowDevelopmentWithoutDevLicense", NULL, NULL,
                                 (LPBYTE)&val, &size);
  RegCloseKey(key);
  if (status != ERROR_SUCCESS)
    return FALSE;
  return val != 0;
}

/* A UTF-16 copy (stat memory) of a host string, or NULL when memory runs
 * out: with two copies to make, the first must not leak when the second
 * cannot be had. */
static wchar_t *utf16_copy_noexc(value s)
{
  const char *text = vorn_string_val(s);
  int n = vorn_win32_multi_byte_to_wide_char(text, -1, NULL, 0);
  wchar_t *w = (wchar_t *)vorn_stat_alloc_noexc((size_t)(n > 0 ? n : 1) * sizeof(wchar_t));
  if (w == NULL)
    return NULL;
  if (n > 0)
    vorn_win32_multi_byte_to_wide_char(text, -1, w, n);
  else
    w[0] = L'\0';
  return w;
}

extern "C" VORN_OSLAYER_API value vorn_unix_symlink(value to_dir, value osource, value odest)
{
  VORN_PARAM3(to_dir, osource, odest);
  vorn_unix_check_path(osource, "symlink");
  vorn_unix_check_path(odest, "symlink");

  /* Two first calls may both compute it; they store the same value. */
  DWORD extra = __atomic_load_n(&additional_symlink_flags, __ATOMIC_SEQ_CST);
  if (extra == SYMLINK_FLAGS_UNKNOWN) {
    extra = IsDeveloperModeEnabled() ? SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE : 0;
    __atomic_store_n(&additional_symlink_flags, extra, __ATOMIC_SEQ_CST);
  }
  DWORD flags = (vorn_bool_val(to_dir) ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) | extra;

  wchar_t *source = utf16_copy_noexc(osource);
  wchar_t *dest = source != NULL ? utf16_copy_noexc(odest) : NULL;
  if (dest == NULL) {
    if (source != NULL)
      vorn_stat_free(source);
    vorn_raise_out_of_memory();
  }
  vorn_enter_blocking_section();
  BOOLEAN ok = CreateSymbolicLinkW(dest, source, flags);
  DWORD err = ok ? 0 : GetLastError();
  vorn_leave_blocking_section();
  vorn_stat_free(source);
  vorn_stat_free(dest);
  if (!ok) {
    vorn_win32_maperr(err);
    vorn_uerror("symlink", odest);
  }
  VORN_RETURN(VORN_UNIT);
}

extern "C" VORN_OSLAYER_API value vorn_unix_has_symlink(value unit)
{
  VORN_PARAM1(unit);
  HANDLE token;
  LUID luid;
  DWORD size = 0;
  int result = 0;

  if (IsDeveloperModeEnabled())
    VORN_RETURN(VORN_TRUE);

  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_READ, &token))
    VORN_RETURN(VORN_FALSE);
  if (!LookupPrivilegeValueW(NULL, L"SeCreateSymbolicLinkPrivilege", &luid)) {
    CloseHandle(token);
    VORN_RETURN(VORN_FALSE);
  }
  if (GetTokenInformation(token, TokenPrivileges, NULL, 0, &size)
      || GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
    CloseHandle(token);
    VORN_RETURN(VORN_FALSE);
  }
  /* Present counts, enabled or not.  No memory means no answer: false. */
  TOKEN_PRIVILEGES *privs = (TOKEN_PRIVILEGES *)vorn_stat_alloc_noexc(size);
  if (privs != NULL && GetTokenInformation(token, TokenPrivileges, privs, size, &size)) {
    for (DWORD i = 0; i < privs->PrivilegeCount; i++) {
      if (privs->Privileges[i].Luid.LowPart == luid.LowPart
          && privs->Privileges[i].Luid.HighPart == luid.HighPart) {
        result = 1;
        break;
      }
    }
  }
  if (privs != NULL)
    vorn_stat_free(privs);
  CloseHandle(token);
  VORN_RETURN(vorn_val_bool(result));
}

extern "C" VORN_OSLAYER_API value vorn_unix_readlink(value opath)
{
  VORN_PARAM1(opath);
  VORN_LOCAL1(result);
  union {
    struct vorn_reparse_data r;
    char bytes[VORN_REPARSE_BUFFER_SIZE];
  } buf;
  DWORD attrs, err, returned = 0;
  HANDLE h;
  BOOL ok;

  vorn_unix_check_path(opath, "readlink");
  wchar_t *wpath = vorn_stat_strdup_to_utf16(vorn_string_val(opath));

  vorn_enter_blocking_section();
  attrs = GetFileAttributesW(wpath);
  err = GetLastError();
  vorn_leave_blocking_section();
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    vorn_stat_free(wpath);
    vorn_win32_maperr(err);
    vorn_uerror("readlink", opath);
  }
  if (!(attrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
    vorn_stat_free(wpath);
    vorn_unix_error(EINVAL, "readlink", opath);
  }

  vorn_enter_blocking_section();
  h = CreateFileW(wpath, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  NULL, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, NULL);
  if (h == INVALID_HANDLE_VALUE) {
    vorn_leave_blocking_section();
    vorn_stat_free(wpath);
    vorn_unix_error(ENOENT, "readlink", opath);
  }
  ok = DeviceIoControl(h, VORN_FSCTL_GET_REPARSE_POINT, NULL, 0, &buf, sizeof buf, &returned, NULL);
  err = ok ? 0 : GetLastError();
  vorn_leave_blocking_section();
  vorn_stat_free(wpath);
  if (!ok) {
    vorn_win32_maperr(err);
    CloseHandle(h);
    vorn_uerror("readlink", opath);
  }

  /* Junctions and other reparse points are not links here.  A name that
   * does not lie inside the data returned is refused the same way. */
  DWORD name_ofs = buf.r.SubstituteNameOffset & ~1u;
  DWORD name_len = buf.r.SubstituteNameLength / 2;
  if (buf.r.ReparseTag != VORN_IO_REPARSE_TAG_SYMLINK
      || returned < VORN_REPARSE_PATH_OFFSET
      || VORN_REPARSE_PATH_OFFSET + name_ofs + name_len * 2 > returned) {
    CloseHandle(h);
    vorn_unix_error(EINVAL, "readlink", opath);
  }

  /* The substitute name as stored, prefix included.  The data is in the
   * local buffer, so the handle is closed before anything is allocated. */
  CloseHandle(h);
  const wchar_t *name = buf.r.PathBuffer + name_ofs / 2;
  int n = name_len == 0 ? 0 : vorn_win32_wide_char_to_multi_byte(name, (int)name_len, NULL, 0);
  result = vorn_alloc_string(n);
  if (n > 0)
    vorn_win32_wide_char_to_multi_byte(name, (int)name_len, (char *)vorn_bytes_val(result), n);
  VORN_RETURN(result);
}

extern "C" VORN_OSLAYER_API value vorn_unix_realpath(value p)
{
  VORN_PARAM1(p);
  VORN_LOCAL1(result);

  vorn_unix_check_path(p, "realpath");
  wchar_t *wpath = vorn_stat_strdup_to_utf16(vorn_string_val(p));
  /* Directories open too; links are followed. */
  HANDLE h = CreateFileW(wpath, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, NULL);
  vorn_stat_free(wpath);
  if (h == INVALID_HANDLE_VALUE) {
    vorn_win32_maperr(GetLastError());
    vorn_uerror("realpath", p);
  }

  DWORD n = GetFinalPathNameByHandleW(h, NULL, 0, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  if (n == 0) {
    vorn_win32_maperr(GetLastError());
    CloseHandle(h);
    vorn_uerror("realpath", p);
  }
  wchar_t *final_path = (wchar_t *)vorn_stat_alloc_noexc((n + 1) * sizeof(wchar_t));
  if (final_path == NULL) {
    CloseHandle(h);
    vorn_raise_out_of_memory();
  }
  DWORD got = GetFinalPathNameByHandleW(h, final_path, n, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  if (got == 0 || got >= n) {
    /* A path that grew between the two calls is refused rather than read
     * unterminated. */
    vorn_win32_maperr(got == 0 ? GetLastError() : ERROR_INSUFFICIENT_BUFFER);
    CloseHandle(h);
    vorn_stat_free(final_path);
    vorn_uerror("realpath", p);
  }
  final_path[got] = L'\0';

  /* The extended-length prefix is kept as the system gives it. */
  CloseHandle(h);
  result = vorn_copy_string_of_utf16(final_path);
  vorn_stat_free(final_path);
  VORN_RETURN(result);
}

/* File status: stat, lstat and fstat, each with a 32-bit and a 64-bit size.
 *
 * Win32 has no status record, so one is assembled from
 * GetFileInformationByHandle, the attributes, the reparse data (symbolic
 * links) and the file name (the execute bit).  safe_do_stat fills a C
 * runtime _stat64 record used as a carrier, with times kept in 100 ns units
 * since 1970; stat_aux turns it into the host record.
 */
#include "unixsupport.h"
#include "files.h"

#include <math.h>
#include <string.h>
#include <sys/stat.h>

/* 100 ns units from 1601-01-01 to 1970-01-01. */
#define FILETIME_EPOCH_OFFSET 116444736000000000LL
/* The largest host integer: sizes above it do not fit the 32-bit record. */
#define MAX_HOST_INT 1073741823LL

/* Type bits by constructor number of the language-side file kind. */
static const int file_kind_table[] = {
  VORN_S_IFREG, VORN_S_IFDIR, VORN_S_IFCHR, VORN_S_IFBLK,
  VORN_S_IFLNK, VORN_S_IFIFO, VORN_S_IFSOCK
};

/* A FILETIME as 100 ns units since 1970; a zero count stays 0 (unset). */
static int64_t convert_time(const FILETIME *ft)
{
  int64_t c = ((int64_t)ft->dwHighDateTime << 32) | ft->dwLowDateTime;
  return c == 0 ? 0 : c - FILETIME_EPOCH_OFFSET;
}

/* Seconds as a double whose integer part is always the whole seconds of
 * t: when the fraction rounds the sum up to the next second, step back to
 * the nearest double below.  Counts before 1970 are split with the
 * fraction kept non-negative (floor division), so the same holds. */
static double stat_time(int64_t t)
{
  int64_t sec = t / 10000000, frac = t % 10000000;
  if (frac < 0) {
    frac += 10000000;
    sec -= 1;
  }
  double s = (double)sec;
  double n = (double)frac / 1e7;
  double r = s + n;
  if (r == s + 1.0)
    r = nextafter(r, s);
  return r;
}

/* True when the text from the last '.' of path is an executable
 * extension. */
static int has_exe_extension(const wchar_t *path)
{
  static const wchar_t *const exts[] = { L".exe", L".cmd", L".bat", L".com" };
  const wchar_t *dot = wcsrchr(path, L'.');
  if (dot == NULL)
    return 0;
  for (unsigned i = 0; i < sizeof exts / sizeof exts[0]; i++)
    if (_wcsicmp(dot, exts[i]) == 0)
      return 1;
  return 0;
}

/* Open path for status queries, inside a blocking section. */
static HANDLE open_for_stat(const wchar_t *path, DWORD flags)
{
  vorn_enter_blocking_section();
  HANDLE h = CreateFileW(path, FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                         OPEN_EXISTING, flags, NULL);
  vorn_leave_blocking_section();
  return h;
}

/* Fill *res and *st_ino for path (when not null) or the open handle fstat.
 * Returns 1, or 0 with errno set.  Handles opened here are closed on every
 * path; fstat is never closed. */
static int safe_do_stat(int do_lstat, int use_64, const wchar_t *path, HANDLE fstat,
                        int64_t *st_ino, struct _stat64 *res)
{
  BY_HANDLE_FILE_INFORMATION info;
  HANDLE h;
  DWORD err;
  int is_symlink = 0;

  if (path != NULL) {
    /* The link itself is opened, and directories can be opened. */
    h = open_for_stat(path, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);
    if (h == INVALID_HANDLE_VALUE) {
      errno = ENOENT;
      return 0;
    }
  } else {
    h = fstat;
  }

  vorn_enter_blocking_section();
  if (!GetFileInformationByHandle(h, &info)) {
    err = GetLastError();
    vorn_leave_blocking_section();
    if (path != NULL)
      CloseHandle(h);
    vorn_win32_maperr(err);
    return 0;
  }
  vorn_leave_blocking_section();

  if (path != NULL && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    union {
      struct vorn_reparse_data r;
      char bytes[VORN_REPARSE_BUFFER_SIZE];
    } buf;
    DWORD returned = 0;
    int follow = 1;
    vorn_enter_blocking_section();
    if (DeviceIoControl(h, VORN_FSCTL_GET_REPARSE_POINT, NULL, 0, &buf, sizeof buf, &returned,
                        NULL)
        && buf.r.ReparseTag == VORN_IO_REPARSE_TAG_SYMLINK) {
      res->st_size = buf.r.SubstituteNameLength / 2;
      if (do_lstat) {
        is_symlink = 1;
        follow = 0;
      }
    }
    vorn_leave_blocking_section();
    CloseHandle(h);
    if (follow) {
      /* Junctions and other reparse points, and links under stat: open
       * again without the reparse flag, which resolves them. */
      vorn_enter_blocking_section();
      h = CreateFileW(path, FILE_READ_ATTRIBUTES,
                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL, OPEN_EXISTING,
                      FILE_FLAG_BACKUP_SEMANTICS, NULL);
      if (h == INVALID_HANDLE_VALUE) {
        vorn_leave_blocking_section();
        errno = ENOENT;
        return 0;
      }
      if (!GetFileInformationByHandle(h, &info)) {
        err = GetLastError();
        vorn_leave_blocking_section();
        CloseHandle(h);
        vorn_win32_maperr(err);
        return 0;
      }
      vorn_leave_blocking_section();
      CloseHandle(h);
    }
  } else if (path != NULL) {
    CloseHandle(h);
  }

  /* Size; a directory has none and needs no size check. */
  int check_size = 1;
  if (!is_symlink) {
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      res->st_size = 0;
      check_size = 0;
    } else {
      res->st_size = ((int64_t)info.nFileSizeHigh << 32) | info.nFileSizeLow;
    }
  }
  if (check_size && !use_64 && res->st_size > MAX_HOST_INT) {
    vorn_win32_maperr(ERROR_ARITHMETIC_OVERFLOW);
    return 0;
  }

  /* Times; an unset access or creation time reports the last write. */
  int64_t mtime = convert_time(&info.ftLastWriteTime);
  int64_t atime = convert_time(&info.ftLastAccessTime);
  int64_t ctime = convert_time(&info.ftCreationTime);
  res->st_mtime = mtime;
  res->st_atime = (info.ftLastAccessTime.dwLowDateTime | info.ftLastAccessTime.dwHighDateTime)
                      ? atime : mtime;
  res->st_ctime = (info.ftCreationTime.dwLowDateTime | info.ftCreationTime.dwHighDateTime)
                      ? ctime : mtime;

  res->st_nlink = (short)info.nNumberOfLinks;
  res->st_dev = info.dwVolumeSerialNumber;
  *st_ino = ((int64_t)info.nFileIndexHigh << 32) | info.nFileIndexLow;

  /* Mode: type bits, then read / write / execute for the owner, copied to
   * group and others. */
  unsigned mode;
  if (is_symlink)
    mode = VORN_S_IFLNK | 0300;
  else if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
    mode = VORN_S_IFDIR | 0100;
  else
    mode = VORN_S_IFREG;
  mode |= 0400;
  if (!(info.dwFileAttributes & FILE_ATTRIBUTE_READONLY))
    mode |= 0200;
  if (path != NULL && has_exe_extension(path))
    mode |= 0100;
  mode |= ((mode >> 3) & 0070) | ((mode >> 6) & 0007);
  res->st_mode = (unsigned short)mode;

  res->st_ino = 0;
  res->st_uid = 0;
  res->st_gid = 0;
  res->st_rdev = res->st_dev;
  return 1;
}

/* The host status record (12 fields) of buf. */
static value stat_aux(int use_64, int64_t st_ino, struct _stat64 *buf)
{
  VORN_PARAM0();
  VORN_LOCAL2(v, tmp);

  v = vorn_alloc(VORN_ST_NFIELDS, 0);
  vorn_modify(&vorn_field(v, VORN_ST_DEV), vorn_val_int(buf->st_dev));
  vorn_modify(&vorn_field(v, VORN_ST_INO),
              vorn_val_int(st_ino != 0 ? (intnat)(st_ino & 0x3FFFFFFF) : (intnat)buf->st_ino));
  vorn_modify(&vorn_field(v, VORN_ST_KIND),
              vorn_unix_cst_to_constr(buf->st_mode & VORN_S_IFMT, file_kind_table,
                                      sizeof file_kind_table / sizeof file_kind_table[0], 0));
  vorn_modify(&vorn_field(v, VORN_ST_PERM), vorn_val_int(buf->st_mode & 07777));
  vorn_modify(&vorn_field(v, VORN_ST_NLINK), vorn_val_int((intnat)buf->st_nlink));
  vorn_modify(&vorn_field(v, VORN_ST_UID), vorn_val_int(buf->st_uid));
  vorn_modify(&vorn_field(v, VORN_ST_GID), vorn_val_int(buf->st_gid));
  vorn_modify(&vorn_field(v, VORN_ST_RDEV), vorn_val_int(buf->st_rdev));
  if (use_64)
    tmp = vorn_copy_int64(buf->st_size);
  else
    tmp = vorn_val_int((intnat)(int32_t)(uint32_t)(buf->st_size & 0xFFFFFFFF));
  vorn_modify(&vorn_field(v, VORN_ST_SIZE), tmp);
  tmp = vorn_copy_double(stat_time(buf->st_atime));
  vorn_modify(&vorn_field(v, VORN_ST_ATIME), tmp);
  tmp = vorn_copy_double(stat_time(buf->st_mtime));
  vorn_modify(&vorn_field(v, VORN_ST_MTIME), tmp);
  tmp = vorn_copy_double(stat_time(buf->st_ctime));
  vorn_modify(&vorn_field(v, VORN_ST_CTIME), tmp);
  VORN_RETURN(v);
}

static value stat_path(value path, int do_lstat, int use_64, const char *name)
{
  VORN_PARAM1(path);
  struct _stat64 buf;
  int64_t st_ino = 0;
  wchar_t *wpath;
  int ok;

  vorn_unix_check_path(path, name);
  wpath = vorn_stat_strdup_to_utf16(vorn_string_val(path));
  memset(&buf, 0, sizeof buf);
  ok = safe_do_stat(do_lstat, use_64, wpath, NULL, &st_ino, &buf);
  vorn_stat_free(wpath);
  if (!ok)
    vorn_uerror(name, path);
  VORN_RETURN(stat_aux(use_64, st_ino, &buf));
}

/* Status of a descriptor of any type: disk files through safe_do_stat,
 * consoles, pipes and sockets from their type alone. */
static value do_fstat(value handle, int use_64)
{
  VORN_PARAM1(handle);
  struct _stat64 buf;
  int64_t st_ino = 0;
  HANDLE h = vorn_handle_val(handle);
  enum vorn_descr_kind kind = vorn_descr_kind_val(handle);
  DWORD available;

  memset(&buf, 0, sizeof buf);
  buf.st_nlink = 1;
  DWORD t = GetFileType(h) & ~(DWORD)FILE_TYPE_REMOTE;
  switch (t) {
  case FILE_TYPE_DISK:
    if (!safe_do_stat(0, use_64, NULL, h, &st_ino, &buf))
      vorn_uerror("fstat", 0);
    break;
  case FILE_TYPE_CHAR:
    buf.st_mode = VORN_S_IFCHR;
    break;
  case FILE_TYPE_PIPE:
    buf.st_mode = kind == KIND_SOCKET ? VORN_S_IFSOCK : VORN_S_IFIFO;
    if (PeekNamedPipe(h, NULL, 0, NULL, &available, NULL))
      buf.st_size = available;
    break;
  case FILE_TYPE_UNKNOWN:
    vorn_unix_error(EBADF, "fstat", 0);
  default:
    vorn_win32_maperr(GetLastError());
    vorn_uerror("fstat", 0);
  }
  VORN_RETURN(stat_aux(use_64, st_ino, &buf));
}

extern "C" {

VORN_OSLAYER_API value vorn_unix_stat(value path)
{
  return stat_path(path, 0, 0, "stat");
}

VORN_OSLAYER_API value vorn_unix_stat_64(value path)
{
  return stat_path(path, 0, 1, "stat");
}

VORN_OSLAYER_API value vorn_unix_lstat(value path)
{
  return stat_path(path, 1, 0, "lstat");
}

VORN_OSLAYER_API value vorn_unix_lstat_64(value path)
{
  return stat_path(path, 1, 1, "lstat");
}

VORN_OSLAYER_API value vorn_unix_fstat(value fd)
{
  return do_fstat(fd, 0);
}

VORN_OSLAYER_API value vorn_unix_fstat_64(value fd)
{
  return do_fstat(fd, 1);
}

}  /* extern "C" */

/* Operations by path name: access test, current directory, permissions,
 * directories, removal, renaming, hard links.  Each is one system call
 * between a path check with a UTF-16 copy and the raise or unit. */
#include "unixsupport.h"
#include "paths.h"

#include <direct.h>
#include <sys/stat.h>

/* Mode bits for _waccess by access-permission constructor: read, write,
 * execute (tested as read: the C runtime knows no execute bit), exists. */
static const int access_permission_table[4] = { 4, 2, 4, 0 };

/* The UTF-16 copy of a second path.  Running out of stat memory here must
 * not leak the copy of the first path, so that one is freed before the
 * raise goes on. */
static wchar_t *second_utf16(value path, wchar_t *first)
{
  wchar_t *res = NULL;
  struct vorn_exn_handler h;
  if (VORN_TRY(&h)) {
    res = vorn_stat_strdup_to_utf16(vorn_string_val(path));
    vorn_pop_handler(&h);
  } else {
    vorn_stat_free(first);
    vorn_raise(h.exn);
  }
  return res;
}

/* The one-path members of the family, sharing one frame. */
enum path_op { PATH_ACCESS, PATH_CHDIR, PATH_CHMOD, PATH_MKDIR, PATH_RMDIR, PATH_UNLINK };

static const char *const path_op_names[] = {
  "access", "chdir", "chmod", "mkdir", "rmdir", "unlink"
};

static value one_path_op(value path, enum path_op op, int arg)
{
  VORN_PARAM1(path);
  const char *name = path_op_names[op];
  vorn_unix_check_path(path, name);
  wchar_t *wpath = vorn_stat_strdup_to_utf16(vorn_string_val(path));
  int ret;
  vorn_enter_blocking_section();
  switch (op) {
  case PATH_ACCESS: ret = _waccess(wpath, arg); break;
  case PATH_CHDIR:  ret = _wchdir(wpath); break;
  case PATH_CHMOD:  ret = _wchmod(wpath, arg); break;
  case PATH_MKDIR:  ret = _wmkdir(wpath); break;
  case PATH_RMDIR:  ret = _wrmdir(wpath); break;
  default:          ret = vorn_win32_unlink(wpath); break;
  }
  vorn_leave_blocking_section();
  vorn_stat_free(wpath);
  if (ret == -1) vorn_uerror(name, path);
  VORN_RETURN(VORN_UNIT);
}

VORN_OSLAYER_API value vorn_unix_access(value path, value perms)
{
  /* An empty list gives 0: the existence test. */
  return one_path_op(path, PATH_ACCESS, vorn_convert_flag_list(perms, access_permission_table));
}

VORN_OSLAYER_API value vorn_unix_chdir(value dirname)
{
  return one_path_op(dirname, PATH_CHDIR, 0);
}

VORN_OSLAYER_API value vorn_unix_chmod(value path, value vperm)
{
  /* The permission integer goes to the C runtime unchanged. */
  return one_path_op(path, PATH_CHMOD, (int)vorn_int_val(vperm));
}

VORN_OSLAYER_API value vorn_unix_mkdir(value path, value vperm)
{
  /* Win32 directories have no permission bits: vperm is not used. */
  return one_path_op(path, PATH_MKDIR, 0);
}

VORN_OSLAYER_API value vorn_unix_rmdir(value path)
{
  return one_path_op(path, PATH_RMDIR, 0);
}

VORN_OSLAYER_API value vorn_unix_unlink(value path)
{
  return one_path_op(path, PATH_UNLINK, 0);
}

VORN_OSLAYER_API value vorn_unix_rename(value oldname, value newname)
{
  VORN_PARAM2(oldname, newname);
  vorn_unix_check_path(oldname, "rename");
  vorn_unix_check_path(newname, "rename");
  wchar_t *wold = vorn_stat_strdup_to_utf16(vorn_string_val(oldname));
  wchar_t *wnew = second_utf16(newname, wold);
  vorn_enter_blocking_section();
  int ret = vorn_win32_rename(wold, wnew);
  vorn_leave_blocking_section();
  vorn_stat_free(wnew);
  vorn_stat_free(wold);
  if (ret == -1) vorn_uerror("rename", oldname);
  VORN_RETURN(VORN_UNIT);
}

VORN_OSLAYER_API value vorn_unix_link(value follow, value path1, value path2)
{
  VORN_PARAM3(follow, path1, path2);
  /* Win32 hard links always name the file itself; refusing to follow
   * symbolic links cannot be honoured. */
  if (vorn_is_block(follow) && !vorn_bool_val(vorn_field(follow, 0)))
    vorn_unix_error(VORN_ENOSYS, "link", path2);
  vorn_unix_check_path(path1, "link");
  vorn_unix_check_path(path2, "link");
  wchar_t *wpath1 = vorn_stat_strdup_to_utf16(vorn_string_val(path1));
  wchar_t *wpath2 = second_utf16(path2, wpath1);
  BOOL ok = CreateHardLinkW(wpath2, wpath1, NULL);
  vorn_stat_free(wpath1);
  vorn_stat_free(wpath2);
  if (!ok) {
    vorn_win32_maperr(GetLastError());
    vorn_uerror("link", path2);
  }
  VORN_RETURN(VORN_UNIT);
}

VORN_OSLAYER_API value vorn_unix_getcwd(value unit)
{
  wchar_t buffer[260];
  if (_wgetcwd(buffer, 260) == NULL) vorn_uerror("getcwd", 0);
  return vorn_copy_string_of_utf16(buffer);
}

/* Error reporting: the error table, Win32 error mapping, the Unix_error
 * raise and the small conversions every primitive shares. */
#include "unixsupport.h"

#include <string.h>
#include <stdio.h>

/* Constant constructor k of the language-side error type stands for
 * error_table[k]; every other code is carried by the constructor with an
 * argument.  All entries are distinct. */
extern VORN_OSLAYER_API const int error_table[VORN_ERROR_TABLE_SIZE] = {
  7,      /* E2BIG */
  13,     /* EACCES */
  11,     /* EAGAIN */
  9,      /* EBADF */
  16,     /* EBUSY */
  10,     /* ECHILD */
  36,     /* EDEADLK */
  33,     /* EDOM */
  17,     /* EEXIST */
  14,     /* EFAULT */
  27,     /* EFBIG */
  4,      /* EINTR */
  22,     /* EINVAL */
  5,      /* EIO */
  21,     /* EISDIR */
  24,     /* EMFILE */
  31,     /* EMLINK */
  38,     /* ENAMETOOLONG */
  23,     /* ENFILE */
  19,     /* ENODEV */
  2,      /* ENOENT */
  8,      /* ENOEXEC */
  39,     /* ENOLCK */
  12,     /* ENOMEM */
  28,     /* ENOSPC */
  40,     /* ENOSYS */
  20,     /* ENOTDIR */
  41,     /* ENOTEMPTY */
  25,     /* ENOTTY */
  6,      /* ENXIO */
  1,      /* EPERM */
  32,     /* EPIPE */
  34,     /* ERANGE */
  30,     /* EROFS */
  29,     /* ESPIPE */
  3,      /* ESRCH */
  18,     /* EXDEV */
  -10035, /* EWOULDBLOCK */
  -10036, /* EINPROGRESS */
  -10037, /* EALREADY */
  -10038, /* ENOTSOCK */
  -10039, /* EDESTADDRREQ */
  -10040, /* EMSGSIZE */
  -10041, /* EPROTOTYPE */
  -10042, /* ENOPROTOOPT */
  -10043, /* EPROTONOSUPPORT */
  -10044, /* ESOCKTNOSUPPORT */
  -10045, /* EOPNOTSUPP */
  -10046, /* EPFNOSUPPORT */
  -10047, /* EAFNOSUPPORT */
  -10048, /* EADDRINUSE */
  -10049, /* EADDRNOTAVAIL */
  -10050, /* ENETDOWN */
  -10051, /* ENETUNREACH */
  -10052, /* ENETRESET */
  -10053, /* ECONNABORTED */
  -10054, /* ECONNRESET */
  -10055, /* ENOBUFS */
  -10056, /* EISCONN */
  -10057, /* ENOTCONN */
  -10058, /* ESHUTDOWN */
  -10059, /* ETOOMANYREFS */
  -10060, /* ETIMEDOUT */
  -10061, /* ECONNREFUSED */
  -10064, /* EHOSTDOWN */
  -10065, /* EHOSTUNREACH */
  -10062, /* ELOOP */
  -534,   /* EOVERFLOW */
};

VORN_OSLAYER_API const value *volatile vorn_unix_error_exn = NULL;

VORN_OSLAYER_API void vorn_win32_maperr(DWORD win32err)
{
  int err = vorn_posixerr_of_win32err(win32err);
  errno = err != 0 ? err : -(int)win32err;
}

VORN_OSLAYER_API value vorn_unix_cst_to_constr(int n, const int *tbl, int size, int deflt)
{
  for (int i = 0; i < size; i++)
    if (tbl[i] == n) return vorn_val_int(i);
  return vorn_val_int(deflt);
}

VORN_OSLAYER_API value vorn_unix_error_of_code(int errcode)
{
  value err = vorn_unix_cst_to_constr(errcode, error_table, VORN_ERROR_TABLE_SIZE, -1);
  if (err == vorn_val_int(-1)) {
    err = vorn_alloc_small(1, 0);
    vorn_field(err, 0) = vorn_val_int(errcode);
  }
  return err;
}

VORN_OSLAYER_API int vorn_unix_code_of_unix_error(value error)
{
  if (vorn_is_int(error)) return error_table[vorn_int_val(error)];
  return (int)vorn_int_val(vorn_field(error, 0));
}

VORN_OSLAYER_API void vorn_unix_error(int errcode, const char *cmdname, value cmdarg)
{
  const value *exn = __atomic_load_n(&vorn_unix_error_exn, __ATOMIC_SEQ_CST);
  if (exn == NULL) {
    exn = vorn_named_value("Unix.Unix_error");
    if (exn == NULL)
      vorn_invalid_argument("Exception Unix.Unix_error not initialized, please link unix.vxa");
    __atomic_store_n(&vorn_unix_error_exn, exn, __ATOMIC_SEQ_CST);
  }
  /* The null word means "no argument"; it is replaced before it becomes a
   * root, so the collector never sees it. */
  if (cmdarg == 0) cmdarg = vorn_copy_string("");
  VORN_PARAM1(cmdarg);
  VORN_LOCAL3(name, err, res);
  (void)vorn__saved;                   /* left by the raise, not a return */
  name = vorn_copy_string(cmdname);
  err = vorn_unix_error_of_code(errcode);
  res = vorn_alloc_small(4, 0);
  vorn_field(res, 0) = *exn;
  vorn_field(res, 1) = err;
  vorn_field(res, 2) = name;
  vorn_field(res, 3) = cmdarg;
  vorn_raise(res);
}

VORN_OSLAYER_API void vorn_uerror(const char *cmdname, value cmdarg)
{
  vorn_unix_error(errno, cmdname, cmdarg);
}

VORN_OSLAYER_API void vorn_unix_check_path(value path, const char *cmdname)
{
  if (!vorn_string_is_c_safe(path)) vorn_unix_error(ENOENT, cmdname, path);
}

VORN_OSLAYER_API value vorn_unix_error_message(value err)
{
  wchar_t buffer[512];
  int errnum = vorn_unix_code_of_unix_error(err);
  if (errnum > 0) return vorn_copy_string(strerror(errnum));
  if (FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, NULL,
                     (DWORD)-errnum, 0, buffer, 512, NULL) == 0)
    vorn_snwprintf(buffer, 512, L"unknown error #%d", errnum);
  return vorn_copy_string_of_utf16(buffer);
}

VORN_OSLAYER_API wchar_t **vorn_unix_cstringvect(value arg, const char *cmdname)
{
  mlsize_t size = vorn_array_length(arg);
  for (mlsize_t i = 0; i < size; i++)
    if (!vorn_string_is_c_safe(vorn_field(arg, i)))
      vorn_unix_error(EINVAL, cmdname, vorn_field(arg, i));
  /* Stat allocation never runs the collector, so arg stays where it is. */
  wchar_t **res = (wchar_t **)vorn_stat_alloc((size + 1) * sizeof(wchar_t *));
  for (mlsize_t i = 0; i <= size; i++) res[i] = NULL;
  /* An out-of-memory raise half-way must not leak the copies made so far. */
  struct vorn_exn_handler h;
  if (VORN_TRY(&h)) {
    for (mlsize_t i = 0; i < size; i++)
      res[i] = vorn_stat_strdup_to_utf16(vorn_string_val(vorn_field(arg, i)));
    vorn_pop_handler(&h);
  } else {
    vorn_unix_cstringvect_free(res);
    vorn_raise(h.exn);
  }
  return res;
}

VORN_OSLAYER_API void vorn_unix_cstringvect_free(wchar_t **v)
{
  for (int i = 0; v[i] != NULL; i++) vorn_stat_free(v[i]);
  vorn_stat_free(v);
}

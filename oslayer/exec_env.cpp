/* The exec family, the immediate exit, the process environment and the
 * process's own identifier.  None of these releases the runtime lock. */
#include "unixsupport.h"
#include "procenv.h"

#include <process.h>
#include <stdlib.h>
#include <string.h>

/* The members of the exec family. */
enum exec_kind { EXEC_V, EXEC_VE, EXEC_VP, EXEC_VPE };

/* Replaces the program by path with arguments args (and environment env
 * for the members that take one); returns only by raising. */
static value exec_member(value path, value args, value env, enum exec_kind kind, const char *name)
{
  VORN_PARAM3(path, args, env);
  vorn_unix_check_path(path, name);
  wchar_t **argv = vorn_unix_cstringvect(args, name);
  /* Set inside the protected region and read after a raise. */
  wchar_t **volatile envp = NULL;
  wchar_t *wpath = NULL;
  struct vorn_exn_handler h;
  if (VORN_TRY(&h)) {
    if (kind == EXEC_VE || kind == EXEC_VPE)
      envp = vorn_unix_cstringvect(env, name);
    wpath = vorn_stat_strdup_to_utf16(vorn_string_val(path));
    vorn_pop_handler(&h);
  } else {
    /* A bad environment string or no memory: nothing made may leak. */
    if (envp != NULL)
      vorn_unix_cstringvect_free(envp);
    vorn_unix_cstringvect_free(argv);
    vorn_raise(h.exn);
  }

  const wchar_t *const *cargv = (const wchar_t *const *)argv;
  const wchar_t *const *cenvp = (const wchar_t *const *)envp;
  switch (kind) {
  case EXEC_V: _wexecv(wpath, cargv); break;
  case EXEC_VE: _wexecve(wpath, cargv, cenvp); break;
  case EXEC_VP: _wexecvp(wpath, cargv); break;
  case EXEC_VPE: _wexecvpe(wpath, cargv, cenvp); break;
  }
  /* Back here only when the call failed; freeing keeps errno. */
  vorn_stat_free(wpath);
  if (envp != NULL)
    vorn_unix_cstringvect_free(envp);
  vorn_unix_cstringvect_free(argv);
  vorn_uerror(name, path);
}

VORN_OSLAYER_API value vorn_unix_execv(value path, value args)
{
  return exec_member(path, args, VORN_UNIT, EXEC_V, "execv");
}

VORN_OSLAYER_API value vorn_unix_execve(value path, value args, value env)
{
  return exec_member(path, args, env, EXEC_VE, "execve");
}

VORN_OSLAYER_API value vorn_unix_execvp(value path, value args)
{
  return exec_member(path, args, VORN_UNIT, EXEC_VP, "execvp");
}

VORN_OSLAYER_API value vorn_unix_execvpe(value path, value args, value env)
{
  return exec_member(path, args, env, EXEC_VPE, "execvpe");
}

VORN_OSLAYER_API value vorn_unix_exit(value n)
{
  /* No flushing of C runtime streams, no exit handlers. */
  _exit((int)vorn_int_val(n));
}

VORN_OSLAYER_API value vorn_unix_environment(value unit)
{
  VORN_PARAM1(unit);
  VORN_LOCAL2(res, s);
  wchar_t *block = GetEnvironmentStringsW();
  /* No block means the system could not copy it (memory): reported, not
   * passed off as an empty environment. */
  if (block == NULL) {
    DWORD err = GetLastError();
    if (err != 0)
      vorn_win32_maperr(err);
    else
      errno = ENOMEM;
    vorn_uerror("environment", 0);
  }
  mlsize_t n = 0;
  for (const wchar_t *p = block; *p != L'\0'; p += wcslen(p) + 1)
    n++;
  /* Allocation may raise out of memory; the block is the system's and is
   * given back first. */
  struct vorn_exn_handler h;
  if (VORN_TRY(&h)) {
    if (n == 0) {
      res = vorn_atom(0);
    } else {
      res = vorn_alloc(n, 0);
      const wchar_t *p = block;
      for (mlsize_t k = 0; k < n; k++, p += wcslen(p) + 1) {
        s = vorn_copy_string_of_utf16(p);
        vorn_modify(&vorn_field(res, k), s);
      }
    }
    vorn_pop_handler(&h);
  } else {
    FreeEnvironmentStringsW(block);
    vorn_raise(h.exn);
  }
  FreeEnvironmentStringsW(block);
  VORN_RETURN(res);
}

VORN_OSLAYER_API value vorn_unix_putenv(value name, value val)
{
  VORN_PARAM2(name, val);
  if (!vorn_string_is_c_safe(name) || !vorn_string_is_c_safe(val))
    vorn_unix_error(EINVAL, "putenv", name);
  char *def = vorn_stat_strconcat(3, vorn_string_val(name), "=", vorn_string_val(val));
  int n = vorn_win32_multi_byte_to_wide_char(def, -1, NULL, 0);
  wchar_t *wdef = (wchar_t *)vorn_stat_alloc_noexc((size_t)(n > 0 ? n : 1) * sizeof(wchar_t));
  if (wdef == NULL) {
    vorn_stat_free(def);
    vorn_raise_out_of_memory();
  }
  vorn_win32_multi_byte_to_wide_char(def, -1, wdef, n);
  vorn_stat_free(def);
  /* A refused definition (an empty name) may come back as -1 with errno
   * untouched: errno is cleared first so that no stale error is reported,
   * and EINVAL stands for the refusal when the runtime gave none. */
  errno = 0;
  int r = _wputenv(wdef);
  /* The C runtime stores a copy of the definition, so ours is freed on
   * success too (freeing keeps errno). */
  vorn_stat_free(wdef);
  if (r == -1) {
    if (errno == 0)
      errno = EINVAL;
    vorn_uerror("putenv", name);
  }
  VORN_RETURN(VORN_UNIT);
}

VORN_OSLAYER_API value vorn_unix_unsetenv(value name)
{
  VORN_PARAM1(name);
  if (!vorn_string_is_c_safe(name))
    vorn_unix_error(EINVAL, "unsetenv", name);
  wchar_t *wname = vorn_stat_strdup_to_utf16(vorn_string_val(name));
  errno = 0;
  errno_t r = _wputenv_s(wname, L"");
  vorn_stat_free(wname);
  if (r != 0) {
    if (errno == 0)
      errno = r;
    vorn_uerror("unsetenv", name);
  }
  VORN_RETURN(VORN_UNIT);
}

VORN_OSLAYER_API value vorn_unix_getpid(value unit)
{
  (void)unit;
  return vorn_win32_process_id;
}

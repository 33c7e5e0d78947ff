/* Child processes: creation with chosen standard handles and environment,
 * waiting, termination, and commands run through the command interpreter.
 * The child's process handle, as a host integer, is its identifier; a wait
 * that reports the child's exit closes it. */
#include "unixsupport.h"
#include "procenv.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Wait flags by constructor position. */
static const int wait_flag_table[2] = { VORN_WNOHANG, VORN_WUNTRACED };

/* A UTF-16 copy (stat memory) of len bytes of UTF-8 text, zero bytes
 * included, followed by `extra` zero characters; NULL when memory runs out.
 * Several copies are made before the process starts, so none may raise
 * while an earlier one is held. */
static wchar_t *utf16_block_noexc(const char *text, int len, int extra)
{
  int n = len > 0 ? vorn_win32_multi_byte_to_wide_char(text, len, NULL, 0) : 0;
  if (n < 0)
    n = 0;
  wchar_t *w = (wchar_t *)vorn_stat_alloc_noexc((size_t)(n + extra) * sizeof(wchar_t));
  if (w == NULL)
    return NULL;
  if (n > 0)
    vorn_win32_multi_byte_to_wide_char(text, len, w, n);
  for (int k = 0; k < extra; k++)
    w[n + k] = L'\0';
  return w;
}

/* hStd gets h itself when the child can inherit it, else an inheritable
 * duplicate, recorded in to_close.  The caller's handle is never changed. */
static BOOL ensure_inheritable(HANDLE h, HANDLE *hStd, HANDLE *to_close)
{
  DWORD flags;
  HANDLE self = GetCurrentProcess();
  if (!GetHandleInformation(h, &flags))
    return FALSE;
  if (flags & HANDLE_FLAG_INHERIT) {
    *hStd = h;
    return TRUE;
  }
  if (!DuplicateHandle(self, h, self, hStd, 0, TRUE, DUPLICATE_SAME_ACCESS))
    return FALSE;
  *to_close = *hStd;
  return TRUE;
}

/* False when the caller has no console; its children then get a new,
 * hidden one instead of opening a visible window each. */
static BOOL has_console(void)
{
  HANDLE h = CreateFileW(L"CONOUT$", GENERIC_WRITE, FILE_SHARE_WRITE, NULL, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, NULL);
  if (h == INVALID_HANDLE_VALUE)
    return FALSE;
  CloseHandle(h);
  return TRUE;
}

/* Starts the process; 0 with *hProcess set, or the Win32 error.  The
 * duplicates made for the standard handles are closed on every path. */
static DWORD do_create_process_native(wchar_t *exefile, wchar_t *cmdline, wchar_t *env,
                                      HANDLE fd1, HANDLE fd2, HANDLE fd3, HANDLE *hProcess)
{
  HANDLE to_close[3] = { INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE };
  STARTUPINFOW si;
  PROCESS_INFORMATION pi;
  DWORD flags = CREATE_UNICODE_ENVIRONMENT;
  DWORD err = 0;

  memset(&si, 0, sizeof si);
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  if (!ensure_inheritable(fd1, &si.hStdInput, &to_close[0])
      || !ensure_inheritable(fd2, &si.hStdOutput, &to_close[1])
      || !ensure_inheritable(fd3, &si.hStdError, &to_close[2])) {
    err = GetLastError();
  } else {
    if (!has_console()) {
      si.dwFlags = STARTF_USESHOWWINDOW | STARTF_USESTDHANDLES;
      si.wShowWindow = SW_HIDE;
      flags = CREATE_NEW_CONSOLE | CREATE_UNICODE_ENVIRONMENT;
    }
    if (CreateProcessW(exefile, cmdline, NULL, NULL, TRUE, flags, env, NULL, &si, &pi)) {
      CloseHandle(pi.hThread);
      *hProcess = pi.hProcess;
    } else {
      err = GetLastError();
    }
  }
  /* A failure that left no error code must not pass for a success. */
  if (err == 0 && *hProcess == NULL)
    err = ERROR_GEN_FAILURE;
  for (int k = 0; k < 3; k++)
    if (to_close[k] != INVALID_HANDLE_VALUE)
      CloseHandle(to_close[k]);
  return err;
}

VORN_OSLAYER_API value vorn_unix_create_process_native(value cmd, value cmdline, value env,
                                                       value fd1, value fd2, value fd3)
{
  VORN_PARAM5(cmd, cmdline, env, fd1, fd2);
  VORN_XPARAM1(fd3);
  vorn_unix_check_path(cmd, "create_process");
  if (!vorn_string_is_c_safe(cmdline))
    vorn_unix_error(EINVAL, "create_process", cmdline);

  wchar_t *wcmd = vorn_stat_strdup_to_utf16(vorn_string_val(cmd));
  wchar_t *exefile = vorn_search_exe_in_path(wcmd);
  vorn_stat_free(wcmd);
  if (exefile == NULL)
    vorn_raise_out_of_memory();
  /* A writable copy: CreateProcessW may write into its command line. */
  wchar_t *wcmdline = utf16_block_noexc(vorn_string_val(cmdline),
                                        (int)vorn_string_length(cmdline), 1);
  if (wcmdline == NULL) {
    vorn_stat_free(exefile);
    vorn_raise_out_of_memory();
  }
  /* The block as a whole, zero bytes included.  Two zero characters are
   * appended, not one: the system reads up to the first pair, and a block
   * whose last entry lacks its own zero byte (the empty block among them)
   * must not send it past the end of the copy.  A well-formed block reads
   * the same either way. */
  wchar_t *wenv = NULL;
  if (vorn_is_block(env)) {
    value s = vorn_field(env, 0);
    wenv = utf16_block_noexc(vorn_string_val(s), (int)vorn_string_length(s), 2);
    if (wenv == NULL) {
      vorn_stat_free(wcmdline);
      vorn_stat_free(exefile);
      vorn_raise_out_of_memory();
    }
  }

  HANDLE hProcess = NULL;
  DWORD err = do_create_process_native(exefile, wcmdline, wenv, vorn_handle_val(fd1),
                                       vorn_handle_val(fd2), vorn_handle_val(fd3), &hProcess);
  if (wenv != NULL)
    vorn_stat_free(wenv);
  vorn_stat_free(wcmdline);
  vorn_stat_free(exefile);
  if (err != 0) {
    vorn_win32_maperr(err);
    vorn_uerror("create_process", cmd);
  }
  VORN_RETURN(vorn_val_int((intnat)hProcess));
}

VORN_OSLAYER_API value vorn_unix_create_process(value *argv, int argn)
{
  (void)argn;
  return vorn_unix_create_process_native(argv[0], argv[1], argv[2], argv[3], argv[4], argv[5]);
}

VORN_OSLAYER_API value vorn_unix_terminate_process(value v_pid)
{
  return vorn_val_bool(TerminateProcess((HANDLE)vorn_int_val(v_pid), ERROR_PROCESS_ABORTED));
}

/* (pid, exited status): the status block stays a root while the pair is
 * made. */
static value alloc_process_status(HANDLE pid, int status)
{
  VORN_PARAM0();
  VORN_LOCAL2(st, res);
  st = vorn_alloc_small(1, 0);
  vorn_field(st, 0) = vorn_val_int(status);
  res = vorn_alloc_small(2, 0);
  vorn_field(res, 0) = vorn_val_int((intnat)pid);
  vorn_field(res, 1) = st;
  VORN_RETURN(res);
}

VORN_OSLAYER_API value vorn_unix_waitpid(value vflags, value vpid_req)
{
  VORN_PARAM2(vflags, vpid_req);
  int flags = vorn_convert_flag_list(vflags, wait_flag_table);
  HANDLE pid_req = (HANDLE)vorn_int_val(vpid_req);
  DWORD status, err = 0;

  if ((flags & VORN_WNOHANG) == 0) {
    vorn_enter_blocking_section();
    if (WaitForSingleObject(pid_req, INFINITE) == WAIT_FAILED)
      err = GetLastError();
    vorn_leave_blocking_section();
    if (err != 0) {
      vorn_win32_maperr(err);
      vorn_uerror("waitpid", 0);
    }
  } else {
    DWORD r = WaitForSingleObject(pid_req, 0);
    if (r == WAIT_TIMEOUT)
      VORN_RETURN(alloc_process_status(0, 0));
    if (r == WAIT_FAILED) {
      vorn_win32_maperr(GetLastError());
      vorn_uerror("waitpid", 0);
    }
  }
  if (!GetExitCodeProcess(pid_req, &status)) {
    vorn_win32_maperr(GetLastError());
    vorn_uerror("waitpid", 0);
  }
  /* A child that exited with 259 cannot be told from a running one. */
  if (status == STILL_ACTIVE)
    VORN_RETURN(alloc_process_status(0, 0));
  CloseHandle(pid_req);
  VORN_RETURN(alloc_process_status(pid_req, (int)status));
}

/* True when the command interpreter that _wsystem starts (COMSPEC, else
 * cmd.exe along the path) is an existing file. */
static BOOL interpreter_present(void)
{
  DWORD n = GetEnvironmentVariableW(L"COMSPEC", NULL, 0);
  wchar_t *comspec = n > 0 ? (wchar_t *)vorn_stat_alloc_noexc(n * sizeof(wchar_t)) : NULL;
  if (comspec != NULL && GetEnvironmentVariableW(L"COMSPEC", comspec, n) >= n) {
    vorn_stat_free(comspec);
    comspec = NULL;
  }
  wchar_t *found = vorn_search_exe_in_path(comspec != NULL ? comspec : L"cmd.exe");
  if (comspec != NULL)
    vorn_stat_free(comspec);
  if (found == NULL)
    return FALSE;
  DWORD attrs = GetFileAttributesW(found);
  vorn_stat_free(found);
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

VORN_OSLAYER_API value vorn_unix_system(value command)
{
  VORN_PARAM1(command);
  if (!vorn_string_is_c_safe(command))
    vorn_unix_error(EINVAL, "system", 0);
  wchar_t *wcmd = vorn_stat_strdup_to_utf16(vorn_string_val(command));
  vorn_enter_blocking_section();
  _flushall();
  errno = 0;
  int status = _wsystem(wcmd);
  int err = errno;
  vorn_leave_blocking_section();
  vorn_stat_free(wcmd);
  /* -1 is also the result of a command that ran and exited with -1.  The
   * C runtime may leave errno set after a successful run (ENOENT, from its
   * search for the interpreter), so ENOENT means a failure only when the
   * interpreter is indeed missing; any other errno is a failure to run. */
  if (status == -1 && err != 0 && !(err == ENOENT && interpreter_present())) {
    errno = err;
    vorn_uerror("system", 0);
  }
  VORN_LOCAL1(st);
  st = vorn_alloc_small(1, 0);
  vorn_field(st, 0) = vorn_val_int(status);
  VORN_RETURN(st);
}

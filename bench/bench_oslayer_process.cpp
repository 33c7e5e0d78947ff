/* Processes, clock and environment through the primitives against the raw
 * calls they make:
 *   (a) create a trivial child (this program with --child, which exits at
 *       once) and wait for it: create_process + waitpid against
 *       CreateProcessW + WaitForSingleObject with the same handles and
 *       creation flags;
 *   (b) gettimeofday (a boxed float) against GetSystemTimeAsFileTime;
 *   (c) the environment listing against a walk of the block converting
 *       each entry to UTF-8.
 * The host runs in its normal (not checked) mode. */
#include "bench_oslayer.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <string>
#include <vector>

#include "vorn.h"

typedef value (*prim1)(value);
typedef value (*prim2)(value, value);
typedef value (*prim3)(value, value, value);
typedef value (*prim6)(value, value, value, value, value, value);
static prim6 create_process;
static prim2 waitpid_p;
static prim1 gettimeofday_p, environment_p;
static prim3 open_p;

static std::wstring exe, cmdline;
static HANDLE nul_handle;
static DWORD creation_flags;
static WORD show_flags;
/* Roots: the program name, the command line, the NUL descriptor. */
static value cmd_v = VORN_UNIT, line_v = VORN_UNIT, nul_v = VORN_UNIT;

static void raw_child()
{
  STARTUPINFOW si;
  PROCESS_INFORMATION pi;
  memset(&si, 0, sizeof si);
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES | show_flags;
  si.wShowWindow = SW_HIDE;
  si.hStdInput = si.hStdOutput = si.hStdError = nul_handle;
  std::vector<wchar_t> buf(cmdline.begin(), cmdline.end());
  buf.push_back(0);
  if (!CreateProcessW(exe.c_str(), buf.data(), nullptr, nullptr, TRUE, creation_flags, nullptr, nullptr, &si, &pi)) {
    std::fprintf(stderr, "CreateProcessW failed: %lu\n", (unsigned long)GetLastError());
    std::exit(1);
  }
  CloseHandle(pi.hThread);
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  bench::keep(code);
}

static void project_child()
{
  value pid = create_process(cmd_v, line_v, VORN_NONE, nul_v, nul_v, nul_v);
  value st = waitpid_p(VORN_EMPTY_LIST, pid);
  bench::keep(st);
}

static void raw_clock()
{
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  bench::keep(ft);
}

static void project_clock()
{
  value t = gettimeofday_p(VORN_UNIT);
  bench::keep(t);
}

static void raw_environment()
{
  wchar_t *block = GetEnvironmentStringsW();
  std::vector<std::string> entries;
  for (const wchar_t *p = block; *p; p += wcslen(p) + 1) {
    int n = WideCharToMultiByte(CP_UTF8, 0, p, -1, nullptr, 0, nullptr, nullptr);
    std::string s((size_t)(n > 0 ? n - 1 : 0), '\0');
    if (n > 1) WideCharToMultiByte(CP_UTF8, 0, p, -1, &s[0], n, nullptr, nullptr);
    entries.push_back(std::move(s));
  }
  FreeEnvironmentStringsW(block);
  bench::keep(entries);
}

static void project_environment()
{
  value env = environment_p(VORN_UNIT);
  bench::keep(env);
}

int main(int argc, char **argv)
{
  if (argc > 1 && std::string(argv[1]) == "--child") return 0;

  HMODULE lib = bench::start_oslayer();
  create_process = bench::sym<prim6>(lib, "vorn_unix_create_process_native");
  waitpid_p = bench::sym<prim2>(lib, "vorn_unix_waitpid");
  gettimeofday_p = bench::sym<prim1>(lib, "vorn_unix_gettimeofday");
  environment_p = bench::sym<prim1>(lib, "vorn_unix_environment");
  open_p = bench::sym<prim3>(lib, "vorn_unix_open");

  wchar_t path[MAX_PATH + 1];
  DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  exe.assign(path, n);
  cmdline = L"\"" + exe + L"\" --child";
  char utf8[4 * MAX_PATH];
  WideCharToMultiByte(CP_UTF8, 0, exe.c_str(), -1, utf8, sizeof utf8, nullptr, nullptr);
  vorn_register_generational_global_root(&cmd_v);
  vorn_register_generational_global_root(&line_v);
  vorn_register_generational_global_root(&nul_v);
  vorn_modify_generational_global_root(&cmd_v, vorn_copy_string(utf8));
  WideCharToMultiByte(CP_UTF8, 0, cmdline.c_str(), -1, utf8, sizeof utf8, nullptr, nullptr);
  vorn_modify_generational_global_root(&line_v, vorn_copy_string(utf8));

  /* The NUL device, inheritable, for the three standard handles of both:
   * open "NUL" [O_RDWR; O_KEEPEXEC]. */
  static value nul_path = VORN_UNIT, nul_flags = VORN_UNIT;
  vorn_register_generational_global_root(&nul_path);
  vorn_register_generational_global_root(&nul_flags);
  vorn_modify_generational_global_root(&nul_path, vorn_copy_string("NUL"));
  value cell = vorn_alloc(2, 0);
  vorn_initialize(&vorn_field(cell, 0), vorn_val_int(14));
  vorn_initialize(&vorn_field(cell, 1), VORN_EMPTY_LIST);
  vorn_modify_generational_global_root(&nul_flags, cell);
  cell = vorn_alloc(2, 0);
  vorn_initialize(&vorn_field(cell, 0), vorn_val_int(2));
  vorn_initialize(&vorn_field(cell, 1), nul_flags);
  vorn_modify_generational_global_root(&nul_flags, cell);
  vorn_modify_generational_global_root(&nul_v, open_p(nul_path, nul_flags, vorn_val_int(0)));
  vorn_remove_generational_global_root(&nul_path);
  vorn_remove_generational_global_root(&nul_flags);
  nul_handle = *(HANDLE *)vorn_data_custom_val(nul_v);

  /* The creation flags the primitive picks: a new hidden console when this
   * process has none. */
  HANDLE con = CreateFileW(L"CONOUT$", GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (con == INVALID_HANDLE_VALUE) {
    creation_flags = CREATE_NEW_CONSOLE | CREATE_UNICODE_ENVIRONMENT;
    show_flags = STARTF_USESHOWWINDOW;
  } else {
    CloseHandle(con);
    creation_flags = CREATE_UNICODE_ENVIRONMENT;
    show_flags = 0;
  }
  bench::line("children", bench::Cell{}, bench::Cell{}, -1,
              show_flags ? "with a new hidden console: this process has none" : "sharing this process's console");

  bench::ratio("(a) create a child and wait for it", raw_child, project_child, 10, 5);
  bench::ratio("(b) gettimeofday", raw_clock, project_clock, 1000000);
  bench::ratio("(c) environment listing", raw_environment, project_environment, 20000);

  CloseHandle(nul_handle);
  vorn_remove_generational_global_root(&cmd_v);
  vorn_remove_generational_global_root(&line_v);
  vorn_remove_generational_global_root(&nul_v);
  return bench::summary();
}

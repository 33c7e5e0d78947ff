/* The exec family (a child that execs this program in another mode, the
 * refused and missing programs), the immediate exit, the environment
 * listing, putenv, unsetenv and getpid. */
#include "proc_util.h"

#include <algorithm>
#include <cstdlib>
#include <functional>

using namespace osp;

namespace {

void put_line(const std::string &line)
{
  std::string l = line + "\n";
  DWORD n;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), l.data(), (DWORD)l.size(), &n, nullptr);
}

std::string exe_dir()
{
  std::string exe = self_exe();
  size_t slash = exe.find_last_of("\\/");
  return slash == std::string::npos ? std::string(".") : exe.substr(0, slash);
}

std::string exe_name()
{
  std::string exe = self_exe();
  size_t slash = exe.find_last_of("\\/");
  return slash == std::string::npos ? exe : exe.substr(slash + 1);
}

}  // namespace

/* Reports its arguments and environment, as the exec'd program. */
VORN_CHILD_MODE(ose_execd)
{
  put_line("mode=execd");
  for (int k = 0; k < argc; k++) put_line(std::string("arg=") + argv[k]);
  for (const auto &e : raw_environment()) put_line("env=" + e);
  return 0;
}

/* Execs this program in the mode above through the member named by its
 * argument; returns 3 (with the error on stderr) when the exec fails. */
VORN_CHILD_MODE(ose_exec)
{
  if (argc < 1) return 125;
  host_start(1);
  std::string member = argv[0];
  bool by_path = member == "execvp" || member == "execvpe";
  /* The path search starts in the current directory. */
  SetCurrentDirectoryW(widen(exe_dir()).c_str());
  /* The C runtime joins the arguments with spaces: each is quoted here. */
  std::string prog = by_path ? exe_name() : self_exe();
  Root path(build(s(prog)));
  Root args(build(string_array({"\"" + self_exe() + "\"", "--child=ose_execd", "via-" + member})));
  Root env(build(string_array({"VORN_EXEC_MARK=" + member, "SystemRoot=C:\\windows"})));
  VornResult r = call([&] {
    if (member == "execv") return vorn_unix_execv(path, args);
    if (member == "execve") return vorn_unix_execve(path, args, env);
    if (member == "execvp") return vorn_unix_execvp(path, args);
    return vorn_unix_execvpe(path, args, env);
  });
  fprintf(stderr, "exec returned: %s\n", r.describe().c_str());
  return 3;
}

/* Ends through the primitive with 37; an exit handler would leave a file
 * behind. */
static std::string exit_marker;
static void leave_marker()
{
  FILE *f = _wfopen(widen(exit_marker).c_str(), L"w");
  if (f) fclose(f);
}
VORN_CHILD_MODE(ose_exit)
{
  if (argc < 1) return 125;
  host_start(1);
  exit_marker = argv[0];
  atexit(leave_marker);
  call([&] { return vorn_unix_exit(vorn_val_int(37)); });
  return 5;
}

/* Empties its environment, then lists it through the primitive: 0 when
 * the listing is the empty array, 77 when the system kept some entries. */
VORN_CHILD_MODE(ose_empty_env)
{
  host_start(1);
  for (const auto &e : raw_environment()) {
    size_t eq = e.find('=', 1);   /* hidden entries start with '=' */
    SetEnvironmentVariableW(widen(e.substr(0, eq)).c_str(), nullptr);
  }
  size_t left = raw_environment().size();
  VornResult r = call([&] { return vorn_unix_environment(VORN_UNIT); });
  if (!r.ok()) {
    fprintf(stderr, "environment %s\n", r.describe().c_str());
    return 1;
  }
  if (left != 0) return 77;
  value a = r.result();
  if (!vorn_is_block(a) || vorn_wosize_val(a) != 0 || vorn_tag_val(a) != 0) return 2;
  return 0;
}

namespace {

class ExecEnv : public VornTest {
 protected:
  static std::vector<std::string> strings_of(value arr)
  {
    std::vector<std::string> out;
    for (value v : array_items(arr)) out.push_back(to_string(v));
    return out;
  }
  static std::wstring getenv_w(const wchar_t *name, bool *found)
  {
    wchar_t buf[1024];
    DWORD n = GetEnvironmentVariableW(name, buf, 1024);
    *found = n > 0 || GetLastError() != ERROR_ENVVAR_NOT_FOUND;
    return std::wstring(buf, n < 1024 ? n : 0);
  }
};

TEST_F(ExecEnv, ExecReplacesTheChildProgram)
{
  for (const char *member : {"execv", "execve", "execvp", "execvpe"}) {
    SCOPED_TRACE(member);
    Pipe out(true);
    ASSERT_TRUE(out.ok());
    ChildOptions opt;
    opt.std_out = out.w;
    Child c;
    ASSERT_TRUE(c.start("ose_exec", {member}, opt));
    out.close_w();
    std::string text;
    /* The end of the output comes when the exec'd program has ended too. */
    ASSERT_TRUE(read_to_end(out.r, text)) << text;
    int code = c.wait();
    EXPECT_NE(code, 3) << "the exec failed";
    EXPECT_EQ(report_value(text, "mode"), "execd") << text;
    std::vector<std::string> args = report_values(text, "arg");
    ASSERT_EQ(args.size(), 1u) << text;
    EXPECT_EQ(args[0], std::string("via-") + member);
    std::vector<std::string> env = report_values(text, "env");
    bool with_env = std::string(member) == "execve" || std::string(member) == "execvpe";
    bool marked = std::find(env.begin(), env.end(), std::string("VORN_EXEC_MARK=") + member) != env.end();
    EXPECT_EQ(marked, with_env);
  }
}

TEST_F(ExecEnv, ExecRefusedAndMissingPrograms)
{
  std::string missing = path("missing.exe");
  Root p(build(s(missing)));
  Root bare(build(s("vorn-no-such-program-anywhere.exe")));
  Root bad_path(build(s(missing + std::string("\0x", 2))));
  Root args(build(string_array({"missing"})));
  Root bad_args(build(string_array({"missing", std::string("a\0b", 3)})));
  Root env(build(string_array({"A=1"})));
  Root bad_env(build(string_array({"A=1", std::string("B=\0", 3)})));

  EXPECT_UNIX_ERROR(call([&] { return vorn_unix_execv(p, args); }), uerr(UE_ENOENT), "execv", missing);
  EXPECT_UNIX_ERROR(call([&] { return vorn_unix_execve(p, args, env); }), uerr(UE_ENOENT), "execve", missing);
  EXPECT_UNIX_ERROR(call([&] { return vorn_unix_execvp(bare, args); }), uerr(UE_ENOENT), "execvp",
                    std::string("vorn-no-such-program-anywhere.exe"));
  EXPECT_UNIX_ERROR(call([&] { return vorn_unix_execvpe(bare, args, env); }), uerr(UE_ENOENT), "execvpe",
                    std::string("vorn-no-such-program-anywhere.exe"));
  /* Refused before any system call; what was converted is freed (the
   * fixture checks the stat memory). */
  EXPECT_UNIX_ERROR(call([&] { return vorn_unix_execv(bad_path, args); }), uerr(UE_ENOENT), "execv",
                    missing + std::string("\0x", 2));
  EXPECT_UNIX_ERROR(call([&] { return vorn_unix_execv(p, bad_args); }), uerr(UE_EINVAL), "execv",
                    std::string("a\0b", 3));
  EXPECT_UNIX_ERROR(call([&] { return vorn_unix_execvpe(p, args, bad_env); }), uerr(UE_EINVAL), "execvpe",
                    std::string("B=\0", 3));
}

TEST_F(ExecEnv, ExitEndsAtOnceWithTheCode)
{
  std::string marker = path("exit-handler-ran");
  EXPECT_EQ(run_child("ose_exit", {marker}), 37);
  EXPECT_EQ(GetFileAttributesW(widen(marker).c_str()), INVALID_FILE_ATTRIBUTES) << "an exit handler ran";
}

TEST_F(ExecEnv, EnvironmentListsTheBlockAsItIs)
{
  ASSERT_TRUE(SetEnvironmentVariableW(L"VORN_ENV_LIST", L"caf\u00e9 = ok"));
  /* A hidden entry, as the system keeps per-drive directories. */
  bool hidden = SetEnvironmentVariableW(L"=V:", L"V:\\vorn") != 0;
  VornResult r = call([&] { return vorn_unix_environment(VORN_UNIT); });
  std::vector<std::string> raw = raw_environment();
  SetEnvironmentVariableW(L"VORN_ENV_LIST", nullptr);
  if (hidden) SetEnvironmentVariableW(L"=V:", nullptr);
  ASSERT_OK(r);
  EXPECT_EQ(vorn_tag_val(r.result()), 0u);
  std::vector<std::string> got = strings_of(r.result());
  EXPECT_EQ(got, raw) << "the listing is the block, in order, unfiltered";
  EXPECT_NE(std::find(got.begin(), got.end(), "VORN_ENV_LIST=caf\xC3\xA9 = ok"), got.end());
  if (hidden) {
    EXPECT_NE(std::find(got.begin(), got.end(), "=V:=V:\\vorn"), got.end()) << "hidden entries are listed too";
  }
}

TEST_F(ExecEnv, EmptyEnvironmentIsTheEmptyArray)
{
  int code = run_child("ose_empty_env");
  if (code == 77) GTEST_SKIP() << "the system kept entries that cannot be removed";
  EXPECT_EQ(code, 0);
}

/* A GetEnvironmentStringsW that gives no block. */
DWORD no_block_error;
LPWCH WINAPI no_environment_block()
{
  SetLastError(no_block_error);
  return nullptr;
}

TEST_F(ExecEnv, NoEnvironmentBlockRaises)
{
  ImportPatch hook(L"kernel32.dll", "GetEnvironmentStringsW", (void *)no_environment_block);
  ASSERT_TRUE(hook.active());
  no_block_error = ERROR_NOT_ENOUGH_MEMORY;
  EXPECT_UNIX_ERROR(call([&] { return vorn_unix_environment(VORN_UNIT); }), mapped(ERROR_NOT_ENOUGH_MEMORY),
                    "environment", std::string(""));
  no_block_error = 0;
  EXPECT_UNIX_ERROR(call([&] { return vorn_unix_environment(VORN_UNIT); }), uerr(UE_ENOMEM), "environment",
                    std::string(""));
}

TEST_F(ExecEnv, PutenvSetsAndEmptyValueRemoves)
{
  Root name(build(s("VORN_PUT")));
  Root val(build(s("v\xC3\xA9 1")));
  Root empty(build(s("")));
  ASSERT_OK(call([&] { return vorn_unix_putenv(name, val); }));
  /* The definition was copied: our copy is gone and allocations have run
   * since (the fixture also checks that nothing is left in stat memory). */
  vorn_full_major();
  bool found;
  EXPECT_EQ(getenv_w(L"VORN_PUT", &found), L"v\u00e9 1");
  EXPECT_TRUE(found);
  const wchar_t *crt = _wgetenv(L"VORN_PUT");
  ASSERT_NE(crt, nullptr);
  EXPECT_EQ(std::wstring(crt), L"v\u00e9 1");

  ASSERT_OK(call([&] { return vorn_unix_putenv(name, empty); }));
  getenv_w(L"VORN_PUT", &found);
  EXPECT_FALSE(found) << "an empty value removes the variable";
  EXPECT_EQ(_wgetenv(L"VORN_PUT"), nullptr);

  Root bad_name(build(s(std::string("VORN\0X", 6))));
  Root bad_val(build(s(std::string("a\0b", 3))));
  EXPECT_UNIX_ERROR(call([&] { return vorn_unix_putenv(bad_name, val); }), uerr(UE_EINVAL), "putenv",
                    std::string("VORN\0X", 6));
  EXPECT_UNIX_ERROR(call([&] { return vorn_unix_putenv(name, bad_val); }), uerr(UE_EINVAL), "putenv",
                    std::string("VORN_PUT"));
}

TEST_F(ExecEnv, UnsetenvRemoves)
{
  ASSERT_EQ(_wputenv(L"VORN_UNSET=here"), 0);
  Root name(build(s("VORN_UNSET")));
  ASSERT_OK(call([&] { return vorn_unix_unsetenv(name); }));
  bool found;
  getenv_w(L"VORN_UNSET", &found);
  EXPECT_FALSE(found);
  EXPECT_EQ(_wgetenv(L"VORN_UNSET"), nullptr);
  /* Removing what is not there is no error. */
  EXPECT_OK(call([&] { return vorn_unix_unsetenv(name); }));
  Root bad(build(s(std::string("VORN\0X", 6))));
  EXPECT_UNIX_ERROR(call([&] { return vorn_unix_unsetenv(bad); }), uerr(UE_EINVAL), "unsetenv",
                    std::string("VORN\0X", 6));
}

TEST_F(ExecEnv, RuntimeRefusalsRaiseTheirOwnError)
{
  /* An empty name is refused by the C runtime itself; errno holds a stale
   * error beforehand, which must not be what is reported. */
  Root empty(build(s("")));
  Root val(build(s("v")));
  struct Case {
    const char *what;
    std::function<value()> prim;
    const char *name;
  } cases[] = {
      {"putenv", [&] { return vorn_unix_putenv(empty, val); }, "putenv"},
      {"unsetenv", [&] { return vorn_unix_unsetenv(empty); }, "unsetenv"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    errno = EBADF;
    EXPECT_UNIX_ERROR(call(c.prim), uerr(UE_EINVAL), c.name, std::string(""));
  }
}

TEST_F(ExecEnv, GetpidIsTheStartUpHandle)
{
  if (vorn_win32_process_id == vorn_val_int(0)) {
    ASSERT_OK(call([&] { return vorn_unix_startup(VORN_UNIT); }));
  }
  value recorded = vorn_win32_process_id;
  VornResult a = call([&] { return vorn_unix_getpid(VORN_UNIT); });
  VornResult b = call([&] { return vorn_unix_getpid(VORN_UNIT); });
  ASSERT_OK(a);
  ASSERT_OK(b);
  EXPECT_EQ(a.result(), recorded);
  EXPECT_EQ(b.result(), recorded);
  /* A real handle to this very process. */
  EXPECT_EQ(GetProcessId((HANDLE)vorn_int_val(a.result())), GetCurrentProcessId());
}

}  // namespace

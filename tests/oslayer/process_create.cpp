/* Child processes: creation with standard handles and environment, the
 * console rule, waiting with and without WNOHANG, the 259 exit code,
 * termination, the forwarder and the refused arguments.  The children are
 * this program in the child modes below; they report on their standard
 * output. */
#include "proc_util.h"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <optional>

using namespace osp;

namespace {

// The line and its newline go out in one WriteFile on the raw handle, so no C runtime buffer can
// hold text back at exit or turn the newline into two characters. WriteFile takes a byte count, so
// embedded zero bytes would be written too.
void put(const std::string &line)
{
  std::string l = line + "\n";
  DWORD n;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), l.data(), (DWORD)l.size(), &n, nullptr);
}

// CONOUT$ names the screen buffer of the attached console whatever the standard handles are, so
// this still answers correctly in a child whose output goes to a pipe.
bool console_opens()
{
  HANDLE h = CreateFileW(L"CONOUT$", GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  CloseHandle(h);
  return true;
}

}  // namespace

/* Reports what the child sees: its arguments, its standard input (with
 * the argument "stdin"), a line on its standard error, its environment,
 * its console and how it was asked to show its window. */
VORN_CHILD_MODE(osp_report)
{
  // Tests look for this line before anything else. A text from run_report that starts with
  // "<failed" has no such line, so report_value yields "<missing>" and the assertion prints the
  // failure text.
  put("mode=report");
  bool read_stdin = false;
  // argv holds just the arguments of the mode: osp_exit finds its code in argv[0], so the loop
  // starts at 0 without skipping a program name.
  for (int k = 0; k < argc; k++) {
    put(std::string("arg=") + argv[k]);
    if (std::string(argv[k]) == "stdin") read_stdin = true;
  }
  // Reading is on request because the loop ends only when the input does; with a pipe as input, an
  // open write end would hold the child here.
  if (read_stdin) {
    std::string in;
    char buf[256];
    DWORD n;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buf, sizeof buf, &n, nullptr) && n > 0) in.append(buf, n);
    put("stdin=" + in);
  }
  const char err_line[] = "stderr=reached\n";
  DWORD n;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), err_line, sizeof err_line - 1, &n, nullptr);
  // The entries keep the order of the block, which the environment test relies on when it compares
  // the first ones by position.
  for (const auto &e : raw_environment()) put("env=" + e);
  put(std::string("conout=") + (console_opens() ? "1" : "0"));
  STARTUPINFOW si;
  GetStartupInfoW(&si);
  // wShowWindow has a meaning only when the flag is set, so both are needed for a "1".
  bool hidden = (si.dwFlags & STARTF_USESHOWWINDOW) && si.wShowWindow == SW_HIDE;
  put(std::string("hidden=") + (hidden ? "1" : "0"));
  wchar_t title[512];
  // A result of 0 leaves nothing usable in title, so the text is built from the returned length
  // and is empty in that case.
  DWORD tn = GetConsoleTitleW(title, 512);
  put("title=" + (tn > 0 ? narrow(std::wstring(title, tn)) : std::string()));
  return 0;
}

/* Waits for one byte on the standard input and exits with its value (100
 * at the end of the input). */
VORN_CHILD_MODE(osp_hold)
{
  unsigned char c;
  DWORD n = 0;
  // A pipe whose writers are gone makes ReadFile fail, while other inputs end with success and
  // zero bytes; both give 100. A byte read gives 0 to 255, so the input must stay open for as long
  // as a test wants the child alive.
  if (!ReadFile(GetStdHandle(STD_INPUT_HANDLE), &c, 1, &n, nullptr) || n == 0) return 100;
  return c;
}

/* Exits with the code given as its argument (any 32-bit value). */
VORN_CHILD_MODE(osp_exit)
{
  if (argc < 1) return 125;
  // strtoul covers the whole unsigned range, so "4294967295" arrives as 0xFFFFFFFF. ExitProcess
  // does not return, hence no return statement follows.
  ExitProcess((UINT)strtoul(argv[0], nullptr, 10));
}

namespace {

// Fixture for tests that start this same program as a child. The number that creation returns is
// the process handle itself, so the tests cast it to HANDLE for direct Windows calls and pass it
// back to waitpid. A wait that reports the exit closes it; in other cases the handle stays open.
class ProcessCreate : public VornTest {
 protected:
  void SetUp() override
  {
    VornTest::SetUp();
    // This handle is inheritable, unlike the ends of a default Pipe, so the tests together give
    // process creation both kinds.
    SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
    nul_ = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                       OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(nul_, INVALID_HANDLE_VALUE);
  }
  void TearDown() override
  {
    // The check matters because the framework runs TearDown even after a fatal failure in SetUp,
    // when the handle may never have been opened.
    if (nul_ != INVALID_HANDLE_VALUE) CloseHandle(nul_);
    VornTest::TearDown();
  }

  // An absent env becomes none, and the child then gets the parent's environment; an empty string
  // becomes some of an empty block, which is a different request. Each argument is kept in a Root
  // before the next one is allocated.
  VornResult spawn(const std::string &mode, const std::vector<std::string> &args,
                   const std::optional<std::string> &env, HANDLE in, HANDLE out, HANDLE err)
  {
    Root cmd(build(s(self_exe())));
    Root line(build(s(narrow(child_command_line(mode, args)))));
    Root envv(build(env ? some(s(*env)) : none()));
    Root d1(vorn_win32_alloc_handle(in)), d2(vorn_win32_alloc_handle(out)), d3(vorn_win32_alloc_handle(err));
    return call([&] { return vorn_unix_create_process_native(cmd, line, envv, d1, d2, d3); });
  }

  /* Starts mode with its output (and error) into a pipe and returns what
   * it wrote up to its exit, or "<failed: ...>". */
  std::string run_report(const std::vector<std::string> &args, const std::optional<std::string> &env)
  {
    Pipe out;
    if (!out.ok()) return "<failed: pipe>";
    VornResult r = spawn("osp_report", args, env, nul_, out.w, out.w);
    if (!r.ok()) return "<failed: " + r.describe() + ">";
    // Our own write end counts as a writer. Left open, it would keep the pipe from ending and
    // read_to_end would give up at its timeout.
    out.close_w();
    std::string text;
    // The output is drained before the wait: a report longer than the pipe's buffer blocks the
    // child in its write, and a wait placed first would then never finish.
    bool eof = read_to_end(out.r, text);
    VornResult w = waitpid_p({}, (HANDLE)vorn_int_val(r.result()));
    if (!w.ok()) return "<failed: " + w.describe() + ">";
    return eof ? text : "<failed: no end of output>";
  }

  // Flags are constructor numbers: 0 is WNOHANG and 1 is WUNTRACED. An empty list makes a blocking
  // wait. The handle travels as a plain integer, in the form creation returned it.
  VornResult waitpid_p(const std::vector<int> &flags, HANDLE h)
  {
    std::vector<V> items;
    for (int f : flags) items.push_back(i(f));
    Root fl(build(list(items)));
    return call([&] { return vorn_unix_waitpid(fl, vorn_val_int((intnat)h)); });
  }

  /* Checks that r is (pid, exited code). */
  static ::testing::AssertionResult waited(const VornResult &r, intnat pid, intnat code)
  {
    // The shape is checked from the outside in before a field is read, so a wrong result gives a
    // message and not a bad memory access. The expected value is a pair whose second part is a
    // block of tag 0 with one field, the exit code. A wait with nothing to report also fits, as
    // (0, exited 0).
    if (!r.ok()) return ::testing::AssertionFailure() << "waitpid " << r.describe();
    value v = r.result();
    if (!vorn_is_block(v) || vorn_wosize_val(v) != 2 || vorn_tag_val(v) != 0)
      return ::testing::AssertionFailure() << "not a pair";
    value st = vorn_field(v, 1);
    if (!vorn_is_block(st) || vorn_tag_val(st) != 0 || vorn_wosize_val(st) != 1)
      return ::testing::AssertionFailure() << "status is not an exited block";
    intnat got_pid = vorn_int_val(vorn_field(v, 0)), got_code = vorn_int_val(vorn_field(st, 0));
    if (got_pid != pid || got_code != code)
      return ::testing::AssertionFailure() << "got (" << got_pid << ", exited " << got_code << "), expected ("
                                           << pid << ", exited " << code << ")";
    return ::testing::AssertionSuccess();
  }

  HANDLE nul_ = INVALID_HANDLE_VALUE;
};

TEST_F(ProcessCreate, NonInheritableHandlesReachChildAndStaySo)
{
  /* All three standard handles are ends the child cannot inherit. */
  Pipe in, out;
  ASSERT_TRUE(in.ok() && out.ok());
  DWORD n;
  // The four bytes wait in the pipe's buffer before the child exists. Closing the write end
  // afterwards lets the child read "ping" and then meet the end of its input.
  ASSERT_TRUE(WriteFile(in.w, "ping", 4, &n, nullptr));
  in.close_w();
  ASSERT_FALSE(inheritable(in.r));
  ASSERT_FALSE(inheritable(out.w));

  BlockingCounter counter;
  VornResult r = spawn("osp_report", {"stdin"}, std::nullopt, in.r, out.w, out.w);
  EXPECT_EQ(counter.take(), 0) << "process creation keeps the runtime lock";
  ASSERT_OK(r);
  HANDLE child = (HANDLE)vorn_int_val(r.result());
  EXPECT_FALSE(inheritable(in.r)) << "the caller's handle was changed";
  EXPECT_FALSE(inheritable(out.w)) << "the caller's handle was changed";

  VornResult w = waitpid_p({}, child);
  EXPECT_EQ(counter.take(), 1) << "a blocking wait releases the runtime lock once";
  EXPECT_TRUE(waited(w, (intnat)child, 0));
  EXPECT_FALSE(handle_open(child)) << "the wait that reports the exit closes the handle";

  /* With the child gone and our end closed, the pipe ends: no duplicate
   * of the write end is left open in this process. */
  out.close_w();
  std::string text;
  // read_to_end returns true only once the pipe is broken, so success here proves that no write
  // end remains, besides collecting the report.
  ASSERT_TRUE(read_to_end(out.r, text, 20000)) << "a writer is still open; read so far: " << text;
  EXPECT_EQ(report_value(text, "mode"), "report");
  EXPECT_EQ(report_value(text, "stdin"), "ping");
  EXPECT_EQ(report_value(text, "stderr"), "reached");
}

TEST_F(ProcessCreate, EnvironmentAbsentOrExactlyTheBlock)
{
  // The mark is set in this process, so a child shows it only if it inherited the parent's
  // environment.
  ASSERT_TRUE(SetEnvironmentVariableW(L"VORN_OSP_MARK", L"parent"));
  // The literal ends with a written zero and the implicit one. Taking sizeof two - 1 bytes drops
  // only the implicit one: 9 bytes for the first entry and 14 for the second, 23 in all. The
  // explicit length is needed because the block has zeros inside it.
  static const char two[] = "A_VORN=1\0B_VORN=two \xC3\xA9\0";
  struct Case {
    const char *what;
    std::optional<std::string> env;
    std::vector<std::string> first;   /* the child's first entries */
    bool sees_mark;
  } cases[] = {
      {"absent", std::nullopt, {}, true},
      {"two entries", std::string(two, sizeof two - 1), {"A_VORN=1", "B_VORN=two \xC3\xA9"}, false},
      {"last entry without its zero byte", std::string("C_VORN=3"), {"C_VORN=3"}, false},
      {"empty block", std::string(), {}, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::string text = run_report({}, c.env);
    ASSERT_EQ(report_value(text, "mode"), "report") << text;
    std::vector<std::string> env = report_values(text, "env");
    // The child may have more entries than it was given, so only a lower bound is checked; it also
    // keeps env[k] in range below.
    ASSERT_GE(env.size(), c.first.size());
    for (size_t k = 0; k < c.first.size(); k++) EXPECT_EQ(env[k], c.first[k]);
    bool mark = false, ours = false;
    for (const auto &e : env) {
      if (e == "VORN_OSP_MARK=parent") mark = true;
      // This catches damaged or stray entries. If "C_VORN=3" were read past its missing zero byte,
      // the child would show something like "C_VORN=3" plus extra characters, which has a test
      // prefix but is not in the given list.
      if (e.compare(0, 2, "A_") == 0 || e.compare(0, 2, "B_") == 0 || e.compare(0, 2, "C_") == 0)
        ours = ours || std::find(c.first.begin(), c.first.end(), e) == c.first.end();
    }
    EXPECT_EQ(mark, c.sees_mark);
    EXPECT_FALSE(ours) << "an entry that was not given";
  }
  SetEnvironmentVariableW(L"VORN_OSP_MARK", nullptr);
}

/* Calls into oslayer's handle queries, counted. */
int ghi_calls, dup_calls, dup_fails_at;   /* dup_fails_at: that call fails (1-based), 0 none */
// Holds only the duplicates that were really made, so an injected failure adds nothing and every
// element can be checked for having been closed.
std::vector<HANDLE> dups_made;
BOOL WINAPI counting_get_handle_information(HANDLE h, LPDWORD flags)
{
  ghi_calls++;
  return GetHandleInformation(h, flags);
}
BOOL WINAPI counting_duplicate_handle(HANDLE sp, HANDLE h, HANDLE tp, LPHANDLE out, DWORD access, BOOL inherit,
                                      DWORD options)
{
  dup_calls++;
  // The count is raised before the comparison, so 2 refuses the second call, and 0 never matches.
  // The last error is set as a real failure would set it, since the caller reports that code.
  if (dup_calls == dup_fails_at) {
    SetLastError(ERROR_NOT_ENOUGH_QUOTA);
    return FALSE;
  }
  BOOL ok = DuplicateHandle(sp, h, tp, out, access, inherit, options);
  if (ok) dups_made.push_back(*out);
  return ok;
}

TEST_F(ProcessCreate, FailingStandardHandleStopsCreation)
{
  // The hooks sit on the imports of oslayer.dll, so the handle checks made by this test itself do
  // not change the counts. Without the assertion on active(), a hook that was not installed would
  // show up only as wrong counts.
  ImportPatch ghi(L"kernel32.dll", "GetHandleInformation", (void *)counting_get_handle_information);
  ImportPatch dup(L"kernel32.dll", "DuplicateHandle", (void *)counting_duplicate_handle);
  ASSERT_TRUE(ghi.active() && dup.active());
  Pipe p;
  ASSERT_TRUE(p.ok());
  HANDLE bogus = (HANDLE)0x7FFF0FF0;
  DWORD flags;
  // The error code is taken from the system for this very handle value, so the table does not
  // depend on a fixed number.
  ASSERT_FALSE(GetHandleInformation(bogus, &flags));
  DWORD raw = GetLastError();

  struct Case {
    const char *what;
    HANDLE in, out, err;
    int fail_dup;   /* the duplicate that fails, 0 none */
    // Each handle is queried and then duplicated before the next is touched. For "third" that
    // makes query, duplicate, query, duplicate, query: 3 and 2. For "second not duplicated" the
    // second duplicate is attempted and refused, so it is counted but only one handle was made.
    int queries, duplicates;
    DWORD error;
  } cases[] = {
      /* The first fails: the other two are not looked at. */
      {"first", bogus, p.w, p.w, 0, 1, 0, raw},
      /* The second fails after the first was duplicated: that duplicate
       * is closed again. */
      {"second", p.r, bogus, p.w, 0, 2, 1, raw},
      {"third", p.r, p.w, bogus, 0, 3, 2, raw},
      /* The second cannot be duplicated: the third is not looked at. */
      {"second not duplicated", p.r, p.w, p.w, 2, 2, 2, ERROR_NOT_ENOUGH_QUOTA},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // The counters and the list are globals shared with the hooks, so each case must start them
    // afresh.
    ghi_calls = dup_calls = 0;
    dup_fails_at = c.fail_dup;
    dups_made.clear();
    VornResult r = spawn("osp_exit", {"0"}, std::nullopt, c.in, c.out, c.err);
    dup_fails_at = 0;
    EXPECT_UNIX_ERROR(r, mapped(c.error), "create_process", self_exe());
    EXPECT_EQ(ghi_calls, c.queries);
    EXPECT_EQ(dup_calls, c.duplicates);
    for (HANDLE d : dups_made) EXPECT_FALSE(handle_open(d)) << "a duplicate was left open";
    EXPECT_FALSE(inheritable(p.r));
    EXPECT_FALSE(inheritable(p.w));
  }
}

TEST_F(ProcessCreate, WaitNoHangOnRunningChildThenBlocking)
{
  Pipe in;
  ASSERT_TRUE(in.ok());
  // The child blocks on its input while in.w stays open, so it is certain to be running during the
  // polls below.
  VornResult r = spawn("osp_hold", {}, std::nullopt, in.r, nul_, nul_);
  ASSERT_OK(r);
  HANDLE child = (HANDLE)vorn_int_val(r.result());
  BlockingCounter counter;
  /* WUNTRACED changes nothing. */
  for (const auto &flags : std::vector<std::vector<int>>{{0}, {0, 1}, {1, 0}}) {
    counter.take();
    // A process id of 0 means that the child has not ended; the code 0 beside it is not an exit
    // code.
    EXPECT_TRUE(waited(waitpid_p(flags, child), 0, 0));
    EXPECT_EQ(counter.take(), 0) << "WNOHANG does not release the runtime lock";
    EXPECT_TRUE(handle_open(child)) << "a wait that reports nothing keeps the handle";
  }
  DWORD n;
  // The byte is also the exit code: osp_hold reads 7 and returns 7.
  ASSERT_TRUE(WriteFile(in.w, "\x07", 1, &n, nullptr));
  VornResult w = waitpid_p({1}, child);
  EXPECT_EQ(counter.take(), 1);
  EXPECT_TRUE(waited(w, (intnat)child, 7));
  EXPECT_FALSE(handle_open(child));
}

TEST_F(ProcessCreate, ExitCodesIncluding259)
{
  struct Case {
    const char *code;
    bool looks_running;
    intnat reported;
    bool nohang;   /* waited for here first, then polled with WNOHANG */
  } cases[] = {
      {"0", false, 0, false},
      {"3", false, 3, false},
      {"4294967295", false, -1, false},   /* the 32-bit code as a signed number */
      /* A poll that finds the child ended reports it like a blocking wait. */
      {"5", false, 5, true},
      {"259", true, 0, false},            /* STILL_ACTIVE */
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.code);
    VornResult r = spawn("osp_exit", {c.code}, std::nullopt, nul_, nul_, nul_);
    ASSERT_OK(r);
    HANDLE child = (HANDLE)vorn_int_val(r.result());
    // The exit code 259 is the value Windows gives for a process still running, so a wait that
    // judges by the code alone cannot tell the two apart.
    if (c.looks_running) {
      /* Blocking wait: it returns, yet reports a running process and keeps
       * the handle; so does WNOHANG. */
      EXPECT_TRUE(waited(waitpid_p({}, child), 0, 0));
      EXPECT_TRUE(handle_open(child));
      EXPECT_TRUE(waited(waitpid_p({0}, child), 0, 0));
      ASSERT_TRUE(handle_open(child));
      DWORD code = 0;
      EXPECT_TRUE(GetExitCodeProcess(child, &code));
      EXPECT_EQ(code, 259u);
      // Neither wait closed the handle, so it is left to the test.
      CloseHandle(child);
    } else {
      if (c.nohang) {
        // A poll right after creation could find the child still running and report 0. Waiting on
        // the process handle first fixes the outcome, and does not close the handle.
        ASSERT_EQ(WaitForSingleObject(child, 60000), WAIT_OBJECT_0);
      }
      EXPECT_TRUE(waited(waitpid_p(c.nohang ? std::vector<int>{0} : std::vector<int>{}, child), (intnat)child,
                         c.reported));
      EXPECT_FALSE(handle_open(child));
    }
  }
}

TEST_F(ProcessCreate, TerminateThenWaitGives1067)
{
  // The write end stays open for the whole test. Otherwise osp_hold would see the end of its input
  // and could exit with 100 before it is terminated.
  Pipe in;
  ASSERT_TRUE(in.ok());
  VornResult r = spawn("osp_hold", {}, std::nullopt, in.r, nul_, nul_);
  ASSERT_OK(r);
  HANDLE child = (HANDLE)vorn_int_val(r.result());
  VornResult t = call([&] { return vorn_unix_terminate_process(vorn_val_int((intnat)child)); });
  ASSERT_OK(t);
  EXPECT_EQ(t.result(), VORN_TRUE);
  EXPECT_TRUE(handle_open(child)) << "terminating does not close the handle";
  // osp_hold by itself returns at most 255, so this code can only come from the termination.
  EXPECT_TRUE(waited(waitpid_p({}, child), (intnat)child, 1067));

  /* Not a process: false, nothing raised. */
  VornResult f = call([&] { return vorn_unix_terminate_process(vorn_val_int(0x7FFF0FF0)); });
  ASSERT_OK(f);
  EXPECT_EQ(f.result(), VORN_FALSE);
}

TEST_F(ProcessCreate, WaitOnNoProcessRaises)
{
  HANDLE bogus = (HANDLE)0x7FFF0FF0;
  // The direct wait confirms that the value is no handle and supplies the error that both waits,
  // blocking and polling, must map.
  ASSERT_EQ(WaitForSingleObject(bogus, 0), WAIT_FAILED);
  DWORD raw = GetLastError();
  EXPECT_UNIX_ERROR(waitpid_p({}, bogus), mapped(raw), "waitpid", std::string(""));
  EXPECT_UNIX_ERROR(waitpid_p({0}, bogus), mapped(raw), "waitpid", std::string(""));
}

TEST_F(ProcessCreate, ForwarderPassesItsSixArguments)
{
  // The array has the order of the native call: program, command line, environment, then the three
  // standard handles. Those last slots hold units until the handle block has been allocated.
  Root args(build(array({s(self_exe()), s(narrow(child_command_line("osp_exit", {"5"}))), none(),
                         raw(VORN_UNIT), raw(VORN_UNIT), raw(VORN_UNIT)})));
  Root d(vorn_win32_alloc_handle(nul_));
  // One handle block serves all three slots. The array is fetched from its root each time, and the
  // stores go through vorn_modify because they change a block that already exists.
  for (int k = 3; k < 6; k++) vorn_modify(&vorn_field(args.get(), k), d);
  VornResult r = call([&] { return vorn_unix_create_process(vorn_op_val(args.get()), 6); });
  ASSERT_OK(r);
  HANDLE child = (HANDLE)vorn_int_val(r.result());
  EXPECT_TRUE(waited(waitpid_p({}, child), (intnat)child, 5));
}

TEST_F(ProcessCreate, RefusedArgumentsAndMissingProgram)
{
  std::string line = narrow(child_command_line("osp_exit", {"0"}));
  // The length 2 keeps the zero byte and the "x" after it; built from a plain C string, the suffix
  // would be empty. The zero must reach the call for it to be refused, and the error carries the
  // full string, zero included.
  std::string nul_line = line + std::string("\0x", 2);
  Root cmd(build(s(self_exe())));
  Root bad_cmd(build(s(self_exe() + std::string("\0x", 2))));
  Root good_line(build(s(line)));
  Root bad_line(build(s(nul_line)));
  Root envv(build(none()));
  Root d(vorn_win32_alloc_handle(nul_));
  EXPECT_UNIX_ERROR(call([&] { return vorn_unix_create_process_native(cmd, bad_line, envv, d, d, d); }),
                    uerr(UE_EINVAL), "create_process", nul_line);
  EXPECT_UNIX_ERROR(call([&] { return vorn_unix_create_process_native(bad_cmd, good_line, envv, d, d, d); }),
                    uerr(UE_ENOENT), "create_process", self_exe() + std::string("\0x", 2));

  /* A program that is not there: what CreateProcessW says of it. */
  std::string missing = path("missing.exe");
  std::wstring wmissing = widen(missing);
  // CreateProcessW may write into its command line, so it gets a zero-terminated buffer of its own
  // and not the constant string.
  std::vector<wchar_t> wline(wmissing.begin(), wmissing.end());
  wline.push_back(0);
  STARTUPINFOW si = {};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi;
  ASSERT_FALSE(CreateProcessW(wmissing.c_str(), wline.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
  // The error is read before any other call can replace it, and becomes the expected result for
  // the same missing path.
  DWORD raw = GetLastError();
  Root mcmd(build(s(missing)));
  Root mline(build(s(missing)));
  EXPECT_UNIX_ERROR(call([&] { return vorn_unix_create_process_native(mcmd, mline, envv, d, d, d); }), mapped(raw),
                    "create_process", missing);
}

TEST_F(ProcessCreate, CallerWithoutTerminalGivesChildAHiddenNewOne)
{
  // This case and ChildSharesCallersConsole need opposite surroundings, so in a given run one of
  // the two is skipped.
  if (console_opens())
    GTEST_SKIP() << "this process has a console (run under a terminal); the case needs a plain run";
  std::string text = run_report({}, std::nullopt);
  ASSERT_EQ(report_value(text, "mode"), "report") << text;
  EXPECT_EQ(report_value(text, "conout"), "1") << "the child has a console of its own";
  EXPECT_EQ(report_value(text, "hidden"), "1") << "its window is hidden";
}

TEST_F(ProcessCreate, ChildSharesCallersConsole)
{
  if (!console_opens())
    GTEST_SKIP() << "no console (CONOUT$ does not open without a terminal); run under a pseudo-terminal";
  wchar_t old_title[512];
  DWORD old_n = GetConsoleTitleW(old_title, 512);
  // The process id and the tick count make the title particular to this run, so a match shows that
  // the child looks at the same console and not at one with a similar default title.
  std::wstring title = L"vorn-osp-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(GetTickCount());
  ASSERT_TRUE(SetConsoleTitleW(title.c_str()));
  std::string text = run_report({}, std::nullopt);
  // The title is put back before the assertions, so a failing one cannot leave the user's console
  // renamed. A length of 0 means there was no title to keep.
  SetConsoleTitleW(old_n > 0 ? std::wstring(old_title, old_n).c_str() : L"");
  ASSERT_EQ(report_value(text, "mode"), "report") << text;
  EXPECT_EQ(report_value(text, "conout"), "1");
  EXPECT_EQ(report_value(text, "hidden"), "0") << "a child sharing the console is not asked to hide";
  EXPECT_EQ(report_value(text, "title"), narrow(title)) << "the child's console is the caller's";
}

}  // namespace

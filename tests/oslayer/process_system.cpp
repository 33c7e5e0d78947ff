/* Commands through the command interpreter: the exited status, an exit
 * code of -1 that is not a failure, a real failure to run the command,
 * and the refused zero byte. */
#include "proc_util.h"

#include <io.h>
#include <stdio.h>

using namespace osp;

namespace {

VornResult system_p(const std::string &command)
{
  Root c(build(s(command)));
  return call([&] { return vorn_unix_system(c); });
}

/* The exit code in an exited status, or a failure. */
::testing::AssertionResult exited(const VornResult &r, intnat code)
{
  if (!r.ok()) return ::testing::AssertionFailure() << "system " << r.describe();
  value st = r.result();
  if (!vorn_is_block(st) || vorn_tag_val(st) != 0 || vorn_wosize_val(st) != 1)
    return ::testing::AssertionFailure() << "not an exited status";
  if (vorn_int_val(vorn_field(st, 0)) != code)
    return ::testing::AssertionFailure() << "exited " << vorn_int_val(vorn_field(st, 0)) << ", expected " << code;
  return ::testing::AssertionSuccess();
}

}  // namespace

/* With the command interpreter named by COMSPEC missing, runs the raw C
 * runtime call, then the primitive, and checks that the primitive raises
 * what the runtime reported.  77: the runtime ran the command anyway. */
VORN_CHILD_MODE(osp_system_no_interpreter)
{
  if (argc < 1) return 125;
  host_start(1);
  SetEnvironmentVariableW(L"COMSPEC", widen(argv[0]).c_str());
  _wputenv((L"COMSPEC=" + widen(argv[0])).c_str());
  errno = 0;
  int raw = _wsystem(L"exit 0");
  int raw_errno = errno;
  if (raw != -1 || raw_errno == 0) return 77;
  VornResult r = system_p("exit 0");
  ::testing::AssertionResult ok = unix_error_is(r, uerr_of_code(raw_errno), "system", std::string(""));
  if (!ok) {
    fprintf(stderr, "%s\n", ok.message());
    return 1;
  }
  return 0;
}

/* Writes a line into a fully buffered C runtime stream on its standard
 * output (a stream of its own: the C runtime may not buffer stdout), then
 * runs a command that writes a line too: the first line must reach the pipe
 * first. */
static char flush_buffer[4096];
VORN_CHILD_MODE(osp_system_flush)
{
  host_start(1);
  FILE *f = _fdopen(_dup(1), "w");
  if (f == nullptr || setvbuf(f, flush_buffer, _IOFBF, sizeof flush_buffer) != 0) return 2;
  fputs("from-caller\n", f);
  VornResult r = system_p("echo from-command");
  if (!r.ok()) {
    fprintf(stderr, "system %s\n", r.describe().c_str());
    return 1;
  }
  return 0;
}

namespace {

class ProcessSystem : public VornTest {};

TEST_F(ProcessSystem, BufferedOutputIsFlushedBeforeTheCommand)
{
  Pipe out(true);
  ASSERT_TRUE(out.ok());
  ChildOptions opt;
  opt.std_out = out.w;
  Child c;
  ASSERT_TRUE(c.start("osp_system_flush", {}, opt));
  out.close_w();
  std::string text;
  ASSERT_TRUE(read_to_end(out.r, text)) << text;
  EXPECT_EQ(c.wait(), 0);
  size_t caller = text.find("from-caller"), command = text.find("from-command");
  ASSERT_NE(caller, std::string::npos) << text;
  ASSERT_NE(command, std::string::npos) << text;
  EXPECT_LT(caller, command) << "the caller's buffered line came after the command's: " << text;
}

TEST_F(ProcessSystem, ExitedStatusOfTheCommand)
{
  struct Case {
    const char *command;
    intnat code;
  } cases[] = {
      {"exit 0", 0},
      {"exit 3", 3},
      /* _wsystem gives -1 for this command too, which ran: an exited
       * status, not an error from whatever errno held. */
      {"exit -1", -1},
  };
  BlockingCounter counter;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.command);
    errno = EBADF;   /* stale */
    counter.take();
    VornResult r = system_p(c.command);
    EXPECT_EQ(counter.take(), 1) << "the command runs outside the runtime lock";
    EXPECT_TRUE(exited(r, c.code));
  }
}

TEST_F(ProcessSystem, ZeroByteRefused)
{
  EXPECT_UNIX_ERROR(system_p(std::string("exit 0\0exit 1", 13)), uerr(UE_EINVAL), "system", std::string(""));
}

TEST_F(ProcessSystem, InterpreterMissingRaisesTheRuntimeError)
{
  int code = run_child("osp_system_no_interpreter", {path("no-such-interpreter.exe")});
  if (code == 77)
    GTEST_SKIP() << "the C runtime ran the command without the interpreter named by COMSPEC";
  EXPECT_EQ(code, 0);
}

}  // namespace

/* The shared test support itself: value builders under the checked
 * collector, the exception checks, temporary directories and child
 * processes.  Every library's tests rely on these. */
#include "vorn_test.h"

#include <gtest/gtest-spi.h>

#include <cstring>
#include <sys/stat.h>

#ifndef _WIN32
#include <unistd.h>
#endif

using namespace vt;

namespace {

// Tests the support code by using it as the other tests do. Values are built and read back after a
// full collection, and the exception checks are given results they must accept and near misses
// they must reject. The child modes below run in separate processes and answer through their exit
// code or standard output, which ChildProcesses then examines. This list is shared by both sides:
// the parent sends it and check_args compares what arrived.
const std::vector<std::string> tricky_args = {"plain", "two words", "quote\"inside", "trailing\\",
                                              "back\\\\slashes\\\"q", "", "\xc3\xbcnic\xc3\xb8" "de"};

}  // namespace

/* Exit code 0 when the arguments arrive exactly as sent. */
VORN_CHILD_MODE(check_args) {
  // The exit code tells what went wrong: 3 arguments instead of 7 give 13, while a wrong string
  // gives 50 plus its index, such as 52 for the third.
  if ((size_t)argc != tricky_args.size()) return 10 + argc;
  for (int k = 0; k < argc; k++)
    if (tricky_args[k] != argv[k]) return 50 + k;
  return 0;
}

// The count excludes the program and mode names, so argv[0] is the first real argument; 99 reports
// a wrong count.
VORN_CHILD_MODE(exit_with) { return argc == 1 ? atoi(argv[0]) : 99; }

/* Writes its argument to standard output. */
VORN_CHILD_MODE(say) {
  fputs(argc > 0 ? argv[0] : "", stdout);
  fflush(stdout);
  return 0;
}

/* The host starts in a child too, and exceptions reach the checks. */
VORN_CHILD_MODE(host_child) {
  // A child mode has no test fixture behind it, so it must start the host before it can use call.
  host_start(1);
  VornResult r = call([] { vorn_failwith("from the child"); return VORN_UNIT; });
  // Success is 7 and not 0, so a child that exits normally without getting this far is not taken
  // for a pass.
  return failure_is(r, "from the child") ? 7 : 1;
}

namespace {

class Support : public VornTest {};

TEST_F(Support, BuiltValuesSurviveTheCheckedCollector) {
  ASSERT_TRUE(vorn_host_checked()) << "tests run in checked mode";
  Root v(build(tuple({list({s("a"), s("bc"), s(std::string("n\0ul", 4))}), some(i(3)), none(),
                      record({flt(1.5), i64(-((int64_t)1 << 40)), b(true)}), block(2, {s("tagged")}),
                      string_array({"x", "y"})})));
  // Collecting after the build exposes any nested part that the builder failed to keep reachable.
  vorn_full_major();
  ASSERT_EQ(vorn_wosize_val(v.get()), 6u);
  // The explicit length 4 keeps the zero byte inside the string; a plain C string would stop after
  // "n".
  EXPECT_EQ(to_strings(vorn_field(v, 0)), (std::vector<std::string>{"a", "bc", std::string("n\0ul", 4)}));
  ASSERT_TRUE(is_some(vorn_field(v, 1)));
  EXPECT_EQ(some_value(vorn_field(v, 1)), vorn_val_int(3));
  EXPECT_EQ(vorn_field(v, 2), VORN_NONE);
  // This plain value is not rooted, which works because the lines using it only read fields.
  value r = vorn_field(v, 3);
  EXPECT_EQ(vorn_double_val(vorn_field(r, 0)), 1.5);
  EXPECT_EQ(vorn_int64_val(vorn_field(r, 1)), -((int64_t)1 << 40));
  EXPECT_EQ(vorn_field(r, 2), VORN_TRUE);
  EXPECT_EQ(vorn_tag_val(vorn_field(v, 4)), 2u);
  EXPECT_EQ(to_string(vorn_field(vorn_field(v, 4), 0)), "tagged");
  std::vector<value> arr = array_items(vorn_field(v, 5));
  ASSERT_EQ(arr.size(), 2u);
  EXPECT_EQ(to_string(arr[1]), "y");
  /* ref() reads a root at build time. */
  Root inner(build(s("shared")));
  Root outer(build(tuple({ref(inner), ref(inner)})));
  // Both fields must be the very same block, not two equal copies.
  EXPECT_EQ(vorn_field(outer, 0), inner.get());
  EXPECT_EQ(vorn_field(outer, 1), inner.get());
  EXPECT_EQ(build(list({})), VORN_EMPTY_LIST);
}

TEST_F(Support, UnixErrorChecks) {
  Root id(unix_error_id());
  ASSERT_NE(id.get(), VORN_UNIT) << "the fixture registers Unix.Unix_error";
  // The exception is a block of four fields: the registered identifier, the error code, the
  // function name and its argument.
  Root exn(build(block(0, {ref(id), i(UE_ENOENT), s("open"), s("file.txt")})));
  VornResult r = call([&] { vorn_raise(exn); return VORN_UNIT; });
  EXPECT_UNIX_ERROR(r, uerr(UE_ENOENT), "open", "file.txt");
  // The null function and the absent argument act as wildcards, since r carries "open" and
  // "file.txt" and still matches.
  EXPECT_UNIX_ERROR(r, uerr(UE_ENOENT), nullptr, std::nullopt);
  // Each of the next three changes one part, first the code, then the function, then the argument,
  // so a check that skipped one would wrongly succeed.
  EXPECT_FALSE(unix_error_is(r, uerr(UE_EACCES), "open", "file.txt"));
  EXPECT_FALSE(unix_error_is(r, uerr(UE_ENOENT), "stat", "file.txt"));
  EXPECT_FALSE(unix_error_is(r, uerr(UE_ENOENT), "open", "other"));
  EXPECT_FALSE(unix_error_is(r, uerr_unknown(2), "open", "file.txt"));
  EXPECT_FALSE(failure_is(r, "open"));

  // An unknown error has a one-field block holding the number in place of the plain constant, and
  // the sign of the number counts.
  Root unknown(build(block(0, {ref(id), tuple({i(-1314)}), s("symlink"), s("")})));
  VornResult u = call([&] { vorn_raise(unknown); return VORN_UNIT; });
  EXPECT_UNIX_ERROR(u, uerr_unknown(-1314), "symlink", "");
  EXPECT_FALSE(unix_error_is(u, uerr_unknown(1314), "symlink", ""));

  // A code with a known counterpart yields its constant, such as 13 giving UE_EACCES. One without
  // is marked unknown and keeps its number and sign, as -5 does.
  struct { int code; bool unknown; int n; } codes[] = {
      {13, false, UE_EACCES}, {-10035, false, UE_EWOULDBLOCK}, {-534, false, UE_EOVERFLOW},
      {-10062, false, UE_ELOOP}, {0, true, 0}, {10047, true, 10047}, {-5, true, -5}};
  for (auto c : codes) {
    UnixErr e = uerr_of_code(c.code);
    EXPECT_EQ(e.unknown, c.unknown) << c.code;
    EXPECT_EQ(e.n, c.n) << c.code;
  }
  EXPECT_STREQ(unix_error_constr_name(UE_ENOTEMPTY), "ENOTEMPTY");
  // The constant is also the index into the code table, so a shifted table entry would show here.
  EXPECT_EQ(unix_error_codes[UE_ENOTEMPTY], 41);
  EXPECT_FALSE(unix_error_is(call([] { return VORN_UNIT; }), uerr(UE_ENOENT), nullptr, std::nullopt));
}

TEST_F(Support, StandardExceptionChecks) {
  VornResult f = call([] { vorn_failwith("boom"); return VORN_UNIT; });
  EXPECT_FAILURE(f, "boom");
  // The same result is given to checks that must refuse it: the right exception with another
  // message, then the right message with another exception.
  EXPECT_FALSE(failure_is(f, "bang"));
  EXPECT_FALSE(invalid_argument_is(f, "boom"));
  EXPECT_RAISED(f, "Failure");
  EXPECT_NE(f.describe().find("boom"), std::string::npos) << f.describe();
  expect_failure(f, "boom");

  VornResult ia = call_void([] { vorn_invalid_argument("bad"); });
  EXPECT_INVALID_ARGUMENT(ia, "bad");
  expect_invalid_argument(ia, "bad");
  VornResult nf = call_void([] { vorn_raise_not_found(); });
  EXPECT_RAISED(nf, "Not_found");
  VornResult ok = call([] { return vorn_val_int(5); });
  EXPECT_OK(ok);
  EXPECT_EQ(ok.result(), vorn_val_int(5));
  EXPECT_FALSE(succeeded(nf));
}

// Each test gets a new fixture object, so the path has to live outside it to reach the next test.
// Both tests must run in this order and in one process.
std::string first_tmp;

TEST_F(Support, TemporaryDirectoryPerTest) {
  struct stat st;
  ASSERT_EQ(stat(tmp.c_str(), &st), 0) << tmp;
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(narrow(wtmp), tmp);
  /* Leave content behind, read-only file included: TearDown removes it. */
  std::string p = write_file("left.txt", "data");
  EXPECT_EQ(read_file(p), "data");
#ifdef _WIN32
  // Windows refuses to delete a read-only file, so the clean-up has to clear the attribute first.
  SetFileAttributesW(wpath(L"left.txt").c_str(), FILE_ATTRIBUTE_READONLY);
  CreateDirectoryW(wpath(L"sub").c_str(), nullptr);
#else
  mkdir(path("sub").c_str(), 0755);
#endif
  first_tmp = tmp;
}

TEST_F(Support, TemporaryDirectoryIsRemovedAfterItsTest) {
  ASSERT_FALSE(first_tmp.empty()) << "runs after TemporaryDirectoryPerTest";
  struct stat st;
  EXPECT_NE(stat(first_tmp.c_str(), &st), 0) << first_tmp << " still exists";
  EXPECT_NE(first_tmp, tmp);
}

TEST_F(Support, ChildProcesses) {
  // Spaces, quotes, a trailing backslash, an empty string and non-ASCII bytes all break if
  // arguments are merely joined with spaces.
  EXPECT_EQ(run_child("check_args", tricky_args), 0) << "arguments must reach the child unchanged";
  EXPECT_EQ(run_child("exit_with", {"42"}), 42);
  EXPECT_EQ(run_child("host_child"), 7);
  EXPECT_EQ(run_child("no_such_mode"), 125);

  /* Standard output redirected into a pipe. */
#ifdef _WIN32
  SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
  HANDLE rd, wr;
  ASSERT_TRUE(CreatePipe(&rd, &wr, &sa, 0));
  // Both ends were created inheritable; the child needs only the write end, so the read end is
  // taken back.
  SetHandleInformation(rd, HANDLE_FLAG_INHERIT, 0);
  ChildOptions opt;
  opt.std_out = wr;
  Child c;
  ASSERT_TRUE(c.start("say", {"through the pipe"}, opt));
  // The parent's copy must go before the loop, because the read reports the end only when no write
  // end is left open.
  CloseHandle(wr);
  std::string got;
  char buf[256];
  DWORD n;
  while (ReadFile(rd, buf, sizeof buf, &n, nullptr) && n > 0) got.append(buf, n);
  CloseHandle(rd);
#else
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ChildOptions opt;
  opt.std_out = fds[1];
  Child c;
  ASSERT_TRUE(c.start("say", {"through the pipe"}, opt));
  // As long as the parent kept this end open, read would wait for more data instead of returning
  // 0.
  close(fds[1]);
  std::string got;
  char buf[256];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) got.append(buf, (size_t)n);
  close(fds[0]);
#endif
  // Waiting comes after the pipe is drained, since a child stuck on a full pipe would never exit.
  EXPECT_EQ(c.wait(), 0);
  EXPECT_EQ(got, "through the pipe");
}

}  // namespace

namespace {

/* A primitive that forgets VORN_RETURN. */
value leaky_primitive(value v) {
  // Links this frame into the chain of local roots, and returning without unlinking leaves the
  // chain pointing into a dead stack frame.
  VORN_PARAM1(v);
  (void)vorn__saved;
  return v;
}

TEST_F(Support, CallReportsAPrimitiveThatLeavesItsRootsLinked) {
  struct vorn_local_roots *before = vorn_get_domain_state()->local_roots;
  // The failure that call reports is the expected outcome, so the macro turns it into a pass and
  // fails if it does not occur.
  EXPECT_NONFATAL_FAILURE(call([] { return leaky_primitive(vorn_val_int(1)); }), "local roots still registered");
  EXPECT_EQ(vorn_get_domain_state()->local_roots, before) << "the chain is put back";
}

TEST_F(Support, FaultInjectionEndsWithItsTest) {
  /* Armed but never reached: it must not fail the next test's allocations. */
  vorn_stat_fail_nth(2);
  // Runs the end of one test and the start of the next by hand; the framework still calls TearDown
  // once more afterwards.
  TearDown();
  SetUp();
  // Four allocations go past the armed second one, so an injection still in force would leave
  // blocks[1] null.
  void *blocks[4];
  for (void *&b : blocks) b = vorn_stat_alloc_noexc(16);
  for (void *b : blocks) EXPECT_NE(b, nullptr);
  for (void *b : blocks) vorn_stat_free(b);
}

}  // namespace

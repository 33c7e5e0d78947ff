/* Shared test support for every test program.
 *
 * Usage
 * -----
 *   #include "vorn_test.h"
 *   using namespace vt;
 *
 *   class Files : public VornTest {};
 *   TEST_F(Files, UnlinkMissing) {
 *     Root p(build(s(path("missing.txt"))));          // host string, rooted
 *     VornResult r = call([&] { return vorn_unix_unlink(p); });
 *     EXPECT_UNIX_ERROR(r, uerr(UE_ENOENT), "unlink", path("missing.txt"));
 *   }
 *
 * - VornTest::SetUp starts the host in checked mode (fault injection off), registers the named
 *   values the language side registers ("Unix.Unix_error"), makes a fresh
 *   temporary directory (tmp / wtmp, path("x") / wpath(L"x")) and records
 *   the stat memory in use; TearDown collects, runs finalisers, removes
 *   the directory and fails the test when stat memory is outstanding, or
 *   when the local-roots chain or the handler chain is not back where it
 *   was (a primitive that returned without VORN_RETURN).
 * - Host values: describe them with the V builders (i, s, list, tuple,
 *   record, block, some, none, unit, ref) and make them with build(); the
 *   builder roots every part while it allocates.  build() returns an
 *   unrooted value: put it into a Root at once or pass it straight to one
 *   call.  Never hold a plain `value` across anything that allocates (in
 *   checked mode every allocation moves every block).
 * - Root: RAII generational global root.  Use it only OUTSIDE protected
 *   regions (not inside the lambda given to call()): a raise longjmps over
 *   destructors.  Roots are neither copied nor moved; keep them as locals of
 *   the test body (not as fixture members), so they are gone before the
 *   stat memory check.
 * - call(fn) runs fn under a host handler and gives a VornResult holding the
 *   result or the raised exception, rooted while the VornResult lives (so
 *   it keeps the value reachable: r.clear() or scope end releases it).  Inside fn keep only trivially
 *   destructible locals: capture Roots by reference, read them, call the
 *   primitive, return.  call_void() for primitives returning nothing.
 * - Checks: EXPECT_UNIX_ERROR(r, uerr(UE_EBADF) or uerr_unknown(code), op,
 *   arg) (op nullptr / arg std::nullopt = not checked), EXPECT_FAILURE(r,
 *   msg), EXPECT_INVALID_ARGUMENT(r, msg), EXPECT_SYS_ERROR(r, msg or
 *   std::nullopt), EXPECT_RAISED(r, "Not_found"),
 *   EXPECT_OK(r).  The ASSERT_ forms exist too.
 * - Child processes: VORN_CHILD_MODE(name) { ... return exit_code; } defines
 *   a mode; run_child("name", {args}) runs the test program itself with
 *   --child=name and returns its exit code.  The child does not start the
 *   host: a mode that needs it calls vorn_host_init itself.
 */
#ifndef VORN_TESTS_SUPPORT_VORN_TEST_H
#define VORN_TESTS_SUPPORT_VORN_TEST_H

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "vorn.h"
#include "vorn_io.h"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <sys/types.h>
#endif

namespace vt {

/* ------------------------------------------------------------------ */
/* Roots                                                               */
/* ------------------------------------------------------------------ */

/* A value slot registered as a generational global root for the holder's
 * lifetime.  Outside protected regions only (see above). */
class Root {
 public:
  Root() : v_(VORN_UNIT) { vorn_register_generational_global_root(&v_); }
  explicit Root(value v) : v_(v) { vorn_register_generational_global_root(&v_); }
  ~Root() { vorn_remove_generational_global_root(&v_); }
  Root(const Root &) = delete;
  Root &operator=(const Root &) = delete;
  operator value() const { return v_; }
  /* So that the field macros (vorn_field(root, i), vorn_string_val(root),
   * vorn_channel_val(root)...) work on a Root directly. */
  template <class T> explicit operator T *() const { return reinterpret_cast<T *>(v_); }
  value get() const { return v_; }
  void set(value v) { vorn_modify_generational_global_root(&v_, v); }
  Root &operator=(value v) { set(v); return *this; }
  /* The address of the slot: for primitives that take value* arguments. */
  value *slot() { return &v_; }

 private:
  value v_;
};

/* ------------------------------------------------------------------ */
/* Describing and building host values                                 */
/* ------------------------------------------------------------------ */

/* A description of a host value; build() makes it. */
struct V {
  enum Kind { INT, STR, BLOCK, LIST, REF, RAW, FLOAT, INT64 } kind = INT;
  intnat n = 0;
  std::string str;
  tag_t tag = 0;
  std::vector<V> items;
  const Root *root = nullptr;   /* REF: read at build time */
  double d = 0;
  int64_t i64 = 0;
};

V i(intnat n);                                   /* immediate integer */
V b(bool x);                                     /* boolean */
V unit();
V s(const std::string &bytes);                   /* host string */
V list(std::vector<V> items);                    /* [a; b; c] */
V tuple(std::vector<V> items);                   /* block of tag 0 */
V record(std::vector<V> fields);                 /* same layout as a tuple */
V block(tag_t tag, std::vector<V> fields);       /* non-constant constructor */
V array(std::vector<V> items);                   /* [| ... |] (tag 0) */
V some(V x);
V none();
V flt(double d);                                 /* boxed float */
V i64(int64_t x);                                /* boxed 64-bit integer */
V ref(const Root &r);                            /* the value held by a root */
V raw(value v);  /* an immediate, or a block that cannot move (atoms); never a heap block */
V strings(const std::vector<std::string> &items);  /* list of host strings */
V string_array(const std::vector<std::string> &items);

/* Build the value; the result is NOT rooted. */
value build(const V &spec);

/* Reading values back. */
std::string to_string(value s);                  /* host string bytes */
std::vector<value> to_vector(value list);        /* list cells; unrooted copies */
std::vector<value> array_items(value arr);
std::vector<std::string> to_strings(value list); /* list of host strings */
intnat to_int(value v);                          /* checks it is an integer */
bool is_some(value v);
value some_value(value v);

/* UTF-8 <-> UTF-16 for paths. */
std::wstring widen(const std::string &utf8);
std::string narrow(const std::wstring &utf16);

/* ------------------------------------------------------------------ */
/* Calling primitives                                                  */
/* ------------------------------------------------------------------ */

/* The outcome of a protected call: the result or the exception, rooted. */
class VornResult {
 public:
  VornResult(bool raised, value v) : raised_(raised), v_(v) {}
  bool ok() const { return !raised_; }
  bool raised() const { return raised_; }
  value result() const { return v_; }         /* the result (check ok()) */
  value exn() const { return v_; }            /* the exception (check raised()) */
  /* The exception's name ("Failure", "Unix.Unix_error"), "" when ok. */
  std::string exn_name() const;
  /* "ok" or the host's formatted exception text; for messages. */
  std::string describe() const;
  /* The result stays rooted while the VornResult lives; clear() drops it
   * (for tests that need the value to become unreachable). */
  void clear() { v_.set(VORN_UNIT); }

 private:
  bool raised_;
  Root v_;
};

VornResult call(std::function<value()> fn);
VornResult call_void(std::function<void()> fn);

std::ostream &operator<<(std::ostream &os, const VornResult &r);

/* ------------------------------------------------------------------ */
/* Unix_error and the standard exceptions                              */
/* ------------------------------------------------------------------ */

/* Constructor numbers of the language-side error type. */
enum unix_error_constr {
  UE_E2BIG, UE_EACCES, UE_EAGAIN, UE_EBADF, UE_EBUSY, UE_ECHILD, UE_EDEADLK,
  UE_EDOM, UE_EEXIST, UE_EFAULT, UE_EFBIG, UE_EINTR, UE_EINVAL, UE_EIO,
  UE_EISDIR, UE_EMFILE, UE_EMLINK, UE_ENAMETOOLONG, UE_ENFILE, UE_ENODEV,
  UE_ENOENT, UE_ENOEXEC, UE_ENOLCK, UE_ENOMEM, UE_ENOSPC, UE_ENOSYS,
  UE_ENOTDIR, UE_ENOTEMPTY, UE_ENOTTY, UE_ENXIO, UE_EPERM, UE_EPIPE,
  UE_ERANGE, UE_EROFS, UE_ESPIPE, UE_ESRCH, UE_EXDEV, UE_EWOULDBLOCK,
  UE_EINPROGRESS, UE_EALREADY, UE_ENOTSOCK, UE_EDESTADDRREQ, UE_EMSGSIZE,
  UE_EPROTOTYPE, UE_ENOPROTOOPT, UE_EPROTONOSUPPORT, UE_ESOCKTNOSUPPORT,
  UE_EOPNOTSUPP, UE_EPFNOSUPPORT, UE_EAFNOSUPPORT, UE_EADDRINUSE,
  UE_EADDRNOTAVAIL, UE_ENETDOWN, UE_ENETUNREACH, UE_ENETRESET,
  UE_ECONNABORTED, UE_ECONNRESET, UE_ENOBUFS, UE_EISCONN, UE_ENOTCONN,
  UE_ESHUTDOWN, UE_ETOOMANYREFS, UE_ETIMEDOUT, UE_ECONNREFUSED,
  UE_EHOSTDOWN, UE_EHOSTUNREACH, UE_ELOOP, UE_EOVERFLOW,
  UE_COUNT
};
/* The internal error code of each constructor (Windows C runtime errno,
 * negated Winsock / Win32 codes). */
extern const int unix_error_codes[UE_COUNT];
const char *unix_error_constr_name(int constr);   /* "ENOENT" */

/* The expected error value: a constant constructor, or the catch-all
 * constructor holding an internal code. */
struct UnixErr {
  bool unknown;
  int n;   /* constructor number, or the code for the catch-all */
};
inline UnixErr uerr(int constr) { return UnixErr{false, constr}; }
inline UnixErr uerr_unknown(int code) { return UnixErr{true, code}; }
/* The error value an internal code stands for (table lookup, else the
 * catch-all): for "the error the raw call gave, mapped". */
UnixErr uerr_of_code(int code);
std::string describe(UnixErr e);

/* The exception identity registered as "Unix.Unix_error". */
value unix_error_id();

/* Checks.  op == nullptr or arg == std::nullopt skip that part. */
::testing::AssertionResult unix_error_is(const VornResult &r, UnixErr err, const char *op,
                                         const std::optional<std::string> &arg);
::testing::AssertionResult failure_is(const VornResult &r, const std::string &msg);
::testing::AssertionResult invalid_argument_is(const VornResult &r, const std::string &msg);
/* Sys_error; msg std::nullopt = any message. */
::testing::AssertionResult sys_error_is(const VornResult &r, const std::optional<std::string> &msg = std::nullopt);
/* Raised an exception whose name (vorn_exception_name) is name. */
::testing::AssertionResult raised_named(const VornResult &r, const std::string &name);
::testing::AssertionResult succeeded(const VornResult &r);

void expect_failure(const VornResult &r, const std::string &msg);
void expect_invalid_argument(const VornResult &r, const std::string &msg);

#define EXPECT_UNIX_ERROR(r, err, op, arg) EXPECT_TRUE(::vt::unix_error_is((r), (err), (op), (arg)))
#define ASSERT_UNIX_ERROR(r, err, op, arg) ASSERT_TRUE(::vt::unix_error_is((r), (err), (op), (arg)))
#define EXPECT_FAILURE(r, msg) EXPECT_TRUE(::vt::failure_is((r), (msg)))
#define ASSERT_FAILURE(r, msg) ASSERT_TRUE(::vt::failure_is((r), (msg)))
#define EXPECT_INVALID_ARGUMENT(r, msg) EXPECT_TRUE(::vt::invalid_argument_is((r), (msg)))
#define ASSERT_INVALID_ARGUMENT(r, msg) ASSERT_TRUE(::vt::invalid_argument_is((r), (msg)))
#define EXPECT_SYS_ERROR(r, msg) EXPECT_TRUE(::vt::sys_error_is((r), (msg)))
#define ASSERT_SYS_ERROR(r, msg) ASSERT_TRUE(::vt::sys_error_is((r), (msg)))
#define EXPECT_RAISED(r, name) EXPECT_TRUE(::vt::raised_named((r), (name)))
#define ASSERT_RAISED(r, name) ASSERT_TRUE(::vt::raised_named((r), (name)))
#define EXPECT_OK(r) EXPECT_TRUE(::vt::succeeded(r))
#define ASSERT_OK(r) ASSERT_TRUE(::vt::succeeded(r))

/* ------------------------------------------------------------------ */
/* The fixture                                                         */
/* ------------------------------------------------------------------ */

/* Starts the checked host and registers the language side's named values
 * (once per process; also usable from child modes). */
void host_start(int checked = 1);

/* Both modes of the host, for a test whose fault shows in each: the test
 * switches with vorn_host_set_checked and ends in checked mode. */
struct CheckedMode {
  const char *what;
  int checked;
};
inline constexpr CheckedMode checked_modes[] = {{"checked mode", 1}, {"plain mode", 0}};

class VornTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  /* Paths inside this test's temporary directory. */
  std::string path(const std::string &name) const;
  std::wstring wpath(const std::wstring &name) const;
  /* Create a file there with the given contents; returns its path. */
  std::string write_file(const std::string &name, const std::string &contents) const;
  std::string read_file(const std::string &full_path) const;

  std::string tmp;        /* UTF-8, no trailing separator */
  std::wstring wtmp;      /* the same, UTF-16 */
  /* Set to false by a test that leaves stat memory on purpose (rare). */
  bool check_stat_memory = true;

 private:
  uintnat stat_blocks0_ = 0, stat_bytes0_ = 0;
  struct vorn_local_roots *local_roots0_ = nullptr;
  struct vorn_exn_handler *exn_handler0_ = nullptr;
};

/* Recursively removes a directory (read-only files too). */
void remove_tree(const std::string &dir);

/* ------------------------------------------------------------------ */
/* Running the test program as a child process                         */
/* ------------------------------------------------------------------ */

/* A child mode: argv holds the arguments after --child=<name>. */
typedef int (*child_fn)(int argc, char **argv);
void register_child_mode(const char *name, child_fn fn);
struct ChildRegistrar {
  ChildRegistrar(const char *name, child_fn fn) { register_child_mode(name, fn); }
};
#define VORN_CHILD_MODE(name)                                                 \
  static int vorn_child_##name(int argc, char **argv);                        \
  static ::vt::ChildRegistrar vorn_child_reg_##name(#name, vorn_child_##name); \
  static int vorn_child_##name(int argc, char **argv)

/* Called by main(): runs the child mode named by a --child=<name>
 * argument and returns true with its exit code, or returns false. */
bool dispatch_child(int argc, char **argv, int *exit_code);

/* The test program's own path. */
std::string self_exe();
std::wstring wself_exe();
/* Quoted command line "<exe>" --child=<name> args... (Windows quoting). */
std::wstring child_command_line(const std::string &name, const std::vector<std::string> &args);

struct ChildOptions {
  bool inherit_handles = true;
#ifdef _WIN32
  HANDLE std_in = nullptr, std_out = nullptr, std_err = nullptr;  /* nullptr: inherit ours */
#else
  int std_in = -1, std_out = -1, std_err = -1;
#endif
};

class Child {
 public:
  Child() = default;
  ~Child();                       /* waits (kills after the timeout) if still running */
  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;
  bool start(const std::string &name, const std::vector<std::string> &args = {},
             const ChildOptions &opt = ChildOptions());
  /* Exit code, or -1 when it did not end within timeout_ms (then killed). */
  int wait(unsigned timeout_ms = 120000);
  bool running() const { return started_ && !waited_; }
#ifdef _WIN32
  HANDLE handle() const { return process_; }
  DWORD pid() const { return pid_; }
#else
  pid_t pid() const { return pid_; }
#endif

 private:
  bool started_ = false, waited_ = false;
  int code_ = -1;
#ifdef _WIN32
  HANDLE process_ = nullptr;
  DWORD pid_ = 0;
#else
  pid_t pid_ = 0;
#endif
};

/* Start, wait and return the exit code (-1 on a start failure or timeout). */
int run_child(const std::string &name, const std::vector<std::string> &args = {},
              const ChildOptions &opt = ChildOptions(), unsigned timeout_ms = 120000);

/* True when running under Wine (for skips that name a Wine gap). */
bool under_wine();

}  // namespace vt

using vt::VornTest;

#endif

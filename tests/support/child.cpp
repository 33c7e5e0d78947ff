/* Running the test program itself as a child process in a named mode. */
#include "vorn_test.h"

#include <cstring>
#include <map>

#ifdef _WIN32
#include <shellapi.h>
#else
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#endif

namespace vt {

// The map is a function-local static, built on first use, so a mode can be registered from another
// file's static initialiser whatever order the files are initialised in.
static std::map<std::string, child_fn> &child_modes() {
  static std::map<std::string, child_fn> modes;
  return modes;
}

// Registering a name again replaces the function stored under it.
void register_child_mode(const char *name, child_fn fn) { child_modes()[name] = fn; }

static const char child_prefix[] = "--child=";

// Returns false and leaves exit_code alone when no argument after the program name starts with the
// prefix, so that main goes on to the tests. For "prog --child=echo a b" the mode "echo" gets argc
// 2 and argv {"a", "b", nullptr}; arguments before the prefix are dropped.
bool dispatch_child(int argc, char **argv, int *exit_code) {
  std::vector<std::string> args;
#ifdef _WIN32
  /* The UTF-16 command line, so that arguments survive in full. */
  int wargc = 0;
  LPWSTR *wargv = CommandLineToArgvW(GetCommandLineW(), &wargc);
  if (wargv) {
    for (int k = 0; k < wargc; k++) args.push_back(narrow(wargv[k]));
    // CommandLineToArgvW puts the array and its strings in one block, so one LocalFree releases
    // both.
    LocalFree(wargv);
  } else {
    for (int k = 0; k < argc; k++) args.push_back(argv[k]);
  }
#else
  for (int k = 0; k < argc; k++) args.push_back(argv[k]);
#endif
  size_t pos = 0;
  for (pos = 1; pos < args.size(); pos++)
    if (args[pos].compare(0, sizeof child_prefix - 1, child_prefix) == 0) break;
  if (pos >= args.size()) return false;
  std::string name = args[pos].substr(sizeof child_prefix - 1);
  auto it = child_modes().find(name);
  // An unknown mode still counts as handled; returning false would run the whole test suite inside
  // the child.
  if (it == child_modes().end()) {
    fprintf(stderr, "unknown child mode '%s'\n", name.c_str());
    *exit_code = 125;
    return true;
  }
  std::vector<std::string> rest(args.begin() + pos + 1, args.end());
  std::vector<char *> cargv;
  // The pointers aim into rest, which must stay unchanged and alive until the mode function
  // returns.
  for (auto &a : rest) cargv.push_back(&a[0]);
  cargv.push_back(nullptr);
  *exit_code = it->second((int)rest.size(), cargv.data());
  fflush(stdout);
  fflush(stderr);
  return true;
}

#ifdef _WIN32

std::wstring wself_exe() {
  std::vector<wchar_t> buf(1024);
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), (DWORD)buf.size());
    // A path that does not fit is cut and the full buffer size returned, so only a smaller result
    // is complete; otherwise the buffer doubles from 1024 to 2048 and so on.
    if (n < buf.size()) return std::wstring(buf.data(), n);
    buf.resize(buf.size() * 2);
  }
}
std::string self_exe() { return narrow(wself_exe()); }

/* Quote one argument the way the C runtime's parser reads it back. */
static void append_quoted(std::wstring &cmd, const std::wstring &arg) {
  cmd.push_back(L'"');
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      // Backslashes are held back until the next character decides their form: before a quote they
      // are doubled and one more escapes the quote, before other text they stay as they are. So
      // a\"b is written as a\\\"b.
      backslashes++;
    } else if (c == L'"') {
      cmd.append(backslashes * 2 + 1, L'\\');
      backslashes = 0;
    } else {
      cmd.append(backslashes, L'\\');
      backslashes = 0;
    }
    if (c != L'\\') cmd.push_back(c);
  }
  cmd.append(backslashes * 2, L'\\');
  cmd.push_back(L'"');
}

std::wstring child_command_line(const std::string &name, const std::vector<std::string> &args) {
  std::wstring cmd;
  append_quoted(cmd, wself_exe());
  cmd += L" ";
  append_quoted(cmd, widen(std::string(child_prefix) + name));
  for (const auto &a : args) {
    cmd += L" ";
    append_quoted(cmd, widen(a));
  }
  return cmd;
}

bool Child::start(const std::string &name, const std::vector<std::string> &args, const ChildOptions &opt) {
  std::wstring exe = wself_exe();
  std::wstring cmd = child_command_line(name, args);
  STARTUPINFOW si;
  PROCESS_INFORMATION pi;
  memset(&si, 0, sizeof si);
  si.cb = sizeof si;
  if (opt.std_in || opt.std_out || opt.std_err) {
    si.dwFlags = STARTF_USESTDHANDLES;
    // With STARTF_USESTDHANDLES the three slots are all taken from si, so a stream not given falls
    // back to this process's own. The caller must set inherit_handles for the handles to work in
    // the child.
    si.hStdInput = opt.std_in ? opt.std_in : GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = opt.std_out ? opt.std_out : GetStdHandle(STD_OUTPUT_HANDLE);
    si.hStdError = opt.std_err ? opt.std_err : GetStdHandle(STD_ERROR_HANDLE);
  }
  // CreateProcessW may write to its command line, hence a private, writable, terminated copy.
  std::vector<wchar_t> cmdbuf(cmd.begin(), cmd.end());
  cmdbuf.push_back(L'\0');
  if (!CreateProcessW(exe.c_str(), cmdbuf.data(), nullptr, nullptr, opt.inherit_handles ? TRUE : FALSE, 0,
                      nullptr, nullptr, &si, &pi))
    return false;
  CloseHandle(pi.hThread);
  process_ = pi.hProcess;
  pid_ = pi.dwProcessId;
  started_ = true;
  waited_ = false;
  return true;
}

int Child::wait(unsigned timeout_ms) {
  if (!started_) return -1;
  if (waited_) return code_;
  DWORD w = WaitForSingleObject(process_, timeout_ms);
  if (w != WAIT_OBJECT_0) {
    TerminateProcess(process_, 1);
    // Termination is asynchronous, so the process gets up to five more seconds to go away before
    // its handle is closed.
    WaitForSingleObject(process_, 5000);
    code_ = -1;
  } else {
    DWORD code = 0;
    GetExitCodeProcess(process_, &code);
    code_ = (int)code;
  }
  CloseHandle(process_);
  process_ = nullptr;
  waited_ = true;
  return code_;
}

bool under_wine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

#else

std::string self_exe() {
  std::vector<char> buf(4096);
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  return n > 0 ? std::string(buf.data(), (size_t)n) : std::string();
}
std::wstring wself_exe() { return widen(self_exe()); }

std::wstring child_command_line(const std::string &name, const std::vector<std::string> &args) {
  std::string cmd = "'" + self_exe() + "' '" + child_prefix + name + "'";
  for (const auto &a : args) cmd += " '" + a + "'";
  return widen(cmd);
}

bool Child::start(const std::string &name, const std::vector<std::string> &args, const ChildOptions &opt) {
  std::string exe = self_exe();
  std::vector<std::string> all;
  all.push_back(exe);
  all.push_back(std::string(child_prefix) + name);
  for (const auto &a : args) all.push_back(a);
  std::vector<char *> argv;
  for (auto &a : all) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  // Text already printed here then comes before the child's output on a shared stream.
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    if (opt.std_in >= 0) dup2(opt.std_in, 0);
    if (opt.std_out >= 0) dup2(opt.std_out, 1);
    if (opt.std_err >= 0) dup2(opt.std_err, 2);
    execv(exe.c_str(), argv.data());
    // Reached only if execv failed. start has returned true in the parent by then, so the failure
    // shows up as exit code 127 from wait.
    _exit(127);
  }
  pid_ = pid;
  started_ = true;
  waited_ = false;
  return true;
}

// Polls every 5 ms, counting only the sleeps: with a timeout of 12 the child is killed at the
// count of 15. The result is kept, because a reaped pid cannot be waited for again.
int Child::wait(unsigned timeout_ms) {
  if (!started_) return -1;
  if (waited_) return code_;
  int status = 0;
  unsigned waited_ms = 0;
  for (;;) {
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) break;
    if (r < 0) { code_ = -1; waited_ = true; return code_; }
    if (waited_ms >= timeout_ms) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      code_ = -1;
      waited_ = true;
      return code_;
    }
    struct timespec ts = {0, 5 * 1000 * 1000};
    nanosleep(&ts, nullptr);
    waited_ms += 5;
  }
  // A death by signal maps above 128, as in shells: signal 11 gives 139. A child killed for its
  // timeout gives -1 instead.
  code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  waited_ = true;
  return code_;
}

bool under_wine() { return false; }

#endif

Child::~Child() {
  // Waiting here reaps a child the test did not wait for, so that it does not outlive the object
  // unobserved.
  if (started_ && !waited_) wait();
}

int run_child(const std::string &name, const std::vector<std::string> &args, const ChildOptions &opt,
              unsigned timeout_ms) {
  Child c;
  if (!c.start(name, args, opt)) return -1;
  return c.wait(timeout_ms);
}

}  // namespace vt

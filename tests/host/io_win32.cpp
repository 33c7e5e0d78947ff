/* Win32 helpers of the host: the error table, POSIX-style unlink and rename,
 * terminal detection, program search, bounded wide formatting. */
#include "vorn_test.h"

#include <errno.h>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

using namespace vt;

namespace {

// Runs the host's Win32 helpers against the real system and compares their results, errno and the
// state they leave behind. The error-table test works on plain numbers and is built everywhere,
// while the other tests call Windows directly and sit under _WIN32. Tests that need files make
// them through the fixture's write_file and address them with wpath. Where a failure code is
// checked, errno is cleared just before the call, so a stale value cannot pass for the expected
// one. PATH belongs to the whole process, so the test that changes it holds a guard that restores
// it.
class Win32Helpers : public VornTest {};

TEST_F(Win32Helpers, ErrorTable) {
  struct { unsigned win32; int err; const char *name; } cases[] = {
      {2, ENOENT, "ERROR_FILE_NOT_FOUND"},     {3, ENOENT, "ERROR_PATH_NOT_FOUND"},
      {4, EMFILE, "ERROR_TOO_MANY_OPEN_FILES"}, {5, EACCES, "ERROR_ACCESS_DENIED"},
      {6, EBADF, "ERROR_INVALID_HANDLE"},      {8, ENOMEM, "ERROR_NOT_ENOUGH_MEMORY"},
      {14, ENOMEM, "ERROR_OUTOFMEMORY"},       {17, EXDEV, "ERROR_NOT_SAME_DEVICE"},
      {19, EACCES, "ERROR_WRITE_PROTECT"},     {32, EACCES, "ERROR_SHARING_VIOLATION"},
      {33, EACCES, "ERROR_LOCK_VIOLATION"},    {80, EEXIST, "ERROR_FILE_EXISTS"},
      {87, EINVAL, "ERROR_INVALID_PARAMETER"}, {109, EPIPE, "ERROR_BROKEN_PIPE"},
      {112, ENOSPC, "ERROR_DISK_FULL"},        {145, ENOTEMPTY, "ERROR_DIR_NOT_EMPTY"},
      {158, EACCES, "ERROR_NOT_LOCKED"},       {183, EEXIST, "ERROR_ALREADY_EXISTS"},
      {193, ENOEXEC, "ERROR_BAD_EXE_FORMAT"},  {128, ECHILD, "ERROR_WAIT_NO_CHILDREN"},
      {267, ENOTDIR, "ERROR_DIRECTORY"},
      /* No C runtime counterpart: the caller keeps the Win32 code. */
      {0, 0, "ERROR_SUCCESS"},                 {534, 0, "ERROR_ARITHMETIC_OVERFLOW"},
      {10035, 0, "WSAEWOULDBLOCK"},            {10054, 0, "WSAECONNRESET"},
      {10000, 0, "first Winsock code"},        {11999, 0, "last Winsock code"},
      {1314, 0, "ERROR_PRIVILEGE_NOT_HELD"},   {99999, 0, "unknown code"},
  };
  // EXPECT lets one wrong row be reported without hiding the others. The sweep below uses ASSERT
  // instead, so a broken range stops at its first code rather than printing up to 2000 failures.
  for (auto c : cases) EXPECT_EQ(vorn_posixerr_of_win32err(c.win32), c.err) << c.name << " (" << c.win32 << ")";
  /* Every Winsock code is left alone. */
  for (unsigned w = 10000; w < 12000; w++) ASSERT_EQ(vorn_posixerr_of_win32err(w), 0) << w;
}

#ifdef _WIN32

// Doubles as an existence test: INVALID_FILE_ATTRIBUTES comes back when the path cannot be
// queried, which is how the tests see that a file is gone.
DWORD attributes(const std::wstring &p) { return GetFileAttributesW(p.c_str()); }

TEST_F(Win32Helpers, UnlinkRemovesReadOnlyFiles) {
  write_file("ro.txt", "x");
  std::wstring p = wpath(L"ro.txt");
  ASSERT_TRUE(SetFileAttributesW(p.c_str(), FILE_ATTRIBUTE_READONLY));
  // Establishes the premise: if the plain delete succeeded, the helper's own success on this file
  // would prove nothing.
  ASSERT_FALSE(DeleteFileW(p.c_str())) << "the system itself refuses a read-only file";
  EXPECT_EQ(vorn_win32_unlink(p.c_str()), 0);
  EXPECT_EQ(attributes(p), INVALID_FILE_ATTRIBUTES) << "the file should be gone";

  write_file("plain.txt", "y");
  EXPECT_EQ(vorn_win32_unlink(wpath(L"plain.txt").c_str()), 0);
  EXPECT_EQ(attributes(wpath(L"plain.txt")), INVALID_FILE_ATTRIBUTES);

  errno = 0;
  EXPECT_EQ(vorn_win32_unlink(wpath(L"missing.txt").c_str()), -1);
  EXPECT_EQ(errno, ENOENT);
}

// A delete that fails for a reason other than the attribute must not leave the file writable as a
// side effect.
TEST_F(Win32Helpers, UnlinkThatStillFailsRestoresReadOnly) {
  write_file("held.txt", "z");
  std::wstring p = wpath(L"held.txt");
  /* Held open without delete sharing: the delete fails whatever the
   * attributes. */
  HANDLE h = CreateFileW(p.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(SetFileAttributesW(p.c_str(), FILE_ATTRIBUTE_READONLY));
  errno = 0;
  int r = vorn_win32_unlink(p.c_str());
  // Read while the handle is still open and before any check can leave the test, so the handle is
  // closed on each path from here.
  DWORD attr = attributes(p);
  CloseHandle(h);
  if (r == 0) GTEST_SKIP() << "this system deletes a file held open without delete sharing";
  EXPECT_EQ(r, -1);
  EXPECT_EQ(errno, EACCES);
  ASSERT_NE(attr, INVALID_FILE_ATTRIBUTES) << "the file must still exist";
  EXPECT_TRUE(attr & FILE_ATTRIBUTE_READONLY) << "the read-only attribute must be put back";
}

// POSIX rename replaces an existing target, which a plain MoveFileW refuses to do. The contents
// are compared as well, since a result of 0 alone would not show which file survived.
TEST_F(Win32Helpers, RenameReplacesAnExistingFile) {
  write_file("a.txt", "contents of a");
  write_file("b.txt", "contents of b");
  EXPECT_EQ(vorn_win32_rename(wpath(L"a.txt").c_str(), wpath(L"b.txt").c_str()), 0);
  EXPECT_EQ(read_file(path("b.txt")), "contents of a");
  EXPECT_EQ(attributes(wpath(L"a.txt")), INVALID_FILE_ATTRIBUTES);

  errno = 0;
  EXPECT_EQ(vorn_win32_rename(wpath(L"missing").c_str(), wpath(L"b.txt").c_str()), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(read_file(path("b.txt")), "contents of a") << "a failed rename leaves the target alone";

  /* Into a directory that does not exist. */
  errno = 0;
  EXPECT_EQ(vorn_win32_rename(wpath(L"b.txt").c_str(), wpath(L"nodir\\b.txt").c_str()), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(Win32Helpers, IsattyOnFilesPipesAndDevices) {
  write_file("f.txt", "");
  int fd = _wopen(wpath(L"f.txt").c_str(), _O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(vorn_win32_isatty(fd), 0) << "a disk file";
  _close(fd);
  int fds[2];
  ASSERT_EQ(_pipe(fds, 4096, _O_BINARY), 0);
  EXPECT_EQ(vorn_win32_isatty(fds[0]), 0) << "an anonymous pipe";
  _close(fds[0]);
  _close(fds[1]);
  // The C runtime's own _isatty answers nonzero for any character device, so this case separates a
  // real console check from a mere device check.
  int nul = _wopen(L"NUL", _O_WRONLY);
  ASSERT_GE(nul, 0);
  EXPECT_EQ(vorn_win32_isatty(nul), 0) << "the NUL device is a character device but no terminal";
  _close(nul);
  EXPECT_EQ(vorn_win32_isatty(-1), 0);
  EXPECT_EQ(vorn_win32_isatty(5000), 0);

  // CONOUT$ names the console itself, so the case can run even when standard output is redirected
  // to a file or pipe.
  HANDLE con = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
  DWORD mode;
  if (con == INVALID_HANDLE_VALUE || !GetConsoleMode(con, &mode)) {
    if (con != INVALID_HANDLE_VALUE) CloseHandle(con);
    GTEST_SKIP() << "no console (run under a pseudo-terminal to test the console case)";
  }
  // The new number takes over the handle, so the _close below releases both and no CloseHandle may
  // follow.
  int cfd = _open_osfhandle((intptr_t)con, _O_WRONLY);
  ASSERT_GE(cfd, 0);
  EXPECT_NE(vorn_win32_isatty(cfd), 0) << "a console";
  _close(cfd);
}

/* Puts PATH back when the test ends. */
struct PathGuard {
  std::wstring saved;
  // Tells an unset PATH from a saved one, because the destructor must remove the variable in the
  // first case.
  bool had = false;
  PathGuard() {
    DWORD n = GetEnvironmentVariableW(L"PATH", nullptr, 0);
    if (n > 0) {
      // The sizing call counts the terminator and the second call does not: for "C:\a" they return
      // 5 and then 4. Shrinking to the second figure keeps a stray null out of the text that is
      // later joined to other entries.
      saved.resize(n);
      DWORD m = GetEnvironmentVariableW(L"PATH", &saved[0], n);
      saved.resize(m);
      had = true;
    }
  }
  ~PathGuard() { SetEnvironmentVariableW(L"PATH", had ? saved.c_str() : nullptr); }
};

std::wstring lower(std::wstring s) {
  for (auto &c : s) c = (wchar_t)towlower(c);
  return s;
}

TEST_F(Win32Helpers, SearchExeInPath) {
  write_file("vorntool.exe", "MZ");
  write_file("vornscript.cmd", "@echo off");
  CreateDirectoryW(wpath(L"vorndir.exe").c_str(), nullptr);   /* a directory is no program */
  // Constructed before PATH is changed, so the old value returns even when an ASSERT leaves the
  // test early.
  PathGuard guard;
  /* Our directory first, quoted as PATH entries may be, and an empty entry. */
  std::wstring p = L"\"" + wtmp + L"\";;" + guard.saved;
  ASSERT_TRUE(SetEnvironmentVariableW(L"PATH", p.c_str()));
  // A bare name gains the .exe extension when that file is found. Where the wanted text equals the
  // name, the search found nothing or the name already has a directory part, and the name comes
  // back unchanged.
  struct { std::wstring name, want; } cases[] = {
      {L"vorntool", wpath(L"vorntool.exe")},
      {L"vorntool.exe", wpath(L"vorntool.exe")},
      {L"vornscript.cmd", wpath(L"vornscript.cmd")},
      {L"vorndir", L"vorndir"},
      {L"no-such-program", L"no-such-program"},
      {L"C:\\somewhere\\x.exe", L"C:\\somewhere\\x.exe"},
      {L"sub/vorntool", L"sub/vorntool"},
  };
  for (const auto &c : cases) {
    // The result is a block the caller must free, also when it only repeats the name.
    wchar_t *r = vorn_search_exe_in_path(c.name.c_str());
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(narrow(r), narrow(c.want)) << "searching " << narrow(c.name);
    vorn_stat_free(r);
  }
  /* A system program through the rest of PATH. */
  wchar_t *cmd = vorn_search_exe_in_path(L"cmd");
  ASSERT_NE(cmd, nullptr);
  std::wstring got = lower(cmd);
  vorn_stat_free(cmd);
  // Guards the subtraction below: the size is unsigned, so a text shorter than the 8 units of
  // "\cmd.exe" would wrap around to a huge offset.
  ASSERT_GE(got.size(), 8u);
  EXPECT_EQ(got.substr(got.size() - 8), L"\\cmd.exe") << narrow(got);
}

TEST_F(Win32Helpers, BoundedWideFormatting) {
  wchar_t buf[32];
  // The filler makes untouched units recognisable, so a write past the bound would show.
  for (auto &c : buf) c = L'#';
  EXPECT_EQ(vorn_snwprintf(buf, 32, L"%s/%d.events", L"dir", 42), 13);
  EXPECT_EQ(std::wstring(buf), L"dir/42.events") << "%s takes a wide string";
  /* Exactly full (13 units and the terminator) fits; one less does not. */
  EXPECT_EQ(vorn_snwprintf(buf, 14, L"%s/%d.events", L"dir", 42), 13);
  for (auto &c : buf) c = L'#';
  // A bound of 13 leaves room for 12 units of text and a terminator at index 12. The result is
  // negative, unlike standard snprintf, which returns the length it would have needed.
  EXPECT_LT(vorn_snwprintf(buf, 13, L"%s/%d.events", L"dir", 42), 0);
  EXPECT_EQ(buf[12], L'\0') << "a cut text is still terminated";
  EXPECT_EQ(buf[13], L'#') << "nothing is written past the bound";
  EXPECT_LT(vorn_snwprintf(buf, 0, L"x"), 0);
  EXPECT_EQ(buf[0], L'd') << "size 0 writes nothing";
}

#endif

}  // namespace

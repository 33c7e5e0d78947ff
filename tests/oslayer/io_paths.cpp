/* Operations by path: access, chdir, chmod, mkdir, rmdir, unlink, rename,
 * link and getcwd, with their failure rows. */
#include "core_util.h"

#include <functional>

using namespace osa;

namespace {

// Runs the by-path primitives on real files and checks what they leave on disk, what they return
// and which error they raise. Arguments are built as runtime values held in Root objects, and
// call() runs the primitive and hands back its outcome, so an error can be checked for code,
// function name and argument. Where the right answer is the system's to give, the test makes the
// raw Win32 or C runtime call first and expects the primitive to agree. Tests that move the
// current directory save it first and put it back, because it belongs to the whole process.
class IoPaths : public VornTest {};

// True for directories as well as files. Any failure to read the attributes counts as absence.
bool exists(const std::wstring &p) { return GetFileAttributesW(p.c_str()) != INVALID_FILE_ATTRIBUTES; }
bool readonly(const std::wstring &p)
{
  DWORD a = GetFileAttributesW(p.c_str());
  // INVALID_FILE_ATTRIBUTES has all bits set, so without the first test a missing file would look
  // read-only. A false result may therefore mean that the file is absent.
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_READONLY);
}

/* Permission constructors. */
enum { R_OK_, W_OK_, X_OK_, F_OK_ };

TEST_F(IoPaths, NulByteInAnyPathIsEnoentBeforeAnything)
{
  // The length 3 is given because the string constructor would otherwise stop at the leading NUL
  // and add nothing. The path ends in "no", a NUL and "pe".
  std::string bad = path("no") + std::string("\0pe", 3);
  std::string good = path("good");
  struct Case {
    const char *name;
    std::function<value(value, value)> fn;   /* (bad path, good path) */
    // The argument the error must carry. It is the bad path in each row, even where that path is
    // passed second, so rename names its new path here and not the old one.
    std::string arg;
  } cases[] = {
    {"access", [](value p, value) { return vorn_unix_access(p, VORN_EMPTY_LIST); }, bad},
    {"chdir", [](value p, value) { return vorn_unix_chdir(p); }, bad},
    {"chmod", [](value p, value) { return vorn_unix_chmod(p, vorn_val_int(0644)); }, bad},
    {"mkdir", [](value p, value) { return vorn_unix_mkdir(p, vorn_val_int(0755)); }, bad},
    {"rmdir", [](value p, value) { return vorn_unix_rmdir(p); }, bad},
    {"unlink", [](value p, value) { return vorn_unix_unlink(p); }, bad},
    {"rename", [](value p, value g) { return vorn_unix_rename(p, g); }, bad},
    {"rename", [](value p, value g) { return vorn_unix_rename(g, p); }, bad},
    {"link", [](value p, value g) { return vorn_unix_link(VORN_NONE, p, g); }, bad},
    {"link", [](value p, value g) { return vorn_unix_link(VORN_NONE, g, p); }, bad},
  };
  Root vb(build(s(bad))), vg(build(s(good)));
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_UNIX_ERROR(call([&] { return c.fn(vb, vg); }), uerr(UE_ENOENT), c.name, c.arg);
  }
  /* Nothing was made from the good path either. */
  EXPECT_FALSE(exists(wpath(L"good")));
}

TEST_F(IoPaths, AccessModes)
{
  std::string f = write_file("f.txt", "data");
  Root vf(build(s(f)));
  // The enumerators stand for constructor positions 0 to 3, not for C mode bits: W_OK_ is 1 here,
  // while the raw call below asks for write with mode 2.
  Root empty(build(list({}))), rw(build(list({i(R_OK_), i(W_OK_)}))), x(build(list({i(X_OK_)})));
  Root fo(build(list({i(F_OK_)}))), w(build(list({i(W_OK_)})));
  EXPECT_OK(call([&] { return vorn_unix_access(vf, empty); }));
  EXPECT_OK(call([&] { return vorn_unix_access(vf, rw); }));
  // Asking for execute permission on a plain text file is expected to succeed, and it still does
  // below once the file is read-only.
  EXPECT_OK(call([&] { return vorn_unix_access(vf, x); }));
  EXPECT_OK(call([&] { return vorn_unix_access(vf, fo); }));

  /* Write on a read-only file: the C runtime's answer for mode 2. */
  SetFileAttributesW(widen(f).c_str(), FILE_ATTRIBUTE_READONLY);
  // A successful call need not reset errno, so it is cleared here and copied right after the call,
  // before anything else can change it.
  errno = 0;
  int raw = _waccess(widen(f).c_str(), 2);
  int rawerr = errno;
  if (raw == -1)
    EXPECT_UNIX_ERROR(call([&] { return vorn_unix_access(vf, w); }), uerr_of_code(rawerr), "access", f);
  else
    EXPECT_OK(call([&] { return vorn_unix_access(vf, w); }));
  EXPECT_OK(call([&] { return vorn_unix_access(vf, x); }));
  // DeleteFileW refuses a read-only file, so the attribute is taken off before the test ends.
  SetFileAttributesW(widen(f).c_str(), FILE_ATTRIBUTE_NORMAL);

  Root missing(build(s(path("missing"))));
  // An empty permission list still asks whether the file exists, so it does not turn the call into
  // a no-op.
  EXPECT_UNIX_ERROR(call([&] { return vorn_unix_access(missing, empty); }), uerr(UE_ENOENT), "access",
                    path("missing"));
}

TEST_F(IoPaths, ChdirAndGetcwd)
{
  wchar_t saved[1024];
  ASSERT_NE(_wgetcwd(saved, 1024), nullptr);
  ASSERT_TRUE(CreateDirectoryW(wpath(L"sub").c_str(), nullptr));
  Root sub(build(s(path("sub"))));
  ASSERT_OK(call([&] { return vorn_unix_chdir(sub); }));
  VornResult cwd = call([&] { return vorn_unix_getcwd(VORN_UNIT); });
  ASSERT_OK(cwd);
  wchar_t now[1024];
  ASSERT_NE(_wgetcwd(now, 1024), nullptr);
  EXPECT_EQ(to_string(cwd.result()), narrow(now));
  // Windows file names ignore case, so the directory is compared without it. The check above can
  // be exact because both strings describe the current directory as the system spells it.
  EXPECT_EQ(_wcsicmp(now, wpath(L"sub").c_str()), 0);
  // Windows will not remove a directory that is some process's current one, and relative paths in
  // later tests would resolve against it.
  _wchdir(saved);

  Root missing(build(s(path("nowhere"))));
  EXPECT_UNIX_ERROR(call([&] { return vorn_unix_chdir(missing); }), uerr(UE_ENOENT), "chdir",
                    path("nowhere"));
}

TEST_F(IoPaths, GetcwdTooLongIsErange)
{
  wchar_t saved[1024];
  ASSERT_NE(_wgetcwd(saved, 1024), nullptr);
  /* Nested directories until the path has 300 units or more. */
  std::wstring deep = L"\\\\?\\" + wtmp;
  while (deep.size() - 4 < 300) {
    deep += L"\\" + std::wstring(60, L'd');
    ASSERT_TRUE(CreateDirectoryW(deep.c_str(), nullptr)) << GetLastError();
  }
  // Whether a process may enter so long a directory depends on the system, so a refusal skips the
  // test and does not fail it.
  if (!SetCurrentDirectoryW(deep.c_str())) {
    _wchdir(saved);
    GTEST_SKIP() << "SetCurrentDirectoryW refused a path of " << deep.size() - 4 << " units";
  }
  VornResult r = call([&] { return vorn_unix_getcwd(VORN_UNIT); });
  // The outcome is already held in r, so the directory is restored before the check is made.
  SetCurrentDirectoryW(saved);
  EXPECT_UNIX_ERROR(r, uerr(UE_ERANGE), "getcwd", std::string(""));
}

TEST_F(IoPaths, ChmodSetsAndClearsReadOnly)
{
  std::string f = write_file("m.txt", "x");
  Root vf(build(s(f)));
  // Only the owner's write bit, 0200, matters to Windows. 0444 lacks it and makes the file
  // read-only; 0644 has it and clears the attribute.
  ASSERT_OK(call([&] { return vorn_unix_chmod(vf, vorn_val_int(0444)); }));
  EXPECT_TRUE(readonly(widen(f)));
  ASSERT_OK(call([&] { return vorn_unix_chmod(vf, vorn_val_int(0644)); }));
  EXPECT_FALSE(readonly(widen(f)));
  /* The integer is passed unchanged: bits beyond the mode are no error. */
  ASSERT_OK(call([&] { return vorn_unix_chmod(vf, vorn_val_int(0100444)); }));
  EXPECT_TRUE(readonly(widen(f)));
  // 0600 contains the write bit, so the file ends up writable and can be deleted.
  ASSERT_OK(call([&] { return vorn_unix_chmod(vf, vorn_val_int(0600)); }));

  Root missing(build(s(path("missing"))));
  EXPECT_UNIX_ERROR(call([&] { return vorn_unix_chmod(missing, vorn_val_int(0644)); }), uerr(UE_ENOENT),
                    "chmod", path("missing"));
}

TEST_F(IoPaths, MkdirRmdir)
{
  // The mode has no visible effect on the directory: even 0 gives one that can be removed again.
  // Names use the decimal value, so the four rounds work on d0, d493, d448 and d4095.
  for (int perm : {0, 0755, 0700, 07777}) {
    std::string d = path("d" + std::to_string(perm));
    Root vd(build(s(d)));
    ASSERT_OK(call([&] { return vorn_unix_mkdir(vd, vorn_val_int(perm)); }));
    DWORD a = GetFileAttributesW(widen(d).c_str());
    ASSERT_NE(a, INVALID_FILE_ATTRIBUTES);
    EXPECT_TRUE(a & FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_UNIX_ERROR(call([&] { return vorn_unix_mkdir(vd, vorn_val_int(perm)); }), uerr(UE_EEXIST),
                      "mkdir", d);
    ASSERT_OK(call([&] { return vorn_unix_rmdir(vd); }));
    EXPECT_FALSE(exists(widen(d)));
    EXPECT_UNIX_ERROR(call([&] { return vorn_unix_rmdir(vd); }), uerr(UE_ENOENT), "rmdir", d);
  }
  /* A directory with an entry. */
  ASSERT_TRUE(CreateDirectoryW(wpath(L"full").c_str(), nullptr));
  write_file("full\\x", "x");
  Root vfull(build(s(path("full"))));
  errno = 0;
  // The raw call fails and leaves the directory as it was, so the primitive then meets the same
  // state and must report the same errno.
  ASSERT_EQ(_wrmdir(wpath(L"full").c_str()), -1);
  int raw = errno;
  EXPECT_UNIX_ERROR(call([&] { return vorn_unix_rmdir(vfull); }), uerr_of_code(raw), "rmdir", path("full"));
  EXPECT_EQ(raw, ENOTEMPTY);
}

TEST_F(IoPaths, UnlinkRemovesEvenReadOnly)
{
  std::string f = write_file("u.txt", "x");
  // DeleteFileW alone would refuse this file, so success below shows that the primitive deals with
  // the attribute itself.
  SetFileAttributesW(widen(f).c_str(), FILE_ATTRIBUTE_READONLY);
  Root vf(build(s(f)));
  ASSERT_OK(call([&] { return vorn_unix_unlink(vf); }));
  EXPECT_FALSE(exists(widen(f)));
  EXPECT_UNIX_ERROR(call([&] { return vorn_unix_unlink(vf); }), uerr(UE_ENOENT), "unlink", f);
}

TEST_F(IoPaths, RenameReplacesAndNamesOldOnFailure)
{
  std::string a = write_file("a.txt", "AAA");
  std::string b = write_file("b.txt", "BBB");
  Root va(build(s(a))), vb(build(s(b)));
  ASSERT_OK(call([&] { return vorn_unix_rename(va, vb); }));
  EXPECT_FALSE(exists(widen(a)));
  EXPECT_EQ(file_contents(widen(b)), "AAA");
  /* The old name is gone: the error names it. */
  EXPECT_UNIX_ERROR(call([&] { return vorn_unix_rename(va, vb); }), uerr(UE_ENOENT), "rename", a);
  /* Into a missing directory: the error still names the old name. */
  Root vbad(build(s(path("nodir\\c.txt"))));
  VornResult r = call([&] { return vorn_unix_rename(vb, vbad); });
  EXPECT_UNIX_ERROR(r, uerr(UE_ENOENT), "rename", b);
  // A failed rename must leave its source in place. b.txt still holds the AAA that the first
  // rename brought there.
  EXPECT_EQ(file_contents(widen(b)), "AAA");
}

TEST_F(IoPaths, LinkMakesSecondName)
{
  std::string a = write_file("orig.txt", "linked");
  std::string b = path("alias.txt");
  Root va(build(s(a))), vb(build(s(b)));
  ASSERT_OK(call([&] { return vorn_unix_link(VORN_NONE, va, vb); }));
  EXPECT_EQ(file_contents(widen(b)), "linked");
  RawHandle h(open_file(widen(a), OPEN_EXISTING, GENERIC_READ));
  BY_HANDLE_FILE_INFORMATION info;
  ASSERT_TRUE(GetFileInformationByHandle(h.get(), &info));
  // One link is orig.txt and the other alias.txt. A copy would pass the contents check above but
  // show a count of 1.
  EXPECT_EQ(info.nNumberOfLinks, 2u);
  h.close();

  /* The target exists now: the raw call's error, naming path2. */
  ASSERT_FALSE(CreateHardLinkW(widen(b).c_str(), widen(a).c_str(), nullptr));
  DWORD raw = GetLastError();
  EXPECT_UNIX_ERROR(call([&] { return vorn_unix_link(VORN_NONE, va, vb); }), mapped(raw), "link", b);
  /* A missing source: again path2. */
  Root vm(build(s(path("missing")))), vc(build(s(path("c.txt"))));
  ASSERT_FALSE(CreateHardLinkW(wpath(L"c.txt").c_str(), wpath(L"missing").c_str(), nullptr));
  raw = GetLastError();
  EXPECT_UNIX_ERROR(call([&] { return vorn_unix_link(VORN_NONE, vm, vc); }), mapped(raw), "link",
                    path("c.txt"));
}

TEST_F(IoPaths, LinkFollowOption)
{
  std::string a = write_file("o.txt", "x");
  Root va(build(s(a))), vb(build(s(path("l1.txt")))), vc(build(s(path("l2.txt"))));
  // The option has three cases: none, used by the other tests, and true both make the link, while
  // false is refused with ENOSYS.
  Root yes(build(some(b(true)))), no(build(some(b(false))));
  ASSERT_OK(call([&] { return vorn_unix_link(yes, va, vb); }));
  EXPECT_TRUE(exists(wpath(L"l1.txt")));
  EXPECT_UNIX_ERROR(call([&] { return vorn_unix_link(no, va, vc); }), uerr(UE_ENOSYS), "link",
                    path("l2.txt"));
  EXPECT_FALSE(exists(wpath(L"l2.txt")));
  /* Checked before the paths: a missing or NUL-holding source too. */
  Root vnul(build(s(std::string("x\0y", 3)))), vmiss(build(s(path("missing"))));
  // The NUL would give ENOENT if the paths were looked at first. ENOSYS shows that the option is
  // decided before them, and the error still names the second path.
  EXPECT_UNIX_ERROR(call([&] { return vorn_unix_link(no, vnul, vc); }), uerr(UE_ENOSYS), "link",
                    path("l2.txt"));
  EXPECT_UNIX_ERROR(call([&] { return vorn_unix_link(no, vmiss, vc); }), uerr(UE_ENOSYS), "link",
                    path("l2.txt"));
}

TEST_F(IoPaths, RuntimeLockReleasedAroundAllButLinkAndGetcwd)
{
  std::string f = write_file("f.txt", "x");
  std::string g = path("g.txt");
  std::string d = path("dir");
  Root vf(build(s(f))), vg(build(s(g))), vd(build(s(d))), vtmp(build(s(tmp)));
  Root perms(build(list({i(R_OK_)})));
  wchar_t saved[1024];
  ASSERT_NE(_wgetcwd(saved, 1024), nullptr);
  // Row order matters. rmdir removes what mkdir made, unlink removes the name that link made, and
  // rename then moves f.txt to g.txt, which is why the last row finds f.txt missing.
  struct Case {
    const char *what;
    // How many times the call is expected to release the runtime lock; 0 means that it keeps the
    // lock throughout.
    int sections;
    std::function<value()> fn;
  } cases[] = {
    {"access", 1, [&] { return vorn_unix_access(vf, perms); }},
    {"chdir", 1, [&] { return vorn_unix_chdir(vtmp); }},
    {"chmod", 1, [&] { return vorn_unix_chmod(vf, vorn_val_int(0644)); }},
    {"mkdir", 1, [&] { return vorn_unix_mkdir(vd, vorn_val_int(0755)); }},
    {"rmdir", 1, [&] { return vorn_unix_rmdir(vd); }},
    {"link", 0, [&] { return vorn_unix_link(VORN_NONE, vf, vg); }},
    {"unlink", 1, [&] { return vorn_unix_unlink(vg); }},
    {"rename", 1, [&] { return vorn_unix_rename(vf, vg); }},
    {"getcwd", 0, [&] { return vorn_unix_getcwd(VORN_UNIT); }},
    /* A failing call releases it all the same. */
    {"unlink missing", 1, [&] { return vorn_unix_unlink(vf); }},
  };
  BlockingCounter counter;
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Drops whatever was counted before this row, so the second take() reports this call alone.
    counter.take();
    VornResult r = call(c.fn);
    int entered = counter.take();
    EXPECT_EQ(r.ok(), std::string(c.what) != "unlink missing") << r;
    EXPECT_EQ(entered, c.sections);
  }
  // The chdir row moved the process into the temporary directory.
  _wchdir(saved);
  EXPECT_EQ(file_contents(widen(g)), "x");
}

TEST_F(IoPaths, OutOfStatMemoryAtEitherCopyLeavesNothing)
{
  /* The two-path members make two UTF-16 copies: failing either must free
   * the other and change nothing on disk. */
  std::string a = write_file("src.txt", "keep");
  std::string b = path("dst.txt");
  Root va(build(s(a))), vb(build(s(b)));
  struct Case {
    const char *what;
    // Which allocation is to fail. With 1 no copy exists yet; with 2 the first path is already
    // copied and has to be freed on the way out.
    uintnat nth;
    std::function<value()> fn;
  } cases[] = {
    {"rename old", 1, [&] { return vorn_unix_rename(va, vb); }},
    {"rename new", 2, [&] { return vorn_unix_rename(va, vb); }},
    {"link path1", 1, [&] { return vorn_unix_link(VORN_NONE, va, vb); }},
    {"link path2", 2, [&] { return vorn_unix_link(VORN_NONE, va, vb); }},
    {"unlink", 1, [&] { return vorn_unix_unlink(va); }},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    uintnat blocks0, bytes0, blocks1, bytes1;
    vorn_stat_usage(&blocks0, &bytes0);
    vorn_stat_fail_nth(c.nth);
    VornResult r = call(c.fn);
    // Disarms the failure before the checks, so that it cannot hit a later allocation.
    vorn_stat_fail_nth(0);
    vorn_stat_usage(&blocks1, &bytes1);
    EXPECT_RAISED(r, "Out_of_memory");
    // Equal block and byte counts show that the failed call kept none of its copies.
    EXPECT_EQ(blocks1, blocks0);
    EXPECT_EQ(bytes1, bytes0);
  }
  EXPECT_EQ(file_contents(widen(a)), "keep");
  EXPECT_FALSE(exists(widen(b)));
}

}  // namespace

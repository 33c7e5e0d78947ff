/* Symbolic links, has_symlink, readlink and realpath. */
#include "stat_fsutil.h"

using namespace vt;
using namespace fsu;

namespace {

// Fixture shared by the link tests. A test builds its files under the test directory through path
// and wpath, calls one or more primitives, and compares the result or the error with what raw
// Win32 calls report. Tests that need a real link go through make_link and skip when it returns
// false.
class Links : public VornTest {};

// Values expected in the VORN_ST_KIND field; no test here expects 2 or 3.
enum { K_REG = 0, K_DIR = 1, K_LNK = 4 };

/* Whether a reparse point now exists at p (CreateSymbolicLinkW may report
 * success and create nothing). */
bool is_reparse_point(const std::wstring &p)
{
  // The attributes are those of the link itself, not of its target. INVALID_FILE_ATTRIBUTES has
  // every bit set, so it would pass the reparse-point test if it were not excluded first.
  DWORD a = GetFileAttributesW(p.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT);
}

const char *const kNoLinks =
    "symbolic links cannot be made here (CreateSymbolicLinkW reports success and creates "
    "nothing on Wine)";

/* Make a link through the primitive; skip the test when the platform makes
 * none.  Returns false (after a skip) when there is no link. */
bool make_link(bool to_dir, const std::string &target, const std::string &link, std::string *why)
{
  Root t(build(s(target))), l(build(s(link)));
  VornResult r = call([&] { return vorn_unix_symlink(vorn_val_bool(to_dir), t, l); });
  // A raise is not asserted on here: its description goes into *why, and the caller turns it into
  // a skip.
  if (r.raised()) {
    *why = "symlink raised " + r.describe() + " (no symbolic-link privilege)";
    return false;
  }
  if (!is_reparse_point(widen(link))) {
    *why = kNoLinks;
    return false;
  }
  // *why is left untouched on success, so callers read it only after false.
  return true;
}

// Gives the name the system itself reports for the object at p, as the reference for realpath. A
// link at p is followed, because the open does not ask for the reparse point. Failure gives an
// empty string, which makes the caller's comparison with a real path fail.
std::string final_path_of(const std::wstring &p)
{
  // Access 0 is enough to ask for a name, and 7 shares reading, writing and deleting. Without
  // FILE_FLAG_BACKUP_SEMANTICS CreateFileW would not open a directory.
  RawHandle h(CreateFileW(p.c_str(), 0, 7, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid()) return "";
  wchar_t buf[1024];
  DWORD n = GetFinalPathNameByHandleW(h.get(), buf, 1024, 0);
  // When the buffer is too small the call returns the size it needs, so n >= 1024 means buf does
  // not hold the name.
  if (n == 0 || n >= 1024) return "";
  return narrow(std::wstring(buf, n));
}

}  // namespace

TEST_F(Links, ReadlinkOfSomethingThatIsNotALink)
{
  write_file("plain", "x");
  ASSERT_TRUE(CreateDirectoryW(wpath(L"dir").c_str(), nullptr));
  struct Case {
    std::string path;
    UnixErr err;
  };
  // The length 8 counts 3 + 1 + 4 bytes and keeps what follows the NUL; built from the bare
  // literal, the string would stop at "nul".
  const Case cases[] = {
    {path("plain"), uerr(UE_EINVAL)},
    {path("dir"), uerr(UE_EINVAL)},
    {path("missing"), mapped(ERROR_FILE_NOT_FOUND)},
    {path("nodir\\x"), mapped(ERROR_PATH_NOT_FOUND)},
    {std::string("nul\0byte", 8), uerr(UE_ENOENT)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    Root p(build(s(c.path)));
    EXPECT_UNIX_ERROR(call([&] { return vorn_unix_readlink(p); }), c.err, "readlink", c.path);
  }
  // Pins the mapping itself, so that the "missing" row stands for ENOENT and not for whatever
  // mapped happens to return.
  EXPECT_EQ(mapped(ERROR_FILE_NOT_FOUND).n, UE_ENOENT);
}

TEST_F(Links, HasSymlinkFollowsDeveloperModeOrTheToken)
{
  /* The answer the system gives by its own means. */
  bool expected = false, devmode = false;
  HKEY key;
  // KEY_WOW64_64KEY makes a 32-bit build read the 64-bit view of the registry too.
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\AppModelUnlock",
                    0, KEY_READ | KEY_WOW64_64KEY, &key) == ERROR_SUCCESS) {
    DWORD v = 0, sz = sizeof v;
    if (RegQueryValueExW(key, L"AllowDevelopmentWithoutDevLicense", nullptr, nullptr, (LPBYTE)&v, &sz)
            == ERROR_SUCCESS && v != 0)
      expected = devmode = true;
    RegCloseKey(key);
  }
  /* Otherwise the token: the privilege present (enabled or not).  A system
   * that does not know the privilege's name (Wine) answers false. */
  bool privilege_known = false;
  if (!expected) {
    HANDLE tok;
    LUID luid;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_READ, &tok));
    // On false luid is not filled in, so the token is searched only when the name was found.
    privilege_known = LookupPrivilegeValueW(nullptr, L"SeCreateSymbolicLinkPrivilege", &luid);
    DWORD size = 0;
    // The first query passes no buffer and is meant to fail with ERROR_INSUFFICIENT_BUFFER; it
    // leaves the needed byte count in size for the second one.
    if (privilege_known && !GetTokenInformation(tok, TokenPrivileges, nullptr, 0, &size)
        && GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
      std::vector<char> buf(size);
      ASSERT_TRUE(GetTokenInformation(tok, TokenPrivileges, buf.data(), size, &size));
      TOKEN_PRIVILEGES *tp = (TOKEN_PRIVILEGES *)buf.data();
      // A LUID is a struct without operator==, so both halves are compared. Attributes is not
      // looked at, which is how a disabled privilege still counts.
      for (DWORD i = 0; i < tp->PrivilegeCount; i++)
        if (tp->Privileges[i].Luid.LowPart == luid.LowPart && tp->Privileges[i].Luid.HighPart == luid.HighPart)
          expected = true;
    }
    CloseHandle(tok);
  }
  VornResult r = call([&] { return vorn_unix_has_symlink(VORN_UNIT); });
  ASSERT_OK(r);
  EXPECT_TRUE(r.result() == VORN_TRUE || r.result() == VORN_FALSE);
  EXPECT_EQ(r.result(), vorn_val_bool(expected));
  /* Under fault injection the token buffer cannot be had: false, no raise,
   * nothing leaked (the fixture checks the stat memory). */
  vorn_stat_fail_nth(1);
  VornResult rf = call([&] { return vorn_unix_has_symlink(VORN_UNIT); });
  // Switched off before the assertions, since an ASSERT that returns early would leave the
  // injection armed.
  vorn_stat_fail_nth(0);
  ASSERT_OK(rf);
  // The comparison is with devmode, not expected: a token that holds the privilege without
  // developer mode gives true above but false here, while the registry answer needs no token
  // buffer.
  EXPECT_EQ(rf.result(), vorn_val_bool(devmode));
}

TEST_F(Links, RealpathOfARelativeDirectory)
{
  ASSERT_TRUE(CreateDirectoryW(wpath(L"sub").c_str(), nullptr));
  write_file("sub\\f.txt", "x");
  wchar_t old[1024];
  ASSERT_GT(GetCurrentDirectoryW(1024, old), 0u);
  // The relative names resolve only from the test directory. Both calls are made before the old
  // directory is restored, and the assertions wait until after that, since a failing ASSERT
  // returns and would leave the process in the wrong directory for later tests.
  ASSERT_TRUE(SetCurrentDirectoryW(wtmp.c_str()));
  Root rel(build(s("sub")));
  Root dotted(build(s(".\\sub\\..\\sub\\f.txt")));
  VornResult r = call([&] { return vorn_unix_realpath(rel); });
  VornResult rf = call([&] { return vorn_unix_realpath(dotted); });
  SetCurrentDirectoryW(old);
  ASSERT_OK(r);
  ASSERT_OK(rf);
  std::string got = to_string(r.result());
  EXPECT_EQ(got.rfind("\\\\?\\", 0), 0u) << got;
  EXPECT_EQ(got, final_path_of(wpath(L"sub")));
  // The last four characters are the name itself, so no trailing backslash was added.
  EXPECT_EQ(got.substr(got.size() - 4), "\\sub");
  // The dotted name goes into sub, back out and in again; the result must show none of these
  // steps.
  EXPECT_EQ(to_string(rf.result()), got + "\\f.txt");
}

TEST_F(Links, RealpathFailures)
{
  struct Case {
    std::string path;
    UnixErr err;
  };
  const Case cases[] = {
    {path("missing"), mapped(ERROR_FILE_NOT_FOUND)},
    {path("nodir\\x"), mapped(ERROR_PATH_NOT_FOUND)},
    {std::string("nul\0byte", 8), uerr(UE_ENOENT)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    Root p(build(s(c.path)));
    EXPECT_UNIX_ERROR(call([&] { return vorn_unix_realpath(p); }), c.err, "realpath", c.path);
  }
}

TEST_F(Links, SymlinkPathChecksComeFirst)
{
  // The length 5 keeps the NUL and the byte behind it. The row with two bad paths expects the
  // source as the error's argument, which fixes the order of the checks: source first, then link
  // name.
  std::string bad_src("src\0x", 5), bad_dst("dst\0y", 5);
  struct Case {
    std::string src, dst, arg;
  };
  const Case cases[] = {
    {bad_src, path("l1"), bad_src},
    {"target", bad_dst, bad_dst},
    {bad_src, bad_dst, bad_src},
  };
  for (const Case &c : cases) {
    Root src(build(s(c.src))), dst(build(s(c.dst)));
    EXPECT_UNIX_ERROR(call([&] { return vorn_unix_symlink(VORN_FALSE, src, dst); }), uerr(UE_ENOENT),
                      "symlink", c.arg);
  }
}

TEST_F(Links, SymlinkFailureCarriesTheLinkName)
{
  /* The link's directory does not exist. */
  std::string dst = path("nodir\\link");
  Root src(build(s("target"))), d(build(s(dst)));
  VornResult r = call([&] { return vorn_unix_symlink(VORN_FALSE, src, d); });
  // Success is accepted only as a reason to skip, because the missing directory leaves no place
  // for a link.
  if (r.ok())
    GTEST_SKIP() << kNoLinks << "; it even reports success for a link in a missing directory";
  EXPECT_UNIX_ERROR(r, mapped(ERROR_PATH_NOT_FOUND), "symlink", dst);
}

TEST_F(Links, FileLinkThroughStatLstatAndReadlink)
{
  // The sizes 300 and 11 differ on purpose: stat must report the target's 300 bytes, lstat the
  // length of the target name stored in the link.
  write_file("eleven.char", std::string(300, 'q'));   /* name of 11 UTF-16 units */
  std::string why;
  if (!make_link(false, "eleven.char", path("link"), &why)) GTEST_SKIP() << why;
  Root l(build(s(path("link"))));
  VornResult ls = call([&] { return vorn_unix_lstat(l); });
  ASSERT_OK(ls);
  EXPECT_EQ(st_int(ls.result(), VORN_ST_KIND), K_LNK);
  EXPECT_EQ(st_int(ls.result(), VORN_ST_SIZE), 11);
  EXPECT_EQ(st_int(ls.result(), VORN_ST_PERM), 0777);
  VornResult st = call([&] { return vorn_unix_stat(l); });
  ASSERT_OK(st);
  EXPECT_EQ(st_int(st.result(), VORN_ST_KIND), K_REG);
  EXPECT_EQ(st_int(st.result(), VORN_ST_SIZE), 300);
  VornResult rl = call([&] { return vorn_unix_readlink(l); });
  ASSERT_OK(rl);
  // A relative target comes back exactly as given, unlike the absolute one in the directory test,
  // which carries a prefix.
  EXPECT_EQ(to_string(rl.result()), "eleven.char");
  VornResult rp = call([&] { return vorn_unix_realpath(l); });
  ASSERT_OK(rp);
  EXPECT_EQ(to_string(rp.result()), final_path_of(wpath(L"eleven.char")));
}

TEST_F(Links, DirectoryLinkWithAnAbsoluteTarget)
{
  ASSERT_TRUE(CreateDirectoryW(wpath(L"target").c_str(), nullptr));
  std::string why;
  if (!make_link(true, path("target"), path("dlink"), &why)) GTEST_SKIP() << why;
  // GetFileAttributesW describes the link itself, so this bit shows that a directory link was
  // made, not a file link.
  EXPECT_TRUE(GetFileAttributesW(wpath(L"dlink").c_str()) & FILE_ATTRIBUTE_DIRECTORY);
  Root l(build(s(path("dlink"))));
  VornResult rl = call([&] { return vorn_unix_readlink(l); });
  ASSERT_OK(rl);
  /* The substitute name as stored: the absolute target with its prefix. */
  EXPECT_EQ(to_string(rl.result()), "\\??\\" + path("target"));
  VornResult st = call([&] { return vorn_unix_stat(l); });
  ASSERT_OK(st);
  EXPECT_EQ(st_int(st.result(), VORN_ST_KIND), K_DIR);
  VornResult ls = call([&] { return vorn_unix_lstat(l); });
  ASSERT_OK(ls);
  EXPECT_EQ(st_int(ls.result(), VORN_ST_KIND), K_LNK);
}

// A junction is a reparse point as well, but lstat must call it a directory and readlink must
// refuse it with EINVAL.
TEST_F(Links, JunctionIsFollowedAndIsNotALink)
{
  ASSERT_TRUE(CreateDirectoryW(wpath(L"jtarget").c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryW(wpath(L"junction").c_str(), nullptr));
  /* A mount-point reparse buffer: substitute "\??\<target>", empty print. */
  std::wstring sub = L"\\??\\" + wpath(L"jtarget");
  // Zero filling supplies the reserved field at byte 6 and the terminators of both names, so none
  // of them is written below.
  std::vector<char> buf(VORN_REPARSE_BUFFER_SIZE, 0);
  USHORT sub_bytes = (USHORT)(sub.size() * 2);
  ULONG *tag = (ULONG *)buf.data();
  USHORT *f = (USHORT *)(buf.data() + 4);
  tag[0] = 0xA0000003;                          /* IO_REPARSE_TAG_MOUNT_POINT */
  // Counts the bytes after the 8-byte header: four USHORT fields (8), the name, and two
  // terminators of 2 bytes. A name of 20 characters has 40 bytes and gives 8 + 40 + 2 + 2 = 52, so
  // DeviceIoControl is passed 8 + 52 = 60.
  f[0] = (USHORT)(8 + sub_bytes + 2 + 2);       /* data length */
  USHORT *mp = (USHORT *)(buf.data() + 8);
  mp[0] = 0;                                    /* substitute offset */
  mp[1] = sub_bytes;                            /* substitute length */
  // The print name starts behind the substitute name and its 2-byte terminator. Offsets count from
  // the start of the name area, at byte 16 of the buffer.
  mp[2] = (USHORT)(sub_bytes + 2);              /* print offset */
  mp[3] = 0;                                    /* print length */
  memcpy(buf.data() + 16, sub.c_str(), sub_bytes);
  bool made = false;
  {
    // FILE_FLAG_OPEN_REPARSE_POINT addresses the directory entry itself. The handle shares
    // nothing, so the block has to close it before the junction is opened again.
    RawHandle h(CreateFileW(wpath(L"junction").c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    DWORD ret = 0;
    made = h.valid() && DeviceIoControl(h.get(), 0x000900A4 /* FSCTL_SET_REPARSE_POINT */, buf.data(),
                                        8 + f[0], nullptr, 0, &ret, nullptr);
  }
  if (!made || !is_reparse_point(wpath(L"junction")))
    GTEST_SKIP() << "directory junctions cannot be made here (reparse points are unsupported on Wine)";
  write_file("jtarget\\inside", "abc");
  Root j(build(s(path("junction"))));
  VornResult ls = call([&] { return vorn_unix_lstat(j); });
  ASSERT_OK(ls);
  EXPECT_EQ(st_int(ls.result(), VORN_ST_KIND), K_DIR);
  EXPECT_UNIX_ERROR(call([&] { return vorn_unix_readlink(j); }), uerr(UE_EINVAL), "readlink",
                    path("junction"));
}

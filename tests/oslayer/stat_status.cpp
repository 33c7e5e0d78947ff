/* File status: stat, lstat, fstat and their 64-bit forms against the real
 * file system in the fixture's temporary directory. */
#include "stat_fsutil.h"

#include <math.h>

using namespace vt;
using namespace fsu;

namespace {

// Creates files, directories, pipes, sockets and devices, asks the status primitives about them
// and compares the records with what Win32 itself reports. The path tests mostly loop over one
// table of primitives; raw_info supplies the reference data, expected_time turns its time stamps
// into seconds, and expect_record_matches compares the fields. Descriptor tests wrap an open
// handle first and then call the fstat forms. Where the system cannot hold the state a test needs,
// such as a read-only attribute or an exact time stamp, the state is read back first and the test
// skips.
class Stat : public VornTest {};

// The order matters: these numbers are compared directly with the kind field of a record, so
// moving an entry would break the checks.
enum kind_constr { K_REG, K_DIR, K_CHR, K_BLK, K_LNK, K_FIFO, K_SOCK };

typedef value (*stat_prim)(value);

// The op member is the name an error must carry. It differs from what for the 64-bit forms, which
// report plain "stat" or "lstat". The is64 flag tells the checks to read the size as a boxed
// 64-bit integer instead of a host integer.
struct StatPrim {
  const char *what;
  stat_prim fn;
  const char *op;
  bool is64;
};
// The tests that loop over this table use no symbolic links, so the lstat forms must give the same
// answers as the stat forms.
const StatPrim path_prims[] = {
  {"stat", vorn_unix_stat, "stat", false},
  {"stat_64", vorn_unix_stat_64, "stat", true},
  {"lstat", vorn_unix_lstat, "lstat", false},
  {"lstat_64", vorn_unix_lstat_64, "lstat", true},
};

BY_HANDLE_FILE_INFORMATION raw_info(const std::wstring &p)
{
  BY_HANDLE_FILE_INFORMATION info;
  // If the open fails, the expectation below records it and the caller still gets defined,
  // all-zero data.
  memset(&info, 0, sizeof info);
  // FILE_FLAG_BACKUP_SEMANTICS is what allows CreateFileW to open a directory, which this helper
  // must do as well as files.
  HANDLE h = CreateFileW(p.c_str(), FILE_READ_ATTRIBUTES, 7, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  EXPECT_NE(h, INVALID_HANDLE_VALUE);
  if (h != INVALID_HANDLE_VALUE) {
    EXPECT_TRUE(GetFileInformationByHandle(h, &info));
    CloseHandle(h);
  }
  return info;
}

/* The seconds the record should show for a FILETIME count (0 = unset),
 * computed in double arithmetic (the tree is built for SSE2). */
double expected_time(const FILETIME &ft, const FILETIME &fallback)
{
  int64_t c = filetime_count(ft);
  if (c == 0) c = filetime_count(fallback);
  if (c == 0) return 0.0;
  int64_t t = c - 116444736000000000LL;
  int64_t sec = t / 10000000, frac = t % 10000000;
  if (frac < 0) { frac += 10000000; sec--; }
  double n = (double)frac / 1e7;
  double r = (double)sec + n;
  if (r == (double)sec + 1.0) r = nextafter(r, (double)sec);
  return r;
}

/* Every field against the raw query of the same file. */
void expect_record_matches(value st, const BY_HANDLE_FILE_INFORMATION &info, int kind, int perm,
                           int64_t size, bool is64)
{
  // The serial number has 32 bits, more than a host integer holds. Passing it through the same
  // conversion drops the same high bits on both sides.
  EXPECT_EQ(st_int(st, VORN_ST_DEV), vorn_int_val(vorn_val_int(info.dwVolumeSerialNumber)));
  int64_t index = ((int64_t)info.nFileIndexHigh << 32) | info.nFileIndexLow;
  // Only the low 30 bits of the 64-bit index are kept, so the number is never negative and fits a
  // host integer.
  EXPECT_EQ(st_int(st, VORN_ST_INO), (intnat)(index & 0x3FFFFFFF));
  EXPECT_EQ(st_int(st, VORN_ST_KIND), kind);
  EXPECT_EQ(st_int(st, VORN_ST_PERM), perm) << std::oct << "perm 0" << st_int(st, VORN_ST_PERM);
  // The count goes through a signed 16-bit type, so 40000 links would be expected as -25536.
  EXPECT_EQ(st_int(st, VORN_ST_NLINK), (intnat)(short)info.nNumberOfLinks);
  EXPECT_EQ(st_int(st, VORN_ST_UID), 0);
  EXPECT_EQ(st_int(st, VORN_ST_GID), 0);
  EXPECT_EQ(st_int(st, VORN_ST_RDEV), st_int(st, VORN_ST_DEV));
  if (is64)
    EXPECT_EQ(vorn_int64_val(vorn_field(st, VORN_ST_SIZE)), size);
  else
    EXPECT_EQ(st_int(st, VORN_ST_SIZE), size);
  // Times are compared for exact equality, with no tolerance; expected_time must therefore round
  // just as the primitive does.
  EXPECT_EQ(st_time(st, VORN_ST_MTIME), expected_time(info.ftLastWriteTime, info.ftLastWriteTime));
  EXPECT_EQ(st_time(st, VORN_ST_ATIME), expected_time(info.ftLastAccessTime, info.ftLastWriteTime));
  EXPECT_EQ(st_time(st, VORN_ST_CTIME), expected_time(info.ftCreationTime, info.ftLastWriteTime));
}

}  // namespace

TEST_F(Stat, RegularFileEveryVariant)
{
  write_file("data.bin", std::string(1234, 'x'));
  // Queried once before the loop, so the four calls must also leave the file's times as they were.
  BY_HANDLE_FILE_INFORMATION info = raw_info(wpath(L"data.bin"));
  Root p(build(s(path("data.bin"))));
  for (const StatPrim &sp : path_prims) {
    SCOPED_TRACE(sp.what);
    VornResult r = call([&] { return sp.fn(p); });
    ASSERT_OK(r);
    // Checked before the fields are read, because the field accesses that follow rely on a record
    // of this size.
    ASSERT_EQ(vorn_wosize_val(r.result()), 12u);
    expect_record_matches(r.result(), info, K_REG, 0666, 1234, sp.is64);
  }
}

TEST_F(Stat, DirectoryHasNoSizeAndFullPermissions)
{
  std::wstring d = wpath(L"sub.dir");
  ASSERT_TRUE(CreateDirectoryW(d.c_str(), nullptr));
  BY_HANDLE_FILE_INFORMATION info = raw_info(d);
  Root p(build(s(path("sub.dir"))));
  for (const StatPrim &sp : path_prims) {
    SCOPED_TRACE(sp.what);
    VornResult r = call([&] { return sp.fn(p); });
    ASSERT_OK(r);
    // Mode 0777 comes from being a directory, not from the name, whose ".dir" ending is no
    // executable extension. The size must be 0.
    expect_record_matches(r.result(), info, K_DIR, 0777, 0, sp.is64);
  }
}

TEST_F(Stat, ReadOnlyDirectory)
{
  std::wstring d = wpath(L"ro");
  ASSERT_TRUE(CreateDirectoryW(d.c_str(), nullptr));
  SetFileAttributesW(d.c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY);
  // Read back because setting the attribute may have no effect, and the 0555 check would then fail
  // for a reason outside stat.
  DWORD a = GetFileAttributesW(d.c_str());
  if (!(a & FILE_ATTRIBUTE_READONLY))
    GTEST_SKIP() << "the read-only attribute of a directory does not stick on this platform "
                    "(Wine shows it never)";
  Root p(build(s(path("ro"))));
  VornResult r = call([&] { return vorn_unix_stat(p); });
  ASSERT_OK(r);
  // This is the directory mode 0777 with the three write bits taken away.
  EXPECT_EQ(st_int(r.result(), VORN_ST_PERM), 0555);
  // Windows refuses to remove a read-only directory, so the attribute is cleared before the test
  // ends.
  SetFileAttributesW(d.c_str(), FILE_ATTRIBUTE_NORMAL);
}

TEST_F(Stat, PermissionsFromAttributeAndExtension)
{
  struct Case {
    const char *name;
    bool read_only;
    int perm;
  };
  // Letter case is ignored, the last extension alone counts ("archive.exe.txt" is not executable),
  // and "exe" without a dot is just a name. Read-only removes the write bits: 0777 becomes 0555
  // and 0666 becomes 0444.
  const Case cases[] = {
    {"run.EXE", false, 0777}, {"run.cmd", false, 0777}, {"x.Bat", false, 0777},
    {"y.com", false, 0777},   {"archive.exe.txt", false, 0666}, {"plain", false, 0666},
    {"exe", false, 0666},     {"tool.exe", true, 0555},  {"notes.txt", true, 0444},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    write_file(c.name, "abc");
    std::wstring w = wpath(widen(c.name));
    if (c.read_only) {
      ASSERT_TRUE(SetFileAttributesW(w.c_str(), FILE_ATTRIBUTE_READONLY));
      // A skip leaves the whole test, not just this case. The read-only cases stand last in the
      // table, so the seven others have been checked by then.
      if (!(GetFileAttributesW(w.c_str()) & FILE_ATTRIBUTE_READONLY))
        GTEST_SKIP() << "the read-only attribute does not stick on this platform";
    }
    Root p(build(s(path(c.name))));
    VornResult r = call([&] { return vorn_unix_stat(p); });
    ASSERT_OK(r);
    EXPECT_EQ(st_int(r.result(), VORN_ST_PERM), c.perm)
        << std::oct << "got 0" << st_int(r.result(), VORN_ST_PERM);
    EXPECT_EQ(st_int(r.result(), VORN_ST_KIND), K_REG);
    // A read-only file cannot be deleted, so the attribute is reset after each case.
    SetFileAttributesW(w.c_str(), FILE_ATTRIBUTE_NORMAL);
  }
}

TEST_F(Stat, FailuresAreEnoentWithTheName)
{
  write_file("file", "x");
  // These causes give different Win32 errors, yet all must surface as ENOENT. The last string
  // needs its length of 8 to keep the bytes after the NUL.
  const std::string cases[] = {
    path("missing"),                 /* no such file */
    path("nodir\\file"),             /* no such directory */
    path("file\\below"),             /* a file used as a directory */
    path("bad<name>"),               /* a name the system refuses */
    std::string("with\0nul", 8),     /* a NUL byte: refused before any call */
  };
  for (const std::string &c : cases) {
    Root p(build(s(c)));
    for (const StatPrim &sp : path_prims) {
      SCOPED_TRACE(std::string(sp.what) + " " + c);
      VornResult r = call([&] { return sp.fn(p); });
      // The argument must be the name as it was passed in, including what follows a NUL byte.
      EXPECT_UNIX_ERROR(r, uerr(UE_ENOENT), sp.op, c);
    }
  }
}

TEST_F(Stat, SizeLimitOfThe32BitForms)
{
  struct Case {
    const wchar_t *name;
    int64_t size;
  };
  const Case cases[] = {
    {L"fits", 1073741823LL},         /* the largest host integer */
    {L"just_over", 1073741824LL},
    {L"three_gib", 3221225472LL},
  };
  for (const Case &c : cases) {
    // The length is set without writing the data, which keeps a 3 GiB case quick.
    ASSERT_TRUE(make_long_file(wpath(c.name), c.size));
    std::string p8 = narrow(wpath(c.name));
    SCOPED_TRACE(p8);
    Root p(build(s(p8)));
    bool fits = c.size <= 1073741823LL;
    for (const StatPrim &sp : path_prims) {
      SCOPED_TRACE(sp.what);
      VornResult r = call([&] { return sp.fn(p); });
      // The 64-bit forms must succeed at each size. The others must raise once the size passes
      // 1073741823, so a cut-off size never reaches the caller.
      if (sp.is64 || fits) {
        ASSERT_OK(r);
        if (sp.is64)
          EXPECT_EQ(vorn_int64_val(vorn_field(r.result(), VORN_ST_SIZE)), c.size);
        else
          EXPECT_EQ(st_int(r.result(), VORN_ST_SIZE), c.size);
      } else {
        EXPECT_UNIX_ERROR(r, uerr(UE_EOVERFLOW), sp.op, p8);
      }
    }
    /* The same limit for descriptors, with an empty argument. */
    RawHandle h(open_file(wpath(c.name), OPEN_EXISTING, GENERIC_READ));
    ASSERT_TRUE(h.valid());
    Root fd(descr(h.get()));
    VornResult r32 = call([&] { return vorn_unix_fstat(fd); });
    if (fits)
      EXPECT_OK(r32);
    else
      EXPECT_UNIX_ERROR(r32, uerr(UE_EOVERFLOW), "fstat", std::string());
    VornResult r64 = call([&] { return vorn_unix_fstat_64(fd); });
    ASSERT_OK(r64);
    EXPECT_EQ(vorn_int64_val(vorn_field(r64.result(), VORN_ST_SIZE)), c.size);
  }
}

TEST_F(Stat, LinkCountsAndIndexFromHardLinks)
{
  write_file("orig", "contents");
  // CreateHardLinkW takes the new name first and the existing file second.
  ASSERT_TRUE(CreateHardLinkW(wpath(L"second").c_str(), wpath(L"orig").c_str(), nullptr));
  ASSERT_TRUE(CreateHardLinkW(wpath(L"third").c_str(), wpath(L"orig").c_str(), nullptr));
  Root a(build(s(path("orig"))));
  Root b(build(s(path("third"))));
  VornResult ra = call([&] { return vorn_unix_stat(a); });
  VornResult rb = call([&] { return vorn_unix_lstat(b); });
  ASSERT_OK(ra);
  ASSERT_OK(rb);
  EXPECT_EQ(st_int(ra.result(), VORN_ST_NLINK), 3);
  EXPECT_EQ(st_int(rb.result(), VORN_ST_NLINK), 3);
  // Two names of one file must agree on index and device, even when one is asked through stat and
  // the other through lstat.
  EXPECT_EQ(st_int(ra.result(), VORN_ST_INO), st_int(rb.result(), VORN_ST_INO));
  EXPECT_EQ(st_int(ra.result(), VORN_ST_DEV), st_int(rb.result(), VORN_ST_DEV));
  // Deleting one name leaves the file alive under the other two, so a fresh record must show a
  // count of 2.
  ASSERT_TRUE(DeleteFileW(wpath(L"second").c_str()));
  VornResult rc = call([&] { return vorn_unix_stat(a); });
  ASSERT_OK(rc);
  EXPECT_EQ(st_int(rc.result(), VORN_ST_NLINK), 2);
}

TEST_F(Stat, TimesAreSecondsWithTheRoundingGuard)
{
  write_file("t", "x");
  std::wstring w = wpath(L"t");
  /* 1700000000.9999999 s after the epoch: the sum of the parts rounds up
   * to the next second, and must be stepped back below it. */
  const int64_t units = 17000000009999999LL;
  const int64_t count = units + 116444736000000000LL;
  const int64_t access_count = 116444736000000000LL + 15000000LL;  /* 1.5 s */
  // The low half comes first in a FILETIME: the first cast keeps the low 32 bits and the shift
  // brings down the high 32.
  FILETIME mt = {(DWORD)count, (DWORD)(count >> 32)};
  FILETIME at = {(DWORD)access_count, (DWORD)(access_count >> 32)};
  {
    RawHandle h(CreateFileW(w.c_str(), FILE_WRITE_ATTRIBUTES, 7, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(h.valid());
    // The creation time is passed as null and stays as it was, so its check below uses
    // expected_time instead of a fixed number.
    ASSERT_TRUE(SetFileTime(h.get(), nullptr, &at, &mt));
  }
  BY_HANDLE_FILE_INFORMATION info = raw_info(w);
  if (filetime_count(info.ftLastWriteTime) != count)
    GTEST_SKIP() << "the file system does not keep 100 ns time stamps (read back "
                 << filetime_count(info.ftLastWriteTime) << ")";
  Root p(build(s(path("t"))));
  VornResult r = call([&] { return vorn_unix_stat(p); });
  ASSERT_OK(r);
  double m = st_time(r.result(), VORN_ST_MTIME);
  EXPECT_EQ(m, nextafter(1700000001.0, 0.0));
  EXPECT_LT(m, 1700000001.0);
  // This is what the step back protects: a caller that floors the time gets 1700000000, the second
  // the file was really written in, and not the one after.
  EXPECT_EQ(floor(m), 1700000000.0);
  EXPECT_EQ(st_time(r.result(), VORN_ST_ATIME), 1.5);
  EXPECT_EQ(st_time(r.result(), VORN_ST_CTIME), expected_time(info.ftCreationTime, info.ftLastWriteTime));
}

TEST_F(Stat, TimesAreRoundedOnceToDoublePrecision)
{
  /* Time stamps whose fraction, or its sum with the seconds, would round
   * differently if computed in wider precision first.  The expected doubles
   * were computed with plain IEEE double arithmetic (sec + frac / 1e7). */
  struct Case {
    int64_t units;        /* 100 ns units since 1970 */
    double seconds;
  };
  // The first case lies 1163.49993 steps of 2^-22 s past the second. Rounded once, it gives 1163,
  // the 0x48b that ends the constant. Rounded to 64-bit extended precision first, it would become
  // 1163.5 and then go to the even 1164. Hex constants fix the expected bits exactly.
  const Case cases[] = {
    {17000000000002774LL, 0x1.954fc4000048bp+30},
    {17000000000005337LL, 0x1.954fc400008bfp+30},
    {17000000000010885LL, 0x1.954fc400011d5p+30},
    {17000000009999999LL, 0x1.954fc403fffffp+30},  /* stepped back below the next second */
  };
  write_file("t", "x");
  std::wstring w = wpath(L"t");
  Root p(build(s(path("t"))));
  for (const Case &c : cases) {
    SCOPED_TRACE(c.units);
    const int64_t count = c.units + 116444736000000000LL;
    FILETIME ft = {(DWORD)count, (DWORD)(count >> 32)};
    {
      RawHandle h(CreateFileW(w.c_str(), FILE_WRITE_ATTRIBUTES, 7, nullptr, OPEN_EXISTING, 0, nullptr));
      ASSERT_TRUE(h.valid());
      // Both times get the same stamp, so one case checks the conversion of two fields.
      ASSERT_TRUE(SetFileTime(h.get(), nullptr, &ft, &ft));
    }
    BY_HANDLE_FILE_INFORMATION info = raw_info(w);
    if (filetime_count(info.ftLastWriteTime) != count || filetime_count(info.ftLastAccessTime) != count)
      GTEST_SKIP() << "the file system does not keep 100 ns time stamps";
    VornResult r = call([&] { return vorn_unix_stat_64(p); });
    ASSERT_OK(r);
    EXPECT_EQ(st_time(r.result(), VORN_ST_MTIME), c.seconds);
    EXPECT_EQ(st_time(r.result(), VORN_ST_ATIME), c.seconds);
  }
}

TEST_F(Stat, FstatOfADiskFileHasNoExecuteBitFromTheName)
{
  write_file("tool.exe", std::string(77, 'z'));
  RawHandle h(open_file(wpath(L"tool.exe")));
  ASSERT_TRUE(h.valid());
  Root fd(descr(h.get()));
  VornResult r = call([&] { return vorn_unix_fstat(fd); });
  ASSERT_OK(r);
  /* Opening may touch the access time: compare with the same handle. */
  BY_HANDLE_FILE_INFORMATION info;
  ASSERT_TRUE(GetFileInformationByHandle(h.get(), &info));
  // A handle brings no name with it, so "tool.exe" is expected with 0666 here, against 0777
  // through its path below.
  expect_record_matches(r.result(), info, K_REG, 0666, 77, false);
  VornResult r64 = call([&] { return vorn_unix_fstat_64(fd); });
  ASSERT_OK(r64);
  expect_record_matches(r64.result(), info, K_REG, 0666, 77, true);
  /* The path form does see the extension. */
  Root p(build(s(path("tool.exe"))));
  VornResult rp = call([&] { return vorn_unix_stat(p); });
  ASSERT_OK(rp);
  EXPECT_EQ(st_int(rp.result(), VORN_ST_PERM), 0777);
}

/* Type-only records: no permissions, one link, no times. */
static void expect_type_only(value st, int kind, int64_t size)
{
  // The size is read as a host integer further down, so records from the 64-bit form must not be
  // passed in.
  EXPECT_EQ(st_int(st, VORN_ST_KIND), kind);
  EXPECT_EQ(st_int(st, VORN_ST_PERM), 0);
  EXPECT_EQ(st_int(st, VORN_ST_NLINK), 1);
  EXPECT_EQ(st_int(st, VORN_ST_INO), 0);
  EXPECT_EQ(st_int(st, VORN_ST_DEV), 0);
  EXPECT_EQ(st_int(st, VORN_ST_SIZE), size);
  EXPECT_EQ(st_time(st, VORN_ST_ATIME), 0.0);
  EXPECT_EQ(st_time(st, VORN_ST_MTIME), 0.0);
  EXPECT_EQ(st_time(st, VORN_ST_CTIME), 0.0);
}

TEST_F(Stat, FstatOfAPipeShowsTheUnreadBytes)
{
  HANDLE rd, wr;
  ASSERT_TRUE(CreatePipe(&rd, &wr, nullptr, 4096));
  RawHandle r_end(rd), w_end(wr);
  DWORD n = 0;
  // The 5 bytes fit the pipe's buffer, so the write returns without a reader, and they are still
  // unread when fstat looks.
  ASSERT_TRUE(WriteFile(wr, "hello", 5, &n, nullptr));
  Root fd(descr(rd));
  VornResult r = call([&] { return vorn_unix_fstat(fd); });
  ASSERT_OK(r);
  expect_type_only(r.result(), K_FIFO, 5);
  Root wfd(descr(wr));
  VornResult r64 = call([&] { return vorn_unix_fstat_64(wfd); });
  ASSERT_OK(r64);
  // For the write end just the kind is checked, not the number of waiting bytes.
  EXPECT_EQ(st_int(r64.result(), VORN_ST_KIND), K_FIFO);
}

TEST_F(Stat, FstatOfACharacterDevice)
{
  /* The console when there is one (under a terminal), else the null
   * device, which is a character device too. */
  RawHandle h(CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, 3, nullptr, OPEN_EXISTING, 0, nullptr));
  if (!h.valid())
    h.reset(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, 3, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(h.valid());
  // FILE_TYPE_REMOTE is a flag that may be added to the type, so it is masked off before
  // comparing.
  if ((GetFileType(h.get()) & ~FILE_TYPE_REMOTE) != FILE_TYPE_CHAR)
    GTEST_SKIP() << "neither the console nor the null device is a character device here";
  Root fd(descr(h.get()));
  VornResult r = call([&] { return vorn_unix_fstat(fd); });
  ASSERT_OK(r);
  expect_type_only(r.result(), K_CHR, 0);
}

TEST_F(Stat, FstatOfASocket)
{
  WSADATA wsa;
  // Winsock must be started before a socket can be made, and each way out from here on, once the
  // socket exists, needs a matching cleanup.
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &wsa), 0);
  SOCKET so = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
  ASSERT_NE(so, INVALID_SOCKET);
  DWORD t = GetFileType((HANDLE)so) & ~FILE_TYPE_REMOTE;
  if (t != FILE_TYPE_PIPE) {
    // GTEST_SKIP returns from the test at once, so the socket and Winsock are released before it.
    closesocket(so);
    WSACleanup();
    GTEST_SKIP() << "GetFileType of a socket gives " << t << " here, not FILE_TYPE_PIPE";
  }
  // GetFileType reports a pipe for sockets and for real pipes alike, so the descriptor is made
  // with the socket allocator and not with descr, and K_SOCK is expected.
  Root fd(call([&] { return vorn_win32_alloc_socket(so); }).result());
  VornResult r = call([&] { return vorn_unix_fstat(fd); });
  // Released before the assertion, which would return early on failure and leave the socket open.
  closesocket(so);
  WSACleanup();
  ASSERT_OK(r);
  expect_type_only(r.result(), K_SOCK, 0);
}

TEST_F(Stat, FstatOfAnInvalidHandleIsEbadf)
{
  Root fd(descr(INVALID_HANDLE_VALUE));
  Root bogus(descr((HANDLE)(uintptr_t)0x7FFF0004));
  // The loop holds the address of each rooted slot, not a copy of its value. The slot is read anew
  // at each call, so it stays right even if the value has moved in between.
  for (value *v : {fd.slot(), bogus.slot()}) {
    VornResult r = call([&] { return vorn_unix_fstat(*v); });
    EXPECT_UNIX_ERROR(r, uerr(UE_EBADF), "fstat", std::string());
    VornResult r64 = call([&] { return vorn_unix_fstat_64(*v); });
    EXPECT_UNIX_ERROR(r64, uerr(UE_EBADF), "fstat", std::string());
  }
}

TEST_F(Stat, TimesBefore1970KeepTheirFraction)
{
  /* Set through utimes, read back through stat: the whole seconds are
   * floored, so the fraction stays non-negative and the sum is exact. */
  write_file("old", "x");
  Root p(build(s(path("old"))));
  // Both numbers are exact in binary, so equality can be tested. Flooring splits them into -2 +
  // 0.5 and -101 + 0.75.
  Root at(build(flt(-1.5))), mt(build(flt(-100.25)));
  ASSERT_OK(call([&] { return vorn_unix_utimes(p, at, mt); }));
  BY_HANDLE_FILE_INFORMATION info = raw_info(wpath(L"old"));
  // The expected counts are the seconds times 10000000 before the epoch: 100.25 s is 1002500000
  // units and 1.5 s is 15000000.
  if (filetime_count(info.ftLastWriteTime) != 116444736000000000LL - 1002500000LL
      || filetime_count(info.ftLastAccessTime) != 116444736000000000LL - 15000000LL)
    GTEST_SKIP() << "the file system does not keep time stamps before 1970 exactly";
  VornResult r = call([&] { return vorn_unix_stat_64(p); });
  ASSERT_OK(r);
  EXPECT_EQ(st_time(r.result(), VORN_ST_ATIME), -1.5);
  EXPECT_EQ(st_time(r.result(), VORN_ST_MTIME), -100.25);

  /* 100 ns before -1700000000 s: the sum rounds up to -1700000000.0, the
   * next second, and is stepped back below it, as after 1970. */
  const int64_t count = 116444736000000000LL - 17000000000000001LL;
  FILETIME ft = {(DWORD)count, (DWORD)((uint64_t)count >> 32)};
  {
    RawHandle h(CreateFileW(wpath(L"old").c_str(), FILE_WRITE_ATTRIBUTES, 7, nullptr, OPEN_EXISTING, 0,
                            nullptr));
    ASSERT_TRUE(h.valid());
    ASSERT_TRUE(SetFileTime(h.get(), nullptr, nullptr, &ft));
  }
  if (filetime_count(raw_info(wpath(L"old")).ftLastWriteTime) != count)
    GTEST_SKIP() << "the file system does not keep a time stamp of 1916 exactly";
  VornResult r2 = call([&] { return vorn_unix_stat(p); });
  ASSERT_OK(r2);
  double m = st_time(r2.result(), VORN_ST_MTIME);
  // The count splits into -1700000001 s and a fraction of 0.9999999. The sum rounds to
  // -1700000000.0 and is moved one double toward the lower second, so its floor is still
  // -1700000001.
  EXPECT_EQ(m, nextafter(-1700000000.0, -1700000001.0));
  EXPECT_EQ(floor(m), -1700000001.0);
}

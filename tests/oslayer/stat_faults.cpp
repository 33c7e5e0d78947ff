/* Failure paths shared by the file primitives: out of stat memory at each
 * allocation, and a descriptor that may not read its attributes. */
#include "stat_fsutil.h"

using namespace vt;
using namespace fsu;

namespace {

class FileFaults : public VornTest {};

}  // namespace

TEST_F(FileFaults, OutOfStatMemoryRaisesAndLeavesNothing)
{
  write_file("f", "contents");
  ASSERT_TRUE(CreateDirectoryW(wpath(L"d").c_str(), nullptr));
  Root p(build(s(path("f"))));
  Root d(build(s(path("d"))));
  Root pat(build(s(path("d\\*"))));
  Root t(build(flt(5.0)));
  Root len(build(i64(3)));
  struct Case {
    const char *what;
    uintnat nth;                 /* which stat allocation fails */
    std::function<value()> fn;
  };
  const Case cases[] = {
    {"stat", 1, [&] { return vorn_unix_stat(p); }},
    {"lstat_64", 1, [&] { return vorn_unix_lstat_64(p); }},
    {"truncate", 1, [&] { return vorn_unix_truncate(p, vorn_val_int(2)); }},
    {"truncate_64", 1, [&] { return vorn_unix_truncate_64(p, len); }},
    {"utimes", 1, [&] { return vorn_unix_utimes(p, t, t); }},
    {"readlink", 1, [&] { return vorn_unix_readlink(p); }},
    {"realpath copy", 1, [&] { return vorn_unix_realpath(d); }},
    {"realpath buffer", 2, [&] { return vorn_unix_realpath(d); }},
    {"symlink source", 1, [&] { return vorn_unix_symlink(VORN_FALSE, p, d); }},
    {"symlink dest", 2, [&] { return vorn_unix_symlink(VORN_FALSE, p, d); }},
    {"findfirst", 1, [&] { return vorn_unix_findfirst(pat); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    vorn_stat_fail_nth(c.nth);
    VornResult r = call(c.fn);
    vorn_stat_fail_nth(0);
    EXPECT_RAISED(r, "Out_of_memory");
  }
  /* Nothing was changed by the failed calls. */
  EXPECT_EQ(read_file(path("f")), "contents");
  /* And the file and directory can still be removed: no handle was left
   * open on them. */
  EXPECT_TRUE(DeleteFileW(wpath(L"f").c_str()));
  EXPECT_TRUE(RemoveDirectoryW(wpath(L"d").c_str()));
}

TEST_F(FileFaults, FstatOfAHandleWithoutAttributeAccess)
{
  write_file("f", "0123");
  /* Opened with no access at all: the information query may be refused;
   * fstat reports exactly what the raw query gives. */
  RawHandle h(CreateFileW(wpath(L"f").c_str(), 0, 7, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(h.valid());
  BY_HANDLE_FILE_INFORMATION info;
  BOOL raw_ok = GetFileInformationByHandle(h.get(), &info);
  DWORD raw_err = raw_ok ? 0 : GetLastError();
  Root fd(descr(h.get()));
  VornResult r = call([&] { return vorn_unix_fstat(fd); });
  if (raw_ok) {
    ASSERT_OK(r);
    EXPECT_EQ(st_int(r.result(), VORN_ST_SIZE), 4);
  } else {
    EXPECT_UNIX_ERROR(r, mapped(raw_err), "fstat", std::string());
  }
}

/* Opening files: the flag tables, creation dispositions, permissions,
 * inheritance, appends and sharing. */
#include "core_util.h"

#include <vector>

using namespace osa;

namespace {

// Opens files through the primitive with different flag lists, permissions and defaults, then
// checks the descriptor, the raised error and what is left on disk. open_p turns C++ arguments
// into runtime values and makes the call; the tests close the result before they read contents or
// attributes where an open handle could matter. Expected errors are Win32 codes passed through
// mapped, some named in the tables and some taken from a raw call on the same kind of file. Where
// the platform may behave differently, a raw attempt comes first and the test is skipped if its
// premise does not hold.
class IoOpen : public VornTest {
 protected:
  /* open(path, flags, perm) through the primitive. */
  VornResult open_p(const std::string &p, std::vector<int> flags, int perm = 0644)
  {
    std::vector<V> fl;
    for (int f : flags) fl.push_back(i(f));
    // Path and flag list are both rooted before the call, as building the second could otherwise
    // disturb the first.
    Root vp(build(s(p))), vf(build(list(fl)));
    return call([&] { return vorn_unix_open(vp, vf, vorn_val_int(perm)); });
  }
  void close_p(value d)
  {
    Root r(d);
    EXPECT_OK(call([&] { return vorn_unix_close(r); }));
  }
  // True for a directory as well as a file; any failure to read the attributes counts as missing.
  bool exists(const std::wstring &p) { return GetFileAttributesW(p.c_str()) != INVALID_FILE_ATTRIBUTES; }
};

TEST_F(IoOpen, DescriptorIsAFreshHandle)
{
  std::string p = write_file("f.txt", "abc");
  VornResult r = open_p(p, {O_RDONLY_});
  ASSERT_OK(r);
  EXPECT_EQ(descr_kind(r.result()), KIND_HANDLE);
  EXPECT_EQ(descr_crt(r.result()), -1);
  EXPECT_EQ(descr_flags(r.result()), 1u);
  // Asking the system for the type shows that the record holds a live handle on a disk file and
  // not just a number.
  EXPECT_EQ(GetFileType(descr_handle(r.result())), (DWORD)FILE_TYPE_DISK);
  close_p(r.result());
}

TEST_F(IoOpen, CreationDispositions)
{
  struct Case {
    const char *what;
    std::vector<int> flags;
    bool exists_before;
    DWORD raw_error;          /* 0: success expected */
    bool exists_after;
    // Null where no file may exist afterwards, which skips the contents check.
    const char *contents_after;
  } cases[] = {
    {"create+exclusive on existing", {O_WRONLY_, O_CREAT_, O_EXCL_}, true, ERROR_FILE_EXISTS, true, "old"},
    {"create+exclusive on missing", {O_WRONLY_, O_CREAT_, O_EXCL_}, false, 0, true, ""},
    {"create+truncate on existing", {O_WRONLY_, O_CREAT_, O_TRUNC_}, true, 0, true, ""},
    {"create+truncate on missing", {O_WRONLY_, O_CREAT_, O_TRUNC_}, false, 0, true, ""},
    {"truncate on existing", {O_WRONLY_, O_TRUNC_}, true, 0, true, ""},
    {"truncate on missing", {O_WRONLY_, O_TRUNC_}, false, ERROR_FILE_NOT_FOUND, false, nullptr},
    {"create on existing", {O_RDWR_, O_CREAT_}, true, 0, true, "old"},
    {"create on missing", {O_RDWR_, O_CREAT_}, false, 0, true, ""},
    {"plain on existing", {O_RDONLY_}, true, 0, true, "old"},
    {"plain on missing", {O_RDONLY_}, false, ERROR_FILE_NOT_FOUND, false, nullptr},
    {"flags without effect", {O_RDONLY_, O_NONBLOCK_, O_NOCTTY_, O_DSYNC_, O_SYNC_, O_RSYNC_}, true, 0,
     true, "old"},
  };
  int k = 0;
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::string name = "d" + std::to_string(k++);
    std::string p = path(name);
    // Files that exist beforehand hold "old", so afterwards "old" means untouched and "" means
    // truncated or newly made.
    if (c.exists_before) write_file(name, "old");
    VornResult r = open_p(p, c.flags);
    if (c.raw_error == 0) {
      ASSERT_OK(r);
      close_p(r.result());
    } else {
      // The error must carry the path as it was passed in, not just the right code.
      EXPECT_UNIX_ERROR(r, mapped(c.raw_error), "open", p);
    }
    EXPECT_EQ(exists(widen(p)), c.exists_after);
    if (c.contents_after) {
      EXPECT_EQ(file_contents(widen(p)), c.contents_after);
    }
  }
}

TEST_F(IoOpen, PermissionGivesReadOnlyOnlyWhenCreating)
{
  // Only the owner's write bit, 0200, decides. 0444 lacks it and gives a read-only file, while
  // 0644 and 0200 have it. 0577 grants writing to group and others but not to the owner, so it is
  // read-only too. The last case opens an existing file without creating it, and there 0444
  // changes nothing.
  struct Case {
    int perm;
    bool create;
    bool readonly_after;
  } cases[] = {{0444, true, true}, {0644, true, false}, {0200, true, false}, {0577, true, true},
               {0444, false, false}};
  int k = 0;
  for (auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "perm " << std::oct << c.perm << " create " << c.create);
    std::string name = "p" + std::to_string(k++);
    if (!c.create) write_file(name, "x");
    std::vector<int> flags = {O_RDWR_};
    if (c.create) flags.push_back(O_CREAT_);
    VornResult r = open_p(path(name), flags, c.perm);
    // The open for reading and writing must succeed even when the file it creates ends up
    // read-only.
    ASSERT_OK(r);
    close_p(r.result());
    DWORD a = GetFileAttributesW(wpath(widen(name)).c_str());
    ASSERT_NE(a, INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ((a & FILE_ATTRIBUTE_READONLY) != 0, c.readonly_after);
  }
}

TEST_F(IoOpen, InheritanceFromCloexecFlagsAndDefault)
{
  std::string p = write_file("i.txt", "x");
  // O_CLOEXEC_ wins over O_KEEPEXEC_ in either order. O_KEEPEXEC_ alone beats a default of 1, and
  // the default decides only when neither flag is given.
  struct Case {
    std::vector<int> flags;
    int deflt;
    bool inherit;
  } cases[] = {
    {{O_RDONLY_}, 0, true},
    {{O_RDONLY_, O_CLOEXEC_}, 0, false},
    {{O_RDONLY_, O_KEEPEXEC_}, 0, true},
    {{O_RDONLY_, O_CLOEXEC_, O_KEEPEXEC_}, 0, false},
    {{O_RDONLY_}, 1, false},
    {{O_RDONLY_, O_KEEPEXEC_}, 1, true},
    {{O_RDONLY_, O_KEEPEXEC_, O_CLOEXEC_}, 1, false},
  };
  for (auto &c : cases) {
    vorn_unix_cloexec_default = c.deflt;
    VornResult r = open_p(p, c.flags);
    // The default is global, so it is put back before the assertion below, which can leave the
    // test early and would otherwise pass a 1 on to later tests.
    vorn_unix_cloexec_default = 0;
    ASSERT_OK(r);
    EXPECT_EQ(inheritable(descr_handle(r.result())), c.inherit)
        << "flags " << c.flags.size() << " default " << c.deflt;
    close_p(r.result());
  }
}

TEST_F(IoOpen, AccessModeLimitsTransfers)
{
  std::string p = write_file("a.txt", "abc");
  /* Raw errors of a write on a read-only handle and a read on a
   * write-only one. */
  RawHandle ro(open_file(widen(p), OPEN_EXISTING, GENERIC_READ));
  RawHandle wo(open_file(widen(p), OPEN_EXISTING, GENERIC_WRITE));
  DWORD n;
  char c = 'x';
  // Each raw call must fail, and its error is saved before the next call can replace it.
  ASSERT_FALSE(WriteFile(ro.get(), &c, 1, &n, nullptr));
  DWORD write_err = GetLastError();
  ASSERT_FALSE(ReadFile(wo.get(), &c, 1, &n, nullptr));
  DWORD read_err = GetLastError();

  VornResult r = open_p(p, {O_RDONLY_});
  ASSERT_OK(r);
  Root d(r.result());
  Root buf(build(s("zz")));
  EXPECT_UNIX_ERROR(call([&] { return vorn_unix_write(d, buf, vorn_val_int(0), vorn_val_int(2)); }),
                    mapped(write_err), "write", std::string(""));
  VornResult rd = call([&] { return vorn_unix_read(d, buf, vorn_val_int(0), vorn_val_int(2)); });
  ASSERT_OK(rd);
  // Reading 2 of the 3 bytes from the start gives "ab", so the refused write before it did not
  // move the file pointer.
  EXPECT_EQ(to_string(buf), "ab");
  close_p(d);

  VornResult w = open_p(p, {O_WRONLY_});
  ASSERT_OK(w);
  Root dw(w.result());
  EXPECT_UNIX_ERROR(call([&] { return vorn_unix_read(dw, buf, vorn_val_int(0), vorn_val_int(2)); }),
                    mapped(read_err), "read", std::string(""));
  close_p(dw);
  EXPECT_EQ(file_contents(widen(p)), "abc");
}

TEST_F(IoOpen, AppendStartsAtEndOnceThenSeekable)
{
  std::string p = write_file("log.txt", "hello");
  // The file has 5 bytes, so the pointer starts at 5 and "X" makes "helloX". After the seek to 0,
  // "Y" replaces the "h" and gives "YelloX". If every write went to the end, the result would be
  // "helloXY".
  VornResult r = open_p(p, {O_WRONLY_, O_APPEND_});
  ASSERT_OK(r);
  Root d(r.result());
  Root x(build(s("X"))), y(build(s("Y")));
  ASSERT_OK(call([&] { return vorn_unix_write(d, x, vorn_val_int(0), vorn_val_int(1)); }));
  EXPECT_EQ(file_contents(widen(p)), "helloX");
  VornResult pos = call([&] { return vorn_unix_lseek(d, vorn_val_int(0), vorn_val_int(SEEK_SET_)); });
  ASSERT_OK(pos);
  EXPECT_EQ(pos.result(), vorn_val_int(0));
  ASSERT_OK(call([&] { return vorn_unix_write(d, y, vorn_val_int(0), vorn_val_int(1)); }));
  EXPECT_EQ(file_contents(widen(p)), "YelloX");
  close_p(d);
}

TEST_F(IoOpen, AppendOnFileBeyondFourGiB)
{
  /* A sparse file of 5 GiB: the append open must place the pointer past
   * what a 32-bit position can hold. */
  std::wstring wp = wpath(L"big.bin");
  {
    RawHandle h(open_file(wp, CREATE_ALWAYS));
    ASSERT_TRUE(h.valid());
    LARGE_INTEGER size;
    // 5 << 30 is 5,368,709,120, above the 32-bit limit of 4,294,967,296. A position cut to 32 bits
    // would be 1 GiB, and the byte written there would leave the size unchanged, so the final
    // check for one byte more catches it.
    size.QuadPart = 5LL << 30;
    if (!SetFilePointerEx(h.get(), size, nullptr, FILE_BEGIN) || !SetEndOfFile(h.get()))
      GTEST_SKIP() << "cannot make a 5 GiB sparse file here (error " << GetLastError() << ")";
  }
  VornResult r = open_p(narrow(wp), {O_WRONLY_, O_APPEND_});
  ASSERT_OK(r);
  Root d(r.result());
  Root z(build(s("Z")));
  ASSERT_OK(call([&] { return vorn_unix_write(d, z, vorn_val_int(0), vorn_val_int(1)); }));
  close_p(d);
  RawHandle h(open_file(wp, OPEN_EXISTING, GENERIC_READ));
  LARGE_INTEGER size;
  ASSERT_TRUE(GetFileSizeEx(h.get(), &size));
  EXPECT_EQ(size.QuadPart, (5LL << 30) + 1);
}

TEST_F(IoOpen, ShareDeleteAllowsRemovalWhileOpen)
{
  std::string p = write_file("sd.txt", "x");
  VornResult plain = open_p(p, {O_RDONLY_});
  ASSERT_OK(plain);
  // The control case: without the share flag the removal should be refused. If it succeeds, the
  // flag cannot be shown to matter and the test is skipped.
  BOOL removed = DeleteFileW(widen(p).c_str());
  // Saved before close_p, whose own system calls could replace it.
  DWORD err = GetLastError();
  close_p(plain.result());
  if (removed) GTEST_SKIP() << "this platform lets a file open without share-delete be removed";
  EXPECT_EQ(err, (DWORD)ERROR_SHARING_VIOLATION);

  VornResult shared = open_p(p, {O_RDONLY_, O_SHARE_DELETE_});
  ASSERT_OK(shared);
  EXPECT_TRUE(DeleteFileW(widen(p).c_str())) << GetLastError();
  // Windows may keep a deleted file's name until its last handle is closed, so the check that it
  // is gone has to follow this close.
  close_p(shared.result());
  EXPECT_FALSE(exists(widen(p)));
}

TEST_F(IoOpen, BadPaths)
{
  // The length 2 is needed: built from the bare literal, the string would end at the NUL and add
  // nothing to the path.
  std::string nul = path("a") + std::string("\0b", 2);
  EXPECT_UNIX_ERROR(open_p(nul, {O_RDONLY_, O_CREAT_}), uerr(UE_ENOENT), "open", nul);
  // A path cut at the NUL would have created "a", since the flags ask for creation; its absence
  // shows that the open was refused before that.
  EXPECT_FALSE(exists(wpath(L"a")));
  EXPECT_UNIX_ERROR(open_p(path("no\\such\\dir.txt"), {O_RDONLY_, O_CREAT_}), mapped(ERROR_PATH_NOT_FOUND),
                    "open", path("no\\such\\dir.txt"));
  /* A directory is no file to open for writing. */
  ASSERT_TRUE(CreateDirectoryW(wpath(L"dir").c_str(), nullptr));
  // The raw open finds out which error this platform gives for a directory. The error is read
  // before the handle is tested, and should the open work after all, the handle is closed and the
  // test skipped.
  HANDLE raw = open_file(wpath(L"dir"), OPEN_EXISTING, GENERIC_WRITE);
  DWORD err = GetLastError();
  if (raw != INVALID_HANDLE_VALUE) {
    CloseHandle(raw);
    GTEST_SKIP() << "a directory opened for writing";
  }
  EXPECT_UNIX_ERROR(open_p(path("dir"), {O_WRONLY_}), mapped(err), "open", path("dir"));
}

}  // namespace

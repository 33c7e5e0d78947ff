/* Memory-mapped files: map_file, the mapped array's finaliser and the proxy
 * counting of sub-arrays. */
#include "stat_fsutil.h"

using namespace vt;
using namespace fsu;

namespace {

// Tests that map real files through the runtime's primitive and check the resulting array, the
// bytes it shows, the file afterwards and the life of the view. Most build a file of known bytes,
// wrap its handle as a descriptor and call the map_file helper. Release is tested by clearing the
// roots that hold an array, running collect and asking the system whether the address is still
// mapped. Addresses must therefore be saved before the roots are cleared.
class MapFile : public VornTest {};

// The layout argument as the primitive takes it. The array's own flags hold the VORN_BA_ layout
// bits instead.
const int C_LAYOUT = 0, FORTRAN_LAYOUT = 1;

/* A file whose byte k is (k * 7 + 3) mod 251, so that offsets show. */
std::string pattern_bytes(size_t n)
{
  std::string b(n, '\0');
  // 7 and 251 share no factor, so any 251 bytes in a row are all different. A view off by 65536
  // bytes also shows, since 65536 mod 251 is 25, not 0.
  for (size_t k = 0; k < n; k++) b[k] = (char)((k * 7 + 3) % 251);
  return b;
}

// Builds the dimension array and the 64-bit start, then calls the primitive. A dimension of -1
// asks for it to be worked out from the file size. With shared set, writes reach the file and a
// short file is grown; without it, writes stay private.
VornResult map_file(const Root &fd, int kind, int layout, bool shared, const std::vector<intnat> &dims,
                    int64_t start)
{
  std::vector<V> d;
  for (intnat x : dims) d.push_back(i(x));
  Root vdim(build(array(d)));
  Root vstart(build(i64(start)));
  return call([&] {
    return vorn_unix_map_file(fd, vorn_val_int(kind), vorn_val_int(layout), vorn_val_bool(shared), vdim,
                              vstart);
  });
}

struct vorn_ba_array *ba(value v) { return vorn_ba_array_val(v); }

/* Whether the address lies in a mapped view now. */
bool is_mapped(const void *addr)
{
  MEMORY_BASIC_INFORMATION mbi;
  // VirtualQuery returns the number of bytes it filled in, so anything but the full size counts as
  // not mapped.
  if (VirtualQuery(addr, &mbi, sizeof mbi) != sizeof mbi) return false;
  // MEM_MAPPED matters as well as MEM_COMMIT: once a view is gone, the same address may be taken
  // by ordinary private memory.
  return mbi.State == MEM_COMMIT && mbi.Type == MEM_MAPPED;
}

/* Collect and finalise what is unreachable. */
void collect()
{
  // The order matters: the collection finds the dead arrays, and only then can their finalisers
  // run and unmap the views.
  vorn_full_major();
  vorn_run_finalisers();
}

}  // namespace

TEST_F(MapFile, MajorDimensionFromTheFileSize)
{
  std::string bytes = pattern_bytes(1000);
  write_file("f", bytes);
  RawHandle h(open_file(wpath(L"f")));
  Root fd(descr(h.get()));
  {
    // From offset 200, 800 of the 1000 bytes remain. A row is 10 elements of 4 bytes, so the -1
    // becomes 800 / 40 = 20.
    VornResult r = map_file(fd, VORN_BA_INT32, C_LAYOUT, true, {-1, 10}, 200);
    ASSERT_OK(r);
    struct vorn_ba_array *b = ba(r.result());
    // A mapped array has its own operations, for a finaliser that unmaps, yet keeps the identifier
    // "_bigarray".
    EXPECT_EQ(vorn_custom_ops_val(r.result()), &vorn_ba_mapped_ops);
    EXPECT_STREQ(vorn_custom_ops_val(r.result())->identifier, "_bigarray");
    EXPECT_EQ(b->num_dims, 2);
    EXPECT_EQ(b->dim[0], 20);
    EXPECT_EQ(b->dim[1], 10);
    EXPECT_EQ(b->flags, (intnat)VORN_BA_INT32 | (intnat)VORN_BA_C_LAYOUT | (intnat)VORN_BA_MAPPED_FILE);
    // A proxy appears only once a sub-array shares the data.
    EXPECT_EQ(b->proxy, nullptr);
    EXPECT_EQ(vorn_ba_byte_size(b), 800u);
    EXPECT_EQ(memcmp(b->data, bytes.data() + 200, 800), 0);
    /* Reported to the allocation profiler as a mapped-file block. */
    struct vorn_memprof_record rec = vorn_memprof_last_report();
    EXPECT_EQ(rec.block, r.result());
    // 800 bytes counted in 4-byte words.
    EXPECT_EQ(rec.allocated_words, 200u);
    EXPECT_EQ(rec.sampled_words, 200u);
    EXPECT_EQ(rec.source, VORN_MEMPROF_SRC_MAP_FILE);
  }
  {
    /* Fortran layout: the last dimension is the major one. */
    VornResult r = map_file(fd, VORN_BA_INT32, FORTRAN_LAYOUT, false, {10, -1}, 200);
    ASSERT_OK(r);
    struct vorn_ba_array *b = ba(r.result());
    EXPECT_EQ(b->dim[0], 10);
    EXPECT_EQ(b->dim[1], 20);
    EXPECT_EQ(b->flags, (intnat)VORN_BA_INT32 | (intnat)VORN_BA_FORTRAN_LAYOUT | (intnat)VORN_BA_MAPPED_FILE);
    EXPECT_EQ(memcmp(b->data, bytes.data() + 200, 800), 0);
  }
  {
    /* Everything from the start of a file of one-byte elements. */
    VornResult r = map_file(fd, VORN_BA_UINT8, C_LAYOUT, false, {-1}, 0);
    ASSERT_OK(r);
    EXPECT_EQ(ba(r.result())->dim[0], 1000);
    // A start exactly at the end of the file is valid and gives an empty array; only a start
    // beyond it fails.
    VornResult e = map_file(fd, VORN_BA_UINT8, C_LAYOUT, false, {-1}, 1000);
    ASSERT_OK(e);
    EXPECT_EQ(ba(e.result())->dim[0], 0);
  }
}

TEST_F(MapFile, UnalignedStartPointsAtTheOffsetAndUnmapsTheWholeView)
{
  std::string bytes = pattern_bytes(200000);
  write_file("f", bytes);
  RawHandle h(open_file(wpath(L"f")));
  Root fd(descr(h.get()));
  // A view can begin only at a multiple of 65536, the allocation granularity. The starts leave
  // remainders of 123, 5 and 0, and the last checks that an aligned offset needs no adjustment.
  for (int64_t start : {65536LL + 123, 5LL, 131072LL}) {
    SCOPED_TRACE(start);
    Root arr;
    {
      // The result lives in an inner block so that, by the time arr is cleared, nothing else here
      // refers to the array.
      VornResult r = map_file(fd, VORN_BA_CHAR, C_LAYOUT, false, {1000}, start);
      ASSERT_OK(r);
      arr = r.result();
    }
    struct vorn_ba_array *b = ba(arr);
    const char *data = (const char *)b->data;
    // Rounds down to the granularity to find where the view itself begins, which is the address
    // that unmapping needs.
    const char *base = data - (uintptr_t)data % 65536;
    EXPECT_EQ((int64_t)(data - base), start % 65536);
    EXPECT_EQ(memcmp(data, bytes.data() + start, 1000), 0);
    EXPECT_TRUE(is_mapped(base));
    EXPECT_TRUE(is_mapped(data + 999));
    // From here data and base are only addresses to query; reading through them would fault once
    // the view is gone.
    arr = VORN_UNIT;
    collect();
    EXPECT_FALSE(is_mapped(base)) << "the view was not released by the finaliser";
    EXPECT_FALSE(is_mapped(data + 999));
  }
}

TEST_F(MapFile, SharedMappingGrowsTheFileAndWritesBack)
{
  write_file("f", "0123456789");
  RawHandle h(open_file(wpath(L"f")));
  Root fd(descr(h.get()));
  {
    Root arr;
    {
      // The file has 10 bytes and the array needs 100, so a shared mapping must extend it.
      VornResult r = map_file(fd, VORN_BA_CHAR, C_LAYOUT, true, {100}, 0);
      ASSERT_OK(r);
      arr = r.result();
    }
    EXPECT_EQ(file_size_of(wpath(L"f")), 100);
    char *data = (char *)ba(arr)->data;
    EXPECT_EQ(std::string(data, 10), "0123456789");
    // One write lands in the part that was added and the next in the part that already existed;
    // both must reach the file.
    data[50] = 'Z';
    data[0] = 'A';
    arr = VORN_UNIT;
    collect();
  }
  // Read only after the finaliser has released the view.
  std::string after = read_file(path("f"));
  ASSERT_EQ(after.size(), 100u);
  EXPECT_EQ(after[0], 'A');
  EXPECT_EQ(after[50], 'Z');
  EXPECT_EQ(after.substr(1, 9), "123456789");
}

TEST_F(MapFile, PrivateMappingNeverChangesTheFile)
{
  write_file("f", std::string(100, 'p'));
  RawHandle h(open_file(wpath(L"f")));
  Root fd(descr(h.get()));
  {
    Root arr;
    {
      VornResult r = map_file(fd, VORN_BA_CHAR, C_LAYOUT, false, {100}, 0);
      ASSERT_OK(r);
      arr = r.result();
    }
    char *data = (char *)ba(arr)->data;
    data[0] = 'Q';                 /* copy-on-write: stays in this view */
    EXPECT_EQ(data[0], 'Q');
    arr = VORN_UNIT;
    collect();
  }
  EXPECT_EQ(read_file(path("f")), std::string(100, 'p'));

  /* Beyond the end of file: a read-only mapping object cannot grow it;
   * the error is the system's own. */
  HANDLE raw = CreateFileMappingW(h.get(), nullptr, PAGE_READONLY, 0, 200, nullptr);
  // Taken at once, before another call can replace it. It is used only if the mapping object was
  // refused.
  DWORD raw_err = GetLastError();
  if (raw != nullptr) {
    CloseHandle(raw);
    GTEST_SKIP() << "a read-only mapping object larger than its file was accepted here";
  }
  VornResult r = map_file(fd, VORN_BA_CHAR, C_LAYOUT, false, {200}, 0);
  EXPECT_UNIX_ERROR(r, mapped(raw_err), "map_file", std::string());
  // The failed request for 200 bytes must not have extended the file.
  EXPECT_EQ(file_size_of(wpath(L"f")), 100);
}

TEST_F(MapFile, ArgumentErrorsLeaveTheFileAlone)
{
  /* A descriptor without a file: any system call would fail, so an
   * argument error shows that none was made. */
  Root fd(descr(INVALID_HANDLE_VALUE));
  // Every dimension is 1, so only their number can be at fault.
  std::vector<intnat> seventeen(17, 1);
  struct Case {
    const char *what;
    int kind, layout;
    std::vector<intnat> dims;
    int64_t start;
    const char *msg;
  };
  // A dimension of -1 is allowed only in the major place, first in C layout and last in Fortran
  // layout. In "size wraps", 65536 * 65536 * 4 is 2^34, which is 0 in 32 bits and would pass a
  // check made after multiplying. In the next row 2^28 * 8 is 2^31, one more than the largest
  // signed 32-bit value. In the last row the unknown dimension would need a division by 0.
  const Case cases[] = {
    {"no dimension", VORN_BA_CHAR, C_LAYOUT, {}, 0, "Unix.map_file: bad number of dimensions"},
    {"seventeen", VORN_BA_CHAR, C_LAYOUT, seventeen, 0, "Unix.map_file: bad number of dimensions"},
    {"-1 not major (C)", VORN_BA_CHAR, C_LAYOUT, {3, -1}, 0, "Unix.map_file: negative dimension"},
    {"-1 not major (Fortran)", VORN_BA_CHAR, FORTRAN_LAYOUT, {-1, 3}, 0,
     "Unix.map_file: negative dimension"},
    {"-2", VORN_BA_CHAR, C_LAYOUT, {-2}, 0, "Unix.map_file: negative dimension"},
    {"negative start", VORN_BA_CHAR, C_LAYOUT, {-1}, -100, "Unix.map_file: negative file position"},
    {"bad kind", 99, C_LAYOUT, {4}, 0, "Unix.map_file: bad element kind"},
    {"bad layout", VORN_BA_CHAR, 2, {4}, 0, "Unix.map_file: bad layout"},
    {"size wraps", VORN_BA_INT32, C_LAYOUT, {65536, 65536}, 0,
     "Unix.map_file: array size exceeds the address space"},
    {"size over 2 GiB", VORN_BA_FLOAT64, C_LAYOUT, {1 << 28}, 0,
     "Unix.map_file: array size exceeds the address space"},
    {"undeterminable", VORN_BA_INT32, C_LAYOUT, {-1, 0}, 0,
     "Unix.map_file: dimension cannot be determined when another is 0"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Shared is true, the mode in which a call that got too far could grow a file.
    EXPECT_INVALID_ARGUMENT(map_file(fd, c.kind, c.layout, true, c.dims, c.start), c.msg);
  }
  /* The same check with a real file: nothing is created or grown. */
  write_file("f", "abc");
  RawHandle h(open_file(wpath(L"f")));
  Root real(descr(h.get()));
  EXPECT_INVALID_ARGUMENT(map_file(real, VORN_BA_CHAR, C_LAYOUT, true, seventeen, 0),
                          "Unix.map_file: bad number of dimensions");
  EXPECT_EQ(file_size_of(wpath(L"f")), 3);
}

TEST_F(MapFile, MappedAllocRefusesABadDimensionCount)
{
  // One entry longer than the limit, so that even the count that is too large describes memory
  // that exists.
  intnat dims[VORN_BA_MAX_NUM_DIMS + 1];
  for (intnat &d : dims) d = 1;
  char data[1];
  for (int n : {0, -1, VORN_BA_MAX_NUM_DIMS + 1}) {
    SCOPED_TRACE(n);
    EXPECT_INVALID_ARGUMENT(call([&] { return vorn_unix_mapped_alloc(VORN_BA_CHAR, n, data, dims); }),
                            "Unix.map_file: bad number of dimensions");
  }
}

TEST_F(MapFile, AnEmptyArrayNeverExceedsTheAddressSpace)
{
  /* A dimension of 0 makes the array empty, however large the others are:
   * the size of the dimensions before it is no error. */
  write_file("f", pattern_bytes(100));
  RawHandle h(open_file(wpath(L"f")));
  Root fd(descr(h.get()));
  // The first row passes 2^32 elements before it reaches the 0, and in the last 2^29 * 4 is
  // already 2^31 bytes. A size check that stopped at the first overflow would refuse both.
  const std::vector<intnat> cases[] = {{65536, 65536, 0}, {0, 65536, 65536}, {1 << 29, 0}};
  for (const std::vector<intnat> &dims : cases) {
    SCOPED_TRACE(dims[0]);
    VornResult r = map_file(fd, VORN_BA_INT32, C_LAYOUT, false, dims, 0);
    ASSERT_OK(r);
    struct vorn_ba_array *b = ba(r.result());
    ASSERT_EQ(b->num_dims, (intnat)dims.size());
    for (size_t k = 0; k < dims.size(); k++) EXPECT_EQ(b->dim[k], dims[k]);
    EXPECT_EQ(vorn_ba_byte_size(b), 0u);
  }
  EXPECT_EQ(file_size_of(wpath(L"f")), 100);
}

TEST_F(MapFile, FileSizeFailures)
{
  write_file("f", pattern_bytes(1001));
  RawHandle h(open_file(wpath(L"f")));
  Root fd(descr(h.get()));
  // One past the end of the 1001-byte file.
  EXPECT_FAILURE(map_file(fd, VORN_BA_CHAR, C_LAYOUT, true, {-1}, 1002),
                 "Unix.map_file: file position exceeds file size");
  // 801 bytes remain after offset 200: 20 rows of 40 bytes and 1 left over, so no whole dimension
  // fits.
  EXPECT_FAILURE(map_file(fd, VORN_BA_INT32, C_LAYOUT, true, {-1, 10}, 200),
                 "Unix.map_file: file size doesn't match array dimensions");
  EXPECT_EQ(file_size_of(wpath(L"f")), 1001);

  /* A 5 GiB file seen as bytes: the determined size does not fit. */
  ASSERT_TRUE(make_long_file(wpath(L"big"), 5LL << 30));
  RawHandle bh(open_file(wpath(L"big")));
  Root bfd(descr(bh.get()));
  // Cut to 32 bits, 5 GiB would become 1 GiB and seem to fit, so the size must be checked before
  // it is narrowed.
  EXPECT_FAILURE(map_file(bfd, VORN_BA_CHAR, C_LAYOUT, false, {-1}, 0),
                 "Unix.map_file: array size exceeds the address space");
  /* A region of it far from the start maps fine. */
  VornResult r = map_file(bfd, VORN_BA_CHAR, C_LAYOUT, false, {4096}, (4LL << 30) + 77);
  ASSERT_OK(r);
  EXPECT_EQ(((const char *)ba(r.result())->data)[0], 0);
}

TEST_F(MapFile, SystemFailuresAreUnixErrors)
{
  Root fd(descr(INVALID_HANDLE_VALUE));
  LARGE_INTEGER sz;
  // The raw call fails in the same way and supplies the error code that the primitive must report.
  ASSERT_FALSE(GetFileSizeEx(INVALID_HANDLE_VALUE, &sz));
  DWORD err = GetLastError();
  EXPECT_UNIX_ERROR(map_file(fd, VORN_BA_CHAR, C_LAYOUT, true, {10}, 0), mapped(err), "map_file",
                    std::string());
  /* A pipe has no size to map. */
  HANDLE rd, wr;
  ASSERT_TRUE(CreatePipe(&rd, &wr, nullptr, 4096));
  RawHandle r_end(rd), w_end(wr);
  ASSERT_FALSE(GetFileSizeEx(rd, &sz));
  DWORD pipe_err = GetLastError();
  Root pfd(descr(rd));
  EXPECT_UNIX_ERROR(map_file(pfd, VORN_BA_CHAR, C_LAYOUT, true, {10}, 0), mapped(pipe_err), "map_file",
                    std::string());
}

TEST_F(MapFile, SubArraysShareTheViewAndUnmapItOnce)
{
  std::string bytes = pattern_bytes(4096);
  write_file("f", bytes);
  RawHandle h(open_file(wpath(L"f")));
  Root fd(descr(h.get()));
  Root whole, part, smaller;
  {
    VornResult r = map_file(fd, VORN_BA_UINT8, C_LAYOUT, true, {-1}, 0);
    ASSERT_OK(r);
    whole = r.result();
  }
  const char *data = (const char *)ba(whole)->data;
  {
    // Offset 100 in the whole array, then offset 10 in that part, puts the smallest at byte 110 of
    // the view.
    VornResult r = call([&] { return vorn_ba_sub(whole, 100, 1000); });
    ASSERT_OK(r);
    part = r.result();
    VornResult r2 = call([&] { return vorn_ba_sub(part, 10, 10); });
    ASSERT_OK(r2);
    smaller = r2.result();
  }
  ASSERT_NE(ba(part)->proxy, nullptr);
  // A sub-array of a sub-array joins the same proxy rather than making a second one, so one count
  // covers all three arrays.
  EXPECT_EQ(ba(part)->proxy, ba(smaller)->proxy);
  EXPECT_EQ((const char *)ba(smaller)->data, data + 110);

  /* Each array released in turn: the view stays while any remains. */
  whole = VORN_UNIT;
  // The array that made the mapping goes first: its finaliser must only lower the count, because
  // the other two still read the view.
  collect();
  ASSERT_TRUE(is_mapped(data)) << "unmapped while sub-arrays still use the view";
  EXPECT_EQ(memcmp(ba(smaller)->data, bytes.data() + 110, 10), 0);
  part = VORN_UNIT;
  collect();
  ASSERT_TRUE(is_mapped(data)) << "unmapped while a sub-array still uses the view";
  // The count equals the arrays still alive, now only the smallest.
  EXPECT_EQ(ba(smaller)->proxy->refcount, 1u);
  EXPECT_EQ(memcmp(ba(smaller)->data, bytes.data() + 110, 10), 0);
  smaller = VORN_UNIT;
  collect();
  EXPECT_FALSE(is_mapped(data)) << "the last finaliser did not unmap the view";
}

TEST_F(MapFile, BytecodeCompanionForwardsItsArguments)
{
  std::string bytes = pattern_bytes(300);
  write_file("f", bytes);
  RawHandle h(open_file(wpath(L"f")));
  Root fd(descr(h.get()));
  Root vdim(build(array({i(-1), i(2)})));
  Root vstart(build(i64(100)));
  VornResult r = call([&] {
    // The arguments stand in the same order as in the direct call. An exchange would show, since
    // start 100 and dimensions {-1, 2} give (300 - 100) / (2 * 2) = 50 rows.
    value argv[6] = {fd, vorn_val_int(VORN_BA_SINT16), vorn_val_int(C_LAYOUT), VORN_FALSE, vdim, vstart};
    return vorn_unix_map_file_bytecode(argv, 6);
  });
  ASSERT_OK(r);
  EXPECT_EQ(ba(r.result())->dim[0], 50);
  EXPECT_EQ(ba(r.result())->dim[1], 2);
  EXPECT_EQ(memcmp(ba(r.result())->data, bytes.data() + 100, 200), 0);
}

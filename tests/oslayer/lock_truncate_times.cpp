/* Truncation by path and descriptor, lockf regions and commands, utimes. */
#include "stat_fsutil.h"

#include <chrono>
#include <cstdlib>
#include <thread>

using namespace vt;
using namespace fsu;

namespace {

// The three fixtures add nothing of their own and only group the tests by primitive. Most expected
// errors are not written down: a test first provokes the same failure with a raw Win32 call, keeps
// GetLastError, and passes it through mapped for comparison with what the primitive raises.
class Truncate : public VornTest {};
class Lockf : public VornTest {};
class Utimes : public VornTest {};

// Command numbers 0 to 5, in the order the primitive takes them; the Failures test uses 6 and -1
// as the nearest values outside.
enum { F_ULOCK, F_LOCK, F_TLOCK, F_TEST, F_RLOCK, F_TRLOCK };

// FILETIME count of the Unix epoch, in units of 100 nanoseconds. A time of t seconds is expected
// as EPOCH + t * 10000000.
const int64_t EPOCH = 116444736000000000LL;

/* Whether another handle can take an exclusive lock on [ofs, ofs+len) now
 * (released again at once). */
bool region_free(HANDLE other, uint64_t ofs, uint64_t len)
{
  // LockFileEx takes the 64-bit offset as two 32-bit halves: 1000000000000 becomes OffsetHigh 232
  // and Offset 3567587328. The structure is zeroed so that its event handle is null.
  OVERLAPPED ov;
  memset(&ov, 0, sizeof ov);
  ov.Offset = (DWORD)ofs;
  ov.OffsetHigh = (DWORD)(ofs >> 32);
  // LOCKFILE_FAIL_IMMEDIATELY turns a conflict into false at once; without it the probe would wait
  // for the holder. Every failure of the call counts as not free.
  if (!LockFileEx(other, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, (DWORD)len,
                  (DWORD)(len >> 32), &ov))
    return false;
  // The unlock names exactly the range just locked, otherwise the probe's own lock would stay and
  // distort the checks that follow.
  UnlockFileEx(other, 0, (DWORD)len, (DWORD)(len >> 32), &ov);
  return true;
}

// Takes a lock without the primitive, either as the competing holder or to learn the system's
// error code. Without LOCKFILE_EXCLUSIVE_LOCK the lock is shared, and without
// LOCKFILE_FAIL_IMMEDIATELY the call waits. *err is written only on failure.
bool raw_lock(HANDLE h, DWORD flags, uint64_t ofs, uint64_t len, DWORD *err = nullptr)
{
  OVERLAPPED ov;
  memset(&ov, 0, sizeof ov);
  ov.Offset = (DWORD)ofs;
  ov.OffsetHigh = (DWORD)(ofs >> 32);
  BOOL ok = LockFileEx(h, flags, 0, (DWORD)len, (DWORD)(len >> 32), &ov);
  if (!ok && err) *err = GetLastError();
  return ok;
}

// Counterpart of raw_lock. The range must be the one that was locked, since Windows does not
// release part of a locked region.
bool raw_unlock(HANDLE h, uint64_t ofs, uint64_t len, DWORD *err = nullptr)
{
  OVERLAPPED ov;
  memset(&ov, 0, sizeof ov);
  ov.Offset = (DWORD)ofs;
  ov.OffsetHigh = (DWORD)(ofs >> 32);
  BOOL ok = UnlockFileEx(h, 0, (DWORD)len, (DWORD)(len >> 32), &ov);
  if (!ok && err) *err = GetLastError();
  return ok;
}

// The region starts at the descriptor's current file position, so tests seek before calling this,
// and an unlock needs the same position and span as its lock.
VornResult lockf(const Root &fd, int cmd, intnat span)
{
  return call([&] { return vorn_unix_lockf(fd, vorn_val_int(cmd), vorn_val_int(span)); });
}

}  // namespace

/* ------------------------------------------------------------------ */

TEST_F(Truncate, ByPathShrinksAndGrows)
{
  write_file("f", std::string(1000, 'a'));
  Root p(build(s(path("f"))));
  VornResult r = call([&] { return vorn_unix_truncate(p, vorn_val_int(10)); });
  ASSERT_OK(r);
  EXPECT_EQ(file_size_of(wpath(L"f")), 10);
  EXPECT_EQ(read_file(path("f")), std::string(10, 'a'));
  // 5000000000 does not fit in 32 bits, so the high half of the length must get through. This call
  // also makes the file grow, from 10 bytes.
  Root len(build(i64(5000000000LL)));
  VornResult r64 = call([&] { return vorn_unix_truncate_64(p, len); });
  ASSERT_OK(r64);
  EXPECT_EQ(file_size_of(wpath(L"f")), 5000000000LL);
  VornResult r0 = call([&] { return vorn_unix_truncate(p, vorn_val_int(0)); });
  ASSERT_OK(r0);
  EXPECT_EQ(file_size_of(wpath(L"f")), 0);
}

TEST_F(Truncate, ByPathFailures)
{
  write_file("busy", "0123456789");
  // Keeps the file open during the whole test, which is what makes truncate fail on "busy".
  RawHandle other(open_file(wpath(L"busy")));
  ASSERT_TRUE(other.valid());
  /* The raw errors of what truncate does, for the cases whose Win32 code
   * the platform picks. */
  RawHandle probe(CreateFileW(wpath(L"busy").c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
  // Read directly after the open, before another call can replace the thread's last error.
  DWORD busy_err = GetLastError();
  ASSERT_FALSE(probe.valid()) << "a file open elsewhere opened without sharing";
  write_file("neg", "0123456789");
  DWORD neg_err;
  {
    // The block closes this handle before the loop. Left open, it would make truncate fail the way
    // it does on "busy" and not because of the length.
    RawHandle h(open_file(wpath(L"neg")));
    LARGE_INTEGER li;
    li.QuadPart = -5;
    ASSERT_FALSE(SetFilePointerEx(h.get(), li, nullptr, FILE_BEGIN));
    neg_err = GetLastError();
  }
  struct Case {
    std::string path;
    intnat len;
    UnixErr err;
  };
  const Case cases[] = {
    {path("missing"), 0, uerr(UE_ENOENT)},
    {std::string("bad\0path", 8), 0, uerr(UE_ENOENT)},
    {path("busy"), 3, mapped(busy_err)},
    {path("neg"), -5, mapped(neg_err)},
  };
  // Each row runs through both the plain and the 64-bit primitive; both must report the name
  // "truncate" and the path.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    Root p(build(s(c.path)));
    VornResult r = call([&] { return vorn_unix_truncate(p, vorn_val_int(c.len)); });
    EXPECT_UNIX_ERROR(r, c.err, "truncate", c.path);
    Root len(build(i64(c.len)));
    VornResult r64 = call([&] { return vorn_unix_truncate_64(p, len); });
    EXPECT_UNIX_ERROR(r64, c.err, "truncate", c.path);
  }
  // A refused truncation must leave the contents alone: both files keep their 10 bytes.
  EXPECT_EQ(file_size_of(wpath(L"busy")), 10);
  EXPECT_EQ(file_size_of(wpath(L"neg")), 10);
}

TEST_F(Truncate, ByDescriptorMovesThePositionToTheNewLength)
{
  write_file("f", std::string(1000, 'b'));
  RawHandle h(open_file(wpath(L"f")));
  ASSERT_TRUE(h.valid());
  // Starts at 500, away from both new lengths, so the positions seen later can come only from
  // ftruncate.
  ASSERT_TRUE(seek_to(h.get(), 500));
  Root fd(descr(h.get()));
  VornResult r = call([&] { return vorn_unix_ftruncate(fd, vorn_val_int(10)); });
  ASSERT_OK(r);
  EXPECT_EQ(file_size_of(wpath(L"f")), 10);
  EXPECT_EQ(file_position(h.get()), 10);
  // 3000000000 is above 2147483647, the largest signed 32-bit value, so a length cut to 32 bits
  // would show.
  Root len(build(i64(3000000000LL)));
  VornResult r64 = call([&] { return vorn_unix_ftruncate_64(fd, len); });
  ASSERT_OK(r64);
  EXPECT_EQ(file_size_of(wpath(L"f")), 3000000000LL);
  EXPECT_EQ(file_position(h.get()), 3000000000LL);
}

TEST_F(Truncate, ByDescriptorFailures)
{
  write_file("f", "0123456789");
  /* A handle without write access: the raw call's error, mapped. */
  RawHandle ro(open_file(wpath(L"f"), OPEN_EXISTING, GENERIC_READ));
  ASSERT_TRUE(ro.valid());
  DWORD ro_err;
  {
    // The raw attempt runs on a duplicate of ro with the same access. Closing the duplicate leaves
    // ro valid for the primitive.
    HANDLE dup;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), ro.get(), GetCurrentProcess(), &dup, 0, FALSE,
                                DUPLICATE_SAME_ACCESS));
    RawHandle d(dup);
    ASSERT_TRUE(seek_to(dup, 3));
    ASSERT_FALSE(SetEndOfFile(dup));
    ro_err = GetLastError();
  }
  Root rofd(descr(ro.get()));
  VornResult r = call([&] { return vorn_unix_ftruncate(rofd, vorn_val_int(3)); });
  // The descriptor form has no path to report, so the error's argument is the empty string.
  EXPECT_UNIX_ERROR(r, mapped(ro_err), "ftruncate", std::string());
  EXPECT_EQ(file_size_of(wpath(L"f")), 10);

  /* Negative length and an invalid handle. */
  RawHandle rw(open_file(wpath(L"f")));
  Root rwfd(descr(rw.get()));
  LARGE_INTEGER li;
  li.QuadPart = -1;
  // Learns the error for a negative position from the same handle, for comparison with the
  // primitive's.
  ASSERT_FALSE(SetFilePointerEx(rw.get(), li, nullptr, FILE_BEGIN));
  DWORD neg_err = GetLastError();
  Root neg(build(i64(-1)));
  VornResult rn = call([&] { return vorn_unix_ftruncate_64(rwfd, neg); });
  EXPECT_UNIX_ERROR(rn, mapped(neg_err), "ftruncate", std::string());
  Root bad(descr(INVALID_HANDLE_VALUE));
  VornResult rb = call([&] { return vorn_unix_ftruncate(bad, vorn_val_int(1)); });
  EXPECT_UNIX_ERROR(rb, mapped(ERROR_INVALID_HANDLE), "ftruncate", std::string());
  EXPECT_EQ(file_size_of(wpath(L"f")), 10);
}

/* ------------------------------------------------------------------ */

TEST_F(Lockf, RegionsRelativeToThePosition)
{
  // Locks belong to the handle that took them, so a second handle in the same process conflicts
  // with the first and can serve as the observer.
  write_file("f", std::string(100, 'c'));
  RawHandle h(open_file(wpath(L"f")));
  RawHandle other(open_file(wpath(L"f")));
  ASSERT_TRUE(h.valid() && other.valid());
  Root fd(descr(h.get()));

  /* span > 0 at 40: [40, 50). */
  ASSERT_TRUE(seek_to(h.get(), 40));
  // The region covers bytes 40 to 49. The probes at 39 and 50 fix its edges from outside, those at
  // 40 and 49 from inside.
  ASSERT_OK(lockf(fd, F_TLOCK, 10));
  EXPECT_EQ(file_position(h.get()), 40) << "lockf moved the file position";
  EXPECT_TRUE(region_free(other.get(), 39, 1));
  EXPECT_FALSE(region_free(other.get(), 40, 1));
  EXPECT_FALSE(region_free(other.get(), 49, 1));
  EXPECT_TRUE(region_free(other.get(), 50, 1));
  // Finds the same region only because the position is still 40.
  ASSERT_OK(lockf(fd, F_ULOCK, 10));
  EXPECT_TRUE(region_free(other.get(), 40, 10));

  /* span < 0 at 30: [20, 30). */
  ASSERT_TRUE(seek_to(h.get(), 30));
  // A negative span reaches backwards: 30 - 10 = 20 is the start and 10 the length, so byte 30
  // itself stays free.
  ASSERT_OK(lockf(fd, F_LOCK, -10));
  EXPECT_TRUE(region_free(other.get(), 19, 1));
  EXPECT_FALSE(region_free(other.get(), 20, 1));
  EXPECT_FALSE(region_free(other.get(), 29, 1));
  EXPECT_TRUE(region_free(other.get(), 30, 1));
  ASSERT_OK(lockf(fd, F_ULOCK, -10));
  EXPECT_TRUE(region_free(other.get(), 20, 10));

  /* span 0 at 0: everything, beyond the end of file too. */
  ASSERT_TRUE(seek_to(h.get(), 0));
  ASSERT_OK(lockf(fd, F_TLOCK, 0));
  EXPECT_FALSE(region_free(other.get(), 0, 1));
  // Far beyond the 100 bytes of the file; Windows allows locks on ranges that hold no data.
  EXPECT_FALSE(region_free(other.get(), 1000000000000LL, 1));
  ASSERT_OK(lockf(fd, F_ULOCK, 0));
  EXPECT_TRUE(region_free(other.get(), 0, 1));
}

TEST_F(Lockf, WholeRestFromANonZeroPosition)
{
  write_file("f", std::string(200, 'c'));
  write_file("probe", "x");
  RawHandle h(open_file(wpath(L"f")));
  RawHandle other(open_file(wpath(L"f")));
  Root fd(descr(h.get()));
  /* What the system says to offset 100 with the all-ones length. */
  RawHandle probe(open_file(wpath(L"probe")));
  DWORD err = 0;
  // Tried on a separate file so that this lock cannot disturb the one under test. Offset 100 plus
  // 2^64 - 1 passes the end of the 64-bit range, and the system's answer chooses which branch
  // below applies.
  bool raw_ok = raw_lock(probe.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 100,
                         ~0ULL, &err);
  if (raw_ok) raw_unlock(probe.get(), 100, ~0ULL);
  ASSERT_TRUE(seek_to(h.get(), 100));
  VornResult r = lockf(fd, F_TLOCK, 0);
  if (raw_ok) {
    ASSERT_OK(r);
    EXPECT_TRUE(region_free(other.get(), 99, 1));
    EXPECT_FALSE(region_free(other.get(), 100, 1));
    EXPECT_FALSE(region_free(other.get(), 5000000000LL, 1));
  } else {
    /* Wine refuses a region reaching past 2^64 from a non-zero offset. */
    EXPECT_UNIX_ERROR(r, mapped(err), "lockf", std::string());
  }
}

TEST_F(Lockf, TestAndTryCommandsAgainstAnotherHolder)
{
  write_file("f", std::string(100, 'c'));
  RawHandle h(open_file(wpath(L"f")));
  RawHandle other(open_file(wpath(L"f")));
  Root fd(descr(h.get()));
  ASSERT_TRUE(seek_to(h.get(), 10));

  /* Free region: the test succeeds and leaves it unlocked. */
  ASSERT_OK(lockf(fd, F_TEST, 5));
  EXPECT_TRUE(region_free(other.get(), 10, 5));

  /* Held exclusively elsewhere: test, try and shared try all fail. */
  DWORD held_err = 0;
  // One byte is enough: byte 12 lies inside the region [10, 15) that the commands ask for.
  ASSERT_TRUE(raw_lock(other.get(), LOCKFILE_EXCLUSIVE_LOCK, 12, 1));
  RawHandle third(open_file(wpath(L"f")));
  // A shared request meets the exclusive lock and yields the conflict error expected from the
  // commands below.
  ASSERT_FALSE(raw_lock(third.get(), LOCKFILE_FAIL_IMMEDIATELY, 12, 1, &held_err));
  for (int cmd : {F_TEST, F_TLOCK, F_TRLOCK}) {
    SCOPED_TRACE(cmd);
    EXPECT_UNIX_ERROR(lockf(fd, cmd, 5), mapped(held_err), "lockf", std::string());
  }
  ASSERT_TRUE(raw_unlock(other.get(), 12, 1));

  /* Shared locks: another shared holder is fine, an exclusive one is not. */
  ASSERT_OK(lockf(fd, F_RLOCK, 5));
  EXPECT_TRUE(raw_lock(other.get(), LOCKFILE_FAIL_IMMEDIATELY, 10, 5));
  // Released before the next check, so that the refusal there comes from fd's shared lock alone.
  EXPECT_TRUE(raw_unlock(other.get(), 10, 5));
  EXPECT_FALSE(region_free(other.get(), 10, 5));
  ASSERT_OK(lockf(fd, F_ULOCK, 5));
  ASSERT_OK(lockf(fd, F_TRLOCK, 5));
  EXPECT_FALSE(region_free(other.get(), 10, 5));
  ASSERT_OK(lockf(fd, F_ULOCK, 5));
  EXPECT_TRUE(region_free(other.get(), 10, 5));
}

TEST_F(Lockf, WaitingLockWaitsOutsideTheRuntimeLock)
{
  write_file("f", std::string(100, 'c'));
  RawHandle h(open_file(wpath(L"f")));
  RawHandle other(open_file(wpath(L"f")));
  Root fd(descr(h.get()));
  ASSERT_TRUE(raw_lock(other.get(), LOCKFILE_EXCLUSIVE_LOCK, 0, 10));
  // The thread gets a copy of the raw handle; other keeps ownership and outlives the thread
  // because of the join.
  HANDLE oh = other.get();
  std::thread releaser([oh] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    raw_unlock(oh, 0, 10);
  });
  auto t0 = std::chrono::steady_clock::now();
  VornResult r = lockf(fd, F_LOCK, 10);
  auto waited = std::chrono::steady_clock::now() - t0;
  // Joined before the assertions: an ASSERT that returned earlier would destroy a joinable
  // std::thread, which terminates the program.
  releaser.join();
  ASSERT_OK(r);
  // The limit is 200 and not 300 because the thread starts its sleep before t0 is taken, so part
  // of the delay may already have passed.
  EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count(), 200);
  EXPECT_FALSE(region_free(other.get(), 0, 10));
  ASSERT_OK(lockf(fd, F_ULOCK, 10));
}

/* Child: lock [ofs, ofs+len) of the file exclusively and hold it until the
 * named event is set.  Arguments: path, offset, length, event name. */
VORN_CHILD_MODE(lockf_hold)
{
  // A different exit code for each step lets the parent's failure message tell how far the child
  // came.
  if (argc < 4) return 2;
  HANDLE h = fsu::open_file(widen(argv[0]));
  if (h == INVALID_HANDLE_VALUE) return 3;
  // Waits for the lock if it has to: the parent's probe takes byte 25 for a moment, and an
  // immediate failure there would end the child.
  if (!raw_lock(h, LOCKFILE_EXCLUSIVE_LOCK, strtoull(argv[1], nullptr, 10), strtoull(argv[2], nullptr, 10)))
    return 4;
  HANDLE ev = OpenEventW(SYNCHRONIZE, FALSE, widen(argv[3]).c_str());
  if (ev == nullptr) return 5;
  // The limit of 60 seconds ends the child even if the parent never sets the event.
  DWORD w = WaitForSingleObject(ev, 60000);
  CloseHandle(ev);
  // Closing the handle releases the lock; there is no separate unlock.
  CloseHandle(h);
  return w == WAIT_OBJECT_0 ? 0 : 6;
}

TEST_F(Lockf, RegionHeldByAnotherProcess)
{
  write_file("f", std::string(100, 'c'));
  // The process id keeps test runs going on at the same time from sharing an event.
  std::wstring ev_name = L"vorn-lockf-" + std::to_wstring(GetCurrentProcessId());
  // Created before the child starts, since OpenEventW finds only an existing event. It is a
  // manual-reset event and begins unset.
  RawHandle ev(CreateEventW(nullptr, TRUE, FALSE, ev_name.c_str()));
  ASSERT_TRUE(ev.valid());
  Child child;
  ASSERT_TRUE(child.start("lockf_hold", {path("f"), "20", "10", narrow(ev_name)}));
  RawHandle probe(open_file(wpath(L"f")));
  bool held = false;
  // Polls for about 10 seconds at most (1000 times 10 ms) and stops early when the child has
  // exited.
  for (int k = 0; k < 1000 && !held && child.running(); k++) {
    held = !region_free(probe.get(), 25, 1);
    if (!held) Sleep(10);
  }
  if (!held) {
    // Lets a child that is late with its lock finish, so that the wait in the message can return.
    SetEvent(ev.get());
    FAIL() << "the child did not take its lock (exit " << child.wait() << ")";
  }
  DWORD held_err = 0;
  ASSERT_FALSE(raw_lock(probe.get(), LOCKFILE_FAIL_IMMEDIATELY, 25, 1, &held_err));

  RawHandle h(open_file(wpath(L"f")));
  Root fd(descr(h.get()));
  // From 15 a span of 10 is [15, 25), which meets the child's [20, 30) in bytes 20 to 24.
  ASSERT_TRUE(seek_to(h.get(), 15));
  for (int cmd : {F_TEST, F_TLOCK, F_TRLOCK}) {
    SCOPED_TRACE(cmd);
    EXPECT_UNIX_ERROR(lockf(fd, cmd, 10), mapped(held_err), "lockf", std::string());
  }
  /* A region beside the child's is free. */
  ASSERT_TRUE(seek_to(h.get(), 0));
  // [0, 20) ends exactly where the child's region begins.
  EXPECT_OK(lockf(fd, F_TEST, 20));

  SetEvent(ev.get());
  // The wait has to come before the next commands, because the lock lasts until the child closes
  // its handle.
  EXPECT_EQ(child.wait(), 0);
  /* Released with the child's handle: the test passes now. */
  ASSERT_TRUE(seek_to(h.get(), 15));
  EXPECT_OK(lockf(fd, F_TEST, 10));
  EXPECT_OK(lockf(fd, F_TLOCK, 10));
  EXPECT_OK(lockf(fd, F_ULOCK, 10));
}

TEST_F(Lockf, Failures)
{
  write_file("f", std::string(100, 'c'));
  RawHandle h(open_file(wpath(L"f")));
  Root fd(descr(h.get()));
  /* Unlocking a region that is not locked: the raw call's error. */
  DWORD not_locked = 0;
  // The handle is new and stands at 0, so the primitive below asks for the same region [0, 5).
  ASSERT_FALSE(raw_unlock(h.get(), 0, 5, &not_locked));
  EXPECT_UNIX_ERROR(lockf(fd, F_ULOCK, 5), mapped(not_locked), "lockf", std::string());
  /* A region reaching before the start of the file. */
  ASSERT_TRUE(seek_to(h.get(), 4));
  // 4 - 10 gives a start of -6, and the error is EINVAL itself, not a mapped system code.
  EXPECT_UNIX_ERROR(lockf(fd, F_TLOCK, -10), uerr(UE_EINVAL), "lockf", std::string());
  // Shows that the refused call left no lock. Probing through h works because an exclusive request
  // conflicts even with a lock held by the same handle.
  EXPECT_TRUE(region_free(h.get(), 0, 10));
  /* Commands outside the table. */
  for (int cmd : {6, -1, 100}) {
    SCOPED_TRACE(cmd);
    EXPECT_UNIX_ERROR(lockf(fd, cmd, 5), uerr(UE_EINVAL), "lockf", std::string());
  }
  /* No position to start from. */
  Root bad(descr(INVALID_HANDLE_VALUE));
  EXPECT_UNIX_ERROR(lockf(bad, F_TLOCK, 5), mapped(ERROR_INVALID_HANDLE), "lockf", std::string());
}

/* ------------------------------------------------------------------ */

static void raw_times(const std::wstring &p, int64_t *access, int64_t *write)
{
  // Asks only to read attributes and shares everything, and the backup flag lets the same code
  // open the directory "d".
  RawHandle h(CreateFileW(p.c_str(), FILE_READ_ATTRIBUTES, 7, nullptr, OPEN_EXISTING,
                          FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  FILETIME c, a, w;
  ASSERT_TRUE(GetFileTime(h.get(), &c, &a, &w));
  *access = filetime_count(a);
  *write = filetime_count(w);
}

TEST_F(Utimes, SetsBothTimes)
{
  write_file("f", "x");
  ASSERT_TRUE(CreateDirectoryW(wpath(L"d").c_str(), nullptr));
  for (const char *name : {"f", "d"}) {
    SCOPED_TRACE(name);
    Root p(build(s(path(name))));
    // Two different times, so that swapping access and write would show. 1.5 s is 15000000 units
    // and 2.0 s is 20000000.
    Root at(build(flt(1.5))), mt(build(flt(2.0)));
    ASSERT_OK(call([&] { return vorn_unix_utimes(p, at, mt); }));
    int64_t a, w;
    raw_times(wpath(widen(name)), &a, &w);
    EXPECT_EQ(a, EPOCH + 15000000);
    EXPECT_EQ(w, EPOCH + 20000000);
    /* Not both zero: zero is the epoch itself. */
    Root zero(build(flt(0.0))), one(build(flt(1.0)));
    ASSERT_OK(call([&] { return vorn_unix_utimes(p, zero, one); }));
    raw_times(wpath(widen(name)), &a, &w);
    EXPECT_EQ(a, EPOCH);
    EXPECT_EQ(w, EPOCH + 10000000);
  }
}

TEST_F(Utimes, TimesAreMultipliedInDoublePrecision)
{
  /* t * 1e7 is rounded to a double before it is truncated: computed wider,
   * 1.0000003 s would become 10000002 units.  The expected counts come from
   * plain IEEE double arithmetic. */
  struct Case {
    double t;
    int64_t units;
  };
  // The expected count is t * 1e7 cut toward zero, so the negative row gives -10000003, not
  // -10000004.
  const Case cases[] = {
    {1.0000003, 10000003LL},
    {1.0000007, 10000007LL},
    {1700000000.01663, 17000000000166300LL},
    {1700000000.0102948, 17000000000102950LL},
    {-1.0000003, -10000003LL},
  };
  write_file("f", "x");
  Root p(build(s(path("f"))));
  for (const Case &c : cases) {
    SCOPED_TRACE(c.units);
    Root at(build(flt(c.t))), mt(build(flt(c.t)));
    ASSERT_OK(call([&] { return vorn_unix_utimes(p, at, mt); }));
    int64_t a, w;
    raw_times(wpath(L"f"), &a, &w);
    EXPECT_EQ(a, EPOCH + c.units);
    EXPECT_EQ(w, EPOCH + c.units);
  }
}

TEST_F(Utimes, BothZeroMeansNow)
{
  write_file("f", "x");
  Root p(build(s(path("f"))));
  Root zero(build(flt(0.0)));
  FILETIME before, after;
  // The two clock readings enclose the call, so the stamp must lie between them, apart from the
  // allowance below.
  GetSystemTimeAsFileTime(&before);
  ASSERT_OK(call([&] { return vorn_unix_utimes(p, zero, zero); }));
  GetSystemTimeAsFileTime(&after);
  int64_t a, w;
  raw_times(wpath(L"f"), &a, &w);
  EXPECT_EQ(a, w) << "both times get the same value";
  /* The file system may keep coarser stamps: allow one second below. */
  EXPECT_GE(w, filetime_count(before) - 10000000);
  EXPECT_LE(w, filetime_count(after));
}

TEST_F(Utimes, Failures)
{
  Root at(build(flt(1.0)));
  for (const std::string &c : {path("missing"), std::string("nul\0byte", 8)}) {
    SCOPED_TRACE(c);
    Root p(build(s(c)));
    EXPECT_UNIX_ERROR(call([&] { return vorn_unix_utimes(p, at, at); }), uerr(UE_ENOENT), "utimes", c);
  }
  std::string nodir = path("nodir\\f");
  Root p(build(s(nodir)));
  EXPECT_UNIX_ERROR(call([&] { return vorn_unix_utimes(p, at, at); }), mapped(ERROR_PATH_NOT_FOUND),
                    "utimes", nodir);
}

TEST_F(Utimes, RefusedTimeRaisesTheSystemError)
{
  /* Just before 1601 there is no FILETIME: SetFileTime refuses it, and the
   * error is the one the raw call gives; neither time changes. */
  write_file("f", "x");
  // 11644473600 seconds separate 1601 from the Unix epoch, exactly EPOCH / 10000000. The extra
  // 0.0001 s takes count to about -1000.
  const double ancient = -11644473600.0001;
  const int64_t count = (int64_t)(ancient * 1e7) + EPOCH;
  // Splits the negative count into two halves; its sign bit ends up as the top bit of the high
  // half.
  FILETIME ft = {(DWORD)count, (DWORD)((uint64_t)count >> 32)};
  DWORD raw_err = 0;
  {
    RawHandle h(CreateFileW(wpath(L"f").c_str(), FILE_WRITE_ATTRIBUTES, 3, nullptr, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    ASSERT_TRUE(h.valid());
    // The null pointer leaves the creation time alone. If the system accepts the value there is no
    // refusal to compare with, so the test skips.
    if (SetFileTime(h.get(), nullptr, &ft, &ft))
      GTEST_SKIP() << "SetFileTime accepted a time before 1601 here";
    raw_err = GetLastError();
  }
  int64_t a0, w0, a1, w1;
  // Read before the call under test, so that the second reading can show that both times stayed as
  // they were.
  raw_times(wpath(L"f"), &a0, &w0);
  std::string fp = path("f");
  Root pf(build(s(fp)));
  Root old_time(build(flt(ancient)));
  EXPECT_UNIX_ERROR(call([&] { return vorn_unix_utimes(pf, old_time, old_time); }), mapped(raw_err),
                    "utimes", fp);
  raw_times(wpath(L"f"), &a1, &w1);
  EXPECT_EQ(a1, a0);
  EXPECT_EQ(w1, w0);
}

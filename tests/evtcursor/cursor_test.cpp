/* Creating and freeing cursors through the exported functions. */
#include "ring_support.h"

using namespace evt;

namespace {

// Exercises creation and release of native cursors directly, without host closures. Most tests
// write a ring file for a made-up pid, create a cursor from directory and pid, and compare the
// error code. They also check that a failed creation leaves the output pointer alone and keeps no
// hold on the file. The last test instead starts tracing in this process and reads its own ring,
// so it must stop tracing again for the tests that expect none.
class Cursor : public VornTest {};

// A marker that is compared but never dereferenced: finding it unchanged proves that a failed
// creation did not write its result.
vorn_runtime_events_cursor *const kUntouched = (vorn_runtime_events_cursor *)0x1234;

struct DomainsRow {
  const char *name;
  uint64_t max_domains;
  uint64_t version;
  runtime_events_error expected;
};

TEST_F(Cursor, MetadataChecksAtCreation)
{
  const DomainsRow rows[] = {
      {"4096 domains open", 4096, RUNTIME_EVENTS_VERSION, E_SUCCESS},
      {"4097 domains are corrupt", 4097, RUNTIME_EVENTS_VERSION, E_CORRUPT_STREAM},
      {"huge domain count is corrupt", 1ull << 40, RUNTIME_EVENTS_VERSION, E_CORRUPT_STREAM},
      {"any version opens", 1, 0xFFFFFFFFFFFFFFFFull, E_SUCCESS},
      {"version 0 opens", 1, 0, E_SUCCESS},
  };
  int pid = 100;
  for (const DomainsRow &row : rows) {
    SCOPED_TRACE(row.name);
    /* The file is built for the smaller of the two counts so that a
     * corrupt count is refused on the header alone. */
    RingFile f(row.max_domains > 4096 ? 1 : row.max_domains, 1, 1);
    // Set after the file was laid out, so header and contents may disagree; sync_metadata must
    // follow before the file is written.
    f.md.max_domains = row.max_domains;
    f.md.version = row.version;
    f.sync_metadata();
    std::wstring path = f.write(wtmp, ++pid);
    vorn_runtime_events_cursor *c = kUntouched;
    EXPECT_EQ(vorn_runtime_events_create_cursor(wtmp.c_str(), pid, &c), row.expected);
    if (row.expected != E_SUCCESS) {
      EXPECT_EQ(c, kUntouched);
      EXPECT_TRUE(file_is_closed_by_others(path)) << "a refused file must be closed and unmapped";
      continue;
    }
    ASSERT_NE(c, kUntouched);
    EXPECT_EQ(c->cursor_open, 1);
    EXPECT_EQ(c->cursor_in_poll, 0u);
    EXPECT_EQ(c->next_read_domain, 0);
    EXPECT_EQ(c->metadata.version, row.version);
    EXPECT_EQ(c->ring_file_size_bytes, f.bytes.size());
    for (uint64_t d = 0; d < row.max_domains; d++) ASSERT_EQ(c->current_positions[d], 0u);
    EXPECT_FALSE(file_is_closed_by_others(path));
    Recorder r;
    install_recorder(c);
    // Starts at 1 so that the 0 expected below must have been stored by the poll.
    uintnat consumed = 1;
    EXPECT_EQ(poll(c, r, 0, &consumed), E_SUCCESS);
    EXPECT_EQ(consumed, 0u);
    vorn_runtime_events_free_cursor(c);
    EXPECT_TRUE(file_is_closed_by_others(path)) << "freeing must close the file and mapping";
  }
}

TEST_F(Cursor, CreationFailures)
{
  ASSERT_FALSE(vorn_runtime_events_active()) << "tracing left on by an earlier test";
  vorn_runtime_events_cursor *c = kUntouched;
  /* Negative pid: the calling process's ring, the directory ignored. */
  EXPECT_EQ(vorn_runtime_events_create_cursor(wtmp.c_str(), -1, &c), E_NO_CURRENT_RING);
  // Another negative pid with a null directory gives the same answer, so neither value matters
  // here.
  EXPECT_EQ(vorn_runtime_events_create_cursor(nullptr, -7, &c), E_NO_CURRENT_RING);
  /* No such file. */
  EXPECT_EQ(vorn_runtime_events_create_cursor(wtmp.c_str(), 999, &c), E_OPEN_FAILURE);
  /* An empty file cannot be mapped. */
  RingFile empty;
  empty.bytes.clear();
  empty.write(wtmp, 5);
  EXPECT_EQ(vorn_runtime_events_create_cursor(wtmp.c_str(), 5, &c), E_MAP_FAILURE);
  /* A directory name that does not fit the 512-character buffer. */
  std::wstring long_dir = wtmp + L"/" + std::wstring(600, L'd');
  EXPECT_EQ(vorn_runtime_events_create_cursor(long_dir.c_str(), 5, &c), E_PATH_FAILURE);
  EXPECT_EQ(c, kUntouched);
}

TEST_F(Cursor, AllocationFailuresReleaseEverything)
{
  RingFile f(3, 8, 1);
  std::wstring path = f.write(wtmp, 77);
  /* Stat allocations of a creation: the record, the name, the positions. */
  for (uintnat nth = 1; nth <= 3; nth++) {
    SCOPED_TRACE(nth);
    vorn_runtime_events_cursor *c = kUntouched;
    // Makes the nth allocation fail, so each pass stops creation one step later with more already
    // acquired to give back.
    vorn_stat_fail_nth(nth);
    runtime_events_error e = vorn_runtime_events_create_cursor(wtmp.c_str(), 77, &c);
    // Switched off at once, so that no later allocation is hit.
    vorn_stat_fail_nth(0);
    EXPECT_EQ(e, E_ALLOC_FAIL);
    EXPECT_EQ(c, kUntouched);
    EXPECT_TRUE(file_is_closed_by_others(path));
  }
}

TEST_F(Cursor, NullDirectoryNamesTheCurrentDirectory)
{
  RingFile f(1, 8, 1);
  f.write(wtmp, 31);
  wchar_t saved[MAX_PATH + 1];
  ASSERT_GT(GetCurrentDirectoryW(MAX_PATH, saved), 0u);
  ASSERT_TRUE(SetCurrentDirectoryW(wtmp.c_str()));
  vorn_runtime_events_cursor *c = nullptr;
  runtime_events_error e = vorn_runtime_events_create_cursor(nullptr, 31, &c);
  // Restored before the assertion, which would otherwise leave the process in the temporary
  // directory on failure.
  SetCurrentDirectoryW(saved);
  ASSERT_EQ(e, E_SUCCESS);
  EXPECT_EQ(c->metadata.max_domains, 1u);
  vorn_runtime_events_free_cursor(c);
}

TEST_F(Cursor, OwnRingOfTheCallingProcess)
{
  // The 6 is a power of two, giving the 64 ring elements checked below; the 2 is the number of
  // domains.
  ASSERT_EQ(vorn_runtime_events_start(wtmp.c_str(), 6, 2), 0);
  vorn_runtime_events_cursor *c = nullptr;
  /* The directory argument is ignored for a negative pid. */
  runtime_events_error e = vorn_runtime_events_create_cursor(L"Z:/no/such/dir", -1, &c);
  EXPECT_EQ(e, E_SUCCESS);
  // A plain test rather than an assertion, so that tracing is still stopped when creation fails.
  if (e == E_SUCCESS) {
    EXPECT_EQ(c->metadata.max_domains, 2u);
    EXPECT_EQ(c->metadata.ring_size_elements, 64u);
    install_recorder(c);
    Recorder r;
    uintnat consumed = 0;
    EXPECT_EQ(poll(c, r, 0, &consumed), E_SUCCESS);
    ASSERT_GE(r.log.size(), 2u);
    EXPECT_EQ(r.log[0].rfind("lifecycle 0 ", 0), 0u) << r.log[0];
    vorn_runtime_events_free_cursor(c);
  }
  vorn_runtime_events_stop(1);
}

}  // namespace

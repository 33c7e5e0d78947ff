/* A bounded fuzz run: random and mutated ring files, and files changed
 * under the cursor between polls, polled through the exported functions
 * and the host-side primitive.  File sizes are whole pages (never whole
 * 64 KiB granules), so a read past the end of the mapping faults; the
 * callbacks check that every pointer they get lies inside the mapping or
 * the poll's buffer. */
#include "ring_support.h"

/* GCC 12 reports a false overlap in std::string concatenation. */
#pragma GCC diagnostic ignored "-Wrestrict"

#include <cstring>

using namespace evt;
using namespace vt;

namespace {

// A xorshift generator, so a fixed start value gives the same sequence on every run. The state
// must not be zero: zero maps to itself and the generator would then return 0 for ever.
struct Rng {
  uint64_t s;
  uint64_t next()
  {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  // A range of 0 gives 0 without a division and without advancing the state.
  uint64_t below(uint64_t n) { return n ? next() % n : 0; }
  bool chance(unsigned percent) { return below(100) < percent; }
};

// The user data handed to the callbacks. They count violations in bad rather than asserting, and
// the test checks the count after the last poll of a file.
struct FuzzCheck {
  const unsigned char *map = nullptr;
  uint64_t size = 0;
  int bad = 0;
  int calls = 0;
  // Shared with the loop that builds the files, so the callbacks' draws are taken from the same
  // sequence.
  Rng *rng = nullptr;
  // Returns 0 in about 3 calls of 100 and 1 otherwise, so some polls are cut short at a random
  // callback and the next poll has to pick up from there.
  int go_on() { return ++calls, rng->chance(3) ? 0 : 1; }
};

FuzzCheck *fc(void *p) { return (FuzzCheck *)p; }

int f_begin(int, void *p, uint64_t, ev_runtime_phase) { return fc(p)->go_on(); }
int f_counter(int, void *p, uint64_t, ev_runtime_counter, uint64_t) { return fc(p)->go_on(); }
// Reads all 20 counts whatever the length of the message, since the callback is not told that
// length. The volatile sum keeps the compiler from dropping the reads.
int f_alloc(int, void *p, uint64_t, uint64_t *sz)
{
  volatile uint64_t sum = 0;
  for (int i = 0; i < 20; i++) sum = sum + sz[i];
  return fc(p)->go_on();
}
int f_lifecycle(int, void *p, int64_t, ev_lifecycle, int64_t) { return fc(p)->go_on(); }
int f_lost(int, void *p, int words)
{
  if (words <= 0) fc(p)->bad++;
  return fc(p)->go_on();
}
// The whole 128-byte name record must lie in the mapping; one that ends exactly at its last byte
// is still in range. Reading all 128 bytes afterwards makes a bad pointer fault as well as being
// counted.
void check_name(void *p, const char *name)
{
  FuzzCheck *f = fc(p);
  const unsigned char *n = (const unsigned char *)name;
  if (n < f->map || n + 128 > f->map + f->size) f->bad++;
  volatile unsigned char sum = 0;
  for (int i = 0; i < 128; i++) sum = sum + n[i];
}
int f_unit(int, void *p, int64_t, uintnat, const char *name)
{
  check_name(p, name);
  return fc(p)->go_on();
}
int f_span(int, void *p, int64_t, uintnat, const char *name, ev_user_span s)
{
  check_name(p, name);
  if (s != EV_USER_SPAN_BEGIN && s != EV_USER_SPAN_END) fc(p)->bad++;
  return fc(p)->go_on();
}
int f_int(int, void *p, int64_t, uintnat, const char *name, uint64_t)
{
  check_name(p, name);
  return fc(p)->go_on();
}
int f_custom(int, void *p, int64_t, uintnat, const char *name, uintnat len, uint64_t *data)
{
  check_name(p, name);
  // The header and the timestamp take two words of a message, so the payload is at most the
  // longest message less 2.
  if (len > EV_MAX_MESSAGE_WORDS - 2) fc(p)->bad++;
  volatile uint64_t sum = 0;
  for (uintnat i = 0; i < len; i++) sum = sum + data[i];
  return fc(p)->go_on();
}

void install_checks(vorn_runtime_events_cursor *c)
{
  vorn_runtime_events_set_runtime_begin(c, f_begin);
  vorn_runtime_events_set_runtime_end(c, f_begin);
  vorn_runtime_events_set_runtime_counter(c, f_counter);
  vorn_runtime_events_set_alloc(c, f_alloc);
  vorn_runtime_events_set_lifecycle(c, f_lifecycle);
  vorn_runtime_events_set_lost_events(c, f_lost);
  vorn_runtime_events_set_user_unit(c, f_unit);
  vorn_runtime_events_set_user_span(c, f_span);
  vorn_runtime_events_set_user_int(c, f_int);
  vorn_runtime_events_set_user_custom(c, f_custom);
}

// Values at the edges of the reader's range checks: around the file size, and large powers of two.
// For example, 2^61 words times 8 bytes wraps to 0 in 64 bits. 64 and 80 are the header offset and
// ring header size that the producer writes. The default case gives an aligned offset inside the
// file.
uint64_t interesting(Rng &r, uint64_t size)
{
  switch (r.below(14)) {
    case 0: return 0;
    case 1: return 1;
    case 2: return 8;
    case 3: return 64;
    case 4: return 80;
    case 5: return size - 1;
    case 6: return size;
    case 7: return size + 1;
    case 8: return r.below(size);
    case 9: return 1ull << 61;
    case 10: return 1ull << 63;
    case 11: return ~0ull;
    case 12: return r.next();
    default: return r.below(size) & ~7ull;
  }
}

std::vector<uint64_t> random_message(Rng &r, unsigned max_len)
{
  // One message in ten draws its length from 0 to 1023, ignoring max_len; the others have 1 to
  // max_len words.
  unsigned len = (unsigned)(r.chance(10) ? r.below(1024) : 1 + r.below(max_len ? max_len : 1));
  // A drawn length of 0 still needs one word, which holds a header that claims length 0.
  std::vector<uint64_t> w(len ? len : 1);
  // Event ids mostly stay below 20, near the few names a test file has. The rest go up to 8191 and
  // can point past the end of the file.
  w[0] = EV_HEADER(len, r.chance(50), r.below(16), r.chance(80) ? r.below(20) : r.below(8192));
  for (size_t k = 1; k < w.size(); k++) w[k] = r.chance(30) ? r.next() : r.below(2000);
  return w;
}

/* A file image in the valid layout, filled with random messages. */
RingFile random_ring(Rng &r)
{
  // One to four domains, with rings of 2^3 to 2^8 words, that is 8 to 256.
  uint64_t domains = 1 + r.below(4);
  uint64_t words = 1ull << (3 + r.below(6));
  RingFile f(domains, words, 1 + (unsigned)r.below(24));
  for (uint64_t d = 0; d < domains; d++) {
    // The start may lie up to three laps in. A new cursor begins at position 0, so any other start
    // makes the first poll report lost words.
    uint64_t start = r.below(3 * words);
    f.set_positions(d, start, start);
    unsigned n = (unsigned)r.below(8);
    for (unsigned k = 0; k < n; k++) {
      std::vector<uint64_t> m = random_message(r, 12);
      // Stops before the ring would hold more than its size. With 8 words per ring and 6 pending,
      // a message of 3 gives 9 and ends the loop.
      if (f.hdr(d)->ring_tail + m.size() - f.hdr(d)->ring_head > words) break;
      f.append(d, m);
    }
    // Moves the head without regard to message boundaries, so it may land inside a message or
    // beyond the tail.
    if (r.chance(20)) f.hdr(d)->ring_head += r.below(words);
  }
  // The 70 percent draw is part of the loop condition, so names fill the records from 0 up to the
  // first failed draw. The check inside keeps to the records this file really has, which may be
  // fewer than 24.
  for (unsigned id = 0; id < 24 && r.chance(70); id++) {
    if (f.md.custom_events_offset + 128 * (id + 1) <= f.bytes.size()) f.set_name(id, "n" + std::to_string(id));
  }
  return f;
}

// Makes count edits in place without changing the size: a flipped bit, a random byte, or an
// aligned word set to an edge value. A cut-off word at the end of the buffer is left alone.
void mutate(Rng &r, std::vector<unsigned char> &bytes, unsigned count)
{
  for (unsigned k = 0; k < count && !bytes.empty(); k++) {
    size_t at = (size_t)r.below(bytes.size());
    switch (r.below(3)) {
      case 0: bytes[at] ^= (unsigned char)(1u << r.below(8)); break;
      case 1: bytes[at] = (unsigned char)r.next(); break;
      default: {
        size_t w = at & ~(size_t)7;
        if (w + 8 <= bytes.size()) {
          uint64_t v = interesting(r, bytes.size());
          memcpy(&bytes[w], &v, 8);
        }
      }
    }
  }
}

/* Whole pages, never a whole 64 KiB granule. */
void pad_to_pages(std::vector<unsigned char> &bytes)
{
  // Rounds up to 4096, so 5000 bytes become 8192. Windows places views at 64 KiB boundaries, so a
  // view that ends inside such a granule has inaccessible addresses after it, while a full granule
  // could be followed directly by another view. 65536 therefore becomes 69632.
  size_t n = (bytes.size() + 4095) & ~(size_t)4095;
  // Windows cannot map an empty file, so there is at least one page.
  if (n == 0) n = 4096;
  if (n % 65536 == 0) n += 4096;
  bytes.resize(n, 0);
}

class Fuzz : public VornTest {};

/* An access violation ends the child with code 77 (quietly, without the
 * debugger's report). */
LONG WINAPI exit_on_fault(EXCEPTION_POINTERS *info)
{
  if (info->ExceptionRecord->ExceptionCode == EXCEPTION_ACCESS_VIOLATION)
    TerminateProcess(GetCurrentProcess(), 77);
  return EXCEPTION_CONTINUE_SEARCH;
}

// The exit codes tell the outcomes apart: 2 for a missing argument, 3 for a failed mapping, 10 or
// 11 when the read past the end went through, 77 when it faulted.
VORN_CHILD_MODE(evt_read_past_mapping)
{
  if (argc < 1) return 2;
  AddVectoredExceptionHandler(1, exit_on_fault);
  std::wstring path = widen(argv[0]);
  HANDLE f = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 3, nullptr, OPEN_EXISTING, 0, nullptr);
  HANDLE m = CreateFileMappingW(f, nullptr, PAGE_READWRITE, 0, 0, nullptr);
  volatile unsigned char *v = (volatile unsigned char *)MapViewOfFile(m, FILE_MAP_ALL_ACCESS, 0, 0, 0);
  if (!v) return 3;
  unsigned char last = v[4095];
  unsigned char past = v[4096];
  return 10 + (last ^ past) % 2;  /* reached only when the read did not fault */
}

// Checks the assumption the fuzz run rests on. If such a read did not fault, an overrun by the
// reader could go unnoticed.
TEST_F(Fuzz, AReadPastTheMappingFaults)
{
  std::vector<unsigned char> page(4096, 7);
  RingFile f;
  f.bytes = page;
  std::wstring path = f.write(wtmp, 1);
  EXPECT_EQ(run_child("evt_read_past_mapping", {narrow(path)}), 77)
      << "the byte after a one-page mapping must be inaccessible";
}

TEST_F(Fuzz, RandomAndMutatedRingFiles)
{
  Rng rng{0x5EED0000C0FFEEull};
  /* A file written by the producer, as a seed for mutations. */
  ASSERT_EQ(vorn_runtime_events_start(wtmp.c_str(), 9, 2), 0);
  for (unsigned k = 0; k < 300; k++) {
    std::vector<uint64_t> m = random_message(rng, 10);
    // The generated header word is skipped because the producer writes its own. The payload length
    // is reduced to 0 to 39 words, far below the 512-word ring.
    vorn_runtime_events_emit_domain((unsigned)rng.below(2), (int)rng.below(2), (unsigned)rng.below(16),
                                    (unsigned)rng.below(4), m.data() + 1, (unsigned)(m.size() > 1 ? (m.size() - 1) % 40 : 0));
  }
  // With 0 the file stays on disk after the stop, so it can be read back here.
  vorn_runtime_events_stop(0);
  std::vector<unsigned char> seed_file;
  {
    std::wstring p = wtmp + L"/" + std::to_wstring(GetCurrentProcessId()) + L".events";
    HANDLE h = CreateFileW(p.c_str(), GENERIC_READ, 3, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD sz = GetFileSize(h, nullptr), got = 0;
    seed_file.resize(sz);
    ReadFile(h, seed_file.data(), sz, &got, nullptr);
    CloseHandle(h);
    ASSERT_EQ(got, sz);
    /* The names table is large; keep the rings and a few names. */
    runtime_events_metadata_header md;
    memcpy(&md, seed_file.data(), sizeof md);
    // Keeps 8 name records of 128 bytes. The full table has 8192 of them, 1 MiB, which would draw
    // nearly all the mutations away from the rings.
    seed_file.resize((size_t)md.custom_events_offset + 128 * 8);
  }

  const int iterations = 1500;
  int created = 0, corrupt = 0, delivered = 0;
  for (int it = 0; it < iterations; it++) {
    // The state before the iteration is what regenerates its file. The third kind also depends on
    // the producer's file, which holds timestamps of this run.
    uint64_t seed = rng.s;
    SCOPED_TRACE("iteration " + std::to_string(it) + " seed " + std::to_string(seed));
    std::vector<unsigned char> bytes;
    switch (it % 3) {
      case 0: {
        RingFile f = random_ring(rng);
        bytes = f.bytes;
        break;
      }
      case 1: {
        RingFile f = random_ring(rng);
        bytes = f.bytes;
        mutate(rng, bytes, 1 + (unsigned)rng.below(6));
        /* Metadata fields from the interesting values. */
        for (int k = 0; k < 2; k++) {
          uint64_t v = interesting(rng, bytes.size());
          // One of the eight words of the 64-byte metadata header. The word at offset 8 is held to
          // 64 at most so that more files get past the creation of the cursor and reach the polls.
          size_t at = 8 * (size_t)rng.below(8);
          if (at == 8 && v > 64) v = rng.below(64);
          memcpy(&bytes[at], &v, 8);
        }
        break;
      }
      default:
        bytes = seed_file;
        mutate(rng, bytes, 1 + (unsigned)rng.below(20));
        break;
    }
    pad_to_pages(bytes);
    RingFile img;
    img.bytes = bytes;
    // A separate number, and so a separate file name, for each iteration; no process with that id
    // has to exist.
    int pid = 20000 + it;
    img.write(wtmp, pid);

    vorn_runtime_events_cursor *c = nullptr;
    runtime_events_error e = vorn_runtime_events_create_cursor(wtmp.c_str(), pid, &c);
    if (e != E_SUCCESS) {
      ASSERT_EQ(e, E_CORRUPT_STREAM) << "only the domain count can be refused here";
      continue;
    }
    created++;
    FuzzCheck check;
    // The bounds are known only once the cursor has mapped the file, so they are set here, before
    // the first poll.
    check.map = (const unsigned char *)c->map;
    check.size = c->ring_file_size_bytes;
    check.rng = &rng;
    install_checks(c);
    for (int round = 0; round < 4; round++) {
      // Starts at 0 in each round because a failed poll does not write the count; an old value
      // would be added to the total twice.
      uintnat consumed = 0;
      runtime_events_error pe = vorn_runtime_events_read_poll(c, &check, rng.below(4), &consumed);
      ASSERT_TRUE(pe == E_SUCCESS || pe == E_CORRUPT_STREAM) << pe;
      if (pe == E_CORRUPT_STREAM) corrupt++;
      delivered += (int)consumed;
      // The busy flag must be cleared on the corrupt path too, or later polls would be refused as
      // busy.
      ASSERT_EQ(c->cursor_in_poll, 0u);
      /* A hostile writer changes the live file between polls. */
      unsigned char *live = (unsigned char *)c->map;
      for (int k = 0; k < 3; k++) {
        // Leaves the 64 bytes of metadata alone and hits ring headers, ring data and names, at
        // word boundaries.
        size_t at = (size_t)(64 + rng.below(check.size - 64)) & ~(size_t)7;
        uint64_t v = rng.chance(50) ? interesting(rng, check.size) : EV_HEADER(rng.below(1024), rng.below(2), rng.below(16), rng.below(30));
        if (at + 8 <= check.size) memcpy(live + at, &v, 8);
      }
    }
    EXPECT_EQ(check.bad, 0);
    vorn_runtime_events_free_cursor(c);
    if (HasFatalFailure()) return;
  }
  // Guards against a run that proves nothing: most files must open, and both the corrupt path and
  // normal delivery must have occurred.
  EXPECT_GT(created, iterations / 2);
  EXPECT_GT(corrupt, 0);
  EXPECT_GT(delivered, 0);
}

/* Closures for the host-side run: take anything, return unit. */
value ignore_fn(value, int, value *) { return VORN_UNIT; }
// Raising here would surface as a failure with another message than the corrupt stream the test
// allows, so an overlong payload fails the test.
value deser_any(value, int, value *argv)
{
  if (vorn_int_val(argv[1]) > 1024) vorn_failwith("deserializer given too much");
  return VORN_UNIT;
}

// The same random files go through the primitive that calls closures. Every third id is registered
// as "fz-n0", "fz-n3" and so on, and the files use the same names, so the reader meets both
// registered and unknown events.
TEST_F(Fuzz, HostSidePollOfRandomFiles)
{
  Rng rng{0xABCDEF12345ull};
  Root ser(vorn_alloc_closure(ignore_fn, 1, VORN_UNIT));
  Root deser(vorn_alloc_closure(deser_any, 2, VORN_UNIT));
  Root type(vorn_runtime_events_user_custom_type(ser, deser));
  for (int id = 0; id < 24; id++) {
    std::string name = "n" + std::to_string(id);
    if (id % 3 == 0) {
      ASSERT_OK(call([&] { return vorn_runtime_events_user_register(("fz-" + name).c_str(), type); }));
    }
  }
  Root f4(vorn_alloc_closure(ignore_fn, 4, VORN_UNIT));
  Root f3(vorn_alloc_closure(ignore_fn, 3, VORN_UNIT));
  Root f2(vorn_alloc_closure(ignore_fn, 2, VORN_UNIT));
  intnat cindex = vorn_int_val(vorn_field(vorn_field(type.get(), 0), 2));
  std::vector<V> lists;
  // The array is indexed by the event type's number, so it needs cindex + 1 entries for the custom
  // type to have one.
  for (intnat t = 0; t <= cindex; t++) lists.push_back(list({tuple({ref(f4)}), tuple({ref(f4)})}));
  Root record(build(::vt::record({some(ref(f3)), some(ref(f3)), some(ref(f4)), some(ref(f3)),
                                  some(ref(f4)), some(ref(f2)), array(lists)})));
  int polled = 0;
  for (int it = 0; it < 150; it++) {
    SCOPED_TRACE("iteration " + std::to_string(it));
    RingFile f = random_ring(rng);
    for (unsigned id = 0; id < 24; id += 3)
      if (f.md.custom_events_offset + 128 * (id + 1) <= f.bytes.size()) f.set_name(id, "fz-n" + std::to_string(id));
    if (it % 2) mutate(rng, f.bytes, 1 + (unsigned)rng.below(4));
    pad_to_pages(f.bytes);
    int pid = 40000 + it;
    f.write(wtmp, pid);
    Root arg(build(some(tuple({s(tmp), i(pid)}))));
    VornResult w = call([&] { return vorn_ml_runtime_events_create_cursor(arg); });
    if (!w.ok()) {
      EXPECT_FAILURE(w, "Runtime_events: could not obtain cursor");
      continue;
    }
    Root wrapper(w.result());
    // No bound, or a bound from 0 to 4.
    Root max_v(rng.chance(50) ? VORN_NONE : build(some(i((intnat)rng.below(5)))));
    for (int round = 0; round < 2; round++) {
      VornResult r = call([&] { return vorn_ml_runtime_events_read_poll(wrapper, record, max_v); });
      if (!r.ok()) {
        EXPECT_FAILURE(r, "Runtime_events: corrupt stream");
      }
      polled++;
    }
    ASSERT_OK(call([&] { return vorn_ml_runtime_events_free_cursor(wrapper); }));
  }
  // Each opened file adds two polls, so this demands at least 51 of the 150 files to open.
  EXPECT_GT(polled, 100);
}

}  // namespace

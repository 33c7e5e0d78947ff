/* The host's producer read back through evtcursor: file layout, lifecycle,
 * collections, dropping and the end-of-ring filler, the user-event
 * registry, and a live producer in a second process. */
#include "ring_support.h"

#include <cerrno>
#include <cstring>
#include <map>
#include <sstream>
#include <thread>

/* GCC 12 reports a false overlap in std::string concatenation. */
#pragma GCC diagnostic ignored "-Wrestrict"

using namespace evt;
using namespace vt;

namespace {

// Tracing is state of the whole process. A test that returns early from an assertion would leave
// it running, and the next start would get EALREADY, so the teardown stops it in every case.
class Producer : public VornTest {
 protected:
  void TearDown() override
  {
    vorn_runtime_events_stop(1);
    VornTest::TearDown();
  }
};

// Makes both kinds of slash equal, so paths can be compared as text. It works on its own copy of
// the string.
std::wstring normalise(std::wstring p)
{
  for (wchar_t &ch : p)
    if (ch == L'/') ch = L'\\';
  return p;
}

TEST_F(Producer, StartStopAndLayout)
{
  // The second argument is the base-2 logarithm of the ring size in words: 3 is refused, while 6
  // below gives 64. The third is the number of domains, of which 4097 is too many.
  EXPECT_EQ(vorn_runtime_events_start(wtmp.c_str(), 3, 1), EINVAL);
  EXPECT_EQ(vorn_runtime_events_start(wtmp.c_str(), 6, 4097), EINVAL);
  EXPECT_EQ(vorn_runtime_events_start((wtmp + L"/no/such").c_str(), 6, 1), ENOENT);
  EXPECT_EQ(vorn_runtime_events_current_location(), nullptr);

  ASSERT_EQ(vorn_runtime_events_start(wtmp.c_str(), 6, 3), 0);
  EXPECT_EQ(vorn_runtime_events_start(wtmp.c_str(), 6, 3), EALREADY);
  // The returned path belongs to the caller, which frees it with vorn_stat_free.
  wchar_t *loc = vorn_runtime_events_current_location();
  ASSERT_NE(loc, nullptr);
  std::wstring expected = normalise(wtmp + L"/" + std::to_wstring(GetCurrentProcessId()) + L".events");
  EXPECT_EQ(normalise(loc), expected);
  vorn_stat_free(loc);

  vorn_runtime_events_cursor *c = open_cursor(wtmp, (int)GetCurrentProcessId());
  ASSERT_NE(c, nullptr);
  const runtime_events_metadata_header &md = c->metadata;
  EXPECT_EQ(md.version, (uint64_t)RUNTIME_EVENTS_VERSION);
  EXPECT_EQ(md.max_domains, 3u);
  EXPECT_EQ(md.ring_header_size_bytes, 80u);
  EXPECT_EQ(md.ring_size_elements, 64u);
  EXPECT_EQ(md.ring_size_bytes, 512u);
  EXPECT_EQ(md.headers_offset, 64u);
  EXPECT_EQ(md.data_offset % 8, 0u);
  // The 64-byte metadata and three ring headers of 80 bytes end at 304. The test asks only for an
  // aligned offset at or after that, so padding is allowed.
  EXPECT_GE(md.data_offset, 64u + 3 * 80);
  // Three rings of 64 words, 512 bytes each, lie back to back before the names, which are 8192
  // records of 128 bytes.
  EXPECT_EQ(md.custom_events_offset, md.data_offset + 3 * 512);
  EXPECT_EQ(c->ring_file_size_bytes, md.custom_events_offset + 8192u * 128);

  install_recorder(c);
  Recorder r;
  uintnat consumed = 0;
  ASSERT_EQ(poll(c, r, 0, &consumed), E_SUCCESS);
  ASSERT_GE(r.log.size(), 2u);
  // Splits a recorder line at single spaces into kind, domain, timestamp, event and data, in that
  // order.
  auto fields = [](const std::string &line) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < line.size()) {
      size_t sp = line.find(' ', pos);
      if (sp == std::string::npos) sp = line.size();
      out.push_back(line.substr(pos, sp - pos));
      pos = sp + 1;
    }
    return out;
  };
  std::vector<std::string> start = fields(r.log[0]), spawn = fields(r.log[1]);
  EXPECT_EQ(start[0], "lifecycle");
  EXPECT_EQ(start[3], std::to_string(EV_RING_START));
  EXPECT_EQ(start[4], std::to_string(GetCurrentProcessId()));
  EXPECT_EQ(spawn[3], std::to_string(EV_DOMAIN_SPAWN));
  // Event timestamps come from the same clock as vorn_time_counter, so one taken earlier cannot be
  // greater.
  EXPECT_LE(std::stoull(start[2]), vorn_time_counter());

  /* Paused: nothing is written. */
  vorn_runtime_events_pause();
  // The result tells whether the message was written: 0 while paused or stopped, 1 when it went
  // into the ring.
  EXPECT_EQ(vorn_runtime_events_emit(0, EV_BEGIN, 1, nullptr, 0), 0);
  vorn_runtime_events_resume();
  EXPECT_EQ(vorn_runtime_events_emit(0, EV_BEGIN, 2, nullptr, 0), 1);
  /* Stopped: the file stays readable, location is gone. */
  vorn_runtime_events_stop(0);
  EXPECT_EQ(vorn_runtime_events_current_location(), nullptr);
  EXPECT_EQ(vorn_runtime_events_emit(0, EV_BEGIN, 3, nullptr, 0), 0);
  Recorder r2;
  ASSERT_EQ(poll(c, r2, 0, &consumed), E_SUCCESS);
  std::vector<std::string> kinds;
  // Other runtime events may lie between these, so only lifecycle lines and the phase emitted
  // after resuming are kept.
  for (const std::string &line : r2.log) {
    std::vector<std::string> f = fields(line);
    if (f[0] == "lifecycle" || (f[0] == "begin" && f[3] == "2")) kinds.push_back(f[0] + " " + f[3]);
  }
  // Pause, resume, the one phase, then stop. The start and the domain spawn are absent because the
  // first poll had already consumed them.
  EXPECT_EQ(kinds, (std::vector<std::string>{"lifecycle 2", "lifecycle 3", "begin 2", "lifecycle 1"}));
  vorn_runtime_events_free_cursor(c);
}

// A thread the runtime does not know gets 0 from the emit call instead of failing, yet it may stop
// tracing for the process.
TEST_F(Producer, ThreadsOutsideTheRuntimeEmitNothingAndMayStop)
{
  ASSERT_EQ(vorn_runtime_events_start(wtmp.c_str(), 6, 1), 0);
  int emitted = 7;
  std::thread t([&] {
    emitted = vorn_runtime_events_emit(0, EV_BEGIN, 1, nullptr, 0);
    vorn_runtime_events_stop(0);
  });
  t.join();
  EXPECT_EQ(emitted, 0);
  EXPECT_FALSE(vorn_runtime_events_active());
}

TEST_F(Producer, CollectionsAppearAsPhasesCountersAndAllocations)
{
  // 2^16 words, enough for the whole collection, so that a lost-words line can be treated as an
  // error below.
  ASSERT_EQ(vorn_runtime_events_start(wtmp.c_str(), 16, 1), 0);
  {
    // The structure is held by a root during the collection and let go at the end of the block,
    // before the events are read.
    Root keep(build(list({s("a"), s(std::string(200, 'b')), tuple({i(1), i(2), i(3)})})));
    vorn_full_major();
  }
  vorn_runtime_events_cursor *c = nullptr;
  // A null directory and a pid of -1 select the ring file of this process.
  ASSERT_EQ(vorn_runtime_events_create_cursor(nullptr, -1, &c), E_SUCCESS);
  install_recorder(c);
  Recorder r;
  uintnat consumed = 0;
  ASSERT_EQ(poll(c, r, 0, &consumed), E_SUCCESS);
  int depth = 0, collections = 0, counters = 0, allocs = 0;
  uint64_t allocated = 0;
  std::map<int, int> counter_ids;
  for (const std::string &line : r.log) {
    char kind[32];
    int d = 0, id = 0;
    unsigned long long ts = 0;
    // Lines differ in their number of fields. Three must always parse, and a lost line has just
    // those three: kind, domain and words.
    ASSERT_GE(sscanf(line.c_str(), "%31s %d %llu %d", kind, &d, &ts, &id), 3) << line;
    std::string k = kind;
    if (k == "lost") FAIL() << "a 2^16-word ring lost words: " << line;
    if (k == "begin") {
      // Phases nest, so begins and ends are balanced like brackets; the depth may never fall below
      // 0 and must end at 0.
      depth++;
      if (id == EV_MAJOR) collections++;
    } else if (k == "end") {
      depth--;
      ASSERT_GE(depth, 0) << "end without begin";
    } else if (k == "counter") {
      counters++;
      counter_ids[id]++;
    } else if (k == "alloc") {
      allocs++;
      // "alloc " takes 6 characters, so the search from 6 finds the space after the domain and the
      // stream starts at the timestamp. That is read and dropped; the numbers after it are summed.
      std::istringstream in(line.substr(line.find(' ', 6) + 1));
      unsigned long long t, v;
      in >> t;
      while (in >> v) allocated += v;
    }
  }
  EXPECT_EQ(depth, 0);
  EXPECT_GE(collections, 1);
  // Each major phase must bring exactly one sample of each of these three counters.
  EXPECT_EQ(counter_ids[EV_C_MAJOR_HEAP_POOL_LIVE_WORDS], collections);
  EXPECT_EQ(counter_ids[EV_C_MAJOR_HEAP_WORDS], collections);
  EXPECT_EQ(counter_ids[EV_C_MINOR_ALLOCATED_WORDS], collections);
  EXPECT_GE(allocs, 1);
  EXPECT_GE(allocated, 5u) << "the list, strings and tuple were allocated";
  vorn_runtime_events_free_cursor(c);
}

/* Payload word j of numbered message k. */
uint64_t word_of(uint64_t k, unsigned j) { return k * 0x9E3779B97F4A7C15ull + j * 0x632BE59BD9B4E019ull; }

// What the reader saw of a numbered run, kept per domain because each ring has its own order and
// its own losses.
struct Numbered {
  std::map<int, std::vector<uint64_t>> seen;      /* per domain, numbers in order */
  std::map<int, uint64_t> lost;                   /* per domain, words */
  std::map<int, std::vector<size_t>> lost_before; /* index into seen when reported */
  // Counts payload words that do not belong to the number in word 0, and messages with no payload
  // at all.
  int torn = 0;
};

// Word 0 carries the message number and every later word can be computed from it. If the producer
// overwrote a slot while it was being read, the words come from different messages and do not
// match.
int numbered_custom(int d, void *p, int64_t, uintnat, const char *, uintnat len, uint64_t *data)
{
  Numbered *n = (Numbered *)p;
  // The numbered producer sends at least one payload word, so an empty message cannot be one of
  // its own.
  if (len == 0) {
    n->torn++;
    return 1;
  }
  for (uintnat j = 1; j < len; j++)
    if (data[j] != word_of(data[0], (unsigned)j)) n->torn++;
  n->seen[d].push_back(data[0]);
  return 1;
}

int numbered_lost(int d, void *p, int words)
{
  Numbered *n = (Numbered *)p;
  n->lost[d] += (uint64_t)words;
  // Notes how many messages had arrived before the report. A value of 5 means that the gap lies
  // before the message with index 5.
  n->lost_before[d].push_back(n->seen[d].size());
  return 1;
}

// Writes a message of npayload + 2 words, the header and timestamp included. At least one payload
// word is needed for the number, and the buffer holds 64 at most.
void emit_numbered(unsigned domain, uint64_t k, unsigned npayload)
{
  uint64_t words[64];
  words[0] = k;
  for (unsigned j = 1; j < npayload; j++) words[j] = word_of(k, j);
  vorn_runtime_events_emit_domain(domain, 1, EV_USER_MSG_TYPE_CUSTOM, 1, words, npayload);
}

/* Numbers delivered in increasing order, every gap after a lost report. */
void check_order(const Numbered &n, int d, uint64_t count)
{
  // If nothing at all arrived there is no entry for the domain, which is a failure in itself.
  auto it = n.seen.find(d);
  ASSERT_NE(it, n.seen.end());
  const std::vector<uint64_t> &s = it->second;
  std::vector<size_t> reports;
  if (n.lost_before.count(d)) reports = n.lost_before.at(d);
  uint64_t expect = 0;
  size_t r = 0;
  for (size_t i = 0; i < s.size(); i++) {
    bool reported = false;
    // Takes all reports made up to this message and remembers whether one came directly before it.
    // With numbers 0, 1, 5 and a report at index 2, message 5 may follow 1, and 2 to 4 count as
    // reported. A report without a missing number is accepted, since lost words can be filler.
    while (r < reports.size() && reports[r] <= i) {
      reported |= reports[r] == i;
      r++;
    }
    ASSERT_GE(s[i], expect) << "out of order or twice at " << i;
    if (s[i] != expect) {
      ASSERT_TRUE(reported) << "numbers " << expect << ".." << s[i] - 1 << " vanished unreported";
    }
    expect = s[i] + 1;
  }
  // A full ring drops its oldest messages, so the newest one must still be there at the end.
  EXPECT_EQ(expect, count) << "the last message must be delivered";
}

TEST_F(Producer, FullRingDropsOldestAndFillsTheEnd)
{
  // 2^5 gives rings of 32 words, with two domains.
  ASSERT_EQ(vorn_runtime_events_start(wtmp.c_str(), 5, 2), 0);
  vorn_runtime_events_cursor *c = open_cursor(wtmp, (int)GetCurrentProcessId());
  ASSERT_NE(c, nullptr);
  vorn_runtime_events_set_user_custom(c, numbered_custom);
  vorn_runtime_events_set_lost_events(c, numbered_lost);
  Numbered n;
  /* Sizes 3 to 8 words in a 32-word ring: fillers at the end and drops;
   * polls now and then. */
  uint64_t k = 0;
  // Up to 12 messages are written between two polls. They average 5.5 words, so a long round
  // writes about 66 words into 32 and must drop some, while short rounds lose little or nothing.
  for (int round = 0; round < 50; round++) {
    for (int j = 0; j < round % 13; j++, k++) emit_numbered(1, k, 1 + (unsigned)(k % 6));
    // The header of domain 1: 64 bytes of metadata and the 80-byte header of domain 0 come before
    // it.
    runtime_events_buffer_header *h = (runtime_events_buffer_header *)((char *)c->map + 64 + 80);
    // Head and tail only grow, so their difference is the number of words in use and may not
    // exceed the ring.
    ASSERT_LE(h->ring_tail - h->ring_head, 32u);
    ASSERT_EQ(vorn_runtime_events_read_poll(c, &n, 0, nullptr), E_SUCCESS);
  }
  /* One message as long as the whole ring. */
  emit_numbered(1, k++, 30);
  ASSERT_EQ(vorn_runtime_events_read_poll(c, &n, 0, nullptr), E_SUCCESS);
  uint64_t too_long[31] = {0};
  EXPECT_EQ(vorn_runtime_events_emit_domain(1, 1, EV_USER_MSG_TYPE_CUSTOM, 1, too_long, 31), -1)
      << "a message longer than the ring is refused";
  EXPECT_EQ(n.torn, 0);
  EXPECT_GT(n.lost[1], 0u);
  // k also counts the message that filled the ring, so that one has to be the last delivered.
  check_order(n, 1, k);
  vorn_runtime_events_free_cursor(c);
}

TEST_F(Producer, UserRegistryEndToEnd)
{
  Root ser(vorn_alloc_closure([](value, int, value *argv) -> value { return argv[0]; }, 1, VORN_UNIT));
  Root deser(vorn_alloc_closure(
      [](value, int, value *argv) -> value {
        // The bytes are copied out before the result is allocated, since the allocation may run a
        // collection. The buffer has room for the 1024 bytes a payload can have.
        static char tmp[1100];
        intnat len = vorn_int_val(argv[1]);
        memcpy(tmp, vorn_string_val(argv[0]), (size_t)len);
        return vorn_alloc_initialized_string((mlsize_t)len, tmp);
      },
      2, VORN_UNIT));
  Root ctype(vorn_runtime_events_user_custom_type(ser, deser));
  Root e_unit(vorn_runtime_events_user_register("p-unit", VORN_UNIT));
  Root e_int(vorn_runtime_events_user_register("p-int", vorn_val_int(EV_USER_ML_TYPE_INT)));
  Root e_span(vorn_runtime_events_user_register("p-span", vorn_val_int(EV_USER_ML_TYPE_SPAN)));
  Root e_custom(vorn_runtime_events_user_register("p-custom", ctype));

  /* The registry's answers. */
  EXPECT_EQ(vorn_runtime_events_user_register("p-int", vorn_val_int(EV_USER_ML_TYPE_INT)), e_int.get());
  EXPECT_INVALID_ARGUMENT(call([] { return vorn_runtime_events_user_register("p-int", VORN_UNIT); }),
                          "Runtime_events.User.register: name already registered with another type");
  // A name record has 128 bytes and one is needed for the terminating zero, so 128 characters are
  // one too many.
  EXPECT_INVALID_ARGUMENT(call([] { return vorn_runtime_events_user_register(std::string(128, 'n').c_str(), VORN_UNIT); }),
                          "Runtime_events.User.register: name must have 1 to 127 bytes");
  EXPECT_EQ(vorn_runtime_events_user_resolve("p-int", EV_USER_ML_TYPE_INT), e_int.get());
  EXPECT_EQ(vorn_runtime_events_user_resolve("p-custom", EV_USER_ML_TYPE_CUSTOM), e_custom.get());
  // A name known under another type, or not known at all, gives unit when a custom event is asked
  // for. For a built-in type the answer is a new event with id -1 and the requested type, as the
  // span case below shows.
  EXPECT_EQ(vorn_runtime_events_user_resolve("p-unit", EV_USER_ML_TYPE_CUSTOM), VORN_UNIT);
  EXPECT_EQ(vorn_runtime_events_user_resolve("never-registered", EV_USER_ML_TYPE_CUSTOM), VORN_UNIT);
  value fresh = vorn_runtime_events_user_resolve("p-int", EV_USER_ML_TYPE_SPAN);
  EXPECT_EQ(vorn_field(fresh, 0), vorn_val_int(-1));
  EXPECT_EQ(vorn_field(fresh, 2), vorn_val_int(EV_USER_ML_TYPE_SPAN));

  /* Registered before tracing: the names are written at start. */
  /* Checked mode collects at every allocation: room for those events. */
  ASSERT_EQ(vorn_runtime_events_start(wtmp.c_str(), 16, 1), 0);
  Root hello(build(s("hello, ring")));
  ASSERT_OK(call_void([&] {
    vorn_runtime_events_user_write(e_unit, VORN_UNIT);
    vorn_runtime_events_user_write(e_int, vorn_val_int(-42));
    vorn_runtime_events_user_write(e_span, vorn_val_int(EV_USER_SPAN_BEGIN));
    vorn_runtime_events_user_write(e_span, vorn_val_int(EV_USER_SPAN_END));
    vorn_runtime_events_user_write(e_custom, hello);
  }));
  /* Registered while tracing: the name goes into the file at once. */
  Root e_late(vorn_runtime_events_user_register("p-late", VORN_UNIT));
  {
    vorn_runtime_events_cursor *own = nullptr;
    ASSERT_EQ(vorn_runtime_events_create_cursor(nullptr, -1, &own), E_SUCCESS);
    // The names table is indexed by event id, which is field 0 of the event, in steps of 128
    // bytes.
    const char *names = (const char *)own->map + own->metadata.custom_events_offset;
    EXPECT_STREQ(names + 128 * vorn_int_val(vorn_field(e_late.get(), 0)), "p-late");
    EXPECT_STREQ(names + 128 * vorn_int_val(vorn_field(e_custom.get(), 0)), "p-custom");
    vorn_runtime_events_free_cursor(own);
  }
  // The serializer returns its argument unchanged, so writing an integer makes it return something
  // that is not a string.
  Root not_string(build(i(3)));
  EXPECT_INVALID_ARGUMENT(call_void([&] { vorn_runtime_events_user_write(e_custom, not_string); }),
                          "Runtime_events.User.write: serializer must return a string");

  /* Read back through the host-side cursor of this process. */
  VornResult w = call([] { return vorn_ml_runtime_events_create_cursor(VORN_NONE); });
  ASSERT_OK(w);
  Root wrapper(w.result());
  // The logger must convert to a plain function pointer and so cannot capture; it reaches the log
  // because the log is static. It is cleared in case the test runs more than once in a process.
  static std::vector<std::string> log;
  log.clear();
  // The third argument is the event, with its id in field 0 and its name in field 1; the fourth is
  // the decoded value, an integer or a string. Taking the string with its length keeps zero bytes.
  auto logger = [](value env, int argc, value *argv) -> value {
    value ev = argv[2], data = argv[3];
    std::string line = std::string(vorn_string_val(vorn_field(ev, 1))) + " id " +
                       std::to_string(vorn_int_val(vorn_field(ev, 0))) + " ";
    line += vorn_is_int(data) ? std::to_string(vorn_int_val(data))
                              : std::string(vorn_string_val(data), vorn_string_length(data));
    log.push_back(line);
    return VORN_UNIT;
  };
  Root f(vorn_alloc_closure(logger, 4, VORN_UNIT));
  intnat cindex = vorn_int_val(vorn_field(vorn_field(ctype.get(), 0), 2));
  std::vector<V> lists;
  // Entries 0 to 2 serve the built-in types and cindex the custom type. Types in between belong to
  // other registrations and get empty lists, but need their places so that the index is right.
  for (intnat t = 0; t <= cindex; t++) lists.push_back(t <= 2 || t == cindex ? list({tuple({ref(f)})}) : list({}));
  Root record(build(::vt::record({none(), none(), none(), none(), none(), none(), array(lists)})));
  Root none_v(VORN_NONE);
  VornResult r = call([&] { return vorn_ml_runtime_events_read_poll(wrapper, record, none_v); });
  ASSERT_OK(r);
  auto id = [](const Root &e) { return std::to_string(vorn_int_val(vorn_field(e.get(), 0))); };
  // Exactly the five writes, in order. The refused integer write must leave no trace, and the late
  // event was registered but never written.
  EXPECT_EQ(log, (std::vector<std::string>{"p-unit id " + id(e_unit) + " 0", "p-int id " + id(e_int) + " -42",
                                           "p-span id " + id(e_span) + " 0", "p-span id " + id(e_span) + " 1",
                                           "p-custom id " + id(e_custom) + " hello, ring"}));
  call([&] { return vorn_ml_runtime_events_free_cursor(wrapper); });
}

/* A custom payload is refused at the emitting call exactly when the
 * host-side reader could not deliver it (its 1024-byte read buffer), so no
 * event is written that never reaches a closure. */
TEST_F(Producer, CustomPayloadsTheReaderCannotDeliverAreRefused)
{
  Root ser(vorn_alloc_closure([](value, int, value *argv) -> value { return argv[0]; }, 1, VORN_UNIT));
  // Returns only the length it was given, which is all this test compares.
  Root deser(vorn_alloc_closure(
      [](value, int, value *argv) -> value { return vorn_val_int(vorn_int_val(argv[1])); }, 2, VORN_UNIT));
  Root ctype(vorn_runtime_events_user_custom_type(ser, deser));
  Root ev(vorn_runtime_events_user_register("p-limit", ctype));
  ASSERT_EQ(vorn_runtime_events_start(wtmp.c_str(), 16, 1), 0);

  struct Row {
    size_t len;
    bool accepted;
  };
  // The limit is tried from both sides: 1024 bytes pass and 1025 do not.
  const Row rows[] = {{0, true}, {1, true}, {1023, true}, {1024, true}, {1025, false}, {8167, false}};
  std::vector<intnat> expected;
  for (const Row &row : rows) {
    SCOPED_TRACE(row.len);
    std::string text(row.len, 'x');
    Root data(vorn_alloc_initialized_string((mlsize_t)row.len, text.data()));
    VornResult w = call_void([&] { vorn_runtime_events_user_write(ev, data); });
    if (row.accepted) {
      EXPECT_OK(w);
      expected.push_back((intnat)row.len);
    } else {
      EXPECT_INVALID_ARGUMENT(w, "Runtime_events.User.write: serialized value of event \"p-limit\" longer than 1024 bytes");
    }
    /* The raw producer call draws the same line. */
    unsigned id = (unsigned)vorn_int_val(vorn_field(ev.get(), 0));
    // Returns -1 for a refused payload and 1 for a written one, where the call above raises an
    // exception.
    EXPECT_EQ(vorn_runtime_events_emit_custom(id, text.data(), row.len), row.accepted ? 1 : -1);
    if (row.accepted) expected.push_back((intnat)row.len);
  }

  /* Everything written reaches the closure, nothing else was written. */
  VornResult wr = call([] { return vorn_ml_runtime_events_create_cursor(VORN_NONE); });
  ASSERT_OK(wr);
  Root wrapper(wr.result());
  static std::vector<intnat> lengths;
  lengths.clear();
  Root f(vorn_alloc_closure(
      [](value, int, value *argv) -> value {
        lengths.push_back(vorn_int_val(argv[3]));
        return VORN_UNIT;
      },
      4, VORN_UNIT));
  intnat cindex = vorn_int_val(vorn_field(vorn_field(ctype.get(), 0), 2));
  std::vector<V> lists;
  for (intnat t = 0; t <= cindex; t++) lists.push_back(t == cindex ? list({tuple({ref(f)})}) : list({}));
  Root record(build(::vt::record({none(), none(), none(), none(), none(), none(), array(lists)})));
  Root none_v(VORN_NONE);
  ASSERT_OK(call([&] { return vorn_ml_runtime_events_read_poll(wrapper, record, none_v); }));
  // Each accepted length was written twice, once by each call, so the closures must see 0, 0, 1,
  // 1, 1023, 1023, 1024, 1024.
  EXPECT_EQ(lengths, expected);
  call([&] { return vorn_ml_runtime_events_free_cursor(wrapper); });
}

/* The producer process: numbered messages into domains 1 (4 words each,
 * a ring of 256 words: no fillers, so lost words are exactly 4 per
 * missing message) and 2 (3 to 10 words), in bursts. */
VORN_CHILD_MODE(evt_live_producer)
{
  // The exit codes separate the failures: 2 for missing arguments, 3 when tracing did not start, 4
  // when the go file never came.
  if (argc < 2) return 2;
  host_start(1);
  std::wstring dir = widen(argv[0]);
  uint64_t count = strtoull(argv[1], nullptr, 10);
  if (vorn_runtime_events_start(dir.c_str(), 8, 3) != 0) return 3;
  // Created after tracing has started, so once the parent sees this file the ring file exists and
  // can be opened.
  HANDLE ready = CreateFileW((dir + L"/ready").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  CloseHandle(ready);
  for (int waited = 0; GetFileAttributesW((dir + L"/go").c_str()) == INVALID_FILE_ATTRIBUTES; waited++) {
    if (waited > 30000) return 4;
    Sleep(1);
  }
  for (uint64_t k = 0; k < count; k++) {
    // Two payload words make messages of 4 words, and 64 of them fill the 256-word ring exactly,
    // so none needs a filler at the end.
    emit_numbered(1, k, 2);
    emit_numbered(2, k, 1 + (unsigned)(k % 8));
    // A burst of 400 messages puts 1600 words into domain 1, more than six times its ring, and the
    // pause then lets the reader catch up.
    if (k % 400 == 399) Sleep(1);
  }
  vorn_runtime_events_stop(0);
  return 0;
}

TEST_F(Producer, LiveProducerInAnotherProcess)
{
  const uint64_t count = 40000;
  Child child;
  ASSERT_TRUE(child.start("evt_live_producer", {tmp, std::to_string(count)}));
  for (int waited = 0; GetFileAttributesW((wtmp + L"/ready").c_str()) == INVALID_FILE_ATTRIBUTES; waited++) {
    ASSERT_LT(waited, 30000) << "the producer did not start";
    // Ends the wait at once if the child has died, instead of after the full time.
    ASSERT_TRUE(child.running());
    Sleep(1);
  }
  // Opened before the go file is created, so the reader is in place before the first numbered
  // message is written.
  vorn_runtime_events_cursor *c = open_cursor(wtmp, (int)child.pid());
  ASSERT_NE(c, nullptr);
  vorn_runtime_events_set_user_custom(c, numbered_custom);
  vorn_runtime_events_set_lost_events(c, numbered_lost);
  Numbered n;
  HANDLE go = CreateFileW((wtmp + L"/go").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  CloseHandle(go);
  int polls = 0;
  // Polls without pause for as long as the child lives, so that reads and overwrites overlap.
  while (WaitForSingleObject(child.handle(), 0) == WAIT_TIMEOUT) {
    ASSERT_EQ(vorn_runtime_events_read_poll(c, &n, 0, nullptr), E_SUCCESS);
    polls++;
  }
  EXPECT_EQ(child.wait(), 0);
  /* The file outlives the producer: read what is left. */
  uintnat consumed = 1;
  while (consumed != 0) ASSERT_EQ(vorn_runtime_events_read_poll(c, &n, 0, &consumed), E_SUCCESS);

  EXPECT_EQ(n.torn, 0) << "a torn message was delivered";
  for (int d : {1, 2}) {
    SCOPED_TRACE(d);
    check_order(n, d, count);
    runtime_events_buffer_header *h = (runtime_events_buffer_header *)((char *)c->map + 64 + 80 * d);
    // The position matches the producer's tail: nothing is left unread in either ring.
    EXPECT_EQ(c->current_positions[d], h->ring_tail);
  }
  // With 39000 of 40000 messages seen, 1000 are missing and exactly 4000 words must have been
  // reported lost. Domain 2 has fillers and mixed sizes, so no such equation holds for it.
  EXPECT_EQ(n.lost[1], 4 * (count - n.seen[1].size())) << "every missing message is 4 lost words";
  EXPECT_GT(n.lost[1] + n.lost[2], 0u) << "the rings were meant to overflow";
  // At most 64 messages of 4 words can remain after the producer ends, so more than 64 means that
  // some were read while it was running.
  EXPECT_GT(n.seen[1].size(), 256u / 4) << "more than one ring's worth was read live";
  RecordProperty("polls", polls);
  RecordProperty("delivered_d1", (int)n.seen[1].size());
  vorn_runtime_events_free_cursor(c);
}

}  // namespace

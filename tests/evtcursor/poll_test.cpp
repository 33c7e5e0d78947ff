/* Polling hand-built ring files through the exported functions: decoding
 * and counting per message type, ring-end lengths, lost words, the bound
 * across domains, early exits, corrupt files, busy and reentrant polls. */
#include "ring_support.h"

/* GCC 12 reports a false overlap in std::string concatenation. */
#pragma GCC diagnostic ignored "-Wrestrict"

#include <thread>

using namespace evt;

namespace {

class Poll : public VornTest {
 protected:
  int pid = 4242;
  // Writes the image and opens a cursor on it. Later edits to f do not reach the cursor; a test
  // that changes the ring afterwards writes through c->map.
  vorn_runtime_events_cursor *open(RingFile &f)
  {
    f.write(wtmp, pid);
    return open_cursor(wtmp, pid);
  }
};

/* The message after which every successful decoding row is checked. */
const std::vector<uint64_t> kMarker = msg(false, EV_BEGIN, 49, 2);
// Domain 0, timestamp 1000 and phase 49, as the recorder prints them.
const char *kMarkerLine = "begin 0 1000 49";

// Names the callback taken away before the poll. A message too short for its type is refused only
// when a callback would have to read the absent words.
enum Without { ALL, NO_COUNTER, NO_ALLOC, NO_USER_INT };

// One message with the outcome expected of it. For a corrupt row, log and counted are not looked
// at, since nothing may be delivered.
struct DecodeRow {
  const char *name;
  std::vector<uint64_t> words;
  Without without;
  runtime_events_error err;
  std::vector<std::string> log;    /* before the marker */
  uintnat counted;                 /* without the marker */
};

// Multiples of 3 starting at 3, so no count given is 0 and a zero-filled slot can be told from a
// real one.
std::vector<uint64_t> alloc_payload(unsigned n)
{
  std::vector<uint64_t> p;
  for (unsigned i = 1; i <= n; i++) p.push_back(i * 3);
  return p;
}

// The callback gets 20 counts whatever the message carries. With 3 given, the line ends in "3 6 9"
// followed by 17 zeros.
std::string alloc_line(unsigned given)
{
  std::string s = "alloc 0 1000";
  for (unsigned i = 1; i <= 20; i++) s += " " + std::to_string(i <= given ? i * 3 : 0);
  return s;
}

// Each message is followed by the marker in the same ring. The marker arrives intact only if the
// reader stepped over exactly the length in the header, so rows that deliver nothing are still
// checked for skipping correctly.
TEST_F(Poll, DecodingAndCountingPerMessageType)
{
  // The rows fix these rules. Internal messages are skipped and not counted. User units are
  // delivered but not counted. Runtime types without a callback, such as flush or type 7, are
  // counted. User types 5 and 15 arrive as custom events. A one-word message is corrupt except for
  // the internal and user unit types, and the unit then shows timestamp 0. Length 0 is always
  // corrupt, since the reader could not advance.
  const DecodeRow rows[] = {
      {"internal skipped uncounted", msg(false, EV_INTERNAL, 0, 3), ALL, E_SUCCESS, {}, 0},
      {"internal of one word", msg(false, EV_INTERNAL, 5, 1), ALL, E_SUCCESS, {}, 0},
      {"runtime one word typed", msg(false, EV_BEGIN, 0, 1), ALL, E_CORRUPT_STREAM, {}, 0},
      {"user one word typed", msg(true, EV_USER_MSG_TYPE_INT, 1, 1), ALL, E_CORRUPT_STREAM, {}, 0},
      {"zero length", {EV_HEADER(0, 0, EV_BEGIN, 1), 1000}, ALL, E_CORRUPT_STREAM, {}, 0},
      {"lifecycle of two words", msg(false, EV_LIFECYCLE, EV_RING_PAUSE, 2), ALL, E_SUCCESS,
       {"lifecycle 0 1000 2 0"}, 1},
      {"lifecycle with data", msg(false, EV_LIFECYCLE, EV_DOMAIN_SPAWN, 3, {77}), ALL, E_SUCCESS,
       {"lifecycle 0 1000 6 77"}, 1},
      {"phase begin", msg(false, EV_BEGIN, EV_MINOR, 2), ALL, E_SUCCESS, {"begin 0 1000 11"}, 1},
      {"phase end", msg(false, EV_EXIT, EV_MINOR_EPHE_CLEAN, 2), ALL, E_SUCCESS,
       {"end 0 1000 49"}, 1},
      {"counter", msg(false, EV_COUNTER, EV_C_MINOR_PROMOTED_WORDS, 3, {123456789012ull}), ALL,
       E_SUCCESS, {"counter 0 1000 27 123456789012"}, 1},
      {"short counter with callback", msg(false, EV_COUNTER, 1, 2), ALL, E_CORRUPT_STREAM, {}, 0},
      {"short counter without callback", msg(false, EV_COUNTER, 1, 2), NO_COUNTER, E_SUCCESS, {}, 1},
      {"alloc of 20 counts", msg(false, EV_ALLOC, 0, 22, alloc_payload(20)), ALL, E_SUCCESS,
       {alloc_line(20)}, 1},
      {"alloc of 3 counts", msg(false, EV_ALLOC, 0, 5, alloc_payload(3)), ALL, E_SUCCESS,
       {alloc_line(3)}, 1},
      {"short alloc with callback", msg(false, EV_ALLOC, 0, 2), ALL, E_CORRUPT_STREAM, {}, 0},
      {"short alloc without callback", msg(false, EV_ALLOC, 0, 2), NO_ALLOC, E_SUCCESS, {}, 1},
      {"flush counted", msg(false, EV_FLUSH, 0, 2), ALL, E_SUCCESS, {}, 1},
      {"type 7 counted", msg(false, 7, 0, 4), ALL, E_SUCCESS, {}, 1},
      {"type 15 counted", msg(false, 15, 0, 2), ALL, E_SUCCESS, {}, 1},
      {"user unit uncounted", msg(true, EV_USER_MSG_TYPE_UNIT, 1, 2), ALL, E_SUCCESS,
       {"unit 0 1000 1 ev-one"}, 0},
      {"user unit of one word", msg(true, EV_USER_MSG_TYPE_UNIT, 1, 1), ALL, E_SUCCESS,
       {"unit 0 0 1 ev-one"}, 0},
      {"user int", msg(true, EV_USER_MSG_TYPE_INT, 2, 3, {42}), ALL, E_SUCCESS,
       {"int 0 1000 2 ev-two 42"}, 1},
      {"short user int with callback", msg(true, EV_USER_MSG_TYPE_INT, 2, 2), ALL,
       E_CORRUPT_STREAM, {}, 0},
      {"short user int without callback", msg(true, EV_USER_MSG_TYPE_INT, 2, 2), NO_USER_INT,
       E_SUCCESS, {}, 1},
      {"span begin", msg(true, EV_USER_MSG_TYPE_SPAN_BEGIN, 3, 2), ALL, E_SUCCESS,
       {"span 0 1000 3 ev-three 0"}, 1},
      {"span end", msg(true, EV_USER_MSG_TYPE_SPAN_END, 3, 2), ALL, E_SUCCESS,
       {"span 0 1000 3 ev-three 1"}, 1},
      {"custom", msg(true, EV_USER_MSG_TYPE_CUSTOM, 4, 4, {5, 6}), ALL, E_SUCCESS,
       {"custom 0 1000 4 ev-four 2 5 6"}, 1},
      {"custom without payload", msg(true, EV_USER_MSG_TYPE_CUSTOM, 4, 2), ALL, E_SUCCESS,
       {"custom 0 1000 4 ev-four 0"}, 1},
      {"user type 5 as custom", msg(true, 5, 4, 3, {9}), ALL, E_SUCCESS,
       {"custom 0 1000 4 ev-four 1 9"}, 1},
      {"user type 15 as custom", msg(true, 15, 4, 3, {8}), ALL, E_SUCCESS,
       {"custom 0 1000 4 ev-four 1 8"}, 1},
      {"name in the last record", msg(true, EV_USER_MSG_TYPE_UNIT, 15, 2), ALL, E_SUCCESS,
       {"unit 0 1000 15 ev-last"}, 0},
      {"name record past the file", msg(true, EV_USER_MSG_TYPE_UNIT, 16, 2), ALL,
       E_CORRUPT_STREAM, {}, 0},
  };
  for (const DecodeRow &row : rows) {
    SCOPED_TRACE(row.name);
    // One domain, a 64-word ring and 16 name records. Id 15 therefore uses the last record of the
    // file, and id 16 would begin exactly at its end.
    RingFile f(1, 64, 16);
    f.set_name(1, "ev-one");
    f.set_name(2, "ev-two");
    f.set_name(3, "ev-three");
    f.set_name(4, "ev-four");
    f.set_name(15, "ev-last");
    f.append(0, row.words);
    f.append(0, kMarker);
    vorn_runtime_events_cursor *c = open(f);
    ASSERT_NE(c, nullptr);
    install_recorder(c);
    // The removal comes after install_recorder, which sets the callbacks; the other way round it
    // would be undone.
    if (row.without == NO_COUNTER) vorn_runtime_events_set_runtime_counter(c, nullptr);
    if (row.without == NO_ALLOC) vorn_runtime_events_set_alloc(c, nullptr);
    if (row.without == NO_USER_INT) vorn_runtime_events_set_user_int(c, nullptr);
    Recorder r;
    // A value no row can produce, so the test can see whether the poll wrote the count.
    uintnat consumed = 999;
    EXPECT_EQ(poll(c, r, 0, &consumed), row.err);
    if (row.err == E_SUCCESS) {
      std::vector<std::string> expected = row.log;
      expected.push_back(kMarkerLine);
      EXPECT_EQ(r.log, expected);
      // The marker adds 1 to what the message itself counts.
      EXPECT_EQ(consumed, row.counted + 1);
      /* Everything was consumed: a second poll sees nothing. */
      Recorder again;
      EXPECT_EQ(poll(c, again, 0, &consumed), E_SUCCESS);
      EXPECT_EQ(consumed, 0u);
      EXPECT_TRUE(again.log.empty());
    } else {
      // The marker must be missing too: the poll stops at the bad message and does not look for
      // the next one.
      EXPECT_TRUE(r.log.empty());
      EXPECT_EQ(consumed, 999u) << "a failed poll must not write the count";
    }
    vorn_runtime_events_free_cursor(c);
  }
}

// A message placed at a chosen position of a 16-word ring, and whether the reader may accept it.
struct EndRow {
  const char *name;
  // Counts words since the ring began and does not wrap; the slot is the position modulo 16, so 28
  // is slot 12.
  uint64_t start;        /* position of the message */
  unsigned len;
  bool ok;
};

// A message must not run over the end of the ring. At slot 12 four words fill slots 12 to 15 and
// are accepted; at slot 13 the same four would need a slot 16, which makes the stream corrupt.
TEST_F(Poll, LengthsAtTheRingsEnd)
{
  // The last two rows show that the check uses the slot and not the position: 28 is slot 12 on the
  // second lap, and 32 is slot 0, where a message may take all 16 words.
  const EndRow rows[] = {
      {"ends on the last word", 12, 4, true},
      {"ends one word past", 13, 4, false},
      {"one word in the last slot", 15, 2, false},
      {"internal word in the last slot", 15, 1, true},
      {"second lap, last word", 16 + 12, 4, true},
      {"whole ring", 32, 16, true},
  };
  for (const EndRow &row : rows) {
    SCOPED_TRACE(row.name);
    RingFile f(1, 16, 1);
    f.set_positions(0, row.start, row.start);
    // A message of one word has to be internal, because the reader refuses a one-word counter for
    // a different reason than its place in the ring.
    std::vector<uint64_t> m = row.len == 1 ? msg(false, EV_INTERNAL, 0, 1)
                                           : msg(false, EV_COUNTER, 3, row.len, {5});
    f.append(0, m);
    vorn_runtime_events_cursor *c = open(f);
    ASSERT_NE(c, nullptr);
    install_recorder(c);
    Recorder r;
    uintnat consumed = 0;
    runtime_events_error e = poll(c, r, 0, &consumed);
    // The cursor begins at 0 while the head is at start, so every row first reports start lost
    // words. That report comes before the message is examined, so the corrupt rows have it too.
    std::vector<std::string> expected = {"lost 0 " + std::to_string(row.start)};
    if (row.ok) {
      EXPECT_EQ(e, E_SUCCESS);
      if (row.len > 1) expected.push_back("counter 0 1000 3 5");
      EXPECT_EQ(r.log, expected);
    } else {
      EXPECT_EQ(e, E_CORRUPT_STREAM);
      EXPECT_EQ(r.log, expected);
    }
    vorn_runtime_events_free_cursor(c);
  }
}

TEST_F(Poll, LostWordsAreReportedAndReadingResumesAtHead)
{
  RingFile f(1, 32, 1);
  // Head and tail both start at 10, and the two messages take positions 10 to 13.
  f.set_positions(0, 10, 10);
  f.append(0, msg(false, EV_BEGIN, 1, 2));
  f.append(0, msg(false, EV_EXIT, 1, 2));
  vorn_runtime_events_cursor *c = open(f);
  ASSERT_NE(c, nullptr);
  install_recorder(c);

  /* A lost-words callback that stops the poll leaves the position. */
  Recorder r;
  // The recorder returns 0 at the callback with this number, here the first, which is the
  // lost-words report.
  r.stop_at = 0;
  uintnat consumed = 5;
  ASSERT_EQ(poll(c, r, 0, &consumed), E_SUCCESS);
  EXPECT_EQ(consumed, 0u);
  EXPECT_EQ(r.log, (std::vector<std::string>{"lost 0 10"}));
  r.stop_at = -1;
  ASSERT_EQ(poll(c, r, 0, &consumed), E_SUCCESS);
  EXPECT_EQ(consumed, 2u);
  // The first poll did not move the position, so the same 10 words are reported again before the
  // messages arrive.
  EXPECT_EQ(r.log, (std::vector<std::string>{"lost 0 10", "lost 0 10", "begin 0 1000 1",
                                             "end 0 1000 1"}));

  /* The producer overtakes the reader by 7 words. */
  runtime_events_buffer_header *h =
      (runtime_events_buffer_header *)((char *)c->map + f.md.headers_offset);
  uint64_t *ring = (uint64_t *)((char *)c->map + f.md.data_offset);
  // The reader stands at 14 after two messages of 2 words, so a head of 21 leaves 7 words it can
  // no longer read.
  h->ring_head = 21;
  // Writes the header and the timestamp by hand at positions 21 and 22. The index is masked with
  // 31 because the ring has 32 slots.
  ring[21 & 31] = msg(false, EV_BEGIN, 2, 2)[0];
  ring[22 & 31] = 1000;
  h->ring_tail = 23;
  Recorder r2;
  ASSERT_EQ(poll(c, r2, 0, &consumed), E_SUCCESS);
  EXPECT_EQ(r2.log, (std::vector<std::string>{"lost 0 7", "begin 0 1000 2"}));

  /* Without a lost-words callback the words are skipped silently. */
  vorn_runtime_events_set_lost_events(c, nullptr);
  // The reader is now at 23, so a head of 30 again skips 7 words. The message fills slots 30 and
  // 31, the last two of the ring.
  h->ring_head = 30;
  ring[30 & 31] = msg(false, EV_EXIT, 3, 2)[0];
  ring[31 & 31] = 1000;
  h->ring_tail = 32;
  Recorder r3;
  ASSERT_EQ(poll(c, r3, 0, &consumed), E_SUCCESS);
  EXPECT_EQ(r3.log, (std::vector<std::string>{"end 0 1000 3"}));
  vorn_runtime_events_free_cursor(c);
}

// Domain 0 holds phases 0 to 2 and domain 1 holds 10 to 12, so each log line shows which ring it
// came from and how far that ring has been read.
TEST_F(Poll, BoundAndRotationAcrossDomains)
{
  RingFile f(2, 32, 1);
  for (unsigned k = 0; k < 3; k++) {
    f.append(0, msg(false, EV_BEGIN, k, 2));
    f.append(1, msg(false, EV_BEGIN, 10 + k, 2));
  }
  vorn_runtime_events_cursor *c = open(f);
  ASSERT_NE(c, nullptr);
  install_recorder(c);
  Recorder r;
  uintnat consumed = 0;
  /* The bound stops domain 0 after one message; domain 1 still gives
   * its first pending one. */
  ASSERT_EQ(poll(c, r, 1, &consumed), E_SUCCESS);
  // A bound of 1 still consumes 2 messages, so a caller must be ready for more than the bound when
  // there are several domains.
  EXPECT_EQ(consumed, 2u);
  EXPECT_EQ(r.log, (std::vector<std::string>{"begin 0 1000 0", "begin 1 1000 10"}));
  r.log.clear();
  ASSERT_EQ(poll(c, r, 1, &consumed), E_SUCCESS);
  EXPECT_EQ(r.log, (std::vector<std::string>{"begin 0 1000 1", "begin 1 1000 11"}));
  r.log.clear();

  /* A callback stopping in domain 0: the next poll starts with domain 1
   * and delivers the stopped message again afterwards. */
  r.stop_at = r.calls;
  ASSERT_EQ(poll(c, r, 0, &consumed), E_SUCCESS);
  // The message whose callback stopped the poll is in the log but not in the count, and the
  // reader's position stays before it.
  EXPECT_EQ(consumed, 0u);
  EXPECT_EQ(r.log, (std::vector<std::string>{"begin 0 1000 2"}));
  r.log.clear();
  // The number of calls has moved beyond stop_at, so the recorder stops nothing this time and both
  // rings are emptied.
  ASSERT_EQ(poll(c, r, 0, &consumed), E_SUCCESS);
  EXPECT_EQ(consumed, 2u);
  EXPECT_EQ(r.log, (std::vector<std::string>{"begin 1 1000 12", "begin 0 1000 2"}));
  vorn_runtime_events_free_cursor(c);
}

// Two units lie before two phases. With a bound of 1 the units pass without using it up, phase 4
// does, and phase 5 stays in the ring: three callbacks but a count of 1.
TEST_F(Poll, UserUnitMessagesDoNotCountTowardsTheBound)
{
  RingFile f(1, 32, 2);
  f.set_name(1, "u");
  f.append(0, msg(true, EV_USER_MSG_TYPE_UNIT, 1, 2));
  f.append(0, msg(true, EV_USER_MSG_TYPE_UNIT, 1, 2));
  f.append(0, msg(false, EV_BEGIN, 4, 2));
  f.append(0, msg(false, EV_BEGIN, 5, 2));
  vorn_runtime_events_cursor *c = open(f);
  ASSERT_NE(c, nullptr);
  install_recorder(c);
  Recorder r;
  uintnat consumed = 0;
  ASSERT_EQ(poll(c, r, 1, &consumed), E_SUCCESS);
  EXPECT_EQ(consumed, 1u);
  EXPECT_EQ(r.log, (std::vector<std::string>{"unit 0 1000 1 u", "unit 0 1000 1 u",
                                             "begin 0 1000 4"}));
  vorn_runtime_events_free_cursor(c);
}

TEST_F(Poll, EmptyRingsAndNoDomains)
{
  // With no domains there is no ring at all; with three, every ring has its head equal to its
  // tail. In both cases the poll succeeds and writes a count of 0 over the 9.
  for (uint64_t domains : {0ull, 3ull}) {
    SCOPED_TRACE(domains);
    RingFile f(domains, 16, 1);
    vorn_runtime_events_cursor *c = open(f);
    ASSERT_NE(c, nullptr);
    install_recorder(c);
    Recorder r;
    uintnat consumed = 9;
    EXPECT_EQ(poll(c, r, 0, &consumed), E_SUCCESS);
    EXPECT_EQ(consumed, 0u);
    EXPECT_TRUE(r.log.empty());
    vorn_runtime_events_free_cursor(c);
  }
}

// The function changes one aspect of a valid file. The lambdas capture nothing, so they convert to
// plain function pointers.
struct CorruptRow {
  const char *name;
  void (*mutate)(RingFile &f);
};

TEST_F(Poll, CorruptMetadataAndRingHeaders)
{
  // Several rows pass one check only to need another. 2^61 words times 8 wraps to 0, so a byte
  // size of 0 agrees with the word count. A data offset of 2^64 - 5 plus the 128-byte ring wraps
  // to 123, which looks like an end inside the file. A header offset 40 bytes before the end
  // leaves room for only half of the 80-byte ring header.
  const CorruptRow rows[] = {
      {"headers offset past the file", [](RingFile &f) { f.md.headers_offset = f.bytes.size() + 1; }},
      {"ring of no words", [](RingFile &f) { f.md.ring_size_elements = 0; }},
      {"ring bytes not 8 per word", [](RingFile &f) { f.md.ring_size_bytes += 8; }},
      {"ring bytes wrapping to 0", [](RingFile &f) {
         f.md.ring_size_elements = 1ull << 61;
         f.md.ring_size_bytes = 0;
       }},
      {"ring bytes wrapping high", [](RingFile &f) {
         f.md.ring_size_elements = (1ull << 62) - 1;
         f.md.ring_size_bytes = f.md.ring_size_elements * 8;
       }},
      {"ring header past the file", [](RingFile &f) { f.md.headers_offset = f.bytes.size() - 40; }},
      {"ring header at the file's end", [](RingFile &f) { f.md.headers_offset = f.bytes.size(); }},
      {"small ring header size holding no tail", [](RingFile &f) {
         f.md.ring_header_size_bytes = 8;
         f.md.headers_offset = f.bytes.size() - 8;
       }},
      {"data offset at the file's end", [](RingFile &f) { f.md.data_offset = f.bytes.size(); }},
      {"ring past the file", [](RingFile &f) {
         f.md.data_offset = f.bytes.size() - f.md.ring_size_bytes + 8;
       }},
      {"huge ring header size", [](RingFile &f) { f.md.ring_header_size_bytes = 1ull << 63; }},
      {"huge data offset", [](RingFile &f) { f.md.data_offset = ~0ull - 4; }},
  };
  for (const CorruptRow &row : rows) {
    SCOPED_TRACE(row.name);
    RingFile f(1, 16, 1);
    f.append(0, msg(false, EV_BEGIN, 1, 2));
    row.mutate(f);
    // The edits were made to f.md; the file image gets them only through this call.
    f.sync_metadata();
    vorn_runtime_events_cursor *c = open(f);
    // Creating the cursor succeeds for all these files; the fields are judged when polling.
    ASSERT_NE(c, nullptr);
    install_recorder(c);
    Recorder r;
    uintnat consumed = 31;
    EXPECT_EQ(poll(c, r, 0, &consumed), E_CORRUPT_STREAM);
    EXPECT_EQ(consumed, 31u);
    EXPECT_TRUE(r.log.empty());
    vorn_runtime_events_free_cursor(c);
  }
}

// A poll may deliver events and still fail. What was delivered is not given back: domain 0's
// position stays advanced, although the count is not written.
TEST_F(Poll, CorruptSecondDomainKeepsTheFirstDomainsProgress)
{
  RingFile f(2, 16, 1);
  f.append(0, msg(false, EV_BEGIN, 1, 2));
  f.append(1, msg(false, EV_BEGIN, 2, 2));
  /* Domain 1's ring would lie past the file. */
  f.bytes.resize(f.md.data_offset + f.md.ring_size_bytes + 8);
  f.md.custom_events_offset = f.bytes.size();
  f.sync_metadata();
  vorn_runtime_events_cursor *c = open(f);
  ASSERT_NE(c, nullptr);
  install_recorder(c);
  Recorder r;
  uintnat consumed = 31;
  EXPECT_EQ(poll(c, r, 0, &consumed), E_CORRUPT_STREAM);
  EXPECT_EQ(consumed, 31u);
  EXPECT_EQ(r.log, (std::vector<std::string>{"begin 0 1000 1"}));
  // The message of 2 words has been passed, so another poll would not deliver it a second time.
  EXPECT_EQ(c->current_positions[0], 2u);
  vorn_runtime_events_free_cursor(c);
}

// The recorder calls the poll again from inside its own callback. The inner call must be refused
// and the outer one must go on undisturbed, with both messages delivered once.
TEST_F(Poll, ReentrantPollIsRefusedAndChangesNothing)
{
  RingFile f(1, 16, 1);
  f.append(0, msg(false, EV_BEGIN, 1, 2));
  f.append(0, msg(false, EV_BEGIN, 2, 2));
  vorn_runtime_events_cursor *c = open(f);
  ASSERT_NE(c, nullptr);
  install_recorder(c);
  Recorder r;
  r.cursor = c;
  r.try_reentrant = true;
  // A start value that is no expected result, so the check fails if the inner poll was never
  // tried.
  r.reentrant_result = 12345;
  uintnat consumed = 0;
  ASSERT_EQ(poll(c, r, 0, &consumed), E_SUCCESS);
  EXPECT_EQ(r.reentrant_result, E_CURSOR_POLL_BUSY);
  EXPECT_EQ(consumed, 2u);
  EXPECT_EQ(r.log, (std::vector<std::string>{"begin 0 1000 1", "begin 0 1000 2"}));
  EXPECT_EQ(c->cursor_in_poll, 0u);

  /* A closed cursor is refused before the busy flag is touched. */
  c->cursor_open = 0;
  EXPECT_EQ(poll(c, r, 0, &consumed), E_CURSOR_NOT_OPEN);
  EXPECT_EQ(c->cursor_in_poll, 0u);
  c->cursor_open = 1;
  vorn_runtime_events_free_cursor(c);
}

// Two events that hold a poll inside its callback: entered is set by the callback, release by the
// test.
struct Blocker {
  HANDLE entered, release;
};

// Reports that the poll has begun, then waits. The limit of 30 seconds keeps a failed test from
// hanging.
int blocking_begin(int, void *data, uint64_t, ev_runtime_phase)
{
  Blocker *b = (Blocker *)data;
  SetEvent(b->entered);
  WaitForSingleObject(b->release, 30000);
  return 1;
}

// The second poll must run while the first is known to be inside a callback; waiting for entered
// ensures that without relying on timing.
TEST_F(Poll, ConcurrentPollIsRefused)
{
  RingFile f(1, 16, 1);
  f.append(0, msg(false, EV_BEGIN, 1, 2));
  vorn_runtime_events_cursor *c = open(f);
  ASSERT_NE(c, nullptr);
  vorn_runtime_events_set_runtime_begin(c, blocking_begin);
  Blocker b{CreateEventW(nullptr, TRUE, FALSE, nullptr), CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  // Starts as an error, so the later check cannot succeed unless the thread stored its result.
  runtime_events_error other = E_ALLOC_FAIL;
  uintnat other_consumed = 0;
  std::thread t([&] { other = vorn_runtime_events_read_poll(c, &b, 0, &other_consumed); });
  ASSERT_EQ(WaitForSingleObject(b.entered, 30000), WAIT_OBJECT_0);
  uintnat consumed = 77;
  EXPECT_EQ(vorn_runtime_events_read_poll(c, &b, 0, &consumed), E_CURSOR_POLL_BUSY);
  EXPECT_EQ(consumed, 77u);
  SetEvent(b.release);
  // The thread writes other and other_consumed, so they may be read only after it has been joined.
  t.join();
  EXPECT_EQ(other, E_SUCCESS);
  EXPECT_EQ(other_consumed, 1u);
  /* The flag is clear again: the cursor polls normally. */
  EXPECT_EQ(vorn_runtime_events_read_poll(c, &b, 0, &consumed), E_SUCCESS);
  EXPECT_EQ(consumed, 0u);
  CloseHandle(b.entered);
  CloseHandle(b.release);
  vorn_runtime_events_free_cursor(c);
}

}  // namespace

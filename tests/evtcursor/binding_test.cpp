/* The primitives of the module "Runtime_events": host-side cursors, host
 * closures called for each message, user-event resolution and caching,
 * custom payloads, exceptions from closures, freeing and finalisation. */
#include "ring_support.h"

#include <cstring>

/* GCC 12 reports a false overlap in std::string concatenation. */
#pragma GCC diagnostic ignored "-Wrestrict"

using namespace evt;
using namespace vt;

namespace {

// Runs the host-language side of the event reader over ring files that are built in memory and
// written to a temporary directory. A poll goes from a wrapper through its native cursor to the
// closures of a callback record, and these append text lines to the shared g_log, which the tests
// compare with the exact expected sequence. Such a test first writes the file, then makes the
// cursor and the record, and empties the log between checks. Some tests also reach through the
// cursor into the mapped file to add messages or read positions.
std::vector<std::string> g_log;

// Renders a host value as text, recursing into blocks, so that a whole callback call can be
// compared as one string. Only the shape decides the form: an immediate prints as a decimal, so
// unit, None and 0 all look the same.
std::string show(value v)
{
  if (vorn_is_int(v)) return std::to_string(vorn_int_val(v));
  switch (vorn_tag_val(v)) {
    // Custom blocks are read as boxed 64-bit integers; the T prefix tells a timestamp T13 from a
    // plain 13.
    case VORN_CUSTOM_TAG:
      return "T" + std::to_string(vorn_int64_val(v));
    case VORN_STRING_TAG:
      return "\"" + std::string(vorn_string_val(v), vorn_string_length(v)) + "\"";
    case 0:
      break;
    default:
      return "?";
  }
  mlsize_t n = vorn_wosize_val(v);
  // A one-field block is taken for an option, so a one-element array would print as Some too.
  if (n == 1) return "Some " + show(vorn_field(v, 0));
  // An event is a three-field block with its name in the middle. The block test comes first
  // because an immediate has no tag to read. Id -1 with name b-int gives ev-1:b-int.
  if (n == 3 && vorn_is_block(vorn_field(v, 1)) && vorn_tag_val(vorn_field(v, 1)) == VORN_STRING_TAG)
    return "ev" + show(vorn_field(v, 0)) + ":" + std::string(vorn_string_val(vorn_field(v, 1)));
  std::string s = "[";
  for (mlsize_t i = 0; i < n; i++) s += (i ? "," : "") + show(vorn_field(v, i));
  return s + "]";
}

/* Logs "<tag> <args...>"; returns unit. */
value log_fn(value env, int argc, value *argv)
{
  // The tag is the closure's environment, put there by closure(), so one function can serve as
  // many distinguishable callbacks.
  std::string line(vorn_string_val(env), vorn_string_length(env));
  for (int i = 0; i < argc; i++) line += " " + show(argv[i]);
  g_log.push_back(line);
  return VORN_UNIT;
}

/* Logs like log_fn, then raises Failure "<tag>". */
value raise_fn(value env, int argc, value *argv)
{
  char msg[64];
  // The tag is copied to the stack, cut at 63 characters, so the message no longer depends on the
  // host string when the raise starts.
  snprintf(msg, sizeof msg, "%.*s", (int)vorn_string_length(env), vorn_string_val(env));
  g_log.push_back(std::string(msg) + " raises");
  vorn_failwith(msg);
}

/* Deserializer: (buffer, len) -> a copy of the first len bytes. */
value deser_fn(value env, int argc, value *argv)
{
  // The longest image delivered in these tests is 1024 bytes, so it fits. The bytes are copied
  // here before the result is allocated, so that the allocation does not read from the argument.
  static char bytes[2048];
  intnat len = vorn_int_val(argv[1]);
  g_log.push_back("deser " + std::to_string(len));
  memcpy(bytes, vorn_string_val(argv[0]), (size_t)len);
  return vorn_alloc_initialized_string((mlsize_t)len, bytes);
}

/* Serializer: a host string is its own image. */
value ser_fn(value env, int argc, value *argv) { return argv[0]; }

// Wraps a native function in a host closure whose environment is the tag string. The tag is rooted
// while the closure is allocated.
value closure(vorn_native_fn fn, int arity, const std::string &tag)
{
  Root t(build(s(tag)));
  return vorn_alloc_closure(fn, arity, t);
}

/* Record of host callbacks: six optional closures and the lists. */
struct Callbacks {
  // Slots in the order begin, end, counter, alloc, lifecycle, lost.
  Root runtime[6];
  // Array indexed by user event type: 0 unit, 1 int, 2 span, then custom types. Each element is a
  // list of closures, run in list order.
  Root lists;
  // The seven-field value handed to the poll. It holds what the other slots held when it was
  // built, so it must be rebuilt after one of them changes.
  Root record;
  // With all_some every runtime slot gets a logging closure, otherwise all six are None. Each
  // inner vector of user becomes the list for the type at its index: {{a, b}, {c}} gives unit
  // events two closures and int events one.
  void make(bool all_some, const std::vector<std::vector<std::pair<vorn_native_fn, std::string>>> &user)
  {
    // Argument counts per slot: domain, timestamp and details, except for lost, which gets only
    // the domain and a word count.
    const int arity[6] = {3, 3, 4, 3, 4, 2};
    const char *tags[6] = {"begin", "end", "counter", "alloc", "lifecycle", "lost"};
    for (int i = 0; i < 6; i++) {
      if (!all_some) {
        runtime[i] = VORN_NONE;
        continue;
      }
      Root c(closure(log_fn, arity[i], tags[i]));
      runtime[i] = build(some(ref(c)));
    }
    // Keeps the user closures rooted until the array is built. The descriptions refer to the Root
    // objects, so each is allocated on its own and keeps its address when the vector grows.
    std::vector<std::unique_ptr<Root>> keep;
    std::vector<V> arr;
    for (const auto &l : user) {
      std::vector<V> items;
      for (const auto &[fn, tag] : l) {
        keep.push_back(std::make_unique<Root>(closure(fn, 4, tag)));
        items.push_back(tuple({ref(*keep.back())}));
      }
      arr.push_back(list(items));
    }
    lists = build(array(arr));
    record = build(record_of());
  }
  V record_of()
  {
    return ::vt::record({ref(runtime[0]), ref(runtime[1]), ref(runtime[2]), ref(runtime[3]),
                         ref(runtime[4]), ref(runtime[5]), ref(lists)});
  }
  // Replaces one runtime closure and rebuilds the record, which would otherwise still hold the old
  // one. The Root itself stays the same object, so a pointer to it, such as g_record, sees the new
  // value.
  void set_runtime(int i, vorn_native_fn fn, int arity, const std::string &tag)
  {
    Root c(closure(fn, arity, tag));
    runtime[i] = build(some(ref(c)));
    record = build(record_of());
  }
};

class Binding : public VornTest {
 protected:
  void SetUp() override
  {
    VornTest::SetUp();
    g_log.clear();
  }
  int pid = 5150;
  // Passes Some (directory, pid), which selects a ring file; None would ask for the ring of this
  // process.
  VornResult create(const std::wstring &dir, int p)
  {
    Root arg(build(some(tuple({s(narrow(dir)), i(p)}))));
    return call([&] { return vorn_ml_runtime_events_create_cursor(arg); });
  }
  // Runs one poll. A max of 0 is passed as None, meaning no bound, so Some 0 cannot be expressed
  // here.
  VornResult poll_ml(Root &wrapper, Root &record, intnat max = 0)
  {
    Root max_v(max ? build(some(i(max))) : VORN_NONE);
    return call([&] { return vorn_ml_runtime_events_read_poll(wrapper, record, max_v); });
  }
  // Reads the native pointer out of the custom block in field 0. The tests use it only before the
  // cursor is freed.
  vorn_runtime_events_cursor *raw_cursor(value wrapper)
  {
    return *(vorn_runtime_events_cursor **)vorn_data_custom_val(vorn_field(wrapper, 0));
  }
};

TEST_F(Binding, CreationMessages)
{
  // The None case below reports a missing ring only while this process is not tracing.
  ASSERT_FALSE(vorn_runtime_events_active());
  EXPECT_FAILURE(call([] { return vorn_ml_runtime_events_create_cursor(VORN_NONE); }),
                 "Runtime_events: no ring for current process.          Was runtime_events started?");
  EXPECT_FAILURE(create(wtmp, 999), "Runtime_events: could not create cursor for specified path.");
  RingFile big(1, 1, 1);
  // One above the limit of 4096 domains. The corrupt header is reported with the general message.
  big.md.max_domains = 4097;
  big.sync_metadata();
  big.write(wtmp, 12);
  EXPECT_FAILURE(create(wtmp, 12), "Runtime_events: could not obtain cursor");
  RingFile empty;
  empty.bytes.clear();
  empty.write(wtmp, 13);
  EXPECT_FAILURE(create(wtmp, 13), "Runtime_events: could not map underlying runtime_events.");
  // The pid is the same as above, so the directory length alone explains the different message.
  EXPECT_FAILURE(create(wtmp + L"/" + std::wstring(600, L'x'), 13),
                 "Runtime_events: could not construct path for cursor.");
  /* A NUL inside the directory would name another directory. */
  Root arg(build(some(tuple({s(tmp + std::string("\0/x", 3)), i(13)}))));
  EXPECT_FAILURE(call([&] { return vorn_ml_runtime_events_create_cursor(arg); }),
                 "Runtime_events: could not construct path for cursor.");
}

/* A ring holding one message of every runtime kind and the three
 * built-in user kinds. */
RingFile mixed_ring()
{
  // One domain, 128 ring words, 4 name slots. A message takes a header word, a timestamp word and
  // its payload, so the 11 messages fill 46 words and do not wrap.
  RingFile f(1, 128, 4);
  f.set_name(1, "b-unit");
  f.set_name(2, "b-int");
  f.set_name(3, "b-span");
  std::vector<uint64_t> counts;
  for (uint64_t k = 0; k < 20; k++) counts.push_back(k + 100);
  f.append(0, msg(false, EV_BEGIN, EV_MINOR, 2, {}, 11));
  f.append(0, msg(false, EV_EXIT, EV_MINOR, 2, {}, 12));
  // Bit 33 is set, yet ClosuresReceiveHostValues expects just 7 to arrive; likewise 5 for the int
  // event below with bit 40 set.
  f.append(0, msg(false, EV_COUNTER, EV_C_MAJOR_HEAP_WORDS, 3, {(1ull << 33) + 7}, 13));
  f.append(0, msg(false, EV_ALLOC, 0, 22, counts, 14));
  f.append(0, msg(false, EV_LIFECYCLE, EV_RING_START, 2, {}, 15));
  // A payload of 0 reaches the closure as None, while the 9 of the next message arrives as Some 9.
  f.append(0, msg(false, EV_LIFECYCLE, EV_RING_STOP, 3, {0}, 16));
  f.append(0, msg(false, EV_LIFECYCLE, EV_DOMAIN_SPAWN, 3, {9}, 17));
  f.append(0, msg(true, EV_USER_MSG_TYPE_UNIT, 1, 2, {}, 18));
  f.append(0, msg(true, EV_USER_MSG_TYPE_INT, 2, 3, {(1ull << 40) + 5}, 19));
  f.append(0, msg(true, EV_USER_MSG_TYPE_SPAN_BEGIN, 3, 2, {}, 20));
  f.append(0, msg(true, EV_USER_MSG_TYPE_SPAN_END, 3, 2, {}, 21));
  return f;
}

TEST_F(Binding, AllNoneRecordConsumesEverythingSilently)
{
  RingFile f = mixed_ring();
  f.write(wtmp, pid);
  VornResult w = create(wtmp, pid);
  ASSERT_OK(w);
  Root wrapper(w.result());
  Callbacks cb;
  cb.make(false, {{}, {}, {}});
  VornResult r = poll_ml(wrapper, cb.record);
  ASSERT_OK(r);
  EXPECT_EQ(to_int(r.result()), 10);   /* the user unit message is not counted */
  EXPECT_TRUE(g_log.empty());
  // Getting 0 now shows that messages without a closure were consumed, not left for later.
  VornResult again = poll_ml(wrapper, cb.record);
  ASSERT_OK(again);
  EXPECT_EQ(to_int(again.result()), 0);
  call([&] { return vorn_ml_runtime_events_free_cursor(wrapper); });
}

TEST_F(Binding, ClosuresReceiveHostValues)
{
  RingFile f = mixed_ring();
  f.write(wtmp, pid);
  VornResult w = create(wtmp, pid);
  ASSERT_OK(w);
  Root wrapper(w.result());
  Callbacks cb;
  cb.make(true, {{{log_fn, "uA"}, {log_fn, "uB"}}, {{log_fn, "int"}}, {{log_fn, "span"}}});
  VornResult r = poll_ml(wrapper, cb.record);
  ASSERT_OK(r);
  EXPECT_EQ(to_int(r.result()), 10);
  std::string counts = "[";
  for (int k = 0; k < 20; k++) counts += (k ? "," : "") + std::to_string(k + 100);
  counts += "]";
  // Each line is tag, domain, timestamp, arguments. In the first, T11 is the time and the second
  // 11 the phase. Id -1 appears for names that come from the ring file without being registered
  // here. A span carries 0 for begin and 1 for end.
  std::vector<std::string> expected = {
      "begin 0 T11 11",
      "end 0 T12 11",
      "counter 0 T13 17 7",
      "alloc 0 T14 " + counts,
      "lifecycle 0 T15 0 0",
      "lifecycle 0 T16 1 0",
      "lifecycle 0 T17 6 Some 9",
      "uA 0 T18 ev-1:b-unit 0",
      "uB 0 T18 ev-1:b-unit 0",
      "int 0 T19 ev-1:b-int 5",
      "span 0 T20 ev-1:b-span 0",
      "span 0 T21 ev-1:b-span 1",
  };
  EXPECT_EQ(g_log, expected);

  /* Lost words reach the lost-events closure. */
  vorn_runtime_events_cursor *c = raw_cursor(wrapper);
  // The header of domain 0 starts 64 bytes into the mapping. Writing to it plays the part of the
  // traced program.
  runtime_events_buffer_header *h = (runtime_events_buffer_header *)((char *)c->map + 64);
  // The cursor stands at word 46. Moving head and tail to 86 puts it 40 words behind the oldest
  // valid one, so 40 are reported lost and nothing is left to read.
  h->ring_head = h->ring_tail = h->ring_tail + 40;
  g_log.clear();
  ASSERT_OK(poll_ml(wrapper, cb.record));
  EXPECT_EQ(g_log, (std::vector<std::string>{"lost 0 40"}));

  /* The bound of Some n. */
  uint64_t *ring = (uint64_t *)((char *)c->map + f.md.data_offset);
  // Positions keep counting up and are masked into the 128-word ring: the three messages take 86
  // to 91, and the tail becomes 92.
  uint64_t t = h->ring_tail;
  for (int k = 0; k < 3; k++) {
    std::vector<uint64_t> m = msg(false, EV_BEGIN, 30 + k, 2, {}, 40 + k);
    ring[(t + 2 * k) & 127] = m[0];
    ring[(t + 2 * k + 1) & 127] = m[1];
  }
  h->ring_tail = t + 6;
  g_log.clear();
  VornResult two = poll_ml(wrapper, cb.record, 2);
  ASSERT_OK(two);
  // The third message, with phase 32, stays unread.
  EXPECT_EQ(to_int(two.result()), 2);
  EXPECT_EQ(g_log, (std::vector<std::string>{"begin 0 T40 30", "begin 0 T41 31"}));
  call([&] { return vorn_ml_runtime_events_free_cursor(wrapper); });
}

TEST_F(Binding, ClosureExceptionStopsThePollAndTheMessageComesAgain)
{
  RingFile f(1, 64, 2);
  f.set_name(1, "x-unit");
  f.append(0, msg(false, EV_BEGIN, 3, 2, {}, 50));
  f.append(0, msg(true, EV_USER_MSG_TYPE_UNIT, 1, 2, {}, 51));
  f.append(0, msg(false, EV_EXIT, 3, 2, {}, 52));
  f.write(wtmp, pid);
  VornResult w = create(wtmp, pid);
  ASSERT_OK(w);
  Root wrapper(w.result());
  Callbacks cb;
  cb.make(true, {{{raise_fn, "first"}, {log_fn, "second"}}});
  cb.set_runtime(0, raise_fn, 3, "begin");

  EXPECT_FAILURE(poll_ml(wrapper, cb.record), "begin");
  EXPECT_EQ(g_log, (std::vector<std::string>{"begin raises"}));
  // The busy flag must be down again, or the next poll would be refused as reentrant.
  EXPECT_EQ(raw_cursor(wrapper)->cursor_in_poll, 0u);

  /* The begin message is delivered again; now the first user closure
   * raises and the second is not called. */
  cb.set_runtime(0, log_fn, 3, "begin");
  g_log.clear();
  EXPECT_FAILURE(poll_ml(wrapper, cb.record), "first");
  EXPECT_EQ(g_log, (std::vector<std::string>{"begin 0 T50 3", "first raises"}));

  // The poll before moved past the begin message but not the unit one, so unit and end arrive now.
  // The result is 1 because unit messages are not counted.
  Callbacks ok;
  ok.make(true, {{{log_fn, "unit"}}});
  g_log.clear();
  VornResult r = poll_ml(wrapper, ok.record);
  ASSERT_OK(r);
  EXPECT_EQ(to_int(r.result()), 1);
  EXPECT_EQ(g_log, (std::vector<std::string>{"unit 0 T51 ev-1:x-unit 0", "end 0 T52 3"}));
  call([&] { return vorn_ml_runtime_events_free_cursor(wrapper); });
}

TEST_F(Binding, CacheGrowsForIdentifiers300And1500)
{
  // With 1501 name slots, 1500 is the highest valid identifier.
  RingFile f(1, 64, 1501);
  f.set_name(300, "id-300");
  f.set_name(1500, "id-1500");
  f.append(0, msg(true, EV_USER_MSG_TYPE_UNIT, 300, 2, {}, 60));
  f.write(wtmp, pid);
  VornResult w = create(wtmp, pid);
  ASSERT_OK(w);
  Root wrapper(w.result());
  Callbacks cb;
  cb.make(false, {{{log_fn, "unit"}}});
  ASSERT_OK(poll_ml(wrapper, cb.record));
  EXPECT_EQ(g_log, (std::vector<std::string>{"unit 0 T60 ev-1:id-300 0"}));
  Root cache(vorn_field(wrapper.get(), 2));
  ASSERT_TRUE(vorn_is_block(cache.get()));
  // The cache length is a power of two above the identifier: 512 for 300, and 2048 for 1500 below.
  // Unresolved slots hold unit.
  EXPECT_EQ(vorn_array_length(cache), 512u);
  // Rooted so that it can still be compared by identity after the next poll.
  Root entry300(vorn_field(cache.get(), 300));
  ASSERT_TRUE(vorn_is_block(entry300.get()));
  EXPECT_EQ(vorn_field(cache.get(), 299), VORN_UNIT);

  vorn_runtime_events_cursor *c = raw_cursor(wrapper);
  runtime_events_buffer_header *h = (runtime_events_buffer_header *)((char *)c->map + 64);
  uint64_t *ring = (uint64_t *)((char *)c->map + f.md.data_offset);
  std::vector<uint64_t> m = msg(true, EV_USER_MSG_TYPE_UNIT, 1500, 2, {}, 61);
  std::vector<uint64_t> m2 = msg(true, EV_USER_MSG_TYPE_UNIT, 300, 2, {}, 62);
  // Words 0 and 1 held the first message. The new ones take words 2 to 5 and become visible when
  // the tail reaches 6.
  ring[2] = m[0];
  ring[3] = m[1];
  ring[4] = m2[0];
  ring[5] = m2[1];
  h->ring_tail = 6;
  g_log.clear();
  ASSERT_OK(poll_ml(wrapper, cb.record));
  EXPECT_EQ(g_log, (std::vector<std::string>{"unit 0 T61 ev-1:id-1500 0", "unit 0 T62 ev-1:id-300 0"}));
  // The field is read again because growing replaces the array; cache still refers to the old one.
  value grown = vorn_field(wrapper.get(), 2);
  EXPECT_EQ(vorn_array_length(grown), 2048u);
  EXPECT_EQ(vorn_field(grown, 300), entry300.get()) << "the earlier entry must be kept";
  EXPECT_TRUE(vorn_is_block(vorn_field(grown, 1500)));
  call([&] { return vorn_ml_runtime_events_free_cursor(wrapper); });
}

// One custom message and its fate. delivered says whether the deserializer and the closure both
// run; len matters only then and is the byte count the deserializer must be given.
struct PayloadRow {
  const char *name;
  std::vector<uint64_t> payload;   /* empty: no payload word */
  bool delivered;
  intnat len;
};

// Encodes len letters as whole words, with the number of padding bytes before the last byte stored
// in that last byte. There is at least one spare byte: length 5 takes one word ending in 2, length
// 0 one word ending in 7, and length 1024 takes 129 words ending in 7.
std::vector<uint64_t> string_image(size_t len)
{
  size_t nwords = len / 8 + 1;
  std::vector<unsigned char> b(nwords * 8, 0);
  for (size_t k = 0; k < len; k++) b[k] = (unsigned char)('a' + k % 26);
  b.back() = (unsigned char)(b.size() - 1 - len);
  std::vector<uint64_t> w(nwords);
  memcpy(w.data(), b.data(), b.size());
  return w;
}

TEST_F(Binding, CustomPayloads)
{
  Root ser(closure(ser_fn, 1, "ser"));
  Root deser(closure(deser_fn, 2, "deser"));
  Root type(vorn_runtime_events_user_custom_type(ser, deser));
  VornResult ev = call([&] { return vorn_runtime_events_user_register("bind-custom", type); });
  ASSERT_OK(ev);
  // The index decides which list of the record serves this type; 0 to 2 belong to unit, int and
  // span.
  intnat type_index = vorn_int_val(vorn_field(vorn_field(type.get(), 0), 2));
  ASSERT_GE(type_index, 3);

  // The top byte of a little-endian word is its last byte in memory; 0x80 there is negative as a
  // signed byte.
  std::vector<uint64_t> negative_q = {0x80ull << 56};
  // One word allows at most 7 padding bytes; 9 would give a length of 8 - 1 - 9 = -2.
  std::vector<uint64_t> oversized_q = {9ull << 56};
  const PayloadRow rows[] = {
      {"short string", string_image(5), true, 5},
      {"empty string", string_image(0), true, 0},
      {"exactly the read buffer", string_image(1024), true, 1024},
      {"longer than the read buffer", string_image(1025), false, 0},
      {"no payload words", {}, false, 0},
      {"negative padding count", negative_q, false, 0},
      {"padding count beyond the payload", oversized_q, false, 0},
  };
  for (const PayloadRow &row : rows) {
    SCOPED_TRACE(row.name);
    RingFile f(1, 512, 4);
    // The slot is matched to the registered event by name, so the expected id is taken from ev,
    // not from the slot number.
    f.set_name(2, "bind-custom");
    f.set_name(3, "not-registered");
    f.append(0, msg(true, EV_USER_MSG_TYPE_CUSTOM, 2, (unsigned)(2 + row.payload.size()),
                    row.payload, 70));
    f.append(0, custom_msg(3, "abc", 71));
    f.write(wtmp, ++pid);
    VornResult w = create(wtmp, pid);
    ASSERT_OK(w);
    Root wrapper(w.result());
    // The array must reach type_index; the lists before it stay empty.
    std::vector<std::vector<std::pair<vorn_native_fn, std::string>>> lists((size_t)type_index + 1);
    lists[(size_t)type_index] = {{log_fn, "custom"}};
    Callbacks cb;
    cb.make(false, lists);
    g_log.clear();
    VornResult r = poll_ml(wrapper, cb.record);
    ASSERT_OK(r);
    /* Both messages are counted; the unknown name runs nothing. */
    EXPECT_EQ(to_int(r.result()), 2);
    if (row.delivered) {
      std::string image;
      for (intnat k = 0; k < row.len; k++) image += (char)('a' + k % 26);
      EXPECT_EQ(g_log, (std::vector<std::string>{"deser " + std::to_string(row.len),
                                                 "custom 0 T70 ev" + std::to_string(to_int(vorn_field(ev.result(), 0))) +
                                                     ":bind-custom \"" + image + "\""}));
    } else {
      // A rejected payload must not even reach the deserializer, whose call would be logged.
      EXPECT_TRUE(g_log.empty()) << g_log[0];
    }
    call([&] { return vorn_ml_runtime_events_free_cursor(wrapper); });
  }
}

TEST_F(Binding, DeserializerExceptionStopsThePoll)
{
  Root ser(closure(ser_fn, 1, "ser"));
  Root bad(closure(raise_fn, 2, "deser"));
  Root type(vorn_runtime_events_user_custom_type(ser, bad));
  ASSERT_OK(call([&] { return vorn_runtime_events_user_register("bind-bad-deser", type); }));
  intnat type_index = vorn_int_val(vorn_field(vorn_field(type.get(), 0), 2));
  RingFile f(1, 64, 2);
  f.set_name(1, "bind-bad-deser");
  f.append(0, custom_msg(1, "payload", 80));
  f.write(wtmp, pid);
  VornResult w = create(wtmp, pid);
  ASSERT_OK(w);
  Root wrapper(w.result());
  std::vector<std::vector<std::pair<vorn_native_fn, std::string>>> lists((size_t)type_index + 1);
  lists[(size_t)type_index] = {{log_fn, "custom"}};
  Callbacks cb;
  cb.make(false, lists);
  EXPECT_FAILURE(poll_ml(wrapper, cb.record), "deser");
  // The same failure comes again because the message was not consumed. The custom closure never
  // runs, so the log holds only the two raises.
  EXPECT_FAILURE(poll_ml(wrapper, cb.record), "deser");
  EXPECT_EQ(g_log, (std::vector<std::string>{"deser raises", "deser raises"}));
  call([&] { return vorn_ml_runtime_events_free_cursor(wrapper); });
}

/* Poll the cursor of g_wrapper from inside a closure. */
Root *g_wrapper, *g_record;
// Chooses what reenter_fn does with the inner failure: false lets it escape into the outer poll,
// true logs it.
bool g_catch;

value reenter_fn(value env, int argc, value *argv)
{
  if (!g_catch) return vorn_ml_runtime_events_read_poll(*g_wrapper, *g_record, VORN_NONE);
  struct vorn_exn_handler h;
  if (VORN_TRY(&h)) {
    vorn_ml_runtime_events_read_poll(*g_wrapper, *g_record, VORN_NONE);
    // The handler lives in this stack frame, so it must be removed before the function returns
    // normally.
    vorn_pop_handler(&h);
    g_log.push_back("inner poll returned");
  } else {
    value e = h.exn;
    g_log.push_back(std::string("inner: ") + vorn_string_val(vorn_field(e, 1)));
  }
  return VORN_UNIT;
}

TEST_F(Binding, ReentrantPollFromAClosure)
{
  RingFile f(1, 64, 1);
  f.append(0, msg(false, EV_BEGIN, 1, 2, {}, 90));
  f.append(0, msg(false, EV_EXIT, 1, 2, {}, 91));
  f.write(wtmp, pid);
  VornResult w = create(wtmp, pid);
  ASSERT_OK(w);
  Root wrapper(w.result());
  Callbacks cb;
  cb.make(true, {});
  cb.set_runtime(0, reenter_fn, 3, "begin");
  // These point at locals of this test, so reenter_fn may run only while the test does.
  g_wrapper = &wrapper;
  g_record = &cb.record;

  /* The closure lets the busy failure escape: the outer poll stops and
   * raises it; the begin message stays unread. */
  g_catch = false;
  EXPECT_FAILURE(poll_ml(wrapper, cb.record), "Runtime_events: poll called concurrently or reentrant");
  EXPECT_EQ(raw_cursor(wrapper)->cursor_in_poll, 0u);
  EXPECT_EQ(raw_cursor(wrapper)->current_positions[0], 0u);

  /* The closure catches it: the outer poll goes on. */
  g_catch = true;
  VornResult r = poll_ml(wrapper, cb.record);
  ASSERT_OK(r);
  // Both messages count for the outer poll; the refused inner one took neither.
  EXPECT_EQ(to_int(r.result()), 2);
  EXPECT_EQ(g_log, (std::vector<std::string>{
                       "inner: Runtime_events: poll called concurrently or reentrant",
                       "end 0 T91 1"}));
  call([&] { return vorn_ml_runtime_events_free_cursor(wrapper); });
}

/* A foreign callback that raises straight through the poll, as the host
 * allocator does when it runs out of memory inside a callback. */
int raising_begin(int, void *, uint64_t, ev_runtime_phase) { vorn_failwith("escaped from a callback"); }

TEST_F(Binding, ExceptionEscapingThePollLeavesTheCursorUsable)
{
  RingFile f(1, 64, 1);
  // This exit goes through the normal callback and takes two words, hence position 2 when the
  // begin after it raises.
  f.append(0, msg(false, EV_EXIT, 1, 2, {}, 94));
  f.append(0, msg(false, EV_BEGIN, 1, 2, {}, 95));
  f.append(0, msg(false, EV_EXIT, 1, 2, {}, 96));
  f.write(wtmp, pid);
  VornResult w = create(wtmp, pid);
  ASSERT_OK(w);
  Root wrapper(w.result());
  Callbacks cb;
  cb.make(true, {});
  vorn_runtime_events_cursor *c = raw_cursor(wrapper);
  // The callback in place since creation, which leads to the host closure; it is put back for the
  // second poll.
  runtime_events_runtime_begin_fn saved = c->runtime_begin;
  vorn_runtime_events_set_runtime_begin(c, raising_begin);
  EXPECT_FAILURE(poll_ml(wrapper, cb.record), "escaped from a callback");
  EXPECT_EQ(c->cursor_in_poll, 0u) << "the busy flag must be cleared when an exception escapes";
  /* The message delivered before the raise stays consumed. */
  EXPECT_EQ(c->current_positions[0], 2u);
  EXPECT_EQ(g_log, (std::vector<std::string>{"end 0 T94 1"}));
  vorn_runtime_events_set_runtime_begin(c, saved);
  g_log.clear();
  VornResult r = poll_ml(wrapper, cb.record);
  ASSERT_OK(r);
  EXPECT_EQ(to_int(r.result()), 2);
  EXPECT_EQ(g_log, (std::vector<std::string>{"begin 0 T95 1", "end 0 T96 1"}));
  call([&] { return vorn_ml_runtime_events_free_cursor(wrapper); });
}

TEST_F(Binding, FreeingTwiceAndFinalisingCloseTheFileOnce)
{
  RingFile f(1, 16, 1);
  std::wstring path = f.write(wtmp, pid);
  Callbacks cb;
  cb.make(false, {});
  {
    VornResult w = create(wtmp, pid);
    ASSERT_OK(w);
    // This root ends with the block, so the wrapper can be collected afterwards.
    Root wrapper(w.result());
    EXPECT_FALSE(file_is_closed_by_others(path));
    /* A record whose cursor is marked closed is refused before polling. */
    vorn_runtime_events_cursor *c = raw_cursor(wrapper);
    c->cursor_open = 0;
    EXPECT_FAILURE(poll_ml(wrapper, cb.record), "Runtime_events: cursor is not open");
    EXPECT_EQ(c->cursor_in_poll, 0u);
    // Restored so that the free below meets an open cursor and really closes the file.
    c->cursor_open = 1;
    ASSERT_OK(call([&] { return vorn_ml_runtime_events_free_cursor(wrapper); }));
    EXPECT_TRUE(file_is_closed_by_others(path));
    ASSERT_OK(call([&] { return vorn_ml_runtime_events_free_cursor(wrapper); }));
    EXPECT_FAILURE(poll_ml(wrapper, cb.record), "Runtime_events: invalid or closed cursor");
    /* Freed, then finalised when collected: nothing more happens. */
  }
  vorn_full_major();
  vorn_run_finalisers();
  EXPECT_TRUE(file_is_closed_by_others(path));

  /* An unreachable open cursor is closed by its finaliser. */
  {
    // Nothing frees this cursor explicitly, so the file can be closed only by the finaliser run
    // below.
    VornResult w = create(wtmp, pid);
    ASSERT_OK(w);
    EXPECT_FALSE(file_is_closed_by_others(path));
  }
  vorn_full_major();
  vorn_run_finalisers();
  EXPECT_TRUE(file_is_closed_by_others(path));
}

TEST_F(Binding, Timestamps)
{
  // Boxed, unboxed, boxed: the readings must not go backwards, which also ties both forms to the
  // same clock and unit.
  VornResult a = call([] { return vorn_ml_runtime_current_timestamp(VORN_UNIT); });
  ASSERT_OK(a);
  uint64_t mid = vorn_ml_runtime_current_timestamp_unboxed(VORN_UNIT);
  VornResult b = call([] { return vorn_ml_runtime_current_timestamp(VORN_UNIT); });
  ASSERT_OK(b);
  ASSERT_EQ(vorn_tag_val(a.result()), (tag_t)VORN_CUSTOM_TAG);
  EXPECT_LE((uint64_t)vorn_int64_val(a.result()), mid);
  EXPECT_LE(mid, (uint64_t)vorn_int64_val(b.result()));
  Sleep(20);
  /* Nanoseconds: 20 ms is at least ten million units. */
  EXPECT_GE(vorn_ml_runtime_current_timestamp_unboxed(VORN_UNIT) - mid, 10000000ull);
}

}  // namespace

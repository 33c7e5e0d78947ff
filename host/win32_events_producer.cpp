/* The producing side of the runtime-events ring file.
 *
 * Tracing maps "<dir>/<pid>.events" read-write and appends messages to the
 * ring of the emitting domain.  Per ring the producer keeps its own copies
 * of head and tail (a reader maps the file read-write too, so nothing the
 * producer relies on is read back from the file except message lengths,
 * which are checked).  Writing a message of n words:
 *   1. if it would cross the ring's end, the rest of the ring gets one
 *      filler message of type EV_INTERNAL that readers skip;
 *   2. while the words from head to the new tail exceed the ring, head
 *      moves forward by whole messages (oldest dropped) and is stored
 *      before any word it released is overwritten;
 *   3. the words are written, then the new tail is stored.
 * Head and tail are stored with 64-bit atomic stores.  A reader that copies
 * a message and then finds head beyond it knows the copy may be torn.
 *
 * The user-event registry (names, types, event values) lives here as well:
 * readers resolve the names they find in a ring through it.
 */
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "../hostapi/vorn.h"
#include "../hostapi/vorn_events.h"
#include "core_private.h"
#include "internal_hooks.h"

// Also the size of ev_rings and the "no domain" answer of current_domain. Start refuses a larger
// max_domains, so that answer fails the range check in emit_into.
#define EV_MAX_FILE_DOMAINS 4096
// 1 << 14 = 16384 words, or 128 KiB of ring for each domain.
#define EV_DEFAULT_RING_LOG2 14
// Distance between two ring headers in the file. It is written to the metadata as
// ring_header_size_bytes.
#define EV_HEADER_BYTES 80
#define EV_MAX_FILE_BYTES ((uint64_t)1 << 30)

// Producer-side state of one ring. head and tail are word counts that only grow while a trace
// runs; the place in the ring is the count masked with ring size - 1, so tail - head is the number
// of words held.
struct ev_ring_state {
  uint64_t head;                      /* producer's copies */
  uint64_t tail;
  // Needed because vorn_runtime_events_emit_domain lets a thread write into the ring of a domain
  // that is not its own.
  volatile LONG lock;                 /* one writer at a time per ring */
  uintnat alloc_counts[EV_ALLOC_BUCKETS];
  uintnat alloc_words;                /* since the last collection */
};

/* Never freed: a hook running on another thread while tracing stops
 * still finds valid memory here. */
static ev_ring_state ev_rings[EV_MAX_FILE_DOMAINS];

// The one active trace. Start fills the mapping, path and layout fields before it sets active,
// since emitters read them without a lock once they see the flag.
static struct {
  volatile LONG active;               /* file mapped and writable */
  volatile LONG paused;
  volatile LONG inflight;             /* emitters between check and done */
  HANDLE file;
  HANDLE mapping;
  unsigned char *base;
  wchar_t *path;                      /* malloc'd full path */
  uint64_t max_domains;
  uint64_t ring_words;
  uint64_t headers_offset;
  uint64_t data_offset;
  uint64_t custom_events_offset;
} ev;

// Taken exclusively by start and stop, shared by code that reads the path or writes a name into
// the mapping. Emitters do not take it; inflight keeps the mapping alive for them.
static SRWLOCK ev_control_lock = SRWLOCK_INIT;

/* ------------------------------------------------------------------ */
/* Time                                                                */
/* ------------------------------------------------------------------ */

static LARGE_INTEGER ev_qpc_freq;

// Nanoseconds from the performance counter, used as the timestamp of messages.
uint64_t vorn_time_counter(void)
{
  LARGE_INTEGER now;
  // The frequency is fixed at system boot, so one query serves all later calls.
  if (ev_qpc_freq.QuadPart == 0) QueryPerformanceFrequency(&ev_qpc_freq);
  QueryPerformanceCounter(&now);
  uint64_t f = (uint64_t)ev_qpc_freq.QuadPart;
  uint64_t c = (uint64_t)now.QuadPart;
  // Whole seconds and the remainder are scaled apart because c * 1000000000 would overflow 64 bits
  // after about half an hour at 10 MHz. With f = 10000000 and c = 25000003: 2 s give 2000000000,
  // the remainder 5000003 gives 500000300, together 2500000300 ns.
  return (c / f) * 1000000000ull + (c % f) * 1000000000ull / f;
}

/* ------------------------------------------------------------------ */
/* Writing messages                                                    */
/* ------------------------------------------------------------------ */

static inline void atomic_store_u64(uint64_t *p, uint64_t v)
{
  __atomic_store_n(p, v, __ATOMIC_SEQ_CST);
}

static inline void ring_lock(ev_ring_state *r)
{
  // The exchange takes the lock if it was free. While it is held, the inner loop only reads, so
  // waiting threads do not keep pulling the cache line from the owner.
  while (InterlockedExchange(&r->lock, 1) != 0) {
    while (r->lock != 0) YieldProcessor();
  }
}

static inline void ring_unlock(ev_ring_state *r)
{
  InterlockedExchange(&r->lock, 0);
}

static runtime_events_buffer_header *ring_header(uint64_t d)
{
  // Valid only while the file is mapped, so callers must be counted in ev.inflight.
  return (runtime_events_buffer_header *)(ev.base + ev.headers_offset + d * EV_HEADER_BYTES);
}

static uint64_t *ring_words(uint64_t d)
{
  return (uint64_t *)(ev.base + ev.data_offset + d * ev.ring_words * 8);
}

/* Move head forward by whole messages until [head, need_tail) fits. */
static void make_room(ev_ring_state *r, runtime_events_buffer_header *hdr, uint64_t *ring,
                      uint64_t need_tail)
{
  // The mask works because start makes ring_words a power of two: in a ring of 16 words, head 20
  // is index 4.
  uint64_t size = ev.ring_words, mask = size - 1;
  uint64_t head = r->head;
  if (need_tail - head <= size) return;
  while (need_tail - head > size) {
    uint64_t m = head & mask;
    uint64_t len = EV_HEADER_LEN(ring[m]);
    // The length comes from the shared mapping, so it is checked before use. A zero would loop
    // forever, a length past the ring's end cannot be a message written here, and at tail nothing
    // is left to drop.
    if (head >= r->tail || len == 0 || m + len > size) {
      /* Our own words were changed under us: drop everything. */
      head = r->tail;
      if (need_tail - head > size) head = need_tail - size;
      break;
    }
    head += len;
  }
  r->head = head;
  atomic_store_u64(&hdr->ring_head, head);
  /* The new head must be visible before any released word changes. */
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
}

/* Write one message (header already built, length n) into ring d. */
static void write_message(uint64_t d, uint64_t header, uint64_t ts, const uint64_t *payload,
                          unsigned npayload)
{
  // The caller has checked that d is below max_domains, that the message fits the ring, and that n
  // equals npayload + 2 (header and timestamp).
  ev_ring_state *r = &ev_rings[d];
  runtime_events_buffer_header *hdr = ring_header(d);
  uint64_t *ring = ring_words(d);
  uint64_t size = ev.ring_words, mask = size - 1;
  uint64_t n = EV_HEADER_LEN(header);

  ring_lock(r);
  uint64_t tail = r->tail;
  uint64_t m = tail & mask;
  // Messages stay contiguous. In a ring of 16 words with tail 30, m is 14; a message of 4 words
  // would end at 18, so a filler of 2 words takes indexes 14 and 15, tail becomes 32 and the
  // message starts at index 0. The filler is always shorter than n, so its length fits the header
  // too.
  if (m + n > size) {
    /* The rest of the ring becomes one message readers skip. */
    uint64_t fill = size - m;
    make_room(r, hdr, ring, tail + fill);
    ring[m] = EV_HEADER(fill, 0, EV_INTERNAL, 0);
    // A filler of one word is the header alone; index m + 1 would lie past the end of this ring.
    if (fill > 1) ring[m + 1] = ts;
    tail += fill;
    r->tail = tail;
    atomic_store_u64(&hdr->ring_tail, tail);
    m = 0;
  }
  // Room is made a second time, for the message itself, because the filler only claimed the words
  // up to the ring's end.
  make_room(r, hdr, ring, tail + n);
  ring[m] = header;
  if (n > 1) ring[m + 1] = ts;
  for (unsigned i = 0; i < npayload; i++) ring[m + 2 + i] = payload[i];
  tail += n;
  r->tail = tail;
  // Stored after the words, so a reader that sees the new tail finds the message complete.
  atomic_store_u64(&hdr->ring_tail, tail);
  ring_unlock(r);
}

// Gate for all messages. Returns 1 when written, 0 when there is no active trace, it is paused or
// the domain has no ring, and -1 for bad arguments or a message larger than the ring.
static int emit_into(uint64_t d, int is_user, unsigned type, unsigned id,
                     const uint64_t *payload, unsigned npayload)
{
  // Type and id share one 64-bit header with the length, so values outside 0..15 and 0..8191 are
  // refused instead of being cut.
  if (type > 15 || id > 0x1FFF || npayload > EV_MAX_MESSAGE_WORDS - 2) return -1;
  if (npayload && !payload) return -1;
  // Counted before active is tested. Stop clears active and then waits for the count to reach 0,
  // so either this thread sees the cleared flag or stop sees the count. With the test first, the
  // file could be unmapped between test and write.
  InterlockedIncrement(&ev.inflight);
  int written = 0;
  if (ev.active && !ev.paused && d < ev.max_domains) {
    uint64_t n = 2 + npayload;
    // Possible with small rings: the smallest start allows has 16 words, and n includes header and
    // timestamp.
    if (n > ev.ring_words) {
      written = -1;
    } else {
      write_message(d, EV_HEADER(n, is_user, type, id), vorn_time_counter(), payload, npayload);
      written = 1;
    }
  }
  InterlockedDecrement(&ev.inflight);
  return written;
}

/* The calling thread's domain, or EV_MAX_FILE_DOMAINS (nothing is
 * emitted) for a thread not attached to the runtime. */
static uint64_t current_domain(void)
{
  if (vorn__self() == NULL) return EV_MAX_FILE_DOMAINS;
  vorn_domain_state *ds = vorn_get_domain_state();
  return ds->id < 0 ? (uint64_t)EV_MAX_FILE_DOMAINS : (uint64_t)ds->id;
}

// For a caller that names the ring itself; the range check on domain is left to emit_into.
int vorn_runtime_events_emit_domain(unsigned domain, int is_user, unsigned type, unsigned id,
                                    const uint64_t *payload, unsigned npayload)
{
  return emit_into(domain, is_user, type, id, payload, npayload);
}

int vorn_runtime_events_emit(int is_user, unsigned type, unsigned id, const uint64_t *payload,
                             unsigned npayload)
{
  // Spares the domain lookup when nothing is traced. emit_into tests the flag again, this time
  // under inflight.
  if (!ev.active) return 0;
  return emit_into(current_domain(), is_user, type, id, payload, npayload);
}

/* A message could carry (EV_MAX_MESSAGE_WORDS - 2) * 8 - 1 bytes, but the
 * host-side reader delivers no payload longer than its read buffer. */
#define EV_MAX_CUSTOM_BYTES RUNTIME_EVENTS_MAX_CUSTOM_PAYLOAD_BYTES
// Two words go to header and timestamp, and the padding takes at least one byte.
static_assert(EV_MAX_CUSTOM_BYTES <= (EV_MAX_MESSAGE_WORDS - 2) * 8 - 1, "payload fits one message");

int vorn_runtime_events_emit_custom(unsigned id, const void *bytes, size_t len)
{
  // Sized for the longest payload: the same len / 8 + 1 as nwords below.
  uint64_t words[EV_MAX_CUSTOM_BYTES / 8 + 1];
  if (len > EV_MAX_CUSTOM_BYTES || (len && !bytes)) return -1;
  if (!ev.active) return 0;
  /* Host string padding: zeros, then the last byte holds the count of
   * bytes after the string minus one. */
  size_t nwords = len / 8 + 1;
  // The padding always exists, so the length can be recovered from the last byte. For len 5, b is
  // 8 and the last byte 2, giving 8 - 1 - 2 = 5. For len 8 a second word is added: b is 16 and the
  // last byte 7.
  size_t b = nwords * 8;
  memset(words, 0, b);
  if (len) memcpy(words, bytes, len);
  ((unsigned char *)words)[b - 1] = (unsigned char)(b - 1 - len);
  return emit_into(current_domain(), 1, EV_USER_MSG_TYPE_CUSTOM, id, words, (unsigned)nwords);
}

// The kind travels in the header's id field, with one word of data as payload.
static void emit_lifecycle(uint64_t d, unsigned kind, uint64_t data)
{
  emit_into(d, 0, EV_LIFECYCLE, kind, &data, 1);
}

/* ------------------------------------------------------------------ */
/* Collector hooks                                                     */
/* ------------------------------------------------------------------ */

/* Collection phases as the ring's phase vocabulary names them. */
static const unsigned ev_phase_of_gc_phase[] = {
  EV_MAJOR,                  /* VORN_PHASE_COLLECTION */
  EV_MAJOR_MARK_ROOTS,       /* VORN_PHASE_ROOTS */
  EV_COMPACT_EVACUATE,       /* VORN_PHASE_COPY */
  EV_FINALISE_UPDATE_FIRST   /* VORN_PHASE_FINALISE */
};

// Sends the block-size histogram gathered since the last flush and clears it. The counts are
// cleared even if emit_into drops the message, as it does while paused; an empty histogram sends
// nothing.
static void flush_alloc_counts(uint64_t d)
{
  ev_ring_state *r = &ev_rings[d];
  uint64_t words[EV_ALLOC_BUCKETS];
  int any = 0;
  for (int i = 0; i < EV_ALLOC_BUCKETS; i++) {
    words[i] = r->alloc_counts[i];
    r->alloc_counts[i] = 0;
    any |= words[i] != 0;
  }
  if (any) emit_into(d, 0, EV_ALLOC, 0, words, EV_ALLOC_BUCKETS);
}

static void hook_gc_phase(int begin, int phase)
{
  uint64_t d = current_domain();
  if (d >= EV_MAX_FILE_DOMAINS) return;
  // The phase indexes the table above, which must stay in the order of enum vorn_gc_phase.
  if (phase < 0 || phase >= (int)(sizeof ev_phase_of_gc_phase / sizeof ev_phase_of_gc_phase[0]))
    return;
  // Flushed first, so the allocations that led up to a collection stand before its begin message
  // in the ring.
  if (begin && phase == VORN_PHASE_COLLECTION) flush_alloc_counts(d);
  emit_into(d, 0, begin ? EV_BEGIN : EV_EXIT, ev_phase_of_gc_phase[phase], NULL, 0);
}

static void hook_gc_counters(uintnat live_words, uintnat heap_words)
{
  uint64_t d = current_domain();
  if (d >= EV_MAX_FILE_DOMAINS) return;
  uint64_t v;
  v = live_words;
  emit_into(d, 0, EV_COUNTER, EV_C_MAJOR_HEAP_POOL_LIVE_WORDS, &v, 1);
  v = heap_words;
  emit_into(d, 0, EV_COUNTER, EV_C_MAJOR_HEAP_WORDS, &v, 1);
  // Allocated words are counted from one counters report to the next, whereas the histogram is
  // reset when a collection begins, so the two do not cover the same span.
  v = ev_rings[d].alloc_words;
  ev_rings[d].alloc_words = 0;
  emit_into(d, 0, EV_COUNTER, EV_C_MINOR_ALLOCATED_WORDS, &v, 1);
}

// Runs for each allocation, so it only adds to the domain's counters; the messages are sent later
// by flush_alloc_counts and hook_gc_counters.
static void hook_alloc(uintnat wosize)
{
  uint64_t d = current_domain();
  if (d >= EV_MAX_FILE_DOMAINS) return;
  ev_ring_state *r = &ev_rings[d];
  // Sizes 0 and 1 share bucket 0, size 3 goes to bucket 2, and sizes of EV_ALLOC_BUCKETS or more
  // share the last one.
  uintnat bucket = wosize == 0 ? 0 : (wosize > EV_ALLOC_BUCKETS ? EV_ALLOC_BUCKETS : wosize) - 1;
  r->alloc_counts[bucket]++;
  r->alloc_words += wosize;
}

/* ------------------------------------------------------------------ */
/* User-event registry                                                 */
/* ------------------------------------------------------------------ */

static char (*reg_names)[RUNTIME_EVENTS_MAX_CUSTOM_EVENT_NAME_LENGTH];  /* malloc'd */
// reg_names and reg_events grow together under one capacity. An event's id is its index in both
// and in the file's name table; entries are never removed, so ids stay valid.
static uintnat reg_count, reg_capacity;
static value reg_events = VORN_UNIT;     /* host array of event values */
static int reg_root_registered;
// Number for the next custom type. It is never reused, so type_index can tell two custom types
// apart.
static intnat reg_next_type_index = 3;

// Copies the whole slot, zero padding included. It does nothing while no file is mapped, because
// start writes all registered names itself. The caller holds ev_control_lock, so the mapping
// cannot go away during the copy.
static void write_name_to_file(uintnat id)
{
  if (!ev.base || id >= RUNTIME_EVENTS_MAX_CUSTOM_EVENTS) return;
  char *dst = (char *)(ev.base + ev.custom_events_offset +
                       (uint64_t)id * RUNTIME_EVENTS_MAX_CUSTOM_EVENT_NAME_LENGTH);
  memcpy(dst, reg_names[id], RUNTIME_EVENTS_MAX_CUSTOM_EVENT_NAME_LENGTH);
}

// A built-in type is its own number. A custom type is a block whose field 0 is the record, with
// the number in field 2 of that record.
static intnat type_index(value type)
{
  if (vorn_is_int(type)) return vorn_int_val(type);
  return vorn_int_val(vorn_field(vorn_field(type, 0), 2));
}

static intnat find_name(const char *name)
{
  for (uintnat i = 0; i < reg_count; i++)
    if (strcmp(reg_names[i], name) == 0) return (intnat)i;
  return -1;
}

// Builds a one-field block around the record (serializer, deserializer, number).
// vorn_runtime_events_user_write and type_index depend on this nesting.
value vorn_runtime_events_user_custom_type(value serializer, value deserializer)
{
  VORN_PARAM2(serializer, deserializer);
  VORN_LOCAL2(record, custom);
  record = vorn_alloc_small(3, 0);
  vorn_field(record, 0) = serializer;
  vorn_field(record, 1) = deserializer;
  vorn_field(record, 2) = vorn_val_int(reg_next_type_index++);
  custom = vorn_alloc_small(1, 0);
  vorn_field(custom, 0) = record;
  VORN_RETURN(custom);
}

// Returns the event for a name, creating it on first use. Registering the same name with the same
// type again gives the existing event; another type raises.
value vorn_runtime_events_user_register(const char *name, value type)
{
  VORN_PARAM1(type);
  VORN_LOCAL3(event, name_v, grown);
  size_t len = name ? strlen(name) : 0;
  if (len == 0 || len >= RUNTIME_EVENTS_MAX_CUSTOM_EVENT_NAME_LENGTH)
    vorn_invalid_argument("Runtime_events.User.register: name must have 1 to 127 bytes");
  /* The caller's text may live in a host string that moves. */
  char name_copy[RUNTIME_EVENTS_MAX_CUSTOM_EVENT_NAME_LENGTH];
  memcpy(name_copy, name, len + 1);
  name = name_copy;
  if (vorn_is_int(type) && (vorn_int_val(type) < EV_USER_ML_TYPE_UNIT ||
                            vorn_int_val(type) > EV_USER_ML_TYPE_SPAN))
    vorn_invalid_argument("Runtime_events.User.register: unknown event type");
  intnat existing = find_name(name);
  if (existing >= 0) {
    event = vorn_field(reg_events, existing);
    value old_type = vorn_field(event, 2);
    // Kinds are compared before numbers, since a built-in type and a custom type could have the
    // same number.
    if (vorn_is_int(old_type) != vorn_is_int(type) || type_index(old_type) != type_index(type))
      vorn_invalid_argument("Runtime_events.User.register: name already registered with another type");
    VORN_RETURN(event);
  }
  if (reg_count >= RUNTIME_EVENTS_MAX_CUSTOM_EVENTS)
    vorn_failwith("Runtime_events.User.register: too many user events");
  // Done before reg_events first refers to a heap array, so the collector knows the variable as a
  // root.
  if (!reg_root_registered) {
    vorn_register_generational_global_root(&reg_events);
    reg_root_registered = 1;
  }
  // Capacity goes 0, 64, 128 and so on. It is updated last: if allocating the array raises, the
  // names block is already larger but the old capacity stands, and the next call repeats the
  // growth.
  if (reg_count == reg_capacity) {
    uintnat cap = reg_capacity ? reg_capacity * 2 : 64;
    void *names = realloc(reg_names, cap * sizeof reg_names[0]);
    if (!names) vorn_raise_out_of_memory();
    reg_names = (char (*)[RUNTIME_EVENTS_MAX_CUSTOM_EVENT_NAME_LENGTH])names;
    grown = vorn_alloc(cap, 0);
    // On the first growth reg_events is still VORN_UNIT; reg_count is 0 then, so it is not
    // indexed.
    for (uintnat i = 0; i < reg_count; i++) vorn_modify(&vorn_field(grown, i), vorn_field(reg_events, i));
    vorn_modify_generational_global_root(&reg_events, grown);
    reg_capacity = cap;
  }
  name_v = vorn_copy_string(name);
  event = vorn_alloc_small(3, 0);
  vorn_field(event, 0) = vorn_val_int(reg_count);
  vorn_field(event, 1) = name_v;
  vorn_field(event, 2) = type;
  // Memory from realloc is not cleared, and the whole slot is later copied into the file.
  memset(reg_names[reg_count], 0, sizeof reg_names[0]);
  memcpy(reg_names[reg_count], name, len);
  vorn_modify(&vorn_field(reg_events, reg_count), event);
  // Raised only once name and event are in place, so an exception in the allocations above leaves
  // no half-made entry.
  reg_count++;
  // Keeps start and stop from changing the mapping while the name is written.
  AcquireSRWLockShared(&ev_control_lock);
  write_name_to_file(reg_count - 1);
  ReleaseSRWLockShared(&ev_control_lock);
  VORN_RETURN(event);
}

// Sends one user event. The type stored in the event decides how data is turned into a payload;
// unit and span events have none.
void vorn_runtime_events_user_write(value event, value data)
{
  VORN_PARAM2(event, data);
  VORN_LOCAL1(bytes);
  if (!vorn_is_block(event) || vorn_wosize_val(event) < 3 || !vorn_is_int(vorn_field(event, 0)))
    vorn_invalid_argument("Runtime_events.User.write: not a user event");
  intnat id = vorn_int_val(vorn_field(event, 0));
  // Also turns away the placeholders from vorn_runtime_events_user_resolve, whose id is -1.
  if (id < 0 || id >= RUNTIME_EVENTS_MAX_CUSTOM_EVENTS)
    vorn_invalid_argument("Runtime_events.User.write: event is not registered");
  value type = vorn_field(event, 2);
  if (vorn_is_int(type)) {
    uint64_t w;
    switch (vorn_int_val(type)) {
      case EV_USER_ML_TYPE_UNIT:
        vorn_runtime_events_emit(1, EV_USER_MSG_TYPE_UNIT, (unsigned)id, NULL, 0);
        break;
      case EV_USER_ML_TYPE_INT:
        w = (uint64_t)(int64_t)vorn_int_val(data);
        vorn_runtime_events_emit(1, EV_USER_MSG_TYPE_INT, (unsigned)id, &w, 1);
        break;
      case EV_USER_ML_TYPE_SPAN:
        // Any value other than EV_USER_SPAN_END counts as a begin.
        vorn_runtime_events_emit(1, vorn_int_val(data) == EV_USER_SPAN_END
                                        ? EV_USER_MSG_TYPE_SPAN_END : EV_USER_MSG_TYPE_SPAN_BEGIN,
                                 (unsigned)id, NULL, 0);
        break;
      default:
        vorn_invalid_argument("Runtime_events.User.write: unknown event type");
    }
    VORN_RETURN0;
  }
  // Avoids running the host serializer when there is no trace. While paused it still runs, and
  // emit_into then drops the message.
  if (!vorn_runtime_events_active()) VORN_RETURN0;
  bytes = vorn_callback_exn(vorn_field(vorn_field(type, 0), 0), data);
  if (vorn_is_exception_result(bytes)) vorn_raise(vorn_extract_exception(bytes));
  if (!vorn_is_block(bytes) || vorn_tag_val(bytes) != VORN_STRING_TAG)
    vorn_invalid_argument("Runtime_events.User.write: serializer must return a string");
  // Checked here because vorn_runtime_events_emit_custom only returns -1, which is ignored below;
  // the value would vanish without notice.
  if (vorn_string_length(bytes) > EV_MAX_CUSTOM_BYTES) {
    /* Named in the message: the caller may write several custom events. */
    char msg[RUNTIME_EVENTS_MAX_CUSTOM_EVENT_NAME_LENGTH + 96];
    snprintf(msg, sizeof msg, "Runtime_events.User.write: serialized value of event \"%s\" longer than %d bytes",
             (uintnat)id < reg_count ? reg_names[id] : "?", EV_MAX_CUSTOM_BYTES);
    vorn_invalid_argument(msg);
  }
  vorn_runtime_events_emit_custom((unsigned)id, vorn_string_val(bytes), vorn_string_length(bytes));
  VORN_RETURN0;
}

// Turns a name and type found in a ring into an event value. A registered event of that type is
// returned as it is. Otherwise a built-in type gets a placeholder, while a custom or unknown type
// gives VORN_UNIT, as there is no deserializer to offer.
value vorn_runtime_events_user_resolve(const char *event_name, int event_type)
{
  VORN_PARAM0();
  VORN_LOCAL2(event, name_v);
  char name[RUNTIME_EVENTS_MAX_CUSTOM_EVENT_NAME_LENGTH];
  size_t len = 0;
  // Reads at most one slot less its last byte, so a name without a terminator is cut, not overrun.
  // NULL becomes the empty name, which register refuses and find_name therefore cannot match.
  if (event_name)
    while (len < RUNTIME_EVENTS_MAX_CUSTOM_EVENT_NAME_LENGTH - 1 && event_name[len]) len++;
  if (len) memcpy(name, event_name, len);
  name[len] = 0;
  intnat i = find_name(name);
  if (i >= 0) {
    event = vorn_field(reg_events, i);
    value type = vorn_field(event, 2);
    if (event_type == EV_USER_ML_TYPE_CUSTOM ? vorn_is_block(type)
                                             : (vorn_is_int(type) && vorn_int_val(type) == event_type))
      VORN_RETURN(event);
  }
  if (event_type == EV_USER_ML_TYPE_CUSTOM || event_type < EV_USER_ML_TYPE_UNIT ||
      event_type > EV_USER_ML_TYPE_SPAN)
    VORN_RETURN(VORN_UNIT);
  name_v = vorn_copy_string(name);
  event = vorn_alloc_small(3, 0);
  vorn_field(event, 0) = vorn_val_int(-1);
  vorn_field(event, 1) = name_v;
  vorn_field(event, 2) = vorn_val_int(event_type);
  VORN_RETURN(event);
}

/* ------------------------------------------------------------------ */
/* Starting and stopping                                               */
/* ------------------------------------------------------------------ */

wchar_t *vorn_runtime_events_current_location(void)
{
  wchar_t *copy = NULL;
  // Holds off stop, which frees ev.path. The result is a separate copy, or NULL when no trace is
  // active or memory runs out.
  AcquireSRWLockShared(&ev_control_lock);
  if (ev.active && ev.path) {
    size_t n = wcslen(ev.path) + 1;
    copy = (wchar_t *)vorn_stat_alloc_noexc(n * sizeof(wchar_t));
    if (copy) memcpy(copy, ev.path, n * sizeof(wchar_t));
  }
  ReleaseSRWLockShared(&ev_control_lock);
  return copy;
}

int vorn_runtime_events_active(void)
{
  // A paused trace still counts as active.
  return ev.active != 0;
}

/* The errno for the Win32 error of a failed file operation. */
static int errno_of_last_error(void)
{
  // Must run before any cleanup call that could replace the last error. Unlisted codes give EIO,
  // not the 0 of vorn_posixerr_of_win32err, because start returns this value and 0 there means
  // success.
  switch (GetLastError()) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return EACCES;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_PARAMETER:
      return EINVAL;
    default:
      return EIO;
  }
}

// Creates and maps the file, publishes it under its final name, then lets emitters in. Returns 0
// or an errno value; on failure after the file is created, the file is deleted and active stays 0.
int vorn_runtime_events_start(const wchar_t *dir, unsigned ring_size_log2, intnat max_domains)
{
  if (ring_size_log2 == 0) ring_size_log2 = EV_DEFAULT_RING_LOG2;
  // From 16 words up to 2^26 words, which is 512 MiB per ring.
  if (ring_size_log2 < 4 || ring_size_log2 > 26) return EINVAL;
  if (max_domains == 0) max_domains = vorn_params.max_domains > 0 ? vorn_params.max_domains : 1;
  if (max_domains < 1 || max_domains > EV_MAX_FILE_DOMAINS) return EINVAL;

  uint64_t ring_words = (uint64_t)1 << ring_size_log2;
  uint64_t headers_offset = sizeof(runtime_events_metadata_header);
  // Layout: metadata, ring headers, rings, name table. The rings start on the next multiple of
  // 4096, so headers ending at 10300 put them at 12288.
  uint64_t data_offset = (headers_offset + (uint64_t)max_domains * EV_HEADER_BYTES + 4095) & ~(uint64_t)4095;
  uint64_t custom_offset = data_offset + (uint64_t)max_domains * ring_words * 8;
  uint64_t file_size = custom_offset +
                       (uint64_t)RUNTIME_EVENTS_MAX_CUSTOM_EVENTS * RUNTIME_EVENTS_MAX_CUSTOM_EVENT_NAME_LENGTH;
  // Two domains with 2^26-word rings fill 1 GiB with rings alone, so with the headers and names
  // they are refused; one such domain fits.
  if (file_size > EV_MAX_FILE_BYTES) return EINVAL;

  AcquireSRWLockExclusive(&ev_control_lock);
  if (ev.active) {
    ReleaseSRWLockExclusive(&ev_control_lock);
    return EALREADY;
  }

  /* Full path of "<dir>/<pid>.events". */
  wchar_t rel[600];
  int k = _snwprintf(rel, 599, L"%ls/%lu.events", dir ? dir : L".",
                     (unsigned long)GetCurrentProcessId());
  // _snwprintf returns a negative value when the text does not fit. At exactly 599 characters it
  // succeeds without a terminator, which is why one is set below.
  if (k < 0) {
    ReleaseSRWLockExclusive(&ev_control_lock);
    return ENAMETOOLONG;
  }
  rel[599] = 0;
  // The first call returns the size needed, terminator included. Keeping the full path means a
  // later change of the current directory does not affect which file stop deletes.
  DWORD full_len = GetFullPathNameW(rel, 0, NULL, NULL);
  wchar_t *path = full_len ? (wchar_t *)malloc(full_len * sizeof(wchar_t)) : NULL;
  if (!path || GetFullPathNameW(rel, full_len, path, NULL) == 0) {
    int e = path ? errno_of_last_error() : ENOMEM;
    free(path);
    ReleaseSRWLockExclusive(&ev_control_lock);
    return e;
  }
  /* The file is prepared under a temporary name and renamed once its
   * header is written, so a reader never maps a half-made file.  Readers
   * open it with read and write sharing; delete sharing allows the rename
   * and lets a stopping producer remove the file. */
  size_t plen = wcslen(path);
  // Four characters of ".new" and the terminator.
  wchar_t *tmp_path = (wchar_t *)malloc((plen + 5) * sizeof(wchar_t));
  if (!tmp_path) {
    free(path);
    ReleaseSRWLockExclusive(&ev_control_lock);
    return ENOMEM;
  }
  memcpy(tmp_path, path, plen * sizeof(wchar_t));
  memcpy(tmp_path + plen, L".new", 5 * sizeof(wchar_t));
  HANDLE file = CreateFileW(tmp_path, GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                            CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
  if (file == INVALID_HANDLE_VALUE) {
    int e = errno_of_last_error();
    free(tmp_path);
    free(path);
    ReleaseSRWLockExclusive(&ev_control_lock);
    return e;
  }
  // The file was just created empty; the mapping extends it to file_size.
  HANDLE mapping = CreateFileMappingW(file, NULL, PAGE_READWRITE, (DWORD)(file_size >> 32),
                                      (DWORD)file_size, NULL);
  void *base = mapping ? MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0) : NULL;
  if (!base) {
    int e = errno_of_last_error();
    if (mapping) CloseHandle(mapping);
    CloseHandle(file);
    DeleteFileW(tmp_path);
    free(tmp_path);
    free(path);
    ReleaseSRWLockExclusive(&ev_control_lock);
    return e;
  }

  ev.file = file;
  ev.mapping = mapping;
  ev.base = (unsigned char *)base;
  ev.path = path;
  ev.max_domains = (uint64_t)max_domains;
  ev.ring_words = ring_words;
  ev.headers_offset = headers_offset;
  ev.data_offset = data_offset;
  ev.custom_events_offset = custom_offset;

  for (intnat d = 0; d < max_domains; d++) {
    // Counts start again at 0 to match the new file, and allocations left over from an earlier
    // trace are forgotten.
    ev_rings[d].head = ev_rings[d].tail = 0;
    ev_rings[d].lock = 0;
    memset(ev_rings[d].alloc_counts, 0, sizeof ev_rings[d].alloc_counts);
    ev_rings[d].alloc_words = 0;
  }
  runtime_events_metadata_header meta;
  meta.version = RUNTIME_EVENTS_VERSION;
  meta.max_domains = (uint64_t)max_domains;
  meta.ring_header_size_bytes = EV_HEADER_BYTES;
  meta.ring_size_bytes = ring_words * 8;
  meta.ring_size_elements = ring_words;
  meta.headers_offset = headers_offset;
  meta.data_offset = data_offset;
  meta.custom_events_offset = custom_offset;
  memcpy(ev.base, &meta, sizeof meta);
  // Names registered before the trace began; later ones are added by
  // vorn_runtime_events_user_register.
  for (uintnat i = 0; i < reg_count; i++) write_name_to_file(i);
  // Replaces a file of the same name, such as one an earlier stop in this process left in place.
  if (!MoveFileExW(tmp_path, path, MOVEFILE_REPLACE_EXISTING)) {
    int e = errno_of_last_error();
    UnmapViewOfFile(base);
    CloseHandle(mapping);
    CloseHandle(file);
    DeleteFileW(tmp_path);
    free(tmp_path);
    free(path);
    ev.base = NULL;
    ev.path = NULL;
    ev.file = ev.mapping = NULL;
    ReleaseSRWLockExclusive(&ev_control_lock);
    return e;
  }
  free(tmp_path);
  ev.paused = 0;
  // Set last, when all fields and the file are ready, because it is what admits emitters.
  __atomic_store_n(&ev.active, 1, __ATOMIC_SEQ_CST);
  ReleaseSRWLockExclusive(&ev_control_lock);

  vorn_hook_gc_phase = hook_gc_phase;
  vorn_hook_gc_counters = hook_gc_counters;
  vorn_hook_alloc = hook_alloc;

  uint64_t d = current_domain();
  // False for a thread not attached to the runtime; tracing then starts without these two
  // messages.
  if (d < ev.max_domains) {
    emit_lifecycle(d, EV_RING_START, (uint64_t)GetCurrentProcessId());
    emit_lifecycle(d, EV_DOMAIN_SPAWN, d);
  }
  return 0;
}

// Ends the trace: last messages, hooks off, flag cleared, wait for emitters, then unmap. With
// remove_file 0 the file stays on disk. Does nothing when no trace is active.
void vorn_runtime_events_stop(int remove_file)
{
  AcquireSRWLockExclusive(&ev_control_lock);
  if (!ev.active) {
    ReleaseSRWLockExclusive(&ev_control_lock);
    return;
  }
  uint64_t d = current_domain();
  if (d < ev.max_domains) {
    // Lifts a pause, as emit_into would otherwise drop the final counts and the stop message.
    ev.paused = 0;
    flush_alloc_counts(d);
    emit_lifecycle(d, EV_RING_STOP, 0);
  }
  vorn_hook_gc_phase = NULL;
  vorn_hook_gc_counters = NULL;
  vorn_hook_alloc = NULL;
  __atomic_store_n(&ev.active, 0, __ATOMIC_SEQ_CST);
  /* Emitters that saw the flag set are finishing their message. */
  while (__atomic_load_n(&ev.inflight, __ATOMIC_SEQ_CST) != 0) Sleep(0);
  // Only after inflight has reached 0: an emitter still writing would touch unmapped memory.
  UnmapViewOfFile(ev.base);
  CloseHandle(ev.mapping);
  CloseHandle(ev.file);
  if (remove_file) DeleteFileW(ev.path);
  free(ev.path);
  ev.base = NULL;
  ev.path = NULL;
  ev.file = ev.mapping = NULL;
  ReleaseSRWLockExclusive(&ev_control_lock);
}

void vorn_runtime_events_pause(void)
{
  uint64_t d = current_domain();
  if (ev.active && !ev.paused && d < ev.max_domains) {
    // Sent before the flag is set, since emit_into drops messages while paused.
    emit_lifecycle(d, EV_RING_PAUSE, 0);
    InterlockedExchange(&ev.paused, 1);
  }
}

void vorn_runtime_events_resume(void)
{
  uint64_t d = current_domain();
  if (ev.active && ev.paused) {
    // The reverse order of pause: the flag is cleared first so that the resume message gets
    // through. A thread without a domain can also resume, but sends no message.
    InterlockedExchange(&ev.paused, 0);
    if (d < ev.max_domains) emit_lifecycle(d, EV_RING_RESUME, 0);
  }
}

/* evtcursor: cursors on a runtime-events ring file, polling, and the
 * host-side binding of the module "Runtime_events".
 *
 * The file is written by a live producer while we read it, with no lock
 * shared between the two.  Per domain the reader loads head and tail with
 * one atomic 64-bit load each, copies a message into a local buffer, issues
 * a full fence and loads head again: when head has passed the message's
 * start the copy may be torn and is dropped as lost.  Every offset taken
 * from the file is checked against the file size in 64-bit arithmetic
 * before anything is read through it.
 */
#define EVTCURSOR_BUILDING
#include "runtime_events_consumer.h"

#include <limits.h>
#include <string.h>
#include <wchar.h>

#include "vorn_io.h"

#define RING_FILE_NAME_CHARS 512
#define MAX_FILE_DOMAINS 4096
#define LOCAL_BUFFER_WORDS 1024
#define ALLOC_COUNT_WORDS 20
/* The producer refuses longer custom payloads (vorn_events.h). */
#define CUSTOM_READ_BUFFER_BYTES RUNTIME_EVENTS_MAX_CUSTOM_PAYLOAD_BYTES
#define NAME_RECORD_BYTES ((uint64_t)RUNTIME_EVENTS_MAX_CUSTOM_EVENT_NAME_LENGTH)

typedef struct vorn_runtime_events_cursor cursor_t;

/* ------------------------------------------------------------------ */
/* Creating and freeing cursors                                        */
/* ------------------------------------------------------------------ */

static void unmap_and_close(cursor_t *cursor)
{
  UnmapViewOfFile(cursor->map);
  CloseHandle(cursor->ring_file_handle);
  CloseHandle(cursor->ring_handle);
}

runtime_events_error vorn_runtime_events_create_cursor(const wchar_t *runtime_events_path, int pid,
                                                       cursor_t **cursor_res)
{
  cursor_t *cursor = (cursor_t *)vorn_stat_calloc_noexc(1, sizeof(cursor_t));
  if (!cursor) return E_ALLOC_FAIL;

  wchar_t *file_name;
  if (pid < 0) {
    file_name = vorn_runtime_events_current_location();
    if (!file_name) {
      vorn_stat_free(cursor);
      return E_NO_CURRENT_RING;
    }
  } else {
    file_name = (wchar_t *)vorn_stat_alloc_noexc(RING_FILE_NAME_CHARS * sizeof(wchar_t));
    if (!file_name) {
      vorn_stat_free(cursor);
      return E_ALLOC_FAIL;
    }
    int k = runtime_events_path
                ? vorn_snwprintf(file_name, RING_FILE_NAME_CHARS, L"%s/%d.events",
                                 runtime_events_path, pid)
                : vorn_snwprintf(file_name, RING_FILE_NAME_CHARS, L"%d.events", pid);
    if (k < 0) {
      vorn_stat_free(file_name);
      vorn_stat_free(cursor);
      return E_PATH_FAILURE;
    }
    file_name[RING_FILE_NAME_CHARS - 1] = 0;
  }

  HANDLE file = CreateFileW(file_name, GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, NULL);
  if (file == INVALID_HANDLE_VALUE) {
    vorn_stat_free(file_name);
    vorn_stat_free(cursor);
    return E_OPEN_FAILURE;
  }
  HANDLE mapping = CreateFileMappingW(file, NULL, PAGE_READWRITE, 0, 0, NULL);
  if (!mapping) {
    CloseHandle(file);
    vorn_stat_free(file_name);
    vorn_stat_free(cursor);
    return E_MAP_FAILURE;
  }
  void *map = MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0);
  if (!map) {
    CloseHandle(mapping);
    CloseHandle(file);
    vorn_stat_free(file_name);
    vorn_stat_free(cursor);
    return E_MAP_FAILURE;
  }
  cursor->ring_file_handle = file;
  cursor->ring_handle = mapping;
  cursor->map = map;
  cursor->ring_file_size_bytes = GetFileSize(file, NULL);

  /* A file shorter than the header gives zeros past its end (within the
   * mapping's page), so the copy stays inside what was mapped. */
  if (cursor->ring_file_size_bytes < sizeof(cursor->metadata)) {
    memset(&cursor->metadata, 0, sizeof cursor->metadata);
    memcpy(&cursor->metadata, map, cursor->ring_file_size_bytes);
  } else {
    memcpy(&cursor->metadata, map, sizeof cursor->metadata);
  }

  if (cursor->metadata.max_domains > MAX_FILE_DOMAINS) {
    unmap_and_close(cursor);
    vorn_stat_free(file_name);
    vorn_stat_free(cursor);
    return E_CORRUPT_STREAM;
  }
  size_t ndomains = (size_t)cursor->metadata.max_domains;
  cursor->current_positions =
      (uint64_t *)vorn_stat_alloc_noexc(ndomains ? ndomains * sizeof(uint64_t) : sizeof(uint64_t));
  if (!cursor->current_positions) {
    unmap_and_close(cursor);
    vorn_stat_free(file_name);
    vorn_stat_free(cursor);
    return E_ALLOC_FAIL;
  }
  for (size_t d = 0; d < ndomains; d++) cursor->current_positions[d] = 0;

  cursor->cursor_open = 1;
  __atomic_store_n(&cursor->cursor_in_poll, 0, __ATOMIC_SEQ_CST);
  cursor->next_read_domain = 0;
  *cursor_res = cursor;
  vorn_stat_free(file_name);
  return E_SUCCESS;
}

void vorn_runtime_events_free_cursor(cursor_t *cursor)
{
  if (!cursor->cursor_open) return;
  cursor->cursor_open = 0;
  unmap_and_close(cursor);
  vorn_stat_free(cursor->current_positions);
  vorn_stat_free(cursor);
}

/* ------------------------------------------------------------------ */
/* Polling                                                             */
/* ------------------------------------------------------------------ */

/* One atomic 64-bit load: on this 32-bit target an SSE2 movq (the DLL is
 * built for SSE2), else the x87 unit, which loads and stores 64-bit
 * integers exactly. */
static inline uint64_t atomic_load_u64(const uint64_t *p)
{
  return __atomic_load_n(p, __ATOMIC_ACQUIRE);
}

static inline void copy_words(uint64_t *__restrict buf, const volatile uint64_t *src, unsigned n)
{
  for (unsigned k = 0; k < n; k++) buf[k] = src[k];
}

/* A count of lost words for the callback: a gap wider than an int (a
 * producer far ahead, or a damaged header) is reported as INT_MAX rather
 * than as a truncated, possibly negative, number. */
static inline int lost_words(uint64_t gap)
{
  return gap > (uint64_t)INT_MAX ? INT_MAX : (int)gap;
}

/* a + b * c in 64 bits; false on overflow. */
static inline bool offset_of(uint64_t a, uint64_t b, uint64_t c, uint64_t *res)
{
  uint64_t prod;
  if (__builtin_mul_overflow(b, c, &prod)) return false;
  return !__builtin_add_overflow(a, prod, res);
}

struct poll_state {
  cursor_t *cursor;
  void *callback_data;
  uintnat max_events;
  uintnat consumed;
  bool early_exit;
};

/* Outcomes of decoding one message. */
enum { MSG_CORRUPT, MSG_STOP, MSG_COUNTED, MSG_UNCOUNTED };

/* The upper half of the copied header word, read afresh at each use: a
 * value the compiler keeps in a register across the dispatch and the
 * callback would be spilled, and every store lengthens the next fence.
 * The callbacks get only the words from 2 on, so the copy's header is
 * still what was copied. */
static inline uint32_t copied_hi(const uint64_t *buf)
{
  return *(const volatile uint32_t *)((const char *)buf + 4);
}

static inline unsigned copied_id(const uint64_t *buf)
{
  return (copied_hi(buf) >> 4) & 0x1FFF;
}

static inline unsigned copied_len(const uint64_t *buf)
{
  return copied_hi(buf) >> 22;
}

/* Decode the message copied into buf (its header in buf[0]: n >= 2 words,
 * or a user message of length 1) and hand it to its callback.  The
 * header's fields are read from the copy where they are used.  Callbacks
 * are read from the cursor at each message: a callback may install or
 * remove others. */
static inline __attribute__((always_inline)) int deliver(cursor_t *c, void *cd, uint64_t *buf,
                                                        int d)
{
  int go_on = 1;           /* stays 1 when no callback is installed */
  int outcome = MSG_COUNTED;

  if (!(copied_hi(buf) & (1u << 21))) {
    switch ((copied_hi(buf) >> 17) & 0xF) {
      case EV_INTERNAL:
        return MSG_UNCOUNTED;
      case EV_LIFECYCLE:
        if (c->lifecycle) {
          go_on = c->lifecycle(d, cd, (int64_t)buf[1], (ev_lifecycle)copied_id(buf),
                               copied_len(buf) > 2 ? (int64_t)buf[2] : 0);
        }
        break;
      case EV_BEGIN:
        if (c->runtime_begin) {
          go_on = c->runtime_begin(d, cd, buf[1], (ev_runtime_phase)copied_id(buf));
        }
        break;
      case EV_EXIT:
        if (c->runtime_end) {
          go_on = c->runtime_end(d, cd, buf[1], (ev_runtime_phase)copied_id(buf));
        }
        break;
      case EV_COUNTER:
        if (c->runtime_counter) {
          if (copied_len(buf) <= 2) return MSG_CORRUPT;
          go_on = c->runtime_counter(d, cd, buf[1], (ev_runtime_counter)copied_id(buf), buf[2]);
        }
        break;
      case EV_ALLOC:
        if (c->alloc) {
          if (copied_len(buf) <= 2) return MSG_CORRUPT;
          /* The callback reads 20 counts: words past a shorter message
           * read as 0, not as what an earlier message left. */
          for (unsigned k = copied_len(buf); k < 2 + ALLOC_COUNT_WORDS; k++) buf[k] = 0;
          go_on = c->alloc(d, cd, buf[1], &buf[2]);
        }
        break;
      default:
        break;
    }
  } else {
    uint32_t hi = copied_hi(buf);
    unsigned n = hi >> 22;
    unsigned type = (hi >> 17) & 0xF;
    unsigned id = (hi >> 4) & 0x1FFF;
    uint64_t file_size = c->ring_file_size_bytes;
    uint64_t coff = c->metadata.custom_events_offset;
    if (coff > file_size || coff + NAME_RECORD_BYTES * (id + 1) > file_size) return MSG_CORRUPT;
    const char *name = (const char *)c->map + (size_t)(coff + NAME_RECORD_BYTES * id);
    int64_t ts = (int64_t)buf[1];
    switch (type) {
      case EV_USER_MSG_TYPE_UNIT:
        outcome = MSG_UNCOUNTED;
        if (c->user_unit) {
          go_on = c->user_unit(d, cd, ts, id, name);
        }
        break;
      case EV_USER_MSG_TYPE_INT:
        if (c->user_int) {
          if (n <= 2) return MSG_CORRUPT;
          go_on = c->user_int(d, cd, ts, id, name, buf[2]);
        }
        break;
      case EV_USER_MSG_TYPE_SPAN_BEGIN:
      case EV_USER_MSG_TYPE_SPAN_END:
        if (c->user_span) {
          go_on = c->user_span(d, cd, ts, id, name,
                               type == EV_USER_MSG_TYPE_SPAN_BEGIN ? EV_USER_SPAN_BEGIN
                                                                   : EV_USER_SPAN_END);
        }
        break;
      default:
        if (c->user_custom) {
          go_on = c->user_custom(d, cd, ts, id, name, (uintnat)(n - 2), &buf[2]);
        }
        break;
    }
  }
  return go_on ? outcome : MSG_STOP;
}

/* Report lost words; 0 when the callback asks to stop. */
static __attribute__((noinline, cold)) int report_lost(cursor_t *c, int d, void *cd, uint64_t gap)
{
  runtime_events_lost_events_fn lost = c->lost_events;
  return lost ? lost(d, cd, lost_words(gap)) : 1;
}

/* Read the new messages of domain d whose header and ring were checked
 * (so the ring, and its word count, fit in the file: 32 bits suffice for
 * offsets inside it).  The position is stored into the cursor before any
 * callback runs: an exception escaping a callback (the host allocator out
 * of memory) leaves the messages delivered so far consumed.  Invariants
 * of the loop stay in locals: the ring and its header are shared memory
 * and every callback is an opaque call, so anything read through the
 * cursor would be read again. */
static runtime_events_error read_domain(poll_state *ps, uint64_t *__restrict buf, int d,
                                        runtime_events_buffer_header *hdr,
                                        const volatile uint64_t *ring)
{
  cursor_t *const c = ps->cursor;
  void *const cd = ps->callback_data;
  const uintnat max_events = ps->max_events;
  uintnat consumed = ps->consumed;
  const uint32_t elements = (uint32_t)c->metadata.ring_size_elements;
  const uint32_t mask = elements - 1;
  uint64_t *const pos = &c->current_positions[d];
  uint64_t p = *pos;
  uint64_t tail;

  for (;;) {
    uint64_t head = atomic_load_u64(&hdr->ring_head);
    tail = atomic_load_u64(&hdr->ring_tail);

    if (__builtin_expect(p < head, 0)) {
      *pos = p;
      if (!report_lost(c, d, cd, head - p)) goto stopped;
      p = head;
    }
    if (p >= tail) break;

    uint32_t m = (uint32_t)p & mask;
    uint64_t first = ring[m];
    uint32_t n = EV_HEADER_LEN(first);
    uint64_t head_after;
    if (__builtin_expect(n >= 2 && m + n <= elements, 1)) {
      /* The common case: a whole message of two words or more, short
       * ones copied without a loop. */
      buf[0] = first;
      buf[1] = ring[m + 1];
      if (n > 2) {
        buf[2] = ring[m + 2];
        if (n > 3) copy_words(buf + 3, ring + m + 3, n - 3);
      }
      __atomic_thread_fence(__ATOMIC_SEQ_CST);
      head_after = atomic_load_u64(&hdr->ring_head);
      if (__builtin_expect(p < head_after, 0)) {
        uint64_t gap = head_after - p;
        p = head_after;
        *pos = p;
        if (!report_lost(c, d, cd, gap)) goto stopped;
        goto next;
      }
    } else {
      /* A length of 0 or 1, or one running past the ring's end.  The
       * latter is corrupt only if the word was not overwritten meanwhile:
       * that is known after the recheck. */
      bool crosses_end = m + n > elements;
      if (!crosses_end && n != 0) buf[0] = first;  /* n is 1 here */
      __atomic_thread_fence(__ATOMIC_SEQ_CST);
      head_after = atomic_load_u64(&hdr->ring_head);
      if (p < head_after) goto torn;
      if (crosses_end || n == 0 || EV_HEADER_TYPE(buf[0]) != 0) {
        *pos = p;
        return E_CORRUPT_STREAM;
      }
      if (!EV_HEADER_IS_USER(buf[0])) {
        p += 1;
        goto next;
      }
      buf[1] = 0;  /* no timestamp word */
    }
    {
      *pos = p;
      int outcome = deliver(c, cd, buf, d);
      if (__builtin_expect(outcome != MSG_COUNTED, 0)) {
        if (outcome == MSG_CORRUPT) return E_CORRUPT_STREAM;
        if (outcome == MSG_STOP) goto stopped;
      } else {
        consumed++;
      }
      p += copied_len(buf);  /* n, from the copy: not kept across the call */
      goto next;
    }
  torn:
    /* The producer passed the message while it was copied: dropped. */
    {
      uint64_t gap = head_after - p;
      p = head_after;
      *pos = p;
      if (!report_lost(c, d, cd, gap)) goto stopped;
    }
  next:
    if (!(p < tail && (max_events == 0 || consumed < max_events))) break;
  }
  *pos = p;
  ps->consumed = consumed;
  return E_SUCCESS;

stopped:
  ps->consumed = consumed;
  ps->early_exit = true;
  return E_SUCCESS;
}

static runtime_events_error poll_domains(poll_state *ps, uint64_t *buf)
{
  cursor_t *c = ps->cursor;
  const runtime_events_metadata_header *md = &c->metadata;
  uint64_t size = c->ring_file_size_bytes;
  unsigned char *map = (unsigned char *)c->map;

  if (md->headers_offset > size || md->ring_size_elements == 0 ||
      md->ring_size_elements > UINT64_MAX / 8 ||
      md->ring_size_bytes != md->ring_size_elements * 8 ||
      md->ring_size_bytes < md->ring_size_elements)
    return E_CORRUPT_STREAM;

  int max_domains = (int)md->max_domains;
  int start_domain = c->next_read_domain;
  for (int i = 0; i < max_domains && !ps->early_exit; i++) {
    int d = (int)(((uint64_t)start_domain + i) % (uint64_t)max_domains);
    uint64_t h, r;
    /* The header must hold head and tail even when its stated size is
     * smaller than theirs. */
    if (!offset_of(md->headers_offset, (uint64_t)d, md->ring_header_size_bytes, &h) || h >= size ||
        md->ring_header_size_bytes > size - h || size - h < 2 * sizeof(uint64_t))
      return E_CORRUPT_STREAM;
    if (md->data_offset >= size || !offset_of(md->data_offset, (uint64_t)d, md->ring_size_bytes, &r) ||
        r >= size || size - r < md->ring_size_bytes)
      return E_CORRUPT_STREAM;
    runtime_events_error res =
        read_domain(ps, buf, d, (runtime_events_buffer_header *)(map + h), (const uint64_t *)(map + r));
    if (res != E_SUCCESS) return res;
    c->next_read_domain = (d + 1 == max_domains) ? 0 : d + 1;
  }
  return E_SUCCESS;
}

runtime_events_error vorn_runtime_events_read_poll(cursor_t *cursor, void *callback_data,
                                                   uintnat max_events, uintnat *events_consumed)
{
  if (!cursor->cursor_open) return E_CURSOR_NOT_OPEN;
  uintnat expected = 0;
  if (__atomic_load_n(&cursor->cursor_in_poll, __ATOMIC_SEQ_CST) != 0 ||
      !__atomic_compare_exchange_n(&cursor->cursor_in_poll, &expected, 1, false, __ATOMIC_SEQ_CST,
                                   __ATOMIC_SEQ_CST))
    return E_CURSOR_POLL_BUSY;

  poll_state ps;
  ps.cursor = cursor;
  ps.callback_data = callback_data;
  ps.max_events = max_events;
  ps.consumed = 0;
  ps.early_exit = false;
  /* The longest message (1023 words) fits; the poll allocates nothing. */
  uint64_t buf[LOCAL_BUFFER_WORDS];
  runtime_events_error res = poll_domains(&ps, buf);
  if (res == E_SUCCESS && events_consumed) *events_consumed = ps.consumed;
  __atomic_exchange_n(&cursor->cursor_in_poll, 0, __ATOMIC_SEQ_CST);
  return res;
}

/* ------------------------------------------------------------------ */
/* Setters                                                             */
/* ------------------------------------------------------------------ */

#define CURSOR_SETTER(field, type)                                              \
  void vorn_runtime_events_set_##field(cursor_t *cursor, type f) { cursor->field = f; }

CURSOR_SETTER(runtime_begin, runtime_events_runtime_begin_fn)
CURSOR_SETTER(runtime_end, runtime_events_runtime_end_fn)
CURSOR_SETTER(runtime_counter, runtime_events_runtime_counter_fn)
CURSOR_SETTER(alloc, runtime_events_alloc_fn)
CURSOR_SETTER(lifecycle, runtime_events_lifecycle_fn)
CURSOR_SETTER(lost_events, runtime_events_lost_events_fn)
CURSOR_SETTER(user_unit, runtime_events_user_unit_fn)
CURSOR_SETTER(user_span, runtime_events_user_span_fn)
CURSOR_SETTER(user_int, runtime_events_user_int_fn)
CURSOR_SETTER(user_custom, runtime_events_user_custom_fn)

/* ------------------------------------------------------------------ */
/* Host binding                                                        */
/* ------------------------------------------------------------------ */

/* Callback data of a host-side poll: roots of the poll primitive. */
struct callbacks_exception_holder {
  value *callbacks_val;
  value *exception;
  value *wrapper;
};

static void finalise_cursor(value v);

static struct vorn_custom_operations cursor_operations = {
  "runtime_events.cursor", finalise_cursor, NULL, NULL, NULL, NULL, NULL, NULL
};

#define Cursor_val(v) (*((cursor_t **)vorn_data_custom_val(v)))

static void finalise_cursor(value v)
{
  cursor_t *cursor = Cursor_val(v);
  if (cursor) {
    vorn_runtime_events_free_cursor(cursor);
    Cursor_val(v) = NULL;
  }
}

/* The stored result of a host call: 1 to go on, 0 after an exception. */
static int keep_result(callbacks_exception_holder *holder, value res)
{
  if (vorn_is_exception_result(res)) {
    *holder->exception = vorn_extract_exception(res);
    return 0;
  }
  return 1;
}

/* The closure in Some field i of the callbacks record, or 0 for None. */
static inline value callback_field(callbacks_exception_holder *holder, int i)
{
  return vorn_field(*holder->callbacks_val, i);
}

static int ml_runtime_phase(int domain_id, callbacks_exception_holder *holder, int field,
                            uint64_t timestamp, ev_runtime_phase phase)
{
  if (callback_field(holder, field) == VORN_NONE) return 1;
  VORN_PARAM0();
  VORN_LOCAL2(ts, res);
  ts = vorn_copy_int64((int64_t)timestamp);
  res = vorn_callback3_exn(vorn_field(callback_field(holder, field), 0), vorn_val_int(domain_id),
                           ts, vorn_val_int(phase));
  VORN_RETURNT(int, keep_result(holder, res));
}

static int ml_runtime_begin(int domain_id, void *callback_data, uint64_t timestamp,
                            ev_runtime_phase phase)
{
  return ml_runtime_phase(domain_id, (callbacks_exception_holder *)callback_data, 0, timestamp, phase);
}

static int ml_runtime_end(int domain_id, void *callback_data, uint64_t timestamp,
                          ev_runtime_phase phase)
{
  return ml_runtime_phase(domain_id, (callbacks_exception_holder *)callback_data, 1, timestamp, phase);
}

static int ml_runtime_counter(int domain_id, void *callback_data, uint64_t timestamp,
                              ev_runtime_counter counter, uint64_t val)
{
  callbacks_exception_holder *holder = (callbacks_exception_holder *)callback_data;
  if (callback_field(holder, 2) == VORN_NONE) return 1;
  VORN_PARAM0();
  VORN_LOCAL2(ts, res);
  value args[4];
  ts = vorn_copy_int64((int64_t)timestamp);
  args[0] = vorn_val_int(domain_id);
  args[1] = ts;
  args[2] = vorn_val_int(counter);
  args[3] = vorn_val_int((uintnat)val);
  res = vorn_callbackN_exn(vorn_field(callback_field(holder, 2), 0), 4, args);
  VORN_RETURNT(int, keep_result(holder, res));
}

static int ml_alloc(int domain_id, void *callback_data, uint64_t timestamp, uint64_t *sz)
{
  callbacks_exception_holder *holder = (callbacks_exception_holder *)callback_data;
  if (callback_field(holder, 3) == VORN_NONE) return 1;
  VORN_PARAM0();
  VORN_LOCAL3(ts, counts, res);
  ts = vorn_copy_int64((int64_t)timestamp);
  counts = vorn_alloc(ALLOC_COUNT_WORDS, 0);
  for (int i = 0; i < ALLOC_COUNT_WORDS; i++) vorn_field(counts, i) = vorn_val_int((uintnat)sz[i]);
  res = vorn_callback3_exn(vorn_field(callback_field(holder, 3), 0), vorn_val_int(domain_id), ts,
                           counts);
  VORN_RETURNT(int, keep_result(holder, res));
}

static int ml_lifecycle(int domain_id, void *callback_data, int64_t timestamp,
                        ev_lifecycle lifecycle, int64_t data)
{
  callbacks_exception_holder *holder = (callbacks_exception_holder *)callback_data;
  if (callback_field(holder, 4) == VORN_NONE) return 1;
  VORN_PARAM0();
  VORN_LOCAL3(ts, data_opt, res);
  value args[4];
  ts = vorn_copy_int64(timestamp);
  data_opt = data == 0 ? VORN_NONE : vorn_alloc_some(vorn_val_int((uintnat)(uint64_t)data));
  args[0] = vorn_val_int(domain_id);
  args[1] = ts;
  args[2] = vorn_val_int(lifecycle);
  args[3] = data_opt;
  res = vorn_callbackN_exn(vorn_field(callback_field(holder, 4), 0), 4, args);
  VORN_RETURNT(int, keep_result(holder, res));
}

static int ml_lost_events(int domain_id, void *callback_data, int lost_words)
{
  callbacks_exception_holder *holder = (callbacks_exception_holder *)callback_data;
  if (callback_field(holder, 5) == VORN_NONE) return 1;
  VORN_PARAM0();
  VORN_LOCAL1(res);
  res = vorn_callback2_exn(vorn_field(callback_field(holder, 5), 0), vorn_val_int(domain_id),
                           vorn_val_int(lost_words));
  VORN_RETURNT(int, keep_result(holder, res));
}

/* The user event value of event_id, through the cursor's cache. */
static value vorn_runtime_events_user_resolve_cached(value *wrapper_root, uintnat event_id,
                                                     const char *event_name, int event_type)
{
  VORN_PARAM0();
  VORN_LOCAL3(cache, event, cache_resized);
  cache = vorn_field(*wrapper_root, 2);
  if (cache == VORN_UNIT) {
    mlsize_t len = 256;
    while (len <= event_id) len *= 2;
    cache = vorn_alloc(len, 0);
    for (mlsize_t i = 0; i < len; i++) vorn_field(cache, i) = VORN_UNIT;
    vorn_modify(&vorn_field(*wrapper_root, 2), cache);
  }
  mlsize_t old_len = vorn_array_length(cache);
  if (event_id < old_len) {
    value slot = vorn_field(cache, event_id);
    if (vorn_is_block(slot)) VORN_RETURN(slot);
    event = vorn_runtime_events_user_resolve(event_name, event_type);
    vorn_modify(&vorn_field(cache, event_id), event);
    VORN_RETURN(event);
  }
  event = vorn_runtime_events_user_resolve(event_name, event_type);
  mlsize_t new_len = old_len * 2;
  while (new_len <= event_id) new_len *= 2;
  cache_resized = vorn_alloc(new_len, 0);
  for (mlsize_t i = 0; i < new_len; i++) vorn_field(cache_resized, i) = VORN_UNIT;
  for (mlsize_t i = 0; i < old_len; i++) vorn_initialize(&vorn_field(cache_resized, i), vorn_field(cache, i));
  vorn_modify(&vorn_field(*wrapper_root, 2), cache_resized);
  vorn_modify(&vorn_field(cache_resized, event_id), event);
  VORN_RETURN(event);
}

/* The list of closures registered for the type of event. */
static value user_events_find_callback_list_for_event_type(value callbacks_root, value event)
{
  value lists = vorn_field(callbacks_root, 6);
  mlsize_t len = vorn_array_length(lists);
  value type = vorn_field(event, 2);
  intnat index = vorn_is_int(type) ? vorn_int_val(type) : vorn_int_val(vorn_field(vorn_field(type, 0), 2));
  if (index >= 0 && (mlsize_t)index < len) return vorn_field(lists, index);
  return VORN_EMPTY_LIST;
}

/* Call every closure of the list with the four rooted params; stop at
 * the first exception. */
static int user_events_call_callback_list(callbacks_exception_holder *holder, value callback_list,
                                          value *params)
{
  VORN_PARAM1(callback_list);
  VORN_LOCAL1(res);
  value args[4];
  while (callback_list != VORN_EMPTY_LIST) {
    for (int i = 0; i < 4; i++) args[i] = params[i];
    res = vorn_callbackN_exn(vorn_field(vorn_field(callback_list, 0), 0), 4, args);
    if (!keep_result(holder, res)) VORN_RETURNT(int, 0);
    callback_list = vorn_field(callback_list, 1);
  }
  VORN_RETURNT(int, 1);
}

/* Shared steps of the four user callbacks.  data_kind: 0 unit, 1 int,
 * 2 span; custom payloads are decoded by ml_user_custom. */
static int ml_user_event(int domain_id, callbacks_exception_holder *holder, int64_t timestamp,
                         uintnat event_id, const char *event_name, int ml_type, value data)
{
  VORN_PARAM1(data);
  VORN_LOCAL2(event, list);
  value params[4] = {VORN_UNIT, VORN_UNIT, VORN_UNIT, VORN_UNIT};
  VORN_LOCAL_ARRAY(params, 4);
  event = vorn_runtime_events_user_resolve_cached(holder->wrapper, event_id, event_name, ml_type);
  if (!vorn_is_block(event)) VORN_RETURNT(int, 1);
  list = user_events_find_callback_list_for_event_type(*holder->callbacks_val, event);
  if (list == VORN_EMPTY_LIST) VORN_RETURNT(int, 1);
  params[0] = vorn_val_int(domain_id);
  params[1] = vorn_copy_int64(timestamp);
  params[2] = event;
  params[3] = data;
  VORN_RETURNT(int, user_events_call_callback_list(holder, list, params));
}

static int ml_user_unit(int domain_id, void *callback_data, int64_t timestamp, uintnat event_id,
                        const char *event_name)
{
  return ml_user_event(domain_id, (callbacks_exception_holder *)callback_data, timestamp, event_id,
                       event_name, EV_USER_ML_TYPE_UNIT, VORN_UNIT);
}

static int ml_user_int(int domain_id, void *callback_data, int64_t timestamp, uintnat event_id,
                       const char *event_name, uint64_t val)
{
  return ml_user_event(domain_id, (callbacks_exception_holder *)callback_data, timestamp, event_id,
                       event_name, EV_USER_ML_TYPE_INT, vorn_val_int((uintnat)val));
}

static int ml_user_span(int domain_id, void *callback_data, int64_t timestamp, uintnat event_id,
                        const char *event_name, ev_user_span span)
{
  return ml_user_event(domain_id, (callbacks_exception_holder *)callback_data, timestamp, event_id,
                       event_name, EV_USER_ML_TYPE_SPAN,
                       vorn_val_int(span == EV_USER_SPAN_END ? 1 : 0));
}

/* A custom payload is a host-string image: b = 8 * words bytes whose last
 * byte q gives the length b - 1 - q.  A payload that is empty, whose q
 * does not fit it, or whose string is longer than the read buffer has no
 * decoding: it is skipped (and counted), no closure runs. */
static int ml_user_custom(int domain_id, void *callback_data, int64_t timestamp, uintnat event_id,
                          const char *event_name, uintnat event_data_len, uint64_t *event_data)
{
  callbacks_exception_holder *holder = (callbacks_exception_holder *)callback_data;
  VORN_PARAM0();
  VORN_LOCAL4(event, list, buffer, data);
  event = vorn_runtime_events_user_resolve_cached(holder->wrapper, event_id, event_name,
                                                  EV_USER_ML_TYPE_CUSTOM);
  if (!vorn_is_block(event) || !vorn_is_block(vorn_field(event, 2))) VORN_RETURNT(int, 1);
  list = user_events_find_callback_list_for_event_type(*holder->callbacks_val, event);
  if (list == VORN_EMPTY_LIST) VORN_RETURNT(int, 1);

  if (event_data_len == 0) VORN_RETURNT(int, 1);
  uint64_t b = (uint64_t)event_data_len * 8;
  int q = (signed char)((const unsigned char *)event_data)[b - 1];
  if (q < 0 || (uint64_t)q > b - 1) VORN_RETURNT(int, 1);
  uint64_t L = b - 1 - (uint64_t)q;
  if (L > CUSTOM_READ_BUFFER_BYTES) VORN_RETURNT(int, 1);

  buffer = vorn_field(*holder->wrapper, 1);
  if (buffer == VORN_UNIT) {
    buffer = vorn_alloc_string(CUSTOM_READ_BUFFER_BYTES);
    vorn_modify(&vorn_field(*holder->wrapper, 1), buffer);
  }
  memcpy(vorn_bytes_val(buffer), event_data, (size_t)L);
  value deserializer = vorn_field(vorn_field(vorn_field(event, 2), 0), 1);
  data = vorn_callback2_exn(deserializer, buffer, vorn_val_int((intnat)L));
  if (!keep_result(holder, data)) VORN_RETURNT(int, 0);
  VORN_RETURNT(int, ml_user_event(domain_id, holder, timestamp, event_id, event_name,
                                  EV_USER_ML_TYPE_CUSTOM, data));
}

value vorn_ml_runtime_events_create_cursor(value path_pid_option)
{
  VORN_PARAM1(path_pid_option);
  VORN_LOCAL2(wrapper, cursor_block);
  cursor_t *cursor = NULL;
  runtime_events_error res;

  cursor_block = vorn_alloc_custom(&cursor_operations, sizeof(cursor_t *), 0, 1);
  Cursor_val(cursor_block) = NULL;
  if (path_pid_option == VORN_NONE) {
    res = vorn_runtime_events_create_cursor(NULL, -1, &cursor);
  } else {
    value pair = vorn_field(path_pid_option, 0);
    /* A NUL inside the directory would name another path. */
    if (!vorn_string_is_c_safe(vorn_field(pair, 0)))
      vorn_failwith("Runtime_events: could not construct path for cursor.");
    wchar_t *dir = vorn_stat_strdup_to_utf16(vorn_string_val(vorn_field(pair, 0)));
    int pid = (int)vorn_int_val(vorn_field(vorn_field(path_pid_option, 0), 1));
    res = vorn_runtime_events_create_cursor(dir, pid, &cursor);
    vorn_stat_free(dir);
  }
  switch (res) {
    case E_SUCCESS:
      break;
    case E_OPEN_FAILURE:
      vorn_failwith("Runtime_events: could not create cursor for specified path.");
    case E_PATH_FAILURE:
      vorn_failwith("Runtime_events: could not construct path for cursor.");
    case E_MAP_FAILURE:
      vorn_failwith("Runtime_events: could not map underlying runtime_events.");
    case E_NO_CURRENT_RING:
      vorn_failwith("Runtime_events: no ring for current process.          Was runtime_events started?");
    default:
      vorn_failwith("Runtime_events: could not obtain cursor");
  }

  vorn_runtime_events_set_runtime_begin(cursor, ml_runtime_begin);
  vorn_runtime_events_set_runtime_end(cursor, ml_runtime_end);
  vorn_runtime_events_set_runtime_counter(cursor, ml_runtime_counter);
  vorn_runtime_events_set_alloc(cursor, ml_alloc);
  vorn_runtime_events_set_lifecycle(cursor, ml_lifecycle);
  vorn_runtime_events_set_lost_events(cursor, ml_lost_events);
  vorn_runtime_events_set_user_unit(cursor, ml_user_unit);
  vorn_runtime_events_set_user_span(cursor, ml_user_span);
  vorn_runtime_events_set_user_int(cursor, ml_user_int);
  vorn_runtime_events_set_user_custom(cursor, ml_user_custom);

  /* From here the block owns the cursor: its finaliser frees it should
   * the next allocation fail. */
  Cursor_val(cursor_block) = cursor;
  wrapper = vorn_alloc_small(3, 0);
  vorn_field(wrapper, 0) = cursor_block;
  vorn_field(wrapper, 1) = VORN_UNIT;
  vorn_field(wrapper, 2) = VORN_UNIT;
  VORN_RETURN(wrapper);
}

value vorn_ml_runtime_events_free_cursor(value wrapper)
{
  value cursor_block = vorn_field(wrapper, 0);
  cursor_t *cursor = Cursor_val(cursor_block);
  if (cursor) {
    vorn_runtime_events_free_cursor(cursor);
    Cursor_val(cursor_block) = NULL;
  }
  return VORN_UNIT;
}

/* The poll under a handler: an exception that escapes a callback (the
 * host allocator running out of memory) must not leave the cursor marked
 * busy for ever.  Callbacks only run once this poll owns the busy flag, so
 * the handler clears a flag that is ours. */
static runtime_events_error guarded_poll(cursor_t *cursor, callbacks_exception_holder *holder,
                                         uintnat max_events, uintnat *consumed)
{
  struct vorn_exn_handler h;
  if (VORN_TRY(&h)) {
    runtime_events_error res = vorn_runtime_events_read_poll(cursor, holder, max_events, consumed);
    vorn_pop_handler(&h);
    return res;
  }
  __atomic_exchange_n(&cursor->cursor_in_poll, 0, __ATOMIC_SEQ_CST);
  vorn_raise(h.exn);
}

value vorn_ml_runtime_events_read_poll(value wrapper, value callbacks_val, value max_events_val)
{
  VORN_PARAM3(wrapper, callbacks_val, max_events_val);
  VORN_LOCAL2(wrapped_cursor, exception);
  wrapped_cursor = vorn_field(wrapper, 0);
  cursor_t *cursor = Cursor_val(wrapped_cursor);
  uintnat max_events = max_events_val == VORN_NONE ? 0 : (uintnat)vorn_int_val(vorn_field(max_events_val, 0));
  if (!cursor) vorn_failwith("Runtime_events: invalid or closed cursor");
  if (!cursor->cursor_open) vorn_failwith("Runtime_events: cursor is not open");

  callbacks_exception_holder holder = {&callbacks_val, &exception, &wrapper};
  uintnat consumed = 0;
  runtime_events_error res = guarded_poll(cursor, &holder, max_events, &consumed);
  if (exception != VORN_UNIT) vorn_raise(exception);
  switch (res) {
    case E_SUCCESS:
      VORN_RETURN(vorn_val_int(consumed));
    case E_CORRUPT_STREAM:
      vorn_failwith("Runtime_events: corrupt stream");
    case E_CURSOR_NOT_OPEN:
      vorn_failwith("Runtime_events: cursor is not open");
    case E_CURSOR_POLL_BUSY:
      vorn_failwith("Runtime_events: poll called concurrently or reentrant");
    default:
      vorn_failwith("Runtime_events: unspecified error");
  }
}

value vorn_ml_runtime_current_timestamp(value unit)
{
  return vorn_copy_int64((int64_t)vorn_time_counter());
}

uint64_t vorn_ml_runtime_current_timestamp_unboxed(value unit)
{
  return vorn_time_counter();
}

/* Host runtime interface: runtime events.
 *
 * A traced process publishes its events in one ring file,
 * "<dir>/<pid>.events": a 64-byte metadata header, one 80-byte ring header
 * per domain, one ring of 64-bit words per domain and a table of 128-byte
 * user-event names.  The host runtime writes it (host/win32_events.cpp);
 * evtcursor.dll reads it.  This header holds what both sides share: the
 * file layout, the message format and the event vocabularies, plus the
 * host functions that start and stop tracing, emit events and resolve user
 * events by name.
 */
#ifndef VORN_HOSTAPI_VORN_EVENTS_H
#define VORN_HOSTAPI_VORN_EVENTS_H

#include "vorn.h"
#include <wchar.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------ */
/* File layout                                                         */
/* ------------------------------------------------------------------ */

/* All fields are little-endian unsigned 64-bit; offsets in bytes. */
struct runtime_events_metadata_header {
  uint64_t version;
  uint64_t max_domains;
  uint64_t ring_header_size_bytes;
  uint64_t ring_size_bytes;
  uint64_t ring_size_elements;
  uint64_t headers_offset;
  uint64_t data_offset;
  uint64_t custom_events_offset;
};

/* Positions count words from the start of tracing and never wrap. */
struct runtime_events_buffer_header {
  uint64_t ring_head;               /* oldest word still kept */
  uint64_t ring_tail;               /* one past the newest word */
  uint64_t padding[8];
};

#define RUNTIME_EVENTS_MAX_CUSTOM_EVENT_NAME_LENGTH 128
struct runtime_events_custom_event {
  char name[RUNTIME_EVENTS_MAX_CUSTOM_EVENT_NAME_LENGTH];
};

#define RUNTIME_EVENTS_VERSION 1
/* Identifiers are 13 bits wide. */
#define RUNTIME_EVENTS_MAX_CUSTOM_EVENTS 8192

/* ------------------------------------------------------------------ */
/* Messages                                                            */
/* ------------------------------------------------------------------ */

/* Word 0 is the header, word 1 the timestamp, words 2.. the payload.
 *   bits 63..54 length in words (header included), 1 .. 1023
 *   bit  53     user event
 *   bits 52..49 message type
 *   bits 48..36 event identifier */
#define EV_MAX_MESSAGE_WORDS 1023
#define EV_HEADER(len, is_user, type, id)                                   \
  (((uint64_t)(len) << 54) | ((uint64_t)((is_user) ? 1 : 0) << 53) |        \
   ((uint64_t)((type) & 0xF) << 49) | ((uint64_t)((id) & 0x1FFF) << 36))
#define EV_HEADER_LEN(h)     ((unsigned)((uint64_t)(h) >> 54))
#define EV_HEADER_IS_USER(h) ((unsigned)(((uint64_t)(h) >> 53) & 1))
#define EV_HEADER_TYPE(h)    ((unsigned)(((uint64_t)(h) >> 49) & 0xF))
#define EV_HEADER_ID(h)      ((unsigned)(((uint64_t)(h) >> 36) & 0x1FFF))

/* Runtime message types. */
enum {
  EV_INTERNAL = 0,
  EV_LIFECYCLE = 1,
  EV_BEGIN = 2,
  EV_EXIT = 3,
  EV_COUNTER = 4,
  EV_ALLOC = 5,
  EV_FLUSH = 6
};

typedef enum {
  EV_USER_MSG_TYPE_UNIT = 0,
  EV_USER_MSG_TYPE_INT = 1,
  EV_USER_MSG_TYPE_SPAN_BEGIN = 2,
  EV_USER_MSG_TYPE_SPAN_END = 3,
  EV_USER_MSG_TYPE_CUSTOM = 4
} ev_user_message_type;

typedef enum {
  EV_EXPLICIT_GC_SET, EV_EXPLICIT_GC_STAT, EV_EXPLICIT_GC_MINOR,
  EV_EXPLICIT_GC_MAJOR, EV_EXPLICIT_GC_FULL_MAJOR, EV_EXPLICIT_GC_COMPACT,
  EV_MAJOR, EV_MAJOR_SWEEP, EV_MAJOR_MARK_ROOTS, EV_MAJOR_MEMPROF_ROOTS,
  EV_MAJOR_MARK, EV_MINOR, EV_MINOR_LOCAL_ROOTS, EV_MINOR_MEMPROF_ROOTS,
  EV_MINOR_MEMPROF_CLEAN, EV_MINOR_FINALIZED, EV_EXPLICIT_GC_MAJOR_SLICE,
  EV_FINALISE_UPDATE_FIRST, EV_FINALISE_UPDATE_LAST, EV_INTERRUPT_REMOTE,
  EV_MAJOR_EPHE_MARK, EV_MAJOR_EPHE_SWEEP, EV_MAJOR_FINISH_MARKING,
  EV_MAJOR_GC_CYCLE_DOMAINS, EV_MAJOR_GC_PHASE_CHANGE, EV_MAJOR_GC_STW,
  EV_MAJOR_MARK_OPPORTUNISTIC, EV_MAJOR_SLICE, EV_MAJOR_FINISH_CYCLE,
  EV_MINOR_CLEAR, EV_MINOR_FINALIZERS_OLDIFY, EV_MINOR_GLOBAL_ROOTS,
  EV_MINOR_LEAVE_BARRIER, EV_STW_API_BARRIER, EV_STW_HANDLER, EV_STW_LEADER,
  EV_MAJOR_FINISH_SWEEPING, EV_MAJOR_MEMPROF_CLEAN, EV_MINOR_FINALIZERS_ADMIN,
  EV_MINOR_REMEMBERED_SET, EV_MINOR_REMEMBERED_SET_PROMOTE,
  EV_MINOR_LOCAL_ROOTS_PROMOTE, EV_DOMAIN_CONDITION_WAIT,
  EV_DOMAIN_RESIZE_HEAP_RESERVATION, EV_COMPACT, EV_COMPACT_EVACUATE,
  EV_COMPACT_FORWARD, EV_COMPACT_RELEASE, EV_EMPTY_MINOR, EV_MINOR_EPHE_CLEAN
} ev_runtime_phase;

typedef enum {
  EV_C_FORCE_MINOR_ALLOC_SMALL, EV_C_FORCE_MINOR_MAKE_VECT,
  EV_C_FORCE_MINOR_SET_MINOR_HEAP_SIZE, EV_C_FORCE_MINOR_MEMPROF,
  EV_C_MINOR_PROMOTED, EV_C_MINOR_ALLOCATED, EV_C_REQUEST_MAJOR_ALLOC_SHR,
  EV_C_REQUEST_MAJOR_ADJUST_GC_SPEED, EV_C_REQUEST_MINOR_REALLOC_REF_TABLE,
  EV_C_REQUEST_MINOR_REALLOC_EPHE_REF_TABLE,
  EV_C_REQUEST_MINOR_REALLOC_CUSTOM_TABLE, EV_C_MAJOR_HEAP_POOL_WORDS,
  EV_C_MAJOR_HEAP_POOL_LIVE_WORDS, EV_C_MAJOR_HEAP_LARGE_WORDS,
  EV_C_MAJOR_HEAP_POOL_FRAG_WORDS, EV_C_MAJOR_HEAP_POOL_LIVE_BLOCKS,
  EV_C_MAJOR_HEAP_LARGE_BLOCKS, EV_C_MAJOR_HEAP_WORDS,
  EV_C_MAJOR_ALLOCATED_WORDS, EV_C_MAJOR_ALLOCATED_WORK,
  EV_C_MAJOR_DEPENDENT_WORK, EV_C_MAJOR_EXTRA_WORK, EV_C_MAJOR_WORK_COUNTER,
  EV_C_MAJOR_ALLOC_COUNTER, EV_C_MAJOR_SLICE_TARGET, EV_C_MAJOR_SLICE_BUDGET,
  EV_C_MINOR_ALLOCATED_WORDS, EV_C_MINOR_PROMOTED_WORDS
} ev_runtime_counter;

typedef enum {
  EV_RING_START, EV_RING_STOP, EV_RING_PAUSE, EV_RING_RESUME,
  EV_FORK_PARENT, EV_FORK_CHILD, EV_DOMAIN_SPAWN, EV_DOMAIN_TERMINATE
} ev_lifecycle;

typedef enum { EV_USER_SPAN_BEGIN = 0, EV_USER_SPAN_END = 1 } ev_user_span;

/* The kind of user event a reader asks the host to resolve. */
typedef enum {
  EV_USER_ML_TYPE_UNIT = 0,
  EV_USER_ML_TYPE_INT = 1,
  EV_USER_ML_TYPE_SPAN = 2,
  EV_USER_ML_TYPE_CUSTOM = 3
} ev_user_ml_type;

/* The longest custom payload (string bytes) a reader delivers: the
 * host-side reader copies it into a read buffer of this size, so the
 * producer refuses longer ones rather than write events nobody receives. */
#define RUNTIME_EVENTS_MAX_CUSTOM_PAYLOAD_BYTES 1024

/* Number of allocation-count words in an EV_ALLOC message: bucket i counts
 * blocks of i+1 words, the last bucket blocks of 20 words or more. */
#define EV_ALLOC_BUCKETS 20

/* ------------------------------------------------------------------ */
/* Host functions                                                      */
/* ------------------------------------------------------------------ */

/* The time counter the timestamps are written in: nanoseconds of a
 * monotonic clock. */
VORN_HOST_API uint64_t vorn_time_counter(void);

/* A stat-allocated copy of the path of this process's ring file, owned by
 * the caller, or NULL when tracing is off. */
VORN_HOST_API wchar_t *vorn_runtime_events_current_location(void);

/* Start tracing into "<dir>/<pid>.events" (dir NULL: the current
 * directory).  ring_size_log2 0 picks the default ring of 2^14 words,
 * otherwise 4 .. 26; max_domains 0 takes the host's max_domains.  Returns
 * 0, EALREADY when tracing is on already, EINVAL for bad sizes, or the
 * errno of the failing file operation.  Emits EV_RING_START and
 * EV_DOMAIN_SPAWN for the calling domain, installs the collector hooks
 * and writes the names of the user events registered so far. */
VORN_HOST_API int vorn_runtime_events_start(const wchar_t *dir, unsigned ring_size_log2,
                                            intnat max_domains);
/* Emit EV_RING_STOP, remove the hooks, unmap and close the file.  The
 * file stays for later readers unless remove_file is nonzero (removal is
 * attempted; it fails while another process has the file open). */
VORN_HOST_API void vorn_runtime_events_stop(int remove_file);
VORN_HOST_API int vorn_runtime_events_active(void);
/* Pause and resume: messages emitted while paused are dropped. */
VORN_HOST_API void vorn_runtime_events_pause(void);
VORN_HOST_API void vorn_runtime_events_resume(void);

/* Append one message to the calling domain's ring: the header is built
 * from the arguments, word 1 is the current time counter, the payload
 * follows (npayload 0 .. 1021).  Returns 1 when written, 0 when tracing is
 * off or paused, -1 for a bad argument.  Words the ring has no room for
 * are dropped oldest first. */
VORN_HOST_API int vorn_runtime_events_emit(int is_user, unsigned type, unsigned id,
                                           const uint64_t *payload, unsigned npayload);
/* The same into the ring of a given domain (tests, tools). */
VORN_HOST_API int vorn_runtime_events_emit_domain(unsigned domain, int is_user, unsigned type,
                                                  unsigned id, const uint64_t *payload,
                                                  unsigned npayload);
/* A custom user event: len bytes padded as host strings are, at most
 * RUNTIME_EVENTS_MAX_CUSTOM_PAYLOAD_BYTES (a longer payload returns -1). */
VORN_HOST_API int vorn_runtime_events_emit_custom(unsigned id, const void *bytes, size_t len);

/* User events.
 *
 * A user event value is a block of tag 0: field 0 its identifier (host
 * integer), field 1 its name (host string), field 2 its type.  A type is
 * an immediate for the built-in ones (EV_USER_ML_TYPE_UNIT, _INT, _SPAN)
 * or, for a custom type, a block of tag 0 whose field 0 is the type's
 * record: field 0 the serializer (value -> host string), field 1 the
 * deserializer (host bytes, length -> value), field 2 the type's index (a
 * host integer, 3 and up). */

/* A new custom type from its two closures. */
VORN_HOST_API value vorn_runtime_events_user_custom_type(value serializer, value deserializer);
/* Register a user event (name: 1 .. 127 bytes, no NUL).  Registering a
 * name again with the same type gives the existing event; with another
 * type raises Invalid_argument.  Raises Failure when the 8192 identifiers
 * are used up. */
VORN_HOST_API value vorn_runtime_events_user_register(const char *name, value type);
/* Emit a user event: data is unit for unit events, a host integer for
 * integer events, a host integer 0 / 1 (begin / end) for spans and a value
 * passed to the serializer for custom events.  A serialized value longer
 * than RUNTIME_EVENTS_MAX_CUSTOM_PAYLOAD_BYTES raises Invalid_argument
 * naming the event, and nothing is written. */
VORN_HOST_API void vorn_runtime_events_user_write(value event, value data);

/* The user event value known in this process under event_name for a
 * reader that saw a message of the given kind (ev_user_ml_type): the
 * registered event when its type fits; for the built-in kinds otherwise a
 * new unregistered event value (identifier -1) of that kind; for
 * EV_USER_ML_TYPE_CUSTOM otherwise unit.  event_name is read up to its
 * NUL or 127 bytes. */
VORN_HOST_API value vorn_runtime_events_user_resolve(const char *event_name, int event_type);

#ifdef __cplusplus
}
#endif

#endif

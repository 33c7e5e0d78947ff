/* evtcursor: the reading side of the runtime-events ring file.
 *
 * A cursor maps a traced process's ring file and remembers, per domain, the
 * next position to read.  A poll hands every new message to the callback
 * installed for its kind; the host-side primitives of the module
 * "Runtime_events" wrap a cursor in a host value and deliver the messages
 * to host closures.
 */
#ifndef VORN_EVTCURSOR_RUNTIME_EVENTS_CONSUMER_H
#define VORN_EVTCURSOR_RUNTIME_EVENTS_CONSUMER_H

#include "vorn.h"
#include "vorn_events.h"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#  if defined(EVTCURSOR_BUILDING)
#    define EVTCURSOR_API __declspec(dllexport)
#  else
#    define EVTCURSOR_API __declspec(dllimport)
#  endif
#else
#  define EVTCURSOR_API __attribute__((visibility("default")))
#endif

typedef enum {
  E_SUCCESS = 0,
  E_CURSOR_NOT_OPEN = -1,
  E_CORRUPT_STREAM = -2,
  E_ALLOC_FAIL = -3,
  E_PATH_FAILURE = -4,
  E_OPEN_FAILURE = -5,
  E_NO_CURRENT_RING = -6,
  E_MAP_FAILURE = -7,
  E_CURSOR_POLL_BUSY = -8
} runtime_events_error;

/* Callbacks: return nonzero to go on, 0 to stop the poll before the
 * message is consumed. */
typedef int (*runtime_events_runtime_begin_fn)(int domain_id, void *callback_data,
                                               uint64_t timestamp, ev_runtime_phase phase);
typedef int (*runtime_events_runtime_end_fn)(int domain_id, void *callback_data,
                                             uint64_t timestamp, ev_runtime_phase phase);
typedef int (*runtime_events_runtime_counter_fn)(int domain_id, void *callback_data,
                                                 uint64_t timestamp, ev_runtime_counter counter,
                                                 uint64_t val);
typedef int (*runtime_events_alloc_fn)(int domain_id, void *callback_data, uint64_t timestamp,
                                       uint64_t *sz);
typedef int (*runtime_events_lifecycle_fn)(int domain_id, void *callback_data, int64_t timestamp,
                                           ev_lifecycle lifecycle, int64_t data);
typedef int (*runtime_events_lost_events_fn)(int domain_id, void *callback_data, int lost_words);
typedef int (*runtime_events_user_unit_fn)(int domain_id, void *callback_data, int64_t timestamp,
                                           uintnat event_id, const char *event_name);
typedef int (*runtime_events_user_span_fn)(int domain_id, void *callback_data, int64_t timestamp,
                                           uintnat event_id, const char *event_name,
                                           ev_user_span span);
typedef int (*runtime_events_user_int_fn)(int domain_id, void *callback_data, int64_t timestamp,
                                          uintnat event_id, const char *event_name, uint64_t val);
typedef int (*runtime_events_user_custom_fn)(int domain_id, void *callback_data,
                                             int64_t timestamp, uintnat event_id,
                                             const char *event_name, uintnat event_data_len,
                                             uint64_t *event_data);

/* The cursor record (stat memory, owned by its creator). */
struct vorn_runtime_events_cursor {
  int cursor_open;
  volatile uintnat cursor_in_poll;
  void *map;
  struct runtime_events_metadata_header metadata;
  uint64_t *current_positions;
  size_t ring_file_size_bytes;
  int next_read_domain;
#ifdef _WIN32
  HANDLE ring_file_handle;
  HANDLE ring_handle;
#else
  void *ring_file_handle;
  void *ring_handle;
#endif
  runtime_events_runtime_begin_fn runtime_begin;
  runtime_events_runtime_end_fn runtime_end;
  runtime_events_runtime_counter_fn runtime_counter;
  runtime_events_alloc_fn alloc;
  runtime_events_lifecycle_fn lifecycle;
  runtime_events_lost_events_fn lost_events;
  runtime_events_user_unit_fn user_unit;
  runtime_events_user_span_fn user_span;
  runtime_events_user_int_fn user_int;
  runtime_events_user_custom_fn user_custom;
};

/* Open a cursor on "<path>/<pid>.events" ("<pid>.events" when path is
 * NULL), or on the calling process's ring when pid is negative. */
EVTCURSOR_API runtime_events_error
vorn_runtime_events_create_cursor(const wchar_t *runtime_events_path, int pid,
                                  struct vorn_runtime_events_cursor **cursor_res);
EVTCURSOR_API void vorn_runtime_events_free_cursor(struct vorn_runtime_events_cursor *cursor);
/* Read every domain's new messages (at most max_events counted ones when
 * max_events is not 0); *events_consumed (if not NULL) gets the count. */
EVTCURSOR_API runtime_events_error
vorn_runtime_events_read_poll(struct vorn_runtime_events_cursor *cursor, void *callback_data,
                              uintnat max_events, uintnat *events_consumed);

EVTCURSOR_API void vorn_runtime_events_set_runtime_begin(struct vorn_runtime_events_cursor *cursor,
                                                         runtime_events_runtime_begin_fn f);
EVTCURSOR_API void vorn_runtime_events_set_runtime_end(struct vorn_runtime_events_cursor *cursor,
                                                       runtime_events_runtime_end_fn f);
EVTCURSOR_API void vorn_runtime_events_set_runtime_counter(struct vorn_runtime_events_cursor *cursor,
                                                           runtime_events_runtime_counter_fn f);
EVTCURSOR_API void vorn_runtime_events_set_alloc(struct vorn_runtime_events_cursor *cursor,
                                                 runtime_events_alloc_fn f);
EVTCURSOR_API void vorn_runtime_events_set_lifecycle(struct vorn_runtime_events_cursor *cursor,
                                                     runtime_events_lifecycle_fn f);
EVTCURSOR_API void vorn_runtime_events_set_lost_events(struct vorn_runtime_events_cursor *cursor,
                                                       runtime_events_lost_events_fn f);
EVTCURSOR_API void vorn_runtime_events_set_user_unit(struct vorn_runtime_events_cursor *cursor,
                                                     runtime_events_user_unit_fn f);
EVTCURSOR_API void vorn_runtime_events_set_user_span(struct vorn_runtime_events_cursor *cursor,
                                                     runtime_events_user_span_fn f);
EVTCURSOR_API void vorn_runtime_events_set_user_int(struct vorn_runtime_events_cursor *cursor,
                                                    runtime_events_user_int_fn f);
EVTCURSOR_API void vorn_runtime_events_set_user_custom(struct vorn_runtime_events_cursor *cursor,
                                                       runtime_events_user_custom_fn f);

/* Primitives of the module "Runtime_events". */
EVTCURSOR_API value vorn_ml_runtime_events_create_cursor(value path_pid_option);
EVTCURSOR_API value vorn_ml_runtime_events_free_cursor(value wrapper);
EVTCURSOR_API value vorn_ml_runtime_events_read_poll(value wrapper, value callbacks_val,
                                                     value max_events_val);
EVTCURSOR_API value vorn_ml_runtime_current_timestamp(value unit);
EVTCURSOR_API uint64_t vorn_ml_runtime_current_timestamp_unboxed(value unit);

#ifdef __cplusplus
}
#endif

#endif

/* Helpers of the evtcursor tests: ring files built by hand, a recorder of
 * foreign callbacks, and host closures that log their arguments. */
#ifndef VORN_TESTS_EVTCURSOR_RING_SUPPORT_H
#define VORN_TESTS_EVTCURSOR_RING_SUPPORT_H

#include "vorn_test.h"
#include "vorn_events.h"
#include "runtime_events_consumer.h"

#include <string>
#include <vector>

namespace evt {

/* One message: header, timestamp, payload (zero words up to len). */
std::vector<uint64_t> msg(bool user, unsigned type, unsigned id, unsigned len,
                          std::vector<uint64_t> payload = {}, uint64_t ts = 1000);
/* A custom user message carrying bytes padded as a host string. */
std::vector<uint64_t> custom_msg(unsigned id, const std::string &bytes, uint64_t ts = 1000);

/* A ring file image in the producer's layout. */
struct RingFile {
  runtime_events_metadata_header md{};
  std::vector<unsigned char> bytes;

  RingFile(uint64_t max_domains = 1, uint64_t ring_words = 64, unsigned name_slots = 16);
  runtime_events_buffer_header *hdr(uint64_t d);
  uint64_t *ring(uint64_t d);
  void set_name(unsigned id, const std::string &name);
  /* Append whole messages at the domain's tail (no wrapping). */
  void append(uint64_t d, const std::vector<uint64_t> &words);
  void set_positions(uint64_t d, uint64_t head, uint64_t tail);
  /* Copy md into the image. */
  void sync_metadata();
  /* Write "<dir>/<pid>.events"; returns the file's path. */
  std::wstring write(const std::wstring &dir, int pid);
};

/* Open a cursor on <dir>/<pid>.events; ASSERTs success. */
vorn_runtime_events_cursor *open_cursor(const std::wstring &dir, int pid);

/* Foreign callbacks that log one line per call into a Recorder. */
struct Recorder {
  std::vector<std::string> log;
  int stop_at = -1;          /* the call with this index returns 0 */
  int calls = 0;
  vorn_runtime_events_cursor *cursor = nullptr;   /* for reentrant polls */
  int reentrant_result = 1;  /* result of a poll from inside, when tried */
  bool try_reentrant = false;
  int ret();                 /* the value a callback returns */
};
/* Install the ten logging callbacks. */
void install_recorder(vorn_runtime_events_cursor *c);
/* Poll with a recorder; returns the error, *consumed the count. */
runtime_events_error poll(vorn_runtime_events_cursor *c, Recorder &r, uintnat max_events = 0,
                          uintnat *consumed = nullptr);

/* True when no other handle has the file open (an exclusive open works). */
bool file_is_closed_by_others(const std::wstring &path);

}  // namespace evt

#endif

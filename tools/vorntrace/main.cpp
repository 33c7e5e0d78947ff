/* vorntrace.exe: reads a runtime-events ring file through evtcursor.dll
 * and writes it in the Trace Event JSON format (Perfetto, the browsers'
 * tracing pages), or with --summary a table of collection phases.
 *
 *   runtime phases     begin/end pairs ("B"/"E") on the domain's track
 *   counters, allocs   counter events ("C"), one series per domain
 *   lifecycle events   instant events ("i")
 *   user spans         begin/end pairs on a track per domain and event
 *   other user events  instant events, with their value
 *   lost words         instant events saying how many words were lost
 *
 * Begin/end pairs are kept well nested per track, as viewers need: an end
 * whose begin was lost (overwritten before it was read) is left out and
 * counted, an end that closes an outer phase first closes the inner ones
 * at its time, and phases still open when reading stops are closed at the
 * domain's last timestamp with "unfinished" set.
 *
 * A ring file whose producer is still running is followed until the
 * producer ends (or --seconds N pass, or Ctrl-C); a finished file is read
 * once.  Everything is gathered before anything is written, so a corrupt
 * or truncated file gives an error and no partial output.
 *
 * Names, paths and text payloads are UTF-8 and written as such; an invalid
 * byte sequence becomes U+FFFD (a payload that had one also keeps its bytes
 * in hexadecimal).  The cursor opens "<dir>/<pid>.events": a ring file
 * named otherwise is read through a link or copy of that name in a
 * temporary directory. */
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <shellapi.h>

#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <map>
#include <new>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime_events_consumer.h"
#include "vorn_events.h"
#include "win32_message.h"

namespace {

// Indexed by the numeric value of the phase, so the order here must match the ev_runtime_phase
// enum; inserting a name in the middle would shift the label of each later phase. New phases go at
// the end.
const char *const phase_names[] = {
    "EXPLICIT_GC_SET", "EXPLICIT_GC_STAT", "EXPLICIT_GC_MINOR", "EXPLICIT_GC_MAJOR",
    "EXPLICIT_GC_FULL_MAJOR", "EXPLICIT_GC_COMPACT", "MAJOR", "MAJOR_SWEEP", "MAJOR_MARK_ROOTS",
    "MAJOR_MEMPROF_ROOTS", "MAJOR_MARK", "MINOR", "MINOR_LOCAL_ROOTS", "MINOR_MEMPROF_ROOTS",
    "MINOR_MEMPROF_CLEAN", "MINOR_FINALIZED", "EXPLICIT_GC_MAJOR_SLICE", "FINALISE_UPDATE_FIRST",
    "FINALISE_UPDATE_LAST", "INTERRUPT_REMOTE", "MAJOR_EPHE_MARK", "MAJOR_EPHE_SWEEP",
    "MAJOR_FINISH_MARKING", "MAJOR_GC_CYCLE_DOMAINS", "MAJOR_GC_PHASE_CHANGE", "MAJOR_GC_STW",
    "MAJOR_MARK_OPPORTUNISTIC", "MAJOR_SLICE", "MAJOR_FINISH_CYCLE", "MINOR_CLEAR",
    "MINOR_FINALIZERS_OLDIFY", "MINOR_GLOBAL_ROOTS", "MINOR_LEAVE_BARRIER", "STW_API_BARRIER",
    "STW_HANDLER", "STW_LEADER", "MAJOR_FINISH_SWEEPING", "MAJOR_MEMPROF_CLEAN",
    "MINOR_FINALIZERS_ADMIN", "MINOR_REMEMBERED_SET", "MINOR_REMEMBERED_SET_PROMOTE",
    "MINOR_LOCAL_ROOTS_PROMOTE", "DOMAIN_CONDITION_WAIT", "DOMAIN_RESIZE_HEAP_RESERVATION",
    "COMPACT", "COMPACT_EVACUATE", "COMPACT_FORWARD", "COMPACT_RELEASE", "EMPTY_MINOR",
    "MINOR_EPHE_CLEAN"};

// Same rule as phase_names: position is the ev_runtime_counter value.
const char *const counter_names[] = {
    "FORCE_MINOR_ALLOC_SMALL", "FORCE_MINOR_MAKE_VECT", "FORCE_MINOR_SET_MINOR_HEAP_SIZE",
    "FORCE_MINOR_MEMPROF", "MINOR_PROMOTED", "MINOR_ALLOCATED", "REQUEST_MAJOR_ALLOC_SHR",
    "REQUEST_MAJOR_ADJUST_GC_SPEED", "REQUEST_MINOR_REALLOC_REF_TABLE",
    "REQUEST_MINOR_REALLOC_EPHE_REF_TABLE", "REQUEST_MINOR_REALLOC_CUSTOM_TABLE",
    "MAJOR_HEAP_POOL_WORDS", "MAJOR_HEAP_POOL_LIVE_WORDS", "MAJOR_HEAP_LARGE_WORDS",
    "MAJOR_HEAP_POOL_FRAG_WORDS", "MAJOR_HEAP_POOL_LIVE_BLOCKS", "MAJOR_HEAP_LARGE_BLOCKS",
    "MAJOR_HEAP_WORDS", "MAJOR_ALLOCATED_WORDS", "MAJOR_ALLOCATED_WORK", "MAJOR_DEPENDENT_WORK",
    "MAJOR_EXTRA_WORK", "MAJOR_WORK_COUNTER", "MAJOR_ALLOC_COUNTER", "MAJOR_SLICE_TARGET",
    "MAJOR_SLICE_BUDGET", "MINOR_ALLOCATED_WORDS", "MINOR_PROMOTED_WORDS"};

const char *const lifecycle_names[] = {"RING_START", "RING_STOP", "RING_PAUSE", "RING_RESUME",
                                       "FORK_PARENT", "FORK_CHILD", "DOMAIN_SPAWN",
                                       "DOMAIN_TERMINATE"};

// The table's length is deduced from the array, so a lookup cannot run past its end when a table
// grows. An id beyond the table, say from a newer producer, still gets a usable label: lifecycle
// id 8, with eight names in the table, gives "LIFECYCLE_8".
template <size_t N>
std::string name_of(const char *const (&table)[N], unsigned id, const char *kind)
{
  if (id < N) return table[id];
  return std::string(kind) + "_" + std::to_string(id);
}

/* A JSON string of UTF-8 text, written as UTF-8; each invalid byte
 * sequence becomes U+FFFD. */
std::string json_string(const std::string &s)
{
  return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

/* As json_string; false when s is not valid UTF-8. */
bool json_text(const std::string &s, std::string *out)
{
  try {
    *out = nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    return true;
  } catch (const nlohmann::json::type_error &) {
    *out = json_string(s);
    return false;
  }
}

std::string hex_of(const std::string &s)
{
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char ch : s) {
    out += digits[ch >> 4];
    out += digits[ch & 15];
  }
  return out;
}

/* An event name from the ring's name table: at most 127 bytes. */
std::string user_name(const char *name)
{
  // The scan stops at the length limit even when no zero byte is found, so a name that fills its
  // whole slot is not read past its end. An empty name gets a fixed label, so that the viewer has
  // something to show.
  size_t n = 0;
  while (n < RUNTIME_EVENTS_MAX_CUSTOM_EVENT_NAME_LENGTH - 1 && name[n]) n++;
  return n ? std::string(name, n) : std::string("user_event");
}

// One line of the output, kept in arrival order. ph is the event type letter of the Trace Event
// format, ts is in nanoseconds until ts_text converts it, and tid selects the track: the domain
// number itself, or a span_tid value for user spans.
struct OutEvent {
  char ph;
  uint64_t ts;
  unsigned tid;
  std::string name, cat, args;   /* args: a JSON object's text or empty */
};

struct OpenPhase {
  unsigned phase;
  uint64_t ts;
};

struct PhaseStats {
  uint64_t count = 0, total_ns = 0, longest_ns = 0;
};

// Per-domain reading state. Runtime phases share one track and so one stack, with the innermost
// phase at the back; user spans have a track per event id, so each id keeps its own stack and
// spans of different ids may overlap freely.
struct Domain {
  std::vector<OpenPhase> phases;                  /* open runtime phases */
  std::map<unsigned, std::vector<uint64_t>> spans; /* per user event: open begins */
  // Last name seen for each id: finish has just the id left when it must close a span, and takes
  // the name from here.
  std::map<unsigned, std::string> span_names;
  // Highest timestamp seen so far, which is where finish closes whatever is still open.
  uint64_t last_ts = 0;
  uint64_t pending_lost = 0;                      /* reported at the next message */
};

// The callbacks receive this as their void pointer, so it has to outlive the polling. domains is a
// std::map, whose elements stay in place when others are inserted, so a Domain reference remains
// valid while a callback works with it.
struct Trace {
  std::vector<OutEvent> events;
  std::map<int, Domain> domains;
  std::map<unsigned, std::string> span_tracks;    /* tid -> track name */
  std::map<std::string, PhaseStats> phase_stats;
  uint64_t unmatched_ends = 0, unfinished = 0, lost_words = 0;
  uint64_t counters = 0, allocs = 0, lifecycles = 0, user_events = 0, spans = 0;
};

Trace *T(void *p) { return (Trace *)p; }

// Domain tracks use the bare domain number, so user span tracks start far above those to keep the
// two kinds of tid apart.
const unsigned span_tid_base = 1u << 20;

// Each domain gets a block of 8192 tids, so ids must stay below 8192 or they run into the next
// domain's block. Domain 2 with id 5 gives 1048576 + 16384 + 5 = 1064965.
unsigned span_tid(int d, unsigned id) { return span_tid_base + (unsigned)d * 8192u + id; }

void add(Trace *t, char ph, uint64_t ts, unsigned tid, std::string name, const char *cat, std::string args = "")
{
  t->events.push_back(OutEvent{ph, ts, tid, std::move(name), cat, std::move(args)});
}

/* Lost words reported since the domain's last message: one instant event
 * at ts. */
void report_lost(Trace *t, int d, Domain &dom, uint64_t ts)
{
  if (!dom.pending_lost) return;
  add(t, 'i', ts, (unsigned)d, "lost events", "lost", "{\"words\":" + std::to_string(dom.pending_lost) + "}");
  dom.pending_lost = 0;
}

/* Every message passes here first: lost words reported since the last
 * message of the domain get their instant event at this time. */
Domain &at(Trace *t, int d, uint64_t ts)
{
  // The first message of a domain creates its entry here, which also gives it a named track in
  // write_json.
  Domain &dom = t->domains[d];
  // The time never moves backwards, so an out-of-order timestamp cannot make finish close a phase
  // before it began.
  if (ts > dom.last_ts) dom.last_ts = ts;
  report_lost(t, d, dom, ts);
  return dom;
}

// Puts the phase on the domain's stack for on_end_body or finish to take off again. Like the other
// handlers it returns 1 to let the poll go on; 0, which the GUARDED wrapper returns when memory
// runs out, stops it.
int on_begin_body(int d, void *p, uint64_t ts, ev_runtime_phase phase)
{
  Domain &dom = at(T(p), d, ts);
  dom.phases.push_back(OpenPhase{(unsigned)phase, ts});
  add(T(p), 'B', ts, (unsigned)d, name_of(phase_names, (unsigned)phase, "PHASE"), "runtime");
  return 1;
}

// Writes the end event and adds the phase to the statistics, but leaves the stack alone: the
// caller pops afterwards, because open usually refers to the element at the back of that very
// stack.
void close_phase(Trace *t, int d, const OpenPhase &open, uint64_t ts, bool unfinished)
{
  std::string name = name_of(phase_names, open.phase, "PHASE");
  add(t, 'E', ts, (unsigned)d, name, "runtime", unfinished ? "{\"unfinished\":true}" : "");
  PhaseStats &s = t->phase_stats[name];
  // Clamped at 0, since an end stamped earlier than its begin would wrap to a huge unsigned
  // duration and spoil the total and the longest time.
  uint64_t dur = ts >= open.ts ? ts - open.ts : 0;
  s.count++;
  s.total_ns += dur;
  if (dur > s.longest_ns) s.longest_ns = dur;
  if (unfinished) t->unfinished++;
}

int on_end_body(int d, void *p, uint64_t ts, ev_runtime_phase phase)
{
  Trace *t = T(p);
  Domain &dom = at(t, d, ts);
  // Searches from the innermost phase outwards, so with a phase nested in itself the latest begin
  // is matched. Afterwards k is the matching position plus one, or 0 if none is open. With MAJOR,
  // MAJOR_SLICE, MAJOR_MARK open, an end of MAJOR gives k = 1.
  size_t k = dom.phases.size();
  while (k > 0 && dom.phases[k - 1].phase != (unsigned)phase) k--;
  // The stack stays untouched here: a stray end says nothing about the phases that are open, and
  // writing it would close the wrong one in the viewer.
  if (k == 0) {
    t->unmatched_ends++;
    return 1;
  }
  /* Inner phases whose ends were lost close with this one. */
  while (dom.phases.size() > k) {
    // In the example with k = 1, MAJOR_MARK and then MAJOR_SLICE are closed here, innermost first,
    // so that the ends on the track mirror the begins.
    close_phase(t, d, dom.phases.back(), ts, true);
    dom.phases.pop_back();
  }
  // The loop left exactly k entries, so the back is now the phase that matched, and it counts as
  // properly ended.
  close_phase(t, d, dom.phases.back(), ts, false);
  dom.phases.pop_back();
  return 1;
}

int on_counter_body(int d, void *p, uint64_t ts, ev_runtime_counter c, uint64_t v)
{
  at(T(p), d, ts);
  T(p)->counters++;
  add(T(p), 'C', ts, (unsigned)d, name_of(counter_names, (unsigned)c, "COUNTER"), "counter",
      "{\"domain " + std::to_string(d) + "\":" + std::to_string(v) + "}");
  return 1;
}

int on_alloc_body(int d, void *p, uint64_t ts, uint64_t *sz)
{
  at(T(p), d, ts);
  T(p)->allocs++;
  // The size buckets are summed into a single number of blocks; the distribution over sizes is not
  // kept.
  uint64_t blocks = 0;
  for (int i = 0; i < EV_ALLOC_BUCKETS; i++) blocks += sz[i];
  add(T(p), 'C', ts, (unsigned)d, "allocated blocks", "alloc",
      "{\"domain " + std::to_string(d) + "\":" + std::to_string(blocks) + "}");
  return 1;
}

int on_lifecycle_body(int d, void *p, int64_t ts, ev_lifecycle kind, int64_t data)
{
  at(T(p), d, (uint64_t)ts);
  T(p)->lifecycles++;
  add(T(p), 'i', (uint64_t)ts, (unsigned)d, name_of(lifecycle_names, (unsigned)kind, "LIFECYCLE"),
      "lifecycle", "{\"data\":" + std::to_string(data) + "}");
  return 1;
}

// This message carries no timestamp, so it cannot go through at(); the words wait in pending_lost
// until the domain's next message, or until finish. A domain that reports nothing but losses has
// last_ts 0, and its event is placed at time 0.
int on_lost_body(int d, void *p, int words)
{
  Trace *t = T(p);
  // Going through unsigned first keeps a count above the int range from being sign-extended: -1 is
  // added as 4294967295 rather than as a 64-bit number near the maximum.
  t->domains[d].pending_lost += (uint64_t)(unsigned)words;
  t->lost_words += (uint64_t)(unsigned)words;
  return 1;
}

int on_unit_body(int d, void *p, int64_t ts, uintnat, const char *name)
{
  at(T(p), d, (uint64_t)ts);
  T(p)->user_events++;
  add(T(p), 'i', (uint64_t)ts, (unsigned)d, user_name(name), "user");
  return 1;
}

// The value arrives as raw 64 bits and is written as signed, so all bits set appears as -1.
int on_int_body(int d, void *p, int64_t ts, uintnat, const char *name, uint64_t v)
{
  at(T(p), d, (uint64_t)ts);
  T(p)->user_events++;
  add(T(p), 'i', (uint64_t)ts, (unsigned)d, user_name(name), "user",
      "{\"value\":" + std::to_string((int64_t)v) + "}");
  return 1;
}

int on_span_body(int d, void *p, int64_t ts, uintnat id, const char *name, ev_user_span span)
{
  Trace *t = T(p);
  Domain &dom = at(t, d, (uint64_t)ts);
  unsigned tid = span_tid(d, (unsigned)id);
  std::string n = user_name(name);
  // Set again with each message, so if an id changes its name the track carries the latest one.
  t->span_tracks[tid] = "domain " + std::to_string(d) + ": " + n;
  dom.span_names[(unsigned)id] = n;
  std::vector<uint64_t> &open = dom.spans[(unsigned)id];
  // Anything other than a begin is handled as an end. Only depth has to match within one id, since
  // all entries of this stack belong to the same event.
  if (span == EV_USER_SPAN_BEGIN) {
    open.push_back((uint64_t)ts);
    add(t, 'B', (uint64_t)ts, tid, n, "user");
  } else if (open.empty()) {
    t->unmatched_ends++;
  } else {
    open.pop_back();
    // Counts completed spans; those that finish has to close are counted as unfinished instead.
    t->spans++;
    add(t, 'E', (uint64_t)ts, tid, n, "user");
  }
  return 1;
}

int on_custom_body(int d, void *p, int64_t ts, uintnat, const char *name, uintnat len, uint64_t *data)
{
  at(T(p), d, (uint64_t)ts);
  T(p)->user_events++;
  std::string args;
  /* A host-string image: the last byte q gives the length b - 1 - q. */
  uint64_t b = (uint64_t)len * 8;
  int q = b ? (signed char)((const unsigned char *)data)[b - 1] : -1;
  if (q >= 0 && (uint64_t)q <= b - 1) {
    std::string bytes((const char *)data, (size_t)(b - 1 - (uint64_t)q)), text;
    bool valid = json_text(bytes, &text);
    args = "{\"bytes\":" + std::to_string(bytes.size()) + ",\"data\":" + text;
    if (!valid) args += ",\"hex\":\"" + hex_of(bytes) + "\"";
    args += "}";
  } else {
    args = "{\"words\":" + std::to_string(len) + "}";
  }
  add(T(p), 'i', (uint64_t)ts, (unsigned)d, user_name(name), "user", args);
  return 1;
}

/* The callbacks run inside evtcursor.dll's poll: no exception may leave
 * them.  Running out of memory stops the poll and is reported. */
bool out_of_memory;

// Defines the function that is handed to the cursor as a wrapper around name##_body. args brings
// its own parentheses, so on_begin turns into the call on_begin_body(d, p, ts, phase). main tells
// this kind of stop from a normal one by the out_of_memory flag.
#define GUARDED(name, params, args)            \
  int name params                              \
  {                                            \
    try {                                      \
      return name##_body args;                 \
    } catch (const std::bad_alloc &) {         \
      out_of_memory = true;                    \
      return 0;                                \
    }                                          \
  }
GUARDED(on_begin, (int d, void *p, uint64_t ts, ev_runtime_phase phase), (d, p, ts, phase))
GUARDED(on_end, (int d, void *p, uint64_t ts, ev_runtime_phase phase), (d, p, ts, phase))
GUARDED(on_counter, (int d, void *p, uint64_t ts, ev_runtime_counter c, uint64_t v), (d, p, ts, c, v))
GUARDED(on_alloc, (int d, void *p, uint64_t ts, uint64_t *sz), (d, p, ts, sz))
GUARDED(on_lifecycle, (int d, void *p, int64_t ts, ev_lifecycle kind, int64_t data), (d, p, ts, kind, data))
GUARDED(on_lost, (int d, void *p, int words), (d, p, words))
GUARDED(on_unit, (int d, void *p, int64_t ts, uintnat id, const char *name), (d, p, ts, id, name))
GUARDED(on_int, (int d, void *p, int64_t ts, uintnat id, const char *name, uint64_t v), (d, p, ts, id, name, v))
GUARDED(on_span, (int d, void *p, int64_t ts, uintnat id, const char *name, ev_user_span span), (d, p, ts, id, name, span))
GUARDED(on_custom, (int d, void *p, int64_t ts, uintnat id, const char *name, uintnat len, uint64_t *data), (d, p, ts, id, name, len, data))

/* Reading stops: whatever is still open is closed where its domain ended. */
void finish(Trace *t)
{
  for (auto &entry : t->domains) {
    int d = entry.first;
    Domain &dom = entry.second;
    // Losses with no message after them would otherwise miss the trace; they come before the
    // closing events, which share the same timestamp.
    report_lost(t, d, dom, dom.last_ts);
    while (!dom.phases.empty()) {
      close_phase(t, d, dom.phases.back(), dom.last_ts, true);
      dom.phases.pop_back();
    }
    for (auto &span : dom.spans) {
      // Each begin still open needs an end of its own, because one id can be nested several deep.
      // The name was stored by on_span_body when the begin arrived.
      while (!span.second.empty()) {
        span.second.pop_back();
        t->unfinished++;
        add(t, 'E', dom.last_ts, span_tid(d, span.first), dom.span_names[span.first], "user",
            "{\"unfinished\":true}");
      }
    }
  }
}

// The format wants microseconds. Dividing integers keeps the nanoseconds exact where a double
// could round large timestamps, and %03u keeps leading zeros: 1000005 becomes 1000.005.
std::string ts_text(uint64_t ns)
{
  char buf[48];
  snprintf(buf, sizeof buf, "%llu.%03u", (unsigned long long)(ns / 1000), (unsigned)(ns % 1000));
  return buf;
}

void write_json(FILE *out, const Trace &t, unsigned long pid, const std::string &file_name)
{
  std::string p = std::to_string(pid);
  fputs("{\"traceEvents\":[\n", out);
  // The one entry without a comma in front. As it is always written, each later entry can start
  // with ",\n" and the array never ends in a stray comma, even when there are no events.
  fprintf(out, "{\"name\":\"process_name\",\"ph\":\"M\",\"pid\":%s,\"tid\":0,\"args\":{\"name\":%s}}", p.c_str(),
          json_string("vorn " + file_name).c_str());
  for (const auto &entry : t.domains)
    fprintf(out, ",\n{\"name\":\"thread_name\",\"ph\":\"M\",\"pid\":%s,\"tid\":%d,\"args\":{\"name\":\"domain %d\"}}",
            p.c_str(), entry.first, entry.first);
  for (const auto &entry : t.span_tracks)
    fprintf(out, ",\n{\"name\":\"thread_name\",\"ph\":\"M\",\"pid\":%s,\"tid\":%u,\"args\":{\"name\":%s}}",
            p.c_str(), entry.first, json_string(entry.second).c_str());
  for (const OutEvent &e : t.events) {
    // cat is written without escaping because the handlers pass plain literals for it; names can
    // come from the ring and so go through json_string.
    fprintf(out, ",\n{\"name\":%s,\"cat\":\"%s\",\"ph\":\"%c\",\"ts\":%s,\"pid\":%s,\"tid\":%u",
            json_string(e.name).c_str(), e.cat.c_str(), e.ph, ts_text(e.ts).c_str(), p.c_str(), e.tid);
    // An instant event needs a scope; "t" draws it on its own track instead of across the process.
    if (e.ph == 'i') fputs(",\"s\":\"t\"", out);
    if (!e.args.empty()) fprintf(out, ",\"args\":%s", e.args.c_str());
    fputc('}', out);
  }
  fputs("\n],\n\"displayTimeUnit\":\"ns\",\n", out);
  fprintf(out, "\"otherData\":{\"ring_file\":%s,\"lost_words\":%llu,\"unmatched_ends\":%llu,\"unfinished\":%llu}}\n",
          json_string(file_name).c_str(), (unsigned long long)t.lost_words,
          (unsigned long long)t.unmatched_ends, (unsigned long long)t.unfinished);
}

// Phases are listed in alphabetical order, as the map is keyed by name. A phase's time includes
// the phases nested in it, so the totals overlap and should not be added up.
void write_summary(FILE *out, const Trace &t)
{
  fprintf(out, "%-32s %8s %14s %14s\n", "phase", "count", "total ms", "longest ms");
  for (const auto &entry : t.phase_stats)
    fprintf(out, "%-32s %8llu %14.3f %14.3f\n", entry.first.c_str(), (unsigned long long)entry.second.count,
            entry.second.total_ns / 1e6, entry.second.longest_ns / 1e6);
  fprintf(out, "counters %llu, allocation reports %llu, lifecycle events %llu\n",
          (unsigned long long)t.counters, (unsigned long long)t.allocs, (unsigned long long)t.lifecycles);
  fprintf(out, "user spans %llu, other user events %llu\n", (unsigned long long)t.spans,
          (unsigned long long)t.user_events);
  fprintf(out, "lost words %llu, ends without their begin %llu, closed unfinished %llu\n",
          (unsigned long long)t.lost_words, (unsigned long long)t.unmatched_ends,
          (unsigned long long)t.unfinished);
}

void usage(FILE *to)
{
  fputs("usage: vorntrace.exe [--summary] [--seconds N] [--no-follow] [-o FILE] RINGFILE\n"
        "       vorntrace.exe [options] --pid PID [--dir DIR]\n"
        "Reads a runtime-events ring file (<dir>/<pid>.events) and writes the Trace Event\n"
        "JSON format that trace viewers open (Perfetto, about:tracing), to FILE or stdout.\n"
        "  --summary     a table of phase counts and total and longest durations instead\n"
        "  --seconds N   follow a running producer for at most N seconds\n"
        "  --no-follow   read what the file holds now, even while its producer runs\n"
        "  -o FILE       write to FILE instead of the standard output\n"
        "A file whose producer is running is followed until the producer ends (or Ctrl-C).\n"
        "A ring file not named <pid>.events is read as it is (not followed), with process\n"
        "identifier 0.  FILE must not be the ring file itself.\n"
        "Exit status: 0 written, 1 the file could not be read, 2 bad arguments.\n",
        to);
}

volatile LONG interrupted;

// Windows runs this on a thread of its own, so it does no more than set a flag that the loop in
// main looks at. For Ctrl-C, returning TRUE keeps the default handler from ending the process
// before the trace is written.
BOOL WINAPI on_ctrl(DWORD)
{
  InterlockedExchange(&interrupted, 1);
  return TRUE;
}

// The first call asks for the size and the second converts. The length is given explicitly, so no
// terminator is counted or written; an empty string or a failed conversion gives an empty result.
std::string narrow(const std::wstring &w)
{
  int n = WideCharToMultiByte(CP_UTF8, 0, w.c_str(), (int)w.size(), nullptr, 0, nullptr, nullptr);
  std::string s((size_t)(n > 0 ? n : 0), '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, w.c_str(), (int)w.size(), &s[0], n, nullptr, nullptr);
  return s;
}

bool parse_number(const std::wstring &s, unsigned long long max, unsigned long long *out)
{
  // Nineteen digits are at most 9999999999999999999, below 2^64, so the loop cannot overflow and
  // the comparison with max sees the true value. On failure *out keeps its old value.
  if (s.empty() || s.size() > 19) return false;
  unsigned long long v = 0;
  for (wchar_t ch : s) {
    if (ch < L'0' || ch > L'9') return false;
    v = v * 10 + (unsigned)(ch - L'0');
  }
  if (v > max) return false;
  *out = v;
  return true;
}

/* True while the process that writes the ring runs: it exists and some
 * other handle holds the file open (an exclusive open fails), which tells
 * a process that only reuses the identifier from the producer. */
HANDLE running_producer(unsigned long pid, const std::wstring &path)
{
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, (DWORD)pid);
  if (!h) return nullptr;
  // A process handle is signaled once the process has ended, so a zero wait that times out means
  // it still runs.
  if (WaitForSingleObject(h, 0) != WAIT_TIMEOUT) {
    CloseHandle(h);
    return nullptr;
  }
  // Share mode 0 is the exclusive open: it succeeds when nobody else has the file open, and then
  // the process found is not the producer.
  HANDLE f = CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f != INVALID_HANDLE_VALUE) {
    CloseHandle(f);
    CloseHandle(h);
    return nullptr;
  }
  // The caller owns this handle and waits on it to learn when the producer ends.
  return h;
}

/* The reader trusts a ring header's head and tail: a file whose tail lies
 * further beyond its head than the ring holds (never written so by a
 * producer) would keep a poll reading for as long as the distance says.
 * Tail is read before head, so a live producer moving both in between can
 * only shorten the distance. */
bool ring_positions_sane(const vorn_runtime_events_cursor *c)
{
  const runtime_events_metadata_header &md = c->metadata;
  uint64_t size = c->ring_file_size_bytes;
  for (uint64_t d = 0; d < md.max_domains; d++) {
    uint64_t h = md.headers_offset + d * md.ring_header_size_bytes;
    // The bounds are checked on the single terms as well as on h, because a damaged header could
    // make the sum wrap round to a small offset that looks valid.
    if (md.headers_offset > size || md.ring_header_size_bytes > size || d * md.ring_header_size_bytes > size ||
        h > size || size - h < sizeof(runtime_events_buffer_header))
      continue;   /* the poll reports a header outside the file */
    LONG64 *hdr = (LONG64 *)((char *)c->map + h);
    // Comparing and exchanging 0 with 0 leaves the value as it is and serves as an atomic, ordered
    // 64-bit read. It still counts as a write access, so the mapping has to be writable. The head
    // is the first word of the header and the tail the second.
    uint64_t tail = (uint64_t)InterlockedCompareExchange64(hdr + 1, 0, 0);
    uint64_t head = (uint64_t)InterlockedCompareExchange64(hdr, 0, 0);
    // With a ring of 1024 elements and head 5000, tail 6024 is a full ring and passes, while 6025
    // is refused. Testing tail > head first keeps the unsigned difference from wrapping.
    if (tail > head && tail - head > md.ring_size_elements) return false;
  }
  return true;
}

// fmt may hold up to two %s and no other conversion; b is ignored when there is just one. It
// returns 1, the exit status for a failed read or write, so callers can return its result
// directly.
int fail(const char *fmt, const std::string &a, const std::string &b = "")
{
  fputs("vorntrace: ", stderr);
  fprintf(stderr, fmt, a.c_str(), b.c_str());
  fputc('\n', stderr);
  return 1;
}

/* Bad arguments: what was wrong, where the usage is, status 2. */
int bad_args(const std::string &what)
{
  fprintf(stderr, "vorntrace: %s (vorntrace.exe --help shows the usage)\n", what.c_str());
  return 2;
}

/* A file's volume and index; false when it cannot be opened or the
 * system gives no index. */
bool file_id(const std::wstring &path, BY_HANDLE_FILE_INFORMATION *info)
{
  HANDLE h = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  bool ok = GetFileInformationByHandle(h, info) != 0;
  CloseHandle(h);
  return ok && (info->nFileIndexHigh || info->nFileIndexLow);
}

std::wstring full_path(const std::wstring &p)
{
  DWORD n = GetFullPathNameW(p.c_str(), 0, nullptr, nullptr);
  if (n == 0) return p;
  std::wstring out(n, L'\0');
  n = GetFullPathNameW(p.c_str(), n, &out[0], nullptr);
  out.resize(n);
  for (wchar_t &c : out)
    if (c == L'/') c = L'\\';
  return out;
}

/* True when a and b name one file however they are spelt: the same
 * volume and index when both exist, else the same full path (letter case
 * aside, as the file system sees it). */
bool same_file(const std::wstring &a, const std::wstring &b)
{
  BY_HANDLE_FILE_INFORMATION ia, ib;
  if (file_id(a, &ia) && file_id(b, &ib))
    return ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber && ia.nFileIndexHigh == ib.nFileIndexHigh &&
           ia.nFileIndexLow == ib.nFileIndexLow;
  return _wcsicmp(full_path(a).c_str(), full_path(b).c_str()) == 0;
}

/* A ring file whose name is not <pid>.events, made readable under such a
 * name: a hard link in a directory of this process's own under the
 * temporary directory, or a copy where no link can be made.  Both are
 * removed again at the end (the cursor is closed by then). */
struct RenamedRing {
  std::wstring dir, file;
  unsigned long pid = GetCurrentProcessId();

  /* 0, or the Win32 error that stopped it. */
  DWORD make(const std::wstring &ring)
  {
    wchar_t tmp[MAX_PATH + 1];
    DWORD n = GetTempPathW(MAX_PATH, tmp);
    if (n == 0 || n > MAX_PATH) return GetLastError();
    dir = std::wstring(tmp, n) + L"vorntrace-" + std::to_wstring(pid);
    if (!CreateDirectoryW(dir.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
      DWORD e = GetLastError();
      dir.clear();
      return e;
    }
    file = dir + L"\\" + std::to_wstring(pid) + L".events";
    DeleteFileW(file.c_str());   /* left by an earlier process of this number */
    if (CreateHardLinkW(file.c_str(), ring.c_str(), nullptr) || CopyFileW(ring.c_str(), file.c_str(), FALSE))
      return 0;
    DWORD e = GetLastError();
    file.clear();
    return e;
  }
  ~RenamedRing()
  {
    if (!file.empty()) DeleteFileW(file.c_str());
    if (!dir.empty()) RemoveDirectoryW(dir.c_str());
  }
};

/* Closes what is open and writes the trace or the summary. */
int write_out(Trace &trace, bool summary, const std::wstring &out_path, unsigned long pid,
              const std::string &ring_name)
{
  // Has to come before any output, since it still adds end events, phase times and unfinished
  // counts.
  finish(&trace);

  FILE *out = stdout;
  if (!out_path.empty()) {
    out = _wfopen(out_path.c_str(), L"wb");
    if (!out) return fail("cannot write %s: %s", narrow(out_path), strerror(errno));
  } else {
    // In text mode the C runtime would turn each "\n" into "\r\n" on Windows; the file branch gets
    // the same effect from "wb".
    _setmode(_fileno(stdout), _O_BINARY);
  }
  if (summary) write_summary(out, trace);
  else write_json(out, trace, (unsigned long)pid, ring_name);
  if (trace.unmatched_ends)
    fprintf(stderr, "vorntrace: %llu ends whose begin was lost were left out\n",
            (unsigned long long)trace.unmatched_ends);
  // Flushing here brings out errors such as a full disk while they can still change the exit
  // status.
  bool ok = fflush(out) == 0 && !ferror(out);
  // fclose stands on the left of && so that the file is closed even if the flush failed.
  if (out != stdout) ok = fclose(out) == 0 && ok;
  if (!ok) return fail("writing the output failed%s", "");
  return 0;
}

}  // namespace

int main()
{
  int argc = 0;
  wchar_t **argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (!argv) {
    fputs("vorntrace: cannot read the command line\n", stderr);
    return 2;
  }
  bool summary = false, no_follow = false, have_pid = false;
  unsigned long long seconds = 0, pid = 0;
  std::wstring ring, dir, out_path;
  for (int a = 1; a < argc; a++) {
    std::wstring arg = argv[a];
    bool has_value = a + 1 < argc;
    if (arg == L"--help" || arg == L"-h") {
      usage(stdout);
      return 0;
    } else if (arg == L"--summary") {
      summary = true;
    } else if (arg == L"--no-follow") {
      no_follow = true;
    } else if (arg == L"--seconds" && has_value) {
      if (!parse_number(argv[++a], 1000000000ull, &seconds) || seconds == 0)
        return bad_args("--seconds wants a whole number of seconds above 0, not '" + narrow(argv[a]) + "'");
    } else if (arg == L"--pid" && has_value) {
      if (!parse_number(argv[++a], 0x7FFFFFFF, &pid))
        return bad_args("--pid wants a process identifier, not '" + narrow(argv[a]) + "'");
      have_pid = true;
    } else if (arg == L"--dir" && has_value) {
      dir = argv[++a];
    } else if (arg == L"-o" && has_value) {
      out_path = argv[++a];
    } else if (!arg.empty() && arg[0] == L'-') {
      return bad_args((has_value || (arg != L"--seconds" && arg != L"--pid" && arg != L"--dir" && arg != L"-o")
                           ? "unknown option '"
                           : "no value after '") +
                      narrow(arg) + "'");
    } else if (ring.empty()) {
      ring = arg;
    } else {
      return bad_args("one ring file at a time, not '" + narrow(ring) + "' and '" + narrow(arg) + "'");
    }
  }
  LocalFree(argv);
  if (have_pid && !ring.empty()) return bad_args("a ring file or --pid, not both");
  if (!have_pid && ring.empty()) return bad_args("no ring file named (or --pid PID)");
  if (!dir.empty() && !have_pid) return bad_args("--dir goes with --pid, not with a ring file");
  bool renamed = false;
  if (!have_pid) {
    /* The reader opens "<dir>/<pid>.events": a file named so is read where
     * it is, any other through a link or copy named so. */
    size_t slash = ring.find_last_of(L"/\\");
    std::wstring base = slash == std::wstring::npos ? ring : ring.substr(slash + 1);
    dir = slash == std::wstring::npos ? L"." : ring.substr(0, slash);
    if (dir.empty()) dir = L"/";
    const std::wstring suffix = L".events";
    renamed = base.size() <= suffix.size() || base.compare(base.size() - suffix.size(), suffix.size(), suffix) != 0 ||
              !parse_number(base.substr(0, base.size() - suffix.size()), 0x7FFFFFFF, &pid);
  } else {
    if (dir.empty()) dir = L".";
    ring = dir + L"/" + std::to_wstring(pid) + L".events";
  }
  std::string ring_name = narrow(ring);
  if (!out_path.empty() && same_file(out_path, ring))
    return bad_args("-o " + narrow(out_path) + " names the ring file being read; write the trace to another file");

  WIN32_FILE_ATTRIBUTE_DATA info;
  if (!GetFileAttributesExW(ring.c_str(), GetFileExInfoStandard, &info))
    return fail("cannot open %s: %s", ring_name, win32_message(GetLastError()));
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return fail("%s is a directory", ring_name);
  uint64_t size = ((uint64_t)info.nFileSizeHigh << 32) | info.nFileSizeLow;
  if (size < sizeof(runtime_events_metadata_header))
    return fail("%s is truncated: %s bytes, shorter than a ring file's header", ring_name, std::to_string(size));

  /* A renamed file tells no producer: it is read as it is now, and its
   * trace carries process identifier 0. */
  RenamedRing link;
  unsigned long trace_pid = (unsigned long)pid;
  if (renamed) {
    if (DWORD e = link.make(ring)) return fail("cannot read %s under a temporary name: %s", ring_name, win32_message(e));
    dir = link.dir;
    pid = link.pid;
    trace_pid = 0;
    no_follow = true;
  }
  HANDLE producer = no_follow ? nullptr : running_producer((unsigned long)pid, ring);
  vorn_runtime_events_cursor *cursor = nullptr;
  runtime_events_error e = vorn_runtime_events_create_cursor(dir.c_str(), (int)pid, &cursor);
  switch (e) {
    case E_SUCCESS:
      break;
    case E_OPEN_FAILURE:
      return fail("cannot open %s: %s", ring_name, win32_message(GetLastError()));
    case E_MAP_FAILURE:
      return fail("cannot map %s: %s", ring_name, win32_message(GetLastError()));
    case E_CORRUPT_STREAM:
      return fail("%s is not a ring file: its header names more than 4096 domains", ring_name);
    case E_PATH_FAILURE:
      return fail("the path %s is too long", ring_name);
    default:
      return fail("cannot read %s (error %s)", ring_name, std::to_string((int)e));
  }
  /* The reader takes any version as it finds it (the header says where
   * everything is); one this tool was not made for is only pointed out. */
  if (cursor->metadata.version != RUNTIME_EVENTS_VERSION)
    fprintf(stderr, "vorntrace: %s has format version %llu, not one this tool knows (%d); read as version %d\n",
            ring_name.c_str(), (unsigned long long)cursor->metadata.version, RUNTIME_EVENTS_VERSION,
            RUNTIME_EVENTS_VERSION);
  vorn_runtime_events_set_runtime_begin(cursor, on_begin);
  vorn_runtime_events_set_runtime_end(cursor, on_end);
  vorn_runtime_events_set_runtime_counter(cursor, on_counter);
  vorn_runtime_events_set_alloc(cursor, on_alloc);
  vorn_runtime_events_set_lifecycle(cursor, on_lifecycle);
  vorn_runtime_events_set_lost_events(cursor, on_lost);
  vorn_runtime_events_set_user_unit(cursor, on_unit);
  vorn_runtime_events_set_user_span(cursor, on_span);
  vorn_runtime_events_set_user_int(cursor, on_int);
  vorn_runtime_events_set_user_custom(cursor, on_custom);

  Trace trace;
  if (producer) SetConsoleCtrlHandler(on_ctrl, TRUE);
  ULONGLONG deadline = seconds ? GetTickCount64() + seconds * 1000 : 0;
  for (;;) {
    uintnat consumed = 0;
    if (!ring_positions_sane(cursor)) {
      e = E_CORRUPT_STREAM;
      break;
    }
    e = vorn_runtime_events_read_poll(cursor, &trace, 0, &consumed);
    if (e != E_SUCCESS || out_of_memory) break;
    if (consumed != 0) continue;
    /* Drained: done unless a producer is followed and still runs. */
    if (!producer || interrupted || (deadline && GetTickCount64() >= deadline)) break;
    if (WaitForSingleObject(producer, 20) == WAIT_OBJECT_0) {
      /* It ended: one more round reads its last words. */
      CloseHandle(producer);
      producer = nullptr;
    }
  }
  if (producer) CloseHandle(producer);
  vorn_runtime_events_free_cursor(cursor);
  if (out_of_memory)
    return fail("%s holds more events than fit in memory; follow it for fewer --seconds", ring_name);
  if (e != E_SUCCESS) {
    if (e == E_CORRUPT_STREAM)
      return fail("%s is corrupt or truncated: a ring, ring header, message or event name does not fit the file",
                  ring_name);
    return fail("reading %s failed (error %s)", ring_name, std::to_string((int)e));
  }
  try {
    return write_out(trace, summary, out_path, trace_pid, ring_name);
  } catch (const std::bad_alloc &) {
    return fail("%s holds more events than fit in memory; follow it for fewer --seconds", ring_name);
  }
}

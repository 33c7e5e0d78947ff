/* vorntrace.exe on ring files: one the host produced (checked against a
 * count made through the cursor interface and against what was emitted),
 * one with unbalanced phases, malformed and truncated ones, non-ASCII
 * names and paths, a renamed one, one of an unknown version, output onto
 * the input, bad arguments, and a live producer in another process that
 * it follows.  The JSON is read with nlohmann/json, strictly (UTF-8
 * checked, no duplicate keys). */
#include "ring_support.h"
#include "win32_message.h"

#include <nlohmann/json.hpp>

#include <cstring>
#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>

/* GCC 12 reports a false overlap in std::string concatenation. */
#pragma GCC diagnostic ignored "-Wrestrict"

using namespace evt;
using namespace vt;

namespace {

// The code stays -1 when the program could not be started or was killed for running too long, so
// it cannot be taken for one of the exit statuses 0, 1 or 2 that the tests expect.
struct Outcome {
  int code = -1;
  std::string out, err;
};

// Gives the whole file as bytes, with no newline translation. A file that cannot be opened gives
// the same empty string as an empty one, so a caller that must tell them apart needs another
// check. Sharing writes lets it open a file that another handle still has open for writing.
std::string slurp(const std::wstring &path)
{
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return "";
  std::string s;
  char buf[65536];
  DWORD got = 0;
  while (ReadFile(h, buf, sizeof buf, &got, nullptr) && got) s.append(buf, got);
  CloseHandle(h);
  return s;
}

// The assertions are why this returns void: a fatal one leaves this function but not its caller.
// An existing file of the same name is replaced.
void write_bytes(const std::wstring &path, const void *p, size_t n)
{
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD put = 0;
  // With n of 0 the file is still created and left empty, and p, which may be null for an empty
  // vector, is not touched.
  if (n) {
    ASSERT_TRUE(WriteFile(h, p, (DWORD)n, &put, nullptr));
  }
  CloseHandle(h);
}

// Makes one argument survive the usual Windows command-line splitting, where backslashes are
// literal unless a double quote follows them. An empty argument becomes a pair of quotes and so
// still counts as an argument.
std::wstring quote(const std::wstring &a)
{
  std::wstring q = L"\"";
  size_t slashes = 0;
  for (wchar_t c : a) {
    if (c == L'\\') {
      slashes++;
      continue;
    }
    // Backslashes are held back until the next character is known. Before a quote they are doubled
    // and one more escapes the quote itself: one backslash and a quote come out as 1 * 2 + 1 = 3
    // backslashes and the quote. Before any other character they go out unchanged.
    q.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
    slashes = 0;
    q += c;
  }
  // Trailing backslashes stand before the closing quote, so they are doubled; otherwise an
  // argument ending in a backslash would escape that quote and run into the next argument.
  q.append(slashes * 2, L'\\');
  return q + L"\"";
}

/* Start vorntrace.exe (next to this program) with its output in files of
 * dir; wait() gives the exit code and the output. */
class Trace {
 public:
  // Returns once the process exists, without waiting for it. On false there is no process to wait
  // for, so wait() must follow only a true result, and once for each start.
  bool start(const std::vector<std::wstring> &args, const std::wstring &dir)
  {
    std::wstring self = wself_exe();
    // The separator search accepts both slashes. If there were none, npos + 1 wraps to 0 and the
    // bare program name remains.
    std::wstring exe = self.substr(0, self.find_last_of(L"\\/") + 1) + L"vorntrace.exe";
    std::wstring cmd = quote(exe);
    for (const std::wstring &a : args) cmd += L" " + quote(a);
    // The serial number gives each run its own pair of output files, so several runs in one
    // directory, or one still running beside another, do not overwrite each other's output.
    out_ = dir + L"/vorntrace." + std::to_wstring(++serial_) + L".out";
    err_ = out_ + L".err";
    // The TRUE makes both file handles inheritable. Together with the inherit flag given to
    // CreateProcessW it is what lets the child write to them as its standard output and error.
    SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
    HANDLE out = CreateFileW(out_.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_ALWAYS, 0, nullptr);
    HANDLE err = CreateFileW(err_.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_ALWAYS, 0, nullptr);
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = out;
    si.hStdError = err;
    PROCESS_INFORMATION pi = {};
    // CreateProcessW may write into its command-line buffer, so it gets a modifiable copy with its
    // own terminating zero rather than the string's storage.
    std::vector<wchar_t> line(cmd.begin(), cmd.end());
    line.push_back(0);
    BOOL ok = CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
    // The child holds its own inherited copies by now; these are closed whether or not it started,
    // so that this process does not keep the output files open.
    CloseHandle(out);
    CloseHandle(err);
    if (!ok) return false;
    // The process handle alone is enough to wait and to read the exit code. It belongs to this
    // object until wait() closes it.
    CloseHandle(pi.hThread);
    process_ = pi.hProcess;
    return true;
  }
  // With the default of 0 this only polls. It leaves the handle open, so wait() is still needed to
  // collect the result.
  bool ended(unsigned ms = 0) { return WaitForSingleObject(process_, ms) == WAIT_OBJECT_0; }
  // Waits for the end, then reads both output files, so the output is complete when it is
  // returned. The handle is closed and cleared here, which also tells the destructor that nothing
  // is left to do.
  Outcome wait(unsigned timeout_ms = 120000)
  {
    Outcome r;
    if (WaitForSingleObject(process_, timeout_ms) != WAIT_OBJECT_0) {
      // Termination is asynchronous, hence the second wait before the files are read. The 99 is
      // not passed on: code keeps its -1, and the message in err says what happened.
      TerminateProcess(process_, 99);
      WaitForSingleObject(process_, INFINITE);
      r.err = "vorntrace did not end in time";
    } else {
      DWORD code = 0;
      GetExitCodeProcess(process_, &code);
      r.code = (int)code;
    }
    CloseHandle(process_);
    process_ = nullptr;
    r.out = slurp(out_);
    // Appended, so that after a timeout the message stays in front of whatever the program itself
    // had written.
    r.err += slurp(err_);
    return r;
  }
  ~Trace()
  {
    // Reached with a live process when a fatal assertion leaves a test between start() and wait().
    // It gets one second to end and is then killed, so it does not outlive the test.
    if (process_) wait(1000);
  }

 private:
  HANDLE process_ = nullptr;
  std::wstring out_, err_;
  static int serial_;
};
int Trace::serial_ = 0;

// Runs the program to its end. A failed start comes back as an Outcome with code -1 and the reason
// in err, so tests that check the code and print err need no separate case for it.
Outcome vorntrace(const std::vector<std::wstring> &args, const std::wstring &dir)
{
  Trace t;
  if (!t.start(args, dir)) {
    Outcome r;
    r.err = "vorntrace.exe did not start (error " + std::to_string(GetLastError()) + ")";
    return r;
  }
  return t.wait();
}

/* ------------------------------------------------------------------ */
/* The same file counted through the cursor interface                  */
/* ------------------------------------------------------------------ */

struct Tally {
  // The first key is the domain. Reading a missing domain with operator[] yields 0, which lets the
  // tests compare counts for a domain that had no such event.
  std::map<int, int> begins, ends, counters, allocs, lifecycle, ints, units, customs, span_begins, span_ends;
  std::map<int, uint64_t> lost;
  // Keyed by phase number instead, to compare single phases with the rows of the summary.
  std::map<unsigned, int> phase_ends;   /* domain 0 */
};

// The void pointer is the one handed to the poll call in tally(), which passes its local Tally
// there.
Tally *TT(void *p) { return (Tally *)p; }
// The comma operator makes the result 1 whatever the count has become; the other callbacks do the
// same.
int t_begin(int d, void *p, uint64_t, ev_runtime_phase) { return ++TT(p)->begins[d], 1; }
int t_end(int d, void *p, uint64_t, ev_runtime_phase ph)
{
  if (d == 0) TT(p)->phase_ends[(unsigned)ph]++;
  return ++TT(p)->ends[d], 1;
}
int t_counter(int d, void *p, uint64_t, ev_runtime_counter, uint64_t) { return ++TT(p)->counters[d], 1; }
int t_alloc(int d, void *p, uint64_t, uint64_t *) { return ++TT(p)->allocs[d], 1; }
int t_life(int d, void *p, int64_t, ev_lifecycle, int64_t) { return ++TT(p)->lifecycle[d], 1; }
// Adds the number of words, not the number of reports. The comma binds more loosely than +=, so
// the sum is stored first and 1 is returned.
int t_lost(int d, void *p, int w) { return TT(p)->lost[d] += (uint64_t)w, 1; }
int t_unit(int d, void *p, int64_t, uintnat, const char *) { return ++TT(p)->units[d], 1; }
int t_int(int d, void *p, int64_t, uintnat, const char *, uint64_t) { return ++TT(p)->ints[d], 1; }
int t_span(int d, void *p, int64_t, uintnat, const char *, ev_user_span s)
{
  // The conditional picks the map and the index then applies to the chosen one. A value other than
  // EV_USER_SPAN_BEGIN counts as an end.
  return ++(s == EV_USER_SPAN_BEGIN ? TT(p)->span_begins : TT(p)->span_ends)[d], 1;
}
int t_custom(int d, void *p, int64_t, uintnat, const char *, uintnat, uint64_t *) { return ++TT(p)->customs[d], 1; }

// Reads the file through callbacks, as an independent count to hold the JSON against. If no cursor
// can be opened the tally comes back empty, and comparisons with a trace that holds events then
// fail.
Tally tally(const std::wstring &dir, int pid)
{
  Tally t;
  vorn_runtime_events_cursor *c = open_cursor(dir, pid);
  if (!c) return t;
  vorn_runtime_events_set_runtime_begin(c, t_begin);
  vorn_runtime_events_set_runtime_end(c, t_end);
  vorn_runtime_events_set_runtime_counter(c, t_counter);
  vorn_runtime_events_set_alloc(c, t_alloc);
  vorn_runtime_events_set_lifecycle(c, t_life);
  vorn_runtime_events_set_lost_events(c, t_lost);
  vorn_runtime_events_set_user_unit(c, t_unit);
  vorn_runtime_events_set_user_int(c, t_int);
  vorn_runtime_events_set_user_span(c, t_span);
  vorn_runtime_events_set_user_custom(c, t_custom);
  // Starts at 1 just to enter the loop, which polls until a round consumes nothing. That end is
  // reached reliably when the producer has stopped writing, as it has in the test that calls this.
  uintnat consumed = 1;
  while (consumed) EXPECT_EQ(vorn_runtime_events_read_poll(c, &t, 0, &consumed), E_SUCCESS);
  vorn_runtime_events_free_cursor(c);
  return t;
}

/* ------------------------------------------------------------------ */
/* What the JSON holds                                                 */
/* ------------------------------------------------------------------ */

using json = nlohmann::json;

/* The whole text as one JSON value; false with the parser's message for
 * anything else, a duplicate key included. */
bool parse_json(const std::string &text, json *out, std::string *error)
{
  // One set of keys for each object currently open, innermost last. Thus a key may recur at
  // another depth, as in {"a":{"a":1}}, while {"a":1,"a":2} is caught. The check has to happen
  // during parsing, because the finished object holds one entry for a repeated key.
  std::vector<std::set<std::string>> keys;
  std::string duplicate;
  try {
    *out = json::parse(text, [&](int, json::parse_event_t ev, json &parsed) {
      if (ev == json::parse_event_t::object_start) keys.emplace_back();
      if (ev == json::parse_event_t::object_end) keys.pop_back();
      // insert() reports false in its second part when the key is already in the set of the
      // innermost object.
      if (ev == json::parse_event_t::key && !keys.back().insert(parsed.get<std::string>()).second)
        duplicate = parsed.get<std::string>();
      // Returning false would make the parser drop the value, so the callback accepts each one and
      // merely takes notes.
      return true;
    });
  } catch (const json::parse_error &e) {
    *error = e.what();
    return false;
  }
  // Here the text was well formed and *out is already filled; the result is still false, with the
  // last repeated key in the message.
  if (!duplicate.empty()) *error = "duplicate key " + duplicate;
  return duplicate.empty();
}

/* A member of an object, null when absent (or not an object). */
const json &member(const json &o, const std::string &key)
{
  // Static, so the reference stays valid after the return. As a null value is not an object,
  // lookups can be nested without checks between them: member(member(doc, "a"), "b") is null if
  // either is absent. A reference to a found member lives as long as o does.
  static const json none;
  if (!o.is_object()) return none;
  auto it = o.find(key);
  return it == o.end() ? none : *it;
}

// A value of another type gives an empty string where get would throw, so a wrong type shows up as
// a failed comparison instead of an exception.
std::string str(const json &v) { return v.is_string() ? v.get<std::string>() : std::string(); }

// Turns pairs of hexadecimal digits back into bytes: "ff41" gives 0xff and 'A'. Comparing k + 1
// with the size keeps the empty string from underflowing and ignores an odd last digit; stoi
// throws on a pair that is not a number.
std::string unhex(const std::string &h)
{
  std::string out;
  for (size_t k = 0; k + 1 < h.size(); k += 2) out += (char)std::stoi(h.substr(k, 2), nullptr, 16);
  return out;
}

// Track numbers below 1048576 are the domains themselves. From there on they are span tracks, in
// blocks of 8192 for each domain.
const long span_tid_base = 1L << 20;

// What check_trace() found, per domain, in the same kinds as Tally so that the two can be compared
// map by map. The vectors keep values and names in the order of the trace, which the count alone
// would not show.
struct Seen {
  std::map<int, int> begins, ends, counters, allocs, lifecycle, ints, units, customs, span_begins, span_ends;
  std::map<int, uint64_t> lost;
  std::map<int, std::vector<long long>> int_values;
  std::map<int, std::vector<std::string>> custom_data;   /* the bytes */
  std::map<int, std::vector<std::string>> custom_text;   /* as text */
  std::map<int, std::vector<std::string>> unit_names;
  std::map<int, std::vector<std::string>> lifecycle_names;
  int unfinished = 0;
};

// Undoes that numbering: 2 is domain 2, and 1048576 + 8192 + 5 = 1056773 is a span track of domain
// 1, as (8192 + 5) / 8192 is 1.
int domain_of(long tid) { return tid < span_tid_base ? (int)tid : (int)((tid - span_tid_base) / 8192); }

/* Parses the trace and checks its shape: every B has its E on its track
 * (names matching, none left open), timestamps never go back within a
 * domain; counts what it holds into *seen. */
void check_trace(const std::string &text, Seen *seen)
{
  // A fatal assertion below leaves only this function, with *seen partly filled; callers that go
  // on to index into it test HasFatalFailure() first. Counts are added to *seen, so each trace
  // needs a fresh one.
  json doc;
  std::string error;
  ASSERT_TRUE(parse_json(text, &doc, &error)) << error << "\n" << text.substr(0, 400);
  ASSERT_TRUE(doc.is_object());
  const json &events = member(doc, "traceEvents");
  ASSERT_TRUE(events.is_array());
  // A stack of names for each track, because spans and runtime phases of one domain lie on
  // different tracks and need not nest in each other.
  std::map<long, std::vector<std::string>> open;   /* per track */
  // Kept by domain rather than by track, so the order of time is checked across a domain's runtime
  // and span tracks together.
  std::map<int, double> last_ts;                    /* per domain */
  for (size_t k = 0; k < events.size(); k++) {
    const json &e = events[k];
    SCOPED_TRACE("event " + std::to_string(k));
    ASSERT_TRUE(member(e, "name").is_string());
    ASSERT_TRUE(member(e, "ph").is_string());
    ASSERT_TRUE(member(e, "pid").is_number());
    ASSERT_TRUE(member(e, "tid").is_number());
    const std::string ph = str(member(e, "ph"));
    // Metadata events, which name processes and tracks, need no time and are not counted.
    if (ph == "M") continue;
    ASSERT_TRUE(member(e, "ts").is_number());
    long tid = member(e, "tid").get<long>();
    int d = domain_of(tid);
    double ts = member(e, "ts").get<double>();
    // Asking for the key first matters, since last_ts[d] would insert a 0 for a domain not met
    // before. Equal times are accepted.
    if (last_ts.count(d)) {
      ASSERT_GE(ts, last_ts[d]) << "time went back in domain " << d;
    }
    last_ts[d] = ts;
    const std::string cat = str(member(e, "cat")), name = str(member(e, "name"));
    const json &args = member(e, "args");
    // Tests for the presence of the boolean, not its value.
    if (member(args, "unfinished").is_boolean()) seen->unfinished++;
    if (ph == "B") {
      open[tid].push_back(name);
      (cat == "runtime" ? seen->begins : seen->span_begins)[d]++;
    } else if (ph == "E") {
      ASSERT_FALSE(open[tid].empty()) << "an end without its begin: " << name;
      // An end must name the innermost open begin. B MAJOR, B MINOR, E MINOR, E MAJOR passes; with
      // the two ends swapped, E MAJOR meets MINOR on top and fails.
      ASSERT_EQ(open[tid].back(), name) << "ends out of nesting";
      open[tid].pop_back();
      (cat == "runtime" ? seen->ends : seen->span_ends)[d]++;
    } else if (ph == "C") {
      ASSERT_TRUE(args.is_object());
      // The counter's value is stored under a key that carries the domain, such as "domain 1", and
      // that domain must agree with the one derived from the track number.
      ASSERT_TRUE(member(args, "domain " + std::to_string(d)).is_number());
      (cat == "alloc" ? seen->allocs : seen->counters)[d]++;
    } else if (ph == "i") {
      // In the trace event format an instant event with scope "t" belongs to its thread, which
      // here means its track.
      ASSERT_EQ(str(member(e, "s")), "t");
      if (cat == "lost") {
        ASSERT_TRUE(member(args, "words").is_number());
        // A domain may report losses more than once, so the words are summed, as t_lost() does.
        seen->lost[d] += member(args, "words").get<uint64_t>();
      } else if (cat == "lifecycle") {
        seen->lifecycle[d]++;
        seen->lifecycle_names[d].push_back(name);
      } else if (cat == "user" && args.contains("value")) {
        seen->ints[d]++;
        seen->int_values[d].push_back(member(args, "value").get<long long>());
      } else if (cat == "user" && args.contains("data")) {
        seen->customs[d]++;
        /* Text as it is, or (not UTF-8) with its bytes in hexadecimal. */
        std::string data = str(member(args, "data"));
        // When "hex" is present it is the authority on the bytes, since the text can no longer
        // show those that were replaced.
        std::string bytes = args.contains("hex") ? unhex(str(member(args, "hex"))) : data;
        ASSERT_EQ(member(args, "bytes").get<size_t>(), bytes.size());
        seen->custom_data[d].push_back(bytes);
        seen->custom_text[d].push_back(data);
      } else if (cat == "user") {
        // A user event with neither "value" nor "data" counts as a unit event, so this branch has
        // to come after the other two. A missing args object ends up here as well, because
        // contains() is false for null.
        seen->units[d]++;
        seen->unit_names[d].push_back(name);
      } else {
        ADD_FAILURE() << "unknown instant event " << cat << "/" << name;
      }
    } else {
      ADD_FAILURE() << "unknown phase " << ph;
    }
  }
  // Entries stay in the map after their stack has emptied, so it is the stacks that are checked,
  // not the map.
  for (const auto &track : open) EXPECT_TRUE(track.second.empty()) << "track " << track.first << " left open";
}

class TraceBridge : public VornTest {
 protected:
  void TearDown() override
  {
    // Runs also after a test was left by a fatal assertion, so event recording is stopped before
    // the base fixture takes down its own state.
    vorn_runtime_events_stop(1);
    VornTest::TearDown();
  }
};

// Given as both functions of the custom type, so the bytes in the ring are those of the string
// itself and can be compared directly.
value identity(value, int, value *argv) { return argv[0]; }

TEST_F(TraceBridge, HostRingBecomesBalancedJsonWithEveryEvent)
{
  ASSERT_EQ(vorn_runtime_events_start(wtmp.c_str(), 16, 3), 0);
  Root id(vorn_alloc_closure(identity, 1, VORN_UNIT));
  Root ctype(vorn_runtime_events_user_custom_type(id, id));
  Root e_span(vorn_runtime_events_user_register("t.span", vorn_val_int(EV_USER_ML_TYPE_SPAN)));
  Root e_int(vorn_runtime_events_user_register("t.int", vorn_val_int(EV_USER_ML_TYPE_INT)));
  Root e_unit(vorn_runtime_events_user_register("t.unit", VORN_UNIT));
  Root e_custom(vorn_runtime_events_user_register("t.custom", ctype));
  // The second text holds a quote, a backslash and a control byte, which JSON must escape, and
  // 0xff, which is not valid UTF-8 and calls for the hexadecimal form.
  const std::string texts[] = {"plain text", std::string("q\"uote\\ \x01\xff end", 13)};
  Root c0(vorn_alloc_initialized_string((mlsize_t)texts[0].size(), texts[0].data()));
  Root c1(vorn_alloc_initialized_string((mlsize_t)texts[1].size(), texts[1].data()));

  /* Domain 0: user events and real collections. */
  ASSERT_OK(call_void([&] {
    // Two spans of the same name, one inside the other; with the three of the loop below they make
    // the 5 begins and 5 ends expected later.
    vorn_runtime_events_user_write(e_span, vorn_val_int(EV_USER_SPAN_BEGIN));
    vorn_runtime_events_user_write(e_span, vorn_val_int(EV_USER_SPAN_BEGIN));
    vorn_runtime_events_user_write(e_span, vorn_val_int(EV_USER_SPAN_END));
    vorn_runtime_events_user_write(e_span, vorn_val_int(EV_USER_SPAN_END));
    for (int k = 0; k < 3; k++) {
      vorn_runtime_events_user_write(e_span, vorn_val_int(EV_USER_SPAN_BEGIN));
      vorn_runtime_events_user_write(e_unit, VORN_UNIT);
      vorn_runtime_events_user_write(e_span, vorn_val_int(EV_USER_SPAN_END));
    }
    // Seven values around zero, so a sign lost on the way to the JSON would show.
    for (int v = -3; v <= 3; v++) vorn_runtime_events_user_write(e_int, vorn_val_int(v));
    vorn_runtime_events_user_write(e_custom, c0);
    vorn_runtime_events_user_write(e_custom, c1);
  }));
  vorn_full_major();
  vorn_full_major();
  /* Domain 1: nested phases and counters. */
  for (int k = 0; k < 10; k++) {
    // The inner phase must exit before the outer one. Ten rounds of two phases give the 20 begins
    // and 20 ends expected of domain 1, and 10 of each name in the summary.
    vorn_runtime_events_emit_domain(1, 0, EV_BEGIN, EV_MINOR, nullptr, 0);
    vorn_runtime_events_emit_domain(1, 0, EV_BEGIN, EV_MINOR_LOCAL_ROOTS, nullptr, 0);
    vorn_runtime_events_emit_domain(1, 0, EV_EXIT, EV_MINOR_LOCAL_ROOTS, nullptr, 0);
    vorn_runtime_events_emit_domain(1, 0, EV_EXIT, EV_MINOR, nullptr, 0);
  }
  for (uint64_t v = 0; v < 4; v++) vorn_runtime_events_emit_domain(1, 0, EV_COUNTER, EV_C_MINOR_PROMOTED, &v, 1);
  /* Domain 2: more integer events than its ring keeps. */
  unsigned int_id = (unsigned)vorn_int_val(vorn_field(e_int.get(), 0));
  for (uint64_t v = 0; v < 30000; v++) vorn_runtime_events_emit_domain(2, 1, EV_USER_MSG_TYPE_INT, int_id, &v, 1);
  // With the rings at rest, the tally, the ring head read below and both runs of the program see
  // the same contents.
  vorn_runtime_events_stop(0);

  int pid = (int)GetCurrentProcessId();
  std::wstring file = wtmp + L"/" + std::to_wstring(pid) + L".events";
  Tally t = tally(wtmp, pid);
  uint64_t head2 = 0;
  {
    vorn_runtime_events_cursor *c = open_cursor(wtmp, pid);
    ASSERT_NE(c, nullptr);
    // The headers lie one after another, 80 bytes each, so 2 * 80 leads to domain 2. The value is
    // copied out while the cursor is still open.
    head2 = ((runtime_events_buffer_header *)((char *)c->map + c->metadata.headers_offset + 2 * 80))->ring_head;
    vorn_runtime_events_free_cursor(c);
  }
  ASSERT_GT(head2, 0u) << "domain 2 was meant to lose words";

  Outcome r = vorntrace({L"-o", wtmp + L"/trace.json", file}, wtmp);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  Seen s;
  check_trace(slurp(wtmp + L"/trace.json"), &s);
  // The assertions inside check_trace() do not end this test, and the checks below would index
  // into vectors that may be empty.
  if (HasFatalFailure()) return;

  /* What was emitted. */
  EXPECT_EQ(s.span_begins[0], 5);
  EXPECT_EQ(s.span_ends[0], 5);
  EXPECT_EQ(s.units[0], 3);
  EXPECT_EQ(s.int_values[0], (std::vector<long long>{-3, -2, -1, 0, 1, 2, 3}));
  EXPECT_EQ(s.custom_data[0], (std::vector<std::string>{texts[0], texts[1]}));
  /* The byte that is no UTF-8 shows as U+FFFD in the text (the 13 bytes
   * of texts[1] end in "en"). */
  EXPECT_EQ(s.custom_text[0], (std::vector<std::string>{texts[0], std::string("q\"uote\\ \x01\xef\xbf\xbd en")}));
  EXPECT_EQ(s.begins[1], 20);
  EXPECT_EQ(s.ends[1], 20);
  EXPECT_EQ(s.counters[1], 4);
  EXPECT_EQ(s.lost[2], head2) << "everything before the ring's head was lost";
  /* Domain 2 keeps the newest integer events, consecutive up to the last;
   * the words before them (whole messages, at most one end-of-ring filler
   * of under 3 words) are the lost ones. */
  const std::vector<long long> &kept = s.int_values[2];
  // Must be fatal: the next lines read the first and last element.
  ASSERT_FALSE(kept.empty());
  for (size_t k = 0; k < kept.size(); k++) ASSERT_EQ(kept[k], kept[0] + (long long)k);
  EXPECT_EQ(kept.back(), 29999);
  // Each integer message takes three words and the first kept value equals the number of messages
  // before it. If the first kept were 10000, the head would have to be 30000, 30001 or 30002, the
  // extra words being the filler.
  EXPECT_LE((uint64_t)kept[0] * 3, head2);
  EXPECT_GE((uint64_t)kept[0] * 3 + 2, head2);
  EXPECT_EQ(s.lifecycle_names[0].front(), "RING_START");
  EXPECT_EQ(s.lifecycle_names[0].back(), "RING_STOP");
  EXPECT_EQ(s.unfinished, 0);
  /* Everything the cursor interface sees, per domain and kind. */
  for (int d = 0; d < 3; d++) {
    SCOPED_TRACE("domain " + std::to_string(d));
    EXPECT_EQ(s.begins[d], t.begins[d]);
    EXPECT_EQ(s.ends[d], t.ends[d]);
    EXPECT_EQ(s.counters[d], t.counters[d]);
    EXPECT_EQ(s.allocs[d], t.allocs[d]);
    EXPECT_EQ(s.lifecycle[d], t.lifecycle[d]);
    EXPECT_EQ(s.ints[d], t.ints[d]);
    EXPECT_EQ(s.units[d], t.units[d]);
    EXPECT_EQ(s.customs[d], t.customs[d]);
    EXPECT_EQ(s.span_begins[d], t.span_begins[d]);
    EXPECT_EQ(s.span_ends[d], t.span_ends[d]);
    EXPECT_EQ(s.lost[d], t.lost[d]);
  }
  EXPECT_GE(t.phase_ends[EV_MAJOR], 2) << "the two full collections";

  /* The summary counts the same phases. */
  Outcome sum = vorntrace({L"--summary", file}, wtmp);
  ASSERT_EQ(sum.code, 0) << sum.err;
  std::map<std::string, std::pair<unsigned long long, double>> rows;
  std::istringstream lines(sum.out);
  std::string line;
  while (std::getline(lines, line)) {
    char name[64];
    unsigned long long count;
    double total, longest;
    // Lines without a name and three numbers, such as headings and totals, do not give 4
    // conversions and are skipped. The width 63 leaves room for the terminating zero in name.
    if (sscanf(line.c_str(), "%63s %llu %lf %lf", name, &count, &total, &longest) == 4) {
      EXPECT_GE(total, longest) << line;
      rows[name] = {count, longest};
    }
  }
  // A phase missing from the summary is created here with count 0 and so fails the comparison.
  EXPECT_EQ(rows["MINOR"].first, 10u);
  EXPECT_EQ(rows["MINOR_LOCAL_ROOTS"].first, 10u);
  EXPECT_EQ(rows["MAJOR"].first, (unsigned long long)t.phase_ends[EV_MAJOR]);
  // The comma is part of the search so that a longer number beginning with the same digits does
  // not match.
  EXPECT_NE(sum.out.find("lost words " + std::to_string(head2) + ","), std::string::npos) << sum.out;
}

/* Begins and ends that do not pair up (their partners were overwritten,
 * or reading stopped inside them) still give a well-nested trace: an end
 * without its begin is left out, an end of an outer phase closes the
 * inner ones, and whatever is open at the end closes there. */
TEST_F(TraceBridge, UnpairedPhasesAndSpansAreRepaired)
{
  RingFile f(1, 64, 4);
  f.set_name(1, "u.span");
  uint64_t ts = 5000;
  // Advances the shared time by 10 for each message. The eight messages of this test therefore lie
  // at 5010, 5020 and so on up to 5080.
  auto rt = [&](unsigned type, unsigned id) { f.append(0, msg(false, type, id, 2, {}, ts += 10)); };
  rt(EV_EXIT, EV_MAJOR);                 /* its begin is gone */
  rt(EV_BEGIN, EV_MAJOR);
  rt(EV_BEGIN, EV_MAJOR_MARK_ROOTS);
  rt(EV_EXIT, EV_MAJOR);                 /* closes MARK_ROOTS first */
  rt(EV_BEGIN, EV_MINOR);                /* never ends */
  f.append(0, msg(true, EV_USER_MSG_TYPE_SPAN_END, 1, 2, {}, ts += 10));    /* no begin */
  f.append(0, msg(true, EV_USER_MSG_TYPE_SPAN_BEGIN, 1, 2, {}, ts += 10));  /* never ends */
  f.append(0, msg(false, EV_COUNTER, EV_C_MAJOR_HEAP_WORDS, 3, {77}, ts += 10));
  std::wstring file = f.write(wtmp, 4242);

  Outcome r = vorntrace({file}, wtmp);
  ASSERT_EQ(r.code, 0) << r.err;
  // The two are the first EV_EXIT of MAJOR and the end of the span, both of which come before any
  // matching begin.
  EXPECT_NE(r.err.find("2 ends whose begin was lost were left out"), std::string::npos) << r.err;
  Seen s;
  check_trace(r.out, &s);
  if (HasFatalFailure()) return;
  // MAJOR, MAJOR_MARK_ROOTS and MINOR began. Of their three ends one was in the ring, MAJOR's; the
  // others were supplied, one when MAJOR closed and one at the end of the trace.
  EXPECT_EQ(s.begins[0], 3);
  EXPECT_EQ(s.ends[0], 3);
  EXPECT_EQ(s.span_begins[0], 1);
  EXPECT_EQ(s.span_ends[0], 1);
  EXPECT_EQ(s.unfinished, 3) << "MAJOR_MARK_ROOTS, MINOR and the span";
  EXPECT_EQ(s.counters[0], 1);
  json doc;
  std::string error;
  ASSERT_TRUE(parse_json(r.out, &doc, &error));
  EXPECT_EQ(member(member(doc, "otherData"), "unmatched_ends"), 2);
  /* The open ones close at the last event's time (ts 5080 ns = 5.08 us,
   * written with its three decimals). */
  const json &last = member(doc, "traceEvents").back();
  EXPECT_EQ(str(member(last, "ph")), "E");
  EXPECT_EQ(member(last, "ts").get<double>(), 5.08);
  // Checked on the raw text, because the parsed number is the same for 5.08 and 5.080.
  EXPECT_NE(r.out.rfind("\"ph\":\"E\",\"ts\":5.080,"), std::string::npos);

  /* The same file named by directory and process identifier. */
  Outcome by_pid = vorntrace({L"--pid", L"4242", L"--dir", wtmp}, wtmp);
  ASSERT_EQ(by_pid.code, 0) << by_pid.err;
  json doc2;
  ASSERT_TRUE(parse_json(by_pid.out, &doc2, &error)) << error;
  EXPECT_EQ(member(doc2, "traceEvents").size(), member(doc, "traceEvents").size());
}

/* Files vorntrace cannot read: a clear message (the system's text where
 * the system refused), exit status 1, nothing on the standard output,
 * never a crash. */
TEST_F(TraceBridge, MalformedAndTruncatedFilesAreClearErrors)
{
  struct Row {
    const char *name;
    std::function<std::vector<unsigned char>()> bytes;   /* empty function: no file */
    const wchar_t *file;
    int code;
    std::string message;
  };
  // Returns a new file for each call, so each row damages its own copy and the faults do not add
  // up. The five begins without ends and the one integer are what the intact file is checked for
  // at the end of this test.
  auto good = [] {
    RingFile f(2, 64, 4);
    f.set_name(1, "m.int");
    for (int k = 0; k < 5; k++) f.append(0, msg(false, EV_BEGIN, EV_MINOR, 2));
    f.append(1, msg(true, EV_USER_MSG_TYPE_INT, 1, 3, {9}));
    return f;
  };
  const Row rows[] = {
      {"empty file", [] { return std::vector<unsigned char>(); }, L"101.events", 1, "is truncated: 0 bytes"},
      {"shorter than the header", [] { return std::vector<unsigned char>(40, 0); }, L"102.events", 1,
       "is truncated: 40 bytes"},
      {"too many domains",
       [&] {
         RingFile f = good();
         f.md.max_domains = 5000;
         // Changes to md reach the bytes through this call; without it the row would test an
         // intact file.
         f.sync_metadata();
         return f.bytes;
       },
       L"103.events", 1, "more than 4096 domains"},
      {"cut inside the rings",
       [&] {
         RingFile f = good();
         // The first ring takes 64 * 8 = 512 bytes, so the file ends 100 bytes into the second
         // ring, after a complete header and a complete first ring.
         f.bytes.resize((size_t)f.md.data_offset + 64 * 8 + 100);
         return f.bytes;
       },
       L"104.events", 1, "is corrupt or truncated"},
      {"cut inside the name table",
       [&] {
         RingFile f = good();
         f.bytes.resize((size_t)f.md.custom_events_offset + 100);
         return f.bytes;
       },
       L"105.events", 1, "is corrupt or truncated"},
      {"zero-length message",
       [&] {
         RingFile f = good();
         // A header word of 0 gives a message of length 0, over which a reader that adds the
         // length to its position would not advance.
         f.append(0, {0});
         return f.bytes;
       },
       L"106.events", 1, "is corrupt or truncated"},
      {"message running past the ring's end",
       [&] {
         RingFile f = good();
         // The header at word 60 claims 8 words, which would end at 68 in a ring of 64.
         f.set_positions(0, 60, 64);
         f.ring(0)[60] = EV_HEADER(8, 0, EV_BEGIN, 1);
         return f.bytes;
       },
       L"107.events", 1, "is corrupt or truncated"},
      {"tail further from head than the ring holds",
       [&] {
         /* Valid messages all round: only the distance is wrong (a
          * reader trusting it would read for ever). */
         RingFile f(1, 64, 4);
         // 16 rounds of two messages with two words each fill exactly the 64 words of the ring.
         for (int k = 0; k < 16; k++) {
           f.append(0, msg(false, EV_BEGIN, EV_MINOR, 2));
           f.append(0, msg(false, EV_EXIT, EV_MINOR, 2));
         }
         f.set_positions(0, 0, (uint64_t)1 << 40);
         return f.bytes;
       },
       L"112.events", 1, "is corrupt or truncated"},
      {"ring size not eight times its words",
       [&] {
         RingFile f = good();
         f.md.ring_size_bytes = 100;
         f.sync_metadata();
         return f.bytes;
       },
       L"108.events", 1, "is corrupt or truncated"},
      {"noise",
       [] {
         std::vector<unsigned char> b(8192);
         // A fixed start value makes the noise the same on each run, so a failure can be repeated.
         // The unsigned arithmetic wraps by definition.
         uint32_t x = 12345;
         for (unsigned char &c : b) c = (unsigned char)((x = x * 1103515245u + 12345u) >> 24);
         return b;
       },
       L"109.events", 1, "vorntrace: "},
      {"missing file", nullptr, L"110.events", 1, "110.events: " + win32_message(ERROR_FILE_NOT_FOUND)},
      {"renamed and truncated", [] { return std::vector<unsigned char>(40, 0); }, L"trace.bin", 1,
       "trace.bin is truncated: 40 bytes"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    std::wstring path = wtmp + L"/" + row.file;
    // An empty std::function tests false, and then no file is made, which is the point of the
    // missing-file row.
    if (row.bytes) {
      std::vector<unsigned char> b = row.bytes();
      write_bytes(path, b.data(), b.size());
    }
    Outcome r = vorntrace({path}, wtmp);
    EXPECT_EQ(r.code, row.code) << r.err;
    EXPECT_EQ(r.out, "") << "no partial output";
    EXPECT_NE(r.err.find(row.message), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "one line: " << r.err;
  }
  /* The intact file reads, so the rows above fail for their own fault. */
  RingFile f = good();
  Outcome r = vorntrace({f.write(wtmp, 111)}, wtmp);
  ASSERT_EQ(r.code, 0) << r.err;
  Seen s;
  check_trace(r.out, &s);
  EXPECT_EQ(s.unfinished, 5);
  EXPECT_EQ(s.ints[1], 1);
}

/* A producer in another process, traced while it runs: vorntrace
 * follows it until it ends (and reads everything it wrote after
 * vorntrace started), or stops after --seconds while it still runs. */
VORN_CHILD_MODE(trace_producer)
{
  // The arguments are the directory, the number of events and the name of the file to wait for.
  // The failure statuses 2, 3 and 4 differ, so the parent's check for 0 also shows which step went
  // wrong.
  if (argc < 3) return 2;
  host_start(1);
  std::wstring dir = widen(argv[0]);
  uint64_t count = strtoull(argv[1], nullptr, 10);
  value ev = vorn_runtime_events_user_register("live.step", vorn_val_int(EV_USER_ML_TYPE_INT));
  unsigned id = (unsigned)vorn_int_val(vorn_field(ev, 0));
  if (vorn_runtime_events_start(dir.c_str(), 16, 1) != 0) return 3;
  // Created after the ring has been started, so whoever sees this file can rely on the ring file
  // being there.
  HANDLE ready = CreateFileW((dir + L"/ready").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  CloseHandle(ready);
  std::wstring go = dir + L"/" + widen(argv[2]);
  // Waits for the parent's signal, a file that need only exist. The limit keeps the producer from
  // staying behind for good if the parent fails before giving it.
  for (int waited = 0; GetFileAttributesW(go.c_str()) == INVALID_FILE_ATTRIBUTES; waited++) {
    if (waited > 60000) return 4;
    Sleep(1);
  }
  for (uint64_t k = 0; k < count; k++) {
    vorn_runtime_events_emit(1, EV_USER_MSG_TYPE_INT, id, &k, 1);
    // A pause after k = 99, 199 and so on gives the follower time to read before the ring comes
    // round again; 2000 events make 20 pauses.
    if (k % 100 == 99) Sleep(5);
  }
  vorn_runtime_events_stop(0);
  return 0;
}

// Gives up as soon as the child has ended, since a child that failed early will not create the
// file any more, instead of using up the whole limit.
bool wait_for_file(const std::wstring &path, Child &child)
{
  for (int waited = 0; GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES; waited++) {
    if (waited > 60000 || WaitForSingleObject(child.handle(), 0) == WAIT_OBJECT_0) return false;
    Sleep(1);
  }
  return true;
}

// The file stays empty; the producer looks at its existence alone.
void touch(const std::wstring &path)
{
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  CloseHandle(h);
}

TEST_F(TraceBridge, FollowsARunningProducerUntilItEnds)
{
  const int count = 2000;
  Child child;
  ASSERT_TRUE(child.start("trace_producer", {tmp, std::to_string(count), "go"}));
  // From here on the producer is known to be alive and idle, because it writes its events only
  // once the file "go" exists.
  ASSERT_TRUE(wait_for_file(wtmp + L"/ready", child)) << "the producer did not start";
  std::wstring file = wtmp + L"/" + std::to_wstring(child.pid()) + L".events";

  /* A snapshot does not wait. */
  Outcome snap = vorntrace({L"--no-follow", file}, wtmp);
  ASSERT_EQ(snap.code, 0) << snap.err;
  Seen before;
  check_trace(snap.out, &before);
  EXPECT_EQ(before.ints[0], 0) << "nothing emitted yet";

  Trace t;
  // Started separately from its wait(), since the test must act while the program is running. It
  // has to be following before "go" appears.
  ASSERT_TRUE(t.start({file}, wtmp));
  /* Give it time to open the file and start following, then let the
   * producer write. */
  Sleep(500);
  EXPECT_FALSE(t.ended()) << "vorntrace must wait for the running producer";
  touch(wtmp + L"/go");
  // The producer ends first, and its end is what lets the follower finish within the minute
  // allowed below.
  EXPECT_EQ(child.wait(), 0);
  Outcome r = t.wait(60000);
  ASSERT_EQ(r.code, 0) << r.err;
  Seen s;
  check_trace(r.out, &s);
  // Equality also means that none were lost: the pauses in the producer let the follower keep up.
  EXPECT_EQ(s.ints[0], count) << "every event written while it followed";
  ASSERT_FALSE(s.lifecycle_names[0].empty());
  EXPECT_EQ(s.lifecycle_names[0].back(), "RING_STOP");
}

TEST_F(TraceBridge, SecondsBoundsTheFollowing)
{
  Child child;
  // Waits for a file called "end", which is not created until the program has returned. The
  // producer thus stays alive throughout, and the time limit is the one thing that can end the
  // following.
  ASSERT_TRUE(child.start("trace_producer", {tmp, "10", "end"}));
  ASSERT_TRUE(wait_for_file(wtmp + L"/ready", child)) << "the producer did not start";
  std::wstring file = wtmp + L"/" + std::to_wstring(child.pid()) + L".events";
  DWORD t0 = GetTickCount();
  Outcome r = vorntrace({L"--seconds", L"1", file}, wtmp);
  // The unsigned difference stays right even if the tick counter wraps round between the two
  // readings.
  DWORD took = GetTickCount() - t0;
  EXPECT_EQ(WaitForSingleObject(child.handle(), 0), (DWORD)WAIT_TIMEOUT) << "the producer still runs";
  // Releases the producer before the first fatal check on the result, so a failure there does not
  // leave it waiting.
  touch(wtmp + L"/end");
  EXPECT_EQ(child.wait(), 0);
  ASSERT_EQ(r.code, 0) << r.err;
  // Slightly under the second asked for, as the tick counter moves in coarse steps.
  EXPECT_GE(took, 900u) << "it followed for about a second";
  EXPECT_LT(took, 60000u);
  Seen s;
  check_trace(r.out, &s);
  ASSERT_FALSE(s.lifecycle_names[0].empty());
  EXPECT_EQ(s.lifecycle_names[0].front(), "RING_START");

  Outcome bad = vorntrace({L"--seconds", L"x", file}, wtmp);
  EXPECT_EQ(bad.code, 2);
  EXPECT_NE(bad.err.find("--seconds wants a whole number"), std::string::npos) << bad.err;
}

/* Names and paths beyond ASCII arrive as the same text: event names and
 * the ring file's path (a directory with non-ASCII letters) as UTF-8, an
 * invalid byte sequence in a name as U+FFFD. */
TEST_F(TraceBridge, NonAsciiNamesAndPathsStayText)
{
  // The literal is split because "e" is a hexadecimal digit and would otherwise be taken into the
  // escape before it.
  const std::string size_name = "gr\xc3\xb6\xc3\x9f" "e";                 /* größe */
  const std::string step_name = "\xe6\xad\xa9 step";                       /* 歩 step */
  // The 9 counts three letters, 0xff, four letters and 0xc3. The first bad byte is invalid
  // anywhere in UTF-8; the last one starts a sequence that the end of the name cuts off.
  const std::string bad_name = std::string("bad\xff" "name\xc3", 9);       /* two invalid sequences */
  const std::string dir8 = tmp + "/r\xc3\xa9sum\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac";  /* résumé 日本 */
  std::wstring dir = widen(dir8);
  ASSERT_TRUE(CreateDirectoryW(dir.c_str(), nullptr));
  RingFile f(1, 64, 4);
  f.set_name(1, size_name);
  f.set_name(2, step_name);
  f.set_name(3, bad_name);
  f.append(0, msg(true, EV_USER_MSG_TYPE_SPAN_BEGIN, 1, 2, {}, 100));
  f.append(0, msg(true, EV_USER_MSG_TYPE_UNIT, 2, 2, {}, 200));
  f.append(0, msg(true, EV_USER_MSG_TYPE_UNIT, 3, 2, {}, 300));
  f.append(0, msg(true, EV_USER_MSG_TYPE_SPAN_END, 1, 2, {}, 400));
  std::wstring file = f.write(dir, 4343);

  // The output goes into the same directory, so the path given to -o is put through the non-ASCII
  // case too.
  Outcome r = vorntrace({L"-o", dir + L"/trace.json", file}, wtmp);
  ASSERT_EQ(r.code, 0) << r.err;
  std::string text = slurp(dir + L"/trace.json");
  Seen s;
  check_trace(text, &s);
  if (HasFatalFailure()) return;
  EXPECT_EQ(s.span_begins[0], 1);
  EXPECT_EQ(s.span_ends[0], 1);
  EXPECT_EQ(s.unit_names[0], (std::vector<std::string>{step_name, "bad\xef\xbf\xbdname\xef\xbf\xbd"}));
  json doc;
  std::string error;
  ASSERT_TRUE(parse_json(text, &doc, &error)) << error;
  std::string path8 = dir8 + "/4343.events";
  EXPECT_EQ(str(member(member(doc, "otherData"), "ring_file")), path8);
  // Gathers the names given by metadata events and those of the begins in one set, as the checks
  // below ask only whether a name occurs.
  std::set<std::string> names;
  for (const json &e : member(doc, "traceEvents")) {
    if (str(member(e, "ph")) == "M") names.insert(str(member(member(e, "args"), "name")));
    else if (str(member(e, "ph")) == "B") names.insert(str(member(e, "name")));
  }
  EXPECT_TRUE(names.count("vorn " + path8)) << "the process is named by the path";
  EXPECT_TRUE(names.count("domain 0: " + size_name)) << "the span's track";
  EXPECT_TRUE(names.count(size_name)) << "the span";
  /* Written as UTF-8 itself, not as escaped bytes. */
  EXPECT_NE(text.find(size_name), std::string::npos);
  EXPECT_EQ(text.find("\\u00"), std::string::npos);
}

/* -o naming the ring file itself, however it is spelt, is refused before
 * anything is written: the ring stays as it was. */
TEST_F(TraceBridge, OutputOntoTheRingIsRefused)
{
  RingFile f(1, 64, 4);
  f.append(0, msg(false, EV_BEGIN, EV_MINOR, 2));
  std::wstring file = f.write(wtmp, 4444);
  // The contents are compared after each run, because a refusal that came after the output had
  // been opened would already have emptied the ring.
  std::string before = slurp(file);
  std::wstring backslashed = file;
  for (wchar_t &c : backslashed)
    if (c == L'/') c = L'\\';
  // The directory must exist for the row that goes into it and back out through "..".
  std::wstring sub = wtmp + L"/sub";
  ASSERT_TRUE(CreateDirectoryW(sub.c_str(), nullptr));
  struct Row {
    const char *name;
    std::vector<std::wstring> args;
  };
  std::vector<Row> rows = {
      {"the same path", {L"-o", file, file}},
      {"back slashes", {L"-o", backslashed, file}},
      {"other letter case", {L"-o", wtmp + L"/4444.EVENTS", file}},
      {"through . and ..", {L"-o", sub + L"/.././4444.events", file}},
      {"relative to the working directory", {L"-o", L"4444.events", file}},
      {"ring named by --pid", {L"--pid", L"4444", L"--dir", wtmp, L"-o", file}},
      {"with --summary", {L"--summary", L"-o", file, file}},
  };
  // A hard link is a second name for the same file with nothing in its path to show it, so
  // comparing paths as text, even normalised ones, would not find it.
  std::wstring link = wtmp + L"/linked.json";
  if (CreateHardLinkW(link.c_str(), file.c_str(), nullptr))
    rows.push_back({"a hard link to it", {L"-o", link, file}});
  else
    ADD_FAILURE() << "no hard link could be made here (error " << GetLastError() << ")";

  wchar_t cwd[MAX_PATH + 1];
  ASSERT_NE(GetCurrentDirectoryW(MAX_PATH, cwd), 0u);
  // CreateProcessW is given no directory of its own, so the child inherits this one and resolves
  // the relative name 4444.events against it.
  ASSERT_TRUE(SetCurrentDirectoryW(wtmp.c_str()));   /* the child starts here */
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    Outcome r = vorntrace(row.args, wtmp);
    // Counted as a bad argument, status 2, and not as an unreadable file, status 1.
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_NE(r.err.find("names the ring file being read"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(slurp(file), before) << "the ring was overwritten";
  }
  /* Another file of the same directory is fine. */
  Outcome ok = vorntrace({L"-o", L"4444.json", L"4444.events"}, wtmp);
  // Put back before the next fatal check, which could otherwise leave later tests in this
  // directory.
  SetCurrentDirectoryW(cwd);
  ASSERT_EQ(ok.code, 0) << ok.err;
  Seen s;
  check_trace(slurp(wtmp + L"/4444.json"), &s);
  EXPECT_EQ(s.begins[0], 1);
  EXPECT_EQ(slurp(file), before);
}

/* A ring file under another name reads as it did under <pid>.events
 * (with process identifier 0), and the temporary name it is read through
 * is gone afterwards. */
TEST_F(TraceBridge, RenamedRingIsRead)
{
  RingFile f(2, 64, 4);
  f.set_name(1, "r.int");
  // Three begins without an end, which come back as the three unfinished events expected of each
  // renamed copy.
  for (int k = 0; k < 3; k++) f.append(0, msg(false, EV_BEGIN, EV_MINOR, 2, {}, 100 + k));
  f.append(1, msg(true, EV_USER_MSG_TYPE_INT, 1, 3, {42}, 200));
  std::wstring original = f.write(wtmp, 4545);
  Outcome named = vorntrace({original}, wtmp);
  ASSERT_EQ(named.code, 0) << named.err;

  // Counts the entries in the system's temporary directory that match the program's prefix.
  auto leftovers = [] {
    wchar_t t[MAX_PATH + 1];
    DWORD n = GetTempPathW(MAX_PATH, t);
    std::wstring pattern = std::wstring(t, n) + L"vorntrace-*";
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW(pattern.c_str(), &fd);
    int count = 0;
    if (h != INVALID_HANDLE_VALUE) {
      // FindFirstFileW has already delivered the first match, so it is counted before the next one
      // is asked for.
      do count++;
      while (FindNextFileW(h, &fd));
      FindClose(h);
    }
    return count;
  };
  // Other runs may have left such names behind, so the test compares with this count rather than
  // with 0.
  int left_before = leftovers();
  // A name with a space and a foreign ending, one where the usual name is followed by more, and
  // one with the usual ending but no number in front.
  const wchar_t *names[] = {L"run one.ring", L"4545.events.bak", L"trace.events"};
  for (const wchar_t *name : names) {
    SCOPED_TRACE(narrow(name));
    std::wstring renamed = wtmp + L"/" + name;
    ASSERT_TRUE(CopyFileW(original.c_str(), renamed.c_str(), FALSE));
    Outcome r = vorntrace({renamed}, wtmp);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    Seen s;
    check_trace(r.out, &s);
    EXPECT_EQ(s.unfinished, 3);
    EXPECT_EQ(s.int_values[1], (std::vector<long long>{42}));
    json doc, doc_named;
    std::string error;
    ASSERT_TRUE(parse_json(r.out, &doc, &error)) << error;
    ASSERT_TRUE(parse_json(named.out, &doc_named, &error)) << error;
    // The traces differ in process identifier and path, so the number of events is compared
    // instead of the text.
    EXPECT_EQ(member(doc, "traceEvents").size(), member(doc_named, "traceEvents").size());
    EXPECT_EQ(member(member(doc, "traceEvents")[0], "pid"), 0);
    EXPECT_EQ(str(member(member(doc, "otherData"), "ring_file")), narrow(renamed));
    EXPECT_EQ(leftovers(), left_before) << "the temporary name was removed";
  }
}

/* The format version is not checked by the reader: a file of another
 * version reads, with a warning on standard error. */
TEST_F(TraceBridge, UnknownVersionIsReadWithAWarning)
{
  RingFile f(1, 64, 4);
  f.md.version = 99;
  // Copies the changed version into the bytes that write() stores.
  f.sync_metadata();
  f.append(0, msg(false, EV_BEGIN, EV_MINOR, 2, {}, 100));
  f.append(0, msg(false, EV_EXIT, EV_MINOR, 2, {}, 200));
  Outcome r = vorntrace({f.write(wtmp, 4646)}, wtmp);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("4646.events has format version 99, not one this tool knows (" +
                       std::to_string(RUNTIME_EVENTS_VERSION) + ")"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  Seen s;
  check_trace(r.out, &s);
  EXPECT_EQ(s.begins[0], 1);
  EXPECT_EQ(s.ends[0], 1);

  /* The known version gives no warning. */
  f.md.version = RUNTIME_EVENTS_VERSION;
  f.sync_metadata();
  Outcome known = vorntrace({f.write(wtmp, 4647)}, wtmp);
  ASSERT_EQ(known.code, 0) << known.err;
  EXPECT_EQ(known.err, "");
}

/* Bad arguments say what was wrong, on one line, with status 2; --help
 * prints the usage. */
TEST_F(TraceBridge, BadArgumentsAreNamed)
{
  struct Row {
    std::vector<std::wstring> args;
    const char *message;
  };
  const Row rows[] = {
      {{}, "no ring file named"},
      {{L"--dir", L".", L"264.events"}, "--dir goes with --pid"},
      {{L"--pid", L"5", L"264.events"}, "a ring file or --pid, not both"},
      {{L"1.events", L"2.events"}, "one ring file at a time, not '1.events' and '2.events'"},
      {{L"--bogus", L"1.events"}, "unknown option '--bogus'"},
      {{L"1.events", L"-o"}, "no value after '-o'"},
      {{L"--pid", L"x"}, "--pid wants a process identifier, not 'x'"},
      {{L"--seconds", L"0", L"1.events"}, "--seconds wants a whole number of seconds above 0, not '0'"},
  };
  // The messages are looked up with the program's name in front, and the single newline shows that
  // the reason and the hint about --help share one line.
  for (const Row &row : rows) {
    SCOPED_TRACE(row.message);
    Outcome r = vorntrace(row.args, wtmp);
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find(std::string("vorntrace: ") + row.message), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("--help shows the usage"), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.out, "");
  }
  Outcome help = vorntrace({L"--help"}, wtmp);
  EXPECT_EQ(help.code, 0);
  // Searching backwards from position 0 can match only at the start, so this tests that the output
  // begins with the usage line.
  EXPECT_EQ(help.out.rfind("usage: vorntrace.exe", 0), 0u) << help.out;
  EXPECT_EQ(help.err, "");
}

}  // namespace

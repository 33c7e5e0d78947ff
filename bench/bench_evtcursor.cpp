/* evtcursor polling speed.
 *
 * (a) A ring of a million short messages (runtime counters, 3 words each)
 *     polled with an empty foreign callback, against a raw loop that walks
 *     the same messages and sums their words.
 * (b) The host-side poll calling a host closure per message, against the
 *     foreign-callback poll of the same ring; for counters and for user
 *     integer events (which also go through the user-event cache).
 * (c) vorntrace.exe turning a million user integer events into Trace
 *     Event JSON (a file), as events per second: for an ASCII event name
 *     and for one with non-ASCII letters.
 */
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench.h"
#include "runtime_events_consumer.h"
#include "vorn.h"
#include "vorn_events.h"

namespace {

// One pass of 3 * 1000000 = 3000000 words fits in the 1 << 22 = 4194304 words of the ring, so no
// message wraps and the raw loops can index the ring without a mask.
const uint64_t kMessages = 1000000;
const uint64_t kRingWords = 1ull << 22;

/* Write a one-domain ring file holding kMessages messages of 3 words. */
bool write_ring(const std::wstring &path, bool user, const char *name = "bench.int")
{
  runtime_events_metadata_header md{};
  md.version = RUNTIME_EVENTS_VERSION;
  md.max_domains = 1;
  md.ring_header_size_bytes = 80;
  md.ring_size_bytes = kRingWords * 8;
  md.ring_size_elements = kRingWords;
  md.headers_offset = 64;
  md.data_offset = 4096;
  md.custom_events_offset = md.data_offset + md.ring_size_bytes;
  std::vector<unsigned char> bytes(md.custom_events_offset + 128 * 4, 0);
  memcpy(bytes.data(), &md, sizeof md);
  runtime_events_buffer_header *h = (runtime_events_buffer_header *)(bytes.data() + 64);
  uint64_t *ring = (uint64_t *)(bytes.data() + md.data_offset);
  for (uint64_t k = 0; k < kMessages; k++) {
    ring[3 * k] = user ? EV_HEADER(3, 1, EV_USER_MSG_TYPE_INT, 1)
                       : EV_HEADER(3, 0, EV_COUNTER, EV_C_MAJOR_HEAP_WORDS);
    ring[3 * k + 1] = 1000 + k;
    ring[3 * k + 2] = k;
  }
  h->ring_head = 0;
  h->ring_tail = 3 * kMessages;
  strcpy((char *)bytes.data() + md.custom_events_offset + 128, name);
  HANDLE f = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (f == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  BOOL ok = WriteFile(f, bytes.data(), (DWORD)bytes.size(), &written, nullptr);
  CloseHandle(f);
  return ok && written == bytes.size();
}

int empty_counter(int, void *, uint64_t, ev_runtime_counter, uint64_t) { return 1; }
int empty_int(int, void *, int64_t, uintnat, const char *, uint64_t) { return 1; }

value unit_closure(value, int, value *) { return VORN_UNIT; }

/* Seconds vorntrace.exe (beside this program) takes to write ring as
 * JSON into out, best of three runs; 0 when it does not start or fails. */
double vorntrace_seconds(const std::wstring &ring, const std::wstring &out)
{
  wchar_t self[MAX_PATH + 1];
  DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring exe(self, n);
  exe = exe.substr(0, exe.find_last_of(L"\\/") + 1) + L"vorntrace.exe";
  std::wstring cmd = L"\"" + exe + L"\" -o \"" + out + L"\" \"" + ring + L"\"";
  double best = 0;
  for (int r = 0; r < 3; r++) {
    std::vector<wchar_t> line(cmd.begin(), cmd.end());
    line.push_back(0);
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    double t0 = bench::now_s();
    if (!CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return 0;
    WaitForSingleObject(pi.hProcess, INFINITE);
    double t = bench::now_s() - t0;
    DWORD code = 1;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    if (code != 0) return 0;
    if (r == 0 || t < best) best = t;
  }
  DeleteFileW(out.c_str());
  return best;
}

/* For reference (not a case): the raw loop against itself with one full
 * fence after each message's words, the part of the read protocol that no
 * poll can avoid.  Kept out of main so that the baseline of case (a) is
 * compiled as before. */
__attribute__((noinline)) uint64_t raw_sum(const uint64_t *ring, uint64_t tail, bool fenced)
{
  uint64_t s = 0;
  for (uint64_t p = 0; p < tail;) {
    // The walk advances by the stored length, so a header with length 0 would never let it finish;
    // write_ring stores 3 in each one.
    unsigned len = EV_HEADER_LEN(ring[p]);
    for (unsigned k = 0; k < len; k++) s += ring[p + k];
    if (fenced) __atomic_thread_fence(__ATOMIC_SEQ_CST);
    p += len;
  }
  return s;
}

__attribute__((noinline)) void fence_reference(const uint64_t *ring, uint64_t tail)
{
  double best[2] = {1e300, 1e300};
  uint64_t sum = 0;
  for (int r = 0; r < 21; r++) {
    for (int fenced = 0; fenced < 2; fenced++) {
      auto t0 = std::chrono::steady_clock::now();
      sum += raw_sum(ring, tail, fenced != 0);
      double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      if (t < best[fenced]) best[fenced] = t;
    }
  }
  bench::keep(sum);
  bench::line("(a) reference: raw sum, without / with fences", bench::time("without", best[0]),
              bench::time("with", best[1]), best[0] / best[1], "a full fence per message; not counted");
}

}  // namespace

int main()
{
  vorn_host_init(0);
  wchar_t tmp[MAX_PATH + 1];
  DWORD n = GetTempPathW(MAX_PATH, tmp);
  if (n == 0) return 1;
  if (tmp[n - 1] == L'\\' || tmp[n - 1] == L'/') tmp[n - 1] = 0;
  std::wstring dir(tmp);
  const int pid_counters = 880001, pid_user = 880002;
  std::wstring path_c = dir + L"/" + std::to_wstring(pid_counters) + L".events";
  std::wstring path_u = dir + L"/" + std::to_wstring(pid_user) + L".events";
  if (!write_ring(path_c, false) || !write_ring(path_u, true)) {
    std::fprintf(stderr, "cannot write the ring files in %ls\n", dir.c_str());
    return 1;
  }

  vorn_runtime_events_cursor *c = nullptr, *cu = nullptr;
  if (vorn_runtime_events_create_cursor(dir.c_str(), pid_counters, &c) != E_SUCCESS ||
      vorn_runtime_events_create_cursor(dir.c_str(), pid_user, &cu) != E_SUCCESS) {
    std::fprintf(stderr, "cannot open the ring files\n");
    return 1;
  }
  vorn_runtime_events_set_runtime_counter(c, empty_counter);
  vorn_runtime_events_set_user_int(cu, empty_int);
  const uint64_t *ring = (const uint64_t *)((const char *)c->map + c->metadata.data_offset);
  const runtime_events_buffer_header *hdr =
      (const runtime_events_buffer_header *)((const char *)c->map + c->metadata.headers_offset);

  uintnat consumed = 0;
  uint64_t sum = 0;
  auto rewind = [&] {
    c->current_positions[0] = 0;
    cu->current_positions[0] = 0;
  };
  bench::ratio_with_setup(
      "(a) 1M counters: raw sum / foreign poll", rewind,
      [&] {
        uint64_t s = 0, tail = hdr->ring_tail;
        for (uint64_t p = 0; p < tail;) {
          uint64_t h = ring[p];
          unsigned len = EV_HEADER_LEN(h);
          for (unsigned k = 0; k < len; k++) s += ring[p + k];
          p += len;
        }
        sum += s;
        bench::keep(sum);
      },
      [&] {
        vorn_runtime_events_read_poll(c, nullptr, 0, &consumed);
        bench::keep(consumed);
      },
      1, 21);
  if (consumed != kMessages)
    bench::line("    foreign poll", bench::count("read", (double)consumed, "messages"), bench::Cell{}, -1, "WRONG COUNT");
  fence_reference(ring, hdr->ring_tail);

  /* Host-side cursors on the same files, and closures that do nothing. */
  value wrap_c = VORN_UNIT, wrap_u = VORN_UNIT, record = VORN_UNIT, closure = VORN_UNIT,
        lists = VORN_UNIT, cell = VORN_UNIT, arg = VORN_UNIT, none = VORN_NONE;
  value *roots[] = {&wrap_c, &wrap_u, &record, &closure, &lists, &cell, &arg};
  for (value *r : roots) vorn_register_generational_global_root(r);
  closure = vorn_alloc_closure(unit_closure, 4, VORN_UNIT);
  /* Some closure for counters, and [closure] for user type 1 (integers). */
  cell = vorn_alloc_some(closure);
  record = vorn_alloc(7, 0);
  for (int i = 0; i < 6; i++) vorn_modify(&vorn_field(record, i), VORN_NONE);
  vorn_modify(&vorn_field(record, 2), cell);
  lists = vorn_alloc(2, 0);
  cell = vorn_alloc_some(closure);               /* the list element: field 0 is the closure */
  arg = vorn_alloc(2, 0);                        /* the list cell */
  vorn_modify(&vorn_field(arg, 0), cell);
  vorn_modify(&vorn_field(arg, 1), VORN_EMPTY_LIST);
  vorn_modify(&vorn_field(lists, 0), VORN_EMPTY_LIST);
  vorn_modify(&vorn_field(lists, 1), arg);
  vorn_modify(&vorn_field(record, 6), lists);
  std::string dir8(dir.begin(), dir.end());
  for (int which = 0; which < 2; which++) {
    value s = vorn_copy_string(dir8.c_str());
    arg = s;
    value pair = vorn_alloc_tuple(2);
    vorn_initialize(&vorn_field(pair, 0), arg);
    vorn_initialize(&vorn_field(pair, 1), vorn_val_int(which == 0 ? pid_counters : pid_user));
    arg = vorn_alloc_some(pair);
    value w = vorn_ml_runtime_events_create_cursor(arg);
    if (which == 0) wrap_c = w; else wrap_u = w;
  }
  vorn_runtime_events_cursor *hc = *(vorn_runtime_events_cursor **)vorn_data_custom_val(vorn_field(wrap_c, 0));
  vorn_runtime_events_cursor *hu = *(vorn_runtime_events_cursor **)vorn_data_custom_val(vorn_field(wrap_u, 0));
  auto rewind_all = [&] {
    rewind();
    hc->current_positions[0] = 0;
    hu->current_positions[0] = 0;
  };
  value result = VORN_UNIT;
  bench::ratio_with_setup(
      "(b) 1M counters: foreign poll / host closures", rewind_all,
      [&] {
        vorn_runtime_events_read_poll(c, nullptr, 0, &consumed);
        bench::keep(consumed);
      },
      [&] {
        result = vorn_ml_runtime_events_read_poll(wrap_c, record, none);
        bench::keep(result);
      },
      1, 3);
  if (vorn_int_val(result) != (intnat)kMessages)
    bench::line("    host poll", bench::count("read", (double)vorn_int_val(result), "messages"), bench::Cell{}, -1,
                "WRONG COUNT");
  bench::ratio_with_setup(
      "(b) 1M user ints: foreign poll / host closures", rewind_all,
      [&] {
        vorn_runtime_events_read_poll(cu, nullptr, 0, &consumed);
        bench::keep(consumed);
      },
      [&] {
        result = vorn_ml_runtime_events_read_poll(wrap_u, record, none);
        bench::keep(result);
      },
      1, 3);
  if (vorn_int_val(result) != (intnat)kMessages)
    bench::line("    host poll", bench::count("read", (double)vorn_int_val(result), "messages"), bench::Cell{}, -1,
                "WRONG COUNT");

  vorn_ml_runtime_events_free_cursor(wrap_c);
  vorn_ml_runtime_events_free_cursor(wrap_u);
  for (value *r : roots) vorn_remove_generational_global_root(r);
  vorn_runtime_events_free_cursor(c);
  vorn_runtime_events_free_cursor(cu);

  /* (c) the same user events through vorntrace, under two names. */
  const int pid_utf8 = 880003;
  std::wstring path_8 = dir + L"/" + std::to_wstring(pid_utf8) + L".events";
  if (!write_ring(path_8, true, "bench.gr\xc3\xb6\xc3\x9f" "e")) {
    std::fprintf(stderr, "cannot write the ring files in %ls\n", dir.c_str());
    return 1;
  }
  const std::pair<const char *, std::wstring> traced[] = {{"(c) vorntrace, 1M user ints, ASCII name", path_u},
                                                          {"(c) vorntrace, 1M user ints, non-ASCII name", path_8}};
  for (const auto &t : traced) {
    double s = vorntrace_seconds(t.second, dir + L"/vorn-bench-trace.json");
    if (s > 0) bench::line(t.first, bench::time("time", s), bench::rate("rate", kMessages / s, "events"));
    else bench::line(t.first, bench::Cell{}, bench::Cell{}, -1, "skipped: vorntrace.exe did not run");
  }
  DeleteFileW(path_c.c_str());
  DeleteFileW(path_u.c_str());
  DeleteFileW(path_8.c_str());
  bench::line("(a) goal", bench::Cell{}, bench::Cell{}, -1, "ratio at least 0.5");
  return bench::summary();
}

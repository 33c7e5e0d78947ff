/* evtcursor at work: the host traces itself.  Tracing is switched on for
 * this process, some work runs (allocation, collections, user events), and
 * a cursor opened on the process's own ring with evtcursor.dll (found by
 * name) reads everything back into a short summary.  The ring file stays
 * in <temp>/vorn-demo/ (earlier runs' files there are removed) for
 * vorntrace.exe to turn into a trace viewers open. */
#include <cstdint>
#include <cstring>
#include <string>

#include "demo.h"
#include "runtime_events_consumer.h"
#include "vorn_events.h"

namespace {

// Tallies filled by the on_ handlers below while the poll runs; the scenario passes the address of
// one Summary to read_poll and each handler gets it back as its void pointer. Counts and sums
// accumulate across messages, while the last_ fields keep just the newest reading.
struct Summary {
  unsigned collections = 0;
  uint64_t collection_ns = 0;
  uint64_t open_collection_ts = 0;
  int depth = 0;
  unsigned phases = 0;
  unsigned counters = 0;
  uint64_t last_heap_words = 0;
  uint64_t last_live_words = 0;
  unsigned alloc_messages = 0;
  uint64_t blocks_allocated = 0;
  unsigned lifecycle = 0;
  unsigned user_ints = 0;
  uint64_t user_int_sum = 0;
  unsigned spans = 0;
  uint64_t lost_words = 0;
};

Summary *S(void *p) { return (Summary *)p; }

int on_begin(int, void *p, uint64_t ts, ev_runtime_phase phase)
{
  S(p)->phases++;
  // Only EV_MAJOR is timed, the other phases are merely counted. The start waits in the Summary
  // until on_end sees the matching phase.
  if (phase == EV_MAJOR) S(p)->open_collection_ts = ts;
  return 1;
}

int on_end(int, void *p, uint64_t ts, ev_runtime_phase phase)
{
  if (phase == EV_MAJOR) {
    S(p)->collections++;
    // Timestamps are nanoseconds: a begin at 1,000,000 and an end at 1,250,000 add 250,000, which
    // the report divides by 1e6 and prints as 0.250 ms.
    S(p)->collection_ns += ts - S(p)->open_collection_ts;
  }
  return 1;
}

int on_counter(int, void *p, uint64_t, ev_runtime_counter c, uint64_t v)
{
  S(p)->counters++;
  // Heap sizes are levels, not increments, so each reading replaces the one before instead of
  // being added.
  if (c == EV_C_MAJOR_HEAP_WORDS) S(p)->last_heap_words = v;
  if (c == EV_C_MAJOR_HEAP_POOL_LIVE_WORDS) S(p)->last_live_words = v;
  return 1;
}

int on_alloc(int, void *p, uint64_t, uint64_t *sz)
{
  S(p)->alloc_messages++;
  // One message carries an array of EV_ALLOC_BUCKETS block counts; their sum is the number of
  // blocks it reports.
  for (int i = 0; i < EV_ALLOC_BUCKETS; i++) S(p)->blocks_allocated += sz[i];
  return 1;
}

int on_lifecycle(int, void *p, int64_t, ev_lifecycle, int64_t)
{
  S(p)->lifecycle++;
  return 1;
}

int on_lost(int, void *p, int words)
{
  S(p)->lost_words += (uint64_t)words;
  return 1;
}

int on_int(int, void *p, int64_t, uintnat, const char *, uint64_t v)
{
  S(p)->user_ints++;
  S(p)->user_int_sum += v;
  return 1;
}

int on_span(int, void *p, int64_t, uintnat, const char *, ev_user_span)
{
  S(p)->spans++;
  return 1;
}

/* Ring files of earlier demo runs in dir; their producers are gone. */
void remove_old_rings(const wchar_t *dir)
{
  std::wstring pattern = std::wstring(dir) + L"\\*.events";
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileW(pattern.c_str(), &fd);
  if (h == INVALID_HANDLE_VALUE) return;
  do {
    // The search yields bare file names, so the directory goes in front again. A file that cannot
    // be deleted is passed over and the loop goes on.
    DeleteFileW((std::wstring(dir) + L"\\" + fd.cFileName).c_str());
  } while (FindNextFileW(h, &fd));
  FindClose(h);
}

// Set by evtcursor_scenario before it calls protect, because the trampolines are handed a null
// argument and find everything they need here.
const DemoHost *H;
decltype(&vorn_runtime_events_user_register) P_register;
decltype(&vorn_runtime_events_user_write) P_write;

// These point at registered roots in evtcursor_scenario's frame, so they may be followed only
// while that call has the roots registered.
value *g_step_event, *g_span_event, *g_keep;

value register_trampoline(void *)
{
  *g_step_event = P_register("demo.step", vorn_val_int(EV_USER_ML_TYPE_INT));
  *g_span_event = P_register("demo.batch", vorn_val_int(EV_USER_ML_TYPE_SPAN));
  return VORN_UNIT;
}

/* The work: batches of short lists, a user event per step, a span per
 * batch and a collection after each batch. */
value work_trampoline(void *)
{
  // 8 batches of 250 steps write 2000 demo.step events, whose values sum to 8 * 31125 = 249000,
  // and 16 demo.batch edges. Lower totals in the summary go with lost words.
  for (int batch = 0; batch < 8; batch++) {
    P_write(*g_span_event, vorn_val_int(EV_USER_SPAN_BEGIN));
    for (int step = 0; step < 250; step++) {
      for (int k = 0; k < 20; k++) {
        value cell = H->alloc(2, 0);
        vorn_field(cell, 0) = vorn_val_int(k);
        // The list head is read through the root after the allocation, since alloc may move the
        // list and a copy taken earlier would be stale.
        vorn_field(cell, 1) = *g_keep;
        H->modify_root(g_keep, cell);
      }
      P_write(*g_step_event, vorn_val_int(step));
    }
    // Dropping the list first makes the batch's 250 * 20 = 5000 cells unreachable, so the full
    // collection that follows has garbage to reclaim.
    H->modify_root(g_keep, VORN_EMPTY_LIST);
    H->full_major();
    P_write(*g_span_event, vorn_val_int(EV_USER_SPAN_END));
  }
  return VORN_UNIT;
}

bool evtcursor_scenario(DemoContext &ctx)
{
  H = &ctx.host;
  auto start = DEMO_HOST_FN(ctx, vorn_runtime_events_start);
  auto stop = DEMO_HOST_FN(ctx, vorn_runtime_events_stop);
  P_register = DEMO_HOST_FN(ctx, vorn_runtime_events_user_register);
  P_write = DEMO_HOST_FN(ctx, vorn_runtime_events_user_write);
  auto create_cursor = DEMO_LIB_FN(ctx, vorn_runtime_events_create_cursor);
  auto free_cursor = DEMO_LIB_FN(ctx, vorn_runtime_events_free_cursor);
  auto read_poll = DEMO_LIB_FN(ctx, vorn_runtime_events_read_poll);
  auto set_begin = DEMO_LIB_FN(ctx, vorn_runtime_events_set_runtime_begin);
  auto set_end = DEMO_LIB_FN(ctx, vorn_runtime_events_set_runtime_end);
  auto set_counter = DEMO_LIB_FN(ctx, vorn_runtime_events_set_runtime_counter);
  auto set_alloc = DEMO_LIB_FN(ctx, vorn_runtime_events_set_alloc);
  auto set_lifecycle = DEMO_LIB_FN(ctx, vorn_runtime_events_set_lifecycle);
  auto set_lost = DEMO_LIB_FN(ctx, vorn_runtime_events_set_lost_events);
  auto set_int = DEMO_LIB_FN(ctx, vorn_runtime_events_set_user_int);
  auto set_span = DEMO_LIB_FN(ctx, vorn_runtime_events_set_user_span);

  wchar_t dir[MAX_PATH + 32];
  DWORD n = GetTempPathW(MAX_PATH, dir);
  // GetTempPathW returns 0 on failure, and the size it needs when the buffer is too small; in both
  // cases dir holds no usable path.
  if (n == 0 || n >= MAX_PATH) return false;
  // Drops the trailing separator and shortens n with it, so the suffix lands on the terminator:
  // "C:\Temp\" has n = 8, becomes "C:\Temp" with n = 7, and then "C:\Temp\vorn-demo".
  if (dir[n - 1] == L'\\' || dir[n - 1] == L'/') dir[--n] = 0;
  wcscpy(dir + n, L"\\vorn-demo");
  CreateDirectoryW(dir, nullptr);
  remove_old_rings(dir);
  int err = start(dir, 16, 1);
  if (err != 0) {
    ctx.say("tracing did not start: error %d", err);
    return false;
  }
  wchar_t ring_path[MAX_PATH + 64];
  _snwprintf(ring_path, MAX_PATH + 63, L"%ls\\%lu.events", dir, (unsigned long)GetCurrentProcessId());
  // _snwprintf leaves the text unterminated when it fills the count, so the last element is set by
  // hand.
  ring_path[MAX_PATH + 63] = 0;
  ctx.say("tracing into %ls (one ring of 65536 words)", ring_path);

  value step_event = VORN_UNIT, span_event = VORN_UNIT, keep = VORN_EMPTY_LIST, res = VORN_UNIT;
  H->register_root(&step_event);
  H->register_root(&span_event);
  H->register_root(&keep);
  g_step_event = &step_event;
  g_span_event = &span_event;
  g_keep = &keep;
  bool ok = true;
  // The work runs only if registration returned without raising, since it needs both events. After
  // an exception the ring is still read and reported, but ok makes the scenario fail.
  if (H->protect(register_trampoline, nullptr, &res) || H->protect(work_trampoline, nullptr, &res)) {
    ctx.say("the work raised %s", ctx.describe_exception(res).c_str());
    ok = false;
  }
  H->remove_root(&keep);
  H->remove_root(&span_event);
  H->remove_root(&step_event);

  vorn_runtime_events_cursor *cursor = nullptr;
  runtime_events_error e = create_cursor(nullptr, -1, &cursor);
  if (e != E_SUCCESS) {
    ctx.say("no cursor on the own ring: error %d", (int)e);
    // Tracing has been running since start succeeded, so this early exit has to end it too.
    stop(0);
    return false;
  }
  set_begin(cursor, on_begin);
  set_end(cursor, on_end);
  set_counter(cursor, on_counter);
  set_alloc(cursor, on_alloc);
  set_lifecycle(cursor, on_lifecycle);
  set_lost(cursor, on_lost);
  set_int(cursor, on_int);
  set_span(cursor, on_span);
  Summary sum;
  uintnat consumed = 0;
  // Handlers must be installed by now: they run inside this call and fill sum. The error is
  // examined only after the cursor is freed and tracing stopped, so a failed poll skips neither.
  e = read_poll(cursor, &sum, 0, &consumed);
  free_cursor(cursor);
  /* The file stays for vorntrace. */
  stop(0);
  if (e != E_SUCCESS) {
    ctx.say("poll failed: error %d", (int)e);
    return false;
  }
  ctx.say("%lu messages read back", (unsigned long)consumed);
  ctx.say("collections: %u, %.3f ms in total (%u phase begins)", sum.collections,
          sum.collection_ns / 1e6, sum.phases);
  ctx.say("counters: %u, last heap %llu words, %llu live", sum.counters,
          (unsigned long long)sum.last_heap_words, (unsigned long long)sum.last_live_words);
  ctx.say("allocation reports: %u, %llu blocks", sum.alloc_messages,
          (unsigned long long)sum.blocks_allocated);
  ctx.say("user events: %u demo.step (sum %llu), %u demo.batch span edges; lifecycle %u",
          sum.user_ints, (unsigned long long)sum.user_int_sum, sum.spans, sum.lifecycle);
  ctx.say("lost words: %llu", (unsigned long long)sum.lost_words);
  ctx.say("the ring file stays: %ls", ring_path);
  ctx.say("view it: vorntrace.exe \"%ls\" > trace.json (Perfetto, about:tracing), or --summary", ring_path);
  ctx.say("or from the source tree: ./x trace (the demo's last ring, written as <pid>.json here)");
  // The eight full_major calls set the minimum of 8 collections. Missing demo.step events are
  // accepted if the cursor reported lost words, as the ring may have overwritten them.
  return ok && sum.collections >= 8 && sum.user_ints + sum.lost_words > 0 && sum.spans > 0;
}

}  // namespace

DEMO_SCENARIO(evtcursor, "self-tracing: the host's own collections and user events read back", evtcursor_scenario);

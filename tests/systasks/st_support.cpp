/* Support for the systasks tests: closures over C functions, the fixture,
 * and the counting of systasks' calls into the host. */
#include "st_test.h"

#include <chrono>
#include <cstring>
#include <mutex>

namespace st {

/* ------------------------------------------------------------------ */
/* Closures                                                            */
/* ------------------------------------------------------------------ */

namespace {

// The closure carries only an index into tasks, because a C function pointer and its argument are
// not host values.
struct Task {
  task_fn fn;
  void *arg;
};

// Guards tasks: a push_back in one thread may move the array while another thread is reading an
// entry.
std::mutex tasks_lock;
std::vector<Task> tasks;

// env is the tagged index that host_closure stored. The entry is copied out, so a later growth of
// the table cannot leave t dangling.
value run_task(value env, int argc, value *argv)
{
  Task t;
  {
    std::lock_guard<std::mutex> g(tasks_lock);
    t = tasks[(size_t)vorn_int_val(env)];
  }
  // Called after the lock is dropped: fn may itself create closures, which takes tasks_lock again,
  // or give up the master lock to a thread that does.
  return t.fn(t.arg);
}

}  // namespace

// Entries are never removed, so an index stays valid however late or often the closure is applied.
// arg is kept as a bare pointer and must outlive the last application.
value host_closure(task_fn fn, void *arg)
{
  size_t k;
  {
    std::lock_guard<std::mutex> g(tasks_lock);
    k = tasks.size();
    tasks.push_back(Task{fn, arg});
  }
  return vorn_alloc_closure(run_task, 1, vorn_val_int((intnat)k));
}

vt::VornResult spawn(task_fn fn, void *arg)
{
  return vt::call([&] { return vorn_thread_new(host_closure(fn, arg)); });
}

vorn_thread_t self_record() { return (vorn_thread_t)pthread_getspecific(vorn_thread_key); }

// A thread alone in its ring gives one record. The cap of 1000 ends the walk if the links never
// lead back to start.
std::vector<vorn_thread_t> ring_of(vorn_thread_t start)
{
  std::vector<vorn_thread_t> out;
  vorn_thread_t th = start;
  do {
    out.push_back(th);
    th = th->next;
  } while (th != start && out.size() < 1000);
  return out;
}

// The caller must hold the runtime lock and holds it again on return. fn has to return normally,
// since an exception would skip the reacquire.
void blocking(const std::function<void()> &fn)
{
  vorn_enter_blocking_section();
  fn();
  vorn_leave_blocking_section();
}

namespace {
value no_task(void *) { return VORN_UNIT; }
}  // namespace

void start_tick_thread()
{
  // Read before the spawn, so that neither of the two bindings awaited below can be missed.
  long bound = HostCalls::count(H_INIT_DOMAIN_SELF);
  vt::VornResult warm = spawn(no_task, nullptr);
  ASSERT_OK(warm);
  ASSERT_OK(vt::call([&] { return vorn_thread_join(warm.result()); }));
  /* The joined thread bound itself once; the tick thread is the other. */
  ASSERT_TRUE(wait_until([&] { return HostCalls::count(H_INIT_DOMAIN_SELF) >= bound + 2; }))
      << "the tick thread did not start";
  /* The warm-up thread's termination event goes with its descriptor. */
  warm.clear();
  // Collects only after warm has let go of the descriptor; while still held there it would survive
  // the collection.
  vorn_full_major();
}

void sleep_ms(unsigned ms) { Sleep(ms); }

// Tests pred before the clock, so a condition that already holds succeeds even with a timeout of
// 0. It keeps whatever locks the caller has: wrap it in blocking() when pred depends on another
// thread running host code.
bool wait_until(const std::function<bool()> &pred, unsigned timeout_ms)
{
  auto t0 = std::chrono::steady_clock::now();
  while (!pred()) {
    if (std::chrono::steady_clock::now() - t0 > std::chrono::milliseconds(timeout_ms)) return false;
    Sleep(2);
  }
  return true;
}

void initialize_once()
{
  static bool done = false;
  if (done) return;
  vt::VornResult r = vt::call([] { return vorn_thread_initialize(VORN_UNIT); });
  if (!r.ok()) {
    fprintf(stderr, "vorn_thread_initialize raised %s\n", r.describe().c_str());
    abort();
  }
  done = true;
}

/* ------------------------------------------------------------------ */
/* Counting systasks' calls into the host                              */
/* ------------------------------------------------------------------ */

namespace {

/* One slot per thread that called since the last reset.  reset() frees
 * them all: otherwise the threads of earlier tests keep theirs and the
 * table fills up over a run.  A test that runs more threads than there are
 * slots (the stress run) loses counts; reading a count then fails the
 * test, since a count silently lost makes a test pass or fail for nothing.
 * One lock guards the table: counting is never the hot part of a test. */
constexpr int kSlots = 256;
// tid 0 marks a free slot, as Windows gives no thread that id. Slots fill from the front, so the
// used ones have no gaps between them.
struct PerThread {
  DWORD tid;
  long n[H_COUNT];
};
std::mutex counts_lock;
PerThread per_thread[kSlots];
bool lost_counts;
std::atomic<value *> last_root{nullptr};

// Finds the caller's slot or claims the first free one. With three threads in slots 0 to 2, a
// fourth passes those and takes slot 3, and its later calls stop there.
void bump(HostFn f)
{
  DWORD me = GetCurrentThreadId();
  std::lock_guard<std::mutex> g(counts_lock);
  for (int k = 0; k < kSlots; k++) {
    if (per_thread[k].tid == me) {
      per_thread[k].n[f]++;
      return;
    }
    if (per_thread[k].tid == 0) {
      per_thread[k].tid = me;
      per_thread[k].n[f]++;
      return;
    }
  }
  lost_counts = true;
}

// Filled in by install() with the addresses the import table held; the wrappers call through them.
void (*real_acquire)(void);
void (*real_release)(void);
void (*real_bt_enter)(void);
void (*real_bt_exit)(void);
void (*real_memprof_enter)(memprof_thread_t);
void (*real_modify_root)(value *, value);
void (*real_init_domain_self)(int);
int (*real_bt_is_self)(void);

// Counted after the acquire and, in w_release, before the release, so both are recorded while the
// thread has the domain lock. An acquire still waiting is not counted yet.
void w_acquire(void) { real_acquire(); bump(H_ACQUIRE_DOMAIN_LOCK); }
void w_release(void) { bump(H_RELEASE_DOMAIN_LOCK); real_release(); }
void w_bt_enter(void) { bump(H_BT_ENTER); real_bt_enter(); }
void w_bt_exit(void) { bump(H_BT_EXIT); real_bt_exit(); }
void w_memprof_enter(memprof_thread_t h) { bump(H_MEMPROF_ENTER); real_memprof_enter(h); }
void w_modify_root(value *p, value v)
{
  bump(H_MODIFY_GEN_ROOT);
  last_root.store(p);
  real_modify_root(p, v);
}
void w_init_domain_self(int id) { bump(H_INIT_DOMAIN_SELF); real_init_domain_self(id); }
int w_bt_is_self(void) { bump(H_BT_IS_SELF); return real_bt_is_self(); }

struct Patch {
  const char *name;
  void **real;
  void *wrapper;
};

}  // namespace

void HostCalls::install()
{
  static bool installed = false;
  if (installed) return;
  installed = true;
  Patch patches[] = {
      {"vorn_acquire_domain_lock", (void **)&real_acquire, (void *)w_acquire},
      {"vorn_release_domain_lock", (void **)&real_release, (void *)w_release},
      {"vorn_bt_enter_vornel", (void **)&real_bt_enter, (void *)w_bt_enter},
      {"vorn_bt_exit_vornel", (void **)&real_bt_exit, (void *)w_bt_exit},
      {"vorn_memprof_enter_thread", (void **)&real_memprof_enter, (void *)w_memprof_enter},
      {"vorn_modify_generational_global_root", (void **)&real_modify_root, (void *)w_modify_root},
      {"vorn_init_domain_self", (void **)&real_init_domain_self, (void *)w_init_domain_self},
      {"vorn_bt_is_self", (void **)&real_bt_is_self, (void *)w_bt_is_self},
  };
  // This only looks the module up and does not load it, so systasks.dll must already be in the
  // process.
  HMODULE m = GetModuleHandleW(L"systasks.dll");
  if (m == nullptr) abort();
  BYTE *base = (BYTE *)m;
  IMAGE_NT_HEADERS *nt = (IMAGE_NT_HEADERS *)(base + ((IMAGE_DOS_HEADER *)base)->e_lfanew);
  IMAGE_DATA_DIRECTORY dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  int found = 0;
  for (IMAGE_IMPORT_DESCRIPTOR *d = (IMAGE_IMPORT_DESCRIPTOR *)(base + dir.VirtualAddress); d->Name != 0; d++) {
    if (_stricmp((const char *)(base + d->Name), "vornrt.dll") != 0) continue;
    // The two arrays run in parallel: names still identifies each import, while slots holds the
    // address the loader resolved for it.
    IMAGE_THUNK_DATA *names = (IMAGE_THUNK_DATA *)(base + d->OriginalFirstThunk);
    IMAGE_THUNK_DATA *slots = (IMAGE_THUNK_DATA *)(base + d->FirstThunk);
    for (; names->u1.AddressOfData != 0; names++, slots++) {
      // An import by ordinal has no name to compare.
      if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
      const char *name = (const char *)((IMAGE_IMPORT_BY_NAME *)(base + names->u1.AddressOfData))->Name;
      for (Patch &p : patches) {
        if (strcmp(name, p.name) != 0) continue;
        DWORD old;
        // The import table may be read-only once loaded, so the slot is made writable for the
        // change and then gets its old protection back.
        VirtualProtect(&slots->u1.Function, sizeof(void *), PAGE_READWRITE, &old);
        *p.real = (void *)slots->u1.Function;
        slots->u1.Function = (DWORD_PTR)p.wrapper;
        VirtualProtect(&slots->u1.Function, sizeof(void *), old, &old);
        found++;
      }
    }
  }
  // All eight must be patched: a missed import would always count 0, and a test that expects no
  // calls would pass without checking anything.
  if (found != (int)(sizeof patches / sizeof patches[0])) {
    fprintf(stderr, "HostCalls: %d of the imports found in systasks.dll\n", found);
    abort();
  }
}

void HostCalls::reset()
{
  {
    std::lock_guard<std::mutex> g(counts_lock);
    for (int k = 0; k < kSlots; k++) per_thread[k] = PerThread{};
    lost_counts = false;
  }
  last_root.store(nullptr);
}

// The walk can stop at the first free slot because used slots are contiguous. If two threads made
// 2 and 3 calls of f, thread_id 0 gives 5 and either id gives its own number.
long HostCalls::count(HostFn f, DWORD thread_id)
{
  std::lock_guard<std::mutex> g(counts_lock);
  if (lost_counts) ADD_FAILURE() << "HostCalls: more than " << kSlots << " threads called the host since the last reset";
  long total = 0;
  for (int k = 0; k < kSlots && per_thread[k].tid != 0; k++)
    if (thread_id == 0 || per_thread[k].tid == thread_id) total += per_thread[k].n[f];
  return total;
}

value *HostCalls::last_modified_root() { return last_root.load(); }

}  // namespace st

// The order matters: the imports are patched before the library initialises, so its first calls
// already pass through the wrappers, and the reset comes last so that a test starts with no counts
// from the set-up.
void Threads::SetUp()
{
  vt::host_start();
  st::HostCalls::install();
  st::initialize_once();
  VornTest::SetUp();
  st::HostCalls::reset();
}

// Undoes the set-up in reverse: the library's cleanup runs while the base fixture is still in
// place.
void Threads::TearDown()
{
  vorn_thread_cleanup(VORN_UNIT);
  VornTest::TearDown();
}

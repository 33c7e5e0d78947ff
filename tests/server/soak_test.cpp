/* The line-protocol server (server/line_server.h) under load, in the
 * checked host: two domains with an acceptor and three workers each, 64
 * well-behaved connections sharing 20,000 requests, and in the same run
 * four hostile clients (one closes in the middle of a line, one sends a
 * 1 MiB line, one never reads its answers, one never says anything).
 *
 * Afterwards every request of the well-behaved clients was answered once
 * and right (the clients check each answer against their own model); every
 * thread was joined and domain 1 stopped; every connection the server
 * accepted it closed; the worker pool's workers all come back idle (the
 * pool's clean-up stops each one, which waits for it to be idle); no stat
 * memory is outstanding; and the process has as many handles as before
 * the server started.
 *
 * Handles are counted by probing every handle value with
 * GetHandleInformation (line_process_handles): GetProcessHandleCount
 * is a stub returning 0 under Wine.  Short runs beforehand make the
 * handles that live as long as the process, so that the count compares
 * like with like; the one kind of handle that may still appear later, the
 * event winpthreads gives a long-lived mutex at its first contention, is
 * told apart through winpthreads' own imports (mutex_events below). */
#include "vorn_test.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "line_server.h"

namespace {

typedef value (*prim1)(value);

struct Lib {
  prim1 unix_startup = nullptr;
  prim1 thread_initialize = nullptr;
  prim1 thread_cleanup = nullptr;
  void (*pool_init)(void) = nullptr;
  void (*pool_cleanup)(void) = nullptr;
};

template <class F> void find(const wchar_t *dll, const char *name, F *f)
{
  HMODULE m = LoadLibraryW(dll);
  *f = m ? (F)(void *)GetProcAddress(m, name) : nullptr;
}

const Lib &lib()
{
  static Lib l;
  static bool done = false;
  if (!done) {
    find(L"oslayer.dll", "vorn_unix_startup", &l.unix_startup);
    find(L"oslayer.dll", "vorn_win32_worker_init", &l.pool_init);
    find(L"oslayer.dll", "vorn_win32_worker_cleanup", &l.pool_cleanup);
    find(L"systasks.dll", "vorn_thread_initialize", &l.thread_initialize);
    find(L"systasks.dll", "vorn_thread_cleanup", &l.thread_cleanup);
    done = true;
  }
  return l;
}

/* The events winpthreads gives a mutex the first time two threads meet on
 * it (pthread_mutex_lock creates one then and keeps it until the mutex is
 * destroyed).  A lock that lives as long as the process may meet its
 * first contention in any run, so such an event is no handle the server
 * left behind: they are recorded through winpthreads' own imports of
 * CreateEventA (when called from pthread_mutex_lock) and CloseHandle. */
namespace mutex_events {

HANDLE(WINAPI *real_create)(LPSECURITY_ATTRIBUTES, BOOL, BOOL, LPCSTR);
BOOL(WINAPI *real_close)(HANDLE);
uintptr_t lock_fn;
/* A spin lock: a mutex here could itself call the hook. */
std::atomic_flag busy = ATOMIC_FLAG_INIT;
std::vector<uintptr_t> *live;

void with_lock(const std::function<void()> &fn)
{
  while (busy.test_and_set(std::memory_order_acquire)) Sleep(0);
  fn();
  busy.clear(std::memory_order_release);
}

HANDLE WINAPI create_hook(LPSECURITY_ATTRIBUTES sa, BOOL manual, BOOL initial, LPCSTR name)
{
  HANDLE h = real_create(sa, manual, initial, name);
  uintptr_t from = (uintptr_t)__builtin_return_address(0);
  if (h != nullptr && from - lock_fn < 0x400) with_lock([&] { live->push_back((uintptr_t)h); });
  return h;
}

BOOL WINAPI close_hook(HANDLE h)
{
  with_lock([&] { live->erase(std::remove(live->begin(), live->end(), (uintptr_t)h), live->end()); });
  return real_close(h);
}

/* Patches libwinpthread-1.dll's import slots of the two functions. */
bool install()
{
  HMODULE m = GetModuleHandleW(L"libwinpthread-1.dll");
  if (m == nullptr) return false;
  lock_fn = (uintptr_t)(void *)GetProcAddress(m, "pthread_mutex_lock");
  live = new std::vector<uintptr_t>();
  live->reserve(4096);
  BYTE *base = (BYTE *)m;
  IMAGE_NT_HEADERS *nt = (IMAGE_NT_HEADERS *)(base + ((IMAGE_DOS_HEADER *)base)->e_lfanew);
  IMAGE_DATA_DIRECTORY dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  int found = 0;
  for (IMAGE_IMPORT_DESCRIPTOR *d = (IMAGE_IMPORT_DESCRIPTOR *)(base + dir.VirtualAddress); d->Name != 0; d++) {
    IMAGE_THUNK_DATA *names = (IMAGE_THUNK_DATA *)(base + d->OriginalFirstThunk);
    IMAGE_THUNK_DATA *slots = (IMAGE_THUNK_DATA *)(base + d->FirstThunk);
    for (; names->u1.AddressOfData != 0; names++, slots++) {
      if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
      const char *name = (const char *)((IMAGE_IMPORT_BY_NAME *)(base + names->u1.AddressOfData))->Name;
      void *hook = nullptr;
      if (strcmp(name, "CreateEventA") == 0) {
        real_create = (decltype(real_create))slots->u1.Function;
        hook = (void *)create_hook;
      } else if (strcmp(name, "CloseHandle") == 0) {
        real_close = (decltype(real_close))slots->u1.Function;
        hook = (void *)close_hook;
      }
      if (hook == nullptr) continue;
      DWORD old;
      VirtualProtect(&slots->u1.Function, sizeof(void *), PAGE_READWRITE, &old);
      slots->u1.Function = (DWORD_PTR)hook;
      VirtualProtect(&slots->u1.Function, sizeof(void *), old, &old);
      found++;
    }
  }
  return found == 2 && lock_fn != 0;
}

bool is_one(uintptr_t h)
{
  bool yes = false;
  with_lock([&] { yes = std::find(live->begin(), live->end(), h) != live->end(); });
  return yes;
}

}  // namespace mutex_events

/* Start-up of oslayer and systasks once per process, before the fixture
 * takes its stat-memory snapshot (their records live as long as the
 * process). */
class Soak : public VornTest {
 protected:
  void SetUp() override
  {
    vt::host_start();
    static bool started = false;
    if (!started) {
      const Lib &l = lib();
      ASSERT_TRUE(l.unix_startup && l.thread_initialize && l.thread_cleanup && l.pool_init && l.pool_cleanup);
      ASSERT_OK(vt::call([&] { return l.unix_startup(VORN_UNIT); }));
      ASSERT_OK(vt::call([&] { return l.thread_initialize(VORN_UNIT); }));
      ASSERT_TRUE(mutex_events::install()) << "winpthreads' imports of CreateEventA and CloseHandle not found";
      started = true;
    }
    VornTest::SetUp();
  }
  void TearDown() override
  {
    lib().thread_cleanup(VORN_UNIT);
    VornTest::TearDown();
  }

  /* The idle workers stopped and freed, then a fresh pool.  Freeing a
   * worker waits until it is idle, so a worker still busy with a job
   * would keep the clean-up waiting: that ends the test after 30 s. */
  void empty_pool()
  {
    HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::thread watchdog([done] {
      if (WaitForSingleObject(done, 30000) == WAIT_OBJECT_0) return;
      fprintf(stderr, "soak: the worker pool's clean-up did not end in 30 s: a worker is not idle\n");
      fflush(stderr);
      _exit(3);
    });
    lib().pool_cleanup();
    lib().pool_init();
    SetEvent(done);
    vorn_enter_blocking_section();
    watchdog.join();
    vorn_leave_blocking_section();
    CloseHandle(done);
  }
};

std::string describe(const LineServerReport &r)
{
  std::string s = "error: " + (r.error.empty() ? std::string("none") : r.error) + "\nclients: " + r.client_line;
  return s;
}

long total_served(const LineServerReport &r)
{
  long n = 0;
  for (long k : r.served) n += k;
  return n;
}

TEST_F(Soak, TwoDomainsServeEveryWellBehavedClientWhileHostileOnesMisbehave)
{
  ASSERT_TRUE(vorn_host_checked());
  /* Short first runs of the same shape: handles that live as long as
   * the process (Winsock's, the host's) come into being before the count;
   * the runs go on until two in a row end with the same handles. */
  LineServerOptions opt;
  opt.domains = 2;
  opt.workers = 3;
  opt.connections = 64;
  opt.requests = 1000;
  opt.hostile = true;
  /* Rings of 4M words a domain: in the checked host every blocking
   * section and allocation is a collection with its events, and the ring
   * is read only at the end; the default 1M words lose the oldest. */
  opt.ring_log2 = 22;
  /* Eight requests in flight per connection: in the checked host every
   * blocking section and every allocation is a collection, and with two
   * domains each stops the other; batches keep the run well inside its
   * time. */
  opt.depth = 8;
  /* The clients' time for the whole run, after which they stop. */
  opt.timeout_s = 55;
  std::vector<uintptr_t> handles0;
  for (int run = 0; run < 5; run++) {
    LineServerReport rep;
    ASSERT_TRUE(line_server_run(opt, &rep)) << describe(rep);
    empty_pool();
    std::vector<uintptr_t> now = line_process_handles();
    bool steady = now == handles0;
    handles0 = now;
    if (steady) break;
  }
  vorn_full_major();
  uintnat blocks0, bytes0;
  vorn_stat_usage(&blocks0, &bytes0);
  ASSERT_FALSE(handles0.empty()) << "the handle probe found no handle at all";

  opt.requests = 20000;
  LineServerReport rep;
  auto t0 = std::chrono::steady_clock::now();
  bool ok = line_server_run(opt, &rep);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  printf("soak: %.1f s; %s\n", secs, rep.client_line.c_str());
  printf("soak: served %ld GET, %ld SET, %ld ADD, %ld not requests (domain 0 %ld, domain 1 %ld); "
         "%lu collections; ring: %lu messages, %u collections, %lu words lost\n",
         rep.served[line::K_GET], rep.served[line::K_SET], rep.served[line::K_ADD], rep.served[line::K_BAD],
         rep.served_by_domain[0], rep.served_by_domain[1], rep.collections, rep.ring.messages, rep.ring.collections,
         rep.ring.lost_words);
  EXPECT_TRUE(ok) << describe(rep);

  /* The well-behaved clients: every request answered once and right. */
  EXPECT_EQ(rep.client_exit, 0) << describe(rep);
  EXPECT_EQ(rep.connections, 64);
  EXPECT_EQ(rep.sent, 20000);
  EXPECT_EQ(rep.answered, 20000);
  EXPECT_EQ(rep.wrong, 0);
  const std::string &h = rep.hostile;
  EXPECT_TRUE(h.rfind("mid-line:ok,long-line:ok,no-reader:ok(", 0) == 0 && h.size() > 11 &&
              h.compare(h.size() - 11, 11, "),silent:ok") == 0)
      << h;
  /* The server's side: at least those requests (the hostile ones add
   * theirs), each connection accepted and closed, both domains served. */
  EXPECT_GE(total_served(rep), 20000);
  EXPECT_EQ(rep.accepted, 64 + 4);
  EXPECT_EQ(rep.closed, rep.accepted);
  EXPECT_GT(rep.served_by_domain[0], 0);
  EXPECT_GT(rep.served_by_domain[1], 0);
  EXPECT_EQ(rep.threads_started, 8);
  EXPECT_EQ(rep.threads_joined, 8);
  EXPECT_EQ(vorn_num_domains_running, 1) << "domain 1 did not stop";
  /* The ring: a span per request of each kind (all of them when nothing
   * was lost), each begun one ended.  Words are lost only at the oldest
   * end of a ring, so an end whose begin was lost can come first. */
  ASSERT_TRUE(rep.ring.read) << describe(rep);
  for (int k = 0; k < line::K_COUNT; k++) {
    EXPECT_EQ(rep.ring.span_begins[k], rep.ring.span_ends[k]) << line::kind_name(k);
    if (rep.ring.lost_words == 0) {
      EXPECT_EQ((long)rep.ring.span_begins[k], rep.served[k]) << line::kind_name(k);
      EXPECT_EQ(rep.ring.span_ends_unbegun[k], 0u) << line::kind_name(k);
    } else {
      EXPECT_LE((long)(rep.ring.span_begins[k] + rep.ring.span_ends_unbegun[k]), rep.served[k])
          << line::kind_name(k);
    }
  }
  EXPECT_GT(rep.ring.collections, 0u);

  /* Wind-down: idle workers, no stat memory, no handle left behind. */
  empty_pool();
  vorn_full_major();
  vorn_run_finalisers();
  uintnat blocks1, bytes1;
  vorn_stat_usage(&blocks1, &bytes1);
  EXPECT_EQ(blocks1, blocks0) << "stat blocks outstanding after the server";
  EXPECT_EQ(bytes1, bytes0);
  /* A system thread that has been joined may still be on its way out,
   * its handle open for a moment: the count is given a little time. */
  std::string extra, lazy;
  long gone = 0;
  for (int wait = 0; wait < 40; wait++) {
    std::vector<uintptr_t> handles1 = line_process_handles();
    extra.clear();
    lazy.clear();
    gone = 0;
    for (uintptr_t h : handles0)
      if (std::find(handles1.begin(), handles1.end(), h) == handles1.end()) gone++;
    for (uintptr_t h : handles1) {
      if (std::find(handles0.begin(), handles0.end(), h) != handles0.end()) continue;
      (mutex_events::is_one(h) ? lazy : extra) += " " + std::to_string(h) + " (" + line_handle_type(h) + ")";
    }
    if (extra.empty()) break;
    vorn_enter_blocking_section();
    Sleep(50);
    vorn_leave_blocking_section();
  }
  printf("soak: %zu handles before the server; after it %ld of them gone, new:%s%s\n", handles0.size(), gone,
         extra.empty() ? " none" : extra.c_str(),
         lazy.empty() ? "" : (", and the events of winpthreads mutexes met for the first time:" + lazy).c_str());
  EXPECT_EQ(extra, "") << "handles the server left behind";
}

}  // namespace

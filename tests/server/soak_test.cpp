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
 * is a stub returning 0 under Wine.  A first short run beforehand makes
 * the handles that live as long as the process, so that the count
 * compares like with like. */
#include "vorn_test.h"

#include <algorithm>
#include <chrono>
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
  /* A short first run of the same shape: handles made once per process
   * (Winsock's, the events the thread library's mutexes get the first
   * time two threads meet on them) come into being before the count. */
  LineServerOptions opt;
  opt.domains = 2;
  opt.workers = 3;
  opt.connections = 64;
  opt.requests = 1000;
  opt.hostile = true;
  /* Eight requests in flight per connection: in the checked host every
   * blocking section and every allocation is a collection, and with two
   * domains each stops the other; batches keep the run well inside its
   * time. */
  opt.depth = 8;
  /* The clients' time for the whole run, after which they stop. */
  opt.timeout_s = 55;
  {
    LineServerReport rep;
    ASSERT_TRUE(line_server_run(opt, &rep)) << describe(rep);
  }
  empty_pool();
  vorn_full_major();
  uintnat blocks0, bytes0;
  vorn_stat_usage(&blocks0, &bytes0);
  std::vector<uintptr_t> handles0 = line_process_handles();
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
   * was lost), each begun one ended. */
  ASSERT_TRUE(rep.ring.read) << describe(rep);
  for (int k = 0; k < line::K_COUNT; k++) {
    EXPECT_EQ(rep.ring.span_begins[k], rep.ring.span_ends[k]) << line::kind_name(k);
    if (rep.ring.lost_words == 0) EXPECT_EQ((long)rep.ring.span_begins[k], rep.served[k]) << line::kind_name(k);
    else EXPECT_LE((long)rep.ring.span_begins[k], rep.served[k]) << line::kind_name(k);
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
  std::vector<uintptr_t> handles1 = line_process_handles();
  for (int wait = 0; wait < 100 && handles1.size() != handles0.size(); wait++) {
    vorn_enter_blocking_section();
    Sleep(50);
    vorn_leave_blocking_section();
    handles1 = line_process_handles();
  }
  std::string extra;
  for (uintptr_t h : handles1)
    if (std::find(handles0.begin(), handles0.end(), h) == handles0.end())
      extra += " " + std::to_string(h) + " (" + line_handle_type(h) + ")";
  EXPECT_EQ(handles1.size(), handles0.size()) << "new handles:" << extra;
}

}  // namespace

/* Re-initialisation in a forked child: the host's fork-child state (the
 * calling thread alone, every other thread gone) with threads of every
 * kind left behind.  A fresh process each time. */
#include "st_test.h"

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <chrono>

using namespace st;
using vt::Root;

namespace {

std::atomic<bool> never{false};

value stuck_in_section(void *)
{
  blocking([] { wait_until([] { return never.load(); }, 0xFFFFFFFFu); });
  return VORN_UNIT;
}

value nothing_task(void *) { return VORN_UNIT; }

/* Exit codes name the check that failed. */
VORN_CHILD_MODE(fork_reinit)
{
  if (argc < 1) return 9;
  vt::host_start();
  HostCalls::install();
  st::initialize_once();
  int fd = _wopen(vt::widen(argv[0]).c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, _S_IREAD | _S_IWRITE);
  if (fd < 0) return 10;
  Root chan(vorn_ml_open_descriptor_out_with_flags(fd, 0));
  Root line(vt::build(vt::s("after the fork\n")));

  /* Left behind: a thread inside a blocking section, one waiting for the
   * master lock, a registered foreign thread, the tick thread, and a
   * thread holding the channel's mutex. */
  if (!spawn(stuck_in_section, nullptr).ok()) return 11;
  std::atomic<int> registered{-1};
  std::thread foreign([&] {
    registered = vorn_c_thread_register();
    wait_until([] { return never.load(); }, 0xFFFFFFFFu);
  });
  foreign.detach();
  std::atomic<bool> holding{false};
  vorn_plat_mutex *m = vorn_channel_val(chan)->mutex;
  std::thread holder([&] {
    pthread_mutex_lock(m);
    holding = true;
    wait_until([] { return never.load(); }, 0xFFFFFFFFu);
  });
  holder.detach();
  blocking([&] { wait_until([&] { return registered.load() != -1 && holding.load(); }); });
  if (registered.load() != 1) return 13;
  /* Created last, with the lock held until the fork: it waits for it
   * (bound to the domain first, so the fork leaves it behind). */
  long bound0 = HostCalls::count(H_INIT_DOMAIN_SELF);
  if (!spawn(nothing_task, nullptr).ok()) return 12;
  if (!wait_until([&] { return HostCalls::count(H_INIT_DOMAIN_SELF) > bound0; })) return 16;
  sleep_ms(100);
  if (ring_of(self_record()).size() != 4) return 14;

  if (!vt::call_void([] { vorn_host_fork_child(); }).ok()) return 15;

  /* One record, holding the lock. */
  vorn_thread_t me = self_record();
  if (me == nullptr || ring_of(me).size() != 1 || me->next != me || me->prev != me) return 20;
  if (vorn_thread_self(VORN_UNIT) != me->descr) return 21;
  if (vorn_int_val(vorn_thread_id(me->descr)) != 0) return 22;
  if (!vt::call([] { return vorn_thread_yield(VORN_UNIT); }).ok()) return 23;
  blocking([] {});
  Root more(vt::build(vt::list({vt::s("still"), vt::s("working")})));
  if (vt::to_strings(more) != std::vector<std::string>{"still", "working"}) return 24;

  /* The channel's mutex is usable again. */
  if (!vt::call([&] { return vorn_ml_output(chan, line, vorn_val_int(0), vorn_val_int(15)); }).ok()) return 30;
  if (!vt::call([&] { return vorn_ml_flush(chan); }).ok()) return 31;

  /* The tick thread is gone: the next creation starts a new one. */
  long bound = HostCalls::count(H_INIT_DOMAIN_SELF);
  vt::VornResult d = spawn(nothing_task, nullptr);
  if (!d.ok()) return 40;
  blocking([&] { wait_until([&] { return HostCalls::count(H_INIT_DOMAIN_SELF) >= bound + 2; }, 5000); });
  if (HostCalls::count(H_INIT_DOMAIN_SELF) != bound + 2) return 41;   /* a tick thread and the new thread */
  if (!vt::call([&] { return vorn_thread_join(d.result()); }).ok()) return 42;
  if (ring_of(self_record()).size() != 1) return 43;
  auto t0 = std::chrono::steady_clock::now();
  vorn_thread_cleanup(VORN_UNIT);
  if (std::chrono::steady_clock::now() - t0 > std::chrono::seconds(5)) return 44;
  if (!vt::call([&] { return vorn_ml_close_channel(chan); }).ok()) return 45;
  fflush(stdout);
  /* The threads left behind never end: leave without waiting for them. */
  fflush(stderr);
  TerminateProcess(GetCurrentProcess(), 0);
  return 0;
}

TEST_F(Threads, ForkReinitialisationLeavesOneRecordHoldingTheLockAndUsableChannels)
{
  std::string file = path("after_fork.txt");
  EXPECT_EQ(vt::run_child("fork_reinit", {file}), 0);
  EXPECT_EQ(read_file(file), "after the fork\n");
}

}  // namespace

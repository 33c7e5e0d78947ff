/* select: (a) the sockets-only path on 10 sockets, one ready, against raw
 * Winsock select on the same sockets; (b) the latency from a write into a
 * pipe to the return of a select already waiting on it; (c) the latency
 * from a send on a socket to the return of a select watching that socket
 * and a pipe (the worker path).  oslayer.dll is loaded by name; the host
 * runs in its normal mode. */
#include <algorithm>
#include <string>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "bench_oslayer.h"
#include "vorn.h"
#include "oslayer/unixsupport.h"

static HMODULE oslayer;

template <class F> static F sym(F, const char *name) { return bench::sym<F>(oslayer, name); }

static decltype(&vorn_unix_startup) p_startup;
static decltype(&vorn_unix_cleanup) p_cleanup;
static decltype(&vorn_win32_alloc_handle) p_alloc_handle;
static decltype(&vorn_win32_alloc_socket) p_alloc_socket;
static value (*p_select)(value, value, value, value);

/* A host list of the values, kept in *root. */
static void make_list(value *root, const std::vector<value *> &items)
{
  *root = VORN_EMPTY_LIST;
  for (size_t k = items.size(); k-- > 0;) {
    value cell = vorn_alloc(2, 0);
    vorn_initialize(&vorn_field(cell, 0), *items[k]);
    vorn_initialize(&vorn_field(cell, 1), *root);
    vorn_modify_generational_global_root(root, cell);
  }
}

static value *new_root(value v)
{
  value *r = new value(v);
  vorn_register_generational_global_root(r);
  return r;
}

static double now_ms() { return bench::now_s() * 1e3; }

/* Median and maximum of `trials` latencies from feed() on another thread
 * (after a pause of 20 to 40 ms, so that a polling job is in its steady
 * back-off) to the return of a select on the lists. */
template <class Feed, class Drain>
static void latency(const char *name, value *readfds, value *empty, value *timeout, Feed feed, Drain drain,
                    int trials, double goal_median, double goal_max)
{
  std::vector<double> lat;
  int misses = 0;
  for (int t = 0; t < trials; t++) {
    std::atomic<double> fed{0};
    std::thread feeder([&, t] {
      Sleep(20 + (t * 7) % 21);
      fed = now_ms();
      feed();
    });
    value res = p_select(*readfds, *empty, *empty, *timeout);
    double back = now_ms();
    feeder.join();
    if (vorn_field(res, 0) == VORN_EMPTY_LIST) misses++;
    drain();
    lat.push_back(back - fed.load());
  }
  std::sort(lat.begin(), lat.end());
  char max_goal[48] = "", note[160];
  if (goal_max > 0) std::snprintf(max_goal, sizeof max_goal, ", max <= %g ms", goal_max);
  std::snprintf(note, sizeof note, "%d trials; goal median <= %g ms%s%s", trials, goal_median, max_goal,
                misses ? "; SOME RETURNED EMPTY" : "");
  bench::line(name, bench::time("median", lat[lat.size() / 2] / 1e3), bench::time("max", lat.back() / 1e3), -1,
              note);
}

int main()
{
  oslayer = bench::start_oslayer();
  p_startup = sym(p_startup, "vorn_unix_startup");
  p_cleanup = sym(p_cleanup, "vorn_unix_cleanup");
  p_alloc_handle = sym(p_alloc_handle, "vorn_win32_alloc_handle");
  p_alloc_socket = sym(p_alloc_socket, "vorn_win32_alloc_socket");
  p_select = (value(*)(value, value, value, value))bench::sym<void *>(oslayer, "vorn_unix_select");
  p_startup(VORN_UNIT);

  /* (a) ten connected sockets, the fifth with a byte waiting. */
  const int n = 10;
  SOCKET mine[n], peer[n];
  std::vector<value *> fds;
  for (int k = 0; k < n; k++) {
    if (!bench::loopback_pair(&mine[k], &peer[k])) {
      std::fprintf(stderr, "cannot make loopback sockets\n");
      return 1;
    }
    fds.push_back(new_root(p_alloc_socket(mine[k])));
  }
  send(peer[4], "x", 1, 0);
  Sleep(50);
  value *list10 = new_root(VORN_EMPTY_LIST);
  make_list(list10, fds);
  value *empty = new_root(VORN_EMPTY_LIST);
  value *tmo = new_root(vorn_copy_double(1.0));
  volatile int found = 0;

  auto raw = [&] {
    fd_set rd;
    FD_ZERO(&rd);
    for (int k = 0; k < n; k++) FD_SET(mine[k], &rd);
    timeval tv = {1, 0};
    select(0, &rd, nullptr, nullptr, &tv);
    int c = 0;
    for (int k = 0; k < n; k++) c += FD_ISSET(mine[k], &rd) ? 1 : 0;
    found = c;
  };
  auto project = [&] {
    value res = p_select(*list10, *empty, *empty, *tmo);
    found = vorn_field(res, 0) != VORN_EMPTY_LIST;
  };
  bench::ratio("(a) 10 sockets, one ready: select vs Winsock", raw, project, 1000, 15);

  {
    /* For reference: the runtime lock released and retaken around the
     * call, which the raw loop does not pay. */
    auto t0 = std::chrono::steady_clock::now();
    for (int k = 0; k < 100000; k++) {
      vorn_enter_blocking_section();
      vorn_leave_blocking_section();
    }
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    bench::line("    runtime lock released and retaken", bench::time("time", s, 100000, "pair"), bench::Cell{}, -1,
                "reference");
  }

  /* (b) a pipe alone. */
  HANDLE pr, pw;
  CreatePipe(&pr, &pw, nullptr, 4096);
  value *pipe_fd = new_root(p_alloc_handle(pr));
  value *pipe_list = new_root(VORN_EMPTY_LIST);
  make_list(pipe_list, {pipe_fd});
  vorn_modify_generational_global_root(tmo, vorn_copy_double(5.0));
  char buf[16];
  DWORD nb;
  latency("(b) pipe write -> select return", pipe_list, empty, tmo,
          [&] { WriteFile(pw, "p", 1, &nb, nullptr); }, [&] { ReadFile(pr, buf, 1, &nb, nullptr); }, 200, 12, 25);

  /* (c) a socket and an idle pipe: the worker path. */
  SOCKET a, b;
  bench::loopback_pair(&a, &b);
  value *sock_fd = new_root(p_alloc_socket(a));
  HANDLE qr, qw;
  CreatePipe(&qr, &qw, nullptr, 4096);
  value *idle_pipe = new_root(p_alloc_handle(qr));
  value *mixed = new_root(VORN_EMPTY_LIST);
  make_list(mixed, {idle_pipe, sock_fd});
  latency("(c) socket send -> select return (+ a pipe)", mixed, empty, tmo, [&] { send(b, "s", 1, 0); },
          [&] { recv(a, buf, 1, 0); }, 200, 2, 0);

  /* For reference: the socket alone on the worker path (a disk file in
   * the exception list adds no job), so no second job to drain. */
  wchar_t tmpw[MAX_PATH + 1];
  GetTempPathW(MAX_PATH, tmpw);
  std::wstring file = std::wstring(tmpw) + L"vorn-bench-select-" + std::to_wstring(GetCurrentProcessId());
  HANDLE fh = CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                          FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  value *file_fd = new_root(p_alloc_handle(fh));
  value *sock_only = new_root(VORN_EMPTY_LIST);
  make_list(sock_only, {sock_fd});
  value *file_list = new_root(VORN_EMPTY_LIST);
  make_list(file_list, {file_fd});
  {
    std::vector<double> lat;
    for (int t = 0; t < 200; t++) {
      std::atomic<double> fed{0};
      std::thread feeder([&, t] {
        Sleep(20 + (t * 7) % 21);
        fed = now_ms();
        send(b, "s", 1, 0);
      });
      p_select(*sock_only, *empty, *file_list, *tmo);
      double back = now_ms();
      feeder.join();
      recv(a, buf, 1, 0);
      lat.push_back(back - fed.load());
    }
    std::sort(lat.begin(), lat.end());
    bench::line("    socket alone on the worker path", bench::time("median", lat[100] / 1e3),
                bench::time("max", lat.back() / 1e3), -1, "200 trials; reference");
  }
  CloseHandle(fh);

  /* For reference: the least a worker design costs here, raw: a second
   * thread waits for the socket's event and relays it to this one. */
  {
    std::vector<double> lat;
    HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE relay = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    for (int t = 0; t < 200; t++) {
      std::atomic<double> fed{0};
      WSAEventSelect(a, ev, FD_READ | FD_CLOSE);
      std::thread waiter([&] {
        WaitForSingleObject(ev, 5000);
        SetEvent(relay);
      });
      std::thread feeder([&, t] {
        Sleep(20 + (t * 7) % 21);
        fed = now_ms();
        send(b, "s", 1, 0);
      });
      WaitForSingleObject(relay, 5000);
      double back = now_ms();
      feeder.join();
      waiter.join();
      WSAEventSelect(a, ev, 0);
      ResetEvent(ev);
      u_long nb = 0;
      ioctlsocket(a, FIONBIO, &nb);
      recv(a, buf, 1, 0);
      lat.push_back(back - fed.load());
    }
    CloseHandle(ev);
    CloseHandle(relay);
    std::sort(lat.begin(), lat.end());
    bench::line("    raw event wait relayed by a second thread", bench::time("median", lat[100] / 1e3),
                bench::time("max", lat.back() / 1e3), -1, "200 trials; reference");
  }

  p_cleanup(VORN_UNIT);
  return bench::summary();
}

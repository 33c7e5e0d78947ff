/* select over real descriptors: the all-empty case, the Winsock path for
 * sockets alone, the job path for pipes, files, sockets and devices, the
 * order of the results, waits that end by readiness or by the timeout,
 * job errors, unsupported descriptors and allocation failures. */
#include "select_util.h"

#include <algorithm>
#include <cmath>
#include <atomic>
#include <memory>
#include <set>
#include <thread>

using namespace sel;

namespace {

class Select : public SelectTest {};

Names sorted(Names v)
{
  std::sort(v.begin(), v.end());
  return v;
}

TEST_F(Select, AllEmptyListsWaitForThePositiveTimeoutOnly)
{
  struct Case {
    double timeout, min_s, max_s;
  } cases[] = {
    {0.5, 0.45, 5.0},
    {-1.0, 0.0, 0.2},
    {0.0, 0.0, 0.2},
  };
  Root empty(VORN_EMPTY_LIST);
  for (auto &c : cases) {
    SCOPED_TRACE(c.timeout);
    double secs;
    VornResult r = select_on(empty, empty, empty, c.timeout, &secs);
    ASSERT_OK(r);
    EXPECT_EQ(vorn_field(r.result(), 0), VORN_EMPTY_LIST);
    EXPECT_EQ(vorn_field(r.result(), 1), VORN_EMPTY_LIST);
    EXPECT_EQ(vorn_field(r.result(), 2), VORN_EMPTY_LIST);
    EXPECT_GE(secs, c.min_s);
    EXPECT_LT(secs, c.max_s);
  }
  EXPECT_EQ(idle_workers(), 0);
}

TEST_F(Select, NanTimeoutIsRefused)
{
  Pipe p;
  ASSERT_TRUE(p.ok());
  Root dp(vorn_win32_alloc_handle(p.rd.get()));
  Root rl(fd_list({&dp}));
  Root empty(VORN_EMPTY_LIST);
  for (const Root *l : {&empty, &rl}) {
    VornResult r = select_on(*l, empty, empty, NAN);
    EXPECT_UNIX_ERROR(r, uerr(UE_EINVAL), "select", "");
  }
}

/* 65 bound UDP sockets, four of them with a datagram waiting: the first 64
 * go through Winsock's select (no worker is used), all 65 through the jobs
 * (two socket jobs), and both find the same ready sockets. */
TEST_F(Select, SixtyFourSocketsTakeTheFastPathSixtyFiveTheJobs)
{
  const int n = 65;
  std::vector<RawSocket> socks(n);
  std::vector<sockaddr_in> addrs(n);
  std::vector<std::unique_ptr<Root>> fds;
  Named known;
  for (int k = 0; k < n; k++) {
    socks[k].reset(bound_udp(&addrs[k]));
    ASSERT_NE(socks[k].get(), INVALID_SOCKET);
    fds.emplace_back(new Root(vorn_win32_alloc_socket(socks[k].get())));
    known.push_back({"s" + std::to_string(k), fds.back().get()});
  }
  RawSocket sender(socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP));
  for (int k : {2, 30, 62, 63})
    ASSERT_EQ(sendto(sender.get(), "x", 1, 0, (sockaddr *)&addrs[k], sizeof(addrs[k])), 1);
  Sleep(50);

  std::vector<const Root *> first64, all65;
  for (int k = 0; k < n; k++) {
    if (k < 64) first64.push_back(fds[k].get());
    all65.push_back(fds[k].get());
  }
  Root l64(fd_list(first64));
  Root l65(fd_list(all65));
  Root empty(VORN_EMPTY_LIST);

  VornResult fast = select_on(l64, empty, empty, 5.0);
  ASSERT_OK(fast);
  /* Reverse order of the argument list. */
  EXPECT_EQ(ready_of(fast, known).rd, (Names{"s63", "s62", "s30", "s2"}));
  EXPECT_EQ(idle_workers(), 0);

  VornResult general = select_on(l65, empty, empty, 5.0);
  ASSERT_OK(general);
  EXPECT_EQ(sorted(ready_of(general, known).rd), sorted(Names{"s63", "s62", "s30", "s2"}));
  EXPECT_EQ(idle_workers(), 2);
}

/* A descriptor given twice is watched once: Winsock's path reports it as
 * often as it was given, the job path once. */
TEST_F(Select, RepeatedDescriptor)
{
  RawSocket a, b;
  ASSERT_TRUE(tcp_pair(a, b));
  ASSERT_EQ(send(b.get(), "x", 1, 0), 1);
  Sleep(50);
  Pipe p;
  ASSERT_TRUE(p.ok() && p.put("y"));
  std::string file = write_file("f.txt", "data");
  RawHandle fh(open_file(widen(file)));
  Root ds(vorn_win32_alloc_socket(a.get()));
  Root dp(vorn_win32_alloc_handle(p.rd.get()));
  Root dfile(vorn_win32_alloc_handle(fh.get()));
  Named known = {{"sock", &ds}, {"pipe", &dp}, {"file", &dfile}};
  Root empty(VORN_EMPTY_LIST);

  Root twice(fd_list({&ds, &ds}));
  VornResult r1 = select_on(twice, empty, empty, 5.0);
  ASSERT_OK(r1);
  EXPECT_EQ(ready_of(r1, known).rd, (Names{"sock", "sock"}));

  Root mixed(fd_list({&dp, &dfile, &dp, &dfile}));
  VornResult r2 = select_on(mixed, mixed, empty, 5.0);
  ASSERT_OK(r2);
  Ready got = ready_of(r2, known);
  EXPECT_EQ(got.rd, (Names{"pipe", "file"}));
  /* The pipe's read end is a pipe all the same: ready for writing. */
  EXPECT_EQ(got.wr, (Names{"file", "pipe"}));
}

/* Descriptors that are ready at once are returned without any wait, even
 * with no time limit; an empty pipe in the read list keeps every case on
 * the job path. */
TEST_F(Select, AlwaysReadyDescriptorsReturnAtOnce)
{
  std::string file = write_file("f.txt", "data");
  RawHandle fh(open_file(widen(file)));
  ASSERT_TRUE(fh.valid());
  Pipe p, q;
  ASSERT_TRUE(p.ok() && q.ok());
  RawSocket unbound(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  ASSERT_NE(unbound.get(), INVALID_SOCKET);
  Root dfile(vorn_win32_alloc_handle(fh.get()));
  Root dempty(vorn_win32_alloc_handle(p.rd.get()));
  Root dwriter(vorn_win32_alloc_handle(q.wr.get()));
  Root dunbound(vorn_win32_alloc_socket(unbound.get()));
  Named known = {{"file", &dfile}, {"empty", &dempty}, {"writer", &dwriter}, {"unbound", &dunbound}};

  struct Case {
    const char *what;
    const Root *fd;
    int mode;   /* 0 read, 1 write */
  } cases[] = {
    {"disk file, read", &dfile, 0},
    {"disk file, write", &dfile, 1},
    {"pipe writer, write", &dwriter, 1},
    {"unbound socket, read", &dunbound, 0},
    {"unbound socket, write", &dunbound, 1},
  };
  Root empty(VORN_EMPTY_LIST);
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    Root rl(c.mode == 0 ? fd_list({&dempty, c.fd}) : fd_list({&dempty}));
    Root wl(c.mode == 1 ? fd_list({c.fd}) : VORN_EMPTY_LIST);
    double secs;
    VornResult r = select_on(rl, wl, empty, -1.0, &secs);
    ASSERT_OK(r);
    Ready got = ready_of(r, known);
    EXPECT_EQ(c.mode == 0 ? got.rd : got.wr, Names{c.fd == &dfile ? "file" : c.fd == &dwriter ? "writer" : "unbound"});
    EXPECT_EQ(c.mode == 0 ? got.wr : got.rd, Names{});
    EXPECT_LT(secs, 2.0);
  }
}

/* A disk file is never exceptional: alone in the exception list it makes
 * the call wait for the whole timeout and return nothing. */
TEST_F(Select, DiskFileInExceptionListIsNeverReturned)
{
  std::string file = write_file("f.txt", "data");
  RawHandle fh(open_file(widen(file)));
  Root dfile(vorn_win32_alloc_handle(fh.get()));
  Root el(fd_list({&dfile}));
  Root empty(VORN_EMPTY_LIST);
  double secs;
  VornResult r = select_on(empty, empty, el, 0.3, &secs);
  ASSERT_OK(r);
  EXPECT_EQ(vorn_field(r.result(), 2), VORN_EMPTY_LIST);
  EXPECT_GE(secs, 0.28);
  EXPECT_LT(secs, 5.0);
}

/* Child: select with a timeout that must not end soon; signals the event
 * named by argv[1] just before the call, exits 0 if the call returns. */
VORN_CHILD_MODE(select_never_returns)
{
  if (argc < 2) return 2;
  host_start(1);
  winsock_up();
  std::string which = argv[0];
  HANDLE ev = OpenEventW(EVENT_MODIFY_STATE, FALSE, widen(argv[1]).c_str());
  if (ev == nullptr) return 3;
  Root empty(VORN_EMPTY_LIST);
  Root el(VORN_EMPTY_LIST);
  double timeout = -1.0;
  RawHandle fh;
  if (which == "except_file") {
    fh.reset(CreateFileW(wself_exe().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr));
    if (!fh.valid()) return 4;
    Root d(vorn_win32_alloc_handle(fh.get()));
    el = fd_list({&d});
  } else if (which == "empty_long") {
    /* 2^32 ms and 100 ms: a conversion that wrapped would sleep 0.1 s. */
    timeout = 4294967.396;
  } else {
    return 5;
  }
  SetEvent(ev);
  VornResult r = select_on(empty, empty, el, timeout);
  return r.ok() ? 0 : 6;
}

TEST_F(Select, CallsThatMustNotReturn)
{
  for (const char *which : {"except_file", "empty_long"}) {
    SCOPED_TRACE(which);
    std::wstring name = L"vorn_select_" + std::to_wstring(GetCurrentProcessId()) + widen(which);
    RawHandle ev(CreateEventW(nullptr, TRUE, FALSE, name.c_str()));
    ASSERT_TRUE(ev.valid());
    Child child;
    ASSERT_TRUE(child.start("select_never_returns", {which, narrow(name)}));
    HANDLE hs[2] = {ev.get(), child.handle()};
    ASSERT_EQ(WaitForMultipleObjects(2, hs, FALSE, 60000), WAIT_OBJECT_0) << "the child did not reach select";
    /* Still inside select a second later. */
    EXPECT_EQ(WaitForSingleObject(child.handle(), 1000), (DWORD)WAIT_TIMEOUT);
    TerminateProcess(child.handle(), 99);
    child.wait();
  }
}

/* A pipe with data and a socket without: the pipe alone, long before the
 * timeout. */
TEST_F(Select, ReadyPipeEndsTheWaitForAnIdleSocket)
{
  RawSocket a, b;
  ASSERT_TRUE(tcp_pair(a, b));
  Pipe p;
  ASSERT_TRUE(p.ok() && p.put("data"));
  Root ds(vorn_win32_alloc_socket(a.get()));
  Root dp(vorn_win32_alloc_handle(p.rd.get()));
  Named known = {{"sock", &ds}, {"pipe", &dp}};
  Root rl(fd_list({&dp, &ds}));
  Root empty(VORN_EMPTY_LIST);
  double secs;
  VornResult r = select_on(rl, empty, empty, 20.0, &secs);
  ASSERT_OK(r);
  EXPECT_EQ(ready_of(r, known).rd, Names{"pipe"});
  EXPECT_LT(secs, 5.0);
  EXPECT_EQ(idle_workers(), 2);   /* both jobs gave their workers back */
}

/* Pipes of both kinds, with and without data, and one whose writer has
 * gone (reading gives end of file at once, so it is ready). */
TEST_F(Select, PipeReadiness)
{
  std::wstring name = L"\\\\.\\pipe\\vorn_select_" + std::to_wstring(GetCurrentProcessId());
  RawHandle server(CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096,
                                    4096, 0, nullptr));
  ASSERT_TRUE(server.valid());
  RawHandle client(CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(client.valid());
  ConnectNamedPipe(server.get(), nullptr);   /* already connected: ERROR_PIPE_CONNECTED */

  struct Case {
    const char *what;
    bool ready;
  } cases[] = {
    {"anonymous, empty", false}, {"anonymous, with data", true}, {"anonymous, writer closed", true},
    {"named, empty", false},     {"named, with data", true},
  };
  Root empty(VORN_EMPTY_LIST);
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::string what = c.what;
    Pipe p;
    ASSERT_TRUE(p.ok());
    HANDLE h = p.rd.get();
    if (what == "anonymous, with data") {
      ASSERT_TRUE(p.put("x"));
    }
    if (what == "anonymous, writer closed") p.wr.close();
    if (what.rfind("named", 0) == 0) h = server.get();
    DWORD n;
    if (what == "named, with data") {
      ASSERT_TRUE(WriteFile(client.get(), "x", 1, &n, nullptr));
    }
    Root d(vorn_win32_alloc_handle(h));
    Named known = {{"pipe", &d}};
    Root rl(fd_list({&d}));
    double secs;
    VornResult r = select_on(rl, empty, empty, c.ready ? 10.0 : 0.2, &secs);
    ASSERT_OK(r);
    EXPECT_EQ(ready_of(r, known).rd, c.ready ? Names{"pipe"} : Names{});
    if (c.ready) EXPECT_LT(secs, 5.0);
    else EXPECT_GE(secs, 0.18);
    if (what == "named, with data") {
      char buf[4];
      ASSERT_TRUE(ReadFile(server.get(), buf, 1, &n, nullptr));   /* select took nothing */
      EXPECT_EQ(n, 1u);
    }
  }
}

/* The lists hold the results in reverse order of the job-list visit: the
 * newest job first, and within a job its later results first. */
TEST_F(Select, ResultOrder)
{
  std::string f1 = write_file("1.txt", "1"), f2 = write_file("2.txt", "2");
  RawHandle h1(open_file(widen(f1))), h2(open_file(widen(f2)));
  Pipe p;
  ASSERT_TRUE(p.ok() && p.put("x"));
  Root d1(vorn_win32_alloc_handle(h1.get()));
  Root d2(vorn_win32_alloc_handle(h2.get()));
  Root dp(vorn_win32_alloc_handle(p.rd.get()));
  Named known = {{"f1", &d1}, {"f2", &d2}, {"pipe", &dp}};
  /* Jobs: the static one (f1, f2, then f2 for writing), then the pipe job
   * pushed in front of it. */
  Root rl(fd_list({&d1, &d2, &dp}));
  Root wl(fd_list({&d2}));
  Root empty(VORN_EMPTY_LIST);
  VornResult r = select_on(rl, wl, empty, 5.0);
  ASSERT_OK(r);
  Ready got = ready_of(r, known);
  EXPECT_EQ(got.rd, (Names{"f2", "f1", "pipe"}));
  EXPECT_EQ(got.wr, Names{"f2"});
  EXPECT_EQ(got.ex, Names{});
}

/* One socket in the read and the write list is watched by one query, and
 * each result names it at its own position in its own list. */
TEST_F(Select, SocketInTwoListsIsReportedInEach)
{
  RawSocket a, b;
  ASSERT_TRUE(tcp_pair(a, b));
  ASSERT_EQ(send(b.get(), "x", 1, 0), 1);
  Sleep(50);
  /* c is bound and never connected: watched by the same socket job, it
   * never becomes ready. */
  RawSocket c(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  sockaddr_in addr = loopback_sockaddr();
  ASSERT_EQ(bind(c.get(), (sockaddr *)&addr, sizeof(addr)), 0);
  Pipe p, q;
  ASSERT_TRUE(p.ok() && q.ok());
  Root da(vorn_win32_alloc_socket(a.get()));
  Root dc(vorn_win32_alloc_socket(c.get()));
  Root dp(vorn_win32_alloc_handle(p.rd.get()));
  Root dq(vorn_win32_alloc_handle(q.rd.get()));
  Named known = {{"a", &da}, {"c", &dc}, {"p", &dp}, {"q", &dq}};
  Root empty(VORN_EMPTY_LIST);
  struct Case {
    const char *what;
    std::vector<const Root *> rd, wr, ex;
  } cases[] = {
    {"third to read, first to write", {&dp, &dq, &da}, {&da}, {}},
    {"third to read, second to write", {&dp, &dq, &da}, {&dc, &da}, {}},
    {"first to write, third to read, second exceptional", {&dp, &dq, &da}, {&da}, {&dc, &da}},
    {"second to write, first to read", {&da, &dp}, {&dc, &da}, {}},
  };
  for (auto &k : cases) {
    SCOPED_TRACE(k.what);
    Root rl(fd_list(k.rd)), wl(fd_list(k.wr)), el(fd_list(k.ex));
    VornResult r = select_on(rl, wl, el, 5.0);
    ASSERT_OK(r);
    Ready got = ready_of(r, known);
    EXPECT_EQ(got.rd, Names{"a"});
    EXPECT_EQ(got.wr, Names{"a"});
    EXPECT_EQ(got.ex, Names{});
  }
}

/* Readiness is a state, not an event: a socket with data still waiting is
 * reported by every select, also after an earlier one reported it. */
TEST_F(Select, SocketStillReadyIsReportedAgain)
{
  RawSocket a, b;
  ASSERT_TRUE(tcp_pair(a, b));
  ASSERT_EQ(send(b.get(), "x", 1, 0), 1);
  Sleep(50);
  Pipe p;
  ASSERT_TRUE(p.ok());
  Root ds(vorn_win32_alloc_socket(a.get()));
  Root dp(vorn_win32_alloc_handle(p.rd.get()));
  Named known = {{"sock", &ds}, {"pipe", &dp}};
  Root rl(fd_list({&dp, &ds}));
  Root wl(fd_list({&ds}));
  Root empty(VORN_EMPTY_LIST);
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE(round);
    double secs;
    VornResult r = select_on(rl, round == 1 ? wl : empty, empty, 5.0, &secs);
    ASSERT_OK(r);
    Ready got = ready_of(r, known);
    EXPECT_EQ(got.rd, Names{"sock"});
    EXPECT_EQ(got.wr, round == 1 ? Names{"sock"} : Names{});
    EXPECT_LT(secs, 2.0);
  }
}

/* Readiness that comes while select waits: another thread writes after
 * 100 ms, and select returns soon after (pipes are polled with a back-off
 * of at most 10 ms). */
TEST_F(Select, ReadinessArrivingWhileWaiting)
{
  struct Case {
    const char *what;
    bool via_socket;
    bool idle_other;   /* an idle descriptor of the other kind is watched too */
  } cases[] = {
    {"pipe alone", false, false},
    {"pipe, idle socket", false, true},
    {"socket, idle pipe", true, true},
  };
  Root empty(VORN_EMPTY_LIST);
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    RawSocket a, b;
    ASSERT_TRUE(tcp_pair(a, b));
    Pipe p;
    ASSERT_TRUE(p.ok());
    Root ds(vorn_win32_alloc_socket(a.get()));
    Root dp(vorn_win32_alloc_handle(p.rd.get()));
    Named known = {{"sock", &ds}, {"pipe", &dp}};
    std::vector<const Root *> l;
    if (!c.via_socket || c.idle_other) l.push_back(&dp);
    if (c.via_socket || c.idle_other) l.push_back(&ds);
    Root rl(fd_list(l));
    std::atomic<double> written{0};
    std::thread writer([&] {
      Sleep(100);
      written = now_s();
      if (c.via_socket)
        send(b.get(), "x", 1, 0);
      else
        p.put("x");
    });
    double secs;
    VornResult r = select_on(rl, empty, empty, 20.0, &secs);
    double returned = now_s();
    writer.join();
    ASSERT_OK(r);
    EXPECT_EQ(ready_of(r, known).rd, Names{c.via_socket ? "sock" : "pipe"});
    EXPECT_GE(secs, 0.09);
    /* The back-off step is 10 ms; the bound leaves room for a loaded machine. */
    EXPECT_LT(returned - written.load(), 1.0);
  }
}

/* Several idle sockets in one job: the one that becomes readable while
 * the job waits is reported, with its own position, and none of the
 * others, whichever place it has in the job. */
TEST_F(Select, OneOfSeveralSocketsBecomingReadable)
{
  Root empty(VORN_EMPTY_LIST);
  for (int target = 0; target < 3; target++) {
    SCOPED_TRACE(target);
    RawSocket a[3], b[3];
    for (int k = 0; k < 3; k++) ASSERT_TRUE(tcp_pair(a[k], b[k]));
    Pipe p;
    ASSERT_TRUE(p.ok());
    Root d0(vorn_win32_alloc_socket(a[0].get()));
    Root d1(vorn_win32_alloc_socket(a[1].get()));
    Root d2(vorn_win32_alloc_socket(a[2].get()));
    Root dp(vorn_win32_alloc_handle(p.rd.get()));
    Named known = {{"s0", &d0}, {"s1", &d1}, {"s2", &d2}, {"pipe", &dp}};
    Root rl(fd_list({&dp, &d0, &d1, &d2}));
    std::thread writer([&] {
      Sleep(100);
      send(b[target].get(), "x", 1, 0);
    });
    double secs;
    VornResult r = select_on(rl, empty, empty, 20.0, &secs);
    writer.join();
    ASSERT_OK(r);
    EXPECT_EQ(ready_of(r, known).rd, Names{std::string("s") + char('0' + target)});
    EXPECT_GE(secs, 0.09);
    EXPECT_LT(secs, 10.0);
  }
}

TEST_F(Select, TimeoutWithNothingReadyReturnsEmptyLists)
{
  RawSocket a, b;
  ASSERT_TRUE(tcp_pair(a, b));
  Pipe p;
  ASSERT_TRUE(p.ok());
  Root ds(vorn_win32_alloc_socket(a.get()));
  Root dp(vorn_win32_alloc_handle(p.rd.get()));
  Root rl(fd_list({&dp, &ds}));
  Root el(fd_list({&ds}));
  Root empty(VORN_EMPTY_LIST);
  double secs;
  VornResult r = select_on(rl, empty, el, 0.3, &secs);
  ASSERT_OK(r);
  for (int k = 0; k < 3; k++) EXPECT_EQ(vorn_field(r.result(), k), VORN_EMPTY_LIST);
  EXPECT_GE(secs, 0.28);
  EXPECT_LT(secs, 5.0);
  EXPECT_EQ(idle_workers(), 2);
}

/* The error a socket's receive gives when nothing comes: a blocking
 * socket waits for its receive timeout, a non-blocking one fails at once. */
int recv_error(SOCKET s)
{
  DWORD ms = 200;
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, (const char *)&ms, sizeof(ms));
  char c;
  return recv(s, &c, 1, 0) == SOCKET_ERROR ? WSAGetLastError() : 0;
}

/* Watching a socket switches it to non-blocking mode for the job's
 * duration; afterwards it is back in the mode its descriptor says. */
TEST_F(Select, SocketBlockingModeFollowsTheDescriptor)
{
  for (bool blocking : {true, false}) {
    SCOPED_TRACE(blocking ? "blocking" : "non-blocking");
    RawSocket a, b;
    ASSERT_TRUE(tcp_pair(a, b));
    Pipe p;
    ASSERT_TRUE(p.ok());
    Root ds(vorn_win32_alloc_socket(a.get()));
    Root dp(vorn_win32_alloc_handle(p.rd.get()));
    if (!blocking) {
      ASSERT_OK(call([&] { return vorn_unix_set_nonblock(ds); }));
    }
    ASSERT_EQ(recv_error(a.get()), blocking ? WSAETIMEDOUT : WSAEWOULDBLOCK);
    Root rl(fd_list({&dp, &ds}));
    Root empty(VORN_EMPTY_LIST);
    VornResult r = select_on(rl, empty, empty, 0.1);
    ASSERT_OK(r);
    EXPECT_EQ(recv_error(a.get()), blocking ? WSAETIMEDOUT : WSAEWOULDBLOCK);
  }
}

/* A job that fails discards every result, its own and the other jobs',
 * and select raises the job's error. */
TEST_F(Select, JobErrorDiscardsResults)
{
  std::string file = write_file("f.txt", "data");
  RawHandle fh(open_file(widen(file)));
  Pipe p, q;
  ASSERT_TRUE(p.ok() && q.ok() && p.put("x"));
  /* The raw errors: peeking at a pipe's write end, and registering events
   * for a word that is no socket. */
  DWORD avail;
  ASSERT_FALSE(PeekNamedPipe(q.wr.get(), nullptr, 0, nullptr, &avail, nullptr));
  DWORD peek_err = GetLastError();
  RawHandle ev(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  SOCKET bogus = (SOCKET)0x7FFFFFF0;
  ASSERT_EQ(WSAEventSelect(bogus, ev.get(), FD_READ), SOCKET_ERROR);
  DWORD sock_err = WSAGetLastError();

  Root dfile(vorn_win32_alloc_handle(fh.get()));
  Root dp(vorn_win32_alloc_handle(p.rd.get()));
  Root dw(vorn_win32_alloc_handle(q.wr.get()));
  Root dbogus(vorn_win32_alloc_socket(bogus));
  struct Case {
    const char *what;
    const Root *bad;
    DWORD err;
  } cases[] = {
    {"pipe write end in the read list", &dw, peek_err},
    {"no socket in a socket job", &dbogus, sock_err},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    /* The ready pipe comes first in the same pipe job; the file is ready
     * at once in the static job. */
    Root rl(fd_list({&dp, c.bad}));
    Root wl(fd_list({&dfile}));
    Root empty(VORN_EMPTY_LIST);
    VornResult r = select_on(rl, wl, empty, 5.0);
    EXPECT_UNIX_ERROR(r, mapped(c.err), "select", "");
  }
  /* The ready pipe was only looked at. */
  char buf[2];
  DWORD n;
  ASSERT_TRUE(ReadFile(p.rd.get(), buf, 1, &n, nullptr));
  EXPECT_EQ(n, 1u);
}

/* A descriptor that cannot be watched aborts the call while the jobs are
 * built: nothing runs, nothing stays allocated, no worker is taken. */
TEST_F(Select, UnsupportedDescriptorRaisesAndLeaksNothing)
{
  RawHandle nul(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(nul.valid());
  ASSERT_EQ(GetFileType(nul.get()), (DWORD)FILE_TYPE_CHAR);
  std::string file = write_file("f.txt", "data");
  RawHandle fh(open_file(widen(file)));
  Pipe p;
  ASSERT_TRUE(p.ok() && p.put("x"));
  RawSocket a, b;
  ASSERT_TRUE(tcp_pair(a, b));
  Root dnul(vorn_win32_alloc_handle(nul.get()));
  Root dinvalid(vorn_win32_alloc_handle(INVALID_HANDLE_VALUE));
  Root dfile(vorn_win32_alloc_handle(fh.get()));
  Root dp(vorn_win32_alloc_handle(p.rd.get()));
  Root ds(vorn_win32_alloc_socket(a.get()));
  Root empty(VORN_EMPTY_LIST);
  for (const Root *bad : {&dnul, &dinvalid}) {
    struct {
      int list;   /* where the bad descriptor goes */
    } where[] = {{0}, {1}, {2}};
    for (auto &w : where) {
      SCOPED_TRACE(testing::Message() << (bad == &dnul ? "NUL" : "invalid handle") << " in list " << w.list);
      /* Jobs of every kind exist before the bad descriptor is met. */
      Root rl(w.list == 0 ? fd_list({&dp, &ds, &dfile, bad}) : fd_list({&dp, &ds, &dfile}));
      Root wl(w.list == 1 ? fd_list({&ds, bad}) : fd_list({&ds}));
      Root el(w.list == 2 ? fd_list({&ds, bad}) : VORN_EMPTY_LIST);
      uintnat b0, y0, b1, y1;
      vorn_stat_usage(&b0, &y0);
      VornResult r = select_on(rl, wl, el, 5.0);
      vorn_stat_usage(&b1, &y1);
      EXPECT_UNIX_ERROR(r, mapped(ERROR_INVALID_HANDLE), "select", "");
      EXPECT_EQ(b1, b0);
      EXPECT_EQ(y1, y0);
      EXPECT_EQ(idle_workers(), 0);
    }
  }
}

/* Every stat allocation of a general-path call failing in turn: the call
 * raises Out_of_memory (its own records) or Unix_error ENOMEM (no worker
 * could be made), or succeeds once the failure lands elsewhere; nothing is
 * left allocated and no worker stays assigned. */
TEST_F(Select, AllocationFailuresLeakNothing)
{
  RawSocket a, b;
  ASSERT_TRUE(tcp_pair(a, b));
  Pipe p, q;
  ASSERT_TRUE(p.ok() && q.ok() && p.put("x"));
  Root ds(vorn_win32_alloc_socket(a.get()));
  Root dp(vorn_win32_alloc_handle(p.rd.get()));
  Root dq(vorn_win32_alloc_handle(q.rd.get()));
  Named known = {{"p", &dp}};
  Root rl(fd_list({&dq, &ds, &dp}));
  Root empty(VORN_EMPTY_LIST);
  uintnat b0, y0;
  vorn_stat_usage(&b0, &y0);
  int succeeded = 0, out_of_memory = 0, enomem = 0;
  for (uintnat nth = 1; nth <= 12; nth++) {
    SCOPED_TRACE(nth);
    vorn_stat_fail_nth(nth);
    VornResult r = select_on(rl, empty, empty, 5.0);
    vorn_stat_fail_nth(0);
    if (r.ok()) {
      succeeded++;
      EXPECT_EQ(ready_of(r, known).rd, Names{"p"});
    } else if (r.exn_name() == "Out_of_memory") {
      out_of_memory++;
    } else {
      EXPECT_UNIX_ERROR(r, uerr(UE_ENOMEM), "select", "");
      enomem++;
    }
    r.clear();
    /* Empty the pool: what remains is what the call left behind. */
    vorn_win32_worker_cleanup();
    vorn_win32_worker_init();
    uintnat b1, y1;
    vorn_stat_usage(&b1, &y1);
    EXPECT_EQ(b1, b0);
    EXPECT_EQ(y1, y0);
  }
  /* The handle buffer, two jobs, the done events and two workers can each
   * fail; later allocations are past the call. */
  EXPECT_GT(out_of_memory, 0);
  EXPECT_GT(enomem, 0);
  EXPECT_GT(succeeded, 0);
}

}  // namespace

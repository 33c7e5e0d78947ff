/* select over a pipe, a loopback socket and a disk file: which descriptor
 * became ready, and how long the call took.  The pipe and the socket get
 * their data from another thread while select waits; the file is ready at
 * once. */
#include "demo_call.h"

#include <winsock2.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

const DemoHost *H;

/* Roots: the descriptors, the call's arguments and its result. */
enum { PIPE_FD, SOCK_FD, FILE_FD, ARG_R, ARG_W, ARG_E, ARG_T, RES, NROOTS };
value roots[NROOTS];

demo_prim4 select_p;
decltype(&vorn_copy_double) copy_double;

value call_select(void *)
{
  return select_p(roots[ARG_R], roots[ARG_W], roots[ARG_E], roots[ARG_T]);
}

void set_root(int k, value v) { H->modify_root(&roots[k], v); }

/* The list of the descriptors in those roots, built in root k. */
void set_fd_list(int k, const std::vector<int> &fds)
{
  set_root(k, VORN_EMPTY_LIST);
  for (size_t j = fds.size(); j-- > 0;) {
    value cell = H->alloc(2, 0);
    H->initialize(&vorn_field(cell, 0), roots[fds[j]]);
    H->initialize(&vorn_field(cell, 1), roots[k]);
    set_root(k, cell);
  }
}

/* The names of the descriptors in a result list. */
std::string names_of(value list)
{
  std::string out;
  for (; list != VORN_EMPTY_LIST; list = vorn_field(list, 1)) {
    value fd = vorn_field(list, 0);
    const char *n = fd == roots[PIPE_FD] ? "pipe" : fd == roots[SOCK_FD] ? "socket" : fd == roots[FILE_FD] ? "file" : "?";
    out += out.empty() ? n : std::string(", ") + n;
  }
  return out.empty() ? "nothing" : out;
}

/* Winsock, found at run time in ws2_32.dll (which oslayer loads): the
 * demo links no import library. */
struct Winsock {
  decltype(&::socket) socket;
  decltype(&::bind) bind;
  decltype(&::listen) listen;
  decltype(&::getsockname) getsockname;
  decltype(&::connect) connect;
  decltype(&::accept) accept;
  decltype(&::send) send;
  decltype(&::recv) recv;
  decltype(&::closesocket) closesocket;
} ws;

template <class F> void find(HMODULE m, F &f, const char *name)
{
  f = reinterpret_cast<F>(reinterpret_cast<void *>(GetProcAddress(m, name)));
}

bool winsock_found()
{
  HMODULE m = LoadLibraryW(L"ws2_32.dll");
  if (m == nullptr) return false;
  find(m, ws.socket, "socket");
  find(m, ws.bind, "bind");
  find(m, ws.listen, "listen");
  find(m, ws.getsockname, "getsockname");
  find(m, ws.connect, "connect");
  find(m, ws.accept, "accept");
  find(m, ws.send, "send");
  find(m, ws.recv, "recv");
  find(m, ws.closesocket, "closesocket");
  return ws.socket && ws.bind && ws.listen && ws.getsockname && ws.connect && ws.accept && ws.send && ws.recv
         && ws.closesocket;
}

bool tcp_pair(SOCKET *a, SOCKET *b)
{
  *a = *b = INVALID_SOCKET;
  SOCKET l = ws.socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (l == INVALID_SOCKET) return false;
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = 0x0100007F;   /* 127.0.0.1 in network order */
  int len = sizeof(addr);
  bool ok = ws.bind(l, (sockaddr *)&addr, sizeof(addr)) == 0 && ws.listen(l, 1) == 0
            && ws.getsockname(l, (sockaddr *)&addr, &len) == 0;
  if (ok) {
    *a = ws.socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ok = *a != INVALID_SOCKET && ws.connect(*a, (sockaddr *)&addr, sizeof(addr)) == 0;
  }
  if (ok) {
    *b = ws.accept(l, nullptr, nullptr);
    ok = *b != INVALID_SOCKET;
  }
  ws.closesocket(l);
  return ok;
}

/* One select on the read list, with `feed` run on another thread after
 * 50 ms; prints what became ready and how long the call took. */
template <class F>
bool one_select(DemoContext &ctx, const char *what, const std::vector<int> &readfds, F feed,
                const std::string &expect)
{
  set_fd_list(ARG_R, readfds);
  set_root(ARG_W, VORN_EMPTY_LIST);
  set_root(ARG_E, VORN_EMPTY_LIST);
  set_root(ARG_T, copy_double(5.0));
  std::thread feeder([&] {
    Sleep(50);
    feed();
  });
  auto t0 = std::chrono::steady_clock::now();
  value out = VORN_UNIT;
  int raised = H->protect(call_select, nullptr, &out);
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  feeder.join();
  set_root(RES, out);
  if (raised) {
    ctx.say("%s: %s", what, ctx.describe_exception(roots[RES]).c_str());
    return false;
  }
  std::string got = names_of(vorn_field(roots[RES], 0));
  ctx.say("%-36s ready for reading: %-8s after %6.1f ms", what, got.c_str(), ms);
  return got == expect;
}

bool scenario(DemoContext &ctx)
{
  H = &ctx.host;
  auto startup = ctx.fn<demo_prim1>("vorn_unix_startup");
  select_p = ctx.fn<demo_prim4>("vorn_unix_select");
  auto alloc_handle = ctx.fn<value (*)(HANDLE)>("vorn_win32_alloc_handle");
  auto alloc_socket = ctx.fn<value (*)(SOCKET)>("vorn_win32_alloc_socket");
  auto pool_cleanup = ctx.fn<void (*)(void)>("vorn_win32_worker_cleanup");
  auto pool_init = ctx.fn<void (*)(void)>("vorn_win32_worker_init");
  copy_double = DEMO_HOST_FN(ctx, vorn_copy_double);

  uintnat blocks0 = demo_stat_blocks(*H);
  for (int k = 0; k < NROOTS; k++) {
    roots[k] = VORN_UNIT;
    H->register_root(&roots[k]);
  }
  value out = VORN_UNIT;
  H->protect([](void *p) { return ((demo_prim1)p)(VORN_UNIT); }, (void *)startup, &out);

  HANDLE pr = nullptr, pw = nullptr;
  SOCKET sa = INVALID_SOCKET, sb = INVALID_SOCKET;
  wchar_t tmpw[MAX_PATH + 1];
  GetTempPathW(MAX_PATH, tmpw);
  std::wstring file = std::wstring(tmpw) + L"vorn-demo-select-" + std::to_wstring(GetCurrentProcessId()) + L".txt";
  HANDLE fh = CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                          FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  bool ok = winsock_found() && CreatePipe(&pr, &pw, nullptr, 4096) && tcp_pair(&sa, &sb) && fh != INVALID_HANDLE_VALUE;
  if (!ok) ctx.say("could not make the pipe, the socket pair or the file");

  if (ok) {
    set_root(PIPE_FD, alloc_handle(pr));
    set_root(SOCK_FD, alloc_socket(sa));
    set_root(FILE_FD, alloc_handle(fh));
    std::vector<int> pipe_and_socket = {PIPE_FD, SOCK_FD};
    DWORD n;
    char buf[16];
    ok = one_select(ctx, "pipe + socket, data into the pipe", pipe_and_socket,
                    [&] { WriteFile(pw, "p", 1, &n, nullptr); }, "pipe");
    ReadFile(pr, buf, sizeof buf, &n, nullptr);
    ok = one_select(ctx, "pipe + socket, data into the socket", pipe_and_socket,
                    [&] { ws.send(sb, "s", 1, 0); }, "socket") && ok;
    ws.recv(sa, buf, sizeof buf, 0);
    ok = one_select(ctx, "pipe + socket + file", {PIPE_FD, SOCK_FD, FILE_FD},
                    [&] {}, "file") && ok;
  }

  if (pr) CloseHandle(pr);
  if (pw) CloseHandle(pw);
  if (sa != INVALID_SOCKET) ws.closesocket(sa);
  if (sb != INVALID_SOCKET) ws.closesocket(sb);
  if (fh != INVALID_HANDLE_VALUE) CloseHandle(fh);
  for (int k = 0; k < NROOTS; k++) H->remove_root(&roots[k]);
  /* The workers select used wait in the pool (stat memory); empty it to
   * see that nothing else was left behind. */
  pool_cleanup();
  pool_init();
  ok = demo_stat_balanced(ctx, blocks0) && ok;
  return ok;
}

}  // namespace

DEMO_SCENARIO(oslayer, "select: a pipe, a socket and a file, readiness and wait times", scenario);

/* Loopback TCP through vorn_unix_send/vorn_unix_recv against the raw
 * Winsock calls on another connection of the same kind:
 *   - ping-pong of 64-byte messages (A sends, B receives and answers, A
 *     receives), one round trip per call;
 *   - a 64 MiB transfer in 64 KiB chunks (each chunk sent, then received
 *     in full before the next).
 * Both ends are driven from the main thread, so the figures hold the
 * per-call cost (the primitives copy through their local buffer and enter
 * a blocking section) and no thread hand-over.  oslayer.dll is loaded by
 * name; the host runs in its normal mode. */
#include <cstdio>
#include <cstring>
#include <vector>

#include "bench_oslayer.h"
#include "vorn.h"
#include "oslayer/unixsupport.h"
#include "oslayer/sockets.h"

static HMODULE oslayer;

template <class F> static F sym(F, const char *name) { return bench::sym<F>(oslayer, name); }

static decltype(&vorn_unix_startup) p_startup;
static decltype(&vorn_unix_cleanup) p_cleanup;
static decltype(&vorn_unix_send) p_send;
static decltype(&vorn_unix_recv) p_recv;
static decltype(&vorn_win32_alloc_socket) p_alloc_socket;

enum { MSG_SIZE = 64, CHUNK = 65536, TOTAL = 64 << 20 };

/* Raw pair for the baseline, descriptor values on another pair for the
 * project. */
static SOCKET raw_a, raw_b, sock_a, sock_b;
static value fd_a = VORN_UNIT, fd_b = VORN_UNIT, msg_buf = VORN_UNIT, chunk_buf = VORN_UNIT;
static char raw_msg[MSG_SIZE], raw_chunk[CHUNK];

/* A loopback pair with Nagle off and 4 MiB buffers on both ends. */
static bool tcp_pair(SOCKET *a, SOCKET *b)
{
  if (!bench::loopback_pair(a, b)) return false;
  int one = 1, big = 4 << 20;
  for (SOCKET s : {*a, *b}) {
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, (char *)&one, sizeof one);
    setsockopt(s, SOL_SOCKET, SO_SNDBUF, (char *)&big, sizeof big);
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, (char *)&big, sizeof big);
  }
  return true;
}

static void raw_recv_all(SOCKET s, char *p, int n)
{
  while (n > 0) {
    int r = recv(s, p, n, 0);
    if (r <= 0) {
      std::fprintf(stderr, "recv failed (%d)\n", WSAGetLastError());
      std::exit(1);
    }
    p += r;
    n -= r;
  }
}

static void raw_send_all(SOCKET s, const char *p, int n)
{
  while (n > 0) {
    int r = send(s, p, n, 0);
    if (r <= 0) {
      std::fprintf(stderr, "send failed (%d)\n", WSAGetLastError());
      std::exit(1);
    }
    p += r;
    n -= r;
  }
}

static void p_send_all(value fd, value *buf, intnat n)
{
  intnat ofs = 0;
  while (ofs < n) ofs += vorn_int_val(p_send(fd, *buf, vorn_val_int(ofs), vorn_val_int(n - ofs), VORN_EMPTY_LIST));
}

static void p_recv_all(value fd, value *buf, intnat n)
{
  intnat ofs = 0;
  while (ofs < n) {
    intnat r = vorn_int_val(p_recv(fd, *buf, vorn_val_int(ofs), vorn_val_int(n - ofs), VORN_EMPTY_LIST));
    if (r == 0) {
      std::fprintf(stderr, "unexpected end of stream\n");
      std::exit(1);
    }
    ofs += r;
  }
}

static void raw_ping_pong()
{
  raw_send_all(raw_a, raw_msg, MSG_SIZE);
  raw_recv_all(raw_b, raw_msg, MSG_SIZE);
  raw_send_all(raw_b, raw_msg, MSG_SIZE);
  raw_recv_all(raw_a, raw_msg, MSG_SIZE);
}

static void project_ping_pong()
{
  p_send_all(fd_a, &msg_buf, MSG_SIZE);
  p_recv_all(fd_b, &msg_buf, MSG_SIZE);
  p_send_all(fd_b, &msg_buf, MSG_SIZE);
  p_recv_all(fd_a, &msg_buf, MSG_SIZE);
}

static void raw_transfer()
{
  for (int sent = 0; sent < TOTAL; sent += CHUNK) {
    raw_send_all(raw_a, raw_chunk, CHUNK);
    raw_recv_all(raw_b, raw_chunk, CHUNK);
  }
}

static void project_transfer()
{
  for (int sent = 0; sent < TOTAL; sent += CHUNK) {
    p_send_all(fd_a, &chunk_buf, CHUNK);
    p_recv_all(fd_b, &chunk_buf, CHUNK);
  }
}

int main()
{
  oslayer = bench::start_oslayer();
  p_startup = sym(p_startup, "vorn_unix_startup");
  p_cleanup = sym(p_cleanup, "vorn_unix_cleanup");
  p_send = sym(p_send, "vorn_unix_send");
  p_recv = sym(p_recv, "vorn_unix_recv");
  p_alloc_socket = sym(p_alloc_socket, "vorn_win32_alloc_socket");
  p_startup(VORN_UNIT);

  if (!tcp_pair(&raw_a, &raw_b) || !tcp_pair(&sock_a, &sock_b)) {
    std::fprintf(stderr, "cannot make loopback connections\n");
    return 1;
  }
  for (value *root : {&fd_a, &fd_b, &msg_buf, &chunk_buf}) vorn_register_global_root(root);
  fd_a = p_alloc_socket(sock_a);
  fd_b = p_alloc_socket(sock_b);
  msg_buf = vorn_alloc_string(MSG_SIZE);
  chunk_buf = vorn_alloc_string(CHUNK);
  std::memset(raw_msg, 'm', MSG_SIZE);
  std::memset(raw_chunk, 'c', CHUNK);
  std::memset((char *)vorn_bytes_val(msg_buf), 'm', MSG_SIZE);
  std::memset((char *)vorn_bytes_val(chunk_buf), 'c', CHUNK);

  bench::ratio("loopback ping-pong, 64-byte messages", raw_ping_pong, project_ping_pong, 2000, 15);
  bench::ratio("loopback 64 MiB in 64 KiB chunks", raw_transfer, project_transfer, 1, 7);

  for (SOCKET s : {raw_a, raw_b, sock_a, sock_b}) closesocket(s);
  p_cleanup(VORN_UNIT);
  return bench::summary();
}

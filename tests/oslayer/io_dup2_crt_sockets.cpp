/* dup2 of sockets when either side has a C runtime descriptor: afterwards
 * fd2's record and fd2's descriptor name one socket, a copy of fd1's, so
 * that bytes through either reach fd1's peer and closing either ends the
 * connection once fd1 is closed too, as without dup2. */
#include "core_util.h"

using namespace osa;

namespace {

enum which_crt { CRT_FD1, CRT_FD2, CRT_BOTH };
enum how_closed { CLOSE_RECORD, CLOSE_DESCRIPTOR };

const char *crt_name(which_crt w)
{
  return w == CRT_FD1 ? "fd1 only" : w == CRT_FD2 ? "fd2 only" : "both";
}

class IoDup2CrtSockets : public DescrTest {
 protected:
  /* Closing a socket's record leaves its C runtime descriptor wrapping
   * the released value.  Free such a number once its handle is gone, so
   * that no later test meets it when the value is handed out again;
   * _close fails on the dead handle but frees the number. */
  static void forget_stale(int n)
  {
    if (n < 0 || _get_osfhandle(n) == -1) return;
    if (!handle_open((HANDLE)_get_osfhandle(n))) _close(n);
  }
  /* Lowest free C runtime descriptor number. */
  static int lowest_free()
  {
    int p = _open("NUL", _O_RDONLY | _O_BINARY);
    if (p >= 0) _close(p);
    return p;
  }
};

/* Receive exactly n bytes (a bounded wait: the socket has a receive
 * timeout); "" plus what arrived when the stream ends or fails early. */
std::string recv_n(SOCKET s, size_t n)
{
  std::string out;
  char buf[256];
  while (out.size() < n) {
    int r = recv(s, buf, (int)std::min(sizeof buf, n - out.size()), 0);
    if (r <= 0) break;
    out.append(buf, r);
  }
  return out;
}

/* 0 at end of stream, -1 (timeout or error) when the stream stays open. */
int recv_end(SOCKET s)
{
  char c;
  return recv(s, &c, 1, 0);
}

void bound_waits(SOCKET s)
{
  DWORD ms = 20000;
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, (const char *)&ms, sizeof ms);
}

TEST_F(IoDup2CrtSockets, RecordAndDescriptorShareOneCopyOfFd1)
{
  for (which_crt w : {CRT_FD1, CRT_FD2, CRT_BOTH}) {
    for (how_closed how : {CLOSE_RECORD, CLOSE_DESCRIPTOR}) {
      SCOPED_TRACE(testing::Message() << "C runtime descriptor on " << crt_name(w) << ", closing fd2's "
                                      << (how == CLOSE_RECORD ? "record" : "descriptor"));
      RawSocket a1, b1, a2, b2;
      ASSERT_TRUE(tcp_pair(a1, b1));
      ASSERT_TRUE(tcp_pair(a2, b2));
      bound_waits(b1.get());
      bound_waits(b2.get());
      Root d1(vorn_win32_alloc_socket(a1.release())), d2(vorn_win32_alloc_socket(a2.release()));
      int n1 = -1, n2 = -1;
      if (w != CRT_FD2) n1 = crt_of(d1);
      if (w != CRT_FD1) n2 = crt_of(d2);
      int free0 = lowest_free();
      SOCKET old = descr_socket(d2);

      ASSERT_OK(call([&] { return vorn_unix_dup2(VORN_NONE, d1, d2); }));
      /* fd2's old socket was released as a socket: Winsock no longer
       * knows it (nothing has made a handle since, so its value is not
       * someone else's yet). */
      EXPECT_EQ(closesocket(old), SOCKET_ERROR);
      EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
      /* No descriptor made or left behind by the call itself. */
      EXPECT_EQ(lowest_free(), free0);
      EXPECT_EQ(descr_crt(d1), n1);
      EXPECT_EQ(descr_crt(d2), n2);
      if (n1 != -1) {
        EXPECT_EQ(_get_osfhandle(n1), (intptr_t)descr_socket(d1));
      }
      EXPECT_NE(descr_socket(d2), descr_socket(d1));
      /* fd2's old socket is gone: its peer sees the end. */
      EXPECT_EQ(recv_end(b2.get()), 0);

      /* fd2's descriptor (made now when it had none) wraps the record's
       * own socket, and both carry bytes to fd1's peer. */
      if (n2 == -1) n2 = crt_of(d2);
      ASSERT_NE(n2, -1);
      EXPECT_EQ(_get_osfhandle(n2), (intptr_t)descr_socket(d2));
      put(d2, "record");
      EXPECT_EQ(recv_n(b1.get(), 6), "record");
      ASSERT_EQ(_write(n2, "descriptor", 10), 10);
      EXPECT_EQ(recv_n(b1.get(), 10), "descriptor");

      /* One close of fd2 and the close of fd1 end the connection. */
      if (how == CLOSE_RECORD)
        EXPECT_OK(call([&] { return vorn_unix_close(d2); }));
      else
        EXPECT_EQ(_close(n2), 0);
      EXPECT_OK(call([&] { return vorn_unix_close(d1); }));
      EXPECT_EQ(recv_end(b1.get()), 0);
      forget_stale(n1);
      forget_stale(n2);
    }
  }
}

TEST_F(IoDup2CrtSockets, ClosesLikeTheSameClosesWithoutDup2)
{
  /* The reference: a socket whose record and descriptor were never
   * touched by dup2 ends its connection with either close alone. */
  for (how_closed how : {CLOSE_RECORD, CLOSE_DESCRIPTOR}) {
    SCOPED_TRACE(how == CLOSE_RECORD ? "record" : "descriptor");
    RawSocket a, b;
    ASSERT_TRUE(tcp_pair(a, b));
    bound_waits(b.get());
    Root d(vorn_win32_alloc_socket(a.release()));
    int n = crt_of(d);
    ASSERT_NE(n, -1);
    if (how == CLOSE_RECORD)
      EXPECT_OK(call([&] { return vorn_unix_close(d); }));
    else
      EXPECT_EQ(_close(n), 0);
    EXPECT_EQ(recv_end(b.get()), 0);
    forget_stale(n);
  }
}

TEST_F(IoDup2CrtSockets, KeepsFd2NumberAboveFreeLowerNumbers)
{
  /* Free numbers below fd2's descriptor must not capture the new socket:
   * fd2 keeps its own number. */
  RawSocket a1, b1, a2, b2;
  ASSERT_TRUE(tcp_pair(a1, b1));
  ASSERT_TRUE(tcp_pair(a2, b2));
  bound_waits(b1.get());
  int holes[3];
  for (int &h : holes) h = _open("NUL", _O_RDONLY | _O_BINARY);
  Root d1(vorn_win32_alloc_socket(a1.get())), d2(vorn_win32_alloc_socket(a2.release()));
  int n2 = crt_of(d2);
  for (int h : holes) {
    ASSERT_GE(h, 0);
    ASSERT_LT(h, n2);
    _close(h);
  }
  Root cloexec(build(some(b(true))));
  ASSERT_OK(call([&] { return vorn_unix_dup2(cloexec, d1, d2); }));
  EXPECT_EQ(descr_crt(d2), n2);
  EXPECT_EQ(_get_osfhandle(n2), (intptr_t)descr_socket(d2));
  EXPECT_FALSE(inheritable((HANDLE)descr_socket(d2)));
  EXPECT_EQ(lowest_free(), holes[0]);
  ASSERT_EQ(_write(n2, "low", 3), 3);
  EXPECT_EQ(recv_n(b1.get(), 3), "low");
  EXPECT_EQ(_close(n2), 0);
}

TEST_F(IoDup2CrtSockets, FailureBeforeRebindingLeavesFd2Intact)
{
  /* The placeholders' record cannot be had: dup2 raises ENOMEM and fd2 keeps
   * its socket and number; the copy made for it is closed. */
  RawSocket a1, b1, a2, b2;
  ASSERT_TRUE(tcp_pair(a1, b1));
  ASSERT_TRUE(tcp_pair(a2, b2));
  bound_waits(b2.get());
  Root d1(vorn_win32_alloc_socket(a1.get())), d2(vorn_win32_alloc_socket(a2.release()));
  int n2 = crt_of(d2);
  SOCKET old = descr_socket(d2);
  int free0 = lowest_free();
  vorn_stat_fail_nth(1);
  VornResult r = call([&] { return vorn_unix_dup2(VORN_NONE, d1, d2); });
  vorn_stat_fail_nth(0);
  EXPECT_UNIX_ERROR(r, uerr(UE_ENOMEM), "dup2", std::string(""));
  EXPECT_EQ(descr_socket(d2), old);
  EXPECT_EQ(descr_crt(d2), n2);
  EXPECT_EQ(_get_osfhandle(n2), (intptr_t)old);
  EXPECT_EQ(lowest_free(), free0);
  put(d2, "intact");
  EXPECT_EQ(recv_n(b2.get(), 6), "intact");
  EXPECT_EQ(_close(n2), 0);
  EXPECT_EQ(recv_end(b2.get()), 0);
}

}  // namespace

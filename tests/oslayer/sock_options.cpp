/* Socket options: each value type set and read back, the values Winsock
 * sees, the error-valued option, refusals with their per-type names. */
#include "sock_util.h"

using namespace osa;

namespace {

class SockOptions : public SockTest {
 protected:
  VornResult get(int ty, const Root &sk, int opt)
  {
    return call([&] { return vorn_unix_getsockopt(vorn_val_int(ty), sk, vorn_val_int(opt)); });
  }
  VornResult set(int ty, const Root &sk, int opt, const Root &v)
  {
    return call([&] { return vorn_unix_setsockopt(vorn_val_int(ty), sk, vorn_val_int(opt), v); });
  }
};

/* The option's value as Winsock holds it (some options fill one byte). */
int raw_int(SOCKET s, int level, int opt)
{
  int v = 0, len = sizeof v;
  EXPECT_EQ(getsockopt(s, level, opt, (char *)&v, &len), 0);
  return v;
}

TEST_F(SockOptions, EachTypeReadsBackWhatWasSet)
{
  Root tcp, udp, tcp6;
  make_socket(tcp, PF_INET_, SOCK_STREAM_);
  make_socket(udp, PF_INET_, SOCK_DGRAM_);
  bool v6 = have_ipv6();
  if (v6) make_socket(tcp6, PF_INET6_, SOCK_STREAM_);
  struct Case {
    const char *what;
    const Root *sk;
    int ty, opt;
    V val;          /* set, then expected back */
    int level, raw_opt, raw;   /* what Winsock then holds (raw_opt 0: not checked) */
  } cases[] = {
    {"SO_REUSEADDR true", &tcp, TYPE_BOOL, 2, b(true), SOL_SOCKET, SO_REUSEADDR, 1},
    {"SO_REUSEADDR false", &tcp, TYPE_BOOL, 2, b(false), SOL_SOCKET, SO_REUSEADDR, 0},
    {"SO_KEEPALIVE", &tcp, TYPE_BOOL, 3, b(true), SOL_SOCKET, SO_KEEPALIVE, 1},
    {"SO_OOBINLINE", &tcp, TYPE_BOOL, 5, b(true), SOL_SOCKET, SO_OOBINLINE, 1},
    {"TCP_NODELAY", &tcp, TYPE_BOOL, 7, b(true), IPPROTO_TCP, TCP_NODELAY, 1},
    {"SO_BROADCAST", &udp, TYPE_BOOL, 1, b(true), SOL_SOCKET, SO_BROADCAST, 1},
    {"SO_DONTROUTE", &udp, TYPE_BOOL, 4, b(true), SOL_SOCKET, SO_DONTROUTE, 1},
    {"IPV6_V6ONLY true", &tcp6, TYPE_BOOL, 8, b(true), IPPROTO_IPV6, IPV6_V6ONLY, 1},
    {"IPV6_V6ONLY false", &tcp6, TYPE_BOOL, 8, b(false), IPPROTO_IPV6, IPV6_V6ONLY, 0},
    {"SO_SNDBUF", &tcp, TYPE_INT, 0, i(32768), SOL_SOCKET, SO_SNDBUF, 0},
    {"SO_RCVBUF", &tcp, TYPE_INT, 1, i(16384), SOL_SOCKET, SO_RCVBUF, 0},
    {"SO_LINGER none", &tcp, TYPE_LINGER, 0, none(), 0, 0, 0},
    {"SO_LINGER some 5", &tcp, TYPE_LINGER, 0, some(i(5)), 0, 0, 0},
    {"SO_RCVTIMEO 2.5", &tcp, TYPE_TIMEVAL, 0, flt(2.5), SOL_SOCKET, SO_RCVTIMEO, 2500},
    {"SO_SNDTIMEO 0.25", &tcp, TYPE_TIMEVAL, 1, flt(0.25), SOL_SOCKET, SO_SNDTIMEO, 250},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    if (c.sk == &tcp6 && !v6) continue;   /* no IPv6 here: the IPv4 cases still run */
    Root v(build(c.val));
    ASSERT_OK(set(c.ty, *c.sk, c.opt, v));
    VornResult r = get(c.ty, *c.sk, c.opt);
    ASSERT_OK(r);
    switch (c.ty) {
    case TYPE_BOOL:
      EXPECT_EQ(r.result(), v.get());
      break;
    case TYPE_INT:
      /* Winsock may round buffer sizes; the primitive gives its answer. */
      EXPECT_EQ(r.result(), vorn_val_int(raw_int(descr_socket(*c.sk), SOL_SOCKET, c.opt == 0 ? SO_SNDBUF : SO_RCVBUF)));
      EXPECT_GE(vorn_int_val(r.result()), vorn_int_val(v.get()));
      break;
    case TYPE_LINGER: {
      linger lg = {};
      int len = sizeof lg;
      ASSERT_EQ(getsockopt(descr_socket(*c.sk), SOL_SOCKET, SO_LINGER, (char *)&lg, &len), 0);
      if (vorn_is_int(v.get())) {
        EXPECT_EQ(r.result(), VORN_NONE);
        EXPECT_EQ(lg.l_onoff, 0);
      } else {
        ASSERT_TRUE(is_some(r.result()));
        EXPECT_EQ(some_value(r.result()), vorn_val_int(5));
        EXPECT_NE(lg.l_onoff, 0);
        EXPECT_EQ(lg.l_linger, 5);
      }
      break;
    }
    case TYPE_TIMEVAL:
      EXPECT_EQ(vorn_tag_val(r.result()), (tag_t)VORN_DOUBLE_TAG);
      EXPECT_DOUBLE_EQ(vorn_double_val(r.result()), vorn_double_val(v.get()));
      break;
    }
    if (c.raw_opt != 0 && c.ty == TYPE_BOOL) {
      EXPECT_EQ(raw_int(descr_socket(*c.sk), c.level, c.raw_opt) != 0, c.raw != 0);
    }
    if (c.ty == TYPE_TIMEVAL) {
      EXPECT_EQ(raw_int(descr_socket(*c.sk), c.level, c.raw_opt), c.raw);
    }
  }
  close_sock(tcp);
  close_sock(udp);
  if (v6) close_sock(tcp6);
}

TEST_F(SockOptions, ReadOnlyOptionsFollowTheSocket)
{
  Root tcp, udp, listener;
  make_socket(tcp, PF_INET_, SOCK_STREAM_);
  make_socket(udp, PF_INET_, SOCK_DGRAM_);
  make_listener(listener, PF_INET_);
  VornResult t1 = get(TYPE_INT, tcp, 3), t2 = get(TYPE_INT, udp, 3);
  ASSERT_OK(t1);
  ASSERT_OK(t2);
  EXPECT_EQ(t1.result(), vorn_val_int(1));
  EXPECT_EQ(t2.result(), vorn_val_int(2));
  /* SO_ACCEPTCONN: true once listening. */
  VornResult l1 = get(TYPE_BOOL, listener, 6), l2 = get(TYPE_BOOL, tcp, 6);
  ASSERT_OK(l1);
  ASSERT_OK(l2);
  EXPECT_EQ(l1.result(), VORN_TRUE);
  EXPECT_EQ(l2.result(), VORN_FALSE);
  /* SO_ERROR through the integer table: 0 on a fresh socket. */
  VornResult e = get(TYPE_INT, tcp, 2);
  ASSERT_OK(e);
  EXPECT_EQ(e.result(), vorn_val_int(0));
  for (Root *sk : {&tcp, &udp, &listener}) close_sock(*sk);
}

TEST_F(SockOptions, PendingErrorIsNoneThenTheRefusedConnection)
{
  Root gone, client;
  make_socket(gone, PF_INET_, SOCK_STREAM_);
  intnat port = bind_loopback(gone, PF_INET_);
  close_sock(gone);
  make_socket(client, PF_INET_, SOCK_STREAM_);
  VornResult before = get(TYPE_UNIX_ERROR, client, 0);
  ASSERT_OK(before);
  EXPECT_EQ(before.result(), VORN_NONE);

  ASSERT_OK(call([&] { return vorn_unix_set_nonblock(client); }));
  Root dest(build(inet(loopback4(), port)));
  EXPECT_UNIX_ERROR(call([&] { return vorn_unix_connect(client, dest); }), uerr(UE_EWOULDBLOCK), "connect", "");
  fd_set w, x;
  FD_ZERO(&w);
  FD_ZERO(&x);
  FD_SET(descr_socket(client), &w);
  FD_SET(descr_socket(client), &x);
  timeval tv = {30, 0};
  ASSERT_GE(select(0, nullptr, &w, &x, &tv), 1);
  VornResult after = get(TYPE_UNIX_ERROR, client, 0);
  ASSERT_OK(after);
  ASSERT_TRUE(is_some(after.result()));
  EXPECT_EQ(some_value(after.result()), vorn_val_int(UE_ECONNREFUSED));
  close_sock(client);
}

TEST_F(SockOptions, RefusalsRaiseWithThePerTypeName)
{
  Root tcp, udp, dead, v;
  make_socket(tcp, PF_INET_, SOCK_STREAM_);
  make_socket(udp, PF_INET_, SOCK_DGRAM_);
  make_socket(dead, PF_INET_, SOCK_STREAM_);
  close_sock(dead);
  /* The option Winsock does not have: always ENOPROTOOPT. */
  v = build(b(true));
  EXPECT_UNIX_ERROR(get(TYPE_BOOL, tcp, 9), uerr(UE_ENOPROTOOPT), "getsockopt", "");
  EXPECT_UNIX_ERROR(set(TYPE_BOOL, tcp, 9, v), uerr(UE_ENOPROTOOPT), "setsockopt", "");
  /* The pending error cannot be set. */
  v = build(none());
  EXPECT_UNIX_ERROR(set(TYPE_UNIX_ERROR, tcp, 0, v), uerr(UE_EINVAL), "setsockopt_error", "");
  /* A closed socket, under each type's names. */
  const char *getn[4] = {"getsockopt", "getsockopt_int", "getsockopt_optint", "getsockopt_float"};
  const char *setn[4] = {"setsockopt", "setsockopt_int", "setsockopt_optint", "setsockopt_float"};
  V vals[4] = {b(true), i(1), some(i(1)), flt(1.0)};
  int opts[4] = {2, 0, 0, 0};   /* SO_REUSEADDR (Wine accepts SO_DEBUG on anything), SO_SNDBUF, ... */
  for (int ty = 0; ty < 4; ty++) {
    SCOPED_TRACE(getn[ty]);
    v = build(vals[ty]);
    EXPECT_UNIX_ERROR(get(ty, dead, opts[ty]), mapped(WSAENOTSOCK), getn[ty], "");
    EXPECT_UNIX_ERROR(set(ty, dead, opts[ty], v), mapped(WSAENOTSOCK), setn[ty], "");
  }
  EXPECT_UNIX_ERROR(get(TYPE_UNIX_ERROR, dead, 0), mapped(WSAENOTSOCK), "getsockopt_error", "");
  /* Options the protocol lacks: the raw call's error. */
  int one = 1;
  ASSERT_EQ(setsockopt(descr_socket(udp), IPPROTO_TCP, TCP_NODELAY, (char *)&one, sizeof one), SOCKET_ERROR);
  int nodelay_err = WSAGetLastError();
  v = build(b(true));
  EXPECT_UNIX_ERROR(set(TYPE_BOOL, udp, 7, v), mapped(nodelay_err), "setsockopt", "");
  close_sock(tcp);
  close_sock(udp);
}

TEST_F(SockOptions, AuxFunctionsRefuseUnknownTypesBeforeAnyCall)
{
  Root tcp, v(build(i(1)));
  make_socket(tcp, PF_INET_, SOCK_STREAM_);
  EXPECT_UNIX_ERROR(call([&] {
                      return vorn_unix_getsockopt_aux("my_get", (enum option_type)7, SOL_SOCKET, SO_TYPE, tcp);
                    }),
                    uerr(UE_EINVAL), "my_get", "");
  EXPECT_UNIX_ERROR(call([&] {
                      return vorn_unix_setsockopt_aux("my_set", (enum option_type)7, SOL_SOCKET, SO_SNDBUF, tcp, v);
                    }),
                    uerr(UE_EINVAL), "my_set", "");
  /* With an explicit level and option they do the same work. */
  VornResult r = call([&] { return vorn_unix_getsockopt_aux("my_get", TYPE_INT, SOL_SOCKET, SO_TYPE, tcp); });
  ASSERT_OK(r);
  EXPECT_EQ(r.result(), vorn_val_int(SOCK_STREAM));
  EXPECT_UNIX_ERROR(call([&] { return vorn_unix_getsockopt_aux("my_get", TYPE_INT, SOL_SOCKET, -1, tcp); }),
                    uerr(UE_ENOPROTOOPT), "my_get", "");
  close_sock(tcp);
}

}  // namespace

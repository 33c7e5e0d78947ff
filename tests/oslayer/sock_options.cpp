/* Socket options: each value type set and read back, the values Winsock
 * sees, the error-valued option, refusals with their per-type names. */
#include "sock_util.h"

#include <algorithm>
#include <cstring>

using namespace osa;

namespace {

// Both helpers run the primitive through call, so a raised Unix error comes back as a VornResult
// that EXPECT_UNIX_ERROR can inspect.
class SockOptions : public SockTest {
 protected:
  // opt is an index into the table of type ty, not a Winsock constant: index 0 is SO_SNDBUF under
  // TYPE_INT but SO_RCVTIMEO under TYPE_TIMEVAL.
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
  // Starting from zero matters for the one-byte answers: the byte lands in the low end of the
  // little-endian int and the other three stay 0.
  int v = 0, len = sizeof v;
  // EXPECT rather than ASSERT, since ASSERT can only be used in a function returning void; on
  // failure the caller gets the initial 0.
  EXPECT_EQ(getsockopt(s, level, opt, (char *)&v, &len), 0);
  return v;
}

// Each row is set through the primitive, read back through it, then compared with a direct
// getsockopt, so a matching mistake in both directions would still show. The rows share sockets
// and run in order: SO_REUSEADDR false follows true and so proves that the option is really
// cleared.
TEST_F(SockOptions, EachTypeReadsBackWhatWasSet)
{
  Root tcp, udp, tcp6;
  make_socket(tcp, PF_INET_, SOCK_STREAM_);
  make_socket(udp, PF_INET_, SOCK_DGRAM_);
  // Without IPv6, tcp6 stays an empty root; the rows that point at it and the final close both
  // have to be skipped.
  bool v6 = have_ipv6();
  if (v6) make_socket(tcp6, PF_INET6_, SOCK_STREAM_);
  struct Case {
    const char *what;
    const Root *sk;
    int ty, opt;
    V val;          /* set, then expected back */
    // For the buffer sizes raw is a dummy 0, as Winsock picks the final size; the TYPE_INT case
    // below asks for it directly.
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
      // The size in force may exceed the request but not fall below it.
      EXPECT_GE(vorn_int_val(r.result()), vorn_int_val(v.get()));
      break;
    case TYPE_LINGER: {
      // Linger is a pair of 16-bit fields, so it is read as a struct here instead of through
      // raw_int; its rows carry raw_opt 0 for that reason.
      linger lg = {};
      int len = sizeof lg;
      ASSERT_EQ(getsockopt(descr_socket(*c.sk), SOL_SOCKET, SO_LINGER, (char *)&lg, &len), 0);
      // None is an immediate value and some is a block, so this test tells the two linger rows
      // apart.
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
      // Exact equality holds because both timeouts are whole milliseconds: 2.5 s is stored as 2500
      // and 0.25 s as 250. A value such as 0.0019 would be cut to 1 ms and not come back
      // unchanged.
      EXPECT_DOUBLE_EQ(vorn_double_val(r.result()), vorn_double_val(v.get()));
      break;
    }
    // Both sides are reduced to zero or non-zero, so an option that reports true as something
    // other than 1 still passes.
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
  // The integer getter hands out Winsock's own numbers: SOCK_STREAM is 1 and SOCK_DGRAM is 2.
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
  // Binding and then closing a socket yields a loopback port with no listener behind it, so the
  // connection below is refused. The port has to be read before the close.
  make_socket(gone, PF_INET_, SOCK_STREAM_);
  intnat port = bind_loopback(gone, PF_INET_);
  close_sock(gone);
  make_socket(client, PF_INET_, SOCK_STREAM_);
  VornResult before = get(TYPE_UNIX_ERROR, client, 0);
  ASSERT_OK(before);
  EXPECT_EQ(before.result(), VORN_NONE);

  // Non-blocking mode makes connect return at once with EWOULDBLOCK and leaves the refusal pending
  // on the socket; a blocking connect would raise the refusal itself.
  ASSERT_OK(call([&] { return vorn_unix_set_nonblock(client); }));
  Root dest(build(inet(lo4, port)));
  EXPECT_UNIX_ERROR(call([&] { return vorn_unix_connect(client, dest); }), uerr(UE_EWOULDBLOCK), "connect", "");
  fd_set w, x;
  FD_ZERO(&w);
  FD_ZERO(&x);
  FD_SET(descr_socket(client), &w);
  // Winsock reports a failed non-blocking connection in the exception set and a successful one in
  // the write set. Watching both ends the wait either way, and the 30 s limit keeps a lost answer
  // from hanging the test.
  FD_SET(descr_socket(client), &x);
  timeval tv = {30, 0};
  ASSERT_GE(select(0, nullptr, &w, &x, &tv), 1);
  // Reading SO_ERROR also clears it, so the one result is kept and examined instead of asking
  // again.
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
  // The root still holds the descriptor value after the close, which is what lets the primitives
  // be called on a dead socket.
  make_socket(dead, PF_INET_, SOCK_STREAM_);
  close_sock(dead);
  /* The option Winsock does not have: always ENOPROTOOPT. */
  v = build(b(true));
  // Index 9 is in the boolean table with option number -1, as the row list of the table test
  // shows.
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
  // The direct call comes first to learn which error this system gives for TCP_NODELAY on a UDP
  // socket, so no code is hard-wired. The error must be fetched at once, before another Winsock
  // call replaces it.
  ASSERT_EQ(setsockopt(descr_socket(udp), IPPROTO_TCP, TCP_NODELAY, (char *)&one, sizeof one), SOCKET_ERROR);
  int nodelay_err = WSAGetLastError();
  v = build(b(true));
  EXPECT_UNIX_ERROR(set(TYPE_BOOL, udp, 7, v), mapped(nodelay_err), "setsockopt", "");
  close_sock(tcp);
  close_sock(udp);
}

// Type 7 is no known option type, while the socket, level and option are valid, so EINVAL can only
// come from the type check. The name passed in must reappear in the error.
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

/* What oslayer.dll's option calls ask Winsock, seen through its imports:
 * the level, the option, the buffer's size and contents. */
struct OptCall {
  int calls = 0;
  // For a get, len is the buffer size offered on entry; for a set, the size passed.
  int level = 0, option = 0, len = 0;
  unsigned char bytes[8] = {};
  /* The answer a get receives: these bytes, this many of them. */
  unsigned char reply[4] = {};
  // At most 4, the size of reply, since the hook copies this many bytes out of it.
  int reply_len = 4;
};
// Global because the hooks are plain functions with no context argument. Assign a fresh OptCall
// before each primitive call, or counts and bytes of the previous one carry over.
OptCall optcall;

int WSAAPI seen_getsockopt(SOCKET, int level, int option, char *buf, int *len)
{
  optcall.calls++;
  optcall.level = level;
  optcall.option = option;
  // Must be recorded before *len is overwritten with the reply's length.
  optcall.len = *len;
  memcpy(buf, optcall.reply, (size_t)optcall.reply_len);
  *len = optcall.reply_len;
  return 0;
}

int WSAAPI seen_setsockopt(SOCKET, int level, int option, const char *buf, int len)
{
  optcall.calls++;
  optcall.level = level;
  optcall.option = option;
  optcall.len = len;
  // The copy stops at 8 bytes, while len above keeps the full size, so an oversized buffer is
  // still noticed.
  memcpy(optcall.bytes, buf, (size_t)std::min(len, (int)sizeof optcall.bytes));
  return 0;
}
// ImportPatch takes the hooks as void *, which hides a wrong signature; these initialisations stop
// compiling if a hook's parameters or calling convention differ from the real function's.
[[maybe_unused]] decltype(&getsockopt) seen_getsockopt_type_check = seen_getsockopt;
[[maybe_unused]] decltype(&setsockopt) seen_setsockopt_type_check = seen_setsockopt;

// The int's bytes in memory order, zeros included: 1 gives 01 00 00 00.
std::string bytes_of(int v) { return std::string((const char *)&v, 4); }
// The on/off field comes first, then the seconds, 16 bits each: (1, 5) gives 01 00 05 00.
std::string linger_bytes(u_short onoff, u_short secs)
{
  linger lg = {onoff, secs};
  return std::string((const char *)&lg, 4);
}

// With the hooks answering, even options that real Winsock would refuse to set, such as SO_TYPE,
// can be followed through the tables in both directions.
TEST_F(SockOptions, EveryTableEntryReachesWinsockAsItsLevelAndOption)
{
  Root tcp;
  make_socket(tcp, PF_INET_, SOCK_STREAM_);
  ImportPatch get_patch(L"ws2_32.dll", "getsockopt", (void *)seen_getsockopt);
  ImportPatch set_patch(L"ws2_32.dll", "setsockopt", (void *)seen_setsockopt);
  ASSERT_TRUE(get_patch.active() && set_patch.active());
  const int SOL = SOL_SOCKET;
  struct Row {
    int ty, opt, level, option;
  } rows[] = {
    {TYPE_BOOL, 0, SOL, SO_DEBUG},          {TYPE_BOOL, 1, SOL, SO_BROADCAST},
    {TYPE_BOOL, 2, SOL, SO_REUSEADDR},      {TYPE_BOOL, 3, SOL, SO_KEEPALIVE},
    {TYPE_BOOL, 4, SOL, SO_DONTROUTE},      {TYPE_BOOL, 5, SOL, SO_OOBINLINE},
    {TYPE_BOOL, 6, SOL, SO_ACCEPTCONN},     {TYPE_BOOL, 7, IPPROTO_TCP, TCP_NODELAY},
    {TYPE_BOOL, 8, IPPROTO_IPV6, 27},       {TYPE_BOOL, 9, SOL, -1},
    {TYPE_INT, 0, SOL, SO_SNDBUF},          {TYPE_INT, 1, SOL, SO_RCVBUF},
    {TYPE_INT, 2, SOL, SO_ERROR},           {TYPE_INT, 3, SOL, SO_TYPE},
    {TYPE_INT, 4, SOL, SO_RCVLOWAT},        {TYPE_INT, 5, SOL, SO_SNDLOWAT},
    {TYPE_LINGER, 0, SOL, SO_LINGER},       {TYPE_TIMEVAL, 0, SOL, SO_RCVTIMEO},
    {TYPE_TIMEVAL, 1, SOL, SO_SNDTIMEO},    {TYPE_UNIX_ERROR, 0, SOL, SO_ERROR},
  };
  /* A value of each settable type. */
  V value_of[4] = {b(true), i(1), some(i(1)), flt(1.0)};
  for (auto &r : rows) {
    SCOPED_TRACE(testing::Message() << "type " << r.ty << " index " << r.opt);
    optcall = OptCall();
    // The default reply is four zero bytes, which each type can convert, so the get succeeds
    // whatever the row's type.
    EXPECT_OK(get(r.ty, tcp, r.opt));
    EXPECT_EQ(optcall.calls, 1);
    EXPECT_EQ(optcall.level, r.level);
    EXPECT_EQ(optcall.option, r.option);
    // Four bytes fit all the types here: an int, a linger pair or a timeout in milliseconds.
    EXPECT_EQ(optcall.len, 4);
    if (r.ty == TYPE_UNIX_ERROR) continue;   /* cannot be set */
    // Reset again, so that the set is counted from 0 and cannot pass on what the get recorded.
    optcall = OptCall();
    Root v(build(value_of[r.ty]));
    EXPECT_OK(set(r.ty, tcp, r.opt, v));
    EXPECT_EQ(optcall.calls, 1);
    EXPECT_EQ(optcall.level, r.level);
    EXPECT_EQ(optcall.option, r.option);
    EXPECT_EQ(optcall.len, 4);
  }
  close_sock(tcp);
}

// Index 0 serves for all the rows, since the hooks do not care which option is asked for and only
// the conversion is under test.
TEST_F(SockOptions, EachTypeConvertsBetweenItsValueAndWinsocksBuffer)
{
  Root tcp;
  make_socket(tcp, PF_INET_, SOCK_STREAM_);
  ImportPatch get_patch(L"ws2_32.dll", "getsockopt", (void *)seen_getsockopt);
  ImportPatch set_patch(L"ws2_32.dll", "setsockopt", (void *)seen_setsockopt);
  ASSERT_TRUE(get_patch.active() && set_patch.active());
  /* Set: the host value, the four bytes Winsock is given. */
  struct SetRow {
    const char *what;
    int ty;
    V val;
    std::string sent;
  } sets[] = {
    {"true", TYPE_BOOL, b(true), bytes_of(1)},
    {"false", TYPE_BOOL, b(false), bytes_of(0)},
    {"integer", TYPE_INT, i(123456), bytes_of(123456)},
    {"negative integer", TYPE_INT, i(-7), bytes_of(-7)},
    {"linger some 5", TYPE_LINGER, some(i(5)), linger_bytes(1, 5)},
    {"linger cut to 16 bits", TYPE_LINGER, some(i(65536 + 9)), linger_bytes(1, 9)},
    {"timeout 2.5 s", TYPE_TIMEVAL, flt(2.5), bytes_of(2500)},
    {"timeout truncated to ms", TYPE_TIMEVAL, flt(0.0019), bytes_of(1)},
  };
  for (auto &c : sets) {
    SCOPED_TRACE(c.what);
    optcall = OptCall();
    Root v(build(c.val));
    ASSERT_OK(set(c.ty, tcp, 0, v));
    // Worked values: 65545 seconds of linger keeps its low 16 bits, 9; 0.0019 s is 1.9 ms and is
    // truncated to 1.
    EXPECT_EQ(std::string((const char *)optcall.bytes, 4), c.sent);
  }
  /* Linger none: switched off (the seconds do not matter). */
  optcall = OptCall();
  Root off(build(none()));
  ASSERT_OK(set(TYPE_LINGER, tcp, 0, off));
  EXPECT_EQ(((linger *)optcall.bytes)->l_onoff, 0);

  /* Get: the bytes Winsock answers with (and how many), the host value. */
  struct GetRow {
    const char *what;
    int ty;
    std::string reply;
    V want;
  } gets[] = {
    {"true", TYPE_BOOL, bytes_of(1), b(true)},
    {"false", TYPE_BOOL, bytes_of(0), b(false)},
    /* Winsock answers some booleans with one byte only. */
    {"true in one byte", TYPE_BOOL, std::string("\x01", 1), b(true)},
    {"integer", TYPE_INT, bytes_of(87380), i(87380)},
    {"linger off", TYPE_LINGER, linger_bytes(0, 9), none()},
    {"linger on", TYPE_LINGER, linger_bytes(1, 9), some(i(9))},
    {"timeout", TYPE_TIMEVAL, bytes_of(1500), flt(1.5)},
    {"no pending error", TYPE_UNIX_ERROR, bytes_of(0), none()},
    {"pending refusal", TYPE_UNIX_ERROR, bytes_of(WSAECONNREFUSED), some(i(UE_ECONNREFUSED))},
    {"pending error outside the table", TYPE_UNIX_ERROR, bytes_of(WSAEINVAL), some(block(0, {i(-WSAEINVAL)}))},
  };
  for (auto &c : gets) {
    SCOPED_TRACE(c.what);
    optcall = OptCall();
    // A one-byte reply fills just the first byte, and reply_len makes the hook hand over no more
    // than that.
    memcpy(optcall.reply, c.reply.data(), c.reply.size());
    optcall.reply_len = (int)c.reply.size();
    VornResult r = get(c.ty, tcp, 0);
    ASSERT_OK(r);
    Root want(build(c.want));
    // Compared by structure, because floats and some(...) are separately built blocks that
    // identity would call different. An error outside the table is expected as a block holding the
    // negated Winsock code, -10022 for WSAEINVAL.
    EXPECT_EQ(vorn_compare_values(r.result(), want), 0) << r.describe();
  }
  close_sock(tcp);
}

}  // namespace

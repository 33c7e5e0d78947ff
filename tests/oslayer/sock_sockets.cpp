/* Sockets: creation and inheritance, connect/accept/bind/listen over
 * loopback in both families, shutdown, the name queries and their
 * failures, and which primitives release the runtime lock. */
#include "sock_util.h"

using namespace osa;

namespace {

class SockSockets : public SockTest {};
// TEST_P bodies on this fixture ask domain() for their address family, so they must not name
// AF_INET or lo4 themselves. VORN_SOCK_FAMILIES at the end of the file supplies the values.
class SockSocketsFamily : public SockFamilyTest {};

TEST_F(SockSockets, TablesHoldTheWinsockValues)
{
  // The expected numbers are written out rather than taken from header constants, so a table that
  // drifted together with its header would still be caught.
  EXPECT_EQ(vorn_unix_socket_domain_table[0], 1);
  EXPECT_EQ(vorn_unix_socket_domain_table[1], 2);
  EXPECT_EQ(vorn_unix_socket_domain_table[2], 23);
  const int types[4] = {1, 2, 3, 5};
  for (int k = 0; k < 4; k++) EXPECT_EQ(vorn_unix_socket_type_table[k], types[k]);
  /* Exported as data under their own names. */
  HMODULE m = GetModuleHandleW(L"oslayer.dll");
  // Comparing addresses, not contents, shows that the exported name leads to the very array the
  // code above indexes and not to a copy.
  EXPECT_EQ((const void *)GetProcAddress(m, "vorn_unix_socket_domain_table"),
            (const void *)vorn_unix_socket_domain_table);
  EXPECT_EQ((const void *)GetProcAddress(m, "vorn_unix_socket_type_table"),
            (const void *)vorn_unix_socket_type_table);
}

TEST_F(SockSockets, SocketKindTypeAndInheritance)
{
  // The rows below keep pointers to these two Roots, so both must outlive the loop.
  Root yes(build(some(b(true)))), no(build(some(b(false))));
  struct Case {
    int domain, type;
    const Root *cloexec;   /* nullptr: absent */
    int so_type;
    bool inherit;
  } cases[] = {
    {PF_INET_, SOCK_STREAM_, nullptr, SOCK_STREAM, true},
    {PF_INET_, SOCK_DGRAM_, &yes, SOCK_DGRAM, false},
    {PF_INET_, SOCK_STREAM_, &no, SOCK_STREAM, true},
    {PF_INET6_, SOCK_DGRAM_, &yes, SOCK_DGRAM, false},
  };
  bool v6 = have_ipv6();
  // An absent option and an explicit false must both leave the socket inheritable; true alone
  // clears it. The second row, for instance, passes yes with SOCK_DGRAM_ and expects inherit to be
  // false.
  for (auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "domain " << c.domain << " type " << c.type);
    if (c.domain == PF_INET6_ && !v6) continue;   /* no IPv6 on this machine */
    Root sk;
    make_socket(sk, c.domain, c.type, c.cloexec);
    EXPECT_EQ(descr_kind(sk), KIND_SOCKET);
    EXPECT_EQ(descr_crt(sk), -1);
    EXPECT_EQ(descr_flags(sk), FLAGS_FD_IS_BLOCKING);
    int t = 0, len = sizeof t;
    // The type is read back from Winsock, so a wrong table entry shows up on the real socket.
    // getsockopt takes the buffer size from len on entry, hence its initial value.
    ASSERT_EQ(getsockopt(descr_socket(sk), SOL_SOCKET, SO_TYPE, (char *)&t, &len), 0);
    EXPECT_EQ(t, c.so_type);
    EXPECT_EQ(inheritable((HANDLE)descr_socket(sk)), c.inherit);
    close_sock(sk);
  }
}

TEST_F(SockSockets, SocketRefusalRaisesWithTheWinsockError)
{
  /* A protocol that does not go with the type. */
  SOCKET raw = socket(AF_INET, SOCK_DGRAM, IPPROTO_TCP);
  // The error is saved before the primitive runs, because a later Winsock call on this thread may
  // overwrite it. Taking it from the raw call keeps the test independent of which code this system
  // chooses.
  int expected = WSAGetLastError();
  ASSERT_EQ(raw, INVALID_SOCKET);
  VornResult r = call([&] {
    return vorn_unix_socket(VORN_NONE, vorn_val_int(PF_INET_), vorn_val_int(SOCK_DGRAM_),
                            vorn_val_int(IPPROTO_TCP));
  });
  EXPECT_UNIX_ERROR(r, mapped(expected), "socket", "");
}

// The hook has Winsock's fixed signature and no room for a context argument, so it finds its patch
// through this global. The pointer must be set before the first patched call and is cleared before
// the patch goes out of scope.
ImportPatch *wsasocket_patch = nullptr;
int no_inherit_refusals = 0;

SOCKET WSAAPI refuse_no_inherit(int af, int type, int proto, LPWSAPROTOCOL_INFOW info, GROUP g, DWORD flags)
{
  // real() gives the function that the patch replaced, so a call without the flag still creates a
  // true socket.
  auto real = (decltype(&WSASocketW))wsasocket_patch->real();
  if (flags & WSA_FLAG_NO_HANDLE_INHERIT) {
    no_inherit_refusals++;
    // A Winsock caller learns of a failure from the return value and of its reason from the last
    // error, so the imitation has to set both.
    WSASetLastError(WSAEINVAL);
    return INVALID_SOCKET;
  }
  return real(af, type, proto, info, g, flags);
}
// This line is a compile-time check. The patch takes the hook as a void pointer, which would hide
// a wrong parameter or calling convention; initialising a variable of the real function's type
// does not compile if they differ.
[[maybe_unused]] decltype(&WSASocketW) refuse_no_inherit_type_check = refuse_no_inherit;
[[maybe_unused]] decltype(&accept) accept_odd_family_type_check = nullptr;

TEST_F(SockSockets, SocketWithoutTheNoInheritFlagStillHonoursCloseOnExec)
{
  /* A system that refuses the no-inherit flag: the socket is made the old
   * way and its inheritance cleared by hand. */
  Root yes(build(some(b(true))));
  // Declared outside the inner block so that the socket outlives the patch and is examined with
  // the import restored.
  Root sk;
  {
    ImportPatch patch(L"ws2_32.dll", "WSASocketW", (void *)refuse_no_inherit);
    ASSERT_TRUE(patch.active()) << "oslayer.dll does not import WSASocketW";
    // Must come before make_socket: the second attempt, without the flag, reaches real() through
    // this pointer.
    wsasocket_patch = &patch;
    no_inherit_refusals = 0;
    make_socket(sk, PF_INET_, SOCK_STREAM_, &yes);
    wsasocket_patch = nullptr;
  }
  // One refusal means that the flag was tried first and that the attempt which succeeded left it
  // out. A count of 0 would mean the fallback path was not exercised at all.
  EXPECT_EQ(no_inherit_refusals, 1);
  EXPECT_FALSE(inheritable((HANDLE)descr_socket(sk)));
  close_sock(sk);
}

TEST_P(SockSocketsFamily, TcpConnectAcceptBothWaysAndAddresses)
{
  int domain = this->domain();
  Root listener, client;
  intnat port = make_listener(listener, domain);
  ASSERT_GT(port, 0);
  make_socket(client, domain, SOCK_STREAM_);
  Root dest(build(inet(loopback(domain), port)));
  ASSERT_OK(call([&] { return vorn_unix_connect(client, dest); }));
  // No second thread is needed. A loopback connect completes as soon as the listener's backlog
  // holds the connection, so accept finds it waiting.
  VornResult acc = call([&] { return vorn_unix_accept(VORN_NONE, listener); });
  ASSERT_OK(acc);
  // The result is a pair, a block with tag 0 and two fields: the new socket and the peer's
  // address.
  ASSERT_EQ(vorn_tag_val(acc.result()), 0);
  ASSERT_EQ(vorn_wosize_val(acc.result()), 2u);
  // Both fields go into Roots at once, since the calls below may allocate and the result block is
  // not consulted again.
  Root server(vorn_field(acc.result(), 0)), peer(vorn_field(acc.result(), 1));
  EXPECT_EQ(descr_kind(server), KIND_SOCKET);

  /* accept's peer address is the client's own name; the client's peer is
   * the listener's address. */
  VornResult cname = call([&] { return vorn_unix_getsockname(client); });
  VornResult cpeer = call([&] { return vorn_unix_getpeername(client); });
  VornResult speer = call([&] { return vorn_unix_getpeername(server); });
  ASSERT_OK(cname);
  ASSERT_OK(cpeer);
  ASSERT_OK(speer);
  // Tag 1 is the form with a host and a port; addr_host and addr_port make sense on that form
  // alone, so the tag is checked first.
  EXPECT_EQ(vorn_tag_val(peer.get()), 1);
  EXPECT_EQ(addr_host(peer), loopback(domain));
  EXPECT_EQ(addr_port(peer), addr_port(cname.result()));
  // Guards against accept handing back the listener's own address, whose host would look right on
  // loopback.
  EXPECT_NE(addr_port(peer), port);
  EXPECT_EQ(addr_host(speer.result()), loopback(domain));
  EXPECT_EQ(addr_port(speer.result()), addr_port(cname.result()));
  EXPECT_EQ(addr_host(cpeer.result()), loopback(domain));
  EXPECT_EQ(addr_port(cpeer.result()), port);

  EXPECT_EQ(send_p(client, "request"), 7);
  // A stream may deliver seven bytes in several pieces, so the helper is told the total to collect
  // rather than trusting one receive.
  EXPECT_EQ(recv_all(server, 7), "request");
  EXPECT_EQ(send_p(server, "the reply"), 9);
  EXPECT_EQ(recv_all(client, 9), "the reply");

  close_sock(client);
  EXPECT_EQ(recv_p(server, 16), "");      /* the peer has gone: end of stream */
  close_sock(server);
  close_sock(listener);
}

TEST_F(SockSockets, AcceptAppliesCloseOnExecBothWays)
{
  Root yes(build(some(b(true)))), no(build(some(b(false))));
  Root listener;
  intnat port = make_listener(listener, PF_INET_);
  struct Case {
    const Root *cloexec;   /* nullptr: absent */
    bool inherit;
  } cases[] = {{&yes, false}, {&no, true}, {nullptr, true}, {&yes, false}};
  // Inheritance is settled for each accepted socket, not taken over from the listener. The row
  // with yes comes back at the end to show that the inheritable accepts before it left no state
  // behind.
  for (auto &c : cases) {
    RawSocket client(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    sockaddr_in a = loopback_sockaddr((u_short)port);
    ASSERT_EQ(connect(client.get(), (sockaddr *)&a, sizeof a), 0);
    // A null pointer in the row stands for the absent option, which the primitive receives as
    // VORN_NONE.
    VornResult r = call([&] { return vorn_unix_accept(c.cloexec ? c.cloexec->get() : VORN_NONE, listener); });
    ASSERT_OK(r);
    Root server(vorn_field(r.result(), 0));
    EXPECT_EQ(inheritable((HANDLE)descr_socket(server)), c.inherit);
    close_sock(server);
  }
  close_sock(listener);
}

TEST_F(SockSockets, FailuresRaiseWithTheOperationAndAnEmptyArgument)
{
  /* Each primitive's failure, with the error the raw call gives for the
   * same misuse (Wine and Windows differ on some of them). */
  Root tcp, udp, bound, other;
  make_socket(tcp, PF_INET_, SOCK_STREAM_);
  make_socket(udp, PF_INET_, SOCK_DGRAM_);
  make_socket(bound, PF_INET_, SOCK_STREAM_);
  make_socket(other, PF_INET_, SOCK_STREAM_);
  // The bound socket stays open until the end of the test, so that the address in taken is in use
  // when the bind row runs.
  intnat port = bind_loopback(bound, PF_INET_);
  Root taken(build(inet(lo4, port)));
  // The probes are twins of tcp and udp: same type, fresh, neither bound nor connected. The raw
  // misuse runs on a probe and the primitive on its twin, so neither call can alter the state the
  // other one sees.
  RawSocket probe(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  RawSocket probe_udp(socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP));
  sockaddr_in sa = {};
  int salen = sizeof sa;
  char byte;

  // Here raw yields 0 if the misuse unexpectedly succeeds. The loop rejects that value, so a stale
  // last error cannot pass for the expected one.
  struct Case {
    const char *op;
    std::function<int()> raw;   /* the Winsock error of the same misuse */
    std::function<value()> fn;
  } cases[] = {
    {"getsockname",
     [&] { return getsockname(probe.get(), (sockaddr *)&sa, &salen) == 0 ? 0 : WSAGetLastError(); },
     [&] { return vorn_unix_getsockname(tcp); }},
    {"getpeername",
     [&] { return getpeername(probe.get(), (sockaddr *)&sa, &salen) == 0 ? 0 : WSAGetLastError(); },
     [&] { return vorn_unix_getpeername(tcp); }},
    {"accept",
     [&] { return accept(probe.get(), nullptr, nullptr) != INVALID_SOCKET ? 0 : WSAGetLastError(); },
     [&] { return vorn_unix_accept(VORN_NONE, tcp); }},
    {"listen",
     [&] { return listen(probe_udp.get(), 1) == 0 ? 0 : WSAGetLastError(); },
     [&] { return vorn_unix_listen(udp, vorn_val_int(1)); }},
    {"shutdown",
     [&] { return shutdown(probe.get(), SD_SEND) == 0 ? 0 : WSAGetLastError(); },
     [&] { return vorn_unix_shutdown(tcp, vorn_val_int(SHUTDOWN_SEND_)); }},
    {"bind",
     [&] {
       // This row needs a socket of its own, because the misuse lies in the address. The error is
       // read while the return value is formed, before t is destroyed, so cleaning up cannot
       // change it.
       sockaddr_in a = loopback_sockaddr((u_short)port);
       RawSocket t(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
       return bind(t.get(), (sockaddr *)&a, sizeof a) == 0 ? 0 : WSAGetLastError();
     },
     [&] { return vorn_unix_bind(other, taken); }},
    {"recv",
     [&] { return recv(probe.get(), &byte, 1, 0) == 0 ? 0 : WSAGetLastError(); },
     [&] {
       value buf = vorn_alloc_string(1);
       return vorn_unix_recv(tcp, buf, vorn_val_int(0), vorn_val_int(1), VORN_EMPTY_LIST);
     }},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.op);
    // Raw call first, with its result kept in an int: the primitive makes Winsock calls of its own
    // and would overwrite the last error.
    int expected = c.raw();
    ASSERT_NE(expected, 0) << "the raw call did not fail";
    VornResult r = call(c.fn);
    EXPECT_UNIX_ERROR(r, mapped(expected), c.op, "");
  }
  for (Root *sk : {&tcp, &udp, &bound, &other}) close_sock(*sk);
}

TEST_F(SockSockets, UnconnectedNameQueriesGiveWinsockErrors)
{
  /* The two cases callers meet first, by their Winsock names. */
  Root sk;
  make_socket(sk, PF_INET_, SOCK_STREAM_);
  EXPECT_UNIX_ERROR(call([&] { return vorn_unix_getsockname(sk); }), mapped(WSAEINVAL), "getsockname", "");
  // Binding separates the two queries. Before it the socket has no local name, which gives
  // WSAEINVAL; after it there is a name but still no peer, which gives WSAENOTCONN.
  bind_loopback(sk, PF_INET_);
  EXPECT_UNIX_ERROR(call([&] { return vorn_unix_getpeername(sk); }), mapped(WSAENOTCONN), "getpeername", "");
  close_sock(sk);
}

TEST_F(SockSockets, BadAddressesRaiseBeforeAnySystemCall)
{
  Root sk;
  make_socket(sk, PF_INET_, SOCK_STREAM_);
  // The path array of a Unix socket address holds 108 bytes, so a name of that length leaves no
  // room for the terminating zero.
  Root long_path(build(unix_path(std::string(108, 'p'))));
  // The explicit length 3 keeps the embedded zero; built from the bare literal, the string would
  // end after the first letter.
  Root nul_path(build(unix_path(std::string("a\0b", 3))));
  // The failure comes from converting the address, so the operation is empty and the argument is
  // the path, the reverse of what a Winsock failure gives in the tests above.
  EXPECT_UNIX_ERROR(call([&] { return vorn_unix_bind(sk, long_path); }), uerr(UE_ENAMETOOLONG), "",
                    std::string(108, 'p'));
  EXPECT_UNIX_ERROR(call([&] { return vorn_unix_connect(sk, nul_path); }), uerr(UE_ENOENT), "",
                    std::string("a\0b", 3));
  /* Nothing happened to the socket: it is still unbound. */
  EXPECT_TRUE(call([&] { return vorn_unix_getsockname(sk); }).raised());
  close_sock(sk);
}

TEST_F(SockSockets, NonBlockingConnectInProgressRaisesEwouldblock)
{
  Root listener, client;
  intnat port = make_listener(listener, PF_INET_);
  make_socket(client, PF_INET_, SOCK_STREAM_);
  // Must precede the connect; on a blocking socket the call would wait and succeed.
  ASSERT_OK(call([&] { return vorn_unix_set_nonblock(client); }));
  Root dest(build(inet(lo4, port)));
  VornResult r = call([&] { return vorn_unix_connect(client, dest); });
  EXPECT_UNIX_ERROR(r, uerr(UE_EWOULDBLOCK), "connect", "");
  /* The connection completes all the same. */
  fd_set w;
  FD_ZERO(&w);
  FD_SET(descr_socket(client), &w);
  // An upper bound of thirty seconds, so that a connection which does not complete fails the test
  // instead of hanging it.
  timeval tv = {30, 0};
  // Windows ignores the first argument of select. A pending connect that succeeds makes the socket
  // writable, while a failed one is reported in the except set, which is not passed, so 1 means
  // connected.
  EXPECT_EQ(select(0, nullptr, &w, nullptr, &tv), 1);
  VornResult acc = call([&] { return vorn_unix_accept(VORN_NONE, listener); });
  ASSERT_OK(acc);
  Root server(vorn_field(acc.result(), 0));
  close_sock(server);
  close_sock(client);
  close_sock(listener);
}

TEST_F(SockSockets, ConnectRefusedRaisesEconnrefused)
{
  /* A port nobody listens on: bind one, note it, close it. */
  Root gone;
  make_socket(gone, PF_INET_, SOCK_STREAM_);
  intnat port = bind_loopback(gone, PF_INET_);
  // The port has to be released before the connect. It was bound but not listening, and once
  // closed nothing answers there.
  close_sock(gone);
  Root client;
  make_socket(client, PF_INET_, SOCK_STREAM_);
  Root dest(build(inet(lo4, port)));
  EXPECT_UNIX_ERROR(call([&] { return vorn_unix_connect(client, dest); }), uerr(UE_ECONNREFUSED), "connect",
                    "");
  close_sock(client);
}

TEST_F(SockSockets, ShutdownOfEachDirection)
{
  for (int cmd : {SHUTDOWN_SEND_, SHUTDOWN_RECEIVE_, SHUTDOWN_ALL_}) {
    SCOPED_TRACE(testing::Message() << "command " << cmd);
    Root a, b;
    // A shutdown cannot be undone, so every command starts with a fresh pair.
    tcp_pair_p(a, b, PF_INET_);
    ASSERT_OK(call([&] { return vorn_unix_shutdown(a, vorn_val_int(cmd)); }));
    Root buf(build(s("x")));
    // The send is tried after each command and its outcome kept, since whether it should succeed
    // depends on the command.
    VornResult sent = call([&] {
      return vorn_unix_send(a, buf, vorn_val_int(0), vorn_val_int(1), VORN_EMPTY_LIST);
    });
    if (cmd == SHUTDOWN_RECEIVE_) {
      /* Sending still works and the peer sees the byte. */
      EXPECT_OK(sent);
      EXPECT_EQ(recv_p(b, 4), "x");
    } else {
      /* Sending is over: the peer reads the end of the stream, a's send
       * fails. */
      EXPECT_UNIX_ERROR(sent, uerr(UE_ESHUTDOWN), "send", "");
      EXPECT_EQ(recv_p(b, 4), "");
    }
    // Closing one direction must leave the other alone. After the send side of a is shut, data
    // from b still arrives.
    if (cmd == SHUTDOWN_SEND_) {
      /* Receiving still works. */
      EXPECT_EQ(send_p(b, "back"), 4);
      EXPECT_EQ(recv_all(a, 4), "back");
    }
    close_sock(a);
    close_sock(b);
  }
}

TEST_F(SockSockets, BlockingSectionsOnlyAroundTheWaitingCalls)
{
  Root listener, client, udp;
  intnat port = make_listener(listener, PF_INET_);
  make_socket(client, PF_INET_, SOCK_STREAM_);
  make_socket(udp, PF_INET_, SOCK_DGRAM_);
  Root dest(build(inet(lo4, port)));
  // Port 0 lets the system choose a free port.
  Root any(build(inet(lo4, 0)));
  Root accepted;
  struct Case {
    const char *what;
    int sections;
    std::function<value()> fn;
  } cases[] = {
    {"socket", 0, [&] {
       // The new socket is closed through Winsock directly, so the count for this row covers the
       // socket primitive and not a closing one.
       value s = vorn_unix_socket(VORN_NONE, vorn_val_int(PF_INET_), vorn_val_int(SOCK_STREAM_), vorn_val_int(0));
       closesocket(vorn_socket_val(s));
       return VORN_UNIT;
     }},
    {"bind", 0, [&] { return vorn_unix_bind(udp, any); }},
    {"getsockname", 0, [&] { return vorn_unix_getsockname(udp); }},
    {"connect", 1, [&] { return vorn_unix_connect(client, dest); }},
    {"getpeername", 0, [&] { return vorn_unix_getpeername(client); }},
    {"accept", 1, [&] {
       value r = vorn_unix_accept(VORN_NONE, listener);
       // Kept in a Root outside the lambda so that the socket can be closed after the loop.
       accepted = vorn_field(r, 0);
       return VORN_UNIT;
     }},
    {"listen", 0, [&] { return vorn_unix_listen(listener, vorn_val_int(3)); }},
    {"shutdown", 0, [&] { return vorn_unix_shutdown(client, vorn_val_int(SHUTDOWN_RECEIVE_)); }},
  };
  BlockingCounter counter;
  // The rows depend on their order. Binding udp gives getsockname something to report, connect
  // provides the peer for getpeername and the waiting connection for accept, without which accept
  // would block, and shutdown comes after them.
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Discards whatever was counted before, so that the second take() gives the sections of this
    // call alone.
    counter.take();
    VornResult r = call(c.fn);
    int entered = counter.take();
    EXPECT_OK(r);
    EXPECT_EQ(entered, c.sections);
  }
  close_sock(accepted);
  for (Root *sk : {&listener, &client, &udp}) close_sock(*sk);
}

/* accept's peer address in a family the conversion does not know: the
 * new socket must be closed before the raise. */
ImportPatch *accept_patch = nullptr;
// The primitive raises and returns no socket, so the hook's record is the test's one way to reach
// it.
SOCKET accepted_raw = INVALID_SOCKET;

SOCKET WSAAPI accept_odd_family(SOCKET s, sockaddr *addr, int *len)
{
  auto real = (decltype(&accept))accept_patch->real();
  SOCKET n = real(s, addr, len);
  accepted_raw = n;
  // The real accept runs first, so the connection is genuine and just the reported family is
  // falsified. A failed accept, or one that asked for no address, passes through unchanged.
  if (n != INVALID_SOCKET && addr != nullptr) {
    addr->sa_family = AF_IPX;
    *len = 16;
  }
  return n;
}

TEST_F(SockSockets, AcceptClosesTheNewSocketWhenThePeerAddressCannotBeConverted)
{
  Root listener;
  intnat port = make_listener(listener, PF_INET_);
  RawSocket client(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  sockaddr_in a = loopback_sockaddr((u_short)port);
  ASSERT_EQ(connect(client.get(), (sockaddr *)&a, sizeof a), 0);
  {
    ImportPatch patch(L"ws2_32.dll", "accept", (void *)accept_odd_family);
    ASSERT_TRUE(patch.active()) << "oslayer.dll does not import accept";
    accept_patch = &patch;
    // Reset so that a hook which was not called leaves INVALID_SOCKET, which the assertion after
    // the block catches.
    accepted_raw = INVALID_SOCKET;
    VornResult got = call([&] { return vorn_unix_accept(VORN_NONE, listener); });
    accept_patch = nullptr;
    EXPECT_UNIX_ERROR(got, uerr(UE_EAFNOSUPPORT), "", "");
  }
  ASSERT_NE(accepted_raw, INVALID_SOCKET);
  // Checked before this test opens another socket, since Windows may reuse the number and a reused
  // one would look open.
  EXPECT_FALSE(socket_open(accepted_raw));
  /* The client sees its connection go. */
  char byte;
  // An orderly close gives 0 and a reset gives SOCKET_ERROR, and either proves the close. Had the
  // accepted socket stayed open, this receive would block.
  EXPECT_LE(recv(client.get(), &byte, 1, 0), 0);
  close_sock(listener);
}

VORN_SOCK_FAMILIES(SockSocketsFamily);

}  // namespace

/* Send and receive: the 64 KiB limit, offsets, the flag table, datagrams
 * with the sender's address, the six-argument forwarder, failures. */
#include "sock_util.h"

using namespace osa;

namespace {

class SockTransfer : public SockTest {};
class SockTransferFamily : public SockFamilyTest {};

TEST_F(SockTransfer, LongRequestsMoveAtMost64KiBAtTheirOffset)
{
  Root a, b;
  tcp_pair_p(a, b, PF_INET_);
  const intnat n = 100000;
  std::string data = pattern(n, 3);
  /* send: 100000 asked, at most 65536 taken from offset 7. */
  Root out(build(s("0123456" + data)));
  // The text starts with seven digits that are not part of data. A send that ignored its offset
  // would deliver them first, and the comparison at the end would fail.
  VornResult r = call([&] { return vorn_unix_send(a, out, vorn_val_int(7), vorn_val_int(n), VORN_EMPTY_LIST); });
  ASSERT_OK(r);
  intnat sent = vorn_int_val(r.result());
  EXPECT_GT(sent, 0);
  EXPECT_LE(sent, 65536);
  /* The rest goes raw, so that all 100000 bytes wait at b. */
  const char *rest = data.data() + sent;
  // If the send took the full 65536, for example, 34464 bytes are left to go.
  int left = (int)(n - sent);
  while (left > 0) {
    int k = send(descr_socket(a), rest, left, 0);
    ASSERT_GT(k, 0);
    rest += k;
    left -= k;
  }
  u_long avail = 0;
  // Waits up to about ten seconds, 2000 rounds of 5 ms. With everything queued at b, a short
  // receive below is due to the limit and not to data still on its way.
  for (int k = 0; k < 2000 && avail < (u_long)n; k++) {
    ioctlsocket(descr_socket(b), FIONREAD, &avail);
    if (avail < (u_long)n) Sleep(5);
  }
  ASSERT_EQ(avail, (u_long)n);
  /* recv: 100000 asked into a buffer at offset 5 while 100000 are there:
   * at most 65536 given, the bytes around them untouched. */
  std::string got;
  // The buffer is 100008 marks long: five before the region, 100000 for the request and three
  // after it.
  Root in(build(s(std::string(5 + n + 3, '#'))));
  // At least two rounds are needed, since one call gives no more than 65536 of the 100000 bytes.
  // The ASSERT on a positive count keeps the loop from running forever.
  while ((intnat)got.size() < n) {
    VornResult q = call([&] { return vorn_unix_recv(b, in, vorn_val_int(5), vorn_val_int(n), VORN_EMPTY_LIST); });
    ASSERT_OK(q);
    intnat k = vorn_int_val(q.result());
    ASSERT_GT(k, 0);
    ASSERT_LE(k, 65536);
    std::string whole = to_string(in);
    EXPECT_EQ(whole.substr(0, 5), "#####");
    EXPECT_EQ(whole.substr(5 + n), "###");
    // Just the first k bytes of the region are new; what follows is marks or the remains of an
    // earlier round.
    got += whole.substr(5, k);
  }
  EXPECT_EQ(got, data);
  close_sock(a);
  close_sock(b);
}

TEST_F(SockTransfer, PeekLeavesTheDataAndZeroLengthSends)
{
  Root a, b;
  tcp_pair_p(a, b, PF_INET_);
  Root peek(build(list({i(MSG_PEEK_)})));
  EXPECT_EQ(send_p(a, "peekaboo"), 8);
  /* Wait until all eight bytes are there, then peek twice and read. */
  std::string first;
  // The bytes may arrive in pieces, so a short peek is tried again. Peeking consumes nothing, so
  // each try starts from the first byte and replaces the previous result instead of adding to it.
  for (int k = 0; k < 1000 && first.size() < 8; k++) {
    first = recv_p(b, 8, &peek);
    if (first.size() < 8) Sleep(5);
  }
  EXPECT_EQ(first, "peekaboo");
  EXPECT_EQ(recv_p(b, 8, &peek), "peekaboo");
  // This read without the flag takes the bytes. It would come back short if either peek had
  // consumed some.
  EXPECT_EQ(recv_p(b, 8), "peekaboo");
  /* A send of no bytes goes to Winsock and returns what it returns. */
  Root empty(build(s("")));
  VornResult z = call([&] { return vorn_unix_send(a, empty, vorn_val_int(0), vorn_val_int(0), VORN_EMPTY_LIST); });
  ASSERT_OK(z);
  EXPECT_EQ(z.result(), vorn_val_int(0));
  close_sock(a);
  close_sock(b);
}

TEST_F(SockTransfer, OutOfBandByteTravelsWithTheOobFlag)
{
  Root a, b;
  tcp_pair_p(a, b, PF_INET_);
  Root oob(build(list({i(MSG_OOB_)})));
  EXPECT_EQ(send_p(a, "in-band"), 7);
  EXPECT_EQ(send_p(a, "!", &oob), 1);
  // By default Winsock keeps urgent data out of the ordinary stream, so these seven bytes arrive
  // without the exclamation mark.
  EXPECT_EQ(recv_all(b, 7), "in-band");
  std::string urgent;
  // Until the urgent byte arrives a receive with this flag fails, so a raise here is a reason to
  // wait and not an error. The loop gives up after about five seconds, and the comparison then
  // fails on an empty string.
  for (int k = 0; k < 1000 && urgent.empty(); k++) {
    Root buf(build(s("?")));
    VornResult r = call([&] { return vorn_unix_recv(b, buf, vorn_val_int(0), vorn_val_int(1), oob); });
    if (r.ok() && vorn_int_val(r.result()) == 1) urgent = to_string(buf);
    else Sleep(5);
  }
  EXPECT_EQ(urgent, "!");
  close_sock(a);
  close_sock(b);
}

TEST_P(SockTransferFamily, DatagramsCarryTheSendersAddress)
{
  Root dontroute(build(list({i(MSG_DONTROUTE_)})));
  int domain = this->domain();
  Root rx, tx;
  make_socket(rx, domain, SOCK_DGRAM_);
  make_socket(tx, domain, SOCK_DGRAM_);
  intnat rport = bind_loopback(rx, domain);
  // The sender is bound explicitly so that its port is known and can be compared with the address
  // each receive reports.
  intnat tport = bind_loopback(tx, domain);
  Root dest(build(inet(loopback(domain), rport)));
  Root msg(build(s("..datagram..")));
  /* The six-argument form and the native one, with and without a flag. */
  VornResult r1 = call([&] {
    // Six arguments are passed as an array and a count. Offset 2 and length 8 cut the dots from
    // the text, leaving "datagram"; the second send takes all twelve bytes from offset 0.
    value argv[6] = {tx, msg, vorn_val_int(2), vorn_val_int(8), VORN_EMPTY_LIST, dest};
    return vorn_unix_sendto(argv, 6);
  });
  ASSERT_OK(r1);
  EXPECT_EQ(r1.result(), vorn_val_int(8));
  VornResult r2 = call([&] {
    return vorn_unix_sendto_native(tx, msg, vorn_val_int(0), vorn_val_int(12), dontroute, dest);
  });
  ASSERT_OK(r2);
  EXPECT_EQ(r2.result(), vorn_val_int(12));
  // Each receive returns one whole datagram, and the test relies on loopback keeping the order of
  // the two sends. The 64-byte buffer is longer than either, so nothing is cut off.
  for (const char *expect : {"datagram", "..datagram.."}) {
    Root buf(build(s(std::string(64, '\0'))));
    VornResult q = call([&] {
      return vorn_unix_recvfrom(rx, buf, vorn_val_int(0), vorn_val_int(64), VORN_EMPTY_LIST);
    });
    ASSERT_OK(q);
    ASSERT_EQ(vorn_tag_val(q.result()), 0);
    intnat k = vorn_int_val(vorn_field(q.result(), 0));
    value from = vorn_field(q.result(), 1);
    EXPECT_EQ(to_string(buf).substr(0, k), expect);
    ASSERT_EQ(vorn_tag_val(from), 1);
    EXPECT_EQ(addr_host(from), loopback(domain));
    EXPECT_EQ(addr_port(from), tport);
  }
  close_sock(rx);
  close_sock(tx);
}

TEST_F(SockTransfer, ReceiveFromOnAStreamGivesEveryByteAndTheEmptyPath)
{
  /* Winsock writes no sender address on a connected stream: each call
   * returns its bytes with the empty path form, and none are lost. */
  Root a, b;
  tcp_pair_p(a, b, PF_INET_);
  const std::string text = "bytes of a stream";
  EXPECT_EQ(send_p(a, text), (intnat)text.size());
  Root no_address(build(unix_path("")));
  std::string got;
  // The text has 17 bytes and a call takes at most 4, so at least five calls are needed. The limit
  // of 100 stops the loop if progress ends.
  for (int k = 0; k < 100 && got.size() < text.size(); k++) {
    SCOPED_TRACE(testing::Message() << "call " << k);
    Root buf(build(s(std::string(4, '\0'))));
    VornResult q = call([&] {
      return vorn_unix_recvfrom(b, buf, vorn_val_int(0), vorn_val_int(4), VORN_EMPTY_LIST);
    });
    ASSERT_OK(q);
    intnat n = vorn_int_val(vorn_field(q.result(), 0));
    ASSERT_GT(n, 0);
    // The address is a newly returned value, so it is compared by content; 0 means equal.
    EXPECT_EQ(vorn_compare_values(vorn_field(q.result(), 1), no_address), 0);
    got += to_string(buf).substr(0, n);
  }
  EXPECT_EQ(got, text);
  close_sock(a);
  close_sock(b);
}

TEST_F(SockTransfer, DatagramLongerThanTheRequestRaisesEmsgsize)
{
  Root rx, tx;
  make_socket(rx, PF_INET_, SOCK_DGRAM_);
  make_socket(tx, PF_INET_, SOCK_DGRAM_);
  intnat rport = bind_loopback(rx, PF_INET_);
  Root dest(build(inet(lo4, rport)));
  Root msg(build(s(std::string(100, 'd'))));
  for (int which = 0; which < 2; which++) {
    SCOPED_TRACE(which ? "recvfrom" : "recv");
    // Sent anew in each round, because Winsock drops the rest of a datagram that did not fit:
    // after the failed recv there is nothing left for recvfrom.
    ASSERT_OK(call([&] {
      return vorn_unix_sendto_native(tx, msg, vorn_val_int(0), vorn_val_int(100), VORN_EMPTY_LIST, dest);
    }));
    // Ten bytes of room for a datagram of a hundred.
    Root buf(build(s(std::string(10, '\0'))));
    VornResult q = call([&] {
      return which ? vorn_unix_recvfrom(rx, buf, vorn_val_int(0), vorn_val_int(10), VORN_EMPTY_LIST)
                   : vorn_unix_recv(rx, buf, vorn_val_int(0), vorn_val_int(10), VORN_EMPTY_LIST);
    });
    EXPECT_UNIX_ERROR(q, uerr(UE_EMSGSIZE), which ? "recvfrom" : "recv", "");
  }
  close_sock(rx);
  close_sock(tx);
}

TEST_F(SockTransfer, FailuresRaiseWithTheOperationName)
{
  Root tcp, udp;
  make_socket(tcp, PF_INET_, SOCK_STREAM_);
  make_socket(udp, PF_INET_, SOCK_DGRAM_);
  RawSocket probe(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  char byte = 'x';
  Root buf(build(s("x")));
  /* The raw call's error for the same misuse (never-connected sockets,
   * where Wine and Windows differ). */
  ASSERT_EQ(send(probe.get(), &byte, 1, 0), SOCKET_ERROR);
  // Read straight after the failed send, before any other Winsock call can replace it.
  int send_err = WSAGetLastError();
  EXPECT_UNIX_ERROR(call([&] { return vorn_unix_send(tcp, buf, vorn_val_int(0), vorn_val_int(1), VORN_EMPTY_LIST); }),
                    mapped(send_err), "send", "");
  /* recvfrom and sendto on a closed socket. */
  Root dead;
  make_socket(dead, PF_INET_, SOCK_DGRAM_);
  // The Root still holds the socket value after the close, so the calls below can pass it on.
  close_sock(dead);
  EXPECT_UNIX_ERROR(call([&] {
                      return vorn_unix_recvfrom(dead, buf, vorn_val_int(0), vorn_val_int(1), VORN_EMPTY_LIST);
                    }),
                    mapped(WSAENOTSOCK), "recvfrom", "");
  // The destination is well formed, so the failure has to come from the closed socket and not from
  // the address.
  Root dest(build(inet(lo4, 9)));
  EXPECT_UNIX_ERROR(call([&] {
                      return vorn_unix_sendto_native(dead, buf, vorn_val_int(0), vorn_val_int(1), VORN_EMPTY_LIST,
                                                     dest);
                    }),
                    mapped(WSAENOTSOCK), "sendto", "");
  close_sock(tcp);
  close_sock(udp);
}

TEST_F(SockTransfer, SendtoWithABadDestinationSendsNothing)
{
  Root rx, tx;
  make_socket(rx, PF_INET_, SOCK_DGRAM_);
  make_socket(tx, PF_INET_, SOCK_DGRAM_);
  intnat rport = bind_loopback(rx, PF_INET_);
  Root bad(build(unix_path(std::string(200, 'u'))));
  Root msg(build(s("lost")));
  EXPECT_UNIX_ERROR(call([&] {
                      return vorn_unix_sendto_native(tx, msg, vorn_val_int(0), vorn_val_int(4), VORN_EMPTY_LIST, bad);
                    }),
                    uerr(UE_ENAMETOOLONG), "", std::string(200, 'u'));
  /* Nothing arrived, and the sender was never even bound by a send. */
  u_long pending = 1;
  ASSERT_EQ(ioctlsocket(descr_socket(rx), FIONREAD, &pending), 0);
  EXPECT_EQ(pending, 0u);
  // Winsock binds an unbound socket when sendto is called on it. That the name query still fails
  // shows the bad address was rejected before that point.
  EXPECT_TRUE(call([&] { return vorn_unix_getsockname(tx); }).raised());
  (void)rport;
  close_sock(rx);
  close_sock(tx);
}

TEST_F(SockTransfer, TransfersReleaseTheLockAroundTheWinsockCallOnly)
{
  Root a, b, rx, tx;
  tcp_pair_p(a, b, PF_INET_);
  make_socket(rx, PF_INET_, SOCK_DGRAM_);
  make_socket(tx, PF_INET_, SOCK_DGRAM_);
  intnat rport = bind_loopback(rx, PF_INET_);
  Root dest(build(inet(lo4, rport)));
  // One buffer serves the four rows. Both receives write back the same four bytes that were sent,
  // so the text must be unchanged at the end.
  Root buf(build(s("abcd")));
  struct Case {
    const char *what;
    std::function<value()> fn;
  } cases[] = {
    {"send", [&] { return vorn_unix_send(a, buf, vorn_val_int(0), vorn_val_int(4), VORN_EMPTY_LIST); }},
    {"recv", [&] { return vorn_unix_recv(b, buf, vorn_val_int(0), vorn_val_int(4), VORN_EMPTY_LIST); }},
    {"sendto", [&] {
       return vorn_unix_sendto_native(tx, buf, vorn_val_int(0), vorn_val_int(4), VORN_EMPTY_LIST, dest);
     }},
    {"recvfrom", [&] { return vorn_unix_recvfrom(rx, buf, vorn_val_int(0), vorn_val_int(4), VORN_EMPTY_LIST); }},
  };
  BlockingCounter counter;
  // Each receive follows the send that feeds it. In another order recv or recvfrom would block
  // with nothing to read.
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    counter.take();
    VornResult r = call(c.fn);
    EXPECT_OK(r);
    // The count must be exactly one: 0 would mean waiting with the lock held, and 2 a needless
    // second release.
    EXPECT_EQ(counter.take(), 1);
  }
  EXPECT_EQ(to_string(buf), "abcd");
  for (Root *sk : {&a, &b, &rx, &tx}) close_sock(*sk);
}

VORN_SOCK_FAMILIES(SockTransferFamily);

}  // namespace

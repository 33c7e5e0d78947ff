/* Socket addresses: host values to records and back for each family, the
 * refusals, and numeric internet address text both ways. */
#include "core_util.h"
#include "socketaddr.h"

#include <cstring>

using namespace osa;

namespace {

// Builds address values, turns them into raw records with vorn_unix_get_sockaddr and, in the
// round-trip test, feeds those records to vorn_unix_alloc_sockaddr to compare the value that comes
// back. Other tests start from hand-made records to reach lengths and families that the forward
// path does not produce. The last two tests convert numeric address text to bytes and back.
// Refusals are caught as raised results and checked for the error and its argument.
class SockAddr : public VornTest {};

// Tag 0 marks the path form. The string carries its own length, so a path holding NUL bytes
// reaches the primitive whole.
V unix_addr(const std::string &path) { return block(0, {s(path)}); }
// Tag 1 marks the internet form. Nothing is checked here, which lets the tests pass odd address
// lengths and ports outside 0 to 65535.
V inet_addr(const std::string &bytes, intnat port) { return block(1, {s(bytes), i(port)}); }

struct Converted {
  sock_addr_union adr;
  socklen_param_type len;
};

/* The record vorn_unix_get_sockaddr fills in; the fill pattern shows what
 * it leaves untouched. */
Converted to_record(const Root &addr)
{
  // Both the record and the length start as 0xAB bytes, so a zero seen later, such as the path's
  // closing NUL or sin_zero, must have been written by the call.
  Converted c;
  memset(&c, 0xAB, sizeof c);
  vorn_unix_get_sockaddr(addr, &c.adr, &c.len);
  return c;
}

TEST_F(SockAddr, EveryFormRoundTrips)
{
  const std::string path107(107, 'p');
  // The length 7 is given because the literal holds NULs; without it the string would end at its
  // first byte.
  const std::string abstract("\0name\0x", 7);
  struct Case {
    const char *what;
    V addr;
    int family;
    socklen_param_type len;
    // Kept apart from addr because some inputs come back changed: port 65536 keeps its low 16 bits
    // and becomes 0, and -1 becomes 65535.
    V back;   /* what the record converts back to */
  } cases[] = {
    {"empty path", unix_addr(""), AF_UNIX, 2, unix_addr("")},
    {"plain path", unix_addr("/tmp/sock"), AF_UNIX, 11, unix_addr("/tmp/sock")},
    {"107-byte path", unix_addr(path107), AF_UNIX, 109, unix_addr(path107)},
    /* An abstract name is copied whole; reading it back stops at its first
     * byte, the NUL. */
    {"abstract name", unix_addr(abstract), AF_UNIX, 9, unix_addr("")},
    {"IPv4", inet_addr(lo4, 8080), AF_INET, 16, inet_addr(lo4, 8080)},
    {"IPv4 port 65535", inet_addr(lo4, 65535), AF_INET, 16, inet_addr(lo4, 65535)},
    {"IPv4 port 65536 is 0", inet_addr(lo4, 65536), AF_INET, 16, inet_addr(lo4, 0)},
    {"IPv4 port -1 is 65535", inet_addr(lo4, -1), AF_INET, 16, inet_addr(lo4, 65535)},
    {"IPv6", inet_addr(lo6, 443), AF_INET6, 28, inet_addr(lo6, 443)},
    {"5-byte address is IPv4", inet_addr(lo4 + "z", 1), AF_INET, 16, inet_addr(lo4, 1)},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    Root addr(build(c.addr));
    Converted rec = to_record(addr);
    EXPECT_EQ(rec.len, c.len);
    EXPECT_EQ(rec.adr.s_gen.sa_family, c.family);
    if (c.family == AF_UNIX) {
      std::string want = to_string(vorn_field(addr.get(), 0));
      // One byte past the path is compared too, to prove the closing NUL. For the 107-byte path
      // that reads 108 bytes, the whole of sun_path.
      EXPECT_EQ(std::string(rec.adr.s_unix.sun_path, want.size() + 1), want + std::string(1, '\0'));
    } else if (c.family == AF_INET) {
      EXPECT_EQ(std::string((char *)&rec.adr.s_inet.sin_addr, 4), lo4);
      EXPECT_EQ(std::string(rec.adr.s_inet.sin_zero, 8), std::string(8, '\0'));
    } else {
      EXPECT_EQ(std::string((char *)&rec.adr.s_inet6.sin6_addr, 16), lo6);
      EXPECT_EQ(rec.adr.s_inet6.sin6_flowinfo, 0u);
      EXPECT_EQ(rec.adr.s_inet6.sin6_scope_id, 0u);
    }
    // The length from the first conversion goes back in, so a wrong one would also spoil this half
    // of the trip. The -1 means there is no socket to close on failure.
    VornResult r = call([&] { return vorn_unix_alloc_sockaddr(&rec.adr, rec.len, -1); });
    ASSERT_OK(r);
    Root want(build(c.back));
    EXPECT_EQ(vorn_compare_values(r.result(), want), 0) << r.describe();
  }
}

TEST_F(SockAddr, PortsAreInNetworkOrder)
{
  Root addr(build(inet_addr(lo4, 0x1234)));
  Converted rec = to_record(addr);
  // Read byte by byte so the check does not depend on the host's own order: 0x1234 must lie in
  // memory as 12 34, high byte first.
  const unsigned char *p = (const unsigned char *)&rec.adr.s_inet.sin_port;
  EXPECT_EQ(p[0], 0x12);
  EXPECT_EQ(p[1], 0x34);
}

TEST_F(SockAddr, UnixPathsRefused)
{
  // One byte more than the longest path accepted above; 108 bytes would fill sun_path and leave no
  // room for the NUL.
  const std::string path108(108, 'q');
  const std::string inner_nul("ab\0cd", 5);
  struct { const char *what; std::string path; UnixErr err; } cases[] = {
    {"108 bytes", path108, uerr(UE_ENAMETOOLONG)},
    {"1000 bytes", std::string(1000, 'r'), uerr(UE_ENAMETOOLONG)},
    {"NUL inside", inner_nul, uerr(UE_ENOENT)},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    Root addr(build(unix_addr(c.path)));
    // The raise happens inside to_record, so its return value is never used and call_void only
    // records the error.
    VornResult r = call_void([&] { to_record(addr); });
    // The error must name the full path, including the bytes after an inner NUL.
    EXPECT_UNIX_ERROR(r, c.err, "", c.path);
  }
}

TEST_F(SockAddr, RecordsWithoutAPathBecomeTheEmptyPath)
{
  sock_addr_union adr;
  memset(&adr, 'x', sizeof adr);   /* no NUL anywhere in the path */
  adr.s_unix.sun_family = AF_UNIX;
  // The family field takes the first 2 bytes of the length, so length 5 leaves 3 path bytes,
  // "xxx", and lengths 0 to 2 leave none.
  struct { socklen_param_type len; std::string path; } cases[] = {
    {0, ""}, {1, ""}, {2, ""}, {5, "xxx"},
    /* Never more than the record holds, whatever the length says. */
    {110, std::string(108, 'x')}, {4000, std::string(108, 'x')},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.len);
    VornResult r = call([&] { return vorn_unix_alloc_sockaddr(&adr, c.len, -1); });
    ASSERT_OK(r);
    Root want(build(unix_addr(c.path)));
    EXPECT_EQ(vorn_compare_values(r.result(), want), 0);
  }
  /* Shorter than a family field: the path form whatever the bytes say. */
  adr.s_gen.sa_family = AF_INET;
  VornResult r = call([&] { return vorn_unix_alloc_sockaddr(&adr, 1, -1); });
  ASSERT_OK(r);
  EXPECT_EQ(vorn_tag_val(r.result()), 0);
}

TEST_F(SockAddr, UnknownFamilyClosesTheGivenSocket)
{
  winsock_up();
  sock_addr_union adr;
  memset(&adr, 0, sizeof adr);
  adr.s_gen.sa_family = AF_IPX;
  VornResult none = call([&] { return vorn_unix_alloc_sockaddr(&adr, 16, -1); });
  EXPECT_UNIX_ERROR(none, uerr(UE_EAFNOSUPPORT), "", "");

  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_NE(s, INVALID_SOCKET);
  // Same record and length as before, but now with a live socket. The test does not close it
  // itself, since the failing call is expected to.
  VornResult r = call([&] { return vorn_unix_alloc_sockaddr(&adr, 16, (int)s); });
  EXPECT_UNIX_ERROR(r, uerr(UE_EAFNOSUPPORT), "", "");
  int type = 0, tlen = sizeof type;
  // WSAENOTSOCK from a plain query shows that the handle no longer names a socket, so it was
  // closed before the raise.
  EXPECT_EQ(getsockopt(s, SOL_SOCKET, SO_TYPE, (char *)&type, &tlen), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
}

TEST_F(SockAddr, NumericTextBothWays)
{
  // The text that comes back can differ from the input: "fe80::1%1" loses its "%1" because the 16
  // address bytes have no place for a scope.
  struct { const char *text; std::string bytes; const char *back; } cases[] = {
    {"127.0.0.1", lo4, "127.0.0.1"},
    {"0.0.0.0", std::string(4, '\0'), "0.0.0.0"},
    {"255.255.255.255", std::string(4, '\xff'), "255.255.255.255"},
    {"::1", lo6, "::1"},
    {"::", std::string(16, '\0'), "::"},
    {"fe80::1%1", "\xfe\x80" + std::string(13, '\0') + "\x01", "fe80::1"},
    {"2001:db8::ff00:42:8329",
     std::string("\x20\x01\x0d\xb8\0\0\0\0\0\0\xff\x00\x00\x42\x83\x29", 16), "2001:db8::ff00:42:8329"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.text);
    Root text(build(s(c.text)));
    VornResult r = call([&] { return vorn_unix_inet_addr_of_string(text); });
    ASSERT_OK(r);
    EXPECT_EQ(to_string(r.result()), c.bytes);
    Root bytes(build(s(c.bytes)));
    VornResult t = call([&] { return vorn_unix_string_of_inet_addr(bytes); });
    ASSERT_OK(t);
    EXPECT_EQ(to_string(t.result()), c.back);
  }
}

TEST_F(SockAddr, TextThatIsNoNumericAddressFails)
{
  // The fourth text has a good address before its NUL. A reader that stopped at the NUL would
  // accept it, so the full length of 14 must be looked at.
  for (std::string text : {std::string("localhost"), std::string(""), std::string("1.2.3.4.5"),
                           std::string("127.0.0.1\0junk", 14), std::string("::g")}) {
    SCOPED_TRACE(text);
    Root t(build(s(text)));
    VornResult r = call([&] { return vorn_unix_inet_addr_of_string(t); });
    EXPECT_FAILURE(r, "inet_addr_of_string");
  }
}

}  // namespace

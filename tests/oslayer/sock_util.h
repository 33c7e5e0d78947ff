/* Helpers of the socket tests: socket address values, loopback sockets
 * made through the primitives. */
#ifndef VORN_TESTS_OSLAYER_SOCK_UTIL_H
#define VORN_TESTS_OSLAYER_SOCK_UTIL_H

#include "core_util.h"
#include "sockets.h"

#include <string>
#include <vector>

namespace osa {

/* Constructor numbers of the language-side socket types. */
enum { PF_UNIX_ = 0, PF_INET_ = 1, PF_INET6_ = 2 };
enum { SOCK_STREAM_ = 0, SOCK_DGRAM_ = 1, SOCK_RAW_ = 2, SOCK_SEQPACKET_ = 3 };
enum { SHUTDOWN_RECEIVE_ = 0, SHUTDOWN_SEND_ = 1, SHUTDOWN_ALL_ = 2 };
enum { MSG_OOB_ = 0, MSG_DONTROUTE_ = 1, MSG_PEEK_ = 2 };

inline std::string loopback(int domain) { return domain == PF_INET6_ ? lo6 : lo4; }

/* The internet form of a socket address value. */
inline V inet(const std::string &addr, intnat port) { return block(1, {s(addr), i(port)}); }
/* The path form. */
inline V unix_path(const std::string &path) { return block(0, {s(path)}); }

/* True when ::1 can be bound on this machine. */
inline bool have_ipv6()
{
  winsock_up();
  RawSocket s(socket(AF_INET6, SOCK_STREAM, IPPROTO_TCP));
  if (s.get() == INVALID_SOCKET) return false;
  sockaddr_in6 a = {};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  return bind(s.get(), (sockaddr *)&a, sizeof a) == 0;
}

/* The port of an internet socket address value. */
inline intnat addr_port(value a) { return vorn_int_val(vorn_field(a, 1)); }
inline std::string addr_host(value a) { return to_string(vorn_field(a, 0)); }

/* The fixture: Winsock up, helpers that drive the primitives. */
class SockTest : public WinsockTest {
 protected:
  /* A new socket through the primitive (fails the test when it cannot be
   * made). */
  void make_socket(Root &out, int domain, int type, const Root *cloexec = nullptr)
  {
    VornResult r = call([&] {
      return vorn_unix_socket(cloexec ? cloexec->get() : VORN_NONE, vorn_val_int(domain), vorn_val_int(type),
                              vorn_val_int(0));
    });
    ASSERT_OK(r);
    out = r.result();
  }
  void close_sock(const Root &s)
  {
    EXPECT_OK(call([&] { return vorn_unix_close(s); }));
  }
  /* Bind to the loopback address of the domain, port 0; returns the port. */
  intnat bind_loopback(const Root &s, int domain)
  {
    Root a(build(inet(loopback(domain), 0)));
    VornResult r = call([&] { return vorn_unix_bind(s, a); });
    EXPECT_OK(r);
    VornResult n = call([&] { return vorn_unix_getsockname(s); });
    EXPECT_OK(n);
    return n.ok() ? addr_port(n.result()) : 0;
  }
  /* A listening stream socket on the loopback address; returns its port. */
  intnat make_listener(Root &out, int domain)
  {
    make_socket(out, domain, SOCK_STREAM_);
    intnat port = bind_loopback(out, domain);
    EXPECT_OK(call([&] { return vorn_unix_listen(out, vorn_val_int(5)); }));
    return port;
  }
  /* A connected stream pair made through the primitives: client, server. */
  void tcp_pair_p(Root &client, Root &server, int domain)
  {
    Root listener;
    intnat port = make_listener(listener, domain);
    make_socket(client, domain, SOCK_STREAM_);
    Root a(build(inet(loopback(domain), port)));
    ASSERT_OK(call([&] { return vorn_unix_connect(client, a); }));
    VornResult r = call([&] { return vorn_unix_accept(VORN_NONE, listener); });
    ASSERT_OK(r);
    server = vorn_field(r.result(), 0);
    close_sock(listener);
  }
  /* Send text with the primitive; returns the count sent (-1 on a raise). */
  intnat send_p(const Root &sk, const std::string &text, const Root *flags = nullptr)
  {
    Root buf(build(s(text)));
    VornResult r = call([&] {
      return vorn_unix_send(sk, buf, vorn_val_int(0), vorn_val_int(text.size()),
                            flags ? flags->get() : VORN_EMPTY_LIST);
    });
    EXPECT_OK(r);
    return r.ok() ? vorn_int_val(r.result()) : -1;
  }
  /* Receive up to n bytes with the primitive. */
  std::string recv_p(const Root &sk, intnat n, const Root *flags = nullptr)
  {
    Root buf(build(s(std::string(n, '\0'))));
    VornResult r = call([&] {
      return vorn_unix_recv(sk, buf, vorn_val_int(0), vorn_val_int(n), flags ? flags->get() : VORN_EMPTY_LIST);
    });
    EXPECT_OK(r);
    if (!r.ok()) return "<raised>";
    return to_string(buf).substr(0, vorn_int_val(r.result()));
  }
  /* Receive exactly n bytes (looping). */
  std::string recv_all(const Root &sk, size_t n)
  {
    std::string out;
    while (out.size() < n) {
      std::string part = recv_p(sk, (intnat)(n - out.size()));
      if (part.empty() || part == "<raised>") break;
      out += part;
    }
    return out;
  }
};

/* The same test in both internet families; IPv6 skips with the reason
 * where ::1 cannot be bound. */
class SockFamilyTest : public SockTest, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override
  {
    SockTest::SetUp();
    if (GetParam() == PF_INET6_ && !have_ipv6()) GTEST_SKIP() << "no IPv6 loopback on this machine (::1 does not bind)";
  }
  int domain() const { return GetParam(); }
};

inline std::string family_name(const ::testing::TestParamInfo<int> &info)
{
  return info.param == PF_INET6_ ? "IPv6" : "IPv4";
}

#define VORN_SOCK_FAMILIES(fixture) \
  INSTANTIATE_TEST_SUITE_P(Sock, fixture, ::testing::Values(PF_INET_, PF_INET6_), family_name)

/* Files in a directory (names only). */
inline std::vector<std::wstring> dir_files(const std::wstring &dir)
{
  std::vector<std::wstring> out;
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileW((dir + L"\\*").c_str(), &fd);
  if (h == INVALID_HANDLE_VALUE) return out;
  do {
    std::wstring n = fd.cFileName;
    if (n != L"." && n != L"..") out.push_back(n);
  } while (FindNextFileW(h, &fd));
  FindClose(h);
  return out;
}

/* True while s names an open socket. */
inline bool socket_open(SOCKET s)
{
  int type = 0, len = sizeof type;
  return getsockopt(s, SOL_SOCKET, SO_TYPE, (char *)&type, &len) == 0;
}

}  // namespace osa

#endif

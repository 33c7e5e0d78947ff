/* Address lookup and reverse lookup: the records built from the resolver's
 * answers (compared with the raw calls given the hints each option stands
 * for), the result order, the failures that give an empty list or
 * Not_found, and the flag table of reverse lookup. */
#include "core_util.h"
#include "socketaddr.h"
#include "lookup.h"

#include <algorithm>
#include <cstring>
#include <vector>

using namespace osa;

namespace {

// Fixture for both directions of lookup. For a forward lookup raw_lookup and read_list turn the
// resolver's chain and the primitive's list into the same plain AddrInfo records, so that whole
// vectors can be compared; the primitive's list is expected back to front. Reverse lookup is
// compared directly with getnameinfo.
class LookupAddrinfo : public WinsockTest {};

/* One address information record, as plain data. */
struct AddrInfo {
  // An index into domains, not an AF_ constant, so 1 means AF_INET; socktype is an index into
  // types in the same way.
  intnat family;      /* constructor */
  intnat socktype;    /* constructor */
  intnat protocol;
  intnat addr_tag;    /* 0 path form, 1 internet form */
  std::string addr;   /* path or address bytes */
  // In host byte order; 0 for the path form, which has no port.
  intnat port;
  std::string canon;
  bool operator==(const AddrInfo &o) const
  {
    return family == o.family && socktype == o.socktype && protocol == o.protocol && addr_tag == o.addr_tag &&
           addr == o.addr && port == o.port && canon == o.canon;
  }
};

// Lets a failed EXPECT_EQ print records in readable form.
std::ostream &operator<<(std::ostream &os, const AddrInfo &a)
{
  os << "{family " << a.family << ", type " << a.socktype << ", proto " << a.protocol << ", ";
  if (a.addr_tag == 0) os << "path \"" << a.addr << "\"";
  else {
    os << "addr";
    // Going through unsigned char prints a byte such as 192 as 192; a signed char would give a
    // negative number.
    for (unsigned char c : a.addr) os << " " << (int)c;
    os << " port " << a.port;
  }
  return os << ", canon \"" << a.canon << "\"}";
}

// Turns a system constant into its position in the table: AF_INET6 in domains gives 2. A value
// that is not in the table gives 0, the same as the first entry, so a socket type the resolver
// leaves at 0 reads as stream.
intnat constr_of(int x, const std::vector<int> &table)
{
  for (size_t k = 0; k < table.size(); k++)
    if (table[k] == x) return (intnat)k;
  return 0;
}

// The order is the constructor numbering that the records and the family and socktype options use,
// so it must not be rearranged.
const std::vector<int> domains = {AF_UNIX, AF_INET, AF_INET6};
const std::vector<int> types = {SOCK_STREAM, SOCK_DGRAM, SOCK_RAW, SOCK_SEQPACKET};

/* The primitive's result list read back. */
std::vector<AddrInfo> read_list(value l)
{
  std::vector<AddrInfo> out;
  for (value rec : to_vector(l)) {
    AddrInfo a;
    a.family = to_int(vorn_field(rec, 0));
    a.socktype = to_int(vorn_field(rec, 1));
    a.protocol = to_int(vorn_field(rec, 2));
    value sa = vorn_field(rec, 3);
    a.addr_tag = vorn_tag_val(sa);
    a.addr = to_string(vorn_field(sa, 0));
    // Only the internet form has a second field, so the tag is checked before the port is read.
    a.port = a.addr_tag == 1 ? to_int(vorn_field(sa, 1)) : 0;
    a.canon = to_string(vorn_field(rec, 4));
    out.push_back(a);
  }
  return out;
}

/* The raw resolver's chain, in chain order; false when the call fails. */
bool raw_lookup(const std::string &node, const std::string &serv, const addrinfo &hints,
                std::vector<AddrInfo> &out)
{
  // Cleared before the call, so that after a failure out is empty and can be compared with the
  // primitive's empty list.
  out.clear();
  addrinfo *res = nullptr;
  // An empty string stands for an absent argument, which getaddrinfo expects as a null pointer.
  if (getaddrinfo(node.empty() ? nullptr : node.c_str(), serv.empty() ? nullptr : serv.c_str(), &hints, &res) != 0)
    return false;
  // Everything is copied into strings and integers here, because freeaddrinfo below releases the
  // whole chain.
  for (addrinfo *ai = res; ai != nullptr; ai = ai->ai_next) {
    AddrInfo a;
    a.family = constr_of(ai->ai_family, domains);
    a.socktype = constr_of(ai->ai_socktype, types);
    a.protocol = ai->ai_protocol;
    a.addr_tag = 1;
    if (ai->ai_addr->sa_family == AF_INET6) {
      sockaddr_in6 *s6 = (sockaddr_in6 *)ai->ai_addr;
      a.addr.assign((const char *)&s6->sin6_addr, 16);
      // Ports arrive in network byte order and are compared as plain numbers.
      a.port = ntohs(s6->sin6_port);
    } else {
      sockaddr_in *s4 = (sockaddr_in *)ai->ai_addr;
      a.addr.assign((const char *)&s4->sin_addr, 4);
      a.port = ntohs(s4->sin_port);
    }
    // The resolver sets this pointer at most in the first entry, and only when asked; null is read
    // as an empty string.
    a.canon = ai->ai_canonname ? ai->ai_canonname : "";
    out.push_back(a);
  }
  freeaddrinfo(res);
  return true;
}

addrinfo make_hints(int flags, int family, int socktype, int protocol)
{
  addrinfo h;
  // getaddrinfo requires the remaining fields of the hints to be zero or null. A 0 for family,
  // type or protocol leaves that choice open.
  memset(&h, 0, sizeof h);
  h.ai_flags = flags;
  h.ai_family = family;
  h.ai_socktype = socktype;
  h.ai_protocol = protocol;
  return h;
}

std::vector<AddrInfo> lookup(const std::string &node, const std::string &serv, const V &opts)
{
  Root n(build(s(node))), sv(build(s(serv))), o(build(opts));
  VornResult r = call([&] { return vorn_unix_getaddrinfo(n, sv, o); });
  // A raise is recorded as a failure, but the test goes on with an empty vector; callers that
  // index the result assert first that it is not empty.
  EXPECT_OK(r);
  if (!r.ok()) return {};
  return read_list(r.result());
}

/* Option list elements. */
V numerichost() { return i(0); }
// Options without an argument are plain integers and those with one are blocks, so both kinds are
// numbered from 0: i(1) is this option, while block 1 is the socket type.
V canonname() { return i(1); }
V passive() { return i(2); }
V family(int constr) { return block(0, {i(constr)}); }
V socktype(int constr) { return block(1, {i(constr)}); }
V protocol(int n) { return block(2, {i(n)}); }

TEST_F(LookupAddrinfo, OptionsGiveTheRawCallsAnswerInReverse)
{
  // A row pairs an option list with the hints it must amount to. Types 1 then 0 must act as
  // SOCK_STREAM alone, while flags are combined with OR; the constant 3 and the tag 3 must change
  // nothing.
  struct Row {
    const char *what;
    std::string node, serv;
    V opts;
    addrinfo hints;   /* what the options stand for */
    bool answers;     /* the lookup must find something here */
  } rows[] = {
    {"no options", "localhost", "", list({}), make_hints(0, 0, 0, 0), true},
    {"numeric host refuses a name", "localhost", "", list({numerichost()}), make_hints(AI_NUMERICHOST, 0, 0, 0), false},
    {"numeric host", "127.0.0.1", "80", list({numerichost()}), make_hints(AI_NUMERICHOST, 0, 0, 0), true},
    {"canonical name", "localhost", "", list({canonname()}), make_hints(AI_CANONNAME, 0, 0, 0), true},
    {"passive", "", "80", list({passive()}), make_hints(AI_PASSIVE, 0, 0, 0), true},
    {"IPv4", "localhost", "", list({family(1)}), make_hints(0, AF_INET, 0, 0), true},
    {"stream", "localhost", "80", list({socktype(0)}), make_hints(0, 0, SOCK_STREAM, 0), true},
    {"datagram and protocol 17", "127.0.0.1", "53", list({socktype(1), protocol(17)}),
     make_hints(0, 0, SOCK_DGRAM, 17), true},
    {"the later type wins", "127.0.0.1", "80", list({socktype(1), socktype(0)}), make_hints(0, 0, SOCK_STREAM, 0),
     true},
    {"the later family wins", "127.0.0.1", "80", list({family(2), family(1)}), make_hints(0, AF_INET, 0, 0), true},
    {"flags accumulate", "127.0.0.1", "80", list({numerichost(), canonname(), passive()}),
     make_hints(AI_NUMERICHOST | AI_CANONNAME | AI_PASSIVE, 0, 0, 0), true},
    {"other constants and tags are ignored", "127.0.0.1", "80", list({i(3), block(3, {i(1)})}),
     make_hints(0, 0, 0, 0), true},
    {"service by name", "127.0.0.1", "http", list({socktype(0)}), make_hints(0, 0, SOCK_STREAM, 0), true},
  };
  for (auto &row : rows) {
    SCOPED_TRACE(row.what);
    std::vector<AddrInfo> want;
    bool found = raw_lookup(row.node, row.serv, row.hints, want);
    // Rows marked true must find something, otherwise two empty lists would agree and prove
    // nothing. The row that refuses a name relies on exactly that agreement.
    if (row.answers) {
      ASSERT_TRUE(found && !want.empty());
    }
    // raw_lookup keeps the chain's order and the primitive returns it reversed, so the expectation
    // is turned round.
    std::reverse(want.begin(), want.end());
    EXPECT_EQ(lookup(row.node, row.serv, row.opts), want);
  }
}

TEST_F(LookupAddrinfo, WhatTheRecordsHold)
{
  /* localhost: IPv4 loopback records, no canonical name unless asked. */
  std::vector<AddrInfo> got = lookup("localhost", "80", list({socktype(0)}));
  ASSERT_FALSE(got.empty());
  for (auto &a : got) {
    EXPECT_EQ(a.family, 1);
    EXPECT_EQ(a.socktype, 0);
    EXPECT_EQ(a.addr_tag, 1);
    EXPECT_EQ(a.addr, lo4);
    EXPECT_EQ(a.port, 80);
    EXPECT_EQ(a.canon, "");
  }
  /* Asked for, the canonical name is the resolver's. */
  got = lookup("localhost", "", list({canonname(), family(1)}));
  ASSERT_FALSE(got.empty());
  // The canonical name sits in the first entry of the chain, which the reversal makes the last one
  // of the list.
  EXPECT_EQ(got.back().canon, "localhost");

  /* No node, the service 80 and passive: the wildcard addresses. */
  got = lookup("", "80", list({passive()}));
  ASSERT_FALSE(got.empty());
  for (auto &a : got) {
    // Comparing with as many zero bytes as the address has covers both the 4-byte and the 16-byte
    // wildcard.
    EXPECT_EQ(a.addr, std::string(a.addr.size(), '\0'));
    EXPECT_EQ(a.port, 80);
  }
  /* A service name gives its port; a numeric node works without options. */
  got = lookup("127.0.0.1", "http", list({socktype(0)}));
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0].port, 80);
}

TEST_F(LookupAddrinfo, ResultIsInReverseOrderOfTheChain)
{
  /* The first of these queries whose chain has distinct ends shows the
   * order. */
  struct Query {
    std::string node, serv;
    // Must say the same as opts, since the raw chain decides what the primitive's list is held
    // against.
    int flags;
    V opts;
  } queries[] = {
    {"", "80", AI_PASSIVE, list({passive()})},
    {"localhost", "80", 0, list({})},
    {"127.0.0.1", "80", 0, list({})},
  };
  for (auto &q : queries) {
    std::vector<AddrInfo> chain;
    if (!raw_lookup(q.node, q.serv, make_hints(q.flags, 0, 0, 0), chain)) continue;
    // With one entry, or equal first and last entries, a reversed list could not be told from an
    // unreversed one at its ends.
    if (chain.size() < 2 || chain.front() == chain.back()) continue;
    SCOPED_TRACE(q.node + ":" + q.serv);
    std::vector<AddrInfo> got = lookup(q.node, q.serv, q.opts);
    // Has to stop the test on a difference: front and back are undefined on an empty vector, and
    // an equal size means at least two entries.
    ASSERT_EQ(got.size(), chain.size());
    EXPECT_EQ(got.front(), chain.back());
    EXPECT_EQ(got.back(), chain.front());
    // One query with distinct ends settles the order, so the others are not tried.
    return;
  }
  GTEST_SKIP() << "every loopback query gives a chain of one kind of entry here, so order cannot show";
}

TEST_F(LookupAddrinfo, IPv6Loopback)
{
  std::vector<AddrInfo> chain;
  // Asks first whether the resolver handles an IPv6 literal at all; the primitive is tested only
  // if it does.
  if (!raw_lookup("::1", "", make_hints(AI_NUMERICHOST, AF_INET6, 0, 0), chain) || chain.empty())
    GTEST_SKIP() << "the resolver does not accept ::1 here";
  std::vector<AddrInfo> got = lookup("::1", "443", list({numerichost(), family(2), socktype(0)}));
  ASSERT_FALSE(got.empty());
  for (auto &a : got) {
    EXPECT_EQ(a.family, 2);
    EXPECT_EQ(a.addr, lo6);
    EXPECT_EQ(a.port, 443);
  }
}

TEST_F(LookupAddrinfo, FailuresGiveTheEmptyList)
{
  addrinfo none = make_hints(0, 0, 0, 0);
  std::vector<AddrInfo> raw;
  // Some networks answer for names that do not exist. The raw call finds out beforehand, so the
  // row for this name runs only where the resolver refuses it.
  const bool unknown_fails = !raw_lookup("no-such-host.invalid", "", none, raw);
  struct Row {
    const char *what;
    // Strings with an inner NUL are built with their lengths: "local", the NUL and "host" make 10,
    // and "80" with its NUL makes 3.
    std::string node, serv;
  } rows[] = {
    {"node holding a NUL byte", std::string("local\0host", 10), ""},
    {"service holding a NUL byte", "localhost", std::string("80\0", 3)},
    {"neither node nor service", "", ""},
    {"a name that does not resolve", "no-such-host.invalid", ""},
  };
  for (auto &row : rows) {
    SCOPED_TRACE(row.what);
    if (row.node == "no-such-host.invalid" && !unknown_fails) continue;
    Root n(build(s(row.node))), sv(build(s(row.serv))), o(build(list({})));
    VornResult r = call([&] { return vorn_unix_getaddrinfo(n, sv, o); });
    ASSERT_OK(r);
    EXPECT_EQ(r.result(), VORN_EMPTY_LIST);
  }
  // Checked after the loop, so the other rows have run even where the name resolves.
  EXPECT_TRUE(unknown_fails) << "no-such-host.invalid resolved here";
}

TEST_F(LookupAddrinfo, OutOfMemoryFreesTheCopies)
{
  /* Fail the node's copy, then the service's: Out_of_memory, and the other
   * copy is not left behind. */
  Root n(build(s("localhost"))), sv(build(s("80"))), o(build(list({})));
  // Allocation 1 is the copy of the node and 2 that of the service. In the second round the node's
  // copy already exists when the failure comes, and the primitive has to free it.
  for (uintnat nth = 1; nth <= 2; nth++) {
    SCOPED_TRACE(testing::Message() << "failing allocation " << nth);
    uintnat blocks0, bytes0, blocks1, bytes1;
    vorn_stat_usage(&blocks0, &bytes0);
    vorn_stat_fail_nth(nth);
    VornResult r = call([&] { return vorn_unix_getaddrinfo(n, sv, o); });
    // Switched off before the checks, so that no later allocation is made to fail.
    vorn_stat_fail_nth(0);
    vorn_stat_usage(&blocks1, &bytes1);
    EXPECT_RAISED(r, "Out_of_memory");
    // Blocks and bytes must both return to their earlier counts, so a copy left behind would show
    // in either.
    EXPECT_EQ(blocks1, blocks0);
    EXPECT_EQ(bytes1, bytes0);
  }
}

/* ------------------------------------------------------------------ */
/* Reverse lookup                                                      */
/* ------------------------------------------------------------------ */

V inet(const std::string &bytes, intnat port) { return block(1, {s(bytes), i(port)}); }

// Constructor numbers 0 to 4. The trailing underscore keeps them apart from the system macros of
// the same names, whose values are flag bits and not positions.
enum { NI_NOFQDN_, NI_NUMERICHOST_, NI_NAMEREQD_, NI_NUMERICSERV_, NI_DGRAM_ };

TEST_F(LookupAddrinfo, NameinfoFlagsByTable)
{
  struct Row {
    const char *what;
    std::string addr;
    intnat port;
    std::vector<int> flags;   /* constructors */
    int raw_flags;
  } rows[] = {
    {"no flags", lo4, 80, {}, 0},
    {"numeric host", lo4, 80, {NI_NUMERICHOST_}, NI_NUMERICHOST},
    {"numeric service", lo4, 80, {NI_NUMERICSERV_}, NI_NUMERICSERV},
    {"both numeric", lo4, 80, {NI_NUMERICHOST_, NI_NUMERICSERV_}, NI_NUMERICHOST | NI_NUMERICSERV},
    {"no domain part", lo4, 80, {NI_NOFQDN_}, NI_NOFQDN},
    {"name required", lo4, 80, {NI_NAMEREQD_}, NI_NAMEREQD},
    {"stream service of 512", lo4, 512, {}, 0},
    {"datagram service of 512", lo4, 512, {NI_DGRAM_}, NI_DGRAM},
    {"IPv6 loopback, numeric", lo6, 80, {NI_NUMERICHOST_, NI_NUMERICSERV_}, NI_NUMERICHOST | NI_NUMERICSERV},
  };
  for (auto &row : rows) {
    SCOPED_TRACE(row.what);
    sock_addr_union sa;
    // Zeroed as a whole, so that the fields not set below, such as the IPv6 scope and flow
    // information, are 0 in the raw call.
    memset(&sa, 0, sizeof sa);
    int len;
    // The length of the address chooses the family: 16 bytes is IPv6, otherwise 4 bytes of IPv4.
    // len must be the size of the matching structure, not of the union.
    if (row.addr.size() == 16) {
      sa.s_inet6.sin6_family = AF_INET6;
      memcpy(&sa.s_inet6.sin6_addr, row.addr.data(), 16);
      sa.s_inet6.sin6_port = htons((u_short)row.port);
      len = sizeof(sockaddr_in6);
    } else {
      sa.s_inet.sin_family = AF_INET;
      memcpy(&sa.s_inet.sin_addr, row.addr.data(), 4);
      sa.s_inet.sin_port = htons((u_short)row.port);
      len = sizeof(sockaddr_in);
    }
    char host[4096], serv[1024];
    // The raw call gets the flag bits and the primitive the constructors from the same row, so a
    // wrong entry in the primitive's table shows as a different name.
    int raw = getnameinfo(&sa.s_gen, len, host, sizeof host, serv, sizeof serv, row.raw_flags);

    std::vector<V> fl;
    for (int f : row.flags) fl.push_back(i(f));
    Root a(build(inet(row.addr, row.port))), f(build(list(fl)));
    VornResult r = call([&] { return vorn_unix_getnameinfo(a, f); });
    // If the resolver itself fails, as it may when a name is required, the row checks for
    // Not_found instead; there is no record to read then.
    if (raw != 0) {
      EXPECT_RAISED(r, "Not_found");
      continue;
    }
    ASSERT_OK(r);
    EXPECT_EQ(to_string(vorn_field(r.result(), 0)), host);
    EXPECT_EQ(to_string(vorn_field(r.result(), 1)), serv);
    bool numeric_host = (row.raw_flags & NI_NUMERICHOST) != 0;
    if (numeric_host) {
      // A fixed expectation besides the comparison with the raw call: the numeric form of a
      // loopback address does not depend on the machine.
      EXPECT_EQ(to_string(vorn_field(r.result(), 0)), row.addr == lo4 ? "127.0.0.1" : "::1");
    }
    if (row.raw_flags & NI_NUMERICSERV) {
      EXPECT_EQ(to_string(vorn_field(r.result(), 1)), std::to_string(row.port));
    }
  }
}

TEST_F(LookupAddrinfo, NameinfoDistinguishesStreamAndDatagramServices)
{
  /* 512 names different services over TCP and UDP in the services table:
   * the datagram flag reaches the resolver. */
  Root a(build(inet(lo4, 512))), none(build(list({}))), dgram(build(list({i(NI_DGRAM_)})));
  VornResult rs = call([&] { return vorn_unix_getnameinfo(a, none); });
  VornResult rd = call([&] { return vorn_unix_getnameinfo(a, dgram); });
  ASSERT_OK(rs);
  ASSERT_OK(rd);
  std::string stream = to_string(vorn_field(rs.result(), 1)), datagram = to_string(vorn_field(rd.result(), 1));
  // Without an entry in the services table the resolver returns the number as text, and then the
  // two answers cannot show a difference.
  if (stream == "512" || datagram == "512")
    GTEST_SKIP() << "the services table has no names for port 512 here";
  EXPECT_NE(stream, datagram);
}

TEST_F(LookupAddrinfo, NameinfoFailures)
{
  /* An address family the resolver cannot name: Not_found. */
  Root path(build(block(0, {s("/tmp/some.sock")}))), none(build(list({})));
  // A path address converts without trouble, so it is the resolver's failure that becomes
  // Not_found.
  EXPECT_RAISED(call([&] { return vorn_unix_getnameinfo(path, none); }), "Not_found");
  /* The address conversion's own refusal comes through as Unix_error. */
  const std::string long_path(108, 'p');
  // 108 bytes leave no room for the terminating NUL in a 108-byte socket path. The error carries
  // the path as its argument and an empty function name.
  Root too_long(build(block(0, {s(long_path)})));
  EXPECT_UNIX_ERROR(call([&] { return vorn_unix_getnameinfo(too_long, none); }), uerr(UE_ENAMETOOLONG), "",
                    long_path);
}

}  // namespace

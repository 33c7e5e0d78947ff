/* The host, protocol and service databases and the local host name: the
 * entries built from the raw calls' answers, Not_found for what is not
 * there, and which lookups release the runtime lock. */
#include "core_util.h"
#include "socketaddr.h"
#include "lookup.h"

#include <cstring>
#include <vector>

using namespace osa;

namespace {

// Tests of the host, protocol and service lookups that take their expected answers from the raw
// Winsock calls, so they follow the databases of the machine they run on. A test makes the raw
// call, turns its answer into plain strings and integers, then runs the runtime's primitive
// through call and compares field by field. A few fixed values, such as port 80 for http, guard
// against both sides being wrong together.
class LookupDb : public WinsockTest {};

// Copies a null-terminated array of C strings. A null array gives an empty vector, the same as an
// array with no entries.
std::vector<std::string> strings_of(char **v)
{
  std::vector<std::string> out;
  for (; v != nullptr && *v != nullptr; v++) out.push_back(*v);
  return out;
}

std::vector<std::string> array_strings(value arr)
{
  std::vector<std::string> out;
  for (value x : array_items(arr)) out.push_back(to_string(x));
  return out;
}

/* A host entry, as plain data. */
struct Host {
  std::string name;
  std::vector<std::string> aliases;
  // Held as the runtime's constructor index, not the AF_ value: 0 for AF_UNIX, 1 for AF_INET, 2
  // for anything else.
  intnat addrtype;
  // Raw address bytes in network order, 4 or 16 to a string, not dotted text.
  std::vector<std::string> addrs;
};

Host host_of_raw(hostent *h)
{
  Host out;
  out.name = h->h_name;
  out.aliases = strings_of(h->h_aliases);
  out.addrtype = h->h_addrtype == AF_UNIX ? 0 : h->h_addrtype == AF_INET ? 1 : 2;
  int len = h->h_length == 16 ? 16 : 4;
  for (char **a = h->h_addr_list; *a != nullptr; a++) out.addrs.push_back(std::string(*a, len));
  return out;
}

// Reads the entry by position: name, aliases, address family, addresses. A change to that order in
// the primitive shows up here first.
Host host_of_value(value v)
{
  Host out;
  out.name = to_string(vorn_field(v, 0));
  out.aliases = array_strings(vorn_field(v, 1));
  out.addrtype = to_int(vorn_field(v, 2));
  out.addrs = array_strings(vorn_field(v, 3));
  return out;
}

void expect_same_host(const Host &got, const Host &want)
{
  EXPECT_EQ(got.name, want.name);
  EXPECT_EQ(got.aliases, want.aliases);
  EXPECT_EQ(got.addrtype, want.addrtype);
  EXPECT_EQ(got.addrs, want.addrs);
}

TEST_F(LookupDb, HostByName)
{
  hostent *raw = gethostbyname("localhost");
  ASSERT_NE(raw, nullptr);
  // Copied before the primitive runs, since Winsock keeps one hostent per thread and the next
  // lookup may overwrite it.
  Host want = host_of_raw(raw);
  Root name(build(s("localhost")));
  VornResult r = call([&] { return vorn_unix_gethostbyname(name); });
  ASSERT_OK(r);
  Host got = host_of_value(r.result());
  expect_same_host(got, want);
  EXPECT_EQ(got.addrtype, 1);
  ASSERT_FALSE(got.addrs.empty());
  EXPECT_EQ(got.addrs[0], lo4);
  /* No aliases: the empty array. */
  if (want.aliases.empty()) {
    EXPECT_EQ(vorn_array_length(vorn_field(r.result(), 1)), 0u);
  }

  /* A numeric name is its own entry. */
  Root numeric(build(s("127.0.0.1")));
  VornResult rn = call([&] { return vorn_unix_gethostbyname(numeric); });
  ASSERT_OK(rn);
  // The list must hold this one address and nothing else.
  EXPECT_EQ(host_of_value(rn.result()).addrs, std::vector<std::string>{lo4});
}

TEST_F(LookupDb, HostByAddressAsksForTheFamilyOfItsLength)
{
  struct Row {
    const char *what;
    std::string bytes;
    // Holds zero bytes, so its length is given by raw_len and never by strlen.
    const char *raw_bytes;
    int raw_len, raw_type;
  } rows[] = {
    {"4 bytes: IPv4", lo4, "\x7f\x00\x00\x01", 4, AF_INET},
    {"16 bytes: IPv6", lo6, "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\x01", 16, AF_INET6},
    /* Any length but 16 is IPv4, from its first 4 bytes. */
    {"5 bytes: IPv4 of the first 4", lo4 + "x", "\x7f\x00\x00\x01", 4, AF_INET},
  };
  for (auto &row : rows) {
    SCOPED_TRACE(row.what);
    hostent *raw = gethostbyaddr(row.raw_bytes, row.raw_len, row.raw_type);
    Root a(build(s(row.bytes)));
    VornResult r = call([&] { return vorn_unix_gethostbyaddr(a); });
    // Whether an address has a name depends on the machine. When the raw call finds none, the row
    // still checks that the primitive raises Not_found.
    if (raw == nullptr) {
      EXPECT_RAISED(r, "Not_found");
      continue;
    }
    Host want = host_of_raw(raw);
    ASSERT_OK(r);
    expect_same_host(host_of_value(r.result()), want);
  }
}

TEST_F(LookupDb, HostNotFound)
{
  // Confirms that the resolver here really has no answer; one that answers for every name would
  // make the checks below meaningless.
  ASSERT_EQ(gethostbyname("no-such-host.invalid"), nullptr);
  // The explicit length 10 keeps the NUL and the four letters after it. Without it the string
  // would stop at "local".
  for (const std::string &n : {std::string("no-such-host.invalid"), std::string("local\0host", 10)}) {
    SCOPED_TRACE(n);
    Root name(build(s(n)));
    EXPECT_RAISED(call([&] { return vorn_unix_gethostbyname(name); }), "Not_found");
  }
}

TEST_F(LookupDb, ProtocolsByNameAndNumber)
{
  for (const char *p : {"tcp", "udp", "ip"}) {
    SCOPED_TRACE(p);
    protoent *raw = getprotobyname(p);
    ASSERT_NE(raw, nullptr);
    // The protoent is also reused by later calls on this thread, so its fields are copied before
    // the primitive makes its own lookup.
    std::string want_name = raw->p_name;
    std::vector<std::string> want_aliases = strings_of(raw->p_aliases);
    intnat want_number = raw->p_proto;

    Root name(build(s(p)));
    VornResult r = call([&] { return vorn_unix_getprotobyname(name); });
    ASSERT_OK(r);
    EXPECT_EQ(to_string(vorn_field(r.result(), 0)), want_name);
    EXPECT_EQ(array_strings(vorn_field(r.result(), 1)), want_aliases);
    EXPECT_EQ(to_int(vorn_field(r.result(), 2)), want_number);

    // The number found by name is looked up in turn and must lead back to the same entry.
    VornResult rn = call([&] { return vorn_unix_getprotobynumber(vorn_val_int(want_number)); });
    ASSERT_OK(rn);
    EXPECT_EQ(to_string(vorn_field(rn.result(), 0)), want_name);
    EXPECT_EQ(to_int(vorn_field(rn.result(), 2)), want_number);
  }
  Root tcp(build(s("tcp")));
  VornResult r = call([&] { return vorn_unix_getprotobyname(tcp); });
  ASSERT_OK(r);
  // 6 is TCP's assigned protocol number, checked without relying on the raw call.
  EXPECT_EQ(to_int(vorn_field(r.result(), 2)), 6);
}

TEST_F(LookupDb, ProtocolNotFound)
{
  ASSERT_EQ(getprotobyname("no-such-protocol"), nullptr);
  ASSERT_EQ(getprotobynumber(4000), nullptr);
  // The second name begins with a valid one: a lookup that stopped at the NUL would find tcp
  // instead of raising Not_found.
  for (const std::string &n : {std::string("no-such-protocol"), std::string("tcp\0x", 5)}) {
    SCOPED_TRACE(n);
    Root name(build(s(n)));
    EXPECT_RAISED(call([&] { return vorn_unix_getprotobyname(name); }), "Not_found");
  }
  EXPECT_RAISED(call([&] { return vorn_unix_getprotobynumber(vorn_val_int(4000)); }), "Not_found");
}

struct Service {
  std::string name;
  std::vector<std::string> aliases;
  // In host byte order, as the runtime reports it.
  intnat port;
  std::string proto;
};

Service service_of_value(value v)
{
  return Service{to_string(vorn_field(v, 0)), array_strings(vorn_field(v, 1)), to_int(vorn_field(v, 2)),
                 to_string(vorn_field(v, 3))};
}

TEST_F(LookupDb, ServicesByNameAndPort)
{
  servent *raw = getservbyname("http", "tcp");
  ASSERT_NE(raw, nullptr);
  // s_port is in network byte order, so port 80 reads as 0x5000 on a little-endian machine until
  // ntohs swaps it.
  Service want{raw->s_name, strings_of(raw->s_aliases), ntohs((u_short)raw->s_port), raw->s_proto};
  ASSERT_EQ(want.port, 80);

  Root name(build(s("http"))), tcp(build(s("tcp")));
  VornResult r = call([&] { return vorn_unix_getservbyname(name, tcp); });
  ASSERT_OK(r);
  Service got = service_of_value(r.result());
  EXPECT_EQ(got.name, want.name);
  EXPECT_EQ(got.aliases, want.aliases);
  EXPECT_EQ(got.port, 80);
  EXPECT_EQ(got.proto, want.proto);

  /* By port, in host byte order; only the low 16 bits count. */
  for (intnat port : {(intnat)80, (intnat)80 + 65536}) {
    SCOPED_TRACE(port);
    // 80 + 65536 is 0x10050, whose low 16 bits are 0x50, so both rounds must find port 80.
    VornResult rp = call([&] { return vorn_unix_getservbyport(vorn_val_int(port), tcp); });
    ASSERT_OK(rp);
    Service byport = service_of_value(rp.result());
    EXPECT_EQ(byport.name, want.name);
    EXPECT_EQ(byport.port, 80);
    EXPECT_EQ(byport.proto, "tcp");
  }
}

TEST_F(LookupDb, ServiceNotFound)
{
  ASSERT_EQ(getservbyname("no-such-service", "tcp"), nullptr);
  struct Row {
    const char *what;
    // The lengths 5 and 4 keep the trailing NUL in the last two rows. Cut at that NUL, both would
    // be the valid pair http and tcp.
    std::string name, proto;
  } rows[] = {
    {"unknown name", "no-such-service", "tcp"},
    {"unknown protocol", "http", "no-such-protocol"},
    {"name holding a NUL byte", std::string("http\0", 5), "tcp"},
    {"protocol holding a NUL byte", "http", std::string("tcp\0", 4)},
  };
  for (auto &row : rows) {
    SCOPED_TRACE(row.what);
    Root n(build(s(row.name))), p(build(s(row.proto)));
    EXPECT_RAISED(call([&] { return vorn_unix_getservbyname(n, p); }), "Not_found");
  }
  Root tcp(build(s("tcp"))), bad(build(s(std::string("tcp\0", 4))));
  EXPECT_RAISED(call([&] { return vorn_unix_getservbyport(vorn_val_int(80), bad); }), "Not_found");
  /* A port with no entry for the protocol. */
  u_short unused = 0;
  // Looks for the first port from 60000 to 60099 without a tcp entry. 0 means none found yet,
  // which cannot clash with a port in that range.
  for (u_short p = 60000; p < 60100 && unused == 0; p++)
    if (getservbyport(htons(p), "tcp") == nullptr) unused = p;
  ASSERT_NE(unused, 0);
  EXPECT_RAISED(call([&] { return vorn_unix_getservbyport(vorn_val_int(unused), tcp); }), "Not_found");
}

TEST_F(LookupDb, HostName)
{
  char raw[256];
  ASSERT_EQ(gethostname(raw, sizeof raw), 0);
  VornResult r = call([&] { return vorn_unix_gethostname(VORN_UNIT); });
  ASSERT_OK(r);
  EXPECT_EQ(to_string(r.result()), raw);
  EXPECT_FALSE(to_string(r.result()).empty());
}

TEST_F(LookupDb, OnlyTheNetworkLookupsReleaseTheLock)
{
  Root localhost(build(s("localhost"))), empty(build(s(""))), nil(build(list({}))), a4(build(s(lo4)));
  Root sa(build(block(1, {s(lo4), i(80)}))), tcp(build(s("tcp"))), http(build(s("http")));
  struct Row {
    const char *what;
    std::function<value()> fn;
    // How many times the call must release the runtime lock: 1 for the lookups that may wait on
    // the network, 0 for the others.
    int sections;
  } rows[] = {
    {"getaddrinfo", [&] { return vorn_unix_getaddrinfo(localhost, empty, nil); }, 1},
    {"getnameinfo", [&] { return vorn_unix_getnameinfo(sa, nil); }, 1},
    {"gethostbyname", [&] { return vorn_unix_gethostbyname(localhost); }, 1},
    {"gethostbyaddr", [&] { return vorn_unix_gethostbyaddr(a4); }, 1},
    {"getprotobyname", [&] { return vorn_unix_getprotobyname(tcp); }, 0},
    {"getprotobynumber", [&] { return vorn_unix_getprotobynumber(vorn_val_int(6)); }, 0},
    {"getservbyname", [&] { return vorn_unix_getservbyname(http, tcp); }, 0},
    {"getservbyport", [&] { return vorn_unix_getservbyport(vorn_val_int(80), tcp); }, 0},
    {"gethostname", [&] { return vorn_unix_gethostname(VORN_UNIT); }, 0},
  };
  BlockingCounter counter;
  for (auto &row : rows) {
    SCOPED_TRACE(row.what);
    // Result ignored: this clears earlier counts so that the take after the call covers this row
    // alone.
    counter.take();
    VornResult r = call(row.fn);
    EXPECT_OK(r);
    EXPECT_EQ(counter.take(), row.sections);
  }
}

}  // namespace

/* Helpers of the select tests: the fixture (an empty worker pool at the
 * start and end of every test), the call with its timeout, descriptors of
 * every class and the names of the descriptors a result holds. */
#ifndef VORN_TESTS_OSLAYER_SELECT_UTIL_H
#define VORN_TESTS_OSLAYER_SELECT_UTIL_H

#include "core_util.h"
#include "select.h"

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace sel {

using namespace osa;

/* Workers left in the pool are stat memory: every test starts with an
 * empty pool and empties it before the stat memory check, which then also
 * shows that no worker was left assigned to a job (its record would still
 * be allocated). */
class SelectTest : public EmptyPoolTest {
 protected:
  void SetUp() override
  {
    winsock_up();
    EmptyPoolTest::SetUp();
  }

  /* Idle workers in the pool (each is one stat block); the pool is
   * emptied by counting them. */
  static int idle_workers()
  {
    uintnat b0, y0, b1, y1;
    vorn_stat_usage(&b0, &y0);
    vorn_win32_worker_cleanup();
    vorn_stat_usage(&b1, &y1);
    vorn_win32_worker_init();
    return (int)(b0 - b1);
  }
};

/* select on three lists (values of roots) with a timeout in seconds; the
 * wall time it took goes to *secs when given. */
inline VornResult select_on(const Root &r, const Root &w, const Root &e, double timeout,
                            double *secs = nullptr)
{
  /* Stops the clock once the result is made. */
  struct Clock {
    double *out;
    std::chrono::steady_clock::time_point t0;
    ~Clock()
    {
      if (out) *out = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
  } clock{secs, std::chrono::steady_clock::now()};
  return call([&]() -> value {
    value tmo = vorn_copy_double(timeout);
    return vorn_unix_select(r.get(), w.get(), e.get(), tmo);
  });
}

typedef std::vector<std::pair<std::string, const Root *>> Named;

/* The names of the elements of a host list, by identity with the named
 * descriptors ("?" for an element that is none of them). */
inline std::vector<std::string> names_of(value list, const Named &known)
{
  std::vector<std::string> out;
  for (value v : to_vector(list)) {
    std::string n = "?";
    for (auto &k : known)
      if (k.second->get() == v) n = k.first;
    out.push_back(n);
  }
  return out;
}

/* The three result lists of a select, by name. */
struct Ready {
  std::vector<std::string> rd, wr, ex;
};
inline Ready ready_of(const VornResult &r, const Named &known)
{
  Ready out;
  value t = r.result();
  out.rd = names_of(vorn_field(t, 0), known);
  out.wr = names_of(vorn_field(t, 1), known);
  out.ex = names_of(vorn_field(t, 2), known);
  return out;
}

typedef std::vector<std::string> Names;

/* A list value of the descriptors held by the roots. */
inline value fd_list(std::vector<const Root *> fds)
{
  std::vector<V> items;
  for (const Root *r : fds) items.push_back(ref(*r));
  return build(list(items));
}

/* An anonymous pipe, both ends closed at scope exit. */
struct Pipe {
  RawHandle rd, wr;
  Pipe()
  {
    HANDLE r = nullptr, w = nullptr;
    if (CreatePipe(&r, &w, nullptr, 4096)) {
      rd.reset(r);
      wr.reset(w);
    }
  }
  bool ok() const { return rd.valid() && wr.valid(); }
  bool put(const std::string &s)
  {
    DWORD n = 0;
    return WriteFile(wr.get(), s.data(), (DWORD)s.size(), &n, nullptr) && n == s.size();
  }
};

/* A UDP socket bound to an ephemeral loopback port; its address in *addr. */
inline SOCKET bound_udp(sockaddr_in *addr)
{
  SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return s;
  sockaddr_in a = loopback_sockaddr();
  int len = sizeof(a);
  if (bind(s, (sockaddr *)&a, sizeof(a)) != 0 || getsockname(s, (sockaddr *)&a, &len) != 0) {
    closesocket(s);
    return INVALID_SOCKET;
  }
  if (addr) *addr = a;
  return s;
}

/* Seconds since an origin, for latencies measured across threads. */
inline double now_s()
{
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace sel

#endif

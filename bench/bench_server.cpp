/* The line-protocol server (server/line_server.h) under load from its
 * clients' process, in one run:
 *   (a) requests per second of the server (two domains, an acceptor and
 *       three workers each) against a plain C++ thread-per-connection
 *       server on raw Winsock answering the same protocol, same clients;
 *   (b) the server in two domains against the same server in one.
 * Times are the clients' own (first request to last answer), best of a
 * few rounds; baseline time / project time is the ratio of the rates. */
#include "bench.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "line_server.h"
#include "vorn.h"

namespace {

constexpr int kConnections = 64;
constexpr long kRequests = 20000;
constexpr int kRounds = 3;

/* The peer: a thread per connection, blocking receives, one mutex over
 * the table. */
struct Peer {
  SOCKET listener = INVALID_SOCKET;
  int port = 0;
  std::thread acceptor;
  std::mutex lock;
  std::vector<std::thread> conns;
  std::unordered_map<std::string, long> table;
  std::atomic<bool> stopping{false};

  void serve(SOCKET s)
  {
    std::string in;
    long count = 0;
    bool dropping = false;
    char buf[4096];
    for (;;) {
      int k = recv(s, buf, sizeof buf, 0);
      if (k <= 0) break;
      in.append(buf, (size_t)k);
      std::string out;
      size_t pos = 0, nl;
      while ((nl = in.find('\n', pos)) != std::string::npos) {
        line::Request r;
        if (!dropping) line::parse_request(in.data() + pos, nl - pos, &r);
        dropping = false;
        bool has = false;
        long v = 0;
        if (r.kind != line::K_BAD) {
          std::lock_guard<std::mutex> g(lock);
          auto it = table.find(r.key);
          if (r.kind == line::K_GET) {
            has = it != table.end();
            v = has ? it->second : 0;
          } else {
            v = r.kind == line::K_SET ? r.number : r.number + (it != table.end() ? it->second : 0);
            table[r.key] = v;
            has = true;
          }
        }
        char answer[line::kMaxAnswer];
        out.append(answer, line::format_answer(answer, r.kind, r.id, ++count, has, v));
        pos = nl + 1;
      }
      in.erase(0, pos);
      if (in.size() > line::kMaxLine) {
        dropping = true;
        in.clear();
      }
      if (!out.empty() && send(s, out.data(), (int)out.size(), 0) != (int)out.size()) break;
    }
    closesocket(s);
  }

  bool start()
  {
    listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof a;
    if (listener == INVALID_SOCKET || bind(listener, (sockaddr *)&a, sizeof a) != 0 || listen(listener, 128) != 0 ||
        getsockname(listener, (sockaddr *)&a, &len) != 0)
      return false;
    port = ntohs(a.sin_port);
    acceptor = std::thread([this] {
      for (;;) {
        SOCKET s = accept(listener, nullptr, nullptr);
        if (s == INVALID_SOCKET) break;
        BOOL one = TRUE;
        setsockopt(s, IPPROTO_TCP, TCP_NODELAY, (const char *)&one, sizeof one);
        conns.emplace_back([this, s] { serve(s); });
      }
    });
    return true;
  }

  void stop()
  {
    closesocket(listener);
    acceptor.join();
    for (auto &t : conns) t.join();
    conns.clear();
  }
};

value call_unit(void *fn) { return ((value(*)(value))fn)(VORN_UNIT); }

double best_of(const char *what, const std::function<bool(LineServerReport *)> &run)
{
  double best = 1e300;
  for (int round = 0; round < kRounds; round++) {
    LineServerReport rep;
    if (!run(&rep) || rep.answered != kRequests) {
      std::fprintf(stderr, "%s: round %d failed: %s %s\n", what, round, rep.error.c_str(), rep.client_line.c_str());
      std::exit(1);
    }
    if (rep.elapsed_s < best) best = rep.elapsed_s;
  }
  return best;
}

}  // namespace

int main()
{
  setvbuf(stdout, nullptr, _IONBF, 0);
  vorn_host_init(0);
  if (!vorn_named_value("Unix.Unix_error"))
    vorn_register_named_value("Unix.Unix_error", vorn_new_exception_id("Unix.Unix_error"));
  HMODULE os = bench::load_library(L"oslayer.dll");
  HMODULE st = bench::load_library(L"systasks.dll");
  value res = VORN_UNIT;
  if (vorn_protect(call_unit, (void *)bench::sym<void *>(os, "vorn_unix_startup"), &res) ||
      vorn_protect(call_unit, (void *)bench::sym<void *>(st, "vorn_thread_initialize"), &res)) {
    std::fprintf(stderr, "start-up failed\n");
    return 1;
  }

  LineServerOptions opt;
  opt.connections = kConnections;
  opt.requests = kRequests;
  opt.trace = false;
  opt.workers = 3;

  Peer peer;
  if (!peer.start()) {
    std::fprintf(stderr, "the peer server did not start\n");
    return 1;
  }
  double t_peer = best_of("peer", [&](LineServerReport *rep) {
    peer.table.clear();   /* each round's clients start from an empty table */
    return line_clients_run(opt, &peer.port, 1, rep);
  });
  peer.stop();
  opt.domains = 1;
  double t_one = best_of("one domain", [&](LineServerReport *rep) { return line_server_run(opt, rep); });
  opt.domains = 2;
  double t_two = best_of("two domains", [&](LineServerReport *rep) { return line_server_run(opt, rep); });

  bench::report("server (2 domains) vs thread-per-connection", t_peer, t_two, kRequests);
  bench::report("server: two domains vs one", t_one, t_two, kRequests);
  return bench::summary();
}

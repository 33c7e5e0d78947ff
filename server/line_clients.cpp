/* line_clients.exe: the clients of the line-protocol server, a process of
 * their own with plain Winsock (no runtime).
 *
 *   line_clients.exe --ports P[,P2] --conns N --requests R [--depth D] [--timeout S] [--hostile]
 *
 * N connections (connection i to port i mod the number of ports) share R
 * requests; each sends D requests at a time (1 by default) on its own keys
 * and checks
 * every answer against its own model of them (line_protocol.h): the id,
 * the connection's count and the result, in order, once each, and nothing
 * after the last, within --timeout seconds (120 by default) for the whole
 * run.  With --hostile four more connections misbehave while
 * they run: one closes in the middle of a line, one sends a 1 MiB line,
 * one sends without ever reading its answers until its sends would block,
 * one connects and says nothing.  One summary line goes to the standard
 * output:
 *
 *   clients ok=1 conns=N sent=R answered=R wrong=0 elapsed_s=... rps=...
 *           p50_us=... p99_us=... hostile=... error=...
 *
 * Exit status 0 when every check passed. */
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "line_protocol.h"

namespace {

std::vector<int> ports;
int timeout_s = 120;
int depth = 1;
/* The well-behaved clients stop at this point whatever is left. */
std::chrono::steady_clock::time_point deadline;
HANDLE go;          /* manual reset: the well-behaved clients start */
HANDLE good_done;   /* manual reset: they have all finished */

std::mutex error_lock;
std::string first_error;

void note_error(const std::string &e)
{
  std::lock_guard<std::mutex> g(error_lock);
  if (first_error.empty()) first_error = e;
}

SOCKET connect_to(int port)
{
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return s;
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons((u_short)port);
  if (connect(s, (sockaddr *)&a, sizeof a) != 0) {
    closesocket(s);
    return INVALID_SOCKET;
  }
  BOOL one = TRUE;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, (const char *)&one, sizeof one);
  DWORD ms = (DWORD)timeout_s * 1000;
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, (const char *)&ms, sizeof ms);
  setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, (const char *)&ms, sizeof ms);
  return s;
}

bool send_all(SOCKET s, const char *p, size_t n)
{
  while (n > 0) {
    int k = send(s, p, (int)std::min<size_t>(n, 65536), 0);
    if (k <= 0) return false;
    p += k;
    n -= (size_t)k;
  }
  return true;
}

/* Lines from a socket. */
struct Reader {
  SOCKET s;
  std::string buf;
  /* The next line without its newline; false at the end or on an error. */
  bool line(std::string *out)
  {
    for (;;) {
      size_t nl = buf.find('\n');
      if (nl != std::string::npos) {
        *out = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        return true;
      }
      char tmp[4096];
      int k = recv(s, tmp, sizeof tmp, 0);
      if (k <= 0) return false;
      buf.append(tmp, (size_t)k);
    }
  }
};

/* ------------------------------------------------------------------ */
/* Well-behaved connections                                            */
/* ------------------------------------------------------------------ */

struct Good {
  int index;
  long requests;
  long sent = 0, answered = 0, wrong = 0;
  bool connected = false;
  std::vector<float> latency_us;
};

/* Every 97th request is a line that is not a request. */
bool is_bad_turn(long r) { return r % 97 == 96; }

void good_client(Good *g)
{
  SOCKET s = INVALID_SOCKET;
  for (int attempt = 0; attempt < 50 && s == INVALID_SOCKET; attempt++) {
    s = connect_to(ports[g->index % ports.size()]);
    if (s == INVALID_SOCKET) Sleep(20);
  }
  g->connected = s != INVALID_SOCKET;
  WaitForSingleObject(go, INFINITE);
  if (!g->connected) {
    note_error("connection " + std::to_string(g->index) + " could not connect");
    g->wrong = g->requests;
    return;
  }
  Reader rd{s, {}};
  std::map<std::string, long> model;
  unsigned rng = 2654435761u * (unsigned)(g->index + 1);
  g->latency_us.reserve((size_t)g->requests);
  LARGE_INTEGER freq;
  QueryPerformanceFrequency(&freq);
  std::string batch;
  std::vector<std::string> expect;
  for (long r0 = 0; r0 < g->requests; r0 += depth) {
    if (std::chrono::steady_clock::now() > deadline) {
      note_error("connection " + std::to_string(g->index) + ": out of time after " + std::to_string(r0) + " requests");
      break;
    }
    long n = std::min<long>(depth, g->requests - r0);
    batch.clear();
    expect.clear();
    for (long r = r0; r < r0 + n; r++) {
      rng = rng * 1103515245u + 12345u;
      long id = (long)(g->index + 1) * 100000 + r;
      std::string key = "c" + std::to_string(g->index) + "k" + std::to_string((rng >> 8) % 8);
      long number = (long)((rng >> 12) % 1000);
      int op = (int)((rng >> 20) % 10);
      line::Kind kind = op < 4 ? line::K_GET : op < 7 ? line::K_SET : line::K_ADD;
      char want[line::kMaxAnswer];
      if (is_bad_turn(r)) {
        kind = line::K_BAD;
        batch += std::to_string(id) + " PUT " + key + " 1\n";
        line::format_answer(want, kind, id, r + 1, false, 0);
      } else if (kind == line::K_GET) {
        batch += std::to_string(id) + " GET " + key + "\n";
        auto it = model.find(key);
        line::format_answer(want, kind, id, r + 1, it != model.end(), it != model.end() ? it->second : 0);
      } else {
        batch += std::to_string(id) + (kind == line::K_SET ? " SET " : " ADD ") + key + " " + std::to_string(number) + "\n";
        long now = kind == line::K_SET ? number : model[key] + number;
        model[key] = now;
        line::format_answer(want, kind, id, r + 1, true, now);
      }
      expect.emplace_back(want, strlen(want) - 1);
    }
    LARGE_INTEGER t0, t1;
    QueryPerformanceCounter(&t0);
    if (!send_all(s, batch.data(), batch.size())) {
      note_error("connection " + std::to_string(g->index) + ": send failed, error " + std::to_string(WSAGetLastError()));
      break;
    }
    g->sent += n;
    /* After the last batch the client sends no more: the server answers
     * what it has before it closes. */
    if (r0 + n == g->requests) shutdown(s, SD_SEND);
    bool lost = false;
    for (long k = 0; k < n; k++) {
      std::string got;
      if (!rd.line(&got)) {
        note_error("connection " + std::to_string(g->index) + ": no answer to request " + std::to_string(r0 + k) +
                   " (error " + std::to_string(WSAGetLastError()) + ")");
        lost = true;
        break;
      }
      QueryPerformanceCounter(&t1);
      g->latency_us.push_back((float)((t1.QuadPart - t0.QuadPart) * 1e6 / freq.QuadPart));
      if (got == expect[k]) {
        g->answered++;
      } else {
        g->wrong++;
        note_error("connection " + std::to_string(g->index) + ": request " + std::to_string(r0 + k) +
                   " answered '" + got + "', expected '" + expect[k] + "'");
      }
    }
    if (lost) break;
  }
  /* Nothing may follow the last answer. */
  shutdown(s, SD_SEND);
  std::string extra;
  while (rd.line(&extra)) {
    g->wrong++;
    note_error("connection " + std::to_string(g->index) + ": extra answer '" + extra + "'");
  }
  if (!rd.buf.empty()) {
    g->wrong++;
    note_error("connection " + std::to_string(g->index) + ": stray bytes after the last answer");
  }
  closesocket(s);
}

/* ------------------------------------------------------------------ */
/* Hostile connections                                                 */
/* ------------------------------------------------------------------ */

struct Hostile {
  const char *name;
  void (*fn)(Hostile *);
  bool ok = false;
  std::string note;
};

void expect_line(Reader *rd, const std::string &want, Hostile *h)
{
  std::string got;
  if (!rd->line(&got)) h->note = "no answer";
  else if (got != want) h->note = "answered '" + got + "', expected '" + want + "'";
  else return;
  h->ok = false;
}

/* A request answered, then half a line and an abortive close. */
void mid_line(Hostile *h)
{
  SOCKET s = connect_to(ports[0]);
  if (s == INVALID_SOCKET) return;
  WaitForSingleObject(go, INFINITE);
  Reader rd{s, {}};
  h->ok = send_all(s, "1 SET hm 5\n", 11);
  if (h->ok) expect_line(&rd, "1 1 OK", h);
  if (h->ok) h->ok = send_all(s, "2 GET h", 7);
  Sleep(50);
  linger lg = {1, 0};
  setsockopt(s, SOL_SOCKET, SO_LINGER, (const char *)&lg, sizeof lg);
  closesocket(s);
}

/* A line of 1 MiB, answered as not a request; the connection serves on. */
void long_line(Hostile *h)
{
  SOCKET s = connect_to(ports[ports.size() - 1]);
  if (s == INVALID_SOCKET) return;
  WaitForSingleObject(go, INFINITE);
  std::string big(1 << 20, 'a');
  big += "\n7 GET zz\n";
  h->ok = send_all(s, big.data(), big.size());
  Reader rd{s, {}};
  if (h->ok) expect_line(&rd, "ERR 1", h);
  if (h->ok) expect_line(&rd, "7 2 NONE", h);
  closesocket(s);
}

/* Requests sent until the sends would block for half a second: the
 * server stops reading a connection whose answers pile up. */
void no_reader(Hostile *h)
{
  SOCKET s = connect_to(ports[0]);
  if (s == INVALID_SOCKET) return;
  int small = 4096;
  setsockopt(s, SOL_SOCKET, SO_RCVBUF, (const char *)&small, sizeof small);
  setsockopt(s, SOL_SOCKET, SO_SNDBUF, (const char *)&small, sizeof small);
  WaitForSingleObject(go, INFINITE);
  u_long nb = 1;
  ioctlsocket(s, FIONBIO, &nb);
  std::string chunk;
  for (int k = 0; k < 256; k++) chunk += "9 GET nr\n";
  size_t total = 0, at = 0;
  auto blocked_since = std::chrono::steady_clock::time_point();
  bool blocked = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s / 2);
  while (total < (64u << 20) && std::chrono::steady_clock::now() < deadline) {
    int k = send(s, chunk.data() + at, (int)(chunk.size() - at), 0);
    if (k > 0) {
      total += (size_t)k;
      at = (at + (size_t)k) % chunk.size();
      blocked = false;
      continue;
    }
    if (WSAGetLastError() != WSAEWOULDBLOCK) break;
    auto now = std::chrono::steady_clock::now();
    if (!blocked) {
      blocked = true;
      blocked_since = now;
    } else if (now - blocked_since > std::chrono::milliseconds(500)) {
      break;
    }
    Sleep(5);
  }
  h->ok = blocked;
  h->note = std::to_string(total) + "_bytes_sent";
  WaitForSingleObject(good_done, INFINITE);
  closesocket(s);
}

/* Connected, silent until the others are done. */
void silent(Hostile *h)
{
  SOCKET s = connect_to(ports[ports.size() - 1]);
  if (s == INVALID_SOCKET) return;
  WaitForSingleObject(go, INFINITE);
  WaitForSingleObject(good_done, INFINITE);
  /* Still open: nothing to read, no end of stream. */
  u_long nb = 1;
  ioctlsocket(s, FIONBIO, &nb);
  char c;
  int k = recv(s, &c, 1, 0);
  h->ok = k < 0 && WSAGetLastError() == WSAEWOULDBLOCK;
  if (!h->ok) h->note = "the server closed it";
  closesocket(s);
}

}  // namespace

int main(int argc, char **argv)
{
  int conns = 16;
  long requests = 1000;
  bool hostile = false;
  for (int a = 1; a < argc; a++) {
    std::string arg = argv[a];
    const char *next = a + 1 < argc ? argv[a + 1] : "";
    if (arg == "--ports") {
      for (const char *p = next; *p;) {
        ports.push_back(atoi(p));
        const char *comma = strchr(p, ',');
        p = comma ? comma + 1 : p + strlen(p);
      }
      a++;
    } else if (arg == "--conns") {
      conns = atoi(next), a++;
    } else if (arg == "--requests") {
      requests = atol(next), a++;
    } else if (arg == "--depth") {
      depth = atoi(next), a++;
    } else if (arg == "--timeout") {
      timeout_s = atoi(next), a++;
    } else if (arg == "--hostile") {
      hostile = true;
    } else {
      fprintf(stderr, "line_clients: unknown argument '%s'\n", arg.c_str());
      return 2;
    }
  }
  if (ports.empty() || conns < 1 || conns > 1000 || requests < conns || timeout_s < 1 || depth < 1 ||
      depth > 16) {
    fprintf(stderr, "usage: line_clients --ports P[,P2] --conns N --requests R [--depth D] [--timeout S] [--hostile]\n");
    return 2;
  }
  WSADATA wsa;
  WSAStartup(MAKEWORD(2, 2), &wsa);
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  good_done = CreateEventW(nullptr, TRUE, FALSE, nullptr);

  std::vector<Hostile> hostiles;
  if (hostile)
    hostiles = {{"mid-line", mid_line}, {"long-line", long_line}, {"no-reader", no_reader}, {"silent", silent}};
  std::vector<std::thread> hthreads;
  for (Hostile &h : hostiles) hthreads.emplace_back(h.fn, &h);

  std::vector<Good> goods((size_t)conns);
  std::vector<std::thread> threads;
  for (int k = 0; k < conns; k++) {
    goods[k].index = k;
    goods[k].requests = requests / conns + (k < requests % conns ? 1 : 0);
    threads.emplace_back(good_client, &goods[k]);
  }
  /* Everyone connects first; the clock starts with the go. */
  for (int spin = 0; spin < 500; spin++) {
    bool all = true;
    for (const Good &g : goods) all = all && g.connected;
    if (all) break;
    Sleep(10);
  }
  auto t0 = std::chrono::steady_clock::now();
  SetEvent(go);
  for (auto &t : threads) t.join();
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  SetEvent(good_done);
  for (auto &t : hthreads) t.join();

  long sent = 0, answered = 0, wrong = 0;
  std::vector<float> lat;
  for (const Good &g : goods) {
    sent += g.sent;
    answered += g.answered;
    wrong += g.wrong;
    lat.insert(lat.end(), g.latency_us.begin(), g.latency_us.end());
  }
  std::sort(lat.begin(), lat.end());
  auto pct = [&](double q) { return lat.empty() ? 0.0 : (double)lat[(size_t)(q * (lat.size() - 1))]; };
  std::string hostile_text;
  bool hostile_ok = true;
  for (const Hostile &h : hostiles) {
    hostile_ok = hostile_ok && h.ok;
    if (!hostile_text.empty()) hostile_text += ",";
    hostile_text += std::string(h.name) + ":" + (h.ok ? "ok" : "FAILED");
    if (!h.note.empty()) hostile_text += "(" + h.note + ")";
    if (!h.ok) note_error(std::string("hostile ") + h.name + " " + h.note);
  }
  if (hostile_text.empty()) hostile_text = "none";
  for (char &c : hostile_text)
    if (c == ' ') c = '_';
  bool ok = sent == requests && answered == requests && wrong == 0 && hostile_ok;
  std::string err = first_error.empty() ? "none" : first_error;
  for (char &c : err)
    if (c == ' ') c = '_';
  printf("clients ok=%d conns=%d sent=%ld answered=%ld wrong=%ld elapsed_s=%.3f rps=%.0f p50_us=%.0f "
         "p99_us=%.0f hostile=%s error=%s\n",
         ok ? 1 : 0, conns, sent, answered, wrong, elapsed, elapsed > 0 ? answered / elapsed : 0.0, pct(0.50),
         pct(0.99), hostile_text.c_str(), err.c_str());
  fflush(stdout);
  WSACleanup();
  return ok ? 0 : 1;
}

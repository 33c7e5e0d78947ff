/* The line-protocol server on the runtime's libraries, shared by the demo
 * scenario, the soak test and the benchmark.
 *
 * Written as the language side would write it: every operation is a
 * primitive found by name in vornrt.dll, oslayer.dll, regexvm.dll,
 * systasks.dll and evtcursor.dll, called with host values.  Per domain, one
 * systasks thread accepts on a loopback listener and hands each connection
 * to one of N worker threads; a worker serves its connections with
 * vorn_unix_select over their sockets and a pipe through which it is told
 * of new connections and asked to stop.  Requests (line_protocol.h) are
 * parsed with compiled patterns; the per-connection state and the
 * domain's table are host values, changed only by the thread holding the
 * domain's master lock.  The clients are a second process (line_clients.exe,
 * plain Winsock) started with oslayer's process primitives.
 *
 *   LineServerOptions o;                   // domains, workers, clients ...
 *   LineServerReport rep;
 *   bool ok = line_server_run(o, &rep);    // from domain 0's running thread
 *   // rep: what the clients saw, what each domain served, the ring summary
 *
 * The caller has started the host, registered "Unix.Unix_error", called
 * vorn_unix_startup and vorn_thread_initialize, and holds domain 0's lock.
 */
#ifndef VORN_SERVER_LINE_SERVER_H
#define VORN_SERVER_LINE_SERVER_H

#include <cstdint>
#include <string>
#include <vector>

#include "line_protocol.h"

struct LineServerOptions {
  int domains = 1;             /* 1 or 2: domain 0 and domain 1 */
  int workers = 3;             /* worker threads per domain (besides the acceptor) */
  int connections = 16;        /* well-behaved client connections */
  long requests = 2000;        /* requests over all of them */
  int depth = 1;               /* requests a connection sends before reading their answers */
  bool hostile = false;        /* add the hostile clients (line_clients.exe --hostile) */
  bool trace = true;           /* event ring on, read back at the end */
  unsigned ring_log2 = 20;     /* words per domain ring, as a power of two */
  const char *clients_exe = nullptr;  /* default: line_clients.exe beside this program */
  int timeout_s = 120;         /* the clients give up after this */
};

struct LineRingSummary {
  bool read = false;
  unsigned long messages = 0;
  unsigned collections = 0;
  double collection_ms = 0;
  unsigned long lost_words = 0;
  unsigned long span_begins[line::K_COUNT] = {};
  unsigned long span_ends[line::K_COUNT] = {};          /* of spans whose begin was read */
  unsigned long span_ends_unbegun[line::K_COUNT] = {};  /* whose begin was lost */
  double span_ms[line::K_COUNT] = {};
};

struct LineServerReport {
  /* The clients' own account (their summary line). */
  bool clients_ok = false;
  int client_exit = -1;
  long sent = 0, answered = 0, wrong = 0;
  int connections = 0;
  double elapsed_s = 0, p50_us = 0, p99_us = 0;
  std::string hostile;          /* "mid-line ok, ..." */
  std::string client_line;      /* the raw summary line */
  /* The server's account, over all domains. */
  long served[line::K_COUNT] = {};
  long accepted = 0, closed = 0;
  long served_by_domain[2] = {};
  /* Threads created and joined, domains started and stopped. */
  int threads_started = 0, threads_joined = 0;
  unsigned long collections = 0;   /* by the host's own count */
  LineRingSummary ring;
  std::string error;            /* the first thing that went wrong */
};

/* Runs the server, its clients and the wind-down.  True when everything
 * went as it should: the clients' checks passed, every thread joined, no
 * primitive failed unexpectedly (rep->error says what did). */
bool line_server_run(const LineServerOptions &opt, LineServerReport *rep);

/* The clients alone against ports (used for the benchmark's peer server):
 * started as a child process with the same primitives, their summary line
 * parsed into rep. */
bool line_clients_run(const LineServerOptions &opt, const int *ports, int nports, LineServerReport *rep);

/* The handles of this process, found by probing every handle value with
 * GetHandleInformation (GetProcessHandleCount is a stub under Wine), and
 * the type of one (NtQueryObject), for messages. */
std::vector<uintptr_t> line_process_handles();
std::string line_handle_type(uintptr_t handle);

#endif

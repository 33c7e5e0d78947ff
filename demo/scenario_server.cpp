/* The libraries together: a line-protocol server on the loopback
 * (server/line_server.h).  Two domains, each with a systasks thread that
 * accepts and three workers serving their connections with select over
 * the sockets and a control pipe; requests parsed with compiled patterns;
 * state in host values.  The clients are a second process (plain Winsock)
 * started with oslayer's process primitives.  The event ring is read back
 * with evtcursor at the end. */
#include "demo_call.h"
#include "line_server.h"

namespace {

value call_unit(void *fn) { return ((value(*)(value))fn)(VORN_UNIT); }

bool server_scenario(DemoContext &ctx)
{
  const DemoHost *H = &ctx.host;
  auto thread_initialize = ctx.fn<demo_prim1>("vorn_thread_initialize");
  auto thread_cleanup = ctx.fn<demo_prim1>("vorn_thread_cleanup");
  HMODULE os = LoadLibraryW(L"oslayer.dll");
  if (os == nullptr) {
    ctx.say("oslayer.dll not loaded");
    return false;
  }
  auto startup = (demo_prim1)(void *)GetProcAddress(os, "vorn_unix_startup");
  auto pool_cleanup = (void (*)(void))(void *)GetProcAddress(os, "vorn_win32_worker_cleanup");
  auto pool_init = (void (*)(void))(void *)GetProcAddress(os, "vorn_win32_worker_init");
  if (startup == nullptr || pool_cleanup == nullptr || pool_init == nullptr)
    throw DemoMissingSymbol("oslayer.dll lacks start-up or worker pool functions");

  value res = VORN_UNIT;
  if (H->protect(call_unit, (void *)startup, &res) || H->protect(call_unit, (void *)thread_initialize, &res)) {
    ctx.say("start-up raised %s", ctx.describe_exception(res).c_str());
    return false;
  }
  /* After the thread library's start (its table and the main thread's
   * record live as long as the process), with the worker pool empty and
   * what earlier scenarios left unreachable finalised. */
  pool_cleanup();
  pool_init();
  H->full_major();
  H->run_finalisers();
  uintnat blocks0 = demo_stat_blocks(*H);

  LineServerOptions opt;
  opt.domains = 2;
  opt.workers = 3;
  opt.connections = 32;
  opt.requests = 6000;
  opt.hostile = true;
  LineServerReport rep;
  bool ok = line_server_run(opt, &rep);
  H->protect(call_unit, (void *)thread_cleanup, &res);

  ctx.say("requests served: %ld (%ld GET, %ld SET, %ld ADD, %ld not requests), by domain: %ld + %ld",
          rep.served[line::K_GET] + rep.served[line::K_SET] + rep.served[line::K_ADD] + rep.served[line::K_BAD],
          rep.served[line::K_GET], rep.served[line::K_SET], rep.served[line::K_ADD], rep.served[line::K_BAD],
          rep.served_by_domain[0], rep.served_by_domain[1]);
  ctx.say("connections: %ld accepted, %ld closed; %d threads started, %d joined", rep.accepted, rep.closed,
          rep.threads_started, rep.threads_joined);
  ctx.say("clients: %ld of %ld answered right on %d connections in %.2f s, latency p50 %.0f us, p99 %.0f us",
          rep.answered, rep.sent, rep.connections, rep.elapsed_s, rep.p50_us, rep.p99_us);
  ctx.say("hostile clients: %s", rep.hostile.c_str());
  if (rep.ring.read) {
    const LineRingSummary &r = rep.ring;
    ctx.say("ring: %lu messages, %u collections (%.2f ms in them; the host counted %lu), %lu words lost",
            r.messages, r.collections, r.collection_ms, rep.collections, r.lost_words);
    for (int k = 0; k < line::K_COUNT; k++)
      ctx.say("  spans %-4s %6lu begun, %6lu ended, %8.2f ms inside", line::kind_name(k), r.span_begins[k],
              r.span_ends[k], r.span_ms[k]);
  }
  if (!rep.error.empty()) ctx.say("problem: %s", rep.error.c_str());
  if (!ok && !rep.client_line.empty()) ctx.say("clients said: %s", rep.client_line.c_str());
  /* Every request of the well-behaved clients was answered once and
   * right (their own check), and the server counted at least those. */
  long good = rep.served[line::K_GET] + rep.served[line::K_SET] + rep.served[line::K_ADD] + rep.served[line::K_BAD];
  ok = ok && rep.answered == opt.requests && good >= opt.requests;
  /* The workers select used wait in the pool (stat memory); empty it to
   * see that nothing else was left behind. */
  pool_cleanup();
  pool_init();
  H->full_major();
  H->run_finalisers();
  return demo_stat_balanced(ctx, blocks0) && ok;
}

}  // namespace

DEMO_SCENARIO(systasks, "server: a line-protocol server in two domains, its clients in a second process",
              server_scenario);

/* Address lookup of "localhost": the primitive (stat copies of the
 * strings, a blocking section around the resolver, one record per answer
 * with its socket address value) against the raw getaddrinfo with the
 * same hints, its chain walked and released.  The host runs in its normal
 * (not checked) mode. */
#include "bench_oslayer.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cstring>

#include "vorn.h"

/* Looked up by name in oslayer.dll, as the host runtime does. */
typedef value (*prim1)(value);
typedef value (*prim3)(value, value, value);
static prim3 vorn_unix_getaddrinfo;

static value node_value = VORN_UNIT, serv_value = VORN_UNIT;   /* roots */
static const char *raw_node, *raw_serv;
static addrinfo raw_hints;

static void raw_lookup()
{
  addrinfo *res = nullptr;
  int n = 0;
  if (getaddrinfo(raw_node, raw_serv, &raw_hints, &res) == 0) {
    for (addrinfo *ai = res; ai != nullptr; ai = ai->ai_next) n += ai->ai_family;
    freeaddrinfo(res);
  }
  bench::keep(n);
}

static void project_lookup()
{
  value l = vorn_unix_getaddrinfo(node_value, serv_value, VORN_EMPTY_LIST);
  bench::keep(l);
}

static void run_case(const char *name, const char *node, const char *serv, long iterations)
{
  raw_node = node;
  raw_serv = *serv ? serv : nullptr;
  memset(&raw_hints, 0, sizeof raw_hints);
  vorn_modify_generational_global_root(&node_value, vorn_copy_string(node));
  vorn_modify_generational_global_root(&serv_value, vorn_copy_string(serv));
  /* Both sides must find something, or the comparison means nothing. */
  if (vorn_unix_getaddrinfo(node_value, serv_value, VORN_EMPTY_LIST) == VORN_EMPTY_LIST) {
    bench::line(name, bench::Cell{}, bench::Cell{}, -1, "skipped: the lookup finds nothing here");
    return;
  }
  bench::ratio(name, raw_lookup, project_lookup, iterations);
}

int main()
{
  HMODULE lib = bench::start_oslayer();
  prim1 startup = bench::sym<prim1>(lib, "vorn_unix_startup");
  vorn_unix_getaddrinfo = bench::sym<prim3>(lib, "vorn_unix_getaddrinfo");
  startup(VORN_UNIT);

  vorn_register_generational_global_root(&node_value);
  vorn_register_generational_global_root(&serv_value);
  run_case("getaddrinfo(\"localhost\")", "localhost", "", 2000);
  run_case("getaddrinfo(\"localhost\", \"80\")", "localhost", "80", 2000);
  vorn_remove_generational_global_root(&node_value);
  vorn_remove_generational_global_root(&serv_value);
  return bench::summary();
}

/* Start-up shared by the oslayer benchmarks: the host in its normal (not
 * checked) mode with "Unix.Unix_error" registered, and oslayer.dll loaded
 * by name, as the language runtime loads it. */
#ifndef VORN_BENCH_BENCH_OSLAYER_H
#define VORN_BENCH_BENCH_OSLAYER_H

#include "bench.h"
#include "vorn.h"

namespace bench {

inline HMODULE start_oslayer() {
  vorn_host_init(0);
  if (!vorn_named_value("Unix.Unix_error"))
    vorn_register_named_value("Unix.Unix_error", vorn_new_exception_id("Unix.Unix_error"));
  return load_library(L"oslayer.dll");
}

}  // namespace bench

#endif

/* A tiny benchmark harness: each case measures a baseline and the
 * project's code in the same run and reports their ratio.
 *
 *   #include "bench.h"
 *   int main() {
 *     bench::ratio("open+close a file", [] { raw_win32_open_close(); },
 *                  [] { project_open_close(); }, 2000);
 *     return bench::summary();
 *   }
 *
 * bench::ratio(name, baseline, project, iterations[, repetitions]) runs
 * baseline() `iterations` times, then project() `iterations` times, and
 * repeats that pair `repetitions` times (default 7), alternating so that
 * both see the same machine state.  The best (lowest) time of each is
 * kept: on a shared machine the noise only ever adds time.  One line per
 * case:
 *
 *   name                           baseline  12.345 ms   project  10.000 ms   ratio  1.23
 *
 * ratio = baseline time / project time: above 1 the project is faster than
 * the baseline, below 1 slower.  The times are per whole case
 * (`iterations` calls); ns/op is printed too.  bench::summary() prints the
 * geometric mean of the ratios and returns 0 (main's exit code).
 *
 * bench::keep(x) keeps a computed value alive so the compiler cannot drop
 * the work producing it.  Set-up that must not be timed goes outside the
 * lambdas (or into a setup lambda: bench::ratio_with_setup).
 */
#ifndef VORN_BENCH_BENCH_H
#define VORN_BENCH_BENCH_H

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>
#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>
#endif

namespace bench {

template <class T> inline void keep(T const &x) { asm volatile("" : : "g"(&x) : "memory"); }
inline void clobber() { asm volatile("" : : : "memory"); }

struct Case {
  const char *name;
  double baseline_s;
  double project_s;
  double ratio;
};

inline std::vector<Case> &cases() {
  static std::vector<Case> list;
  return list;
}

template <class F> inline double time_loop(F &fn, long iterations) {
  auto t0 = std::chrono::steady_clock::now();
  for (long k = 0; k < iterations; k++) fn();
  auto t1 = std::chrono::steady_clock::now();
  return std::chrono::duration<double>(t1 - t0).count();
}

inline void report(const char *name, double b, double p, long iterations) {
  double r = p > 0 ? b / p : 0;
  cases().push_back(Case{name, b, p, r});
  std::printf("%-44s baseline %9.3f ms (%8.1f ns/op)  project %9.3f ms (%8.1f ns/op)  ratio %6.2f\n", name,
              b * 1e3, b * 1e9 / iterations, p * 1e3, p * 1e9 / iterations, r);
  std::fflush(stdout);
}

/* Measure baseline and project, `iterations` calls each, best of
 * `repetitions` alternating runs; print and record the ratio. */
template <class B, class P>
inline double ratio(const char *name, B baseline, P project, long iterations, int repetitions = 7) {
  double best_b = 1e300, best_p = 1e300;
  /* one untimed warm-up call of each */
  baseline();
  project();
  for (int r = 0; r < repetitions; r++) {
    double b = time_loop(baseline, iterations);
    double p = time_loop(project, iterations);
    if (b < best_b) best_b = b;
    if (p < best_p) best_p = p;
  }
  report(name, best_b, best_p, iterations);
  return best_p > 0 ? best_b / best_p : 0;
}

/* As ratio(), with setup() run (untimed) before every timed run of either
 * side. */
template <class S, class B, class P>
inline double ratio_with_setup(const char *name, S setup, B baseline, P project, long iterations,
                               int repetitions = 7) {
  double best_b = 1e300, best_p = 1e300;
  for (int r = 0; r < repetitions; r++) {
    setup();
    double b = time_loop(baseline, iterations);
    setup();
    double p = time_loop(project, iterations);
    if (b < best_b) best_b = b;
    if (p < best_p) best_p = p;
  }
  report(name, best_b, best_p, iterations);
  return best_p > 0 ? best_b / best_p : 0;
}

/* Geometric mean of the ratios so far; returns 0 for main. */
inline int summary() {
  if (cases().empty()) {
    std::printf("no benchmark cases\n");
    return 0;
  }
  double logsum = 0;
  for (const Case &c : cases()) logsum += std::log(c.ratio > 0 ? c.ratio : 1e-9);
  double g = std::exp(logsum / cases().size());
  std::printf("summary: %zu case%s, geometric mean ratio %.2f (baseline/project; above 1 the project is faster)\n",
              cases().size(), cases().size() == 1 ? "" : "s", g);
  return 0;
}

#ifdef _WIN32
/* Libraries are loaded by name, as the language runtime loads them; a
 * missing library or primitive ends the benchmark with a message. */
inline HMODULE load_library(const wchar_t *name) {
  HMODULE m = LoadLibraryW(name);
  if (m == nullptr) {
    std::fprintf(stderr, "cannot load %ls (error %lu)\n", name, (unsigned long)GetLastError());
    std::exit(1);
  }
  return m;
}

template <class F> inline F sym(HMODULE m, const char *name) {
  F f = (F)(void *)GetProcAddress(m, name);
  if (f == nullptr) {
    std::fprintf(stderr, "the library has no %s\n", name);
    std::exit(1);
  }
  return f;
}

/* A connected pair of loopback TCP sockets on a port the system picks:
 * *a the connecting end, *b the accepted one.  False when any step
 * fails. */
inline bool loopback_pair(SOCKET *a, SOCKET *b) {
  SOCKET l = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof(addr);
  bool ok = l != INVALID_SOCKET && bind(l, (sockaddr *)&addr, sizeof(addr)) == 0 && listen(l, 1) == 0
            && getsockname(l, (sockaddr *)&addr, &len) == 0;
  *a = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ok = ok && connect(*a, (sockaddr *)&addr, sizeof(addr)) == 0;
  *b = ok ? accept(l, nullptr, nullptr) : INVALID_SOCKET;
  closesocket(l);
  return ok && *b != INVALID_SOCKET;
}
#endif

/* Seconds on the steady clock (for latencies measured by hand). */
inline double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace bench

#endif

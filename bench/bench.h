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
 * kept: on a shared machine the noise only ever adds time.
 * ratio = baseline time / project time: above 1 the project is faster than
 * the baseline, below 1 slower.  bench::summary() prints the geometric mean
 * of the ratios and returns 0 (main's exit code).
 *
 * Every line a benchmark prints has one format, made by bench::line():
 *
 *   name (48 wide)    cell (24 wide)     cell (24 wide)     ratio  note
 *
 *   alloc 1-8 words, all short-lived   baseline 12.35 ns/op  project 2.513 ns/op  ratio  4.91
 *   copy 64 MiB file, 64 KiB chunks    baseline 45.12 ms     project 46.00 ms     ratio  0.98
 *   (b) pipe write -> select return    median   6.120 ms     max     12.00 ms            200 trials
 *
 * A cell is a label and a value with its unit, scaled to fit: bench::time()
 * for a duration (per operation when it covers more than one, so a
 * whole-run case shows "45.12 ms" and a loop "12.35 ns/op"), bench::count()
 * for a number of things, bench::rate() for things per second.  Missing
 * cells and ratio stay blank.  bench::ratio() prints its case this way.
 * Measured by hand:
 *
 *   bench::report(name, baseline_s, project_s, iterations);   // a ratio case's line, counted
 *   bench::line("(c) 8 clients", bench::rate("served", n / s, "requests"),
 *               bench::time("each", s, n, "request"));          // rate and time per request
 *   bench::line("(d) wake-up", bench::time("median", med_s), bench::time("max", max_s), -1,
 *               "200 trials");                                   // no ratio, a note
 *   bench::record(name, baseline_s, project_s, ratio);          // counts a ratio shown by line()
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
#include <string>
#include <vector>
#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>
#endif

namespace bench {

template <class T> inline void keep(T const &x) { asm volatile("" : : "g"(&x) : "memory"); }
inline void clobber() { asm volatile("" : : : "memory"); }

struct Case {
  std::string name;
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

/* One column of a line: "label value unit", or blank. */
struct Cell {
  std::string text;
};

/* A value with four significant digits (fewer decimals as it grows). */
inline std::string number_text(double v) {
  char buf[48];
  double a = std::fabs(v);
  std::snprintf(buf, sizeof buf, a >= 1000 ? "%.0f" : a >= 100 ? "%.1f" : a >= 10 ? "%.2f" : "%.3f", v);
  return buf;
}

inline Cell cell(const char *label, const std::string &value) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "%-8s %s", label, value.c_str());
  return Cell{buf};
}

/* seconds spent on `per` operations: the time of one (unit "/<what>")
 * when per > 1, else the whole time; in s, ms, us or ns as fits. */
inline std::string time_text(double seconds, long per = 1, const char *what = "op") {
  double v = per > 1 ? seconds / per : seconds;
  const char *unit = "ns";
  double scale = 1e9;
  if (v >= 1) unit = "s", scale = 1;
  else if (v >= 1e-3) unit = "ms", scale = 1e3;
  else if (v >= 1e-6) unit = "us", scale = 1e6;
  std::string text = number_text(v * scale) + " " + unit;
  if (per > 1) text += std::string("/") + what;
  return text;
}

inline Cell time(const char *label, double seconds, long per = 1, const char *what = "op") {
  return cell(label, time_text(seconds, per, what));
}

/* n things ("12 steps"); unit may be empty. */
inline Cell count(const char *label, double n, const char *unit = "") {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.0f", n);
  return cell(label, *unit ? std::string(buf) + " " + unit : std::string(buf));
}

/* things per second, with k/M/G as fits ("1.234 M events/s"). */
inline Cell rate(const char *label, double per_second, const char *what) {
  const char *prefix = "";
  double v = per_second;
  if (v >= 1e9) prefix = "G ", v /= 1e9;
  else if (v >= 1e6) prefix = "M ", v /= 1e6;
  else if (v >= 1e3) prefix = "k ", v /= 1e3;
  return cell(label, number_text(v) + " " + prefix + what + "/s");
}

/* The one line format; ratio < 0 leaves its column blank. */
inline void line(const std::string &name, const Cell &first = Cell{}, const Cell &second = Cell{},
                 double ratio = -1, const std::string &note = "") {
  char r[32] = "";
  if (ratio >= 0) std::snprintf(r, sizeof r, "ratio %6.2f", ratio);
  std::string out;
  char buf[512];
  std::snprintf(buf, sizeof buf, "%-48s %-24s %-24s %-12s  %s", name.c_str(), first.text.c_str(),
                second.text.c_str(), r, note.c_str());
  out = buf;
  while (!out.empty() && out.back() == ' ') out.pop_back();
  std::printf("%s\n", out.c_str());
  std::fflush(stdout);
}

/* A ratio measured by hand, counted in the summary. */
inline void record(const std::string &name, double baseline_s, double project_s, double ratio) {
  cases().push_back(Case{name, baseline_s, project_s, ratio});
}

/* A ratio case's line: per-operation times when `iterations` > 1. */
inline void report(const std::string &name, double b, double p, long iterations) {
  double r = p > 0 ? b / p : 0;
  record(name, b, p, r);
  line(name, time("baseline", b, iterations), time("project", p, iterations), r);
}

/* Measure baseline and project, `iterations` calls each, best of
 * `repetitions` alternating runs; print and record the ratio. */
template <class B, class P>
inline double ratio(const std::string &name, B baseline, P project, long iterations, int repetitions = 7) {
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
inline double ratio_with_setup(const std::string &name, S setup, B baseline, P project, long iterations,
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
    line("summary", Cell{}, Cell{}, -1, "no benchmark cases");
    return 0;
  }
  double logsum = 0;
  for (const Case &c : cases()) logsum += std::log(c.ratio > 0 ? c.ratio : 1e-9);
  double g = std::exp(logsum / cases().size());
  line("summary: geometric mean", count("cases", (double)cases().size()), Cell{}, g,
       "baseline/project; above 1 the project is faster");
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

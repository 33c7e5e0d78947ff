/* Regular-expression benchmark: every match of seven patterns in a fixed
 * 1 MiB log text, found by the matcher (repeated forward searches, as the
 * language side iterates), by PCRE2's interpreter (native build; no JIT)
 * and by std::regex.  Ratios are baseline time / matcher time.
 *
 * Each case also prints the matcher's best time on its own line
 * ("regexvm best: <case>") so that the Windows build under Wine can be set
 * against the native build. */
#include <stdio.h>
#include <string.h>

#include <cmath>
#include <regex>
#include <string>
#include <vector>

#include "bench.h"
#include "strcompiler.h"
#include "vorn.h"

#ifdef VORN_BENCH_PCRE2
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#endif

extern "C" {
value re_search_forward(value re, value str, value startpos);
}

namespace {

/* The text: log lines from a fixed generator (the same on every build). */
struct Rng {
  uint32_t s = 0x9E3779B9u;
  uint32_t next() {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    return s;
  }
  uint32_t below(uint32_t n) { return next() % n; }
};

std::string make_text() {
  static const char *const words[] = {
    "request", "handled", "the", "worker", "queue", "cache", "miss", "hit", "session", "token", "alpha",
    "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel", "india", "juliet", "kilo", "lima",
    "retry", "upstream", "closed", "opened", "reading", "writing", "buffer", "flush", "timeout", "warning",
  };
  static const char *const levels[] = {"INFO ", "INFO ", "INFO ", "INFO ", "DEBUG", "DEBUG", "WARN ", "ERROR"};
  const size_t nwords = sizeof words / sizeof words[0];
  Rng r;
  std::string t;
  t.reserve((1 << 20) + 256);
  while (t.size() < (1u << 20)) {
    char head[64];
    /* One draw per statement: argument evaluation order differs between
     * compilers, and the text must not. */
    unsigned hh = r.below(24);
    unsigned mm = r.below(60);
    unsigned ss = r.below(60);
    snprintf(head, sizeof head, "2026-12-22 %02u:%02u:%02u ", hh, mm, ss);
    t += head;
    t += levels[r.below(8)];
    int n = 4 + (int)r.below(8);
    for (int k = 0; k < n; k++) {
      t += ' ';
      const char *w = words[r.below((uint32_t)nwords)];
      if (r.below(40) == 0) {
        /* Now and then a word in capitals or a doubled word. */
        std::string up = w;
        for (char &c : up) c = (char)(c - 32);
        t += up;
      } else {
        t += w;
        if (r.below(30) == 0) {
          t += ' ';
          t += w;
        }
      }
    }
    char tail[48];
    unsigned id = r.below(100000);
    unsigned ms = r.below(2000);
    snprintf(tail, sizeof tail, " id=%u in %u ms\n", id, ms);
    t += tail;
  }
  t.resize(1u << 20);
  t.back() = '\n';
  return t;
}

struct Case {
  const char *name;
  const char *pattern;      /* this system's syntax */
  const char *ecma;         /* PCRE2 and std::regex syntax */
  bool icase;
  bool multiline;
};

const Case cases[] = {
  {"literal", "timeout", "timeout", false, false},
  {"case-insensitive word", "warning", "warning", true, false},
  {"alternation of ten words", "alpha\\|bravo\\|charlie\\|delta\\|echo\\|foxtrot\\|golf\\|hotel\\|india\\|juliet",
   "alpha|bravo|charlie|delta|echo|foxtrot|golf|hotel|india|juliet", false, false},
  {"[a-z]+ tokens", "[a-z]+", "[a-z]+", false, false},
  {"back reference", "\\b\\([a-z]+\\) \\1\\b", "\\b([a-z]+) \\1\\b", false, false},
  {"nested repetition", "\\([a-z]+ \\)+id=", "([a-z]+ )+id=", false, false},
  {"line-anchored", "^[0-9-]+ 1[0-9]:[0-9:]+ ERROR", "^[0-9-]+ 1[0-9]:[0-9:]+ ERROR", false, true},
};

const strc_host_fns host_fns = {vorn_get_domain_state, vorn_alloc, vorn_alloc_string, vorn_modify, vorn_atom};

value g_text = VORN_UNIT;    /* global roots */
value g_re = VORN_UNIT;

/* Every match, as the language side iterates: search, then go on at the
 * match end (one past an empty match). */
long regexvm_count() {
  long count = 0;
  intnat len = (intnat)vorn_string_length(g_text);
  intnat pos = 0;
  while (pos <= len) {
    value res = re_search_forward(g_re, g_text, vorn_val_int(pos));
    if (vorn_wosize_val(res) == 0) break;
    count++;
    intnat s = vorn_int_val(vorn_field(res, 0)), e = vorn_int_val(vorn_field(res, 1));
    pos = e > s ? e : e + 1;
  }
  return count;
}

long std_count(const std::regex &re, const std::string &text) {
  long count = 0;
  for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it) count++;
  return count;
}

#ifdef VORN_BENCH_PCRE2
long pcre2_count(pcre2_code *code, pcre2_match_data *md, const std::string &text) {
  long count = 0;
  PCRE2_SIZE pos = 0, len = text.size();
  const PCRE2_SPTR subject = (PCRE2_SPTR)text.data();
  while (pos <= len) {
    int rc = pcre2_match(code, subject, len, pos, 0, md, nullptr);
    if (rc < 0) break;
    PCRE2_SIZE *ov = pcre2_get_ovector_pointer(md);
    count++;
    pos = ov[1] > ov[0] ? ov[1] : ov[1] + 1;
  }
  return count;
}
#endif

}  // namespace

/* An argument restricts the run to the cases whose name contains it. */
int main(int argc, char **argv) {
  vorn_host_init(0);
  std::string text = make_text();
  vorn_register_generational_global_root(&g_text);
  vorn_register_generational_global_root(&g_re);
  vorn_modify_generational_global_root(&g_text, vorn_alloc_initialized_string(text.size(), text.data()));

  std::vector<double> vs_pcre2, vs_std;
  bool counts_agree = true;
  for (const Case &c : cases) {
    if (argc > 1 && !strstr(c.name, argv[1])) continue;
    strc_program prog;
    std::string err;
    if (!strc_compile(c.pattern, c.icase, &prog, &err)) {
      fprintf(stderr, "%s: pattern does not compile: %s\n", c.name, err.c_str());
      return 1;
    }
    vorn_modify_generational_global_root(&g_re, strc_build_value(prog, &host_fns));
    long ours = regexvm_count();

    std::regex::flag_type f = std::regex::ECMAScript;
    if (c.icase) f |= std::regex::icase;
    if (c.multiline) f |= std::regex::multiline;
    std::regex sre(c.ecma, f);
    long theirs_std = std_count(sre, text);
    std::string counted = std::string(c.name) + ": matches";
    bench::Cell ours_cell = bench::count("regexvm", (double)ours), std_cell = bench::count("std", (double)theirs_std);
    counts_agree = counts_agree && ours == theirs_std;

#ifdef VORN_BENCH_PCRE2
    int errcode;
    PCRE2_SIZE erroff;
    uint32_t opts = (c.icase ? PCRE2_CASELESS : 0) | (c.multiline ? PCRE2_MULTILINE : 0);
    pcre2_code *code = pcre2_compile((PCRE2_SPTR)c.ecma, PCRE2_ZERO_TERMINATED, opts, &errcode, &erroff, nullptr);
    if (!code) {
      fprintf(stderr, "%s: PCRE2 rejects the pattern\n", c.name);
      return 1;
    }
    pcre2_match_data *md = pcre2_match_data_create_from_pattern(code, nullptr);
    long theirs_pcre = pcre2_count(code, md, text);
    counts_agree = counts_agree && ours == theirs_pcre;
    bench::line(counted, ours_cell, std_cell, -1, "PCRE2 " + std::to_string(theirs_pcre));
#else
    bench::line(counted, ours_cell, std_cell);
#endif

    long sink = 0;
    std::string name_std = std::string(c.name) + " vs std::regex";
    vs_std.push_back(bench::ratio(name_std.c_str(), [&] { sink += std_count(sre, text); },
                                  [&] { sink += regexvm_count(); }, 1, 5));
    double best_ours = bench::cases().back().project_s;
#ifdef VORN_BENCH_PCRE2
    std::string name_pcre = std::string(c.name) + " vs PCRE2";
    vs_pcre2.push_back(bench::ratio(name_pcre.c_str(), [&] { sink += pcre2_count(code, md, text); },
                                    [&] { sink += regexvm_count(); }, 3, 5));
    double p = bench::cases().back().project_s / 3;
    if (p < best_ours) best_ours = p;
    pcre2_match_data_free(md);
    pcre2_code_free(code);
#endif
    bench::keep(sink);
    bench::line(std::string("regexvm best: ") + c.name, bench::time("time", best_ours));
  }
  auto geo = [](const std::vector<double> &v) {
    double s = 0;
    for (double x : v) s += std::log(x);
    return v.empty() ? 0.0 : std::exp(s / v.size());
  };
  bench::line("geometric mean vs std::regex", bench::count("cases", (double)vs_std.size()), bench::Cell{},
              geo(vs_std));
#ifdef VORN_BENCH_PCRE2
  bench::line("geometric mean vs PCRE2 (interpreter)", bench::count("cases", (double)vs_pcre2.size()), bench::Cell{},
              geo(vs_pcre2));
#endif
  if (!counts_agree) fprintf(stderr, "WARNING: match counts differ between engines\n");
  vorn_remove_generational_global_root(&g_re);
  vorn_remove_generational_global_root(&g_text);
  return counts_agree ? 0 : 1;
}

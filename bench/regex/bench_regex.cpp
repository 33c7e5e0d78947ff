/* Regular-expression benchmark: every match of fifteen patterns in a text
 * of about 8.5 MB, found by the matcher (repeated forward searches, as the
 * language side iterates), by PCRE2's interpreter (native build; no JIT)
 * and by std::regex.  Ratios are baseline time / matcher time.
 *
 * The text is the tree's own sources (C++, CMake and Markdown files of the
 * source directories, in path order, repeated to 3 MiB) followed by 5.5 MiB
 * of service log lines from a fixed generator; both are the same on every
 * build and nothing is fetched.
 *
 * Each case prints its match counts, then the matcher's best time on its
 * own line ("regexvm best: <case>") so that the Windows build under Wine
 * can be set against the native build.  Arguments: --no-std leaves std::regex out (quicker runs);
 * --profile only counts the matches of each case once with the matcher,
 * untimed (for a profiler or callgrind); any other argument restricts the
 * run to the cases whose name contains it. */
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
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

const size_t SOURCES_BYTES = 3u << 20;
const size_t LOG_BYTES = 5u << 20 | 1u << 19;

/* The tree's sources.  Bytes outside ASCII become '?': the engines'
 * notions of word letters and case differ there, and the counts must
 * agree. */
std::string source_text() {
  namespace fs = std::filesystem;
  static const char *const dirs[] = {"bench", "cmake", "demo", "evtcursor", "host", "hostapi", "oslayer", "regexvm",
                                     "sdk", "strcompiler", "systasks", "tests", "tools"};
  std::vector<fs::path> files;
  const fs::path root(VORN_SOURCE_DIR);
  for (const char *d : dirs) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root / d, ec), end; !ec && it != end; it.increment(ec)) {
      if (!it->is_regular_file()) continue;
      std::string ext = it->path().extension().string(), name = it->path().filename().string();
      if (ext == ".cpp" || ext == ".h" || ext == ".md" || name == "CMakeLists.txt") files.push_back(it->path());
    }
  }
  files.push_back(root / "README.md");
  std::sort(files.begin(), files.end(),
            [](const fs::path &a, const fs::path &b) { return a.generic_string() < b.generic_string(); });
  std::string all;
  for (const fs::path &f : files) {
    std::ifstream in(f, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    all += ss.str();
  }
  for (char &c : all)
    if ((unsigned char)c >= 0x80 || c == '\r' || c == 0) c = '?';
  if (all.empty()) return all;
  std::string t;
  while (t.size() < SOURCES_BYTES) t += all;
  t.resize(SOURCES_BYTES);
  return t;
}

/* Log lines from a fixed generator (the same on every build). */
struct Rng {
  uint32_t s = 0x9E3779B9u;
  uint32_t next() {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    return s;
  }
  uint32_t below(uint32_t n) { return next() % n; }
  template <size_t N> const char *pick(const char *const (&a)[N]) { return a[below((uint32_t)N)]; }
};

std::string log_text() {
  static const char *const words[] = {
    "request", "handled", "the", "worker", "queue", "cache", "miss", "hit", "session", "token", "reading",
    "writing", "buffer", "flush", "timeout", "warning", "retry", "upstream", "closed", "opened", "socket",
    "pending", "running", "waiting", "scheduled", "for", "with", "from", "after", "before", "all", "new",
    "old", "value", "key", "entry", "record", "index", "shard", "replica", "leader", "follower", "during",
    "connection", "error", "and", "of", "is", "was", "not", "being", "starting", "stopping", "batch",
  };
  static const char *const comps[] = {"worker", "cache", "upstream", "mailer", "deploy", "scheduler", "auth",
                                      "gateway", "store", "index"};
  static const char *const levels[] = {"INFO ", "INFO ", "INFO ", "INFO ", "DEBUG", "DEBUG", "WARN ", "ERROR"};
  static const char *const users[] = {"alice", "bob", "carol.jones", "dave_k", "erin", "frank.miller", "grace",
                                      "heidi", "ivan", "judy.o"};
  static const char *const domains[] = {"example.org", "mail.example.com", "corp.example.net", "example.io"};
  static const char *const hosts[] = {"api.example.com", "cdn.example.net", "auth.example.org",
                                      "files.example.io", "localhost"};
  static const char *const paths[] = {"v2/users", "v1/orders", "static/app.js", "login", "v2/search",
                                      "health", "docs/index.html", "v3/items/list"};
  static const char *const keys[] = {"page", "size", "id", "sort", "q", "offset"};
  static const char *const packages[] = {"libfoo", "openssl", "zlib", "runtime", "parser", "netlib"};
  static const char *const resets[] = {"connection reset by peer", "Connection reset by peer",
                                       "CONNECTION RESET BY PEER", "Connection Reset By Peer"};
  Rng r;
  std::string t;
  t.reserve(LOG_BYTES + 512);
  char buf[256];
  while (t.size() < LOG_BYTES) {
    /* One draw per statement: argument evaluation order differs between
     * compilers, and the text must not. */
    unsigned hh = r.below(24);
    unsigned mm = r.below(60);
    unsigned ss = r.below(60);
    unsigned ms = r.below(1000);
    unsigned day = 1 + r.below(28);
    snprintf(buf, sizeof buf, "2026-12-%02uT%02u:%02u:%02u.%03uZ ", day, hh, mm, ss, ms);
    t += buf;
    t += r.pick(levels);
    const char *comp = r.pick(comps);
    snprintf(buf, sizeof buf, " [%s] ", comp);
    t += buf;
    unsigned kind = r.below(10);
    if (kind == 0) {
      const char *host = r.pick(hosts);
      const char *path = r.pick(paths);
      unsigned secure = r.below(4);
      snprintf(buf, sizeof buf, "GET %s://%s/%s", secure ? "https" : "http", host, path);
      t += buf;
      unsigned nq = r.below(4);
      for (unsigned k = 0; k < nq; k++) {
        const char *key = r.pick(keys);
        unsigned v = r.below(5000);
        snprintf(buf, sizeof buf, "%c%s=%x", k ? '&' : '?', key, v);
        t += buf;
      }
      unsigned took = r.below(900);
      snprintf(buf, sizeof buf, " handled in %u ms", took);
      t += buf;
    } else if (kind == 1) {
      const char *user = r.pick(users);
      const char *dom = r.pick(domains);
      unsigned a = r.below(4), b = r.below(20), c = r.below(10);
      snprintf(buf, sizeof buf, "sent notification to %s@%s (template welcome-v%u.%u.%u)", user, dom, a, b, c);
      t += buf;
    } else if (kind == 2) {
      const char *pkg = r.pick(packages);
      unsigned a = r.below(3), b = r.below(30), c = r.below(12), d = r.below(12);
      snprintf(buf, sizeof buf, "upgraded %s from %u.%u.%u to %u.%u.%u", pkg, a, b, c, a, b, d);
      t += buf;
    } else if (kind == 3) {
      unsigned attempt = 1 + r.below(5);
      const char *reset = r.pick(resets);
      snprintf(buf, sizeof buf, "attempt %u of 5: %s, retrying", attempt, reset);
      t += buf;
    } else if (kind == 4) {
      unsigned n = r.below(3);
      t += n == 0 ? "upstream connection closed before response" : "upstream connection closed after response";
    } else {
      int n = 4 + (int)r.below(10);
      for (int k = 0; k < n; k++) {
        if (k) t += ' ';
        const char *w = r.pick(words);
        unsigned style = r.below(60);
        if (style == 0) {
          std::string up = w;
          for (char &c : up) c = (char)(c - 32);
          t += up;
        } else if (style == 1) {
          t += w;
          t += ' ';
          t += w;
        } else {
          t += w;
        }
      }
      unsigned id = r.below(100000);
      snprintf(buf, sizeof buf, " id=%u", id);
      t += buf;
    }
    t += '\n';
  }
  t.resize(LOG_BYTES);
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
  {"case-insensitive literal", "connection reset by peer", "connection reset by peer", true, false},
  {"case-insensitive word", "\\berror\\b", "\\berror\\b", true, false},
  {"alternation of ten words",
   "request\\|session\\|worker\\|cache\\|token\\|queue\\|buffer\\|retry\\|upstream\\|socket",
   "request|session|worker|cache|token|queue|buffer|retry|upstream|socket", false, false},
  {"[a-z]+ tokens", "[a-z]+", "[a-z]+", false, false},
  {"line-anchored", "^[0-9-]+T[0-9:.]+Z ERROR", "^[0-9-]+T[0-9:.]+Z ERROR", false, true},
  {"back reference", "\\b\\([a-z]+\\) \\1\\b", "\\b([a-z]+) \\1\\b", false, false},
  {"email-like", "[a-z0-9._]+@[a-z0-9.]+\\.[a-z]+", "[a-z0-9._]+@[a-z0-9.]+\\.[a-z]+", false, false},
  {"date", "[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]", "[0-9]{4}-[0-9]{2}-[0-9]{2}", false, false},
  {"version numbers", "[0-9]+\\.[0-9]+\\.[0-9]+", "[0-9]+\\.[0-9]+\\.[0-9]+", false, false},
  {"words ending in -ing", "[a-z]+ing\\b", "[a-z]+ing\\b", false, false},
  {"URL", "https?://[a-z0-9.-]+\\(/[a-zA-Z0-9._/-]*\\)?", "https?://[a-z0-9.-]+(/[a-zA-Z0-9._/-]*)?", false,
   false},
  {"long literal inside", "\\[[a-z]+\\] upstream connection closed before response",
   "\\[[a-z]+\\] upstream connection closed before response", false, false},
  {"nested groups", "\\(\\([a-z]+\\)=\\([0-9a-f]+\\)\\)\\(&\\([a-z]+\\)=\\([0-9a-f]+\\)\\)*",
   "(([a-z]+)=([0-9a-f]+))(&([a-z]+)=([0-9a-f]+))*", false, false},
  {"nested repetition", "\\([a-z]+ \\)+id=", "([a-z]+ )+id=", false, false},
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

double geo(const std::vector<double> &v) {
  double s = 0;
  for (double x : v) s += std::log(x);
  return v.empty() ? 0.0 : std::exp(s / v.size());
}

}  // namespace

int main(int argc, char **argv) {
  bool with_std = true, profile = false;
  const char *filter = nullptr;
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "--no-std") == 0) with_std = false;
    else if (strcmp(argv[i], "--profile") == 0) profile = true;
    else filter = argv[i];
  }
  /* The host's semispace is sized for the subject: every collection copies
   * the 8.5 MiB text, and with the default 2 MiB semispace collections
   * come every few megabytes of result arrays (a case with a million
   * matches then spends a fifth of its time copying the text, which no
   * matcher can change). */
  vorn_params.heap_words = 8 * (SOURCES_BYTES + LOG_BYTES) / sizeof(value);
  vorn_host_init(0);
  std::string sources = source_text();
  if (sources.empty()) {
    fprintf(stderr, "no sources under %s\n", VORN_SOURCE_DIR);
    return 1;
  }
  std::string text = sources + log_text();
  bench::line("text", bench::count("bytes", (double)text.size()),
              bench::count("heap", (double)(vorn_params.heap_words * sizeof(value) >> 20), "MiB"), -1,
              std::to_string(sources.size()) + " of sources, " + std::to_string(text.size() - sources.size()) +
                " of log lines");
  vorn_register_generational_global_root(&g_text);
  vorn_register_generational_global_root(&g_re);
  vorn_modify_generational_global_root(&g_text, vorn_alloc_initialized_string(text.size(), text.data()));

  std::vector<double> vs_pcre2, vs_std;
#ifdef VORN_BENCH_PCRE2
  double worst_pcre2 = 1e300;
#endif
  bool counts_agree = true;
  for (const Case &c : cases) {
    if (filter && !strstr(c.name, filter)) continue;
    strc_program prog;
    std::string err;
    if (!strc_compile(c.pattern, c.icase, &prog, &err)) {
      fprintf(stderr, "%s: pattern does not compile: %s\n", c.name, err.c_str());
      return 1;
    }
    vorn_modify_generational_global_root(&g_re, strc_build_value(prog, &host_fns));
    long ours = regexvm_count();
    std::string counted = std::string(c.name) + ": matches";
    bench::Cell ours_cell = bench::count("regexvm", (double)ours), std_cell;
    std::string note;
    if (profile) {
      bench::line(counted, ours_cell);
      continue;
    }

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
    note = "PCRE2 " + std::to_string(theirs_pcre);
    counts_agree = counts_agree && ours == theirs_pcre;
#endif
    std::regex::flag_type f = std::regex::ECMAScript;
    if (c.icase) f |= std::regex::icase;
    if (c.multiline) f |= std::regex::multiline;
    std::regex sre(c.ecma, f);
    if (with_std) {
      long theirs_std = std_count(sre, text);
      std_cell = bench::count("std", (double)theirs_std);
      counts_agree = counts_agree && ours == theirs_std;
    }
    bench::line(counted, ours_cell, std_cell, -1, note);

    long sink = 0;
    double best_ours = 1e300;
    if (with_std) {
      std::string name_std = std::string(c.name) + " vs std::regex";
      vs_std.push_back(bench::ratio(name_std.c_str(), [&] { sink += std_count(sre, text); },
                                    [&] { sink += regexvm_count(); }, 1, 2));
      best_ours = bench::cases().back().project_s;
    }
#ifdef VORN_BENCH_PCRE2
    std::string name_pcre = std::string(c.name) + " vs PCRE2";
    double r = bench::ratio(name_pcre.c_str(), [&] { sink += pcre2_count(code, md, text); },
                            [&] { sink += regexvm_count(); }, 1, 7);
    vs_pcre2.push_back(r);
    worst_pcre2 = std::min(worst_pcre2, r);
    best_ours = std::min(best_ours, bench::cases().back().project_s);
    pcre2_match_data_free(md);
    pcre2_code_free(code);
#endif
    bench::keep(sink);
    bench::line(std::string("regexvm best: ") + c.name, bench::time("time", best_ours));
  }
  if (with_std)
    bench::line("geometric mean vs std::regex", bench::count("cases", (double)vs_std.size()), bench::Cell{},
                geo(vs_std));
#ifdef VORN_BENCH_PCRE2
  char lowest[32];
  snprintf(lowest, sizeof lowest, "lowest %.2f", worst_pcre2);
  bench::line("geometric mean vs PCRE2 (interpreter)", bench::count("cases", (double)vs_pcre2.size()), bench::Cell{},
              geo(vs_pcre2), vs_pcre2.empty() ? "" : lowest);
#endif
  if (!counts_agree) fprintf(stderr, "WARNING: match counts differ between engines\n");
  vorn_remove_generational_global_root(&g_re);
  vorn_remove_generational_global_root(&g_text);
  return counts_agree ? 0 : 1;
}

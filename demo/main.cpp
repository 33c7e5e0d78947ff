/* demo.exe: loads the host runtime and the libraries by name and runs the
 * scenarios registered for each. */
#include "demo.h"
#include "tools/win32_message.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// lib and title are kept as pointers, so the strings passed in must live as long as the program.
// The DEMO_SCENARIO macros pass string literals or stringified names; name is an owned copy
// because it is built at run time.
struct Scenario {
  const char *lib;
  const char *title;
  demo_scenario_fn fn;
  std::string name;      /* "lib/short", unique */
};

// The list lives inside a function so that it is constructed on first use. Registrars are static
// objects in other source files, and C++ does not fix the order in which those files are
// initialised; a plain global vector might not exist yet when the first registrar adds to it.
std::vector<Scenario> &scenarios() {
  static std::vector<Scenario> list;
  return list;
}

/* Libraries in the order they are shown; others follow alphabetically. */
const char *const lib_order[] = {"host", "oslayer", "regexvm", "systasks", "evtcursor"};

// 100 marks a library that is not in lib_order. ordered_scenarios tests for this exact value, so
// both places must change together, and lib_order must stay shorter than that.
int lib_rank(const std::string &lib) {
  for (size_t k = 0; k < sizeof lib_order / sizeof lib_order[0]; k++)
    if (lib == lib_order[k]) return (int)k;
  return 100;
}

FARPROC lookup(HMODULE m, const char *module_name, const char *name) {
  FARPROC p = GetProcAddress(m, name);
  if (!p) throw DemoMissingSymbol(std::string(module_name) + " exports no '" + name + "'");
  return p;
}

/* A short name from a title: its part before ':' (or its first word),
 * lower case, other characters turned into '-'. */
std::string short_of_title(const char *title) {
  std::string t = title;
  size_t colon = t.find(':');
  // With neither a colon nor a separator, end is npos and substr keeps the whole title. "files:
  // open, write" gives "files"; "values, roots and exceptions" gives "values".
  size_t end = colon != std::string::npos ? colon : t.find_first_of(" ,;");
  t = t.substr(0, end);
  std::string out;
  for (char ch : t) {
    if (ch >= 'A' && ch <= 'Z') ch = (char)(ch - 'A' + 'a');
    bool keep = (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_';
    // A run of other characters becomes a single '-', and none is put at the front. A '-' in the
    // title also takes the else branch and comes out unchanged, as in "self-tracing".
    if (keep) out += ch;
    else if (!out.empty() && out.back() != '-') out += '-';
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out.empty() ? "scenario" : out;
}

void add_scenario(const char *lib, const char *short_name, const char *title, demo_scenario_fn fn) {
  std::string base = std::string(lib) + "/" + (short_name ? std::string(short_name) : short_of_title(title));
  std::string name = base;
  // The suffix is added to base, not to the last attempt: a second "oslayer/files" becomes
  // "oslayer/files-2", a third "oslayer/files-3". Which one gets the plain name depends on
  // registration order.
  for (int k = 2;; k++) {
    bool taken = false;
    for (const auto &s : scenarios()) taken |= s.name == name;
    if (!taken) break;
    name = base + "-" + std::to_string(k);
  }
  scenarios().push_back(Scenario{lib, title, fn, name});
}

/* Scenarios in the order they run: by library, then as registered. */
std::vector<const Scenario *> ordered_scenarios() {
  // The pointers refer into the vector itself, so adding a scenario later could leave them
  // dangling. main calls this once, after the static registrars have run.
  std::vector<const Scenario *> out;
  for (const auto &s : scenarios()) out.push_back(&s);
  std::stable_sort(out.begin(), out.end(), [](const Scenario *a, const Scenario *b) {
    int ra = lib_rank(a->lib), rb = lib_rank(b->lib);
    if (ra != rb) return ra < rb;
    // Equal ranks below 100 mean the same library, so neither goes first and the stable sort keeps
    // registration order. Unlisted libraries share rank 100 and are compared by name, which also
    // keeps the scenarios of one library next to each other.
    return ra == 100 && strcmp(a->lib, b->lib) < 0;
  });
  return out;
}

void usage(FILE *to) {
  fputs("usage: demo.exe [--list] [NAME...] | --help\n"
        "  no NAME     run every scenario\n"
        "  NAME        a library (runs all its scenarios) or library/scenario, as --list shows\n"
        "  --list      list the scenarios (those named, or all) instead of running them\n"
        "  --help, -h  this text\n"
        "Exit status: 0 all ran and passed, 1 a scenario failed or its library is missing,\n"
        "2 an unknown name or option.\n",
        to);
}

}  // namespace

DemoRegistrar::DemoRegistrar(const char *lib, const char *title, demo_scenario_fn fn) {
  add_scenario(lib, nullptr, title, fn);
}

DemoRegistrar::DemoRegistrar(const char *lib, const char *short_name, const char *title, demo_scenario_fn fn) {
  add_scenario(lib, short_name, title, fn);
}

FARPROC DemoContext::sym(const char *name) const {
  return lookup(lib_module, (std::string(lib_name) + ".dll").c_str(), name);
}

FARPROC DemoContext::host_sym(const char *name) const { return lookup(host_module, "vornrt.dll", name); }

void DemoContext::say(const char *fmt, ...) const {
  va_list ap;
  va_start(ap, fmt);
  fputs("    ", stdout);
  vprintf(fmt, ap);
  fputc('\n', stdout);
  va_end(ap);
}

// The formatted text is a stat block owned by the caller. It is copied and freed here, so that it
// does not show up in the block counts scenarios compare before and after their work.
std::string DemoContext::describe_exception(value exn) const {
  char *text = host.format_exception(exn);
  std::string out = text ? text : "<exception>";
  if (text) host.stat_free(text);
  return out;
}

// Takes the pointer type from the table's own field. It expects rt and host in scope, and throws
// through lookup when the name is missing.
#define RESOLVE(field, name) host.field = reinterpret_cast<decltype(host.field)>(reinterpret_cast<void *>(lookup(rt, "vornrt.dll", name)))

int main(int argc, char **argv) {
  setvbuf(stdout, nullptr, _IONBF, 0);
  const std::vector<const Scenario *> all = ordered_scenarios();

  /* Arguments first, all of them: nothing is loaded for --list, --help or
   * a bad argument. */
  std::vector<bool> selected(all.size(), false);
  bool explicit_selection = false, help = false, list = false;
  for (int a = 1; a < argc; a++) {
    std::string arg = argv[a];
    if (arg == "--help" || arg == "-h") {
      help = true;
      continue;
    }
    if (arg == "--list") {
      list = true;
      continue;
    }
    if (!arg.empty() && arg[0] == '-') {
      fprintf(stderr, "demo: unknown option '%s'\n", arg.c_str());
      usage(stderr);
      return 2;
    }
    explicit_selection = true;
    bool found = false;
    for (size_t k = 0; k < all.size(); k++) {
      if (arg == all[k]->lib || arg == all[k]->name) {
        selected[k] = true;
        found = true;
      }
    }
    if (!found) {
      fprintf(stderr, "demo: no scenario or library named '%s' (demo.exe --list shows them)\n", arg.c_str());
      return 2;
    }
  }
  if (help) {
    usage(stdout);
    return 0;
  }
  if (!explicit_selection) selected.assign(all.size(), true);
  if (list) {
    for (size_t k = 0; k < all.size(); k++)
      if (selected[k]) printf("%-24s %s\n", all[k]->name.c_str(), all[k]->title);
    return 0;
  }

  HMODULE rt = LoadLibraryW(L"vornrt.dll");
  if (!rt) {
    printf("demo: cannot load vornrt.dll: %s\n", win32_message(GetLastError()).c_str());
    return 1;
  }
  DemoHost host;
  try {
    RESOLVE(host_init, "vorn_host_init");
    RESOLVE(alloc, "vorn_alloc");
    RESOLVE(alloc_tuple, "vorn_alloc_tuple");
    RESOLVE(alloc_string, "vorn_alloc_string");
    RESOLVE(alloc_initialized_string, "vorn_alloc_initialized_string");
    RESOLVE(copy_string, "vorn_copy_string");
    RESOLVE(string_length, "vorn_string_length");
    RESOLVE(initialize, "vorn_initialize");
    RESOLVE(modify, "vorn_modify");
    RESOLVE(register_root, "vorn_register_generational_global_root");
    RESOLVE(remove_root, "vorn_remove_generational_global_root");
    RESOLVE(modify_root, "vorn_modify_generational_global_root");
    RESOLVE(protect, "vorn_protect");
    RESOLVE(format_exception, "vorn_format_exception");
    RESOLVE(exception_name, "vorn_exception_name");
    RESOLVE(stat_free, "vorn_stat_free");
    RESOLVE(stat_usage, "vorn_stat_usage");
    RESOLVE(full_major, "vorn_full_major");
    RESOLVE(run_finalisers, "vorn_run_finalisers");
    RESOLVE(gc_count, "vorn_gc_count");
    RESOLVE(named_value, "vorn_named_value");
    RESOLVE(register_named_value, "vorn_register_named_value");
    RESOLVE(new_exception_id, "vorn_new_exception_id");
    RESOLVE(failwith, "vorn_failwith");
    RESOLVE(raise, "vorn_raise");
    RESOLVE(callback, "vorn_callback");
  } catch (const DemoMissingSymbol &e) {
    printf("demo: %s\n", e.what());
    return 1;
  }

  /* Start the runtime and register what the language side registers. */
  host.host_init(0);
  if (!host.named_value("Unix.Unix_error"))
    host.register_named_value("Unix.Unix_error", host.new_exception_id("Unix.Unix_error"));
  printf("vornrt.dll loaded, runtime started\n");

  std::vector<std::string> libs;
  for (size_t k = 0; k < all.size(); k++)
    if (selected[k] && (libs.empty() || libs.back() != all[k]->lib)) libs.push_back(all[k]->lib);

  int passed = 0, failed = 0, missing = 0;
  for (const auto &lib : libs) {
    HMODULE m = rt;
    if (lib != "host") {
      std::wstring dll(lib.begin(), lib.end());
      dll += L".dll";
      m = LoadLibraryW(dll.c_str());
      if (!m) {
        printf("== %s: missing (%s.dll not loaded: %s)\n", lib.c_str(), lib.c_str(),
               win32_message(GetLastError()).c_str());
        missing++;
        continue;
      }
    }
    int count = 0;
    for (size_t k = 0; k < all.size(); k++)
      if (selected[k] && lib == all[k]->lib) count++;
    printf("== %s: loaded, %d scenario%s\n", lib.c_str(), count, count == 1 ? "" : "s");
    for (size_t k = 0; k < all.size(); k++) {
      const Scenario &s = *all[k];
      if (!selected[k] || lib != s.lib) continue;
      printf("  -- %s (%s)\n", s.title, s.name.c_str());
      DemoContext ctx{rt, m, s.lib, host};
      bool ok = false;
      try {
        ok = s.fn(ctx);
      } catch (const DemoMissingSymbol &e) {
        printf("    missing symbol: %s\n", e.what());
      } catch (const std::exception &e) {
        printf("    error: %s\n", e.what());
      }
      printf("  %s\n", ok ? "ok" : "FAILED");
      (ok ? passed : failed)++;
    }
  }
  printf("demo: %d scenario%s passed, %d failed, %d librar%s missing\n", passed, passed == 1 ? "" : "s",
         failed, missing, missing == 1 ? "y" : "ies");
  /* A library asked for by name must be there; in a full run a missing
   * one is only reported. */
  return failed || (explicit_selection && missing) ? 1 : 0;
}

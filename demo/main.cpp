/* demo.exe: loads the host runtime and the libraries by name and runs the
 * scenarios registered for each. */
#include "demo.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <vector>

namespace {

struct Scenario {
  const char *lib;
  const char *title;
  demo_scenario_fn fn;
};

std::vector<Scenario> &scenarios() {
  static std::vector<Scenario> list;
  return list;
}

/* Libraries in the order they are shown; others follow alphabetically. */
const char *const lib_order[] = {"host", "oslayer", "regexvm", "systasks", "evtcursor"};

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

}  // namespace

DemoRegistrar::DemoRegistrar(const char *lib, const char *title, demo_scenario_fn fn) {
  scenarios().push_back(Scenario{lib, title, fn});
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

std::string DemoContext::describe_exception(value exn) const {
  char *text = host.format_exception(exn);
  std::string out = text ? text : "<exception>";
  if (text) host.stat_free(text);
  return out;
}

#define RESOLVE(field, name) host.field = reinterpret_cast<decltype(host.field)>(reinterpret_cast<void *>(lookup(rt, "vornrt.dll", name)))

int main() {
  setvbuf(stdout, nullptr, _IONBF, 0);
  HMODULE rt = LoadLibraryW(L"vornrt.dll");
  if (!rt) {
    printf("demo: cannot load vornrt.dll (error %lu)\n", (unsigned long)GetLastError());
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
  for (const char *l : lib_order) libs.push_back(l);
  for (const auto &s : scenarios())
    if (std::find(libs.begin(), libs.end(), s.lib) == libs.end()) libs.push_back(s.lib);
  std::stable_sort(libs.begin(), libs.end(), [](const std::string &a, const std::string &b) {
    int ra = lib_rank(a), rb = lib_rank(b);
    return ra != rb ? ra < rb : (ra == 100 && a < b);
  });

  int passed = 0, failed = 0, missing = 0;
  for (const auto &lib : libs) {
    HMODULE m = rt;
    if (lib != "host") {
      std::wstring dll(lib.begin(), lib.end());
      dll += L".dll";
      m = LoadLibraryW(dll.c_str());
      if (!m) {
        printf("== %s: missing (%s.dll not loaded, error %lu)\n", lib.c_str(), lib.c_str(),
               (unsigned long)GetLastError());
        missing++;
        continue;
      }
    }
    int count = 0;
    for (const auto &s : scenarios())
      if (lib == s.lib) count++;
    printf("== %s: loaded, %d scenario%s\n", lib.c_str(), count, count == 1 ? "" : "s");
    for (const auto &s : scenarios()) {
      if (lib != s.lib) continue;
      printf("  -- %s\n", s.title);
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
  return failed ? 1 : 0;
}

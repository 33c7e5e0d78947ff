/* Demo scenarios.
 *
 * demo.exe loads vornrt.dll and each library DLL by name, as the language's
 * runtime does (LoadLibraryW / GetProcAddress; nothing is linked against an
 * import library), and runs the scenarios registered for each library.
 *
 * A scenario lives in demo/scenario_<lib>.cpp:
 *
 *   #include "demo.h"
 *   static bool files_scenario(DemoContext &ctx) {
 *     auto unix_open = ctx.fn<value (*)(value, value, value)>("vorn_unix_open");
 *     auto copy_string = DEMO_HOST_FN(ctx, vorn_copy_string);
 *     ...
 *     ctx.say("opened %s", name);
 *     return true;                       // false: the scenario failed
 *   }
 *   DEMO_SCENARIO(oslayer, "files: open, write, read back", files_scenario);
 *
 * Rules:
 * - Resolve every symbol at the top of the scenario: ctx.sym / ctx.fn /
 *   ctx.host_sym throw DemoMissingSymbol when a name is missing, and a C++
 *   exception must not cross host frames (never throw inside vorn_protect).
 * - ctx.host is the host table below (the common host entry points, already
 *   resolved); the host has been started (not in checked mode) and
 *   "Unix.Unix_error" is registered.
 * - Values held across allocations go into roots (ctx.host.register_root).
 * - Output: ctx.say() prints one indented line; keep it short.
 */
#ifndef VORN_DEMO_DEMO_H
#define VORN_DEMO_DEMO_H

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <stdexcept>
#include <string>

#include "vorn.h"
#include "vorn_io.h"

/* The host entry points most scenarios need. */
struct DemoHost {
  decltype(&vorn_host_init) host_init;
  decltype(&vorn_alloc) alloc;
  decltype(&vorn_alloc_tuple) alloc_tuple;
  decltype(&vorn_alloc_string) alloc_string;
  decltype(&vorn_alloc_initialized_string) alloc_initialized_string;
  decltype(&vorn_copy_string) copy_string;
  decltype(&vorn_string_length) string_length;
  decltype(&vorn_initialize) initialize;
  decltype(&vorn_modify) modify;
  decltype(&vorn_register_generational_global_root) register_root;
  decltype(&vorn_remove_generational_global_root) remove_root;
  decltype(&vorn_modify_generational_global_root) modify_root;
  decltype(&vorn_protect) protect;
  decltype(&vorn_format_exception) format_exception;
  decltype(&vorn_exception_name) exception_name;
  decltype(&vorn_stat_free) stat_free;
  decltype(&vorn_stat_usage) stat_usage;
  decltype(&vorn_full_major) full_major;
  decltype(&vorn_run_finalisers) run_finalisers;
  decltype(&vorn_gc_count) gc_count;
  decltype(&vorn_named_value) named_value;
  decltype(&vorn_register_named_value) register_named_value;
  decltype(&vorn_new_exception_id) new_exception_id;
  decltype(&vorn_failwith) failwith;
  decltype(&vorn_raise) raise;
  decltype(&vorn_callback) callback;
};

class DemoMissingSymbol : public std::runtime_error {
 public:
  explicit DemoMissingSymbol(const std::string &what) : std::runtime_error(what) {}
};

struct DemoContext {
  HMODULE host_module;      /* vornrt.dll */
  HMODULE lib_module;       /* the library's DLL (vornrt.dll for "host") */
  const char *lib_name;
  const DemoHost &host;

  /* A library function by name; throws DemoMissingSymbol when missing. */
  FARPROC sym(const char *name) const;
  /* A host function by name; throws DemoMissingSymbol when missing. */
  FARPROC host_sym(const char *name) const;
  template <class F> F fn(const char *name) const { return reinterpret_cast<F>(reinterpret_cast<void *>(sym(name))); }
  template <class F> F host_fn(const char *name) const {
    return reinterpret_cast<F>(reinterpret_cast<void *>(host_sym(name)));
  }
  /* printf-style, one indented line. */
  void say(const char *fmt, ...) const __attribute__((format(printf, 2, 3)));
  /* The exception text of a caught exception (freed stat copy). */
  std::string describe_exception(value exn) const;
};

/* Typed lookups of functions declared in the headers. */
#define DEMO_HOST_FN(ctx, name) ((ctx).host_fn<decltype(&name)>(#name))
#define DEMO_LIB_FN(ctx, name) ((ctx).fn<decltype(&name)>(#name))

typedef bool (*demo_scenario_fn)(DemoContext &ctx);

/* A scenario is named "lib/short": short defaults to the title's part
 * before ':' (or its first word), made lower case with '-' for other
 * characters, and gets "-2", "-3" ... when a library already has it.
 * `demo.exe lib` runs all of a library's scenarios, `demo.exe lib/short`
 * one of them. */
struct DemoRegistrar {
  DemoRegistrar(const char *lib, const char *title, demo_scenario_fn fn);
  DemoRegistrar(const char *lib, const char *short_name, const char *title, demo_scenario_fn fn);
};

#define DEMO_CAT2(a, b) a##b
#define DEMO_CAT(a, b) DEMO_CAT2(a, b)
/* Register fn as a scenario of library lib (an identifier: host, oslayer,
 * regexvm, systasks, evtcursor). */
#define DEMO_SCENARIO(lib, title, fn) \
  static DemoRegistrar DEMO_CAT(demo_registrar_, __LINE__)(#lib, title, fn)
/* The same with an explicit short name (letters, digits, '-', '_'). */
#define DEMO_SCENARIO_NAMED(lib, short_name, title, fn) \
  static DemoRegistrar DEMO_CAT(demo_registrar_, __LINE__)(#lib, short_name, title, fn)

#endif

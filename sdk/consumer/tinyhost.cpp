/* A host program: starts the runtime in checked mode, loads tinyprims.dll
 * by name as the language's runtime does, calls its primitives and checks
 * the results; it also calls one helper of oslayer and of evtcursor
 * through their import libraries. */
#include <unixsupport.h>                 /* oslayer: before <windows.h> */
#include <runtime_events_consumer.h>     /* evtcursor */
#include <vorn.h>

#include <errno.h>
#include <stdio.h>
#include <string.h>

// Exercises the runtime and its companion libraries from a plain C++ program and reports through
// the exit code. main starts the runtime, resolves two primitives into the static pointers, then
// calls them through vorn_protect with the small wrappers, which rely on those pointers being set.
// A failed check is only counted, so later checks still run; a missing DLL or export ends the run
// at once.
typedef value (*prim2)(value, value);
static prim2 tiny_join, tiny_div;
static int failures;

static void check(bool ok, const char *what)
{
  printf("%s: %s\n", ok ? "ok" : "FAILED", what);
  if (!ok) failures++;
}

static value call_join(void *)
{
  VORN_PARAM0();
  // These locals are registered as roots because every loop turn allocates.
  VORN_LOCAL3(list, cell, sep);
  const char *words[] = {"def", "bc", "a"};
  list = VORN_EMPTY_LIST;
  // The words are stored last to first because each cell goes on the front: the list ends up as a,
  // bc, def.
  for (const char *w : words) {
    cell = vorn_alloc_small(2, 0);
    // Both fields get valid values, and the cell is linked into list, before vorn_copy_string
    // allocates again.
    vorn_field(cell, 0) = VORN_UNIT;
    vorn_field(cell, 1) = list;
    list = cell;
    value s = vorn_copy_string(w);
    vorn_modify(&vorn_field(list, 0), s);
  }
  sep = vorn_copy_string(", ");
  VORN_RETURN(tiny_join(list, sep));
}

static value call_div(void *arg)
{
  const int *ab = (const int *)arg;
  return tiny_div(vorn_val_int(ab[0]), vorn_val_int(ab[1]));
}

int main()
{
  vorn_host_init(1);
  check(vorn_host_checked() != 0, "the host runs in checked mode");

  HMODULE prims = LoadLibraryW(L"tinyprims.dll");
  if (!prims) {
    printf("FAILED: tinyprims.dll not loaded (error %lu)\n", (unsigned long)GetLastError());
    return 1;
  }
  tiny_join = (prim2)(void *)GetProcAddress(prims, "tiny_join");
  tiny_div = (prim2)(void *)GetProcAddress(prims, "tiny_div");
  if (!tiny_join || !tiny_div) {
    printf("FAILED: tinyprims.dll does not export its primitives\n");
    return 1;
  }

  value res = VORN_UNIT;
  int raised = vorn_protect(call_join, NULL, &res);
  // The length is 1 + 2 + 3 bytes of words plus two separators of 2, so 10.
  check(!raised && vorn_is_block(res) && vorn_string_length(res) == 10 &&
            memcmp(vorn_string_val(res), "a, bc, def", 10) == 0,
        "tiny_join [a; bc; def] \", \" = \"a, bc, def\"");

  int ab[2] = {42, 5};
  raised = vorn_protect(call_div, ab, &res);
  check(!raised && res == vorn_val_int(8), "tiny_div 42 5 = 8");
  ab[1] = 0;
  raised = vorn_protect(call_div, ab, &res);
  // When vorn_protect reports a raise, res holds the exception instead of a result.
  char *text = raised ? vorn_format_exception(res) : NULL;
  check(text && strcmp(text, "Invalid_argument(\"tiny_div: division by zero\")") == 0,
        "tiny_div 42 0 raises Invalid_argument");
  if (text) {
    printf("   (%s)\n", text);
    vorn_stat_free(text);
  }

  errno = 0;
  vorn_win32_maperr(ERROR_FILE_NOT_FOUND);
  check(errno == ENOENT, "oslayer: vorn_win32_maperr(ERROR_FILE_NOT_FOUND) sets ENOENT");
  vorn_runtime_events_cursor *cursor = NULL;
  check(vorn_runtime_events_create_cursor(NULL, -1, &cursor) == E_NO_CURRENT_RING && cursor == NULL,
        "evtcursor: no ring for this process without tracing");

  // Starting from 1 shows that the zeros come from the call.
  uintnat blocks = 1, bytes = 1;
  vorn_stat_usage(&blocks, &bytes);
  check(blocks == 0 && bytes == 0, "no stat memory outstanding");
  printf("tinyhost: %s\n", failures ? "checks failed" : "all checks passed");
  return failures ? 1 : 0;
}

/* A host program: starts the runtime in checked mode, loads tinyprims.dll
 * by name as the language's runtime does, calls its primitives and checks
 * the results; it also calls regexvm's primitives and one helper of
 * oslayer and of evtcursor through their import libraries.
 *
 * A primitive is called under vorn_protect(f, arg, &result): f receives
 * arg, a pointer to plain C data (numbers, C strings), builds the host
 * values from it inside f, where they are registered roots, and calls the
 * primitive with them.  A value made before the call would not be a root
 * while f allocates, and the collector moves unregistered blocks. */
#include <unixsupport.h>                 /* oslayer: before <windows.h> */
#include <runtime_events_consumer.h>     /* evtcursor */
#include <strstubs.h>                    /* regexvm */
#include <vorn.h>

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

typedef value (*prim2)(value, value);
static prim2 tiny_join, tiny_div;
static std::vector<std::string> failed;

static void check(bool ok, const std::string &what)
{
  printf("%s: %s\n", ok ? "ok" : "FAILED", what.c_str());
  if (!ok) failed.push_back(what);
}

static bool string_is(value v, const std::string &text)
{
  return vorn_is_block(v) && vorn_tag_val(v) == VORN_STRING_TAG &&
         std::string(vorn_string_val(v), vorn_string_length(v)) == text;
}

/* tiny_join over a list built from C strings. */
struct join_args {
  std::vector<const char *> words;
  const char *sep;
};

static value call_join(void *arg)
{
  const join_args *a = (const join_args *)arg;
  VORN_PARAM0();
  VORN_LOCAL3(list, cell, sep);
  list = VORN_EMPTY_LIST;
  for (size_t i = a->words.size(); i-- > 0;) {
    cell = vorn_alloc_small(2, 0);
    vorn_field(cell, 0) = VORN_UNIT;
    vorn_field(cell, 1) = list;
    list = cell;
    value s = vorn_copy_string(a->words[i]);
    vorn_modify(&vorn_field(list, 0), s);
  }
  sep = vorn_copy_string(a->sep);
  VORN_RETURN(tiny_join(list, sep));
}

/* tiny_div on two numbers: immediate integers need no roots. */
struct div_args {
  int a, b;
};

static value call_div(void *arg)
{
  const div_args *d = (const div_args *)arg;
  return tiny_div(vorn_val_int(d->a), vorn_val_int(d->b));
}

/* regexvm: search for \(b+\) in a subject, then expand a template with the
 * groups found.  The compiled value is built here by hand (the language's
 * library compiles pattern text into it). */
struct search_args {
  const char *subject;
  const char *templ;
};

static value call_search_and_replace(void *arg)
{
  const search_args *a = (const search_args *)arg;
  VORN_PARAM0();
  VORN_LOCAL5(re, prog, cpool, text, groups);
  VORN_LOCAL2(set, norm);
  /* BEGGROUP 1; SIMPLEPLUS [b]; ENDGROUP 1; ACCEPT */
  const intnat code[] = {(1 << 8) | 8, (0 << 8) | 14, (1 << 8) | 9, 11};
  prog = vorn_alloc(4, 0);
  for (int i = 0; i < 4; i++) vorn_field(prog, i) = vorn_val_int(code[i]);
  set = vorn_alloc_string(32);
  memset(vorn_bytes_val(set), 0, 32);
  vorn_bytes_val(set)['b' >> 3] |= 1 << ('b' & 7);
  cpool = vorn_alloc(1, 0);
  vorn_modify(&vorn_field(cpool, 0), set);
  norm = vorn_alloc_string(256);
  for (int c = 0; c < 256; c++) vorn_bytes_val(norm)[c] = (unsigned char)c;
  re = vorn_alloc(6, 0);
  vorn_modify(&vorn_field(re, 0), prog);
  vorn_modify(&vorn_field(re, 1), cpool);
  vorn_modify(&vorn_field(re, 2), norm);
  vorn_field(re, 3) = vorn_val_int(2);      /* groups 0 and 1 */
  vorn_field(re, 4) = vorn_val_int(0);      /* no progress registers */
  vorn_field(re, 5) = vorn_val_int(-1);     /* no start-character table */
  text = vorn_copy_string(a->subject);
  groups = re_search_forward(re, text, vorn_val_int(0));
  if (vorn_wosize_val(groups) != 4 || vorn_field(groups, 0) != vorn_val_int(2) ||
      vorn_field(groups, 1) != vorn_val_int(5))
    vorn_failwith("re_search_forward: not the groups expected");
  value templ = vorn_copy_string(a->templ);
  VORN_RETURN(re_replacement_text(templ, groups, text));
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
  join_args join = {{"a", "bc", "def"}, ", "};
  int raised = vorn_protect(call_join, &join, &res);
  check(!raised && string_is(res, "a, bc, def"), "tiny_join [a; bc; def] \", \" = \"a, bc, def\"");

  div_args d = {42, 5};
  raised = vorn_protect(call_div, &d, &res);
  check(!raised && res == vorn_val_int(8), "tiny_div 42 5 = 8");
  d.b = 0;
  raised = vorn_protect(call_div, &d, &res);
  char *text = raised ? vorn_format_exception(res) : NULL;
  check(text && strcmp(text, "Invalid_argument(\"tiny_div: division by zero\")") == 0,
        "tiny_div 42 0 raises Invalid_argument");
  if (text) {
    printf("   (%s)\n", text);
    vorn_stat_free(text);
  }

  search_args s = {"aabbbc", "<\\1>"};
  raised = vorn_protect(call_search_and_replace, &s, &res);
  text = raised ? vorn_format_exception(res) : NULL;
  std::string what = "regexvm: \\(b+\\) found in \"aabbbc\" at 2..5, \"<\\1>\" expands to \"<bbb>\"";
  if (text) {
    what += std::string(" (raised ") + text + ")";
    vorn_stat_free(text);
  }
  check(!raised && string_is(res, "<bbb>"), what);
  s.templ = "\\";
  raised = vorn_protect(call_search_and_replace, &s, &res);
  text = raised ? vorn_format_exception(res) : NULL;
  check(text && strcmp(text, "Failure(\"Str.replace: illegal backslash sequence\")") == 0,
        "regexvm: a template ending in a backslash raises Failure");
  if (text) vorn_stat_free(text);

  errno = 0;
  vorn_win32_maperr(ERROR_FILE_NOT_FOUND);
  check(errno == ENOENT, "oslayer: vorn_win32_maperr(ERROR_FILE_NOT_FOUND) sets ENOENT");
  vorn_runtime_events_cursor *cursor = NULL;
  check(vorn_runtime_events_create_cursor(NULL, -1, &cursor) == E_NO_CURRENT_RING && cursor == NULL,
        "evtcursor: no ring for this process without tracing");

  uintnat blocks = 1, bytes = 1;
  vorn_stat_usage(&blocks, &bytes);
  check(blocks == 0 && bytes == 0, "no stat memory outstanding");
  if (failed.empty()) {
    printf("tinyhost: all checks passed\n");
    return 0;
  }
  printf("tinyhost: %lu check(s) failed, the first: %s\n", (unsigned long)failed.size(),
         failed.front().c_str());
  return 1;
}

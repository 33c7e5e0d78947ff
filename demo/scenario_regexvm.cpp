/* regexvm at work: a small log filter.  Patterns are compiled by the
 * pattern compiler (through host functions found by name), lines are
 * searched forwards and backwards, and matches are rewritten with a
 * replacement template. */
#include <cstring>
#include <string>
#include <vector>

#include "demo.h"
#include "strcompiler.h"

namespace {

typedef value (*re_prim)(value, value, value);

const DemoHost *H;
re_prim P_search_forward, P_search_backward, P_string_match, P_partial_match, P_replacement;

/* One primitive call under a handler: the arguments are read from roots. */
struct Call {
  re_prim fn;
  // Pointers to the slots, not values: the trampoline reads them at the moment of the call, so an
  // allocation made after the Call was filled in does no harm. c may be null when pos is not
  // negative.
  value *a, *b, *c;
  long pos;          /* >= 0: the third argument is this integer */
};

value call_trampoline(void *arg) {
  Call *c = (Call *)arg;
  return c->fn(*c->a, *c->b, c->pos >= 0 ? vorn_val_int(c->pos) : *c->c);
}

struct Build {
  const strc_program *prog;
  const strc_host_fns *fns;
};

// Run through protect, because building allocates and may raise.
value build_trampoline(void *arg) {
  Build *b = (Build *)arg;
  return strc_build_value(*b->prog, b->fns);
}

value string_trampoline(void *arg) {
  const std::string *s = (const std::string *)arg;
  return H->alloc_initialized_string(s->size(), s->data());
}

std::string text_of(value s) { return std::string((const char *)s, H->string_length(s)); }

/* A rooted slot for the scenario's lifetime. */
struct Slot {
  value v = VORN_UNIT;
};

// Returns true on success, the reverse of H->protect, whose nonzero result means an exception. On
// an exception *out is left alone. Neither res nor the callers' v is a registered root, so a
// result that is needed later must be moved to a root before the next allocation.
bool protect(DemoContext &ctx, value (*fn)(void *), void *arg, value *out, const char *what) {
  value res = VORN_UNIT;
  if (H->protect(fn, arg, &res)) {
    ctx.say("%s raised %s", what, ctx.describe_exception(res).c_str());
    return false;
  }
  *out = res;
  return true;
}

bool regexvm_scenario(DemoContext &ctx) {
  H = &ctx.host;
  P_search_forward = ctx.fn<re_prim>("re_search_forward");
  P_search_backward = ctx.fn<re_prim>("re_search_backward");
  P_string_match = ctx.fn<re_prim>("re_string_match");
  P_partial_match = ctx.fn<re_prim>("re_partial_match");
  P_replacement = ctx.fn<re_prim>("re_replacement_text");
  strc_host_fns fns;
  fns.get_domain_state = DEMO_HOST_FN(ctx, vorn_get_domain_state);
  fns.alloc = H->alloc;
  fns.alloc_string = H->alloc_string;
  fns.modify = H->modify;
  fns.atom = DEMO_HOST_FN(ctx, vorn_atom);

  uintnat blocks0, bytes0, blocks1, bytes1;
  H->stat_usage(&blocks0, &bytes0);

  const std::vector<std::string> lines = {
    "09:14:02 INFO  service started on port 8080",
    "09:14:07 warn  slow response from db-2 (1840 ms)",
    "09:15:31 ERROR request id=4411 failed: Timeout talking to db-2",
    "09:15:32 INFO  retry id=4411 ok",
    "09:16:45 Error request id=4519 failed: disk quota",
    "09:17:00 INFO  shutting down",
  };
  /* Pattern, case-insensitive. */
  const char *level_pat = "^\\([0-9][0-9]:[0-9][0-9]:[0-9][0-9]\\) +\\(error\\|warn\\) +\\(.*\\)$";
  const char *id_pat = "id=\\([0-9]+\\)";
  const char *word_pat = "\\btimeout\\b";

  strc_program level, ids, word;
  std::string err;
  // Compiled before any root is registered, so the early return has nothing to undo. The || stops
  // at the first failure, and err is that pattern's message.
  if (!strc_compile(level_pat, true, &level, &err) || !strc_compile(id_pat, false, &ids, &err) ||
      !strc_compile(word_pat, true, &word, &err)) {
    ctx.say("pattern compiler: %s", err.c_str());
    return false;
  }

  Slot re_level, re_ids, re_word, line, groups, templ, out, whole;
  value *slots[] = {&re_level.v, &re_ids.v, &re_word.v, &line.v, &groups.v, &templ.v, &out.v, &whole.v};
  for (value *s : slots) H->register_root(s);
  bool ok = true;
  value v;
  Build b1{&level, &fns}, b2{&ids, &fns}, b3{&word, &fns};
  // The comma yields true after modify_root, so the chain depends on protect alone. v is moved to
  // its root at once, before the next build allocates.
  ok = protect(ctx, build_trampoline, &b1, &v, "building") && (H->modify_root(&re_level.v, v), true);
  ok = ok && protect(ctx, build_trampoline, &b2, &v, "building") && (H->modify_root(&re_ids.v, v), true);
  ok = ok && protect(ctx, build_trampoline, &b3, &v, "building") && (H->modify_root(&re_word.v, v), true);
  // Group 1 is the time, 2 the level and 3 the rest: the second line becomes "[warn] 09:14:07 slow
  // response from db-2 (1840 ms)".
  std::string tmpl_text = "[\\2] \\1 \\3";
  ok = ok && protect(ctx, string_trampoline, &tmpl_text, &v, "template") && (H->modify_root(&templ.v, v), true);
  ctx.say("compiled 3 patterns (%d, %d, %d instructions)", (int)level.prog.size(), (int)ids.prog.size(),
          (int)word.prog.size());

  /* Forward: keep the error and warning lines, rewritten. */
  int kept = 0;
  std::string all;
  for (size_t k = 0; ok && k < lines.size(); k++) {
    // The log is joined on the way for the backward search below; it is complete only if the loop
    // runs to its end.
    all += lines[k] + "\n";
    ok = protect(ctx, string_trampoline, (void *)&lines[k], &v, "line") && (H->modify_root(&line.v, v), true);
    Call c{P_search_forward, &re_level.v, &line.v, nullptr, 0};
    ok = ok && protect(ctx, call_trampoline, &c, &v, "re_search_forward");
    if (!ok) break;
    H->modify_root(&groups.v, v);
    // A block of size 0 means no match, as for the INFO lines.
    if (vorn_wosize_val(groups.v) == 0) continue;
    // pos -1 makes the third argument the line. groups describes a match in that same line, so the
    // two must stay together.
    Call r{P_replacement, &templ.v, &groups.v, &line.v, -1};
    ok = protect(ctx, call_trampoline, &r, &v, "re_replacement_text");
    if (!ok) break;
    H->modify_root(&out.v, v);
    ctx.say("kept: %s", text_of(out.v).c_str());
    kept++;
  }
  // The three are warn, ERROR and Error, as the pattern ignores case.
  ok = ok && kept == 3;

  /* Backward: the last request id in the whole log, then the one before. */
  ok = ok && protect(ctx, string_trampoline, &all, &v, "log") && (H->modify_root(&whole.v, v), true);
  long from = (long)all.size();
  std::vector<std::string> found;
  for (int k = 0; ok && k < 2; k++) {
    Call c{P_search_backward, &re_ids.v, &whole.v, nullptr, from};
    ok = protect(ctx, call_trampoline, &c, &v, "re_search_backward");
    if (!ok || vorn_wosize_val(v) == 0) break;
    // Offsets come in start and end pairs: field 0 starts the whole match, 2 and 3 bound group 1,
    // the digits. They can index all directly, since whole is a byte copy of it.
    long s = vorn_int_val(vorn_field(v, 2)), e = vorn_int_val(vorn_field(v, 3));
    long start = vorn_int_val(vorn_field(v, 0));
    found.push_back(all.substr(s, e - s));
    ctx.say("searching backwards from %ld: id %s at offset %ld", from, found.back().c_str(), start);
    // Steps in front of this match, or the same one would be found again. The first search finds
    // id=4519 at 211; the second starts from 210 and finds id=4411 at 177, in the retry line and
    // not the ERROR line.
    from = start - 1;
  }
  ok = ok && found.size() == 2 && found[0] == "4519" && found[1] == "4411";

  /* Anchored and partial matches of a word. */
  if (ok) {
    Call c{P_search_forward, &re_word.v, &whole.v, nullptr, 0};
    ok = protect(ctx, call_trampoline, &c, &v, "re_search_forward");
    // -1 stands for no match; in this log Timeout is at 132.
    long at = ok && vorn_wosize_val(v) ? vorn_int_val(vorn_field(v, 0)) : -1;
    ctx.say("first 'timeout' (any case) at offset %ld", at);
    ok = ok && at > 0 && all.compare(at, 7, "Timeout") == 0;
    std::string cut = "request Time";
    ok = ok && protect(ctx, string_trampoline, &cut, &v, "line") && (H->modify_root(&line.v, v), true);
    // Offset 8 is the T of "Time". The text ends after 4 of the 7 letters, so a match has begun
    // but is not complete: the partial match succeeds and the full one does not.
    Call pm{P_partial_match, &re_word.v, &line.v, nullptr, 8};
    Call fm{P_string_match, &re_word.v, &line.v, nullptr, 8};
    value pv = VORN_UNIT, fv = VORN_UNIT;
    ok = ok && protect(ctx, call_trampoline, &pm, &pv, "re_partial_match");
    bool partial = ok && vorn_wosize_val(pv) > 0;
    ok = ok && protect(ctx, call_trampoline, &fm, &fv, "re_string_match");
    bool full = ok && vorn_wosize_val(fv) > 0;
    ctx.say("'%s' at 8: partial match %s, full match %s", cut.c_str(), partial ? "yes" : "no", full ? "yes" : "no");
    ok = ok && partial && !full;
  }
  /* A bad position is refused. */
  if (ok) {
    Call c{P_search_forward, &re_word.v, &line.v, nullptr, 1000};
    value res = VORN_UNIT;
    // H->protect is called directly, because here the exception is the wanted outcome and the
    // helper would report it as a failure. 1000 lies far beyond the 12 characters of line.
    bool raised = H->protect(call_trampoline, &c, &res) != 0;
    std::string text = raised ? ctx.describe_exception(res) : "nothing";
    ctx.say("position 1000: %s", text.c_str());
    ok = raised && text.find("Str.search_forward") != std::string::npos;
  }

  // The slots are locals, so they are unregistered before the return. The collection can then free
  // the built patterns and strings, and the block count has to equal the one taken at the start.
  for (value *s : slots) H->remove_root(s);
  H->full_major();
  H->stat_usage(&blocks1, &bytes1);
  ok = ok && blocks1 == blocks0;
  return ok;
}

}  // namespace

DEMO_SCENARIO(regexvm, "log filter: compile, search forwards and backwards, rewrite", regexvm_scenario);

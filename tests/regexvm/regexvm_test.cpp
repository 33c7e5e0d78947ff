/*
 * Turns a pattern or a hand-written program into a runtime value, calls one of the four primitives
 * on it, and reads the answer back as an Outcome that tests can compare and print. Calls go
 * through vt::call, so an exception from building or matching becomes a raised Outcome. The name,
 * message and function tables are indexed by prim and must keep its order.
 */
#include "regexvm_test.h"

#include <cstring>

namespace rt {

const char *const prim_name[4] = {"re_string_match", "re_partial_match", "re_search_forward",
                                  "re_search_backward"};
const char *const prim_message[4] = {"Str.string_match", "Str.string_partial_match", "Str.search_forward",
                                     "Str.search_backward"};
const prim_fn prim_fns[4] = {re_string_match, re_partial_match, re_search_forward, re_search_backward};

const strc_host_fns *host_fns() {
  static const strc_host_fns fns = {vorn_get_domain_state, vorn_alloc, vorn_alloc_string, vorn_modify, vorn_atom};
  return &fns;
}

strc_program compile(const std::string &pattern, bool icase) {
  strc_program p;
  std::string err;
  bool ok = strc_compile(pattern, icase, &p, &err);
  EXPECT_TRUE(ok) << "pattern '" << pattern << "' does not compile: " << err;
  // The expectation above does not stop the test, so the caller still gets a well-formed program
  // that accepts at once.
  if (!ok) p = program({strc_instr(STRC_ACCEPT, 0)});
  return p;
}

strc_program program(std::vector<long> prog, std::vector<std::string> pool, long groups, long registers,
                     long startchars) {
  strc_program p;
  p.prog = std::move(prog);
  p.cpool = std::move(pool);
  p.normtable = strc_fold_table();
  p.numgroups = groups;
  p.numregisters = registers;
  p.startchars = startchars;
  return p;
}

std::string set_of(const std::string &bytes) {
  std::string s(32, '\0');
  // Bit c & 7 of byte c >> 3 stands for c: 'a' is 97, so byte 12, bit 1.
  for (unsigned char c : bytes) s[c >> 3] = (char)(s[c >> 3] | (1 << (c & 7)));
  return s;
}

std::string set_range(int lo, int hi) {
  std::string s(32, '\0');
  for (int c = lo; c <= hi; c++) s[c >> 3] = (char)(s[c >> 3] | (1 << (c & 7)));
  return s;
}

std::string describe(const Outcome &o) {
  if (o.raised) return "raised " + o.exn;
  if (!o.matched) return "no match";
  std::string s = "[";
  for (size_t i = 0; i < o.groups.size(); i++) {
    if (i) s += i % 2 ? "," : " ";
    s += std::to_string(o.groups[i]);
  }
  return s + "]";
}

bool same(const Outcome &a, const Outcome &b) {
  return a.raised == b.raised && a.exn == b.exn && a.matched == b.matched && a.groups == b.groups;
}

static Outcome read_result(const vt::VornResult &r) {
  Outcome o;
  if (r.raised()) {
    o.raised = true;
    o.exn = r.describe();
    return o;
  }
  value v = r.result();
  // A result of the wrong shape is reported as raised, so it cannot pass for a plain mismatch.
  if (!vorn_is_block(v) || vorn_tag_val(v) != 0) {
    o.raised = true;
    o.exn = "result is not an array";
    return o;
  }
  mlsize_t n = vorn_wosize_val(v);
  // An empty array means no match; a match has at least the two offsets of group 0.
  o.matched = n > 0;
  for (mlsize_t i = 0; i < n; i++) o.groups.push_back((long)vorn_int_val(vorn_field(v, i)));
  return o;
}

Outcome run(prim p, value re, const std::string &subject, long pos) {
  // Rooted because the subject string is allocated before re is used; rre.get() fetches the value
  // after that allocation.
  vt::Root rre(re);
  prim_fn fn = prim_fns[p];
  vt::VornResult r = vt::call([&]() -> value {
    value str = vorn_alloc_initialized_string(subject.size(), subject.data());
    return fn(rre.get(), str, vorn_val_int(pos));
  });
  return read_result(r);
}

Outcome run(prim p, const strc_program &prog, const std::string &subject, long pos) {
  vt::VornResult re = vt::call([&]() -> value { return strc_build_value(prog, host_fns()); });
  if (re.raised()) {
    Outcome o;
    o.raised = true;
    o.exn = "building the value: " + re.describe();
    return o;
  }
  return run(p, re.result(), subject, pos);
}

uintnat stat_blocks() {
  uintnat blocks = 0, bytes = 0;
  vorn_stat_usage(&blocks, &bytes);
  return blocks;
}

}  // namespace rt

/* The four matching primitives: positions, searches, start-character
 * tables, and the refusal of malformed compiled values. */
#include "regexvm_test.h"

using namespace rt;
using vt::V;

namespace {

// Low eight bits for the opcode, the argument above them. Jumps are relative to the following
// instruction, so GOTO -2 at index 2 continues at index 1.
long I(int op, long arg = 0) { return strc_instr(op, arg); }

class Primitives : public VornTest {};

// Unlike hand-written programs, these rows start from pattern source and go through compile(), so
// they depend on the compiler's output as well as on the matcher.
struct PrimCase {
  // In this syntax a group is written with escaped parentheses, so "\\(a\\)b" adds one group and
  // two more offsets to the expected list.
  const char *pattern;
  bool icase;
  std::string subject;
  // For a forward search this is the first offset tried, for a backward search the last one in the
  // text, and for the two matching primitives the only one.
  long pos;
  prim p;
  std::vector<long> want;   /* empty: no match */
};

TEST_F(Primitives, PositionsAndSearches) {
  // A backward search limits where a match starts, not where it ends: "ab" from offset 7 of "ab ab
  // ab" tries 7, then 6, and finds {6, 8}. It also stops at the first start that works, so "a+"
  // from offset 2 of "aaa" gives {2, 3} and not the whole run. An offset equal to the length is
  // valid, which is why "b*" matches empty at 3 in "aaa".
  const std::vector<PrimCase> cases = {
    {"b*", false, "aaa", 3, STRING_MATCH, {3, 3}},
    {"b*", false, "aaa", 3, PARTIAL_MATCH, {3, 3}},
    {"b*", false, "aaa", 3, SEARCH_FORWARD, {3, 3}},
    {"b*", false, "aaa", 3, SEARCH_BACKWARD, {3, 3}},
    {"b*", false, "aaa", 1, SEARCH_FORWARD, {1, 1}},
    {"ab", false, "xxab", 0, SEARCH_FORWARD, {2, 4}},
    {"ab", false, "xxab", 3, SEARCH_FORWARD, {}},
    {"\\(a\\)b", false, "xxab", 1, SEARCH_FORWARD, {2, 4, 2, 3}},
    {"ab", false, "ab ab ab", 7, SEARCH_BACKWARD, {6, 8}},
    {"ab", false, "ab ab ab", 5, SEARCH_BACKWARD, {3, 5}},
    {"ab", false, "ab ab ab", 2, SEARCH_BACKWARD, {0, 2}},
    {"ab", false, "xab", 0, SEARCH_BACKWARD, {}},
    {"a+", false, "aaa", 2, SEARCH_BACKWARD, {2, 3}},
    {"a+", false, "baaa", 0, SEARCH_BACKWARD, {}},
    {"$", false, "ab\ncd", 0, SEARCH_FORWARD, {2, 2}},
    {"^c", false, "ab\ncd", 4, SEARCH_BACKWARD, {3, 4}},
    {"ERROR", true, "an error here", 0, SEARCH_FORWARD, {3, 8}},
    {"ab", false, "xxa", 0, PARTIAL_MATCH, {}},
    {"ab", false, "xxa", 2, PARTIAL_MATCH, {2, 3}},
    {"[0-9]+", false, "id=42;", 0, SEARCH_FORWARD, {3, 5}},
  };
  for (const PrimCase &c : cases) {
    Outcome o = run(c.p, compile(c.pattern, c.icase), c.subject, c.pos);
    Outcome want;
    want.matched = !c.want.empty();
    want.groups = c.want;
    EXPECT_TRUE(same(o, want)) << prim_name[c.p] << " '" << c.pattern << "' on '" << c.subject << "' at " << c.pos
                               << ": got " << describe(o) << ", want " << describe(want);
  }
}

// The valid offsets for "abc" are 0 to 3 inclusive. The test tries one below, one just above and
// one far above, and expects an exception that carries the message of the primitive that was
// called. The loop relies on prim, prim_name and prim_message sharing one order.
TEST_F(Primitives, PositionOutsideTheString) {
  strc_program p = compile("a*");
  for (int k = 0; k < 4; k++) {
    for (long pos : {-1L, 4L, 1000L}) {
      Outcome o = run((prim)k, p, "abc", pos);
      EXPECT_TRUE(o.raised && o.exn.find("Invalid_argument") != std::string::npos &&
                  o.exn.find(prim_message[k]) != std::string::npos)
          << prim_name[k] << " at " << pos << ": " << describe(o);
    }
    // The boundary itself must be accepted. Since "a*" can match nothing, all four primitives give
    // the empty match {3, 3} there.
    Outcome o = run((prim)k, p, "abc", 3);
    EXPECT_TRUE(o.matched && o.groups == std::vector<long>({3, 3})) << prim_name[k] << ": " << describe(o);
  }
}

/* A start-character table is only a filter: the last candidate of each
 * direction is always tried, and going backwards from the length the byte
 * examined is the terminating zero byte. */
TEST_F(Primitives, StartTableNeverSkipsTheLastCandidate) {
  // A start-character table has one byte per character code, and a nonzero entry admits that
  // character as the first of a match.
  std::string only_z(256, '\0');
  only_z['z'] = 1;
  std::string z_and_nul = only_z;
  z_and_nul[0] = 1;
  // The program is a lone ACCEPT, so it succeeds wherever it is tried and the reported offset
  // reveals which candidate the search chose. The last argument, 0, names pool entry 0 as the
  // table.
  strc_program accept_z = program({I(STRC_ACCEPT)}, {only_z}, 1, 0, 0);
  strc_program accept_z0 = program({I(STRC_ACCEPT)}, {z_and_nul}, 1, 0, 0);

  // None of 'a', 'b' and 'c' is admitted, so the search moves on to offset 3, the end of the text,
  // and tries that without asking the table.
  Outcome o = run(SEARCH_FORWARD, accept_z, "abc", 0);
  EXPECT_TRUE(o.matched && o.groups == std::vector<long>({3, 3})) << describe(o);
  o = run(SEARCH_FORWARD, accept_z, "abzc", 0);
  EXPECT_TRUE(o.matched && o.groups == std::vector<long>({2, 2})) << describe(o);
  // Going down from 3, the zero byte, 'c' and 'b' are all rejected. Offset 0 is the last candidate
  // and is tried although 'a' is not admitted either.
  o = run(SEARCH_BACKWARD, accept_z, "abc", 3);
  EXPECT_TRUE(o.matched && o.groups == std::vector<long>({0, 0})) << describe(o);
  // With byte 0 admitted, the first candidate at the length passes the table, so the result is {3,
  // 3} instead of {0, 0}.
  o = run(SEARCH_BACKWARD, accept_z0, "abc", 3);
  EXPECT_TRUE(o.matched && o.groups == std::vector<long>({3, 3})) << describe(o);
  o = run(SEARCH_BACKWARD, accept_z, "azbc", 3);
  EXPECT_TRUE(o.matched && o.groups == std::vector<long>({1, 1})) << describe(o);

  /* Two admitted bytes (the general table loop) and one (the byte search)
   * give the same answers. */
  std::string ab(256, '\0');
  ab['a'] = ab['b'] = 1;
  // The pool holds two different formats: entry 0 is the 256-byte start table and entry 1 the
  // 32-byte set read by CHARCLASS. Swapping them would make both lengths wrong.
  strc_program prog_ab = program({I(STRC_CHARCLASS, 1), I(STRC_ACCEPT)}, {ab, set_of("ab")}, 1, 0, 0);
  o = run(SEARCH_FORWARD, prog_ab, "xxxbxa", 0);
  EXPECT_TRUE(o.matched && o.groups == std::vector<long>({3, 4})) << describe(o);
  o = run(SEARCH_BACKWARD, prog_ab, "xxxbxax", 6);
  EXPECT_TRUE(o.matched && o.groups == std::vector<long>({5, 6})) << describe(o);
  // The end of the text is still tried, but CHARCLASS needs a byte there, so the search fails.
  o = run(SEARCH_FORWARD, prog_ab, "xxxx", 0);
  EXPECT_FALSE(o.matched || o.raised) << describe(o);
}

/* The compiled value as a description, so that single fields can be made
 * malformed. */
struct Parts {
  // The instructions and pool entries are kept as separate values, so that an edit can replace one
  // element with a value of the wrong type.
  std::vector<V> prog;
  std::vector<V> pool;
  V norm;
  V groups, registers, startchars;
  // When set, these take the place of the whole array, which lets a case supply something that is
  // not an array at all.
  std::optional<V> prog_value, pool_value;
  // The order of the six fields is the layout the primitives read, so it has to stay in step with
  // that layout.
  V whole() const {
    return vt::tuple({prog_value ? *prog_value : vt::array(prog), pool_value ? *pool_value : vt::array(pool), norm,
                      groups, registers, startchars});
  }
};

// Starts from a well-formed program, so that a case changes one thing and the refusal can be put
// down to that change.
Parts parts_of(const strc_program &p) {
  Parts r;
  for (long w : p.prog) r.prog.push_back(vt::i(w));
  for (const std::string &s : p.cpool) r.pool.push_back(vt::s(s));
  r.norm = vt::s(p.normtable);
  r.groups = vt::i(p.numgroups);
  r.registers = vt::i(p.numregisters);
  r.startchars = vt::i(p.startchars);
  return r;
}

struct Malformed {
  const char *what;
  V value;
};

// Each case is a program that would be accepted but for one edit. The base programs are small, so
// their limits are easy to see: one pool entry, two groups or four registers.
std::vector<Malformed> malformed_values() {
  std::vector<Malformed> t;
  // The edits are plain function pointers, so the lambdas passed here cannot capture anything.
  // Each call works on its own copy, which leaves the base programs intact for later cases.
  auto with = [&](const char *what, const strc_program &p, void (*edit)(Parts &)) {
    Parts parts = parts_of(p);
    if (edit) edit(parts);
    t.push_back({what, parts.whole()});
  };
  strc_program plain = program({I(STRC_CHAR, 'a'), I(STRC_ACCEPT)});
  strc_program str = program({I(STRC_STRING, 0), I(STRC_ACCEPT)}, {"ab"});
  strc_program cls = program({I(STRC_CHARCLASS, 0), I(STRC_ACCEPT)}, {set_of("a")});
  strc_program grp = program({I(STRC_BEGGROUP, 1), I(STRC_ENDGROUP, 1), I(STRC_REFGROUP, 1), I(STRC_ACCEPT)}, {}, 2);
  // Uses register 3 out of 4, the highest valid one, so lowering the count to 3 is enough to put
  // it out of range.
  strc_program reg = program({I(STRC_SETMARK, 3), I(STRC_CHECKPROGRESS, 3), I(STRC_ACCEPT)}, {}, 1, 4);
  strc_program norm = program({I(STRC_CHARNORM, 'a'), I(STRC_ACCEPT)});
  strc_program normstr = program({I(STRC_STRINGNORM, 0), I(STRC_ACCEPT)}, {"ab"});
  // Compiled from a pattern because the start table cases need a real table; they also assume that
  // it is the last entry of the pool.
  strc_program table = compile("ab");

  t.push_back({"not a block", vt::i(3)});
  t.push_back({"a string", vt::s("abcdef")});
  // The start-character field is left out; the other five are well formed.
  t.push_back({"five fields", vt::tuple({vt::array({vt::i(I(STRC_ACCEPT))}), vt::array({}), vt::s(std::string(256, 'x')), vt::i(1), vt::i(0)})});
  with("empty program", plain, [](Parts &p) { p.prog.clear(); });
  with("program not an array", plain, [](Parts &p) { p.prog_value = vt::s("x"); });
  with("instruction not an integer", plain, [](Parts &p) { p.prog[0] = vt::s("x"); });
  with("pool not an array", plain, [](Parts &p) { p.pool_value = vt::i(0); });
  with("literal index past the pool", str, [](Parts &p) { p.prog[0] = vt::i(I(STRC_STRING, 1)); });
  with("negative literal index", str, [](Parts &p) { p.prog[0] = vt::i(I(STRC_STRING, -1)); });
  with("literal entry not a string", str, [](Parts &p) { p.pool[0] = vt::i(5); });
  with("normalised literal index past the pool", normstr, [](Parts &p) { p.prog[0] = vt::i(I(STRC_STRINGNORM, 9)); });
  // A set is exactly 32 bytes, since 256 character codes take 256 bits. The cases on either side
  // show that a longer one is refused as well.
  with("set of 31 bytes", cls, [](Parts &p) { p.pool[0] = vt::s(std::string(31, '\xFF')); });
  with("set of 33 bytes", cls, [](Parts &p) { p.pool[0] = vt::s(std::string(33, '\xFF')); });
  with("SIMPLESTAR set index past the pool", cls, [](Parts &p) { p.prog[0] = vt::i(I(STRC_SIMPLESTAR, 1)); });
  with("SIMPLEOPT on a literal of the wrong length", str, [](Parts &p) { p.prog[0] = vt::i(I(STRC_SIMPLEOPT, 0)); });
  with("SIMPLEPLUS negative index", cls, [](Parts &p) { p.prog[0] = vt::i(I(STRC_SIMPLEPLUS, -2)); });
  with("group number equal to numgroups", grp, [](Parts &p) { p.prog[0] = vt::i(I(STRC_BEGGROUP, 2)); });
  with("end group out of range", grp, [](Parts &p) { p.prog[1] = vt::i(I(STRC_ENDGROUP, 1000)); });
  with("reference out of range", grp, [](Parts &p) { p.prog[2] = vt::i(I(STRC_REFGROUP, 2)); });
  with("negative group", grp, [](Parts &p) { p.prog[0] = vt::i(I(STRC_BEGGROUP, -1)); });
  with("numgroups 0", plain, [](Parts &p) { p.groups = vt::i(0); });
  with("numgroups not an integer", plain, [](Parts &p) { p.groups = vt::s("1"); });
  // Each group needs two offsets in the result, so this count would exceed the largest block the
  // host can allocate.
  with("numgroups too large for a result", plain, [](Parts &p) { p.groups = vt::i(VORN_MAX_WOSIZE); });
  with("register equal to numregisters", reg, [](Parts &p) { p.registers = vt::i(3); });
  with("CHECKPROGRESS register out of range", reg, [](Parts &p) { p.prog[1] = vt::i(I(STRC_CHECKPROGRESS, 64)); });
  // The limit is 64 registers, numbered 0 to 63, even when the program uses only a few of them.
  with("65 registers", reg, [](Parts &p) { p.registers = vt::i(65); });
  with("negative numregisters", reg, [](Parts &p) { p.registers = vt::i(-1); });
  // The edit makes a program of three instructions, and GOTO 2 at index 0 aims at 0 + 1 + 2 = 3,
  // one past the last.
  with("jump past the end", plain, [](Parts &p) { p.prog.insert(p.prog.begin(), vt::i(I(STRC_GOTO, 2))); });
  // The target is 0 + 1 - 2 = -1, one before the first instruction.
  with("jump before the start", plain, [](Parts &p) { p.prog.insert(p.prog.begin(), vt::i(I(STRC_PUSHBACK, -2))); });
  with("far jump", plain, [](Parts &p) { p.prog.insert(p.prog.begin(), vt::i(I(STRC_PUSHBACK, 4000000))); });
  // Only CHAR is left, and after it matches there would be no next instruction to fetch.
  with("last instruction falls through", plain, [](Parts &p) { p.prog.pop_back(); });
  with("jump to a last instruction that falls through", plain, [](Parts &p) {
    p.prog = {vt::i(I(STRC_PUSHBACK, 1)), vt::i(I(STRC_ACCEPT)), vt::i(I(STRC_CHAR, 'a'))};
  });
  with("loop reaching a last instruction that falls through", plain, [](Parts &p) {
    // Index 0 jumps to 3, which pushes index 1. From there CHAR goes on to the GOTO at 2, which
    // jumps to 5, the last CHAR. That end is reachable only through a backward jump, so a single
    // pass from front to back would not discover it.
    p.prog = {vt::i(I(STRC_GOTO, 2)), vt::i(I(STRC_CHAR, 'a')), vt::i(I(STRC_GOTO, 2)), vt::i(I(STRC_PUSHBACK, -3)),
              vt::i(I(STRC_ACCEPT)), vt::i(I(STRC_CHAR, 'b'))};
  });
  // The table must have 256 bytes when an instruction reads it, as CHARNORM does here.
  with("normalisation table of 255 bytes", norm, [](Parts &p) { p.norm = vt::s(std::string(255, 'a')); });
  with("normalisation table not a string", normstr, [](Parts &p) { p.norm = vt::i(0); });
  with("start table index past the pool", table, [](Parts &p) { p.startchars = vt::i(99); });
  with("start table of 255 bytes", table, [](Parts &p) { p.pool[p.pool.size() - 1] = vt::s(std::string(255, '\1')); });
  with("start table index -2", table, [](Parts &p) { p.startchars = vt::i(-2); });
  with("start table not an integer", table, [](Parts &p) { p.startchars = vt::s("0"); });
  return t;
}

TEST_F(Primitives, MalformedCompiledValuesAreRefused) {
  for (const Malformed &m : malformed_values()) {
    for (int k = 0; k < 4; k++) {
      // The value is built again for each primitive and held in a root, since the call may
      // allocate while raising.
      vt::Root re(vt::build(m.value));
      Outcome o = run((prim)k, re.get(), "aab", 0);
      EXPECT_TRUE(o.raised && o.exn.find("Invalid_argument") != std::string::npos &&
                  o.exn.find(prim_message[k]) != std::string::npos)
          << m.what << ", " << prim_name[k] << ": " << describe(o);
    }
  }
}

/* A failed attempt allocates nothing on the host heap; a match allocates
 * once (the result).  In checked mode every allocation collects, so the
 * collection count tells. */
TEST_F(Primitives, OnlyTheResultIsAllocated) {
  // Without checked mode an allocation need not trigger a collection, and the counts below would
  // mean nothing.
  ASSERT_TRUE(vorn_host_checked());
  vt::VornResult built = vt::call([&]() -> value { return strc_build_value(compile("\\(a\\|b\\)*c\\1"), host_fns()); });
  ASSERT_OK(built);
  // Collections are certain to happen from here on, so the compiled value is rooted and read
  // through the root at each use.
  vt::Root re(built.result());
  // 1502 bytes keep far more than 200 alternatives pending, so the matcher has to use stat memory.
  // The test shows that this does not count as host allocation.
  const std::string text = std::string(1500, 'a') + "ab";
  for (int k = 0; k < 4; k++) {
    for (bool hit : {false, true}) {
      uintnat collections = 0;
      vt::VornResult r = vt::call([&]() -> value {
        std::string subject = hit ? text + "cb" : text;
        value str = vorn_alloc_initialized_string(subject.size(), subject.data());
        // Taken after the subject string has been allocated, so that only what the primitive
        // itself does is counted.
        uintnat before = vorn_gc_count();
        // A backward search starts from the end and the others from 0. With "cb" appended, it
        // succeeds at offset 1501, where 'b' is the group, 'c' follows and the reference repeats
        // the 'b'.
        value res = prim_fns[k](re.get(), str, vorn_val_int(k == SEARCH_BACKWARD ? (long)subject.size() : 0));
        collections = vorn_gc_count() - before;
        return res;
      });
      ASSERT_OK(r);
      // A failed match is returned as a block with no fields, which needs no allocation.
      bool matched = vorn_wosize_val(r.result()) > 0;
      // A partial match succeeds on both texts: without a 'c', the loop over 'a' and 'b' simply
      // runs into the end of the text.
      bool expect_match = hit || k == PARTIAL_MATCH;
      EXPECT_EQ(matched, expect_match) << prim_name[k];
      EXPECT_EQ(collections, expect_match ? 1u : 0u) << prim_name[k] << (hit ? " (match)" : " (no match)");
    }
  }
}

TEST_F(Primitives, WellFormedEdgesAreAccepted) {
  /* A short normalisation table is fine when nothing reads it; a program
   * may end in GOTO or in an invalid opcode (a fatal stop if reached). */
  Parts p = parts_of(program({I(STRC_CHAR, 'a'), I(STRC_ACCEPT)}));
  p.norm = vt::s("");
  vt::Root re(vt::build(p.whole()));
  Outcome o = run(SEARCH_FORWARD, re.get(), "xa", 0);
  EXPECT_TRUE(o.matched && o.groups == std::vector<long>({1, 2})) << describe(o);

  // GOTO 1 at index 0 goes to index 2, and GOTO -2 there goes back to ACCEPT at index 1. A final
  // GOTO is acceptable because control never passes beyond it.
  strc_program ends_in_goto = program({I(STRC_GOTO, 1), I(STRC_ACCEPT), I(STRC_GOTO, -2)});
  o = run(STRING_MATCH, ends_in_goto, "", 0);
  EXPECT_TRUE(o.matched) << describe(o);
  /* Unreachable instructions after the last ACCEPT may fall through. */
  strc_program dead_tail = program({I(STRC_PUSHBACK, 1), I(STRC_ACCEPT), I(STRC_CHAR, 'x'), I(STRC_ACCEPT),
                                    I(STRC_CHAR, 'y'), I(STRC_GOTO, -2), I(STRC_CHAR, 'z')});
  // PUSHBACK at index 0 reaches 1 and 2, and CHAR at 2 leads to ACCEPT at 3, so indexes 4 to 6 are
  // dead. The first path accepts at once, hence {0, 0} from each primitive.
  for (int k = 0; k < 4; k++) {
    o = run((prim)k, dead_tail, "ax", 0);
    EXPECT_TRUE(o.matched && o.groups == std::vector<long>({0, 0})) << prim_name[k] << ": " << describe(o);
  }
  /* The walk that tells dead code takes stat memory: its failure raises
   * and leaks nothing. */
  vt::VornResult dead = vt::call([&]() -> value { return strc_build_value(dead_tail, host_fns()); });
  ASSERT_OK(dead);
  vt::Root dead_re(dead.result());
  // The walk makes at least two requests, and each is made to fail in turn, so the second round
  // fails with the first block already held.
  for (uintnat nth : {1u, 2u}) {
    vorn_stat_fail_nth(nth);
    o = run(STRING_MATCH, dead_re.get(), "ax", 0);
    vorn_stat_fail_nth(0);
    EXPECT_TRUE(o.raised && o.exn.find("Out_of_memory") != std::string::npos) << nth << ": " << describe(o);
  }
  // An invalid opcode in last place does not count as falling through, and ACCEPT ends the run
  // before it is reached.
  strc_program ends_in_bad_op = program({I(STRC_ACCEPT), I(77)});
  o = run(STRING_MATCH, ends_in_bad_op, "", 0);
  EXPECT_TRUE(o.matched) << describe(o);
  /* Character codes above 255 never match but are not malformed. */
  strc_program big_char = program({I(STRC_PUSHBACK, 1), I(STRC_CHAR, 256 + 'a'), I(STRC_ACCEPT)});
  // The code is 256 + 97 = 353, whose low eight bits are 'a'. Comparing only those bits would
  // match and give {0, 1}; the expected {0, 0} shows that CHAR failed and the pushed ACCEPT was
  // resumed.
  o = run(STRING_MATCH, big_char, "a", 0);
  EXPECT_TRUE(o.matched && o.groups == std::vector<long>({0, 0})) << describe(o);
}

}  // namespace

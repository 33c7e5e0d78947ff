/* The pattern compiler: what it emits, the start-character table, syntax
 * errors, and the meaning of patterns through the matcher. */
#include "regexvm_test.h"

#include <algorithm>

using namespace rt;

namespace {

class Compiler : public VornTest {};

// Compares the low byte of each program word, where the opcode sits, and ignores the rest of the
// word.
bool has_op(const strc_program &p, int op) {
  return std::any_of(p.prog.begin(), p.prog.end(), [&](long w) { return (w & 0xFF) == op; });
}

// A one-character loop may run without saving backtrack points only if what follows cannot start
// with a character the loop accepts. In a*b the loop never needs to return an 'a', but in a*a it
// must give up the last one.
TEST_F(Compiler, ChoosesSimpleRepetitionOnlyWhenNothingCanBeGivenBack) {
  struct Shape {
    const char *pattern;
    int op;
    bool present;
  };
  // The pairs differ in one detail. [a-z]+[0-9] is simple, while adding 'a' to the second set
  // makes the sets overlap. The mark and progress instructions are expected where the body can be
  // empty, as in \(a*\)*, and no mark for \(ab\)*, which consumes two characters each time round.
  const Shape shapes[] = {
    {"[a-z]+", STRC_SIMPLEPLUS, true},
    {"a*b", STRC_SIMPLESTAR, true},
    {"a?b", STRC_SIMPLEOPT, true},
    {"x[0-9]*", STRC_SIMPLESTAR, true},
    {"a*a", STRC_SIMPLESTAR, false},
    {".*b", STRC_SIMPLESTAR, false},
    {"a*\\(b\\)", STRC_SIMPLESTAR, false},
    {"\\(a*\\)", STRC_SIMPLESTAR, false},
    {"a*$", STRC_SIMPLESTAR, false},
    {"a*\\|b", STRC_SIMPLESTAR, true},
    {"[a-z]+[0-9]", STRC_SIMPLEPLUS, true},
    {"[a-z]+[0-9a]", STRC_SIMPLEPLUS, false},
    {"\\(a*\\)*", STRC_SETMARK, true},
    {"\\(a*\\)*", STRC_CHECKPROGRESS, true},
    {"\\(ab\\)*", STRC_SETMARK, false},
    {"\\b*", STRC_CHECKPROGRESS, true},
    {"abc", STRC_STRING, true},
    {"abc", STRC_CHAR, false},
  };
  for (const Shape &s : shapes) {
    strc_program p = compile(s.pattern);
    EXPECT_EQ(has_op(p, s.op), s.present) << s.pattern << "\n" << strc_disassemble(p);
  }
  strc_program p = compile("AbC", true);
  EXPECT_TRUE(has_op(p, STRC_STRINGNORM)) << strc_disassemble(p);
  // Case folding happens at compile time: the pool stores the literal in lower case, next to one
  // further entry.
  ASSERT_EQ(p.cpool.size(), 2u);
  EXPECT_EQ(p.cpool[0], "abc");
  EXPECT_EQ(p.normtable, strc_fold_table());
}

TEST_F(Compiler, StartCharacterTable) {
  struct Start {
    const char *pattern;
    bool icase;
    const char *bytes;   /* nullptr: no table */
  };
  // A table is expected where a match must begin by consuming a known character; an anchor such as
  // ^ does not prevent it, and a case-insensitive k lists both cases. Patterns that can match the
  // empty string, such as a* and \b, have none, as a match could start anywhere.
  const Start starts[] = {
    {"abc", false, "a"},
    {"a*b", false, "ab"},
    {"\\(x\\|y\\)z", false, "xy"},
    {"^a", false, "a"},
    {"k", true, "kK"},
    {"a*", false, nullptr},
    {"\\(a\\)\\1", false, "a"},
    {"\\b", false, nullptr},
    {"\\(\\)\\1a", false, nullptr},
  };
  for (const Start &s : starts) {
    strc_program p = compile(s.pattern, s.icase);
    if (!s.bytes) {
      EXPECT_EQ(p.startchars, -1) << s.pattern;
      continue;
    }
    ASSERT_GE(p.startchars, 0) << s.pattern;
    // startchars is an index into the pool, with -1 for no table. The entry has one byte for each
    // character value, nonzero where a match may start.
    const std::string &t = p.cpool[p.startchars];
    ASSERT_EQ(t.size(), 256u);
    for (int c = 0; c < 256; c++)
      EXPECT_EQ(t[c] != 0, std::string(s.bytes).find((char)c) != std::string::npos) << s.pattern << " byte " << c;
  }
}

TEST_F(Compiler, SyntaxErrors) {
  // Covers unclosed and unopened groups and sets, a trailing backslash, references to groups that
  // do not exist, a reversed range, and ten nested groups, one above the limit of nine. Each must
  // also leave an error message.
  for (const char *bad : {"\\(", "a\\)", "[abc", "[", "a\\", "\\2", "\\(a\\)\\2", "[z-a]",
                          "\\(\\(\\(\\(\\(\\(\\(\\(\\(\\(a\\)\\)\\)\\)\\)\\)\\)\\)\\)\\)"}) {
    strc_program p;
    std::string err;
    EXPECT_FALSE(strc_compile(bad, false, &p, &err)) << bad;
    EXPECT_FALSE(err.empty()) << bad;
  }
}

// want holds start and end offsets in pairs, group 0 first. Empty can safely mean no match because
// a match has at least the pair for group 0.
struct Meaning {
  const char *pattern;
  bool icase;
  std::string subject;
  prim p;
  std::vector<long> want;   /* empty: no match */
};

TEST_F(Compiler, Meanings) {
  // Some expectations need tracing. \(a\|b\)*c on "abbac" keeps only the last iteration, 3,4.
  // \([a-c]+\)-\1 on "abc-bc" fails from 0, since "abc" does not recur, and matches from 1 with
  // group 1 at 1,3. \(a*\)*b on "aab" keeps 0,2 because the empty second iteration fails and its
  // capture is undone.
  const std::vector<Meaning> table = {
    {"a\\|ab", false, "ab", STRING_MATCH, {0, 1}},
    {"ab\\|a", false, "ab", STRING_MATCH, {0, 2}},
    {"a*ab", false, "aaab", STRING_MATCH, {0, 4}},
    {"\\(a*\\)\\(a\\)", false, "aaa", STRING_MATCH, {0, 3, 0, 2, 2, 3}},
    {"\\(a\\|b\\)*c", false, "abbac", STRING_MATCH, {0, 5, 3, 4}},
    {"\\([a-c]+\\)-\\1", false, "abc-abc", STRING_MATCH, {0, 7, 0, 3}},
    {"\\([a-c]+\\)-\\1", false, "abc-bc", SEARCH_FORWARD, {1, 6, 1, 3}},
    {"[]a]+", false, "]a]b", STRING_MATCH, {0, 3}},
    {"[^]a]+", false, "xy]", STRING_MATCH, {0, 2}},
    {"[a-]+", false, "a-a", STRING_MATCH, {0, 3}},
    {"*a", false, "*a", STRING_MATCH, {0, 2}},
    {"\\(*a\\)", false, "*a", STRING_MATCH, {0, 2, 0, 2}},
    {"a\\.b", false, "a.b", STRING_MATCH, {0, 3}},
    {"a\\.b", false, "axb", STRING_MATCH, {}},
    {"\\[x\\]\\*", false, "[x]*", STRING_MATCH, {0, 4}},
    {"a.c", false, "a\nc", STRING_MATCH, {}},
    {"^b", false, "a\nb", SEARCH_FORWARD, {2, 3}},
    {"a$", false, "a\nb", SEARCH_FORWARD, {0, 1}},
    {"\\bis\\b", false, "this is", SEARCH_FORWARD, {5, 7}},
    {"hello", true, "say HeLLo", SEARCH_FORWARD, {4, 9}},
    {"[a-c]+", true, "xABCa", SEARCH_FORWARD, {1, 5}},
    {"[^a]", true, "Ab", SEARCH_FORWARD, {1, 2}},
    {"\\(a\\)\\1", true, "aA", STRING_MATCH, {}},
    {"\xE9t\xE9", true, "\xC9T\xC9", STRING_MATCH, {0, 3}},
    {"\\(a*\\)*b", false, "aab", STRING_MATCH, {0, 3, 0, 2}},
    {"\\(a*\\)+b", false, "b", STRING_MATCH, {0, 1, 0, 0}},
    {"\\(a\\|\\)*", false, "aa", STRING_MATCH, {0, 2, 1, 2}},
    {"x*", false, "", SEARCH_BACKWARD, {0, 0}},
    {"abc", false, "xab", PARTIAL_MATCH, {}},
    {"b.*z", false, "abcd", SEARCH_FORWARD, {}},
    {"\\(a\\)\\|b", false, "b", STRING_MATCH, {0, 1, -1, -1}},
    {"a++", false, "aa", STRING_MATCH, {0, 2}},
    {"a?", false, "b", STRING_MATCH, {0, 0}},
  };
  for (const Meaning &m : table) {
    // Position 0 is used for all rows, so a backward search tries only the start of the subject.
    Outcome o = run(m.p, compile(m.pattern, m.icase), m.subject, 0);
    Outcome want;
    // raised stays false in want, so a primitive that raises fails the comparison even where no
    // match is expected.
    want.matched = !m.want.empty();
    want.groups = m.want;
    EXPECT_TRUE(same(o, want)) << prim_name[m.p] << " '" << m.pattern << "' on '" << m.subject << "': got "
                               << describe(o) << ", want " << describe(want) << "\n"
                               << strc_disassemble(compile(m.pattern, m.icase));
  }
}

/* The builder uses only the host functions it is given. */
int build_allocs = 0;
value counting_alloc(mlsize_t wosize, tag_t tag) {
  build_allocs++;
  return vorn_alloc(wosize, tag);
}
value counting_alloc_string(mlsize_t len) {
  build_allocs++;
  return vorn_alloc_string(len);
}

TEST_F(Compiler, BuilderUsesTheGivenFunctions) {
  strc_program p = compile("\\(ab\\|[cd]\\)e*f");
  strc_host_fns fns = {vorn_get_domain_state, counting_alloc, counting_alloc_string, vorn_modify, vorn_atom};
  build_allocs = 0;
  vt::VornResult re = vt::call([&]() -> value { return strc_build_value(p, &fns); });
  ASSERT_OK(re);
  // Three blocks (the outer value, the program and the pool), one string for each pool entry, and
  // one for the fold table.
  EXPECT_EQ(build_allocs, (int)(3 + p.cpool.size() + 1));
  value v = re.result();
  // The fields are checked in order: program, pool, fold table, group count, register count,
  // start-table index.
  ASSERT_EQ(vorn_wosize_val(v), 6u);
  value prog = vorn_field(v, 0);
  ASSERT_EQ(vorn_wosize_val(prog), p.prog.size());
  for (size_t k = 0; k < p.prog.size(); k++) EXPECT_EQ(vorn_int_val(vorn_field(prog, k)), p.prog[k]);
  value pool = vorn_field(v, 1);
  ASSERT_EQ(vorn_wosize_val(pool), p.cpool.size());
  for (size_t k = 0; k < p.cpool.size(); k++) EXPECT_EQ(vt::to_string(vorn_field(pool, k)), p.cpool[k]);
  EXPECT_EQ(vt::to_string(vorn_field(v, 2)), p.normtable);
  EXPECT_EQ(vorn_int_val(vorn_field(v, 3)), p.numgroups);
  EXPECT_EQ(vorn_int_val(vorn_field(v, 4)), p.numregisters);
  EXPECT_EQ(vorn_int_val(vorn_field(v, 5)), p.startchars);
}

}  // namespace

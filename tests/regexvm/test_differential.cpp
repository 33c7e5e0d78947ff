/* Differential test: compiled programs run by the matcher against the
 * reference matcher, on seeded random patterns and subjects, for the four
 * matching primitives.  VORN_REGEX_SEED and VORN_REGEX_CASES change the
 * seed and the number of patterns. */
#include <cstdlib>
#include <random>

#include "reference.h"
#include "regexvm_test.h"

using namespace rt;

namespace {

// Writes patterns as text, following the grammar so that both parsers should accept them. All
// choices draw from one generator, so adding, removing or reordering a pick() changes the cases a
// given seed produces.
struct Gen {
  std::mt19937 rng;
  int groups = 0;
  explicit Gen(unsigned seed) : rng(seed) {}

  int pick(int n) { return (int)(rng() % (unsigned)n); }

  std::string literal() {
    static const char *const lits[] = {"a", "b", "c", "A", "B", " ", "_", "\n", "\\.", "\\*", "\\[", "\\\\", "\xE9", "\xC9"};
    return lits[pick(sizeof lits / sizeof lits[0])];
  }

  std::string set() {
    static const char *const sets[] = {"[ab]", "[^a]", "[a-c]", "[]a]", "[^]b]", "[A-Z]", "[a-]", "[ \n]", "[^ab\n]", "[\xC9\xE9]"};
    return sets[pick(sizeof sets / sizeof sets[0])];
  }

  std::string atom(int depth) {
    // Choices whose condition fails fall through to the literal at the end: 15 when no group is
    // open or closed yet, and 16 to 19 at depth 3 or once nine groups exist.
    int k = pick(20);
    if (k < 8) return literal();
    if (k < 10) return ".";
    if (k < 12) return set();
    if (k == 12) return "^";
    if (k == 13) return "$";
    if (k == 14) return "\\b";
    // Chooses among groups already opened, which may include one still being written, so
    // references from inside a group to itself occur.
    if (k == 15 && groups > 0) return "\\" + std::to_string(1 + pick(groups));
    if (k >= 16 && depth < 3 && groups < 9) {
      // Counted before the body is generated, so the number agrees with the parsers' numbering by
      // opening parenthesis and the limit of nine also holds for nested groups.
      groups++;
      return "\\(" + alternation(depth + 1) + "\\)";
    }
    return literal();
  }

  std::string item(int depth) {
    std::string a = atom(depth);
    // Out of ten: two give a star, two a plus, one a question mark, one the nested *+ above depth
    // 2, and the rest no repetition.
    int k = pick(10);
    if (k < 2) a += "*";
    else if (k < 4) a += "+";
    else if (k < 5) a += "?";
    else if (k == 5 && depth < 2) a += "*+";
    return a;
  }

  std::string sequence(int depth) {
    std::string s;
    // Zero items is a valid result and gives empty branches, groups and whole patterns.
    int n = pick(depth == 0 ? 5 : 4);
    for (int k = 0; k < n; k++) s += item(depth);
    return s;
  }

  std::string alternation(int depth) {
    std::string s = sequence(depth);
    int n = pick(4) == 0 ? 1 + pick(2) : 0;
    for (int k = 0; k < n; k++) s += "\\|" + sequence(depth);
    return s;
  }

  std::string pattern() {
    // Without the reset, references could name groups of an earlier pattern and both parsers would
    // reject the text.
    groups = 0;
    return alternation(0);
  }

  int max_subject = 10;

  std::string subject() {
    static const char alphabet[] = {'a', 'b', 'c', 'A', 'B', ' ', '_', '\n', '.', '*', '[', '\\', '\xE9', '\xC9'};
    int n = pick(max_subject + 1);
    std::string s;
    for (int k = 0; k < n; k++) {
      /* Mostly a and b, so that repetitions and references find work. */
      int r = pick(10);
      // r from 0 to 4 gives 'a' for even and 'b' for odd values; otherwise the whole alphabet is
      // used. The array is built from single characters, so its size includes no terminating zero.
      s += r < 5 ? alphabet[r % 2] : alphabet[pick(sizeof alphabet)];
    }
    return s;
  }
};

// Iterating as unsigned char keeps bytes such as 0xE9 from turning negative, so they print as
// \xE9. Backslashes are not doubled.
std::string printable(const std::string &s) {
  std::string out;
  for (unsigned char c : s) {
    if (c == '\n') out += "\\n";
    else if (c < 32 || c >= 127) {
      char buf[8];
      snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    } else {
      out += (char)c;
    }
  }
  return out;
}

// raised stays false, so an exception from the primitive counts as a difference.
Outcome from_reference(const refmatch::Outcome &r) {
  Outcome o;
  o.matched = r.matched;
  if (r.matched) o.groups = r.groups;
  return o;
}

class Differential : public VornTest {
 protected:
  void compare(unsigned seed, int patterns, int max_subject, bool searches_only);
};

TEST_F(Differential, AgainstTheReferenceMatcher) {
  unsigned seed = 20261222;
  int patterns = 3000;
  if (const char *e = getenv("VORN_REGEX_SEED")) seed = (unsigned)strtoul(e, nullptr, 10);
  if (const char *e = getenv("VORN_REGEX_CASES")) patterns = atoi(e);
  compare(seed, patterns, 10, false);
}

/* Longer subjects reach the searches' word-at-a-time skipping and the
 * line-start skipping of programs that begin with BOL. */
TEST_F(Differential, SearchesOnLongerSubjects) {
  unsigned seed = 7001;
  // The added 1 keeps this test from replaying the same random stream as the other one when both
  // take the seed from the environment.
  if (const char *e = getenv("VORN_REGEX_SEED")) seed = (unsigned)strtoul(e, nullptr, 10) + 1;
  compare(seed, 250, 60, true);
}

void Differential::compare(unsigned seed, int patterns, int max_subject, bool searches_only) {
  Gen gen(seed);
  gen.max_subject = max_subject;
  long compared = 0, gave_up = 0, matched = 0;
  int failures = 0;
  // Stops after ten differences to keep the report readable; the counts checked at the end then
  // cover fewer cases.
  for (int k = 0; k < patterns && failures < 10; k++) {
    std::string pat = gen.pattern();
    bool icase = gen.pick(5) == 0;
    refmatch::Pattern ref(pat, icase);
    strc_program prog;
    std::string err;
    bool compiled = strc_compile(pat, icase, &prog, &err);
    ASSERT_TRUE(ref.ok()) << "reference rejects '" << printable(pat) << "'";
    ASSERT_TRUE(compiled) << "compiler rejects '" << printable(pat) << "': " << err;
    vt::VornResult built = vt::call([&]() -> value { return strc_build_value(prog, host_fns()); });
    ASSERT_OK(built);
    // Rooted because the same compiled value is used for several subjects, with allocations
    // between the calls.
    vt::Root re(built.result());
    for (int j = 0; j < 4 && failures < 10; j++) {
      std::string subj = gen.subject();
      // Starting at 2 selects the two searches and relies on the order of prim. The position may
      // equal the subject's length, so matching at the very end is covered.
      for (int p = searches_only ? 2 : 0; p < 4; p++) {
        size_t pos = (size_t)gen.pick((int)subj.size() + 1);
        refmatch::Outcome r;
        switch (p) {
        case STRING_MATCH: r = refmatch::match_at(ref, subj, pos, false); break;
        case PARTIAL_MATCH: r = refmatch::match_at(ref, subj, pos, true); break;
        case SEARCH_FORWARD: r = refmatch::search_forward(ref, subj, pos); break;
        default: r = refmatch::search_backward(ref, subj, pos); break;
        }
        if (r.gave_up) {
          gave_up++;
          continue;
        }
        Outcome got = run((prim)p, re.get(), subj, (long)pos);
        Outcome want = from_reference(r);
        compared++;
        matched += want.matched;
        if (!same(got, want)) {
          failures++;
          ADD_FAILURE() << prim_name[p] << (icase ? " (case-insensitive)" : "") << " pattern '" << printable(pat)
                        << "' subject '" << printable(subj) << "' at " << pos << ": regexvm " << describe(got)
                        << ", reference " << describe(want) << "\n"
                        << strc_disassemble(prog);
        }
      }
    }
  }
  printf("differential: seed %u, %ld cases compared (%ld matched), %ld given up by the reference\n", seed, compared,
         matched, gave_up);
  // Guards against a run that compares too little: 3000 patterns with 4 subjects and 4 primitives
  // give 48000 attempts, of which more than 30000 must be compared. Cases given up must stay below
  // a twentieth of those compared.
  EXPECT_GT(compared, patterns * (searches_only ? 5L : 10L));
  EXPECT_LT(gave_up * 20, compared);
  /* Both answers must be exercised. */
  EXPECT_GT(matched * 5, compared);
  // Together with the line above, this keeps matches between a fifth and nine tenths of the
  // compared cases.
  EXPECT_LT(matched * 10, compared * 9);
}

}  // namespace

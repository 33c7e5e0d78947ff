/* The forward search's scans over long gaps, against the search defined
 * position by position: the first position at or after the start whose
 * byte the start table admits (the end of the string always) where an
 * anchored match succeeds.  Each scan has a case it takes and one it must
 * refuse: the search then falls back to a slower scan, with the same
 * answers. */
#include <cstring>

#include "regexvm_test.h"

using namespace rt;

namespace {

long I(int op, long arg = 0) { return strc_instr(op, arg); }

class Searches : public VornTest {};

std::string table_of(const std::string &bytes) {
  std::string t(256, '\0');
  for (unsigned char c : bytes) t[c] = 1;
  return t;
}

std::string table_range(int lo, int hi) {
  std::string t(256, '\0');
  for (int c = lo; c <= hi; c++) t[c] = 1;
  return t;
}

/* Filler without the bytes a case looks for, long enough for the scans
 * (they start after sixteen bytes without an admitted one). */
std::string gap(size_t n, char c = '.') { return std::string(n, c); }

struct ScanCase {
  const char *what;
  strc_program prog;
  std::vector<std::string> subjects;
};

std::vector<ScanCase> scan_cases() {
  std::string fold = strc_fold_table();
  /* A normalisation table under which three bytes read as 'a' and three
   * as 'b': too many for the two-byte comparison of the literal scan. */
  std::string crowded = fold;
  crowded['@'] = 'a';
  crowded['#'] = 'b';
  crowded['$'] = 'b';
  const std::string hay = gap(40) + "needle" + gap(23) + "needl" + gap(17) + "NEEDLE" + gap(30) + "nxedle needle" +
                          gap(5) + "needle";
  std::vector<ScanCase> t = {
    {"literal scan: a literal", compile("needle"),
     {hay, gap(33) + "needl", gap(20) + "neeneedle" + gap(3), gap(15) + "needle" + gap(16) + "needle"}},
    {"literal scan: a case-insensitive literal", compile("NeeDle", true), {hay, gap(50) + "nEeDlE", gap(40) + "NEEDL"}},
    {"literal scan: a literal after a word boundary and a group", compile("\\b\\(needle\\)"),
     {hay, gap(30, 'x') + "needle" + gap(20) + "xneedle" + gap(18) + "needle"}},
    {"literal scan: a single character", compile("x[0-9]+"), {gap(40) + "x" + gap(20) + "x12" + gap(17) + "x9"}},
    {"literal scan: a line start and a literal", compile("^abc"),
     {gap(30) + "abc\n" + gap(20) + "\nabc" + gap(20) + "\n" + gap(18) + "abc"}},
    {"literal scan: a normalised character", program({I(STRC_CHARNORM, 'q'), I(STRC_ACCEPT)}, {table_of("qQ")}, 1, 0, 0),
     {gap(20) + "Q" + gap(30) + "q" + gap(17) + "Q"}},
    {"literal scan: a literal cut at its zero byte",
     program({I(STRC_STRING, 0), I(STRC_ACCEPT)}, {std::string("ab\0cd", 5), table_of("a")}, 1, 0, 1),
     {gap(20) + "a" + gap(20) + "abXcd" + gap(20) + "ab"}},
    /* The table admits fewer first bytes than the literal: the table
     * decides. */
    {"literal scan refused: the table does not admit the literal's first byte",
     program({I(STRC_STRING, 0), I(STRC_ACCEPT)}, {"abc", table_of("bx")}, 1, 0, 1),
     {gap(20) + "abc" + gap(20) + "bbc" + gap(17) + "xabc"}},
    {"literal scan refused: the table of three bytes does not admit the literal's first byte",
     program({I(STRC_STRING, 0), I(STRC_ACCEPT)}, {"abc", table_of("bxy")}, 1, 0, 1),
     {gap(20) + "abc" + gap(20) + "yabc" + gap(17) + "xabc" + gap(17) + "abc"}},
    {"literal scan refused: the table of three bytes does not admit the single character",
     program({I(STRC_CHAR, 'x'), I(STRC_ACCEPT)}, {table_of("abc")}, 1, 0, 0),
     {gap(20) + "x" + gap(20) + "ax" + gap(17) + "xxx"}},
    {"literal scan refused: three bytes read as the first one",
     program({I(STRC_STRINGNORM, 0), I(STRC_ACCEPT)}, {"ab", table_of("aA@")}, 1, 0, 1),
     {gap(20) + "@b" + gap(30) + "AB" + gap(17) + "a#" + gap(20) + "@$"}},
    {"literal scan refused: three bytes read as the last one",
     program({I(STRC_STRINGNORM, 0), I(STRC_ACCEPT)}, {"cb", table_of("cC")}, 1, 0, 1),
     {gap(20) + "c$" + gap(30) + "Cb" + gap(17) + "c#" + gap(20) + "cB"}},
    {"literal scan refused: a character code above 255",
     program({I(STRC_CHAR, 256 + 'a'), I(STRC_ACCEPT)}, {table_of("a")}, 1, 0, 0), {gap(20) + "a" + gap(30) + "a"}},
    {"literal scan refused: an empty literal first",
     program({I(STRC_STRING, 0), I(STRC_CHAR, 'k'), I(STRC_ACCEPT)}, {"", table_of("k")}, 1, 0, 1),
     {gap(20) + "k" + gap(30) + "kk"}},
    {"literal scan refused: a literal after a branch", compile("needle\\|nail"),
     {hay, gap(20) + "nail" + gap(20) + "needle"}},
    {"byte search: one admitted byte, no literal", compile("q+r"), {gap(20) + "q" + gap(20) + "qqr" + gap(17) + "qr"}},
    {"range scan: one range", compile("[0-9]+"), {gap(20) + "1" + gap(17) + "234" + gap(16) + "9", gap(64)}},
    {"range scan: four ranges", compile("[a-cx-z0-3_]+"),
     {gap(20, 'm') + "b" + gap(17, 'm') + "_" + gap(18, 'm') + "z3" + gap(20, '9') + "0"}},
    {"range scan: ranges at both ends of the byte values",
     program({I(STRC_CHARCLASS, 1), I(STRC_ACCEPT)},
             {table_range(0, 2) + "", set_range(0, 2)}, 1, 0, 0),
     {gap(20) + std::string(1, '\0') + gap(20) + "\x02" + gap(20) + "\x03"}},
    {"range scan: the top range",
     program({I(STRC_CHARCLASS, 1), I(STRC_ACCEPT)}, {table_range(0xFE, 0xFF), set_range(0xFE, 0xFF)}, 1, 0, 0),
     {gap(20) + "\xFD" + gap(20) + "\xFF" + gap(20) + "\xFE"}},
    {"range scan: a range across the table's 64-byte words",
     program({I(STRC_CHARCLASS, 1), I(STRC_ACCEPT)}, {table_range(0x3C, 0x45), set_range(0x3C, 0x45)}, 1, 0, 0),
     {gap(20, ';') + "F" + gap(20, ';') + "@" + gap(20, 'F') + "E" + gap(17, ';') + "<"}},
    {"range scan refused: five ranges", compile("[acegi]"), {gap(20, 'b') + "a" + gap(20, 'b') + "i" + gap(17, 'b') + "e"}},
  };
  for (ScanCase &c : t)
    if (strstr(c.what, "three bytes read as")) c.prog.normtable = crowded;
  return t;
}

TEST_F(Searches, ScansGiveTheAnswersOfTheSearchDefinedByPosition) {
  for (const ScanCase &c : scan_cases()) {
    vt::VornResult built = vt::call([&]() -> value { return strc_build_value(c.prog, host_fns()); });
    ASSERT_OK(built);
    vt::Root re(built.result());
    const std::string *table = c.prog.startchars >= 0 ? &c.prog.cpool[c.prog.startchars] : nullptr;
    long found = 0;
    for (const std::string &subj : c.subjects) {
      /* The anchored answer at every admitted position, then the expected
       * search from each start: the first such answer at or after it. */
      std::vector<Outcome> at(subj.size() + 1);
      for (size_t q = 0; q <= subj.size(); q++)
        if (!table || q == subj.size() || (*table)[(unsigned char)subj[q]]) at[q] = run(STRING_MATCH, re.get(), subj, (long)q);
      Outcome want;
      for (size_t p = subj.size() + 1; p-- > 0;) {
        if (at[p].matched) want = at[p];
        Outcome got = run(SEARCH_FORWARD, re.get(), subj, (long)p);
        found += got.matched;
        EXPECT_TRUE(same(got, want)) << c.what << ": subject of " << subj.size() << " bytes from " << p << ": "
                                     << describe(got) << ", by position " << describe(want) << "\n"
                                     << strc_disassemble(c.prog);
      }
    }
    /* Every case finds something from its first positions, except those
     * whose table or literal rules every match out. */
    bool none_possible = strstr(c.what, "does not admit") || strstr(c.what, "above 255");
    EXPECT_EQ(found == 0, none_possible) << c.what;
  }
}

}  // namespace

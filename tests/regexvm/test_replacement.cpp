/* Replacement text: escapes, group copies and the errors raised before
 * anything is allocated. */
#include "regexvm_test.h"

using namespace rt;
using vt::V;

namespace {

class Replacement : public VornTest {};

struct ReplCase {
  const char *templ;
  std::vector<long> groups;
  const char *orig;
  const char *want;        /* nullptr: fails */
  const char *error;       /* the failure message */
};

const char *BACKSLASH = "Str.replace: illegal backslash sequence";
const char *UNMATCHED = "Str.replace: reference to unmatched group";

vt::VornResult replace(const std::string &templ, const std::vector<long> &groups, const std::string &orig) {
  std::vector<V> g;
  for (long x : groups) g.push_back(vt::i(x));
  vt::Root t(vt::build(vt::s(templ)));
  vt::Root gr(vt::build(vt::array(g)));
  vt::Root o(vt::build(vt::s(orig)));
  return vt::call([&]() -> value { return re_replacement_text(t.get(), gr.get(), o.get()); });
}

TEST_F(Replacement, Table) {
  const std::vector<long> m = {0, 5, 1, 3, -1, -1};   /* on "hello": group 1 "el", group 2 unmatched */
  const std::vector<ReplCase> cases = {
    {"", m, "hello", "", nullptr},
    {"plain", m, "hello", "plain", nullptr},
    {"<\\0>", m, "hello", "<hello>", nullptr},
    {"\\1\\1-\\0", m, "hello", "elel-hello", nullptr},
    {"\\\\", m, "hello", "\\", nullptr},
    {"a\\q", m, "hello", "a\\q", nullptr},
    {"\\n\\\\1", m, "hello", "\\n\\1", nullptr},
    {"x\\", m, "hello", nullptr, BACKSLASH},
    {"\\", m, "hello", nullptr, BACKSLASH},
    {"\\2", m, "hello", nullptr, UNMATCHED},
    {"\\7", m, "hello", nullptr, UNMATCHED},
    {"\\9", {0, 1}, "h", nullptr, UNMATCHED},
    {"\\0", {}, "h", nullptr, UNMATCHED},
    {"\\7 then \\", m, "hello", nullptr, UNMATCHED},
    {"\\1", {0, 2, 1, 1}, "ab", "", nullptr},
  };
  for (const ReplCase &c : cases) {
    vt::VornResult r = replace(c.templ, c.groups, c.orig);
    if (c.want) {
      ASSERT_OK(r) << c.templ;
      EXPECT_EQ(vt::to_string(r.result()), c.want) << c.templ;
      EXPECT_EQ(vorn_tag_val(r.result()), (tag_t)VORN_STRING_TAG);
    } else {
      EXPECT_FAILURE(r, c.error) << c.templ;
    }
  }
}

TEST_F(Replacement, GroupPositionsOutsideTheOriginalAreRefused) {
  const std::vector<std::vector<long>> bad = {
    {0, 10}, {-2, 1}, {5, 2}, {0, -1}, {4, 4}, {2, 4},
  };
  for (const std::vector<long> &g : bad) {
    vt::VornResult r = replace("[\\0]", g, "abc");
    EXPECT_INVALID_ARGUMENT(r, "Str.replace") << g[0] << "," << g[1];
  }
  /* Arguments of the wrong kind. */
  vt::Root tmpl(vt::build(vt::s("\\0"))), arr(vt::build(vt::array({vt::i(0), vt::i(1)}))), str(vt::build(vt::s("ab")));
  EXPECT_INVALID_ARGUMENT(vt::call([&]() -> value { return re_replacement_text(vorn_val_int(3), arr.get(), str.get()); }),
                          "Str.replace");
  EXPECT_INVALID_ARGUMENT(vt::call([&]() -> value { return re_replacement_text(tmpl.get(), str.get(), str.get()); }),
                          "Str.replace");
  EXPECT_INVALID_ARGUMENT(vt::call([&]() -> value { return re_replacement_text(tmpl.get(), arr.get(), vorn_val_int(0)); }),
                          "Str.replace");
  /* An inverted group inside the original copies nothing. */
  vt::VornResult inv = replace("[\\0]", {3, 2}, "abc");
  ASSERT_OK(inv);
  EXPECT_EQ(vt::to_string(inv.result()), "[]");
  /* Unreferenced groups are not examined. */
  vt::VornResult r = replace("[\\0]", {0, 3, 99, 100}, "abc");
  ASSERT_OK(r);
  EXPECT_EQ(vt::to_string(r.result()), "[abc]");
}

/* A partial match can stop inside a new iteration of a group: the group's
 * start has moved past its old end.  Such a group is replaced by nothing,
 * as a back reference to it matches nothing. */
TEST_F(Replacement, InvertedGroupOfAPartialMatch) {
  vt::VornResult re = vt::call([&]() -> value { return strc_build_value(compile("\\(\\(ab\\)c\\)*"), host_fns()); });
  ASSERT_OK(re);
  vt::Root rre(re.result());
  vt::Root subject(vt::build(vt::s("abca")));
  vt::VornResult m = vt::call([&]() -> value { return re_partial_match(rre.get(), subject.get(), vorn_val_int(0)); });
  ASSERT_OK(m);
  vt::Root groups(m.result());
  ASSERT_EQ(vorn_wosize_val(groups.get()), 6u);
  EXPECT_EQ(vorn_int_val(vorn_field(groups.get(), 4)), 3);
  EXPECT_EQ(vorn_int_val(vorn_field(groups.get(), 5)), 2);
  vt::Root templ(vt::build(vt::s("<\\2|\\1|\\0>")));
  vt::VornResult r = vt::call([&]() -> value { return re_replacement_text(templ.get(), groups.get(), subject.get()); });
  ASSERT_OK(r);
  EXPECT_EQ(vt::to_string(r.result()), "<||abca>");
}

/* A group array of odd length has a last start without an end: that end is
 * never read from past the block. */
TEST_F(Replacement, GroupArrayCutAfterAStart) {
  /* Blocks outside the heap, each followed by a word that looks like a
   * valid end, so that reading past the block would go unnoticed. */
  static value cut[3] = {(value)vorn_make_header(1, 0, 0), vorn_val_int(0), vorn_val_int(2)};
  static value cut_unmatched[3] = {(value)vorn_make_header(1, 0, 0), vorn_val_int(-1), vorn_val_int(2)};
  vt::Root templ(vt::build(vt::s("[\\0]"))), orig(vt::build(vt::s("abc")));
  EXPECT_INVALID_ARGUMENT(vt::call([&]() -> value { return re_replacement_text(templ.get(), (value)&cut[1], orig.get()); }),
                          "Str.replace");
  EXPECT_FAILURE(vt::call([&]() -> value { return re_replacement_text(templ.get(), (value)&cut_unmatched[1], orig.get()); }),
                 UNMATCHED);
}

/* A result longer than any string is refused by the allocation; the length
 * count must not wrap around first (65537 copies of 65536 bytes exceed 32
 * bits). */
TEST_F(Replacement, ResultTooLongForAString) {
  std::string many;
  for (int k = 0; k < 65537; k++) many += "\\0";
  const long len = 65536;
  vt::VornResult r = replace(many, {0, len}, std::string((size_t)len, 'x'));
  EXPECT_INVALID_ARGUMENT(r, "String.create");
}

TEST_F(Replacement, AfterARealMatch) {
  strc_program p = compile("\\([a-z]+\\)=\\([0-9]*\\)");
  vt::VornResult re = vt::call([&]() -> value { return strc_build_value(p, host_fns()); });
  ASSERT_OK(re);
  vt::Root rre(re.result());
  const std::string line = "set key=42 now";
  vt::Root subject(vt::build(vt::s(line)));
  vt::VornResult m = vt::call([&]() -> value { return re_search_forward(rre.get(), subject.get(), vorn_val_int(0)); });
  ASSERT_OK(m);
  vt::Root groups(m.result());
  vt::Root templ(vt::build(vt::s("\\2:\\1 (\\0) \\\\")));
  vt::VornResult r = vt::call([&]() -> value { return re_replacement_text(templ.get(), groups.get(), subject.get()); });
  ASSERT_OK(r);
  EXPECT_EQ(vt::to_string(r.result()), "42:key (key=42) \\");
  /* A long template over a long original (every allocation moves both in
   * checked mode). */
  std::string big_templ;
  for (int k = 0; k < 300; k++) big_templ += "\\1\\2-";
  vt::Root bt(vt::build(vt::s(big_templ)));
  vt::VornResult big = vt::call([&]() -> value { return re_replacement_text(bt.get(), groups.get(), subject.get()); });
  ASSERT_OK(big);
  std::string want;
  for (int k = 0; k < 300; k++) want += "key42-";
  EXPECT_EQ(vt::to_string(big.result()), want);
}

}  // namespace

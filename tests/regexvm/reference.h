/* An independent reference matcher for the differential test: a plain
 * recursive backtracking matcher over the pattern's syntax tree.  It has
 * its own parser and shares no code with the pattern compiler or the
 * matcher library. */
#ifndef VORN_TESTS_REGEXVM_REFERENCE_H
#define VORN_TESTS_REGEXVM_REFERENCE_H

#include <string>
#include <vector>

namespace refmatch {

struct Tree;

/* A parsed pattern; empty (ok() false) after a syntax error. */
class Pattern {
 public:
  Pattern(const std::string &text, bool case_insensitive);
  ~Pattern();
  Pattern(const Pattern &) = delete;
  Pattern &operator=(const Pattern &) = delete;
  bool ok() const { return tree_ != nullptr; }
  int groups() const;   /* group 0 included */
  const Tree *tree() const { return tree_; }

 private:
  Tree *tree_;
};

/* The outcome of one primitive: matched with 2 * groups offsets (-1 -1 for
 * a group that did not take part), or not matched; gave_up when the step
 * budget ran out (the case is then not compared). */
struct Outcome {
  bool matched = false;
  bool gave_up = false;
  std::vector<long> groups;
};

Outcome match_at(const Pattern &p, const std::string &subject, size_t pos, bool partial);
Outcome search_forward(const Pattern &p, const std::string &subject, size_t pos);
Outcome search_backward(const Pattern &p, const std::string &subject, size_t pos);

std::string describe(const Outcome &o);

}  // namespace refmatch

#endif

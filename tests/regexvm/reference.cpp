/* Reference matcher: syntax tree and continuation-passing backtracking.
 *
 * Semantics it states (the definition the compiled programs are checked
 * against): alternatives in order; greedy repetition, the body tried before
 * leaving the loop; an iteration of * or of the repeated part of + that
 * consumes nothing fails; a + has one mandatory first iteration that may
 * be empty; groups record their start when entered and their end when
 * left; a back reference to a group without both positions fails, to an
 * empty or inverted one matches nothing; in a partial match, needing a
 * character at the end of the text is success with the captures as they
 * stand. */
#include "reference.h"

#include <cstdio>

namespace refmatch {

enum Kind { LIT, CLASS, CAT, OR, STAR, PLUS, OPT, GROUP, BACKREF, LINESTART, LINEEND, BOUNDARY };

// Deleting a node deletes its whole subtree. sub holds exactly one child for STAR, PLUS, OPT and
// GROUP, one or more branches for OR, and possibly nothing for CAT, which then matches the empty
// string.
struct Tree {
  Kind kind;
  unsigned char ch = 0;
  bool negate = false;
  bool member[256] = {};
  int group = 0;
  std::vector<Tree *> sub;
  ~Tree() { for (Tree *t : sub) delete t; }
};

namespace {

// Recursive descent over one shared cursor i. A syntax error starts as a null return from atom()
// or bracket(); concatenation() turns it into bad, which stops the loops above it. The partial
// tree is still returned, so its owner can delete it.
struct Reader {
  const std::string &s;
  size_t i = 0;
  int groups = 0;
  int highest_ref = 0;
  bool bad = false;

  explicit Reader(const std::string &t) : s(t) {}

  bool escape_is(char c) const { return i + 1 < s.size() && s[i] == '\\' && s[i + 1] == c; }

  Tree *make(Kind k) {
    Tree *t = new Tree;
    t->kind = k;
    return t;
  }

  Tree *alternation() {
    Tree *alt = make(OR);
    alt->sub.push_back(concatenation());
    while (!bad && escape_is('|')) {
      i += 2;
      alt->sub.push_back(concatenation());
    }
    return alt;
  }

  Tree *concatenation() {
    Tree *cat = make(CAT);
    // An unescaped end or a closing parenthesis is left unconsumed: atom() consumes it for an open
    // group, and at top level the leftover text makes Pattern reject the input.
    while (!bad && i < s.size() && !escape_is('|') && !escape_is(')')) {
      Tree *item;
      char c = s[i];
      // With nothing before it to repeat, an operator is an ordinary character: *a matches the
      // text "*a", and in ** the second star repeats a literal star.
      if (cat->sub.empty() && (c == '*' || c == '+' || c == '?')) {
        item = make(LIT);
        item->ch = (unsigned char)c;
        i++;
      } else {
        item = atom();
        if (!item) {
          bad = true;
          break;
        }
      }
      // Stacked operators nest outwards, so a*+ becomes PLUS over STAR over LIT.
      while (i < s.size() && (s[i] == '*' || s[i] == '+' || s[i] == '?')) {
        Tree *rep = make(s[i] == '*' ? STAR : s[i] == '+' ? PLUS : OPT);
        rep->sub.push_back(item);
        item = rep;
        i++;
      }
      cat->sub.push_back(item);
    }
    return cat;
  }

  Tree *atom() {
    unsigned char c = (unsigned char)s[i++];
    if (c == '.') {
      Tree *t = make(CLASS);
      for (int x = 0; x < 256; x++) t->member[x] = x != '\n';
      return t;
    }
    if (c == '^') return make(LINESTART);
    if (c == '$') return make(LINEEND);
    if (c == '[') return bracket();
    if (c != '\\') {
      Tree *t = make(LIT);
      t->ch = c;
      return t;
    }
    if (i == s.size()) return nullptr;
    unsigned char e = (unsigned char)s[i++];
    if (e == '(') {
      // Nine is the limit because a back reference has a single digit and Matcher keeps ten slots,
      // 0 to 9.
      if (groups >= 9) return nullptr;
      Tree *g = make(GROUP);
      // Numbered before the body is parsed, so an outer group gets a lower number than the groups
      // inside it.
      g->group = ++groups;
      g->sub.push_back(alternation());
      if (bad || !escape_is(')')) {
        delete g;
        return nullptr;
      }
      i += 2;
      return g;
    }
    if (e == 'b') return make(BOUNDARY);
    if (e >= '1' && e <= '9') {
      Tree *t = make(BACKREF);
      t->group = e - '0';
      // Checked against the group count only after the whole parse, so a reference may precede its
      // group; it then fails at match time while that group is unset.
      if (t->group > highest_ref) highest_ref = t->group;
      return t;
    }
    Tree *t = make(LIT);
    t->ch = e;
    return t;
  }

  Tree *bracket() {
    Tree *t = make(CLASS);
    if (i < s.size() && s[i] == '^') {
      t->negate = true;
      i++;
    }
    // A closing bracket at this position is a member, not the end: []a] holds ']' and 'a'.
    size_t first = i;
    while (true) {
      if (i >= s.size()) {
        delete t;
        return nullptr;
      }
      unsigned char lo = (unsigned char)s[i];
      if (lo == ']' && i != first) {
        i++;
        return t;
      }
      i++;
      unsigned char hi = lo;
      // A '-' just before the closing bracket is no range, so [a-] holds 'a' and '-'.
      if (i + 1 < s.size() && s[i] == '-' && s[i + 1] != ']') {
        hi = (unsigned char)s[i + 1];
        i += 2;
        if (hi < lo) {
          delete t;
          return nullptr;
        }
      }
      // x is an int so that a range ending at 255 terminates.
      for (int x = lo; x <= hi; x++) t->member[x] = true;
    }
  }
};

// Folds ASCII and Latin-1 capitals, for example 0xC9 to 0xE9; 0xD7 is the multiplication sign and
// has no lower case.
unsigned char lower(unsigned char c) {
  bool upper_ascii = c >= 'A' && c <= 'Z';
  bool upper_latin1 = c >= 0xC0 && c <= 0xDE && c != 0xD7;
  return (unsigned char)(upper_ascii || upper_latin1 ? c + 0x20 : c);
}

struct Cont;

// State of one attempt at one start position. Captures are changed in place and restored on
// failure, while success copies them into result before the recursion unwinds.
struct Matcher {
  const std::string &text;
  size_t n;
  bool partial;
  bool icase;
  long start[10], end[10];
  long origin;
  long steps = 0;
  bool gave_up = false;
  Outcome result;

  Matcher(const std::string &t, bool p, bool ic) : text(t), n(t.size()), partial(p), icase(ic) {}

  bool same(unsigned char a, unsigned char b) const { return icase ? lower(a) == lower(b) : a == b; }

  bool in_class(const Tree *t, unsigned char c) const {
    bool in = t->member[c];
    // Folding is applied before negation, so a case-insensitive [^a] refuses 'A' as well as 'a'.
    if (!in && icase)
      for (int y = 0; y < 256 && !in; y++) in = t->member[y] && lower((unsigned char)y) == lower(c);
    return in != t->negate;
  }

  static bool wordch(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || c == '_' || (c >= 'a' && c <= 'z') ||
           (c >= 0xC0 && c != 0xD7 && c != 0xF7);
  }

  // Captures are reported as they stand, even for a group entered again but not left. A partial
  // match of \(ab\)* on "aba" gives 0,3 and 2,2: the new start 2 with the end 2 of the first
  // iteration.
  bool succeed(size_t pos, int ngroups) {
    result.matched = true;
    result.groups.assign(2 * ngroups, -1);
    result.groups[0] = origin;
    result.groups[1] = (long)pos;
    for (int g = 1; g < ngroups; g++)
      if (start[g] >= 0 && end[g] >= 0) {
        result.groups[2 * g] = start[g];
        result.groups[2 * g + 1] = end[g];
      }
    return true;
  }

  int ngroups = 1;
  bool out_of_text() { return partial ? succeed(n, ngroups) : false; }

  bool run(const Tree *t, size_t pos, const Cont *k);
  bool next(const Cont *k, size_t pos);
  bool loop(const Tree *star, size_t pos, const Cont *k);
};

/* What remains to match after a node. */
struct Cont {
  enum Type { DONE, REST, ITERATION, CLOSE } type;
  const Tree *node;      /* REST: the concatenation; ITERATION: the loop */
  size_t index;          /* REST: next item */
  size_t mark;           /* ITERATION: where the iteration began */
  int group;             /* CLOSE */
  const Cont *after;
};

bool Matcher::next(const Cont *k, size_t pos) {
  switch (k->type) {
  case Cont::DONE:
    return succeed(pos, ngroups);
  case Cont::REST: {
    if (k->index == k->node->sub.size()) return next(k->after, pos);
    // A fresh record is made instead of advancing k, since backtracking may resume the same k
    // again from another position.
    Cont rest{Cont::REST, k->node, k->index + 1, 0, 0, k->after};
    return run(k->node->sub[k->index], pos, &rest);
  }
  case Cont::ITERATION:
    // Failing here sends control back into the body for another way to match, and finally to
    // loop(), which leaves the repetition at the mark.
    if (pos == k->mark) return false;
    return loop(k->node, pos, k->after);
  case Cont::CLOSE: {
    long saved = end[k->group];
    end[k->group] = (long)pos;
    if (next(k->after, pos)) return true;
    end[k->group] = saved;
    return false;
  }
  }
  return false;
}

bool Matcher::loop(const Tree *star, size_t pos, const Cont *k) {
  Cont again{Cont::ITERATION, star, 0, pos, 0, k};
  if (run(star->sub[0], pos, &again)) return true;
  // Without this test an exhausted budget would look like a failed body, and leaving the loop
  // could still report a match.
  if (gave_up) return false;
  return next(k, pos);
}

bool Matcher::run(const Tree *t, size_t pos, const Cont *k) {
  // The budget is per match_at() call. Once it is spent each run() fails at once, which unwinds
  // the recursion.
  if (++steps > 2000000) gave_up = true;
  if (gave_up) return false;
  switch (t->kind) {
  case LIT:
    if (pos == n) return out_of_text();
    return same((unsigned char)text[pos], t->ch) && next(k, pos + 1);
  case CLASS:
    if (pos == n) return out_of_text();
    return in_class(t, (unsigned char)text[pos]) && next(k, pos + 1);
  case CAT: {
    Cont rest{Cont::REST, t, 0, 0, 0, k};
    return next(&rest, pos);
  }
  case OR:
    for (const Tree *branch : t->sub)
      if (run(branch, pos, k)) return true;
    return false;
  case STAR:
    return loop(t, pos, k);
  // The mark (size_t)-1 equals no real position, so an empty first iteration passes: \(a*\)+b on
  // "b" gives group 1 as 0,0.
  case PLUS: {
    /* The first iteration is mandatory and not checked for progress. */
    Cont rest_loop{Cont::ITERATION, t, 0, (size_t)-1, 0, k};
    return run(t->sub[0], pos, &rest_loop);
  }
  case OPT:
    if (run(t->sub[0], pos, k)) return true;
    return !gave_up && next(k, pos);
  case GROUP: {
    // Only the start changes on entry; the end of an earlier iteration stays. A back reference to
    // the group from inside it can therefore see an empty or inverted span, for which the loop in
    // BACKREF compares nothing.
    long saved = start[t->group];
    start[t->group] = (long)pos;
    Cont close{Cont::CLOSE, nullptr, 0, 0, t->group, k};
    if (run(t->sub[0], pos, &close)) return true;
    start[t->group] = saved;
    return false;
  }
  case BACKREF: {
    long s = start[t->group], e = end[t->group];
    if (s < 0 || e < 0) return false;
    size_t p = pos;
    for (long j = s; j < e; j++, p++) {
      if (p == n) return out_of_text();
      // Bytes are compared exactly even when icase is set, so \(a\)\1 refuses "aA".
      if (text[p] != text[j]) return false;
    }
    return next(k, p);
  }
  case LINESTART:
    if (pos > 0 && text[pos - 1] != '\n') return false;
    return next(k, pos);
  case LINEEND:
    if (pos < n && text[pos] != '\n') return false;
    return next(k, pos);
  // At either end of the text only the existing neighbour counts and must be a word character. An
  // empty text has no boundary, but satisfies a partial match.
  case BOUNDARY: {
    bool before = pos > 0 && wordch((unsigned char)text[pos - 1]);
    bool after = pos < n && wordch((unsigned char)text[pos]);
    if (pos == 0 && n == 0) return out_of_text();
    if (pos == 0) {
      if (!after) return false;
    } else if (pos == n) {
      if (!before) return false;
    } else if (before == after) {
      return false;
    }
    return next(k, pos);
  }
  }
  return false;
}

}  // namespace

Pattern::Pattern(const std::string &text, bool case_insensitive) : tree_(nullptr) {
  Reader r(text);
  Tree *alt = r.alternation();
  // Besides a reported error, this rejects text left after an unmatched closing parenthesis and
  // references to groups that do not exist.
  if (r.bad || r.i != text.size() || r.highest_ref > r.groups) {
    delete alt;
    return;
  }
  /* The case flag travels in the root's negate bit (unused for OR). */
  alt->negate = case_insensitive;
  alt->group = r.groups + 1;
  tree_ = alt;
}

Pattern::~Pattern() { delete tree_; }

int Pattern::groups() const { return tree_ ? tree_->group : 0; }

// Requires p.ok(), as the root is dereferenced, and pos no greater than subject.size(), as run()
// tests only pos == n before indexing.
Outcome match_at(const Pattern &p, const std::string &subject, size_t pos, bool partial) {
  Matcher m(subject, partial, p.tree()->negate);
  m.ngroups = p.groups();
  for (int g = 0; g < 10; g++) m.start[g] = m.end[g] = -1;
  m.origin = (long)pos;
  Cont done{Cont::DONE, nullptr, 0, 0, 0, nullptr};
  if (!m.run(p.tree(), pos, &done)) m.result.matched = false;
  m.result.gave_up = m.gave_up;
  return m.result;
}

Outcome search_forward(const Pattern &p, const std::string &subject, size_t pos) {
  // The end position is included because an empty match can start there. Running out of budget
  // ends the search, since a later match could not be known to be the first.
  for (size_t q = pos; q <= subject.size(); q++) {
    Outcome o = match_at(p, subject, q, false);
    if (o.matched || o.gave_up) return o;
  }
  return Outcome();
}

Outcome search_backward(const Pattern &p, const std::string &subject, size_t pos) {
  // The decrement sits in the condition so that unsigned q reaches 0 and stops: pos 2 tries 2, 1,
  // 0.
  for (size_t q = pos + 1; q-- > 0;) {
    Outcome o = match_at(p, subject, q, false);
    if (o.matched || o.gave_up) return o;
  }
  return Outcome();
}

std::string describe(const Outcome &o) {
  if (o.gave_up) return "(gave up)";
  if (!o.matched) return "no match";
  std::string s = "[";
  for (size_t i = 0; i < o.groups.size(); i++) {
    if (i) s += i % 2 ? "," : " ";
    s += std::to_string(o.groups[i]);
  }
  return s + "]";
}

}  // namespace refmatch

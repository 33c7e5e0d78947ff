/* Pattern text to compiled program.
 *
 * Syntax: .  *  +  ?  [...] (ranges, leading ^ complements, a ] first is
 * literal)  ^  $  \|  \( \)  \1..\9  \b, and \ before any other character
 * for that character.  A postfix operator with nothing before it is a
 * literal character.
 *
 * Semantics: leftmost match (the search loop), alternatives in order,
 * greedy repetition with backtracking; an iteration of a loop whose body
 * can match the empty string fails when it consumes nothing.
 */
#include "strcompiler.h"

#include <stdio.h>
#include <string.h>

namespace {

// Turns pattern text into a program for a backtracking matcher, and copies such a program into
// runtime heap values. The parser builds a tree inside one vector, where nodes refer to their
// children by index; the compiler then walks the finished tree and appends instructions and
// constants to the strc_program. strc_compile runs the two in that order, checks group references
// in between and finally derives the table of possible first bytes. The disassembler and the value
// builder only read a compiled program.
enum node_kind { N_CHAR, N_SET, N_SEQ, N_ALT, N_STAR, N_PLUS, N_OPT, N_GROUP, N_REF, N_BOL, N_EOL, N_WORDB };

// A set of byte values, one bit each: byte c lives in bits[c / 8] at bit c % 8, so '\n' (10) is
// bit 2 of bits[1]. There is no constructor, so a set holds garbage until clear, fill or an
// assignment. Arguments must lie in 0..255; pass bytes as unsigned char, since a negative char
// would index before the array.
struct charset {
  unsigned char bits[32];
  bool has(int c) const { return (bits[c >> 3] >> (c & 7)) & 1; }
  void add(int c) { bits[c >> 3] |= (unsigned char)(1 << (c & 7)); }
  void clear() { memset(bits, 0, sizeof bits); }
  void fill() { memset(bits, 0xFF, sizeof bits); }
  int count() const {
    int n = 0;
    for (int c = 0; c < 256; c++) n += has(c);
    return n;
  }
  bool disjoint(const charset &o) const {
    for (int i = 0; i < 32; i++) if (bits[i] & o.bits[i]) return false;
    return true;
  }
  void unite(const charset &o) { for (int i = 0; i < 32; i++) bits[i] |= o.bits[i]; }
};

struct node {
  node_kind kind;
  // In an N_SET node this field is the complement flag instead: nonzero means that the set is
  // inverted when atom_set reads it.
  int c = 0;                 /* N_CHAR: the byte; N_GROUP, N_REF: group number */
  charset set;               /* N_SET */
  std::vector<int> kids;     /* N_SEQ, N_ALT: items; N_STAR, N_PLUS, N_OPT, N_GROUP: one */
};

// Lower-cases one Latin-1 byte: 'A' (65) gives 97 and 0xC0 gives 0xE0. 0xD7 is left out because it
// is the multiplication sign, and adding 32 would turn it into the division sign 0xF7.
int fold(int c)
{
  if (c >= 'A' && c <= 'Z') return c + 32;
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 32;
  return c;
}

// Recursive descent over pat: parse_alt calls parse_seq, which calls parse_atom, which comes back
// to parse_alt for a group. Results are indexes into nodes, and -1 means failure with the reason
// in error. pat is a reference, so the string must outlive the parser.
struct parser {
  const std::string &pat;
  size_t pos = 0;
  std::vector<node> nodes;
  int ngroups = 0;
  int maxref = 0;
  std::string error;

  explicit parser(const std::string &p) : pat(p) {}

  // Returns an index, not a reference, because a later push_back may move the whole vector;
  // callers look nodes[...] up again after each nested parse.
  int add(node_kind k)
  {
    node n;
    n.kind = k;
    n.set.clear();
    nodes.push_back(n);
    return (int)nodes.size() - 1;
  }

  bool at_bar() const { return pos + 1 < pat.size() && pat[pos] == '\\' && pat[pos + 1] == '|'; }
  bool at_close() const { return pos + 1 < pat.size() && pat[pos] == '\\' && pat[pos + 1] == ')'; }

  // A single alternative is returned as its bare sequence, so an N_ALT node has at least two
  // children. Empty alternatives are allowed: "a\|" gives a second sequence without items.
  int parse_alt(int depth)
  {
    int first = parse_seq(depth);
    if (first < 0) return -1;
    if (!at_bar()) return first;
    int alt = add(N_ALT);
    nodes[alt].kids.push_back(first);
    while (at_bar()) {
      pos += 2;
      int s = parse_seq(depth);
      if (s < 0) return -1;
      nodes[alt].kids.push_back(s);
    }
    return alt;
  }

  int parse_seq(int depth)
  {
    int seq = add(N_SEQ);
    // Stops in front of \| or \) without consuming it; the caller decides what it means. An
    // escaped backslash cannot be misread here, because parse_atom takes both of its characters at
    // once.
    while (pos < pat.size() && !at_bar() && !at_close()) {
      int item;
      unsigned char c = (unsigned char)pat[pos];
      if ((c == '*' || c == '+' || c == '?') && nodes[seq].kids.empty()) {
        /* Nothing to repeat: the operator stands for itself. */
        pos++;
        item = add(N_CHAR);
        nodes[item].c = c;
      } else {
        item = parse_atom(depth);
        if (item < 0) return -1;
      }
      // Operators stack from the inside out, so "a*?" becomes an N_OPT around an N_STAR around the
      // character.
      while (pos < pat.size() && (pat[pos] == '*' || pat[pos] == '+' || pat[pos] == '?')) {
        node_kind k = pat[pos] == '*' ? N_STAR : pat[pos] == '+' ? N_PLUS : N_OPT;
        pos++;
        int rep = add(k);
        nodes[rep].kids.push_back(item);
        item = rep;
      }
      nodes[seq].kids.push_back(item);
    }
    // Outside any group nobody is waiting for a \), so it is an error here; at greater depth the
    // parse_atom call that opened the group consumes it.
    if (depth == 0 && at_close()) {
      error = "unmatched \\)";
      return -1;
    }
    return seq;
  }

  int parse_atom(int depth)
  {
    unsigned char c = (unsigned char)pat[pos++];
    switch (c) {
    case '.': {
      int n = add(N_SET);
      nodes[n].set.fill();
      nodes[n].set.bits['\n' >> 3] &= (unsigned char)~(1 << ('\n' & 7));
      return n;
    }
    case '^': return add(N_BOL);
    case '$': return add(N_EOL);
    case '[': return parse_set();
    case '\\': {
      if (pos >= pat.size()) {
        error = "trailing backslash";
        return -1;
      }
      unsigned char e = (unsigned char)pat[pos++];
      if (e == '(') {
        if (ngroups == 9) {
          error = "too many groups";
          return -1;
        }
        // The number is taken before the body is parsed, so groups count by their opening: in
        // "\(a\(b\)\)" the outer one is 1 and the inner one 2.
        int g = ++ngroups;
        int body = parse_alt(depth + 1);
        if (body < 0) return -1;
        if (!at_close()) {
          error = "unmatched \\(";
          return -1;
        }
        pos += 2;
        int n = add(N_GROUP);
        nodes[n].c = g;
        nodes[n].kids.push_back(body);
        return n;
      }
      if (e >= '1' && e <= '9') {
        int n = add(N_REF);
        nodes[n].c = e - '0';
        // Only recorded here; strc_compile compares it with the final group count, so a reference
        // may stand before the group it names.
        if (e - '0' > maxref) maxref = e - '0';
        return n;
      }
      if (e == 'b') return add(N_WORDB);
      int n = add(N_CHAR);
      nodes[n].c = e;
      return n;
    }
    default: {
      int n = add(N_CHAR);
      nodes[n].c = c;
      return n;
    }
    }
  }

  int parse_set()
  {
    int n = add(N_SET);
    charset s;
    s.clear();
    bool complement = false;
    if (pos < pat.size() && pat[pos] == '^') {
      complement = true;
      pos++;
    }
    bool first = true;
    for (;;) {
      if (pos >= pat.size()) {
        error = "unmatched [";
        return -1;
      }
      unsigned char c = (unsigned char)pat[pos];
      // first is still true after a leading ^, so in "[^]a]" the first ] is a member and the
      // second one closes the set.
      if (c == ']' && !first) {
        pos++;
        break;
      }
      first = false;
      pos++;
      // A '-' directly before the closing ] is no range: "[a-]" holds 'a' and '-'. A backslash
      // gets no special treatment inside a set.
      if (pos + 1 < pat.size() && pat[pos] == '-' && pat[pos + 1] != ']') {
        unsigned char hi = (unsigned char)pat[pos + 1];
        pos += 2;
        if (hi < c) {
          error = "bad character range";
          return -1;
        }
        // x is an int so that the loop ends when hi is 255; an unsigned char would wrap to 0.
        for (int x = c; x <= hi; x++) s.add(x);
      } else {
        s.add(c);
      }
    }
    nodes[n].set = s;
    nodes[n].c = complement;      /* applied after case folding */
    return n;
  }
};

// Appends code for a finished tree to *out. nodes is not resized during this phase, so references
// into it stay valid across the recursive calls. norm maps each byte to its folded form, or to
// itself when case matters.
struct compiler {
  std::vector<node> &nodes;
  bool icase;
  unsigned char norm[256];
  strc_program *out;
  std::string error;

  compiler(std::vector<node> &n, bool ic, strc_program *o) : nodes(n), icase(ic), out(o)
  {
    for (int c = 0; c < 256; c++) norm[c] = (unsigned char)(ic ? fold(c) : c);
  }

  /* The set of bytes a one-character atom accepts. */
  charset atom_set(int id) const
  {
    const node &n = nodes[id];
    charset s;
    s.clear();
    if (n.kind == N_CHAR) {
      for (int x = 0; x < 256; x++) if (norm[x] == norm[n.c]) s.add(x);
    } else {
      for (int x = 0; x < 256; x++) if (n.set.has(x)) s.add(x);
      // Adds every byte that shares its folded form with a member: {'a'} becomes {'A', 'a'}.
      // Reading s while writing f keeps the input fixed during the scan.
      if (icase) {
        charset f = s;
        for (int x = 0; x < 256; x++)
          if (!f.has(x))
            for (int y = 0; y < 256; y++)
              if (norm[y] == norm[x] && s.has(y)) { f.add(x); break; }
        s = f;
      }
      // Inverting must come after folding. Ignoring case, "[^a]" then rejects both 'a' and 'A'; in
      // the other order, 'A' would be in the inverted set and folding would bring 'a' back.
      if (n.c) for (int i = 0; i < 32; i++) s.bits[i] = (unsigned char)~s.bits[i];
    }
    return s;
  }

  bool single(int id) const { return nodes[id].kind == N_CHAR || nodes[id].kind == N_SET; }

  // Tells whether id can match without consuming a byte, which decides whether a loop around it
  // needs a progress guard. The default covers stars, options, the zero-width tests and
  // references; a reference counts as nullable because its group may have captured the empty
  // string.
  bool nullable(int id) const
  {
    const node &n = nodes[id];
    switch (n.kind) {
    case N_CHAR: case N_SET: return false;
    case N_SEQ:
      for (int k : n.kids) if (!nullable(k)) return false;
      return true;
    case N_ALT:
      for (int k : n.kids) if (nullable(k)) return true;
      return false;
    case N_PLUS: case N_GROUP: return nullable(n.kids[0]);
    default: return true;
    }
  }

  /* When the first instruction emitted for id is bound to consume one byte
   * of *s, return true. */
  bool mandatory_first(int id, charset *s) const
  {
    const node &n = nodes[id];
    if (single(id)) {
      *s = atom_set(id);
      return true;
    }
    // A plus runs its body at least once, so its first byte is as certain as that of the body
    // alone.
    if (n.kind == N_PLUS && single(n.kids[0])) {
      *s = atom_set(n.kids[0]);
      return true;
    }
    return false;
  }

  /* Bytes that can start a match of id; false when unknown. */
  bool first_set(int id, charset *s, bool *null) const
  {
    const node &n = nodes[id];
    switch (n.kind) {
    case N_CHAR: case N_SET:
      s->unite(atom_set(id));
      *null = false;
      return true;
    case N_SEQ:
      // Collects items up to the first one that must consume: "a?b" adds 'a', goes on because the
      // option may be empty, adds 'b' and stops with {a, b}.
      for (int k : n.kids) {
        bool kn;
        if (!first_set(k, s, &kn)) return false;
        if (!kn) {
          *null = false;
          return true;
        }
      }
      *null = true;
      return true;
    case N_ALT: {
      bool any = false;
      for (int k : n.kids) {
        bool kn;
        if (!first_set(k, s, &kn)) return false;
        any = any || kn;
      }
      *null = any;
      return true;
    }
    case N_STAR: case N_OPT: {
      bool kn;
      if (!first_set(n.kids[0], s, &kn)) return false;
      *null = true;
      return true;
    }
    case N_PLUS: case N_GROUP:
      return first_set(n.kids[0], s, null);
    // The bytes depend on what the group captures during the match, so no set can be given, and
    // the failure passes up through all callers.
    case N_REF:
      return false;
    // Zero-width tests add no bytes; the item after them supplies the set.
    default:
      *null = true;
      return true;
    }
  }

  // Returns the index of an equal constant if there is one, so repeated literals and sets share an
  // entry. Literals, 32-byte sets and the 256-byte start table all live in this one pool.
  int pool(const std::string &s)
  {
    for (size_t i = 0; i < out->cpool.size(); i++)
      if (out->cpool[i] == s) return (int)i;
    out->cpool.push_back(s);
    return (int)out->cpool.size() - 1;
  }

  int pool_set(const charset &s) { return pool(std::string((const char *)s.bits, 32)); }

  size_t here() const { return out->prog.size(); }
  void emit(int op, long arg = 0) { out->prog.push_back(strc_instr(op, arg)); }
  /* A jump to be patched once its target is known. */
  size_t emit_jump(int op) { emit(op, 0); return here() - 1; }
  // Offsets count from the instruction after the jump: a jump at 3 with target 7 stores 3. The
  // opcode in the low 8 bits is kept.
  void patch(size_t at, size_t target)
  {
    int op = (int)(out->prog[at] & 0xFF);
    out->prog[at] = strc_instr(op, (long)target - (long)(at + 1));
  }
  void emit_jump_to(int op, size_t target) { emit(op, (long)target - (long)(here() + 1)); }

  // Registers are not given back when a loop ends, so each guarded loop in the program has its
  // own.
  bool new_register(long *r)
  {
    if (out->numregisters == 64) {
      error = "too many nested repetitions";
      return false;
    }
    *r = out->numregisters++;
    return true;
  }

  void emit_single(int id)
  {
    const node &n = nodes[id];
    if (n.kind == N_CHAR) {
      charset s = atom_set(id);
      // With case ignored, 'A' accepts two bytes and becomes CHARNORM with 97, while '1' accepts
      // only itself and stays a plain CHAR.
      if (s.count() == 1) emit(STRC_CHAR, n.c);
      else emit(STRC_CHARNORM, norm[n.c]);
      return;
    }
    charset s = atom_set(id);
    int cnt = s.count();
    if (cnt == 1) {
      for (int x = 0; x < 256; x++) if (s.has(x)) emit(STRC_CHAR, x);
      return;
    }
    emit(STRC_CHARCLASS, pool_set(s));
  }

  /* Emit id; simple_ok says that a one-character repetition at this point
   * may consume without ever giving characters back. */
  bool gen(int id, bool at_end, const charset *next_first)
  {
    const node &n = nodes[id];
    switch (n.kind) {
    case N_CHAR: case N_SET:
      emit_single(id);
      return true;
    case N_BOL: emit(STRC_BOL); return true;
    case N_EOL: emit(STRC_EOL); return true;
    case N_WORDB: emit(STRC_WORDBOUNDARY); return true;
    case N_REF: emit(STRC_REFGROUP, n.c); return true;
    case N_GROUP:
      emit(STRC_BEGGROUP, n.c);
      // The body gets at_end false even for a last group, because ENDGROUP still follows it.
      if (!gen(n.kids[0], false, nullptr)) return false;
      emit(STRC_ENDGROUP, n.c);
      return true;
    case N_SEQ: return gen_seq(id, at_end);
    // For "a\|b" this gives 0 PUSHBACK -> 3, 1 CHAR a, 2 GOTO -> 4, 3 CHAR b. Each alternative but
    // the last leaves a backtrack point to the next one, which is what makes them tried in order.
    case N_ALT: {
      std::vector<size_t> ends;
      for (size_t i = 0; i < n.kids.size(); i++) {
        size_t alt = 0;
        bool last = i + 1 == n.kids.size();
        if (!last) alt = emit_jump(STRC_PUSHBACK);
        if (!gen(n.kids[i], at_end, nullptr)) return false;
        if (!last) {
          ends.push_back(emit_jump(STRC_GOTO));
          patch(alt, here());
        }
      }
      for (size_t e : ends) patch(e, here());
      return true;
    }
    case N_STAR: case N_PLUS: case N_OPT: {
      int body = n.kids[0];
      if (single(body)) {
        charset s = atom_set(body);
        /* Giving characters back cannot help when what follows must start
         * with a byte outside the set, or when nothing follows. */
        bool simple = at_end || (next_first && s.disjoint(*next_first));
        if (simple) {
          int op = n.kind == N_STAR ? STRC_SIMPLESTAR : n.kind == N_PLUS ? STRC_SIMPLEPLUS : STRC_SIMPLEOPT;
          emit(op, pool_set(s));
          return true;
        }
      }
      if (n.kind == N_OPT) {
        size_t alt = emit_jump(STRC_PUSHBACK);
        if (!gen(body, false, nullptr)) return false;
        patch(alt, here());
        return true;
      }
      bool guard = nullable(body);
      if (n.kind == N_PLUS && guard) {
        /* One mandatory iteration, which may be empty, then a guarded
         * star. */
        if (!gen(body, false, nullptr)) return false;
      }
      // The body comes first and the backtrack point after it, so one copy serves every iteration:
      // body, PUSHBACK past the GOTO, GOTO top.
      if (n.kind == N_PLUS && !guard) {
        size_t top = here();
        if (!gen(body, false, nullptr)) return false;
        size_t alt = emit_jump(STRC_PUSHBACK);
        emit_jump_to(STRC_GOTO, top);
        patch(alt, here());
        return true;
      }
      size_t top = here();
      // The exit is pushed before each iteration, so another turn is tried first and leaving the
      // loop is the fallback; that makes the repetition greedy.
      size_t alt = emit_jump(STRC_PUSHBACK);
      long reg = 0;
      if (guard) {
        if (!new_register(&reg)) return false;
        // SETMARK and CHECKPROGRESS bracket the body with the same register. Without them a body
        // that matches the empty string, as in "\(a*\)*", could go round for ever at one position.
        emit(STRC_SETMARK, reg);
      }
      if (!gen(body, false, nullptr)) return false;
      if (guard) emit(STRC_CHECKPROGRESS, reg);
      emit_jump_to(STRC_GOTO, top);
      patch(alt, here());
      if (out->prog.size() > 1000000) {
        error = "pattern too large";
        return false;
      }
      return true;
    }
    }
    return true;
  }

  bool gen_seq(int id, bool at_end)
  {
    const std::vector<int> &items = nodes[id].kids;
    size_t i = 0;
    while (i < items.size()) {
      /* A run of two or more plain characters becomes one literal. */
      size_t j = i;
      while (j < items.size() && nodes[items[j]].kind == N_CHAR && nodes[items[j]].c != 0) j++;
      // A repeated character is wrapped in its operator node and so ends the run: "abc*" gives
      // STRING "ab" and then the star. A zero byte ends it too and is emitted by gen.
      if (j - i >= 2) {
        std::string lit;
        bool folded = false;
        for (size_t k = i; k < j; k++) {
          int c = nodes[items[k]].c;
          // One character with case variants makes the whole literal folded: ignoring case, "A1"
          // becomes STRINGNORM "a1", while "12" stays STRING.
          if (atom_set(items[k]).count() > 1) folded = true;
          lit += (char)norm[c];
        }
        if (folded) {
          emit(STRC_STRINGNORM, pool(lit));
        } else {
          std::string raw;
          for (size_t k = i; k < j; k++) raw += (char)nodes[items[k]].c;
          emit(STRC_STRING, pool(raw));
        }
        i = j;
        continue;
      }
      charset nf;
      // nf is filled only when mandatory_first succeeds, so a null pointer is passed otherwise and
      // gen then knows nothing about what follows.
      bool has_next = i + 1 < items.size() && mandatory_first(items[i + 1], &nf);
      bool last = i + 1 == items.size();
      if (!gen(items[i], last && at_end, has_next ? &nf : nullptr)) return false;
      i++;
    }
    return true;
  }
};

// Indexed by opcode, so the order must follow the STRC_ values; a new opcode needs a name here and
// a higher bound in strc_disassemble.
const char *opname[19] = {
  "CHAR", "CHARNORM", "STRING", "STRINGNORM", "CHARCLASS", "BOL", "EOL", "WORDBOUNDARY",
  "BEGGROUP", "ENDGROUP", "REFGROUP", "ACCEPT", "SIMPLEOPT", "SIMPLESTAR", "SIMPLEPLUS",
  "GOTO", "PUSHBACK", "SETMARK", "CHECKPROGRESS"
};

}  // namespace

// Uses the same fold as the compiler's norm table, so folded literals and a subject mapped through
// normtable agree.
std::string strc_fold_table()
{
  std::string t(256, '\0');
  for (int c = 0; c < 256; c++) t[c] = (char)fold(c);
  return t;
}

// On a parse error or a bad reference *out is left untouched; when code generation fails it has
// already been reset and holds a partial program, so use it only after a true result.
bool strc_compile(const std::string &pattern, bool case_insensitive, strc_program *out,
                  std::string *error)
{
  parser p(pattern);
  int root = p.parse_alt(0);
  if (root < 0) {
    *error = p.error;
    return false;
  }
  if (p.maxref > p.ngroups) {
    *error = "reference to a group that does not exist";
    return false;
  }
  *out = strc_program();
  // Groups are numbered from 1, so one more entry leaves index 0 free.
  out->numgroups = p.ngroups + 1;
  if (case_insensitive) {
    out->normtable = strc_fold_table();
  } else {
    out->normtable.resize(256);
    for (int c = 0; c < 256; c++) out->normtable[c] = (char)c;
  }
  compiler c(p.nodes, case_insensitive, out);
  // The root is generated with at_end true, since only ACCEPT comes after it.
  if (!c.gen(root, true, nullptr)) {
    *error = c.error;
    return false;
  }
  c.emit(STRC_ACCEPT);

  charset first;
  first.clear();
  bool null = true;
  // No table is made when the pattern can match the empty string, when the first bytes are unknown
  // or when all 256 are possible, as it could not rule out a start position.
  if (c.first_set(root, &first, &null) && !null && first.count() < 256) {
    std::string table(256, '\0');
    for (int x = 0; x < 256; x++) if (first.has(x)) table[x] = 1;
    out->startchars = c.pool(table);
  }
  return true;
}

std::string strc_disassemble(const strc_program &p)
{
  std::string s;
  char buf[96];
  for (size_t i = 0; i < p.prog.size(); i++) {
    long w = p.prog[i];
    int op = (int)(w & 0xFF);
    long arg = w >> 8;
    if (op <= 18) {
      // Jumps are printed with their absolute target, undoing patch: index 3 with offset 3 shows
      // 7.
      if (op == STRC_GOTO || op == STRC_PUSHBACK)
        snprintf(buf, sizeof buf, "%3zu %s -> %ld\n", i, opname[op], (long)i + 1 + arg);
      else
        snprintf(buf, sizeof buf, "%3zu %s %ld\n", i, opname[op], arg);
    } else {
      snprintf(buf, sizeof buf, "%3zu op%d %ld\n", i, op, arg);
    }
    s += buf;
  }
  snprintf(buf, sizeof buf, "groups %ld registers %ld startchars %ld\n", p.numgroups, p.numregisters,
           p.startchars);
  s += buf;
  return s;
}

// Copies the program into a heap block of six fields, calling the runtime only through fns. Each
// new block goes straight into a slot, because the next allocation may run the collector.
value strc_build_value(const strc_program &p, const strc_host_fns *fns)
{
  /* Slots: 0 prog, 1 cpool, 2 normtable, 3 scratch string, 4 result. */
  value slots[5] = {VORN_UNIT, VORN_UNIT, VORN_UNIT, VORN_UNIT, VORN_UNIT};
  vorn_domain_state *ds = fns->get_domain_state();
  struct vorn_local_roots frame;
  frame.next = ds->local_roots;
  frame.ntables = 1;
  frame.nitems = 5;
  frame.tables[0] = slots;
  // The frame must be linked before the first allocation, so that the collector sees and updates
  // the slots.
  ds->local_roots = &frame;

  slots[0] = fns->alloc(p.prog.size(), 0);
  for (size_t i = 0; i < p.prog.size(); i++) fns->modify(&vorn_field(slots[0], i), vorn_val_int(p.prog[i]));
  // An empty pool uses the shared zero-size atom instead of allocating a block without fields.
  slots[1] = p.cpool.empty() ? fns->atom(0) : fns->alloc(p.cpool.size(), 0);
  for (size_t i = 0; i < p.cpool.size(); i++) {
    slots[3] = fns->alloc_string(p.cpool[i].size());
    memcpy(vorn_bytes_val(slots[3]), p.cpool[i].data(), p.cpool[i].size());
    fns->modify(&vorn_field(slots[1], i), slots[3]);
  }
  slots[2] = fns->alloc_string(p.normtable.size());
  memcpy(vorn_bytes_val(slots[2]), p.normtable.data(), p.normtable.size());
  slots[4] = fns->alloc(6, 0);
  fns->modify(&vorn_field(slots[4], 0), slots[0]);
  fns->modify(&vorn_field(slots[4], 1), slots[1]);
  fns->modify(&vorn_field(slots[4], 2), slots[2]);
  fns->modify(&vorn_field(slots[4], 3), vorn_val_int(p.numgroups));
  fns->modify(&vorn_field(slots[4], 4), vorn_val_int(p.numregisters));
  fns->modify(&vorn_field(slots[4], 5), vorn_val_int(p.startchars));
  // The result is read from its slot while still rooted, and nothing allocates after that. The
  // frame lives on this function's stack, so it must be unlinked before returning.
  value res = slots[4];
  ds->local_roots = frame.next;
  return res;
}

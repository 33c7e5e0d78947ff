/* The regular-expression matcher: a backtracking interpreter over the
 * compiled program, and the primitives built on it (anchored match, partial
 * match, forward and backward search, replacement text).
 *
 * The compiled value is produced outside this library.  Each primitive
 * checks it once (re_check) so that a malformed value can never make the
 * interpreter read or write outside its tables or the subject string; the
 * interpreter itself then runs without bounds checks. */
#include <string.h>
#ifdef __SSE2__
#include <emmintrin.h>
#endif
#include "strstubs.h"

/* Opcodes, numbered as the program compiler emits them. */
enum {
  CHAR = 0,
  CHARNORM = 1,
  STRING = 2,
  STRINGNORM = 3,
  CHARCLASS = 4,
  BOL = 5,
  EOL = 6,
  WORDBOUNDARY = 7,
  BEGGROUP = 8,
  ENDGROUP = 9,
  REFGROUP = 10,
  ACCEPT = 11,
  SIMPLEOPT = 12,
  SIMPLESTAR = 13,
  SIMPLEPLUS = 14,
  GOTO = 15,
  PUSHBACK = 16,
  SETMARK = 17,
  CHECKPROGRESS = 18
};

/* Fields of the compiled value. */
enum {
  RE_PROG = 0,
  RE_CPOOL = 1,
  RE_NORMTABLE = 2,
  RE_NUMGROUPS = 3,
  RE_NUMREGISTERS = 4,
  RE_STARTCHARS = 5,
  RE_NUMFIELDS = 6
};

#define RE_DEFAULT_GROUPS 10
#define RE_NUM_REGISTERS 64
#define BACKTRACK_STACK_BLOCK_SIZE 200
#define RE_SET_LENGTH 32
#define RE_TABLE_LENGTH 256
#define RE_MAX_RANGES 4

typedef const unsigned char *re_pos;

struct re_group {
  re_pos start;
  re_pos end;
};

typedef re_pos re_register;
typedef re_register progress_registers[RE_NUM_REGISTERS];

/* One entry of the backtrack stack.  A position record holds the resume
 * address with its low bit set and the text position; an undo record holds
 * the (aligned) address of a group field or register, low bit clear, and
 * the value it held before it was changed. */
struct backtrack_point {
  uintptr_t where;
  re_pos saved;
};

struct backtrack_stack {
  struct backtrack_stack *previous;
  struct backtrack_point point[BACKTRACK_STACK_BLOCK_SIZE];
};

/* Digits, ASCII letters, underscore and the Latin-1 letters. */
static const unsigned char re_word_letters[32] = {
  0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0x03,
  0xFE, 0xFF, 0xFF, 0x87, 0xFE, 0xFF, 0xFF, 0x07,
  0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
  0xFF, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF, 0x7F, 0xFF
};

#define In_bitset(set, c) (((set)[(c) >> 3] >> ((c) & 7)) & 1)

/* What re_check learned about a compiled value.  Valid as long as nothing
 * is allocated on the host heap. */
struct re_info {
  const value *prog;
  value cpool;
  const unsigned char *normtable;      /* NULL when no instruction needs it */
  intnat numgroups;
  intnat numregisters;
  const unsigned char *startchars;     /* NULL when there is none */
  int nstart;                          /* admitted start bytes, -1 until counted */
  unsigned char start[3];              /* the first three of them */
  int nranges;                         /* the table as ranges (re_count_start_bytes) */
  unsigned char range_lo[RE_MAX_RANGES], range_hi[RE_MAX_RANGES];
  /* The literal every match begins with (re_find_prefix); prefix_len is -1
   * until looked for, 0 when there is none. */
  const unsigned char *prefix;
  intnat prefix_len;
  const unsigned char *prefix_norm;    /* normtable for a normalised literal, else NULL */
  unsigned char prefix_byte;           /* the literal of CHAR and CHARNORM */
  int nfirst, nlast;                   /* candidate first and last bytes (3: more than two) */
  unsigned char first[2], last[2];
  int bol_first;                       /* the program begins with BOL */
};

static int re_is_string(value v)
{
  return vorn_is_block(v) && vorn_tag_val(v) == VORN_STRING_TAG;
}

static int re_is_array(value v)
{
  return vorn_is_block(v) && vorn_tag_val(v) == 0;
}

/* The pool entry at index arg when it exists and is a string of the given
 * length (any length when len is -1); else 0. */
static value re_pool_entry(value cpool, intnat arg, intnat len)
{
  if (arg < 0 || (uintnat)arg >= vorn_wosize_val(cpool)) return 0;
  value s = vorn_field(cpool, arg);
  if (!re_is_string(s)) return 0;
  if (len >= 0 && vorn_string_length(s) != (mlsize_t)len) return 0;
  return s;
}

/* Whether a path from instruction 0 can run past the last instruction:
 * a walk over the instructions reachable through fall-through and jumps
 * (already known to land inside prog).  Asked only when the last
 * instruction falls through, which a producer may leave behind as dead
 * code after the final ACCEPT. */
static int re_falls_off_end(const value *code, mlsize_t len)
{
  unsigned char *seen = (unsigned char *)vorn_stat_calloc_noexc(len, 1);
  mlsize_t *todo = (mlsize_t *)vorn_stat_alloc_noexc(len * sizeof(mlsize_t));
  if (seen == NULL || todo == NULL) {
    vorn_stat_free(seen);
    vorn_stat_free(todo);
    vorn_raise_out_of_memory();
  }
  mlsize_t ntodo = 0;
  int off_end = 0;
  seen[0] = 1;
  todo[ntodo++] = 0;
  while (ntodo > 0 && !off_end) {
    mlsize_t i = todo[--ntodo];
    intnat n = vorn_int_val(code[i]);
    intnat op = n & 0xFF;
    mlsize_t next[2];
    int nnext = 0;
    if (op == GOTO || op == PUSHBACK) next[nnext++] = (mlsize_t)((intnat)i + 1 + (n >> 8));
    if (op != GOTO && op != ACCEPT && op <= CHECKPROGRESS) {
      if (i + 1 == len) off_end = 1;
      else next[nnext++] = i + 1;
    }
    for (int k = 0; k < nnext; k++)
      if (!seen[next[k]]) {
        seen[next[k]] = 1;
        todo[ntodo++] = next[k];
      }
  }
  vorn_stat_free(seen);
  vorn_stat_free(todo);
  return off_end;
}

/* Check everything the interpreter relies on without checking, once per
 * primitive call; raise Invalid_argument(msg) when the value is malformed:
 * - the value is a block of tag 0 with at least six fields;
 * - prog is a non-empty array of integers, cpool an array of strings
 *   (the empty array allowed);
 * - numgroups is an integer from 1 to half the largest block size (the
 *   result has 2 * numgroups fields); numregisters an integer from 0 to 64;
 * - startchars is -1 or the index of a 256-byte pool string;
 * - STRING and STRINGNORM name a pool string (any length: a zero byte
 *   always ends it); CHARCLASS and the SIMPLE* name a 32-byte pool string;
 * - group numbers are below numgroups, register numbers below
 *   numregisters, and GOTO and PUSHBACK land inside prog;
 * - no path runs past the last instruction: it is ACCEPT, GOTO or an
 *   opcode outside 0..18, or it cannot be reached falling through;
 * - when CHARNORM or STRINGNORM occurs, normtable is a 256-byte string.
 * Opcodes outside 0..18 are left alone: executing one is a fatal stop.
 * Character codes above 255 are not refused: they never match. */
static void re_check(value re, const char *msg, struct re_info *info)
{
  if (!re_is_array(re) || vorn_wosize_val(re) < RE_NUMFIELDS) vorn_invalid_argument(msg);
  value prog = vorn_field(re, RE_PROG);
  value cpool = vorn_field(re, RE_CPOOL);
  value normtable = vorn_field(re, RE_NORMTABLE);
  value numgroups = vorn_field(re, RE_NUMGROUPS);
  value numregisters = vorn_field(re, RE_NUMREGISTERS);
  value startchars = vorn_field(re, RE_STARTCHARS);

  if (!re_is_array(prog) || vorn_wosize_val(prog) == 0) vorn_invalid_argument(msg);
  if (!re_is_array(cpool)) vorn_invalid_argument(msg);
  if (!vorn_is_int(numgroups) || !vorn_is_int(numregisters) || !vorn_is_int(startchars))
    vorn_invalid_argument(msg);
  intnat ngroups = vorn_int_val(numgroups);
  intnat nregs = vorn_int_val(numregisters);
  intnat start = vorn_int_val(startchars);
  /* The result array holds 2 * numgroups fields. */
  if (ngroups < 1 || (uintnat)ngroups > VORN_MAX_WOSIZE / 2) vorn_invalid_argument(msg);
  if (nregs < 0 || nregs > RE_NUM_REGISTERS) vorn_invalid_argument(msg);

  info->startchars = NULL;
  info->nstart = -1;
  info->prefix_len = -1;
  if (start != -1) {
    value t = re_pool_entry(cpool, start, RE_TABLE_LENGTH);
    if (!t) vorn_invalid_argument(msg);
    info->startchars = (const unsigned char *)t;
  }

  mlsize_t len = vorn_wosize_val(prog);
  const value *code = (const value *)prog;
  int needs_norm = 0;
  for (mlsize_t i = 0; i < len; i++) {
    value instr = code[i];
    if (!vorn_is_int(instr)) vorn_invalid_argument(msg);
    intnat n = vorn_int_val(instr);
    intnat arg = n >> 8;
    int ok = 1;
    switch (n & 0xFF) {
    case CHAR: case BOL: case EOL: case WORDBOUNDARY: case ACCEPT:
      break;
    case CHARNORM:
      needs_norm = 1;
      break;
    case STRINGNORM:
      needs_norm = 1;
      ok = re_pool_entry(cpool, arg, -1) != 0;
      break;
    case STRING:
      ok = re_pool_entry(cpool, arg, -1) != 0;
      break;
    case CHARCLASS: case SIMPLEOPT: case SIMPLESTAR: case SIMPLEPLUS:
      ok = re_pool_entry(cpool, arg, RE_SET_LENGTH) != 0;
      break;
    case BEGGROUP: case ENDGROUP: case REFGROUP:
      ok = arg >= 0 && arg < ngroups;
      break;
    case GOTO: case PUSHBACK: {
      intnat target = (intnat)i + 1 + arg;
      ok = target >= 0 && (uintnat)target < len;
      break;
    }
    case SETMARK: case CHECKPROGRESS:
      ok = arg >= 0 && arg < nregs;
      break;
    default:
      break;
    }
    if (!ok) vorn_invalid_argument(msg);
  }
  /* Execution must never run past the last instruction. */
  intnat lastop = vorn_int_val(code[len - 1]) & 0xFF;
  if (lastop != ACCEPT && lastop != GOTO && lastop <= CHECKPROGRESS && re_falls_off_end(code, len))
    vorn_invalid_argument(msg);

  info->normtable = NULL;
  if (needs_norm) {
    if (!re_is_string(normtable) || vorn_string_length(normtable) != RE_TABLE_LENGTH)
      vorn_invalid_argument(msg);
    info->normtable = (const unsigned char *)normtable;
  }
  info->prog = code;
  info->bol_first = (vorn_int_val(code[0]) & 0xFF) == BOL;
  info->cpool = cpool;
  info->numgroups = ngroups;
  info->numregisters = nregs;
}

/* Release every block of the backtrack stack above the frame's own. */
static void re_free_stack(struct backtrack_stack *stack, struct backtrack_stack *initial)
{
  while (stack != initial) {
    struct backtrack_stack *prev = stack->previous;
    vorn_stat_free(stack);
    stack = prev;
  }
}

/* The group array of a match: start and end offsets of each group, -1 -1
 * for a group that did not take part.  Reads no byte of any host value. */
static value re_alloc_groups(const struct re_group *groups, intnat numgroups, re_pos starttxt)
{
  value res = vorn_alloc((mlsize_t)numgroups * 2, 0);
  for (intnat i = 0; i < numgroups; i++) {
    if (groups[i].start == NULL || groups[i].end == NULL) {
      vorn_field(res, i * 2) = vorn_val_int(-1);
      vorn_field(res, i * 2 + 1) = vorn_val_int(-1);
    } else {
      vorn_field(res, i * 2) = vorn_val_int((uintptr_t)groups[i].start - (uintptr_t)starttxt);
      vorn_field(res, i * 2 + 1) = vorn_val_int((uintptr_t)groups[i].end - (uintptr_t)starttxt);
    }
  }
  return res;
}

/* Whether the instruction instr (of a checked program) fails at once on
 * the text byte c, before anything else: a first byte that does not
 * match.  Instructions that can do anything else there answer no. */
static inline int re_fails_at(intnat instr, unsigned char c, value cpool, const unsigned char *normtable)
{
  intnat arg = instr >> 8;
  switch (instr & 0xFF) {
  case CHAR:
    return arg != c;
  case CHARNORM:
    return normtable[c] != arg;
  case STRING: {
    unsigned char first = *(const unsigned char *)vorn_field(cpool, arg);
    return first != 0 && first != c;
  }
  case STRINGNORM: {
    unsigned char first = *(const unsigned char *)vorn_field(cpool, arg);
    return first != 0 && first != normtable[c];
  }
  case CHARCLASS: case SIMPLEPLUS:
    return !In_bitset((const unsigned char *)vorn_field(cpool, arg), c);
  default:
    return 0;
  }
}

/* Whether the path from instruction p fails at once on the text byte c:
 * its first instruction that consumes (re_path_first) fails on c, and
 * before it there are only instructions that consume nothing and cannot
 * succeed where that one fails (group and register changes, which
 * backtracking undoes, the assertions and GOTO).  Looks at a few
 * instructions only. */
static inline intnat re_path_first(const value *p)
{
  for (int k = 0; k < 8; k++) {
    intnat instr = vorn_int_val(*p++);
    switch (instr & 0xFF) {
    case BEGGROUP: case ENDGROUP: case SETMARK: case BOL: case EOL: case WORDBOUNDARY: case CHECKPROGRESS:
      continue;
    case GOTO:
      p += instr >> 8;
      continue;
    default:
      return instr;
    }
  }
  return ACCEPT;                       /* undecided: fails at once on nothing */
}

static inline int re_path_fails_at(const value *p, unsigned char c, value cpool, const unsigned char *normtable)
{
  return re_fails_at(re_path_first(p), c, cpool, normtable);
}

/* How the matcher goes on when every path of an attempt has failed: an
 * anchored match stops; a search moves to its next candidate position
 * (re_next_attempt) and starts again there. */
enum { RE_ANCHORED, RE_SEARCH_FORWARD, RE_SEARCH_BACKWARD };

static re_pos re_next_attempt(struct re_info *info, int search, re_pos starttxt, re_pos txt, re_pos endtxt);

/* Run the program of re (already checked) at txt, and for a search at each
 * later candidate in turn.  Returns the group array of the first success,
 * or 0 (no value) when no path succeeds; a failure allocates nothing on the
 * host heap.
 *
 * Every change to a group or a register pushes an undo record, so when an
 * attempt has failed, backtracking has put them all back as they were set
 * up: the next attempt only sets the start of group 0 again. */
static value re_match(struct re_info *re, re_pos starttxt, re_pos txt, re_pos endtxt,
                      int accept_partial_match, int search)
{
  struct re_group default_groups[RE_DEFAULT_GROUPS];
  progress_registers re_register;
  struct backtrack_stack initial_stack;
  struct re_group *groups;
  intnat numgroups = re->numgroups;
  value cpool = re->cpool;
  const unsigned char *normtable = re->normtable;

  if (numgroups <= RE_DEFAULT_GROUPS) {
    groups = default_groups;
  } else {
    groups = (struct re_group *)vorn_stat_alloc(sizeof(struct re_group) * (size_t)numgroups);
  }
  for (intnat i = 1; i < numgroups; i++) {
    groups[i].start = NULL;
    groups[i].end = NULL;
  }
  groups[0].start = txt;
  groups[0].end = NULL;
  for (intnat i = 0; i < re->numregisters; i++) re_register[i] = NULL;

  const value *pc = re->prog;
  struct backtrack_stack *stack = &initial_stack;
  int sp = 0;                      /* entries used in the current block */
  initial_stack.previous = NULL;

#define PUSH_ENTRY(w, s)                                                      \
  do {                                                                        \
    if (sp == BACKTRACK_STACK_BLOCK_SIZE) {                                   \
      struct backtrack_stack *nb = (struct backtrack_stack *)                 \
        vorn_stat_alloc_noexc(sizeof(struct backtrack_stack));                \
      if (nb == NULL) goto out_of_memory;                                     \
      nb->previous = stack;                                                   \
      stack = nb;                                                             \
      sp = 0;                                                                 \
    }                                                                         \
    stack->point[sp].where = (w);                                             \
    stack->point[sp].saved = (s);                                             \
    sp++;                                                                     \
  } while (0)
#define PUSH_UNDO(loc) PUSH_ENTRY((uintptr_t)&(loc), (loc))
#define END_OF_TEXT() do { if (accept_partial_match) goto accept; goto backtrack; } while (0)

  for (;;) {
    intnat instr = vorn_int_val(*pc++);
    intnat arg = instr >> 8;
    switch (instr & 0xFF) {
    case CHAR:
      if (txt == endtxt) END_OF_TEXT();
      if (*txt != arg) goto backtrack;
      txt++;
      break;
    case CHARNORM:
      if (txt == endtxt) END_OF_TEXT();
      if (normtable[*txt] != arg) goto backtrack;
      txt++;
      break;
    case STRING: {
      const unsigned char *s = (const unsigned char *)vorn_field(cpool, arg);
      for (; *s != 0; s++, txt++) {
        if (txt == endtxt) END_OF_TEXT();
        if (*txt != *s) goto backtrack;
      }
      break;
    }
    case STRINGNORM: {
      const unsigned char *s = (const unsigned char *)vorn_field(cpool, arg);
      for (; *s != 0; s++, txt++) {
        if (txt == endtxt) END_OF_TEXT();
        if (normtable[*txt] != *s) goto backtrack;
      }
      break;
    }
    case CHARCLASS: {
      const unsigned char *set = (const unsigned char *)vorn_field(cpool, arg);
      if (txt == endtxt) END_OF_TEXT();
      if (!In_bitset(set, *txt)) goto backtrack;
      txt++;
      /* The loop of a greedy repetition of the class: CHARCLASS, PUSHBACK
       * to the exit, GOTO back.  Its rounds run here, each exactly as the
       * three instructions would: an entry for the exit (unless the exit
       * fails at once on the byte, as PUSHBACK decides), then the class
       * again. */
      intnat n1 = vorn_int_val(pc[0]), n2 = vorn_int_val(pc[1]);
      if (n1 == ((1 << 8) | PUSHBACK) && n2 == ((-3 * 256) | GOTO)) {
        const value *exit = pc + 2;
        intnat first = re_path_first(exit);
        for (;;) {
          if (txt == endtxt) {
            PUSH_ENTRY((uintptr_t)exit | 1, txt);
            END_OF_TEXT();
          }
          unsigned char c = *txt;
          if (!re_fails_at(first, c, cpool, normtable)) PUSH_ENTRY((uintptr_t)exit | 1, txt);
          if (!In_bitset(set, c)) goto backtrack;
          txt++;
        }
      }
      break;
    }
    case BOL:
      if (txt > starttxt && txt[-1] != '\n') goto backtrack;
      break;
    case EOL:
      if (txt < endtxt && *txt != '\n') goto backtrack;
      break;
    case WORDBOUNDARY:
      if (txt == starttxt) {
        if (txt == endtxt) END_OF_TEXT();
        if (!In_bitset(re_word_letters, *txt)) goto backtrack;
      } else if (txt == endtxt) {
        if (!In_bitset(re_word_letters, txt[-1])) goto backtrack;
      } else {
        if (In_bitset(re_word_letters, txt[-1]) == In_bitset(re_word_letters, *txt)) goto backtrack;
      }
      break;
    case BEGGROUP:
      PUSH_UNDO(groups[arg].start);
      groups[arg].start = txt;
      break;
    case ENDGROUP:
      PUSH_UNDO(groups[arg].end);
      groups[arg].end = txt;
      break;
    case REFGROUP: {
      re_pos s = groups[arg].start, e = groups[arg].end;
      if (s == NULL || e == NULL) goto backtrack;
      for (; s < e; s++, txt++) {
        if (txt == endtxt) END_OF_TEXT();
        if (*txt != *s) goto backtrack;
      }
      break;
    }
    case ACCEPT:
      goto accept;
    case SIMPLEOPT: {
      const unsigned char *set = (const unsigned char *)vorn_field(cpool, arg);
      if (txt < endtxt && In_bitset(set, *txt)) txt++;
      break;
    }
    case SIMPLESTAR: {
      const unsigned char *set = (const unsigned char *)vorn_field(cpool, arg);
      while (txt < endtxt && In_bitset(set, *txt)) txt++;
      break;
    }
    case SIMPLEPLUS: {
      const unsigned char *set = (const unsigned char *)vorn_field(cpool, arg);
      if (txt == endtxt) END_OF_TEXT();
      if (!In_bitset(set, *txt)) goto backtrack;
      txt++;
      while (txt < endtxt && In_bitset(set, *txt)) txt++;
      break;
    }
    case GOTO:
      pc += arg;
      break;
    case PUSHBACK: {
      /* The path after the PUSHBACK goes first, its target when that path
       * has failed.  A path whose first consuming instruction fails at
       * once on the byte at txt (re_path_fails_at) would fail at once
       * whenever it ran from here, so:
       * - at the end of a loop (a GOTO after the PUSHBACK, taken at once),
       *   an entry for a loop exit that fails so is not pushed: it would
       *   only be popped and fail;
       * - otherwise, when the path after fails so, the target is taken at
       *   once instead, with nothing pushed, and a PUSHBACK there is
       *   treated the same way (a chain of alternatives). */
      intnat next = vorn_int_val(*pc);
      if ((next & 0xFF) == GOTO) {
        if (txt == endtxt || !re_path_fails_at(pc + arg, *txt, cpool, normtable))
          PUSH_ENTRY((uintptr_t)(pc + arg) | 1, txt);
        pc += 1 + (next >> 8);
        break;
      }
      for (;;) {
        if (txt == endtxt || !re_path_fails_at(pc, *txt, cpool, normtable)) {
          PUSH_ENTRY((uintptr_t)(pc + arg) | 1, txt);
          break;
        }
        pc += arg;
        next = vorn_int_val(*pc);
        if ((next & 0xFF) != PUSHBACK) break;
        pc++;
        arg = next >> 8;
      }
      break;
    }
    case SETMARK:
      PUSH_UNDO(re_register[arg]);
      re_register[arg] = txt;
      break;
    case CHECKPROGRESS:
      if (re_register[arg] == txt) goto backtrack;
      break;
    default:
      vorn_fatal_error("impossible case in re_match");
    }
    continue;

  backtrack:
    for (;;) {
      if (sp == 0) {
        struct backtrack_stack *prev = stack->previous;
        if (prev == NULL) {
          re_pos next = search == RE_ANCHORED ? NULL : re_next_attempt(re, search, starttxt, groups[0].start, endtxt);
          if (next != NULL) {
            groups[0].start = txt = next;
            pc = re->prog;
            break;
          }
          if (groups != default_groups) vorn_stat_free(groups);
          return 0;
        }
        vorn_stat_free(stack);
        stack = prev;
        sp = BACKTRACK_STACK_BLOCK_SIZE;
      }
      sp--;
      uintptr_t where = stack->point[sp].where;
      if (where & 1) {
        pc = (const value *)(where & ~(uintptr_t)1);
        txt = stack->point[sp].saved;
        break;
      }
      *(re_pos *)where = stack->point[sp].saved;
    }
  }

accept: {
    re_free_stack(stack, &initial_stack);
    groups[0].end = txt;
    value res;
    if (groups == default_groups) {
      res = re_alloc_groups(groups, numgroups, starttxt);
    } else {
      /* The allocation may raise: keep the table's release on every path by
       * copying nothing and freeing afterwards; out of memory here ends the
       * primitive, so release first what cannot be reached after a raise. */
      struct vorn_exn_handler h;
      if (VORN_TRY(&h)) {
        res = re_alloc_groups(groups, numgroups, starttxt);
        vorn_pop_handler(&h);
      } else {
        vorn_stat_free(groups);
        vorn_raise(h.exn);
      }
      vorn_stat_free(groups);
    }
    return res;
  }

out_of_memory:
  re_free_stack(stack, &initial_stack);
  if (groups != default_groups) vorn_stat_free(groups);
  vorn_raise_out_of_memory();

#undef PUSH_ENTRY
#undef PUSH_UNDO
#undef END_OF_TEXT
}

/* Common set-up of the matching primitives: check the value and the
 * position; the bounds of the subject's bytes and the position to start
 * at. */
static void re_setup(value re, value str, value pos, const char *msg, struct re_info *info, re_pos *starttxt,
                     re_pos *txt, re_pos *endtxt)
{
  re_check(re, msg, info);
  if (!re_is_string(str)) vorn_invalid_argument(msg);
  if (!vorn_is_int(pos)) vorn_invalid_argument(msg);
  intnat p = vorn_int_val(pos);
  mlsize_t len = vorn_string_length(str);
  if (p < 0 || (uintnat)p > len) vorn_invalid_argument(msg);
  *starttxt = (re_pos)vorn_string_val(str);
  *txt = *starttxt + p;
  *endtxt = *starttxt + len;
}

static value re_result(value res)
{
  return res ? res : vorn_atom(0);
}

VORN_REGEXVM_API value re_string_match(value re, value str, value pos)
{
  struct re_info info;
  re_pos starttxt, txt, endtxt;
  re_setup(re, str, pos, "Str.string_match", &info, &starttxt, &txt, &endtxt);
  return re_result(re_match(&info, starttxt, txt, endtxt, 0, RE_ANCHORED));
}

VORN_REGEXVM_API value re_partial_match(value re, value str, value pos)
{
  struct re_info info;
  re_pos starttxt, txt, endtxt;
  re_setup(re, str, pos, "Str.string_partial_match", &info, &starttxt, &txt, &endtxt);
  return re_result(re_match(&info, starttxt, txt, endtxt, 1, RE_ANCHORED));
}

/* Skipping loops of the forward search.  re_skip_forward returns the
 * first position at or after txt (and before endtxt) whose byte the table
 * admits, or endtxt, passing over positions where the program is bound to
 * fail at once: positions where its leading literal is not in the text.
 * A failed attempt has no effect, so leaving such positions out changes
 * no result; the faster loops differ only in speed. */

/* What the scan knows of a program, worked out when a search first meets
 * a long gap (most calls of a search that matches often never do). */
static void re_count_start_bytes(struct re_info *info);
static void re_find_prefix(struct re_info *info);

/* Admitted bytes as at most RE_MAX_RANGES ranges lo..hi (a single byte is
 * a range of one); nranges is RE_MAX_RANGES + 1 when there are more. */
static void re_count_start_bytes(struct re_info *info)
{
  /* The table as 256 bits, then its runs of admitted bytes: a run starts
   * at a bit whose lower neighbour is clear and ends at one whose upper
   * neighbour is clear. */
  const unsigned char *t = info->startchars;
  uint64_t bits[4];
#ifdef __SSE2__
  const __m128i zero = _mm_setzero_si128();
  for (int w = 0; w < 4; w++) {
    uint64_t word = 0;
    for (int k = 0; k < 4; k++) {
      __m128i x = _mm_loadu_si128((const __m128i *)(t + 64 * w + 16 * k));
      word |= (uint64_t)(uint16_t)~_mm_movemask_epi8(_mm_cmpeq_epi8(x, zero)) << (16 * k);
    }
    bits[w] = word;
  }
#else
  for (int w = 0; w < 4; w++) {
    uint64_t word = 0;
    for (int c = 0; c < 64; c++)
      if (t[64 * w + c]) word |= (uint64_t)1 << c;
    bits[w] = word;
  }
#endif
  int count = 0, nranges = 0, nhi = 0;
  for (int w = 0; w < 4; w++) {
    uint64_t word = bits[w];
    if (word == 0) continue;
    uint64_t below = w > 0 ? bits[w - 1] >> 63 : 0;
    uint64_t above = w < 3 ? bits[w + 1] << 63 : 0;
    uint64_t starts = word & ~((word << 1) | below);
    uint64_t ends = word & ~((word >> 1) | above);
    for (uint64_t m = word; m && count < 3; m &= m - 1) info->start[count++] = (unsigned char)(64 * w + __builtin_ctzll(m));
    for (; starts && nranges <= RE_MAX_RANGES; starts &= starts - 1, nranges++)
      if (nranges < RE_MAX_RANGES) info->range_lo[nranges] = (unsigned char)(64 * w + __builtin_ctzll(starts));
    for (; ends && nhi < RE_MAX_RANGES; ends &= ends - 1, nhi++)
      info->range_hi[nhi] = (unsigned char)(64 * w + __builtin_ctzll(ends));
  }
  info->nstart = __builtin_popcountll(bits[0]) + __builtin_popcountll(bits[1]) + __builtin_popcountll(bits[2]) +
                 __builtin_popcountll(bits[3]);
  info->nranges = nranges > RE_MAX_RANGES ? RE_MAX_RANGES + 1 : nranges;
}

/* The bytes c with norm[c] == x (norm NULL: x itself), at most two; returns
 * their number, or 3 when there are more. */
static int re_preimage(const unsigned char *norm, unsigned char x, unsigned char out[2])
{
  if (norm == NULL) {
    out[0] = out[1] = x;
    return 1;
  }
  int n = 0;
#ifdef __SSE2__
  __m128i vx = _mm_set1_epi8((char)x);
  for (int c = 0; c < RE_TABLE_LENGTH; c += 16) {
    unsigned mask = (unsigned)_mm_movemask_epi8(
      _mm_cmpeq_epi8(_mm_loadu_si128((const __m128i *)(norm + c)), vx));
    for (; mask; mask &= mask - 1) {
      if (n == 2) return 3;
      out[n++] = (unsigned char)(c + __builtin_ctz(mask));
    }
  }
#else
  for (int c = 0; c < RE_TABLE_LENGTH; c++)
    if (norm[c] == x) {
      if (n == 2) return 3;
      out[n++] = (unsigned char)c;
    }
#endif
  if (n == 1) out[1] = out[0];
  return n;
}

/* The literal every match begins with: the first instruction that
 * consumes, when only instructions that neither consume nor branch come
 * before it and it is CHAR, CHARNORM, STRING or STRINGNORM.  Sets
 * prefix_len to 0 when there is none. */
static void re_find_prefix(struct re_info *info)
{
  info->prefix_len = 0;
  const value *pc = info->prog;
  for (;;) {
    intnat n = vorn_int_val(*pc++);
    intnat op = n & 0xFF, arg = n >> 8;
    switch (op) {
    case BOL: case EOL: case WORDBOUNDARY: case BEGGROUP: case ENDGROUP: case SETMARK: case CHECKPROGRESS:
      continue;
    case CHAR: case CHARNORM:
      if (arg < 0 || arg > 255) return;
      info->prefix_byte = (unsigned char)arg;
      info->prefix = &info->prefix_byte;
      info->prefix_len = 1;
      info->prefix_norm = op == CHARNORM ? info->normtable : NULL;
      break;
    case STRING: case STRINGNORM: {
      value s = vorn_field(info->cpool, arg);
      info->prefix = (const unsigned char *)s;
      info->prefix_len = (intnat)strnlen((const char *)s, vorn_string_length(s));
      info->prefix_norm = op == STRINGNORM ? info->normtable : NULL;
      break;
    }
    default:
      return;
    }
    break;
  }
  if (info->prefix_len == 0) return;
  /* Candidate first bytes: the bytes whose image is the literal's first
   * byte (of those the table admits, when it admits one or two); the scan
   * looks for them, and for the last byte at its distance. */
  intnat len = info->prefix_len;
  int nfirst = 0;
  if (info->nstart <= 2) {
    for (int k = 0; k < info->nstart; k++) {
      unsigned char c = info->start[k];
      unsigned char img = info->prefix_norm ? info->prefix_norm[c] : c;
      if (img == info->prefix[0]) info->first[nfirst++] = c;
    }
    if (nfirst == 1) info->first[1] = info->first[0];
  } else {
    nfirst = re_preimage(info->prefix_norm, info->prefix[0], info->first);
  }
  info->nfirst = nfirst;
  info->nlast = 0;
  if (nfirst > 0 && len > 1) {
    info->nlast = re_preimage(info->prefix_norm, info->prefix[len - 1], info->last);
    if (info->nlast == 0) info->nfirst = 0;    /* no byte reads as the last one */
  }
}

/* Whether the leading literal is at q (which the caller has checked to
 * leave room for it). */
static inline int re_prefix_at(const struct re_info *info, re_pos q)
{
  const unsigned char *lit = info->prefix, *norm = info->prefix_norm;
  intnat len = info->prefix_len;
  if (norm == NULL) return memcmp(q, lit, (size_t)len) == 0;
  for (intnat i = 0; i < len; i++)
    if (norm[q[i]] != lit[i]) return 0;
  return 1;
}

/* A candidate of the literal scan: admitted by the table, literal there. */
static inline int re_candidate(const struct re_info *info, re_pos q)
{
  return info->startchars[*q] != 0 && re_prefix_at(info, q);
}

/* Scan for the leading literal: positions whose first byte is one of
 * first[] and, for a literal of two or more bytes, whose byte at the
 * literal's last offset is one of last[], sixteen at a time; each is then
 * checked in full.  Positions too close to the end for the literal cannot
 * begin a match. */
static re_pos re_scan_prefix(const struct re_info *info, re_pos txt, re_pos endtxt)
{
  intnat d = info->prefix_len - 1;
  if (endtxt - txt <= d) return endtxt;
  re_pos stop = endtxt - d;           /* last candidate + 1 */
  if (d == 0 && info->nfirst == 1) {
    /* One byte: the C library's byte search. */
    while (txt < stop) {
      re_pos q = (re_pos)memchr(txt, info->first[0], (size_t)(stop - txt));
      if (q == NULL) break;
      if (info->startchars[*q]) return q;
      txt = q + 1;
    }
    return endtxt;
  }
#ifdef __SSE2__
  if (info->nlast <= 2) {
    __m128i f0 = _mm_set1_epi8((char)info->first[0]), f1 = _mm_set1_epi8((char)info->first[1]);
    unsigned char l0 = d > 0 ? info->last[0] : info->first[0], l1 = d > 0 ? info->last[1] : info->first[1];
    __m128i e0 = _mm_set1_epi8((char)l0), e1 = _mm_set1_epi8((char)l1);
    while (stop - txt >= 16) {
      __m128i a = _mm_loadu_si128((const __m128i *)txt);
      __m128i b = _mm_loadu_si128((const __m128i *)(txt + d));
      __m128i m = _mm_and_si128(_mm_or_si128(_mm_cmpeq_epi8(a, f0), _mm_cmpeq_epi8(a, f1)),
                                _mm_or_si128(_mm_cmpeq_epi8(b, e0), _mm_cmpeq_epi8(b, e1)));
      unsigned mask = (unsigned)_mm_movemask_epi8(m);
      while (mask) {
        re_pos q = txt + __builtin_ctz(mask);
        if (re_candidate(info, q)) return q;
        mask &= mask - 1;
      }
      txt += 16;
    }
  }
#endif
  for (; txt < stop; txt++) {
    unsigned char c = *txt;
    if ((c == info->first[0] || c == info->first[1]) && re_candidate(info, txt)) return txt;
  }
  return endtxt;
}

/* Scan for a byte in the table's ranges, sixteen at a time. */
static re_pos re_scan_ranges(const struct re_info *info, re_pos txt, re_pos endtxt)
{
#ifdef __SSE2__
  __m128i lo[RE_MAX_RANGES], width[RE_MAX_RANGES];
  int n = info->nranges;
  for (int k = 0; k < n; k++) {
    lo[k] = _mm_set1_epi8((char)info->range_lo[k]);
    width[k] = _mm_set1_epi8((char)(info->range_hi[k] - info->range_lo[k]));
  }
  while (endtxt - txt >= 16) {
    __m128i x = _mm_loadu_si128((const __m128i *)txt);
    __m128i hit = _mm_setzero_si128();
    for (int k = 0; k < n; k++) {
      /* x - lo, unsigned, is at most the width inside the range */
      __m128i t = _mm_sub_epi8(x, lo[k]);
      hit = _mm_or_si128(hit, _mm_cmpeq_epi8(_mm_min_epu8(t, width[k]), t));
    }
    unsigned mask = (unsigned)_mm_movemask_epi8(hit);
    if (mask) return txt + __builtin_ctz(mask);
    txt += 16;
  }
#endif
  const unsigned char *table = info->startchars;
  while (txt < endtxt && table[*txt] == 0) txt++;
  return txt;
}

static re_pos re_skip_forward(struct re_info *info, re_pos txt, re_pos endtxt)
{
  const unsigned char *table = info->startchars;
  /* Short gaps are common (tokens): look at a few bytes first, and work
   * out the faster scans only when the gap is longer. */
  re_pos near = endtxt - txt > 16 ? txt + 16 : endtxt;
  while (txt < near && table[*txt] == 0) txt++;
  if (txt < near || txt == endtxt) {
    if (txt == endtxt || info->prefix_len < 0 || info->prefix_len == 0) return txt;
    /* Known literal: a position without it is no candidate. */
    if (endtxt - txt >= info->prefix_len && re_prefix_at(info, txt)) return txt;
    txt++;
    if (txt == endtxt) return txt;
  }
  if (info->nstart < 0) {
    re_count_start_bytes(info);
    re_find_prefix(info);
  }
  if (info->nstart == 0) return endtxt;
  if (info->prefix_len > 0 && info->nfirst == 0) return endtxt;
  if (info->prefix_len > 0 && info->nfirst <= 2) return re_scan_prefix(info, txt, endtxt);
  if (info->nstart == 1) {
    re_pos hit = (re_pos)memchr(txt, info->start[0], (size_t)(endtxt - txt));
    return hit ? hit : endtxt;
  }
  if (info->nranges <= RE_MAX_RANGES) return re_scan_ranges(info, txt, endtxt);
  while (txt < endtxt && table[*txt] == 0) txt++;
  return txt;
}

/* A program that begins with BOL fails at once except at a line start:
 * the search goes straight to the next one. */
static re_pos re_next_line_start(re_pos starttxt, re_pos txt, re_pos endtxt)
{
  if (txt == starttxt || txt[-1] == '\n' || txt == endtxt) return txt;
  re_pos nl = (re_pos)memchr(txt, '\n', (size_t)(endtxt - txt));
  return nl ? nl + 1 : endtxt;
}

/* The first candidate at or after txt (at most endtxt) of a forward
 * search. */
static re_pos re_forward_candidate(struct re_info *info, re_pos starttxt, re_pos txt, re_pos endtxt)
{
  for (;;) {
    if (info->bol_first) txt = re_next_line_start(starttxt, txt, endtxt);
    if (info->startchars == NULL || txt == endtxt) return txt;
    re_pos next = re_skip_forward(info, txt, endtxt);
    /* The admitted byte may lie inside a line: look again from it. */
    if (next == txt || !info->bol_first) return next;
    txt = next;
  }
}

/* The first candidate at or before txt of a backward search.  At the
 * length, the byte examined is the zero byte that follows the contents of
 * every host string. */
static re_pos re_backward_candidate(const struct re_info *info, re_pos starttxt, re_pos txt)
{
  const unsigned char *table = info->startchars;
  if (table != NULL)
    while (txt > starttxt && table[*txt] == 0) txt--;
  return txt;
}

/* The candidate after a failed attempt at txt, or NULL when the positions
 * are exhausted.  Positions are compared before stepping so that stepping
 * below the first byte never forms a pointer outside the string. */
static re_pos re_next_attempt(struct re_info *info, int search, re_pos starttxt, re_pos txt, re_pos endtxt)
{
  if (search == RE_SEARCH_FORWARD)
    return txt == endtxt ? NULL : re_forward_candidate(info, starttxt, txt + 1, endtxt);
  return txt == starttxt ? NULL : re_backward_candidate(info, starttxt, txt - 1);
}

VORN_REGEXVM_API value re_search_forward(value re, value str, value startpos)
{
  struct re_info info;
  re_pos starttxt, txt, endtxt;
  re_setup(re, str, startpos, "Str.search_forward", &info, &starttxt, &txt, &endtxt);
  txt = re_forward_candidate(&info, starttxt, txt, endtxt);
  return re_result(re_match(&info, starttxt, txt, endtxt, 0, RE_SEARCH_FORWARD));
}

VORN_REGEXVM_API value re_search_backward(value re, value str, value startpos)
{
  struct re_info info;
  re_pos starttxt, txt, endtxt;
  re_setup(re, str, startpos, "Str.search_backward", &info, &starttxt, &txt, &endtxt);
  txt = re_backward_candidate(&info, starttxt, txt);
  return re_result(re_match(&info, starttxt, txt, endtxt, 0, RE_SEARCH_BACKWARD));
}

#define RE_REPLACE_BACKSLASH "Str.replace: illegal backslash sequence"
#define RE_REPLACE_UNMATCHED "Str.replace: reference to unmatched group"
#define RE_REPLACE_POSITIONS "Str.replace"

/* Longest result counted: the host refuses strings of this length, so a
 * longer total stays here instead of wrapping around. */
#define RE_REPLACE_MAX_LENGTH ((mlsize_t)VORN_MAX_WOSIZE * sizeof(value))

/* The start and end of group n in groups, checked against orig's length.
 * Returns 0 when the group did not take part in the match. */
static int re_group_span(value groups, int n, mlsize_t origlen, intnat *start, intnat *end)
{
  mlsize_t fields = vorn_wosize_val(groups);
  if ((uintnat)(2 * n) >= fields) return 0;
  value s = vorn_field(groups, 2 * n);
  if (!vorn_is_int(s)) vorn_invalid_argument(RE_REPLACE_POSITIONS);
  if (vorn_int_val(s) == -1) return 0;
  /* An array cut short after a start has no end to read. */
  if ((uintnat)(2 * n + 1) >= fields) vorn_invalid_argument(RE_REPLACE_POSITIONS);
  value e = vorn_field(groups, 2 * n + 1);
  if (!vorn_is_int(e)) vorn_invalid_argument(RE_REPLACE_POSITIONS);
  *start = vorn_int_val(s);
  *end = vorn_int_val(e);
  /* Positions must lie inside orig: no byte outside it is ever read. */
  if (*start < 0 || (uintnat)*start > origlen || *end < 0 || (uintnat)*end > origlen)
    vorn_invalid_argument(RE_REPLACE_POSITIONS);
  /* A partial match can stop inside a new iteration of a group, after its
   * start has moved past its old end: such a group copies nothing, as a
   * back reference to it matches nothing. */
  if (*end < *start) *end = *start;
  return 1;
}

VORN_REGEXVM_API value re_replacement_text(value repl, value groups, value orig)
{
  VORN_PARAM3(repl, groups, orig);
  VORN_LOCAL1(res);
  if (!re_is_string(repl) || !re_is_string(orig) || !vorn_is_block(groups) ||
      vorn_tag_val(groups) >= VORN_NO_SCAN_TAG)
    vorn_invalid_argument(RE_REPLACE_POSITIONS);
  mlsize_t len = vorn_string_length(repl);
  mlsize_t origlen = vorn_string_length(orig);
  const unsigned char *p = (const unsigned char *)vorn_string_val(repl);
  mlsize_t reslen = 0;
  for (mlsize_t i = 0; i < len; i++) {
    unsigned char c = p[i];
    if (c != '\\') { reslen++; continue; }
    if (i + 1 == len) vorn_failwith(RE_REPLACE_BACKSLASH);
    c = p[++i];
    if (c == '\\') {
      reslen += 1;
    } else if (c >= '0' && c <= '9') {
      intnat s = 0, e = 0;
      if (!re_group_span(groups, c - '0', origlen, &s, &e)) vorn_failwith(RE_REPLACE_UNMATCHED);
      reslen += (mlsize_t)(e - s);
    } else {
      reslen += 2;
    }
    if (reslen > RE_REPLACE_MAX_LENGTH) reslen = RE_REPLACE_MAX_LENGTH;
  }
  res = vorn_alloc_string(reslen);
  /* The allocation may have moved the arguments: take the pointers again. */
  p = (const unsigned char *)vorn_string_val(repl);
  const unsigned char *o = (const unsigned char *)vorn_string_val(orig);
  unsigned char *q = vorn_bytes_val(res);
  for (mlsize_t i = 0; i < len; i++) {
    unsigned char c = p[i];
    if (c != '\\') { *q++ = c; continue; }
    c = p[++i];
    if (c == '\\') {
      *q++ = '\\';
    } else if (c >= '0' && c <= '9') {
      intnat s = 0, e = 0;
      re_group_span(groups, c - '0', origlen, &s, &e);
      memcpy(q, o + s, (size_t)(e - s));
      q += e - s;
    } else {
      *q++ = '\\';
      *q++ = c;
    }
  }
  VORN_RETURN(res);
}

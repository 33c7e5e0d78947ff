/* The interpreter, instruction by instruction, on hand-written programs. */
#include "regexvm_test.h"

using namespace rt;

namespace {

// Builds one instruction word. The argument defaults to 0 for opcodes such as ACCEPT or BOL that
// are written without one. Jump arguments count from the instruction after the jump, so GOTO -3 at
// index 2 goes to index 0 (2 + 1 - 3), and adding or removing an instruction between a jump and
// its target means changing the argument too.
long I(int op, long arg = 0) { return strc_instr(op, arg); }

// An empty vector can stand for "no match" because a match reports at least the two offsets of
// group 0, even an empty match such as {0, 0}.
const std::vector<long> NOMATCH = {};

// One row of the table: a program, the call to make with it, and the offsets expected back. The
// rows are written as plain brace lists, so the order of the fields here is the order of the
// values in each row.
struct InstrCase {
  const char *what;
  strc_program prog;
  std::string subject;
  // Offset handed to the primitive: where an anchored match starts, or where a search makes its
  // first attempt.
  long pos;
  prim p;
  // Start and end offset for each group in turn, group 0 first, with -1 -1 for a group that is not
  // set. The length is twice the program's group count, so {0, 0, -1, -1} is an empty match with
  // group 1 unset.
  std::vector<long> want;   /* empty: no match */
};

// Builds the shared programs first, then the rows that use them. In mark_then_z the PUSHBACK leads
// to the CHECKPROGRESS at index 4. Searching "xab", the attempt at offset 1 takes the 'a', marks
// offset 2 in register 0 and fails on 'z'. The attempt at offset 2 must then find the register
// null: a mark of 2 left behind would make CHECKPROGRESS fail there, and the expected {2, 3} would
// be lost.
std::vector<InstrCase> instruction_cases() {
  const std::string abc = "abc";
  // Bit sets for CHARCLASS and the SIMPLE instructions. They go into a program's pool, and the
  // instruction's argument is the index of the pool entry, not a byte.
  const std::string set_abc = set_range('a', 'c');
  const std::string set_a = set_of("a");
  /* Consume an 'a', mark register 0 (or close group 1) there, fail on 'z';
   * the alternative needs a fresh register (group 1 unset) and a 'b'. */
  const strc_program mark_then_z =
    program({I(STRC_PUSHBACK, 3), I(STRC_CHAR, 'a'), I(STRC_SETMARK, 0), I(STRC_CHAR, 'z'), I(STRC_CHECKPROGRESS, 0),
             I(STRC_CHAR, 'b'), I(STRC_ACCEPT)}, {}, 1, 1);
  // The PUSHBACK leads to the CHAR 'b' at index 5, past the whole group. On "aab" the attempts at
  // offsets 0 and 1 both close group 1 before failing on 'z'. The one at offset 2 matches by the
  // alternative, so group 1 has to read -1 -1 there.
  const strc_program close_then_z =
    program({I(STRC_PUSHBACK, 4), I(STRC_BEGGROUP, 1), I(STRC_CHAR, 'a'), I(STRC_ENDGROUP, 1), I(STRC_CHAR, 'z'),
             I(STRC_CHAR, 'b'), I(STRC_ACCEPT)}, {}, 2);
  /* Twelve groups (a table in stat memory), all open, 11 closed after an 'a'. */
  std::vector<long> many;
  // Groups 1 to 11; with group 0, the whole match, that makes the twelve declared below.
  for (int g = 1; g < 12; g++) many.push_back(I(STRC_BEGGROUP, g));
  many.insert(many.end(), {I(STRC_CHAR, 'a'), I(STRC_ENDGROUP, 11), I(STRC_CHAR, 'b'), I(STRC_ACCEPT)});
  const strc_program twelve = program(many, {}, 12);
  // In "aaxaab" an 'a' directly followed by 'b' occurs only at offset 4, so both search directions
  // must end there: group 0 is 4 to 6, and group 11, closed straight after the 'a', is 4 to 5.
  std::vector<long> twelve_at_4 = {4, 6};
  // Groups 1 to 10 are opened by each attempt but never closed, and an open group is reported as
  // unset.
  for (int g = 1; g < 11; g++) twelve_at_4.insert(twelve_at_4.end(), {-1, -1});
  twelve_at_4.insert(twelve_at_4.end(), {4, 5});
  /* \([a]+\)b and \([a]+\)a as a class loop closing group 1 */
  const strc_program class_loop =
    program({I(STRC_BEGGROUP, 1), I(STRC_CHARCLASS, 0), I(STRC_PUSHBACK, 1), I(STRC_GOTO, -3), I(STRC_ENDGROUP, 1),
             I(STRC_CHAR, 'b'), I(STRC_ACCEPT)}, {set_a}, 2);
  // The same loop, but the byte after the group is one the loop itself also takes, so a match has
  // to give back a round: on "aaaa" the group ends at 3 and the last 'a' goes to the CHAR.
  strc_program class_loop_a = class_loop;
  // Index 5 is the CHAR after the ENDGROUP; it has to follow any change to the layout of
  // class_loop.
  class_loop_a.prog[5] = I(STRC_CHAR, 'a');
  // Subjects and pool entries with a zero byte are built with an explicit length, since a plain
  // literal would be cut at the zero. "\xD7" "a" is two literals because a hex escape would
  // swallow the 'a' as another digit. In "last pushed, first resumed" the two PUSHBACKs lead to
  // indices 4 and 7; CHAR 'z' fails on the empty subject, index 7 is resumed first and sets group
  // 2, so group 1 stays unset. A change of pool, groups or registers in a row must keep the
  // trailing arguments of program() in step.
  std::vector<InstrCase> t = {
    /* CHAR */
    {"CHAR matches its byte", program({I(STRC_CHAR, 'a'), I(STRC_ACCEPT)}), "abc", 0, STRING_MATCH, {0, 1}},
    {"CHAR fails on another byte", program({I(STRC_CHAR, 'a'), I(STRC_ACCEPT)}), "bbc", 0, STRING_MATCH, NOMATCH},
    {"CHAR at the end fails in a full match", program({I(STRC_CHAR, 'a'), I(STRC_ACCEPT)}), "", 0, STRING_MATCH, NOMATCH},
    {"CHAR at the end succeeds in a partial match", program({I(STRC_CHAR, 'a'), I(STRC_ACCEPT)}), "b", 1, PARTIAL_MATCH, {1, 1}},
    {"offsets count from the string's start", program({I(STRC_CHAR, 'a'), I(STRC_ACCEPT)}), "xxab", 2, STRING_MATCH, {2, 3}},
    {"CHAR of byte 0", program({I(STRC_CHAR, 0), I(STRC_ACCEPT)}), std::string("\0x", 2), 0, STRING_MATCH, {0, 1}},
    /* CHARNORM */
    {"CHARNORM reads through the table", program({I(STRC_CHARNORM, 'a'), I(STRC_ACCEPT)}), "A", 0, STRING_MATCH, {0, 1}},
    {"CHARNORM lower case", program({I(STRC_CHARNORM, 'a'), I(STRC_ACCEPT)}), "a", 0, STRING_MATCH, {0, 1}},
    {"CHARNORM Latin-1", program({I(STRC_CHARNORM, 0xE9), I(STRC_ACCEPT)}), "\xC9", 0, STRING_MATCH, {0, 1}},
    {"CHARNORM mismatch", program({I(STRC_CHARNORM, 'a'), I(STRC_ACCEPT)}), "b", 0, STRING_MATCH, NOMATCH},
    {"CHARNORM at the end, partial", program({I(STRC_CHARNORM, 'a'), I(STRC_ACCEPT)}), "", 0, PARTIAL_MATCH, {0, 0}},
    /* STRING */
    {"STRING matches its bytes", program({I(STRC_STRING, 0), I(STRC_ACCEPT)}, {abc}), "abcd", 0, STRING_MATCH, {0, 3}},
    {"STRING mismatch", program({I(STRC_STRING, 0), I(STRC_ACCEPT)}, {abc}), "abd", 0, STRING_MATCH, NOMATCH},
    {"STRING runs out, full", program({I(STRC_STRING, 0), I(STRC_ACCEPT)}, {abc}), "ab", 0, STRING_MATCH, NOMATCH},
    {"STRING runs out, partial", program({I(STRC_STRING, 0), I(STRC_ACCEPT)}, {abc}), "ab", 0, PARTIAL_MATCH, {0, 2}},
    {"STRING differs before the end, partial", program({I(STRC_STRING, 0), I(STRC_ACCEPT)}, {abc}), "ax", 0, PARTIAL_MATCH, NOMATCH},
    {"STRING stops at an inner zero byte", program({I(STRC_STRING, 0), I(STRC_ACCEPT)}, {std::string("ab\0cd", 5)}), "abxx", 0, STRING_MATCH, {0, 2}},
    {"empty STRING", program({I(STRC_STRING, 0), I(STRC_ACCEPT)}, {""}), "", 0, STRING_MATCH, {0, 0}},
    /* STRINGNORM */
    {"STRINGNORM folds the text", program({I(STRC_STRINGNORM, 0), I(STRC_ACCEPT)}, {abc}), "AbC", 0, STRING_MATCH, {0, 3}},
    {"STRINGNORM mismatch", program({I(STRC_STRINGNORM, 0), I(STRC_ACCEPT)}, {abc}), "AbD", 0, STRING_MATCH, NOMATCH},
    {"STRINGNORM runs out, partial", program({I(STRC_STRINGNORM, 0), I(STRC_ACCEPT)}, {abc}), "A", 0, PARTIAL_MATCH, {0, 1}},
    /* CHARCLASS */
    {"CHARCLASS member", program({I(STRC_CHARCLASS, 0), I(STRC_ACCEPT)}, {set_abc}), "b", 0, STRING_MATCH, {0, 1}},
    {"CHARCLASS non-member", program({I(STRC_CHARCLASS, 0), I(STRC_ACCEPT)}, {set_abc}), "d", 0, STRING_MATCH, NOMATCH},
    {"CHARCLASS high byte", program({I(STRC_CHARCLASS, 0), I(STRC_ACCEPT)}, {set_of("\xFF")}), "\xFF", 0, STRING_MATCH, {0, 1}},
    {"CHARCLASS at the end, partial", program({I(STRC_CHARCLASS, 0), I(STRC_ACCEPT)}, {set_abc}), "", 0, PARTIAL_MATCH, {0, 0}},
    /* BOL, EOL */
    {"BOL at offset 0", program({I(STRC_BOL), I(STRC_ACCEPT)}), "xy", 0, STRING_MATCH, {0, 0}},
    {"BOL inside a line", program({I(STRC_BOL), I(STRC_ACCEPT)}), "xy", 1, STRING_MATCH, NOMATCH},
    {"BOL after a newline before the start", program({I(STRC_BOL), I(STRC_ACCEPT)}), "x\ny", 2, STRING_MATCH, {2, 2}},
    {"BOL never ends the text, partial", program({I(STRC_BOL), I(STRC_ACCEPT)}), "ab", 2, PARTIAL_MATCH, NOMATCH},
    {"EOL at the end", program({I(STRC_EOL), I(STRC_ACCEPT)}), "ab", 2, STRING_MATCH, {2, 2}},
    {"EOL before a newline", program({I(STRC_EOL), I(STRC_ACCEPT)}), "a\nb", 1, STRING_MATCH, {1, 1}},
    {"EOL inside a line", program({I(STRC_EOL), I(STRC_ACCEPT)}), "ab", 1, STRING_MATCH, NOMATCH},
    /* WORDBOUNDARY */
    {"boundary, empty subject, full", program({I(STRC_WORDBOUNDARY), I(STRC_ACCEPT)}), "", 0, STRING_MATCH, NOMATCH},
    {"boundary, empty subject, partial", program({I(STRC_WORDBOUNDARY), I(STRC_ACCEPT)}), "", 0, PARTIAL_MATCH, {0, 0}},
    {"boundary at the start before a letter", program({I(STRC_WORDBOUNDARY), I(STRC_ACCEPT)}), "ab", 0, STRING_MATCH, {0, 0}},
    {"no boundary at the start before a space", program({I(STRC_WORDBOUNDARY), I(STRC_ACCEPT)}), " a", 0, STRING_MATCH, NOMATCH},
    {"boundary at the end after a digit", program({I(STRC_WORDBOUNDARY), I(STRC_ACCEPT)}), "a9", 2, STRING_MATCH, {2, 2}},
    {"no boundary at the end after a space", program({I(STRC_WORDBOUNDARY), I(STRC_ACCEPT)}), "a ", 2, PARTIAL_MATCH, NOMATCH},
    {"boundary between space and underscore", program({I(STRC_WORDBOUNDARY), I(STRC_ACCEPT)}), " _", 1, STRING_MATCH, {1, 1}},
    {"no boundary inside a word", program({I(STRC_WORDBOUNDARY), I(STRC_ACCEPT)}), "ab", 1, STRING_MATCH, NOMATCH},
    {"Latin-1 letter is a word letter", program({I(STRC_WORDBOUNDARY), I(STRC_ACCEPT)}), "\xC0 ", 1, STRING_MATCH, {1, 1}},
    {"0xD7 is not a word letter", program({I(STRC_WORDBOUNDARY), I(STRC_ACCEPT)}), "\xD7" "a", 1, STRING_MATCH, {1, 1}},
    {"0xF7 is not a word letter", program({I(STRC_WORDBOUNDARY), I(STRC_ACCEPT)}), "\xF7\xF8", 1, STRING_MATCH, {1, 1}},
    {"0xFF and 0xD6 are word letters", program({I(STRC_WORDBOUNDARY), I(STRC_ACCEPT)}), "\xD6\xFF", 1, STRING_MATCH, NOMATCH},
    /* groups */
    {"group around a byte", program({I(STRC_BEGGROUP, 1), I(STRC_CHAR, 'a'), I(STRC_ENDGROUP, 1), I(STRC_ACCEPT)}, {}, 2), "a", 0, STRING_MATCH, {0, 1, 0, 1}},
    {"empty group", program({I(STRC_BEGGROUP, 1), I(STRC_ENDGROUP, 1), I(STRC_ACCEPT)}, {}, 2), "a", 0, STRING_MATCH, {0, 0, 0, 0}},
    {"group never opened", program({I(STRC_BEGGROUP, 1), I(STRC_ENDGROUP, 1), I(STRC_ACCEPT)}, {}, 3), "", 0, STRING_MATCH, {0, 0, 0, 0, -1, -1}},
    {"group never closed", program({I(STRC_BEGGROUP, 1), I(STRC_ACCEPT)}, {}, 2), "", 0, STRING_MATCH, {0, 0, -1, -1}},
    {"group open at a partial end", program({I(STRC_BEGGROUP, 1), I(STRC_CHAR, 'a'), I(STRC_ENDGROUP, 1), I(STRC_ACCEPT)}, {}, 2), "", 0, PARTIAL_MATCH, {0, 0, -1, -1}},
    {"backtracking undoes group positions",
     program({I(STRC_PUSHBACK, 5), I(STRC_BEGGROUP, 1), I(STRC_CHAR, 'x'), I(STRC_ENDGROUP, 1), I(STRC_CHAR, 'z'),
              I(STRC_ACCEPT), I(STRC_CHAR, 'x'), I(STRC_ACCEPT)}, {}, 2),
     "xy", 0, STRING_MATCH, {0, 1, -1, -1}},
    /* REFGROUP */
    {"back reference repeats the group",
     program({I(STRC_BEGGROUP, 1), I(STRC_CHARCLASS, 0), I(STRC_ENDGROUP, 1), I(STRC_REFGROUP, 1), I(STRC_ACCEPT)}, {set_of("ab")}, 2),
     "aa", 0, STRING_MATCH, {0, 2, 0, 1}},
    {"back reference is exact",
     program({I(STRC_BEGGROUP, 1), I(STRC_CHARCLASS, 0), I(STRC_ENDGROUP, 1), I(STRC_REFGROUP, 1), I(STRC_ACCEPT)}, {set_of("aA")}, 2),
     "aA", 0, STRING_MATCH, NOMATCH},
    {"back reference runs out, partial",
     program({I(STRC_BEGGROUP, 1), I(STRC_STRING, 0), I(STRC_ENDGROUP, 1), I(STRC_REFGROUP, 1), I(STRC_ACCEPT)}, {"ab"}, 2),
     "aba", 0, PARTIAL_MATCH, {0, 3, 0, 2}},
    {"back reference to an unset group fails, partial too", program({I(STRC_REFGROUP, 1), I(STRC_ACCEPT)}, {}, 2), "", 0, PARTIAL_MATCH, NOMATCH},
    {"back reference to an empty group consumes nothing",
     program({I(STRC_BEGGROUP, 1), I(STRC_ENDGROUP, 1), I(STRC_REFGROUP, 1), I(STRC_CHAR, 'a'), I(STRC_ACCEPT)}, {}, 2),
     "a", 0, STRING_MATCH, {0, 1, 0, 0}},
    {"back reference to an inverted group consumes nothing",
     program({I(STRC_ENDGROUP, 1), I(STRC_CHAR, 'a'), I(STRC_BEGGROUP, 1), I(STRC_REFGROUP, 1), I(STRC_ACCEPT)}, {}, 2),
     "ab", 0, STRING_MATCH, {0, 1, 1, 0}},
    /* SIMPLEOPT, SIMPLESTAR, SIMPLEPLUS */
    {"SIMPLEOPT takes one", program({I(STRC_SIMPLEOPT, 0), I(STRC_CHAR, 'b'), I(STRC_ACCEPT)}, {set_a}), "ab", 0, STRING_MATCH, {0, 2}},
    {"SIMPLEOPT takes none", program({I(STRC_SIMPLEOPT, 0), I(STRC_CHAR, 'b'), I(STRC_ACCEPT)}, {set_a}), "b", 0, STRING_MATCH, {0, 1}},
    {"SIMPLEOPT never gives back", program({I(STRC_SIMPLEOPT, 0), I(STRC_CHAR, 'a'), I(STRC_ACCEPT)}, {set_a}), "a", 0, STRING_MATCH, NOMATCH},
    {"SIMPLEOPT does not end the text, partial",
     program({I(STRC_BEGGROUP, 1), I(STRC_SIMPLEOPT, 0), I(STRC_ENDGROUP, 1), I(STRC_ACCEPT)}, {set_a}, 2), "", 0, PARTIAL_MATCH, {0, 0, 0, 0}},
    {"SIMPLESTAR takes the run", program({I(STRC_SIMPLESTAR, 0), I(STRC_ACCEPT)}, {set_a}), "aaab", 0, STRING_MATCH, {0, 3}},
    {"SIMPLESTAR takes nothing", program({I(STRC_SIMPLESTAR, 0), I(STRC_ACCEPT)}, {set_a}), "b", 0, STRING_MATCH, {0, 0}},
    {"SIMPLESTAR never gives back", program({I(STRC_SIMPLESTAR, 0), I(STRC_CHAR, 'a'), I(STRC_ACCEPT)}, {set_a}), "aaa", 0, STRING_MATCH, NOMATCH},
    {"SIMPLESTAR does not end the text, partial",
     program({I(STRC_BEGGROUP, 1), I(STRC_SIMPLESTAR, 0), I(STRC_ENDGROUP, 1), I(STRC_ACCEPT)}, {set_a}, 2), "aa", 0, PARTIAL_MATCH, {0, 2, 0, 2}},
    {"SIMPLEPLUS takes the run", program({I(STRC_SIMPLEPLUS, 0), I(STRC_ACCEPT)}, {set_a}), "aab", 0, STRING_MATCH, {0, 2}},
    {"SIMPLEPLUS needs one", program({I(STRC_SIMPLEPLUS, 0), I(STRC_ACCEPT)}, {set_a}), "b", 0, STRING_MATCH, NOMATCH},
    {"SIMPLEPLUS at the end, partial", program({I(STRC_SIMPLEPLUS, 0), I(STRC_ACCEPT)}, {set_a}), "", 0, PARTIAL_MATCH, {0, 0}},
    {"SIMPLEPLUS run to the end does not end the text, partial",
     program({I(STRC_BEGGROUP, 1), I(STRC_SIMPLEPLUS, 0), I(STRC_ENDGROUP, 1), I(STRC_ACCEPT)}, {set_a}, 2), "aa", 0, PARTIAL_MATCH, {0, 2, 0, 2}},
    /* GOTO, PUSHBACK */
    {"GOTO forward", program({I(STRC_GOTO, 1), I(STRC_CHAR, 'x'), I(STRC_ACCEPT)}), "", 0, STRING_MATCH, {0, 0}},
    {"GOTO backward loop", program({I(STRC_PUSHBACK, 2), I(STRC_CHAR, 'a'), I(STRC_GOTO, -3), I(STRC_ACCEPT)}), "aaab", 0, STRING_MATCH, {0, 3}},
    {"PUSHBACK explores the next instruction first",
     program({I(STRC_PUSHBACK, 2), I(STRC_CHAR, 'a'), I(STRC_ACCEPT), I(STRC_ACCEPT)}), "a", 0, STRING_MATCH, {0, 1}},
    {"PUSHBACK target when the path fails",
     program({I(STRC_PUSHBACK, 2), I(STRC_CHAR, 'a'), I(STRC_ACCEPT), I(STRC_ACCEPT)}), "b", 0, STRING_MATCH, {0, 0}},
    {"last pushed, first resumed",
     program({I(STRC_PUSHBACK, 3), I(STRC_PUSHBACK, 5), I(STRC_CHAR, 'z'), I(STRC_ACCEPT), I(STRC_BEGGROUP, 1),
              I(STRC_ENDGROUP, 1), I(STRC_ACCEPT), I(STRC_BEGGROUP, 2), I(STRC_ENDGROUP, 2), I(STRC_ACCEPT)}, {}, 3),
     "", 0, STRING_MATCH, {0, 0, -1, -1, 0, 0}},
    /* SETMARK, CHECKPROGRESS */
    {"CHECKPROGRESS fails without progress", program({I(STRC_SETMARK, 0), I(STRC_CHECKPROGRESS, 0), I(STRC_ACCEPT)}, {}, 1, 1), "a", 0, STRING_MATCH, NOMATCH},
    {"CHECKPROGRESS on a fresh register passes", program({I(STRC_CHECKPROGRESS, 0), I(STRC_ACCEPT)}, {}, 1, 1), "", 0, STRING_MATCH, {0, 0}},
    {"CHECKPROGRESS after progress passes",
     program({I(STRC_SETMARK, 0), I(STRC_CHAR, 'a'), I(STRC_CHECKPROGRESS, 0), I(STRC_ACCEPT)}, {}, 1, 1), "a", 0, STRING_MATCH, {0, 1}},
    {"backtracking undoes SETMARK",
     program({I(STRC_PUSHBACK, 2), I(STRC_SETMARK, 0), I(STRC_CHAR, 'z'), I(STRC_CHECKPROGRESS, 0), I(STRC_ACCEPT)}, {}, 1, 1),
     "", 0, STRING_MATCH, {0, 0}},
    {"registers start null in every call", program({I(STRC_CHECKPROGRESS, 63), I(STRC_ACCEPT)}, {}, 1, 64), "x", 1, STRING_MATCH, {1, 1}},
    /* partial matching: the first path that ends decides */
    {"first path to run out decides, partial",
     program({I(STRC_PUSHBACK, 2), I(STRC_STRING, 0), I(STRC_ACCEPT), I(STRC_CHAR, 'a'), I(STRC_ACCEPT)}, {abc}),
     "ab", 0, PARTIAL_MATCH, {0, 2}},
    {"same program, full match", program({I(STRC_PUSHBACK, 2), I(STRC_STRING, 0), I(STRC_ACCEPT), I(STRC_CHAR, 'a'), I(STRC_ACCEPT)}, {abc}),
     "ab", 0, STRING_MATCH, {0, 1}},
    /* an invalid opcode that is never executed is harmless */
    {"unreached invalid opcode", program({I(STRC_ACCEPT), I(19), I(255, 7)}), "", 0, STRING_MATCH, {0, 0}},
    /* the loop of a class repetition (CHARCLASS, PUSHBACK to the exit,
     * GOTO back) runs its rounds inside the CHARCLASS; loops of other
     * shapes run instruction by instruction */
    {"class loop to the end, partial", class_loop, "aaa", 0, PARTIAL_MATCH, {0, 3, -1, -1}},
    {"class loop to the end, full", class_loop, "aaa", 0, STRING_MATCH, NOMATCH},
    {"class loop gives back", class_loop, "aaab", 0, STRING_MATCH, {0, 4, 0, 3}},
    {"class loop gives back to a literal after the group", class_loop_a, "aaaa", 0, STRING_MATCH, {0, 4, 0, 3}},
    {"class loop, one round", class_loop_a, "aa", 0, STRING_MATCH, {0, 2, 0, 1}},
    {"class loop searched", class_loop, "xxaab", 0, SEARCH_FORWARD, {2, 5, 2, 4}},
    {"loop with the test first", program({I(STRC_PUSHBACK, 2), I(STRC_CHARCLASS, 0), I(STRC_GOTO, -3),
                                          I(STRC_CHAR, 'b'), I(STRC_ACCEPT)}, {set_a}), "aab", 0, STRING_MATCH, {0, 3}},
    {"class loop of two instructions", program({I(STRC_CHARCLASS, 0), I(STRC_CHAR, 'b'), I(STRC_PUSHBACK, 1),
                                                I(STRC_GOTO, -4), I(STRC_ACCEPT)}, {set_a}), "ababa", 0, STRING_MATCH, {0, 4}},
    /* a search runs its attempts one after the other in one matcher call:
     * a failed attempt leaves no group or register behind for the next */
    {"register marked by a failed attempt, forward", mark_then_z, "xab", 0, SEARCH_FORWARD, {2, 3}},
    {"register marked by a failed attempt, backward", mark_then_z, "abab", 1, SEARCH_BACKWARD, {1, 2}},
    {"register: an anchored match does not go on", mark_then_z, "xab", 1, STRING_MATCH, NOMATCH},
    {"group closed by a failed attempt, forward", close_then_z, "aab", 0, SEARCH_FORWARD, {2, 3, -1, -1}},
    {"group closed by a failed attempt, backward", close_then_z, "abab", 2, SEARCH_BACKWARD, {1, 2, -1, -1}},
    {"twelve groups over several attempts, forward", twelve, "aaxaab", 0, SEARCH_FORWARD, twelve_at_4},
    {"twelve groups over several attempts, backward", twelve, "aaxaab", 5, SEARCH_BACKWARD, twelve_at_4},
    {"twelve groups, no attempt succeeds", twelve, "aaxaa", 0, SEARCH_FORWARD, NOMATCH},
  };
  return t;
}

// Adds nothing to VornTest; it gives these tests a suite name of their own, which the death test
// below reuses through an alias.
class Instructions : public VornTest {};

// Runs every row and compares the whole outcome. EXPECT rather than ASSERT lets the remaining rows
// run after a failure, and the message carries the row's name and the disassembled program, since
// all rows share one source line.
TEST_F(Instructions, Table) {
  for (const InstrCase &c : instruction_cases()) {
    Outcome o = run(c.p, c.prog, c.subject, c.pos);
    Outcome want;
    // A row cannot expect an exception: raised keeps its default of false, and whether a match is
    // expected follows from the offsets alone.
    want.matched = !c.want.empty();
    want.groups = c.want;
    EXPECT_TRUE(same(o, want)) << c.what << ": " << prim_name[c.p] << " at " << c.pos << " got " << describe(o)
                               << ", want " << describe(want) << "\n" << strc_disassemble(c.prog);
  }
}

/* A loop that leaves one alternative per consumed byte. */
strc_program star_then_b() {
  // The PUSHBACK at index 0 leads to the CHAR 'b' at index 3, and the GOTO returns to the
  // PUSHBACK, so the exit is recorded before each 'a' is tried. On "aab" the loop takes two bytes,
  // then the alternative taken at offset 2 reads the 'b' and the match is {0, 3}.
  return program({I(STRC_PUSHBACK, 2), I(STRC_CHAR, 'a'), I(STRC_GOTO, -3), I(STRC_CHAR, 'b'), I(STRC_ACCEPT)});
}

// Checks that results do not depend on how many alternatives are pending. The sizes 199, 200 and
// 201 sit on both sides of the count that fits without stat memory, as the next test shows; 450
// and 5000 go well past it.
TEST_F(Instructions, ManyPendingAlternatives) {
  /* Thousands of entries span many blocks, on success and on failure. */
  for (size_t n : {1u, 199u, 200u, 201u, 450u, 5000u}) {
    // The first subject matches as a whole; the second has no 'b' anywhere, so no starting offset
    // can succeed and every alternative left by an attempt is of no use.
    std::string yes = std::string(n, 'a') + "b", no(n, 'a');
    Outcome o = run(STRING_MATCH, star_then_b(), yes, 0);
    // The n bytes of 'a' and the 'b' make the end offset n + 1, for example 201 for n = 200.
    EXPECT_TRUE(o.matched && o.groups == std::vector<long>({0, (long)n + 1})) << n << ": " << describe(o);
    // A search, not an anchored match, so that one call goes through many failing attempts, each
    // with its own pile of alternatives to use up or drop.
    o = run(SEARCH_FORWARD, star_then_b(), no, 0);
    // An exception is not a match either, so raised is tested as well; otherwise running out of
    // memory could pass for a plain failure.
    EXPECT_FALSE(o.matched || o.raised) << n << ": " << describe(o);
  }
}

// Pins the limit from both sides by making stat allocations fail on purpose: 200 pending entries
// must not notice, and 201 must raise.
TEST_F(Instructions, UpTo200PendingEntriesTakeNoStatMemory) {
  // The value is built before any failure is armed, so the allocations counted below are those of
  // the matching call alone.
  vt::VornResult re = vt::call([&]() -> value { return strc_build_value(star_then_b(), host_fns()); });
  ASSERT_OK(re);
  /* n bytes of 'a' leave n position records pending at the failing
   * CHAR 'b' (at the 'c', the PUSHBACK goes straight to its target: the
   * CHAR 'a' after it cannot match there). */
  vorn_stat_fail_nth(1);
  // The 'c' makes the match fail after the whole run of 'a', when the number of pending entries is
  // at its highest. No match and no exception means that no stat allocation was attempted.
  Outcome o = run(STRING_MATCH, re.result(), std::string(200, 'a') + "c", 0);
  // Disarmed straight after the call, before the result is looked at, so that a failure still
  // armed cannot hit later code.
  vorn_stat_fail_nth(0);
  EXPECT_FALSE(o.matched || o.raised) << describe(o);

  vorn_stat_fail_nth(1);
  // One more 'a' gives entry 201, which needs the first block; that allocation is the one armed to
  // fail.
  o = run(STRING_MATCH, re.result(), std::string(201, 'a') + "c", 0);
  vorn_stat_fail_nth(0);
  // exn holds the exception's name and message together, hence the search for a substring and not
  // a comparison.
  EXPECT_TRUE(o.raised && o.exn.find("Out_of_memory") != std::string::npos) << describe(o);

  /* A later block failing releases the blocks taken before it. */
  vorn_stat_fail_nth(3);
  // A thousand entries need at least three allocations, so the first two succeed and the third
  // fails while blocks are already held.
  o = run(STRING_MATCH, re.result(), std::string(1000, 'a') + "c", 0);
  vorn_stat_fail_nth(0);
  EXPECT_TRUE(o.raised && o.exn.find("Out_of_memory") != std::string::npos) << describe(o);
}

/* The end of a loop leaves no entry for an exit that cannot begin at the
 * current byte: a+b over a thousand bytes of 'a' then 'b' keeps one entry
 * pending (before the 'b'); a+ab keeps one per 'a' and needs blocks. */
TEST_F(Instructions, LoopExitsThatCannotBeginAreNotKept) {
  // What follows the loop, and whether one pending entry per consumed byte is expected to remain.
  struct ExitCase {
    const char *what;
    // The instructions placed between the loop and the final ACCEPT. Any jump among them is
    // relative, so it holds wherever the exit is placed.
    std::vector<long> exit;
    // True when the exit could begin at an 'a', so that its entries must be kept: a thousand of
    // them exceed the 200 that fit without stat memory.
    bool needs_blocks;
  };
  // The second case shows that the test looks through instructions that consume nothing (GOTO 0
  // just goes on to the next one) to the CHAR 'b' behind them. "exit ab" really needs its entries:
  // after 1000 bytes of 'a' the exit fails on the 'b', and the match comes from going back to 999.
  // A back reference has no fixed first byte; here it succeeds only once the group is down to 500
  // bytes and repeats them.
  const ExitCase cases[] = {
    {"exit b", {I(STRC_CHAR, 'b')}, false},
    {"exit through a group and a GOTO to b", {I(STRC_ENDGROUP, 1), I(STRC_GOTO, 0), I(STRC_CHAR, 'b')}, false},
    {"exit ab", {I(STRC_CHAR, 'a'), I(STRC_CHAR, 'b')}, true},
    {"exit through a back reference", {I(STRC_ENDGROUP, 1), I(STRC_REFGROUP, 1)}, true},
  };
  /* The body as CHAR (each instruction run by itself) and as CHARCLASS
   * (the class loop runs its rounds inside the CHARCLASS). */
  for (int body : {STRC_CHAR, STRC_CHARCLASS}) {
    // Both bodies accept the same bytes, so every exit must give the same answer for each of them.
    for (const ExitCase &c : cases) {
      // The loop runs from index 1 to 3: the PUSHBACK at 2 leads to index 4, the first instruction
      // of the exit, and the GOTO at 3 goes back to the body. BEGGROUP stays outside, so the group
      // starts once, at offset 0.
      std::vector<long> prog = {I(STRC_BEGGROUP, 1), I(body, body == STRC_CHAR ? 'a' : 0), I(STRC_PUSHBACK, 1),
                                I(STRC_GOTO, -3)};
      prog.insert(prog.end(), c.exit.begin(), c.exit.end());
      prog.push_back(I(STRC_ACCEPT));
      // The set is pool entry 0 for the CHARCLASS body; the CHAR body carries its byte in the
      // instruction and does not read the pool.
      strc_program p = program(prog, {set_of("a")}, 2);
      // Long enough that one entry per 'a' cannot fit in the 200 held without stat memory, while a
      // single entry easily does.
      std::string subject = std::string(1000, 'a') + "b";
      // The reference result, taken with no failure armed, so it must come before the next line.
      Outcome free_run = run(STRING_MATCH, p, subject, 0);
      vorn_stat_fail_nth(1);
      // This form of run takes the program, not a built value, so the armed failure also covers
      // building the value. The cases without blocks therefore expect no stat allocation in either
      // step.
      Outcome o = run(STRING_MATCH, p, subject, 0);
      vorn_stat_fail_nth(0);
      if (c.needs_blocks) {
        EXPECT_TRUE(o.raised && o.exn.find("Out_of_memory") != std::string::npos) << c.what << ": " << describe(o);
      } else {
        // Equality with the undisturbed run shows that leaving out the entries does not change the
        // match or its groups.
        EXPECT_TRUE(same(o, free_run)) << c.what << ": " << describe(o) << " against " << describe(free_run);
      }
      // Without this, the comparison above would also hold if both runs failed to match.
      EXPECT_TRUE(free_run.matched) << c.what << ": " << describe(free_run);
    }
  }
}

// Eleven groups opened in front of a loop over 'a', of which only the odd ones are closed, then a
// 'b'. The loop has its PUSHBACK in front, as in star_then_b, so the exits stay pending and a long
// subject needs blocks besides the group table.
strc_program twelve_groups() {
  std::vector<long> prog;
  for (int g = 1; g < 12; g++) prog.push_back(I(STRC_BEGGROUP, g));
  // Leads to index 14, the first ENDGROUP after the loop; the GOTO two lines down returns here.
  prog.push_back(I(STRC_PUSHBACK, 2));
  prog.push_back(I(STRC_CHAR, 'a'));
  prog.push_back(I(STRC_GOTO, -3));
  // Closes 11, 9, 7, 5, 3 and 1. The even groups stay open and must be reported as -1 -1, which
  // would show up offsets stored under the wrong group number.
  for (int g = 11; g >= 1; g -= 2) prog.push_back(I(STRC_ENDGROUP, g));
  prog.push_back(I(STRC_CHAR, 'b'));
  prog.push_back(I(STRC_ACCEPT));
  return program(prog, {}, 12);
}

// Checks the offsets of a large group table, with few and with many pending alternatives, then the
// failure of each of the two kinds of allocation such a match makes.
TEST_F(Instructions, MoreThanTenGroups) {
  strc_program p = twelve_groups();
  for (size_t n : {0u, 3u, 600u}) {
    // The leading 'x' makes the attempt at offset 0 fail, so the match starts at 1 and the groups
    // must come from the second attempt.
    std::string subject = "x" + std::string(n, 'a') + "b";
    Outcome o = run(SEARCH_FORWARD, p, subject, 0);
    // For n = 3 the subject is "xaaab": the match is 1 to 5 and each closed group is 1 to 4. For n
    // = 0 the closed groups are empty, 1 to 1, which must stay distinct from unset.
    std::vector<long> want = {1, (long)n + 2};
    for (int g = 1; g < 12; g++) {
      bool closed = g % 2 == 1;
      want.push_back(closed ? 1 : -1);
      want.push_back(closed ? (long)n + 1 : -1);
    }
    EXPECT_TRUE(o.matched && o.groups == want) << n << ": " << describe(o);
    // The same subject without its 'b', so every attempt has to fail after opening, and in part
    // closing, its groups.
    o = run(SEARCH_FORWARD, p, subject.substr(0, subject.size() - 1), 0);
    EXPECT_FALSE(o.matched || o.raised) << n << ": " << describe(o);
  }
  /* The large group table's allocation failing raises; nothing leaks. */
  vt::VornResult re = vt::call([&]() -> value { return strc_build_value(p, host_fns()); });
  // ASSERT stops the test here if the build failed, since the calls below need the value.
  ASSERT_OK(re);
  vorn_stat_fail_nth(1);
  // "aab" leaves only a few alternatives pending, so the group table is the one stat allocation
  // this call needs.
  Outcome o = run(STRING_MATCH, re.result(), "aab", 0);
  vorn_stat_fail_nth(0);
  EXPECT_TRUE(o.raised && o.exn.find("Out_of_memory") != std::string::npos) << describe(o);
  vorn_stat_fail_nth(2);
  // Now the table succeeds as the first allocation. The 700 pending entries then ask for a block
  // as the second, which fails while the table is held.
  o = run(STRING_MATCH, re.result(), std::string(700, 'a') + "b", 0);
  vorn_stat_fail_nth(0);
  EXPECT_TRUE(o.raised && o.exn.find("Out_of_memory") != std::string::npos) << describe(o);
}

// Fixes the layout of an instruction word: the argument times 256 plus the opcode in the low byte.
// 'a' is 97, so CHAR 'a' is 97 * 256 + 0 = 24832, and GOTO -3 is -3 * 256 + 15 = -753.
TEST_F(Instructions, EncodingOfTheInterface) {
  EXPECT_EQ(strc_instr(STRC_CHAR, 'a'), 24832);
  EXPECT_EQ(strc_instr(STRC_GOTO, -3), -753);
  // Decoding relies on a right shift that keeps the sign and rounds down. Division would not do:
  // -753 / 256 is -2.
  EXPECT_EQ((-753L >> 8), -3);
  // Masking a negative word still yields the opcode: -753 + 3 * 256 = 15.
  EXPECT_EQ((-753L & 0xFF), STRC_GOTO);
}

using InstructionsDeathTest = Instructions;

// An unknown opcode ends the process instead of raising, and only when it is actually executed;
// both halves are checked with the same program.
TEST_F(InstructionsDeathTest, InvalidOpcodeStopsTheProcess) {
  // In this style the child process starts the test binary afresh and runs only this test, instead
  // of going on from a fork of the current state.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // 19 is the first number past the valid opcodes and 255 the largest that fits in the low byte of
  // a word.
  for (int op : {19, 200, 255}) {
    strc_program p = program({I(STRC_CHAR, 'a'), I(op, 1), I(STRC_ACCEPT)});
    // The 'a' matches, so control reaches the bad opcode. The call runs in a child process, which
    // must end with an error and print this message on stderr; the test itself goes on.
    EXPECT_DEATH(run(STRING_MATCH, p, "ab", 0), "impossible case in re_match") << op;
    /* Not reached when an earlier instruction fails. */
    Outcome o = run(STRING_MATCH, p, "b", 0);
    EXPECT_FALSE(o.matched || o.raised) << describe(o);
  }
}

}  // namespace

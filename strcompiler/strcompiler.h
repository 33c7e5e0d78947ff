/* Pattern compiler for the matcher's compiled values, used by the tests,
 * the fuzzer's seed corpus, the demo and the benchmark.
 *
 * The core (strc_compile) produces a plain C++ description of the compiled
 * value and needs nothing from the runtime.  strc_build_value turns a
 * description into a host value through a small table of host functions
 * supplied by the caller, so that a program that loads the runtime
 * dynamically can use it too. */
#ifndef VORN_STRCOMPILER_H
#define VORN_STRCOMPILER_H

#include <string>
#include <vector>
#include "vorn.h"

/* Opcodes of the matcher's instruction set. */
enum strc_opcode {
  STRC_CHAR = 0,
  STRC_CHARNORM = 1,
  STRC_STRING = 2,
  STRC_STRINGNORM = 3,
  STRC_CHARCLASS = 4,
  STRC_BOL = 5,
  STRC_EOL = 6,
  STRC_WORDBOUNDARY = 7,
  STRC_BEGGROUP = 8,
  STRC_ENDGROUP = 9,
  STRC_REFGROUP = 10,
  STRC_ACCEPT = 11,
  STRC_SIMPLEOPT = 12,
  STRC_SIMPLESTAR = 13,
  STRC_SIMPLEPLUS = 14,
  STRC_GOTO = 15,
  STRC_PUSHBACK = 16,
  STRC_SETMARK = 17,
  STRC_CHECKPROGRESS = 18
};

/* One instruction word: opcode in the low 8 bits, argument above. */
inline long strc_instr(int op, long arg) { return arg * 256 + op; }

/* The compiled value, field by field. */
struct strc_program {
  std::vector<long> prog;            /* instruction words */
  std::vector<std::string> cpool;    /* literals, 32-byte sets, start table */
  std::string normtable;             /* 256 bytes */
  long numgroups = 1;
  long numregisters = 0;
  long startchars = -1;
};

/* Compile pattern text.  Returns true and fills *out, or false with a
 * message in *error. */
bool strc_compile(const std::string &pattern, bool case_insensitive, strc_program *out,
                  std::string *error);

/* The case-folding table used for case-insensitive patterns. */
std::string strc_fold_table();

/* A readable listing of a program (for test failure messages). */
std::string strc_disassemble(const strc_program &p);

/* Host functions the value builder needs. */
struct strc_host_fns {
  vorn_domain_state *(*get_domain_state)(void);
  value (*alloc)(mlsize_t wosize, tag_t tag);
  value (*alloc_string)(mlsize_t len);
  void (*modify)(value *fp, value v);
  value (*atom)(tag_t tag);
};

/* Build the host value of a description (may raise out of memory). */
value strc_build_value(const strc_program &p, const strc_host_fns *fns);

#endif

/* Helpers of the matcher tests: compiled values from pattern text or from
 * hand-written programs, and the primitives called under a handler with
 * their results read back as plain vectors. */
#ifndef VORN_TESTS_REGEXVM_REGEXVM_TEST_H
#define VORN_TESTS_REGEXVM_REGEXVM_TEST_H

#include <string>
#include <vector>

#include "strcompiler.h"
#include "strstubs.h"
#include "vorn_test.h"

namespace rt {

/* The four matching primitives, in a fixed order. */
enum prim { STRING_MATCH, PARTIAL_MATCH, SEARCH_FORWARD, SEARCH_BACKWARD };
extern const char *const prim_name[4];
extern const char *const prim_message[4];
typedef value (*prim_fn)(value, value, value);
extern const prim_fn prim_fns[4];

/* Host functions for the value builder: the real ones. */
const strc_host_fns *host_fns();

/* Compile; fails the test (and returns a program that matches nothing
 * useful) on a syntax error. */
strc_program compile(const std::string &pattern, bool icase = false);

/* Hand-written program: instruction words, pool, groups, registers. */
strc_program program(std::vector<long> prog, std::vector<std::string> pool = {}, long groups = 1,
                     long registers = 0, long startchars = -1);

/* A 32-byte set string of the given bytes. */
std::string set_of(const std::string &bytes);
std::string set_range(int lo, int hi);

/* The outcome of one primitive call. */
struct Outcome {
  bool raised = false;
  std::string exn;              /* exception name and message when raised */
  bool matched = false;
  std::vector<long> groups;
};
std::string describe(const Outcome &o);
bool same(const Outcome &a, const Outcome &b);

/* Run a primitive on a compiled value (a Root holding it) and a subject. */
Outcome run(prim p, value re, const std::string &subject, long pos);
Outcome run(prim p, const strc_program &prog, const std::string &subject, long pos);

/* Stat memory outstanding (blocks). */
uintnat stat_blocks();

}  // namespace rt

#endif

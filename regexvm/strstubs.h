/* regexvm: the primitives of the module "Str".
 *
 * Each takes and returns host values and never releases the runtime lock.
 * `re` is a compiled regular expression, a block of six fields built by the
 * language-side library: the program (array of host integers), the
 * constant pool (array of strings), the 256-byte normalisation table, the
 * number of groups (group 0 included), the number of progress registers
 * (0 to 64) and the constant-pool index of the start-character table (-1:
 * none).  Positions are byte offsets, 0 to the length of `str` inclusive.
 *
 * The matching primitives return an array of 2 * numgroups host integers
 * (start and end of each group, -1 and -1 for a group that took no part),
 * or the empty array when nothing matches.  A position outside the string
 * raises Invalid_argument with the primitive's name ("Str.search_forward"). */
#ifndef VORN_REGEXVM_STRSTUBS_H
#define VORN_REGEXVM_STRSTUBS_H

#include "vorn.h"

#ifdef __cplusplus
extern "C" {
#endif

#if !defined(_WIN32)
#  define VORN_REGEXVM_API
#elif defined(VORN_BUILDING_REGEXVM)
#  define VORN_REGEXVM_API __declspec(dllexport)
#else
#  define VORN_REGEXVM_API __declspec(dllimport)
#endif

/* A match starting exactly at `pos`. */
VORN_REGEXVM_API value re_string_match(value re, value str, value pos);
/* As re_string_match, but running out of text while the pattern still
 * needs characters counts as a match. */
VORN_REGEXVM_API value re_partial_match(value re, value str, value pos);
/* The first match starting at `startpos`, `startpos` + 1, ... the length. */
VORN_REGEXVM_API value re_search_forward(value re, value str, value startpos);
/* The first match starting at `startpos`, `startpos` - 1, ... 0. */
VORN_REGEXVM_API value re_search_backward(value re, value str, value startpos);
/* `repl` with \0 to \9 replaced by the groups of a match of `orig` (the
 * array a matching primitive returned) and \\ by one backslash; raises
 * Failure "Str.replace: illegal backslash sequence" or "Str.replace:
 * reference to unmatched group". */
VORN_REGEXVM_API value re_replacement_text(value repl, value groups, value orig);

#ifdef __cplusplus
}
#endif

#endif

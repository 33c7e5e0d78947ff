/* The fuzzer's input format, shared by the fuzzer and the seed generator.
 *
 *   byte 0      flags: bits 0-1 primitive, bit 2 case-insensitive,
 *               bit 3 raw program (else pattern text), bit 4 also expand
 *               a replacement template
 *   pattern:    byte n, n bytes of pattern text, then a malformation:
 *               kind byte, two argument bytes
 *   raw:        byte n, n instruction words of 4 bytes (opcode byte, signed
 *               16-bit argument, spare), byte of pool entries, each a length
 *               byte and its bytes, normtable kind, numgroups, numregisters,
 *               startchars bytes
 *   then        position byte, template length byte and template, subject
 *               (the rest)
 */
#ifndef VORN_TESTS_REGEXVM_FUZZ_INPUT_H
#define VORN_TESTS_REGEXVM_FUZZ_INPUT_H

enum {
  FUZZ_PRIM_MASK = 3,
  FUZZ_ICASE = 4,
  FUZZ_RAW = 8,
  FUZZ_REPLACE = 16
};

/* Malformations applied to a compiled pattern. */
enum {
  FUZZ_MAL_NONE,
  FUZZ_MAL_ARG,          /* instruction a0 gets argument a1 - 128 */
  FUZZ_MAL_OPCODE,       /* instruction a0 gets opcode a1 % 19 */
  FUZZ_MAL_GROUPS,       /* numgroups a1 - 8 */
  FUZZ_MAL_REGISTERS,    /* numregisters a1 - 8 */
  FUZZ_MAL_STARTCHARS,   /* startchars a1 - 8 */
  FUZZ_MAL_POOL_LENGTH,  /* pool entry a0 cut to a1 bytes */
  FUZZ_MAL_NORM_LENGTH,  /* normtable cut to a1 bytes */
  FUZZ_MAL_FIELD_TYPE,   /* field a0 % 6 replaced by an integer */
  FUZZ_MAL_DROP_LAST,    /* last instruction removed */
  FUZZ_MAL_COUNT
};

#endif

/* libFuzzer target: arbitrary compiled values (compiled patterns with one
 * malformation, or raw instruction words) and subjects fed to the matching
 * primitives and to the replacement text.  A malformed value must be
 * refused with Invalid_argument; nothing may read or write out of bounds
 * (AddressSanitizer), and no stat memory may stay outstanding.
 *
 * Raw programs jump forwards only and hold at most 10 PUSHBACKs, and
 * backward jumps from malformations are turned forward, so that every
 * program ends: a program that loops forever is a broken producer
 * invariant the matcher cannot detect.
 *
 * Backtracking exponential in the subject's length and in the nesting of
 * repetitions is the matcher's specified behaviour, not a fault: the
 * subject is cut to the length at which the program's paths stay within a
 * fixed budget, and a program too large for even the empty subject is not
 * run (subject_limit), so that no input comes near the time limit. */
#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "fuzz_input.h"
#include "strcompiler.h"
#include "strstubs.h"

namespace {

struct Reader {
  const uint8_t *p;
  size_t n;
  uint8_t byte() {
    if (!n) return 0;
    n--;
    return *p++;
  }
  std::string bytes(size_t k) {
    if (k > n) k = n;
    std::string s((const char *)p, k);
    p += k;
    n -= k;
    return s;
  }
};

bool is_jump(long w) { return (w & 0xFF) == STRC_GOTO || (w & 0xFF) == STRC_PUSHBACK; }

/* Keep jumps forward so every program ends. */
void forward_jumps(strc_program &p) {
  int pushbacks = 0;
  for (long &w : p.prog) {
    if (!is_jump(w)) continue;
    long arg = w >> 8;
    if (arg < 0) w = strc_instr((int)(w & 0xFF), -arg - 1);
    if ((w & 0xFF) == STRC_PUSHBACK && ++pushbacks > 10) w = strc_instr(STRC_GOTO, w >> 8);
  }
}

/* The longest subject (at most 64 bytes) for which the program's work
 * stays within 2^26 instruction steps, or -1 when not even the empty one
 * does.  A program that only jumps forwards visits each PUSHBACK once per
 * path: at most 2^P paths for P PUSHBACKs.  With a loop, a path splits in
 * two at most once at each PUSHBACK between two subject bytes (and before
 * the first and after the last): a second visit without consuming a byte
 * goes round a loop that CHECKPROGRESS ends.  So one match attempt takes
 * at most 2^(P(n+1)) paths for n subject bytes, each of at most
 * (n+1) * length steps, and a search makes n+1 attempts. */
long subject_limit(const strc_program &p) {
  int pushbacks = 0;
  bool loops = false;
  for (long w : p.prog) {
    pushbacks += (w & 0xFF) == STRC_PUSHBACK;
    loops = loops || (is_jump(w) && (w >> 8) < 0);
  }
  double len_bits = log2((double)p.prog.size() + 1);
  long n = -1;
  for (long k = 0; k <= 64; k++) {
    double m = (double)(k + 1);
    double path_bits = loops ? pushbacks * m : pushbacks;
    if (path_bits + 2 * log2(m) + len_bits > 26) break;
    n = k;
  }
  return n;
}

const strc_host_fns fns = {vorn_get_domain_state, vorn_alloc, vorn_alloc_string, vorn_modify, vorn_atom};

struct Job {
  strc_program prog;
  int field_to_int = -1;
  int prim = 0;
  bool replace = false;
  std::string templ, subject;
  long pos = 0;
};

value run_job(void *arg) {
  Job *job = (Job *)arg;
  value slots[4] = {VORN_UNIT, VORN_UNIT, VORN_UNIT, VORN_UNIT};
  VORN_PARAM0();
  VORN_LOCAL_ARRAY(slots, 4);
  slots[0] = strc_build_value(job->prog, &fns);
  if (job->field_to_int >= 0) vorn_modify(&vorn_field(slots[0], job->field_to_int), vorn_val_int(7));
  slots[1] = vorn_alloc_initialized_string(job->subject.size(), job->subject.data());
  typedef value (*prim_fn)(value, value, value);
  static const prim_fn prims[4] = {re_string_match, re_partial_match, re_search_forward, re_search_backward};
  slots[2] = prims[job->prim](slots[0], slots[1], vorn_val_int(job->pos));
  if (job->replace && vorn_wosize_val(slots[2]) > 0) {
    slots[3] = vorn_alloc_initialized_string(job->templ.size(), job->templ.data());
    re_replacement_text(slots[3], slots[2], slots[1]);
  }
  VORN_RETURN(VORN_UNIT);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool started = false;
  if (!started) {
    vorn_host_init(0);
    started = true;
  }
  Reader r{data, size};
  Job job;
  uint8_t flags = r.byte();
  job.prim = flags & FUZZ_PRIM_MASK;
  job.replace = flags & FUZZ_REPLACE;
  bool icase = flags & FUZZ_ICASE;

  if (!(flags & FUZZ_RAW)) {
    std::string pat = r.bytes(r.byte() % 40);
    std::string err;
    if (!strc_compile(pat, icase, &job.prog, &err)) return 0;
    if (job.prog.prog.size() > 4000) return 0;
    uint8_t kind = r.byte() % FUZZ_MAL_COUNT, a0 = r.byte(), a1 = r.byte();
    size_t n = job.prog.prog.size();
    long &w = job.prog.prog[a0 % n];
    switch (kind) {
    case FUZZ_MAL_ARG: {
      /* Changes that keep every loop progressing: a literal could become
       * empty, a guard could watch the wrong register and a jump could
       * close a loop that never progresses, so those only get numbers out
       * of range. */
      int op = (int)(w & 0xFF);
      if (op == STRC_STRING || op == STRC_STRINGNORM) w = strc_instr(op, (long)job.prog.cpool.size() + a1);
      else if (op == STRC_SETMARK || op == STRC_CHECKPROGRESS) w = strc_instr(op, job.prog.numregisters + a1);
      else if (is_jump(w)) w = strc_instr(op, (a1 & 1 ? -1 : 1) * ((long)n + a1));
      else w = strc_instr(op, (long)a1 - 128);
      break;
    }
    case FUZZ_MAL_OPCODE: {
      /* Into an instruction that consumes a byte or fails. */
      static const int consuming[4] = {STRC_CHAR, STRC_CHARNORM, STRC_CHARCLASS, STRC_SIMPLEPLUS};
      int op = (int)(w & 0xFF);
      if (is_jump(w) || op == STRC_SETMARK || op == STRC_CHECKPROGRESS) return 0;
      w = strc_instr(consuming[a1 % 4], w >> 8);
      break;
    }
    case FUZZ_MAL_GROUPS: job.prog.numgroups = (long)a1 - 8; break;
    case FUZZ_MAL_REGISTERS: job.prog.numregisters = (long)a1 - 8; break;
    case FUZZ_MAL_STARTCHARS: job.prog.startchars = (long)a1 - 8; break;
    case FUZZ_MAL_POOL_LENGTH:
      if (!job.prog.cpool.empty()) {
        std::string &e = job.prog.cpool[a0 % job.prog.cpool.size()];
        if (a1 >= 1 && a1 < e.size()) e.resize(a1);
      }
      break;
    case FUZZ_MAL_NORM_LENGTH: job.prog.normtable.resize(a1); break;
    case FUZZ_MAL_FIELD_TYPE: job.field_to_int = a0 % 6; break;
    case FUZZ_MAL_DROP_LAST:
      if (n > 1) job.prog.prog.pop_back();
      break;
    default: break;
    }
  } else {
    size_t n = r.byte() % 25;
    for (size_t k = 0; k < n; k++) {
      int op = r.byte() % 19;
      int16_t arg = (int16_t)(r.byte() | (r.byte() << 8));
      r.byte();
      job.prog.prog.push_back(strc_instr(op, arg));
    }
    forward_jumps(job.prog);
    size_t entries = r.byte() % 5;
    for (size_t k = 0; k < entries; k++) {
      uint8_t len = r.byte();
      /* Lengths 32 and 256 (valid sets and start tables) come up often. */
      size_t want = len == 250 ? 256 : len == 251 ? 32 : len % 48;
      std::string e = r.bytes(want);
      e.resize(want, '\0');
      job.prog.cpool.push_back(e);
    }
    uint8_t norm = r.byte();
    job.prog.normtable = norm < 200 ? strc_fold_table() : std::string(norm - 200, 'a');
    job.prog.numgroups = (long)(r.byte() % 16) - 2;
    job.prog.numregisters = (long)(r.byte() % 70) - 2;
    job.prog.startchars = (long)(r.byte() % 8) - 2;
  }
  uint8_t posb = r.byte();
  job.templ = r.bytes(r.byte() % 16);
  long limit = subject_limit(job.prog);
  if (limit < 0) return 0;
  job.subject = r.bytes((size_t)limit);
  job.pos = posb == 255 ? -1 : (long)(posb % (job.subject.size() + 2));

  uintnat blocks0, bytes0, blocks1, bytes1;
  vorn_stat_usage(&blocks0, &bytes0);
  value res;
  int raised = vorn_protect(run_job, &job, &res);
  vorn_stat_usage(&blocks1, &bytes1);
  if (blocks1 != blocks0 || bytes1 != bytes0) {
    fprintf(stderr, "stat memory outstanding after a call: %ld blocks\n", (long)(blocks1 - blocks0));
    abort();
  }
  if (raised) {
    const char *name = vorn_exception_name(res);
    if (!name || (strcmp(name, "Invalid_argument") != 0 && strcmp(name, "Failure") != 0 &&
                  strcmp(name, "Out_of_memory") != 0)) {
      fprintf(stderr, "unexpected exception %s\n", name ? name : "?");
      abort();
    }
  }
  return 0;
}

/* Host runtime interface.
 *
 * Everything a library loaded into the runtime may call: the value layout,
 * allocation, root registration, exceptions, blocking sections, stat memory,
 * strings and their UTF-16 forms, custom blocks, callbacks and the domain
 * state record.  The runtime itself is vornrt.dll (host/); on Linux the
 * portable core builds as a static library with the same interface.
 *
 * Functions that can raise never return to their caller when they do: the
 * runtime jumps to the innermost handler.  Code that calls them keeps only
 * trivially destructible locals alive across such calls.
 */
#ifndef VORN_HOSTAPI_VORN_H
#define VORN_HOSTAPI_VORN_H

#include <stddef.h>
#include <stdint.h>
#include <setjmp.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#  if defined(VORN_BUILDING_HOST)
#    define VORN_HOST_API __declspec(dllexport)
#  elif defined(VORN_HOST_STATIC)
#    define VORN_HOST_API
#  else
#    define VORN_HOST_API __declspec(dllimport)
#  endif
#  define VORN_EXPORT __declspec(dllexport)
#else
#  define VORN_HOST_API __attribute__((visibility("default")))
#  define VORN_EXPORT __attribute__((visibility("default")))
#endif

#if defined(__GNUC__)
#  define VORN_NORETURN __attribute__((noreturn))
#else
#  define VORN_NORETURN
#endif

/* ------------------------------------------------------------------ */
/* Values                                                              */
/* ------------------------------------------------------------------ */

typedef intptr_t value;          /* one machine word */
typedef intptr_t intnat;
typedef uintptr_t uintnat;
typedef uintnat header_t;
typedef uintnat mlsize_t;
typedef unsigned int tag_t;

/* Immediate integers: n is stored as 2n+1. */
#define vorn_val_int(n)      ((value)(((uintnat)(intnat)(n) << 1) + 1))
#define vorn_int_val(v)      ((intnat)(v) >> 1)
#define vorn_val_bool(b)     ((b) ? VORN_TRUE : VORN_FALSE)
#define vorn_bool_val(v)     (vorn_int_val(v) != 0)
#define VORN_UNIT            ((value)1)
#define VORN_FALSE           ((value)1)
#define VORN_TRUE            ((value)3)
#define VORN_EMPTY_LIST      ((value)1)
#define VORN_NONE            ((value)1)

#define vorn_is_int(v)       (((v) & 1) != 0)
#define vorn_is_block(v)     (((v) & 1) == 0)

/* Block header: size in words (upper 22 bits), two collector bits, tag. */
#define VORN_TAG_BITS        8
#define VORN_COLOR_SHIFT     8
#define VORN_SIZE_SHIFT      10
#define VORN_MAX_WOSIZE      (((uintnat)1 << 22) - 1)
#define vorn_make_header(wosize, tag, color) \
  ((header_t)(((uintnat)(wosize) << VORN_SIZE_SHIFT) | ((uintnat)(color) << VORN_COLOR_SHIFT) | (uintnat)(tag)))
#define vorn_hd_val(v)       (((header_t *)(v))[-1])
#define vorn_wosize_hd(hd)   ((mlsize_t)((hd) >> VORN_SIZE_SHIFT))
#define vorn_tag_hd(hd)      ((tag_t)((hd) & 0xFF))
#define vorn_wosize_val(v)   vorn_wosize_hd(vorn_hd_val(v))
#define vorn_tag_val(v)      vorn_tag_hd(vorn_hd_val(v))
#define vorn_bosize_val(v)   (vorn_wosize_val(v) * sizeof(value))

#define vorn_field(v, i)     (((value *)(v))[i])
#define vorn_op_val(v)       ((value *)(v))

/* Tags.  Structured blocks use 0 .. VORN_NO_SCAN_TAG-1 (the collector scans
 * their fields); the tags from VORN_NO_SCAN_TAG up hold raw data. */
#define VORN_CLOSURE_TAG     247
#define VORN_OBJECT_TAG      248
#define VORN_INFIX_TAG       249
#define VORN_FORWARD_TAG     250
#define VORN_NO_SCAN_TAG     251
#define VORN_ABSTRACT_TAG    251
#define VORN_STRING_TAG      252
#define VORN_DOUBLE_TAG      253
#define VORN_DOUBLE_ARRAY_TAG 254
#define VORN_CUSTOM_TAG      255

/* Strings: bytes, then zero padding; the last byte of the last word holds
 * (bytes in the block - 1 - length), so a zero byte always follows. */
#define vorn_string_val(v)   ((const char *)(v))
#define vorn_bytes_val(v)    ((unsigned char *)(v))

/* Boxed floats and float arrays. */
#define VORN_DOUBLE_WOSIZE   (sizeof(double) / sizeof(value))
VORN_HOST_API double vorn_double_val(value v);
VORN_HOST_API void vorn_store_double_val(value v, double d);
#define vorn_double_field(v, i)  (((double *)(v))[i])
#define vorn_store_double_field(v, i, d) (((double *)(v))[i] = (d))

/* Boxed 64-bit integers are custom blocks ("_j"). */
VORN_HOST_API int64_t vorn_int64_val(value v);

/* ------------------------------------------------------------------ */
/* Custom blocks                                                       */
/* ------------------------------------------------------------------ */

struct vorn_custom_fixed_length {
  intnat bsize_32;
  intnat bsize_64;
};

/* A NULL slot means the host's default for that operation: nothing to do
 * on finalisation, comparison and hashing refused (compare raises, hash
 * gives 0), marshalling refused. */
struct vorn_custom_operations {
  const char *identifier;
  void (*finalize)(value v);
  int (*compare)(value v1, value v2);
  intnat (*hash)(value v);
  void (*serialize)(value v, uintnat *bsize_32, uintnat *bsize_64);
  uintnat (*deserialize)(void *dst);
  int (*compare_ext)(value v1, value v2);
  const struct vorn_custom_fixed_length *fixed_length;
};

/* Layout: field 0 is the operations pointer, the payload follows. */
#define vorn_custom_ops_val(v)   (*((struct vorn_custom_operations **)(v)))
#define vorn_data_custom_val(v)  ((void *)&vorn_field((v), 1))

/* Custom operations usable by libraries that need no special behaviour. */
VORN_HOST_API extern struct vorn_custom_operations vorn_int64_ops;

/* Make custom blocks of these operations readable by
 * vorn_input_value_from_string, which finds them by identifier (the first
 * registration of an identifier wins; vorn_int64_ops is known from the
 * start).  The record must stay valid for the life of the process. */
VORN_HOST_API void vorn_register_custom_operations(const struct vorn_custom_operations *ops);
VORN_HOST_API const struct vorn_custom_operations *vorn_find_custom_operations(const char *identifier);

/* Serialisation primitives for a custom block's serialize/deserialize. */
VORN_HOST_API void vorn_serialize_int_1(int i);
VORN_HOST_API void vorn_serialize_int_2(int i);
VORN_HOST_API void vorn_serialize_int_4(int32_t i);
VORN_HOST_API void vorn_serialize_int_8(int64_t i);
VORN_HOST_API void vorn_serialize_block_1(const void *data, intnat len);
VORN_HOST_API int vorn_deserialize_uint_1(void);
VORN_HOST_API int vorn_deserialize_sint_1(void);
VORN_HOST_API int vorn_deserialize_uint_2(void);
VORN_HOST_API int vorn_deserialize_sint_2(void);
VORN_HOST_API uint32_t vorn_deserialize_uint_4(void);
VORN_HOST_API int32_t vorn_deserialize_sint_4(void);
VORN_HOST_API uint64_t vorn_deserialize_uint_8(void);
VORN_HOST_API int64_t vorn_deserialize_sint_8(void);
VORN_HOST_API void vorn_deserialize_block_1(void *data, intnat len);
VORN_NORETURN VORN_HOST_API void vorn_deserialize_error(const char *msg);

/* Marshalling of values to bytes and back (host strings).  Refuses custom
 * blocks without a serializer with a failure "output_value: abstract value
 * (Custom)"; closures likewise. */
VORN_HOST_API value vorn_output_value_to_string(value v);
VORN_HOST_API value vorn_input_value_from_string(value s, intnat ofs);

/* ------------------------------------------------------------------ */
/* Domain state and local roots                                        */
/* ------------------------------------------------------------------ */

/* One frame of registered local roots. */
struct vorn_local_roots {
  struct vorn_local_roots *next;
  intnat ntables;               /* entries used in tables */
  intnat nitems;                /* values per entry (1 for single roots) */
  value *tables[5];
};

/* An exception handler: a non-local jump target. */
struct vorn_exn_handler {
  struct vorn_exn_handler *prev;
  struct vorn_local_roots *saved_local_roots;
  value exn;                    /* the raised value, set before the jump */
  jmp_buf jump;
};

struct vorn_stack_info;                /* host stack record (opaque) */
typedef struct vorn_memprof_thread_s *memprof_thread_t;

/* The per-thread runtime context of a domain.  A thread switch copies the
 * fields between "current_stack" and "external_raise" in and out. */
typedef struct vorn_domain_state {
  intnat id;                            /* domain id, 0 .. max_domains-1 */
  volatile intnat requested_external_interrupt;
  intnat backtrace_active;

  struct vorn_stack_info *current_stack;
  void *c_stack;
  struct vorn_local_roots *local_roots;
  intnat backtrace_pos;
  void *backtrace_buffer;
  value backtrace_last_exn;
  void *gc_regs;
  void *gc_regs_buckets;
  struct vorn_exn_handler *exn_handler;
  intnat trap_sp_off;
  intnat trap_barrier_off;
  void *external_raise;

  /* Host-private fields follow; libraries do not touch them. */
  intnat in_blocking_section;           /* nesting depth, checked mode traps */
  intnat action_pending;
  memprof_thread_t memprof;
  void *host_private;
} vorn_domain_state;

VORN_HOST_API vorn_domain_state *vorn_get_domain_state(void);
VORN_NORETURN VORN_HOST_API void vorn_bad_vorn_state(void);

/* Root registration for a primitive.  Open with VORN_PARAMn (n = 0..5) at
 * the top of the function, add VORN_LOCALn for local values, and leave with
 * VORN_RETURN or VORN_RETURN0 (never a plain return).  A raise unlinks the
 * frames automatically. */
#define VORN__FRAME(name, n, ...)                                          \
  struct vorn_local_roots name;                                            \
  name.next = vorn__ds->local_roots;                                       \
  name.ntables = (n);                                                      \
  name.nitems = 1;                                                         \
  {                                                                        \
    value *vorn__tbl[] = {__VA_ARGS__};                                    \
    for (int vorn__i = 0; vorn__i < (n); vorn__i++)                        \
      name.tables[vorn__i] = vorn__tbl[vorn__i];                           \
  }                                                                        \
  vorn__ds->local_roots = &name

#define VORN_PARAM0()                                                      \
  vorn_domain_state *vorn__ds = vorn_get_domain_state();                   \
  struct vorn_local_roots *vorn__saved = vorn__ds->local_roots;            \
  (void)vorn__saved
#define VORN_PARAM1(a)                                                     \
  VORN_PARAM0(); VORN__FRAME(vorn__p, 1, &a)
#define VORN_PARAM2(a, b)                                                  \
  VORN_PARAM0(); VORN__FRAME(vorn__p, 2, &a, &b)
#define VORN_PARAM3(a, b, c)                                               \
  VORN_PARAM0(); VORN__FRAME(vorn__p, 3, &a, &b, &c)
#define VORN_PARAM4(a, b, c, d)                                            \
  VORN_PARAM0(); VORN__FRAME(vorn__p, 4, &a, &b, &c, &d)
#define VORN_PARAM5(a, b, c, d, e)                                         \
  VORN_PARAM0(); VORN__FRAME(vorn__p, 5, &a, &b, &c, &d, &e)
/* More parameters: VORN_PARAM5 followed by VORN_XPARAMn. */
#define VORN_XPARAM1(a)             VORN__FRAME(vorn__x1, 1, &a)
#define VORN_XPARAM2(a, b)          VORN__FRAME(vorn__x1, 2, &a, &b)
#define VORN_XPARAM3(a, b, c)       VORN__FRAME(vorn__x1, 3, &a, &b, &c)
#define VORN_XPARAM4(a, b, c, d)    VORN__FRAME(vorn__x1, 4, &a, &b, &c, &d)
#define VORN_XPARAM5(a, b, c, d, e) VORN__FRAME(vorn__x1, 5, &a, &b, &c, &d, &e)

#define VORN_LOCAL1(a)                                                     \
  value a = VORN_UNIT; VORN__FRAME(vorn__l_##a, 1, &a)
#define VORN_LOCAL2(a, b)                                                  \
  value a = VORN_UNIT, b = VORN_UNIT; VORN__FRAME(vorn__l_##a, 2, &a, &b)
#define VORN_LOCAL3(a, b, c)                                               \
  value a = VORN_UNIT, b = VORN_UNIT, c = VORN_UNIT;                       \
  VORN__FRAME(vorn__l_##a, 3, &a, &b, &c)
#define VORN_LOCAL4(a, b, c, d)                                            \
  value a = VORN_UNIT, b = VORN_UNIT, c = VORN_UNIT, d = VORN_UNIT;        \
  VORN__FRAME(vorn__l_##a, 4, &a, &b, &c, &d)
#define VORN_LOCAL5(a, b, c, d, e)                                         \
  value a = VORN_UNIT, b = VORN_UNIT, c = VORN_UNIT, d = VORN_UNIT,        \
        e = VORN_UNIT;                                                     \
  VORN__FRAME(vorn__l_##a, 5, &a, &b, &c, &d, &e)
/* An array of n values registered as one root entry. */
#define VORN_LOCAL_ARRAY(arr, n)                                           \
  struct vorn_local_roots vorn__la_##arr;                                  \
  vorn__la_##arr.next = vorn__ds->local_roots;                             \
  vorn__la_##arr.ntables = 1;                                              \
  vorn__la_##arr.nitems = (n);                                             \
  vorn__la_##arr.tables[0] = (arr);                                        \
  vorn__ds->local_roots = &vorn__la_##arr

#define VORN_DROP_ROOTS() (vorn__ds->local_roots = vorn__saved)
#define VORN_RETURN(v)                                                     \
  do {                                                                     \
    value vorn__r = (v);                                                   \
    vorn__ds->local_roots = vorn__saved;                                   \
    return vorn__r;                                                        \
  } while (0)
#define VORN_RETURN0                                                       \
  do {                                                                     \
    vorn__ds->local_roots = vorn__saved;                                   \
    return;                                                                \
  } while (0)
#define VORN_RETURNT(type, v)                                              \
  do {                                                                     \
    type vorn__r = (v);                                                    \
    vorn__ds->local_roots = vorn__saved;                                   \
    return vorn__r;                                                        \
  } while (0)

/* Global roots: a static or stat-memory value slot the collector updates. */
VORN_HOST_API void vorn_register_global_root(value *root);
VORN_HOST_API void vorn_remove_global_root(value *root);
VORN_HOST_API void vorn_register_generational_global_root(value *root);
VORN_HOST_API void vorn_remove_generational_global_root(value *root);
VORN_HOST_API void vorn_modify_generational_global_root(value *root, value v);

/* ------------------------------------------------------------------ */
/* Allocation                                                          */
/* ------------------------------------------------------------------ */

/* Fields of structured blocks start as unit; raw blocks are uninitialised. */
VORN_HOST_API value vorn_alloc(mlsize_t wosize, tag_t tag);
VORN_HOST_API value vorn_alloc_small(mlsize_t wosize, tag_t tag);
VORN_HOST_API value vorn_alloc_3(tag_t tag, value a, value b, value c);
VORN_HOST_API value vorn_alloc_tuple(mlsize_t n);
VORN_HOST_API value vorn_alloc_array(value (*funct)(const char *), const char *const *array);
VORN_HOST_API value vorn_alloc_some(value v);
VORN_HOST_API void vorn_modify(value *fp, value v);
VORN_HOST_API void vorn_initialize(value *fp, value v);
VORN_HOST_API value vorn_atom(tag_t tag);

VORN_HOST_API value vorn_alloc_string(mlsize_t len);
VORN_HOST_API value vorn_alloc_initialized_string(mlsize_t len, const char *p);
VORN_HOST_API value vorn_copy_string(const char *s);
VORN_HOST_API value vorn_copy_string_array(const char *const *arr);
VORN_HOST_API value vorn_copy_string_of_utf16(const wchar_t *s);
VORN_HOST_API value vorn_copy_double(double d);
VORN_HOST_API value vorn_copy_int64(int64_t i);
VORN_HOST_API value vorn_alloc_custom(const struct vorn_custom_operations *ops,
                                      uintnat size, mlsize_t mem, mlsize_t max);
VORN_HOST_API value vorn_alloc_float_array(mlsize_t len);

VORN_HOST_API mlsize_t vorn_string_length(value s);
VORN_HOST_API mlsize_t vorn_array_length(value a);
VORN_HOST_API int vorn_string_is_c_safe(value s);

/* Collect now (a full collection). */
VORN_HOST_API void vorn_minor_collection(void);
VORN_HOST_API void vorn_full_major(void);

/* ------------------------------------------------------------------ */
/* Stat memory                                                         */
/* ------------------------------------------------------------------ */

/* Stat memory lies outside the collected heap and never moves.  A stat
 * allocation (every function below, the raising forms included) never runs
 * the collector and is never a safe point: no collection of any domain
 * can start or proceed while a thread is inside one, because the other
 * domains' collections wait for this domain's next safe point.  Library
 * code therefore may keep a host value unregistered across a stat
 * allocation (vorn_unix_cstringvect does), though not across anything
 * that allocates on the heap.  The raising forms raise out-of-memory,
 * which is no collection either.  The checked mode keeps this true: a
 * collection started, or a collection answered, inside a stat allocation
 * stops the process with "a collection started inside a stat allocation". */

VORN_HOST_API void *vorn_stat_alloc(size_t sz);
VORN_HOST_API void *vorn_stat_alloc_noexc(size_t sz);
VORN_HOST_API void *vorn_stat_calloc_noexc(size_t n, size_t sz);
VORN_HOST_API void *vorn_stat_resize_noexc(void *p, size_t sz);
VORN_HOST_API void vorn_stat_free(void *p);
VORN_HOST_API char *vorn_stat_strdup(const char *s);
VORN_HOST_API char *vorn_stat_strconcat(int n, ...);
/* UTF-8 host string text to a new UTF-16 copy (stat memory). */
VORN_HOST_API wchar_t *vorn_stat_strdup_to_utf16(const char *s);

/* ------------------------------------------------------------------ */
/* UTF-8 / UTF-16                                                      */
/* ------------------------------------------------------------------ */

/* Same contract as the Win32 calls of those names with the code page fixed
 * to UTF-8: the result counts units written (or needed when outlen is 0),
 * including the terminator when inlen is -1; 0 on failure with the last
 * error set (ERROR_INVALID_PARAMETER for an input length of 0,
 * ERROR_INSUFFICIENT_BUFFER for an output too small; natively errno EINVAL
 * or ERANGE).  Malformed input becomes U+FFFD. */
VORN_HOST_API int vorn_win32_multi_byte_to_wide_char(const char *s, int slen, wchar_t *out, int outlen);
VORN_HOST_API int vorn_win32_wide_char_to_multi_byte(const wchar_t *s, int slen, char *out, int outlen);

/* ------------------------------------------------------------------ */
/* Exceptions                                                          */
/* ------------------------------------------------------------------ */

VORN_NORETURN VORN_HOST_API void vorn_raise(value exn);
VORN_NORETURN VORN_HOST_API void vorn_raise_constant(value tag);
VORN_NORETURN VORN_HOST_API void vorn_raise_with_arg(value tag, value arg);
VORN_NORETURN VORN_HOST_API void vorn_raise_with_string(value tag, const char *msg);
VORN_NORETURN VORN_HOST_API void vorn_failwith(const char *msg);
VORN_NORETURN VORN_HOST_API void vorn_invalid_argument(const char *msg);
VORN_NORETURN VORN_HOST_API void vorn_raise_not_found(void);
VORN_NORETURN VORN_HOST_API void vorn_raise_end_of_file(void);
VORN_NORETURN VORN_HOST_API void vorn_raise_out_of_memory(void);
VORN_NORETURN VORN_HOST_API void vorn_raise_sys_error(value msg);
VORN_NORETURN VORN_HOST_API void vorn_fatal_error(const char *fmt, ...);
/* Return when code is 0, else raise Failure "<text>: <strerror(code)>". */
VORN_HOST_API void vorn_check_error(int code, const char *text);
/* A stat-allocated text describing the exception ("Failure(\"x\")"). */
VORN_HOST_API char *vorn_format_exception(value exn);
VORN_HOST_API void vorn_print_exception_backtrace(void);
VORN_HOST_API int vorn_strerror(int errnum, char *buf, size_t buflen);
VORN_HOST_API int vorn_runtime_warnings_active(void);

/* Exception identities.  An exception value is a block of tag 0 whose field
 * 0 is the identity (a block of VORN_OBJECT_TAG: name string, id int), with
 * the arguments in the following fields; a constant exception is the
 * identity itself. */
VORN_HOST_API value vorn_exn_failure(void);
VORN_HOST_API value vorn_exn_invalid_argument(void);
VORN_HOST_API value vorn_exn_not_found(void);
VORN_HOST_API value vorn_exn_end_of_file(void);
VORN_HOST_API value vorn_exn_out_of_memory(void);
VORN_HOST_API value vorn_exn_sys_error(void);
/* A new exception identity named name, e.g. "Unix.Unix_error". */
VORN_HOST_API value vorn_new_exception_id(const char *name);
/* The identity of an exception value (for constant ones, itself). */
VORN_HOST_API value vorn_exception_id(value exn);
/* The name string inside the identity: valid until the next allocation. */
VORN_HOST_API const char *vorn_exception_name(value exn);

/* Handlers, for hosts and tests.  Use as
 *   struct vorn_exn_handler h;
 *   if (VORN_TRY(&h)) { ...code...; vorn_pop_handler(&h); }
 *   else { value e = h.exn; ... }            (handler already popped)
 */
VORN_HOST_API void vorn_push_handler(struct vorn_exn_handler *h);
VORN_HOST_API void vorn_pop_handler(struct vorn_exn_handler *h);
#define VORN_TRY(h) (vorn_push_handler(h), setjmp((h)->jump) == 0)

/* Call f(arg) under a handler; return 0 with *result set to its result, or
 * 1 with *result set to the exception. */
VORN_HOST_API int vorn_protect(value (*f)(void *), void *arg, value *result);

/* ------------------------------------------------------------------ */
/* Named values, closures and callbacks                                */
/* ------------------------------------------------------------------ */

VORN_HOST_API const value *vorn_named_value(const char *name);
VORN_HOST_API void vorn_register_named_value(const char *name, value v);

/* A closure is a block of VORN_CLOSURE_TAG with three fields: field 0 the
 * code pointer (the vorn_native_fn itself, stored raw; the collector never
 * follows it), field 1 the arity as a host integer, field 2 the
 * environment value.  The callbacks call fn(env, arity, argv) with exactly
 * `arity` arguments: fewer make a partial application (a new closure),
 * more apply the result to the rest.  argv is not a root: a function that
 * allocates copies its arguments into registered locals first. */
typedef value (*vorn_native_fn)(value env, int argc, value *argv);
VORN_HOST_API value vorn_alloc_closure(vorn_native_fn fn, int arity, value env);

/* Results of the _exn forms are either a value or an exception result. */
#define vorn_make_exception_result(v) ((value)(v) | 2)
#define vorn_is_exception_result(v)   (((v) & 3) == 2)
#define vorn_extract_exception(v)     ((v) & ~3)

VORN_HOST_API value vorn_callback(value closure, value arg);
VORN_HOST_API value vorn_callback2(value closure, value arg1, value arg2);
VORN_HOST_API value vorn_callback3(value closure, value arg1, value arg2, value arg3);
VORN_HOST_API value vorn_callbackN(value closure, int narg, value args[]);
VORN_HOST_API value vorn_callback_exn(value closure, value arg);
VORN_HOST_API value vorn_callback2_exn(value closure, value arg1, value arg2);
VORN_HOST_API value vorn_callback3_exn(value closure, value arg1, value arg2, value arg3);
VORN_HOST_API value vorn_callbackN_exn(value closure, int narg, value args[]);

/* ------------------------------------------------------------------ */
/* Polymorphic compare and hash                                        */
/* ------------------------------------------------------------------ */

VORN_HOST_API int vorn_compare_values(value a, value b);   /* -1, 0, 1 */
VORN_HOST_API intnat vorn_hash_value(value v);

/* ------------------------------------------------------------------ */
/* Flags                                                               */
/* ------------------------------------------------------------------ */

VORN_HOST_API int vorn_convert_flag_list(value list, const int *flags);

/* ------------------------------------------------------------------ */
/* Blocking sections and the domain lock                              */
/* ------------------------------------------------------------------ */

/* What a thread library may rely on.
 *
 * Domains.  Every domain has its own lock; the threads holding the locks
 * of different domains run host code at the same time.  All domains share
 * one heap: a collection (any allocation may start one) first stops every
 * other domain at a safe point and resumes them when it is done.
 *
 * Safe points of a domain: its lock holder allocating on the collected
 * heap, leaving a blocking section, calling vorn_process_pending_actions,
 * or taking the domain lock (vorn_acquire_domain_lock waits while a
 * collection runs).  Nothing else: stat allocation, root registration,
 * vorn_modify_generational_global_root and the backup-thread calls never
 * stop there.  A thread holding its domain lock must not wait for anything
 * without leaving host code first (a blocking section, or giving the lock
 * up), or other domains' collections wait for it.
 *
 * Lock order: a thread library's own per-domain mutex, then the domain
 * lock (a holder of both may also take the library's mutex to give both
 * up, as long as its own protocol keeps waiters off the domain lock
 * meanwhile).  The host's internal locks come after every domain lock and
 * are never held while the host waits for a domain lock or calls a hook,
 * so hooks may take the library's mutex and the domain lock freely.  The
 * one hook call made without the domain lock, the backup thread's call of
 * the external-interrupt hook (below), holds no lock at all.
 *
 * Blocking sections.  vorn_enter_blocking_section runs the handlers of
 * pending signals (not ..._no_pending), collects in checked mode, then
 * calls vorn_enter_blocking_section_hook, which must save the thread's
 * context and give the domain lock up.  vorn_leave_blocking_section calls
 * vorn_leave_blocking_section_hook, which must take the domain lock and
 * restore the context; then the host answers a collection under way and
 * runs the external-interrupt hook if one is requested.  Both hooks run in
 * the calling thread.  For the checked mode's traps a thread is inside its
 * blocking section exactly while it does not hold its domain lock: from
 * vorn_release_domain_lock in the enter hook until vorn_acquire_domain_lock
 * in the leave hook.  So the enter hook may use the host before it gives
 * the lock up and the leave hook after it has taken it (restoring
 * backtrace_last_exn with vorn_modify_generational_global_root), while a
 * primitive that touches the host between enter and leave is stopped.
 * The default hooks switch the context into the thread's host record and
 * tell the backup thread (below); threads of embedders without a thread
 * library use them through vorn_host_attach_thread.
 *
 * Backup thread.  Every started domain has one, run by the host.  It never
 * runs host code of its own.  vorn_bt_exit_vornel tells it that no thread
 * of the domain runs host code, and nobody is about to take the domain
 * lock; vorn_bt_enter_vornel that a thread is about to take it.  While it
 * has been told the domain is outside (vorn_bt_is_in_blocking_section()
 * nonzero) and the lock is free, it answers other domains' collections
 * for the domain: it takes the domain lock, waits out the collection and
 * gives the lock back, so a thread of the domain that comes back meanwhile
 * waits in vorn_acquire_domain_lock.  If an external interrupt is
 * requested at that moment it also runs the external-interrupt hook, once
 * it has given the lock back and holding no lock (so the hook may take the
 * library's mutex even while a thread of the domain holds it and waits
 * for the domain lock); vorn_bt_is_self() is 1 there, and the hook must
 * then return at once, touching no host value and leaving the request to
 * the domain's own thread (never switch threads).  A domain whose lock is
 * free but whose backup thread was not told (the lock being handed to a
 * waiting thread) is answered by the next thread that takes its lock; one
 * that holds its lock is answered by that thread at its next safe point.  So: call vorn_bt_exit_vornel just
 * before giving the lock up with nobody waiting for it (the release wakes
 * the backup thread), vorn_bt_enter_vornel before taking it when the
 * backup thread was told.  Telling it wrongly is safe, only slow: the
 * backup thread answers only with the domain lock in hand.  In checked mode a
 * collection that waits 30 s for one domain stops the process naming the
 * domain and what it waits for.
 *
 * Domain hooks run with the domain lock held, in the domain's thread:
 * vorn_domain_initialize_hook in vorn_host_domain_start (domains other
 * than 0, first start), vorn_domain_stop_hook in vorn_host_domain_stop
 * before the domain leaves, vorn_atfork_hook in vorn_host_fork_child.
 * vorn_scan_roots_hook is called by the collecting thread, with every
 * domain stopped, once per domain state (after that domain's own chain). */
VORN_HOST_API void vorn_enter_blocking_section(void);
VORN_HOST_API void vorn_enter_blocking_section_no_pending(void);
VORN_HOST_API void vorn_leave_blocking_section(void);
VORN_HOST_API extern void (*vorn_enter_blocking_section_hook)(void);
VORN_HOST_API extern void (*vorn_leave_blocking_section_hook)(void);

/* The calling thread's domain lock.  Acquire waits while a collection
 * runs; reset (in a forked child) gives the domain a fresh, free lock
 * whatever state the old one was in, and the caller then counts as not
 * holding it. */
VORN_HOST_API void vorn_acquire_domain_lock(void);
VORN_HOST_API void vorn_release_domain_lock(void);
VORN_HOST_API void vorn_reset_domain_lock(void);

/* Waits a little and returns the new spin count (spin loops of libraries). */
struct vorn_plat_srcloc {
  const char *file;
  int line;
  const char *function;
};
VORN_HOST_API unsigned vorn_plat_spin_back_off(unsigned spins, const struct vorn_plat_srcloc *loc);

/* ------------------------------------------------------------------ */
/* Domain, signal and thread hooks (for a thread library)              */
/* ------------------------------------------------------------------ */

/* Root scanning: the collector calls action(fdata, *p, p) for a root slot
 * p; the action may update *p (the block moved). */
typedef void (*vorn_scanning_action)(void *fdata, value v, value *p);
typedef int vorn_scanning_action_flags;

/* Called by the collector once per domain that has a state record, right
 * after that domain's running thread's chain; the host's global and named
 * roots and the default hooks' saved contexts come after all domains.
 * NULL by default; a thread library swaps itself in atomically and chains
 * to the previous content. */
VORN_HOST_API extern void (*vorn_scan_roots_hook)(vorn_scanning_action action,
                                                  vorn_scanning_action_flags fflags, void *fdata,
                                                  vorn_domain_state *domain_state);
/* Scans one suspended thread: every slot of the local-roots chain. */
VORN_HOST_API void vorn_do_local_roots(vorn_scanning_action action, vorn_scanning_action_flags fflags,
                                       void *fdata, struct vorn_local_roots *local_roots,
                                       struct vorn_stack_info *stack, void *gc_regs);

/* Run with the domain lock held, in the calling thread.
 * external_interrupt: at a poll point (an allocation on the collected heap,
 *   leaving a blocking section, vorn_process_pending_actions) of the
 *   domain's running thread after vorn_interrupt_self, while
 *   requested_external_interrupt is nonzero; also in the backup thread
 *   (vorn_bt_is_self() 1) after it answered a collection for the domain,
 *   there without the domain lock (no lock held; the hook returns at
 *   once).
 * domain_initialize: when vorn_host_domain_start starts a domain other
 *   than 0 (domain 0 runs before any library is loaded).
 * domain_stop: in vorn_host_domain_stop.
 * atfork: in vorn_host_fork_child (this host never forks by itself).
 * All NULL by default. */
VORN_HOST_API extern void (*vorn_domain_external_interrupt_hook)(void);
VORN_HOST_API extern void (*vorn_domain_initialize_hook)(void);
VORN_HOST_API extern void (*vorn_domain_stop_hook)(void);
VORN_HOST_API extern void (*vorn_atfork_hook)(void);

/* The calling thread's domain's backup thread (see "What a thread library
 * may rely on" above): its state (1: told that the domain runs no host
 * code), telling it host code runs again / no longer, and whether the
 * caller is that backup thread. */
VORN_HOST_API int vorn_bt_is_in_blocking_section(void);
VORN_HOST_API void vorn_bt_enter_vornel(void);
VORN_HOST_API void vorn_bt_exit_vornel(void);
VORN_HOST_API int vorn_bt_is_self(void);

/* Ask the running thread of the calling thread's domain to reach a poll
 * point soon (callable from any thread bound to the domain, lock or not):
 * it sets the domain's action-pending flag, which every poll point reads. */
VORN_HOST_API void vorn_interrupt_self(void);
/* Nonzero while a signal is pending in the process (see
 * vorn_host_record_signal below). */
VORN_HOST_API int vorn_check_pending_signals(void);
/* The domain's next poll point looks at its actions (the
 * external-interrupt request); pending signals are handled by the next
 * vorn_process_pending_actions or vorn_enter_blocking_section. */
VORN_HOST_API void vorn_set_action_pending(vorn_domain_state *state);
/* A poll point: answers a collection under way, runs the handlers of
 * pending signals (which may raise: the exception leaves from here), then
 * the external-interrupt hook when one was requested. */
VORN_HOST_API void vorn_process_pending_actions(void);

/* Per-thread signal stack: stat memory (NULL on failure); freeing accepts
 * NULL. */
VORN_HOST_API void *vorn_init_signal_stack(void);
VORN_HOST_API void vorn_free_signal_stack(void *p);
/* Host stack records of threads: one stat block with room for wsize words
 * (NULL on failure); freeing ignores NULL and the domain's main stack. */
VORN_HOST_API uintnat vorn_get_init_stack_wsize(void);
VORN_HOST_API struct vorn_stack_info *vorn_alloc_main_stack(uintnat wsize);
VORN_HOST_API void vorn_free_stack(struct vorn_stack_info *s);
/* This host records no backtraces and no registers: both accept NULL and
 * free stat memory otherwise. */
VORN_HOST_API void vorn_free_backtrace_buffer(void *b);
VORN_HOST_API void vorn_free_gc_regs_buckets(void *b);

/* Memory profiler handles of threads.  new_thread gives a stat-allocated
 * handle (NULL on failure), main_thread the domain's own (never freed);
 * enter_thread makes h the domain state's current handle; delete_thread
 * frees a handle from new_thread and ignores the main one. */
VORN_HOST_API memprof_thread_t vorn_memprof_new_thread(vorn_domain_state *state);
VORN_HOST_API memprof_thread_t vorn_memprof_main_thread(vorn_domain_state *state);
VORN_HOST_API void vorn_memprof_enter_thread(memprof_thread_t h);
VORN_HOST_API void vorn_memprof_delete_thread(memprof_thread_t h);

/* ------------------------------------------------------------------ */
/* Memory profiler                                                     */
/* ------------------------------------------------------------------ */

#define VORN_MEMPROF_SRC_NORMAL   0
#define VORN_MEMPROF_SRC_MARSHAL  1
#define VORN_MEMPROF_SRC_CUSTOM   2
#define VORN_MEMPROF_SRC_MAP_FILE 3
VORN_HOST_API void vorn_memprof_sample_block(value block, uintnat allocated_words,
                                             uintnat sampled_words, int source);

/* ------------------------------------------------------------------ */
/* Embedding: starting the runtime, checked mode, accounting          */
/* ------------------------------------------------------------------ */

/* How this host behaves (what library code can count on, and must not):
 * - The collector copies every reachable block at every collection; any
 *   allocation on the collected heap may move every block.  Only values in
 *   registered slots (local-root frames, global roots, named values, the
 *   slots a scanning hook reports) are kept and updated.
 * - Checked mode: a collection before every allocation and when a thread
 *   enters or leaves a blocking section; the evacuated space stays inaccessible for
 *   the next few collections, so the first use of a stale pointer faults
 *   (on Windows the process stops with "stale pointer: access to an
 *   evacuated heap space at ..."; natively the sanitizer reports the SEGV).
 *   With several domains every such collection first stops all of
 *   them, so a value one domain keeps unregistered across its own poll
 *   point is stale even when another domain did the collecting.
 *   While no thread holds a domain lock the current space is
 *   inaccessible too, so a plain read of a host value inside a blocking
 *   section faults ("heap access inside a blocking section at ...").
 *   A host call that needs the runtime from a thread inside a blocking
 *   section stops the process with "<function> called inside a blocking
 *   section".  All of these exit with a nonzero status.
 * - vorn_fatal_error writes "Fatal error: <text>" to stderr and exits with
 *   status 2; an exception with no handler is fatal ("uncaught exception
 *   Failure(\"x\")").
 * - Copying text that itself lies in the heap (vorn_copy_string of another
 *   string's bytes, vorn_failwith(vorn_string_val(s))) is safe: the host
 *   copies such text aside before it allocates.
 * - Finalisers run inside the collection that finds their block dead, on
 *   the old copy, before that space is protected; they must not allocate,
 *   raise or register roots.
 * - Stat memory is malloc with a size prefix; blocks and bytes outstanding
 *   are counted exactly. */

struct vorn_params_s {
  intnat max_domains;           /* size of per-domain tables (default 128) */
  uintnat heap_words;           /* semispace size in words (default 256K) */
};
VORN_HOST_API extern struct vorn_params_s vorn_params;
VORN_HOST_API extern volatile intnat vorn_num_domains_running;
VORN_HOST_API extern int vorn_debugger_in_use;

/* Start the runtime (idempotent).  The calling thread becomes the running
 * thread of domain 0 and holds its lock.  checked != 0 turns the checked
 * mode on: a collection at every allocation with the evacuated space
 * poisoned and protected, a trap when a thread inside a blocking section
 * touches the host, a collection when a thread enters and when it leaves a
 * blocking section.
 * The mode is chosen at set-up (the threads of running domains read it
 * without a lock): vorn_host_set_checked, and vorn_host_init called again
 * with another mode, switch it only while no domain other than the
 * caller's runs (started, or its lock held); otherwise they fail
 * ("vorn_host_set_checked: other domains are running") and the mode
 * stays.  Asking for the mode in force is no change and always passes. */
VORN_HOST_API void vorn_host_init(int checked);
VORN_HOST_API int vorn_host_checked(void);
VORN_HOST_API void vorn_host_set_checked(int checked);
/* Bind a new system thread to domain 0 (not holding the lock) and undo it.
 * An attached thread starts as if inside a blocking section: it calls
 * vorn_leave_blocking_section to take the lock and run host code, and
 * vorn_enter_blocking_section to let others run.  Detaching gives the
 * lock up first when the thread holds it; the thread must have no
 * registered local roots left.  These two serve embedders and tests that
 * run without a thread library (the default blocking-section hooks switch
 * the threads' contexts); a thread library registers its threads itself. */
VORN_HOST_API void vorn_host_attach_thread(void);
VORN_HOST_API void vorn_host_detach_thread(void);
/* Bind the calling thread to that domain (0 .. max_domains-1): from now on
 * vorn_get_domain_state gives that domain's record.  The lock is not taken:
 * a thread library takes it (vorn_acquire_domain_lock) before the thread
 * runs host code; until then the thread counts as inside a blocking
 * section.  Every domain has its own state record and its own lock. */
VORN_HOST_API void vorn_init_domain_self(int domain_id);
/* Start a domain in the calling thread: bind it, take the domain's lock
 * and, the first time (or again after a stop), mark it running, start its
 * backup thread and, for a domain other than 0, run the
 * domain-initialisation hook.  vorn_host_domain_stop runs the domain-stop
 * hook in the domain's running thread, takes the domain out of the
 * running ones (collections no longer wait for it or scan its state's
 * chain), gives the lock up and unbinds the thread.  Threads of different
 * domains run host code in parallel. */
VORN_HOST_API void vorn_host_domain_start(int domain_id);
VORN_HOST_API void vorn_host_domain_stop(void);
/* Signals.  The host records the console's Ctrl-C and Ctrl-Break as the
 * pending signals VORN_SIGINT and VORN_SIGBREAK when the program has a
 * handler for them (otherwise the system's default ends the process).
 * vorn_host_record_signal makes a signal pending as if it had arrived
 * (0, or -1 for a number outside 1 .. VORN_NSIG-1).  A pending signal's
 * handler runs in a thread holding its domain lock, in
 * vorn_process_pending_actions or on entering a blocking section with
 * vorn_enter_blocking_section (not ..._no_pending), and when a channel
 * operation (vorn_io.h) starts, before it takes the channel's mutex; it
 * may use the heap and raise, the exception leaving from that call.  An
 * external interrupt requested meanwhile stays pending after such a
 * raise, for the next poll point.  A signal without a
 * handler is dropped when handled.  set_signal_handler returns the
 * previous handler (NULL: none). */
#define VORN_NSIG 65
#define VORN_SIGINT 2
#define VORN_SIGBREAK 21
typedef void (*vorn_signal_handler)(int signo);
VORN_HOST_API int vorn_host_record_signal(int signo);
VORN_HOST_API vorn_signal_handler vorn_host_set_signal_handler(int signo, vorn_signal_handler handler);
/* Put the process into the state of a forked child (Windows has no fork):
 * the calling thread, which holds its domain lock, is the only one left.
 * Every other thread's record is dropped (its roots are no longer
 * scanned) and the thread never runs host code again (if it tries to take
 * its domain lock it waits forever; one already waiting for the lock
 * gives it back as soon as it gets it, and then waits forever), then
 * vorn_atfork_hook runs in the calling thread with the lock held.  Fails
 * ("vorn_host_fork_child: other domains are running") unless the
 * caller's domain is the only one. */
VORN_HOST_API void vorn_host_fork_child(void);
/* For tests of the checked mode: a function called inside every stat
 * allocation (NULL: none). */
VORN_HOST_API void vorn_host_set_stat_probe(void (*probe)(void));
/* Number of collections so far. */
VORN_HOST_API uintnat vorn_gc_count(void);
/* Run finalisers of unreachable custom blocks now: a full collection, which
 * finalises (exactly once) every custom block with a finaliser that it
 * finds unreachable.  Every collection does this; finalisers must not touch
 * the heap. */
VORN_HOST_API void vorn_run_finalisers(void);

/* Stat memory accounting: blocks and bytes outstanding. */
VORN_HOST_API void vorn_stat_usage(uintnat *blocks, uintnat *bytes);
/* Make the n-th stat allocation from now fail (1 = the next one), once; 0
 * turns fault injection off.  Counted: vorn_stat_alloc, _alloc_noexc,
 * _calloc_noexc, _resize_noexc, _strdup, _strconcat, _strdup_to_utf16. */
VORN_HOST_API void vorn_stat_fail_nth(uintnat n);

/* Memory profiler reports, kept for tests: the last one and a count.  The
 * record's block is a weak reference: unit once the block has died. */
struct vorn_memprof_record {
  value block;
  uintnat allocated_words;
  uintnat sampled_words;
  int source;
};
VORN_HOST_API uintnat vorn_memprof_report_count(void);
VORN_HOST_API struct vorn_memprof_record vorn_memprof_last_report(void);

#ifdef __cplusplus
}
#endif

#endif

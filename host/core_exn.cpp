/* Exceptions: identities, raising by non-local jump, handlers, callbacks,
 * printing. */
#include "core_private.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

// Raises and catches exceptions by non-local jump, formats them as text, and applies closures. An
// exception is either a bare identity block or a tag 0 block with its identity in field 0 and
// arguments after it. Raising ends in vorn__raise, which unlinks the innermost handler of the
// domain state, restores the local-root chain saved with it and jumps. vorn_protect and
// vorn_callbackN_exn catch, while vorn_callbackN lets exceptions pass. An allocation may move
// blocks, so values needed across one must sit in registered roots. vorn__exn_init has to run
// before the predefined identities are used.
enum { EXN_FAILURE, EXN_INVALID_ARGUMENT, EXN_NOT_FOUND, EXN_END_OF_FILE, EXN_OUT_OF_MEMORY,
       EXN_SYS_ERROR, EXN_COUNT };
static const char *const exn_names[EXN_COUNT] = {
  "Failure", "Invalid_argument", "Not_found", "End_of_file", "Out_of_memory", "Sys_error",
};
// These slots are registered as internal roots, so the collector rewrites them when the identity
// blocks move. Read the slot again after an allocation instead of holding on to an unrooted copy.
static value exn_ids[EXN_COUNT];
// The number goes into field 1 of an identity, so two identities made with the same name still
// differ.
static intnat next_exn_id = 1;

void vorn_fatal_error(const char *fmt, ...)
{
  va_list ap;
  va_start(ap, fmt);
  fputs("Fatal error: ", stderr);
  vfprintf(stderr, fmt, ap);
  fputc('\n', stderr);
  va_end(ap);
  fflush(stderr);
  // _exit skips atexit handlers and stdio flushing, hence the explicit flush just before it.
  _exit(2);
}

static value make_exn_id(const char *name)
{
  VORN_PARAM0();
  VORN_LOCAL1(s);
  size_t len = strlen(name);
  // s is a local root because allocating the identity block may move the string; the store into
  // field 0 then uses the updated address.
  s = vorn__alloc_string(len);
  memcpy((char *)s, name, len);
  value id = vorn__alloc_block(2, VORN_OBJECT_TAG);
  vorn_field(id, 0) = s;
  vorn_field(id, 1) = vorn_val_int(__atomic_fetch_add(&next_exn_id, 1, __ATOMIC_RELAXED));
  VORN_RETURN(id);
}

void vorn__exn_init(void)
{
  // Two passes: all slots hold an immediate and are registered before the first allocation.
  // make_exn_id can trigger a collection, and identities stored by earlier rounds must be followed
  // when it moves them.
  for (int i = 0; i < EXN_COUNT; i++) {
    exn_ids[i] = VORN_UNIT;
    vorn__register_root(&exn_ids[i]);
  }
  for (int i = 0; i < EXN_COUNT; i++) exn_ids[i] = make_exn_id(exn_names[i]);
}

value vorn_new_exception_id(const char *name)
{
  VORN_CHECK_RUNNING("vorn_new_exception_id");
  return make_exn_id(name);
}

value vorn_exn_failure(void)
{
  VORN_CHECK_RUNNING("vorn_exn_failure");
  return exn_ids[EXN_FAILURE];
}

value vorn_exn_invalid_argument(void)
{
  VORN_CHECK_RUNNING("vorn_exn_invalid_argument");
  return exn_ids[EXN_INVALID_ARGUMENT];
}

value vorn_exn_not_found(void)
{
  VORN_CHECK_RUNNING("vorn_exn_not_found");
  return exn_ids[EXN_NOT_FOUND];
}

value vorn_exn_end_of_file(void)
{
  VORN_CHECK_RUNNING("vorn_exn_end_of_file");
  return exn_ids[EXN_END_OF_FILE];
}

value vorn_exn_out_of_memory(void)
{
  VORN_CHECK_RUNNING("vorn_exn_out_of_memory");
  return exn_ids[EXN_OUT_OF_MEMORY];
}

value vorn_exn_sys_error(void)
{
  VORN_CHECK_RUNNING("vorn_exn_sys_error");
  return exn_ids[EXN_SYS_ERROR];
}


value vorn_exception_id(value exn)
{
  VORN_CHECK_RUNNING("vorn_exception_id");
  // A constant exception is its own identity.
  if (vorn_is_block(exn) && vorn_tag_val(exn) == VORN_OBJECT_TAG) return exn;
  // Field 0 is returned without a look at its tag; vorn_exception_name makes that check itself.
  if (vorn_is_block(exn) && vorn_tag_val(exn) == 0 && vorn_wosize_val(exn) >= 1) return vorn_field(exn, 0);
  return VORN_UNIT;
}

// The name is not copied: the pointer leads into a heap string, so use it before the next
// allocation. Values that carry no usable name give "_".
const char *vorn_exception_name(value exn)
{
  VORN_CHECK_RUNNING("vorn_exception_name");
  value id = vorn_exception_id(exn);
  if (vorn_is_int(id) || vorn_tag_val(id) != VORN_OBJECT_TAG || vorn_wosize_val(id) < 1) return "_";
  value name = vorn_field(id, 0);
  if (vorn_is_int(name) || vorn_tag_val(name) != VORN_STRING_TAG || vorn_wosize_val(name) == 0) return "_";
  return vorn_string_val(name);
}

/* ------------------------------------------------------------------ */
/* Handlers and raising                                                */
/* ------------------------------------------------------------------ */

void vorn_push_handler(struct vorn_exn_handler *h)
{
  VORN_CHECK_RUNNING("vorn_push_handler");
  vorn_domain_state *ds = vorn_get_domain_state();
  h->prev = ds->exn_handler;
  // vorn__raise puts this chain back, which drops the root records of the frames the jump skips.
  // Otherwise the collector would walk stack memory that is no longer in use.
  h->saved_local_roots = ds->local_roots;
  // The collector scans exn in linked handlers, so it must hold a valid value before h joins the
  // chain.
  h->exn = VORN_UNIT;
  ds->exn_handler = h;
}

void vorn_pop_handler(struct vorn_exn_handler *h)
{
  VORN_CHECK_RUNNING("vorn_pop_handler");
  vorn_domain_state *ds = vorn_get_domain_state();
  // Handlers nest like the frames they live in. Popping out of order would leave the chain leading
  // to a handler whose frame may be gone.
  if (ds->exn_handler != h) vorn_fatal_error("vorn_pop_handler: handler is not the innermost one");
  ds->exn_handler = h->prev;
}

void vorn__raise(value exn)
{
  vorn_domain_state *ds = vorn_get_domain_state();
  struct vorn_exn_handler *h = ds->exn_handler;
  ds->backtrace_last_exn = exn;
  if (h == NULL) {
    char *text = vorn_format_exception(exn);
    vorn_fatal_error("uncaught exception %s", text ? text : "_");
  }
  // Unlinked before the jump, so an exception raised by the landing code goes to the next outer
  // handler. For the same reason code reached by a raise must not call vorn_pop_handler.
  ds->exn_handler = h->prev;
  ds->local_roots = h->saved_local_roots;
  // h has left the chain, so the collector no longer updates this slot. The landing code must take
  // the value out before it allocates.
  h->exn = exn;
  longjmp(h->jump, 1);
}

void vorn_raise(value exn)
{
  VORN_CHECK_RUNNING("vorn_raise");
  vorn__raise(exn);
}

void vorn_raise_constant(value tag)
{
  VORN_CHECK_RUNNING("vorn_raise_constant");
  vorn__raise(tag);
}

static VORN_NORETURN void raise_arg(value tag, value arg)
{
  // Both values are rooted because allocating the exception block can move them.
  VORN_PARAM2(tag, arg);
  value e = vorn__alloc_block(2, 0);
  vorn_field(e, 0) = tag;
  vorn_field(e, 1) = arg;
  VORN_DROP_ROOTS();
  vorn__raise(e);
}

static VORN_NORETURN void raise_str(value tag, const char *msg)
{
  VORN_PARAM1(tag);
  // The text enters the heap before the jump, so msg may be a stack buffer of a frame being left,
  // as in vorn_check_error.
  value s = vorn__copy_bytes(msg, strlen(msg));
  VORN_DROP_ROOTS();
  raise_arg(tag, s);
}

void vorn_raise_with_arg(value tag, value arg)
{
  VORN_CHECK_RUNNING("vorn_raise_with_arg");
  raise_arg(tag, arg);
}

void vorn_raise_with_string(value tag, const char *msg)
{
  VORN_CHECK_RUNNING("vorn_raise_with_string");
  raise_str(tag, msg);
}

void vorn_failwith(const char *msg)
{
  VORN_CHECK_RUNNING("vorn_failwith");
  raise_str(exn_ids[EXN_FAILURE], msg);
}

void vorn_invalid_argument(const char *msg)
{
  VORN_CHECK_RUNNING("vorn_invalid_argument");
  raise_str(exn_ids[EXN_INVALID_ARGUMENT], msg);
}

void vorn_raise_not_found(void)
{
  VORN_CHECK_RUNNING("vorn_raise_not_found");
  vorn__raise(exn_ids[EXN_NOT_FOUND]);
}

void vorn_raise_end_of_file(void)
{
  VORN_CHECK_RUNNING("vorn_raise_end_of_file");
  vorn__raise(exn_ids[EXN_END_OF_FILE]);
}

void vorn_raise_out_of_memory(void)
{
  VORN_CHECK_RUNNING("vorn_raise_out_of_memory");
  // The bare identity needs no new block, so this can be raised when an allocation was just
  // refused, as vorn__alloc_block does.
  vorn__raise(exn_ids[EXN_OUT_OF_MEMORY]);
}

void vorn_raise_sys_error(value msg)
{
  VORN_CHECK_RUNNING("vorn_raise_sys_error");
  raise_arg(exn_ids[EXN_SYS_ERROR], msg);
}

int vorn_strerror(int errnum, char *buf, size_t buflen)
{
  // An unusable buffer is the one case reported as an error; an unknown errnum still yields a text
  // and 0.
  if (buf == NULL || buflen == 0) return EINVAL;
#ifdef _WIN32
  if (strerror_s(buf, buflen, errnum) != 0) snprintf(buf, buflen, "Unknown error %d", errnum);
#else
  const char *t = strerror(errnum);
  snprintf(buf, buflen, "%s", t ? t : "Unknown error");
#endif
  return 0;
}

void vorn_check_error(int code, const char *text)
{
  // Success returns before the running check, so a zero code is accepted even where that check
  // would fail.
  if (code == 0) return;
  VORN_CHECK_RUNNING("vorn_check_error");
  char err[256];
  char msg[512];
  vorn_strerror(code, err, sizeof err);
  // Long texts are cut: at most 255 characters of system message and 511 in all.
  snprintf(msg, sizeof msg, "%s: %s", text, err);
  raise_str(exn_ids[EXN_FAILURE], msg);
}

// Returns 0 with the result of f, or 1 with the exception it raised. The handler is popped on the
// normal path alone, because vorn__raise has already unlinked it on the other.
int vorn_protect(value (*f)(void *), void *arg, value *result)
{
  struct vorn_exn_handler h;
  if (VORN_TRY(&h)) {
    value r = f(arg);
    vorn_pop_handler(&h);
    *result = r;
    return 0;
  }
  *result = h.exn;
  return 1;
}

/* ------------------------------------------------------------------ */
/* Printing                                                            */
/* ------------------------------------------------------------------ */

struct text_buf {
  char *p;
  size_t n, cap;
  // Set when growing fails. Later additions then do nothing, so callers append freely and test
  // this once at the end.
  int failed;
};

static void tb_add(struct text_buf *b, const char *s, size_t len)
{
  if (b->failed) return;
  // The extra 1 is for the terminating zero. Adding 100 bytes to an empty buffer needs 101, so the
  // capacity starts at 64 and doubles to 128.
  if (b->n + len + 1 > b->cap) {
    size_t cap = b->cap ? b->cap : 64;
    while (b->n + len + 1 > cap) cap *= 2;
    char *q = (char *)vorn_stat_resize_noexc(b->p, cap);
    if (q == NULL) {
      // p keeps the old buffer, which vorn_format_exception then frees.
      b->failed = 1;
      return;
    }
    b->p = q;
    b->cap = cap;
  }
  memcpy(b->p + b->n, s, len);
  b->n += len;
  b->p[b->n] = 0;
}

static void tb_str(struct text_buf *b, const char *s) { tb_add(b, s, strlen(s)); }

static void format_arg(struct text_buf *b, value v)
{
  char num[32];
  if (vorn_is_int(v)) {
    snprintf(num, sizeof num, "%ld", (long)vorn_int_val(v));
    tb_str(b, num);
  } else if (vorn_tag_val(v) == VORN_STRING_TAG) {
    const char *s = vorn_string_val(v);
    mlsize_t len = vorn_string_length(v);
    tb_str(b, "\"");
    // Runs by length rather than to a terminator, so zero bytes inside the string are printed too.
    for (mlsize_t i = 0; i < len; i++) {
      // Unsigned, so that bytes above 127 do not compare as negative; they pass through unescaped.
      unsigned char c = (unsigned char)s[i];
      if (c == '"' || c == '\\') {
        char e[2] = {'\\', (char)c};
        tb_add(b, e, 2);
      } else if (c < 32 || c == 127) {
        // Three decimal digits: a newline (10) becomes \010 and a zero byte \000.
        snprintf(num, sizeof num, "\\%03u", c);
        tb_str(b, num);
      } else {
        tb_add(b, (const char *)&s[i], 1);
      }
    }
    tb_str(b, "\"");
  } else {
    tb_str(b, "_");
  }
}

// The caller owns the returned buffer, which is NULL when memory ran out. A constant gives its
// name alone, while Failure with the string x gives Failure("x").
char *vorn_format_exception(value exn)
{
  VORN_CHECK_RUNNING("vorn_format_exception");
  struct text_buf b = {NULL, 0, 0, 0};
  tb_str(&b, vorn_exception_name(exn));
  if (vorn_is_block(exn) && vorn_tag_val(exn) == 0 && vorn_wosize_val(exn) >= 2) {
    mlsize_t n = vorn_wosize_val(exn);
    tb_str(&b, "(");
    for (mlsize_t i = 1; i < n; i++) {
      if (i > 1) tb_str(&b, ", ");
      format_arg(&b, vorn_field(exn, i));
    }
    tb_str(&b, ")");
  }
  if (b.failed) {
    vorn_stat_free(b.p);
    return NULL;
  }
  return b.p;
}

void vorn_print_exception_backtrace(void)
{
  fputs("(Cannot print the backtrace: no backtrace was recorded)\n", stderr);
  fflush(stderr);
}

int vorn_runtime_warnings_active(void) { return 0; }

/* ------------------------------------------------------------------ */
/* Callbacks                                                           */
/* ------------------------------------------------------------------ */

#define MAX_CALLBACK_ARGS 64

static value apply_closure(value closure, int narg, value *args);

/* A partial application: env = [closure, arg1 .. argk]. */
static value partial_apply(value env, int argc, value *argv)
{
  // One field of env is the closure, the rest are earlier arguments. If a closure of arity 3 first
  // got 1 argument, env has 2 fields and k is 1; two more arguments complete the call.
  mlsize_t k = vorn_wosize_val(env) - 1;
  value all[MAX_CALLBACK_ARGS];
  if (k + (mlsize_t)argc > MAX_CALLBACK_ARGS) vorn_invalid_argument("callback: too many arguments");
  for (mlsize_t i = 0; i < k; i++) all[i] = vorn_field(env, i + 1);
  for (int i = 0; i < argc; i++) all[k + i] = argv[i];
  return apply_closure(vorn_field(env, 0), (int)k + argc, all);
}

// Field 0 of a closure is its native function, field 1 the arity as a tagged integer, field 2 the
// environment. Depending on narg against the arity, the call is deferred, made once, or made and
// continued with the result.
static value apply_closure(value closure, int narg, value *args)
{
  if (vorn_is_int(closure) || vorn_tag_val(closure) != VORN_CLOSURE_TAG)
    vorn_invalid_argument("callback: not a closure");
  if (narg > MAX_CALLBACK_ARGS) vorn_invalid_argument("callback: too many arguments");
  if (narg <= 0) vorn_invalid_argument("callback: no arguments");
  VORN_PARAM1(closure);
  value a[MAX_CALLBACK_ARGS];
  // Filled before it is registered, because the collector reads narg slots of it. The caller's
  // args array is not rooted here, so use a from now on.
  for (int i = 0; i < narg; i++) a[i] = args[i];
  VORN_LOCAL_ARRAY(a, narg);
  int arity = (int)vorn_int_val(vorn_field(closure, 1));
  if (narg < arity) {
    // With arity 3 and 1 argument, env gets 2 fields and the new closure has arity 2.
    value env = vorn__alloc_block((mlsize_t)narg + 1, 0);
    vorn_field(env, 0) = closure;
    for (int i = 0; i < narg; i++) vorn_field(env, i + 1) = a[i];
    VORN_DROP_ROOTS();
    return vorn_alloc_closure(partial_apply, arity - narg, env);
  }
  vorn_native_fn fn = (vorn_native_fn)vorn_field(closure, 0);
  value first[MAX_CALLBACK_ARGS];
  // This frame does not root first, so the native function must root the arguments it needs after
  // an allocation.
  for (int i = 0; i < arity; i++) first[i] = a[i];
  value r = fn(vorn_field(closure, 2), arity, first);
  if (narg == arity) VORN_RETURN(r);
  /* Over-application: the result takes the remaining arguments. */
  value rest[MAX_CALLBACK_ARGS];
  // Read from a after the call, since a was rooted while fn ran. With arity 1 and 3 arguments, two
  // are left for r, which must itself be a closure or Invalid_argument is raised.
  for (int i = arity; i < narg; i++) rest[i - arity] = a[i];
  VORN_DROP_ROOTS();
  return apply_closure(r, narg - arity, rest);
}

// An exception comes back encoded in the result instead of jumping on, so test the result before
// using it as a value.
value vorn_callbackN_exn(value closure, int narg, value args[])
{
  VORN_CHECK_RUNNING("vorn_callbackN_exn");
  struct vorn_exn_handler h;
  if (VORN_TRY(&h)) {
    value r = apply_closure(closure, narg, args);
    vorn_pop_handler(&h);
    return r;
  }
  return vorn_make_exception_result(h.exn);
}

value vorn_callback_exn(value closure, value arg)
{
  value a[1] = {arg};
  return vorn_callbackN_exn(closure, 1, a);
}

value vorn_callback2_exn(value closure, value arg1, value arg2)
{
  value a[2] = {arg1, arg2};
  return vorn_callbackN_exn(closure, 2, a);
}

value vorn_callback3_exn(value closure, value arg1, value arg2, value arg3)
{
  value a[3] = {arg1, arg2, arg3};
  return vorn_callbackN_exn(closure, 3, a);
}

// Installs no handler: an exception jumps straight to the innermost enclosing one, and the code
// after the call is skipped.
value vorn_callbackN(value closure, int narg, value args[])
{
  VORN_CHECK_RUNNING("vorn_callbackN");
  return apply_closure(closure, narg, args);
}

value vorn_callback(value closure, value arg)
{
  value a[1] = {arg};
  return vorn_callbackN(closure, 1, a);
}

value vorn_callback2(value closure, value arg1, value arg2)
{
  value a[2] = {arg1, arg2};
  return vorn_callbackN(closure, 2, a);
}

value vorn_callback3(value closure, value arg1, value arg2, value arg3)
{
  value a[3] = {arg1, arg2, arg3};
  return vorn_callbackN(closure, 3, a);
}

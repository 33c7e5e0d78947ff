/* Exceptions: identities and value shapes, handlers restoring the roots,
 * printing, and callbacks with their _exn forms. */
#include "vorn_test.h"

#include <cstring>

using namespace vt;

namespace {

// Raises each standard exception through its C function and compares what arrives with the
// identity its accessor returns.
TEST_F(VornTest, StandardExceptionsHaveTheirIdentitiesAndShapes)
{
  struct Case {
    const char *name;
    std::function<void()> raise;
    value (*id)(void);
    // True when the exception carries no argument, in which case the raised value is the identity
    // and not a block around it.
    bool constant;
  } cases[] = {
    {"Failure", [] { vorn_failwith("f"); }, vorn_exn_failure, false},
    {"Invalid_argument", [] { vorn_invalid_argument("i"); }, vorn_exn_invalid_argument, false},
    {"Not_found", [] { vorn_raise_not_found(); }, vorn_exn_not_found, true},
    {"End_of_file", [] { vorn_raise_end_of_file(); }, vorn_exn_end_of_file, true},
    {"Out_of_memory", [] { vorn_raise_out_of_memory(); }, vorn_exn_out_of_memory, true},
    {"Sys_error", [] { vorn_raise_sys_error(vorn_copy_string("s")); }, vorn_exn_sys_error, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    VornResult r = call_void(c.raise);
    ASSERT_TRUE(r.raised());
    EXPECT_EQ(r.exn_name(), c.name);
    // id is a bare value, so nothing up to its last use in this round may allocate on the host
    // heap.
    value id = c.id();
    EXPECT_EQ(vorn_tag_val(id), (tag_t)VORN_OBJECT_TAG);
    EXPECT_EQ(to_string(vorn_field(id, 0)), c.name);
    EXPECT_EQ(vorn_exception_id(r.exn()), id);
    if (c.constant) {
      EXPECT_EQ(r.exn(), id) << "a constant exception is its identity";
    } else {
      // An exception with an argument is a block of tag 0 with two fields, the identity and then
      // the argument, which is a string in each of these cases.
      ASSERT_EQ(vorn_tag_val(r.exn()), 0u);
      ASSERT_EQ(vorn_wosize_val(r.exn()), 2u);
      EXPECT_EQ(vorn_tag_val(vorn_field(r.exn(), 1)), (tag_t)VORN_STRING_TAG);
    }
  }
  // Two identities with the same name differ in field 1, so handlers have to compare identities
  // and not names. The first is rooted because creating the second allocates.
  Root a(vorn_new_exception_id("Test.A"));
  Root b(vorn_new_exception_id("Test.A"));
  EXPECT_NE(vorn_field(a, 1), vorn_field(b, 1)) << "every new identity is distinct";
  EXPECT_STREQ(vorn_exception_name(a), "Test.A");
}

TEST_F(VornTest, FormattedExceptionsShowNameAndArguments)
{
  // The identities are rooted because every build in the loop allocates and may move them.
  Root failure(vorn_exn_failure());
  Root not_found(vorn_exn_not_found());
  Root unix_error(vorn_new_exception_id("Unix.Unix_error"));
  // The expected texts fix the format: integers are printed plainly, strings are quoted, and an
  // argument that is a block of tag 0 becomes an underscore. Quotes and backslashes get a
  // backslash, and a tab becomes a backslash with three decimal digits, 009.
  struct Case {
    V exn;
    const char *text;
  } cases[] = {
    {block(0, {ref(failure), s("boom")}), "Failure(\"boom\")"},
    {ref(not_found), "Not_found"},
    {block(0, {ref(unix_error), i(12), s("open"), s("x")}), "Unix.Unix_error(12, \"open\", \"x\")"},
    {block(0, {ref(unix_error), block(0, {i(-3)}), s(""), s("a\"b\\")}),
     "Unix.Unix_error(_, \"\", \"a\\\"b\\\\\")"},
    {block(0, {ref(failure), s("tab\there")}), "Failure(\"tab\\009here\")"},
  };
  for (const Case &c : cases) {
    Root e(build(c.exn));
    // The text is stat memory that belongs to the caller, hence the vorn_stat_free below.
    char *text = vorn_format_exception(e);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, c.text);
    vorn_stat_free(text);
  }
}

TEST_F(VornTest, UncaughtExceptionEndsTheProcessWithItsText)
{
  // Called directly and not through call(), so no handler is in place. The pattern is a regular
  // expression, which is why the parentheses are escaped.
  EXPECT_DEATH(vorn_failwith("nobody catches"), "uncaught exception Failure\\(\"nobody catches\"\\)");
}

/* Three nested frames; the innermost raises with a value built there. */
value raise_deep(value a)
{
  // The raise below leaves without VORN_RETURN, so this frame never unlinks its own roots. Taking
  // them off the chain is left to the handler that catches.
  VORN_PARAM1(a);
  VORN_LOCAL1(msg);
  msg = vorn_copy_string("deep");
  vorn_raise_with_arg(vorn_exn_failure(), msg);
}

value middle_frame(value a)
{
  VORN_PARAM1(a);
  VORN_LOCAL2(x, y);
  x = vorn_copy_string("x");
  y = vorn_alloc_tuple(2);
  // raise_deep does not return, so the roots of this frame stay linked as well, and the catching
  // frame has two levels to undo.
  return raise_deep(x);
}

/* Catches an exception of the middle frame, checks the roots chain is
 * back to this frame's, then allocates and re-raises. */
value catch_and_reraise(value a)
{
  VORN_PARAM1(a);
  VORN_LOCAL1(keep);
  keep = vorn_copy_string("outer local");
  // Taken after both registrations, so it includes this frame's own roots. That is the state the
  // chain must be in again after a catch, not the one the function was entered with.
  struct vorn_local_roots *mine = vorn_get_domain_state()->local_roots;
  struct vorn_exn_handler h;
  // True on the way in. A raise in the body brings control back to this point with the condition
  // false, and execution goes on after the if.
  if (VORN_TRY(&h)) {
    middle_frame(a);
    // On the normal path the handler has to be removed by hand before h goes out of scope with the
    // function.
    vorn_pop_handler(&h);
    VORN_RETURN(VORN_UNIT);
  }
  if (vorn_get_domain_state()->local_roots != mine) vorn_fatal_error("roots chain not restored");
  value e = h.exn;
  // The caught exception must be registered before the tuple is allocated, as that allocation may
  // move it. The bare e is not used again after the copy.
  VORN_LOCAL1(exn);
  exn = e;
  value pair = vorn_alloc_tuple(2);
  // keep and exn are read only after the allocation, so both have their current addresses. pair
  // can stay unregistered because nothing allocates before it is handed on.
  vorn_field(pair, 0) = keep;
  vorn_field(pair, 1) = vorn_field(exn, 1);
  // The re-raise skips VORN_RETURN, so the frame drops its roots itself first.
  VORN_DROP_ROOTS();
  vorn_raise_with_arg(vorn_exn_invalid_argument(), pair);
}

TEST_F(VornTest, HandlersRestoreTheRootsChainThroughNestedFrames)
{
  Root arg(build(s("arg")));
  vorn_domain_state *ds = vorn_get_domain_state();
  // Both chain heads are noted outside call() and must be the same afterwards, although three
  // frames were left by raising.
  struct vorn_local_roots *before = ds->local_roots;
  struct vorn_exn_handler *handler_before = ds->exn_handler;
  VornResult r = call([&] { return catch_and_reraise(arg); });
  EXPECT_EQ(ds->local_roots, before);
  EXPECT_EQ(ds->exn_handler, handler_before);
  ASSERT_RAISED(r, "Invalid_argument");
  // pair is a bare value, so it is read here, before the build below allocates.
  value pair = vorn_field(r.exn(), 1);
  EXPECT_EQ(to_string(vorn_field(pair, 0)), "outer local");
  EXPECT_EQ(to_string(vorn_field(pair, 1)), "deep");
  /* The heap is consistent afterwards: allocate and re-read. */
  Root after(build(list({s("a"), s("b")})));
  EXPECT_EQ(to_strings(after), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(to_string(arg), "arg");
}

// arg serves only as a flag: null gives 42, anything else raises. It is never read through.
value protected_body(void *arg)
{
  if (arg != NULL) vorn_raise_not_found();
  return vorn_val_int(42);
}

TEST_F(VornTest, ProtectReportsResultOrException)
{
  // The one slot takes either outcome, and the return code says which: 0 for a result, 1 for an
  // exception.
  value res = VORN_UNIT;
  EXPECT_EQ(vorn_protect(protected_body, NULL, &res), 0);
  EXPECT_EQ(res, vorn_val_int(42));
  // Only the address matters, so it needs no initial value.
  int dummy;
  EXPECT_EQ(vorn_protect(protected_body, &dummy, &res), 1);
  // Comparing with the identity works because Not_found is constant; an exception with an argument
  // would be a separate block.
  EXPECT_EQ(res, vorn_exn_not_found());
}

/* ---- callbacks ---------------------------------------------------- */

/* env + a + b, allocating a boxed result so that moves happen. */
value add3(value env, int argc, value *argv)
{
  // The sum is a plain C integer and is complete before the allocation below, so nothing is read
  // from env or argv after the blocks have moved. The loop follows argc, so the same function
  // serves closures of arity 1, 2 and 3.
  intnat sum = vorn_int_val(env);
  for (int k = 0; k < argc; k++) sum += vorn_int_val(argv[k]);
  value junk = vorn_alloc_tuple(2);   /* moves every block */
  (void)junk;
  return vorn_val_int(sum);
}

value raise_from_callback(value env, int argc, value *argv)
{
  // The environment is the message, and the arguments are ignored.
  vorn_failwith(vorn_string_val(env));
}

/* Returns a closure of arity 1 that adds this call's argument. */
value curried_adder(value env, int argc, value *argv)
{
  // The argument becomes the environment of the new closure, so add3 later adds it to its own
  // argument.
  return vorn_alloc_closure(add3, 1, argv[0]);
}

/* Keeps its string argument across an allocation, registered. */
value prefix_string(value env, int argc, value *argv)
{
  VORN_PARAM1(env);
  VORN_LOCAL1(s);
  s = argv[0];
  char buf[64];
  value junk = vorn_alloc_tuple(3);
  (void)junk;
  // The text is put together in a C buffer first, because vorn_copy_string allocates and could
  // move both source strings. Results longer than 63 characters are cut.
  snprintf(buf, sizeof buf, "%s%s", vorn_string_val(env), vorn_string_val(s));
  VORN_RETURN(vorn_copy_string(buf));
}

TEST_F(VornTest, CallbacksApplyClosuresExactlyPartiallyAndOver)
{
  Root add(vorn_alloc_closure(add3, 2, vorn_val_int(100)));
  // A closure keeps its arity in field 1 and its environment in field 2; the call then gives 100 +
  // 1 + 2 = 103.
  EXPECT_EQ(vorn_field(add, 1), vorn_val_int(2));
  EXPECT_EQ(vorn_field(add, 2), vorn_val_int(100));
  VornResult r = call([&] { return vorn_callback2(add, vorn_val_int(1), vorn_val_int(2)); });
  ASSERT_OK(r);
  EXPECT_EQ(r.result(), vorn_val_int(103));

  // One argument for arity 2 yields another closure that remembers the 5. Giving that one 6
  // completes the call: 100 + 5 + 6 = 111.
  VornResult part = call([&] { return vorn_callback(add, vorn_val_int(5)); });
  ASSERT_OK(part);
  EXPECT_EQ(vorn_tag_val(part.result()), (tag_t)VORN_CLOSURE_TAG);
  VornResult full = call([&] { return vorn_callback(part.result(), vorn_val_int(6)); });
  ASSERT_OK(full);
  EXPECT_EQ(full.result(), vorn_val_int(111));

  Root curried(vorn_alloc_closure(curried_adder, 1, VORN_UNIT));
  // Two arguments for arity 1: the first call takes 7 and returns a closure, which is then applied
  // to 8, giving 15.
  VornResult over = call([&] { return vorn_callback2(curried, vorn_val_int(7), vorn_val_int(8)); });
  ASSERT_OK(over);
  EXPECT_EQ(over.result(), vorn_val_int(15));

  Root pre(VORN_UNIT);
  VornResult pc = call([] {
    VORN_PARAM0();
    VORN_LOCAL1(env);
    // env is registered because allocating the closure may move the string before the closure
    // holds it.
    env = vorn_copy_string("pre-");
    VORN_RETURN(vorn_alloc_closure(prefix_string, 1, env));
  });
  ASSERT_OK(pc);
  pre = pc.result();
  Root arg(build(s("fix")));
  VornResult ps = call([&] { return vorn_callback(pre, arg); });
  ASSERT_OK(ps);
  EXPECT_EQ(to_string(ps.result()), "pre-fix");

  Root args(build(tuple({i(1), i(2), i(3)})));
  Root add3c(vorn_alloc_closure(add3, 3, vorn_val_int(0)));
  VornResult n = call([&] {
    // The array is filled inside the lambda, right before the call, from the rooted tuple. With
    // environment 0 the sum is 1 + 2 + 3 = 6.
    value a[3] = {vorn_field(args.get(), 0), vorn_field(args.get(), 1), vorn_field(args.get(), 2)};
    return vorn_callbackN(add3c, 3, a);
  });
  ASSERT_OK(n);
  EXPECT_EQ(n.result(), vorn_val_int(6));
}

TEST_F(VornTest, ExceptionsFromCallbacksAreCapturedByExnForms)
{
  Root thrower(VORN_UNIT);
  VornResult c = call([] {
    VORN_PARAM0();
    VORN_LOCAL1(env);
    env = vorn_copy_string("from callback");
    VORN_RETURN(vorn_alloc_closure(raise_from_callback, 1, env));
  });
  ASSERT_OK(c);
  thrower = c.result();
  vorn_domain_state *ds = vorn_get_domain_state();
  struct vorn_local_roots *before = ds->local_roots;
  // Called without call() around it: an exception that escaped here would find no handler and end
  // the process. The _exn form must return it as a marked value instead, with the roots chain as
  // before.
  value res = vorn_callback_exn(thrower, VORN_UNIT);
  EXPECT_EQ(ds->local_roots, before);
  ASSERT_TRUE(vorn_is_exception_result(res));
  // The marked result is not an ordinary value. It is tested first, then unwrapped, and the
  // exception is rooted at once for the reads that follow.
  Root exn(vorn_extract_exception(res));
  EXPECT_EQ(vorn_exception_id(exn), vorn_exn_failure());
  EXPECT_EQ(to_string(vorn_field(exn, 1)), "from callback");

  // The closure has arity 1, so its first call raises and the second argument is never applied.
  value r2 = vorn_callback2_exn(thrower, VORN_UNIT, VORN_UNIT);
  EXPECT_TRUE(vorn_is_exception_result(r2)) << "over-application raising in the first call";
  Root ok(vorn_alloc_closure(add3, 3, vorn_val_int(1)));
  value r3 = vorn_callback3_exn(ok, vorn_val_int(1), vorn_val_int(1), vorn_val_int(1));
  EXPECT_FALSE(vorn_is_exception_result(r3));
  // The environment and three arguments are all 1, which makes 4. An ordinary result comes back
  // unmarked and can be compared directly.
  EXPECT_EQ(r3, vorn_val_int(4));

  /* The raising form lets the exception through to the caller's handler. */
  EXPECT_FAILURE(call([&] { return vorn_callback(thrower, VORN_UNIT); }), "from callback");
  EXPECT_INVALID_ARGUMENT(call([] { return vorn_callback(vorn_val_int(3), VORN_UNIT); }),
                          "callback: not a closure");
  // The closure itself is valid, so the refusal can only come from the argument count of zero.
  EXPECT_INVALID_ARGUMENT(call([&] { return vorn_callbackN(ok, 0, NULL); }), "callback: no arguments");
}

}  // namespace

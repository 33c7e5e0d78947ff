/* Error reporting: the error table both ways, Win32 mapping, the raise,
 * the path check, messages and the string-vector conversion. */
#include "core_util.h"

#include <cstring>

using namespace osa;

namespace {

// Follows an error from the system to the language and back. A Win32 code becomes an errno value,
// either a C runtime number or the negated code; that value becomes a constant constructor or a
// catch-all block holding it; and the raise joins it with an operation name and an argument.
// Messages are looked up from the constructor by reversing these steps. The path check and the
// string vector are tested for what they raise, and the vector also for leaving no memory behind.
// The last test needs a process without the registered exception, so it runs in a child whose exit
// code names the failing step.
class CoreErrors : public VornTest {};

/* The message FormatMessageW itself gives for a code, or "" when none. */
std::string system_text(DWORD code)
{
  wchar_t buf[512];
  // Without IGNORE_INSERTS, a message containing markers such as %1 would need arguments that are
  // not available here.
  DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                           0, buf, 512, nullptr);
  if (n == 0) return "";
  return narrow(std::wstring(buf, n));
}

TEST_F(CoreErrors, TableMapsEveryConstructorBothWays)
{
  /* The fixture's own copy of the numbering, written independently. */
  for (int k = 0; k < VORN_ERROR_TABLE_SIZE; k++) {
    SCOPED_TRACE(unix_error_constr_name(k));
    EXPECT_EQ(error_table[k], unix_error_codes[k]);
    EXPECT_EQ(vorn_unix_error_of_code(error_table[k]), vorn_val_int(k));
    EXPECT_EQ(vorn_unix_code_of_unix_error(vorn_val_int(k)), error_table[k]);
  }
  // The lookup takes the first match, so with a repeated code the later constructor could never be
  // produced.
  for (int a = 0; a < VORN_ERROR_TABLE_SIZE; a++)
    for (int b = a + 1; b < VORN_ERROR_TABLE_SIZE; b++) EXPECT_NE(error_table[a], error_table[b]);

  // Positive codes are C runtime numbers and negative ones are negated Win32 codes: WSAEWOULDBLOCK
  // is 10035, stored as -10035 at index 37.
  struct { int code; int constr; } spots[] = {
    {13, 1}, {-10035, 37}, {-534, 67}, {11, 2}, {-10064, 64}, {-10065, 65}, {-10062, 66}, {7, 0},
  };
  for (auto &c : spots) EXPECT_EQ(vorn_unix_error_of_code(c.code), vorn_val_int(c.constr)) << c.code;
  EXPECT_EQ(vorn_unix_code_of_unix_error(vorn_val_int(37)), -10035);
}

TEST_F(CoreErrors, CodesOutsideTheTableUseTheCatchAll)
{
  // 10047 is a Winsock code without its minus sign. The table stores such codes negated, so the
  // positive form must not match.
  for (int code : {0, 10047, -5, 1234567, -1}) {
    Root e(vorn_unix_error_of_code(code));
    // A constant constructor is an immediate integer and the catch-all is a block, so this must
    // hold before its tag and field are read.
    ASSERT_TRUE(vorn_is_block(e.get())) << code;
    EXPECT_EQ(vorn_tag_val(e.get()), 0u);
    EXPECT_EQ(vorn_wosize_val(e.get()), 1u);
    EXPECT_EQ(vorn_field(e.get(), 0), vorn_val_int(code));
    EXPECT_EQ(vorn_unix_code_of_unix_error(e.get()), code);
  }
}

TEST_F(CoreErrors, CstToConstrFirstMatchAndDefault)
{
  const int tbl[] = {5, 7, 5, -3};
  // 5 stands at indexes 0 and 2, and the first one wins.
  EXPECT_EQ(vorn_unix_cst_to_constr(5, tbl, 4, 99), vorn_val_int(0));
  EXPECT_EQ(vorn_unix_cst_to_constr(-3, tbl, 4, 99), vorn_val_int(3));
  EXPECT_EQ(vorn_unix_cst_to_constr(8, tbl, 4, 99), vorn_val_int(99));
  // With a size of zero or less no entry is examined, although 5 is in the array, and the default
  // is returned.
  EXPECT_EQ(vorn_unix_cst_to_constr(5, tbl, 0, -1), vorn_val_int(-1));
  EXPECT_EQ(vorn_unix_cst_to_constr(5, tbl, -2, 4), vorn_val_int(4));
}

TEST_F(CoreErrors, Win32MappingUsesHostTableElseNegatedCode)
{
  struct { DWORD w; } cases[] = {{ERROR_FILE_NOT_FOUND}, {ERROR_ACCESS_DENIED}, {WSAEWOULDBLOCK},
                                 {ERROR_ARITHMETIC_OVERFLOW}, {WSAECONNREFUSED}, {12345}, {0}};
  for (auto &c : cases) {
    int host = vorn_posixerr_of_win32err(c.w);
    // A leftover 777 would show that errno was not written. This matters most for code 0, whose
    // expected result is 0.
    errno = 777;
    vorn_win32_maperr(c.w);
    EXPECT_EQ(errno, host != 0 ? host : -(int)c.w) << c.w;
  }
  /* The table's socket and overflow rows are reached through the mapping. */
  vorn_win32_maperr(WSAEWOULDBLOCK);
  EXPECT_EQ(vorn_unix_error_of_code(errno), vorn_val_int(UE_EWOULDBLOCK));
  vorn_win32_maperr(ERROR_ARITHMETIC_OVERFLOW);
  EXPECT_EQ(vorn_unix_error_of_code(errno), vorn_val_int(UE_EOVERFLOW));
  vorn_win32_maperr(ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(CoreErrors, RaiseCarriesErrorNameAndArgument)
{
  Root arg(build(s("some/path")));
  // The lambda declares a result but returns nothing, because vorn_unix_error leaves by raising.
  VornResult r = call([&]() -> value { vorn_unix_error(EACCES, "opname", arg); });
  EXPECT_UNIX_ERROR(r, uerr(UE_EACCES), "opname", std::string("some/path"));
  // The exception may be read only after a raise, so the test stops here otherwise.
  ASSERT_TRUE(r.raised());
  /* The argument is the caller's value itself, the identity the
   * registered one. */
  EXPECT_EQ(vorn_field(r.exn(), 3), arg.get());
  EXPECT_EQ(vorn_field(r.exn(), 0), *vorn_named_value("Unix.Unix_error"));

  /* The null word means no argument: an empty string, not 0. */
  VornResult r0 = call([&]() -> value { vorn_unix_error(-10061, "connect", 0); });
  EXPECT_UNIX_ERROR(r0, uerr(UE_ECONNREFUSED), "connect", std::string(""));
  ASSERT_TRUE(r0.raised());
  value a0 = vorn_field(r0.exn(), 3);
  ASSERT_TRUE(vorn_is_block(a0));
  EXPECT_EQ(vorn_tag_val(a0), (tag_t)VORN_STRING_TAG);
  EXPECT_EQ(vorn_string_length(a0), 0u);

  /* A code outside the table travels in the catch-all constructor. */
  VornResult r1 = call([&]() -> value { vorn_unix_error(-4242, "x", 0); });
  EXPECT_UNIX_ERROR(r1, uerr_unknown(-4242), "x", std::string(""));

  /* vorn_uerror takes errno. */
  VornResult r2 = call([&]() -> value {
    // Set directly before the raise, since any call in between could overwrite errno.
    errno = EXDEV;
    vorn_uerror("rename", arg);
  });
  EXPECT_UNIX_ERROR(r2, uerr(UE_EXDEV), "rename", std::string("some/path"));
}

TEST_F(CoreErrors, CheckPathRejectsNulByte)
{
  Root good(build(s("a/b.txt")));
  // The explicit length keeps the byte after the null; built from the bare literal, the string
  // would end at "a". A Windows path call would stop there too and act on the wrong file, which is
  // why such paths are refused.
  Root bad(build(s(std::string("a\0b", 3))));
  EXPECT_OK(call([&]() -> value { vorn_unix_check_path(good, "stat"); return VORN_UNIT; }));
  VornResult r = call([&]() -> value { vorn_unix_check_path(bad, "stat"); return VORN_UNIT; });
  EXPECT_UNIX_ERROR(r, uerr(UE_ENOENT), "stat", std::string("a\0b", 3));
  ASSERT_TRUE(r.raised());
  EXPECT_EQ(vorn_field(r.exn(), 3), bad.get());
}

TEST_F(CoreErrors, MessageTexts)
{
  /* C runtime numbers: strerror. */
  for (int code : {ENOENT, EACCES, EXDEV}) {
    Root err(vorn_unix_error_of_code(code));
    VornResult r = call([&] { return vorn_unix_error_message(err); });
    ASSERT_OK(r);
    EXPECT_EQ(to_string(r.result()), std::string(strerror(code)));
  }
  /* Negated system codes: the system's own text, line break included. */
  for (DWORD w : {(DWORD)WSAEWOULDBLOCK, (DWORD)ERROR_ARITHMETIC_OVERFLOW, (DWORD)ERROR_INVALID_FUNCTION}) {
    // Code 1, ERROR_INVALID_FUNCTION, becomes -1, which is not in the table, so this loop also
    // covers messages for the catch-all.
    Root err(vorn_unix_error_of_code(-(int)w));
    VornResult r = call([&] { return vorn_unix_error_message(err); });
    ASSERT_OK(r);
    std::string want = system_text(w);
    if (want.empty()) want = "unknown error #" + std::to_string(-(int)w);
    EXPECT_EQ(to_string(r.result()), want) << w;
  }
  /* A code without system text: the minus sign shows. */
  DWORD none = 0x2ABC1234;
  ASSERT_EQ(system_text(none), "") << "expected no system text for this code";
  Root e2(vorn_unix_error_of_code(-(int)none));
  VornResult r2 = call([&] { return vorn_unix_error_message(e2); });
  ASSERT_OK(r2);
  // 0x2ABC1234 is 716968500, so the text ends in #-716968500.
  EXPECT_EQ(to_string(r2.result()), "unknown error #" + std::to_string(-(int)none));
  /* The catch-all holding 0: the text for Win32 code 0. */
  Root e0(vorn_unix_error_of_code(0));
  VornResult r0 = call([&] { return vorn_unix_error_message(e0); });
  ASSERT_OK(r0);
  std::string want0 = system_text(0);
  if (want0.empty()) want0 = "unknown error #0";
  EXPECT_EQ(to_string(r0.result()), want0);
}

TEST_F(CoreErrors, StringVectorConversion)
{
  Root arr(build(string_array({"alpha", "", "caf\xc3\xa9"})));
  wchar_t **v = nullptr;
  // The vector leaves through the captured variable, because call() expects a language value.
  VornResult r = call([&]() -> value { v = vorn_unix_cstringvect(arr, "execv"); return VORN_UNIT; });
  ASSERT_OK(r);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(std::wstring(v[0]), L"alpha");
  EXPECT_EQ(std::wstring(v[1]), L"");
  // The two UTF-8 bytes c3 a9 become a single wide unit.
  EXPECT_EQ(std::wstring(v[2]), L"caf\u00e9");
  // A null pointer ends the vector, so its length need not be passed along. An empty array still
  // gets a vector, holding only this null.
  EXPECT_EQ(v[3], nullptr);
  vorn_unix_cstringvect_free(v);

  Root empty(build(string_array({})));
  v = nullptr;
  ASSERT_OK(call([&]() -> value { v = vorn_unix_cstringvect(empty, "execv"); return VORN_UNIT; }));
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v[0], nullptr);
  vorn_unix_cstringvect_free(v);
}

TEST_F(CoreErrors, StringVectorRejectsNulBeforeAllocating)
{
  Root arr(build(string_array({"ok", std::string("b\0d", 3), std::string("x\0", 2)})));
  uintnat blocks0, bytes0, blocks1, bytes1;
  // Raising jumps out of the C function, so a block allocated before the check and not freed would
  // still be counted in the second reading.
  vorn_stat_usage(&blocks0, &bytes0);
  VornResult r = call([&]() -> value { vorn_unix_cstringvect(arr, "execve"); return VORN_UNIT; });
  vorn_stat_usage(&blocks1, &bytes1);
  /* The first offending element is named. */
  EXPECT_UNIX_ERROR(r, uerr(UE_EINVAL), "execve", std::string("b\0d", 3));
  EXPECT_EQ(blocks1, blocks0);
  EXPECT_EQ(bytes1, bytes0);
}

TEST_F(CoreErrors, StringVectorOutOfMemoryFreesPartialCopies)
{
  Root arr(build(string_array({"one", "two", "three"})));
  /* Fail each allocation in turn: the vector, then each copy. */
  for (uintnat nth = 1; nth <= 4; nth++) {
    uintnat blocks0, bytes0, blocks1, bytes1;
    vorn_stat_usage(&blocks0, &bytes0);
    // Three strings take four allocations. With nth at 3, the vector and "one" exist when "two"
    // fails, and both must be freed before the raise.
    vorn_stat_fail_nth(nth);
    VornResult r = call([&]() -> value { vorn_unix_cstringvect(arr, "execv"); return VORN_UNIT; });
    // Turns the forced failure off before the checks, so that it cannot hit a later allocation.
    vorn_stat_fail_nth(0);
    vorn_stat_usage(&blocks1, &bytes1);
    EXPECT_RAISED(r, "Out_of_memory") << "failing allocation " << nth;
    EXPECT_EQ(blocks1, blocks0) << "failing allocation " << nth;
    EXPECT_EQ(bytes1, bytes0) << "failing allocation " << nth;
  }
}

}  // namespace

/* The raise before the language side registered the exception: run in a
 * child whose host has no "Unix.Unix_error" yet. */
VORN_CHILD_MODE(osa_unregistered_raise)
{
  vorn_host_init(1);
  // Each check returns its own code from 10 to 19, so the parent's failure message shows which
  // step went wrong.
  if (vorn_named_value("Unix.Unix_error") != nullptr) return 10;
  struct vorn_exn_handler h;
  // The block runs on the first pass. A raise comes back here with a false result and the
  // exception in h.exn, so execution continues after the block.
  if (VORN_TRY(&h)) {
    vorn_unix_error(ENOENT, "open", 0);
    // Reached only if nothing was raised; the handler must then be removed before its stack frame
    // disappears.
    vorn_pop_handler(&h);
    return 11;
  }
  value e = h.exn;
  if (vorn_exception_id(e) != vorn_exn_invalid_argument()) return 12;
  // The field count is checked before field 1 is read.
  if (vorn_wosize_val(e) < 2) return 13;
  if (strcmp(vorn_string_val(vorn_field(e, 1)),
             "Exception Unix.Unix_error not initialized, please link unix.vxa") != 0)
    return 14;
  // The failed lookup must not be remembered as done, or a later raise would not look for the
  // exception again.
  if (vorn_unix_error_exn != nullptr) return 15;
  /* Registered now: the next raise succeeds. */
  vorn_register_named_value("Unix.Unix_error", vorn_new_exception_id("Unix.Unix_error"));
  struct vorn_exn_handler h2;
  if (VORN_TRY(&h2)) {
    vorn_unix_error(ENOENT, "open", 0);
    vorn_pop_handler(&h2);
    return 16;
  }
  value e2 = h2.exn;
  if (vorn_field(e2, 0) != *vorn_named_value("Unix.Unix_error")) return 17;
  if (vorn_field(e2, 1) != vorn_val_int(UE_ENOENT)) return 18;
  // After a successful lookup the exception is cached in this variable.
  if (vorn_unix_error_exn == nullptr) return 19;
  return 0;
}

TEST_F(CoreErrors, RaiseBeforeRegistrationIsInvalidArgumentAndRetriable)
{
  EXPECT_EQ(run_child("osa_unregistered_raise"), 0);
}

/* Shared test support: value builders, protected calls, exception checks
 * and the VornTest fixture. */
#include "vorn_test.h"

#include <cstring>
#include <fstream>
#include <sstream>

#ifdef _WIN32
#include <process.h>
#else
#include <filesystem>
#include <stdlib.h>
#include <unistd.h>
#endif

namespace vt {

/* ------------------------------------------------------------------ */
/* Builders                                                            */
/* ------------------------------------------------------------------ */

V i(intnat n) { V v; v.kind = V::INT; v.n = n; return v; }
V b(bool x) { return i(x ? 1 : 0); }
V unit() { return i(0); }
V s(const std::string &bytes) { V v; v.kind = V::STR; v.str = bytes; return v; }
V list(std::vector<V> items) { V v; v.kind = V::LIST; v.items = std::move(items); return v; }
V block(tag_t tag, std::vector<V> fields) {
  V v; v.kind = V::BLOCK; v.tag = tag; v.items = std::move(fields); return v;
}
V tuple(std::vector<V> items) { return block(0, std::move(items)); }
V record(std::vector<V> fields) { return block(0, std::move(fields)); }
V array(std::vector<V> items) { return block(0, std::move(items)); }
V some(V x) { return block(0, {std::move(x)}); }
V none() { return i(0); }
V flt(double d) { V v; v.kind = V::FLOAT; v.d = d; return v; }
V i64(int64_t x) { V v; v.kind = V::INT64; v.i64 = x; return v; }
// Only the address of the Root is kept, so it must outlive the spec. The value is read when build
// reaches it, not here.
V ref(const Root &r) { V v; v.kind = V::REF; v.root = &r; return v; }
// The word is carried in n and handed back by build unchanged; a heap pointer stored this way is
// not updated if a collection moves the block.
V raw(value x) { V v; v.kind = V::RAW; v.n = x; return v; }
V strings(const std::vector<std::string> &items) {
  std::vector<V> l;
  for (const auto &x : items) l.push_back(s(x));
  return list(std::move(l));
}
V string_array(const std::vector<std::string> &items) {
  std::vector<V> l;
  for (const auto &x : items) l.push_back(s(x));
  return array(std::move(l));
}

namespace {
/* A local-roots frame over an array of values, for the builder. */
struct RootedArray {
  // Links the array into the domain's chain of local roots, so that the collector sees its
  // elements and updates them when blocks move. Frames must be unlinked in reverse order of
  // creation, which scoping gives even when build recurses.
  vorn_domain_state *ds;
  struct vorn_local_roots frame;
  RootedArray(value *arr, intnat n) {
    ds = vorn_get_domain_state();
    frame.next = ds->local_roots;
    frame.ntables = 1;
    frame.nitems = n;
    // The frame keeps the address of the array, so the vector behind it must not be resized while
    // the guard lives.
    frame.tables[0] = arr;
    ds->local_roots = &frame;
  }
  ~RootedArray() { ds->local_roots = frame.next; }
};
}  // namespace

// Turns a spec into a host value, depth first. Each finished child is parked in a rooted vector,
// since building the next one may collect and move it. The result itself is not rooted: the caller
// must put it in a Root before the next allocation.
value build(const V &spec) {
  switch (spec.kind) {
    case V::INT: return vorn_val_int(spec.n);
    case V::RAW: return (value)spec.n;
    case V::REF: return spec.root->get();
    case V::STR: return vorn_alloc_initialized_string(spec.str.size(), spec.str.data());
    case V::FLOAT: return vorn_copy_double(spec.d);
    case V::INT64: return vorn_copy_int64(spec.i64);
    case V::BLOCK: {
      size_t n = spec.items.size();
      // Blocks without fields are represented by the shared atom of their tag, not by an
      // allocation.
      if (n == 0) return vorn_atom(spec.tag);
      // The slots start as VORN_UNIT because the collector can scan the whole array before the
      // later ones are filled.
      std::vector<value> vals(n, VORN_UNIT);
      RootedArray guard(vals.data(), (intnat)n);
      for (size_t k = 0; k < n; k++) vals[k] = build(spec.items[k]);
      // The children are read from vals only after this allocation, which may have moved them.
      // Nothing else is allocated until the block's fields are set.
      value blk = vorn_alloc(n, spec.tag);
      for (size_t k = 0; k < n; k++) vorn_initialize(&vorn_field(blk, k), vals[k]);
      return blk;
    }
    case V::LIST: {
      size_t n = spec.items.size();
      if (n == 0) return VORN_EMPTY_LIST;
      /* vals[n] is the list built so far */
      std::vector<value> vals(n + 1, VORN_UNIT);
      // The extra slot roots the partial list as well, since each new cell is another allocation
      // that can move it.
      RootedArray guard(vals.data(), (intnat)(n + 1));
      for (size_t k = 0; k < n; k++) vals[k] = build(spec.items[k]);
      vals[n] = VORN_EMPTY_LIST;
      // Cells are made from the last item to the first, each pointing at the list so far: for {a,
      // b} the cell (b, empty) comes first, then (a, that cell). The test k-- > 0 lets the
      // unsigned index stop after 0.
      for (size_t k = n; k-- > 0;) {
        value cell = vorn_alloc(2, 0);
        vorn_initialize(&vorn_field(cell, 0), vals[k]);
        vorn_initialize(&vorn_field(cell, 1), vals[n]);
        vals[n] = cell;
      }
      return vals[n];
    }
  }
  return VORN_UNIT;
}

/* ------------------------------------------------------------------ */
/* Reading values                                                      */
/* ------------------------------------------------------------------ */

std::string to_string(value v) {
  // A wrong kind of value gives a marker text instead of a bad read, so a comparison fails with
  // something readable. The length is taken from the value, so zero bytes inside the string are
  // kept.
  if (!vorn_is_block(v) || vorn_tag_val(v) != VORN_STRING_TAG) return "<not a string>";
  return std::string(vorn_string_val(v), vorn_string_length(v));
}

// Follows the second field of each cell until it meets a value that is not a block, which is how
// the empty list ends the walk. The copies are not rooted, so they are good only until the next
// allocation.
std::vector<value> to_vector(value l) {
  std::vector<value> out;
  while (vorn_is_block(l)) {
    out.push_back(vorn_field(l, 0));
    l = vorn_field(l, 1);
  }
  return out;
}

// A value that is not a block gives an empty vector. The items are unrooted copies, as with
// to_vector.
std::vector<value> array_items(value a) {
  std::vector<value> out;
  if (vorn_is_block(a))
    for (mlsize_t k = 0; k < vorn_wosize_val(a); k++) out.push_back(vorn_field(a, k));
  return out;
}

std::vector<std::string> to_strings(value l) {
  std::vector<std::string> out;
  for (value x : to_vector(l)) out.push_back(to_string(x));
  return out;
}

// The check is not fatal: a block is reported as a test failure, and the conversion still runs and
// returns a meaningless number.
intnat to_int(value v) {
  EXPECT_TRUE(vorn_is_int(v)) << "expected a host integer";
  return vorn_int_val(v);
}

bool is_some(value v) { return vorn_is_block(v); }
// Check is_some first: none is an immediate integer and has no field to read.
value some_value(value v) { return vorn_field(v, 0); }

#ifdef _WIN32
std::wstring widen(const std::string &s) {
  if (s.empty()) return std::wstring();
  // The first call only measures. As the length is passed explicitly, no terminator is counted or
  // written, and zero bytes inside the text survive. An empty string is handled above because the
  // function rejects a length of 0.
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), (int)s.size(), nullptr, 0);
  std::wstring w(n, L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), (int)s.size(), &w[0], n);
  return w;
}
std::string narrow(const std::wstring &w) {
  if (w.empty()) return std::string();
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), (int)w.size(), nullptr, 0, nullptr, nullptr);
  std::string s(n, '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), (int)w.size(), &s[0], n, nullptr, nullptr);
  return s;
}
#else
// Decodes UTF-8 into one wchar_t per code point, which relies on wchar_t being 32 bits wide here.
// The lead byte gives the length, then each following byte adds six bits: C3 A9 gives (3 << 6) |
// 0x29 = 0xE9.
std::wstring widen(const std::string &s) {
  std::wstring w;
  size_t k = 0;
  while (k < s.size()) {
    unsigned char c = (unsigned char)s[k];
    uint32_t cp;
    int len;
    if (c < 0x80) { cp = c; len = 1; }
    else if ((c & 0xE0) == 0xC0) { cp = c & 0x1F; len = 2; }
    else if ((c & 0xF0) == 0xE0) { cp = c & 0x0F; len = 3; }
    else { cp = c & 0x07; len = 4; }
    // The second bound stops a sequence cut off at the end of the string from being read past it.
    for (int j = 1; j < len && k + j < s.size(); j++) cp = (cp << 6) | ((unsigned char)s[k + j] & 0x3F);
    w.push_back((wchar_t)cp);
    k += len;
  }
  return w;
}
// The reverse of widen, choosing one to four bytes by the size of the code point: 0x20AC is below
// 0x10000 and becomes E2 82 AC.
std::string narrow(const std::wstring &w) {
  std::string s;
  for (wchar_t wc : w) {
    uint32_t c = (uint32_t)wc;
    if (c < 0x80) s.push_back((char)c);
    else if (c < 0x800) { s.push_back((char)(0xC0 | (c >> 6))); s.push_back((char)(0x80 | (c & 0x3F))); }
    else if (c < 0x10000) {
      s.push_back((char)(0xE0 | (c >> 12))); s.push_back((char)(0x80 | ((c >> 6) & 0x3F)));
      s.push_back((char)(0x80 | (c & 0x3F)));
    } else {
      s.push_back((char)(0xF0 | (c >> 18))); s.push_back((char)(0x80 | ((c >> 12) & 0x3F)));
      s.push_back((char)(0x80 | ((c >> 6) & 0x3F))); s.push_back((char)(0x80 | (c & 0x3F)));
    }
  }
  return s;
}
#endif

/* ------------------------------------------------------------------ */
/* Protected calls                                                     */
/* ------------------------------------------------------------------ */

/* Plain C trampolines: the std::function object lives in the caller's
 * frame, outside the protected region, and is reached by pointer. */
extern "C" {
static value vt_call_trampoline(void *arg) {
  return (*static_cast<std::function<value()> *>(arg))();
}
static value vt_call_void_trampoline(void *arg) {
  (*static_cast<std::function<void()> *>(arg))();
  return VORN_UNIT;
}
}

/* A primitive that returns with its frame still linked (a plain return
 * instead of VORN_RETURN) is reported where it happens; the chain is put
 * back so that later collections do not scan a dead frame. */
static void check_roots_restored(struct vorn_local_roots *before) {
  vorn_domain_state *ds = vorn_get_domain_state();
  if (ds->local_roots != before) {
    ADD_FAILURE() << "the call returned with local roots still registered (missing VORN_RETURN?)";
    ds->local_roots = before;
  }
}

// Runs fn under vorn_protect and returns either its value or the exception it raised, both through
// res, with the flag telling them apart. A raise can leave fn without running C++ destructors in
// the frames it skips, so fn should not own objects across a call that may raise.
VornResult call(std::function<value()> fn) {
  value res = VORN_UNIT;
  struct vorn_local_roots *before = vorn_get_domain_state()->local_roots;
  int raised = vorn_protect(vt_call_trampoline, &fn, &res);
  // Done after a raise as well as after a normal return, so one faulty call does not spoil those
  // that follow.
  check_roots_restored(before);
  return VornResult(raised != 0, res);
}

VornResult call_void(std::function<void()> fn) {
  value res = VORN_UNIT;
  struct vorn_local_roots *before = vorn_get_domain_state()->local_roots;
  int raised = vorn_protect(vt_call_void_trampoline, &fn, &res);
  check_roots_restored(before);
  return VornResult(raised != 0, res);
}

std::string VornResult::exn_name() const {
  if (!raised_) return "";
  const char *n = vorn_exception_name(v_);
  // The name can be null, and building a std::string from a null pointer is undefined.
  return n ? n : "";
}

std::string VornResult::describe() const {
  if (!raised_) return "ok";
  char *text = vorn_format_exception(v_);
  std::string out = text ? text : "<unformattable exception>";
  // The text is stat memory, which TearDown counts; without this release, describing an exception
  // would make the test fail for a leak.
  if (text) vorn_stat_free(text);
  return "raised " + out;
}

std::ostream &operator<<(std::ostream &os, const VornResult &r) { return os << r.describe(); }

/* ------------------------------------------------------------------ */
/* Unix_error                                                          */
/* ------------------------------------------------------------------ */

const int unix_error_codes[UE_COUNT] = {
    7,      13,     11,     9,      16,     10,     36,     33,     17,     14,
    27,     4,      22,     5,      21,     24,     31,     38,     23,     19,
    2,      8,      39,     12,     28,     40,     20,     41,     25,     6,
    1,      32,     34,     30,     29,     3,      18,     -10035, -10036, -10037,
    -10038, -10039, -10040, -10041, -10042, -10043, -10044, -10045, -10046, -10047,
    -10048, -10049, -10050, -10051, -10052, -10053, -10054, -10055, -10056, -10057,
    -10058, -10059, -10060, -10061, -10064, -10065, -10062, -534};

// Parallel to unix_error_codes: the index in both tables is the constructor number, so an entry
// added or moved in one must be in the other. For example, index 20 holds code 2 and the name
// ENOENT.
static const char *const unix_error_names[UE_COUNT] = {
    "E2BIG", "EACCES", "EAGAIN", "EBADF", "EBUSY", "ECHILD", "EDEADLK", "EDOM", "EEXIST",
    "EFAULT", "EFBIG", "EINTR", "EINVAL", "EIO", "EISDIR", "EMFILE", "EMLINK",
    "ENAMETOOLONG", "ENFILE", "ENODEV", "ENOENT", "ENOEXEC", "ENOLCK", "ENOMEM", "ENOSPC",
    "ENOSYS", "ENOTDIR", "ENOTEMPTY", "ENOTTY", "ENXIO", "EPERM", "EPIPE", "ERANGE",
    "EROFS", "ESPIPE", "ESRCH", "EXDEV", "EWOULDBLOCK", "EINPROGRESS", "EALREADY",
    "ENOTSOCK", "EDESTADDRREQ", "EMSGSIZE", "EPROTOTYPE", "ENOPROTOOPT",
    "EPROTONOSUPPORT", "ESOCKTNOSUPPORT", "EOPNOTSUPP", "EPFNOSUPPORT", "EAFNOSUPPORT",
    "EADDRINUSE", "EADDRNOTAVAIL", "ENETDOWN", "ENETUNREACH", "ENETRESET", "ECONNABORTED",
    "ECONNRESET", "ENOBUFS", "EISCONN", "ENOTCONN", "ESHUTDOWN", "ETOOMANYREFS",
    "ETIMEDOUT", "ECONNREFUSED", "EHOSTDOWN", "EHOSTUNREACH", "ELOOP", "EOVERFLOW"};

const char *unix_error_constr_name(int constr) {
  return constr >= 0 && constr < UE_COUNT ? unix_error_names[constr] : "?";
}

// Searches the table for the code and returns its index as the constructor; a code that is not
// listed is kept as it is in the unknown form. So 2 gives constructor 20.
UnixErr uerr_of_code(int code) {
  for (int k = 0; k < UE_COUNT; k++)
    if (unix_error_codes[k] == code) return uerr(k);
  return uerr_unknown(code);
}

std::string describe(UnixErr e) {
  std::ostringstream os;
  if (e.unknown) os << "EUNKNOWNERR " << e.n;
  else os << unix_error_constr_name(e.n) << " (constructor " << e.n << ")";
  return os.str();
}

// VORN_UNIT stands for a name not registered yet; exn_has_id treats it as matching nothing.
value unix_error_id() {
  const value *p = vorn_named_value("Unix.Unix_error");
  return p ? *p : VORN_UNIT;
}

// Used for messages only, so it accepts a value of the wrong shape and describes its tag and size
// instead of failing.
static std::string describe_error_value(value err) {
  std::ostringstream os;
  if (vorn_is_int(err)) {
    intnat k = vorn_int_val(err);
    os << unix_error_constr_name((int)k) << " (constructor " << k << ")";
  } else if (vorn_tag_val(err) == 0 && vorn_wosize_val(err) == 1 && vorn_is_int(vorn_field(err, 0))) {
    os << "EUNKNOWNERR " << vorn_int_val(vorn_field(err, 0));
  } else {
    os << "<malformed error value, tag " << vorn_tag_val(err) << ", size " << vorn_wosize_val(err) << ">";
  }
  return os.str();
}

// Identity is compared, not the name: another exception id created under the same name does not
// match.
static bool exn_has_id(value exn, value id) {
  return id != VORN_UNIT && vorn_exception_id(exn) == id;
}

::testing::AssertionResult unix_error_is(const VornResult &r, UnixErr err, const char *op,
                                         const std::optional<std::string> &arg) {
  // A null op or an empty arg means that the field is not checked, and it is shown as _ in the
  // message.
  std::string want = "Unix_error(" + describe(err) + ", " + (op ? std::string("\"") + op + "\"" : "_") +
                     ", " + (arg ? "\"" + *arg + "\"" : std::string("_")) + ")";
  if (r.ok()) return ::testing::AssertionFailure() << "expected " << want << ", but the call returned normally";
  value exn = r.exn();
  if (!exn_has_id(exn, unix_error_id()))
    return ::testing::AssertionFailure() << "expected " << want << ", got " << r.describe();
  // The size is checked before fields 1 to 3 (error, operation, argument) are read, so a malformed
  // exception gives a message and not a read past the block.
  if (!vorn_is_block(exn) || vorn_wosize_val(exn) != 4)
    return ::testing::AssertionFailure() << "Unix_error value does not have 4 fields: " << r.describe();
  // A known error is an immediate integer and can be compared as a word. An unknown one is a block
  // with tag 0 and a single field holding the code, so its shape is checked before its content.
  value e = vorn_field(exn, 1);
  bool same;
  if (err.unknown)
    same = vorn_is_block(e) && vorn_tag_val(e) == 0 && vorn_wosize_val(e) == 1 &&
           vorn_field(e, 0) == vorn_val_int(err.n);
  else
    same = e == vorn_val_int(err.n);
  std::string got = "Unix_error(" + describe_error_value(e) + ", \"" + to_string(vorn_field(exn, 2)) +
                    "\", \"" + to_string(vorn_field(exn, 3)) + "\")";
  // The error is compared first, then the operation, then the argument, so the message names the
  // first difference.
  if (!same) return ::testing::AssertionFailure() << "expected " << want << ", got " << got;
  if (op && to_string(vorn_field(exn, 2)) != op)
    return ::testing::AssertionFailure() << "expected " << want << ", got " << got << " (operation differs)";
  if (arg && to_string(vorn_field(exn, 3)) != *arg)
    return ::testing::AssertionFailure() << "expected " << want << ", got " << got << " (argument differs)";
  // The text is attached to a success too, so that an EXPECT_FALSE on this result shows what was
  // raised.
  return ::testing::AssertionSuccess() << got;
}

// Common check for exceptions that carry one string: field 0 is the id and field 1 the message,
// which must match exactly. The id is compared before the message is read.
static ::testing::AssertionResult standard_exn_is(const VornResult &r, value id, const char *what,
                                                  const std::string &msg) {
  if (r.ok())
    return ::testing::AssertionFailure() << "expected " << what << "(\"" << msg << "\"), but the call returned normally";
  value exn = r.exn();
  if (!exn_has_id(exn, id) || !vorn_is_block(exn) || vorn_wosize_val(exn) < 2)
    return ::testing::AssertionFailure() << "expected " << what << "(\"" << msg << "\"), got " << r.describe();
  std::string got = to_string(vorn_field(exn, 1));
  if (got != msg)
    return ::testing::AssertionFailure() << "expected " << what << "(\"" << msg << "\"), got " << what << "(\"" << got << "\")";
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult failure_is(const VornResult &r, const std::string &msg) {
  return standard_exn_is(r, vorn_exn_failure(), "Failure", msg);
}

::testing::AssertionResult invalid_argument_is(const VornResult &r, const std::string &msg) {
  return standard_exn_is(r, vorn_exn_invalid_argument(), "Invalid_argument", msg);
}

::testing::AssertionResult sys_error_is(const VornResult &r, const std::optional<std::string> &msg) {
  // Without a message any Sys_error passes, which suits texts that depend on the system.
  if (msg) return standard_exn_is(r, vorn_exn_sys_error(), "Sys_error", *msg);
  if (r.ok()) return ::testing::AssertionFailure() << "expected Sys_error, but the call returned normally";
  if (!exn_has_id(r.exn(), vorn_exn_sys_error()))
    return ::testing::AssertionFailure() << "expected Sys_error, got " << r.describe();
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult raised_named(const VornResult &r, const std::string &name) {
  if (r.ok()) return ::testing::AssertionFailure() << "expected exception " << name << ", but the call returned normally";
  if (r.exn_name() != name)
    return ::testing::AssertionFailure() << "expected exception " << name << ", got " << r.describe();
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult succeeded(const VornResult &r) {
  if (r.ok()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the call " << r.describe();
}

void expect_failure(const VornResult &r, const std::string &msg) { EXPECT_TRUE(failure_is(r, msg)); }
void expect_invalid_argument(const VornResult &r, const std::string &msg) {
  EXPECT_TRUE(invalid_argument_is(r, msg));
}

/* ------------------------------------------------------------------ */
/* The fixture                                                         */
/* ------------------------------------------------------------------ */

void host_start(int checked) {
  // The id is created once per process. A second one under the same name would differ from the id
  // held by exceptions and code that looked it up earlier. A name registered by someone else is
  // left alone.
  static bool registered = false;
  vorn_host_init(checked);
  vorn_host_set_checked(checked);
  if (!registered) {
    registered = true;
    if (vorn_named_value("Unix.Unix_error") == nullptr)
      vorn_register_named_value("Unix.Unix_error", vorn_new_exception_id("Unix.Unix_error"));
  }
}

static unsigned tmp_counter = 0;

#ifdef _WIN32
static void remove_tree_w(const std::wstring &dir) {
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileW((dir + L"\\*").c_str(), &fd);
  if (h != INVALID_HANDLE_VALUE) {
    do {
      std::wstring n = fd.cFileName;
      if (n == L"." || n == L"..") continue;
      std::wstring p = dir + L"\\" + n;
      // A junction or symbolic link to a directory is not entered, or the files it points to,
      // outside the temporary tree, would be deleted.
      if ((fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && !(fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        remove_tree_w(p);
      } else {
        // DeleteFileW refuses read-only files, so the attributes are reset first.
        SetFileAttributesW(p.c_str(), FILE_ATTRIBUTE_NORMAL);
        // DeleteFileW cannot remove a directory link; RemoveDirectoryW then removes the link
        // itself and not its target.
        if (!DeleteFileW(p.c_str()) && (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
          RemoveDirectoryW(p.c_str());
      }
    } while (FindNextFileW(h, &fd));
    // The search handle keeps the directory open, so it must be closed before the directory can be
    // removed.
    FindClose(h);
  }
  SetFileAttributesW(dir.c_str(), FILE_ATTRIBUTE_NORMAL);
  RemoveDirectoryW(dir.c_str());
}
void remove_tree(const std::string &dir) { remove_tree_w(widen(dir)); }
#else
void remove_tree(const std::string &dir) {
  // Errors go into ec and are dropped: a clean-up problem neither throws nor fails the test.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
#endif

void VornTest::SetUp() {
  // Checked mode is on for each test; the host must be started before the domain state below is
  // read.
  host_start(1);
  // Zero disarms fault injection, so a fault left over from earlier cannot hit this test.
  vorn_stat_fail_nth(0);
#ifdef _WIN32
  wchar_t base[MAX_PATH + 1];
  DWORD n = GetTempPathW(MAX_PATH, base);
  ASSERT_GT(n, 0u) << "GetTempPathW failed";
  std::wstring b(base, n);
  // The name built below starts with a backslash, so a trailing separator is removed to avoid a
  // double one.
  if (!b.empty() && (b.back() == L'\\' || b.back() == L'/')) b.pop_back();
  for (int attempt = 0; attempt < 100; attempt++) {
    wchar_t name[80];
    swprintf(name, 80, L"\\vorn-%lu-%u-%lu", (unsigned long)GetCurrentProcessId(), tmp_counter++,
             (unsigned long)GetTickCount());
    std::wstring cand = b + name;
    // CreateDirectoryW fails if the name exists, so success means the directory is new and belongs
    // to this test. Otherwise the next round tries a name with a higher counter.
    if (CreateDirectoryW(cand.c_str(), nullptr)) {
      wtmp = cand;
      break;
    }
  }
  ASSERT_FALSE(wtmp.empty()) << "cannot create a temporary directory under " << narrow(b);
  tmp = narrow(wtmp);
#else
  const char *t = getenv("TMPDIR");
  std::string templ = std::string(t && *t ? t : "/tmp") + "/vorn-XXXXXX";
  // mkdtemp overwrites the XXXXXX in place, so it needs a writable, terminated buffer; the final
  // name is read back from it.
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  ASSERT_NE(mkdtemp(buf.data()), nullptr) << "cannot create a temporary directory " << templ;
  tmp = buf.data();
  wtmp = widen(tmp);
  tmp_counter++;
#endif
  vorn_domain_state *ds = vorn_get_domain_state();
  // The state is recorded last, after the set-up's own work, so that TearDown compares against
  // what the test body started with.
  local_roots0_ = ds->local_roots;
  exn_handler0_ = ds->exn_handler;
  vorn_stat_usage(&stat_blocks0_, &stat_bytes0_);
}

void VornTest::TearDown() {
  /* The chains first: a stale frame left by a faulty primitive would make
   * the collection below scan dead stack memory. */
  vorn_domain_state *ds = vorn_get_domain_state();
  /* A fault armed but never reached must not fail an allocation of the
   * clean-up below or of the next test. */
  vorn_stat_fail_nth(0);
  EXPECT_EQ(ds->in_blocking_section, 0) << "the test ended inside a blocking section";
  EXPECT_EQ(ds->local_roots, local_roots0_)
      << "local roots left registered after the test (a primitive returned without VORN_RETURN?)";
  EXPECT_EQ(ds->exn_handler, exn_handler0_) << "an exception handler was left pushed after the test";
  // Restored even when the checks above failed, so that one faulty test does not make the
  // following ones fail too.
  ds->local_roots = local_roots0_;
  ds->exn_handler = exn_handler0_;
  /* Unreachable custom blocks release their stat memory in finalisers. */
  vorn_full_major();
  // Finalisers must run before the usage is read; memory they have yet to release would otherwise
  // count as outstanding.
  vorn_run_finalisers();
  uintnat blocks = 0, bytes = 0;
  vorn_stat_usage(&blocks, &bytes);
  // A test whose code keeps stat memory on purpose can clear this flag to skip the comparison.
  if (check_stat_memory) {
    EXPECT_EQ(blocks, stat_blocks0_)
        << "stat memory outstanding after the test: " << (intnat)(blocks - stat_blocks0_) << " blocks, "
        << (intnat)(bytes - stat_bytes0_) << " bytes more than at its start";
    EXPECT_EQ(bytes, stat_bytes0_) << "stat memory bytes outstanding after the test";
  }
  // The name is empty if SetUp failed before creating the directory, and there is then nothing to
  // remove.
  if (!tmp.empty()) remove_tree(tmp);
}

// Only joins the names; nothing is created, and the file need not exist.
std::string VornTest::path(const std::string &name) const {
#ifdef _WIN32
  return tmp + "\\" + name;
#else
  return tmp + "/" + name;
#endif
}

std::wstring VornTest::wpath(const std::wstring &name) const {
#ifdef _WIN32
  return wtmp + L"\\" + name;
#else
  return wtmp + L"/" + name;
#endif
}

std::string VornTest::write_file(const std::string &name, const std::string &contents) const {
  std::string p = path(name);
#ifdef _WIN32
  // Binary mode keeps the bytes as given; text mode would turn each newline into two bytes on
  // Windows. The wide name allows characters outside the ANSI code page.
  std::ofstream f(widen(p).c_str(), std::ios::binary);
#else
  std::ofstream f(p, std::ios::binary);
#endif
  f << contents;
  EXPECT_TRUE(f.good()) << "cannot write " << p;
  return p;
}

// Takes a full path, such as write_file returns, and not a name relative to the temporary
// directory. A file that cannot be opened reads as an empty string, with no failure reported.
std::string VornTest::read_file(const std::string &full_path) const {
#ifdef _WIN32
  std::ifstream f(widen(full_path).c_str(), std::ios::binary);
#else
  std::ifstream f(full_path, std::ios::binary);
#endif
  std::ostringstream os;
  os << f.rdbuf();
  return os.str();
}

}  // namespace vt

/* Directory enumeration: findfirst, findnext, findclose. */
#include "stat_fsutil.h"

#include <algorithm>

using namespace vt;
using namespace fsu;

namespace {

class Dir : public VornTest {};

/* All names of a listing: the first from findfirst, the rest from findnext
 * until end of file; the search is closed afterwards. */
std::vector<std::string> list_all(const std::string &pattern, std::string *error)
{
  std::vector<std::string> names;
  Root pat(build(s(pattern)));
  VornResult first = call([&] { return vorn_unix_findfirst(pat); });
  if (first.raised()) {
    *error = first.describe();
    return names;
  }
  EXPECT_EQ(vorn_tag_val(first.result()), 0u);
  EXPECT_EQ(vorn_wosize_val(first.result()), 2u);
  names.push_back(to_string(vorn_field(first.result(), 0)));
  Root h(vorn_field(first.result(), 1));
  EXPECT_EQ(vorn_tag_val(h.get()), (tag_t)VORN_CUSTOM_TAG);
  EXPECT_EQ(vorn_descr_kind_val(h.get()), KIND_HANDLE);
  for (int guard = 0; guard < 10000; guard++) {
    VornResult n = call([&] { return vorn_unix_findnext(h); });
    if (n.raised()) {
      EXPECT_RAISED(n, "End_of_file");
      break;
    }
    names.push_back(to_string(n.result()));
  }
  /* After the end, every further call is end of file again. */
  for (int k = 0; k < 2; k++)
    EXPECT_RAISED(call([&] { return vorn_unix_findnext(h); }), "End_of_file");
  EXPECT_OK(call([&] { return vorn_unix_findclose(h); }));
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

TEST_F(Dir, ListsEveryEntryIncludingDotAndDotDot)
{
  write_file("alpha", "1");
  write_file("beta.txt", "22");
  write_file("\xc3\xa9t\xc3\xa9", "3");     /* a name outside ASCII, UTF-8 */
  ASSERT_TRUE(CreateDirectoryW(wpath(L"sub").c_str(), nullptr));
  std::string err;
  std::vector<std::string> got = list_all(path("*"), &err);
  ASSERT_EQ(err, "");
  std::vector<std::string> want = {".", "..", "alpha", "beta.txt", "sub", "\xc3\xa9t\xc3\xa9"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
}

TEST_F(Dir, PatternIsUsedAsGiven)
{
  write_file("a.txt", "1");
  write_file("b.txt", "2");
  write_file("c.dat", "3");
  std::string err;
  EXPECT_EQ(list_all(path("*.txt"), &err), (std::vector<std::string>{"a.txt", "b.txt"}));
  EXPECT_EQ(err, "");
  /* Without a wildcard the pattern names one entry. */
  EXPECT_EQ(list_all(path("c.dat"), &err), (std::vector<std::string>{"c.dat"}));
  EXPECT_EQ(err, "");
}

TEST_F(Dir, OpenFailures)
{
  write_file("a.txt", "1");
  struct Case {
    std::string pattern;
    UnixErr err;
    std::optional<std::string> arg;
  };
  const Case cases[] = {
    /* Nothing matches: ERROR_FILE_NOT_FOUND, not end of file. */
    {path("*.none"), mapped(ERROR_FILE_NOT_FOUND), std::string()},
    {path("nodir\\*"), mapped(ERROR_PATH_NOT_FOUND), std::string()},
    /* The path check names the pattern itself. */
    {std::string("x\0*", 3), uerr(UE_ENOENT), std::string("x\0*", 3)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.pattern);
    Root pat(build(s(c.pattern)));
    EXPECT_UNIX_ERROR(call([&] { return vorn_unix_findfirst(pat); }), c.err, "opendir", c.arg);
  }
  EXPECT_EQ(mapped(ERROR_FILE_NOT_FOUND).n, UE_ENOENT);
}

TEST_F(Dir, AdvanceAndCloseFailures)
{
  /* No search behind the descriptor: the raw calls' errors, mapped. */
  WIN32_FIND_DATAW data;
  ASSERT_FALSE(FindNextFileW(INVALID_HANDLE_VALUE, &data));
  DWORD next_err = GetLastError();
  ASSERT_FALSE(FindClose(INVALID_HANDLE_VALUE));
  DWORD close_err = GetLastError();
  Root h(descr(INVALID_HANDLE_VALUE));
  EXPECT_UNIX_ERROR(call([&] { return vorn_unix_findnext(h); }), mapped(next_err), "readdir",
                    std::string());
  EXPECT_UNIX_ERROR(call([&] { return vorn_unix_findclose(h); }), mapped(close_err), "closedir",
                    std::string());
}

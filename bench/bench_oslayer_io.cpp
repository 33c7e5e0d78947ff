/* Copying a 64 MiB file in 64 KiB requests: vorn_unix_read/vorn_unix_write
 * on descriptors from vorn_unix_open, against the raw ReadFile/WriteFile
 * loop on CreateFileW handles.  oslayer.dll is loaded by name, as the
 * language runtime loads it; the host runs in its normal mode. */
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench_oslayer.h"
#include "vorn.h"
#include "oslayer/unixsupport.h"
#include "oslayer/fileio.h"

// Set first thing in main; sym() reads it, so no primitive can be looked up before that.
static HMODULE oslayer;

// The first argument serves only to deduce F, so passing the pointer being filled gives the result
// its exact type without naming it.
template <class F> static F sym(F, const char *name) { return bench::sym<F>(oslayer, name); }

// decltype takes just the signature from the header and does not evaluate its operand, so the
// program needs no import of the function itself.
static decltype(&vorn_unix_open) p_open;
static decltype(&vorn_unix_close) p_close;
static decltype(&vorn_unix_read) p_read;
static decltype(&vorn_unix_write) p_write;

// 64 << 20 is 67108864 bytes, so one copy makes 1024 full requests.
enum { FILE_SIZE = 64 << 20, CHUNK = 65536 };

static std::wstring src_w, dst_w;
// These stay at file scope because project_copy uses them on each run and main registers their
// addresses as roots.
static value src_path = VORN_UNIT, dst_path = VORN_UNIT, buffer = VORN_UNIT;
static value flags_read = VORN_UNIT, flags_write = VORN_UNIT;
static value fd_in = VORN_UNIT, fd_out = VORN_UNIT;

// CREATE_ALWAYS empties the destination, so each run writes the full file again. The loop ends on
// a failed read or on 0 bytes, the end of the file.
static void raw_copy()
{
  HANDLE in = CreateFileW(src_w.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  HANDLE out = CreateFileW(dst_w.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  static char buf[CHUNK];
  DWORD n, w;
  while (ReadFile(in, buf, CHUNK, &n, nullptr) && n > 0) WriteFile(out, buf, n, &w, nullptr);
  CloseHandle(in);
  CloseHandle(out);
}

static void project_copy()
{
  fd_in = p_open(src_path, flags_read, vorn_val_int(0644));
  fd_out = p_open(dst_path, flags_write, vorn_val_int(0644));
  for (;;) {
    value n = p_read(fd_in, buffer, vorn_val_int(0), vorn_val_int(CHUNK));
    if (vorn_int_val(n) == 0) break;
    // n is still a tagged host integer and is passed on unchanged, so a short read would be
    // written at its true length.
    p_write(fd_out, buffer, vorn_val_int(0), n);
  }
  p_close(fd_in);
  // Cells are prepended, so the list comes out reversed: {1, 5, 6} becomes 6, 5, 1. The root must
  // already be registered, as each new cell is allocated while it alone holds the earlier ones.
  p_close(fd_out);
}

/* A list of constant constructors, into a global root. */
static void flag_list(value *root, std::vector<int> flags)
{
  *root = VORN_EMPTY_LIST;
  for (int f : flags) {
    value cell = vorn_alloc_small(2, 0);
    vorn_field(cell, 0) = vorn_val_int(f);
    vorn_field(cell, 1) = *root;
    *root = cell;
  }
}

static std::string utf8(const std::wstring &w)
{
  // Given length -1, the call counts the terminator too: "ab" yields n = 3, and the final resize
  // trims the string to 2.
  int n = WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, nullptr, 0, nullptr, nullptr);
  std::string s(n, '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, &s[0], n, nullptr, nullptr);
  s.resize(n - 1);
  return s;
}

int main()
{
  oslayer = bench::start_oslayer();
  p_open = sym(p_open, "vorn_unix_open");
  p_close = sym(p_close, "vorn_unix_close");
  p_read = sym(p_read, "vorn_unix_read");
  p_write = sym(p_write, "vorn_unix_write");

  wchar_t tmp[MAX_PATH + 1];
  GetTempPathW(MAX_PATH, tmp);
  // The process id keeps runs at the same time from sharing files.
  src_w = std::wstring(tmp) + L"vorn-bench-io-src-" + std::to_wstring(GetCurrentProcessId());
  dst_w = std::wstring(tmp) + L"vorn-bench-io-dst-" + std::to_wstring(GetCurrentProcessId());
  {
    HANDLE h = CreateFileW(src_w.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    std::vector<char> block(1 << 20);
    for (size_t k = 0; k < block.size(); k++) block[k] = (char)(k * 131 + 7);
    DWORD w;
    for (int k = 0; k < FILE_SIZE / (1 << 20); k++) WriteFile(h, block.data(), (DWORD)block.size(), &w, nullptr);
    CloseHandle(h);
  }
  // Registration comes before the first allocation, while the variables still hold unit.
  for (value *root : {&src_path, &dst_path, &buffer, &flags_read, &flags_write, &fd_in, &fd_out})
    vorn_register_global_root(root);
  src_path = vorn_copy_string(utf8(src_w).c_str());
  dst_path = vorn_copy_string(utf8(dst_w).c_str());
  buffer = vorn_alloc_string(CHUNK);
  /* [O_RDONLY] and [O_WRONLY; O_CREAT; O_TRUNC] */
  flag_list(&flags_read, {0});
  flag_list(&flags_write, {1, 5, 6});

  // One iteration is a whole copy, so ns/op here means per file. The untimed warm-up copies also
  // create the destination before timing starts.
  bench::ratio("copy 64 MiB file, 64 KiB read/write", raw_copy, project_copy, 1, 7);

  DeleteFileW(src_w.c_str());
  DeleteFileW(dst_w.c_str());
  return bench::summary();
}

/* Helpers of the process, environment and time tests: import hooks on
 * oslayer.dll, pipes read to their end, descriptors on raw handles, the
 * child's report. */
#ifndef VORN_TESTS_OSLAYER_PROC_UTIL_H
#define VORN_TESTS_OSLAYER_PROC_UTIL_H

#include "core_util.h"
#include "procenv.h"

#include <string>
#include <vector>

namespace osp {

using namespace osa;

/* Reads the pipe until every writer has gone (true) or timeout_ms passed
 * (false); what was read is appended to out. */
inline bool read_to_end(HANDLE r, std::string &out, unsigned timeout_ms = 60000)
{
  DWORD start = GetTickCount();
  char buf[4096];
  for (;;) {
    DWORD avail = 0;
    if (!PeekNamedPipe(r, nullptr, 0, nullptr, &avail, nullptr)) {
      if (GetLastError() != ERROR_BROKEN_PIPE) return false;
      /* Writers gone: what is still buffered reads without waiting. */
      DWORD n = 0;
      while (ReadFile(r, buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
      return true;
    }
    if (avail > 0) {
      DWORD n = 0;
      if (!ReadFile(r, buf, avail < sizeof buf ? avail : sizeof buf, &n, nullptr))
        return GetLastError() == ERROR_BROKEN_PIPE;
      out.append(buf, n);
      continue;
    }
    if (GetTickCount() - start > timeout_ms) return false;
    Sleep(2);
  }
}

/* A pipe whose ends are not inheritable. */
struct Pipe {
  HANDLE r = INVALID_HANDLE_VALUE, w = INVALID_HANDLE_VALUE;
  Pipe(bool inherit = false)
  {
    SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, inherit ? TRUE : FALSE};
    if (!CreatePipe(&r, &w, &sa, 0)) r = w = INVALID_HANDLE_VALUE;
  }
  ~Pipe()
  {
    close_r();
    close_w();
  }
  void close_r()
  {
    if (r != INVALID_HANDLE_VALUE) CloseHandle(r);
    r = INVALID_HANDLE_VALUE;
  }
  void close_w()
  {
    if (w != INVALID_HANDLE_VALUE) CloseHandle(w);
    w = INVALID_HANDLE_VALUE;
  }
  bool ok() const { return r != INVALID_HANDLE_VALUE; }
};

/* The lines of a child's report ("key=value"). */
inline std::vector<std::string> report_lines(const std::string &out)
{
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t nl = out.find('\n', pos);
    if (nl == std::string::npos) nl = out.size();
    std::string line = out.substr(pos, nl - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    pos = nl + 1;
  }
  return lines;
}

/* The values of the report's lines "key=...", in order. */
inline std::vector<std::string> report_values(const std::string &out, const std::string &key)
{
  std::vector<std::string> vals;
  for (const auto &l : report_lines(out))
    if (l.compare(0, key.size() + 1, key + "=") == 0) vals.push_back(l.substr(key.size() + 1));
  return vals;
}

inline std::string report_value(const std::string &out, const std::string &key)
{
  std::vector<std::string> v = report_values(out, key);
  return v.empty() ? std::string("<missing>") : v[0];
}

/* The entries of the current environment block, raw, in UTF-8. */
inline std::vector<std::string> raw_environment()
{
  std::vector<std::string> out;
  wchar_t *block = GetEnvironmentStringsW();
  if (block == nullptr) return out;
  for (const wchar_t *p = block; *p; p += wcslen(p) + 1) out.push_back(narrow(p));
  FreeEnvironmentStringsW(block);
  return out;
}

}  // namespace osp

#endif

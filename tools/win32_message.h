/* The system's message text for a Win32 error code, for the tools' and the
 * demo's error lines: "The system cannot find the file specified (Win32
 * error 2)", in UTF-8, on one line.  Only the number when the system has no
 * text for it. */
#ifndef VORN_TOOLS_WIN32_MESSAGE_H
#define VORN_TOOLS_WIN32_MESSAGE_H

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <string>

inline std::string win32_message(DWORD code)
{
  std::string number = "Win32 error " + std::to_string((unsigned long)code);
  wchar_t buf[512];
  DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, buf,
                           sizeof buf / sizeof buf[0], nullptr);
  /* One line: line breaks inside become spaces; the final stop and
   * spaces go. */
  for (DWORD k = 0; k < n; k++)
    if (buf[k] == L'\r' || buf[k] == L'\n') buf[k] = L' ';
  while (n > 0 && (buf[n - 1] == L' ' || buf[n - 1] == L'.')) n--;
  if (n == 0) return number;
  int len = WideCharToMultiByte(CP_UTF8, 0, buf, (int)n, nullptr, 0, nullptr, nullptr);
  if (len <= 0) return number;
  std::string text((size_t)len, '\0');
  WideCharToMultiByte(CP_UTF8, 0, buf, (int)n, &text[0], len, nullptr, nullptr);
  return text + " (" + number + ")";
}

#endif

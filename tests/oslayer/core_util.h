/* Helpers of the core, I/O and worker-pool tests: raw handles and sockets,
 * descriptors on them, the error a raw Win32 failure becomes, patching
 * oslayer.dll's imports. */
#ifndef VORN_TESTS_OSLAYER_CORE_UTIL_H
#define VORN_TESTS_OSLAYER_CORE_UTIL_H

#include "vorn_test.h"

#include "unixsupport.h"
#include "paths.h"
#include "fileio.h"
#include "winworker.h"
#include "winlist.h"

#include <atomic>
#include <string>
#include <vector>

namespace osa {

using namespace vt;

/* The error value a Win32 or Winsock error code becomes once mapped. */
inline UnixErr mapped(DWORD win32err)
{
  int c = vorn_posixerr_of_win32err(win32err);
  return uerr_of_code(c != 0 ? c : -(int)win32err);
}

/* Winsock started once for the whole program. */
inline void winsock_up()
{
  static bool up = false;
  if (!up) {
    WSADATA d;
    up = WSAStartup(MAKEWORD(2, 2), &d) == 0;
  }
}

/* The loopback addresses as raw bytes (network order). */
inline const std::string lo4("\x7f\x00\x00\x01", 4);
inline const std::string lo6 = std::string(15, '\0') + "\x01";

/* A fixture with Winsock started. */
class WinsockTest : public VornTest {
 protected:
  void SetUp() override
  {
    VornTest::SetUp();
    winsock_up();
  }
};

/* A Winsock fixture that writes through descriptors with the primitive
 * and reads their C runtime numbers. */
class DescrTest : public WinsockTest {
 protected:
  /* Write text through a descriptor with the primitive. */
  void put(const Root &d, const std::string &text)
  {
    Root buf(build(s(text)));
    VornResult r = call([&] { return vorn_unix_write(d, buf, vorn_val_int(0), vorn_val_int(text.size())); });
    ASSERT_OK(r);
    EXPECT_EQ(r.result(), vorn_val_int(text.size()));
  }
  int crt_of(const Root &d)
  {
    int n = -1;
    EXPECT_OK(call([&]() -> value { n = vorn_win32_CRT_fd_of_filedescr(d); return VORN_UNIT; }));
    return n;
  }
};

/* A fixture that starts and ends each test with an initialised, empty
 * worker pool, so that the stat memory of idle workers never crosses a
 * test boundary. */
class EmptyPoolTest : public VornTest {
 protected:
  void SetUp() override
  {
    host_start(1);
    vorn_win32_worker_cleanup();
    vorn_win32_worker_init();
    VornTest::SetUp();
  }
  void TearDown() override
  {
    vorn_win32_worker_cleanup();
    vorn_win32_worker_init();
    VornTest::TearDown();
  }
};

/* A raw handle closed at scope exit (test bodies only). */
class RawHandle {
 public:
  RawHandle() = default;
  explicit RawHandle(HANDLE h) : h_(h) {}
  ~RawHandle() { close(); }
  RawHandle(const RawHandle &) = delete;
  RawHandle &operator=(const RawHandle &) = delete;
  HANDLE get() const { return h_; }
  bool valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  void reset(HANDLE h) { close(); h_ = h; }
  HANDLE release() { HANDLE h = h_; h_ = INVALID_HANDLE_VALUE; return h; }
  void close()
  {
    if (valid()) CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
  }

 private:
  HANDLE h_ = INVALID_HANDLE_VALUE;
};

/* A raw socket closed at scope exit. */
class RawSocket {
 public:
  RawSocket() = default;
  explicit RawSocket(SOCKET s) : s_(s) {}
  ~RawSocket() { close(); }
  RawSocket(const RawSocket &) = delete;
  RawSocket &operator=(const RawSocket &) = delete;
  SOCKET get() const { return s_; }
  void reset(SOCKET s) { close(); s_ = s; }
  SOCKET release() { SOCKET s = s_; s_ = INVALID_SOCKET; return s; }
  void close()
  {
    if (s_ != INVALID_SOCKET) closesocket(s_);
    s_ = INVALID_SOCKET;
  }

 private:
  SOCKET s_ = INVALID_SOCKET;
};

/* 127.0.0.1:port as a raw socket address (port 0: the system picks). */
inline sockaddr_in loopback_sockaddr(u_short port = 0)
{
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

/* A connected loopback TCP pair; false when it cannot be made. */
inline bool tcp_pair(RawSocket &a, RawSocket &b)
{
  winsock_up();
  RawSocket listener(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  if (listener.get() == INVALID_SOCKET) return false;
  sockaddr_in addr = loopback_sockaddr();
  if (bind(listener.get(), (sockaddr *)&addr, sizeof(addr)) != 0) return false;
  if (listen(listener.get(), 1) != 0) return false;
  int len = sizeof(addr);
  if (getsockname(listener.get(), (sockaddr *)&addr, &len) != 0) return false;
  a.reset(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  if (a.get() == INVALID_SOCKET) return false;
  if (connect(a.get(), (sockaddr *)&addr, sizeof(addr)) != 0) return false;
  b.reset(accept(listener.get(), nullptr, nullptr));
  return b.get() != INVALID_SOCKET;
}

inline HANDLE open_file(const std::wstring &p, DWORD disposition = OPEN_EXISTING,
                        DWORD access = GENERIC_READ | GENERIC_WRITE,
                        DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE)
{
  return CreateFileW(p.c_str(), access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

inline bool inheritable(HANDLE h)
{
  DWORD flags = 0;
  GetHandleInformation(h, &flags);
  return (flags & HANDLE_FLAG_INHERIT) != 0;
}

/* True while h names an open object. */
inline bool handle_open(HANDLE h)
{
  DWORD flags;
  return GetHandleInformation(h, &flags) != 0;
}

/* The fields of a descriptor value. */
inline HANDLE descr_handle(value v) { return vorn_handle_val(v); }
inline SOCKET descr_socket(value v) { return vorn_socket_val(v); }
inline int descr_kind(value v) { return vorn_descr_kind_val(v); }
inline int descr_crt(value v) { return vorn_crt_fd_load(v); }
inline unsigned descr_flags(value v) { return vorn_flags_fd_val(v); }

/* Positions of the language-side open flags. */
enum open_flag {
  O_RDONLY_, O_WRONLY_, O_RDWR_, O_NONBLOCK_, O_APPEND_, O_CREAT_, O_TRUNC_, O_EXCL_,
  O_NOCTTY_, O_DSYNC_, O_SYNC_, O_RSYNC_, O_SHARE_DELETE_, O_CLOEXEC_, O_KEEPEXEC_
};

/* Seek commands. */
enum { SEEK_SET_ = 0, SEEK_CUR_ = 1, SEEK_END_ = 2 };

/* Contents of a file by raw Win32 calls ("" when it cannot be read). */
inline std::string file_contents(const std::wstring &p)
{
  RawHandle h(open_file(p, OPEN_EXISTING, GENERIC_READ));
  std::string out;
  if (!h.valid()) return out;
  char buf[65536];
  DWORD n;
  while (ReadFile(h.get(), buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
  return out;
}

inline void put_file(const std::wstring &p, const std::string &data)
{
  RawHandle h(open_file(p, CREATE_ALWAYS, GENERIC_WRITE));
  DWORD n;
  if (h.valid() && !data.empty()) WriteFile(h.get(), data.data(), (DWORD)data.size(), &n, nullptr);
}

/* Counts the blocking sections entered while it lives, by chaining the
 * host's enter hook (test bodies only, one at a time). */
class BlockingCounter {
 public:
  BlockingCounter()
  {
    prev_ = vorn_enter_blocking_section_hook;
    count_ = 0;
    vorn_enter_blocking_section_hook = hook;
  }
  ~BlockingCounter() { vorn_enter_blocking_section_hook = prev_; }
  BlockingCounter(const BlockingCounter &) = delete;
  BlockingCounter &operator=(const BlockingCounter &) = delete;
  /* Sections entered since the last take. */
  int take() { return count_.exchange(0); }

 private:
  static void hook()
  {
    count_++;
    prev_();
  }
  static inline void (*prev_)(void) = nullptr;
  static inline std::atomic<int> count_{0};
};

/* A byte pattern that shows misplaced chunks. */
inline std::string pattern(size_t n, unsigned seed = 1)
{
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t k = 0; k < n; k++) {
    x = x * 1103515245u + 12345u;
    s[k] = (char)(x >> 16);
  }
  return s;
}

/* Replaces, in oslayer.dll's import address table, every slot that holds
 * `target` with `hook`, for the holder's lifetime (test bodies only).
 * Works whether the import is by name or by ordinal: slots are matched by
 * the address the loader stored. */
class ImportPatch {
 public:
  ImportPatch(const wchar_t *dll, const char *name, void *hook)
  {
    HMODULE from = GetModuleHandleW(dll);
    target_ = from ? (void *)GetProcAddress(from, name) : nullptr;
    HMODULE mod = GetModuleHandleW(L"oslayer.dll");
    if (target_ == nullptr || mod == nullptr) return;
    auto base = (unsigned char *)mod;
    auto dos = (IMAGE_DOS_HEADER *)base;
    auto nt = (IMAGE_NT_HEADERS32 *)(base + dos->e_lfanew);
    IMAGE_DATA_DIRECTORY dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (dir.VirtualAddress == 0) return;
    for (auto imp = (IMAGE_IMPORT_DESCRIPTOR *)(base + dir.VirtualAddress); imp->Name != 0; imp++) {
      for (auto th = (IMAGE_THUNK_DATA32 *)(base + imp->FirstThunk); th->u1.Function != 0; th++) {
        if ((void *)(uintptr_t)th->u1.Function != target_) continue;
        DWORD old;
        VirtualProtect(&th->u1.Function, sizeof(DWORD), PAGE_READWRITE, &old);
        th->u1.Function = (DWORD)(uintptr_t)hook;
        VirtualProtect(&th->u1.Function, sizeof(DWORD), old, &old);
        slots_.push_back(&th->u1.Function);
      }
    }
  }
  ~ImportPatch()
  {
    for (DWORD *slot : slots_) {
      DWORD old;
      VirtualProtect(slot, sizeof(DWORD), PAGE_READWRITE, &old);
      *slot = (DWORD)(uintptr_t)target_;
      VirtualProtect(slot, sizeof(DWORD), old, &old);
    }
  }
  ImportPatch(const ImportPatch &) = delete;
  ImportPatch &operator=(const ImportPatch &) = delete;
  /* True when at least one slot was patched. */
  bool active() const { return !slots_.empty(); }
  /* The real function. */
  void *real() const { return target_; }

 private:
  void *target_ = nullptr;
  std::vector<DWORD *> slots_;
};

}  // namespace osa

#endif

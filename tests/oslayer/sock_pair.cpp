/* socketpair: two unix-domain sockets connected through a listener on a
 * temporary path.  Where the platform has unix-domain sockets the real
 * path runs; everywhere, oslayer.dll's imports of the calls the emulation
 * makes are patched so that the unix-domain steps run over a loopback
 * stand-in, and then each step is made to fail in turn: every failure
 * raises with "socketpair" and leaves no socket and no file behind. */
#include "sock_util.h"

#include <algorithm>
#include <map>
#include <memory>

using namespace osa;

namespace {

/* The steps that can be made to fail. */
enum Step {
  NONE,
  TEMP_DIR,            /* GetTempPathW */
  TEMP_DIR_TOO_LONG,   /* ... which needs more than the buffer */
  TEMP_FILE,           /* GetTempFileNameW */
  CONVERT,             /* the path to UTF-8 */
  LISTENER,            /* the listening socket */
  DELETE_PLACEHOLDER,  /* removing the placeholder file */
  PLACEHOLDER_GONE,    /* ... which someone else removed first: not a failure */
  BIND,
  LISTEN,
  CLIENT,              /* the connecting socket */
  NONBLOCK,
  CONNECT,
  CONNECT_AT_ONCE,     /* the connection completes at once: a failure */
  ACCEPT,
  CLOSE_LISTENER,
  SELECT,
  SELECT_EXCEPTION,    /* the connection failed */
  SELECT_NOT_WRITABLE,
  BLOCKING,
  DELETE_ENTRY,        /* removing the socket's file system entry */
  PEERPID,
  OTHER_PROCESS        /* the peer is another process */
};

/* What the patched calls see and do.  They run inside the primitive's
 * blocking section: no host value is touched here. */
struct Sim {
  Step fail = NONE;
  bool stand_in = false;     /* unix-domain sockets over loopback TCP */
  std::vector<SOCKET> made;  /* every socket the emulation got */
  std::vector<SOCKET> closed;
  std::vector<SOCKET> unix_socks;
  std::map<std::string, u_short> bound;   /* unix path -> loopback port */
  int sockets = 0, ioctls = 0, deletes = 0;
  int bind_len = 0, connect_len = 0;
  u_long nonblock = 99;      /* the last FIONBIO setting asked for */
  std::wstring kept_file;    /* a file the failing delete left */

  bool is_unix(SOCKET s) const { return std::find(unix_socks.begin(), unix_socks.end(), s) != unix_socks.end(); }
};
Sim sim;

decltype(&WSASocketW) real_WSASocketW;
decltype(&bind) real_bind;
decltype(&listen) real_listen;
decltype(&ioctlsocket) real_ioctlsocket;
decltype(&connect) real_connect;
decltype(&accept) real_accept;
decltype(&closesocket) real_closesocket;
decltype(&select) real_select;
decltype(&WSAIoctl) real_WSAIoctl;
decltype(&GetTempPathW) real_GetTempPathW;
decltype(&GetTempFileNameW) real_GetTempFileNameW;
decltype(&WideCharToMultiByte) real_WideCharToMultiByte;
decltype(&DeleteFileW) real_DeleteFileW;

SOCKET WSAAPI h_WSASocketW(int af, int type, int proto, LPWSAPROTOCOL_INFOW info, GROUP g, DWORD flags)
{
  int n = ++sim.sockets;
  if ((sim.fail == LISTENER && n == 1) || (sim.fail == CLIENT && n == 2)) {
    WSASetLastError(n == 1 ? WSAENOBUFS : WSAEMFILE);
    return INVALID_SOCKET;
  }
  bool unix_domain = af == AF_UNIX && sim.stand_in;
  SOCKET s = unix_domain ? real_WSASocketW(AF_INET, type, 0, info, g, flags)
                         : real_WSASocketW(af, type, proto, info, g, flags);
  if (s != INVALID_SOCKET) {
    sim.made.push_back(s);
    if (unix_domain) sim.unix_socks.push_back(s);
  }
  return s;
}

std::string unix_path_of(const sockaddr *a)
{
  const sockaddr_un *u = (const sockaddr_un *)a;
  return std::string(u->sun_path, strnlen(u->sun_path, sizeof u->sun_path));
}

int WSAAPI h_bind(SOCKET s, const sockaddr *name, int len)
{
  if (sim.fail == BIND) {
    WSASetLastError(WSAEADDRINUSE);
    return SOCKET_ERROR;
  }
  if (!sim.is_unix(s) || name->sa_family != AF_UNIX) return real_bind(s, name, len);
  sim.bind_len = len;
  std::string path = unix_path_of(name);
  std::wstring wpath = widen(path);
  /* As on Windows: the path must be free, and binding makes an entry
   * there. */
  if (GetFileAttributesW(wpath.c_str()) != INVALID_FILE_ATTRIBUTES) {
    WSASetLastError(WSAEADDRINUSE);
    return SOCKET_ERROR;
  }
  sockaddr_in a = loopback_sockaddr(0);
  if (real_bind(s, (sockaddr *)&a, sizeof a) != 0) return SOCKET_ERROR;
  int alen = sizeof a;
  getsockname(s, (sockaddr *)&a, &alen);
  sim.bound[path] = ntohs(a.sin_port);
  HANDLE h = CreateFileW(wpath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  return 0;
}

int WSAAPI h_listen(SOCKET s, int backlog)
{
  if (sim.fail == LISTEN) {
    WSASetLastError(WSAEMFILE);
    return SOCKET_ERROR;
  }
  return real_listen(s, backlog);
}

int WSAAPI h_ioctlsocket(SOCKET s, __LONG32 cmd, u_long *arg)
{
  int n = ++sim.ioctls;
  if ((sim.fail == NONBLOCK && n == 1) || (sim.fail == BLOCKING && n == 2)) {
    WSASetLastError(n == 1 ? WSAENETDOWN : WSAENOTSOCK);
    return SOCKET_ERROR;
  }
  if (cmd == (__LONG32)FIONBIO) sim.nonblock = *arg;
  return real_ioctlsocket(s, cmd, arg);
}

int WSAAPI h_connect(SOCKET s, const sockaddr *name, int len)
{
  if (sim.fail == CONNECT) {
    WSASetLastError(WSAECONNREFUSED);
    return SOCKET_ERROR;
  }
  if (!sim.is_unix(s) || name->sa_family != AF_UNIX) return real_connect(s, name, len);
  sim.connect_len = len;
  auto it = sim.bound.find(unix_path_of(name));
  if (it == sim.bound.end()) {
    WSASetLastError(WSAECONNREFUSED);
    return SOCKET_ERROR;
  }
  sockaddr_in a = loopback_sockaddr(it->second);
  int rc = real_connect(s, (sockaddr *)&a, sizeof a);
  if (sim.fail == CONNECT_AT_ONCE && rc == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK) {
    fd_set w;
    FD_ZERO(&w);
    FD_SET(s, &w);
    real_select(0, nullptr, &w, nullptr, nullptr);
    return 0;
  }
  return rc;
}

SOCKET WSAAPI h_accept(SOCKET s, sockaddr *addr, int *len)
{
  if (sim.fail == ACCEPT) {
    WSASetLastError(WSAECONNRESET);
    return INVALID_SOCKET;
  }
  SOCKET n = real_accept(s, addr, len);
  if (n != INVALID_SOCKET) {
    sim.made.push_back(n);
    if (sim.is_unix(s)) sim.unix_socks.push_back(n);
  }
  return n;
}

int WSAAPI h_closesocket(SOCKET s)
{
  sim.closed.push_back(s);
  int rc = real_closesocket(s);
  /* The listener goes, but the call reports a failure. */
  if (sim.fail == CLOSE_LISTENER && !sim.made.empty() && s == sim.made[0]) {
    WSASetLastError(WSAENETRESET);
    return SOCKET_ERROR;
  }
  return rc;
}

int WSAAPI h_select(int n, fd_set *r, fd_set *w, fd_set *e, const PTIMEVAL tv)
{
  if (sim.fail == SELECT) {
    WSASetLastError(WSAEINTR);
    return SOCKET_ERROR;
  }
  int rc = real_select(n, r, w, e, tv);
  if (sim.fail == SELECT_EXCEPTION && w && e && w->fd_count == 1) {
    e->fd_count = 1;
    e->fd_array[0] = w->fd_array[0];
    w->fd_count = 0;
    return 1;
  }
  if (sim.fail == SELECT_NOT_WRITABLE && w) {
    w->fd_count = 0;
    if (e) e->fd_count = 0;
    return 0;
  }
  return rc;
}

int WSAAPI h_WSAIoctl(SOCKET s, DWORD code, LPVOID in, DWORD inlen, LPVOID out, DWORD outlen, LPDWORD ret,
                      LPWSAOVERLAPPED ov, LPWSAOVERLAPPED_COMPLETION_ROUTINE done)
{
  if (code == 0x58000100 && sim.fail == PEERPID) {
    WSASetLastError(WSAEOPNOTSUPP);
    return SOCKET_ERROR;
  }
  if (code == 0x58000100 && sim.is_unix(s) && outlen >= sizeof(DWORD)) {
    *(DWORD *)out = GetCurrentProcessId() + (sim.fail == OTHER_PROCESS ? 4 : 0);
    if (ret) *ret = sizeof(DWORD);
    return 0;
  }
  return real_WSAIoctl(s, code, in, inlen, out, outlen, ret, ov, done);
}

DWORD WINAPI h_GetTempPathW(DWORD n, LPWSTR buf)
{
  if (sim.fail == TEMP_DIR) {
    SetLastError(ERROR_ACCESS_DENIED);
    return 0;
  }
  /* The system's answer for a directory that does not fit: the length
   * needed, nothing written. */
  if (sim.fail == TEMP_DIR_TOO_LONG) return n + 40;
  return real_GetTempPathW(n, buf);
}

UINT WINAPI h_GetTempFileNameW(LPCWSTR dir, LPCWSTR prefix, UINT unique, LPWSTR out)
{
  if (sim.fail == TEMP_FILE) {
    SetLastError(ERROR_DISK_FULL);
    return 0;
  }
  return real_GetTempFileNameW(dir, prefix, unique, out);
}

int WINAPI h_WideCharToMultiByte(UINT cp, DWORD flags, LPCWCH w, int wlen, LPSTR out, int outlen, LPCCH def,
                                 LPBOOL used)
{
  if (sim.fail == CONVERT && cp == CP_UTF8 && outlen == 108) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  return real_WideCharToMultiByte(cp, flags, w, wlen, out, outlen, def, used);
}

BOOL WINAPI h_DeleteFileW(LPCWSTR path)
{
  int n = ++sim.deletes;
  if ((sim.fail == DELETE_PLACEHOLDER && n == 1) || (sim.fail == DELETE_ENTRY && n == 2)) {
    sim.kept_file = path;
    SetLastError(n == 1 ? ERROR_SHARING_VIOLATION : ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (sim.fail == PLACEHOLDER_GONE && n == 1) {
    real_DeleteFileW(path);
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
  }
  return real_DeleteFileW(path);
}

/* Every patch at once, for the holder's lifetime. */
class SimPatches {
 public:
  SimPatches()
  {
    add(L"ws2_32.dll", "WSASocketW", h_WSASocketW, real_WSASocketW);
    add(L"ws2_32.dll", "bind", h_bind, real_bind);
    add(L"ws2_32.dll", "listen", h_listen, real_listen);
    add(L"ws2_32.dll", "ioctlsocket", h_ioctlsocket, real_ioctlsocket);
    add(L"ws2_32.dll", "connect", h_connect, real_connect);
    add(L"ws2_32.dll", "accept", h_accept, real_accept);
    add(L"ws2_32.dll", "closesocket", h_closesocket, real_closesocket);
    add(L"ws2_32.dll", "select", h_select, real_select);
    add(L"ws2_32.dll", "WSAIoctl", h_WSAIoctl, real_WSAIoctl);
    add(L"kernel32.dll", "GetTempPathW", h_GetTempPathW, real_GetTempPathW);
    add(L"kernel32.dll", "GetTempFileNameW", h_GetTempFileNameW, real_GetTempFileNameW);
    add(L"kernel32.dll", "WideCharToMultiByte", h_WideCharToMultiByte, real_WideCharToMultiByte);
    add(L"kernel32.dll", "DeleteFileW", h_DeleteFileW, real_DeleteFileW);
  }
  /* The names oslayer.dll does not import (none expected). */
  std::string missing() const { return missing_; }

 private:
  template <class F> void add(const wchar_t *dll, const char *name, F hook, F &real)
  {
    auto p = std::make_unique<ImportPatch>(dll, name, (void *)hook);
    real = (F)p->real();
    if (!p->active()) missing_ += std::string(missing_.empty() ? "" : ", ") + name;
    patches_.push_back(std::move(p));
  }
  std::vector<std::unique_ptr<ImportPatch>> patches_;
  std::string missing_;
};

/* True when the platform makes unix-domain sockets. */
bool have_unix_sockets()
{
  winsock_up();
  SOCKET s = WSASocketW(AF_UNIX, SOCK_STREAM, 0, nullptr, 0, WSA_FLAG_OVERLAPPED);
  if (s == INVALID_SOCKET) return false;
  closesocket(s);
  return true;
}

class SockPair : public SockTest {
 protected:
  void SetUp() override
  {
    SockTest::SetUp();
    /* The emulation's temporary files go to this test's own directory. */
    save("TMP", saved_tmp_, had_tmp_);
    save("TEMP", saved_temp_, had_temp_);
    set_temp_dir(wtmp + L"\\");
    sim = Sim();
  }
  void TearDown() override
  {
    restore("TMP", saved_tmp_, had_tmp_);
    restore("TEMP", saved_temp_, had_temp_);
    sim = Sim();
    SockTest::TearDown();
  }
  void set_temp_dir(const std::wstring &dir)
  {
    SetEnvironmentVariableW(L"TMP", dir.c_str());
    SetEnvironmentVariableW(L"TEMP", dir.c_str());
  }
  VornResult pair(int domain, const Root *cloexec = nullptr, int type = SOCK_STREAM_)
  {
    return call([&] {
      return vorn_unix_socketpair(cloexec ? cloexec->get() : VORN_NONE, vorn_val_int(domain), vorn_val_int(type),
                                  vorn_val_int(0));
    });
  }
  /* Every socket the emulation got, other than those kept, is closed. */
  void expect_all_closed(std::vector<SOCKET> kept = {})
  {
    for (SOCKET s : sim.made) {
      if (std::find(kept.begin(), kept.end(), s) != kept.end()) continue;
      EXPECT_NE(std::find(sim.closed.begin(), sim.closed.end(), s), sim.closed.end()) << "socket " << s;
      EXPECT_FALSE(socket_open(s)) << "socket " << s;
    }
  }
  /* Data both ways through a pair result; closes both ends. */
  void exercise(const VornResult &r)
  {
    ASSERT_EQ(vorn_tag_val(r.result()), 0);
    ASSERT_EQ(vorn_wosize_val(r.result()), 2u);
    Root a(vorn_field(r.result(), 0)), b(vorn_field(r.result(), 1));
    EXPECT_EQ(descr_kind(a), KIND_SOCKET);
    EXPECT_EQ(descr_kind(b), KIND_SOCKET);
    EXPECT_EQ(send_p(a, "ping"), 4);
    EXPECT_EQ(recv_all(b, 4), "ping");
    EXPECT_EQ(send_p(b, "pong!"), 5);
    EXPECT_EQ(recv_all(a, 5), "pong!");
    close_sock(a);
    close_sock(b);
  }

 private:
  static void save(const char *name, std::wstring &out, bool &had)
  {
    wchar_t buf[32768];
    DWORD n = GetEnvironmentVariableW(widen(name).c_str(), buf, 32768);
    had = n > 0 && n < 32768;
    out = had ? std::wstring(buf, n) : std::wstring();
  }
  static void restore(const char *name, const std::wstring &v, bool had)
  {
    SetEnvironmentVariableW(widen(name).c_str(), had ? v.c_str() : nullptr);
  }
  std::wstring saved_tmp_, saved_temp_;
  bool had_tmp_ = false, had_temp_ = false;
};

TEST_F(SockPair, UnixStreamPairWhereThePlatformHasUnixSockets)
{
  if (!have_unix_sockets())
    GTEST_SKIP() << "no AF_UNIX sockets here (Wine: WSASocketW(AF_UNIX) fails with WSAEAFNOSUPPORT); "
                    "the emulated success path runs in StandInPairIsConnectedAndCleansUp";
  SimPatches observe;   /* pass-through: records the sockets made and closed */
  VornResult r = pair(PF_UNIX_);
  ASSERT_OK(r);
  exercise(r);
  EXPECT_EQ(sim.made.size(), 3u);
  EXPECT_TRUE(dir_files(wtmp).empty());
}

TEST_F(SockPair, WithoutUnixSocketsTheListenerStepFailsCleanly)
{
  if (have_unix_sockets()) GTEST_SKIP() << "the platform has AF_UNIX sockets: this step does not fail here";
  SimPatches observe;
  ASSERT_EQ(observe.missing(), "");
  VornResult r = pair(PF_UNIX_);
  EXPECT_UNIX_ERROR(r, uerr(UE_EAFNOSUPPORT), "socketpair", "");
  EXPECT_TRUE(sim.made.empty());
  /* The placeholder file was made and removed again. */
  EXPECT_EQ(sim.deletes, 1);
  EXPECT_TRUE(dir_files(wtmp).empty());
}

TEST_F(SockPair, InternetDomainsAreRefusedAtBind)
{
  /* A socket of another family cannot be bound to a unix-domain address. */
  std::vector<int> fams{PF_INET_};
  if (have_ipv6()) fams.push_back(PF_INET6_);
  for (int domain : fams) {
    SCOPED_TRACE(testing::Message() << "domain " << domain);
    int af = domain == PF_INET6_ ? AF_INET6 : AF_INET;
    RawSocket probe(socket(af, SOCK_STREAM, 0));
    sockaddr_un u = {};
    u.sun_family = AF_UNIX;
    strncpy(u.sun_path, narrow(wtmp + L"\\probe").c_str(), sizeof u.sun_path - 1);
    ASSERT_EQ(bind(probe.get(), (sockaddr *)&u, sizeof u), SOCKET_ERROR);
    int expected = WSAGetLastError();
    sim = Sim();
    {
      SimPatches observe;
      VornResult r = pair(domain);
      EXPECT_UNIX_ERROR(r, mapped(expected), "socketpair", "");
    }
    EXPECT_EQ(sim.made.size(), 1u);   /* the listener, closed again */
    expect_all_closed();
    EXPECT_TRUE(dir_files(wtmp).empty());
  }
}

TEST_F(SockPair, TemporaryPathTooLongForTheAddressFailsAtConversion)
{
  /* A real temporary directory whose file names do not fit the 108 bytes
   * of a unix-domain address. */
  std::wstring deep = wtmp + L"\\" + std::wstring(120, L'd');
  ASSERT_TRUE(CreateDirectoryW(deep.c_str(), nullptr));
  set_temp_dir(deep + L"\\");
  SimPatches observe;
  VornResult r = pair(PF_UNIX_);
  EXPECT_UNIX_ERROR(r, mapped(ERROR_INSUFFICIENT_BUFFER), "socketpair", "");
  EXPECT_TRUE(sim.made.empty());
  EXPECT_TRUE(dir_files(deep).empty());
  RemoveDirectoryW(deep.c_str());
}

TEST_F(SockPair, TemporaryDirectoryTooLongFailsAtTheFirstStep)
{
  /* GetTempPathW either fails (Wine) or reports the length it needs and
   * writes nothing (ENAMETOOLONG then). */
  std::wstring huge = wtmp + L"\\" + std::wstring(300, L'h') + L"\\";
  set_temp_dir(huge);
  wchar_t probe[MAX_PATH + 1];
  SetLastError(0);
  DWORD n = GetTempPathW(MAX_PATH + 1, probe);
  DWORD err = GetLastError();
  if (n > 0 && n <= MAX_PATH) GTEST_SKIP() << "the system shortened the temporary directory (" << n << " units)";
  SimPatches observe;
  VornResult r = pair(PF_UNIX_);
  EXPECT_UNIX_ERROR(r, n == 0 ? mapped(err) : uerr(UE_ENAMETOOLONG), "socketpair", "");
  EXPECT_TRUE(sim.made.empty());
  EXPECT_TRUE(dir_files(wtmp).empty());
}

TEST_F(SockPair, StandInPairIsConnectedAndCleansUp)
{
  Root yes(build(some(b(true)))), no(build(some(b(false))));
  struct Case {
    const Root *cloexec;
    bool inherit;
    Step variant;
  } cases[] = {{nullptr, true, NONE}, {&yes, false, NONE}, {&no, true, PLACEHOLDER_GONE}};
  BlockingCounter counter;
  for (auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "inherit " << c.inherit << " variant " << c.variant);
    sim = Sim();
    sim.stand_in = true;
    sim.fail = c.variant;
    Root ends;
    {
      SimPatches patches;
      ASSERT_EQ(patches.missing(), "");
      counter.take();
      VornResult r = pair(PF_UNIX_, c.cloexec);
      EXPECT_EQ(counter.take(), 1);
      ASSERT_OK(r);
      ends = r.result();
    }
    SOCKET s0 = descr_socket(vorn_field(ends.get(), 0)), s1 = descr_socket(vorn_field(ends.get(), 1));
    /* Field 0 is the connecting end, field 1 the accepted one; both made
     * for unix-domain requests, both with the caller's inheritance. */
    ASSERT_EQ(sim.made.size(), 3u);
    EXPECT_EQ(s0, sim.made[1]);
    EXPECT_EQ(s1, sim.made[2]);
    EXPECT_TRUE(sim.is_unix(s0) && sim.is_unix(s1));
    EXPECT_EQ(inheritable((HANDLE)s0), c.inherit);
    EXPECT_EQ(inheritable((HANDLE)s1), c.inherit);
    /* The full size of the unix-domain record was given. */
    EXPECT_EQ(sim.bind_len, 110);
    EXPECT_EQ(sim.connect_len, 110);
    /* The client went non-blocking for the connection and back. */
    EXPECT_EQ(sim.ioctls, 2);
    EXPECT_EQ(sim.nonblock, 0u);
    expect_all_closed({s0, s1});
    EXPECT_TRUE(dir_files(wtmp).empty());
    VornResult again(false, ends.get());
    exercise(again);
  }
}

TEST_F(SockPair, EveryFailingStepRaisesAndLeavesNothingBehind)
{
  struct Case {
    const char *what;
    Step step;
    UnixErr err;
    bool keeps_file;     /* the step that failed was the file's deletion */
  } cases[] = {
    {"temporary directory", TEMP_DIR, mapped(ERROR_ACCESS_DENIED), false},
    {"temporary directory too long", TEMP_DIR_TOO_LONG, uerr(UE_ENAMETOOLONG), false},
    {"temporary file", TEMP_FILE, mapped(ERROR_DISK_FULL), false},
    {"path conversion", CONVERT, mapped(ERROR_INSUFFICIENT_BUFFER), false},
    {"listening socket", LISTENER, mapped(WSAENOBUFS), false},
    {"placeholder deletion", DELETE_PLACEHOLDER, mapped(ERROR_SHARING_VIOLATION), true},
    {"bind", BIND, mapped(WSAEADDRINUSE), false},
    {"listen", LISTEN, mapped(WSAEMFILE), false},
    {"connecting socket", CLIENT, mapped(WSAEMFILE), false},
    {"non-blocking mode", NONBLOCK, mapped(WSAENETDOWN), false},
    {"connect", CONNECT, mapped(WSAECONNREFUSED), false},
    {"connect completing at once", CONNECT_AT_ONCE, mapped(WSAEISCONN), false},
    {"accept", ACCEPT, mapped(WSAECONNRESET), false},
    {"closing the listener", CLOSE_LISTENER, mapped(WSAENETRESET), false},
    {"select", SELECT, mapped(WSAEINTR), false},
    {"select: exception", SELECT_EXCEPTION, mapped(WSAECONNREFUSED), false},
    {"select: not writable", SELECT_NOT_WRITABLE, mapped(WSAECONNREFUSED), false},
    {"blocking mode", BLOCKING, mapped(WSAENOTSOCK), false},
    {"socket entry deletion", DELETE_ENTRY, mapped(ERROR_ACCESS_DENIED), true},
    {"peer process query", PEERPID, mapped(WSAEOPNOTSUPP), false},
    {"peer in another process", OTHER_PROCESS, mapped(ERROR_ACCESS_DENIED), false},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    sim = Sim();
    sim.stand_in = true;
    sim.fail = c.step;
    {
      SimPatches patches;
      ASSERT_EQ(patches.missing(), "");
      VornResult r = pair(PF_UNIX_);
      EXPECT_UNIX_ERROR(r, c.err, "socketpair", "");
    }
    expect_all_closed();
    std::vector<std::wstring> left = dir_files(wtmp);
    if (c.keeps_file) {
      /* Only the file whose deletion failed is there. */
      ASSERT_EQ(left.size(), 1u);
      EXPECT_EQ(left[0], sim.kept_file.substr(sim.kept_file.find_last_of(L"\\/") + 1));
      DeleteFileW(sim.kept_file.c_str());
    } else {
      EXPECT_TRUE(left.empty()) << narrow(left.empty() ? L"" : left[0]);
    }
  }
}

}  // namespace

/* Descriptors: making them, comparing and hashing, inheritance, blocking
 * mode, socket creation, the close-on-exec option. */
#include "core_util.h"

using namespace osa;

namespace {

// Checks the descriptor record and the operations that change the system object behind it. A
// record holds a wrapped handle or socket, its kind, a cached C runtime number and a flags word;
// comparison and hashing look at the wrapped word alone. Changes to inheritance and blocking mode
// are confirmed on the system object as well as by the library's result. For failures, the raw
// Windows call is made first to learn the error, which is then compared with what the library
// raises or leaves in errno.
class CoreDescriptors : public WinsockTest {};

TEST_F(CoreDescriptors, AllocatedRecordsStartFresh)
{
  RawHandle ev(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  Root h(vorn_win32_alloc_handle(ev.get()));
  EXPECT_EQ(descr_handle(h), ev.get());
  EXPECT_EQ(descr_kind(h), KIND_HANDLE);
  EXPECT_EQ(descr_crt(h), -1);
  // Bit zero set means blocking, the state in which a new record starts.
  EXPECT_EQ(descr_flags(h), 1u);
  EXPECT_EQ(vorn_tag_val(h.get()), (tag_t)VORN_CUSTOM_TAG);
  EXPECT_STREQ(vorn_custom_ops_val(h.get())->identifier, "_handle");

  // The number is only stored and read back, so no real socket is needed.
  Root sk(vorn_win32_alloc_socket((SOCKET)0x1234));
  EXPECT_EQ(descr_socket(sk), (SOCKET)0x1234);
  EXPECT_EQ(descr_kind(sk), KIND_SOCKET);
  EXPECT_EQ(descr_crt(sk), -1);
  EXPECT_EQ(descr_flags(sk), 1u);
}

TEST_F(CoreDescriptors, CompareAndHashByWrappedWordOnly)
{
  Root a(vorn_win32_alloc_handle((HANDLE)0x100));
  Root b(vorn_win32_alloc_handle((HANDLE)0x100));
  Root c(vorn_win32_alloc_socket((SOCKET)0x100));
  Root d(vorn_win32_alloc_handle((HANDLE)0x200));
  // In a 32-bit word a signed comparison would read this as -16 and sort it below 0x200. Compared
  // unsigned, it is the largest of the values here.
  Root big(vorn_win32_alloc_handle((HANDLE)0xFFFFFFF0));   /* compared unsigned */
  // Gives b a different number and flags from a, so the equalities below show that neither field
  // takes part.
  vorn_crt_fd_store(b, 7);
  vorn_flags_fd_val(b.get()) = 0;

  EXPECT_NE(a.get(), b.get());
  EXPECT_EQ(vorn_compare_values(a, b), 0);
  // The kind is ignored too: a socket and a handle with the same word 0x100 are equal, and so they
  // must also hash alike.
  EXPECT_EQ(vorn_compare_values(a, c), 0);
  EXPECT_EQ(vorn_compare_values(a, d), -1);
  EXPECT_EQ(vorn_compare_values(d, a), 1);
  EXPECT_EQ(vorn_compare_values(d, big), -1);
  EXPECT_EQ(vorn_compare_values(big, a), 1);
  EXPECT_EQ(vorn_hash_value(a), vorn_hash_value(b));
  EXPECT_EQ(vorn_hash_value(a), vorn_hash_value(c));
  EXPECT_NE(vorn_hash_value(a), vorn_hash_value(d));
}

TEST_F(CoreDescriptors, MarshallingIsRefused)
{
  Root a(vorn_win32_alloc_handle((HANDLE)0x100));
  // A handle has meaning only within its process, so writing one out raises instead of producing a
  // number no reader could use.
  VornResult r = call([&] { return vorn_output_value_to_string(a); });
  EXPECT_FAILURE(r, "output_value: abstract value (Custom)");
}

TEST_F(CoreDescriptors, DescriptorOfCrtNumber)
{
  std::string p = write_file("crt.txt", "abc");
  int n = _wopen(widen(p).c_str(), _O_RDONLY | _O_BINARY);
  ASSERT_GE(n, 0);
  Root d(vorn_unix_filedescr_of_fd(vorn_val_int(n)));
  EXPECT_EQ(descr_kind(d), KIND_HANDLE);
  EXPECT_EQ(descr_crt(d), n);
  EXPECT_EQ(descr_handle(d), (HANDLE)_get_osfhandle(n));
  EXPECT_EQ(vorn_win32_get_CRT_fd(d), n);
  _close(n);

  /* A socket behind a C runtime number still gives a handle descriptor. */
  RawSocket s(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  ASSERT_NE(s.get(), INVALID_SOCKET);
  int sn = _open_osfhandle((intptr_t)s.get(), _O_BINARY);
  ASSERT_GE(sn, 0);
  // The C runtime number owns the socket from here. Releasing only after the check keeps the
  // wrapper responsible if wrapping fails.
  s.release();
  Root sd(vorn_unix_filedescr_of_fd(vorn_val_int(sn)));
  EXPECT_EQ(descr_kind(sd), KIND_HANDLE);
  EXPECT_EQ(descr_crt(sd), sn);
  _close(sn);

  /* A number without a file: no error now, the invalid handle inside. */
  Root bad(vorn_unix_filedescr_of_fd(vorn_val_int(1999)));
  // The number is not validated when the record is made; the bad handle is simply stored beside
  // it.
  EXPECT_EQ(descr_handle(bad), INVALID_HANDLE_VALUE);
  EXPECT_EQ(descr_crt(bad), 1999);
}

TEST_F(CoreDescriptors, CloseOnExecFollowsInheritFlag)
{
  HANDLE r, w;
  SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
  ASSERT_TRUE(CreatePipe(&r, &w, &sa, 0));
  RawHandle rh(r), wh(w);
  Root d(vorn_win32_alloc_handle(r));
  // The pipe starts out inheritable, so that the first call has something to change. Setting
  // close-on-exec clears the inherit flag, and clearing it sets the flag again.
  ASSERT_TRUE(inheritable(r));
  ASSERT_OK(call([&] { return vorn_unix_set_close_on_exec(d); }));
  EXPECT_FALSE(inheritable(r));
  ASSERT_OK(call([&] { return vorn_unix_clear_close_on_exec(d); }));
  EXPECT_TRUE(inheritable(r));

  /* Sockets alike, whatever the kind says. */
  RawSocket s(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  Root sd(vorn_win32_alloc_socket(s.get()));
  ASSERT_OK(call([&] { return vorn_unix_set_close_on_exec(sd); }));
  EXPECT_FALSE(inheritable((HANDLE)s.get()));
  ASSERT_OK(call([&] { return vorn_unix_clear_close_on_exec(sd); }));
  EXPECT_TRUE(inheritable((HANDLE)s.get()));
}

TEST_F(CoreDescriptors, CloseOnExecFailures)
{
  HANDLE bogus = (HANDLE)0x7FFF0FF0;
  DWORD flags;
  ASSERT_FALSE(GetHandleInformation(bogus, &flags));
  DWORD raw = GetLastError();
  Root d(vorn_win32_alloc_handle(bogus));
  EXPECT_UNIX_ERROR(call([&] { return vorn_unix_set_close_on_exec(d); }), mapped(raw),
                    "set_close_on_exec", std::string(""));
  EXPECT_UNIX_ERROR(call([&] { return vorn_unix_clear_close_on_exec(d); }), mapped(raw),
                    "clear_close_on_exec", std::string(""));
  errno = 0;
  EXPECT_EQ(vorn_win32_set_inherit(bogus, TRUE), -1);
  int c = vorn_posixerr_of_win32err(raw);
  // The usual errno rule: the C runtime number if the code has one, else the code negated. Code 6
  // becomes EBADF, while a code with no counterpart, such as 10054, becomes -10054.
  EXPECT_EQ(errno, c != 0 ? c : -(int)raw);
}

TEST_F(CoreDescriptors, NonblockOnSocketTogglesBitZero)
{
  RawSocket s(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  ASSERT_NE(s.get(), INVALID_SOCKET);
  Root d(vorn_win32_alloc_socket(s.get()));
  ASSERT_OK(call([&] { return vorn_unix_set_nonblock(d); }));
  // The bit has the opposite sense to the call: set_nonblock clears it and clear_nonblock sets it.
  EXPECT_EQ(descr_flags(d) & 1u, 0u);
  /* The socket really is non-blocking: accept on a listener returns at
   * once with WSAEWOULDBLOCK. */
  sockaddr_in addr = loopback_sockaddr();
  ASSERT_EQ(bind(s.get(), (sockaddr *)&addr, sizeof addr), 0);
  ASSERT_EQ(listen(s.get(), 1), 0);
  // No client ever connects, so a socket that was still blocking would hang here.
  EXPECT_EQ(accept(s.get(), nullptr, nullptr), INVALID_SOCKET);
  EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
  ASSERT_OK(call([&] { return vorn_unix_clear_nonblock(d); }));
  EXPECT_EQ(descr_flags(d) & 1u, 1u);
}

TEST_F(CoreDescriptors, NonblockOnHandleFailsAndKeepsFlags)
{
  HANDLE r, w;
  ASSERT_TRUE(CreatePipe(&r, &w, nullptr, 0));
  RawHandle rh(r), wh(w);
  /* What the raw call reports on this platform (Windows: WSAENOTSOCK). */
  u_long one = 1;
  ASSERT_NE(ioctlsocket((SOCKET)r, FIONBIO, &one), 0);
  DWORD raw = WSAGetLastError();
  Root d(vorn_win32_alloc_handle(r));
  EXPECT_UNIX_ERROR(call([&] { return vorn_unix_set_nonblock(d); }), mapped(raw),
                    "vorn_unix_set_nonblock", std::string(""));
  // The record must keep saying "blocking" when the system call fails, or it would disagree with
  // the object it wraps.
  EXPECT_EQ(descr_flags(d), 1u);
  // Starts from 0 so that a wrong update shows: had the bit been 1 already, a failing
  // clear_nonblock that set it anyway would go unnoticed.
  vorn_flags_fd_val(d.get()) = 0;
  EXPECT_UNIX_ERROR(call([&] { return vorn_unix_clear_nonblock(d); }), mapped(raw),
                    "vorn_unix_clear_nonblock", std::string(""));
  EXPECT_EQ(descr_flags(d), 0u);
}

TEST_F(CoreDescriptors, CloexecOptionAndDefault)
{
  Root t(build(some(b(true)))), f(build(some(b(false))));
  EXPECT_EQ(vorn_unix_cloexec_default, 0);
  // Without an option the global default decides; an explicit true or false overrides it in either
  // direction.
  EXPECT_EQ(vorn_unix_cloexec_p(VORN_NONE), 0);
  EXPECT_EQ(vorn_unix_cloexec_p(t), 1);
  EXPECT_EQ(vorn_unix_cloexec_p(f), 0);
  /* The library never writes the default; a host may. */
  vorn_unix_cloexec_default = 1;
  EXPECT_EQ(vorn_unix_cloexec_p(VORN_NONE), 1);
  EXPECT_EQ(vorn_unix_cloexec_p(f), 0);
  // The default is shared by the whole process, so it is put back for tests that run later.
  vorn_unix_cloexec_default = 0;
  EXPECT_EQ(vorn_win32_debug_test(), 0);
}

TEST_F(CoreDescriptors, SocketCreationInheritance)
{
  for (BOOL inherit : {FALSE, TRUE}) {
    RawSocket s(vorn_win32_socket(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, inherit));
    ASSERT_NE(s.get(), INVALID_SOCKET);
    EXPECT_EQ(inheritable((HANDLE)s.get()), inherit != FALSE);
    int type = 0, len = sizeof type;
    ASSERT_EQ(getsockopt(s.get(), SOL_SOCKET, SO_TYPE, (char *)&type, &len), 0);
    EXPECT_EQ(type, SOCK_STREAM);
  }
  /* A failure records the mapped Winsock error and never raises. */
  SOCKET raw = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_OVERLAPPED);
  DWORD rawerr = WSAGetLastError();
  // A stream socket cannot use the UDP protocol, so creation fails without touching the network.
  ASSERT_EQ(raw, INVALID_SOCKET);
  errno = 0;
  EXPECT_EQ(vorn_win32_socket(AF_INET, SOCK_STREAM, IPPROTO_UDP, nullptr, FALSE), INVALID_SOCKET);
  int c = vorn_posixerr_of_win32err(rawerr);
  // Winsock codes have no C runtime counterpart in the host table, so errno is expected to be the
  // negated code.
  EXPECT_EQ(errno, c != 0 ? c : -(int)rawerr);
}

}  // namespace

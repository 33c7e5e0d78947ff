/* C runtime descriptors made for descriptors (once, race-free), channels
 * on descriptors and descriptors of channels; library start-up. */
#include "core_util.h"

#include <atomic>
#include <thread>
#include <vector>

using namespace osa;

namespace {

// Follows the C runtime number cached in a descriptor, and the channels built on it. The field
// starts at -1, holds -2 while one thread makes the number, and then keeps the number, or returns
// to -1 if making it fails. Opening a channel on a descriptor makes the number if needed and
// shares it, and a descriptor taken back from a channel carries it too. Once a number wraps a
// handle it owns that handle, so the tests close the number or the channel and not the handle as
// well. Calls that may raise go through call(), and language values are kept in Root.
class CoreChannels : public WinsockTest {};

/* A pipe whose two ends are descriptors (rooted by the caller). */
struct RawPipe {
  // Nothing here closes the two ends: each test gives an end to a RawHandle or to a descriptor
  // whose C runtime number will own it.
  HANDLE r = nullptr, w = nullptr;
  explicit RawPipe(BOOL inherit = FALSE)
  {
    SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, inherit};
    CreatePipe(&r, &w, &sa, 0);
  }
};

TEST_F(CoreChannels, CrtDescriptorMadeOnceAndKept)
{
  RawPipe p;
  // Only the write end gets a wrapper. The read end will belong to the C runtime number, and a
  // second owner would close it twice.
  RawHandle wh(p.w);
  Root d(vorn_win32_alloc_handle(p.r));
  // Asking for the number must not create one: the field is still -1 afterwards.
  EXPECT_EQ(vorn_win32_get_CRT_fd(d), -1);
  EXPECT_EQ(descr_crt(d), -1);

  int n = -1;
  // The lambda has to return a language value, so the number itself comes out through the captured
  // variable.
  ASSERT_OK(call([&]() -> value { n = vorn_win32_CRT_fd_of_filedescr(d); return VORN_UNIT; }));
  ASSERT_GE(n, 0);
  EXPECT_EQ(descr_crt(d), n);
  EXPECT_EQ((HANDLE)_get_osfhandle(n), p.r);
  EXPECT_EQ(vorn_win32_get_CRT_fd(d), n);
  int again = -1;
  // The second request must be answered from the cached field. Wrapping the handle again would
  // give a second number, and closing both would close one handle twice.
  ASSERT_OK(call([&]() -> value { again = vorn_win32_CRT_fd_of_filedescr(d); return VORN_UNIT; }));
  EXPECT_EQ(again, n);
  _close(n);   /* closes the read handle too */
  EXPECT_FALSE(handle_open(p.r));
}

TEST_F(CoreChannels, CrtDescriptorFailureResetsAndRaises)
{
  /* The C runtime refuses to wrap a handle that names nothing. */
  HANDLE bogus = (HANDLE)0x7FFF0FF0;
  errno = 0;
  // The direct call shows which errno this C runtime gives for such a handle, and the library's
  // error is then compared with that instead of a fixed code.
  ASSERT_EQ(_open_osfhandle((intptr_t)bogus, _O_BINARY), -1);
  int raw = errno;
  Root d(vorn_win32_alloc_handle(bogus));
  VornResult r = call([&]() -> value { vorn_win32_CRT_fd_of_filedescr(d); return VORN_UNIT; });
  EXPECT_UNIX_ERROR(r, uerr_of_code(raw), "channel_of_descr", std::string(""));
  // The field must be back at -1. If it stayed at -2, later callers would wait for a maker that no
  // longer exists.
  EXPECT_EQ(descr_crt(d), -1);
  /* The same through the primitives that need one. */
  EXPECT_UNIX_ERROR(call([&] { return vorn_unix_isatty(d); }), uerr_of_code(raw), "channel_of_descr",
                    std::string(""));
  EXPECT_EQ(descr_crt(d), -1);
}

TEST_F(CoreChannels, CrtDescriptorTableFullThenRetry)
{
  /* Fill the C runtime's table, then ask for one more. */
  RawPipe p;
  RawHandle wh(p.w);
  std::vector<int> taken;
  int raw = 0;
  // The loop normally ends when _open_osfhandle fails and sets raw. If raw is still 0 after it,
  // the cap was reached or a handle could not be duplicated, and the test is skipped.
  for (int k = 0; k < 10000; k++) {
    // Each number needs a handle of its own, because _close on the number closes the handle behind
    // it.
    HANDLE copy;
    if (!DuplicateHandle(GetCurrentProcess(), p.w, GetCurrentProcess(), &copy, 0, FALSE,
                         DUPLICATE_SAME_ACCESS))
      break;
    int n = _open_osfhandle((intptr_t)copy, _O_BINARY);
    if (n == -1) {
      raw = errno;
      CloseHandle(copy);
      break;
    }
    taken.push_back(n);
  }
  if (raw == 0) {
    for (int n : taken) _close(n);
    GTEST_SKIP() << "the C runtime descriptor table did not fill up";
  }
  Root d(vorn_win32_alloc_handle(p.r));
  VornResult r = call([&]() -> value { vorn_win32_CRT_fd_of_filedescr(d); return VORN_UNIT; });
  EXPECT_UNIX_ERROR(r, uerr_of_code(raw), "channel_of_descr", std::string(""));
  EXPECT_EQ(descr_crt(d), -1);
  // Frees the table entries together with their duplicated handles. The retry below also depends
  // on the failed attempt having left p.r open.
  for (int n : taken) _close(n);
  /* Room again: the retry succeeds. */
  int n = -1;
  ASSERT_OK(call([&]() -> value { n = vorn_win32_CRT_fd_of_filedescr(d); return VORN_UNIT; }));
  EXPECT_GE(n, 0);
  EXPECT_EQ(descr_crt(d), n);
  _close(n);
}

TEST_F(CoreChannels, WaitersSpinUntilTheMakerPublishes)
{
  // The value is a placeholder that is not used as a handle here: both threads find -2 and just
  // wait for the stored number.
  Root d(vorn_win32_alloc_handle((HANDLE)0x1234));
  vorn_crt_fd_store(d, -2);   /* another thread is making it */
  value v = d.get();          /* nothing allocates until the threads end */
  // -100 is none of the numbers in play (-1, -2 or 42), so it can only mean that the call has not
  // returned yet.
  std::atomic<int> got_get{-100}, got_make{-100};
  std::thread t1([&] { got_get = vorn_win32_get_CRT_fd(v); });
  std::thread t2([&] { got_make = vorn_win32_CRT_fd_of_filedescr(v); });
  // Gives both threads time to reach the wait. A thread that starts late cannot fail the test
  // wrongly, since its result is then still -100.
  Sleep(100);
  EXPECT_EQ(got_get.load(), -100) << "a waiter returned while the value was -2";
  EXPECT_EQ(got_make.load(), -100) << "a maker returned while the value was -2";
  // The store must come before the joins, or the waiters would never finish. The checks above are
  // EXPECT and not ASSERT for a similar reason: leaving the test with an unjoined std::thread
  // would terminate the process.
  vorn_crt_fd_store(v, 42);
  t1.join();
  t2.join();
  EXPECT_EQ(got_get.load(), 42);
  EXPECT_EQ(got_make.load(), 42);
}

TEST_F(CoreChannels, TwoThreadsOneOpenOsfhandle)
{
  /* Many rounds of two threads racing on a fresh descriptor: both always
   * get the same number, and exactly one C runtime descriptor wraps the
   * handle (a second wrap would be a second number for it). */
  RawPipe p;
  RawHandle rh(p.r), wh(p.w);
  for (int round = 0; round < 200; round++) {
    // A fresh duplicate for each round, because the _close at the end of the round closes it.
    HANDLE copy;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), p.w, GetCurrentProcess(), &copy, 0, FALSE,
                                DUPLICATE_SAME_ACCESS));
    Root d(vorn_win32_alloc_handle(copy));
    value v = d.get();
    // Both threads spin on this flag, so they enter the call at nearly the same moment instead of
    // one after the other.
    std::atomic<int> go{0};
    // Plain integers are enough: each is written by one thread and read only after that thread is
    // joined.
    int n1 = -1, n2 = -1;
    std::thread t1([&] { while (!go) {} n1 = vorn_win32_CRT_fd_of_filedescr(v); });
    std::thread t2([&] { while (!go) {} n2 = vorn_win32_CRT_fd_of_filedescr(v); });
    go = 1;
    t1.join();
    t2.join();
    ASSERT_GE(n1, 0) << "round " << round;
    ASSERT_EQ(n1, n2) << "round " << round;
    EXPECT_EQ(descr_crt(d), n1);
    /* Exactly one C runtime descriptor wraps the handle. */
    int wraps = 0;
    // Equal results alone would not rule out a double wrap. A surplus number left open by the
    // losing thread would still map to this handle and be counted here.
    for (int k = 0; k < 2048; k++)
      if ((HANDLE)_get_osfhandle(k) == copy) wraps++;
    EXPECT_EQ(wraps, 1) << "round " << round;
    _close(n1);
  }
}

TEST_F(CoreChannels, StreamSemanticsByKind)
{
  RawPipe p;
  RawHandle rh(p.r), wh(p.w);
  std::string fp = write_file("s.txt", "x");
  RawHandle fh(open_file(widen(fp)));
  RawHandle ev(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  RawSocket tcp(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  RawSocket udp(socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP));

  // These descriptors only borrow their handles. No C runtime number is made for them in this
  // test, so the wrappers above remain the owners.
  Root dp(vorn_win32_alloc_handle(p.r)), df(vorn_win32_alloc_handle(fh.get()));
  Root dt(vorn_win32_alloc_socket(tcp.get())), du(vorn_win32_alloc_socket(udp.get()));
  Root de(vorn_win32_alloc_handle(ev.get()));
  EXPECT_EQ(check_stream_semantics(dp), 0u);
  EXPECT_EQ(check_stream_semantics(df), 0u);
  EXPECT_EQ(check_stream_semantics(dt), 0u);
  // A datagram socket keeps message boundaries, so it cannot serve as a byte stream.
  EXPECT_EQ(check_stream_semantics(du), (DWORD)ERROR_INVALID_ACCESS);

  /* An event is no stream: the error GetFileType leaves, else 12. */
  SetLastError(0);
  // FILE_TYPE_UNKNOWN may mean a failed call or a valid handle of no known type. Only the last
  // error tells them apart, so it is cleared before the call and read straight after.
  DWORD t = GetFileType(ev.get());
  DWORD raw = GetLastError();
  ASSERT_EQ(t & ~(DWORD)FILE_TYPE_REMOTE, (DWORD)FILE_TYPE_UNKNOWN);
  // If GetFileType left 6, the check must report 6; if it left 0, the check must report
  // ERROR_INVALID_ACCESS.
  DWORD want = raw != 0 ? raw : ERROR_INVALID_ACCESS;
  EXPECT_EQ(check_stream_semantics(de), want);
  EXPECT_UNIX_ERROR(call([&] { return vorn_unix_inchannel_of_filedescr(de); }), mapped(want),
                    "in_channel_of_descr", std::string(""));
  EXPECT_UNIX_ERROR(call([&] { return vorn_unix_outchannel_of_filedescr(du); }),
                    mapped(ERROR_INVALID_ACCESS), "out_channel_of_descr", std::string(""));
  EXPECT_UNIX_ERROR(call([&] { return vorn_unix_inchannel_of_filedescr(du); }),
                    mapped(ERROR_INVALID_ACCESS), "in_channel_of_descr", std::string(""));
  // The refusal came before any number was made, so the socket still has a single owner.
  EXPECT_EQ(descr_crt(du), -1);

  /* A closed socket: getsockopt's own error. */
  RawSocket gone(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  // The descriptor keeps the socket's old value after the close, which makes the later getsockopt
  // fail.
  Root dg(vorn_win32_alloc_socket(gone.get()));
  gone.close();
  int type, len = sizeof type;
  ASSERT_NE(getsockopt(descr_socket(dg), SOL_SOCKET, SO_TYPE, (char *)&type, &len), 0);
  EXPECT_EQ(check_stream_semantics(dg), (DWORD)WSAGetLastError());
}

TEST_F(CoreChannels, ChannelsOnPipeCarryBytes)
{
  RawPipe p;
  // No RawHandle for either end: closing the two channels at the end of the test closes them.
  Root dr(vorn_win32_alloc_handle(p.r)), dw(vorn_win32_alloc_handle(p.w));
  VornResult out = call([&] { return vorn_unix_outchannel_of_filedescr(dw); });
  ASSERT_OK(out);
  VornResult in = call([&] { return vorn_unix_inchannel_of_filedescr(dr); });
  ASSERT_OK(in);
  struct vorn_channel *och = vorn_channel_val(out.result());
  struct vorn_channel *ich = vorn_channel_val(in.result());
  EXPECT_EQ(och->fd, descr_crt(dw));
  EXPECT_EQ(ich->fd, descr_crt(dr));
  EXPECT_EQ(och->flags & CHANNEL_FLAG_FROM_SOCKET, 0);
  EXPECT_EQ(ich->flags & CHANNEL_FLAG_FROM_SOCKET, 0);
  /* A second channel on the same descriptor shares its number. */
  VornResult in2 = call([&] { return vorn_unix_inchannel_of_filedescr(dr); });
  ASSERT_OK(in2);
  EXPECT_EQ(vorn_channel_val(in2.result())->fd, ich->fd);

  Root msg(build(s("through the channels")));
  Root buf(build(s(std::string(64, '.'))));
  Root ochan(out.result()), ichan(in.result());
  ASSERT_OK(call([&] { return vorn_ml_output(ochan, msg, vorn_val_int(0), vorn_val_int(20)); }));
  // Output may still sit in the channel's buffer. Without the flush the read below, on the same
  // thread, could wait forever on an empty pipe.
  ASSERT_OK(call([&] { return vorn_ml_flush(ochan); }));
  VornResult got = call([&] { return vorn_ml_input(ichan, buf, vorn_val_int(0), vorn_val_int(64)); });
  ASSERT_OK(got);
  // The read asks for 64 bytes but may return fewer, here the 20 that were sent, so only the
  // returned count is compared and not the dots after it.
  EXPECT_EQ(to_string(buf).substr(0, vorn_int_val(got.result())), "through the channels");
  ASSERT_OK(call([&] { return vorn_ml_close_channel(ochan); }));
  ASSERT_OK(call([&] { return vorn_ml_close_channel(ichan); }));
}

TEST_F(CoreChannels, ChannelOnSocketIsFlaggedAndDescriptorComesBack)
{
  RawSocket a, b;
  ASSERT_TRUE(tcp_pair(a, b));
  // The wrapper gives the socket up, since the C runtime number behind the channel will own it.
  Root da(vorn_win32_alloc_socket(a.release()));
  VornResult in = call([&] { return vorn_unix_inchannel_of_filedescr(da); });
  ASSERT_OK(in);
  Root chan(in.result());
  struct vorn_channel *ch = vorn_channel_val(chan.get());
  EXPECT_EQ(ch->flags & CHANNEL_FLAG_FROM_SOCKET, CHANNEL_FLAG_FROM_SOCKET);
  EXPECT_EQ(ch->fd, descr_crt(da));

  VornResult back = call([&] { return vorn_unix_filedescr_of_channel(chan); });
  ASSERT_OK(back);
  Root d2(back.result());
  EXPECT_EQ(descr_kind(d2), KIND_SOCKET);
  EXPECT_EQ(descr_crt(d2), ch->fd);
  // The way back builds a new record instead of finding the old one. The two still compare equal,
  // because both wrap the same socket.
  EXPECT_NE(d2.get(), da.get());
  EXPECT_EQ(vorn_compare_values(d2, da), 0);
  EXPECT_EQ(descr_flags(d2), 1u);

  /* The data path works through the socket channel. */
  ASSERT_EQ(send(b.get(), "ping", 4, 0), 4);
  Root buf(build(s("....")));
  VornResult got = call([&] { return vorn_ml_input(chan, buf, vorn_val_int(0), vorn_val_int(4)); });
  ASSERT_OK(got);
  EXPECT_EQ(got.result(), vorn_val_int(4));
  EXPECT_EQ(to_string(buf), "ping");
  ASSERT_OK(call([&] { return vorn_ml_close_channel(chan); }));

  /* Closed channel: EBADF. */
  EXPECT_UNIX_ERROR(call([&] { return vorn_unix_filedescr_of_channel(chan); }), uerr(UE_EBADF),
                    "descr_of_channel", std::string(""));
}

TEST_F(CoreChannels, DescriptorOfFileChannel)
{
  std::string fp = write_file("c.txt", "");
  // Opened without a wrapper, because closing the channel closes the file.
  Root d(vorn_win32_alloc_handle(open_file(widen(fp))));
  VornResult out = call([&] { return vorn_unix_outchannel_of_filedescr(d); });
  ASSERT_OK(out);
  Root chan(out.result());
  VornResult back = call([&] { return vorn_unix_filedescr_of_channel(chan); });
  ASSERT_OK(back);
  Root d2(back.result());
  EXPECT_EQ(descr_kind(d2), KIND_HANDLE);
  EXPECT_EQ(descr_handle(d2), descr_handle(d));
  EXPECT_EQ(descr_crt(d2), descr_crt(d));
  Root msg(build(s("file channel")));
  ASSERT_OK(call([&] { return vorn_ml_output(chan, msg, vorn_val_int(0), vorn_val_int(12)); }));
  // Closing also writes out what is still buffered, so the file can be read without a separate
  // flush.
  ASSERT_OK(call([&] { return vorn_ml_close_channel(chan); }));
  EXPECT_EQ(file_contents(widen(fp)), "file channel");
}

TEST_F(CoreChannels, StartupAndCleanup)
{
  ASSERT_OK(call([&] { return vorn_unix_startup(VORN_UNIT); }));
  // The handle is stored as a plain integer value and has to be converted back before use.
  value pid = vorn_win32_process_id;
  ASSERT_TRUE(vorn_is_int(pid));
  HANDLE self = (HANDLE)vorn_int_val(pid);
  /* A real handle (not the pseudo-handle) to this very process, inheritable. */
  EXPECT_NE(self, GetCurrentProcess());
  // The pseudo-handle would mean whichever process uses it, so it could not identify this process
  // to a child. A real handle is resolved here to the matching process id.
  EXPECT_EQ(GetProcessId(self), GetCurrentProcessId());
  EXPECT_TRUE(inheritable(self));
  /* Winsock is up. */
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  EXPECT_NE(s, INVALID_SOCKET);
  if (s != INVALID_SOCKET) closesocket(s);
  ASSERT_OK(call([&] { return vorn_unix_cleanup(VORN_UNIT); }));
  // Cleanup must neither change the stored value nor close the handle, which still resolves on the
  // next line.
  EXPECT_EQ(vorn_win32_process_id, pid);
  EXPECT_EQ(GetProcessId(self), GetCurrentProcessId());
}

}  // namespace

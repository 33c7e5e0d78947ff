/* Pipes and duplication: pipe ends and inheritance, dup of handles and
 * sockets, dup2 within and across kinds and with C runtime descriptors. */
#include "core_util.h"

using namespace osa;

namespace {

// Runs the pipe, dup and dup2 primitives and looks at what they leave in the descriptor record:
// its kind, its handle or socket, its flags and its C runtime number. Sharing is then proved by
// moving bytes with put and get and reading the file or the socket's peer, not just by comparing
// handles. For a handle or socket that names nothing, the raw Win32 or Winsock call is made first,
// and its error code, passed through mapped, is what the primitive must raise. A record given a
// socket by release() owns it, while one given get() only borrows it from the RawSocket.
class IoDup : public DescrTest {
 protected:
  // One read call asks for n bytes, so the result may be shorter: 7 of 64 for "one way". End of
  // stream gives 0 bytes and "". A failed read also returns "", but EXPECT_OK has marked the test
  // as failed by then, so the two cannot be confused.
  std::string get(const Root &d, intnat n)
  {
    Root buf(build(s(std::string(n, '\0'))));
    VornResult r = call([&] { return vorn_unix_read(d, buf, vorn_val_int(0), vorn_val_int(n)); });
    EXPECT_OK(r);
    if (!r.ok()) return "";
    // The buffer starts as n NUL bytes; cutting it at the returned count keeps the unused ones out
    // of comparisons.
    return to_string(buf).substr(0, vorn_int_val(r.result()));
  }
  void close_p(const Root &d) { EXPECT_OK(call([&] { return vorn_unix_close(d); })); }
};

TEST_F(IoDup, PipeGivesReadEndThenWriteEnd)
{
  Root cl(build(some(b(true)))), keep(build(some(b(false))));
  // The option asks for the ends to be kept from child processes, so inherit is its opposite, and
  // a null opt passes None, which leaves them inheritable.
  struct Case {
    const Root *opt;
    bool inherit;
  } cases[] = {{nullptr, true}, {&cl, false}, {&keep, true}};
  for (auto &c : cases) {
    VornResult r = call([&] { return vorn_unix_pipe(c.opt ? c.opt->get() : VORN_NONE, VORN_UNIT); });
    ASSERT_OK(r);
    ASSERT_EQ(vorn_wosize_val(r.result()), 2u);
    Root rd(vorn_field(r.result(), 0)), wr(vorn_field(r.result(), 1));
    EXPECT_EQ(descr_kind(rd), KIND_HANDLE);
    EXPECT_EQ(descr_crt(rd), -1);
    EXPECT_EQ(inheritable(descr_handle(rd)), c.inherit);
    EXPECT_EQ(inheritable(descr_handle(wr)), c.inherit);
    put(wr, "one way");
    EXPECT_EQ(get(rd, 64), "one way");
    /* The other way round fails. */
    Root buf(build(s("x")));
    EXPECT_TRUE(call([&] { return vorn_unix_write(rd, buf, vorn_val_int(0), vorn_val_int(1)); }).raised());
    // The write end must go before the next read: with a writer still open, reading the empty pipe
    // would wait forever. With none left, the read has to succeed with 0 bytes instead of raising
    // an error.
    close_p(wr);
    EXPECT_EQ(get(rd, 64), "");
    close_p(rd);
  }
}

TEST_F(IoDup, DupOfHandleSharesTheFileAndStartsFresh)
{
  std::string p = write_file("d.txt", "");
  Root d(vorn_win32_alloc_handle(open_file(widen(p))));
  crt_of(d);                        /* the original has a C runtime descriptor */
  vorn_flags_fd_val(d.get()) = 0;   /* and is marked non-blocking */
  Root cl(build(some(b(true))));
  // First pass without the option, second with it; only the first copy may be inheritable.
  for (int with_cloexec = 0; with_cloexec < 2; with_cloexec++) {
    VornResult r = call([&] { return vorn_unix_dup(with_cloexec ? cl.get() : VORN_NONE, d); });
    ASSERT_OK(r);
    Root c(r.result());
    EXPECT_NE(descr_handle(c), descr_handle(d));
    EXPECT_EQ(descr_kind(c), KIND_HANDLE);
    EXPECT_EQ(descr_crt(c), -1);
    // The original's flags were set to 0 above, so 1 here shows that the copy does not take them
    // over.
    EXPECT_EQ(descr_flags(c), 1u);
    EXPECT_EQ(inheritable(descr_handle(c)), with_cloexec == 0);
    close_p(c);
  }
  /* One file pointer for both. */
  VornResult r = call([&] { return vorn_unix_dup(VORN_NONE, d); });
  ASSERT_OK(r);
  Root c(r.result());
  // Writing "abc" through the copy moves the shared pointer to 3, which the seek by 0 on the
  // original reports. "def" then lands at 3 and the file reads "abcdef"; with two separate
  // pointers it would overwrite the start and leave "def".
  put(c, "abc");
  VornResult pos = call([&] { return vorn_unix_lseek(d, vorn_val_int(0), vorn_val_int(SEEK_CUR_)); });
  ASSERT_OK(pos);
  EXPECT_EQ(pos.result(), vorn_val_int(3));
  put(d, "def");
  close_p(c);
  close_p(d);
  EXPECT_EQ(file_contents(widen(p)), "abcdef");
}

TEST_F(IoDup, DupOfSocketAndFailures)
{
  RawSocket a, b;
  ASSERT_TRUE(tcp_pair(a, b));
  Root da(vorn_win32_alloc_socket(a.get())), db(vorn_win32_alloc_socket(b.get()));
  VornResult r = call([&] { return vorn_unix_dup(VORN_NONE, da); });
  ASSERT_OK(r);
  Root c(r.result());
  EXPECT_EQ(descr_kind(c), KIND_SOCKET);
  EXPECT_NE(descr_socket(c), descr_socket(da));
  EXPECT_TRUE(inheritable((HANDLE)descr_socket(c)));
  // The bytes go in through the copy and come out at the original's peer, so both sockets belong
  // to one connection.
  put(c, "via copy");
  EXPECT_EQ(get(db, 64), "via copy");
  close_p(c);

  /* An invalid handle, a closed socket: the raw calls' errors. */
  HANDLE bogus = (HANDLE)0x7FFF0FF0, out;
  // The raw call on the same bad handle supplies the expected error, so no code is written into
  // the test.
  ASSERT_FALSE(DuplicateHandle(GetCurrentProcess(), bogus, GetCurrentProcess(), &out, 0, FALSE,
                               DUPLICATE_SAME_ACCESS));
  // Read at once, before another call can replace the thread's last error.
  DWORD raw = GetLastError();
  Root dbog(vorn_win32_alloc_handle(bogus));
  EXPECT_UNIX_ERROR(call([&] { return vorn_unix_dup(VORN_NONE, dbog); }), mapped(raw), "dup", std::string(""));

  RawSocket gone(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  // The value is saved before the close, so that it can still be passed on when it no longer names
  // a socket.
  SOCKET g = gone.get();
  gone.close();
  WSAPROTOCOL_INFOW info;
  ASSERT_EQ(WSADuplicateSocketW(g, GetCurrentProcessId(), &info), SOCKET_ERROR);
  raw = WSAGetLastError();
  Root dg(vorn_win32_alloc_socket(g));
  EXPECT_UNIX_ERROR(call([&] { return vorn_unix_dup(VORN_NONE, dg); }), mapped(raw), "dup", std::string(""));

  /* A record of neither kind. */
  Root odd(vorn_win32_alloc_handle((HANDLE)0x100));
  // The kind is overwritten by hand with a value for neither a handle nor a socket. The primitive
  // must answer with an invalid argument and not a Unix error.
  vorn_filedescr_val(odd.get())->kind = (enum vorn_descr_kind)7;
  EXPECT_INVALID_ARGUMENT(call([&] { return vorn_unix_dup(VORN_NONE, odd); }), "Invalid file descriptor type");
}

TEST_F(IoDup, Dup2HandlesWithoutCrtDescriptors)
{
  std::string p1 = write_file("one.txt", ""), p2 = write_file("two.txt", "");
  Root d1(vorn_win32_alloc_handle(open_file(widen(p1))));
  Root d2(vorn_win32_alloc_handle(open_file(widen(p2))));
  // Set to something other than the 1 that a fresh copy gets, so the later check can tell kept
  // flags from new ones.
  vorn_flags_fd_val(d2.get()) = 0;
  // dup2 replaces the handle inside the record, so the old value has to be saved now to check
  // later that it was closed.
  HANDLE old2 = descr_handle(d2);
  Root cl(build(some(b(true))));
  ASSERT_OK(call([&] { return vorn_unix_dup2(cl, d1, d2); }));
  EXPECT_FALSE(handle_open(old2));
  EXPECT_TRUE(handle_open(descr_handle(d2)));
  EXPECT_NE(descr_handle(d2), descr_handle(d1));
  EXPECT_FALSE(inheritable(descr_handle(d2)));
  EXPECT_EQ(descr_flags(d2), 0u);   /* fd2 keeps its flags */
  // Neither side had a C runtime descriptor, so the call must not make one.
  EXPECT_EQ(descr_crt(d2), -1);
  put(d2, "into one");
  close_p(d2);
  close_p(d1);
  EXPECT_EQ(file_contents(widen(p1)), "into one");
  EXPECT_EQ(file_contents(widen(p2)), "");
}

TEST_F(IoDup, Dup2AlignsCrtDescriptors)
{
  /* Which of the two has a C runtime descriptor before the call, and
   * whether the copy is to be kept from child processes (the C runtime's
   * own copy is always inheritable). */
  Root cl(build(some(b(true))));
  // These cases have a descriptor on at least one side; the test before this one covers neither
  // side having one.
  struct Case {
    bool crt1, crt2, cloexec;
  } cases[] = {{false, true, false}, {true, false, false}, {true, true, false}, {false, true, true},
               {true, true, true}};
  int k = 0;
  for (auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "crt1 " << c.crt1 << " crt2 " << c.crt2 << " cloexec " << c.cloexec);
    std::string p1 = write_file("a" + std::to_string(k) + ".txt", "");
    std::string p2 = write_file("b" + std::to_string(k) + ".txt", "");
    // The counter gives each case its own pair of files, a0.txt and b0.txt first, so contents from
    // one case cannot show up in the next.
    k++;
    Root d1(vorn_win32_alloc_handle(open_file(widen(p1))));
    Root d2(vorn_win32_alloc_handle(open_file(widen(p2))));
    int n1 = c.crt1 ? crt_of(d1) : -1;
    int n2 = c.crt2 ? crt_of(d2) : -1;
    HANDLE old2 = descr_handle(d2);
    HANDLE h1 = descr_handle(d1);

    ASSERT_OK(call([&] { return vorn_unix_dup2(c.cloexec ? cl.get() : VORN_NONE, d1, d2); }));

    /* fd2 keeps its number if it had one, and now has one in any case. */
    if (c.crt2) {
      EXPECT_EQ(descr_crt(d2), n2);
    }
    ASSERT_GE(descr_crt(d2), 0);
    if (c.crt1) {
      EXPECT_EQ(descr_crt(d1), n1);
    }
    // From here n2 is fd2's number whether it was kept or made by the call; when only fd1 had one,
    // n2 was still -1.
    n2 = descr_crt(d2);
    /* The record and its C runtime descriptor agree, on an open handle
     * other than fd1's; fd1 is untouched; the old object is gone. */
    EXPECT_EQ((HANDLE)_get_osfhandle(n2), descr_handle(d2));
    EXPECT_TRUE(handle_open(descr_handle(d2)));
    EXPECT_NE(descr_handle(d2), h1);
    EXPECT_EQ(descr_handle(d1), h1);
    EXPECT_TRUE(handle_open(h1));
    EXPECT_EQ(inheritable(descr_handle(d2)), !c.cloexec);
    // The new handle may be given the value just freed by the old one. In that case old2 is open
    // again for a good reason, so it is checked only when the values differ.
    if (descr_handle(d2) != old2) {
      EXPECT_FALSE(handle_open(old2));
    }

    /* Both paths into fd2 reach file one: the record's handle and the C
     * runtime descriptor (which channels use). */
    put(d2, "rec;");
    ASSERT_EQ(_write(n2, "crt;", 4), 4);
    put(d1, "one");
    close_p(d2);                   /* closes through the C runtime, once */
    // The number itself must be free again, not just the handle behind it, while fd1's handle
    // stays open.
    EXPECT_EQ(_get_osfhandle(n2), -1);
    EXPECT_TRUE(handle_open(h1));
    close_p(d1);
    EXPECT_EQ(file_contents(widen(p1)), "rec;crt;one");
    EXPECT_EQ(file_contents(widen(p2)), "");
  }
}

TEST_F(IoDup, Dup2OntoChannelRedirectsIt)
{
  std::string p1 = write_file("target.txt", ""), p2 = write_file("orig.txt", "");
  Root d1(vorn_win32_alloc_handle(open_file(widen(p1))));
  Root d2(vorn_win32_alloc_handle(open_file(widen(p2))));
  // The channel is made before dup2 and never told about it. It follows the redirection because
  // fd2 keeps its C runtime number, and that number now leads to target.txt.
  VornResult ch = call([&] { return vorn_unix_outchannel_of_filedescr(d2); });
  ASSERT_OK(ch);
  Root chan(ch.result());
  ASSERT_OK(call([&] { return vorn_unix_dup2(VORN_NONE, d1, d2); }));
  Root msg(build(s("redirected")));
  ASSERT_OK(call([&] { return vorn_ml_output(chan, msg, vorn_val_int(0), vorn_val_int(10)); }));
  // Closed before the files are read, so that no output can still be waiting in the channel.
  ASSERT_OK(call([&] { return vorn_ml_close_channel(chan); }));
  close_p(d1);
  EXPECT_EQ(file_contents(widen(p1)), "redirected");
  EXPECT_EQ(file_contents(widen(p2)), "");
}

TEST_F(IoDup, Dup2Sockets)
{
  RawSocket a1, b1, a2, b2;
  ASSERT_TRUE(tcp_pair(a1, b1));
  ASSERT_TRUE(tcp_pair(a2, b2));
  // dup2 closes fd2's old socket, so a2 has to give it up first. fd1's socket is left alone, and
  // a1 goes on owning it.
  Root d1(vorn_win32_alloc_socket(a1.get())), d2(vorn_win32_alloc_socket(a2.release()));
  Root peer1(vorn_win32_alloc_socket(b1.get())), peer2(vorn_win32_alloc_socket(b2.get()));
  ASSERT_OK(call([&] { return vorn_unix_dup2(VORN_NONE, d1, d2); }));
  EXPECT_EQ(descr_kind(d2), KIND_SOCKET);
  put(d2, "to peer one");
  EXPECT_EQ(get(peer1, 64), "to peer one");
  /* The old socket of fd2 was closed: its peer sees the end. */
  EXPECT_EQ(get(peer2, 64), "");
  close_p(d2);
}

TEST_F(IoDup, Dup2SocketsWithCrtDescriptor)
{
  RawSocket a1, b1, a2, b2;
  ASSERT_TRUE(tcp_pair(a1, b1));
  ASSERT_TRUE(tcp_pair(a2, b2));
  Root d1(vorn_win32_alloc_socket(a1.get())), d2(vorn_win32_alloc_socket(a2.release()));
  Root peer1(vorn_win32_alloc_socket(b1.get())), peer2(vorn_win32_alloc_socket(b2.get()));
  // Making the descriptor before the call is what sets this test apart from the plain socket one:
  // dup2 now has a number to keep and to point at the new socket.
  int n2 = crt_of(d2);
  ASSERT_OK(call([&] { return vorn_unix_dup2(VORN_NONE, d1, d2); }));
  EXPECT_EQ(descr_kind(d2), KIND_SOCKET);
  EXPECT_EQ(descr_crt(d2), n2);
  EXPECT_NE(_get_osfhandle(n2), -1);
  put(d2, "crt socket");
  EXPECT_EQ(get(peer1, 64), "crt socket");
  EXPECT_EQ(get(peer2, 64), "");
  /* The C runtime descriptor is left to the C runtime: close the socket
   * through it. */
  EXPECT_EQ(_close(n2), 0);
}

TEST_F(IoDup, Dup2RefusesMixedKindsAndTouchesNothing)
{
  // This local hides the helper s that builds strings in the other tests.
  RawSocket s(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  std::string p = write_file("f.txt", "");
  RawHandle fh(open_file(widen(p)));
  Root ds(vorn_win32_alloc_socket(s.get())), df(vorn_win32_alloc_handle(fh.get()));
  // Both orders are tried, since the refusal must not depend on which side is the socket.
  EXPECT_INVALID_ARGUMENT(call([&] { return vorn_unix_dup2(VORN_NONE, ds, df); }),
                          "Expected either two file handles or two sockets");
  EXPECT_INVALID_ARGUMENT(call([&] { return vorn_unix_dup2(VORN_NONE, df, ds); }),
                          "Expected either two file handles or two sockets");
  EXPECT_EQ(descr_handle(df), fh.get());
  EXPECT_EQ(descr_socket(ds), s.get());
  EXPECT_TRUE(handle_open(fh.get()));
  EXPECT_EQ(descr_crt(df), -1);

  // Both records get the same unknown kind, so they are not mixed and the other message must
  // appear. Their handle values differ, so this is not one object duplicated onto itself either.
  Root o1(vorn_win32_alloc_handle((HANDLE)0x100)), o2(vorn_win32_alloc_handle((HANDLE)0x104));
  vorn_filedescr_val(o1.get())->kind = (enum vorn_descr_kind)5;
  vorn_filedescr_val(o2.get())->kind = (enum vorn_descr_kind)5;
  EXPECT_INVALID_ARGUMENT(call([&] { return vorn_unix_dup2(VORN_NONE, o1, o2); }), "Invalid file descriptor type");
}

TEST_F(IoDup, Dup2OfOneObjectOntoItselfIsANoOp)
{
  std::string p = write_file("same.txt", "");
  HANDLE h = open_file(widen(p));
  // Two records hold one handle. A dup2 that went on to close fd2's old handle would close fd1's
  // too, so it must notice that the objects are equal even though the records are not. The second
  // call passes the very same record twice.
  Root d1(vorn_win32_alloc_handle(h)), d2(vorn_win32_alloc_handle(h));
  ASSERT_OK(call([&] { return vorn_unix_dup2(VORN_NONE, d1, d2); }));
  ASSERT_OK(call([&] { return vorn_unix_dup2(VORN_NONE, d1, d1); }));
  EXPECT_EQ(descr_handle(d1), h);
  EXPECT_EQ(descr_handle(d2), h);
  EXPECT_TRUE(handle_open(h));
  put(d1, "still open");
  // Closed through d1 alone, because d2 names the same handle and must not close it again.
  close_p(d1);
  EXPECT_EQ(file_contents(widen(p)), "still open");
}

TEST_F(IoDup, Dup2FailureLeavesFd2Intact)
{
  /* fd1 names nothing: the duplication fails as "dup2", whether or not fd2
   * has a C runtime descriptor to be aligned afterwards. */
  HANDLE out;
  ASSERT_FALSE(DuplicateHandle(GetCurrentProcess(), (HANDLE)0x7FFF0FF0, GetCurrentProcess(), &out, 0, FALSE,
                               DUPLICATE_SAME_ACCESS));
  DWORD raw = GetLastError();
  for (int with_crt = 0; with_crt < 2; with_crt++) {
    SCOPED_TRACE(testing::Message() << "fd2 with C runtime descriptor " << with_crt);
    std::string p = write_file("keep" + std::to_string(with_crt) + ".txt", "");
    Root d1(vorn_win32_alloc_handle((HANDLE)0x7FFF0FF0));
    HANDLE h2 = open_file(widen(p));
    Root d2(vorn_win32_alloc_handle(h2));
    // Without a descriptor n2 stays -1, so the check after the call also shows that the failure
    // did not create one.
    int n2 = with_crt ? crt_of(d2) : -1;
    EXPECT_UNIX_ERROR(call([&] { return vorn_unix_dup2(VORN_NONE, d1, d2); }), mapped(raw), "dup2",
                      std::string(""));
    EXPECT_EQ(descr_handle(d2), h2);
    EXPECT_EQ(descr_crt(d2), n2);
    EXPECT_EQ(descr_crt(d1), -1);
    EXPECT_TRUE(handle_open(h2));
    // Matching values alone would not prove that fd2 still works, so a write has to reach its own
    // file.
    put(d2, "intact");
    close_p(d2);
    EXPECT_EQ(file_contents(widen(p)), "intact");
  }
}

TEST_F(IoDup, Dup2OfClosedSocketFailsAsDup2)
{
  RawSocket gone(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  SOCKET g = gone.get();
  gone.close();
  WSAPROTOCOL_INFOW info;
  ASSERT_EQ(WSADuplicateSocketW(g, GetCurrentProcessId(), &info), SOCKET_ERROR);
  int raw = WSAGetLastError();
  for (int with_crt = 0; with_crt < 2; with_crt++) {
    SCOPED_TRACE(testing::Message() << "fd2 with C runtime descriptor " << with_crt);
    RawSocket a, b;
    ASSERT_TRUE(tcp_pair(a, b));
    // fd2 only borrows a's socket here: the failing dup2 must not close it, so a can go on owning
    // it.
    Root d1(vorn_win32_alloc_socket(g)), d2(vorn_win32_alloc_socket(a.get()));
    Root peer(vorn_win32_alloc_socket(b.get()));
    int n2 = with_crt ? crt_of(d2) : -1;
    EXPECT_UNIX_ERROR(call([&] { return vorn_unix_dup2(VORN_NONE, d1, d2); }), mapped(raw), "dup2",
                      std::string(""));
    EXPECT_EQ(descr_socket(d2), a.get());
    EXPECT_EQ(descr_crt(d2), n2);
    EXPECT_EQ(descr_crt(d1), -1);
    put(d2, "still here");
    EXPECT_EQ(get(peer, 64), "still here");
    if (with_crt) {
      EXPECT_EQ(_close(n2), 0);   /* closes the socket through the C runtime */
      // _close has already closed the socket, so a must let go of a value that is no longer its
      // own.
      a.release();
    }
  }
}

}  // namespace

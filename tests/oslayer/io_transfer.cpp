/* Transfers and positioning: read, write, single write, big arrays, both
 * seeks, close, isatty and fsync, on files, pipes and sockets. */
#include "core_util.h"

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

using namespace osa;

namespace {

// Moves patterned data through real files, pipes and sockets and checks the counts, bytes,
// positions and errors that the primitives give back. Raw handles and sockets are wrapped as
// descriptor values, the primitive runs inside call(), and its outcome is compared with known data
// or with the error of the same raw system call made just before. MessagePipe shows how a write
// was split into system calls, and its messages may be read only after finish(). Most descriptors
// only borrow their handle, so who closes it differs from test to test.
class IoTransfer : public WinsockTest {
 protected:
  // The offset and length become runtime integers inside the function given to call(), so an error
  // raised by the primitive comes back as a VornResult. The two write helpers work the same way.
  VornResult read_p(const Root &d, const Root &buf, intnat ofs, intnat len)
  {
    return call([&] { return vorn_unix_read(d, buf, vorn_val_int(ofs), vorn_val_int(len)); });
  }
  VornResult write_p(const Root &d, const Root &buf, intnat ofs, intnat len)
  {
    return call([&] { return vorn_unix_write(d, buf, vorn_val_int(ofs), vorn_val_int(len)); });
  }
  // The length is passed on as it is, which lets a test hand over a negative one.
  VornResult single_p(const Root &d, const Root &buf, intnat ofs, intnat len)
  {
    return call([&] { return vorn_unix_single_write(d, buf, vorn_val_int(ofs), vorn_val_int(len)); });
  }
  // Kind and layout are combined into one flag word, and a single dimension of n bytes is given.
  // The result is a bare value, which callers put in a Root at once.
  value bytes_array(intnat n)
  {
    intnat dim[1] = {n};
    return vorn_ba_alloc((int)VORN_BA_UINT8 | (int)VORN_BA_C_LAYOUT, 1, nullptr, dim);
  }
};

/* A message-mode pipe: every WriteFile on the client end arrives as one
 * message, so the reader sees the writer's call sizes. */
struct MessagePipe {
  // Both start out invalid so that ok(), finish() and the destructor can tell what was really
  // opened.
  HANDLE server = INVALID_HANDLE_VALUE, client = INVALID_HANDLE_VALUE;
  // Filled by the reader thread without a lock. Read it only after finish(), which joins that
  // thread.
  std::vector<std::string> messages;
  std::thread reader;
  MessagePipe()
  {
    // The process id keeps the name apart from other running processes, and the counter keeps it
    // apart from other pipes in this one.
    static int counter = 0;
    std::wstring name = L"\\\\.\\pipe\\vorn-osa-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                        std::to_wstring(counter++);
    server = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT,
                              1, 0, 1 << 20, 0, nullptr);
    if (server == INVALID_HANDLE_VALUE) return;
    // The client connects before the reader thread starts, so the first ReadFile finds a connected
    // pipe and no ConnectNamedPipe is needed.
    client = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    reader = std::thread([this] {
      // One MiB holds the largest message sent here, 200000 bytes, in one piece. A message larger
      // than the buffer would make ReadFile fail with ERROR_MORE_DATA and end the loop early.
      std::vector<char> buf(1 << 20);
      for (;;) {
        DWORD n = 0;
        // Closing the client makes this read fail once the waiting messages are taken, which is
        // how the thread ends.
        if (!ReadFile(server, buf.data(), (DWORD)buf.size(), &n, nullptr)) break;
        messages.emplace_back(buf.data(), n);
      }
    });
  }
  bool ok() const { return server != INVALID_HANDLE_VALUE && client != INVALID_HANDLE_VALUE; }
  /* Close the writing end (if the test did not) and collect the messages. */
  void finish()
  {
    // The client has to be closed before the join, or the reader would wait in ReadFile for good.
    // Marking it invalid makes a second call, such as the destructor's, harmless.
    if (client != INVALID_HANDLE_VALUE) CloseHandle(client);
    client = INVALID_HANDLE_VALUE;
    if (reader.joinable()) reader.join();
  }
  ~MessagePipe()
  {
    // The thread must be joined before the server handle it reads from is closed, and destroying a
    // std::thread that is still joinable would end the program.
    finish();
    if (server != INVALID_HANDLE_VALUE) CloseHandle(server);
  }
};

TEST_F(IoTransfer, ReadIsCutTo64KiBAndLandsAtOffset)
{
  std::string data = pattern(200000);
  std::string p = write_file("r.bin", data);
  Root d(vorn_win32_alloc_handle(open_file(widen(p), OPEN_EXISTING, GENERIC_READ)));
  // Ten bytes in front of the target and room for the full 100000 after it, all set to a marker
  // that shows any stray write.
  Root buf(build(s(std::string(100010, '#'))));
  VornResult r = read_p(d, buf, 10, 100000);
  ASSERT_OK(r);
  EXPECT_EQ(r.result(), vorn_val_int(65536));
  std::string got = to_string(buf);
  EXPECT_EQ(got.substr(0, 10), std::string(10, '#'));
  EXPECT_TRUE(got.substr(10, 65536) == data.substr(0, 65536));
  // The 34464 bytes that were asked for but not delivered must keep their marker.
  EXPECT_EQ(got.substr(10 + 65536), std::string(100000 - 65536, '#'));

  /* The rest in further reads, then end of file. */
  intnat total = 65536;
  // 134464 bytes remain, so the reads give 65536, 65536 and 3392, and then 0 at the end of the
  // file. Comparing at the running total shows that each read goes on where the last one stopped.
  for (;;) {
    VornResult more = read_p(d, buf, 0, 100000);
    ASSERT_OK(more);
    intnat n = vorn_int_val(more.result());
    if (n == 0) break;
    EXPECT_LE(n, 65536);
    EXPECT_TRUE(to_string(buf).substr(0, n) == data.substr(total, n));
    total += n;
  }
  EXPECT_EQ(total, 200000);
  ASSERT_OK(call([&] { return vorn_unix_close(d); }));
}

TEST_F(IoTransfer, ReadOnPipeEndsAtBrokenPipe)
{
  HANDLE r, w;
  ASSERT_TRUE(CreatePipe(&r, &w, nullptr, 0));
  DWORD n;
  ASSERT_TRUE(WriteFile(w, "tail", 4, &n, nullptr));
  // The four bytes stay in the pipe after the writer is gone. The first read gets them without
  // waiting for 16, and only later reads meet the broken pipe.
  CloseHandle(w);
  Root d(vorn_win32_alloc_handle(r));
  Root buf(build(s(std::string(16, '.'))));
  VornResult first = read_p(d, buf, 0, 16);
  ASSERT_OK(first);
  EXPECT_EQ(first.result(), vorn_val_int(4));
  EXPECT_EQ(to_string(buf).substr(0, 4), "tail");
  // ReadFile now fails with a broken pipe, which must come back as a count of 0 and not as an
  // error. The second round shows that the end is reported again.
  for (int k = 0; k < 2; k++) {
    VornResult eof = read_p(d, buf, 0, 16);
    ASSERT_OK(eof);
    EXPECT_EQ(eof.result(), vorn_val_int(0));
  }
  Root ba(bytes_array(16));
  VornResult beof = call([&] { return vorn_unix_read_bigarray(d, ba, vorn_val_int(0), vorn_val_int(16)); });
  ASSERT_OK(beof);
  EXPECT_EQ(beof.result(), vorn_val_int(0));
  CloseHandle(r);
}

TEST_F(IoTransfer, ReadFailureLeavesBufferAlone)
{
  HANDLE bogus = (HANDLE)0x7FFF0FF0;
  char c;
  DWORD n;
  // Confirms that the value is not an open handle and gives the error code that both forms of read
  // must report.
  ASSERT_FALSE(ReadFile(bogus, &c, 1, &n, nullptr));
  DWORD raw = GetLastError();
  Root d(vorn_win32_alloc_handle(bogus));
  Root buf(build(s("untouched")));
  EXPECT_UNIX_ERROR(read_p(d, buf, 0, 9), mapped(raw), "read", std::string(""));
  EXPECT_EQ(to_string(buf), "untouched");
  Root ba(bytes_array(4));
  EXPECT_UNIX_ERROR(call([&] { return vorn_unix_read_bigarray(d, ba, vorn_val_int(0), vorn_val_int(4)); }),
                    mapped(raw), "read_bigarray", std::string(""));
}

TEST_F(IoTransfer, WriteLoopsIn64KiBCalls)
{
  MessagePipe mp;
  ASSERT_TRUE(mp.ok());
  std::string data = pattern(200000, 7);
  Root d(vorn_win32_alloc_handle(mp.client));
  // The three leading bytes must not be sent. They would show up in the first message if the
  // offset were ignored.
  Root buf(build(s("xyz" + data)));
  VornResult r = write_p(d, buf, 3, 200000);
  ASSERT_OK(r);
  EXPECT_EQ(r.result(), vorn_val_int(200000));
  // Closes the client and joins the reader, after which the messages are complete.
  mp.finish();
  // 200000 bytes are three full calls of 65536, together 196608, and a last one of 3392.
  ASSERT_EQ(mp.messages.size(), 4u);
  EXPECT_EQ(mp.messages[0].size(), 65536u);
  EXPECT_EQ(mp.messages[1].size(), 65536u);
  EXPECT_EQ(mp.messages[2].size(), 65536u);
  EXPECT_EQ(mp.messages[3].size(), 3392u);
  std::string all;
  for (auto &m : mp.messages) all += m;
  EXPECT_TRUE(all == data);
}

TEST_F(IoTransfer, WriteToFileAndZeroLength)
{
  std::string p = write_file("w.bin", "");
  std::string data = pattern(150001, 3);
  Root d(vorn_win32_alloc_handle(open_file(widen(p))));
  // 150001 bytes take more than two full 64 KiB pieces, leaving 18929 for the last one.
  Root buf(build(s(data)));
  VornResult r = write_p(d, buf, 0, 150001);
  ASSERT_OK(r);
  EXPECT_EQ(r.result(), vorn_val_int(150001));
  // A zero length gives 0, and the comparison at the end shows that it added nothing to the file.
  VornResult z = write_p(d, buf, 5, 0);
  ASSERT_OK(z);
  EXPECT_EQ(z.result(), vorn_val_int(0));
  ASSERT_OK(call([&] { return vorn_unix_close(d); }));
  EXPECT_TRUE(file_contents(widen(p)) == data);
}

TEST_F(IoTransfer, WriteFailures)
{
  /* A pipe whose reader has gone. */
  HANDLE r, w;
  ASSERT_TRUE(CreatePipe(&r, &w, nullptr, 0));
  CloseHandle(r);
  DWORD n;
  // With the reader closed the pipe stays broken, so this error is also the one each later write
  // on it must meet.
  ASSERT_FALSE(WriteFile(w, "x", 1, &n, nullptr));
  DWORD raw = GetLastError();
  Root d(vorn_win32_alloc_handle(w));
  Root buf(build(s("data")));
  EXPECT_UNIX_ERROR(write_p(d, buf, 0, 4), mapped(raw), "write", std::string(""));
  EXPECT_UNIX_ERROR(single_p(d, buf, 0, 4), mapped(raw), "single_write", std::string(""));
  Root ba(bytes_array(4));
  // The flag does not change the name in the error: both forms report write_bigarray.
  for (value single : {VORN_FALSE, VORN_TRUE})
    EXPECT_UNIX_ERROR(call([&] {
                        return vorn_unix_write_bigarray(d, ba, vorn_val_int(0), vorn_val_int(4), single);
                      }),
                      mapped(raw), "write_bigarray", std::string(""));
  CloseHandle(w);
}

TEST_F(IoTransfer, SingleWriteMakesOneCall)
{
  /* Length 0 makes no call at all: not even an invalid handle fails. */
  Root bogus(vorn_win32_alloc_handle((HANDLE)0x7FFF0FF0));
  Root buf(build(s(pattern(100000, 5))));
  VornResult z = single_p(bogus, buf, 0, 0);
  ASSERT_OK(z);
  EXPECT_EQ(z.result(), vorn_val_int(0));
  // A negative length is treated like 0. The invalid handle would have failed if any call had been
  // made.
  VornResult neg = single_p(bogus, buf, 0, -3);
  ASSERT_OK(neg);
  EXPECT_EQ(neg.result(), vorn_val_int(0));

  MessagePipe mp;
  ASSERT_TRUE(mp.ok());
  Root d(vorn_win32_alloc_handle(mp.client));
  // The range runs to the end of the buffer, but one call carries at most 65536 bytes. The other
  // 34364 are left to the caller, who has to look at the count.
  VornResult r = single_p(d, buf, 100, 99900);
  ASSERT_OK(r);
  EXPECT_EQ(r.result(), vorn_val_int(65536));
  VornResult r2 = single_p(d, buf, 0, 10);
  ASSERT_OK(r2);
  EXPECT_EQ(r2.result(), vorn_val_int(10));
  mp.finish();
  // Two calls gave two messages, so the first one did not go on to send its remainder.
  ASSERT_EQ(mp.messages.size(), 2u);
  EXPECT_TRUE(mp.messages[0] == to_string(buf).substr(100, 65536));
  EXPECT_TRUE(mp.messages[1] == to_string(buf).substr(0, 10));
}

TEST_F(IoTransfer, BigArraysAreNotChunked)
{
  std::string data = pattern(200000, 11);
  std::string p = write_file("ba.bin", data);
  Root d(vorn_win32_alloc_handle(open_file(widen(p), OPEN_EXISTING, GENERIC_READ)));
  Root ba(bytes_array(200100));
  VornResult r = call([&] { return vorn_unix_read_bigarray(d, ba, vorn_val_int(100), vorn_val_int(200000)); });
  ASSERT_OK(r);
  // The whole 200000 bytes arrive in one call, where a read into a byte buffer would have stopped
  // at 65536.
  EXPECT_EQ(r.result(), vorn_val_int(200000));
  const char *mem = (const char *)vorn_ba_data_val(ba.get());
  EXPECT_EQ(std::string(mem, 100), std::string(100, '\0'));
  EXPECT_TRUE(std::string(mem + 100, 200000) == data);
  ASSERT_OK(call([&] { return vorn_unix_close(d); }));

  for (value single : {VORN_FALSE, VORN_TRUE}) {
    // Each round needs its own pipe, because finish() closes the client.
    MessagePipe mp;
    ASSERT_TRUE(mp.ok());
    Root w(vorn_win32_alloc_handle(mp.client));
    VornResult wr = call([&] {
      return vorn_unix_write_bigarray(w, ba, vorn_val_int(100), vorn_val_int(200000), single);
    });
    ASSERT_OK(wr);
    EXPECT_EQ(wr.result(), vorn_val_int(200000));
    mp.finish();
    // Both values of the flag send one message of 200000 bytes, so it makes no difference for a
    // blocking pipe.
    ASSERT_EQ(mp.messages.size(), 1u) << "single " << (single == VORN_TRUE);
    EXPECT_TRUE(mp.messages[0] == data);
  }
}

TEST_F(IoTransfer, SocketTransfers)
{
  RawSocket a, b;
  ASSERT_TRUE(tcp_pair(a, b));
  // get() leaves the sockets with their RawSocket owners, so the descriptors only borrow them and
  // are not closed here.
  Root da(vorn_win32_alloc_socket(a.get())), db(vorn_win32_alloc_socket(b.get()));
  Root msg(build(s("--hello socket--")));
  // Offset 2 and length 12 pick "hello socket" and leave out the dashes on both sides.
  VornResult w = write_p(da, msg, 2, 12);
  ASSERT_OK(w);
  EXPECT_EQ(w.result(), vorn_val_int(12));
  Root buf(build(s(std::string(20, '.'))));
  VornResult r = read_p(db, buf, 1, 20);
  ASSERT_OK(r);
  EXPECT_EQ(r.result(), vorn_val_int(12));
  EXPECT_EQ(to_string(buf).substr(0, 13), ".hello socket");
  /* The peer shuts down: recv gives 0. */
  shutdown(a.get(), SD_SEND);
  VornResult eof = read_p(db, buf, 0, 20);
  ASSERT_OK(eof);
  EXPECT_EQ(eof.result(), vorn_val_int(0));
  /* A closed socket: recv's own error. */
  RawSocket gone(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  Root dg(vorn_win32_alloc_socket(gone.get()));
  char c;
  ASSERT_EQ(recv(gone.get(), &c, 1, 0), SOCKET_ERROR);
  DWORD raw = WSAGetLastError();
  EXPECT_UNIX_ERROR(read_p(dg, buf, 0, 1), mapped(raw), "read", std::string(""));
  ASSERT_EQ(send(gone.get(), &c, 1, 0), SOCKET_ERROR);
  raw = WSAGetLastError();
  EXPECT_UNIX_ERROR(write_p(dg, buf, 0, 1), mapped(raw), "write", std::string(""));
}

TEST_F(IoTransfer, NonBlockingSocketPartialWrites)
{
  RawSocket a, b;
  ASSERT_TRUE(tcp_pair(a, b));
  Root da(vorn_win32_alloc_socket(a.get()));
  // Without this a full socket would make the write wait, and as nobody reads from b the test
  // would hang.
  ASSERT_OK(call([&] { return vorn_unix_set_nonblock(da); }));
  const intnat chunk = 1 << 20;
  Root buf(build(s(pattern(chunk, 9))));
  /* Fill the socket until a write stops short: it returns its count. */
  intnat got = chunk;
  // The limit of 256 rounds stops the test after 256 MiB if the socket keeps taking data. A count
  // below the chunk size ends the loop.
  for (int k = 0; k < 256 && got == chunk; k++) {
    VornResult r = write_p(da, buf, 0, chunk);
    ASSERT_OK(r) << "round " << k;
    got = vorn_int_val(r.result());
  }
  ASSERT_LT(got, chunk) << "the socket never filled up";
  EXPECT_GT(got, 0);
  /* Now nothing fits: every form raises EWOULDBLOCK.  The kernel may
   * still move a little data towards the peer, so a call may yet take a
   * few bytes; it must fail within a few tries. */
  Root ba(bytes_array(chunk));
  struct Form {
    const char *name;
    std::function<value()> fn;
  } forms[] = {
    {"write", [&] { return vorn_unix_write(da, buf, vorn_val_int(0), vorn_val_int(chunk)); }},
    {"single_write", [&] { return vorn_unix_single_write(da, buf, vorn_val_int(0), vorn_val_int(16)); }},
    {"write_bigarray", [&] {
       return vorn_unix_write_bigarray(da, ba, vorn_val_int(0), vorn_val_int(chunk), VORN_FALSE);
     }},
  };
  for (auto &f : forms) {
    bool refused = false;
    for (int k = 0; k < 16 && !refused; k++) {
      VornResult r = call(f.fn);
      if (r.ok()) {
        // A call that succeeds must have moved something. A count of 0 would hide the full socket
        // from the caller.
        EXPECT_GT(vorn_int_val(r.result()), 0) << f.name;
        // A short pause lets the kernel finish moving data to the peer before the next try.
        Sleep(5);
        continue;
      }
      EXPECT_UNIX_ERROR(r, uerr(UE_EWOULDBLOCK), f.name, std::string(""));
      refused = true;
    }
    EXPECT_TRUE(refused) << f.name << ": a full non-blocking socket kept taking data";
  }
}

TEST_F(IoTransfer, SeeksAndTheirFailures)
{
  std::string p = write_file("s.bin", "0123456789");
  Root d(vorn_win32_alloc_handle(open_file(widen(p))));
  // Rows run in order on one file pointer: 4 from the start, 3 on to 7, 2 back to 5, the end at
  // 10, 10 back to 0, and then 25, past the end, which is allowed.
  struct Case {
    intnat ofs;
    int cmd;
    intnat want;
  } cases[] = {{4, SEEK_SET_, 4}, {3, SEEK_CUR_, 7}, {-2, SEEK_CUR_, 5}, {0, SEEK_END_, 10},
               {-10, SEEK_END_, 0}, {25, SEEK_SET_, 25}};
  for (auto &c : cases) {
    VornResult r = call([&] { return vorn_unix_lseek(d, vorn_val_int(c.ofs), vorn_val_int(c.cmd)); });
    ASSERT_OK(r);
    EXPECT_EQ(r.result(), vorn_val_int(c.want)) << c.ofs << " " << c.cmd;
    Root o(build(i64(c.ofs)));
    VornResult r64 = call([&] { return vorn_unix_lseek_64(d, o, vorn_val_int(c.cmd)); });
    ASSERT_OK(r64);
    /* From where the 32-bit seek left the pointer. */
    int64_t want64 = c.cmd == SEEK_CUR_ ? c.want + c.ofs : c.want;
    EXPECT_EQ(vorn_int64_val(r64.result()), want64) << c.ofs << " " << c.cmd;
    LARGE_INTEGER back;
    back.QuadPart = c.want;
    // Undoes the 64-bit seek, so that the next row starts from this row's expected position.
    ASSERT_TRUE(SetFilePointerEx(descr_handle(d), back, nullptr, FILE_BEGIN));
  }
  /* Before the start: the raw call's error. */
  LARGE_INTEGER neg, pos;
  neg.QuadPart = -100;
  ASSERT_FALSE(SetFilePointerEx(descr_handle(d), neg, &pos, FILE_BEGIN));
  DWORD raw = GetLastError();
  EXPECT_UNIX_ERROR(call([&] { return vorn_unix_lseek(d, vorn_val_int(-100), vorn_val_int(SEEK_SET_)); }),
                    mapped(raw), "lseek", std::string(""));
  Root o(build(i64(-100)));
  // The 64-bit form also reports its errors under the name lseek.
  EXPECT_UNIX_ERROR(call([&] { return vorn_unix_lseek_64(d, o, vorn_val_int(SEEK_SET_)); }), mapped(raw),
                    "lseek", std::string(""));
  ASSERT_OK(call([&] { return vorn_unix_close(d); }));

  /* An invalid handle. */
  Root bogus(vorn_win32_alloc_handle((HANDLE)0x7FFF0FF0));
  neg.QuadPart = 0;
  ASSERT_FALSE(SetFilePointerEx((HANDLE)0x7FFF0FF0, neg, &pos, FILE_CURRENT));
  raw = GetLastError();
  EXPECT_UNIX_ERROR(call([&] { return vorn_unix_lseek(bogus, vorn_val_int(0), vorn_val_int(SEEK_CUR_)); }),
                    mapped(raw), "lseek", std::string(""));
}

TEST_F(IoTransfer, SeekBeyondHostIntegerOverflows)
{
  std::wstring wp = wpath(L"2g.bin");
  RawHandle h(open_file(wp, CREATE_ALWAYS));
  ASSERT_TRUE(h.valid());
  LARGE_INTEGER size;
  size.QuadPart = 2LL << 30;
  // Moving the end of the file makes it 2147483648 bytes long without writing them. A volume that
  // cannot hold such a file skips the test.
  if (!SetFilePointerEx(h.get(), size, nullptr, FILE_BEGIN) || !SetEndOfFile(h.get()))
    GTEST_SKIP() << "cannot make a 2 GiB sparse file here (error " << GetLastError() << ")";
  Root d(vorn_win32_alloc_handle(h.get()));
  /* The largest host integer still fits. */
  VornResult ok = call([&] { return vorn_unix_lseek(d, vorn_val_int(1073741823), vorn_val_int(SEEK_SET_)); });
  ASSERT_OK(ok);
  EXPECT_EQ(ok.result(), vorn_val_int(1073741823));
  // The end lies at 2147483648, which the result cannot hold, so the call raises EOVERFLOW and
  // does not return a wrapped number.
  VornResult r = call([&] { return vorn_unix_lseek(d, vorn_val_int(0), vorn_val_int(SEEK_END_)); });
  EXPECT_UNIX_ERROR(r, uerr(UE_EOVERFLOW), "lseek", std::string(""));
  /* The pointer moved all the same. */
  LARGE_INTEGER zero, pos;
  zero.QuadPart = 0;
  ASSERT_TRUE(SetFilePointerEx(h.get(), zero, &pos, FILE_CURRENT));
  // The overflow is found only after the seek is done, so a caller who gets this error cannot
  // count on the old position.
  EXPECT_EQ(pos.QuadPart, 2LL << 30);
  Root o(build(i64(0)));
  VornResult r64 = call([&] { return vorn_unix_lseek_64(d, o, vorn_val_int(SEEK_END_)); });
  ASSERT_OK(r64);
  EXPECT_EQ(vorn_int64_val(r64.result()), 2147483648LL);
}

TEST_F(IoTransfer, CloseByKindAndItsFailures)
{
  /* A plain handle. */
  HANDLE r, w;
  ASSERT_TRUE(CreatePipe(&r, &w, nullptr, 0));
  Root dr(vorn_win32_alloc_handle(r)), dw(vorn_win32_alloc_handle(w));
  ASSERT_OK(call([&] { return vorn_unix_close(dr); }));
  EXPECT_FALSE(handle_open(r));
  EXPECT_EQ(descr_handle(dr), r);   /* the record is not changed */

  /* With a C runtime descriptor: the descriptor goes, and the handle. */
  int n = -1;
  // Asking for the C runtime number attaches one to the handle. From then on _close has to release
  // both, and CloseHandle alone would leave the number in use.
  ASSERT_OK(call([&]() -> value { n = vorn_win32_CRT_fd_of_filedescr(dw); return VORN_UNIT; }));
  ASSERT_OK(call([&] { return vorn_unix_close(dw); }));
  EXPECT_EQ(_get_osfhandle(n), -1);
  EXPECT_FALSE(handle_open(w));
  // The record keeps its old number after the close, just as it kept the handle above, so a closed
  // descriptor cannot be told by looking at it.
  EXPECT_EQ(descr_crt(dw), n);

  /* A socket. */
  RawSocket sk(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  // release() gives up ownership, so the primitive is the one to close the socket and the
  // RawSocket will not close it again.
  Root ds(vorn_win32_alloc_socket(sk.release()));
  ASSERT_OK(call([&] { return vorn_unix_close(ds); }));
  int type, len = sizeof type;
  EXPECT_NE(getsockopt(descr_socket(ds), SOL_SOCKET, SO_TYPE, (char *)&type, &len), 0);
  /* Closing it again: closesocket's error. */
  ASSERT_NE(closesocket(descr_socket(ds)), 0);
  DWORD raw = WSAGetLastError();
  EXPECT_UNIX_ERROR(call([&] { return vorn_unix_close(ds); }), mapped(raw), "close", std::string(""));

  /* An invalid handle: CloseHandle's error. */
  HANDLE bogus = (HANDLE)0x7FFF0FF0;
  ASSERT_FALSE(CloseHandle(bogus));
  raw = GetLastError();
  Root db(vorn_win32_alloc_handle(bogus));
  EXPECT_UNIX_ERROR(call([&] { return vorn_unix_close(db); }), mapped(raw), "close", std::string(""));

  /* A C runtime number that is not open: _close's errno. */
  Root dn(vorn_unix_filedescr_of_fd(vorn_val_int(1999)));
  errno = 0;
  // The raw call shows that 1999 is not an open descriptor and gives the errno the primitive must
  // report.
  ASSERT_EQ(_close(1999), -1);
  int rawerr = errno;
  EXPECT_UNIX_ERROR(call([&] { return vorn_unix_close(dn); }), uerr_of_code(rawerr), "close", std::string(""));
}

TEST_F(IoTransfer, IsattyAndFsync)
{
  std::string p = write_file("t.txt", "x");
  Root df(vorn_win32_alloc_handle(open_file(widen(p))));
  VornResult f = call([&] { return vorn_unix_isatty(df); });
  ASSERT_OK(f);
  EXPECT_EQ(f.result(), VORN_FALSE);
  EXPECT_GE(descr_crt(df), 0);   /* made on the way, and kept */
  ASSERT_OK(call([&] { return vorn_unix_fsync(df); }));
  ASSERT_OK(call([&] { return vorn_unix_close(df); }));

  HANDLE r, w;
  ASSERT_TRUE(CreatePipe(&r, &w, nullptr, 0));
  Root dr(vorn_win32_alloc_handle(r)), dw(vorn_win32_alloc_handle(w));
  VornResult pr = call([&] { return vorn_unix_isatty(dr); });
  ASSERT_OK(pr);
  EXPECT_EQ(pr.result(), VORN_FALSE);
  /* fsync of a pipe's read end: what _commit says of one. */
  HANDLE r2, w2;
  // A second pipe of the same kind is used to learn what _commit answers, so that the descriptor
  // under test is left untouched.
  ASSERT_TRUE(CreatePipe(&r2, &w2, nullptr, 0));
  int n2 = _open_osfhandle((intptr_t)r2, _O_BINARY);
  errno = 0;
  int raw = _commit(n2);
  int rawerr = errno;
  // _close also closes r2, which now belongs to the descriptor. Only the write end is left for
  // CloseHandle.
  _close(n2);
  CloseHandle(w2);
  VornResult fs = call([&] { return vorn_unix_fsync(dr); });
  if (raw == -1)
    EXPECT_UNIX_ERROR(fs, uerr_of_code(rawerr), "fsync", std::string(""));
  else
    EXPECT_OK(fs);
  ASSERT_OK(call([&] { return vorn_unix_close(dr); }));
  ASSERT_OK(call([&] { return vorn_unix_close(dw); }));
}

TEST_F(IoTransfer, RuntimeLockReleasedExactlyAroundWaits)
{
  /* Transfers, seeks and the flush to disk release the runtime lock around
   * their system call; open, close, pipe, dup, dup2 and isatty keep it. */
  std::string p = write_file("lock.txt", "0123456789");
  Root d(vorn_win32_alloc_handle(open_file(widen(p))));
  Root other(vorn_win32_alloc_handle(open_file(widen(write_file("other.txt", "")))));
  Root victim(vorn_win32_alloc_handle(open_file(widen(write_file("victim.txt", "")))));
  Root buf(build(s("abcd")));
  Root ba(bytes_array(4));
  Root pos64(build(i64(0)));
  Root path_v(build(s(p)));
  Root flags(build(list({i(O_RDONLY_)})));
  // Row order matters at the end: dup2 needs other to be open, and the close row then closes it.
  // victim and d are still open after the loop and are closed there.
  struct Case {
    const char *what;
    int sections;
    std::function<value()> fn;
  } cases[] = {
    {"read", 1, [&] { return vorn_unix_read(d, buf, vorn_val_int(0), vorn_val_int(4)); }},
    {"read_bigarray", 1, [&] { return vorn_unix_read_bigarray(d, ba, vorn_val_int(0), vorn_val_int(4)); }},
    {"write", 1, [&] { return vorn_unix_write(d, buf, vorn_val_int(0), vorn_val_int(4)); }},
    {"write_bigarray", 1,
     [&] { return vorn_unix_write_bigarray(d, ba, vorn_val_int(0), vorn_val_int(4), VORN_FALSE); }},
    {"single_write", 1, [&] { return vorn_unix_single_write(d, buf, vorn_val_int(0), vorn_val_int(4)); }},
    {"lseek", 1, [&] { return vorn_unix_lseek(d, vorn_val_int(0), vorn_val_int(SEEK_SET_)); }},
    {"lseek_64", 1, [&] { return vorn_unix_lseek_64(d, pos64, vorn_val_int(SEEK_END_)); }},
    {"fsync", 1, [&] { return vorn_unix_fsync(d); }},
    {"isatty", 0, [&] { return vorn_unix_isatty(d); }},
    {"open", 0, [&] { return vorn_unix_open(path_v, flags, vorn_val_int(0)); }},
    {"pipe", 0, [&] { return vorn_unix_pipe(VORN_NONE, VORN_UNIT); }},
    {"dup", 0, [&] { return vorn_unix_dup(VORN_NONE, d); }},
    {"dup2", 0, [&] { return vorn_unix_dup2(VORN_NONE, other, victim); }},
    {"close", 0, [&] { return vorn_unix_close(other); }},
  };
  BlockingCounter counter;
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the count left by earlier work, such as the handles closed at the end of the previous
    // row.
    counter.take();
    VornResult r = call(c.fn);
    int entered = counter.take();
    ASSERT_OK(r);
    EXPECT_EQ(entered, c.sections);
    /* Release what the creating primitives made. */
    value v = r.result();
    // A block with tag 0 is the pair of descriptors from pipe, and both ends are closed. open and
    // dup give a single custom block, and the check of its identifier keeps other custom blocks
    // from being closed as handles.
    if (vorn_is_block(v) && vorn_tag_val(v) == 0) {
      CloseHandle(descr_handle(vorn_field(v, 0)));
      CloseHandle(descr_handle(vorn_field(v, 1)));
    } else if (vorn_is_block(v) && vorn_tag_val(v) == VORN_CUSTOM_TAG &&
               std::string(vorn_custom_ops_val(v)->identifier) == "_handle") {
      CloseHandle(descr_handle(v));
    }
  }
  EXPECT_OK(call([&] { return vorn_unix_close(victim); }));
  EXPECT_OK(call([&] { return vorn_unix_close(d); }));
}

TEST_F(IoTransfer, IsattyOnConsole)
{
  // CONOUT$ names the console itself, so the test works even when standard output is redirected to
  // a file.
  HANDLE con = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
  if (con == INVALID_HANDLE_VALUE)
    GTEST_SKIP() << "no console (CONOUT$ does not open without a terminal); the true case needs one";
  Root dc(vorn_win32_alloc_handle(con));
  VornResult c = call([&] { return vorn_unix_isatty(dc); });
  ASSERT_OK(c);
  EXPECT_EQ(c.result(), VORN_TRUE);
  // Closes through the primitive because isatty attached a C runtime number, which CloseHandle
  // alone would not free.
  ASSERT_OK(call([&] { return vorn_unix_close(dc); }));
}

}  // namespace

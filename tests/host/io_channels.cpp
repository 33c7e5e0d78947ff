/* Host channels on real files and pipes. */
#include "vorn_test.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <thread>

#ifdef _WIN32
#include <io.h>
#else
#include <signal.h>
#include <unistd.h>
#endif

using namespace vt;

namespace {

#ifdef _WIN32
int open_write(const std::string &p) {
  // Binary mode keeps Windows from turning each \n into \r\n, which would make the file differ
  // from the data written. Truncation lets a path be written again from empty, as the boundary
  // test does for each of its cases.
  return _wopen(widen(p).c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, _S_IREAD | _S_IWRITE);
}
int open_read(const std::string &p) { return _wopen(widen(p).c_str(), _O_RDONLY | _O_BINARY); }
int make_pipe(int fds[2]) { return _pipe(fds, 65536, _O_BINARY); }
int close_fd(int fd) { return _close(fd); }
#else
int open_write(const std::string &p) { return open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644); }
int open_read(const std::string &p) { return open(p.c_str(), O_RDONLY); }
int make_pipe(int fds[2]) { return pipe(fds); }
int close_fd(int fd) { return close(fd); }
#endif

struct vorn_channel *chan_of(value v) { return vorn_channel_val(v); }

// Compares addresses and never looks inside ch, so it may be asked about a channel that has
// already been finalised.
bool in_channel_list(struct vorn_channel *ch) {
  for (struct vorn_channel *c = vorn_all_opened_channels; c != nullptr; c = c->next)
    if (c == ch) return true;
  return false;
}

/* Deterministic test data that is not periodic at the buffer size. */
std::string pattern(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 12345;
  for (size_t k = 0; k < n; k++) {
    // Unsigned arithmetic wraps modulo 2^32. The byte comes from bits 16 to 23 because the low
    // bits of such a generator repeat after a few steps: the first x is 3554416254 (0xD3DC167E),
    // which gives the byte 0xDC.
    x = x * 1103515245u + 12345u;
    s[k] = (char)(x >> 16);
  }
  return s;
}

/* Writes data through the channel in pieces of `piece` bytes. */
void output_all(Root &chan, const std::string &data, size_t piece) {
  // The data is copied once into a rooted host string, and each call then names a range of it. The
  // root keeps the string reachable and its slot current across calls that may collect.
  Root buf(build(s(data)));
  // piece must be above zero, or ofs would never advance. Empty data makes no call at all.
  for (size_t ofs = 0; ofs < data.size(); ofs += piece) {
    // The last piece is cut to what is left: 11 bytes in pieces of 4 go out as 4, 4 and 3.
    size_t len = std::min(piece, data.size() - ofs);
    VornResult r = call([&] { return vorn_ml_output(chan, buf, vorn_val_int(ofs), vorn_val_int(len)); });
    ASSERT_OK(r);
  }
}

/* Reads until end of file with requests of `piece` bytes. */
std::string input_all(Root &chan, size_t piece) {
  // One buffer serves all the requests, so each answer is appended to got before the next request
  // overwrites it.
  Root buf(build(s(std::string(piece, '\0'))));
  std::string got;
  for (;;) {
    VornResult r = call([&] { return vorn_ml_input(chan, buf, vorn_val_int(0), vorn_val_int(piece)); });
    EXPECT_OK(r);
    // EXPECT_OK records a failure without leaving the function, so the loop has to stop here
    // before result() is used.
    if (!r.ok()) break;
    intnat n = vorn_int_val(r.result());
    EXPECT_GE(n, 0);
    EXPECT_LE(n, (intnat)piece);
    // Zero means end of file, while a count below piece is just a short read and the loop goes on.
    // A negative count stops here too, before append could take it for a huge length.
    if (n <= 0) break;
    got.append(vorn_string_val(buf.get()), n);
  }
  return got;
}

class Channels : public VornTest {};

TEST_F(Channels, FileWriteThenReadBackAcrossBufferBoundaries) {
  /* More than three buffers' worth, written and read in odd-sized pieces. */
  const std::string data = pattern(3 * VORN_CHANNEL_BUFFER_SIZE + 1234);
  const std::string file = path("data.bin");
  struct { size_t write_piece, read_piece; } cases[] = {{1, 7}, {4093, 65536}, {200000, 100}};
  for (auto c : cases) {
    SCOPED_TRACE(testing::Message() << "write pieces " << c.write_piece << ", read pieces " << c.read_piece);
    int wfd = open_write(file);
    ASSERT_GE(wfd, 0);
    Root out(vorn_ml_open_descriptor_out_with_flags(wfd, 0));
    // Only the first 5000 bytes go out one per call; the rest follows in pieces of 65536. The two
    // parts together are still exactly data.
    if (c.write_piece == 1) {
      output_all(out, data.substr(0, 5000), 1);
      output_all(out, data.substr(5000), 65536);
    } else {
      output_all(out, data, c.write_piece);
    }
    // The close has to come before the file is read back, since the end of the data may still sit
    // in the channel's buffer.
    ASSERT_OK(call([&] { return vorn_ml_close_channel(out); }));
    EXPECT_EQ(chan_of(out)->fd, -1) << "a closed channel's fd is -1";
    EXPECT_EQ(read_file(file), data);

    int rfd = open_read(file);
    ASSERT_GE(rfd, 0);
    Root in(vorn_ml_open_descriptor_in_with_flags(rfd, 0));
    EXPECT_EQ(input_all(in, c.read_piece), data);
    ASSERT_OK(call([&] { return vorn_ml_close_channel(in); }));
    EXPECT_EQ(chan_of(in)->fd, -1);
  }
}

TEST_F(Channels, PipeRoundTripAndEndOfFile) {
  int fds[2];
  ASSERT_EQ(make_pipe(fds), 0);
  Root in(vorn_ml_open_descriptor_in_with_flags(fds[0], 0));
  Root out(vorn_ml_open_descriptor_out_with_flags(fds[1], 0));
  Root fdv(call([&] { return vorn_ml_channel_descriptor(out); }).result());
  EXPECT_EQ(fdv.get(), vorn_val_int(fds[1]));

  // The pieces are 4, 4 and 3 bytes, so the buffer should hold 11 afterwards.
  output_all(out, "first line\n", 4);
  /* Nothing reaches the pipe before a flush. */
  EXPECT_EQ(chan_of(out)->curr - chan_of(out)->buff, 11);
  ASSERT_OK(call([&] { return vorn_ml_flush(out); }));
  EXPECT_EQ(chan_of(out)->curr, chan_of(out)->buff);

  Root buf(build(s(std::string(64, '.'))));
  // Asks for 40 bytes when 11 are there. The write end is still open in this same thread, so an
  // input that insisted on all 40 would never return; it has to give the short count.
  VornResult r = call([&] { return vorn_ml_input(in, buf, vorn_val_int(3), vorn_val_int(40)); });
  ASSERT_OK(r);
  EXPECT_EQ(r.result(), vorn_val_int(11));
  // Offset 3 leaves bytes 0 to 2 alone, the line fills 3 to 13, and the dots from 14 on show that
  // nothing was written past the count.
  EXPECT_EQ(to_string(buf).substr(0, 16), "...first line\n..");

  output_all(out, "tail", 4);
  ASSERT_OK(call([&] { return vorn_ml_close_channel(out); }));   /* flushes, then end of file */
  EXPECT_EQ(input_all(in, 3), "tail");
  ASSERT_OK(call([&] { return vorn_ml_close_channel(in); }));
}

TEST_F(Channels, CloseFlushesBufferedData) {
  const std::string file = path("flush.txt");
  int fd = open_write(file);
  ASSERT_GE(fd, 0);
  Root out(vorn_ml_open_descriptor_out_with_flags(fd, 0));
  output_all(out, "buffered until close", 64);
  EXPECT_EQ(read_file(file), "") << "data written before any flush should still be buffered";
  ASSERT_OK(call([&] { return vorn_ml_close_channel(out); }));
  EXPECT_EQ(read_file(file), "buffered until close");
  /* Closing again is harmless; using the channel is an error. */
  EXPECT_OK(call([&] { return vorn_ml_close_channel(out); }));
  Root buf(build(s("x")));
  EXPECT_SYS_ERROR(call([&] { return vorn_ml_output(out, buf, vorn_val_int(0), vorn_val_int(1)); }), std::nullopt);
  EXPECT_SYS_ERROR(call([&] { return vorn_ml_channel_descriptor(out); }), std::nullopt);
  // Flush differs from the two calls above: on a closed channel it succeeds, having nothing to
  // write.
  EXPECT_OK(call([&] { return vorn_ml_flush(out); }));
}

TEST_F(Channels, UnbufferedChannelWritesAtOnce) {
  const std::string file = path("unbuffered.txt");
  int fd = open_write(file);
  ASSERT_GE(fd, 0);
  Root out(vorn_ml_open_descriptor_out_with_flags(fd, CHANNEL_FLAG_UNBUFFERED));
  // No flush or close stands between this output and reading the file, so the bytes must be there
  // when the call returns.
  output_all(out, "at once", 100);
  EXPECT_EQ(read_file(file), "at once");
  ASSERT_OK(call([&] { return vorn_ml_close_channel(out); }));
}

TEST_F(Channels, FinaliserFlushesAndUnlinks) {
  const std::string file = path("finalised.txt");
  int fd = open_write(file);
  ASSERT_GE(fd, 0);
  // A plain pointer, not a root, so it does not keep the channel alive. After the collection it
  // serves only as an address to look for in the list.
  struct vorn_channel *ch = nullptr;
  {
    Root out(vorn_ml_open_descriptor_out_with_flags(fd, 0));
    ch = chan_of(out);
    EXPECT_TRUE(in_channel_list(ch));
    EXPECT_TRUE(ch->flags & CHANNEL_FLAG_MANAGED_BY_GC);
    output_all(out, "never closed", 5);
  }
  // The channel lost its only root here at the end of the block above, so this collection can find
  // it unreachable. The list is checked only after the finalisers have had their turn.
  vorn_full_major();
  vorn_run_finalisers();
  EXPECT_FALSE(in_channel_list(ch)) << "the finaliser should unlink the channel";
  /* The descriptor stays open (channels may share it); the data is there. */
  EXPECT_EQ(read_file(file), "never closed");
  // A result of 0 shows that the descriptor was still open, and this call is also what finally
  // releases it.
  EXPECT_EQ(close_fd(fd), 0) << "the finaliser must not close the descriptor";
}

TEST_F(Channels, FailedFlushKeepsTheData) {
#ifndef _WIN32
  // By default, writing to a pipe without a reader kills the process with SIGPIPE. With the signal
  // ignored the write fails with an error, which the flush can report.
  signal(SIGPIPE, SIG_IGN);
#endif
  int fds[2];
  ASSERT_EQ(make_pipe(fds), 0);
  ASSERT_EQ(close_fd(fds[0]), 0);   /* nobody will read */
  Root out(vorn_ml_open_descriptor_out_with_flags(fds[1], 0));
  output_all(out, "precious", 8);
  EXPECT_SYS_ERROR(call([&] { return vorn_ml_flush(out); }), std::nullopt);
  EXPECT_EQ(std::string(chan_of(out)->buff, chan_of(out)->curr - chan_of(out)->buff), "precious");
  /* Close reports the failure too and leaves the channel open. */
  EXPECT_SYS_ERROR(call([&] { return vorn_ml_close_channel(out); }), std::nullopt);
  EXPECT_EQ(chan_of(out)->fd, fds[1]);
  EXPECT_EQ(chan_of(out)->curr - chan_of(out)->buff, 8);
  /* Clean up by hand: drop the data and close the descriptor. */
  chan_of(out)->curr = chan_of(out)->buff;
  // With curr back at the start of the buffer there is nothing to flush, so this close can succeed
  // although the pipe still has no reader.
  EXPECT_OK(call([&] { return vorn_ml_close_channel(out); }));
  EXPECT_EQ(chan_of(out)->fd, -1);
}

void raise_on_signal(int) { vorn_failwith("signal during channel I/O"); }

/* Puts a signal handler in place for one test. */
struct SignalHandlerFor {
  int signo;
  vorn_signal_handler prev;
  // Setting prev is what installs the handler: the call puts h in place and returns the one it
  // replaced.
  SignalHandlerFor(int s, vorn_signal_handler h) : signo(s), prev(vorn_host_set_signal_handler(s, h)) {}
  // Runs on every way out of the scope, including an assertion that returns early, so the handler
  // does not stay behind for later tests.
  ~SignalHandlerFor() { vorn_host_set_signal_handler(signo, prev); }
};

bool mutex_free(struct vorn_channel *ch) {
  // Tries without waiting, because a plain lock could hang the test in the very case it looks for,
  // a mutex left held.
  if (pthread_mutex_trylock(ch->mutex) != 0) return false;
  pthread_mutex_unlock(ch->mutex);
  return true;
}

/* A pending signal whose handler raises where an operation would enter its
 * blocking section (writing out an unbuffered channel, refilling an empty
 * input buffer, closing): the exception leaves the operation, and the
 * channel is as usable as before the call; a close that raised leaves the
 * channel open. */
TEST_F(Channels, ARaisingSignalHandlerLeavesTheChannelUsable) {
  SignalHandlerFor handler(VORN_SIGINT, raise_on_signal);
  for (const CheckedMode &m : checked_modes) {
    SCOPED_TRACE(m.what);
    vorn_host_set_checked(m.checked);
    int fds[2];
    ASSERT_EQ(make_pipe(fds), 0);
    Root in(vorn_ml_open_descriptor_in_with_flags(fds[0], 0));
    Root out(vorn_ml_open_descriptor_out_with_flags(fds[1], CHANNEL_FLAG_UNBUFFERED));
    Root text(build(s("payload")));
    Root got(build(s(std::string(32, '.'))));
    auto output = [&] { return call([&] { return vorn_ml_output(out, text, vorn_val_int(0), vorn_val_int(7)); }); };
    auto input = [&] { return call([&] { return vorn_ml_input(in, got, vorn_val_int(0), vorn_val_int(32)); }); };
    auto close_out = [&] { return call([&] { return vorn_ml_close_channel(out); }); };

    vorn_host_record_signal(VORN_SIGINT);
    EXPECT_FAILURE(output(), "signal during channel I/O");
    ASSERT_TRUE(mutex_free(chan_of(out))) << "the raise left the output channel's mutex held";
    // The same output again, now with no signal pending. It must send its 7 bytes once, with
    // nothing left over from the call that raised.
    ASSERT_OK(output());

    // Nothing has been read yet, so the input buffer is empty and this input has to refill it,
    // which is where the signal is met.
    vorn_host_record_signal(VORN_SIGINT);
    EXPECT_FAILURE(input(), "signal during channel I/O");
    ASSERT_TRUE(mutex_free(chan_of(in))) << "the raise left the input channel's mutex held";
    VornResult r = input();
    ASSERT_OK(r);
    // The request had room for 32 bytes, so a payload also kept by the output that raised could
    // show up here as 14 bytes instead of 7.
    EXPECT_EQ(to_string(got).substr(0, vorn_int_val(r.result())), "payload") << "nothing read twice or lost";

    vorn_host_record_signal(VORN_SIGINT);
    EXPECT_FAILURE(close_out(), "signal during channel I/O");
    ASSERT_TRUE(mutex_free(chan_of(out)));
    EXPECT_EQ(chan_of(out)->fd, fds[1]) << "a close that raised leaves the channel open";
    ASSERT_OK(output());
    ASSERT_OK(close_out());
    EXPECT_EQ(chan_of(out)->fd, -1);
    /* End of file after the second payload: the descriptor was closed. */
    EXPECT_EQ(input_all(in, 5), "payload");
    // Each recorded signal was used up by the one operation that raised, so none may still be
    // pending for the next round.
    EXPECT_EQ(vorn_check_pending_signals(), 0);
    ASSERT_OK(call([&] { return vorn_ml_close_channel(in); }));
  }
  vorn_host_set_checked(1);
}

TEST_F(Channels, BadRangesAreRefused) {
  int fds[2];
  ASSERT_EQ(make_pipe(fds), 0);
  Root in(vorn_ml_open_descriptor_in_with_flags(fds[0], 0));
  Root out(vorn_ml_open_descriptor_out_with_flags(fds[1], 0));
  Root buf(build(s("0123456789")));
  // The buffer has 10 bytes. {0, 11} and {5, 6} both end at 11, one too far; {11, 0} is empty but
  // starts beyond the end; the other two have a negative offset or length.
  struct { intnat ofs, len; } bad[] = {{-1, 1}, {0, 11}, {5, 6}, {3, -1}, {11, 0}};
  for (auto b : bad) {
    SCOPED_TRACE(testing::Message() << "ofs " << b.ofs << " len " << b.len);
    // The pipe is empty and its write end open, so the range must be refused before any read is
    // tried, or the call would block.
    EXPECT_INVALID_ARGUMENT(call([&] { return vorn_ml_input(in, buf, vorn_val_int(b.ofs), vorn_val_int(b.len)); }),
                            "input");
    EXPECT_INVALID_ARGUMENT(call([&] { return vorn_ml_output(out, buf, vorn_val_int(b.ofs), vorn_val_int(b.len)); }),
                            "output");
  }
  EXPECT_EQ(chan_of(out)->curr, chan_of(out)->buff) << "a refused write must not buffer anything";
  EXPECT_OK(call([&] { return vorn_ml_close_channel(out); }));
  EXPECT_OK(call([&] { return vorn_ml_close_channel(in); }));
}

TEST_F(Channels, WaitingForABusyChannelReleasesTheRuntimeLock) {
  /* The main thread holds the channel's mutex and then needs the runtime
   * lock; a second thread writing to the channel must not wait for the
   * mutex while holding the runtime lock, or both would wait forever. */
  const std::string file = path("shared.txt");
  int fd = open_write(file);
  ASSERT_GE(fd, 0);
  Root out(vorn_ml_open_descriptor_out_with_flags(fd, 0));
  Root text(build(s("from the other thread")));
  struct vorn_channel *ch = chan_of(out);
  std::atomic<int> stage{0};
  std::atomic<bool> output_ok{false};
  pthread_mutex_lock(ch->mutex);
  // Gives up the runtime lock but keeps the channel's mutex, so that the writer can enter the
  // runtime and then find the channel busy.
  vorn_enter_blocking_section();
  std::thread writer([&] {
    vorn_host_attach_thread();
    vorn_leave_blocking_section();
    stage = 1;
    value res;
    // Holds the addresses of the root slots, not the values. The callback reads them when it runs,
    // so it sees where the strings are even if a collection has moved them.
    struct Args { value *chan, *buf; } args = {out.slot(), text.slot()};
    // An exception from the output is caught here and becomes a nonzero result, as there is no
    // handler further out in this thread. The callback must be a plain function, so the lambda
    // captures nothing and gets its arguments through p.
    int raised = vorn_protect(
        [](void *p) -> value {
          Args *a = static_cast<Args *>(p);
          // 21 is the length of the text, "from the other thread".
          return vorn_ml_output(*a->chan, *a->buf, vorn_val_int(0), vorn_val_int(21));
        },
        &args, &res);
    output_ok = raised == 0;
    stage = 2;
    vorn_host_detach_thread();
  });
  while (stage.load() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Stage 1 is set before the output call, so seeing it does not yet mean that the writer has
  // reached the mutex.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));   /* let it reach the mutex */
  vorn_leave_blocking_section();          /* would hang if the writer kept the lock */
  EXPECT_EQ(stage.load(), 1) << "the writer cannot have finished: the mutex is ours";
  // The writer needs the mutex and then the runtime lock to finish, so both are given up before
  // the join; joining with either one held would wait forever.
  pthread_mutex_unlock(ch->mutex);
  vorn_enter_blocking_section();
  writer.join();
  vorn_leave_blocking_section();
  EXPECT_TRUE(output_ok.load());
  ASSERT_OK(call([&] { return vorn_ml_close_channel(out); }));
  EXPECT_EQ(read_file(file), "from the other thread");
}

}  // namespace

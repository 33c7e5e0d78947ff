/* select on a console (run under a pseudo-terminal): a key press with a
 * character makes it readable and stays queued; key releases and mouse
 * records do not, and are taken off the queue; the console is always
 * writable. */
#include "select_util.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>

using namespace sel;

namespace {

class SelectConsole : public SelectTest {
 protected:
  /* The console's input buffer, or INVALID_HANDLE_VALUE without one. */
  static HANDLE open_console_input()
  {
    HANDLE h = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    DWORD mode;
    if (h != INVALID_HANDLE_VALUE && !GetConsoleMode(h, &mode)) {
      CloseHandle(h);
      h = INVALID_HANDLE_VALUE;
    }
    return h;
  }
};

INPUT_RECORD key(wchar_t ch, bool down)
{
  INPUT_RECORD r = {};
  r.EventType = KEY_EVENT;
  r.Event.KeyEvent.bKeyDown = down;
  r.Event.KeyEvent.wRepeatCount = 1;
  r.Event.KeyEvent.uChar.UnicodeChar = ch;
  return r;
}

INPUT_RECORD mouse()
{
  INPUT_RECORD r = {};
  r.EventType = MOUSE_EVENT;
  r.Event.MouseEvent.dwMousePosition.X = 1;
  r.Event.MouseEvent.dwEventFlags = MOUSE_MOVED;
  return r;
}

/* Wine queues key releases and mouse records of its own: the queue is
 * emptied right before the records are written. */
bool inject(HANDLE con, const std::vector<INPUT_RECORD> &recs)
{
  FlushConsoleInputBuffer(con);
  DWORD n = 0;
  return WriteConsoleInputW(con, recs.data(), (DWORD)recs.size(), &n) && n == recs.size();
}

/* The key-down records with a character still queued.  Presses without
 * one are left out: under a loaded pseudo-terminal Wine may queue a NUL
 * byte from the terminal as Shift, Ctrl and '2' pressed (character 0) at
 * any time. */
int queued_key_presses(HANDLE con)
{
  INPUT_RECORD recs[64];
  DWORD n = 0;
  if (!PeekConsoleInputW(con, recs, 64, &n)) return -1;
  int k = 0;
  for (DWORD i = 0; i < n; i++)
    if (recs[i].EventType == KEY_EVENT && recs[i].Event.KeyEvent.bKeyDown &&
        recs[i].Event.KeyEvent.uChar.UnicodeChar != 0)
      k++;
  return k;
}

TEST_F(SelectConsole, ConsoleInputRecords)
{
  RawHandle con(open_console_input());
  if (!con.valid()) GTEST_SKIP() << "no console (GetConsoleMode fails without a terminal); run under a pseudo-terminal";
  Root dc(vorn_win32_alloc_handle(con.get()));
  Named known = {{"con", &dc}};
  Root rl(fd_list({&dc}));
  Root empty(VORN_EMPTY_LIST);

  struct Case {
    const char *what;
    std::vector<INPUT_RECORD> recs;
    bool ready;
  } cases[] = {
    {"key press 'a'", {key(L'a', true)}, true},
    /* A character whose UTF-16 code has a zero low byte is a character. */
    {"key press U+4E00", {key(0x4E00, true)}, true},
    {"release and mouse, then a press", {key(L'a', false), mouse(), key(L'b', true)}, true},
    {"key release only", {key(L'a', false)}, false},
    {"mouse only", {mouse()}, false},
    {"key press without a character", {key(0, true)}, false},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(inject(con.get(), c.recs));
    double secs;
    VornResult r = select_on(rl, empty, empty, c.ready ? 10.0 : 0.3, &secs);
    ASSERT_OK(r);
    EXPECT_EQ(ready_of(r, known).rd, c.ready ? Names{"con"} : Names{});
    if (c.ready) {
      EXPECT_LT(secs, 5.0);
      /* The press is still there for the reader. */
      EXPECT_EQ(queued_key_presses(con.get()), 1);
    } else {
      EXPECT_GE(secs, 0.28);
      /* What could not be read was taken off the queue. */
      EXPECT_EQ(queued_key_presses(con.get()), 0);
    }
  }
  FlushConsoleInputBuffer(con.get());
}

TEST_F(SelectConsole, ConsoleKeyPressArrivingWhileWaiting)
{
  RawHandle con(open_console_input());
  if (!con.valid()) GTEST_SKIP() << "no console (GetConsoleMode fails without a terminal); run under a pseudo-terminal";
  Pipe p;
  ASSERT_TRUE(p.ok());
  Root dc(vorn_win32_alloc_handle(con.get()));
  Root dp(vorn_win32_alloc_handle(p.rd.get()));
  Named known = {{"con", &dc}, {"pipe", &dp}};
  Root rl(fd_list({&dp, &dc}));
  Root empty(VORN_EMPTY_LIST);
  FlushConsoleInputBuffer(con.get());
  std::atomic<double> written{0};
  std::thread typist([&] {
    Sleep(100);
    written = now_s();
    INPUT_RECORD r = key(L'z', true);
    DWORD n;
    WriteConsoleInputW(con.get(), &r, 1, &n);
  });
  double secs;
  VornResult r = select_on(rl, empty, empty, 20.0, &secs);
  double returned = now_s();
  typist.join();
  ASSERT_OK(r);
  EXPECT_EQ(ready_of(r, known).rd, Names{"con"});
  EXPECT_GE(secs, 0.09);
  EXPECT_LT(returned - written.load(), 1.0);
  EXPECT_EQ(idle_workers(), 2);
  FlushConsoleInputBuffer(con.get());
}

TEST_F(SelectConsole, ConsoleIsWritableAtOnceAndNeverExceptional)
{
  RawHandle con(open_console_input());
  if (!con.valid()) GTEST_SKIP() << "no console (GetConsoleMode fails without a terminal); run under a pseudo-terminal";
  Root dc(vorn_win32_alloc_handle(con.get()));
  Named known = {{"con", &dc}};
  Root l(fd_list({&dc}));
  Root empty(VORN_EMPTY_LIST);
  double secs;
  VornResult r = select_on(empty, l, l, -1.0, &secs);
  ASSERT_OK(r);
  Ready got = ready_of(r, known);
  EXPECT_EQ(got.wr, Names{"con"});
  EXPECT_EQ(got.ex, Names{});
  EXPECT_LT(secs, 2.0);
}

/* n descriptors of one console, each on a duplicate of its handle, named
 * "c0", "c1", ... */
struct ConsoleDuplicates {
  std::vector<RawHandle> handles;
  std::vector<std::unique_ptr<Root>> fds;
  std::vector<const Root *> items;
  Named known;
  ConsoleDuplicates(HANDLE con, int n) : handles(n)
  {
    for (int k = 0; k < n; k++) {
      HANDLE h = nullptr;
      if (!DuplicateHandle(GetCurrentProcess(), con, GetCurrentProcess(), &h, 0, FALSE,
                           DUPLICATE_SAME_ACCESS))
        break;
      handles[k].reset(h);
      fds.emplace_back(new Root(vorn_win32_alloc_handle(h)));
      items.push_back(fds.back().get());
      known.push_back({"c" + std::to_string(k), fds.back().get()});
    }
  }
  bool ok() const { return items.size() == handles.size(); }
  Names names() const
  {
    Names out;
    for (auto &k : known) out.push_back(k.first);
    return out;
  }
};

/* Every descriptor of one console has a job of its own, and one input
 * record wakes them all.  A record that does not make the console
 * readable is taken off the queue by one of them; the others must not
 * then wait for a record that is gone, or the select would never return.
 * A key press with a character makes every descriptor readable. */
TEST_F(SelectConsole, ConsoleManyDescriptorsWokenByOneRecord)
{
  RawHandle con(open_console_input());
  if (!con.valid()) GTEST_SKIP() << "no console (GetConsoleMode fails without a terminal); run under a pseudo-terminal";
  const int n = 16;
  ConsoleDuplicates dups(con.get(), n);
  ASSERT_TRUE(dups.ok());
  Root rl(fd_list(dups.items));
  Root empty(VORN_EMPTY_LIST);

  struct Case {
    const char *what;
    INPUT_RECORD rec;
    double timeout;
    bool ready;
  } cases[] = {
    {"key release", key(L'a', false), 0.5, false},
    {"key press 'q'", key(L'q', true), 10.0, true},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    /* Should jobs stay blocked on an empty queue, records written after
     * a while let them run on to their stop request, so that the test
     * fails instead of hanging. */
    RawHandle returned(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    ASSERT_TRUE(returned.valid());
    std::atomic<bool> rescued{false};
    std::thread watchdog([&] {
      if (WaitForSingleObject(returned.get(), 20000) != WAIT_TIMEOUT) return;
      rescued = true;
      std::vector<INPUT_RECORD> recs(64, key(L'a', false));
      for (int k = 0; k < 120 && WaitForSingleObject(returned.get(), 0) == WAIT_TIMEOUT; k++) {
        DWORD w;
        WriteConsoleInputW(con.get(), recs.data(), (DWORD)recs.size(), &w);
        Sleep(1000);
      }
    });
    /* Wine's own records queued before the select are dropped; any that
     * come later do not make the console readable either.  The queue is
     * not flushed while the jobs run: a flush could take a record away
     * between a job's look at it and its read. */
    FlushConsoleInputBuffer(con.get());
    std::thread typist([&] {
      Sleep(150);
      DWORD w;
      WriteConsoleInputW(con.get(), &c.rec, 1, &w);
    });
    double secs;
    VornResult r = select_on(rl, empty, empty, c.timeout, &secs);
    SetEvent(returned.get());
    typist.join();
    watchdog.join();
    EXPECT_FALSE(rescued.load()) << "console jobs stayed blocked after their stop request";
    ASSERT_OK(r);
    Ready got = ready_of(r, dups.known);
    std::sort(got.rd.begin(), got.rd.end());
    Names all = dups.names();
    std::sort(all.begin(), all.end());
    EXPECT_EQ(got.rd, c.ready ? all : Names{});
    if (c.ready) {
      EXPECT_LT(secs, 5.0);
      /* The press is still there for the reader. */
      EXPECT_EQ(queued_key_presses(con.get()), 1);
    } else {
      EXPECT_GE(secs, 0.45);
      EXPECT_LT(secs, 10.0);
    }
    /* Every worker came back to the pool. */
    EXPECT_EQ(idle_workers(), n);
    FlushConsoleInputBuffer(con.get());
  }
}

/* One job per console, and one wait takes at most 64 jobs: with 65
 * consoles the wait fails, every job is still stopped and finished, and
 * the wait's error is raised. */
TEST_F(SelectConsole, ConsoleJobsBeyondTheWaitLimit)
{
  RawHandle con(open_console_input());
  if (!con.valid()) GTEST_SKIP() << "no console (GetConsoleMode fails without a terminal); run under a pseudo-terminal";
  const int n = MAXIMUM_WAIT_OBJECTS + 1;
  ConsoleDuplicates dups(con.get(), n);
  ASSERT_TRUE(dups.ok());
  /* The error of such a wait, raw. */
  std::vector<HANDLE> raw;
  for (auto &h : dups.handles) raw.push_back(h.get());
  ASSERT_EQ(WaitForMultipleObjects(n, raw.data(), FALSE, 0), WAIT_FAILED);
  DWORD wait_err = GetLastError();

  FlushConsoleInputBuffer(con.get());
  Root rl(fd_list(dups.items));
  Root empty(VORN_EMPTY_LIST);
  double secs;
  VornResult r = select_on(rl, empty, empty, 10.0, &secs);
  EXPECT_UNIX_ERROR(r, mapped(wait_err), "select", "");
  EXPECT_LT(secs, 5.0);
  /* All 65 workers came back; the pool keeps 16 of them. */
  EXPECT_EQ(idle_workers(), WORKER_IDLE_MAX);
}

}  // namespace

/* The worker pool and the intrusive lists: jobs on reused threads, stop
 * and done events, the idle limit, clean-up, several submitting threads. */
#include "core_util.h"

#include <atomic>
#include <set>
#include <thread>
#include <vector>

using namespace osa;

namespace {

class PoolWorker : public EmptyPoolTest {};

/* What a job sees and does. */
struct JobData {
  HANDLE gate = nullptr;            /* the job waits for it first, when set */
  bool wait_for_stop = false;       /* then waits until it is stopped */
  std::atomic<int> runs{0};
  std::atomic<DWORD> thread{0};
  std::atomic<int> saw_stop{-1};    /* stop state at its first check */
  std::atomic<int> *counter = nullptr;
};

void job(HANDLE hStop, void *p)
{
  JobData *d = (JobData *)p;
  d->thread = GetCurrentThreadId();
  if (d->gate) WaitForSingleObject(d->gate, INFINITE);
  d->saw_stop = WaitForSingleObject(hStop, 0) == WAIT_OBJECT_0 ? 1 : 0;
  if (d->wait_for_stop) WaitForSingleObject(hStop, INFINITE);
  if (d->counter) (*d->counter)++;
  d->runs++;
}

DWORD thread_id_of(LPWORKER w) { return GetThreadId(w->hThread); }

HANDLE dup_handle(HANDLE h)
{
  HANDLE copy = nullptr;
  DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &copy, SYNCHRONIZE, FALSE, 0);
  return copy;
}

bool ended(HANDLE thread, DWORD ms = 0) { return WaitForSingleObject(thread, ms) == WAIT_OBJECT_0; }

TEST_F(PoolWorker, ListOperations)
{
  LIST a, b, c;
  vorn_win32_list_init(&a);
  vorn_win32_list_init(&b);
  vorn_win32_list_init(&c);
  EXPECT_EQ(vorn_win32_list_length(nullptr), 0);
  EXPECT_EQ(vorn_win32_list_concat(nullptr, nullptr), nullptr);
  EXPECT_EQ(vorn_win32_list_concat(&a, nullptr), &a);
  EXPECT_EQ(vorn_win32_list_next(&a), nullptr);
  EXPECT_EQ(vorn_win32_list_concat(nullptr, &b), &b);
  EXPECT_EQ(vorn_win32_list_length(&a), 1);

  EXPECT_EQ(vorn_win32_list_concat(&a, &b), &a);
  EXPECT_EQ(vorn_win32_list_next(&a), &b);
  EXPECT_EQ(vorn_win32_list_concat(&a, &c), &a);   /* appended after the last link */
  EXPECT_EQ(vorn_win32_list_next(&b), &c);
  EXPECT_EQ(vorn_win32_list_length(&a), 3);
  EXPECT_EQ(vorn_win32_list_length(&b), 2);

  vorn_win32_list_next_set(&a, &c);
  EXPECT_EQ(vorn_win32_list_next(&a), &c);
  EXPECT_EQ(vorn_win32_list_length(&a), 2);
  vorn_win32_list_cleanup(&a);
  EXPECT_EQ(vorn_win32_list_next(&a), nullptr);
  EXPECT_EQ(vorn_win32_list_next(&b), &c);   /* nothing else is touched */
}

TEST_F(PoolWorker, JobRunsOnAWorkerThreadWhichIsReused)
{
  JobData d1;
  LPWORKER w1 = nullptr;
  ASSERT_OK(call([&]() -> value { w1 = vorn_win32_worker_job_submit(job, &d1); return VORN_UNIT; }));
  ASSERT_NE(w1, nullptr);
  DWORD tid = thread_id_of(w1);
  ASSERT_OK(call([&]() -> value { vorn_win32_worker_job_finish(w1); return VORN_UNIT; }));
  EXPECT_EQ(d1.runs.load(), 1);
  EXPECT_EQ(d1.thread.load(), tid);
  EXPECT_NE(d1.thread.load(), GetCurrentThreadId());

  /* The next job takes the idle worker: same record, same thread. */
  JobData d2;
  LPWORKER w2 = nullptr;
  ASSERT_OK(call([&]() -> value { w2 = vorn_win32_worker_job_submit(job, &d2); return VORN_UNIT; }));
  EXPECT_EQ(w2, w1);
  EXPECT_EQ(thread_id_of(w2), tid);
  ASSERT_OK(call([&]() -> value { vorn_win32_worker_job_finish(w2); return VORN_UNIT; }));
  EXPECT_EQ(d2.thread.load(), tid);
  EXPECT_EQ(d2.runs.load(), 1);
  EXPECT_EQ(d1.runs.load(), 1);   /* the first job did not run again */
  EXPECT_EQ(d2.saw_stop.load(), 0);
}

TEST_F(PoolWorker, StopBeforeTheFirstCheckIsSeenThere)
{
  RawHandle gate(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  JobData d;
  d.gate = gate.get();
  LPWORKER w = nullptr;
  ASSERT_OK(call([&]() -> value { w = vorn_win32_worker_job_submit(job, &d); return VORN_UNIT; }));
  ASSERT_NE(w, nullptr);
  vorn_win32_worker_job_stop(w);
  SetEvent(gate.get());
  ASSERT_OK(call([&]() -> value { vorn_win32_worker_job_finish(w); return VORN_UNIT; }));
  EXPECT_EQ(d.saw_stop.load(), 1);

  /* The reused worker's stop event was reset for the next job. */
  JobData d2;
  LPWORKER w2 = nullptr;
  ASSERT_OK(call([&]() -> value { w2 = vorn_win32_worker_job_submit(job, &d2); return VORN_UNIT; }));
  EXPECT_EQ(w2, w);
  ASSERT_OK(call([&]() -> value { vorn_win32_worker_job_finish(w2); return VORN_UNIT; }));
  EXPECT_EQ(d2.saw_stop.load(), 0);
}

TEST_F(PoolWorker, DoneEventAndStoppableJob)
{
  RawHandle gate(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  JobData d;
  d.gate = gate.get();
  d.wait_for_stop = true;
  LPWORKER w = nullptr;
  ASSERT_OK(call([&]() -> value { w = vorn_win32_worker_job_submit(job, &d); return VORN_UNIT; }));
  HANDLE done = vorn_win32_worker_job_event_done(w);
  ASSERT_EQ(done, w->hJobDone);
  EXPECT_EQ(WaitForSingleObject(w->hJobStarted, 5000), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(done, 0), (DWORD)WAIT_TIMEOUT);
  SetEvent(gate.get());
  /* Past its first check the job waits to be stopped. */
  EXPECT_EQ(WaitForSingleObject(done, 100), (DWORD)WAIT_TIMEOUT);
  EXPECT_EQ(d.saw_stop.load(), 0);
  vorn_win32_worker_job_stop(w);
  EXPECT_EQ(WaitForSingleObject(done, 5000), WAIT_OBJECT_0);
  ASSERT_OK(call([&]() -> value { vorn_win32_worker_job_finish(w); return VORN_UNIT; }));
  EXPECT_EQ(d.runs.load(), 1);
}

TEST_F(PoolWorker, IdleListKeepsSixteenWorkers)
{
  RawHandle gate(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  const int n = WORKER_IDLE_MAX + 1;
  std::vector<JobData> data(n);
  std::vector<LPWORKER> workers(n, nullptr);
  std::vector<HANDLE> threads(n, nullptr);
  std::vector<DWORD> ids(n, 0);
  /* All jobs held at the gate: every submission needs a worker of its own. */
  for (int k = 0; k < n; k++) {
    data[k].gate = gate.get();
    ASSERT_OK(call([&]() -> value { workers[k] = vorn_win32_worker_job_submit(job, &data[k]); return VORN_UNIT; }));
    ASSERT_NE(workers[k], nullptr);
    threads[k] = dup_handle(workers[k]->hThread);
    ids[k] = thread_id_of(workers[k]);
  }
  EXPECT_EQ(std::set<DWORD>(ids.begin(), ids.end()).size(), (size_t)n);
  SetEvent(gate.get());
  for (int k = 0; k < n; k++)
    ASSERT_OK(call([&]() -> value { vorn_win32_worker_job_finish(workers[k]); return VORN_UNIT; }));
  /* The seventeenth came back to a full list: its thread ended. */
  for (int k = 0; k < n - 1; k++) EXPECT_FALSE(ended(threads[k])) << "worker " << k;
  EXPECT_TRUE(ended(threads[n - 1], 5000));

  /* Sixteen jobs at once are served by the sixteen idle threads; one more
   * needs a new thread. */
  std::set<DWORD> idle(ids.begin(), ids.end() - 1);
  ResetEvent(gate.get());
  std::vector<JobData> again(n);
  std::vector<LPWORKER> w2(n, nullptr);
  for (int k = 0; k < n; k++) {
    again[k].gate = gate.get();
    ASSERT_OK(call([&]() -> value { w2[k] = vorn_win32_worker_job_submit(job, &again[k]); return VORN_UNIT; }));
    ASSERT_NE(w2[k], nullptr);
    if (k < n - 1)
      EXPECT_EQ(idle.count(thread_id_of(w2[k])), 1u) << "job " << k << " did not reuse an idle worker";
    else
      EXPECT_EQ(idle.count(thread_id_of(w2[k])), 0u) << "the seventeenth job reused a worker";
  }
  SetEvent(gate.get());
  for (int k = 0; k < n; k++)
    ASSERT_OK(call([&]() -> value { vorn_win32_worker_job_finish(w2[k]); return VORN_UNIT; }));
  for (int k = 0; k < n; k++) EXPECT_EQ(again[k].runs.load(), 1);
  for (HANDLE t : threads) CloseHandle(t);
}

TEST_F(PoolWorker, CleanupEndsIdleWorkersAndIsIdempotent)
{
  RawHandle gate(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  std::vector<JobData> data(3);
  std::vector<LPWORKER> workers(3);
  std::vector<HANDLE> threads;
  for (int k = 0; k < 3; k++) {
    data[k].gate = gate.get();
    ASSERT_OK(call([&]() -> value { workers[k] = vorn_win32_worker_job_submit(job, &data[k]); return VORN_UNIT; }));
    threads.push_back(dup_handle(workers[k]->hThread));
  }
  SetEvent(gate.get());
  for (int k = 0; k < 3; k++)
    ASSERT_OK(call([&]() -> value { vorn_win32_worker_job_finish(workers[k]); return VORN_UNIT; }));
  for (HANDLE t : threads) EXPECT_FALSE(ended(t));
  vorn_win32_worker_cleanup();
  for (HANDLE t : threads) EXPECT_TRUE(ended(t, 5000));
  vorn_win32_worker_cleanup();   /* the second call does nothing */

  /* Without a pool, a job still runs on a worker of its own, which goes
   * away when the job is finished. */
  JobData d;
  LPWORKER w = nullptr;
  ASSERT_OK(call([&]() -> value { w = vorn_win32_worker_job_submit(job, &d); return VORN_UNIT; }));
  ASSERT_NE(w, nullptr);
  HANDLE t = dup_handle(w->hThread);
  ASSERT_OK(call([&]() -> value { vorn_win32_worker_job_finish(w); return VORN_UNIT; }));
  EXPECT_EQ(d.runs.load(), 1);
  EXPECT_TRUE(ended(t, 5000));
  CloseHandle(t);
  for (HANDLE h : threads) CloseHandle(h);
  vorn_win32_worker_init();
}

TEST_F(PoolWorker, NoWorkerToBeHadGivesNullAndRunsNothing)
{
  /* The pool is empty, so the submission must make a worker, and its
   * record cannot be allocated. */
  JobData d;
  LPWORKER w = reinterpret_cast<LPWORKER>(1);
  vorn_stat_fail_nth(1);
  VornResult r = call([&]() -> value { w = vorn_win32_worker_job_submit(job, &d); return VORN_UNIT; });
  vorn_stat_fail_nth(0);
  ASSERT_OK(r);
  EXPECT_EQ(w, nullptr);
  EXPECT_EQ(vorn_win32_worker_job_event_done(w), nullptr);
  vorn_win32_worker_job_stop(w);
  ASSERT_OK(call([&]() -> value { vorn_win32_worker_job_finish(w); return VORN_UNIT; }));
  Sleep(50);
  EXPECT_EQ(d.runs.load(), 0);

  /* The next submission is served as usual. */
  ASSERT_OK(call([&]() -> value { w = vorn_win32_worker_job_submit(job, &d); return VORN_UNIT; }));
  ASSERT_NE(w, nullptr);
  ASSERT_OK(call([&]() -> value { vorn_win32_worker_job_finish(w); return VORN_UNIT; }));
  EXPECT_EQ(d.runs.load(), 1);
}

TEST_F(PoolWorker, SeveralHostThreadsShareThePool)
{
  const int nthreads = 4, jobs_each = 50;
  std::atomic<int> counter{0};
  std::atomic<int> failures{0};
  std::vector<std::set<DWORD>> seen(nthreads);
  /* The main thread lets the others hold the runtime lock in turn. */
  vorn_enter_blocking_section();
  std::vector<std::thread> ts;
  for (int t = 0; t < nthreads; t++) {
    ts.emplace_back([&, t] {
      vorn_host_attach_thread();
      vorn_leave_blocking_section();
      for (int k = 0; k < jobs_each; k++) {
        JobData d;
        d.counter = &counter;
        LPWORKER w = vorn_win32_worker_job_submit(job, &d);
        if (w == nullptr) {
          failures++;
          continue;
        }
        seen[t].insert(thread_id_of(w));
        vorn_win32_worker_job_finish(w);
        if (d.runs.load() != 1) failures++;
      }
      vorn_host_detach_thread();
    });
  }
  for (auto &th : ts) th.join();
  vorn_leave_blocking_section();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(counter.load(), nthreads * jobs_each);
  /* At most one worker per concurrent submitter ever existed. */
  std::set<DWORD> all;
  for (auto &s : seen) all.insert(s.begin(), s.end());
  EXPECT_LE(all.size(), (size_t)nthreads);
}

}  // namespace

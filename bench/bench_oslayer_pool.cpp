/* Running an empty background job: submit and finish on the worker pool,
 * against creating and joining a thread per job.  oslayer.dll is loaded by
 * name; the host runs in its normal mode. */
#include <cstdio>

#include "bench_oslayer.h"
#include "vorn.h"
#include "oslayer/winworker.h"

static HMODULE oslayer;

template <class F> static F sym(F, const char *name) { return bench::sym<F>(oslayer, name); }

static decltype(&vorn_unix_startup) p_startup;
static decltype(&vorn_unix_cleanup) p_cleanup;
static decltype(&vorn_win32_worker_job_submit) p_submit;
static decltype(&vorn_win32_worker_job_finish) p_finish;

static volatile LONG jobs_run;

static void empty_job(HANDLE, void *) { InterlockedIncrement(&jobs_run); }

static DWORD WINAPI empty_thread(LPVOID) { InterlockedIncrement(&jobs_run); return 0; }

static void thread_per_job()
{
  HANDLE t = CreateThread(nullptr, 4000, empty_thread, nullptr, 0, nullptr);
  WaitForSingleObject(t, INFINITE);
  CloseHandle(t);
}

static void pool_job()
{
  LPWORKER w = p_submit(empty_job, nullptr);
  p_finish(w);
}

int main()
{
  oslayer = bench::start_oslayer();
  p_startup = sym(p_startup, "vorn_unix_startup");
  p_cleanup = sym(p_cleanup, "vorn_unix_cleanup");
  p_submit = sym(p_submit, "vorn_win32_worker_job_submit");
  p_finish = sym(p_finish, "vorn_win32_worker_job_finish");
  p_startup(VORN_UNIT);

  bench::ratio("empty job: pool submit+finish vs thread", thread_per_job, pool_job, 2000, 7);

  p_cleanup(VORN_UNIT);
  bench::line("jobs run", bench::count("count", (double)jobs_run, "jobs"));
  return bench::summary();
}

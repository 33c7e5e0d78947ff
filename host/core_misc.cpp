/* Memory profiler records and the spin back-off of library spin loops. */
#include "core_private.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sched.h>
#include <time.h>
#endif

// Keeps the latest allocation sample and a count of samples, both guarded by vorn__tables_lock,
// and separately paces threads that wait in a spin loop.
struct vorn_memprof_record vorn__memprof_last = {VORN_UNIT, 0, 0, 0};
static uintnat memprof_count;

void vorn_memprof_sample_block(value block, uintnat allocated_words, uintnat sampled_words, int source)
{
  VORN_CHECK_RUNNING("vorn_memprof_sample_block");
  pthread_mutex_lock(&vorn__tables_lock);
  vorn__memprof_last.block = block;
  vorn__memprof_last.allocated_words = allocated_words;
  vorn__memprof_last.sampled_words = sampled_words;
  vorn__memprof_last.source = source;
  // Counted under the same lock hold that stores the record, though reading both takes two calls,
  // between which another report may arrive.
  memprof_count++;
  pthread_mutex_unlock(&vorn__tables_lock);
}

uintnat vorn_memprof_report_count(void)
{
  pthread_mutex_lock(&vorn__tables_lock);
  uintnat n = memprof_count;
  pthread_mutex_unlock(&vorn__tables_lock);
  return n;
}

struct vorn_memprof_record vorn_memprof_last_report(void)
{
  pthread_mutex_lock(&vorn__tables_lock);
  // Copied whole under the lock, so the fields come from one report.
  struct vorn_memprof_record r = vorn__memprof_last;
  pthread_mutex_unlock(&vorn__tables_lock);
  return r;
}

/* The first spins only yield; later ones sleep a millisecond. */
unsigned vorn_plat_spin_back_off(unsigned spins, const struct vorn_plat_srcloc *loc)
{
  (void)loc;
#ifdef _WIN32
  Sleep(spins < 8 ? 0 : 1);
#else
  if (spins < 8) {
    sched_yield();
  } else {
    struct timespec ts = {0, 1000000};
    nanosleep(&ts, NULL);
  }
#endif
  // The caller passes this back in next time; starting from 0, the ninth call is the first to
  // sleep.
  return spins + 1;
}

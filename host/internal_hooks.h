/* Points inside the runtime where the event producer listens.  Each is
 * NULL until tracing starts; the collector and allocator call them when
 * set.  Private to vornrt. */
#ifndef VORN_HOST_INTERNAL_HOOKS_H
#define VORN_HOST_INTERNAL_HOOKS_H

#include "../hostapi/vorn.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Collection phases reported as begin/end pairs. */
enum vorn_gc_phase {
  VORN_PHASE_COLLECTION = 0,      /* a whole collection */
  VORN_PHASE_ROOTS = 1,           /* scanning roots */
  VORN_PHASE_COPY = 2,            /* copying reachable blocks */
  VORN_PHASE_FINALISE = 3         /* running finalisers */
};

extern void (*vorn_hook_gc_phase)(int begin, int phase);
/* After a collection: words live after it, words copied. */
extern void (*vorn_hook_gc_counters)(uintnat live_words, uintnat heap_words);
/* Every block allocated on the collected heap (size in words). */
extern void (*vorn_hook_alloc)(uintnat wosize);

#ifdef __cplusplus
}
#endif

#endif

/* The collected heap: bump allocation in one space and a copying collector
 * that evacuates every reachable block into a fresh space.  In checked mode
 * the collector runs at every allocation and the evacuated space is made
 * inaccessible for a few collections, so a stale pointer faults at once. */
#include "core_private.h"
#include "internal_hooks.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#endif

// Allocates blocks from per-domain buffers cut out of one mapped space and reclaims memory by
// copying. When a domain's buffer runs short, refill cuts another piece or stops the world for
// collect_stopped. That copies what the roots reach into a new space, redirects the scanned slots,
// finalises dead blocks and retires the old space. Since blocks move, host code keeps a value
// across a collection only through a slot the collector scans. Roots, named values and finalisable
// blocks share vorn__tables_lock; after start-up, alloc_ptr changes under vorn__world_lock or with
// the world stopped.
struct space {
  char *base;
  size_t bytes;
  struct space *next;
};

#define SPACE_GRAIN ((size_t)65536)
#define QUARANTINE_SPACES 6       /* spaces kept inaccessible in checked mode */
#define FREE_SPACES_KEPT 4
#define ALLOC_CHUNK_WORDS ((uintnat)8192)   /* a domain's allocation buffer */

/* Forwarded block: colour bits 3 (never set on a live block) and the
 * forward tag; field 0 holds the new address. */
#define FWD_LOW_BITS ((3u << VORN_COLOR_SHIFT) | VORN_FORWARD_TAG)
// Covers the tag and colour bits below the size field, so a forwarded header is recognised
// whatever the size of its block.
#define LOW_BITS_MASK (((uintnat)1 << VORN_SIZE_SHIFT) - 1)

static struct space *cur_space;
static value *alloc_ptr;          /* next header slot */
static value *alloc_end;
static struct space *free_spaces;
static int n_free_spaces;
// A ring: q_first is the oldest entry and q_count the number in use.
static struct space *quarantine[QUARANTINE_SPACES];
static int q_first, q_count;
static struct space *closed_space;   /* the current space, closed (checked mode) */
// Lower bound, in words, for the space an unchecked collection copies into. Collections raise it
// and never lower it.
static uintnat heap_target_words;
static uintnat gc_counter;
static int in_gc;                 /* a collection runs (world stopped) */

// Bounds of the words being evacuated. Both are NULL outside a collection, which makes in_from
// reject every value.
static char *from_lo, *from_hi;
static value *to_ptr;

struct root_list {
  value **items;
  size_t n, cap;
};
// The lists hold addresses of slots, not values, and a collection scans all three in the same way.
static struct root_list global_roots, gen_roots, internal_roots;

// These entries are not scanned as roots, so being listed here does not keep a block alive.
static value *finalisable;
static size_t n_finalisable, cap_finalisable;

struct named_value {
  char *name;
  // vorn_named_value hands out the address of this field, so a node must neither move nor be
  // freed.
  value v;
  struct named_value *next;
};
static struct named_value *named_values;

/* ------------------------------------------------------------------ */
/* Spaces                                                              */
/* ------------------------------------------------------------------ */

static struct space *map_space(size_t bytes)
{
  struct space *sp = (struct space *)malloc(sizeof(struct space));
  if (sp == NULL) vorn_fatal_error("out of memory for the heap");
#ifdef _WIN32
  void *p = VirtualAlloc(NULL, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (p == NULL) vorn_fatal_error("cannot map %lu bytes of heap", (unsigned long)bytes);
#else
  void *p = mmap(NULL, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) vorn_fatal_error("cannot map %lu bytes of heap", (unsigned long)bytes);
#endif
  sp->base = (char *)p;
  sp->bytes = bytes;
  sp->next = NULL;
  return sp;
}

static void unmap_space(struct space *sp)
{
#ifdef _WIN32
  // MEM_RELEASE demands a size of 0 and releases the whole reservation.
  VirtualFree(sp->base, 0, MEM_RELEASE);
#else
  munmap(sp->base, sp->bytes);
#endif
  free(sp);
}

static void protect_space(struct space *sp, int inaccessible)
{
#ifdef _WIN32
  DWORD old;
  if (!VirtualProtect(sp->base, sp->bytes, inaccessible ? PAGE_NOACCESS : PAGE_READWRITE, &old))
    vorn_fatal_error("cannot change the protection of the heap");
#else
  if (mprotect(sp->base, sp->bytes, inaccessible ? PROT_NONE : PROT_READ | PROT_WRITE) != 0)
    vorn_fatal_error("cannot change the protection of the heap");
#endif
}

static struct space *get_space(uintnat words)
{
  size_t need = (size_t)words * sizeof(value);
  // Rounds up to a whole grain: 10000 words of 8 bytes are 80000 bytes and become 131072.
  need = (need + SPACE_GRAIN - 1) / SPACE_GRAIN * SPACE_GRAIN;
  struct space **pp = &free_spaces;
  while (*pp != NULL) {
    struct space *sp = *pp;
    // The upper limit stops a small request from tying up a far larger space. A reused space still
    // holds its old contents.
    if (sp->bytes >= need && sp->bytes <= 4 * need) {
      *pp = sp->next;
      n_free_spaces--;
      sp->next = NULL;
      return sp;
    }
    pp = &sp->next;
  }
  return map_space(need);
}

static void keep_free_space(struct space *sp)
{
  if (n_free_spaces >= FREE_SPACES_KEPT) {
    /* Drop the oldest kept space (the last one). */
    struct space **pp = &free_spaces;
    while ((*pp)->next != NULL) pp = &(*pp)->next;
    unmap_space(*pp);
    *pp = NULL;
    n_free_spaces--;
  }
  // Added at the front, which is what makes the last entry the oldest.
  sp->next = free_spaces;
  free_spaces = sp;
  n_free_spaces++;
}

static void release_space(struct space *sp)
{
  if (!vorn__checked) {
    keep_free_space(sp);
    return;
  }
  protect_space(sp, 1);
  // A full ring gives up its oldest space, which must be made accessible again before it joins the
  // free list, or get_space would hand out memory that faults.
  if (q_count == QUARANTINE_SPACES) {
    struct space *old = quarantine[q_first];
    q_first = (q_first + 1) % QUARANTINE_SPACES;
    q_count--;
    protect_space(old, 0);
    keep_free_space(old);
  }
  // With q_first at 2 and 5 entries left, the new space goes into slot 1.
  quarantine[(q_first + q_count) % QUARANTINE_SPACES] = sp;
  q_count++;
}

// Up to six spaces can leave at once while the free list holds four, so keep_free_space unmaps the
// surplus.
static void flush_quarantine(void)
{
  while (q_count > 0) {
    struct space *old = quarantine[q_first];
    q_first = (q_first + 1) % QUARANTINE_SPACES;
    q_count--;
    protect_space(old, 0);
    keep_free_space(old);
  }
}

#ifdef _WIN32
static int in_quarantine(const char *addr)
{
  for (int i = 0; i < q_count; i++) {
    struct space *sp = quarantine[(q_first + i) % QUARANTINE_SPACES];
    if (addr >= sp->base && addr < sp->base + sp->bytes) return 1;
  }
  return 0;
}

#define CLOSED_MESSAGE                                                       \
  "Fatal error: heap access inside a blocking section at %p (a host value " \
  "was used while the runtime lock was released)\n"

#define STALE_MESSAGE                                                        \
  "Fatal error: stale pointer: access to an evacuated heap space at %p (a " \
  "value that was not registered as a root was used after an allocation "   \
  "or a blocking section)\n"

/* Name the fault when a stale pointer into a protected space is used. */
static LONG CALLBACK stale_pointer_handler(EXCEPTION_POINTERS *info)
{
  EXCEPTION_RECORD *rec = info->ExceptionRecord;
  if (rec->ExceptionCode == EXCEPTION_ACCESS_VIOLATION && rec->NumberParameters >= 2) {
    // Element 1 of an access violation record is the address that was touched.
    const char *addr = (const char *)rec->ExceptionInformation[1];
    struct space *closed = closed_space;
    if (closed != NULL && addr >= closed->base && addr < closed->base + closed->bytes) {
      fprintf(stderr, CLOSED_MESSAGE, (const void *)addr);
      fflush(stderr);
      // Status 3 sets these faults apart from the 2 of vorn_fatal_error.
      _exit(3);
    }
    if (in_quarantine(addr)) {
      fprintf(stderr, STALE_MESSAGE, (const void *)addr);
      fflush(stderr);
      _exit(3);
    }
  }
  // Faults at other addresses are left to the remaining handlers.
  return EXCEPTION_CONTINUE_SEARCH;
}
#endif

void vorn__gc_init(void)
{
#ifdef _WIN32
  // The argument 1 places this handler ahead of those already registered.
  AddVectoredExceptionHandler(1, stale_pointer_handler);
#endif
  // The minimum of 4096 words of 8 bytes is 32768 bytes, which get_space still rounds up to 65536.
  if (vorn_params.heap_words < 4096) vorn_params.heap_words = 4096;
  heap_target_words = vorn_params.heap_words;
  cur_space = get_space(heap_target_words);
  alloc_ptr = (value *)cur_space->base;
  alloc_end = (value *)(cur_space->base + cur_space->bytes);
}

void vorn__gc_set_checked(int checked)
{
  // Leaving checked mode has protections to undo: the current space may be closed, and
  // release_space no longer cycles the quarantine once the mode is off.
  if (!checked) {
    pthread_mutex_lock(&vorn__world_lock);
    vorn__heap_set_open(1);
    pthread_mutex_unlock(&vorn__world_lock);
    flush_quarantine();
  }
}

// Opening goes by closed_space and not by the mode, so it still works after checked mode ends, and
// opening twice does nothing more. Closing is skipped during a collection, which has to read and
// replace the current space.
void vorn__heap_set_open(int open)
{
  if (open) {
    if (closed_space != NULL) {
      protect_space(closed_space, 0);
      closed_space = NULL;
    }
  } else if (vorn__checked && cur_space != NULL && !in_gc) {
    protect_space(cur_space, 1);
    closed_space = cur_space;
  }
}

/* ------------------------------------------------------------------ */
/* Copying                                                             */
/* ------------------------------------------------------------------ */

static inline int in_from(value v)
{
  // The lower bound is strict because a value points just past its header, so the first block
  // starts one word above from_lo.
  return vorn_is_block(v) && (char *)v > from_lo && (char *)v < from_hi;
}

static value copy_block(value v)
{
  header_t hd = vorn_hd_val(v);
  // The block was already moved through another reference. Returning the same new address keeps
  // sharing intact and lets cycles end.
  if ((hd & LOW_BITS_MASK) == FWD_LOW_BITS) return vorn_field(v, 0);
  mlsize_t sz = vorn_wosize_hd(hd);
  value *dst = to_ptr;
  dst[0] = (value)hd;
  // The copy must come before the forwarding mark, which overwrites the old header and field 0.
  memcpy(dst + 1, (value *)v, sz * sizeof(value));
  to_ptr += sz + 1;
  value nv = (value)(dst + 1);
  vorn_hd_val(v) = vorn_make_header(sz, VORN_FORWARD_TAG, 3);
  vorn_field(v, 0) = nv;
  return nv;
}

// Immediates and addresses outside the old space stay as they are. Scanning a slot twice is
// therefore harmless: the second time it already points into the new space.
static inline void scan_slot(value *p)
{
  value v = *p;
  if (in_from(v)) *p = copy_block(v);
}

static void scan_local_roots(struct vorn_local_roots *lr)
{
  for (; lr != NULL; lr = lr->next)
    for (intnat i = 0; i < lr->ntables; i++)
      for (intnat j = 0; j < lr->nitems; j++) scan_slot(&lr->tables[i][j]);
}

static void scan_handlers(struct vorn_exn_handler *h)
{
  for (; h != NULL; h = h->prev) scan_slot(&h->exn);
}

static void scan_root_list(struct root_list *l)
{
  for (size_t i = 0; i < l->n; i++) scan_slot(l->items[i]);
}

static void hook_action(void *fdata, value v, value *p)
{
  (void)fdata;
  (void)v;
  // The slot is passed on rather than v, because it is the slot that needs the new address.
  scan_slot(p);
}

/* Every domain: the chain of the thread whose context is in its state,
 * then the scanning hook for that state.  Then the saved contexts of the
 * threads the default hooks switched out, global and named roots. */
static void scan_roots(void)
{
  void (*hook)(vorn_scanning_action, vorn_scanning_action_flags, void *, vorn_domain_state *) =
      __atomic_load_n(&vorn_scan_roots_hook, __ATOMIC_ACQUIRE);
  for (intnat d = 0; d < vorn_params.max_domains; d++) {
    vorn_domain_state *ds = __atomic_load_n(&vorn__domains[d], __ATOMIC_ACQUIRE);
    if (ds == NULL) continue;
    scan_local_roots(ds->local_roots);
    scan_handlers(ds->exn_handler);
    scan_slot(&ds->backtrace_last_exn);
    if (hook != NULL) hook(hook_action, 0, NULL, ds);
  }
  pthread_mutex_lock(&vorn__threads_lock);
  struct host_thread *th = vorn__threads;
  // The list is circular and the loop body runs before its test, so an empty list has to be caught
  // first.
  if (th != NULL) {
    do {
      if (th->saved) {
        scan_local_roots(th->local_roots);
        scan_handlers(th->exn_handler);
        scan_slot(&th->backtrace_last_exn);
      }
      th = th->next;
    } while (th != vorn__threads);
  }
  pthread_mutex_unlock(&vorn__threads_lock);
  scan_root_list(&global_roots);
  scan_root_list(&gen_roots);
  scan_root_list(&internal_roots);
  for (struct named_value *nv = named_values; nv != NULL; nv = nv->next) scan_slot(&nv->v);
}

static void scan_copied(value *scan)
{
  // The new space doubles as the work queue. scan_slot appends copies and so advances to_ptr while
  // the loop runs; when scan catches up, everything reachable has moved, without recursion.
  while (scan < to_ptr) {
    header_t hd = (header_t)*scan;
    mlsize_t sz = vorn_wosize_hd(hd);
    // Tags from VORN_NO_SCAN_TAG up mark contents that are not values, so such blocks are stepped
    // over whole.
    if (vorn_tag_hd(hd) < VORN_NO_SCAN_TAG)
      for (mlsize_t i = 1; i <= sz; i++) scan_slot(scan + i);
    scan += sz + 1;
  }
}

/* The profiler's last report refers to its block weakly: it follows the
 * block when the block survives and forgets it when it dies, so a report
 * never keeps a block (and the resources it owns) alive. */
static void update_weak_memprof(void)
{
  value v = vorn__memprof_last.block;
  // This runs after scan_copied, when a block of the old space without a forwarding mark is known
  // to be dead.
  if (!in_from(v)) return;
  if ((vorn_hd_val(v) & LOW_BITS_MASK) == FWD_LOW_BITS)
    vorn__memprof_last.block = vorn_field(v, 0);
  else
    vorn__memprof_last.block = VORN_UNIT;
}

/* Custom blocks with a finaliser that were not reached: finalise their old
 * copy, which is still readable, and forget them. */
static void finalise_dead(void)
{
  // Compacts the table in place; keep never passes i, so no unread entry is overwritten. With A
  // and C alive and B dead, the entries A, B, C become the new addresses of A and C, and keep ends
  // at 2.
  size_t keep = 0;
  size_t n = n_finalisable;
  for (size_t i = 0; i < n; i++) {
    value v = finalisable[i];
    if ((vorn_hd_val(v) & LOW_BITS_MASK) == FWD_LOW_BITS) {
      finalisable[keep++] = vorn_field(v, 0);
    } else {
      // copy_block never touched a dead block, so its header and operations pointer are still
      // intact.
      struct vorn_custom_operations *ops = vorn_custom_ops_val(v);
      if (ops != NULL && ops->finalize != NULL) ops->finalize(v);
    }
  }
  n_finalisable = keep;
}

static inline void phase(int begin, int ph)
{
  if (vorn_hook_gc_phase != NULL) vorn_hook_gc_phase(begin, ph);
}

/* The collection proper, with the world stopped.  The requester gets a
 * buffer of at least reserve_words from the fresh space (0: none). */
static void collect_stopped(uintnat request_words, struct domain_extra *requester)
{
  in_gc = 1;
  // Kept per thread. vorn__alloc_block and vorn__collect stop the program when they see it, since
  // a finaliser that allocated would be working on a half-switched heap.
  vorn__tls()->collecting = 1;
  phase(1, VORN_PHASE_COLLECTION);
  struct space *from = cur_space;
  uintnat used = (uintnat)(alloc_ptr - (value *)from->base);
  // Sized for the worst case in which everything survives, with the request still fitting behind
  // it, so copying cannot run out of room midway.
  uintnat need = used + request_words + 1;
  uintnat want = need;
  if (!vorn__checked && want < heap_target_words) want = heap_target_words;
  struct space *to = get_space(want);
  from_lo = from->base;
  // Ends at alloc_ptr because the words beyond it were never handed out.
  from_hi = (char *)alloc_ptr;
  to_ptr = (value *)to->base;

  phase(1, VORN_PHASE_ROOTS);
  scan_roots();
  phase(0, VORN_PHASE_ROOTS);
  phase(1, VORN_PHASE_COPY);
  // Starts at the base, so it first visits the blocks that the roots brought over and then
  // whatever those lead to.
  scan_copied((value *)to->base);
  phase(0, VORN_PHASE_COPY);
  update_weak_memprof();
  phase(1, VORN_PHASE_FINALISE);
  // Needs the finished copy to tell dead from alive, and must precede release_space, which can
  // make the old blocks unreadable.
  finalise_dead();
  phase(0, VORN_PHASE_FINALISE);

  uintnat live = (uintnat)(to_ptr - (value *)to->base);
  cur_space = to;
  alloc_ptr = to_ptr;
  alloc_end = (value *)(to->base + to->bytes);
  from_lo = from_hi = NULL;
  /* Every domain's buffer lay in the old space. */
  for (intnat d = 0; d < vorn_params.max_domains; d++) {
    vorn_domain_state *ds = __atomic_load_n(&vorn__domains[d], __ATOMIC_ACQUIRE);
    // An empty buffer sends the domain to refill at its next allocation; the old pointers would
    // place new blocks in the retired space.
    if (ds != NULL) VORN_DOMAIN_EXTRA(ds)->buf_ptr = VORN_DOMAIN_EXTRA(ds)->buf_end = NULL;
  }
  if (requester != NULL && request_words > 0) {
    uintnat take = request_words;
    uintnat avail = (uintnat)(alloc_end - alloc_ptr);
    // Unchecked, the buffer is at least a chunk if that much is free, else all that is left. That
    // is never less than the request, because the space was sized to include it. Checked mode
    // hands out exactly the request.
    if (!vorn__checked) take = avail < ALLOC_CHUNK_WORDS ? avail : (ALLOC_CHUNK_WORDS > take ? ALLOC_CHUNK_WORDS : take);
    requester->buf_ptr = alloc_ptr;
    requester->buf_end = alloc_ptr + take;
    alloc_ptr += take;
  }
  release_space(from);
  if (!vorn__checked) {
    /* Keep at least half of the space free after a collection. */
    uintnat wanted = 2 * (live + request_words + 1);
    // With 3000 live words and a request of 9, wanted is 2 * 3010 = 6020. A raised target takes
    // effect at the next collection, since the present space is already chosen.
    if (wanted > heap_target_words) heap_target_words = wanted;
  }
  gc_counter++;
  if (vorn_hook_gc_counters != NULL)
    vorn_hook_gc_counters(live, (uintnat)(to->bytes / sizeof(value)));
  phase(0, VORN_PHASE_COLLECTION);
  in_gc = 0;
  vorn__tls()->collecting = 0;
}

void vorn__collect(uintnat request_words)
{
  if (vorn__tls()->collecting) vorn_fatal_error("the heap was used during a collection (a finaliser must not allocate)");
  vorn__world_stop();
  // Without a requester, request_words just enlarges the new space and no buffer is handed out.
  collect_stopped(request_words, NULL);
  vorn__world_resume();
}

/* A new buffer for the calling domain: a piece of the current space, or
 * a collection when the space is full (always one in checked mode). */
static void refill(struct domain_extra *ex, uintnat words)
{
  if (!vorn__checked) {
    // Domains share alloc_ptr, so pieces are cut under the lock. Whatever was left in the domain's
    // previous buffer goes unused until a collection.
    pthread_mutex_lock(&vorn__world_lock);
    uintnat avail = (uintnat)(alloc_end - alloc_ptr);
    if (avail >= words) {
      uintnat take = words > ALLOC_CHUNK_WORDS ? words : ALLOC_CHUNK_WORDS;
      // For 3 words with 5000 free, the chunk of 8192 is cut to 5000, which takes the rest of the
      // space.
      if (take > avail) take = avail;
      ex->buf_ptr = alloc_ptr;
      ex->buf_end = alloc_ptr + take;
      alloc_ptr += take;
      pthread_mutex_unlock(&vorn__world_lock);
      return;
    }
    pthread_mutex_unlock(&vorn__world_lock);
  }
  vorn__world_stop();
  // collect_stopped reads the allocation state afresh, so it does not matter if another domain
  // changed it after the unlock.
  collect_stopped(words, ex);
  vorn__world_resume();
}

// The fields are left unset. The caller must fill them before the next allocation, or a collection
// would take leftover words of a scanned block for values.
value vorn__alloc_block(mlsize_t wosize, tag_t tag)
{
  if (wosize > VORN_MAX_WOSIZE) vorn_raise_out_of_memory();
  uintnat words = wosize + 1;
  if (vorn__tls()->collecting) vorn_fatal_error("the heap was used during a collection (a finaliser must not allocate)");
  vorn_domain_state *ds = vorn__state();
  if (ds == NULL) vorn_bad_vorn_state();
  // Comes before the buffer is read, because a collection that runs meanwhile empties it.
  if (__atomic_load_n(&ds->action_pending, __ATOMIC_RELAXED) || __atomic_load_n(&vorn__stw, __ATOMIC_RELAXED))
    vorn__poll();
  struct domain_extra *ex = VORN_DOMAIN_EXTRA(ds);
  // After a collection both pointers are NULL and their difference is 0, which also leads to
  // refill. On return the buffer holds at least the requested words.
  if (vorn__checked || (uintnat)(ex->buf_end - ex->buf_ptr) < words) refill(ex, words);
  value *hp = ex->buf_ptr;
  hp[0] = (value)vorn_make_header(wosize, tag, 0);
  // The header counts too: a block of 2 fields uses 3 words.
  ex->buf_ptr += words;
  if (vorn_hook_alloc != NULL) vorn_hook_alloc(wosize);
  return (value)(hp + 1);
}

// The heap has no generations, so this does the same whole copy as vorn_full_major.
void vorn_minor_collection(void)
{
  VORN_CHECK_RUNNING("vorn_minor_collection");
  vorn__collect(0);
}

void vorn_full_major(void)
{
  VORN_CHECK_RUNNING("vorn_full_major");
  vorn__collect(0);
}

uintnat vorn_gc_count(void) { return gc_counter; }

// Finalisers run inside the collection, for listed blocks that it finds unreachable; those still
// referenced are kept for later.
void vorn_run_finalisers(void)
{
  VORN_CHECK_RUNNING("vorn_run_finalisers");
  vorn__collect(0);
}

// Covers the whole current space, including words not yet allocated. Addresses in retired spaces
// do not count.
int vorn__in_heap(const void *p)
{
  const char *c = (const char *)p;
  struct space *sp = cur_space;
  return sp != NULL && c >= sp->base && c < sp->base + sp->bytes;
}

// Orders running threads that use the root lists, the finaliser table and the named values. The
// collector reads these without it, relying on the stopped world.
pthread_mutex_t vorn__tables_lock = PTHREAD_MUTEX_INITIALIZER;

// Entries are not checked for duplicates: a block added twice would be finalised twice.
void vorn__add_finalisable(value v)
{
  pthread_mutex_lock(&vorn__tables_lock);
  if (n_finalisable == cap_finalisable) {
    size_t cap = cap_finalisable ? 2 * cap_finalisable : 64;
    value *p = (value *)realloc(finalisable, cap * sizeof(value));
    if (p == NULL) vorn_fatal_error("out of memory for the finaliser table");
    finalisable = p;
    cap_finalisable = cap;
  }
  finalisable[n_finalisable++] = v;
  pthread_mutex_unlock(&vorn__tables_lock);
}

/* ------------------------------------------------------------------ */
/* Global roots and named values                                       */
/* ------------------------------------------------------------------ */

static void root_add(struct root_list *l, value *r)
{
  pthread_mutex_lock(&vorn__tables_lock);
  if (l->n == l->cap) {
    size_t cap = l->cap ? 2 * l->cap : 32;
    value **p = (value **)realloc(l->items, cap * sizeof(value *));
    if (p == NULL) vorn_fatal_error("out of memory for the root table");
    l->items = p;
    l->cap = cap;
  }
  // The address of the slot is stored, so its memory must stay valid until it is removed. A slot
  // added twice has to be removed twice.
  l->items[l->n++] = r;
  pthread_mutex_unlock(&vorn__tables_lock);
}

static void root_remove(struct root_list *l, value *r)
{
  pthread_mutex_lock(&vorn__tables_lock);
  // Searches from the newest entry, so a recently added root is found soon. An unknown slot is
  // ignored.
  for (size_t i = l->n; i > 0; i--) {
    if (l->items[i - 1] == r) {
      // The last entry fills the gap: removing a from a, b, c leaves c, b. The order of roots has
      // no meaning.
      l->items[i - 1] = l->items[l->n - 1];
      l->n--;
      break;
    }
  }
  pthread_mutex_unlock(&vorn__tables_lock);
}

static int root_known(struct root_list *l, value *r)
{
  int found = 0;
  pthread_mutex_lock(&vorn__tables_lock);
  for (size_t i = l->n; i > 0 && !found; i--) found = l->items[i - 1] == r;
  pthread_mutex_unlock(&vorn__tables_lock);
  return found;
}

// Does without the running check of the public functions. These entries are never removed, so root
// must be storage that lasts as long as the heap is used.
void vorn__register_root(value *root) { root_add(&internal_roots, root); }

void vorn_register_global_root(value *root)
{
  VORN_CHECK_RUNNING("vorn_register_global_root");
  root_add(&global_roots, root);
}

void vorn_remove_global_root(value *root)
{
  VORN_CHECK_RUNNING("vorn_remove_global_root");
  root_remove(&global_roots, root);
}

// Collected like an ordinary global root but kept in its own list, so it must be removed with the
// matching generational function.
void vorn_register_generational_global_root(value *root)
{
  VORN_CHECK_RUNNING("vorn_register_generational_global_root");
  root_add(&gen_roots, root);
}

void vorn_remove_generational_global_root(value *root)
{
  VORN_CHECK_RUNNING("vorn_remove_generational_global_root");
  root_remove(&gen_roots, root);
}

// A plain store is enough, because each collection scans the full list of generational roots.
void vorn_modify_generational_global_root(value *root, value v)
{
  VORN_CHECK_RUNNING("vorn_modify_generational_global_root");
  /* Checked mode: the slot must be a registered generational root or the
   * last-exception slot of a domain state (which the collector scans). */
  if (vorn__checked && !root_known(&gen_roots, root)) {
    int is_state_slot = 0;
    for (intnat d = 0; d < vorn_params.max_domains && !is_state_slot; d++) {
      vorn_domain_state *ds = __atomic_load_n(&vorn__domains[d], __ATOMIC_ACQUIRE);
      is_state_slot = ds != NULL && root == &ds->backtrace_last_exn;
    }
    if (!is_state_slot)
      vorn_fatal_error("vorn_modify_generational_global_root on %p, which is not a registered generational "
                       "global root", (void *)root);
  }
  *root = v;
}

// Returns the address of the node's cell, or NULL for an unknown name. Nodes are not freed, and
// the collector updates the cell, so the caller can keep the pointer and read the current value
// through it.
const value *vorn_named_value(const char *name)
{
  VORN_CHECK_RUNNING("vorn_named_value");
  const value *found = NULL;
  pthread_mutex_lock(&vorn__tables_lock);
  for (struct named_value *nv = named_values; nv != NULL && found == NULL; nv = nv->next)
    if (strcmp(nv->name, name) == 0) found = &nv->v;
  pthread_mutex_unlock(&vorn__tables_lock);
  return found;
}

void vorn_register_named_value(const char *name, value v)
{
  VORN_CHECK_RUNNING("vorn_register_named_value");
  pthread_mutex_lock(&vorn__tables_lock);
  for (struct named_value *nv = named_values; nv != NULL; nv = nv->next) {
    if (strcmp(nv->name, name) == 0) {
      // Overwritten in place, so pointers handed out earlier see the new value.
      nv->v = v;
      pthread_mutex_unlock(&vorn__tables_lock);
      return;
    }
  }
  struct named_value *nv = (struct named_value *)malloc(sizeof(struct named_value));
  char *copy = (char *)malloc(strlen(name) + 1);
  if (nv == NULL || copy == NULL) vorn_fatal_error("out of memory for a named value");
  // The name is copied, so the caller's string need not outlive the call.
  strcpy(copy, name);
  nv->name = copy;
  nv->v = v;
  nv->next = named_values;
  named_values = nv;
  pthread_mutex_unlock(&vorn__tables_lock);
}

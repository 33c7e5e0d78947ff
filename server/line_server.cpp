/* The line-protocol server on the runtime's libraries (line_server.h).
 *
 * Every value the server keeps lives in a registered root: a checked host
 * moves every block at every allocation, and an allocation is also a poll
 * point where the tick thread's request hands the master lock to another
 * thread of the domain.  So state shared by a domain's threads (a worker's
 * inbox, the table) is read after the allocation that precedes a change
 * and changed before the next poll point.
 *
 * Host work runs in "steps" under vorn_protect: a step keeps only plain
 * locals, so that an exception leaving a primitive skips nothing that
 * needs destroying.  Primitives whose failures are expected (a receive on
 * a reset connection, a send that would block) run under a handler of
 * their own. */
#include "line_server.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "vorn.h"
#include "vorn_events.h"
#include "vorn_io.h"
#include "unixsupport.h"
#include "fileio.h"
#include "procenv.h"
#include "select.h"
#include "sockets.h"
#include "socketaddr.h"
#include "systasks.h"
#include "runtime_events_consumer.h"
#include "strcompiler.h"

namespace {

/* ------------------------------------------------------------------ */
/* The primitives, found by name                                       */
/* ------------------------------------------------------------------ */

typedef value (*prim_re)(value, value, value);

struct Api {
  decltype(&vorn_alloc) alloc;
  decltype(&vorn_alloc_string) alloc_string;
  decltype(&vorn_alloc_initialized_string) alloc_initialized_string;
  decltype(&vorn_copy_string) copy_string;
  decltype(&vorn_copy_double) copy_double;
  decltype(&vorn_string_length) string_length;
  decltype(&vorn_initialize) initialize;
  decltype(&vorn_modify) modify;
  decltype(&vorn_atom) atom;
  decltype(&vorn_get_domain_state) get_domain_state;
  decltype(&vorn_register_generational_global_root) register_root;
  decltype(&vorn_remove_generational_global_root) remove_root;
  decltype(&vorn_modify_generational_global_root) set_root;
  decltype(&vorn_protect) protect;
  decltype(&vorn_format_exception) format_exception;
  decltype(&vorn_stat_free) stat_free;
  decltype(&vorn_named_value) named_value;
  decltype(&vorn_alloc_closure) alloc_closure;
  decltype(&vorn_enter_blocking_section) enter_blocking;
  decltype(&vorn_leave_blocking_section) leave_blocking;
  decltype(&vorn_host_domain_start) domain_start;
  decltype(&vorn_host_domain_stop) domain_stop;
  decltype(&vorn_gc_count) gc_count;
  decltype(&vorn_runtime_events_start) events_start;
  decltype(&vorn_runtime_events_stop) events_stop;
  decltype(&vorn_runtime_events_user_register) events_register;
  decltype(&vorn_runtime_events_user_write) events_write;

  decltype(&vorn_unix_socket) socket;
  decltype(&vorn_unix_bind) bind;
  decltype(&vorn_unix_listen) listen;
  decltype(&vorn_unix_accept) accept;
  decltype(&vorn_unix_getsockname) getsockname;
  decltype(&vorn_unix_setsockopt) setsockopt;
  decltype(&vorn_unix_set_nonblock) set_nonblock;
  decltype(&vorn_unix_recv) recv;
  decltype(&vorn_unix_send) send;
  decltype(&vorn_unix_close) close;
  decltype(&vorn_unix_pipe) pipe;
  decltype(&vorn_unix_read) read;
  decltype(&vorn_unix_write) write;
  decltype(&vorn_unix_open) open;
  decltype(&vorn_unix_select) select;
  decltype(&vorn_unix_inet_addr_of_string) inet_addr_of_string;
  decltype(&vorn_unix_create_process_native) create_process;
  decltype(&vorn_unix_waitpid) waitpid;
  decltype(&vorn_win32_alloc_handle) alloc_handle;

  prim_re string_match;

  decltype(&vorn_thread_new) thread_new;
  decltype(&vorn_thread_join) thread_join;

  decltype(&vorn_runtime_events_create_cursor) create_cursor;
  decltype(&vorn_runtime_events_free_cursor) free_cursor;
  decltype(&vorn_runtime_events_read_poll) read_poll;
  decltype(&vorn_runtime_events_set_runtime_begin) set_begin;
  decltype(&vorn_runtime_events_set_runtime_end) set_end;
  decltype(&vorn_runtime_events_set_lost_events) set_lost;
  decltype(&vorn_runtime_events_set_user_span) set_span;

  value unix_error;    /* the exception identity, read once */
};

Api A;
bool api_loaded = false;

bool find(const wchar_t *dll, const char *name, void **slot, std::string *err)
{
  HMODULE m = LoadLibraryW(dll);
  FARPROC p = m ? GetProcAddress(m, name) : nullptr;
  if (p == nullptr) {
    char buf[160];
    snprintf(buf, sizeof buf, "%ls: %s not found", dll, name);
    *err = buf;
    return false;
  }
  *slot = (void *)p;
  return true;
}

#define FIND(dll, field, name) ok = ok && find(dll, name, (void **)&A.field, err)

bool load_api(std::string *err)
{
  if (api_loaded) return true;
  bool ok = true;
  const wchar_t *rt = L"vornrt.dll", *os = L"oslayer.dll", *rx = L"regexvm.dll", *st = L"systasks.dll",
                *ev = L"evtcursor.dll";
  FIND(rt, alloc, "vorn_alloc");
  FIND(rt, alloc_string, "vorn_alloc_string");
  FIND(rt, alloc_initialized_string, "vorn_alloc_initialized_string");
  FIND(rt, copy_string, "vorn_copy_string");
  FIND(rt, copy_double, "vorn_copy_double");
  FIND(rt, string_length, "vorn_string_length");
  FIND(rt, initialize, "vorn_initialize");
  FIND(rt, modify, "vorn_modify");
  FIND(rt, atom, "vorn_atom");
  FIND(rt, get_domain_state, "vorn_get_domain_state");
  FIND(rt, register_root, "vorn_register_generational_global_root");
  FIND(rt, remove_root, "vorn_remove_generational_global_root");
  FIND(rt, set_root, "vorn_modify_generational_global_root");
  FIND(rt, protect, "vorn_protect");
  FIND(rt, format_exception, "vorn_format_exception");
  FIND(rt, stat_free, "vorn_stat_free");
  FIND(rt, named_value, "vorn_named_value");
  FIND(rt, alloc_closure, "vorn_alloc_closure");
  FIND(rt, enter_blocking, "vorn_enter_blocking_section");
  FIND(rt, leave_blocking, "vorn_leave_blocking_section");
  FIND(rt, domain_start, "vorn_host_domain_start");
  FIND(rt, domain_stop, "vorn_host_domain_stop");
  FIND(rt, gc_count, "vorn_gc_count");
  FIND(rt, events_start, "vorn_runtime_events_start");
  FIND(rt, events_stop, "vorn_runtime_events_stop");
  FIND(rt, events_register, "vorn_runtime_events_user_register");
  FIND(rt, events_write, "vorn_runtime_events_user_write");
  FIND(os, socket, "vorn_unix_socket");
  FIND(os, bind, "vorn_unix_bind");
  FIND(os, listen, "vorn_unix_listen");
  FIND(os, accept, "vorn_unix_accept");
  FIND(os, getsockname, "vorn_unix_getsockname");
  FIND(os, setsockopt, "vorn_unix_setsockopt");
  FIND(os, set_nonblock, "vorn_unix_set_nonblock");
  FIND(os, recv, "vorn_unix_recv");
  FIND(os, send, "vorn_unix_send");
  FIND(os, close, "vorn_unix_close");
  FIND(os, pipe, "vorn_unix_pipe");
  FIND(os, read, "vorn_unix_read");
  FIND(os, write, "vorn_unix_write");
  FIND(os, open, "vorn_unix_open");
  FIND(os, select, "vorn_unix_select");
  FIND(os, inet_addr_of_string, "vorn_unix_inet_addr_of_string");
  FIND(os, create_process, "vorn_unix_create_process_native");
  FIND(os, waitpid, "vorn_unix_waitpid");
  FIND(os, alloc_handle, "vorn_win32_alloc_handle");
  FIND(rx, string_match, "re_string_match");
  FIND(st, thread_new, "vorn_thread_new");
  FIND(st, thread_join, "vorn_thread_join");
  FIND(ev, create_cursor, "vorn_runtime_events_create_cursor");
  FIND(ev, free_cursor, "vorn_runtime_events_free_cursor");
  FIND(ev, read_poll, "vorn_runtime_events_read_poll");
  FIND(ev, set_begin, "vorn_runtime_events_set_runtime_begin");
  FIND(ev, set_end, "vorn_runtime_events_set_runtime_end");
  FIND(ev, set_lost, "vorn_runtime_events_set_lost_events");
  FIND(ev, set_span, "vorn_runtime_events_set_user_span");
  if (!ok) return false;
  const value *ue = A.named_value("Unix.Unix_error");
  if (ue == nullptr) {
    *err = "Unix.Unix_error is not registered";
    return false;
  }
  A.unix_error = *ue;
  api_loaded = true;
  return true;
}

/* Constructor numbers of the error type the server looks at. */
constexpr intnat kEAGAIN = 2, kEWOULDBLOCK = 37;

/* The exception's text (for reports). */
std::string describe(value exn)
{
  char *t = A.format_exception(exn);
  std::string s = t ? t : "<exception>";
  if (t) A.stat_free(t);
  return s;
}

/* A Unix_error saying the call would block. */
bool would_block(value exn)
{
  if (vorn_is_int(exn) || vorn_field(exn, 0) != A.unix_error) return false;
  value e = vorn_field(exn, 1);
  return vorn_is_int(e) && (vorn_int_val(e) == kEAGAIN || vorn_int_val(e) == kEWOULDBLOCK);
}

/* Calling a primitive under a handler: its arguments are read from root
 * slots at the moment of the call. */
struct Call {
  void *fn;
  int argc;
  value *a[6];
};

value call_trampoline(void *p)
{
  Call *c = (Call *)p;
  value **a = c->a;
  switch (c->argc) {
  case 1: return ((value(*)(value))c->fn)(*a[0]);
  case 2: return ((value(*)(value, value))c->fn)(*a[0], *a[1]);
  case 3: return ((value(*)(value, value, value))c->fn)(*a[0], *a[1], *a[2]);
  case 4: return ((value(*)(value, value, value, value))c->fn)(*a[0], *a[1], *a[2], *a[3]);
  case 5: return ((value(*)(value, value, value, value, value))c->fn)(*a[0], *a[1], *a[2], *a[3], *a[4]);
  default: return ((value(*)(value, value, value, value, value, value))c->fn)(*a[0], *a[1], *a[2], *a[3], *a[4], *a[5]);
  }
}

/* fn(*args...) under a handler; *out (a root) gets the result or the
 * exception.  True when it returned. */
template <class F> bool try_call(F fn, value *out, std::initializer_list<value *> args)
{
  Call c;
  c.fn = (void *)fn;
  c.argc = (int)args.size();
  int k = 0;
  for (value *a : args) c.a[k++] = a;
  value res = VORN_UNIT;
  int raised = A.protect(call_trampoline, &c, &res);
  A.set_root(out, res);
  return raised == 0;
}

/* A step: fn(arg) under a handler; false with the exception's text in
 * *problem when it raised. */
bool run_step(value (*fn)(void *), void *arg, char *problem, size_t size)
{
  value res = VORN_UNIT;
  A.register_root(&res);
  bool ok = A.protect(fn, arg, &res) == 0;
  if (!ok && problem[0] == 0) snprintf(problem, size, "%s", describe(res).c_str());
  A.remove_root(&res);
  return ok;
}

/* A block of tag 0 whose fields are the values in the given roots. */
value make_block(tag_t tag, std::initializer_list<value *> fields)
{
  value b = A.alloc((mlsize_t)fields.size(), tag);
  int k = 0;
  for (value *f : fields) A.initialize(&vorn_field(b, k++), *f);
  return b;
}

/* x :: *list, stored into the root *list. */
void cons_root(value *list, value *x)
{
  value cell = A.alloc(2, 0);
  A.initialize(&vorn_field(cell, 0), *x);
  A.initialize(&vorn_field(cell, 1), *list);
  A.set_root(list, cell);
}

/* ------------------------------------------------------------------ */
/* Process-wide values: patterns, user events                          */
/* ------------------------------------------------------------------ */

/* Compiled patterns, one per form of request: the id, the command, the
 * key and (for a write) the number are their groups.  A failed match
 * allocates nothing, so a line costs one allocation for its match (in the
 * checked host, one collection). */
enum { PAT_READ, PAT_WRITE, PAT_COUNT };
const char *const kPatterns[PAT_COUNT] = {
    "\\([0-9]+\\) \\(GET\\) \\([a-z][a-z0-9_]*\\)$",
    "\\([0-9]+\\) \\(SET\\|ADD\\) \\([a-z][a-z0-9_]*\\) \\([0-9]+\\)$"};
value patterns[PAT_COUNT];
value span_events[line::K_COUNT];
const char *const kSpanNames[line::K_COUNT] = {"server.get", "server.set", "server.add", "server.bad"};

struct BuildArgs {
  const strc_program *prog;
  const strc_host_fns *fns;
};

value build_trampoline(void *p)
{
  BuildArgs *b = (BuildArgs *)p;
  return strc_build_value(*b->prog, b->fns);
}

value register_events_step(void *)
{
  for (int k = 0; k < line::K_COUNT; k++)
    A.set_root(&span_events[k], A.events_register(kSpanNames[k], vorn_val_int(EV_USER_ML_TYPE_SPAN)));
  return VORN_UNIT;
}

bool make_shared_values(std::string *err)
{
  strc_host_fns fns;
  fns.get_domain_state = A.get_domain_state;
  fns.alloc = A.alloc;
  fns.alloc_string = A.alloc_string;
  fns.modify = A.modify;
  fns.atom = A.atom;
  for (int k = 0; k < PAT_COUNT; k++) {
    patterns[k] = VORN_UNIT;
    A.register_root(&patterns[k]);
  }
  for (int k = 0; k < line::K_COUNT; k++) {
    span_events[k] = VORN_UNIT;
    A.register_root(&span_events[k]);
  }
  for (int k = 0; k < PAT_COUNT; k++) {
    strc_program prog;
    std::string perr;
    if (!strc_compile(kPatterns[k], false, &prog, &perr)) {
      *err = std::string("pattern ") + kPatterns[k] + ": " + perr;
      return false;
    }
    BuildArgs b = {&prog, &fns};
    value res = VORN_UNIT;
    if (A.protect(build_trampoline, &b, &res) != 0) {
      *err = "building a pattern: " + describe(res);
      return false;
    }
    A.set_root(&patterns[k], res);
  }
  char problem[200] = "";
  if (!run_step(register_events_step, nullptr, problem, sizeof problem)) {
    *err = std::string("registering the user events: ") + problem;
    return false;
  }
  return true;
}

void drop_shared_values()
{
  for (int k = 0; k < PAT_COUNT; k++) A.remove_root(&patterns[k]);
  for (int k = 0; k < line::K_COUNT; k++) A.remove_root(&span_events[k]);
}

/* ------------------------------------------------------------------ */
/* The server's records                                                */
/* ------------------------------------------------------------------ */

constexpr int kMaxWorkers = 8;
constexpr int kMaxConns = 128;         /* per worker */
constexpr int kBuckets = 64;           /* of a domain's table */
constexpr mlsize_t kInBytes = 512;     /* a connection's input buffer */
constexpr mlsize_t kOutBytes = 1024;   /* ... and its output buffer */
constexpr intnat kSendBuffer = 8192;   /* the system's send buffer of a connection */
constexpr int kDiscardReads = 64;      /* receives per step while a long line is dropped */
constexpr double kSelectTimeout = 5.0; /* seconds; a safety net, the pipe wakes the worker */

/* Fields of a connection's host record. */
enum { C_FD, C_COUNT, C_IN, C_INFILL, C_OUT, C_OUTFILL, C_DISCARD, C_NFIELDS };

struct Conn {
  value rec;                 /* root */
  bool eof;                  /* the peer sends no more: answer what came, then close */
  bool closed;
};

struct Domain;

/* Scratch roots of one thread. */
enum { T_RES, T_A, T_B, T_C, T_D, T_TIMEOUT, T_BUF, T_COUNT };

struct Worker {
  Domain *dom;
  int index;
  value pipe_rd, pipe_wr;    /* roots: the worker's control pipe */
  value inbox;               /* root: accepted descriptors not taken yet */
  value rlist, wlist;        /* roots: the select lists */
  value t[T_COUNT];
  bool lists_dirty;
  bool stopping;
  Conn *conns[kMaxConns];
  int nconns;
  char problem[256];
};

struct Domain {
  int id;
  value listener;            /* root */
  value acc_rd, acc_wr;      /* roots: the acceptor's control pipe */
  value table;               /* root: kBuckets association lists */
  value acc_list;            /* root: the acceptor's select list */
  value descrs[1 + kMaxWorkers];   /* roots: thread descriptors */
  value t[T_COUNT];          /* scratch roots: the set-up's, then the acceptor's */
  Worker workers[kMaxWorkers];
  int nworkers;
  int port;
  int next_worker;
  long served[line::K_COUNT];
  long accepted, closed;
  int started, joined;
  char problem[256];
  /* Domain 1's own thread and its hand-shakes with domain 0's. */
  std::thread *thread;
  HANDLE ready, go_stop;
  bool setup_ok;
};

void root_all(value *slots, int n)
{
  for (int k = 0; k < n; k++) {
    slots[k] = VORN_UNIT;
    A.register_root(&slots[k]);
  }
}

void unroot_all(value *slots, int n)
{
  for (int k = 0; k < n; k++) A.remove_root(&slots[k]);
}

/* Threads' start closures find their record through this table. */
constexpr int kMaxThreads = 64;
std::atomic<int> starts_used{0};
struct Start {
  void (*body)(void *);
  void *arg;
} starts[kMaxThreads];

value thread_start(value env, int, value *)
{
  Start s = starts[vorn_int_val(env)];
  s.body(s.arg);
  return VORN_UNIT;
}

/* ------------------------------------------------------------------ */
/* Requests                                                            */
/* ------------------------------------------------------------------ */

/* The groups of a match of pattern k at pos of the root string *s, as
 * [start, end) pairs (group 0 the whole match) into g; false when it does
 * not match. */
bool match_at(int k, value *s, intnat pos, intnat *g, int ngroups)
{
  value m = A.string_match(patterns[k], *s, vorn_val_int(pos));
  if (vorn_wosize_val(m) < (mlsize_t)(2 * ngroups)) return false;
  for (int j = 0; j < 2 * ngroups; j++) g[j] = vorn_int_val(vorn_field(m, j));
  return true;
}

long digits(const char *p, intnat from, intnat to)
{
  long n = 0;
  for (intnat k = from; k < to; k++) n = n * 10 + (p[k] - '0');
  return n;
}

/* The table entry of a key (a block [key; number; next]), or 0.  No
 * allocation. */
value table_find(Domain *d, unsigned bucket, const char *key, size_t len)
{
  for (value e = vorn_field(d->table, bucket); e != VORN_EMPTY_LIST; e = vorn_field(e, 2)) {
    value k = vorn_field(e, 0);
    if (A.string_length(k) == len && memcmp(vorn_string_val(k), key, len) == 0) return e;
  }
  return 0;
}

unsigned bucket_of(const char *key, size_t len)
{
  unsigned h = 2166136261u;
  for (size_t k = 0; k < len; k++) h = (h ^ (unsigned char)key[k]) * 16777619u;
  return h % kBuckets;
}

/* A new entry for the key at [from, to) of the root string *s, with n,
 * linked in front of its bucket. */
void table_insert(Domain *d, unsigned bucket, value *s, intnat from, intnat to, long n, value *scratch)
{
  value k = A.alloc_string((mlsize_t)(to - from));
  memcpy((char *)vorn_string_val(k), vorn_string_val(*s) + from, (size_t)(to - from));
  A.set_root(scratch, k);
  value e = A.alloc(3, 0);
  A.initialize(&vorn_field(e, 0), *scratch);
  A.initialize(&vorn_field(e, 1), vorn_val_int(n));
  /* The bucket is read after the allocation: another thread of the
   * domain may have run there. */
  A.initialize(&vorn_field(e, 2), vorn_field(d->table, bucket));
  A.modify(&vorn_field(d->table, bucket), e);
}

/* One line [from, to) of the connection's input buffer: parsed with the
 * patterns, applied to the table, answered into the output buffer (which
 * has room for an answer).  scratch: two roots. */
void handle_line(Domain *d, Conn *c, intnat from, intnat to, bool too_long, value *scratch)
{
  value *in = &scratch[0];
  A.set_root(in, vorn_field(c->rec, C_IN));
  line::Kind kind = line::K_BAD;
  long id = 0, number = 0;
  intnat key0 = 0, key1 = 0;
  intnat g[10];
  /* A group holds no newline, so a match ends at the line's end exactly
   * when that is where the match ends. */
  if (too_long) {
  } else if (match_at(PAT_READ, in, from, g, 4) && g[1] == to) {
    kind = line::K_GET;
  } else if (match_at(PAT_WRITE, in, from, g, 5) && g[1] == to) {
    kind = vorn_string_val(*in)[g[4]] == 'S' ? line::K_SET : line::K_ADD;
    if (g[9] - g[8] > 9) kind = line::K_BAD;
    else number = digits(vorn_string_val(*in), g[8], g[9]);
  }
  if (kind != line::K_BAD) {
    key0 = g[6];
    key1 = g[7];
    if (g[3] - g[2] > 9 || key1 - key0 > (intnat)line::kMaxKey) kind = line::K_BAD;
    else id = digits(vorn_string_val(*in), g[2], g[3]);
  }
  A.events_write(span_events[kind], vorn_val_int(EV_USER_SPAN_BEGIN));
  bool has = false;
  long result = 0;
  if (kind != line::K_BAD) {
    const char *key = vorn_string_val(*in) + key0;
    size_t len = (size_t)(key1 - key0);
    unsigned b = bucket_of(key, len);
    value e = table_find(d, b, key, len);
    if (kind == line::K_GET) {
      has = e != 0;
      if (has) result = vorn_int_val(vorn_field(e, 1));
    } else {
      long now = kind == line::K_SET ? number : number + (e ? vorn_int_val(vorn_field(e, 1)) : 0);
      if (e) vorn_field(e, 1) = vorn_val_int(now);
      else table_insert(d, b, in, key0, key1, now, &scratch[1]);
      has = true;
      result = now;
    }
  }
  long count = vorn_int_val(vorn_field(c->rec, C_COUNT)) + 1;
  vorn_field(c->rec, C_COUNT) = vorn_val_int(count);
  char answer[line::kMaxAnswer];
  size_t n = line::format_answer(answer, kind, id, count, has, result);
  intnat outfill = vorn_int_val(vorn_field(c->rec, C_OUTFILL));
  memcpy((char *)vorn_string_val(vorn_field(c->rec, C_OUT)) + outfill, answer, n);
  vorn_field(c->rec, C_OUTFILL) = vorn_val_int(outfill + (intnat)n);
  d->served[kind]++;
  A.events_write(span_events[kind], vorn_val_int(EV_USER_SPAN_END));
}

bool out_has_room(Conn *c)
{
  return vorn_int_val(vorn_field(c->rec, C_OUTFILL)) + (intnat)line::kMaxAnswer <= (intnat)kOutBytes;
}

/* Answers every complete line of the input buffer that the output buffer
 * has room for; the rest of the input moves to the front. */
void process_input(Domain *d, Conn *c, value *scratch)
{
  intnat fill = vorn_int_val(vorn_field(c->rec, C_INFILL));
  intnat pos = 0;
  while (out_has_room(c)) {
    const char *p = vorn_string_val(vorn_field(c->rec, C_IN));
    const char *nl = (const char *)memchr(p + pos, '\n', (size_t)(fill - pos));
    if (nl == nullptr) break;
    intnat end = nl - p;
    bool too_long = vorn_field(c->rec, C_DISCARD) != vorn_val_int(0);
    vorn_field(c->rec, C_DISCARD) = vorn_val_int(0);
    handle_line(d, c, pos, end, too_long, scratch);
    pos = end + 1;
  }
  if (pos > 0) {
    char *p = (char *)vorn_string_val(vorn_field(c->rec, C_IN));
    memmove(p, p + pos, (size_t)(fill - pos));
    fill -= pos;
  }
  if (fill == (intnat)kInBytes) {
    /* A line longer than the buffer: dropped up to its newline, then
     * answered as a bad line. */
    vorn_field(c->rec, C_DISCARD) = vorn_val_int(1);
    fill = 0;
  }
  vorn_field(c->rec, C_INFILL) = vorn_val_int(fill);
}

/* ------------------------------------------------------------------ */
/* Workers                                                             */
/* ------------------------------------------------------------------ */

void close_conn(Worker *w, Conn *c)
{
  if (c->closed) return;
  c->closed = true;
  A.set_root(&w->t[T_A], vorn_field(c->rec, C_FD));
  if (!try_call(A.close, &w->t[T_RES], {&w->t[T_A]}) && w->problem[0] == 0)
    snprintf(w->problem, sizeof w->problem, "close: %s", describe(w->t[T_RES]).c_str());
  w->dom->closed++;
  w->lists_dirty = true;
}

/* A new connection from the root *fd: its record, buffers included. */
void add_conn(Worker *w, value *fd)
{
  if (w->nconns == kMaxConns) {
    try_call(A.close, &w->t[T_RES], {fd});
    w->dom->closed++;
    return;
  }
  Conn *c = (Conn *)calloc(1, sizeof(Conn));
  c->rec = VORN_UNIT;
  A.register_root(&c->rec);
  A.set_root(&w->t[T_B], A.alloc_string(kInBytes));
  A.set_root(&w->t[T_C], A.alloc_string(kOutBytes));
  value zero = vorn_val_int(0);
  value rec = A.alloc(C_NFIELDS, 0);
  A.initialize(&vorn_field(rec, C_FD), *fd);
  A.initialize(&vorn_field(rec, C_COUNT), zero);
  A.initialize(&vorn_field(rec, C_IN), w->t[T_B]);
  A.initialize(&vorn_field(rec, C_INFILL), zero);
  A.initialize(&vorn_field(rec, C_OUT), w->t[T_C]);
  A.initialize(&vorn_field(rec, C_OUTFILL), zero);
  A.initialize(&vorn_field(rec, C_DISCARD), zero);
  A.set_root(&c->rec, rec);
  w->conns[w->nconns++] = c;
  w->lists_dirty = true;
}

/* Sends what the output buffer holds; false when the connection failed. */
bool flush_conn(Worker *w, Conn *c)
{
  intnat fill = vorn_int_val(vorn_field(c->rec, C_OUTFILL));
  if (fill == 0) return true;
  value *a = &w->t[T_A], *b = &w->t[T_B], *ofs = &w->t[T_C], *len = &w->t[T_D];
  A.set_root(a, vorn_field(c->rec, C_FD));
  A.set_root(b, vorn_field(c->rec, C_OUT));
  A.set_root(ofs, vorn_val_int(0));
  A.set_root(len, vorn_val_int(fill));
  value flags = VORN_EMPTY_LIST;
  if (!try_call(A.send, &w->t[T_RES], {a, b, ofs, len, &flags})) return would_block(w->t[T_RES]);
  intnat sent = vorn_int_val(w->t[T_RES]);
  char *p = (char *)vorn_string_val(vorn_field(c->rec, C_OUT));
  memmove(p, p + sent, (size_t)(fill - sent));
  vorn_field(c->rec, C_OUTFILL) = vorn_val_int(fill - sent);
  if (sent > 0) w->lists_dirty = true;
  return true;
}

/* Receives into the input buffer and answers the complete lines; false
 * when the connection failed.  At the end of the stream c->eof is set. */
bool read_conn(Worker *w, Conn *c)
{
  value *a = &w->t[T_A], *b = &w->t[T_B], *ofs = &w->t[T_C], *len = &w->t[T_D];
  for (int round = 0; round < kDiscardReads; round++) {
    intnat fill = vorn_int_val(vorn_field(c->rec, C_INFILL));
    A.set_root(a, vorn_field(c->rec, C_FD));
    A.set_root(b, vorn_field(c->rec, C_IN));
    A.set_root(ofs, vorn_val_int(fill));
    A.set_root(len, vorn_val_int((intnat)kInBytes - fill));
    value flags = VORN_EMPTY_LIST;
    if (!try_call(A.recv, &w->t[T_RES], {a, b, ofs, len, &flags})) return would_block(w->t[T_RES]);
    intnat got = vorn_int_val(w->t[T_RES]);
    if (got == 0) {
      c->eof = true;
      w->lists_dirty = true;
      return true;
    }
    vorn_field(c->rec, C_INFILL) = vorn_val_int(fill + got);
    process_input(w->dom, c, &w->t[T_B]);
    /* Only a line being dropped is read on at once. */
    if (vorn_field(c->rec, C_DISCARD) == vorn_val_int(0)) break;
  }
  return true;
}

bool wants_read(Conn *c)
{
  return !c->eof && out_has_room(c) && vorn_int_val(vorn_field(c->rec, C_INFILL)) < (intnat)kInBytes;
}

/* A connection whose peer has finished sending and that has nothing left
 * to answer or to send. */
bool done_with(Conn *c)
{
  if (!c->eof || vorn_field(c->rec, C_OUTFILL) != vorn_val_int(0)) return false;
  const char *p = vorn_string_val(vorn_field(c->rec, C_IN));
  return memchr(p, '\n', (size_t)vorn_int_val(vorn_field(c->rec, C_INFILL))) == nullptr;
}

/* The select lists: the control pipe and every connection with room to
 * read into; every connection with answers waiting to be sent. */
void rebuild_lists(Worker *w)
{
  A.set_root(&w->rlist, VORN_EMPTY_LIST);
  A.set_root(&w->wlist, VORN_EMPTY_LIST);
  for (int k = 0; k < w->nconns; k++) {
    Conn *c = w->conns[k];
    A.set_root(&w->t[T_A], vorn_field(c->rec, C_FD));
    if (wants_read(c)) cons_root(&w->rlist, &w->t[T_A]);
    if (vorn_field(c->rec, C_OUTFILL) != vorn_val_int(0)) cons_root(&w->wlist, &w->t[T_A]);
  }
  cons_root(&w->rlist, &w->pipe_rd);
  w->lists_dirty = false;
}

Conn *conn_of_fd(Worker *w, value fd)
{
  for (int k = 0; k < w->nconns; k++)
    if (vorn_field(w->conns[k]->rec, C_FD) == fd) return w->conns[k];
  return nullptr;
}

/* Takes the inbox's descriptors and reads the control bytes: 'n' new
 * connections, 'q' stop. */
void read_control(Worker *w)
{
  value *buf = &w->t[T_BUF], *ofs = &w->t[T_C], *len = &w->t[T_D];
  A.set_root(ofs, vorn_val_int(0));
  A.set_root(len, vorn_val_int(64));
  value got = A.read(w->pipe_rd, *buf, *ofs, *len);
  for (intnat k = 0; k < vorn_int_val(got); k++)
    if (vorn_string_val(*buf)[k] == 'q') w->stopping = true;
  /* Taken in one go: nothing allocates between the read and the reset. */
  A.set_root(&w->t[T_D], w->inbox);
  A.set_root(&w->inbox, VORN_EMPTY_LIST);
  while (w->t[T_D] != VORN_EMPTY_LIST) {
    A.set_root(&w->t[T_A], vorn_field(w->t[T_D], 0));
    A.set_root(&w->t[T_D], vorn_field(w->t[T_D], 1));
    add_conn(w, &w->t[T_A]);
  }
}

/* One select and what it found. */
value worker_step(void *p)
{
  Worker *w = (Worker *)p;
  if (w->lists_dirty) rebuild_lists(w);
  value empty = VORN_EMPTY_LIST;
  A.set_root(&w->t[T_RES], A.select(w->rlist, w->wlist, empty, w->t[T_TIMEOUT]));
  /* The ready connections, before anything allocates. */
  Conn *rd[kMaxConns], *wr[kMaxConns];
  int nrd = 0, nwr = 0;
  bool control = false;
  for (value l = vorn_field(w->t[T_RES], 0); l != VORN_EMPTY_LIST; l = vorn_field(l, 1)) {
    if (vorn_field(l, 0) == w->pipe_rd) control = true;
    else if (Conn *c = conn_of_fd(w, vorn_field(l, 0))) rd[nrd++] = c;
  }
  for (value l = vorn_field(w->t[T_RES], 1); l != VORN_EMPTY_LIST; l = vorn_field(l, 1))
    if (Conn *c = conn_of_fd(w, vorn_field(l, 0))) wr[nwr++] = c;
  for (int k = 0; k < nwr; k++) {
    Conn *c = wr[k];
    if (c->closed) continue;
    if (!flush_conn(w, c)) {
      close_conn(w, c);
      continue;
    }
    if (out_has_room(c)) process_input(w->dom, c, &w->t[T_B]);   /* lines held back */
    if (done_with(c)) close_conn(w, c);
  }
  for (int k = 0; k < nrd; k++) {
    Conn *c = rd[k];
    if (c->closed) continue;
    if (!read_conn(w, c) || !flush_conn(w, c) || done_with(c)) close_conn(w, c);
    else if (!wants_read(c)) w->lists_dirty = true;
  }
  if (control) read_control(w);
  return VORN_UNIT;
}

/* Every connection closed (the last step's and the inbox's). */
value worker_wind_down(void *p)
{
  Worker *w = (Worker *)p;
  A.set_root(&w->t[T_D], w->inbox);
  A.set_root(&w->inbox, VORN_EMPTY_LIST);
  while (w->t[T_D] != VORN_EMPTY_LIST) {
    A.set_root(&w->t[T_A], vorn_field(w->t[T_D], 0));
    A.set_root(&w->t[T_D], vorn_field(w->t[T_D], 1));
    try_call(A.close, &w->t[T_RES], {&w->t[T_A]});
    w->dom->closed++;
  }
  for (int k = 0; k < w->nconns; k++) close_conn(w, w->conns[k]);
  return VORN_UNIT;
}

void free_closed(Worker *w)
{
  int kept = 0;
  for (int k = 0; k < w->nconns; k++) {
    Conn *c = w->conns[k];
    if (c->closed) {
      A.remove_root(&c->rec);
      free(c);
    } else {
      w->conns[kept++] = c;
    }
  }
  w->nconns = kept;
}

value timeout_step(void *p)
{
  value *slot = (value *)p;
  A.set_root(slot, A.copy_double(kSelectTimeout));
  return VORN_UNIT;
}

value buffer_step(void *p)
{
  value *slot = (value *)p;
  A.set_root(slot, A.alloc_string(64));
  return VORN_UNIT;
}

void worker_body(void *p)
{
  Worker *w = (Worker *)p;
  root_all(w->t, T_COUNT);
  w->lists_dirty = true;
  bool ok = run_step(timeout_step, &w->t[T_TIMEOUT], w->problem, sizeof w->problem)
            && run_step(buffer_step, &w->t[T_BUF], w->problem, sizeof w->problem);
  while (ok && !w->stopping) {
    ok = run_step(worker_step, w, w->problem, sizeof w->problem);
    free_closed(w);
  }
  run_step(worker_wind_down, w, w->problem, sizeof w->problem);
  free_closed(w);
  unroot_all(w->t, T_COUNT);
}

/* ------------------------------------------------------------------ */
/* The acceptor                                                        */
/* ------------------------------------------------------------------ */

value write_byte(value *fd, char byte, value *scratch)
{
  A.set_root(scratch, A.alloc_initialized_string(1, &byte));
  return A.write(*fd, *scratch, vorn_val_int(0), vorn_val_int(1));
}

struct AcceptState {
  Domain *d;
  bool stopping;
};

value acceptor_step(void *p)
{
  AcceptState *s = (AcceptState *)p;
  Domain *d = s->d;
  value *t = d->t;
  if (d->acc_list == VORN_UNIT) {
    A.set_root(&d->acc_list, VORN_EMPTY_LIST);
    cons_root(&d->acc_list, &d->acc_rd);
    cons_root(&d->acc_list, &d->listener);
  }
  value empty = VORN_EMPTY_LIST;
  A.set_root(&t[T_RES], A.select(d->acc_list, empty, empty, t[T_TIMEOUT]));
  bool control = false, incoming = false;
  for (value l = vorn_field(t[T_RES], 0); l != VORN_EMPTY_LIST; l = vorn_field(l, 1)) {
    if (vorn_field(l, 0) == d->acc_rd) control = true;
    if (vorn_field(l, 0) == d->listener) incoming = true;
  }
  if (incoming) {
    value none = VORN_NONE;
    A.set_root(&t[T_B], none);
    if (try_call(A.accept, &t[T_RES], {&t[T_B], &d->listener})) {
      A.set_root(&t[T_C], vorn_field(t[T_RES], 0));
      A.set_nonblock(t[T_C]);
      /* Answers a client does not read pile up in little system memory
       * before the connection's own buffer holds them back. */
      A.setsockopt(vorn_val_int(1), t[T_C], vorn_val_int(0), vorn_val_int(kSendBuffer));
      Worker *w = &d->workers[d->next_worker++ % d->nworkers];
      /* The inbox is read after the cell's allocation (a poll point). */
      cons_root(&w->inbox, &t[T_C]);
      d->accepted++;
      write_byte(&w->pipe_wr, 'n', &t[T_D]);
    } else if (d->problem[0] == 0 && !would_block(t[T_RES])) {
      snprintf(d->problem, sizeof d->problem, "accept: %s", describe(t[T_RES]).c_str());
    }
  }
  if (control) {
    A.set_root(&t[T_B], A.alloc_string(16));
    value got = A.read(d->acc_rd, t[T_B], vorn_val_int(0), vorn_val_int(16));
    for (intnat k = 0; k < vorn_int_val(got); k++)
      if (vorn_string_val(t[T_B])[k] == 'q') s->stopping = true;
  }
  return VORN_UNIT;
}

/* The listener closed, then every worker asked to stop. */
value acceptor_wind_down(void *p)
{
  Domain *d = (Domain *)p;
  A.close(d->listener);
  A.set_root(&d->listener, VORN_UNIT);
  for (int k = 0; k < d->nworkers; k++) write_byte(&d->workers[k].pipe_wr, 'q', &d->t[T_D]);
  return VORN_UNIT;
}

void acceptor_body(void *p)
{
  Domain *d = (Domain *)p;
  AcceptState s = {d, false};
  bool ok = run_step(timeout_step, &d->t[T_TIMEOUT], d->problem, sizeof d->problem);
  while (ok && !s.stopping) ok = run_step(acceptor_step, &s, d->problem, sizeof d->problem);
  run_step(acceptor_wind_down, d, d->problem, sizeof d->problem);
}

/* ------------------------------------------------------------------ */
/* A domain's set-up and wind-down                                     */
/* ------------------------------------------------------------------ */

value pipe_pair(value *rd, value *wr)
{
  value cloexec = VORN_NONE;
  value p = A.pipe(cloexec, VORN_UNIT);
  A.set_root(rd, vorn_field(p, 0));
  A.set_root(wr, vorn_field(p, 1));
  return VORN_UNIT;
}

value spawn(Domain *d, int slot, void (*body)(void *), void *arg)
{
  /* At most 2 x (1 + kMaxWorkers) threads per run. */
  int k = starts_used.fetch_add(1) % kMaxThreads;
  starts[k] = Start{body, arg};
  A.set_root(&d->descrs[slot], A.alloc_closure(thread_start, 1, vorn_val_int(k)));
  A.set_root(&d->descrs[slot], A.thread_new(d->descrs[slot]));
  d->started++;
  return VORN_UNIT;
}

/* Listener on 127.0.0.1 (a port the system picks), pipes, the table,
 * then the acceptor and the workers. */
value domain_setup_step(void *p)
{
  Domain *d = (Domain *)p;
  value *t = d->t;
  value none = VORN_NONE;
  A.set_root(&d->listener, A.socket(none, vorn_val_int(1), vorn_val_int(0), vorn_val_int(0)));
  A.set_root(&t[T_A], A.copy_string("127.0.0.1"));
  A.set_root(&t[T_A], A.inet_addr_of_string(t[T_A]));
  value port0 = vorn_val_int(0);
  A.set_root(&t[T_B], port0);
  A.set_root(&t[T_A], make_block(1, {&t[T_A], &t[T_B]}));
  A.bind(d->listener, t[T_A]);
  A.listen(d->listener, vorn_val_int(128));
  value sa = A.getsockname(d->listener);
  d->port = (int)vorn_int_val(vorn_field(sa, 1));
  pipe_pair(&d->acc_rd, &d->acc_wr);
  value table = A.alloc(kBuckets, 0);
  for (int k = 0; k < kBuckets; k++) A.initialize(&vorn_field(table, k), VORN_EMPTY_LIST);
  A.set_root(&d->table, table);
  for (int k = 0; k < d->nworkers; k++) pipe_pair(&d->workers[k].pipe_rd, &d->workers[k].pipe_wr);
  for (int k = 0; k < d->nworkers; k++) spawn(d, 1 + k, worker_body, &d->workers[k]);
  spawn(d, 0, acceptor_body, d);
  return VORN_UNIT;
}

void domain_init(Domain *d, int id, int nworkers)
{
  d->id = id;
  d->nworkers = nworkers;
  value *slots[] = {&d->listener, &d->acc_rd, &d->acc_wr, &d->table, &d->acc_list};
  for (value *s : slots) {
    *s = VORN_UNIT;
    A.register_root(s);
  }
  root_all(d->descrs, 1 + kMaxWorkers);
  root_all(d->t, T_COUNT);
  for (int k = 0; k < nworkers; k++) {
    Worker *w = &d->workers[k];
    w->dom = d;
    w->index = k;
    value *ws[] = {&w->pipe_rd, &w->pipe_wr, &w->inbox, &w->rlist, &w->wlist};
    for (value *s : ws) {
      *s = VORN_UNIT;
      A.register_root(s);
    }
    A.set_root(&w->inbox, VORN_EMPTY_LIST);
  }
}

/* Joins the acceptor, then the workers (the acceptor asked them to stop),
 * and closes the pipes. */
value domain_join_step(void *p)
{
  Domain *d = (Domain *)p;
  for (int k = 0; k < 1 + d->nworkers; k++) {
    if (d->descrs[k] == VORN_UNIT) continue;
    A.thread_join(d->descrs[k]);
    A.set_root(&d->descrs[k], VORN_UNIT);
    d->joined++;
  }
  value *pipes[2 + 2 * kMaxWorkers];
  int n = 0;
  pipes[n++] = &d->acc_rd;
  pipes[n++] = &d->acc_wr;
  for (int k = 0; k < d->nworkers; k++) {
    pipes[n++] = &d->workers[k].pipe_rd;
    pipes[n++] = &d->workers[k].pipe_wr;
  }
  for (int k = 0; k < n; k++) {
    if (*pipes[k] == VORN_UNIT) continue;
    A.close(*pipes[k]);
    A.set_root(pipes[k], VORN_UNIT);
  }
  if (d->listener != VORN_UNIT) {   /* the acceptor never ran */
    A.close(d->listener);
    A.set_root(&d->listener, VORN_UNIT);
  }
  return VORN_UNIT;
}

void domain_release(Domain *d)
{
  value *slots[] = {&d->listener, &d->acc_rd, &d->acc_wr, &d->table, &d->acc_list};
  for (value *s : slots) A.remove_root(s);
  unroot_all(d->descrs, 1 + kMaxWorkers);
  unroot_all(d->t, T_COUNT);
  for (int k = 0; k < d->nworkers; k++) {
    Worker *w = &d->workers[k];
    value *ws[] = {&w->pipe_rd, &w->pipe_wr, &w->inbox, &w->rlist, &w->wlist};
    for (value *s : ws) A.remove_root(s);
  }
}

/* Asks the acceptor to stop (from any domain's thread). */
value stop_step(void *p)
{
  Domain *d = (Domain *)p;
  value scratch = VORN_UNIT;
  A.register_root(&scratch);
  write_byte(&d->acc_wr, 'q', &scratch);
  A.remove_root(&scratch);
  return VORN_UNIT;
}

/* Domain 1: started in its own system thread, set up, then it waits for
 * the word to stop, joins its threads and stops. */
void domain1_main(Domain *d)
{
  A.domain_start(d->id);
  domain_init(d, d->id, d->nworkers);
  d->setup_ok = run_step(domain_setup_step, d, d->problem, sizeof d->problem);
  SetEvent(d->ready);
  A.enter_blocking();
  WaitForSingleObject(d->go_stop, INFINITE);
  A.leave_blocking();
  run_step(domain_join_step, d, d->problem, sizeof d->problem);
  domain_release(d);
  A.domain_stop();
}

/* ------------------------------------------------------------------ */
/* The event ring                                                      */
/* ------------------------------------------------------------------ */

struct RingRead {
  LineRingSummary *sum;
  uint64_t open_ts[2];
  uint64_t span_open[2][line::K_COUNT];
  /* Spans of each kind begun and not yet ended, per domain: a domain's
   * threads can interleave spans of one kind across a hand-over. */
  unsigned long spans_open[2][line::K_COUNT];
};

int on_begin(int dom, void *p, uint64_t ts, ev_runtime_phase phase)
{
  RingRead *r = (RingRead *)p;
  if (phase == EV_MAJOR && dom >= 0 && dom < 2) r->open_ts[dom] = ts;
  return 1;
}

int on_end(int dom, void *p, uint64_t ts, ev_runtime_phase phase)
{
  RingRead *r = (RingRead *)p;
  if (phase == EV_MAJOR && dom >= 0 && dom < 2) {
    r->sum->collections++;
    if (r->open_ts[dom] != 0 && ts >= r->open_ts[dom]) r->sum->collection_ms += (ts - r->open_ts[dom]) / 1e6;
    r->open_ts[dom] = 0;
  }
  return 1;
}

int on_lost(int, void *p, int words)
{
  ((RingRead *)p)->sum->lost_words += (unsigned long)words;
  return 1;
}

int on_span(int dom, void *p, int64_t ts, uintnat, const char *name, ev_user_span span)
{
  RingRead *r = (RingRead *)p;
  for (int k = 0; k < line::K_COUNT; k++) {
    if (strcmp(name, kSpanNames[k]) != 0) continue;
    if (dom < 0 || dom >= 2) continue;
    if (span == EV_USER_SPAN_BEGIN) {
      r->sum->span_begins[k]++;
      r->spans_open[dom][k]++;
      r->span_open[dom][k] = (uint64_t)ts;
    } else if (r->spans_open[dom][k] == 0) {
      /* Its begin was among the oldest words, overwritten before the
       * ring was read. */
      r->sum->span_ends_unbegun[k]++;
    } else {
      r->spans_open[dom][k]--;
      r->sum->span_ends[k]++;
      if (r->span_open[dom][k] != 0) r->sum->span_ms[k] += ((uint64_t)ts - r->span_open[dom][k]) / 1e6;
    }
  }
  return 1;
}

bool read_ring(LineRingSummary *sum, std::string *err)
{
  vorn_runtime_events_cursor *cursor = nullptr;
  runtime_events_error e = A.create_cursor(nullptr, -1, &cursor);
  if (e != E_SUCCESS) {
    *err = "no cursor on the own ring: error " + std::to_string((int)e);
    return false;
  }
  A.set_begin(cursor, on_begin);
  A.set_end(cursor, on_end);
  A.set_lost(cursor, on_lost);
  A.set_span(cursor, on_span);
  RingRead r = {};
  r.sum = sum;
  uintnat consumed = 0;
  e = A.read_poll(cursor, &r, 0, &consumed);
  A.free_cursor(cursor);
  if (e != E_SUCCESS) {
    *err = "ring poll failed: error " + std::to_string((int)e);
    return false;
  }
  sum->messages = (unsigned long)consumed;
  sum->read = true;
  return true;
}

/* ------------------------------------------------------------------ */
/* The clients' process                                                */
/* ------------------------------------------------------------------ */

std::string exe_dir()
{
  wchar_t path[MAX_PATH + 1];
  DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  path[n] = 0;
  std::wstring w(path);
  size_t cut = w.find_last_of(L"\\/");
  w = cut == std::wstring::npos ? L"." : w.substr(0, cut);
  int len = WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, nullptr, 0, nullptr, nullptr);
  std::string out(len > 0 ? len - 1 : 0, '\0');
  if (len > 0) WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, &out[0], len, nullptr, nullptr);
  return out;
}

/* Roots of the clients' run. */
enum { P_RES, P_RD, P_WR, P_NUL, P_ERR, P_A, P_B, P_C, P_D, P_COUNT };

struct ClientRun {
  const std::string *cmd, *cmdline;
  value r[P_COUNT];
  intnat pid;
  std::string out;
  int exit_code;
  char problem[256];
};

value clients_start_step(void *p)
{
  ClientRun *c = (ClientRun *)p;
  value *r = c->r;
  value cloexec = VORN_NONE;
  value pp = A.pipe(cloexec, VORN_UNIT);
  A.set_root(&r[P_RD], vorn_field(pp, 0));
  A.set_root(&r[P_WR], vorn_field(pp, 1));
  A.set_root(&r[P_A], A.copy_string("NUL"));
  A.set_root(&r[P_B], vorn_val_int(2));   /* O_RDWR */
  value empty = VORN_EMPTY_LIST;
  A.set_root(&r[P_C], empty);
  A.set_root(&r[P_B], make_block(0, {&r[P_B], &r[P_C]}));
  A.set_root(&r[P_NUL], A.open(r[P_A], r[P_B], vorn_val_int(0)));
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  if (err != nullptr && err != INVALID_HANDLE_VALUE) A.set_root(&r[P_ERR], A.alloc_handle(err));
  else A.set_root(&r[P_ERR], r[P_NUL]);
  A.set_root(&r[P_A], A.copy_string(c->cmd->c_str()));
  A.set_root(&r[P_B], A.copy_string(c->cmdline->c_str()));
  value none = VORN_NONE;
  c->pid = vorn_int_val(A.create_process(r[P_A], r[P_B], none, r[P_NUL], r[P_WR], r[P_ERR]));
  A.close(r[P_WR]);
  A.set_root(&r[P_WR], VORN_UNIT);
  return VORN_UNIT;
}

/* The child's output up to its end (the read waits outside the lock). */
value clients_read_step(void *p)
{
  ClientRun *c = (ClientRun *)p;
  value *r = c->r;
  A.set_root(&r[P_A], A.alloc_string(512));
  for (int guard = 0; guard < 100000; guard++) {
    value n = A.read(r[P_RD], r[P_A], vorn_val_int(0), vorn_val_int(512));
    if (vorn_int_val(n) == 0) break;
    c->out.append(vorn_string_val(r[P_A]), (size_t)vorn_int_val(n));
  }
  return VORN_UNIT;
}

value clients_wait_step(void *p)
{
  ClientRun *c = (ClientRun *)p;
  value empty = VORN_EMPTY_LIST;
  value st = A.waitpid(empty, vorn_val_int(c->pid));
  c->pid = 0;
  /* WEXITED code is the constructor of tag 0. */
  value status = vorn_field(st, 1);
  c->exit_code = vorn_tag_val(status) == 0 ? (int)vorn_int_val(vorn_field(status, 0)) : -1;
  return VORN_UNIT;
}

value clients_close_step(void *p)
{
  ClientRun *c = (ClientRun *)p;
  value *r = c->r;
  for (int k : {P_RD, P_WR, P_NUL}) {
    if (r[k] == VORN_UNIT) continue;
    A.close(r[k]);
    A.set_root(&r[k], VORN_UNIT);
  }
  return VORN_UNIT;
}

/* key=value of the summary line. */
std::string field_of(const std::string &line, const std::string &key)
{
  std::string pat = " " + key + "=";
  size_t at = (" " + line).find(pat);
  if (at == std::string::npos) return "";
  size_t from = at + pat.size() - 1;
  size_t to = line.find(' ', from);
  return line.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

void parse_summary(const std::string &out, LineServerReport *rep)
{
  size_t at = out.rfind("clients ");
  if (at == std::string::npos) return;
  std::string line = out.substr(at);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  rep->client_line = line;
  rep->clients_ok = field_of(line, "ok") == "1";
  rep->sent = atol(field_of(line, "sent").c_str());
  rep->answered = atol(field_of(line, "answered").c_str());
  rep->wrong = atol(field_of(line, "wrong").c_str());
  rep->connections = atoi(field_of(line, "conns").c_str());
  rep->elapsed_s = atof(field_of(line, "elapsed_s").c_str());
  rep->p50_us = atof(field_of(line, "p50_us").c_str());
  rep->p99_us = atof(field_of(line, "p99_us").c_str());
  rep->hostile = field_of(line, "hostile");
}

}  // namespace

bool line_clients_run(const LineServerOptions &opt, const int *ports, int nports, LineServerReport *rep)
{
  std::string err;
  if (!load_api(&err)) {
    rep->error = err;
    return false;
  }
  std::string cmd = opt.clients_exe ? opt.clients_exe : exe_dir() + "\\line_clients.exe";
  std::string cmdline = "\"" + cmd + "\" --ports ";
  for (int k = 0; k < nports; k++) cmdline += (k ? "," : "") + std::to_string(ports[k]);
  cmdline += " --conns " + std::to_string(opt.connections) + " --requests " + std::to_string(opt.requests) +
             " --depth " + std::to_string(opt.depth) +
             " --timeout " + std::to_string(opt.timeout_s);
  if (opt.hostile) cmdline += " --hostile";
  ClientRun c;
  c.cmd = &cmd;
  c.cmdline = &cmdline;
  c.pid = 0;
  c.exit_code = -1;
  c.problem[0] = 0;
  root_all(c.r, P_COUNT);
  bool ok = run_step(clients_start_step, &c, c.problem, sizeof c.problem);
  if (ok) ok = run_step(clients_read_step, &c, c.problem, sizeof c.problem);
  if (c.pid != 0) run_step(clients_wait_step, &c, c.problem, sizeof c.problem);
  run_step(clients_close_step, &c, c.problem, sizeof c.problem);
  unroot_all(c.r, P_COUNT);
  rep->client_exit = c.exit_code;
  parse_summary(c.out, rep);
  if (c.problem[0] && rep->error.empty()) rep->error = std::string("clients: ") + c.problem;
  if (rep->client_line.empty() && rep->error.empty())
    rep->error = "the clients printed no summary (exit " + std::to_string(c.exit_code) + "): " + c.out;
  return ok && rep->clients_ok && c.exit_code == 0;
}

bool line_server_run(const LineServerOptions &opt, LineServerReport *rep)
{
  std::string err;
  if (!load_api(&err)) {
    rep->error = err;
    return false;
  }
  int ndom = opt.domains == 2 ? 2 : 1;
  int nworkers = std::max(1, std::min(opt.workers, kMaxWorkers));
  if (!make_shared_values(&err)) {
    drop_shared_values();
    rep->error = err;
    return false;
  }
  bool tracing = false;
  wchar_t dir[MAX_PATH + 64];
  if (opt.trace) {
    DWORD n = GetTempPathW(MAX_PATH, dir);
    if (n > 0 && n < MAX_PATH) {
      if (dir[n - 1] == L'\\' || dir[n - 1] == L'/') dir[--n] = 0;
      _snwprintf(dir + n, 63, L"\\vorn-server-%lu", (unsigned long)GetCurrentProcessId());
      CreateDirectoryW(dir, nullptr);
      int e = A.events_start(dir, opt.ring_log2, 2);
      tracing = e == 0;
      if (!tracing) rep->error = "tracing did not start: error " + std::to_string(e);
    }
  }

  uintnat gc0 = A.gc_count();
  static Domain doms[2];
  starts_used = 0;
  for (int k = 0; k < 2; k++) {
    doms[k] = Domain();
    doms[k].id = k;
    doms[k].nworkers = nworkers;
  }
  Domain *d0 = &doms[0], *d1 = &doms[1];
  domain_init(d0, 0, nworkers);
  bool ok = run_step(domain_setup_step, d0, d0->problem, sizeof d0->problem);
  if (ndom == 2) {
    d1->ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    d1->go_stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    d1->thread = new std::thread(domain1_main, d1);
    A.enter_blocking();
    WaitForSingleObject(d1->ready, INFINITE);
    A.leave_blocking();
    ok = ok && d1->setup_ok;
  }

  if (ok) {
    int ports[2] = {d0->port, d1->port};
    line_clients_run(opt, ports, ndom, rep);
  }

  for (int k = 0; k < ndom; k++)
    if (doms[k].acc_wr != VORN_UNIT) run_step(stop_step, &doms[k], doms[k].problem, sizeof doms[k].problem);
  run_step(domain_join_step, d0, d0->problem, sizeof d0->problem);
  domain_release(d0);
  if (ndom == 2) {
    SetEvent(d1->go_stop);
    A.enter_blocking();
    d1->thread->join();
    A.leave_blocking();
    delete d1->thread;
    d1->thread = nullptr;
    CloseHandle(d1->ready);
    CloseHandle(d1->go_stop);
  }

  for (int k = 0; k < ndom; k++) {
    Domain *d = &doms[k];
    for (int j = 0; j < line::K_COUNT; j++) rep->served[j] += d->served[j];
    for (int j = 0; j < line::K_COUNT; j++) rep->served_by_domain[k] += d->served[j];
    rep->accepted += d->accepted;
    rep->closed += d->closed;
    rep->threads_started += d->started;
    rep->threads_joined += d->joined;
    const char *problems[1 + kMaxWorkers];
    int np = 0;
    problems[np++] = d->problem;
    for (int j = 0; j < d->nworkers; j++) problems[np++] = d->workers[j].problem;
    for (int j = 0; j < np; j++)
      if (problems[j][0] && rep->error.empty())
        rep->error = "domain " + std::to_string(k) + (j ? " worker " + std::to_string(j - 1) : " acceptor") +
                     ": " + problems[j];
  }
  rep->collections = (unsigned long)(A.gc_count() - gc0);
  if (tracing) {
    std::string rerr;
    if (!read_ring(&rep->ring, &rerr) && rep->error.empty()) rep->error = rerr;
    A.events_stop(1);
    RemoveDirectoryW(dir);
  }
  drop_shared_values();
  return ok && rep->error.empty() && rep->clients_ok && rep->client_exit == 0 &&
         rep->threads_joined == rep->threads_started;
}

std::vector<uintptr_t> line_process_handles()
{
  /* Handle values are multiples of 4, handed out lowest first: the probe
   * stops after a long run of values that are not handles. */
  std::vector<uintptr_t> out;
  DWORD flags;
  int misses = 0;
  for (uintptr_t h = 4; misses < 4096; h += 4) {
    if (GetHandleInformation((HANDLE)h, &flags)) {
      out.push_back(h);
      misses = 0;
    } else {
      misses++;
    }
  }
  return out;
}

std::string line_handle_type(uintptr_t h)
{
  /* NtQueryObject's type information starts with the type's name. */
  typedef LONG(WINAPI * query_fn)(HANDLE, int, void *, ULONG, ULONG *);
  static query_fn query = (query_fn)(void *)GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryObject");
  struct {
    USHORT length, max_length;
    wchar_t *buffer;
  } *name;
  alignas(8) unsigned char buf[1024];
  ULONG len = 0;
  if (query == nullptr || query((HANDLE)h, 2 /* ObjectTypeInformation */, buf, sizeof buf, &len) != 0) return "?";
  name = (decltype(name))buf;
  std::string out;
  for (USHORT k = 0; k < name->length / 2; k++) out += (char)name->buffer[k];
  return out;
}

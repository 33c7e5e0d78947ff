/* Stat memory (outside the collected heap) with accounting and fault
 * injection, and the UTF-8 / UTF-16 conversions. */
#include "core_private.h"

#include <atomic>
#include <errno.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#ifdef _WIN32
#include <windows.h>
#endif

/* Every stat block carries a prefix with its size, so that frees and
 * resizes keep the byte count exact.  The prefix keeps the alignment of
 * malloc. */
union stat_prefix {
  // Holds the size the caller asked for, without the prefix, so the byte count leaves out this
  // overhead.
  size_t size;
  max_align_t align;
};
#define PREFIX sizeof(union stat_prefix)

static std::atomic<uintnat> stat_blocks{0};
static std::atomic<uintnat> stat_bytes{0};
static std::atomic<uintnat> fail_countdown{0};

void vorn_stat_usage(uintnat *blocks, uintnat *bytes)
{
  if (blocks) *blocks = stat_blocks.load();
  if (bytes) *bytes = stat_bytes.load();
}

// Zero turns injection off. With n = 3 the next two attempts pass, the third fails, and the
// countdown then rests at 0, so later ones pass again.
void vorn_stat_fail_nth(uintnat n) { fail_countdown.store(n); }

/* True when fault injection makes this allocation fail. */
static int injected_failure(void)
{
  uintnat n = fail_countdown.load();
  while (n != 0) {
    // A failed exchange reloads n and the loop tries again, so each step of the countdown goes to
    // one thread, and only the one that takes it from 1 to 0 reports a failure.
    if (fail_countdown.compare_exchange_weak(n, n - 1)) return n == 1;
  }
  return 0;
}

/* Stat allocation never runs the collector, so library code may keep a
 * host value unregistered across one.  The depth marks the thread as
 * inside one: a collection or a stop answered there is a fatal error. */
static void (*volatile stat_probe)(void) = NULL;

void vorn_host_set_stat_probe(void (*probe)(void)) { stat_probe = probe; }

static inline void run_probe(void)
{
  // Read once into a local, so a probe cleared by another thread after the test can't turn the
  // call into a call through NULL.
  void (*probe)(void) = stat_probe;
  if (probe == NULL) return;
  struct vorn_thread_locals *t = vorn__tls();
  t->stat_depth++;
  probe();
  t->stat_depth--;
}

void *vorn_stat_alloc_noexc(size_t sz)
{
  run_probe();
  if (injected_failure()) return NULL;
  // Without this test the sum below could wrap round and yield a block far smaller than the caller
  // asked for.
  if (sz > (size_t)-1 - PREFIX) return NULL;
  union stat_prefix *p = (union stat_prefix *)malloc(sz + PREFIX);
  if (p == NULL) return NULL;
  p->size = sz;
  stat_blocks++;
  stat_bytes += sz;
  // The caller gets the address after the prefix, so the block must go back through vorn_stat_free
  // or vorn_stat_resize_noexc, which step back to the real start; plain free would get an address
  // malloc never returned.
  return (char *)p + PREFIX;
}

void *vorn_stat_alloc(size_t sz)
{
  void *p = vorn_stat_alloc_noexc(sz);
  // vorn_stat_strdup and vorn_stat_strconcat write to the result untested, so they rely on this
  // call not returning.
  if (p == NULL) vorn_raise_out_of_memory();
  return p;
}

void *vorn_stat_calloc_noexc(size_t n, size_t sz)
{
  // Dividing avoids the overflow that testing n * sz itself would hide; the sz != 0 test guards
  // the division. A zero product still gives a non-NULL block that must be freed.
  if (sz != 0 && n > (size_t)-1 / sz) return NULL;
  void *p = vorn_stat_alloc_noexc(n * sz);
  if (p != NULL) memset(p, 0, n * sz);
  return p;
}

void *vorn_stat_resize_noexc(void *b, size_t sz)
{
  // Returns before the probe and countdown below, because the allocation does both itself; a
  // resize thus counts as one attempt either way.
  if (b == NULL) return vorn_stat_alloc_noexc(sz);
  run_probe();
  if (injected_failure()) return NULL;
  if (sz > (size_t)-1 - PREFIX) return NULL;
  union stat_prefix *old = (union stat_prefix *)((char *)b - PREFIX);
  // Must be read before realloc, which may release the old block along with its prefix.
  size_t old_size = old->size;
  union stat_prefix *p = (union stat_prefix *)realloc(old, sz + PREFIX);
  // On failure the old block, its prefix and the counters are all unchanged, so the caller still
  // owns b.
  if (p == NULL) return NULL;
  p->size = sz;
  // The block count stays as it is; going from 100 to 40 bytes lowers the byte total by 60.
  stat_bytes -= old_size;
  stat_bytes += sz;
  return (char *)p + PREFIX;
}

void vorn_stat_free(void *b)
{
  if (b == NULL) return;
  // Freeing keeps the caller's error code, so cleanup can run before the error is examined.
  int saved_errno = errno;
#ifdef _WIN32
  DWORD saved_error = GetLastError();
#endif
  union stat_prefix *p = (union stat_prefix *)((char *)b - PREFIX);
  stat_blocks--;
  // The size lives in the block itself, so it has to be taken off before free.
  stat_bytes -= p->size;
  free(p);
#ifdef _WIN32
  SetLastError(saved_error);
#endif
  errno = saved_errno;
}

char *vorn_stat_strdup(const char *s)
{
  size_t len = strlen(s);
  char *p = (char *)vorn_stat_alloc(len + 1);
  memcpy(p, s, len + 1);
  return p;
}

char *vorn_stat_strconcat(int n, ...)
{
  va_list ap;
  size_t total = 0;
  va_start(ap, n);
  // The first pass only measures. The list is used up by it and must be started again for the
  // copy, and the strings must not change in between.
  for (int i = 0; i < n; i++) total += strlen(va_arg(ap, const char *));
  va_end(ap);
  char *res = (char *)vorn_stat_alloc(total + 1);
  char *q = res;
  va_start(ap, n);
  for (int i = 0; i < n; i++) {
    const char *s = va_arg(ap, const char *);
    size_t l = strlen(s);
    memcpy(q, s, l);
    q += l;
  }
  va_end(ap);
  *q = 0;
  return res;
}

/* ------------------------------------------------------------------ */
/* UTF-8 and the wide form (UTF-16 where wchar_t has 16 bits, code points
 * where it has 32).  Malformed input becomes U+FFFD, as the Win32 calls do
 * without the strict flag.                                            */
/* ------------------------------------------------------------------ */

#define WIDE_IS_UTF16 (sizeof(wchar_t) == 2)

/* Decode one code point from s[0..len); returns the bytes used (>= 1). */
static intnat utf8_decode(const unsigned char *s, intnat len, uint32_t *cp)
{
  unsigned c = s[0];
  if (c < 0x80) {
    *cp = c;
    return 1;
  }
  intnat need;
  uint32_t v, min;
  // C0 and C1 could only begin overlong forms, and F5 upwards would exceed U+10FFFF, so they fall
  // to the last branch as single bad bytes.
  if (c >= 0xC2 && c <= 0xDF) { need = 1; v = c & 0x1F; min = 0x80; }
  else if (c >= 0xE0 && c <= 0xEF) { need = 2; v = c & 0x0F; min = 0x800; }
  else if (c >= 0xF0 && c <= 0xF4) { need = 3; v = c & 0x07; min = 0x10000; }
  else { *cp = 0xFFFD; return 1; }
  intnat i;
  for (i = 1; i <= need; i++) {
    // The length is tested before s[i] is read. Returning i leaves the offending byte for the next
    // call: E2 82 41 gives U+FFFD for two bytes, then 'A'.
    if (i >= len || (s[i] & 0xC0) != 0x80) {
      *cp = 0xFFFD;
      return i;
    }
    v = (v << 6) | (s[i] & 0x3F);
  }
  // Rejects overlong forms and surrogates: E0 80 80 decodes to 0, below min 0x800, and ED A0 80 to
  // 0xD800. The whole sequence becomes one U+FFFD.
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) {
    *cp = 0xFFFD;
    return i;
  }
  *cp = v;
  return i;
}

static void set_insufficient(void)
{
#ifdef _WIN32
  SetLastError(ERROR_INSUFFICIENT_BUFFER);
#else
  errno = ERANGE;
#endif
}

/* An input length of 0 is an invalid parameter for the system calls. */
static void set_invalid(void)
{
#ifdef _WIN32
  SetLastError(ERROR_INVALID_PARAMETER);
#else
  errno = EINVAL;
#endif
}

int vorn__utf8_to_wide(const char *str, intnat slen, wchar_t *out, intnat outlen)
{
  const unsigned char *s = (const unsigned char *)str;
  if (slen == 0) {
    set_invalid();
    return 0;
  }
  // The terminator is converted and counted too; with an explicit length, none is added.
  if (slen < 0) slen = (intnat)strlen(str) + 1;
  intnat n = 0, i = 0;
  while (i < slen) {
    uint32_t cp;
    i += utf8_decode(s + i, slen - i, &cp);
    intnat units = (WIDE_IS_UTF16 && cp >= 0x10000) ? 2 : 1;
    // With outlen 0 nothing is written and only the count is returned, so out may be NULL.
    if (outlen > 0) {
      if (n + units > outlen) {
        set_insufficient();
        return 0;
      }
      if (units == 2) {
        // U+1F600 leaves u = 0xF600, giving the pair D83D DE00.
        uint32_t u = cp - 0x10000;
        out[n] = (wchar_t)(0xD800 + (u >> 10));
        out[n + 1] = (wchar_t)(0xDC00 + (u & 0x3FF));
      } else {
        out[n] = (wchar_t)cp;
      }
    }
    n += units;
  }
  return (int)n;
}

int vorn__wide_to_utf8(const wchar_t *s, intnat slen, char *out, intnat outlen)
{
  if (slen == 0) {
    set_invalid();
    return 0;
  }
  if (slen < 0) {
    slen = 0;
    while (s[slen] != 0) slen++;
    slen++;
  }
  intnat n = 0, i = 0;
  while (i < slen) {
    uint32_t cp = (uint32_t)s[i++];
    if (WIDE_IS_UTF16) {
      cp &= 0xFFFF;
      // i is already past the first unit, so i < slen keeps the look-ahead inside the input; a
      // high surrogate at the end becomes U+FFFD.
      if (cp >= 0xD800 && cp <= 0xDBFF && i < slen && ((uint32_t)s[i] & 0xFC00) == 0xDC00) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (((uint32_t)s[i] & 0xFFFF) - 0xDC00);
        i++;
      } else if (cp >= 0xD800 && cp <= 0xDFFF) {
        cp = 0xFFFD;
      }
    } else if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      cp = 0xFFFD;
    }
    // Encoding here first gives the length before the space check, so a sequence is never written
    // in part.
    unsigned char buf[4];
    intnat k;
    if (cp < 0x80) { buf[0] = (unsigned char)cp; k = 1; }
    else if (cp < 0x800) { buf[0] = (unsigned char)(0xC0 | (cp >> 6)); buf[1] = (unsigned char)(0x80 | (cp & 0x3F)); k = 2; }
    else if (cp < 0x10000) {
      buf[0] = (unsigned char)(0xE0 | (cp >> 12));
      buf[1] = (unsigned char)(0x80 | ((cp >> 6) & 0x3F));
      buf[2] = (unsigned char)(0x80 | (cp & 0x3F));
      k = 3;
    } else {
      buf[0] = (unsigned char)(0xF0 | (cp >> 18));
      buf[1] = (unsigned char)(0x80 | ((cp >> 12) & 0x3F));
      buf[2] = (unsigned char)(0x80 | ((cp >> 6) & 0x3F));
      buf[3] = (unsigned char)(0x80 | (cp & 0x3F));
      k = 4;
    }
    if (outlen > 0) {
      if (n + k > outlen) {
        set_insufficient();
        return 0;
      }
      memcpy(out + n, buf, (size_t)k);
    }
    n += k;
  }
  return (int)n;
}

int vorn_win32_multi_byte_to_wide_char(const char *s, int slen, wchar_t *out, int outlen)
{
  return vorn__utf8_to_wide(s, slen, out, outlen);
}

int vorn_win32_wide_char_to_multi_byte(const wchar_t *s, int slen, char *out, int outlen)
{
  return vorn__wide_to_utf8(s, slen, out, outlen);
}

wchar_t *vorn_stat_strdup_to_utf16(const char *s)
{
  // The count includes the terminator, so it is at least 1 even for an empty string, and the
  // second call fits exactly.
  int n = vorn__utf8_to_wide(s, -1, NULL, 0);
  wchar_t *w = (wchar_t *)vorn_stat_alloc((size_t)n * sizeof(wchar_t));
  vorn__utf8_to_wide(s, -1, w, n);
  return w;
}

value vorn_copy_string_of_utf16(const wchar_t *s)
{
  VORN_CHECK_RUNNING("vorn_copy_string_of_utf16");
  intnat len = 0;
  while (s[len] != 0) len++;
  // A zero length would be reported as an invalid parameter, so the empty string skips the
  // conversion.
  int n = len == 0 ? 0 : vorn__wide_to_utf8(s, len, NULL, 0);
  value r = vorn__alloc_string((mlsize_t)n);
  if (n > 0) vorn__wide_to_utf8(s, len, (char *)r, n);
  return r;
}

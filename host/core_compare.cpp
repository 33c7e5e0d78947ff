/* Structural comparison and hashing of values. */
#include "core_private.h"

#include <stdlib.h>
#include <string.h>

// A pair of cursors into two blocks of equal size, with n fields still to compare. n is at least 1
// while the item is on the stack. The pointers are not roots, so they hold only as long as the
// blocks do not move.
struct cmp_item {
  value *a;
  value *b;
  mlsize_t n;
};

// Pending work kept outside the C stack, so deep values do not cause deep recursion. items points
// at local until more than 32 entries are needed, then at malloc memory; a struct copy would still
// point into the original's local array.
struct cmp_stack {
  struct cmp_item *items;
  size_t n, cap;
  struct cmp_item local[32];
};

static void cmp_free(struct cmp_stack *st)
{
  if (st->items != st->local) free(st->items);
}

// Raising does not return to vorn_compare_values, so the stack has to be freed before it.
static VORN_NORETURN void cmp_fail(struct cmp_stack *st, const char *msg)
{
  cmp_free(st);
  vorn_invalid_argument(msg);
}

static void cmp_push(struct cmp_stack *st, value *a, value *b, mlsize_t n)
{
  if (st->n == st->cap) {
    size_t cap = st->cap * 2;
    // A new block and a copy, not realloc, because the first array is the local one and did not
    // come from malloc.
    struct cmp_item *p = (struct cmp_item *)malloc(cap * sizeof(struct cmp_item));
    if (p == NULL) {
      cmp_free(st);
      vorn_raise_out_of_memory();
    }
    memcpy(p, st->items, st->n * sizeof(struct cmp_item));
    cmp_free(st);
    st->items = p;
    st->cap = cap;
  }
  st->items[st->n].a = a;
  st->items[st->n].b = b;
  st->items[st->n].n = n;
  st->n++;
}

static int cmp_double(double x, double y)
{
  if (x < y) return -1;
  if (x > y) return 1;
  if (x == y) return 0;
  /* NaN equals itself and is below every other float. */
  if (x != x) return (y != y) ? 0 : -1;
  // Only a NaN y with an ordinary x gets this far.
  return 1;
}

static int cmp_one(struct cmp_stack *st, value a, value b)
{
  // Identical words are equal without a look inside, so a closure compared with itself gives 0
  // where two distinct closures raise an error.
  if (a == b) return 0;
  if (vorn_is_int(a)) {
    // Equal integers have already returned, so this is never a tie. Integers sort below all
    // blocks.
    if (vorn_is_int(b)) return vorn_int_val(a) < vorn_int_val(b) ? -1 : 1;
    return -1;
  }
  if (vorn_is_int(b)) return 1;
  tag_t ta = vorn_tag_val(a), tb = vorn_tag_val(b);
  if (ta != tb) return ta < tb ? -1 : 1;
  switch (ta) {
  case VORN_STRING_TAG: {
    mlsize_t la = vorn_string_length(a), lb = vorn_string_length(b);
    int r = memcmp((const char *)a, (const char *)b, la < lb ? la : lb);
    if (r != 0) return r < 0 ? -1 : 1;
    // With a common prefix the shorter string comes first: "ab" is below "abc". Float arrays and
    // structured blocks differ, as their sizes are compared before any contents.
    return la == lb ? 0 : (la < lb ? -1 : 1);
  }
  case VORN_DOUBLE_TAG:
    return cmp_double(vorn_double_val(a), vorn_double_val(b));
  case VORN_DOUBLE_ARRAY_TAG: {
    mlsize_t la = vorn_array_length(a), lb = vorn_array_length(b);
    if (la != lb) return la < lb ? -1 : 1;
    for (mlsize_t i = 0; i < la; i++) {
      int r = cmp_double(vorn_double_field(a, i), vorn_double_field(b, i));
      if (r != 0) return r;
    }
    return 0;
  }
  case VORN_CUSTOM_TAG: {
    struct vorn_custom_operations *oa = vorn_custom_ops_val(a), *ob = vorn_custom_ops_val(b);
    // Two tables with the same identifier count as one type, and the comparison goes on with the
    // first one's function.
    if (oa != ob) {
      int r = strcmp(oa->identifier, ob->identifier);
      if (r != 0) return r < 0 ? -1 : 1;
    }
    if (oa->compare == NULL) cmp_fail(st, "compare: abstract value");
    int r = oa->compare(a, b);
    return (r > 0) - (r < 0);
  }
  case VORN_CLOSURE_TAG:
  case VORN_INFIX_TAG:
    cmp_fail(st, "compare: functional value");
  case VORN_ABSTRACT_TAG:
    cmp_fail(st, "compare: abstract value");
  case VORN_OBJECT_TAG:
    // An object is ordered by the integer in field 1 alone. One too small to have that field is
    // compared field by field.
    if (vorn_wosize_val(a) < 2 || vorn_wosize_val(b) < 2) goto structured;
    {
    intnat ia = vorn_int_val(vorn_field(a, 1)), ib = vorn_int_val(vorn_field(b, 1));
    return ia == ib ? 0 : (ia < ib ? -1 : 1);
    }
  default:
  structured: {
    mlsize_t sa = vorn_wosize_val(a), sb = vorn_wosize_val(b);
    if (sa != sb) return sa < sb ? -1 : 1;
    // Empty blocks are not pushed, because the loop in vorn_compare_values decrements n before
    // testing it for zero.
    if (sa > 0) cmp_push(st, (value *)a, (value *)b, sa);
    return 0;
  }
  }
}

int vorn_compare_values(value a, value b)
{
  VORN_CHECK_RUNNING("vorn_compare_values");
  struct cmp_stack st;
  st.items = st.local;
  st.n = 0;
  st.cap = 32;
  int r = cmp_one(&st, a, b);
  while (r == 0 && st.n > 0) {
    struct cmp_item *it = &st.items[st.n - 1];
    value x = *it->a, y = *it->b;
    // The item is advanced or popped before cmp_one runs, since a push may move the array that it
    // points into. Popping at the last field also keeps the stack flat on long lists linked
    // through that field.
    if (--it->n == 0) st.n--;
    else {
      it->a++;
      it->b++;
    }
    r = cmp_one(&st, x, y);
  }
  cmp_free(&st);
  return r;
}

/* ------------------------------------------------------------------ */
/* Hashing: breadth first over at most HASH_QUEUE values, of which at most
 * HASH_MEANINGFUL contribute.                                         */
/* ------------------------------------------------------------------ */

#define HASH_QUEUE 256
// Counts scalars and other leaves that were mixed in; structured blocks do not use it up.
#define HASH_MEANINGFUL 10

static uint32_t mix(uint32_t h, uint32_t d)
{
  d *= 0xcc9e2d51u;
  d = (d << 15) | (d >> 17);
  d *= 0x1b873593u;
  h ^= d;
  h = (h << 13) | (h >> 19);
  return h * 5 + 0xe6546b64u;
}

// Words are assembled low byte first, so the result does not depend on the machine's byte order.
// For 6 bytes, the loop takes four and w holds the last two.
static uint32_t mix_bytes(uint32_t h, const unsigned char *p, size_t len)
{
  size_t i = 0;
  for (; i + 4 <= len; i += 4)
    h = mix(h, (uint32_t)p[i] | ((uint32_t)p[i + 1] << 8) | ((uint32_t)p[i + 2] << 16) | ((uint32_t)p[i + 3] << 24));
  uint32_t w = 0;
  for (size_t k = 0; i < len; i++, k += 8) w |= (uint32_t)p[i] << k;
  if (len & 3) h = mix(h, w);
  // The length separates strings whose padded tails agree, such as one byte 'a' and 'a' followed
  // by a zero byte.
  return h ^ (uint32_t)len;
}

// Floats that cmp_double calls equal must hash alike, hence the special cases for NaN and zero.
static uint32_t mix_double(uint32_t h, double d)
{
  if (d != d) return mix(h, 0x7FF00001u);   /* every NaN alike */
  if (d == 0.0) d = 0.0;                     /* -0.0 like 0.0 */
  uint64_t bits;
  memcpy(&bits, &d, sizeof bits);
  h = mix(h, (uint32_t)bits);
  return mix(h, (uint32_t)(bits >> 32));
}

static uint32_t final_mix(uint32_t h)
{
  h ^= h >> 16;
  h *= 0x85ebca6bu;
  h ^= h >> 13;
  h *= 0xc2b2ae35u;
  h ^= h >> 16;
  return h;
}

intnat vorn_hash_value(value v)
{
  VORN_CHECK_RUNNING("vorn_hash_value");
  value queue[HASH_QUEUE];
  size_t rd = 0, wr = 0;
  int meaningful = HASH_MEANINGFUL;
  uint32_t h = 0;
  queue[wr++] = v;
  while (rd < wr && meaningful > 0) {
    value x = queue[rd++];
    if (vorn_is_int(x)) {
      // The tagged word is mixed as it stands, cut to its low 32 bits.
      h = mix(h, (uint32_t)(uintnat)x);
      meaningful--;
      continue;
    }
    header_t hd = vorn_hd_val(x);
    tag_t tag = vorn_tag_hd(hd);
    switch (tag) {
    case VORN_STRING_TAG:
      h = mix_bytes(h, (const unsigned char *)x, vorn_string_length(x));
      meaningful--;
      break;
    case VORN_DOUBLE_TAG:
      h = mix_double(h, vorn_double_val(x));
      meaningful--;
      break;
    case VORN_DOUBLE_ARRAY_TAG: {
      mlsize_t n = vorn_array_length(x);
      for (mlsize_t i = 0; i < n; i++) h = mix_double(h, vorn_double_field(x, i));
      // The whole array uses up one unit, although every element was mixed.
      meaningful--;
      break;
    }
    case VORN_CUSTOM_TAG: {
      struct vorn_custom_operations *ops = vorn_custom_ops_val(x);
      if (ops->hash != NULL) {
        h = mix(h, (uint32_t)ops->hash(x));
        meaningful--;
      }
      break;
    }
    case VORN_CLOSURE_TAG:
    case VORN_INFIX_TAG:
    case VORN_ABSTRACT_TAG:
      // These contribute nothing and raise no error, unlike in cmp_one.
      break;
    case VORN_OBJECT_TAG:
      if (vorn_wosize_hd(hd) >= 2) {
        // The same field that cmp_one orders objects by, so equal objects hash alike.
        h = mix(h, (uint32_t)(uintnat)vorn_field(x, 1));
        meaningful--;
        break;
      }
      /* fall through */
    default: {
      /* The tag and size, then the fields in breadth-first order. */
      h = mix(h, (uint32_t)(hd & ~((header_t)3 << VORN_COLOR_SHIFT)));
      mlsize_t n = vorn_wosize_hd(hd);
      // wr never goes back, so the limit covers all values ever queued; fields beyond it are left
      // out of the hash.
      for (mlsize_t i = 0; i < n && wr < HASH_QUEUE; i++) queue[wr++] = vorn_field(x, i);
      break;
    }
    }
  }
  // Keeping 30 bits makes the result non-negative, from 0 to 2^30 - 1.
  return (intnat)(final_mix(h) & 0x3FFFFFFFu);
}

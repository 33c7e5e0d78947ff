/* Big arrays: multi-dimensional numeric arrays whose elements live outside
 * the collected heap.
 *
 * Management (flags & VORN_BA_MANAGED_MASK):
 * - external: the data belongs to someone else and is never freed here;
 * - managed: the data is a stat-memory block owned by the array, freed by
 *   the finaliser, or, once sub-arrays share it, by whichever finaliser
 *   drops the proxy's count to 0;
 * - mapped file: the library that mapped the view supplies the custom
 *   operations and the finaliser; sub-arrays share the view the same way.
 * A proxy is allocated with the C allocator (the mapped finaliser releases
 * it with free()); its count is the number of arrays sharing it. */
#include "../hostapi/vorn_io.h"
#include "core_private.h"

#include <stdlib.h>
#include <string.h>

const int vorn_ba_element_size[] = {
  4,                /* FLOAT32 */
  8,                /* FLOAT64 */
  1, 1,             /* SINT8, UINT8 */
  2, 2,             /* SINT16, UINT16 */
  4, 8,             /* INT32, INT64 */
  sizeof(value),    /* HOST_INT */
  sizeof(intnat),   /* NATIVE_INT */
  8, 16,            /* COMPLEX32, COMPLEX64 */
  1,                /* CHAR */
  2                 /* FLOAT16 */
};

/* The flag bits that describe the elements and their order. */
#define BA_SHAPE_MASK ((int)VORN_BA_KIND_MASK | (int)VORN_BA_LAYOUT_MASK)
#define BA_NUM_KINDS ((int)(sizeof vorn_ba_element_size / sizeof vorn_ba_element_size[0]))

uintnat vorn_ba_num_elts(struct vorn_ba_array *b)
{
  uintnat n = 1;
  for (intnat i = 0; i < b->num_dims; i++) n *= (uintnat)b->dim[i];
  return n;
}

uintnat vorn_ba_byte_size(struct vorn_ba_array *b)
{
  return vorn_ba_num_elts(b) * (uintnat)vorn_ba_element_size[b->flags & VORN_BA_KIND_MASK];
}

/* Total byte size of kind and dims, or 0 with *ok = 0 when it overflows. */
static uintnat checked_byte_size(int kind, int num_dims, const intnat *dim, int *ok)
{
  uintnat size = (uintnat)vorn_ba_element_size[kind];
  *ok = 1;
  for (int i = 0; i < num_dims; i++) {
    uintnat d = (uintnat)dim[i];
    if (d != 0 && size > (uintnat)-1 / d) {
      *ok = 0;
      return 0;
    }
    size *= d;
  }
  return size;
}

/* ------------------------------------------------------------------ */
/* Half-precision floats                                               */
/* ------------------------------------------------------------------ */

static double half_to_double(uint16_t h)
{
  int sign = h >> 15, exp = (h >> 10) & 0x1F, mant = h & 0x3FF;
  double v;
  if (exp == 0) v = mant * (1.0 / (1 << 24));                    /* subnormal */
  else if (exp == 31) v = mant ? __builtin_nan("") : __builtin_inf();
  else {
    v = (1.0 + mant / 1024.0);
    int e = exp - 15;
    while (e > 0) { v *= 2; e--; }
    while (e < 0) { v /= 2; e++; }
  }
  return sign ? -v : v;
}

static uint16_t double_to_half(double d)
{
  float f = (float)d;
  uint32_t x;
  memcpy(&x, &f, sizeof x);
  uint16_t sign = (uint16_t)((x >> 16) & 0x8000);
  int exp = (int)((x >> 23) & 0xFF);
  uint32_t mant = x & 0x7FFFFF;
  if (exp == 0xFF) return sign | 0x7C00 | (mant ? 0x200 : 0);  /* inf / nan */
  int e = exp - 127 + 15;
  if (e >= 31) return sign | 0x7C00;                            /* overflow */
  if (e <= 0) {                                                 /* subnormal or zero */
    if (e < -10) return sign;
    mant |= 0x800000;
    int shift = 14 - e;
    uint32_t h = mant >> shift;
    uint32_t rem = mant & ((1u << shift) - 1), half = 1u << (shift - 1);
    if (rem > half || (rem == half && (h & 1))) h++;
    return sign | (uint16_t)h;
  }
  uint32_t h = ((uint32_t)e << 10) | (mant >> 13);
  uint32_t rem = mant & 0x1FFF;
  if (rem > 0x1000 || (rem == 0x1000 && (h & 1))) h++;          /* may carry into the exponent */
  return sign | (uint16_t)h;
}

/* ------------------------------------------------------------------ */
/* Custom operations                                                   */
/* ------------------------------------------------------------------ */

static void ba_finalize(value v)
{
  struct vorn_ba_array *b = vorn_ba_array_val(v);
  if ((b->flags & VORN_BA_MANAGED_MASK) != VORN_BA_MANAGED) return;
  if (b->proxy == NULL) {
    if (b->data != NULL) vorn_stat_free(b->data);
  } else if (__atomic_sub_fetch(&b->proxy->refcount, 1, __ATOMIC_ACQ_REL) == 0) {
    vorn_stat_free(b->proxy->data);
    free(b->proxy);
  }
  b->data = NULL;
  b->proxy = NULL;
}

static struct vorn_custom_operations ba_ops = {
  "_bigarray", ba_finalize, vorn_ba_compare, vorn_ba_hash, vorn_ba_serialize, vorn_ba_deserialize,
  NULL, NULL
};

/* Orders NaN below every number and equal to itself, so that the order is
 * total. */
static int cmp_double(double a, double b)
{
  if (a < b) return -1;
  if (a > b) return 1;
  if (a == b) return 0;
  int na = a != a, nb = b != b;
  return na == nb ? 0 : (na ? -1 : 1);
}

static int cmp_elements(int kind, const void *p, const void *q, uintnat i)
{
#define CMP(T) do { T x = ((const T *)p)[i], y = ((const T *)q)[i]; return (x > y) - (x < y); } while (0)
  switch (kind) {
    case VORN_BA_FLOAT32: return cmp_double(((const float *)p)[i], ((const float *)q)[i]);
    case VORN_BA_FLOAT64: return cmp_double(((const double *)p)[i], ((const double *)q)[i]);
    case VORN_BA_COMPLEX32: {
      int c = cmp_double(((const float *)p)[2 * i], ((const float *)q)[2 * i]);
      return c ? c : cmp_double(((const float *)p)[2 * i + 1], ((const float *)q)[2 * i + 1]);
    }
    case VORN_BA_COMPLEX64: {
      int c = cmp_double(((const double *)p)[2 * i], ((const double *)q)[2 * i]);
      return c ? c : cmp_double(((const double *)p)[2 * i + 1], ((const double *)q)[2 * i + 1]);
    }
    case VORN_BA_FLOAT16:
      return cmp_double(half_to_double(((const uint16_t *)p)[i]), half_to_double(((const uint16_t *)q)[i]));
    case VORN_BA_SINT8: CMP(int8_t);
    case VORN_BA_UINT8: case VORN_BA_CHAR: CMP(uint8_t);
    case VORN_BA_SINT16: CMP(int16_t);
    case VORN_BA_UINT16: CMP(uint16_t);
    case VORN_BA_INT32: CMP(int32_t);
    case VORN_BA_INT64: CMP(int64_t);
    case VORN_BA_HOST_INT: CMP(intnat);
    case VORN_BA_NATIVE_INT: CMP(intnat);
  }
#undef CMP
  return 0;
}

int vorn_ba_compare(value v1, value v2)
{
  struct vorn_ba_array *a = vorn_ba_array_val(v1), *b = vorn_ba_array_val(v2);
  int ka = (int)(a->flags & VORN_BA_KIND_MASK), kb = (int)(b->flags & VORN_BA_KIND_MASK);
  if (ka != kb) return ka < kb ? -1 : 1;
  if (a->num_dims != b->num_dims) return a->num_dims < b->num_dims ? -1 : 1;
  for (intnat i = a->num_dims - 1; i >= 0; i--)
    if (a->dim[i] != b->dim[i]) return a->dim[i] < b->dim[i] ? -1 : 1;
  uintnat n = vorn_ba_num_elts(a);
  for (uintnat i = 0; i < n; i++) {
    int c = cmp_elements(ka, a->data, b->data, i);
    if (c) return c;
  }
  return 0;
}

/* FNV-1a over the shape and the first bytes of the data (at most 256). */
intnat vorn_ba_hash(value v)
{
  struct vorn_ba_array *b = vorn_ba_array_val(v);
  uint32_t h = 2166136261u;
#define MIX(byte) (h = (h ^ (uint8_t)(byte)) * 16777619u)
  MIX(b->flags & VORN_BA_KIND_MASK);
  for (intnat i = 0; i < b->num_dims; i++)
    for (unsigned k = 0; k < sizeof(intnat); k++) MIX((uintnat)b->dim[i] >> (8 * k));
  uintnat n = vorn_ba_byte_size(b);
  if (n > 256) n = 256;
  const uint8_t *p = (const uint8_t *)b->data;
  for (uintnat i = 0; i < n; i++) MIX(p[i]);
#undef MIX
  return (intnat)(h & 0x3FFFFFFF);
}

/* Marshalled form: dimension count and flags (4 bytes each), the
 * dimensions (8 bytes each), the byte size (8 bytes), then the data as it
 * is in memory (little-endian on this platform). */
void vorn_ba_serialize(value v, uintnat *wsize_32, uintnat *wsize_64)
{
  struct vorn_ba_array *b = vorn_ba_array_val(v);
  vorn_serialize_int_4((int32_t)b->num_dims);
  vorn_serialize_int_4((int32_t)(b->flags & BA_SHAPE_MASK));
  for (intnat i = 0; i < b->num_dims; i++) vorn_serialize_int_8((int64_t)b->dim[i]);
  uintnat size = vorn_ba_byte_size(b);
  vorn_serialize_int_8((int64_t)size);
  vorn_serialize_block_1(b->data, (intnat)size);
  *wsize_32 = 4 * 4 + 4 * (uintnat)b->num_dims;
  *wsize_64 = 8 * 4 + 8 * (uintnat)b->num_dims;
}

uintnat vorn_ba_deserialize(void *dst)
{
  struct vorn_ba_array *b = (struct vorn_ba_array *)dst;
  int32_t num_dims = vorn_deserialize_sint_4();
  int32_t flags = vorn_deserialize_sint_4();
  if (num_dims < 1 || num_dims > VORN_BA_MAX_NUM_DIMS) vorn_deserialize_error("input_value: wrong number of bigarray dimensions");
  /* The record must fit the block the input made from the declared size. */
  if (sizeof(struct vorn_ba_array) + (uintnat)num_dims * sizeof(intnat) != vorn__deserialize_capacity())
    vorn_deserialize_error("input_value: bad custom block");
  if ((flags & VORN_BA_KIND_MASK) >= BA_NUM_KINDS || (flags & ~BA_SHAPE_MASK) != 0)
    vorn_deserialize_error("input_value: bad bigarray kind");
  intnat dim[VORN_BA_MAX_NUM_DIMS];
  for (int i = 0; i < num_dims; i++) {
    int64_t d = vorn_deserialize_sint_8();
    if (d < 0 || d > (int64_t)(((uintnat)-1) >> 1)) vorn_deserialize_error("input_value: bad bigarray dimension");
    dim[i] = (intnat)d;
  }
  int ok;
  uintnat size = checked_byte_size(flags & VORN_BA_KIND_MASK, num_dims, dim, &ok);
  uint64_t stored = vorn_deserialize_uint_8();
  if (!ok || stored != (uint64_t)size) vorn_deserialize_error("input_value: bigarray size does not match its dimensions");
  void *data = vorn_stat_alloc_noexc(size > 0 ? size : 1);
  if (data == NULL) vorn_deserialize_error("input_value: out of memory for bigarray");
  /* The record is complete before the data is read, so that the array is
   * sound (and its data freed) even when reading fails. */
  b->data = data;
  b->num_dims = num_dims;
  b->flags = flags | VORN_BA_MANAGED;
  b->proxy = NULL;
  for (int i = 0; i < num_dims; i++) b->dim[i] = dim[i];
  vorn_deserialize_block_1(data, (intnat)size);
  return sizeof(struct vorn_ba_array) + (uintnat)num_dims * sizeof(intnat);
}

/* ------------------------------------------------------------------ */
/* Allocation and sub-arrays                                           */
/* ------------------------------------------------------------------ */

value vorn_ba_alloc(int flags, int num_dims, void *data, const intnat *dim)
{
  VORN_CHECK_RUNNING("vorn_ba_alloc");
  int kind = flags & VORN_BA_KIND_MASK;
  if (num_dims < 1 || num_dims > VORN_BA_MAX_NUM_DIMS) vorn_invalid_argument("Bigarray.create: bad number of dimensions");
  if (kind >= BA_NUM_KINDS) vorn_invalid_argument("Bigarray.create: bad kind");
  intnat dimcopy[VORN_BA_MAX_NUM_DIMS];
  for (int i = 0; i < num_dims; i++) {
    if (dim[i] < 0) vorn_invalid_argument("Bigarray.create: negative dimension");
    dimcopy[i] = dim[i];
  }
  int ok;
  uintnat size = checked_byte_size(kind, num_dims, dimcopy, &ok);
  if (!ok) vorn_raise_out_of_memory();
  int managed = flags & VORN_BA_MANAGED_MASK;
  if (data == NULL) managed = VORN_BA_MANAGED;
  else if (managed != VORN_BA_MANAGED) managed = VORN_BA_EXTERNAL;
  /* The block first (a failure leaves nothing to free), then the data. */
  value v = vorn_alloc_custom(&ba_ops, sizeof(struct vorn_ba_array) + (uintnat)num_dims * sizeof(intnat), 0, 1);
  if (data == NULL) {
    data = vorn_stat_calloc_noexc(size > 0 ? size : 1, 1);
    if (data == NULL) vorn_raise_out_of_memory();
  }
  struct vorn_ba_array *b = vorn_ba_array_val(v);
  b->data = data;
  b->num_dims = num_dims;
  b->flags = (flags & BA_SHAPE_MASK) | managed;
  b->proxy = NULL;
  for (int i = 0; i < num_dims; i++) b->dim[i] = dimcopy[i];
  return v;
}

value vorn_ba_sub(value v, intnat ofs, intnat len)
{
  VORN_CHECK_RUNNING("vorn_ba_sub");
  VORN_PARAM1(v);
  VORN_LOCAL1(res);
  struct vorn_ba_array *b = vorn_ba_array_val(v);
  intnat nd = b->num_dims;
  int fortran = (b->flags & VORN_BA_LAYOUT_MASK) == VORN_BA_FORTRAN_LAYOUT;
  intnat major = fortran ? nd - 1 : 0;
  /* Fortran-layout indices start at 1. */
  intnat first = fortran ? ofs - 1 : ofs;
  if (first < 0 || len < 0 || first > b->dim[major] - len) vorn_invalid_argument("Bigarray.sub: bad sub-array");
  uintnat slice = (uintnat)vorn_ba_element_size[b->flags & VORN_BA_KIND_MASK];
  for (intnat i = 0; i < nd; i++)
    if (i != major) slice *= (uintnat)b->dim[i];

  /* Allocate the new block first; its record stays empty (no data, no
   * proxy: its finaliser does nothing) until everything is in place. */
  res = vorn_alloc_custom(vorn_custom_ops_val(v), sizeof(struct vorn_ba_array) + (uintnat)nd * sizeof(intnat), 0, 1);
  b = vorn_ba_array_val(v);   /* v may have moved */
  struct vorn_ba_array *r = vorn_ba_array_val(res);
  r->data = NULL;
  r->num_dims = 0;
  r->flags = b->flags & ~VORN_BA_MANAGED_MASK;
  r->proxy = NULL;

  struct vorn_ba_proxy *proxy = NULL;
  if ((b->flags & VORN_BA_MANAGED_MASK) != VORN_BA_EXTERNAL) {
    if (b->proxy == NULL) {
      proxy = (struct vorn_ba_proxy *)malloc(sizeof *proxy);
      if (proxy == NULL) vorn_raise_out_of_memory();
      proxy->refcount = 2;
      proxy->data = b->data;
      proxy->size = vorn_ba_byte_size(b);
      b->proxy = proxy;
    } else {
      proxy = b->proxy;
      __atomic_add_fetch(&proxy->refcount, 1, __ATOMIC_ACQ_REL);
    }
  }
  r->data = (char *)b->data + (uintnat)first * slice;
  r->num_dims = nd;
  for (intnat i = 0; i < nd; i++) r->dim[i] = b->dim[i];
  r->dim[major] = len;
  r->proxy = proxy;
  r->flags = b->flags;
  VORN_RETURN(res);
}

/* ------------------------------------------------------------------ */
/* Element access                                                      */
/* ------------------------------------------------------------------ */

static intnat checked_index(struct vorn_ba_array *b, intnat i)
{
  if (b->num_dims != 1) vorn_invalid_argument("Bigarray.get: wrong number of indices");
  intnat k = (b->flags & VORN_BA_LAYOUT_MASK) == VORN_BA_FORTRAN_LAYOUT ? i - 1 : i;
  if (k < 0 || k >= b->dim[0]) vorn_invalid_argument("index out of bounds");
  return k;
}

value vorn_ba_get_1(value v, intnat i)
{
  VORN_CHECK_RUNNING("vorn_ba_get_1");
  VORN_PARAM1(v);
  VORN_LOCAL1(res);
  struct vorn_ba_array *b = vorn_ba_array_val(v);
  intnat k = checked_index(b, i);
  void *p = b->data;
  switch (b->flags & VORN_BA_KIND_MASK) {
    case VORN_BA_FLOAT32: res = vorn_copy_double(((float *)p)[k]); break;
    case VORN_BA_FLOAT64: res = vorn_copy_double(((double *)p)[k]); break;
    case VORN_BA_FLOAT16: res = vorn_copy_double(half_to_double(((uint16_t *)p)[k])); break;
    case VORN_BA_SINT8: res = vorn_val_int(((int8_t *)p)[k]); break;
    case VORN_BA_UINT8: case VORN_BA_CHAR: res = vorn_val_int(((uint8_t *)p)[k]); break;
    case VORN_BA_SINT16: res = vorn_val_int(((int16_t *)p)[k]); break;
    case VORN_BA_UINT16: res = vorn_val_int(((uint16_t *)p)[k]); break;
    case VORN_BA_INT32: res = vorn_copy_int64(((int32_t *)p)[k]); break;
    case VORN_BA_INT64: res = vorn_copy_int64(((int64_t *)p)[k]); break;
    case VORN_BA_NATIVE_INT: res = vorn_copy_int64(((intnat *)p)[k]); break;
    case VORN_BA_HOST_INT: res = vorn_val_int(((intnat *)p)[k]); break;
    case VORN_BA_COMPLEX32: {
      float re = ((float *)p)[2 * k], im = ((float *)p)[2 * k + 1];
      res = vorn_alloc_float_array(2);
      vorn_store_double_field(res, 0, re);
      vorn_store_double_field(res, 1, im);
      break;
    }
    case VORN_BA_COMPLEX64: {
      double re = ((double *)p)[2 * k], im = ((double *)p)[2 * k + 1];
      res = vorn_alloc_float_array(2);
      vorn_store_double_field(res, 0, re);
      vorn_store_double_field(res, 1, im);
      break;
    }
  }
  VORN_RETURN(res);
}

/* Integers of the boxed kinds are accepted boxed or immediate. */
static int64_t int_arg(value x)
{
  return vorn_is_int(x) ? (int64_t)vorn_int_val(x) : vorn_int64_val(x);
}

void vorn_ba_set_1(value v, intnat i, value x)
{
  VORN_CHECK_RUNNING("vorn_ba_set_1");
  struct vorn_ba_array *b = vorn_ba_array_val(v);
  intnat k = checked_index(b, i);
  void *p = b->data;
  switch (b->flags & VORN_BA_KIND_MASK) {
    case VORN_BA_FLOAT32: ((float *)p)[k] = (float)vorn_double_val(x); break;
    case VORN_BA_FLOAT64: ((double *)p)[k] = vorn_double_val(x); break;
    case VORN_BA_FLOAT16: ((uint16_t *)p)[k] = double_to_half(vorn_double_val(x)); break;
    case VORN_BA_SINT8: ((int8_t *)p)[k] = (int8_t)vorn_int_val(x); break;
    case VORN_BA_UINT8: case VORN_BA_CHAR: ((uint8_t *)p)[k] = (uint8_t)vorn_int_val(x); break;
    case VORN_BA_SINT16: ((int16_t *)p)[k] = (int16_t)vorn_int_val(x); break;
    case VORN_BA_UINT16: ((uint16_t *)p)[k] = (uint16_t)vorn_int_val(x); break;
    case VORN_BA_INT32: ((int32_t *)p)[k] = (int32_t)int_arg(x); break;
    case VORN_BA_INT64: ((int64_t *)p)[k] = int_arg(x); break;
    case VORN_BA_NATIVE_INT: ((intnat *)p)[k] = (intnat)int_arg(x); break;
    case VORN_BA_HOST_INT: ((intnat *)p)[k] = vorn_int_val(x); break;
    case VORN_BA_COMPLEX32:
      ((float *)p)[2 * k] = (float)vorn_double_field(x, 0);
      ((float *)p)[2 * k + 1] = (float)vorn_double_field(x, 1);
      break;
    case VORN_BA_COMPLEX64:
      ((double *)p)[2 * k] = vorn_double_field(x, 0);
      ((double *)p)[2 * k + 1] = vorn_double_field(x, 1);
      break;
  }
}

/* Arrays read back by input_value find their operations by identifier. */
static struct ba_ops_registration {
  ba_ops_registration() { vorn_register_custom_operations(&ba_ops); }
} ba_ops_registration_instance;

/* Allocation of blocks, strings, floats, boxed integers and custom blocks. */
#include "core_private.h"

#include <stdlib.h>
#include <string.h>

/* Zero-size blocks of every tag, outside the heap: the value of atom t
 * points just past its header.  Filled in at compile time, so domains
 * making their first zero-size blocks at once share nothing to set up. */
struct atoms {
  // One word more than there are tags: the value of atom 255 is the address of words[256], which
  // still lies inside the array.
  header_t words[257];
  constexpr atoms() : words()
  {
    for (int i = 0; i < 256; i++) words[i] = vorn_make_header(0, i, 0);
    words[256] = 0;
  }
};
static constinit atoms atom_table;

// The mask keeps the index between 1 and 256. Tag 0 gives &words[1], whose preceding word is
// header 0. The word an atom points at is the next atom's header, so nothing may be stored through
// an atom.
value vorn_atom(tag_t tag) { return (value)&atom_table.words[(tag & 0xFF) + 1]; }

// Common path of the block allocators below. Size zero must go to an atom because
// vorn__alloc_block accepts only one word or more.
static value alloc_fill(mlsize_t wosize, tag_t tag)
{
  if (wosize == 0) return vorn_atom(tag);
  value v = vorn__alloc_block(wosize, tag);
  // Fresh blocks come back raw. Fields the collector scans get a valid value now, since a
  // collection may run before the caller has stored its own; tags from VORN_NO_SCAN_TAG up stay
  // unfilled.
  if (tag < VORN_NO_SCAN_TAG)
    for (mlsize_t i = 0; i < wosize; i++) vorn_field(v, i) = VORN_UNIT;
  return v;
}

value vorn_alloc(mlsize_t wosize, tag_t tag)
{
  VORN_CHECK_RUNNING("vorn_alloc");
  return alloc_fill(wosize, tag);
}

value vorn_alloc_small(mlsize_t wosize, tag_t tag)
{
  VORN_CHECK_RUNNING("vorn_alloc_small");
  return alloc_fill(wosize, tag);
}

value vorn_alloc_3(tag_t tag, value a, value b, value c)
{
  VORN_CHECK_RUNNING("vorn_alloc_3");
  // The allocation may collect and move the blocks a, b and c refer to. Registered as roots they
  // are updated, so the stores below use the new addresses.
  VORN_PARAM3(a, b, c);
  value v = alloc_fill(3, tag);
  vorn_field(v, 0) = a;
  vorn_field(v, 1) = b;
  vorn_field(v, 2) = c;
  VORN_RETURN(v);
}

value vorn_alloc_tuple(mlsize_t n)
{
  VORN_CHECK_RUNNING("vorn_alloc_tuple");
  return alloc_fill(n, 0);
}

value vorn_alloc_some(value v)
{
  VORN_CHECK_RUNNING("vorn_alloc_some");
  VORN_PARAM1(v);
  value r = alloc_fill(1, 0);
  vorn_field(r, 0) = v;
  VORN_RETURN(r);
}

// Builds a tag 0 block from a NULL-terminated array, one funct result per entry, in order.
value vorn_alloc_array(value (*funct)(const char *), const char *const *array)
{
  VORN_CHECK_RUNNING("vorn_alloc_array");
  mlsize_t n = 0;
  while (array[n] != NULL) n++;
  // Leaves before any root is registered, so a plain return is enough here.
  if (n == 0) return vorn_atom(0);
  VORN_PARAM0();
  VORN_LOCAL2(res, item);
  res = alloc_fill(n, 0);
  for (mlsize_t i = 0; i < n; i++) {
    // funct may allocate and so move res; its result is complete before the address of the field
    // in res is worked out.
    item = funct(array[i]);
    vorn_field(res, i) = item;
  }
  VORN_RETURN(res);
}

static value copy_string_for_array(const char *s) { return vorn_copy_string(s); }

value vorn_copy_string_array(const char *const *arr)
{
  VORN_CHECK_RUNNING("vorn_copy_string_array");
  return vorn_alloc_array(copy_string_for_array, arr);
}

/* The collector copies everything at every collection: a plain store is
 * all the barrier it needs. */
void vorn_modify(value *fp, value v)
{
  VORN_CHECK_RUNNING("vorn_modify");
  *fp = v;
}

void vorn_initialize(value *fp, value v)
{
  VORN_CHECK_RUNNING("vorn_initialize");
  *fp = v;
}

/* ------------------------------------------------------------------ */
/* Strings                                                             */
/* ------------------------------------------------------------------ */

value vorn__alloc_string(mlsize_t len)
{
  if (len >= VORN_MAX_WOSIZE * sizeof(value)) vorn_invalid_argument("String.create");
  // There is always room for at least one byte after the contents. With 4-byte values, len 5 takes
  // 2 words (8 bytes) and the last byte holds 8 - 1 - 5 = 2; len 3 takes 1 word and the last byte
  // is 0, which also ends the string for C.
  mlsize_t wosize = (len + sizeof(value)) / sizeof(value);
  value s = vorn__alloc_block(wosize, VORN_STRING_TAG);
  mlsize_t bytes = wosize * sizeof(value);
  // Clears the padding before the last byte is set, so the byte right after the contents is zero
  // whatever the length.
  vorn_field(s, wosize - 1) = 0;
  ((unsigned char *)s)[bytes - 1] = (unsigned char)(bytes - 1 - len);
  return s;
}

// Copies len bytes into a new string. A source outside the heap cannot move and is copied
// directly; one inside it takes the detour through tmp.
value vorn__copy_bytes(const char *p, size_t len)
{
  if (len == 0 || !vorn__in_heap(p)) {
    value s = vorn__alloc_string(len);
    if (len > 0) memcpy((char *)s, p, len);   /* p may be NULL for no bytes */
    return s;
  }
  /* The source moves with the allocation: copy it aside first. */
  char local[256];
  char *tmp = len <= sizeof local ? local : (char *)malloc(len);
  // len is not zero here, so NULL can only mean that malloc failed.
  if (tmp == NULL) vorn_raise_out_of_memory();
  memcpy(tmp, p, len);
  value s;
  struct vorn_exn_handler h;
  // The allocation can raise, which would skip the free below and leak tmp. The handler releases
  // it and raises the same exception again.
  if (VORN_TRY(&h)) {
    s = vorn__alloc_string(len);
    vorn_pop_handler(&h);
  } else {
    if (tmp != local) free(tmp);
    vorn__raise(h.exn);
  }
  memcpy((char *)s, tmp, len);
  if (tmp != local) free(tmp);
  return s;
}

value vorn_alloc_string(mlsize_t len)
{
  VORN_CHECK_RUNNING("vorn_alloc_string");
  return vorn__alloc_string(len);
}

value vorn_alloc_initialized_string(mlsize_t len, const char *p)
{
  VORN_CHECK_RUNNING("vorn_alloc_initialized_string");
  return vorn__copy_bytes(p, len);
}

// The length comes from strlen, so the copy stops at the first zero byte;
// vorn_alloc_initialized_string takes an explicit length for data that contains zeros.
value vorn_copy_string(const char *str)
{
  VORN_CHECK_RUNNING("vorn_copy_string");
  return vorn__copy_bytes(str, strlen(str));
}

mlsize_t vorn_string_length(value s)
{
  VORN_CHECK_RUNNING("vorn_string_length");
  mlsize_t bytes = vorn_wosize_val(s) * sizeof(value);
  // Reverses the encoding of vorn__alloc_string: 8 bytes with a last byte of 2 give 8 - 1 - 2 = 5.
  // Zero bytes within the contents do not matter.
  return bytes - 1 - ((unsigned char *)s)[bytes - 1];
}

int vorn_string_is_c_safe(value s)
{
  VORN_CHECK_RUNNING("vorn_string_is_c_safe");
  // Only the contents are searched; the terminating zero lies beyond len and does not count.
  mlsize_t len = vorn_string_length(s);
  return memchr((const char *)s, 0, len) == NULL;
}

mlsize_t vorn_array_length(value a)
{
  VORN_CHECK_RUNNING("vorn_array_length");
  // Float arrays store their doubles unboxed, so the word count is divided by the words per
  // double. An empty one is atom 0 and gets its 0 from the line below.
  if (vorn_tag_val(a) == VORN_DOUBLE_ARRAY_TAG) return vorn_wosize_val(a) / VORN_DOUBLE_WOSIZE;
  return vorn_wosize_val(a);
}

/* ------------------------------------------------------------------ */
/* Floats                                                              */
/* ------------------------------------------------------------------ */

double vorn_double_val(value v)
{
  VORN_CHECK_RUNNING("vorn_double_val");
  double d;
  // memcpy works even where v is not aligned as a double would require.
  memcpy(&d, (const void *)v, sizeof(double));
  return d;
}

void vorn_store_double_val(value v, double d)
{
  VORN_CHECK_RUNNING("vorn_store_double_val");
  memcpy((void *)v, &d, sizeof(double));
}

value vorn_copy_double(double d)
{
  VORN_CHECK_RUNNING("vorn_copy_double");
  value v = vorn__alloc_block(VORN_DOUBLE_WOSIZE, VORN_DOUBLE_TAG);
  // Nothing allocates between the allocation and this store, so v needs no root.
  vorn_store_double_val(v, d);
  return v;
}

value vorn_alloc_float_array(mlsize_t len)
{
  VORN_CHECK_RUNNING("vorn_alloc_float_array");
  if (len == 0) return vorn_atom(0);
  // Dividing the limit, rather than multiplying len, keeps the test itself from overflowing.
  if (len > VORN_MAX_WOSIZE / VORN_DOUBLE_WOSIZE) vorn_invalid_argument("Array.create_float");
  // The elements are left raw: the caller must store each one before reading it.
  return vorn__alloc_block(len * VORN_DOUBLE_WOSIZE, VORN_DOUBLE_ARRAY_TAG);
}

/* ------------------------------------------------------------------ */
/* Custom blocks and boxed 64-bit integers                             */
/* ------------------------------------------------------------------ */

value vorn_alloc_custom(const struct vorn_custom_operations *ops, uintnat size, mlsize_t mem,
                        mlsize_t max)
{
  VORN_CHECK_RUNNING("vorn_alloc_custom");
  if (size >= VORN_MAX_WOSIZE * sizeof(value)) vorn_raise_out_of_memory();
  // One word for ops plus the payload rounded up to whole words: with 4-byte values, size 5 gives
  // 1 + 8 / 4 = 3.
  mlsize_t wosize = 1 + (size + sizeof(value) - 1) / sizeof(value);
  value v = vorn__alloc_block(wosize, VORN_CUSTOM_TAG);
  vorn_field(v, 0) = (value)ops;
  memset(vorn_data_custom_val(v), 0, (wosize - 1) * sizeof(value));
  // Only blocks whose operations have a finalizer are registered, after ops and the payload are in
  // place.
  if (ops->finalize != NULL) vorn__add_finalisable(v);
  return v;
}

int64_t vorn_int64_val(value v)
{
  VORN_CHECK_RUNNING("vorn_int64_val");
  int64_t i;
  memcpy(&i, vorn_data_custom_val(v), sizeof(int64_t));
  return i;
}

static int int64_cmp(value a, value b)
{
  int64_t x = vorn_int64_val(a), y = vorn_int64_val(b);
  // Yields -1, 0 or 1 without subtracting the operands, which could overflow: 3 against 5 gives 0
  // - 1 = -1.
  return (x > y) - (x < y);
}

static intnat int64_hash(value v)
{
  int64_t x = vorn_int64_val(v);
  uint32_t lo = (uint32_t)x, hi = (uint32_t)((uint64_t)x >> 32);
  // Folds both halves into 32 bits, so equal integers hash alike: 5 gives 5, and -1 gives 0
  // because its halves are equal.
  return (intnat)(hi ^ lo);
}

static void int64_serialize(value v, uintnat *bsize_32, uintnat *bsize_64)
{
  vorn_serialize_int_8(vorn_int64_val(v));
  *bsize_32 = 8;
  *bsize_64 = 8;
}

static uintnat int64_deserialize(void *dst)
{
  int64_t i = vorn_deserialize_sint_8();
  memcpy(dst, &i, sizeof(int64_t));
  return 8;
}

// Must agree with the sizes int64_serialize reports and the count int64_deserialize returns, 8 in
// each case.
static const struct vorn_custom_fixed_length int64_length = {8, 8};

struct vorn_custom_operations vorn_int64_ops = {
  "_j", NULL, int64_cmp, int64_hash, int64_serialize, int64_deserialize, NULL, &int64_length,
};

value vorn_copy_int64(int64_t i)
{
  VORN_CHECK_RUNNING("vorn_copy_int64");
  value v = vorn_alloc_custom(&vorn_int64_ops, sizeof(int64_t), 0, 1);
  memcpy(vorn_data_custom_val(v), &i, sizeof(int64_t));
  return v;
}

/* ------------------------------------------------------------------ */
/* Closures and flags                                                  */
/* ------------------------------------------------------------------ */

value vorn_alloc_closure(vorn_native_fn fn, int arity, value env)
{
  VORN_CHECK_RUNNING("vorn_alloc_closure");
  if (arity < 1) vorn_invalid_argument("vorn_alloc_closure: arity");
  VORN_PARAM1(env);
  // The block is raw, so all three fields are filled before anything else can allocate. env is a
  // root because this call may move it.
  value c = vorn__alloc_block(3, VORN_CLOSURE_TAG);
  vorn_field(c, 0) = (value)fn;
  vorn_field(c, 1) = vorn_val_int(arity);
  vorn_field(c, 2) = env;
  VORN_RETURN(c);
}

// Each list element is an index into flags, which must have an entry for it. With flags {1, 2, 4},
// the list 0, 2 gives 1 | 4 = 5; an empty list gives 0. The loop allocates nothing, so list needs
// no root.
int vorn_convert_flag_list(value list, const int *flags)
{
  VORN_CHECK_RUNNING("vorn_convert_flag_list");
  int res = 0;
  while (list != VORN_EMPTY_LIST) {
    res |= flags[vorn_int_val(vorn_field(list, 0))];
    list = vorn_field(list, 1);
  }
  return res;
}

/* Marshalling of values to bytes and back.
 *
 * Format: "VRNM", object count (4 bytes), then one item.  Integers are
 * big-endian.  Items:
 *   01 int64                         immediate integer
 *   02 u32 index                     a block already emitted (sharing, cycles)
 *   03 tag u32 size, fields...       structured block
 *   04 u32 len, bytes                string
 *   05 8 bytes                       float (IEEE bits)
 *   06 u32 n, n * 8 bytes            float array
 *   07 identifier NUL, u32 bsize_32, u32 bsize_64, u32 len, payload
 *   08 tag                           zero-size block
 * Blocks are numbered in the order their items start. */
#include "core_private.h"

#include <stdlib.h>
#include <string.h>

// Turns a value graph into a byte string and rebuilds it, walking blocks with an explicit heap
// stack rather than recursion, so deep nesting does not use up the C stack. The writer numbers
// each non-empty block on first sight and replaces later sightings by that number; the reader
// hands out the same numbers by creating blocks in the same order. Each direction keeps its state
// in one thread-local struct, which custom serialize and deserialize hooks share through the
// public integer and byte helpers, so neither direction can be nested in a thread. Custom blocks
// are read back through operations registered earlier under their identifier.
enum { CODE_INT = 1, CODE_SHARED, CODE_BLOCK, CODE_STRING, CODE_DOUBLE, CODE_DOUBLE_ARRAY,
       CODE_CUSTOM, CODE_ATOM };

static const char MAGIC[4] = {'V', 'R', 'N', 'M'};

/* ------------------------------------------------------------------ */
/* Custom operations known by identifier                               */
/* ------------------------------------------------------------------ */

static const struct vorn_custom_operations **known_ops;
static size_t n_known_ops, cap_known_ops;

// The caller holds vorn__tables_lock, since a registration may move the array. Returns NULL when
// the identifier is absent.
static const struct vorn_custom_operations *find_ops_locked(const char *id)
{
  for (size_t i = 0; i < n_known_ops; i++)
    if (strcmp(known_ops[i]->identifier, id) == 0) return known_ops[i];
  return NULL;
}

// Stores the pointer, not a copy, so ops and its identifier must stay valid for as long as lookups
// can happen. A second registration under the same identifier is ignored: the first one wins.
void vorn_register_custom_operations(const struct vorn_custom_operations *ops)
{
  pthread_mutex_lock(&vorn__tables_lock);
  if (find_ops_locked(ops->identifier) != NULL) {
    pthread_mutex_unlock(&vorn__tables_lock);
    return;
  }
  if (n_known_ops == cap_known_ops) {
    // Capacity goes 0, 16, 32, 64 and so on.
    size_t cap = cap_known_ops ? 2 * cap_known_ops : 16;
    const struct vorn_custom_operations **p =
        (const struct vorn_custom_operations **)realloc(known_ops, cap * sizeof(*p));
    if (p == NULL) vorn_fatal_error("out of memory for the custom operations table");
    known_ops = p;
    cap_known_ops = cap;
  }
  known_ops[n_known_ops++] = ops;
  pthread_mutex_unlock(&vorn__tables_lock);
}

const struct vorn_custom_operations *vorn__find_custom_ops(const char *id)
{
  pthread_mutex_lock(&vorn__tables_lock);
  const struct vorn_custom_operations *ops = find_ops_locked(id);
  // The result stays usable after the unlock: it points to the caller's ops, not into the array
  // that realloc may move.
  pthread_mutex_unlock(&vorn__tables_lock);
  return ops;
}

const struct vorn_custom_operations *vorn_find_custom_operations(const char *identifier)
{
  return vorn__find_custom_ops(identifier);
}

// Registered at set-up so that the reader can find these operations by identifier without help
// from the program.
void vorn__marshal_init(void) { vorn_register_custom_operations(&vorn_int64_ops); }

/* ------------------------------------------------------------------ */
/* Output                                                              */
/* ------------------------------------------------------------------ */

struct out_state {
  unsigned char *buf;
  size_t n, cap;
  // Sticky: once growing buf fails, out_bytes drops all further output, and the main loop turns
  // the flag into an out-of-memory exception after the current item.
  int failed;
  /* address -> object index, open addressing */
  value *keys;
  uint32_t *idx;
  // tcap is 0 or a power of two, which the masking in the probes relies on.
  size_t tcap, tcount;
  uint32_t objects;
  // Blocks whose fields are still to be written: f points at the next field inside the block, left
  // counts the remaining ones and is at least 1. These are raw addresses, like keys, so no
  // collection may move blocks while they are in use.
  struct out_frame { value *f; mlsize_t left; } *stack;
  size_t sn, scap;
};

static thread_local struct out_state out;
static thread_local int output_active;

// Appends len bytes, doubling the buffer from 256 until they fit. The buffer may move, so callers
// that patch earlier output keep offsets, not pointers.
static void out_bytes(const void *p, size_t len)
{
  if (out.failed) return;
  if (out.n + len > out.cap) {
    size_t cap = out.cap ? out.cap : 256;
    while (out.n + len > cap) cap *= 2;
    unsigned char *q = (unsigned char *)realloc(out.buf, cap);
    if (q == NULL) {
      out.failed = 1;
      return;
    }
    out.buf = q;
    out.cap = cap;
  }
  memcpy(out.buf + out.n, p, len);
  out.n += len;
}

static void out_u8(unsigned v)
{
  unsigned char c = (unsigned char)v;
  out_bytes(&c, 1);
}

static void out_u32(uint32_t v)
{
  unsigned char b[4] = {(unsigned char)(v >> 24), (unsigned char)(v >> 16), (unsigned char)(v >> 8),
                        (unsigned char)v};
  out_bytes(b, 4);
}

static void out_u64(uint64_t v)
{
  // High half first, so the eight bytes come out big-endian as a whole.
  out_u32((uint32_t)(v >> 32));
  out_u32((uint32_t)v);
}

static void out_double(double d)
{
  uint64_t bits;
  // Copying the bits keeps NaN payloads and signed zero exactly, and avoids the aliasing trouble
  // of a pointer cast.
  memcpy(&bits, &d, sizeof bits);
  out_u64(bits);
}

void vorn_serialize_int_1(int i) { out_u8((unsigned)i & 0xFF); }
// Keeps the low 16 bits: -2 is written as FF FE, which vorn_deserialize_sint_2 reads back as -2
// and vorn_deserialize_uint_2 as 65534.
void vorn_serialize_int_2(int i)
{
  out_u8(((unsigned)i >> 8) & 0xFF);
  out_u8((unsigned)i & 0xFF);
}
void vorn_serialize_int_4(int32_t i) { out_u32((uint32_t)i); }
void vorn_serialize_int_8(int64_t i) { out_u64((uint64_t)i); }
void vorn_serialize_block_1(const void *data, intnat len) { out_bytes(data, (size_t)len); }

static void out_release(void)
{
  free(out.buf);
  free(out.keys);
  free(out.idx);
  free(out.stack);
  memset(&out, 0, sizeof out);
  output_active = 0;
}

// Frees the state before raising, because the raise does not come back here. Clearing
// output_active lets the thread serialize again.
static VORN_NORETURN void out_fail(const char *msg)
{
  out_release();
  vorn_failwith(msg);
}

static size_t hash_addr(value v, size_t cap)
{
  // Block addresses are word-aligned, so the low bits that are always zero are divided away before
  // the mask picks the low bits of the product.
  uintnat x = (uintnat)v / sizeof(value);
  x *= (uintnat)2654435761u;
  return (size_t)(x & (cap - 1));
}

/* Index of an emitted block, or -1 (and the block is recorded). */
static intnat out_lookup_or_add(value v)
{
  // Grows at half load, so the 256-slot table doubles once it holds 128 blocks. This also
  // guarantees an empty slot, without which the probe for an unseen block would never end. With
  // tcap 0 the test holds as well and makes the first table.
  if (out.tcount * 2 >= out.tcap) {
    size_t cap = out.tcap ? out.tcap * 2 : 256;
    // calloc matters for the keys: 0 marks an empty slot. The index array needs no clearing, as it
    // is read only where a key is set.
    value *k = (value *)calloc(cap, sizeof(value));
    uint32_t *ix = (uint32_t *)malloc(cap * sizeof(uint32_t));
    if (k == NULL || ix == NULL) {
      free(k);
      free(ix);
      out_release();
      vorn_raise_out_of_memory();
    }
    for (size_t i = 0; i < out.tcap; i++) {
      if (out.keys[i] == 0) continue;
      // Positions depend on the capacity, so each key is hashed again; its object index is carried
      // over unchanged.
      size_t h = hash_addr(out.keys[i], cap);
      while (k[h] != 0) h = (h + 1) & (cap - 1);
      k[h] = out.keys[i];
      ix[h] = out.idx[i];
    }
    free(out.keys);
    free(out.idx);
    out.keys = k;
    out.idx = ix;
    out.tcap = cap;
  }
  size_t h = hash_addr(v, out.tcap);
  while (out.keys[h] != 0) {
    if (out.keys[h] == v) return (intnat)out.idx[h];
    h = (h + 1) & (out.tcap - 1);
  }
  out.keys[h] = v;
  // Numbers are given before the fields are written, so a block that contains itself finds its own
  // index.
  out.idx[h] = out.objects++;
  out.tcount++;
  return -1;
}

static void out_push(value *f, mlsize_t n)
{
  if (out.sn == out.scap) {
    size_t cap = out.scap ? out.scap * 2 : 64;
    struct out_state::out_frame *p =
        (struct out_state::out_frame *)realloc(out.stack, cap * sizeof(*p));
    if (p == NULL) {
      out_release();
      vorn_raise_out_of_memory();
    }
    out.stack = p;
    out.scap = cap;
  }
  out.stack[out.sn].f = f;
  out.stack[out.sn].left = n;
  out.sn++;
}

// Writes one item. A structured block gets only its header here; its fields are pushed for the
// loop in vorn_output_value_to_string, which keeps this function free of recursion.
static void out_item(value v)
{
  if (vorn_is_int(v)) {
    out_u8(CODE_INT);
    out_u64((uint64_t)(int64_t)vorn_int_val(v));
    return;
  }
  header_t hd = vorn_hd_val(v);
  tag_t tag = vorn_tag_hd(hd);
  mlsize_t sz = vorn_wosize_hd(hd);
  // Zero-size blocks take no object number, and the reader gives them none either; the numbering
  // on both sides depends on this.
  if (sz == 0) {
    out_u8(CODE_ATOM);
    out_u8(tag);
    return;
  }
  // Refused kinds are caught before the block is recorded.
  if (tag == VORN_CLOSURE_TAG || tag == VORN_INFIX_TAG) out_fail("output_value: functional value");
  if (tag == VORN_ABSTRACT_TAG) out_fail("output_value: abstract value (Abstract)");
  if (tag == VORN_CUSTOM_TAG) {
    struct vorn_custom_operations *ops = vorn_custom_ops_val(v);
    if (ops == NULL || ops->serialize == NULL) out_fail("output_value: abstract value (Custom)");
  }
  intnat seen = out_lookup_or_add(v);
  if (seen >= 0) {
    out_u8(CODE_SHARED);
    out_u32((uint32_t)seen);
    return;
  }
  switch (tag) {
  case VORN_STRING_TAG: {
    mlsize_t len = vorn_string_length(v);
    out_u8(CODE_STRING);
    out_u32((uint32_t)len);
    out_bytes((const void *)v, len);
    break;
  }
  case VORN_DOUBLE_TAG:
    out_u8(CODE_DOUBLE);
    out_double(vorn_double_val(v));
    break;
  case VORN_DOUBLE_ARRAY_TAG: {
    mlsize_t n = vorn_array_length(v);
    out_u8(CODE_DOUBLE_ARRAY);
    out_u32((uint32_t)n);
    for (mlsize_t i = 0; i < n; i++) out_double(vorn_double_field(v, i));
    break;
  }
  case VORN_CUSTOM_TAG: {
    struct vorn_custom_operations *ops = vorn_custom_ops_val(v);
    out_u8(CODE_CUSTOM);
    out_bytes(ops->identifier, strlen(ops->identifier) + 1);
    // The sizes are known only after the hook has run, so twelve zero bytes are reserved here and
    // filled in below.
    size_t sizes_at = out.n;
    out_u32(0);
    out_u32(0);
    out_u32(0);
    size_t start = out.n;
    uintnat b32 = 0, b64 = 0;
    ops->serialize(v, &b32, &b64);
    // After a failed growth the buffer may end before the reserved bytes, so they must not be
    // patched.
    if (out.failed) break;
    uint32_t len = (uint32_t)(out.n - start);
    // Computed only now, since the hook's output may have moved the buffer.
    unsigned char *p = out.buf + sizes_at;
    uint32_t vals[3] = {(uint32_t)b32, (uint32_t)b64, len};
    for (int k = 0; k < 3; k++) {
      p[4 * k] = (unsigned char)(vals[k] >> 24);
      p[4 * k + 1] = (unsigned char)(vals[k] >> 16);
      p[4 * k + 2] = (unsigned char)(vals[k] >> 8);
      p[4 * k + 3] = (unsigned char)vals[k];
    }
    break;
  }
  default:
    out_u8(CODE_BLOCK);
    out_u8(tag);
    out_u32((uint32_t)sz);
    out_push((value *)v, sz);
    break;
  }
}

value vorn_output_value_to_string(value v)
{
  VORN_CHECK_RUNNING("vorn_output_value_to_string");
  // A serialize hook that called back in would wipe the state of the output in progress.
  if (output_active) vorn_failwith("output_value: reentrant call");
  output_active = 1;
  memset(&out, 0, sizeof out);
  output_active = 1;
  out_bytes(MAGIC, 4);
  // Room for the object count, filled in at bytes 4 to 7 once the walk is over.
  out_u32(0);
  out_item(v);
  while (out.sn > 0 && !out.failed) {
    struct out_state::out_frame *fr = &out.stack[out.sn - 1];
    value x = *fr->f;
    // The frame is advanced or popped before out_item runs, because that call may push a frame and
    // move the stack. A pushed child is on top and is written completely before its parent's next
    // field, the order the reader expects.
    if (--fr->left == 0) out.sn--;
    else fr->f++;
    out_item(x);
  }
  if (out.failed) {
    out_release();
    vorn_raise_out_of_memory();
  }
  uint32_t nobj = out.objects;
  out.buf[4] = (unsigned char)(nobj >> 24);
  out.buf[5] = (unsigned char)(nobj >> 16);
  out.buf[6] = (unsigned char)(nobj >> 8);
  out.buf[7] = (unsigned char)nobj;
  /* The collector may run from here on: the buffer holds no pointers. */
  unsigned char *buf = out.buf;
  size_t n = out.n;
  // Takes the buffer out of the state so that out_release does not free it; this function owns it
  // from here.
  out.buf = NULL;
  out_release();
  struct vorn_exn_handler h;
  // Allocating the result can raise, and the handler is there to free buf before passing the
  // exception on.
  if (VORN_TRY(&h)) {
    value s = vorn__alloc_string(n);
    vorn_pop_handler(&h);
    memcpy((char *)s, buf, n);
    free(buf);
    return s;
  }
  free(buf);
  vorn_raise(h.exn);
}

/* ------------------------------------------------------------------ */
/* Input                                                               */
/* ------------------------------------------------------------------ */

struct in_frame {
  // Index into the reader's table instead of an address: the block may be moved by a collection
  // while its fields are being read.
  uint32_t obj;
  mlsize_t next, size;
};

struct in_state {
  unsigned char *buf;
  size_t len, pos;
  uintnat custom_bsize;         /* payload bytes of the custom block being read */
  struct in_frame *stack;
  size_t sn, scap;
  int active;
};

static thread_local struct in_state in;

// Zeroing the struct also clears active, so the next read may start and stray helper calls are
// refused.
static void in_release(void)
{
  free(in.buf);
  free(in.stack);
  memset(&in, 0, sizeof in);
}

uintnat vorn__deserialize_capacity(void) { return in.custom_bsize; }

// Also for use by deserialize hooks. The input buffer is freed before msg is used, so msg must not
// point into it.
void vorn_deserialize_error(const char *msg)
{
  in_release();
  vorn_failwith(msg);
}

// The only way bytes are consumed by the helpers: returns a pointer to the next n bytes and steps
// over them. The pointer is valid until in_release.
static const unsigned char *in_take(size_t n)
{
  if (!in.active) vorn_failwith("input_value: no value is being read");
  // Written as a subtraction because pos never exceeds len, whereas pos + n could wrap for a huge
  // n.
  if (in.len - in.pos < n) vorn_deserialize_error("input_value: truncated object");
  const unsigned char *p = in.buf + in.pos;
  in.pos += n;
  return p;
}

static uint32_t in_u32(void)
{
  const unsigned char *p = in_take(4);
  return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

static uint64_t in_u64(void)
{
  // Read in its own statement: the operands of | have no fixed evaluation order, and the high half
  // must be taken first.
  uint64_t hi = in_u32();
  return (hi << 32) | in_u32();
}

static double in_double(void)
{
  uint64_t bits = in_u64();
  double d;
  memcpy(&d, &bits, sizeof d);
  return d;
}

int vorn_deserialize_uint_1(void) { return *in_take(1); }
int vorn_deserialize_sint_1(void) { return (signed char)*in_take(1); }
int vorn_deserialize_uint_2(void)
{
  const unsigned char *p = in_take(2);
  return (p[0] << 8) | p[1];
}
int vorn_deserialize_sint_2(void) { return (int16_t)vorn_deserialize_uint_2(); }
uint32_t vorn_deserialize_uint_4(void) { return in_u32(); }
int32_t vorn_deserialize_sint_4(void) { return (int32_t)in_u32(); }
uint64_t vorn_deserialize_uint_8(void) { return in_u64(); }
int64_t vorn_deserialize_sint_8(void) { return (int64_t)in_u64(); }
// A negative len becomes a huge size_t and ends as a truncated object error before anything is
// copied.
void vorn_deserialize_block_1(void *data, intnat len) { memcpy(data, in_take((size_t)len), (size_t)len); }

static void in_push(uint32_t obj, mlsize_t size)
{
  if (in.sn == in.scap) {
    size_t cap = in.scap ? in.scap * 2 : 64;
    struct in_frame *p = (struct in_frame *)realloc(in.stack, cap * sizeof(*p));
    if (p == NULL) {
      in_release();
      vorn_raise_out_of_memory();
    }
    in.stack = p;
    in.scap = cap;
  }
  in.stack[in.sn].obj = obj;
  in.stack[in.sn].next = 0;
  in.stack[in.sn].size = size;
  in.sn++;
}

value vorn_input_value_from_string(value s, intnat ofs)
{
  VORN_CHECK_RUNNING("vorn_input_value_from_string");
  if (in.active) vorn_failwith("input_value: reentrant call");
  mlsize_t slen = vorn_string_length(s);
  // An offset equal to the length passes here and is rejected below as too short for the 8-byte
  // header.
  if (ofs < 0 || (mlsize_t)ofs > slen) vorn_invalid_argument("input_value: bad offset");
  size_t len = slen - (mlsize_t)ofs;
  memset(&in, 0, sizeof in);
  in.buf = (unsigned char *)malloc(len ? len : 1);
  if (in.buf == NULL) vorn_raise_out_of_memory();
  // Works from a private copy, because the allocations below may move the string s.
  memcpy(in.buf, (const char *)s + ofs, len);
  in.len = len;
  in.active = 1;
  if (len < 8 || memcmp(in.buf, MAGIC, 4) != 0) vorn_deserialize_error("input_value: bad object");
  in.pos = 4;
  uint32_t nobj = in_u32();
  // Every object takes at least one byte of input, so a count above len is false. Checking first
  // keeps a short input from requesting a huge table.
  if (nobj > VORN_MAX_WOSIZE || nobj > len) vorn_deserialize_error("input_value: bad object");

  VORN_PARAM0();
  VORN_LOCAL2(table, result);
  // The table is a local root that maps object numbers to blocks and keeps them reachable and up
  // to date across collections. vorn__alloc_block needs at least one word, hence the separate case
  // for no objects.
  table = nobj ? vorn__alloc_block(nobj, 0) : VORN_UNIT;
  for (uint32_t i = 0; i < nobj; i++) vorn_field(table, i) = VORN_UNIT;
  uint32_t made = 0;
  int done = 0;
  while (!done) {
    unsigned code = *in_take(1);
    value v = VORN_UNIT;
    mlsize_t fields = 0;
    switch (code) {
    case CODE_INT: {
      int64_t i = (int64_t)in_u64();
      // With a 4-byte uintnat the range is -1073741824 to 1073741823, so integers written by a
      // 64-bit host can be out of range on a 32-bit one.
      int64_t max_int = (int64_t)(((uintnat)-1) >> 2);
      if (i > max_int || i < -max_int - 1)
        vorn_deserialize_error("input_value: integer too large");
      v = vorn_val_int((intnat)i);
      break;
    }
    case CODE_SHARED: {
      uint32_t k = in_u32();
      // Only blocks already created can be named. That includes blocks still being filled, which
      // is how cycles close.
      if (k >= made) vorn_deserialize_error("input_value: bad object");
      v = vorn_field(table, k);
      break;
    }
    case CODE_ATOM:
      v = vorn_atom(*in_take(1));
      break;
    case CODE_BLOCK: {
      tag_t tag = *in_take(1);
      uint32_t sz = in_u32();
      // Each field needs at least one byte, so sz is bounded by the remaining input before memory
      // is requested. Tags whose contents are not plain values, and code-carrying blocks, are
      // refused.
      if (sz == 0 || sz > VORN_MAX_WOSIZE || tag >= VORN_NO_SCAN_TAG || tag == VORN_CLOSURE_TAG ||
          tag == VORN_INFIX_TAG || sz > in.len - in.pos ||
          made >= nobj)
        vorn_deserialize_error("input_value: bad object");
      v = vorn__alloc_block(sz, tag);
      // The block comes back uninitialised, and the next item may allocate: a collection must find
      // valid values in the fields not read yet.
      for (uint32_t i = 0; i < sz; i++) vorn_field(v, i) = VORN_UNIT;
      vorn_field(table, made) = v;
      in_push(made, sz);
      made++;
      fields = sz;
      break;
    }
    case CODE_STRING: {
      uint32_t n = in_u32();
      if (n > in.len - in.pos || made >= nobj) vorn_deserialize_error("input_value: bad object");
      v = vorn__alloc_string(n);
      memcpy((char *)v, in_take(n), n);
      vorn_field(table, made++) = v;
      break;
    }
    case CODE_DOUBLE: {
      if (made >= nobj) vorn_deserialize_error("input_value: bad object");
      double d = in_double();
      v = vorn__alloc_block(VORN_DOUBLE_WOSIZE, VORN_DOUBLE_TAG);
      vorn_store_double_val(v, d);
      vorn_field(table, made++) = v;
      break;
    }
    case CODE_DOUBLE_ARRAY: {
      uint32_t n = in_u32();
      // Dividing the remaining length avoids overflow: with a 4-byte size_t, n = 0x20000000 times
      // 8 would wrap to 0 and pass.
      if (n == 0 || n > (in.len - in.pos) / 8 || made >= nobj)
        vorn_deserialize_error("input_value: bad object");
      v = vorn__alloc_block((mlsize_t)n * VORN_DOUBLE_WOSIZE, VORN_DOUBLE_ARRAY_TAG);
      for (uint32_t i = 0; i < n; i++) vorn_double_field(v, i) = in_double();
      vorn_field(table, made++) = v;
      break;
    }
    case CODE_CUSTOM: {
      const unsigned char *id = in.buf + in.pos;
      // Proves the identifier ends inside the buffer before it is used as a C string.
      const unsigned char *nul = (const unsigned char *)memchr(id, 0, in.len - in.pos);
      if (nul == NULL || made >= nobj) vorn_deserialize_error("input_value: bad object");
      in.pos += (size_t)(nul - id) + 1;
      const struct vorn_custom_operations *ops = vorn__find_custom_ops((const char *)id);
      if (ops == NULL || ops->deserialize == NULL)
        vorn_deserialize_error("input_value: unknown custom block identifier");
      // The three initialisers run left to right, which matches the order in the stream.
      uint32_t b32 = in_u32(), b64 = in_u32(), plen = in_u32();
      // Both sizes are stored because a payload can differ with word size; the one for this host
      // is used.
      uintnat bsize = sizeof(value) == 4 ? b32 : b64;
      if (plen > in.len - in.pos || bsize > (uintnat)VORN_MAX_WOSIZE * sizeof(value))
        vorn_deserialize_error("input_value: bad object");
      /* The deserializer writes its payload as it knows it: a declared size
       * that is not that size would let it write past the block. */
      if (ops->fixed_length != NULL &&
          bsize != (uintnat)(sizeof(value) == 4 ? ops->fixed_length->bsize_32 : ops->fixed_length->bsize_64))
        vorn_deserialize_error("input_value: bad custom block");
      v = vorn_alloc_custom(ops, bsize, 0, 1);
      in.custom_bsize = bsize;
      size_t start = in.pos;
      uintnat got = ops->deserialize(vorn_data_custom_val(v));
      // The hook must report exactly the declared block size and consume exactly the declared
      // payload, otherwise the next item would be read from the wrong position.
      if (got != bsize || in.pos - start != plen)
        vorn_deserialize_error("input_value: bad custom block");
      vorn_field(table, made++) = v;
      break;
    }
    default:
      vorn_deserialize_error("input_value: bad object");
    }
    /* Store v into its place: the pending field of the innermost block
     * being filled, or the result. */
    size_t depth = in.sn - (fields ? 1 : 0);
    if (depth == 0) {
      result = v;
    } else {
      struct in_frame *fr = &in.stack[depth - 1];
      // Goes through the table to get the parent's current address.
      vorn_field(vorn_field(table, fr->obj), fr->next) = v;
      fr->next++;
      if (fr->next == fr->size) {
        /* Finished: remove it (it is below a newly pushed frame when v
         * itself has fields). */
        if (fields) {
          // The parent is full but the child is not: the child's frame slides down into the
          // parent's slot.
          in.stack[depth - 1] = in.stack[depth];
          in.sn--;
        } else {
          in.sn--;
        }
      }
    }
    while (in.sn > 0 && in.stack[in.sn - 1].next == in.stack[in.sn - 1].size) in.sn--;
    // No block is waiting for fields, so the root is complete. A root without fields ends after
    // one item, and bytes after the root are ignored.
    if (in.sn == 0) done = 1;
  }
  in_release();
  VORN_RETURN(result);
}

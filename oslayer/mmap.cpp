/* Memory-mapped files: map a region of an open file as a host big array
 * whose elements live in the view.  The array is a custom block of its own
 * kind; its finaliser unmaps the view once the array and every sub-array
 * sharing it through a proxy are gone.
 */
#include "unixsupport.h"
#include "files.h"

#include <stdlib.h>
#include <string.h>

/* The largest view this process can hold: sizes beyond it would wrap the
 * 32-bit size arithmetic, and no such view fits the address space. */
#define MAX_VIEW_SIZE ((uint64_t)INTPTR_MAX)

extern "C" {

VORN_OSLAYER_API struct vorn_custom_operations vorn_ba_mapped_ops = {
  "_bigarray",
  vorn_ba_mapped_finalize,
  vorn_ba_compare,
  vorn_ba_hash,
  vorn_ba_serialize,
  vorn_ba_deserialize,
  NULL,
  NULL
};

}  /* extern "C" */

static uintnat allocation_granularity(void)
{
  SYSTEM_INFO si;
  GetSystemInfo(&si);
  return si.dwAllocationGranularity;
}

extern "C" VORN_OSLAYER_API value vorn_unix_map_file(value vfd, value vkind, value vlayout,
                                                     value vshared, value vdim, value vstart)
{
  VORN_PARAM5(vfd, vkind, vlayout, vshared, vdim);
  VORN_XPARAM1(vstart);
  HANDLE fd = vorn_handle_val(vfd);
  HANDLE fmap = NULL;
  intnat dim[VORN_BA_MAX_NUM_DIMS];
  LARGE_INTEGER file_size;
  DWORD err = 0;
  void *addr = NULL;

  intnat kind = vorn_int_val(vkind);
  intnat layout = vorn_int_val(vlayout);
  int shared = vorn_bool_val(vshared);
  int64_t startpos = vorn_int64_val(vstart);
  mlsize_t num_dims = vorn_array_length(vdim);
  int flags = (int)(kind | (layout << 8));
  int major_dim = layout == 1 ? (int)num_dims - 1 : 0;

  if (num_dims < 1 || num_dims > VORN_BA_MAX_NUM_DIMS)
    vorn_invalid_argument("Unix.map_file: bad number of dimensions");
  for (mlsize_t i = 0; i < num_dims; i++) {
    dim[i] = vorn_int_val(vorn_field(vdim, i));
    if (dim[i] == -1 && (int)i == major_dim)
      continue;
    if (dim[i] < 0)
      vorn_invalid_argument("Unix.map_file: negative dimension");
  }
  /* The kind indexes the element-size table. */
  if (kind < 0 || kind > VORN_BA_FLOAT16)
    vorn_invalid_argument("Unix.map_file: bad element kind");
  if (layout != 0 && layout != 1)
    vorn_invalid_argument("Unix.map_file: bad layout");
  /* A negative offset would put the array before its view. */
  if (startpos < 0)
    vorn_invalid_argument("Unix.map_file: negative file position");

  /* Size of the known part, checked against the view limit instead of
   * being left to wrap.  A dimension of 0 makes it 0 whatever the others
   * are.  Each factor is below 2^31, so the 64-bit product cannot wrap
   * before the check. */
  uint64_t array_size = (uint64_t)vorn_ba_element_size[kind];
  for (mlsize_t i = 0; i < num_dims; i++)
    if (dim[i] == 0)
      array_size = 0;
  for (mlsize_t i = 0; i < num_dims && array_size != 0; i++) {
    if (dim[i] == -1)
      continue;
    array_size *= (uint64_t)dim[i];
    if (array_size > MAX_VIEW_SIZE)
      vorn_invalid_argument("Unix.map_file: array size exceeds the address space");
  }
  /* With a slice of size 0 every major dimension fits the file equally
   * well (or none does): it cannot be determined. */
  if (dim[major_dim] == -1 && array_size == 0)
    vorn_invalid_argument("Unix.map_file: dimension cannot be determined when another is 0");

  vorn_enter_blocking_section();
  if (!GetFileSizeEx(fd, &file_size)) {
    err = GetLastError();
    goto fail;
  }
  if (dim[major_dim] == -1) {
    if (file_size.QuadPart < startpos) {
      vorn_leave_blocking_section();
      vorn_failwith("Unix.map_file: file position exceeds file size");
    }
    uint64_t rest = (uint64_t)(file_size.QuadPart - startpos);
    uint64_t major = rest / array_size;
    if (major * array_size != rest) {
      vorn_leave_blocking_section();
      vorn_failwith("Unix.map_file: file size doesn't match array dimensions");
    }
    if (major * array_size > MAX_VIEW_SIZE) {
      vorn_leave_blocking_section();
      vorn_failwith("Unix.map_file: array size exceeds the address space");
    }
    dim[major_dim] = (intnat)major;
    array_size *= major;
  }

  {
    uint64_t delta = (uint64_t)startpos % allocation_granularity();
    if (array_size + delta > MAX_VIEW_SIZE) {
      vorn_leave_blocking_section();
      vorn_failwith("Unix.map_file: array size exceeds the address space");
    }
    /* A shared mapping object is read-write and grows a shorter file; a
     * private one is read-only with copy-on-write views, and never writes
     * the file. */
    DWORD protect = shared ? PAGE_READWRITE : PAGE_READONLY;
    DWORD access = shared ? FILE_MAP_WRITE : FILE_MAP_COPY;
    uint64_t max_size = (uint64_t)startpos + array_size;
    fmap = CreateFileMappingW(fd, NULL, protect, (DWORD)(max_size >> 32), (DWORD)max_size, NULL);
    if (fmap == NULL) {
      err = GetLastError();
      goto fail;
    }
    uint64_t view_ofs = (uint64_t)startpos - delta;
    addr = MapViewOfFile(fmap, access, (DWORD)(view_ofs >> 32), (DWORD)view_ofs,
                         (SIZE_T)(array_size + delta));
    if (addr == NULL) {
      err = GetLastError();
      goto fail;
    }
    /* The view keeps the mapping alive. */
    CloseHandle(fmap);
    vorn_leave_blocking_section();
    VORN_RETURN(vorn_unix_mapped_alloc(flags, (int)num_dims, (char *)addr + delta, dim));
  }

fail:
  vorn_leave_blocking_section();
  if (fmap != NULL)
    CloseHandle(fmap);
  vorn_win32_maperr(err);
  vorn_uerror("map_file", 0);
}

extern "C" VORN_OSLAYER_API value vorn_unix_map_file_bytecode(value *argv, int argn)
{
  return vorn_unix_map_file(argv[0], argv[1], argv[2], argv[3], argv[4], argv[5]);
}

extern "C" VORN_OSLAYER_API value vorn_unix_mapped_alloc(int flags, int num_dims, void *data,
                                                         intnat *dim)
{
  VORN_PARAM0();
  VORN_LOCAL1(res);
  intnat dimcopy[VORN_BA_MAX_NUM_DIMS];

  /* Exported for other native code: a count outside 1..16 would overrun
   * the local copy of the dimensions. */
  if (num_dims < 1 || num_dims > VORN_BA_MAX_NUM_DIMS)
    vorn_invalid_argument("Unix.map_file: bad number of dimensions");
  for (int i = 0; i < num_dims; i++)
    dimcopy[i] = dim[i];
  uintnat asize = sizeof(struct vorn_ba_array) + num_dims * sizeof(intnat);
  res = vorn_alloc_custom(&vorn_ba_mapped_ops, asize, 0, 1);
  struct vorn_ba_array *b = vorn_ba_array_val(res);
  b->data = data;
  b->num_dims = num_dims;
  b->flags = flags | VORN_BA_MAPPED_FILE;
  b->proxy = NULL;
  for (int i = 0; i < num_dims; i++)
    b->dim[i] = dimcopy[i];
  uintnat words = (vorn_ba_byte_size(b) + sizeof(value) - 1) / sizeof(value);
  vorn_memprof_sample_block(res, words, words, VORN_MEMPROF_SRC_MAP_FILE);
  VORN_RETURN(res);
}

extern "C" VORN_OSLAYER_API void vorn_ba_unmap_file(void *addr, uintnat len)
{
  uintnat gran = allocation_granularity();
  UnmapViewOfFile((void *)((uintnat)addr - (uintnat)addr % gran));
}

extern "C" VORN_OSLAYER_API void vorn_ba_mapped_finalize(value v)
{
  struct vorn_ba_array *b = vorn_ba_array_val(v);
  if (b->proxy == NULL) {
    vorn_ba_unmap_file(b->data, vorn_ba_byte_size(b));
  } else if (__atomic_sub_fetch(&b->proxy->refcount, 1, __ATOMIC_SEQ_CST) == 0) {
    vorn_ba_unmap_file(b->proxy->data, b->proxy->size);
    free(b->proxy);
  }
}

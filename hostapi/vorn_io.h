/* Host runtime interface: channels, big arrays and the Win32 helpers that
 * the file and system libraries call. */
#ifndef VORN_HOSTAPI_VORN_IO_H
#define VORN_HOSTAPI_VORN_IO_H

#include "vorn.h"
#include <pthread.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------ */
/* Channels                                                            */
/* ------------------------------------------------------------------ */

typedef pthread_mutex_t vorn_plat_mutex;

#define CHANNEL_FLAG_FROM_SOCKET    1
#define CHANNEL_FLAG_MANAGED_BY_GC  4
#define CHANNEL_TEXT_MODE           8
#define CHANNEL_FLAG_UNBUFFERED    16

#define VORN_CHANNEL_BUFFER_SIZE 65536

/* A buffered channel on a C runtime descriptor number.  The first four
 * fields are read by libraries; the rest is the host's. */
struct vorn_channel {
  int fd;                       /* -1 once closed */
  int flags;
  vorn_plat_mutex *mutex;
  struct vorn_channel *next;    /* in vorn_all_opened_channels */
  struct vorn_channel *prev;
  int is_output;
  int64_t offset;               /* file position of the buffer start */
  char *curr, *max, *end;       /* buffer cursor, end of data, end of buffer */
  char buff[VORN_CHANNEL_BUFFER_SIZE];
};

/* The host value of a channel is a custom block holding the pointer.
 * Input, output, flush and close handle pending signals just before they
 * take the channel's mutex (a handler that raises leaves the channel as it
 * was); the blocking sections they enter with the mutex held handle none.
 * A close whose flush fails, or that raises, leaves the channel open with
 * its data. */
#define vorn_channel_val(v) (*((struct vorn_channel **)vorn_data_custom_val(v)))

VORN_HOST_API extern struct vorn_channel *vorn_all_opened_channels;

VORN_HOST_API value vorn_ml_open_descriptor_in_with_flags(int fd, int flags);
VORN_HOST_API value vorn_ml_open_descriptor_out_with_flags(int fd, int flags);
VORN_HOST_API value vorn_ml_open_descriptor_in(value fd);
VORN_HOST_API value vorn_ml_open_descriptor_out(value fd);
/* Read up to len bytes into the host bytes buf at ofs; returns the count
 * as a host integer, 0 at end of file. */
VORN_HOST_API value vorn_ml_input(value chan, value buf, value ofs, value len);
/* Write len bytes; returns unit. */
VORN_HOST_API value vorn_ml_output(value chan, value buf, value ofs, value len);
VORN_HOST_API value vorn_ml_flush(value chan);
VORN_HOST_API value vorn_ml_close_channel(value chan);
VORN_HOST_API value vorn_ml_channel_descriptor(value chan);   /* fd as int */
/* Re-creates a channel's mutex in place, free, whatever its state (after
 * a fork, where a thread that is gone may have held it). */
VORN_HOST_API void vorn_plat_mutex_reinit(vorn_plat_mutex *m);

/* ------------------------------------------------------------------ */
/* Big arrays                                                          */
/* ------------------------------------------------------------------ */

enum vorn_ba_kind {
  VORN_BA_FLOAT32, VORN_BA_FLOAT64,
  VORN_BA_SINT8, VORN_BA_UINT8,
  VORN_BA_SINT16, VORN_BA_UINT16,
  VORN_BA_INT32, VORN_BA_INT64,
  VORN_BA_HOST_INT, VORN_BA_NATIVE_INT,
  VORN_BA_COMPLEX32, VORN_BA_COMPLEX64,
  VORN_BA_CHAR,
  VORN_BA_FLOAT16,
  VORN_BA_KIND_MASK = 0xFF
};

enum vorn_ba_layout {
  VORN_BA_C_LAYOUT = 0,
  VORN_BA_FORTRAN_LAYOUT = 0x100,
  VORN_BA_LAYOUT_MASK = 0x100
};

enum vorn_ba_managed {
  VORN_BA_EXTERNAL = 0,
  VORN_BA_MANAGED = 0x200,
  VORN_BA_MAPPED_FILE = 0x400,
  VORN_BA_MANAGED_MASK = 0x600
};

#define VORN_BA_MAX_NUM_DIMS 16

struct vorn_ba_proxy {
  volatile uintnat refcount;    /* updated atomically */
  void *data;
  uintnat size;                 /* bytes */
};

struct vorn_ba_array {
  void *data;
  intnat num_dims;
  intnat flags;
  struct vorn_ba_proxy *proxy;
  intnat dim[];
};

#define vorn_ba_array_val(v) ((struct vorn_ba_array *)vorn_data_custom_val(v))
#define vorn_ba_data_val(v)  (vorn_ba_array_val(v)->data)

VORN_HOST_API extern const int vorn_ba_element_size[];
VORN_HOST_API uintnat vorn_ba_byte_size(struct vorn_ba_array *b);
VORN_HOST_API uintnat vorn_ba_num_elts(struct vorn_ba_array *b);
VORN_HOST_API int vorn_ba_compare(value v1, value v2);
VORN_HOST_API intnat vorn_ba_hash(value v);
VORN_HOST_API void vorn_ba_serialize(value v, uintnat *wsize_32, uintnat *wsize_64);
VORN_HOST_API uintnat vorn_ba_deserialize(void *dst);
/* An array of the given kind | layout with num_dims dimensions.  data NULL
 * allocates zeroed data owned by the array (managed, freed by its
 * finaliser).  Given data is external (never freed here) unless flags also
 * hold VORN_BA_MANAGED, in which case it must come from vorn_stat_alloc and
 * the array takes it over. */
VORN_HOST_API value vorn_ba_alloc(int flags, int num_dims, void *data, const intnat *dim);
/* Sub-array of the first (C layout) or last (Fortran layout) dimension:
 * elements [ofs, ofs+len) of that dimension, sharing data through a proxy
 * (counted; allocated with malloc).  Fortran-layout indices start at 1, so
 * there ofs is 1-based, as in vorn_ba_get_1 / vorn_ba_set_1. */
VORN_HOST_API value vorn_ba_sub(value v, intnat ofs, intnat len);
/* Element access on one-dimensional arrays, as host values. */
VORN_HOST_API value vorn_ba_get_1(value v, intnat i);
VORN_HOST_API void vorn_ba_set_1(value v, intnat i, value x);

/* ------------------------------------------------------------------ */
/* Win32 helpers                                                       */
/* ------------------------------------------------------------------ */

/* The C runtime errno for a Win32 error code, or 0 when none applies
 * (Winsock codes, ERROR_ARITHMETIC_OVERFLOW, unknown codes). */
VORN_HOST_API int vorn_posixerr_of_win32err(unsigned int win32err);

#ifdef _WIN32
#include <wchar.h>
/* POSIX meaning: unlink removes a read-only file too; rename replaces an
 * existing target.  Return 0, or -1 with errno set: the C runtime number
 * of the Win32 error, or the negated Win32 code when it has none. */
VORN_HOST_API int vorn_win32_unlink(const wchar_t *path);
VORN_HOST_API int vorn_win32_rename(const wchar_t *from, const wchar_t *to);
/* Non-zero when the C runtime descriptor is a console or a terminal pipe. */
VORN_HOST_API int vorn_win32_isatty(int fd);
/* A stat-allocated full path of name found in PATH (name with ".exe" tried
 * first when name has no extension), or a stat-allocated copy of name when
 * not found or when name has a directory part; NULL when out of memory
 * (never raises).  The caller frees it with vorn_stat_free. */
VORN_HOST_API wchar_t *vorn_search_exe_in_path(const wchar_t *name);
/* swprintf with a bound; negative when the text does not fit. */
VORN_HOST_API int vorn_snwprintf(wchar_t *buf, size_t size, const wchar_t *fmt, ...);
#endif

#ifdef __cplusplus
}
#endif

#endif

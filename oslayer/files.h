/* oslayer files: file status, truncation, locking and timestamps, symbolic
 * links and path resolution, directory enumeration, memory-mapped files.
 *
 * The primitives are exported for the host runtime; tests and other native
 * code include this header after unixsupport.h to call them.
 */
#ifndef VORN_OSLAYER_FILES_H
#define VORN_OSLAYER_FILES_H

#include "unixsupport.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------ */
/* File status                                                         */
/* ------------------------------------------------------------------ */

/* Type bits of st_mode (st_mode & 0xF000), in the order of the
 * language-side file kind: regular, directory, character device, block
 * device, symbolic link, FIFO, socket. */
#define VORN_S_IFREG  0x8000
#define VORN_S_IFDIR  0x4000
#define VORN_S_IFCHR  0x2000
#define VORN_S_IFBLK  0x3000
#define VORN_S_IFLNK  0xC000
#define VORN_S_IFIFO  0x1000
#define VORN_S_IFSOCK 0x6000
#define VORN_S_IFMT   0xF000

/* Fields of the status record, in order. */
enum vorn_stat_field {
  VORN_ST_DEV, VORN_ST_INO, VORN_ST_KIND, VORN_ST_PERM, VORN_ST_NLINK,
  VORN_ST_UID, VORN_ST_GID, VORN_ST_RDEV, VORN_ST_SIZE, VORN_ST_ATIME,
  VORN_ST_MTIME, VORN_ST_CTIME, VORN_ST_NFIELDS
};

VORN_OSLAYER_API value vorn_unix_stat(value path);
VORN_OSLAYER_API value vorn_unix_stat_64(value path);
VORN_OSLAYER_API value vorn_unix_lstat(value path);
VORN_OSLAYER_API value vorn_unix_lstat_64(value path);
VORN_OSLAYER_API value vorn_unix_fstat(value fd);
VORN_OSLAYER_API value vorn_unix_fstat_64(value fd);

/* ------------------------------------------------------------------ */
/* Truncation, locking, timestamps                                     */
/* ------------------------------------------------------------------ */

VORN_OSLAYER_API value vorn_unix_truncate(value path, value len);
VORN_OSLAYER_API value vorn_unix_truncate_64(value path, value vlen);
VORN_OSLAYER_API value vorn_unix_ftruncate(value fd, value len);
VORN_OSLAYER_API value vorn_unix_ftruncate_64(value fd, value vlen);
VORN_OSLAYER_API value vorn_unix_lockf(value fd, value cmd, value span);
VORN_OSLAYER_API value vorn_unix_utimes(value path, value atime, value mtime);

/* ------------------------------------------------------------------ */
/* Symbolic links and path resolution                                  */
/* ------------------------------------------------------------------ */

VORN_OSLAYER_API value vorn_unix_symlink(value to_dir, value osource, value odest);
VORN_OSLAYER_API value vorn_unix_has_symlink(value unit);
VORN_OSLAYER_API value vorn_unix_readlink(value opath);
VORN_OSLAYER_API value vorn_unix_realpath(value p);

/* The file system's reparse data buffer, symbolic-link form (the user-mode
 * headers do not declare it). */
#define VORN_REPARSE_BUFFER_SIZE 16384
#define VORN_IO_REPARSE_TAG_SYMLINK 0xA000000CUL
#define VORN_FSCTL_GET_REPARSE_POINT 0x000900A8UL
struct vorn_reparse_data {
  ULONG ReparseTag;
  USHORT ReparseDataLength;
  USHORT Reserved;
  USHORT SubstituteNameOffset;   /* bytes into PathBuffer */
  USHORT SubstituteNameLength;   /* bytes */
  USHORT PrintNameOffset;
  USHORT PrintNameLength;
  ULONG Flags;
  WCHAR PathBuffer[1];
};
#define VORN_REPARSE_PATH_OFFSET 20   /* byte position of PathBuffer */

/* ------------------------------------------------------------------ */
/* Directory enumeration                                               */
/* ------------------------------------------------------------------ */

VORN_OSLAYER_API value vorn_unix_findfirst(value name);
VORN_OSLAYER_API value vorn_unix_findnext(value valh);
VORN_OSLAYER_API value vorn_unix_findclose(value valh);

/* ------------------------------------------------------------------ */
/* Memory-mapped files                                                 */
/* ------------------------------------------------------------------ */

/* Custom operations of mapped arrays ("_bigarray"); the finaliser unmaps
 * the view once the last array sharing it is gone. */
VORN_OSLAYER_API extern struct vorn_custom_operations vorn_ba_mapped_ops;

VORN_OSLAYER_API value vorn_unix_map_file(value vfd, value vkind, value vlayout,
                                          value vshared, value vdim, value vstart);
VORN_OSLAYER_API value vorn_unix_map_file_bytecode(value *argv, int argn);
VORN_OSLAYER_API value vorn_unix_mapped_alloc(int flags, int num_dims, void *data, intnat *dim);
VORN_OSLAYER_API void vorn_ba_unmap_file(void *addr, uintnat len);
VORN_OSLAYER_API void vorn_ba_mapped_finalize(value v);

#ifdef __cplusplus
}
#endif

#endif

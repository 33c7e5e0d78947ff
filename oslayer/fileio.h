/* Primitives of descriptor input and output: open, transfers, seeks,
 * pipes, duplication, close, terminal test and flush to disk. */
#ifndef VORN_OSLAYER_FILEIO_H
#define VORN_OSLAYER_FILEIO_H

#include "unixsupport.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Byte-string transfers move at most this many bytes per system call. */
#define UNIX_BUFFER_SIZE 65536

VORN_OSLAYER_API value vorn_unix_open(value path, value flags, value perm);
VORN_OSLAYER_API value vorn_unix_close(value fd);
VORN_OSLAYER_API value vorn_unix_read(value fd, value buf, value ofs, value len);
VORN_OSLAYER_API value vorn_unix_read_bigarray(value fd, value buf, value ofs, value len);
VORN_OSLAYER_API value vorn_unix_write(value fd, value buf, value ofs, value len);
VORN_OSLAYER_API value vorn_unix_write_bigarray(value fd, value buf, value ofs, value len,
                                                value single);
VORN_OSLAYER_API value vorn_unix_single_write(value fd, value buf, value ofs, value len);
VORN_OSLAYER_API value vorn_unix_lseek(value fd, value ofs, value cmd);
VORN_OSLAYER_API value vorn_unix_lseek_64(value fd, value ofs, value cmd);
VORN_OSLAYER_API value vorn_unix_pipe(value cloexec, value unit);
VORN_OSLAYER_API value vorn_unix_dup(value cloexec, value fd);
VORN_OSLAYER_API value vorn_unix_dup2(value cloexec, value fd1, value fd2);
VORN_OSLAYER_API value vorn_unix_isatty(value fd);
VORN_OSLAYER_API value vorn_unix_fsync(value fd);

#ifdef __cplusplus
}
#endif

#endif

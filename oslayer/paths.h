/* Primitives acting on the file system by path name. */
#ifndef VORN_OSLAYER_PATHS_H
#define VORN_OSLAYER_PATHS_H

#include "unixsupport.h"

#ifdef __cplusplus
extern "C" {
#endif

/* An empty perms list tests existence only; execute is tested as read. */
VORN_OSLAYER_API value vorn_unix_access(value path, value perms);
VORN_OSLAYER_API value vorn_unix_chdir(value dirname);
VORN_OSLAYER_API value vorn_unix_chmod(value path, value vperm);
/* vperm is ignored. */
VORN_OSLAYER_API value vorn_unix_mkdir(value path, value vperm);
VORN_OSLAYER_API value vorn_unix_rmdir(value path);
VORN_OSLAYER_API value vorn_unix_unlink(value path);
VORN_OSLAYER_API value vorn_unix_rename(value oldname, value newname);
/* path2 becomes a new name for the existing path1; a follow option holding false raises ENOSYS. */
VORN_OSLAYER_API value vorn_unix_link(value follow, value path1, value path2);
/* Raises when the path and its terminator exceed 260 UTF-16 units. */
VORN_OSLAYER_API value vorn_unix_getcwd(value unit);

#ifdef __cplusplus
}
#endif

#endif

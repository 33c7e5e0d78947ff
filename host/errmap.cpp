/* Win32 error codes to C runtime errno values, in the manner of the
 * Windows C runtime.  Codes with no C runtime counterpart (Winsock codes,
 * ERROR_ARITHMETIC_OVERFLOW and everything not listed) give 0, so that the
 * caller can carry the Win32 code itself.  The table is plain data, so it
 * is built on every platform (the native tree tests it too). */
#include "../hostapi/vorn_io.h"

#include <errno.h>

struct win32_errno {
  unsigned int win32;
  int err;
};

static const struct win32_errno errtable[] = {
  {1, EINVAL},      /* ERROR_INVALID_FUNCTION */
  {2, ENOENT},      /* ERROR_FILE_NOT_FOUND */
  {3, ENOENT},      /* ERROR_PATH_NOT_FOUND */
  {4, EMFILE},      /* ERROR_TOO_MANY_OPEN_FILES */
  {5, EACCES},      /* ERROR_ACCESS_DENIED */
  {6, EBADF},       /* ERROR_INVALID_HANDLE */
  {7, ENOMEM},      /* ERROR_ARENA_TRASHED */
  {8, ENOMEM},      /* ERROR_NOT_ENOUGH_MEMORY */
  {9, ENOMEM},      /* ERROR_INVALID_BLOCK */
  {10, E2BIG},      /* ERROR_BAD_ENVIRONMENT */
  {11, ENOEXEC},    /* ERROR_BAD_FORMAT */
  {12, EINVAL},     /* ERROR_INVALID_ACCESS */
  {13, EINVAL},     /* ERROR_INVALID_DATA */
  {14, ENOMEM},     /* ERROR_OUTOFMEMORY */
  {15, ENOENT},     /* ERROR_INVALID_DRIVE */
  {16, EACCES},     /* ERROR_CURRENT_DIRECTORY */
  {17, EXDEV},      /* ERROR_NOT_SAME_DEVICE */
  {18, ENOENT},     /* ERROR_NO_MORE_FILES */
  {32, EACCES},     /* ERROR_SHARING_VIOLATION */
  {33, EACCES},     /* ERROR_LOCK_VIOLATION */
  {39, ENOSPC},     /* ERROR_HANDLE_DISK_FULL */
  {53, ENOENT},     /* ERROR_BAD_NETPATH */
  {65, EACCES},     /* ERROR_NETWORK_ACCESS_DENIED */
  {67, ENOENT},     /* ERROR_BAD_NET_NAME */
  {80, EEXIST},     /* ERROR_FILE_EXISTS */
  {82, EACCES},     /* ERROR_CANNOT_MAKE */
  {83, EACCES},     /* ERROR_FAIL_I24 */
  {87, EINVAL},     /* ERROR_INVALID_PARAMETER */
  {89, EAGAIN},     /* ERROR_NO_PROC_SLOTS */
  {108, EACCES},    /* ERROR_DRIVE_LOCKED */
  {109, EPIPE},     /* ERROR_BROKEN_PIPE */
  {112, ENOSPC},    /* ERROR_DISK_FULL */
  {114, EBADF},     /* ERROR_INVALID_TARGET_HANDLE */
  {123, ENOENT},    /* ERROR_INVALID_NAME */
  {128, ECHILD},    /* ERROR_WAIT_NO_CHILDREN */
  {129, ECHILD},    /* ERROR_CHILD_NOT_COMPLETE */
  {130, EBADF},     /* ERROR_DIRECT_ACCESS_HANDLE */
  {131, EINVAL},    /* ERROR_NEGATIVE_SEEK */
  {132, EACCES},    /* ERROR_SEEK_ON_DEVICE */
  {145, ENOTEMPTY}, /* ERROR_DIR_NOT_EMPTY */
  {158, EACCES},    /* ERROR_NOT_LOCKED */
  {161, ENOENT},    /* ERROR_BAD_PATHNAME */
  {164, EAGAIN},    /* ERROR_MAX_THRDS_REACHED */
  {167, EACCES},    /* ERROR_LOCK_FAILED */
  {183, EEXIST},    /* ERROR_ALREADY_EXISTS */
  {206, ENOENT},    /* ERROR_FILENAME_EXCED_RANGE */
  {215, EAGAIN},    /* ERROR_NESTING_NOT_ALLOWED */
  {232, EPIPE},     /* ERROR_NO_DATA (the pipe is being closed) */
  {267, ENOTDIR},   /* ERROR_DIRECTORY */
  {1816, ENOMEM},   /* ERROR_NOT_ENOUGH_QUOTA */
};

/* Ranges the C runtime maps as a whole. */
#define FIRST_WRITE_PROTECT 19          /* ERROR_WRITE_PROTECT */
#define LAST_SHARING_BUFFER 36          /* ERROR_SHARING_BUFFER_EXCEEDED */
#define FIRST_EXEC_ERROR 188            /* ERROR_INVALID_STARTING_CODESEG */
#define LAST_EXEC_ERROR 202             /* ERROR_INFLOOP_IN_RELOC_CHAIN */

int vorn_posixerr_of_win32err(unsigned int win32err)
{
  for (unsigned k = 0; k < sizeof errtable / sizeof errtable[0]; k++)
    if (errtable[k].win32 == win32err) return errtable[k].err;
  if (win32err >= FIRST_WRITE_PROTECT && win32err <= LAST_SHARING_BUFFER) return EACCES;
  if (win32err >= FIRST_EXEC_ERROR && win32err <= LAST_EXEC_ERROR) return ENOEXEC;
  /* Winsock (10000-11999), ERROR_ARITHMETIC_OVERFLOW (534) and the rest
   * have no C runtime number. */
  return 0;
}

/* oslayer core: the descriptor record, error reporting through Unix_error,
 * C runtime descriptors and channels, library start-up.
 *
 * Every oslayer source includes this header first.  It pulls in the
 * Winsock and Win32 headers in the order they require.
 */
#ifndef VORN_OSLAYER_UNIXSUPPORT_H
#define VORN_OSLAYER_UNIXSUPPORT_H

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <wchar.h>
#include <errno.h>
#include <io.h>
#include <fcntl.h>

#include "vorn.h"
#include "vorn_io.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Exported functions and data of oslayer.dll. */
#if defined(VORN_BUILDING_OSLAYER)
#  define VORN_OSLAYER_API __declspec(dllexport)
#else
#  define VORN_OSLAYER_API __declspec(dllimport)
#endif

/* Time and duration conversions are defined in double arithmetic: each
 * product or quotient rounded to a double before it is truncated.  Built
 * for the x87 unit, whose registers are wider, 0.3 s would become 299 ms. */
#if defined(VORN_BUILDING_OSLAYER) && defined(__i386__) && !defined(__SSE2_MATH__)
#  error "oslayer is built for SSE2 arithmetic (-msse2 -mfpmath=sse)"
#endif

/* ------------------------------------------------------------------ */
/* Internal error codes                                                */
/* ------------------------------------------------------------------ */

/* oslayer keeps errors in errno: positive values are the Windows C
 * runtime's numbers, negative ones are negated Win32 or Winsock codes that
 * have no C runtime counterpart.  Only the C runtime numbers that MinGW's
 * errno.h leaves out or numbers differently are fixed here. */
#define VORN_ENOSYS       40
#define VORN_EOVERFLOW    (-534)   /* negated ERROR_ARITHMETIC_OVERFLOW */
#define VORN_EWOULDBLOCK  (-10035) /* negated WSAEWOULDBLOCK */

/* Number of constant constructors of the language-side error type. */
#define VORN_ERROR_TABLE_SIZE 68

/* Position k: the internal code that constant constructor k stands for. */
VORN_OSLAYER_API extern const int error_table[VORN_ERROR_TABLE_SIZE];

/* Cache of the registered exception "Unix.Unix_error" (atomic; null until
 * the first raise). */
VORN_OSLAYER_API extern const value *volatile vorn_unix_error_exn;

/* Store in errno the internal code of a Win32 or Winsock error code. */
VORN_OSLAYER_API void vorn_win32_maperr(DWORD win32err);

/* Raise Unix_error (error value of errcode, copy of cmdname, cmdarg or an
 * empty string when cmdarg is 0). */
VORN_NORETURN VORN_OSLAYER_API void vorn_unix_error(int errcode, const char *cmdname, value cmdarg);
/* vorn_unix_error(errno, cmdname, cmdarg). */
VORN_NORETURN VORN_OSLAYER_API void vorn_uerror(const char *cmdname, value cmdarg);
/* Raise Unix_error (ENOENT, cmdname, path) when path holds a NUL byte. */
VORN_OSLAYER_API void vorn_unix_check_path(value path, const char *cmdname);

VORN_OSLAYER_API value vorn_unix_error_of_code(int errcode);
VORN_OSLAYER_API int vorn_unix_code_of_unix_error(value error);
VORN_OSLAYER_API value vorn_unix_error_message(value err);

/* Tagged index of the first tbl[i] == n, or the tagged deflt. */
VORN_OSLAYER_API value vorn_unix_cst_to_constr(int n, const int *tbl, int size, int deflt);

/* A host string array as a null-terminated vector of UTF-16 copies (stat
 * memory); release with vorn_unix_cstringvect_free. */
VORN_OSLAYER_API wchar_t **vorn_unix_cstringvect(value arg, const char *cmdname);
VORN_OSLAYER_API void vorn_unix_cstringvect_free(wchar_t **v);

/* ------------------------------------------------------------------ */
/* Descriptors                                                         */
/* ------------------------------------------------------------------ */

enum vorn_descr_kind {
  KIND_HANDLE = 0,
  KIND_SOCKET = 1
};

/* Bit 0 of flags_fd: the object is in blocking mode. */
#define FLAGS_FD_IS_BLOCKING 1u

/* The payload of a descriptor custom block ("_handle").  The record does
 * not own its object: only the close primitive releases it. */
struct filedescr {
  union {
    HANDLE handle;
    SOCKET socket;
  } fd;
  enum vorn_descr_kind kind;
  int crt_fd;            /* -1 none, -2 being made, else the number; atomic */
  unsigned int flags_fd;
};

#define vorn_filedescr_val(v)   ((struct filedescr *)vorn_data_custom_val(v))
#define vorn_handle_val(v)      (vorn_filedescr_val(v)->fd.handle)
#define vorn_socket_val(v)      (vorn_filedescr_val(v)->fd.socket)
#define vorn_descr_kind_val(v)  (vorn_filedescr_val(v)->kind)
#define vorn_flags_fd_val(v)    (vorn_filedescr_val(v)->flags_fd)

/* Atomic access to crt_fd.  The record may move with its block, so these
 * take the value and are only used while the caller holds the runtime
 * lock. */
static inline int vorn_crt_fd_load(value v)
{
  return __atomic_load_n(&vorn_filedescr_val(v)->crt_fd, __ATOMIC_SEQ_CST);
}
static inline void vorn_crt_fd_store(value v, int n)
{
  __atomic_store_n(&vorn_filedescr_val(v)->crt_fd, n, __ATOMIC_SEQ_CST);
}
static inline int vorn_crt_fd_cas(value v, int expected, int desired)
{
  return __atomic_compare_exchange_n(&vorn_filedescr_val(v)->crt_fd, &expected, desired, 0,
                                     __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

/* Custom operations of descriptor blocks. */
VORN_OSLAYER_API extern struct vorn_custom_operations handle_ops;

/* Close-on-exec used when a primitive's optional argument is absent. */
VORN_OSLAYER_API extern int vorn_unix_cloexec_default;

/* Results of folding the open flags' close-on-exec table. */
#define CLOEXEC  1
#define KEEPEXEC 2

VORN_OSLAYER_API value vorn_win32_alloc_handle(HANDLE h);
VORN_OSLAYER_API value vorn_win32_alloc_socket(SOCKET s);
/* 0, or -1 with errno set (Win32 error mapped). */
VORN_OSLAYER_API int vorn_win32_set_inherit(HANDLE h, BOOL inherit);
/* An overlapped socket, inheritable exactly when inherit; INVALID_SOCKET
 * with errno set on failure.  Never raises, never touches host values. */
VORN_OSLAYER_API SOCKET vorn_win32_socket(int domain, int type, int protocol,
                                         LPWSAPROTOCOL_INFOW info, BOOL inherit);
/* cloexec: a host option of a boolean; absent means the default. */
VORN_OSLAYER_API int vorn_unix_cloexec_p(value cloexec);
VORN_OSLAYER_API int vorn_win32_debug_test(void);

VORN_OSLAYER_API value vorn_unix_filedescr_of_fd(value vfd);
VORN_OSLAYER_API value vorn_unix_set_close_on_exec(value fd);
VORN_OSLAYER_API value vorn_unix_clear_close_on_exec(value fd);
VORN_OSLAYER_API value vorn_unix_set_nonblock(value socket);
VORN_OSLAYER_API value vorn_unix_clear_nonblock(value socket);

/* ------------------------------------------------------------------ */
/* C runtime descriptors and channels                                  */
/* ------------------------------------------------------------------ */

/* The descriptor's C runtime descriptor, or -1; never makes one. */
VORN_OSLAYER_API int vorn_win32_get_CRT_fd(value handle);
/* The descriptor's C runtime descriptor, made on first use; raises
 * Unix_error (errno, "channel_of_descr") when it cannot be made. */
VORN_OSLAYER_API int vorn_win32_CRT_fd_of_filedescr(value handle);
/* 0 when the object can carry a byte stream, else a Win32/Winsock code. */
VORN_OSLAYER_API DWORD check_stream_semantics(value handle);

VORN_OSLAYER_API value vorn_unix_inchannel_of_filedescr(value handle);
VORN_OSLAYER_API value vorn_unix_outchannel_of_filedescr(value handle);
VORN_OSLAYER_API value vorn_unix_filedescr_of_channel(value vchan);

/* ------------------------------------------------------------------ */
/* Start-up and clean-up                                               */
/* ------------------------------------------------------------------ */

/* The current process's own identifier: a tagged inheritable handle. */
VORN_OSLAYER_API extern value vorn_win32_process_id;

VORN_OSLAYER_API value vorn_unix_startup(value unit);
VORN_OSLAYER_API value vorn_unix_cleanup(value unit);

#ifdef __cplusplus
}
#endif

#endif

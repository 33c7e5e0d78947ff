/* C runtime descriptors made lazily for descriptors, and host channels on
 * descriptors and back. */
#include "unixsupport.h"


/* A thread that finds another one making the C runtime descriptor pauses a
 * while, then backs off through the host. */
#define CRT_FD_SPIN_LIMIT 1000

static const struct vorn_plat_srcloc crt_fd_spin_loc = {
  __FILE__, __LINE__, "vorn_win32_CRT_fd_of_filedescr"
};

// Takes the caller's running count, starting at 0, and returns the next one: counts 0 to 999 cost
// one pause each, and from 1000 on the host's back-off supplies the new count.
static unsigned spin_once(unsigned spins)
{
  if (spins < CRT_FD_SPIN_LIMIT) {
    __builtin_ia32_pause();
    return spins + 1;
  }
  return vorn_plat_spin_back_off(spins, &crt_fd_spin_loc);
}

// Waits out a creation in progress (-2) but never starts one, so -1 comes back when no descriptor
// has been made yet.
VORN_OSLAYER_API int vorn_win32_get_CRT_fd(value handle)
{
  unsigned spins = 0;
  int fd;
  while ((fd = vorn_crt_fd_load(handle)) == -2) spins = spin_once(spins);
  return fd;
}

// The cached field is a small state machine: -1 for none, -2 while one thread makes it, otherwise
// the descriptor itself.
VORN_OSLAYER_API int vorn_win32_CRT_fd_of_filedescr(value handle)
{
  unsigned spins = 0;
  for (;;) {
    int fd = vorn_crt_fd_load(handle);
    if (fd == -2) {
      spins = spin_once(spins);
      continue;
    }
    if (fd != -1) return fd;
    // Only one thread can swap -1 for -2; a loser loops and reads the field again.
    if (vorn_crt_fd_cas(handle, -1, -2)) break;
    spins = spin_once(spins);
  }
  /* This thread makes it; the others wait until -2 is replaced.  Nothing
   * here allocates, so the block does not move before the final store. */
  DWORD hflags = 0;
  GetHandleInformation(vorn_handle_val(handle), &hflags);
  int oflags = _O_BINARY;
  // If the query above failed, hflags is still 0 and the descriptor is made non-inheritable.
  if ((hflags & HANDLE_FLAG_INHERIT) == 0) oflags |= _O_NOINHERIT;
  int fd = _open_osfhandle((intptr_t)vorn_handle_val(handle), oflags);
  // The reset must come before the raise, which does not return: a field left at -2 would keep
  // waiters spinning forever.
  if (fd == -1) {
    vorn_crt_fd_store(handle, -1);      /* a later call may try again */
    vorn_uerror("channel_of_descr", 0);
  }
  vorn_crt_fd_store(handle, fd);
  return fd;
}

// Returns 0 when the descriptor can back a channel, else an error code; raising is left to the
// caller.
VORN_OSLAYER_API DWORD check_stream_semantics(value handle)
{
  switch (vorn_descr_kind_val(handle)) {
  case KIND_HANDLE: {
    // The remote bit is masked off so that, for example, 0x8003 counts as a pipe (3).
    DWORD t = GetFileType(vorn_handle_val(handle)) & ~(DWORD)FILE_TYPE_REMOTE;
    if (t == FILE_TYPE_DISK || t == FILE_TYPE_CHAR || t == FILE_TYPE_PIPE) return 0;
    DWORD err = GetLastError();
    // An unknown type may come with no error set, and a plain 0 would read as success.
    return err != 0 ? err : ERROR_INVALID_ACCESS;
  }
  case KIND_SOCKET: {
    int type = 0;
    int len = sizeof(type);
    if (getsockopt(vorn_socket_val(handle), SOL_SOCKET, SO_TYPE, (char *)&type, &len) != 0)
      return WSAGetLastError();
    return type == SOCK_STREAM ? 0 : ERROR_INVALID_ACCESS;
  }
  default:
    return ERROR_INVALID_ACCESS;
  }
}

static value channel_of_descr(value handle, int output)
{
  VORN_PARAM1(handle);
  const char *name = output ? "out_channel_of_descr" : "in_channel_of_descr";
  // Checked first, so a refused descriptor, such as a datagram socket, never gets a C runtime
  // descriptor.
  DWORD err = check_stream_semantics(handle);
  if (err != 0) {
    vorn_win32_maperr(err);
    vorn_uerror(name, 0);
  }
  int fd = vorn_win32_CRT_fd_of_filedescr(handle);
  // vorn_unix_filedescr_of_channel reads this flag to choose the kind of block it builds.
  int flags = vorn_descr_kind_val(handle) == KIND_SOCKET ? CHANNEL_FLAG_FROM_SOCKET : 0;
  value chan = output ? vorn_ml_open_descriptor_out_with_flags(fd, flags)
                      : vorn_ml_open_descriptor_in_with_flags(fd, flags);
  VORN_RETURN(chan);
}

VORN_OSLAYER_API value vorn_unix_inchannel_of_filedescr(value handle)
{
  return channel_of_descr(handle, 0);
}

VORN_OSLAYER_API value vorn_unix_outchannel_of_filedescr(value handle)
{
  return channel_of_descr(handle, 1);
}

VORN_OSLAYER_API value vorn_unix_filedescr_of_channel(value vchan)
{
  VORN_PARAM1(vchan);
  VORN_LOCAL1(res);
  struct vorn_channel *chan = vorn_channel_val(vchan);
  int fd = chan->fd;
  if (fd == -1) vorn_unix_error(EBADF, "descr_of_channel", 0);
  HANDLE h = (HANDLE)_get_osfhandle(fd);
  if (chan->flags & CHANNEL_FLAG_FROM_SOCKET)
    res = vorn_win32_alloc_socket((SOCKET)h);
  else
    res = vorn_win32_alloc_handle(h);
  // Caching the channel's own fd makes a later conversion back to a channel reuse it instead of
  // opening a second one on the same handle.
  vorn_crt_fd_store(res, fd);
  VORN_RETURN(res);
}

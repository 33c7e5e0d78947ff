/* Descriptors: custom blocks wrapping a Win32 handle or a Winsock socket,
 * their comparison and hash, socket creation, inheritance and blocking
 * mode. */
#include "unixsupport.h"

VORN_OSLAYER_API int vorn_unix_cloexec_default = 0;

/* Descriptors compare and hash by the wrapped word alone: a handle and a
 * socket with the same numeric value are equal. */
static int handle_compare(value v1, value v2)
{
  uintptr_t h1 = (uintptr_t)vorn_handle_val(v1);
  uintptr_t h2 = (uintptr_t)vorn_handle_val(v2);
  return h1 == h2 ? 0 : h1 < h2 ? -1 : 1;
}

static intnat handle_hash(value v)
{
  return (intnat)vorn_handle_val(v);
}

VORN_OSLAYER_API struct vorn_custom_operations handle_ops = {
  "_handle",
  NULL,            /* finalize: the block does not own its object */
  handle_compare,
  handle_hash,
  NULL,            /* serialize: descriptors cannot be marshalled */
  NULL,
  NULL,
  NULL,
};

static value alloc_descr(HANDLE h, enum vorn_descr_kind kind)
{
  value res = vorn_alloc_custom(&handle_ops, sizeof(struct filedescr), 0, 1);
  vorn_handle_val(res) = h;
  vorn_descr_kind_val(res) = kind;
  vorn_crt_fd_store(res, -1);
  vorn_flags_fd_val(res) = FLAGS_FD_IS_BLOCKING;
  return res;
}

VORN_OSLAYER_API value vorn_win32_alloc_handle(HANDLE h)
{
  return alloc_descr(h, KIND_HANDLE);
}

VORN_OSLAYER_API value vorn_win32_alloc_socket(SOCKET s)
{
  value res = alloc_descr(NULL, KIND_SOCKET);
  vorn_socket_val(res) = s;
  return res;
}

VORN_OSLAYER_API int vorn_win32_set_inherit(HANDLE h, BOOL inherit)
{
  if (!SetHandleInformation(h, HANDLE_FLAG_INHERIT, inherit ? HANDLE_FLAG_INHERIT : 0)) {
    vorn_win32_maperr(GetLastError());
    return -1;
  }
  return 0;
}

VORN_OSLAYER_API SOCKET vorn_win32_socket(int domain, int type, int protocol,
                                         LPWSAPROTOCOL_INFOW info, BOOL inherit)
{
  SOCKET s;
  if (inherit) {
    s = WSASocketW(domain, type, protocol, info, 0, WSA_FLAG_OVERLAPPED);
    /* A socket made from a duplicated protocol record may come back
     * non-inheritable (Wine): make the promise good. */
    if (s != INVALID_SOCKET && info != NULL) vorn_win32_set_inherit((HANDLE)s, TRUE);
  } else {
    s = WSASocketW(domain, type, protocol, info, 0,
                   WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    /* Systems that do not know the no-inherit flag refuse it: make the
     * socket the old way and clear inheritance by hand. */
    if (s == INVALID_SOCKET && WSAGetLastError() == WSAEINVAL) {
      s = WSASocketW(domain, type, protocol, info, 0, WSA_FLAG_OVERLAPPED);
      if (s != INVALID_SOCKET) vorn_win32_set_inherit((HANDLE)s, FALSE);
    }
  }
  if (s == INVALID_SOCKET) vorn_win32_maperr(WSAGetLastError());
  return s;
}

VORN_OSLAYER_API int vorn_unix_cloexec_p(value cloexec)
{
  if (vorn_is_block(cloexec)) return vorn_bool_val(vorn_field(cloexec, 0));
  return vorn_unix_cloexec_default;
}

VORN_OSLAYER_API int vorn_win32_debug_test(void)
{
  return 0;
}

VORN_OSLAYER_API value vorn_unix_filedescr_of_fd(value vfd)
{
  int crt_fd = (int)vorn_int_val(vfd);
  /* A number with no open file gives INVALID_HANDLE_VALUE; the failure
   * shows at the descriptor's first use. */
  value res = vorn_win32_alloc_handle((HANDLE)_get_osfhandle(crt_fd));
  vorn_crt_fd_store(res, crt_fd);
  return res;
}

VORN_OSLAYER_API value vorn_unix_set_close_on_exec(value fd)
{
  if (vorn_win32_set_inherit(vorn_handle_val(fd), FALSE) == -1)
    vorn_uerror("set_close_on_exec", 0);
  return VORN_UNIT;
}

VORN_OSLAYER_API value vorn_unix_clear_close_on_exec(value fd)
{
  if (vorn_win32_set_inherit(vorn_handle_val(fd), TRUE) == -1)
    vorn_uerror("clear_close_on_exec", 0);
  return VORN_UNIT;
}

VORN_OSLAYER_API value vorn_unix_set_nonblock(value socket)
{
  u_long non_block = 1;
  if (ioctlsocket(vorn_socket_val(socket), FIONBIO, &non_block) != 0) {
    vorn_win32_maperr(WSAGetLastError());
    vorn_uerror("vorn_unix_set_nonblock", 0);
  }
  vorn_flags_fd_val(socket) &= ~FLAGS_FD_IS_BLOCKING;
  return VORN_UNIT;
}

VORN_OSLAYER_API value vorn_unix_clear_nonblock(value socket)
{
  u_long non_block = 0;
  if (ioctlsocket(vorn_socket_val(socket), FIONBIO, &non_block) != 0) {
    vorn_win32_maperr(WSAGetLastError());
    vorn_uerror("vorn_unix_clear_nonblock", 0);
  }
  vorn_flags_fd_val(socket) |= FLAGS_FD_IS_BLOCKING;
  return VORN_UNIT;
}

/* Sockets: creation, socket pairs, accept, bind, connect, listen, shutdown
 * and the two socket-name queries.  Every socket is an overlapped Winsock
 * socket wrapped in a descriptor of kind KIND_SOCKET. */
#include "unixsupport.h"
#include "socketaddr.h"
#include "sockets.h"

extern VORN_OSLAYER_API const int vorn_unix_socket_domain_table[3] = {
  PF_UNIX, PF_INET, PF_INET6
};

extern VORN_OSLAYER_API const int vorn_unix_socket_type_table[4] = {
  SOCK_STREAM, SOCK_DGRAM, SOCK_RAW, SOCK_SEQPACKET
};

static const int shutdown_command_table[3] = {
  SD_RECEIVE, SD_SEND, SD_BOTH
};

/* Asks a unix-domain socket for the process at the other end. */
#define VORN_SIO_AF_UNIX_GETPEERPID 0x58000100

VORN_OSLAYER_API value vorn_unix_socket(value cloexec, value domain, value type, value proto)
{
  SOCKET s = vorn_win32_socket(vorn_unix_socket_domain_table[vorn_int_val(domain)],
                               vorn_unix_socket_type_table[vorn_int_val(type)],
                               (int)vorn_int_val(proto), NULL, !vorn_unix_cloexec_p(cloexec));
  if (s == INVALID_SOCKET) vorn_uerror("socket", 0);
  return vorn_win32_alloc_socket(s);
}

/* Clean-up helpers of the socket pair emulation: each keeps the error
 * already stored in errno. */
static void pair_delete_file(const wchar_t *path)
{
  int saved = errno;
  DeleteFileW(path);
  errno = saved;
}

static void pair_close(SOCKET s)
{
  int saved = errno;
  if (s != INVALID_SOCKET) closesocket(s);
  errno = saved;
}

/* Winsock has no socket pairs: connect two unix-domain sockets through a
 * listener bound to a fresh path in the temporary directory.  Runs outside
 * the runtime lock and touches no host value.  0 on success; -1 with errno
 * set, everything made here released (the file stays only when deleting
 * it fails). */
static int socketpair(int domain, int type, int protocol, SOCKET socket_vector[2], BOOL inherit)
{
  wchar_t dirname[MAX_PATH + 1];
  wchar_t path[MAX_PATH + 1];
  sock_addr_union addr;
  SOCKET listener, client = INVALID_SOCKET, server = INVALID_SOCKET;
  fd_set writefds, exceptfds;
  u_long non_block;
  DWORD peerid = 0, returned = 0;

  DWORD dirlen = GetTempPathW(MAX_PATH + 1, dirname);
  if (dirlen == 0) {
    vorn_win32_maperr(GetLastError());
    return -1;
  }
  /* A longer directory is not written into the buffer at all. */
  if (dirlen > MAX_PATH) {
    errno = ENAMETOOLONG;
    return -1;
  }
  /* Creates an empty file under a name no one else holds. */
  if (GetTempFileNameW(dirname, L"vsp", 0, path) == 0) {
    vorn_win32_maperr(GetLastError());
    return -1;
  }
  addr.s_unix.sun_family = AF_UNIX;
  if (WideCharToMultiByte(CP_UTF8, 0, path, -1, addr.s_unix.sun_path, UNIX_PATH_MAX,
                          NULL, NULL) == 0) {
    vorn_win32_maperr(GetLastError());
    pair_delete_file(path);
    return -1;
  }

  listener = vorn_win32_socket(domain, type, protocol, NULL, inherit);
  if (listener == INVALID_SOCKET) {
    /* errno already holds the Winsock error. */
    pair_delete_file(path);
    return -1;
  }
  /* The placeholder goes before the listener takes its path. */
  if (!DeleteFileW(path)) {
    DWORD err = GetLastError();
    if (err != ERROR_FILE_NOT_FOUND) {
      vorn_win32_maperr(err);
      pair_close(listener);
      return -1;
    }
  }

  if (bind(listener, &addr.s_gen, (int)sizeof(struct sockaddr_un)) == SOCKET_ERROR
      || listen(listener, 1) == SOCKET_ERROR)
    goto fail_listening;
  client = vorn_win32_socket(domain, type, protocol, NULL, inherit);
  if (client == INVALID_SOCKET) goto fail_listening;
  non_block = 1;
  if (ioctlsocket(client, FIONBIO, &non_block) == SOCKET_ERROR) goto fail_listening;
  if (connect(client, &addr.s_gen, (int)sizeof(struct sockaddr_un)) != SOCKET_ERROR) {
    /* The connection had to be in progress, not complete. */
    WSASetLastError(WSAEISCONN);
    goto fail_listening;
  }
  if (WSAGetLastError() != WSAEWOULDBLOCK) goto fail_listening;
  server = accept(listener, NULL, NULL);
  if (server == INVALID_SOCKET) goto fail_listening;
  /* Close-on-exec holds for both ends. */
  vorn_win32_set_inherit((HANDLE)server, inherit);

  if (closesocket(listener) == SOCKET_ERROR) goto fail_connected;

  FD_ZERO(&writefds);
  FD_ZERO(&exceptfds);
  FD_SET(client, &writefds);
  FD_SET(client, &exceptfds);
  if (select(0, NULL, &writefds, &exceptfds, NULL) == SOCKET_ERROR) goto fail_connected;
  if (FD_ISSET(client, &exceptfds) || !FD_ISSET(client, &writefds)) {
    /* The connection failed: report why, when the socket says. */
    int soerr = 0, len = (int)sizeof(soerr);
    if (getsockopt(client, SOL_SOCKET, SO_ERROR, (char *)&soerr, &len) == 0 && soerr != 0)
      WSASetLastError(soerr);
    else
      WSASetLastError(WSAECONNREFUSED);
    goto fail_connected;
  }
  non_block = 0;
  if (ioctlsocket(client, FIONBIO, &non_block) == SOCKET_ERROR) goto fail_connected;

  /* The socket's file system entry is no longer needed. */
  if (!DeleteFileW(path)) {
    vorn_win32_maperr(GetLastError());
    pair_close(client);
    pair_close(server);
    return -1;
  }

  if (WSAIoctl(client, VORN_SIO_AF_UNIX_GETPEERPID, NULL, 0, &peerid, sizeof(peerid), &returned,
               NULL, NULL) == SOCKET_ERROR) {
    vorn_win32_maperr(WSAGetLastError());
    pair_close(client);
    pair_close(server);
    return -1;
  }
  /* Another process reached the listener first: not our pair. */
  if (peerid != GetCurrentProcessId()) {
    vorn_win32_maperr(ERROR_ACCESS_DENIED);
    pair_close(client);
    pair_close(server);
    return -1;
  }

  socket_vector[0] = client;
  socket_vector[1] = server;
  return 0;

fail_listening:
  vorn_win32_maperr(WSAGetLastError());
  pair_delete_file(path);
  pair_close(listener);
  pair_close(client);
  return -1;

fail_connected:
  vorn_win32_maperr(WSAGetLastError());
  pair_delete_file(path);
  pair_close(client);
  pair_close(server);
  return -1;
}

VORN_OSLAYER_API value vorn_unix_socketpair(value cloexec, value domain, value type, value proto)
{
  VORN_PARAM4(cloexec, domain, type, proto);
  VORN_LOCAL3(res, a, b);
  SOCKET sv[2];
  BOOL inherit = !vorn_unix_cloexec_p(cloexec);
  int d = vorn_unix_socket_domain_table[vorn_int_val(domain)];
  int t = vorn_unix_socket_type_table[vorn_int_val(type)];
  int p = (int)vorn_int_val(proto);

  vorn_enter_blocking_section();
  int rc = socketpair(d, t, p, sv, inherit);
  vorn_leave_blocking_section();
  if (rc == -1) vorn_uerror("socketpair", 0);

  a = vorn_win32_alloc_socket(sv[0]);
  b = vorn_win32_alloc_socket(sv[1]);
  res = vorn_alloc_tuple(2);
  vorn_modify(&vorn_field(res, 0), a);
  vorn_modify(&vorn_field(res, 1), b);
  VORN_RETURN(res);
}

VORN_OSLAYER_API value vorn_unix_accept(value cloexec, value sock)
{
  VORN_PARAM2(cloexec, sock);
  VORN_LOCAL3(res, fd, adr);
  sock_addr_union addr;
  socklen_param_type addr_len = (socklen_param_type)sizeof(addr);
  SOCKET s = vorn_socket_val(sock);
  DWORD err = 0;

  vorn_enter_blocking_section();
  SOCKET snew = accept(s, &addr.s_gen, &addr_len);
  if (snew == INVALID_SOCKET) err = WSAGetLastError();
  vorn_leave_blocking_section();
  if (snew == INVALID_SOCKET) {
    vorn_win32_maperr(err);
    vorn_uerror("accept", 0);
  }
  vorn_win32_set_inherit((HANDLE)snew, !vorn_unix_cloexec_p(cloexec));
  fd = vorn_win32_alloc_socket(snew);
  /* An address of an unknown family closes the new socket before raising. */
  adr = vorn_unix_alloc_sockaddr(&addr, addr_len, (int)snew);
  res = vorn_alloc_small(2, 0);
  vorn_field(res, 0) = fd;
  vorn_field(res, 1) = adr;
  VORN_RETURN(res);
}

VORN_OSLAYER_API value vorn_unix_bind(value socket, value address)
{
  sock_addr_union addr;
  socklen_param_type addr_len;
  vorn_unix_get_sockaddr(address, &addr, &addr_len);
  if (bind(vorn_socket_val(socket), &addr.s_gen, addr_len) == SOCKET_ERROR) {
    vorn_win32_maperr(WSAGetLastError());
    vorn_uerror("bind", 0);
  }
  return VORN_UNIT;
}

VORN_OSLAYER_API value vorn_unix_connect(value socket, value address)
{
  sock_addr_union addr;
  socklen_param_type addr_len;
  DWORD err = 0;
  vorn_unix_get_sockaddr(address, &addr, &addr_len);
  SOCKET s = vorn_socket_val(socket);
  vorn_enter_blocking_section();
  if (connect(s, &addr.s_gen, addr_len) == SOCKET_ERROR) err = WSAGetLastError();
  vorn_leave_blocking_section();
  /* A failure without an error code counts as success.  A non-blocking
   * socket whose connection is under way gives EWOULDBLOCK. */
  if (err != 0) {
    vorn_win32_maperr(err);
    vorn_uerror("connect", 0);
  }
  return VORN_UNIT;
}

VORN_OSLAYER_API value vorn_unix_listen(value sock, value backlog)
{
  if (listen(vorn_socket_val(sock), (int)vorn_int_val(backlog)) == SOCKET_ERROR) {
    vorn_win32_maperr(WSAGetLastError());
    vorn_uerror("listen", 0);
  }
  return VORN_UNIT;
}

VORN_OSLAYER_API value vorn_unix_shutdown(value sock, value cmd)
{
  if (shutdown(vorn_socket_val(sock), shutdown_command_table[vorn_int_val(cmd)]) == SOCKET_ERROR) {
    vorn_win32_maperr(WSAGetLastError());
    vorn_uerror("shutdown", 0);
  }
  return VORN_UNIT;
}

/* The local or the peer address of a socket, by the Winsock query that
 * gives it; name is the operation reported on failure. */
typedef int (WSAAPI *socket_name_query)(SOCKET, struct sockaddr *, int *);

static value socket_name(value sock, socket_name_query query, const char *name)
{
  sock_addr_union addr;
  socklen_param_type addr_len = (socklen_param_type)sizeof(addr);
  if (query(vorn_socket_val(sock), &addr.s_gen, &addr_len) == SOCKET_ERROR) {
    vorn_win32_maperr(WSAGetLastError());
    vorn_uerror(name, 0);
  }
  return vorn_unix_alloc_sockaddr(&addr, addr_len, -1);
}

VORN_OSLAYER_API value vorn_unix_getsockname(value sock)
{
  return socket_name(sock, getsockname, "getsockname");
}

VORN_OSLAYER_API value vorn_unix_getpeername(value sock)
{
  return socket_name(sock, getpeername, "getpeername");
}

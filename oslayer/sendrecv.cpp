/* Send and receive on sockets.  Each call moves at most 64 KiB through a
 * buffer of its own: the host buffer is read before the runtime lock is
 * released and written after it is taken back, since host strings may
 * move in between. */
#include "unixsupport.h"
#include "socketaddr.h"
#include "sockets.h"

#include <string.h>

/* Message flags by constructor: out-of-band, bypass routing, peek. */
static const int msg_flag_table[3] = {
  MSG_OOB, MSG_DONTROUTE, MSG_PEEK
};

VORN_OSLAYER_API value vorn_unix_recv(value sock, value buff, value ofs, value len, value flags)
{
  VORN_PARAM5(sock, buff, ofs, len, flags);
  char iobuf[UNIX_SOCKET_BUFFER_SIZE];
  int cv_flags = vorn_convert_flag_list(flags, msg_flag_table);
  SOCKET s = vorn_socket_val(sock);
  intnat numbytes = vorn_int_val(len);
  DWORD err = 0;

  vorn_enter_blocking_section();
  if (numbytes > UNIX_SOCKET_BUFFER_SIZE) numbytes = UNIX_SOCKET_BUFFER_SIZE;
  int ret = recv(s, iobuf, (int)numbytes, cv_flags);
  if (ret == SOCKET_ERROR) err = WSAGetLastError();
  vorn_leave_blocking_section();
  if (ret == SOCKET_ERROR) {
    vorn_win32_maperr(err);
    vorn_uerror("recv", 0);
  }
  memmove(vorn_bytes_val(buff) + vorn_int_val(ofs), iobuf, ret);
  VORN_RETURN(vorn_val_int(ret));
}

VORN_OSLAYER_API value vorn_unix_recvfrom(value sock, value buff, value ofs, value len, value flags)
{
  VORN_PARAM5(sock, buff, ofs, len, flags);
  VORN_LOCAL2(res, adr);
  char iobuf[UNIX_SOCKET_BUFFER_SIZE];
  int cv_flags = vorn_convert_flag_list(flags, msg_flag_table);
  sock_addr_union addr;
  socklen_param_type addr_len = (socklen_param_type)sizeof(addr);
  SOCKET s = vorn_socket_val(sock);
  intnat numbytes = vorn_int_val(len);
  DWORD err = 0;

  /* On a connection-oriented socket Winsock ignores the address and its
   * length and writes neither: a record still cleared afterwards means
   * "no sender address", the empty path form, rather than stack garbage
   * (which could make the conversion raise after the bytes were taken). */
  memset(&addr, 0, sizeof(addr));
  vorn_enter_blocking_section();
  if (numbytes > UNIX_SOCKET_BUFFER_SIZE) numbytes = UNIX_SOCKET_BUFFER_SIZE;
  int ret = recvfrom(s, iobuf, (int)numbytes, cv_flags, &addr.s_gen, &addr_len);
  if (ret == SOCKET_ERROR) err = WSAGetLastError();
  vorn_leave_blocking_section();
  if (ret == SOCKET_ERROR) {
    vorn_win32_maperr(err);
    vorn_uerror("recvfrom", 0);
  }
  if (addr.s_gen.sa_family == AF_UNSPEC) addr_len = 0;
  memmove(vorn_bytes_val(buff) + vorn_int_val(ofs), iobuf, ret);
  adr = vorn_unix_alloc_sockaddr(&addr, addr_len, -1);
  res = vorn_alloc_small(2, 0);
  vorn_field(res, 0) = vorn_val_int(ret);
  vorn_field(res, 1) = adr;
  VORN_RETURN(res);
}

VORN_OSLAYER_API value vorn_unix_send(value sock, value buff, value ofs, value len, value flags)
{
  char iobuf[UNIX_SOCKET_BUFFER_SIZE];
  int cv_flags = vorn_convert_flag_list(flags, msg_flag_table);
  SOCKET s = vorn_socket_val(sock);
  intnat numbytes = vorn_int_val(len);
  DWORD err = 0;

  if (numbytes > UNIX_SOCKET_BUFFER_SIZE) numbytes = UNIX_SOCKET_BUFFER_SIZE;
  memmove(iobuf, vorn_bytes_val(buff) + vorn_int_val(ofs), numbytes);
  vorn_enter_blocking_section();
  int ret = send(s, iobuf, (int)numbytes, cv_flags);
  if (ret == SOCKET_ERROR) err = WSAGetLastError();
  vorn_leave_blocking_section();
  if (ret == SOCKET_ERROR) {
    vorn_win32_maperr(err);
    vorn_uerror("send", 0);
  }
  return vorn_val_int(ret);
}

VORN_OSLAYER_API value vorn_unix_sendto_native(value sock, value buff, value ofs, value len,
                                               value flags, value dest)
{
  char iobuf[UNIX_SOCKET_BUFFER_SIZE];
  int cv_flags = vorn_convert_flag_list(flags, msg_flag_table);
  sock_addr_union addr;
  socklen_param_type addr_len;
  SOCKET s = vorn_socket_val(sock);
  intnat numbytes = vorn_int_val(len);
  DWORD err = 0;

  vorn_unix_get_sockaddr(dest, &addr, &addr_len);
  if (numbytes > UNIX_SOCKET_BUFFER_SIZE) numbytes = UNIX_SOCKET_BUFFER_SIZE;
  memmove(iobuf, vorn_bytes_val(buff) + vorn_int_val(ofs), numbytes);
  vorn_enter_blocking_section();
  int ret = sendto(s, iobuf, (int)numbytes, cv_flags, &addr.s_gen, addr_len);
  if (ret == SOCKET_ERROR) err = WSAGetLastError();
  vorn_leave_blocking_section();
  if (ret == SOCKET_ERROR) {
    vorn_win32_maperr(err);
    vorn_uerror("sendto", 0);
  }
  return vorn_val_int(ret);
}

VORN_OSLAYER_API value vorn_unix_sendto(value *argv, int argc)
{
  (void)argc;
  return vorn_unix_sendto_native(argv[0], argv[1], argv[2], argv[3], argv[4], argv[5]);
}

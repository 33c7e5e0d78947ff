/* Socket primitives: creation, socket pairs, the connection life cycle,
 * send and receive, and socket options. */
#ifndef VORN_OSLAYER_SOCKETS_H
#define VORN_OSLAYER_SOCKETS_H

#include "unixsupport.h"
#include "socketaddr.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Winsock values of the socket domains (unix, IPv4, IPv6) and of the
 * socket types (stream, datagram, raw, sequenced packets), by constructor
 * number. */
VORN_OSLAYER_API extern const int vorn_unix_socket_domain_table[3];
VORN_OSLAYER_API extern const int vorn_unix_socket_type_table[4];

VORN_OSLAYER_API value vorn_unix_socket(value cloexec, value domain, value type, value proto);
VORN_OSLAYER_API value vorn_unix_socketpair(value cloexec, value domain, value type, value proto);
VORN_OSLAYER_API value vorn_unix_accept(value cloexec, value sock);
VORN_OSLAYER_API value vorn_unix_bind(value socket, value address);
VORN_OSLAYER_API value vorn_unix_connect(value socket, value address);
VORN_OSLAYER_API value vorn_unix_listen(value sock, value backlog);
VORN_OSLAYER_API value vorn_unix_shutdown(value sock, value cmd);
VORN_OSLAYER_API value vorn_unix_getsockname(value sock);
VORN_OSLAYER_API value vorn_unix_getpeername(value sock);

/* Transfers move at most this many bytes per call, through a buffer on
 * the primitive's stack. */
#define UNIX_SOCKET_BUFFER_SIZE 65536

VORN_OSLAYER_API value vorn_unix_recv(value sock, value buff, value ofs, value len, value flags);
VORN_OSLAYER_API value vorn_unix_recvfrom(value sock, value buff, value ofs, value len, value flags);
VORN_OSLAYER_API value vorn_unix_send(value sock, value buff, value ofs, value len, value flags);
VORN_OSLAYER_API value vorn_unix_sendto_native(value sock, value buff, value ofs, value len,
                                               value flags, value dest);
VORN_OSLAYER_API value vorn_unix_sendto(value *argv, int argc);

/* Value types of socket options (the first argument of getsockopt and
 * setsockopt). */
enum option_type {
  TYPE_BOOL = 0,
  TYPE_INT = 1,
  TYPE_LINGER = 2,
  TYPE_TIMEVAL = 3,
  TYPE_UNIX_ERROR = 4
};

VORN_OSLAYER_API value vorn_unix_getsockopt(value vty, value vsocket, value voption);
VORN_OSLAYER_API value vorn_unix_setsockopt(value vty, value vsocket, value voption, value val);
VORN_OSLAYER_API value vorn_unix_getsockopt_aux(const char *name, enum option_type ty, int level,
                                                int option, value socket);
VORN_OSLAYER_API value vorn_unix_setsockopt_aux(const char *name, enum option_type ty, int level,
                                                int option, value socket, value val);

#ifdef __cplusplus
}
#endif

#endif

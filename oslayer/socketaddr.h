/* Socket addresses: the operating-system records and their conversion to
 * and from host values.  The conversions live with the socket primitives;
 * this header fixes the record they share. */
#ifndef VORN_OSLAYER_SOCKETADDR_H
#define VORN_OSLAYER_SOCKETADDR_H

#include "unixsupport.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifndef UNIX_PATH_MAX
#define UNIX_PATH_MAX 108
#endif

/* The unix-domain address record as Winsock lays it out (110 bytes). */
struct sockaddr_un {
  ADDRESS_FAMILY sun_family;        /* AF_UNIX */
  char sun_path[UNIX_PATH_MAX];     /* NUL-terminated path */
};

typedef union {
  struct sockaddr s_gen;
  struct sockaddr_un s_unix;
  struct sockaddr_in s_inet;
  struct sockaddr_in6 s_inet6;
} sock_addr_union;

typedef int socklen_param_type;

VORN_OSLAYER_API void vorn_unix_get_sockaddr(value mladr, sock_addr_union *adr,
                                             socklen_param_type *adr_len);
VORN_OSLAYER_API value vorn_unix_alloc_sockaddr(sock_addr_union *adr, socklen_param_type adr_len,
                                                int close_on_error);
VORN_OSLAYER_API value vorn_unix_alloc_inet_addr(struct in_addr *a);
VORN_OSLAYER_API value vorn_unix_alloc_inet6_addr(struct in6_addr *a);

/* Numeric internet address text to a 4- or 16-byte address and back. */
VORN_OSLAYER_API value vorn_unix_inet_addr_of_string(value s);
VORN_OSLAYER_API value vorn_unix_string_of_inet_addr(value a);

#ifdef __cplusplus
}
#endif

#endif

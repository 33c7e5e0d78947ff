/* Socket addresses: host values to operating-system records and back, and
 * internet addresses to and from their numeric text.  Every primitive that
 * takes or returns an address goes through these conversions. */
#include "unixsupport.h"
#include "socketaddr.h"

#include <string.h>

/* The host's socket address variant: the path form and the internet form. */
#define SOCKADDR_TAG_UNIX 0
#define SOCKADDR_TAG_INET 1

VORN_OSLAYER_API value vorn_unix_alloc_inet_addr(struct in_addr *a)
{
  /* A plain in_addr is four bytes in network order, as the host string is. */
  return vorn_alloc_initialized_string(4, (const char *)a);
}

VORN_OSLAYER_API value vorn_unix_alloc_inet6_addr(struct in6_addr *a)
{
  return vorn_alloc_initialized_string(16, (const char *)a);
}

VORN_OSLAYER_API void vorn_unix_get_sockaddr(value mladr, sock_addr_union *adr,
                                             socklen_param_type *adr_len)
{
  switch (vorn_tag_val(mladr)) {
  case SOCKADDR_TAG_UNIX: {
    value path = vorn_field(mladr, 0);
    mlsize_t len = vorn_string_length(path);
    adr->s_unix.sun_family = AF_UNIX;
    if (len >= sizeof adr->s_unix.sun_path) vorn_unix_error(ENAMETOOLONG, "", path);
    /* An abstract name (first byte NUL) is copied as it is, NULs and all. */
    if (vorn_string_val(path)[0] != '\0') vorn_unix_check_path(path, "");
    memmove(adr->s_unix.sun_path, vorn_string_val(path), len + 1);
    *adr_len = (socklen_param_type)(len + 2);
    break;
  }
  case SOCKADDR_TAG_INET: {
    value a = vorn_field(mladr, 0);
    u_short port = (u_short)(vorn_int_val(vorn_field(mladr, 1)) & 0xFFFF);
    if (vorn_string_length(a) == 16) {
      memset(&adr->s_inet6, 0, sizeof adr->s_inet6);
      adr->s_inet6.sin6_family = AF_INET6;
      memmove(&adr->s_inet6.sin6_addr, vorn_string_val(a), 16);
      adr->s_inet6.sin6_port = htons(port);
      *adr_len = (socklen_param_type)sizeof adr->s_inet6;
    } else {
      memset(&adr->s_inet, 0, sizeof adr->s_inet);
      adr->s_inet.sin_family = AF_INET;
      memmove(&adr->s_inet.sin_addr, vorn_string_val(a), 4);
      adr->s_inet.sin_port = htons(port);
      *adr_len = (socklen_param_type)sizeof adr->s_inet;
    }
    break;
  }
  default:
    break;
  }
}

/* The internet form: a block of tag 1 holding the address and the port. */
static value alloc_inet_form(value addr, u_short port)
{
  VORN_PARAM1(addr);
  VORN_LOCAL1(res);
  res = vorn_alloc_small(2, SOCKADDR_TAG_INET);
  vorn_field(res, 0) = addr;
  vorn_field(res, 1) = vorn_val_int(port);
  VORN_RETURN(res);
}

/* The path form of a unix-domain address: its bytes up to the first NUL,
 * never more than the record's length says nor more than the record holds. */
static value alloc_unix_form(const sock_addr_union *adr, socklen_param_type adr_len)
{
  VORN_PARAM0();
  VORN_LOCAL2(path, res);
  size_t max = adr_len > 2 ? (size_t)adr_len - 2 : 0;
  if (max > sizeof adr->s_unix.sun_path) max = sizeof adr->s_unix.sun_path;
  const char *p = adr->s_unix.sun_path;
  const char *nul = (const char *)memchr(p, '\0', max);
  size_t n = nul != NULL ? (size_t)(nul - p) : max;
  path = vorn_alloc_initialized_string(n, p);
  res = vorn_alloc_small(1, SOCKADDR_TAG_UNIX);
  vorn_field(res, 0) = path;
  VORN_RETURN(res);
}

VORN_OSLAYER_API value vorn_unix_alloc_sockaddr(sock_addr_union *adr, socklen_param_type adr_len,
                                                int close_on_error)
{
  if (adr_len < 2) return alloc_unix_form(adr, 0);
  switch (adr->s_gen.sa_family) {
  case AF_UNIX:
    return alloc_unix_form(adr, adr_len);
  case AF_INET: {
    u_short port = ntohs(adr->s_inet.sin_port);
    return alloc_inet_form(vorn_unix_alloc_inet_addr(&adr->s_inet.sin_addr), port);
  }
  case AF_INET6: {
    u_short port = ntohs(adr->s_inet6.sin6_port);
    return alloc_inet_form(vorn_unix_alloc_inet6_addr(&adr->s_inet6.sin6_addr), port);
  }
  default:
    if (close_on_error != -1) closesocket((SOCKET)close_on_error);
    vorn_unix_error(-WSAEAFNOSUPPORT, "", 0);
  }
}

VORN_OSLAYER_API value vorn_unix_inet_addr_of_string(value s)
{
  if (!vorn_string_is_c_safe(s)) vorn_failwith("inet_addr_of_string");
  struct addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_flags = AI_NUMERICHOST;
  struct addrinfo *res = NULL;
  /* Numeric text only: no lookup happens, so the runtime lock is kept. */
  if (getaddrinfo(vorn_string_val(s), NULL, &hints, &res) != 0 || res == NULL)
    vorn_failwith("inet_addr_of_string");
  /* The result list is copied out before any allocation can raise. */
  struct sockaddr_storage first;
  int family = res->ai_addr != NULL ? res->ai_addr->sa_family : AF_UNSPEC;
  if (family == AF_INET || family == AF_INET6)
    memcpy(&first, res->ai_addr,
           family == AF_INET ? sizeof(struct sockaddr_in) : sizeof(struct sockaddr_in6));
  freeaddrinfo(res);
  if (family == AF_INET) return vorn_unix_alloc_inet_addr(&((struct sockaddr_in *)&first)->sin_addr);
  if (family == AF_INET6)
    return vorn_unix_alloc_inet6_addr(&((struct sockaddr_in6 *)&first)->sin6_addr);
  vorn_failwith("inet_addr_of_string");
}

VORN_OSLAYER_API value vorn_unix_string_of_inet_addr(value a)
{
  sock_addr_union adr;
  socklen_param_type len;
  if (vorn_string_length(a) == 16) {
    memset(&adr.s_inet6, 0, sizeof adr.s_inet6);
    adr.s_inet6.sin6_family = AF_INET6;
    memmove(&adr.s_inet6.sin6_addr, vorn_string_val(a), 16);
    len = (socklen_param_type)sizeof adr.s_inet6;
  } else {
    memset(&adr.s_inet, 0, sizeof adr.s_inet);
    adr.s_inet.sin_family = AF_INET;
    memmove(&adr.s_inet.sin_addr, vorn_string_val(a), 4);
    len = (socklen_param_type)sizeof adr.s_inet;
  }
  char buffer[64];
  int err = getnameinfo(&adr.s_gen, len, buffer, sizeof buffer, NULL, 0, NI_NUMERICHOST);
  if (err != 0) {
    vorn_win32_maperr((DWORD)err);
    vorn_uerror("string_of_inet_addr", 0);
  }
  return vorn_copy_string(buffer);
}

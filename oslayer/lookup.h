/* Name and service lookup primitives (module "Unix"). */
#ifndef VORN_OSLAYER_LOOKUP_H
#define VORN_OSLAYER_LOOKUP_H

#include "unixsupport.h"

#ifdef __cplusplus
extern "C" {
#endif

/* node, service, options -> list of address information records (empty on
 * any failure). */
VORN_OSLAYER_API value vorn_unix_getaddrinfo(value vnode, value vserv, value vopts);
/* socket address, flags -> (host, service); Not_found on failure. */
VORN_OSLAYER_API value vorn_unix_getnameinfo(value vaddr, value vopts);
VORN_OSLAYER_API value vorn_unix_gethostbyname(value name);
VORN_OSLAYER_API value vorn_unix_gethostbyaddr(value a);
VORN_OSLAYER_API value vorn_unix_getprotobyname(value name);
VORN_OSLAYER_API value vorn_unix_getprotobynumber(value proto);
VORN_OSLAYER_API value vorn_unix_getservbyname(value name, value proto);
VORN_OSLAYER_API value vorn_unix_getservbyport(value port, value proto);
VORN_OSLAYER_API value vorn_unix_gethostname(value unit);

#ifdef __cplusplus
}
#endif

#endif

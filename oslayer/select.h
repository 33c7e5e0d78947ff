/* The readiness multiplexer: select over sockets, pipes, consoles and disk
 * files at once. */
#ifndef VORN_OSLAYER_SELECT_H
#define VORN_OSLAYER_SELECT_H

#include "unixsupport.h"

#ifdef __cplusplus
extern "C" {
#endif

/* readfds, writefds, exceptfds: lists of descriptors; timeout: seconds as
 * a float, negative for no limit.  Returns the triple of the ready
 * sublists.  Raises Unix_error (..., "select", "") on a system failure or
 * a descriptor that cannot be watched. */
VORN_OSLAYER_API value vorn_unix_select(value readfds, value writefds, value exceptfds,
                                        value timeout);

#ifdef __cplusplus
}
#endif

#endif

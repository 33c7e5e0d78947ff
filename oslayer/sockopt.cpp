/* Socket options.  The language side names an option by its value type
 * and its position in that type's list; the tables give the Winsock level
 * and option number. */
#include "unixsupport.h"
#include "sockets.h"

#include <string.h>

#ifndef IPV6_V6ONLY
#define IPV6_V6ONLY 27
#endif

// Pairs a protocol level with an option number. The two entry points at the end pick a pair by
// value type and position, then pass it to the _aux functions. These convert between host values
// and the Winsock buffer according to the type alone, so a new option of an existing type needs
// only a table entry.
struct socket_option {
  int level;
  int option;
};

// Position is the option's identity, so entries must not be reordered: 7 selects TCP_NODELAY at
// the TCP level. The -1 entry holds its slot at position 9, and a request for it still goes to
// Winsock with that number.
static const struct socket_option sockopt_bool[10] = {
  { SOL_SOCKET, SO_DEBUG },
  { SOL_SOCKET, SO_BROADCAST },
  { SOL_SOCKET, SO_REUSEADDR },
  { SOL_SOCKET, SO_KEEPALIVE },
  { SOL_SOCKET, SO_DONTROUTE },
  { SOL_SOCKET, SO_OOBINLINE },
  { SOL_SOCKET, SO_ACCEPTCONN },
  { IPPROTO_TCP, TCP_NODELAY },
  { IPPROTO_IPV6, IPV6_V6ONLY },
  { SOL_SOCKET, -1 }             /* an option Winsock does not have */
};

// SO_ERROR read from here gives the plain Winsock number; through sockopt_unix_error the same
// option gives an optional error value.
static const struct socket_option sockopt_int[6] = {
  { SOL_SOCKET, SO_SNDBUF },
  { SOL_SOCKET, SO_RCVBUF },
  { SOL_SOCKET, SO_ERROR },
  { SOL_SOCKET, SO_TYPE },
  { SOL_SOCKET, SO_RCVLOWAT },
  { SOL_SOCKET, SO_SNDLOWAT }
};

static const struct socket_option sockopt_linger[1] = {
  { SOL_SOCKET, SO_LINGER }
};

static const struct socket_option sockopt_timeval[2] = {
  { SOL_SOCKET, SO_RCVTIMEO },
  { SOL_SOCKET, SO_SNDTIMEO }
};

// Reading SO_ERROR also clears the pending error, so a second read does not report it again.
static const struct socket_option sockopt_unix_error[1] = {
  { SOL_SOCKET, SO_ERROR }
};

// Indexed by enum option_type, as are both name tables below; the three must keep the enum's
// order. The row lengths are not recorded here, so the position must fit the chosen row.
static const struct socket_option *const sockopt_table[5] = {
  sockopt_bool,
  sockopt_int,
  sockopt_linger,
  sockopt_timeval,
  sockopt_unix_error
};

static const char *const getsockopt_fun_name[5] = {
  "getsockopt",
  "getsockopt_int",
  "getsockopt_optint",
  "getsockopt_float",
  "getsockopt_error"
};

static const char *const setsockopt_fun_name[5] = {
  "setsockopt",
  "setsockopt_int",
  "setsockopt_optint",
  "setsockopt_float",
  "setsockopt_error"
};

/* The buffer Winsock reads and fills: an integer (timeouts in
 * milliseconds) or a linger record. */
union option_value {
  int i;
  struct linger lg;
};

// One switch sets the buffer size from the type, Winsock fills the buffer, and a second switch
// builds the host value from the member that matches.
VORN_OSLAYER_API value vorn_unix_getsockopt_aux(const char *name, enum option_type ty, int level,
                                                int option, value socket)
{
  VORN_PARAM1(socket);
  VORN_LOCAL1(err);
  union option_value optval;
  int optsize;

  switch (ty) {
  case TYPE_BOOL:
  case TYPE_INT:
  case TYPE_UNIX_ERROR:
    optsize = sizeof(optval.i);
    break;
  case TYPE_LINGER:
    optsize = sizeof(optval.lg);
    break;
  case TYPE_TIMEVAL:
    optsize = sizeof(optval.i);
    break;
  default:
    vorn_unix_error(EINVAL, name, 0);
  }

  /* Winsock may fill fewer bytes than asked (a single byte for some
   * boolean options): the rest must read as 0. */
  memset(&optval, 0, sizeof(optval));
  if (getsockopt(vorn_socket_val(socket), level, option, (char *)&optval, &optsize) == SOCKET_ERROR) {
    vorn_win32_maperr(WSAGetLastError());
    vorn_uerror(name, 0);
  }

  switch (ty) {
  case TYPE_BOOL:
  case TYPE_INT:
    VORN_RETURN(vorn_val_int(optval.i));
  case TYPE_LINGER:
    // Linger switched off gives none whatever the interval says. Switched on with an interval of 0
    // gives some 0, which is a different setting.
    if (optval.lg.l_onoff == 0) VORN_RETURN(VORN_NONE);
    VORN_RETURN(vorn_alloc_some(vorn_val_int(optval.lg.l_linger)));
  case TYPE_TIMEVAL:
    // Milliseconds become seconds: 1500 gives 1.5. A timeout of 0 means that Winsock waits without
    // limit.
    VORN_RETURN(vorn_copy_double((double)optval.i / 1000.0));
  case TYPE_UNIX_ERROR:
    if (optval.i == 0) VORN_RETURN(VORN_NONE);
    /* The pending error is a Winsock code: carried negated, as every
     * Winsock error is. */
    err = vorn_unix_error_of_code(-optval.i);
    VORN_RETURN(vorn_alloc_some(err));
  }
  VORN_RETURN(VORN_UNIT);
}

VORN_OSLAYER_API value vorn_unix_setsockopt_aux(const char *name, enum option_type ty, int level,
                                                int option, value socket, value val)
{
  union option_value optval;
  int optsize;
  double ms;

  switch (ty) {
  case TYPE_BOOL:
  case TYPE_INT:
    optsize = sizeof(optval.i);
    optval.i = (int)vorn_int_val(val);
    break;
  case TYPE_LINGER:
    optsize = sizeof(optval.lg);
    optval.lg.l_onoff = vorn_is_block(val);
    optval.lg.l_linger = optval.lg.l_onoff ? (u_short)vorn_int_val(vorn_field(val, 0)) : 0;
    break;
  case TYPE_TIMEVAL:
    /* A time-out whose milliseconds have no 32-bit count (not a number,
     * or past 24.8 days either way) is refused, as Winsock refuses an
     * invalid value, instead of becoming some other time-out. */
    ms = vorn_double_val(val) * 1e3;
    if (!(ms > -2147483649.0 && ms < 2147483648.0)) vorn_unix_error(EINVAL, name, 0);
    optsize = sizeof(optval.i);
    optval.i = (int)ms;
    break;
  default:
    vorn_unix_error(EINVAL, name, 0);
  }

  if (setsockopt(vorn_socket_val(socket), level, option, (const char *)&optval, optsize)
      == SOCKET_ERROR) {
    vorn_win32_maperr(WSAGetLastError());
    vorn_uerror(name, 0);
  }
  return VORN_UNIT;
}

VORN_OSLAYER_API value vorn_unix_getsockopt(value vty, value vsocket, value voption)
{
  int ty = (int)vorn_int_val(vty);
  // For example, type 3 with position 1 selects SO_SNDTIMEO, and failures are reported as
  // getsockopt_float.
  const struct socket_option *opt = &sockopt_table[ty][vorn_int_val(voption)];
  return vorn_unix_getsockopt_aux(getsockopt_fun_name[ty], (enum option_type)ty, opt->level,
                                  opt->option, vsocket);
}

VORN_OSLAYER_API value vorn_unix_setsockopt(value vty, value vsocket, value voption, value val)
{
  int ty = (int)vorn_int_val(vty);
  const struct socket_option *opt = &sockopt_table[ty][vorn_int_val(voption)];
  return vorn_unix_setsockopt_aux(setsockopt_fun_name[ty], (enum option_type)ty, opt->level,
                                  opt->option, vsocket, val);
}

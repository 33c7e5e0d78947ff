/* Name and service lookup: address lookup and reverse lookup through the
 * protocol-independent resolver, the older host, protocol and service
 * databases, and the local host name.
 *
 * A lookup that finds nothing raises Not_found (address lookup returns an
 * empty list instead); resolver errors never become Unix_error.  The calls
 * that may go to the network run outside the runtime lock on copies of
 * their inputs; the protocol and service tables are local files and are
 * read under the lock.
 */
#include "unixsupport.h"
#include "socketaddr.h"
#include "sockets.h"
#include "lookup.h"

#include <string.h>

/* Reverse lookup flags by constructor number. */
static const int getnameinfo_flag_table[5] = {
  NI_NOFQDN, NI_NUMERICHOST, NI_NAMEREQD, NI_NUMERICSERV, NI_DGRAM
};

static_assert(NI_NOFQDN == 1 && NI_NUMERICHOST == 2 && NI_NAMEREQD == 4 &&
              NI_NUMERICSERV == 8 && NI_DGRAM == 16, "reverse lookup flag values");
static_assert(AI_PASSIVE == 1 && AI_CANONNAME == 2 && AI_NUMERICHOST == 4,
              "address lookup flag values");

/* ------------------------------------------------------------------ */
/* Address lookup                                                      */
/* ------------------------------------------------------------------ */

/* Fold the option list into the hints: flags accumulate, the valued
 * fields take the last element that sets them.  A domain or type outside
 * its table leaves the field as it was. */
static void apply_addrinfo_options(value vopts, struct addrinfo *hints)
{
  for (value l = vopts; vorn_is_block(l); l = vorn_field(l, 1)) {
    value opt = vorn_field(l, 0);
    if (vorn_is_int(opt)) {
      switch (vorn_int_val(opt)) {
      case 0: hints->ai_flags |= AI_NUMERICHOST; break;
      case 1: hints->ai_flags |= AI_CANONNAME; break;
      case 2: hints->ai_flags |= AI_PASSIVE; break;
      default: break;
      }
      continue;
    }
    intnat n = vorn_int_val(vorn_field(opt, 0));
    switch (vorn_tag_val(opt)) {
    case 0:
      if (n >= 0 && n < 3) hints->ai_family = vorn_unix_socket_domain_table[n];
      break;
    case 1:
      if (n >= 0 && n < 4) hints->ai_socktype = vorn_unix_socket_type_table[n];
      break;
    case 2:
      hints->ai_protocol = (int)n;
      break;
    default:
      break;
    }
  }
}

/* A stat-memory copy of a host string, or NULL for the empty string. */
static char *lookup_copy(value s)
{
  if (vorn_string_length(s) == 0) return NULL;
  return vorn_stat_strdup(vorn_string_val(s));
}

/* Prepend the address information record of ai to *list (a rooted
 * slot of the caller). */
static void cons_addrinfo(struct addrinfo *ai, value *list)
{
  VORN_PARAM0();
  VORN_LOCAL4(vaddr, vcanon, rec, cell);
  sock_addr_union sa;
  socklen_param_type len = (socklen_param_type)ai->ai_addrlen;
  if (len > (socklen_param_type)sizeof(sa)) len = (socklen_param_type)sizeof(sa);
  if (len < 0) len = 0;
  memset(&sa, 0, sizeof(sa));
  if (ai->ai_addr != NULL) memcpy(&sa, ai->ai_addr, (size_t)len);
  else len = 0;

  vaddr = vorn_unix_alloc_sockaddr(&sa, len, -1);
  vcanon = vorn_copy_string(ai->ai_canonname != NULL ? ai->ai_canonname : "");
  rec = vorn_alloc_small(5, 0);
  vorn_field(rec, 0) = vorn_unix_cst_to_constr(ai->ai_family, vorn_unix_socket_domain_table, 3, 0);
  vorn_field(rec, 1) = vorn_unix_cst_to_constr(ai->ai_socktype, vorn_unix_socket_type_table, 4, 0);
  vorn_field(rec, 2) = vorn_val_int(ai->ai_protocol);
  vorn_field(rec, 3) = vaddr;
  vorn_field(rec, 4) = vcanon;
  cell = vorn_alloc_small(2, 0);
  vorn_field(cell, 0) = rec;
  vorn_field(cell, 1) = *list;
  *list = cell;
  VORN_RETURN0;
}

/* Families a socket address value can hold; an entry of any other family
 * would make the conversion raise, so it is left out of the result. */
static int convertible_family(const struct addrinfo *ai)
{
  if (ai->ai_addr == NULL || ai->ai_addrlen < 2) return 1;   /* empty path form */
  int f = ai->ai_addr->sa_family;
  return f == AF_UNIX || f == AF_INET || f == AF_INET6;
}

VORN_OSLAYER_API value vorn_unix_getaddrinfo(value vnode, value vserv, value vopts)
{
  VORN_PARAM3(vnode, vserv, vopts);
  VORN_LOCAL1(vres);
  vres = VORN_EMPTY_LIST;

  if (!vorn_string_is_c_safe(vnode) || !vorn_string_is_c_safe(vserv))
    VORN_RETURN(VORN_EMPTY_LIST);

  char *node = lookup_copy(vnode);
  char *serv = NULL;
  if (vorn_string_length(vserv) > 0) {
    /* The node copy is freed before an out-of-memory raise. */
    size_t n = vorn_string_length(vserv) + 1;
    serv = (char *)vorn_stat_alloc_noexc(n);
    if (serv == NULL) {
      vorn_stat_free(node);
      vorn_raise_out_of_memory();
    }
    memcpy(serv, vorn_string_val(vserv), n);
  }

  struct addrinfo hints;
  memset(&hints, 0, sizeof(hints));
  apply_addrinfo_options(vopts, &hints);

  struct addrinfo *res = NULL;
  vorn_enter_blocking_section();
  int ret = getaddrinfo(node, serv, &hints, &res);
  vorn_leave_blocking_section();
  vorn_stat_free(node);
  vorn_stat_free(serv);
  if (ret != 0) VORN_RETURN(VORN_EMPTY_LIST);

  /* Building the records allocates; the chain is released before any
   * raise goes on. */
  struct vorn_exn_handler h;
  if (VORN_TRY(&h)) {
    for (struct addrinfo *ai = res; ai != NULL; ai = ai->ai_next)
      if (convertible_family(ai)) cons_addrinfo(ai, &vres);
    vorn_pop_handler(&h);
  } else {
    freeaddrinfo(res);
    vorn_raise(h.exn);
  }
  freeaddrinfo(res);
  VORN_RETURN(vres);
}

/* ------------------------------------------------------------------ */
/* Reverse lookup                                                      */
/* ------------------------------------------------------------------ */

VORN_OSLAYER_API value vorn_unix_getnameinfo(value vaddr, value vopts)
{
  VORN_PARAM2(vaddr, vopts);
  VORN_LOCAL3(vhost, vserv, vres);
  sock_addr_union addr;
  socklen_param_type addr_len = 0;
  char host[4096];
  char serv[1024];

  memset(&addr, 0, sizeof(addr));
  vorn_unix_get_sockaddr(vaddr, &addr, &addr_len);
  int opts = vorn_convert_flag_list(vopts, getnameinfo_flag_table);
  vorn_enter_blocking_section();
  int ret = getnameinfo(&addr.s_gen, addr_len, host, sizeof(host), serv, sizeof(serv), opts);
  vorn_leave_blocking_section();
  if (ret != 0) vorn_raise_not_found();
  vhost = vorn_copy_string(host);
  vserv = vorn_copy_string(serv);
  vres = vorn_alloc_small(2, 0);
  vorn_field(vres, 0) = vhost;
  vorn_field(vres, 1) = vserv;
  VORN_RETURN(vres);
}

/* ------------------------------------------------------------------ */
/* Host database                                                       */
/* ------------------------------------------------------------------ */

static value alloc_one_addr4(const char *a)
{
  return vorn_alloc_initialized_string(4, a);
}

static value alloc_one_addr6(const char *a)
{
  return vorn_alloc_initialized_string(16, a);
}

/* The host entry of a hostent, read at once: Winsock keeps one per thread
 * and the next resolver call on this thread overwrites it. */
static value alloc_host_entry(struct hostent *entry)
{
  VORN_PARAM0();
  VORN_LOCAL4(name, aliases, addr_list, res);
  static const char *const no_addresses[1] = { NULL };

  name = vorn_copy_string(entry->h_name != NULL ? entry->h_name : "");
  if (entry->h_aliases != NULL)
    aliases = vorn_copy_string_array((const char *const *)entry->h_aliases);
  else
    aliases = vorn_atom(0);
  addr_list = vorn_alloc_array(entry->h_length == 16 ? alloc_one_addr6 : alloc_one_addr4,
                               entry->h_addr_list != NULL
                                   ? (const char *const *)entry->h_addr_list
                                   : no_addresses);
  res = vorn_alloc_small(4, 0);
  vorn_field(res, 0) = name;
  vorn_field(res, 1) = aliases;
  switch (entry->h_addrtype) {
  case AF_UNIX: vorn_field(res, 2) = vorn_val_int(0); break;
  case AF_INET: vorn_field(res, 2) = vorn_val_int(1); break;
  default: vorn_field(res, 2) = vorn_val_int(2); break;
  }
  vorn_field(res, 3) = addr_list;
  VORN_RETURN(res);
}

VORN_OSLAYER_API value vorn_unix_gethostbyname(value name)
{
  if (!vorn_string_is_c_safe(name)) vorn_raise_not_found();
  char *hostname = vorn_stat_strdup(vorn_string_val(name));
  vorn_enter_blocking_section();
  struct hostent *entry = gethostbyname(hostname);
  vorn_leave_blocking_section();
  vorn_stat_free(hostname);
  if (entry == NULL) vorn_raise_not_found();
  return alloc_host_entry(entry);
}

VORN_OSLAYER_API value vorn_unix_gethostbyaddr(value a)
{
  /* The address bytes are copied out while the lock is held.  Every host
   * string block holds at least one word, so the first 4 bytes are
   * readable whatever its length. */
  char bytes[16];
  int len, type;
  if (vorn_string_length(a) == 16) {
    memcpy(bytes, vorn_string_val(a), 16);
    len = 16;
    type = AF_INET6;
  } else {
    memcpy(bytes, vorn_string_val(a), 4);
    len = 4;
    type = AF_INET;
  }
  vorn_enter_blocking_section();
  struct hostent *entry = gethostbyaddr(bytes, len, type);
  vorn_leave_blocking_section();
  if (entry == NULL) vorn_raise_not_found();
  return alloc_host_entry(entry);
}

/* ------------------------------------------------------------------ */
/* Protocol and service databases                                      */
/* ------------------------------------------------------------------ */

static value alloc_proto_entry(struct protoent *entry)
{
  VORN_PARAM0();
  VORN_LOCAL3(name, aliases, res);
  name = vorn_copy_string(entry->p_name != NULL ? entry->p_name : "");
  if (entry->p_aliases != NULL)
    aliases = vorn_copy_string_array((const char *const *)entry->p_aliases);
  else
    aliases = vorn_atom(0);
  res = vorn_alloc_small(3, 0);
  vorn_field(res, 0) = name;
  vorn_field(res, 1) = aliases;
  vorn_field(res, 2) = vorn_val_int((short)entry->p_proto);
  VORN_RETURN(res);
}

VORN_OSLAYER_API value vorn_unix_getprotobyname(value name)
{
  if (!vorn_string_is_c_safe(name)) vorn_raise_not_found();
  struct protoent *entry = getprotobyname(vorn_string_val(name));
  if (entry == NULL) vorn_raise_not_found();
  return alloc_proto_entry(entry);
}

VORN_OSLAYER_API value vorn_unix_getprotobynumber(value proto)
{
  struct protoent *entry = getprotobynumber((int)vorn_int_val(proto));
  if (entry == NULL) vorn_raise_not_found();
  return alloc_proto_entry(entry);
}

static value alloc_service_entry(struct servent *entry)
{
  VORN_PARAM0();
  VORN_LOCAL4(name, aliases, proto, res);
  name = vorn_copy_string(entry->s_name != NULL ? entry->s_name : "");
  if (entry->s_aliases != NULL)
    aliases = vorn_copy_string_array((const char *const *)entry->s_aliases);
  else
    aliases = vorn_atom(0);
  proto = vorn_copy_string(entry->s_proto != NULL ? entry->s_proto : "");
  res = vorn_alloc_small(4, 0);
  vorn_field(res, 0) = name;
  vorn_field(res, 1) = aliases;
  vorn_field(res, 2) = vorn_val_int(ntohs((u_short)entry->s_port));
  vorn_field(res, 3) = proto;
  VORN_RETURN(res);
}

VORN_OSLAYER_API value vorn_unix_getservbyname(value name, value proto)
{
  if (!vorn_string_is_c_safe(name) || !vorn_string_is_c_safe(proto)) vorn_raise_not_found();
  struct servent *entry = getservbyname(vorn_string_val(name), vorn_string_val(proto));
  if (entry == NULL) vorn_raise_not_found();
  return alloc_service_entry(entry);
}

VORN_OSLAYER_API value vorn_unix_getservbyport(value port, value proto)
{
  if (!vorn_string_is_c_safe(proto)) vorn_raise_not_found();
  u_short p = (u_short)(vorn_int_val(port) & 0xFFFF);
  struct servent *entry = getservbyport(htons(p), vorn_string_val(proto));
  if (entry == NULL) vorn_raise_not_found();
  return alloc_service_entry(entry);
}

/* ------------------------------------------------------------------ */
/* Local host name                                                     */
/* ------------------------------------------------------------------ */

/* A failed call raises Unix_error ("gethostname", no argument) with the
 * Winsock error, as for every other failed system call: the buffer holds
 * nothing defined then. */
VORN_OSLAYER_API value vorn_unix_gethostname(value unit)
{
  char name[256];
  if (gethostname(name, (int)sizeof(name)) != 0) {
    vorn_win32_maperr(WSAGetLastError());
    vorn_uerror("gethostname", 0);
  }
  name[sizeof(name) - 1] = '\0';
  return vorn_copy_string(name);
}

/* oslayer sockets on the loopback: a listening socket on an ephemeral
 * port, a client that finds it through getaddrinfo("localhost") and
 * connects, one request and one reply, and the addresses of both ends. */
#include "demo_call.h"

#include <string>
#include <vector>

namespace {

const DemoHost *H;
DemoArgs args;

std::string text_of(value s) { return std::string((const char *)s, H->string_length(s)); }

/* The address lookup options [family IPv4; stream sockets] in slot k
 * (slot 5 holds each option block while its cell is made). */
void set_ipv4_stream_options(int k)
{
  // Each entry is a constructor with its argument: tag 0 with 1 for IPv4, tag 1 with 0 for stream
  // sockets. The loop runs from the last entry down, so the family ends up at the head of the
  // list.
  static const struct { tag_t tag; int arg; } opts[] = {{0, 1}, {1, 0}};
  args.set(k, VORN_EMPTY_LIST);
  for (int j = 1; j >= 0; j--) {
    value opt = H->alloc(1, opts[j].tag);
    H->initialize(&vorn_field(opt, 0), vorn_val_int(opts[j].arg));
    // Whatever the caller had in slot 5 is lost here, which suits getaddrinfo with its 3
    // arguments.
    args.set(5, opt);
    value cell = H->alloc(2, 0);
    H->initialize(&vorn_field(cell, 0), args.slot[5]);
    H->initialize(&vorn_field(cell, 1), args.slot[k]);
    args.set(k, cell);
  }
}

bool scenario(DemoContext &ctx)
{
  H = &ctx.host;
  auto startup = ctx.fn<demo_prim1>("vorn_unix_startup");
  auto getaddrinfo_p = ctx.fn<demo_prim3>("vorn_unix_getaddrinfo");
  auto socket_p = ctx.fn<demo_prim4>("vorn_unix_socket");
  auto bind_p = ctx.fn<demo_prim2>("vorn_unix_bind");
  auto listen_p = ctx.fn<demo_prim2>("vorn_unix_listen");
  auto accept_p = ctx.fn<demo_prim2>("vorn_unix_accept");
  auto connect_p = ctx.fn<demo_prim2>("vorn_unix_connect");
  auto getsockname_p = ctx.fn<demo_prim1>("vorn_unix_getsockname");
  auto send_p = ctx.fn<demo_prim5>("vorn_unix_send");
  auto recv_p = ctx.fn<demo_prim5>("vorn_unix_recv");
  auto close_p = ctx.fn<demo_prim1>("vorn_unix_close");
  auto string_of_inet_addr = ctx.fn<demo_prim1>("vorn_unix_string_of_inet_addr");

  uintnat blocks0 = demo_stat_blocks(*H);
  args.begin(*H);
  value listener = VORN_UNIT, client = VORN_UNIT, conn = VORN_UNIT, addr = VORN_UNIT, res = VORN_UNIT;
  value *roots[] = {&listener, &client, &conn, &addr, &res};
  for (value *r : roots) H->register_root(r);
  bool ok = true;
  std::string failure;
  /* A primitive called on the slots; the first exception is kept for the
   * report. */
  auto run = [&](void *fn, int argc) -> bool {
    if (args.invoke(fn, argc, &res)) return true;
    if (failure.empty()) failure = ctx.describe_exception(res);
    return false;
  };

  /* "a.b.c.d:port" of a socket address value (internet form). */
  auto show = [&](value sa, std::string &out) -> bool {
    intnat port = vorn_int_val(vorn_field(sa, 1));
    args.set(0, vorn_field(sa, 0));
    if (!run((void *)string_of_inet_addr, 1)) return false;
    out = text_of(res) + ":" + std::to_string((long)port);
    return true;
  };
  /* The address of the first record of getaddrinfo(node, service, options). */
  auto resolve = [&](const char *node, const std::string &service, intnat *count) -> bool {
    args.set(0, H->copy_string(node));
    args.set(1, H->copy_string(service.c_str()));
    set_ipv4_stream_options(2);
    // An empty list counts as failure too, but leaves the failure text as it was, since nothing
    // was raised.
    if (!run((void *)getaddrinfo_p, 3) || res == VORN_EMPTY_LIST) return false;
    *count = 0;
    for (value l = res; l != VORN_EMPTY_LIST; l = vorn_field(l, 1)) (*count)++;
    // Field 3 of a record is its address. It gets its own root, as res does not survive the next
    // call.
    H->modify_root(&addr, vorn_field(vorn_field(res, 0), 3));
    return true;
  };
  auto new_socket = [&](value *into) -> bool {
    args.set(0, VORN_NONE);               /* close-on-exec: the default */
    args.set(1, vorn_val_int(1));         /* IPv4 */
    args.set(2, vorn_val_int(0));         /* stream */
    args.set(3, vorn_val_int(0));
    if (!run((void *)socket_p, 4)) return false;
    // into must point at a registered root, as the three callers' sockets do.
    H->modify_root(into, res);
    return true;
  };
  auto transfer = [&](value *from, value *to, const std::string &text, std::string &got) -> bool {
    // from and to point at roots, so each descriptor is read afresh when its slot is filled, after
    // any allocation made before.
    args.set(0, *from);
    args.set(1, H->alloc_initialized_string(text.size(), text.data()));
    args.set(2, vorn_val_int(0));
    args.set(3, vorn_val_int(text.size()));
    args.set(4, VORN_EMPTY_LIST);
    if (!run((void *)send_p, 5)) return false;
    got.clear();
    // A stream may deliver the text in pieces, so reading goes on until its length is reached, 9
    // bytes for "GET /time". Waiting for the end of the stream instead would hang, since the
    // sender keeps its socket open.
    while (got.size() < text.size()) {
      args.set(0, *to);
      args.set(1, H->alloc_string(256));
      args.set(2, vorn_val_int(0));
      args.set(3, vorn_val_int(256));
      args.set(4, VORN_EMPTY_LIST);
      if (!run((void *)recv_p, 5)) return false;
      intnat n = vorn_int_val(res);
      if (n == 0) break;
      got.append((const char *)args.slot[1], n);
    }
    return got == text;
  };

  args.set(0, VORN_UNIT);
  ok = run((void *)startup, 1);

  /* The server listens on localhost, on a port the system picks. */
  intnat count = 0;
  std::string server_text, client_text, peer_text;
  // Service "0" yields port 0, which lets bind pick a free port; getsockname below finds out which
  // one it was.
  ok = ok && resolve("localhost", "0", &count) && new_socket(&listener);
  if (ok) {
    args.set(0, listener);
    args.set(1, addr);
    ok = run((void *)bind_p, 2);
  }
  if (ok) {
    args.set(0, listener);
    args.set(1, vorn_val_int(1));
    ok = run((void *)listen_p, 2);
  }
  if (ok) {
    args.set(0, listener);
    ok = run((void *)getsockname_p, 1) && show(res, server_text);
    if (ok) ctx.say("server listening on %s", server_text.c_str());
  }

  /* The client finds it by name and port, and connects. */
  std::string port = server_text.substr(server_text.rfind(':') + 1);
  ok = ok && resolve("localhost", port, &count) && new_socket(&client);
  if (ok) {
    std::string target;
    ok = show(addr, target);
    if (ok) ctx.say("getaddrinfo(\"localhost\", \"%s\"): %ld record(s), connecting to %s", port.c_str(),
                    (long)count, target.c_str());
  }
  if (ok) {
    args.set(0, client);
    args.set(1, addr);
    // Connecting before accept works on a single thread because the listening socket queues the
    // connection.
    ok = run((void *)connect_p, 2);
  }
  if (ok) {
    args.set(0, VORN_NONE);
    args.set(1, listener);
    ok = run((void *)accept_p, 2);
    if (ok) {
      // Both halves of the result are saved before show reuses res.
      H->modify_root(&conn, vorn_field(res, 0));
      H->modify_root(&addr, vorn_field(res, 1));
      ok = show(addr, peer_text);
    }
  }
  if (ok) {
    args.set(0, client);
    ok = run((void *)getsockname_p, 1) && show(res, client_text);
    if (ok) ctx.say("accepted a connection from %s (the client's own name: %s)", peer_text.c_str(),
                    client_text.c_str());
    // The peer address given by accept must equal the client's own, port included, which shows
    // that the accepted connection is the one made above.
    ok = ok && peer_text == client_text;
  }

  std::string got;
  if (ok) {
    ok = transfer(&client, &conn, "GET /time", got);
    ctx.say("server got request \"%s\"", got.c_str());
  }
  if (ok) {
    ok = transfer(&conn, &client, "it is time for lunch", got);
    ctx.say("client got reply \"%s\"", got.c_str());
  }
  if (!failure.empty()) ctx.say("failed: %s", failure.c_str());

  int closed = 0;
  for (value *s : {&conn, &client, &listener}) {
    // Unit marks a socket that was not made. The loop goes on after a failed close, so the
    // remaining sockets still get their turn.
    if (*s == VORN_UNIT) continue;
    args.set(0, *s);
    if (run((void *)close_p, 1)) closed++;
    else ok = false;
  }
  ctx.say("closed %d socket(s)", closed);

  args.end();
  // These are addresses of locals, so the host must forget them before the function returns. What
  // they held can then be collected ahead of the block count check.
  for (value *r : roots) H->remove_root(r);
  H->full_major();
  H->run_finalisers();
  ok = demo_stat_balanced(ctx, blocks0) && ok;
  return ok;
}

}  // namespace

DEMO_SCENARIO(oslayer, "sockets: a loopback exchange found through getaddrinfo(\"localhost\")", scenario);

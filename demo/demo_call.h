/* Calling library primitives from a scenario, and checking that it left no
 * stat memory behind.
 *
 *   DemoArgs args;
 *   args.begin(ctx.host);                    // the slots become roots
 *   args.set(0, H->copy_string("notes.txt"));
 *   if (!args.invoke(unlink_p, 1, &res)) ctx.say("%s", ctx.describe_exception(res).c_str());
 *   args.end();
 *
 * Arguments live in root slots while the call is set up, so that values
 * made for one argument do not lose the others; the call runs under
 * vorn_protect, so a raised exception comes back as a value. */
#ifndef VORN_DEMO_DEMO_CALL_H
#define VORN_DEMO_DEMO_CALL_H

#include "demo.h"

typedef value (*demo_prim1)(value);
typedef value (*demo_prim2)(value, value);
typedef value (*demo_prim3)(value, value, value);
typedef value (*demo_prim4)(value, value, value, value);
typedef value (*demo_prim5)(value, value, value, value, value);
typedef value (*demo_prim6)(value, value, value, value, value, value);

class DemoArgs {
 public:
  enum { NSLOTS = 6 };
  value slot[NSLOTS];

  /* Every slot unit, registered as a root. */
  void begin(const DemoHost &host)
  {
    h_ = &host;
    for (int k = 0; k < NSLOTS; k++) {
      slot[k] = VORN_UNIT;
      h_->register_root(&slot[k]);
    }
  }
  void end()
  {
    for (int k = 0; k < NSLOTS; k++) h_->remove_root(&slot[k]);
  }

  void set(int k, value v) { h_->modify_root(&slot[k], v); }

  /* Call fn on slots 0 .. argc-1 under a handler: true with the root *res
   * set to the result, or false with it set to the exception. */
  template <class F> bool invoke(F fn, int argc, value *res)
  {
    Call c = {this, (void *)fn, argc};
    value out = VORN_UNIT;
    int raised = h_->protect(trampoline, &c, &out);
    h_->modify_root(res, out);
    return raised == 0;
  }

 private:
  struct Call {
    DemoArgs *args;
    void *fn;
    int argc;
  };

  static value trampoline(void *p)
  {
    Call *c = (Call *)p;
    value *s = c->args->slot;
    switch (c->argc) {
    case 1: return ((demo_prim1)c->fn)(s[0]);
    case 2: return ((demo_prim2)c->fn)(s[0], s[1]);
    case 3: return ((demo_prim3)c->fn)(s[0], s[1], s[2]);
    case 4: return ((demo_prim4)c->fn)(s[0], s[1], s[2], s[3]);
    case 5: return ((demo_prim5)c->fn)(s[0], s[1], s[2], s[3], s[4]);
    default: return ((demo_prim6)c->fn)(s[0], s[1], s[2], s[3], s[4], s[5]);
    }
  }

  const DemoHost *h_ = nullptr;
};

/* The number of stat blocks allocated now. */
inline uintnat demo_stat_blocks(const DemoHost &host)
{
  uintnat blocks, bytes;
  host.stat_usage(&blocks, &bytes);
  return blocks;
}

/* False, with a line saying how many, when more stat blocks are allocated
 * now than `before`. */
inline bool demo_stat_balanced(const DemoContext &ctx, uintnat before)
{
  uintnat now = demo_stat_blocks(ctx.host);
  if (now == before) return true;
  ctx.say("stat memory outstanding: %ld blocks", (long)(now - before));
  return false;
}

#endif

/* oslayer with a child process: the command interpreter started with a
 * pipe as its standard output and an environment block of its own, its
 * output read back, its exit code waited for, and the local time of the
 * run. */
#include "demo_call.h"

#include <string>

namespace {

const DemoHost *H;
DemoArgs args;

/* Some x in slot k. */
void set_some(int k, value x)
{
  // x waits in slot k while alloc runs and is read back from there, since a collection during
  // alloc could leave the parameter stale.
  args.set(k, x);
  value blk = H->alloc(1, 0);
  H->initialize(&vorn_field(blk, 0), args.slot[k]);
  args.set(k, blk);
}

bool scenario(DemoContext &ctx)
{
  H = &ctx.host;
  auto pipe_p = ctx.fn<demo_prim2>("vorn_unix_pipe");
  auto open_p = ctx.fn<demo_prim3>("vorn_unix_open");
  auto close_p = ctx.fn<demo_prim1>("vorn_unix_close");
  auto read_p = ctx.fn<demo_prim4>("vorn_unix_read");
  auto create_process = ctx.fn<demo_prim6>("vorn_unix_create_process_native");
  auto waitpid_p = ctx.fn<demo_prim2>("vorn_unix_waitpid");
  auto gettimeofday_p = ctx.fn<demo_prim1>("vorn_unix_gettimeofday");
  auto localtime_p = ctx.fn<demo_prim1>("vorn_unix_localtime");

  uintnat blocks0 = demo_stat_blocks(*H);
  args.begin(*H);
  value rd = VORN_UNIT, wr = VORN_UNIT, nul = VORN_UNIT, res = VORN_UNIT;
  H->register_root(&rd);
  H->register_root(&wr);
  H->register_root(&nul);
  H->register_root(&res);
  bool ok = true;

  /* A pipe the child cannot inherit: it gets its own copy of the write
   * end for the time of its creation only. */
  set_some(0, VORN_TRUE);
  args.set(1, VORN_UNIT);
  ok = args.invoke(pipe_p, 2, &res);
  if (ok) {
    // The pair is split into two roots because the next invoke overwrites res.
    H->modify_root(&rd, vorn_field(res, 0));
    H->modify_root(&wr, vorn_field(res, 1));
  } else {
    ctx.say("pipe: %s", ctx.describe_exception(res).c_str());
  }
  if (ok) {
    args.set(0, H->copy_string("NUL"));
    value flags = H->alloc(2, 0);   /* [O_RDWR] */
    H->initialize(&vorn_field(flags, 0), vorn_val_int(2));
    H->initialize(&vorn_field(flags, 1), VORN_EMPTY_LIST);
    args.set(1, flags);
    args.set(2, vorn_val_int(0));
    ok = args.invoke(open_p, 3, &res);
    if (ok) H->modify_root(&nul, res);
  }

  // 0 stands for no child started; the wait below is skipped then.
  intnat pid = 0;
  // The explicit \0 ends the one entry, and the literal adds another null after it. sizeof block -
  // 1 passes the entry with its explicit null and drops the added one, so the block has to go by
  // length and not as a C string.
  const char block[] = "VORN_DEMO_GREETING=hello from the child's own environment\0";
  if (ok) {
    args.set(0, H->copy_string("cmd"));
    // cmd expands the variable from its own environment, so the echoed text shows that the block
    // reached the child. The exit code 3 cannot be mistaken for a plain success of 0.
    args.set(1, H->copy_string("cmd /c echo %VORN_DEMO_GREETING%& exit 3"));
    set_some(2, H->alloc_initialized_string(sizeof block - 1, block));
    args.set(3, nul);
    // Slot 4 is the child's standard output; the slots on either side of it get the NUL device.
    args.set(4, wr);
    args.set(5, nul);
    ok = args.invoke(create_process, 6, &res);
    if (ok) {
      pid = vorn_int_val(res);
      ctx.say("started cmd /c echo %%VORN_DEMO_GREETING%%& exit 3, its output into a pipe");
    } else {
      ctx.say("create_process: %s", ctx.describe_exception(res).c_str());
    }
  }
  /* Our write end closed, the pipe ends with the child. */
  if (wr != VORN_UNIT) {
    args.set(0, wr);
    ok = args.invoke(close_p, 1, &res) && ok;
  }

  std::string out;
  if (ok) {
    for (;;) {
      args.set(0, rd);
      args.set(1, H->alloc_string(256));
      args.set(2, vorn_val_int(0));
      args.set(3, vorn_val_int(256));
      if (!args.invoke(read_p, 4, &res)) {
        ctx.say("read: %s", ctx.describe_exception(res).c_str());
        ok = false;
        break;
      }
      intnat n = vorn_int_val(res);
      // 0 bytes means the pipe has ended. Until then the output may come in pieces of up to 256
      // bytes, which are joined in out.
      if (n == 0) break;
      out.append((const char *)args.slot[1], (size_t)n);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
    ctx.say("the child wrote: \"%s\"", out.c_str());
    ok = ok && out == "hello from the child's own environment";
  }

  if (pid != 0) {
    args.set(0, VORN_EMPTY_LIST);
    args.set(1, vorn_val_int(pid));
    if (args.invoke(waitpid_p, 2, &res)) {
      intnat got = vorn_int_val(vorn_field(res, 0));
      // The result is a pair of pid and status; the status block holds the exit code in its field
      // 0.
      intnat code = vorn_int_val(vorn_field(vorn_field(res, 1), 0));
      ctx.say("waitpid: the child exited with code %ld", (long)code);
      ok = ok && got == pid && code == 3;
    } else {
      ctx.say("waitpid: %s", ctx.describe_exception(res).c_str());
      ok = false;
    }
  }

  if (rd != VORN_UNIT) {
    args.set(0, rd);
    ok = args.invoke(close_p, 1, &res) && ok;
  }
  if (nul != VORN_UNIT) {
    args.set(0, nul);
    ok = args.invoke(close_p, 1, &res) && ok;
  }

  /* The local time of this run. */
  args.set(0, VORN_UNIT);
  if (args.invoke(gettimeofday_p, 1, &res)) {
    args.set(0, res);
    if (args.invoke(localtime_p, 1, &res)) {
      // The fields run from seconds at 0 to the year at 5, with months counted from 0 and years
      // from 1900: 0 and 124 print as 01 and 2024.
      ctx.say("local time of the run: %04ld-%02ld-%02ld %02ld:%02ld:%02ld%s",
              (long)vorn_int_val(vorn_field(res, 5)) + 1900, (long)vorn_int_val(vorn_field(res, 4)) + 1,
              (long)vorn_int_val(vorn_field(res, 3)), (long)vorn_int_val(vorn_field(res, 2)),
              (long)vorn_int_val(vorn_field(res, 1)), (long)vorn_int_val(vorn_field(res, 0)),
              vorn_field(res, 8) == VORN_TRUE ? " (daylight saving)" : "");
    } else {
      ctx.say("localtime: %s", ctx.describe_exception(res).c_str());
      ok = false;
    }
  } else {
    ok = false;
  }

  args.end();
  // The roots point at locals of this function, so they go before the return; the collection after
  // that lets the block count fall back to blocks0.
  H->remove_root(&rd);
  H->remove_root(&wr);
  H->remove_root(&nul);
  H->remove_root(&res);
  H->full_major();
  H->run_finalisers();
  ok = demo_stat_balanced(ctx, blocks0) && ok;
  return ok;
}

}  // namespace

DEMO_SCENARIO(oslayer, "processes: a child with a pipe and its own environment, its exit code, the local time",
              scenario);

/* oslayer at work on real files: a directory made, a file written and read
 * back, its status, the directory listed, the file mapped and read through
 * the array, and one Unix_error with its message. */
#include "demo_call.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

// The helpers below read H, so scenario sets it before calling them. The slots of args carry the
// primitives' arguments between args.begin and args.end.
const DemoHost *H;
DemoArgs args;

std::string text_of(value s) { return std::string((const char *)s, H->string_length(s)); }

// The length -1 makes the conversion count the terminating null, so success returns at least 1,
// even for an empty string. A return of 0 means failure, such as a result too long for buf, and
// gives an empty string.
std::string utf8_of(const std::wstring &w)
{
  char buf[4 * MAX_PATH];
  int n = WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, buf, sizeof buf, nullptr, nullptr);
  return n > 0 ? std::string(buf) : std::string();
}

/* [c0; c1; ...] of constant constructors, built in slot k. */
void set_constr_list(int k, const std::vector<int> &constrs)
{
  args.set(k, VORN_EMPTY_LIST);
  // Built from the tail, since a cell needs its tail to exist. For {2, 5, 6} the cell of 6 is made
  // first, then 5, then 2 as the head. j is tested before it is decremented, so a wrapped index
  // never reaches constrs[j], and an empty vector leaves the empty list.
  for (size_t j = constrs.size(); j-- > 0;) {
    value cell = H->alloc(2, 0);
    H->initialize(&vorn_field(cell, 0), vorn_val_int(constrs[j]));
    // The tail is read from the slot after alloc has run, so no earlier copy of it is carried
    // across the allocation.
    H->initialize(&vorn_field(cell, 1), args.slot[k]);
    args.set(k, cell);
  }
}

bool scenario(DemoContext &ctx)
{
  H = &ctx.host;
  auto startup = ctx.fn<demo_prim1>("vorn_unix_startup");
  auto mkdir_p = ctx.fn<demo_prim2>("vorn_unix_mkdir");
  auto open_p = ctx.fn<demo_prim3>("vorn_unix_open");
  auto write_p = ctx.fn<demo_prim4>("vorn_unix_write");
  auto read_p = ctx.fn<demo_prim4>("vorn_unix_read");
  auto lseek_p = ctx.fn<demo_prim3>("vorn_unix_lseek");
  auto close_p = ctx.fn<demo_prim1>("vorn_unix_close");
  auto stat_p = ctx.fn<demo_prim1>("vorn_unix_stat");
  auto findfirst = ctx.fn<demo_prim1>("vorn_unix_findfirst");
  auto findnext = ctx.fn<demo_prim1>("vorn_unix_findnext");
  auto findclose = ctx.fn<demo_prim1>("vorn_unix_findclose");
  auto map_file = ctx.fn<demo_prim6>("vorn_unix_map_file");
  auto unlink_p = ctx.fn<demo_prim1>("vorn_unix_unlink");
  auto rmdir_p = ctx.fn<demo_prim1>("vorn_unix_rmdir");
  auto error_message = ctx.fn<demo_prim1>("vorn_unix_error_message");
  auto copy_int64 = DEMO_HOST_FN(ctx, vorn_copy_int64);
  auto ba_get_1 = DEMO_HOST_FN(ctx, vorn_ba_get_1);

  uintnat blocks0 = demo_stat_blocks(*H);
  args.begin(*H);
  value fd = VORN_UNIT, arr = VORN_UNIT, res = VORN_UNIT;
  H->register_root(&fd);
  H->register_root(&arr);
  H->register_root(&res);
  bool ok = true;

  wchar_t tmpw[MAX_PATH + 1];
  GetTempPathW(MAX_PATH, tmpw);
  std::string dir = utf8_of(std::wstring(tmpw) + L"vorn-demo-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                           std::to_wstring(GetTickCount()));
  std::string file = dir + "\\notes.txt";
  // 34 bytes (11 + 12 + 11). The read, stat and mapping checks below compare with this text or its
  // size, so a newline translation on the way would make them fail.
  const std::string contents = "first line\nsecond line\nthird line\n";

  args.set(0, VORN_UNIT);
  ok = ok && args.invoke(startup, 1, &res);

  args.set(0, H->copy_string(dir.c_str()));
  args.set(1, vorn_val_int(0755));
  ok = ok && args.invoke(mkdir_p, 2, &res);
  if (ok) ctx.say("made directory %s", dir.c_str());

  /* open [O_RDWR; O_CREAT; O_TRUNC] 0o644 */
  args.set(0, H->copy_string(file.c_str()));
  set_constr_list(1, {2, 5, 6});
  args.set(2, vorn_val_int(0644));
  ok = ok && args.invoke(open_p, 3, &res);
  // The next invoke overwrites res, so the descriptor gets a root of its own.
  if (ok) H->modify_root(&fd, res);

  if (ok) {
    args.set(0, fd);
    args.set(1, H->alloc_initialized_string(contents.size(), contents.data()));
    args.set(2, vorn_val_int(0));
    args.set(3, vorn_val_int(contents.size()));
    ok = args.invoke(write_p, 4, &res);
    if (ok) ctx.say("wrote %ld bytes to notes.txt", (long)vorn_int_val(res));
  }
  if (ok) {
    args.set(0, fd);
    args.set(1, vorn_val_int(0));
    args.set(2, vorn_val_int(0));          /* from the start */
    // The write left the file position at 34; without going back to 0 the read would start at the
    // end and bring nothing.
    ok = args.invoke(lseek_p, 3, &res);
  }
  if (ok) {
    args.set(0, fd);
    args.set(1, H->alloc_string(100));
    args.set(2, vorn_val_int(0));
    args.set(3, vorn_val_int(100));
    ok = args.invoke(read_p, 4, &res);
    if (ok) {
      // The read fills just the first res bytes of the 100-byte buffer, here 34. The buffer is
      // fetched through its slot again after the call.
      std::string back((const char *)args.slot[1], vorn_int_val(res));
      ctx.say("read back %ld bytes: %s", (long)back.size(), back == contents ? "same contents" : "DIFFERENT");
      ok = back == contents;
    }
  }

  if (ok) {
    args.set(0, H->copy_string(file.c_str()));
    ok = args.invoke(stat_p, 1, &res);
    if (ok) {
      static const char *const kinds[] = {"regular file", "directory", "character device", "block device",
                                          "symbolic link", "FIFO", "socket"};
      // Field 2 indexes kinds, where 0 is a regular file; field 8 is the size, 3 the permissions
      // and 4 the link count.
      intnat kind = vorn_int_val(vorn_field(res, 2));
      ctx.say("stat: %s, %ld bytes, permissions 0%lo, %ld link(s)", kinds[kind],
              (long)vorn_int_val(vorn_field(res, 8)), (unsigned long)vorn_int_val(vorn_field(res, 3)),
              (long)vorn_int_val(vorn_field(res, 4)));
      ok = kind == 0 && vorn_int_val(vorn_field(res, 8)) == (intnat)contents.size();
    }
  }

  if (ok) {
    args.set(0, H->copy_string((dir + "\\*").c_str()));
    ok = args.invoke(findfirst, 1, &res);
    if (ok) {
      std::string names = text_of(vorn_field(res, 0));
      // findfirst returned the first name and a search handle. The handle stays in slot 0 for each
      // findnext and for the final findclose, while res is overwritten by every call.
      args.set(0, vorn_field(res, 1));
      while (args.invoke(findnext, 1, &res)) names += " " + text_of(res);
      /* the loop ends with End_of_file */
      ok = std::string(H->exception_name(res)) == "End_of_file" && args.invoke(findclose, 1, &res);
      ctx.say("listing: %s", names.c_str());
      ok = ok && names.find("notes.txt") != std::string::npos;
    }
  }

  if (ok) {
    /* The file as a one-dimensional array of characters, its size
     * determined from the file. */
    args.set(0, fd);
    args.set(1, vorn_val_int(VORN_BA_CHAR));
    args.set(2, vorn_val_int(0));          /* C layout */
    args.set(3, VORN_FALSE);               /* private */
    value dims = H->alloc(1, 0);
    H->initialize(&vorn_field(dims, 0), vorn_val_int(-1));
    // dims must be in its slot before copy_int64 below allocates, as a plain local does not keep a
    // block alive.
    args.set(4, dims);
    args.set(5, copy_int64(0));
    ok = args.invoke(map_file, 6, &res);
    if (ok) {
      H->modify_root(&arr, res);
      struct vorn_ba_array *b = vorn_ba_array_val(arr);
      std::string seen;
      // Stops at the first newline, index 10 here, or at the end of the array if there is none.
      for (intnat k = 0; k < b->dim[0] && vorn_int_val(ba_get_1(arr, k)) != '\n'; k++)
        seen.push_back((char)vorn_int_val(ba_get_1(arr, k)));
      ctx.say("mapped %ld bytes; first line through the array: \"%s\"", (long)b->dim[0], seen.c_str());
      ok = b->dim[0] == (intnat)contents.size() && seen == "first line";
    }
  }

  if (fd != VORN_UNIT) {
    args.set(0, fd);
    // The call stands left of && so that the descriptor is closed even when an earlier step
    // failed.
    ok = args.invoke(close_p, 1, &res) && ok;
  }

  /* One failure on purpose: the status of a file that is not there. */
  std::string missing = dir + "\\missing.txt";
  args.set(0, H->copy_string(missing.c_str()));
  if (args.invoke(stat_p, 1, &res)) {
    ctx.say("stat of a missing file succeeded?");
    ok = false;
  } else {
    bool is_unix = std::string(H->exception_name(res)) == "Unix.Unix_error";
    if (is_unix) {
      std::string op = text_of(vorn_field(res, 2)), arg = text_of(vorn_field(res, 3));
      // op and arg were copied out above because the next invoke replaces res, the exception they
      // are fields of. Field 1 is the error code, which error_message turns into text.
      args.set(0, vorn_field(res, 1));
      std::string text = args.invoke(error_message, 1, &res) ? text_of(res) : "?";
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
      ctx.say("Unix_error(%s, \"%s\", \"%s\")", text.c_str(), op.c_str(), arg.c_str());
      ok = ok && op == "stat" && arg == missing;
    } else {
      ctx.say("unexpected exception %s", ctx.describe_exception(res).c_str());
      ok = false;
    }
  }

  /* Unmap (the finaliser runs once the array is unreachable), then clean
   * up with the primitives too. */
  H->modify_root(&arr, VORN_UNIT);
  H->full_major();
  H->run_finalisers();
  args.set(0, H->copy_string(file.c_str()));
  bool removed = args.invoke(unlink_p, 1, &res);
  if (!removed) ctx.say("unlink: %s", ctx.describe_exception(res).c_str());
  args.set(0, H->copy_string(dir.c_str()));
  bool rmd = args.invoke(rmdir_p, 1, &res);
  if (!rmd) ctx.say("rmdir: %s", ctx.describe_exception(res).c_str());
  removed = removed && rmd;
  ctx.say("unmapped, then removed the file and the directory: %s", removed ? "yes" : "no");
  ok = ok && removed;

  args.end();
  // The roots are addresses of locals in this frame, so they must be removed before it returns.
  // The second collection then frees what they held, letting the block count come back to blocks0.
  H->remove_root(&fd);
  H->remove_root(&arr);
  H->remove_root(&res);
  H->full_major();
  H->run_finalisers();
  ok = demo_stat_balanced(ctx, blocks0) && ok;
  return ok;
}

}  // namespace

DEMO_SCENARIO(oslayer, "files: mkdir, write and read back, stat, list, map, one Unix_error", scenario);

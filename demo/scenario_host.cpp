/* The host runtime at work: values built and read back, a value kept by a
 * registered root across collections, exceptions raised and caught. */
#include "demo.h"

#include <cstring>
#include <string>

static const DemoHost *H;

static std::string text_of(value s) { return std::string((const char *)s, H->string_length(s)); }

/* Builds [w0; w1; ...] from the words, keeping the partial list rooted. */
static value make_list(const char *const *words, int n, value *root) {
  H->modify_root(root, VORN_EMPTY_LIST);
  for (int k = n - 1; k >= 0; k--) {
    value cell = H->alloc(2, 0);         /* may move what is not rooted */
    H->initialize(&vorn_field(cell, 1), *root);
    H->modify_root(root, cell);
    value w = H->copy_string(words[k]);
    H->modify(&vorn_field(*root, 0), w);
  }
  return *root;
}

static value raise_failure(void *msg) {
  H->failwith((const char *)msg);
  return VORN_UNIT;
}

static value raise_unix_error(void *) {
  /* The shape oslayer raises: identity, error (ENOENT is constructor 20),
   * operation name, argument. */
  value exn = H->alloc(4, 0);
  value keep = exn;
  H->register_root(&keep);
  H->initialize(&vorn_field(keep, 0), *H->named_value("Unix.Unix_error"));
  H->initialize(&vorn_field(keep, 1), vorn_val_int(20));
  value op = H->copy_string("open");
  H->modify(&vorn_field(keep, 2), op);
  value arg = H->copy_string("missing.txt");
  H->modify(&vorn_field(keep, 3), arg);
  exn = keep;
  H->remove_root(&keep);
  H->raise(exn);
  return VORN_UNIT;
}

static bool host_scenario(DemoContext &ctx) {
  H = &ctx.host;
  uintnat blocks0, bytes0;
  H->stat_usage(&blocks0, &bytes0);

  static const char *const words[] = {"alpha", "beta", "gamma", "delta"};
  value list = VORN_EMPTY_LIST;
  H->register_root(&list);
  make_list(words, 4, &list);
  uintnat gc0 = H->gc_count();
  for (int k = 0; k < 3; k++) {
    /* garbage in between, then a full collection that moves the list */
    for (int j = 0; j < 1000; j++) H->alloc_tuple(3);
    H->full_major();
  }
  std::string joined;
  int n = 0;
  for (value l = list; vorn_is_block(l); l = vorn_field(l, 1), n++) {
    if (!joined.empty()) joined.push_back(' ');
    joined.append(text_of(vorn_field(l, 0)));
  }
  ctx.say("list of %d strings kept by a root across %lu collections: %s", n,
          (unsigned long)(H->gc_count() - gc0), joined.c_str());
  H->remove_root(&list);
  bool ok = n == 4 && joined == "alpha beta gamma delta";

  value exn = VORN_UNIT;
  int raised = H->protect(raise_failure, (void *)"disk on fire", &exn);
  std::string text = raised ? ctx.describe_exception(exn) : "(nothing raised)";
  ctx.say("raised and caught: %s", text.c_str());
  ok = ok && raised && text.find("disk on fire") != std::string::npos;

  raised = H->protect(raise_unix_error, nullptr, &exn);
  text = raised ? ctx.describe_exception(exn) : "(nothing raised)";
  ctx.say("raised and caught: %s", text.c_str());
  ok = ok && raised && std::string(H->exception_name(exn)) == "Unix.Unix_error";

  uintnat blocks1, bytes1;
  H->full_major();
  H->run_finalisers();
  H->stat_usage(&blocks1, &bytes1);
  ctx.say("stat memory: %lu blocks before, %lu after", (unsigned long)blocks0, (unsigned long)blocks1);
  return ok && blocks1 == blocks0;
}

DEMO_SCENARIO(host, "values, roots and exceptions", host_scenario);

/* main() of every test program: a --child=<name> argument runs that child
 * mode (see VORN_CHILD_MODE), anything else runs the tests. */
#include "vorn_test.h"

int main(int argc, char **argv) {
  int code = 0;
  if (vt::dispatch_child(argc, argv, &code)) return code;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

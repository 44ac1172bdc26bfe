// The live tests run GStreamer with the program's own plugin folder only, as the program does.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  ::setenv("GST_PLUGIN_PATH", KELVANE_TEST_PLUGIN_DIR, 1);
  ::setenv("GST_PLUGIN_SYSTEM_PATH_1_0", "", 1);
  ::setenv("GST_PLUGIN_SYSTEM_PATH", "", 1);
  ::setenv("GST_REGISTRY_1_0", KELVANE_TEST_REGISTRY, 1);
  ::testing::InitGoogleTest(&argc, argv);
  int result = RUN_ALL_TESTS();
  std::fflush(stdout);
  std::fflush(stderr);
  // A stopped stream's threads end on their own shortly after; do not run static destructors under them.
  std::_Exit(result);
}

// The export tests run GStreamer with the program's own plugin folder, as the program does, so that they
// prove the folder holds what the export needs.
#include <stdlib.h>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  setenv("GST_PLUGIN_PATH", KELVANE_TEST_PLUGIN_DIR, 1);
  setenv("GST_PLUGIN_SYSTEM_PATH_1_0", "", 1);
  setenv("GST_PLUGIN_SYSTEM_PATH", "", 1);
  setenv("GST_REGISTRY_1_0", KELVANE_TEST_REGISTRY, 1);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

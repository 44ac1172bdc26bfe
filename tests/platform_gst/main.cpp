// GStreamer must see the plugin folder before it starts, so this executable has its own main.
#include <gtest/gtest.h>

#include "gst_test_support.hpp"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Listing the tests (as CTest's discovery does) needs no GStreamer.
  if (!::testing::GTEST_FLAG(list_tests)) kelvane::testing::init_gstreamer_on_plugin_folder();
  return RUN_ALL_TESTS();
}

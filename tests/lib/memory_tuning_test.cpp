// The allocator settings the program hands its child processes (the web view's among them).
#include "app/memory_tuning.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kelvane {
namespace {

// A case without started_with reaches the function as a null pointer, while the "Empty" case
// passes a pointer to an empty string. Both must give the bound alone, with no colon before it.
struct TunablesCase {
  const char* name;
  std::optional<std::string> started_with;
  std::string expected;
};

class WebProcessTunables : public testing::TestWithParam<TunablesCase> {};

TEST_P(WebProcessTunables, AddsTheFixedBoundAndKeepsWhatWasSet) {
  const TunablesCase& c = GetParam();
  // c refers to the stored parameter, so the pointer from c_str() stays valid throughout the call.
  EXPECT_EQ(web_process_tunables(c.started_with ? c.started_with->c_str() : nullptr), c.expected);
}

// Whatever was set comes first and the bound is appended after a colon, unless the same name is
// already there, in which case the text comes back unchanged. The lambda turns each case's name
// into part of the test name, so names must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, WebProcessTunables,
    testing::Values(
        TunablesCase{"None", std::nullopt, "glibc.malloc.mmap_threshold=131072"},
        TunablesCase{"Empty", std::string(""), "glibc.malloc.mmap_threshold=131072"},
        TunablesCase{"OtherSettingsKept", std::string("glibc.malloc.arena_max=4:glibc.malloc.tcache_count=0"),
                     "glibc.malloc.arena_max=4:glibc.malloc.tcache_count=0:glibc.malloc.mmap_threshold=131072"},
        TunablesCase{"OwnBoundKept", std::string("glibc.malloc.mmap_threshold=65536"),
                     "glibc.malloc.mmap_threshold=65536"},
        TunablesCase{"OwnBoundAmongOthersKept", std::string("glibc.malloc.arena_max=2:glibc.malloc.mmap_threshold=4096"),
                     "glibc.malloc.arena_max=2:glibc.malloc.mmap_threshold=4096"},
        // A name that only begins like the bound's is another setting.
        TunablesCase{"LongerNameIsAnother", std::string("glibc.malloc.mmap_threshold_x=1"),
                     "glibc.malloc.mmap_threshold_x=1:glibc.malloc.mmap_threshold=131072"}),
    [](const testing::TestParamInfo<TunablesCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kelvane

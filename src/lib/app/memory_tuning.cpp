#include "app/memory_tuning.hpp"

#include <malloc.h>

#include <cstdlib>
#include <string_view>

namespace kelvane {

namespace {

// Two heaps are plenty for a program whose busy threads are GStreamer's streaming threads.
constexpr int heaps = 2;
// Blocks from this size on are mapped on their own, whatever has been freed before.
constexpr int own_mapping_from = 1 << 20;

// The web view's processes: the allocator's own first bound, kept fixed. A megabyte, as here, kept 7-11 MB more
// after each visit to the Clip Studio: much of what its player frees lies between the two.
constexpr std::string_view child_mapping_tunable = "glibc.malloc.mmap_threshold";
constexpr std::string_view child_mapping_from = "131072";

}  // namespace

std::string web_process_tunables(const char* current) {
  std::string text = current != nullptr ? current : "";
  // Tunables are name=value pairs joined by ':'; a bound already named is whoever started us's choice.
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t end = rest.find(':');
    const std::string_view pair = rest.substr(0, end);
    if (pair.substr(0, pair.find('=')) == child_mapping_tunable) return text;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  if (!text.empty()) text += ':';
  text.append(child_mapping_tunable).append("=").append(child_mapping_from);
  return text;
}

void tune_allocator() {
  mallopt(M_ARENA_MAX, heaps);
  mallopt(M_MMAP_THRESHOLD, own_mapping_from);
  // Read by each child process's allocator as it starts; this process's own settings are the ones above.
  const std::string tunables = web_process_tunables(std::getenv("GLIBC_TUNABLES"));
  ::setenv("GLIBC_TUNABLES", tunables.c_str(), 1);
}

}  // namespace kelvane

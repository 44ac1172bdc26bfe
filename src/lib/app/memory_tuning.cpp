#include "app/memory_tuning.hpp"

#include <malloc.h>

namespace kelvane {

namespace {

// Two heaps are plenty for a program whose busy threads are GStreamer's streaming threads.
constexpr int heaps = 2;
// Blocks from this size on are mapped on their own, whatever has been freed before.
constexpr int own_mapping_from = 1 << 20;

}  // namespace

void tune_allocator() {
  mallopt(M_ARENA_MAX, heaps);
  mallopt(M_MMAP_THRESHOLD, own_mapping_from);
}

}  // namespace kelvane

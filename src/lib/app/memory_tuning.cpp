#include "app/memory_tuning.hpp"

#include <malloc.h>

namespace kelvane {

namespace {

// glibc's own starting threshold; setting it explicitly turns the raising off.
constexpr int large_block_bytes = 128 * 1024;

// Every stream starts dozens of streaming threads; left to itself the allocator gives new threads heaps of their
// own (up to eight per core), and each keeps the pieces its threads left scattered in it. Two heaps are plenty
// for the small blocks that remain once frame-sized ones are mapped on their own.
constexpr int heaps = 2;

}  // namespace

void keep_large_blocks_returnable() {
  mallopt(M_MMAP_THRESHOLD, large_block_bytes);
  mallopt(M_TRIM_THRESHOLD, large_block_bytes);
  mallopt(M_ARENA_MAX, heaps);
}

}  // namespace kelvane

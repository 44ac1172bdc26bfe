#include "app/memory_tuning.hpp"

#include <malloc.h>

namespace kelvane {

namespace {

// glibc's own starting threshold; setting it explicitly turns the raising off.
constexpr int large_block_bytes = 128 * 1024;

}  // namespace

void keep_large_blocks_returnable() {
  mallopt(M_MMAP_THRESHOLD, large_block_bytes);
  mallopt(M_TRIM_THRESHOLD, large_block_bytes);
}

}  // namespace kelvane

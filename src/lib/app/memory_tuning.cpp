#include "app/memory_tuning.hpp"

#include <malloc.h>

namespace kelvane {

namespace {

// Two heaps are plenty for a program whose busy threads are GStreamer's streaming threads.
constexpr int heaps = 2;

}  // namespace

void tune_allocator() { mallopt(M_ARENA_MAX, heaps); }

}  // namespace kelvane

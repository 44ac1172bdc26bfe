#include "windows_capture/thumbnail_pool.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>

namespace kelvane {
namespace {

// One arena for the process, as many threads as the machine has cores.
tbb::task_arena& thumbnail_arena() {
  static tbb::task_arena arena;
  return arena;
}

}  // namespace

void run_on_thumbnail_pool(std::size_t count, const std::function<void(std::size_t)>& work) {
  if (count == 0) return;
  thumbnail_arena().execute([&] {
    // One window per piece: each is costly and they are few.
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, count, 1),
        [&](const tbb::blocked_range<std::size_t>& range) {
          for (std::size_t index = range.begin(); index != range.end(); ++index) work(index);
        },
        tbb::simple_partitioner());
  });
}

}  // namespace kelvane

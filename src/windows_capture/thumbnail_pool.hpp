// The process-wide data-parallel pool on which window pictures are taken, made on first use.
#pragma once

#include <cstddef>
#include <functional>

namespace kelvane {

// Runs `work(index)` for every index below `count` on the pool and returns when all have ended. The works
// share nothing, so they may finish in any order.
void run_on_thumbnail_pool(std::size_t count, const std::function<void(std::size_t)>& work);

}  // namespace kelvane

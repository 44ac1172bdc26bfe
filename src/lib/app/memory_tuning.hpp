// How the process's allocator treats large blocks.
#pragma once

namespace kelvane {

// Keeps blocks of video-frame size out of the heap, so that memory a stopped stream freed goes back to the
// system. Left to itself the allocator raises its threshold for such blocks after the first ones are freed and
// then keeps them in the heap: each start and stop of a stream left megabytes resident (about 10 MB a cycle
// at 1080p, against about 1.6 MB with the threshold fixed). Call it first thing in the process.
void keep_large_blocks_returnable();

}  // namespace kelvane

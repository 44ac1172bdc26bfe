// How the process's allocator treats large blocks and threads' heaps.
#pragma once

namespace kelvane {

// Keeps blocks of video-frame size out of the heap, so that memory a stopped stream freed goes back to the
// system. Left to itself the allocator raises its threshold for such blocks after the first ones are freed and
// then keeps them in the heap: each start and stop of a stream left megabytes resident (about 10 MB a cycle
// at 1080p, against about 1.6 MB with the threshold fixed). It also holds the allocator to two heaps: with one
// heap for every few new threads, each stream's streaming threads left their own heap behind, partly used, and
// resident memory went on growing by about 2 MB a cycle of stream and recording (29 MB over 15 cycles, against
// 3.4 MB with two heaps, while the bytes in use stayed at 5 MB either way). Call it first thing in the process.
void keep_large_blocks_returnable();

}  // namespace kelvane

// How the process's allocator is set up.
#pragma once

namespace kelvane {

// Holds the allocator to two heaps. Left to itself it gives new threads heaps of their own (up to eight per
// core), and every stream starts dozens of streaming threads: each stream left heaps behind, partly used, that
// the next stream's threads did not fill again, and resident memory grew with every start and stop (about
// 2 MB a cycle of stream and recording, while the bytes in use stayed at 5 MB).
//
// Blocks of a megabyte or more (pictures: the encoders' own, a decoder's) are always mapped on their own. Left
// to itself the allocator raises that bound to the largest block it has seen freed, so after the first stream
// stopped every later stream's pictures lived in the heap, where the frames made afresh many times a second
// left holes around them: such a stream grew by 15-25 MB over its first minutes, a first stream did not. The
// frames GStreamer allocates come from the frame allocator (gstreamer/frame_allocator.hpp), which maps them once
// and reuses them, so the fixed bound costs no page faults a frame. Call it first thing in the process.
void tune_allocator();

}  // namespace kelvane

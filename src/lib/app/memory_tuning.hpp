// How the process's allocator is set up.
#pragma once

namespace kelvane {

// Holds the allocator to two heaps. Left to itself it gives new threads heaps of their own (up to eight per
// core), and every stream starts dozens of streaming threads: each stream left heaps behind, partly used, that
// the next stream's threads did not fill again, and resident memory grew with every start and stop (about
// 2 MB a cycle of stream and recording, while the bytes in use stayed at 5 MB). Frame-sized blocks stay in the
// heap, where a running stream reuses them; the stop gives their pages back (stop_stream_pipeline). Call it
// first thing in the process.
void tune_allocator();

}  // namespace kelvane

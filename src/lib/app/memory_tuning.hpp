// How the process's allocator is set up, and the allocator settings its child processes start with.
#pragma once

#include <string>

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
// and reuses them, so the fixed bound costs no page faults a frame.
//
// The web view's processes are programs of their own, started with this process's environment: they get a
// fixed bound through the allocator's start-up settings (see web_process_tunables). Call it first thing in the
// process, before any thread or child process exists.
void tune_allocator();

// The start-up settings of the allocator (the GLIBC_TUNABLES text) for the child processes, the web view's among
// them, given the text this process was started with (null when it had none): that text with a fixed bound of
// 128 KiB from which blocks are mapped on their own. In the web view's process the moving bound kept what the
// Clip Studio's player had decoded: its freed pictures stayed in the heap, about 20 MB more after a first visit
// than with the fixed bound, and 7-18 MB more with each visit after it. A bound the text already sets is left
// as it is.
std::string web_process_tunables(const char* current);

}  // namespace kelvane

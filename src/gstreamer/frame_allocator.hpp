// GStreamer's default allocator for the process: system memory, with frame-sized blocks kept for reuse.
//
// A live stream makes some frames afresh many times a second: copies of a frame that several branches share
// (an overlay that draws on it), encoders' output buffers, frames a pool let go. With the C allocator those
// blocks either land in its heap, where their comings and goings leave holes that resident memory keeps (a
// stream grew by 20-25 MB over its first minutes), or are mapped and unmapped each time, where every page is
// faulted in and cleared again. Here a block of a megabyte or more is mapped once and, when its memory is freed,
// kept for the next request of the same size; smaller requests go to GStreamer's own system allocator. (The C
// allocator itself maps every block of that size on its own: tune_allocator.)
#pragma once

#include <gst/gst.h>

#include <cstddef>

namespace kelvane {

// Blocks of at least this many bytes are kept for reuse.
inline constexpr std::size_t frame_block_threshold = 1 << 20;
// The kept blocks of one size, and of all sizes together, at the most.
inline constexpr std::size_t frame_blocks_per_size = 16;
inline constexpr std::size_t frame_cache_bytes = 96u << 20;

// Makes the frame allocator GStreamer's default. Call once after GStreamer is initialised; later calls do
// nothing.
void install_frame_allocator();

// The frame allocator (installed or not), for tests.
GstAllocator* frame_allocator();

// Unmaps the blocks that are kept and not in use (a stopped stream's frames).
void release_kept_frames();

struct FrameCacheFigures {
  std::size_t kept_blocks = 0;
  std::size_t kept_bytes = 0;
  std::size_t mapped_blocks = 0;  // blocks mapped since the start, kept ones reused not counted again
};
FrameCacheFigures frame_cache_figures();

}  // namespace kelvane

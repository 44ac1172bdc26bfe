// The process's default GStreamer allocator: system memory whose frame-sized blocks are kept and reused.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "gstreamer/frame_allocator.hpp"
#include "gstreamer/gst_setup.hpp"

namespace kelvane {
namespace {

constexpr gsize frame_bytes = 1920 * 1080 * 4;

class FrameAllocator : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(init_gstreamer()); }
  void SetUp() override { release_kept_frames(); }
  void TearDown() override { release_kept_frames(); }
};

GstBuffer* new_frame(gsize size) { return gst_buffer_new_allocate(nullptr, size, nullptr); }

guint8* data_of(GstBuffer* buffer) {
  GstMapInfo map;
  EXPECT_TRUE(gst_buffer_map(buffer, &map, GST_MAP_READ));
  guint8* data = map.data;
  gst_buffer_unmap(buffer, &map);
  return data;
}

TEST_F(FrameAllocator, IsTheDefaultAndGivesSystemMemory) {
  GstAllocator* fallback = gst_allocator_find(nullptr);
  EXPECT_EQ(fallback, frame_allocator());
  gst_object_unref(fallback);
  GstBuffer* frame = new_frame(frame_bytes);
  GstMemory* memory = gst_buffer_peek_memory(frame, 0);
  EXPECT_EQ(memory->allocator, frame_allocator());
  EXPECT_TRUE(gst_memory_is_type(memory, GST_ALLOCATOR_SYSMEM));
  gst_buffer_unref(frame);
}

TEST_F(FrameAllocator, BlocksAreAlignedSizedAndZeroedAsAsked) {
  struct Case {
    const char* name;
    gsize size, prefix, padding, align;
    GstMemoryFlags flags;
    bool frame_block;  // from the frame allocator's own blocks, not the system allocator
  };
  const auto zeroed = static_cast<GstMemoryFlags>(GST_MEMORY_FLAG_ZERO_PREFIXED | GST_MEMORY_FLAG_ZERO_PADDED);
  const Case cases[] = {
      {"small", 4096, 0, 0, 0, GST_MEMORY_FLAG_NO_SHARE, false},
      {"just under a megabyte", (1 << 20) - 1, 0, 0, 0, static_cast<GstMemoryFlags>(0), false},
      {"a megabyte", 1 << 20, 0, 0, 0, static_cast<GstMemoryFlags>(0), true},
      {"a frame", frame_bytes, 0, 0, 0, static_cast<GstMemoryFlags>(0), true},
      {"prefix and padding, zeroed", frame_bytes, 64, 128, 31, zeroed, true},
      {"prefix, not zeroed", frame_bytes, 100, 0, 15, static_cast<GstMemoryFlags>(0), true},
      {"aligned to 64 KiB", frame_bytes, 0, 0, (64 << 10) - 1, static_cast<GstMemoryFlags>(0), true},
      {"aligned to a page with a prefix", frame_bytes + 1, 16, 7, 4095, zeroed, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A used block comes back first where it can, with its old bytes: the zeroing must be done anew.
    for (int round = 0; round < 2; ++round) {
      GstAllocationParams params;
      gst_allocation_params_init(&params);
      params.prefix = c.prefix;
      params.padding = c.padding;
      params.align = c.align;
      params.flags = c.flags;
      GstMemory* memory = gst_allocator_alloc(nullptr, c.size, &params);
      ASSERT_NE(memory, nullptr);
      EXPECT_EQ(memory->allocator == frame_allocator(), c.frame_block);
      EXPECT_EQ(memory->size, c.size);
      EXPECT_EQ(memory->offset, c.prefix);
      // The system allocator counts its alignment slack in.
      if (c.frame_block) EXPECT_EQ(memory->maxsize, c.size + c.prefix + c.padding);
      else EXPECT_GE(memory->maxsize, c.size + c.prefix + c.padding);
      GstMapInfo map;
      ASSERT_TRUE(gst_memory_map(memory, &map, GST_MAP_READWRITE));
      EXPECT_EQ(map.size, c.size);
      const guint8* start = map.data - c.prefix;  // the block's own start
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(start) & (c.align | gst_memory_alignment), 0u);
      if ((c.flags & GST_MEMORY_FLAG_ZERO_PREFIXED) != 0) {
        for (gsize i = 0; i < c.prefix; ++i) ASSERT_EQ(start[i], 0) << "prefix byte " << i;
      }
      if ((c.flags & GST_MEMORY_FLAG_ZERO_PADDED) != 0) {
        for (gsize i = 0; i < c.padding; ++i) ASSERT_EQ(map.data[c.size + i], 0) << "padding byte " << i;
      }
      // Every byte of it can be written, and the surroundings too: dirty them for the next round.
      std::memset(const_cast<guint8*>(start), 0xA5, c.size + c.prefix + c.padding);
      gst_memory_unmap(memory, &map);
      gst_memory_unref(memory);
    }
  }
}

TEST_F(FrameAllocator, SharesCopiesAndSpansKeepTheirBytes) {
  GstBuffer* frame = new_frame(frame_bytes);
  GstMapInfo map;
  ASSERT_TRUE(gst_buffer_map(frame, &map, GST_MAP_WRITE));
  for (gsize i = 0; i < map.size; ++i) map.data[i] = static_cast<guint8>(i * 7 + i / 4096);
  gst_buffer_unmap(frame, &map);
  const auto expected_at = [](gsize i) { return static_cast<guint8>(i * 7 + i / 4096); };

  // Two halves shared out of it, read apart and joined again: the join is the same bytes, not a copy.
  const gsize half = frame_bytes / 2;
  GstBuffer* first = gst_buffer_copy_region(frame, GST_BUFFER_COPY_MEMORY, 0, half);
  GstBuffer* second = gst_buffer_copy_region(frame, GST_BUFFER_COPY_MEMORY, half, frame_bytes - half);
  EXPECT_EQ(data_of(first), data_of(frame));
  EXPECT_EQ(data_of(second), data_of(frame) + half);
  EXPECT_TRUE(GST_MEMORY_IS_READONLY(gst_buffer_peek_memory(first, 0)));
  gsize span_offset = 0;
  EXPECT_TRUE(gst_memory_is_span(gst_buffer_peek_memory(first, 0), gst_buffer_peek_memory(second, 0), &span_offset));
  EXPECT_EQ(span_offset, 0u);
  GstBuffer* joined = gst_buffer_append(gst_buffer_ref(first), gst_buffer_ref(second));
  ASSERT_TRUE(gst_buffer_map(joined, &map, GST_MAP_READ));
  EXPECT_EQ(map.data, data_of(frame));
  gst_buffer_unmap(joined, &map);

  // A deep copy of a share: its own block, the share's bytes.
  GstBuffer* copy = gst_buffer_copy_deep(second);
  ASSERT_TRUE(gst_buffer_map(copy, &map, GST_MAP_READ));
  EXPECT_NE(map.data, data_of(frame) + half);
  ASSERT_EQ(map.size, frame_bytes - half);
  for (gsize i = 0; i < map.size; ++i) ASSERT_EQ(map.data[i], expected_at(half + i)) << "byte " << i;
  gst_buffer_unmap(copy, &map);

  // The root's block outlives the buffer while shares hold it.
  gst_buffer_unref(frame);
  gst_buffer_unref(joined);
  gst_buffer_unref(first);
  ASSERT_TRUE(gst_buffer_map(second, &map, GST_MAP_READ));
  for (gsize i = 0; i < map.size; i += 4093) ASSERT_EQ(map.data[i], expected_at(half + i)) << "byte " << i;
  gst_buffer_unmap(second, &map);
  EXPECT_EQ(frame_cache_figures().kept_blocks, 0u);
  gst_buffer_unref(second);
  EXPECT_EQ(frame_cache_figures().kept_blocks, 1u);
  gst_buffer_unref(copy);
  EXPECT_EQ(frame_cache_figures().kept_blocks, 2u);
}

// An element that draws on a frame other branches still hold gets a copy of it for every frame: after the
// first few, the copies are the same blocks again.
TEST_F(FrameAllocator, FramesMadeAfreshEveryTimeReuseTheirBlocks) {
  const gsize mapped_before = frame_cache_figures().mapped_blocks;
  for (int i = 0; i < 200; ++i) {
    GstBuffer* shared = new_frame(frame_bytes);
    GstBuffer* held_elsewhere = gst_buffer_ref(shared);
    GstBuffer* own = gst_buffer_make_writable(shared);
    GstMapInfo map;
    ASSERT_TRUE(gst_buffer_map(own, &map, GST_MAP_WRITE));  // the memory is shared: this maps a copy
    map.data[0] = static_cast<guint8>(i);
    gst_buffer_unmap(own, &map);
    EXPECT_NE(data_of(own), data_of(held_elsewhere));
    gst_buffer_unref(held_elsewhere);
    gst_buffer_unref(own);
  }
  EXPECT_LE(frame_cache_figures().mapped_blocks - mapped_before, 2u);
}

TEST_F(FrameAllocator, KeepsABoundedNumberOfBlocksAndGivesThemBack) {
  constexpr gsize block = 2 << 20;  // so that the number of one size, not the bytes, is the limit first
  static_assert(block * (frame_blocks_per_size + 1) < frame_cache_bytes);
  std::vector<GstBuffer*> frames;
  for (gsize i = 0; i < frame_blocks_per_size + 4; ++i) frames.push_back(new_frame(block));
  GstBuffer* other_size = new_frame(block * 3 / 2);
  for (GstBuffer* frame : frames) gst_buffer_unref(frame);
  gst_buffer_unref(other_size);
  FrameCacheFigures kept = frame_cache_figures();
  EXPECT_EQ(kept.kept_blocks, frame_blocks_per_size + 1);
  EXPECT_LE(kept.kept_bytes, frame_cache_bytes);

  // Blocks of a size come back to the requests of that size.
  const gsize mapped = kept.mapped_blocks;
  GstBuffer* again = new_frame(block);
  EXPECT_EQ(frame_cache_figures().mapped_blocks, mapped);
  EXPECT_EQ(frame_cache_figures().kept_blocks, frame_blocks_per_size);
  gst_buffer_unref(again);

  // Many large sizes at once stop at the byte limit.
  std::vector<GstBuffer*> large;
  for (int i = 0; i < 6; ++i) large.push_back(new_frame(24u << 20));
  for (GstBuffer* frame : large) gst_buffer_unref(frame);
  EXPECT_LE(frame_cache_figures().kept_bytes, frame_cache_bytes);

  release_kept_frames();
  EXPECT_EQ(frame_cache_figures().kept_blocks, 0u);
  EXPECT_EQ(frame_cache_figures().kept_bytes, 0u);
  // A stop gives them back as well.
  gst_buffer_unref(new_frame(frame_bytes));
  EXPECT_EQ(frame_cache_figures().kept_blocks, 1u);
  give_back_freed_memory();
  EXPECT_EQ(frame_cache_figures().kept_blocks, 0u);
}

}  // namespace
}  // namespace kelvane

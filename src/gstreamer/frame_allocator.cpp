/*
 * Maps large GStreamer memories straight from the kernel and recycles their blocks through one
 * mutex-guarded store shared by the process. A request at or above the threshold is rounded up to
 * whole pages, takes a kept block of exactly that size or maps a new one, and is wrapped in a
 * FrameMemory. Freeing hands the block back to the store, which keeps it or unmaps it. Copies go
 * through GStreamer's allocation call again, while shares point into their root's block and own
 * nothing.
 */
#include "gstreamer/frame_allocator.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

namespace {

// A frame's memory: the block it was given (or, for a share, its root's), and where its bytes start in it.
struct FrameMemory {
  // Has to stay the first member: GstMemory pointers are cast to FrameMemory and back.
  GstMemory memory;
  guint8* block;     // the mapped block; null for a share, whose root owns it
  gsize block_size;  // bytes mapped
  guint8* data;      // the aligned start of the memory's bytes (maxsize of them)
};

// Freed blocks kept for the next request of their size. Never destroyed: memory can be freed after the
// process's statics are gone.
struct KeptBlocks {
  std::mutex mutex;
  // Keyed by mapped size, not requested size, so requests that round up to the same pages share
  // blocks.
  std::map<gsize, std::vector<void*>> by_size;
  gsize bytes = 0;
  gsize blocks = 0;
  // Only ever rises; unmapping a block does not lower it.
  gsize mapped = 0;
};

KeptBlocks& kept() {
  static auto* blocks = new KeptBlocks;
  return *blocks;
}

gsize page_size() {
  static const gsize size = static_cast<gsize>(sysconf(_SC_PAGESIZE));
  return size;
}

// Takes the block returned last, whose pages are the likeliest to be resident still. A reused
// block keeps its old bytes, unlike a fresh mapping, which is zeroed. The lock is dropped around
// mmap so other threads need not wait for the kernel.
void* take_block(gsize block_size) {
  KeptBlocks& k = kept();
  {
    std::lock_guard<std::mutex> lock(k.mutex);
    auto found = k.by_size.find(block_size);
    if (found != k.by_size.end() && !found->second.empty()) {
      void* block = found->second.back();
      found->second.pop_back();
      k.bytes -= block_size;
      k.blocks--;
      return block;
    }
  }
  void* block = mmap(nullptr, block_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) return nullptr;
  std::lock_guard<std::mutex> lock(k.mutex);
  k.mapped++;
  return block;
}

void give_block(void* block, gsize block_size) {
  KeptBlocks& k = kept();
  {
    std::lock_guard<std::mutex> lock(k.mutex);
    std::vector<void*>& same = k.by_size[block_size];
    // Both limits apply. With 8 MiB blocks the byte limit is met first: twelve make exactly 96 MiB
    // and a thirteenth is unmapped. With 1 MiB blocks the count stops at sixteen.
    if (same.size() < kelvane::frame_blocks_per_size && k.bytes + block_size <= kelvane::frame_cache_bytes) {
      same.push_back(block);
      k.bytes += block_size;
      k.blocks++;
      return;
    }
  }
  munmap(block, block_size);
}

GstAllocator* system_allocator() {
  static GstAllocator* sysmem = gst_allocator_find(GST_ALLOCATOR_SYSMEM);
  return sysmem;
}

}  // namespace

G_BEGIN_DECLS

typedef struct {
  GstAllocator parent;
} KelvaneFrameAllocator;

typedef struct {
  GstAllocatorClass parent_class;
} KelvaneFrameAllocatorClass;

GType kelvane_frame_allocator_get_type(void);

G_END_DECLS

G_DEFINE_TYPE(KelvaneFrameAllocator, kelvane_frame_allocator, GST_TYPE_ALLOCATOR)

static GstMemory* frame_memory_alloc(GstAllocator* allocator, gsize size, GstAllocationParams* params) {
  const gsize maxsize = size + params->prefix + params->padding;
  if (maxsize < kelvane::frame_block_threshold) return gst_allocator_alloc(system_allocator(), size, params);

  // Alignments are masks (a power of two less one), so OR gives the stricter: 15 | 63 is 63.
  const gsize align = params->align | gst_memory_alignment;
  // A block starts on a page; a coarser alignment takes room to move the start along.
  const gsize room = align >= page_size() ? align : 0;
  // Rounds up to whole pages: with 4096-byte pages, 1382400 bytes (337.5 pages) become 338 pages,
  // 1384448 bytes.
  const gsize block_size = (maxsize + room + page_size() - 1) / page_size() * page_size();
  auto* block = static_cast<guint8*>(take_block(block_size));
  if (block == nullptr) return nullptr;

  auto* memory = g_new0(FrameMemory, 1);
  memory->block = block;
  memory->block_size = block_size;
  memory->data = block;
  // Moves the start up to the next aligned address. With mask 8191 and a block 4096 past a
  // boundary, off is 4096 and the start moves 8192 - 4096 = 4096 bytes, which the extra room
  // covers.
  if (const std::uintptr_t off = reinterpret_cast<std::uintptr_t>(block) & align; off != 0)
    memory->data += align + 1 - off;
  gst_memory_init(GST_MEMORY_CAST(memory), params->flags, allocator, nullptr, maxsize, align, params->prefix, size);
  // Cleared by hand because a reused block still holds an earlier frame's bytes.
  if (params->prefix != 0 && (params->flags & GST_MEMORY_FLAG_ZERO_PREFIXED) != 0)
    std::memset(memory->data, 0, params->prefix);
  if (params->padding != 0 && (params->flags & GST_MEMORY_FLAG_ZERO_PADDED) != 0)
    std::memset(memory->data + params->prefix + size, 0, params->padding);
  return GST_MEMORY_CAST(memory);
}

// A share has a null block, so only its header is freed; the root's block returns to the store
// when the root itself is freed.
static void frame_memory_free(GstAllocator*, GstMemory* gst_memory) {
  auto* memory = reinterpret_cast<FrameMemory*>(gst_memory);
  if (memory->block != nullptr) give_block(memory->block, memory->block_size);
  g_free(memory);
}

// Returns the start without the offset, because gst_memory_map adds the memory's offset itself.
static gpointer frame_memory_map(GstMemory* gst_memory, gsize, GstMapFlags) {
  return reinterpret_cast<FrameMemory*>(gst_memory)->data;
}

static void frame_memory_unmap(GstMemory*) {}

static GstMemory* frame_memory_copy(GstMemory* gst_memory, gssize offset, gssize size) {
  auto* memory = reinterpret_cast<FrameMemory*>(gst_memory);
  if (size == -1) size = gst_memory->size > static_cast<gsize>(offset) ? gst_memory->size - offset : 0;
  GstAllocationParams params;
  gst_allocation_params_init(&params);
  params.align = gst_memory->align;
  // A small copy falls below the threshold and comes from the system allocator, so it is written
  // through a GStreamer map and not as a FrameMemory.
  GstMemory* copy = gst_allocator_alloc(gst_memory->allocator, static_cast<gsize>(size), &params);
  if (copy == nullptr) return nullptr;
  GstMapInfo map;
  if (!gst_memory_map(copy, &map, GST_MAP_WRITE)) {
    gst_memory_unref(copy);
    return nullptr;
  }
  std::memcpy(map.data, memory->data + gst_memory->offset + offset, static_cast<gsize>(size));
  gst_memory_unmap(copy, &map);
  return copy;
}

static GstMemory* frame_memory_share(GstMemory* gst_memory, gssize offset, gssize size) {
  auto* memory = reinterpret_cast<FrameMemory*>(gst_memory);
  // A share of a share hangs from the root, so parents never nest. Offsets add up from the root's
  // start: 100 into a share at 200 gives 300.
  GstMemory* parent = gst_memory->parent != nullptr ? gst_memory->parent : gst_memory;
  if (size == -1) size = static_cast<gssize>(gst_memory->size) - offset;
  auto* share = g_new0(FrameMemory, 1);
  share->data = memory->data;
  // A share is always read-only.
  gst_memory_init(GST_MEMORY_CAST(share),
                  static_cast<GstMemoryFlags>(GST_MINI_OBJECT_FLAGS(parent) | GST_MINI_OBJECT_FLAG_LOCK_READONLY),
                  gst_memory->allocator, parent, gst_memory->maxsize, gst_memory->align,
                  gst_memory->offset + offset, static_cast<gsize>(size));
  return GST_MEMORY_CAST(share);
}

static gboolean frame_memory_is_span(GstMemory* first, GstMemory* second, gsize* offset) {
  auto* a = reinterpret_cast<FrameMemory*>(first);
  auto* b = reinterpret_cast<FrameMemory*>(second);
  // Relative to the parent's visible start: a share at 116 in a parent whose prefix is 16 reports
  // 100.
  if (offset != nullptr && first->parent != nullptr) *offset = first->offset - first->parent->offset;
  return a->data + first->offset + first->size == b->data + second->offset;
}

static void kelvane_frame_allocator_class_init(KelvaneFrameAllocatorClass* klass) {
  GstAllocatorClass* allocator_class = GST_ALLOCATOR_CLASS(klass);
  allocator_class->alloc = frame_memory_alloc;
  allocator_class->free = frame_memory_free;
}

static void kelvane_frame_allocator_init(KelvaneFrameAllocator* self) {
  GstAllocator* allocator = GST_ALLOCATOR_CAST(self);
  // Plain system memory to every element that asks what it is.
  allocator->mem_type = GST_ALLOCATOR_SYSMEM;
  allocator->mem_map = frame_memory_map;
  allocator->mem_unmap = frame_memory_unmap;
  allocator->mem_copy = frame_memory_copy;
  allocator->mem_share = frame_memory_share;
  allocator->mem_is_span = frame_memory_is_span;
}

namespace kelvane {

GstAllocator* frame_allocator() {
  static GstAllocator* allocator = [] {
    auto* made = static_cast<GstAllocator*>(g_object_new(kelvane_frame_allocator_get_type(), nullptr));
    // A new GstObject's reference is floating; sinking it makes it the static's own, held until
    // the process ends.
    gst_object_ref_sink(made);
    return made;
  }();
  return allocator;
}

void install_frame_allocator() {
  static std::once_flag installed;
  std::call_once(installed, [] {
    // The default setter takes over the reference it is given, hence the extra one.
    gst_allocator_set_default(static_cast<GstAllocator*>(gst_object_ref(frame_allocator())));
  });
}

void release_kept_frames() {
  KeptBlocks& k = kept();
  std::map<gsize, std::vector<void*>> released;
  {
    std::lock_guard<std::mutex> lock(k.mutex);
    // Swapped out under the lock and unmapped after it, so allocations are not held up meanwhile.
    // Blocks in use are not in the map and may be kept again when freed.
    released.swap(k.by_size);
    k.bytes = 0;
    k.blocks = 0;
  }
  for (auto& [size, blocks] : released)
    for (void* block : blocks) munmap(block, size);
}

FrameCacheFigures frame_cache_figures() {
  KeptBlocks& k = kept();
  std::lock_guard<std::mutex> lock(k.mutex);
  return {k.blocks, k.bytes, k.mapped};
}

}  // namespace kelvane

// A thread's reusable buffer for full-size pictures: reused from one capture to the next, since fresh memory
// of that size costs a page fault per page, and given back when one huge picture made it grow past what a
// few full-HD screens need.
#pragma once

#include <cstddef>
#include <vector>

namespace kelvane {

inline constexpr std::size_t largest_kept_scratch_bytes = 64u << 20;

template <typename T>
class ScratchTrim {
 public:
  explicit ScratchTrim(std::vector<T>& buffer) : buffer_(buffer) {}
  ~ScratchTrim() {
    if (buffer_.capacity() * sizeof(T) > largest_kept_scratch_bytes) std::vector<T>().swap(buffer_);
  }
  ScratchTrim(const ScratchTrim&) = delete;
  ScratchTrim& operator=(const ScratchTrim&) = delete;

 private:
  std::vector<T>& buffer_;
};

}  // namespace kelvane

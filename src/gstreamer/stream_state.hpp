// The process-wide record of the live stream and its recording. Created on first use, one mutex.
#pragma once

#include <gst/gst.h>

#include <atomic>
#include <memory>
#include <string>

#include "gstreamer/gst_ptr.hpp"
#include "support/poison_mutex.hpp"

namespace kelvane {

// An installed watch on a pipeline's bus: the source that dispatches its messages on the stream's own main
// context. Removing it destroys the source, which releases its reference to the bus.
class BusWatch {
 public:
  BusWatch() = default;
  explicit BusWatch(GSource* source) : source_(source) {}
  BusWatch(BusWatch&& other) noexcept : source_(std::exchange(other.source_, nullptr)) {}
  BusWatch& operator=(BusWatch&& other) noexcept {
    if (this != &other) {
      remove();
      source_ = std::exchange(other.source_, nullptr);
    }
    return *this;
  }
  BusWatch(const BusWatch&) = delete;
  ~BusWatch() { remove(); }

  explicit operator bool() const { return source_ != nullptr; }
  // Removing a watch that has already removed itself does nothing more than drop our reference.
  void remove() {
    if (source_ == nullptr) return;
    g_source_destroy(source_);
    g_source_unref(std::exchange(source_, nullptr));
  }

 private:
  GSource* source_ = nullptr;
};

struct StreamState {
  // Factory of the latest live stream's screen source; kept after a stop.
  std::string source_factory;
  // These four are all present or all absent outside the build and the stop.
  ElementRef pipeline;
  MainLoopPtr main_loop;
  BusWatch bus_watch;
  std::shared_ptr<std::atomic<bool>> stats_stop;
  // True while a recording branch is attached to the live pipeline.
  bool recording = false;
};

PoisonMutex<StreamState>& stream_state();

}  // namespace kelvane

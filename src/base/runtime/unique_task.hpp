// A move-only callable without arguments, for work handed between threads.
#pragma once

#include <memory>
#include <utility>

namespace kelvane {

// The constructor wraps the callable in a Model behind Concept's virtual `run`, so its captures
// need only be movable. A default-made or moved-from task holds null and must not be called.
class UniqueTask {
 public:
  UniqueTask() = default;
  template <typename F>
  UniqueTask(F f) : impl_(std::make_unique<Model<F>>(std::move(f))) {}
  void operator()() { impl_->run(); }
  explicit operator bool() const { return impl_ != nullptr; }

 private:
  struct Concept {
    virtual ~Concept() = default;
    virtual void run() = 0;
  };
  template <typename F>
  struct Model : Concept {
    explicit Model(F f) : f(std::move(f)) {}
    void run() override { f(); }
    F f;
  };
  std::unique_ptr<Concept> impl_;
};

}  // namespace kelvane

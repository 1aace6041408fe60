#pragma once
// A move-only callable that runs once. Small callables (most handlers and lambdas) live inline,
// so queueing one costs no heap allocation.

#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace framework {

class Task {
 public:
  Task() noexcept = default;

  template <class F, class D = std::decay_t<F>,
            class = std::enable_if_t<!std::is_same_v<D, Task> && std::is_invocable_v<D&>>>
  Task(F&& f) {  // NOLINT(google-explicit-constructor): callables convert like std::function
    if constexpr (sizeof(D) <= kInline && alignof(D) <= alignof(std::max_align_t) &&
                  std::is_nothrow_move_constructible_v<D>) {
      ::new (static_cast<void*>(storage_)) D(std::forward<F>(f));
      ops_ = &inline_ops<D>;
    } else {
      *reinterpret_cast<D**>(storage_) = new D(std::forward<F>(f));
      ops_ = &heap_ops<D>;
    }
  }

  Task(Task&& other) noexcept : ops_(other.ops_) {
    if (ops_ != nullptr) {
      ops_->move(other.storage_, storage_);
      other.ops_ = nullptr;
    }
  }

  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      reset();
      ops_ = other.ops_;
      if (ops_ != nullptr) {
        ops_->move(other.storage_, storage_);
        other.ops_ = nullptr;
      }
    }
    return *this;
  }

  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() { reset(); }

  explicit operator bool() const noexcept { return ops_ != nullptr; }

  // Runs the callable and destroys it; the task is empty afterwards.
  void operator()() {
    const Ops* ops = ops_;
    ops_ = nullptr;
    ops->run_and_destroy(storage_);
  }

 private:
  static constexpr std::size_t kInline = 48;

  struct Ops {
    void (*run_and_destroy)(void*);
    void (*move)(void* from, void* to) noexcept;
    void (*destroy)(void*) noexcept;
  };

  template <class D>
  static constexpr Ops inline_ops{[](void* p) {
                                    D& f = *static_cast<D*>(p);
                                    // Destroyed even when the call throws, so nothing is left
                                    // half-owned.
                                    struct Destroy {
                                      D& f;
                                      ~Destroy() { std::destroy_at(&f); }
                                    } destroy{f};
                                    f();
                                  },
                                  [](void* from, void* to) noexcept {
                                    D& f = *static_cast<D*>(from);
                                    ::new (to) D(std::move(f));
                                    std::destroy_at(&f);
                                  },
                                  [](void* p) noexcept { std::destroy_at(static_cast<D*>(p)); }};

  template <class D>
  static constexpr Ops heap_ops{
      [](void* p) {
        D* f = *static_cast<D**>(p);
        struct Destroy {
          D* f;
          ~Destroy() { delete f; }
        } destroy{f};
        (*f)();
      },
      [](void* from, void* to) noexcept { *static_cast<D**>(to) = *static_cast<D**>(from); },
      [](void* p) noexcept { delete *static_cast<D**>(p); }};

  void reset() noexcept {
    if (ops_ != nullptr) {
      ops_->destroy(storage_);
      ops_ = nullptr;
    }
  }

  const Ops* ops_ = nullptr;
  alignas(std::max_align_t) unsigned char storage_[kInline];
};

}  // namespace framework

// NoDestructor<T>: a value built in place whose destructor never runs.
//
// For function-local statics that must stay usable during static destruction and while
// other threads still run at exit (registries, mutexes, the timer service). Unlike a leaked
// `new`, the storage is part of the static itself, so leak checkers see no lost block.
#pragma once

#include <new>
#include <utility>

namespace norvak::base {

template <typename T>
class NoDestructor {
 public:
  template <typename... Args>
  explicit NoDestructor(Args&&... args) {
    new (storage_) T(std::forward<Args>(args)...);
  }
  ~NoDestructor() = default;
  NoDestructor(const NoDestructor&) = delete;
  NoDestructor& operator=(const NoDestructor&) = delete;

  T& get() { return *std::launder(reinterpret_cast<T*>(storage_)); }
  const T& get() const { return *std::launder(reinterpret_cast<const T*>(storage_)); }
  T& operator*() { return get(); }
  const T& operator*() const { return get(); }
  T* operator->() { return &get(); }
  const T* operator->() const { return &get(); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace norvak::base

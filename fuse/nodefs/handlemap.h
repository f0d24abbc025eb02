// Turns the 64-bit numbers the kernel holds (node ids, file handles) back into the objects
// they stand for, and counts how often the kernel holds each one. Numbers are table indexes
// and freed numbers are reused before the table grows, so they stay small; a (number,
// generation) pair never repeats within one map.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "base/panic.h"
#include "base/format.h"

namespace norvak::fuse::nodefs {

// The first part of every object that can be given a number. Its fields change only under
// the lock of the map that holds the object.
struct Handled {
  uint64_t handle = 0;      // 0 while not registered
  uint64_t generation = 0;  // given at the last registration from a count of 0
  int64_t count = 0;        // how many times the kernel holds the number
};

// T derives from Handled. The map keeps each registered object alive until its count
// returns to 0, so a number the kernel still holds always finds its object.
template <class T>
class HandleMap {
 public:
  // Slots 0 and 1 are never given out: node id 1 is the kernel's root and file handle 0
  // means "no handle".
  HandleMap() : handles_(2) {}

  // Registers obj, or adds one to its count when it is registered already.
  std::pair<uint64_t, uint64_t> Register(const std::shared_ptr<T>& obj) {
    std::unique_lock lock(mu_);
    Handled* h = obj.get();
    if (h->count != 0) {
      h->count++;
      return {h->handle, h->generation};
    }
    uint64_t number;
    if (!freeIds_.empty()) {
      number = freeIds_.back();
      freeIds_.pop_back();
      handles_[number] = obj;
    } else {
      number = handles_.size();
      handles_.push_back(obj);
    }
    generation_++;
    used_++;
    h->handle = number;
    h->generation = generation_;
    h->count = 1;
    return {number, generation_};
  }

  // The object's number, or 0 when the kernel does not hold it.
  uint64_t Handle(const T* obj) const {
    std::shared_lock lock(mu_);
    const Handled* h = obj;
    return h->count == 0 ? 0 : h->handle;
  }

  // The object under a number; nullptr for a freed or never-given number.
  std::shared_ptr<T> Decode(uint64_t number) const {
    std::shared_lock lock(mu_);
    return number < handles_.size() ? handles_[number] : nullptr;
  }

  bool Has(uint64_t number) const {
    std::shared_lock lock(mu_);
    return number < handles_.size() && handles_[number] != nullptr;
  }

  // Takes n off the number's count; at 0 the number is freed. Returns whether it was, and
  // the object (nullptr for a number that holds none).
  std::pair<bool, std::shared_ptr<T>> Forget(uint64_t number, int64_t n) {
    std::unique_lock lock(mu_);
    if (number >= handles_.size() || handles_[number] == nullptr) return {false, nullptr};
    std::shared_ptr<T> obj = handles_[number];
    Handled* h = obj.get();
    h->count -= n;
    if (h->count < 0) {
      base::ThrowPanic(base::Sprintf("underflow: handle %d, count %d, object %d", number, n, h->count));
    }
    if (h->count == 0) {
      handles_[number] = nullptr;
      freeIds_.push_back(number);
      used_--;
      h->handle = 0;
      return {true, std::move(obj)};
    }
    return {false, std::move(obj)};
  }

  size_t Count() const {
    std::shared_lock lock(mu_);
    return used_;
  }

 private:
  mutable std::shared_mutex mu_;
  uint64_t generation_ = 0;
  size_t used_ = 0;
  std::vector<std::shared_ptr<T>> handles_;
  std::vector<uint64_t> freeIds_;
};

}  // namespace norvak::fuse::nodefs

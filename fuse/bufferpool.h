// Reply buffers in whole pages, recycled through one pool per page count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace norvak::fuse {

// A buffer of cap bytes of which the first len are in use.
struct Buffer {
  uint8_t* ptr = nullptr;
  size_t len = 0;
  size_t cap = 0;
  std::span<uint8_t> span() const { return {ptr, len}; }
  explicit operator bool() const { return ptr != nullptr; }
};

class BufferPool {
 public:
  BufferPool() = default;
  ~BufferPool();
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  Buffer AllocBuffer(size_t size);
  // Takes back a buffer of whole pages; any other buffer is freed.
  void FreeBuffer(Buffer b);

 private:
  struct sizePool {
    std::mutex mu;
    std::vector<uint8_t*> free;
  };
  sizePool* poolFor(size_t pages);

  std::mutex lock;
  std::vector<std::unique_ptr<sizePool>> buffersBySize;
};

size_t PageSize();

}  // namespace norvak::fuse

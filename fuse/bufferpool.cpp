/*
 * Hands out reply buffers rounded up to whole pages and keeps returned ones for reuse in one free
 * list per page count. The pool-wide lock covers finding a list; taking or returning a buffer then
 * holds that list's own lock.
 */
#include "fuse/bufferpool.h"

#include <unistd.h>

namespace norvak::fuse {

size_t PageSize() {
  static const size_t size = size_t(::sysconf(_SC_PAGESIZE));
  return size;
}

BufferPool::~BufferPool() {
  for (auto& p : buffersBySize) {
    if (!p) continue;
    for (uint8_t* b : p->free) delete[] b;
  }
}

BufferPool::sizePool* BufferPool::poolFor(size_t pages) {
  std::lock_guard guard(lock);
  if (buffersBySize.size() <= pages) buffersBySize.resize(pages + 1);
  if (!buffersBySize[pages]) buffersBySize[pages] = std::make_unique<sizePool>();
  return buffersBySize[pages].get();
}

Buffer BufferPool::AllocBuffer(size_t size) {
  size_t page = PageSize();
  // Size 0 still takes one page. With 4096-byte pages, 4097 gives (4097 + 4095) / 4096 = 2 pages.
  size_t pages = (std::max(size, page) + page - 1) / page;
  sizePool* pool = poolFor(pages);
  uint8_t* p = nullptr;
  {
    std::lock_guard guard(pool->mu);
    if (!pool->free.empty()) {
      p = pool->free.back();
      pool->free.pop_back();
    }
  }
  if (p == nullptr) p = new uint8_t[pages * page];
  return Buffer{p, size, pages * page};
}

void BufferPool::FreeBuffer(Buffer b) {
  if (!b) return;
  size_t page = PageSize();
  if (b.cap == 0 || b.cap % page != 0) {
    delete[] b.ptr;
    return;
  }
  sizePool* pool = poolFor(b.cap / page);
  std::lock_guard guard(pool->mu);
  pool->free.push_back(b.ptr);
}

}  // namespace norvak::fuse

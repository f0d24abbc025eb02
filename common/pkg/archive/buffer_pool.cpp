#include "common/pkg/archive/buffer_pool.h"

#include <mutex>
#include <vector>

#include "base/no_destructor.h"

namespace norvak::archive {
namespace {

// Buffers beyond this many idle ones are freed: the pool serves the streams running at once,
// not the largest number there ever were.
constexpr size_t kMaxIdle = 64;

struct Pool {
  std::mutex mu;
  std::vector<char*> idle;
};

Pool& pool() {
  static base::NoDestructor<Pool> p;
  return *p;
}

}  // namespace

void PoolBufferDeleter::operator()(char* p) const {
  Pool& pl = pool();
  {
    std::lock_guard lock(pl.mu);
    if (pl.idle.size() < kMaxIdle) {
      pl.idle.push_back(p);
      return;
    }
  }
  delete[] p;
}

PoolBuffer GetPoolBuffer() {
  Pool& pl = pool();
  {
    std::lock_guard lock(pl.mu);
    if (!pl.idle.empty()) {
      char* p = pl.idle.back();
      pl.idle.pop_back();
      return PoolBuffer(p);
    }
  }
  return PoolBuffer(new char[kPoolBufferSize]);
}

}  // namespace norvak::archive

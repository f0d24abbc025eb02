// Pools of the 32 KiB buffers that stream copies and buffered readers use, so that a stream
// does not allocate its own.
#pragma once

#include <cstddef>
#include <memory>

namespace norvak::archive {

inline constexpr size_t kPoolBufferSize = 32 * 1024;

struct PoolBufferDeleter {
  void operator()(char* p) const;
};
using PoolBuffer = std::unique_ptr<char[], PoolBufferDeleter>;

// A buffer of kPoolBufferSize bytes; it goes back to the pool when released.
PoolBuffer GetPoolBuffer();

}  // namespace norvak::archive

/*
 * Gives libbacktrace its memory and file views from arenas, so that what it took can be returned
 * to the system together. The extern "C" functions at the end are the library's entry points; they
 * work on the calling thread's current arena, which a BacktraceArenaScope sets, or on a permanent
 * one when no scope is active. Memory and views have to be released under the same arena they came
 * from, because the lookup searches that arena alone.
 */
#include "base/backtrace_memory.h"

#include <backtrace.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "base/no_destructor.h"

namespace norvak::base::detail {

namespace {
// Blocks at least this large get a mapping of their own, given back when freed: libbacktrace
// frees its large temporaries (a module's symbol table while it sorts, a decompressed section).
constexpr size_t kOwnMapping = 64 << 10;
// Larger than kOwnMapping, so a small block always fits in a fresh chunk.
constexpr size_t kChunk = 1 << 20;

// Rounds up to whole pages, relying on the page size being a power of two: with 4096-byte pages,
// 5000 gives 8192 and 4096 stays 4096.
size_t PageRound(size_t n) {
  const size_t page = static_cast<size_t>(::getpagesize());
  return (n + page - 1) & ~(page - 1);
}
}  // namespace

// The mappings of one arena in three lists, guarded by mu. Unmap does not lock by itself: Drop
// calls it with mu held.
struct BacktraceArena::Impl {
  struct Mapping {
    void* base;
    size_t len;
  };

  mutable std::mutex mu;
  std::vector<Mapping> chunks;  // small blocks, cut from the last one; never freed one by one
  std::vector<Mapping> blocks;  // blocks of their own
  std::vector<Mapping> views;   // mapped file sections
  char* next = nullptr;
  size_t left = 0;

  // Large requests get their own mapping, small ones are cut off the front of the current chunk.
  // On failure it returns null after reporting through cb, which runs with mu held and so must not
  // allocate from this arena.
  void* Alloc(size_t size, backtrace_error_callback cb, void* data) {
    // Multiples of 16 keep each block cut from a page-aligned chunk aligned to 16 bytes: 20
    // becomes 32.
    size = (size + 15) & ~size_t{15};
    std::lock_guard lock(mu);
    if (size >= kOwnMapping) {
      const size_t len = PageRound(size);
      void* p = Map(len, cb, data);
      if (p) blocks.push_back({p, len});
      return p;
    }
    // What is left of the old chunk is given up; it stays mapped until the arena is dropped.
    if (size > left) {
      void* p = Map(kChunk, cb, data);
      if (!p) return nullptr;
      chunks.push_back({p, kChunk});
      next = static_cast<char*>(p);
      left = kChunk;
    }
    void* out = next;
    next += size;
    left -= size;
    return out;
  }

  // Finds the block by its start address, so the caller's idea of its size is not needed.
  void Free(void* p) {
    std::lock_guard lock(mu);
    auto it = std::find_if(blocks.begin(), blocks.end(), [p](const Mapping& m) { return m.base == p; });
    if (it == blocks.end()) return;  // a small block, or the tail of one: it goes with its arena
    ::munmap(it->base, it->len);
    blocks.erase(it);
  }

  void Unmap(std::vector<Mapping>& list) {
    for (const Mapping& m : list) ::munmap(m.base, m.len);
    list.clear();
  }

  static void* Map(size_t len, backtrace_error_callback cb, void* data) {
    void* p = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p != MAP_FAILED) return p;
    if (cb) cb(data, "mmap", errno);
    return nullptr;
  }
};

namespace {
BacktraceArena::Impl& Permanent() {
  static NoDestructor<BacktraceArena::Impl> arena;  // states outside an arena live as long as the process
  return *arena;
}
// One pointer per thread, so threads can work in different arenas at the same time.
thread_local BacktraceArena::Impl* tls_arena = nullptr;
BacktraceArena::Impl& Current() { return tls_arena ? *tls_arena : Permanent(); }
}  // namespace

BacktraceArena::BacktraceArena() : impl_(std::make_unique<Impl>()) {}
BacktraceArena::~BacktraceArena() { Drop(); }

// Invalidates every block and view the arena handed out. With left at zero the next small request
// maps a new chunk, so the arena can be used again.
void BacktraceArena::Drop() {
  std::lock_guard lock(impl_->mu);
  impl_->Unmap(impl_->chunks);
  impl_->Unmap(impl_->blocks);
  impl_->Unmap(impl_->views);
  impl_->next = nullptr;
  impl_->left = 0;
}

// Counts whole mappings, including the unused part of chunks.
size_t BacktraceArena::Mapped() const {
  std::lock_guard lock(impl_->mu);
  size_t n = 0;
  for (const auto* list : {&impl_->chunks, &impl_->blocks, &impl_->views}) {
    for (const auto& m : *list) n += m.len;
  }
  return n;
}

// Remembers the arena that was current, so scopes can nest. They must end in reverse order on the
// thread that made them, and the arena must outlive its scope, since only a raw pointer is kept.
BacktraceArenaScope::BacktraceArenaScope(BacktraceArena& arena) : previous_(tls_arena) { tls_arena = arena.impl_.get(); }
BacktraceArenaScope::~BacktraceArenaScope() { tls_arena = previous_; }

}  // namespace norvak::base::detail

// libbacktrace's own allocator and file views, with the signatures of its internal header;
// defining them here keeps its versions out of the link.
extern "C" {

// base is where the current data starts, size the bytes in use and alloc the bytes still free
// after them. The library works with the same struct, so the layout has to match its own.
struct backtrace_vector {
  void* base;
  size_t size;
  size_t alloc;
};

struct backtrace_view {
  const void* data;
  void* base;
  size_t len;
};

void* backtrace_alloc(backtrace_state*, size_t size, backtrace_error_callback cb, void* data) {
  return norvak::base::detail::Current().Alloc(size, cb, data);
}

void backtrace_free(backtrace_state*, void* p, size_t, backtrace_error_callback, void*) {
  if (p) norvak::base::detail::Current().Free(p);
}

// Returns room for size more bytes at the vector's end. When it moves to a larger block, earlier
// pointers into the vector no longer refer to its data.
void* backtrace_vector_grow(backtrace_state* state, size_t size, backtrace_error_callback cb, void* data,
                            backtrace_vector* vec) {
  // With items of 24 bytes the first call takes 16 * 24 = 384 bytes. The seventeenth finds alloc
  // at 0 and takes 2 * (384 + 24) = 816, leaving alloc at 432 before its own 24 are deducted.
  if (size > vec->alloc) {
    // Doubling, as libbacktrace's own allocator grows a vector.
    size_t want = std::max(vec->size == 0 ? 16 * size : 2 * (vec->size + size), size_t{64});
    void* base = backtrace_alloc(state, want, cb, data);
    if (!base) return nullptr;
    if (vec->base) {
      std::memcpy(base, vec->base, vec->size);
      backtrace_free(state, vec->base, vec->size + vec->alloc, cb, data);
    }
    vec->base = base;
    vec->alloc = want - vec->size;
  }
  void* out = static_cast<char*>(vec->base) + vec->size;
  vec->size += size;
  vec->alloc -= size;
  return out;
}

// Hands out the finished data and moves base past it; alloc is untouched, so the next data begins
// in the room that remains.
void* backtrace_vector_finish(backtrace_state*, backtrace_vector* vec, backtrace_error_callback, void*) {
  void* out = vec->base;
  vec->base = static_cast<char*>(vec->base) + vec->size;
  vec->size = 0;
  return out;
}

int backtrace_vector_release(backtrace_state*, backtrace_vector* vec, backtrace_error_callback, void*) {
  // The unused tail stays with the arena.
  vec->alloc = 0;
  // An empty vector has no data to keep, so its base is cleared.
  if (vec->size == 0) vec->base = nullptr;
  return 1;
}

int backtrace_get_view(backtrace_state*, int descriptor, off_t offset, uint64_t size, backtrace_error_callback cb,
                       void* data, backtrace_view* view) {
  // The round trip through size_t changes the value only where size_t is narrower than 64 bits and
  // cannot hold it.
  if (static_cast<uint64_t>(static_cast<size_t>(size)) != size) {
    cb(data, "file size too large", 0);
    return 0;
  }
  const auto page = static_cast<off_t>(::getpagesize());
  // mmap needs a page-aligned offset, so the mapping starts earlier and data points past the extra
  // bytes. With 4096-byte pages, offset 5000 and size 100 map one page from 4096, with data 904
  // bytes in.
  const off_t inpage = offset % page;
  const size_t len = norvak::base::detail::PageRound(static_cast<size_t>(size) + static_cast<size_t>(inpage));
  void* map = ::mmap(nullptr, len, PROT_READ, MAP_PRIVATE, descriptor, offset - inpage);
  if (map == MAP_FAILED) {
    cb(data, "mmap", errno);
    return 0;
  }
  view->data = static_cast<char*>(map) + inpage;
  view->base = map;
  view->len = len;
  auto& arena = norvak::base::detail::Current();
  std::lock_guard lock(arena.mu);
  arena.views.push_back({map, len});
  return 1;
}

// Looks the view up by base, the mapping's start, not by data, which may lie further in. A view
// this arena does not hold is left alone.
void backtrace_release_view(backtrace_state*, backtrace_view* view, backtrace_error_callback, void*) {
  auto& arena = norvak::base::detail::Current();
  std::lock_guard lock(arena.mu);
  auto it = std::find_if(arena.views.begin(), arena.views.end(),
                         [view](const auto& m) { return m.base == view->base; });
  if (it == arena.views.end()) return;
  ::munmap(it->base, it->len);
  arena.views.erase(it);
}

}  // extern "C"

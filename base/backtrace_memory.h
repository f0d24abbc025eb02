// The memory of the program's debugging data, read by libbacktrace, in arenas that can be
// dropped whole.
//
// libbacktrace never frees what it has read: a state, once it has looked up one address,
// keeps every module's symbol tables, line tables and the mapped debug sections for the
// life of the process. Its allocator is replaced here so that a state whose arena is chosen
// can be dropped with everything it read, and read again when an address is next asked
// for. A state made outside an arena (any other user of libbacktrace) lives in a permanent
// one, as it always did.
#pragma once

#include <cstddef>
#include <memory>

namespace norvak::base::detail {

class BacktraceArena {
 public:
  BacktraceArena();
  ~BacktraceArena();
  BacktraceArena(const BacktraceArena&) = delete;
  BacktraceArena& operator=(const BacktraceArena&) = delete;

  // Unmaps every block and view: whatever a libbacktrace state kept in it is gone, the
  // state included. No call into such a state may run meanwhile or follow.
  void Drop();
  // Bytes mapped for it now (blocks and views).
  size_t Mapped() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  friend class BacktraceArenaScope;
};

// libbacktrace's allocations on the calling thread go to `arena` while this lives.
class BacktraceArenaScope {
 public:
  explicit BacktraceArenaScope(BacktraceArena& arena);
  ~BacktraceArenaScope();
  BacktraceArenaScope(const BacktraceArenaScope&) = delete;
  BacktraceArenaScope& operator=(const BacktraceArenaScope&) = delete;

 private:
  BacktraceArena::Impl* previous_;
};

}  // namespace norvak::base::detail

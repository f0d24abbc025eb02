// Pipe pairs for moving file data to the FUSE device with splice, never through the
// process's memory, and the process-wide pool that recycles them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "base/result.h"

namespace norvak::fuse::splice {

// One pipe: read end, write end and its capacity.
class Pair {
 public:
  Pair(int r, int w, int size) : r_(r), w_(w), size_(size) {}
  Pair(const Pair&) = delete;
  Pair& operator=(const Pair&) = delete;

  base::Error Grow(int n);
  void MaxGrow();
  int Cap() const { return size_; }
  int ReadFd() const { return r_; }
  int WriteFd() const { return w_; }
  base::Error Close();
  base::Result<size_t> Read(void* p, size_t n);
  base::Result<size_t> Write(const void* p, size_t n);
  base::Result<size_t> LoadFrom(int fd, int n);
  base::Result<size_t> LoadFromAt(int fd, int n, int64_t offset);
  base::Result<size_t> WriteTo(int fd, int n);
  // Empties the pipe; a failure other than "nothing left" is fatal.
  void discard();

 private:
  int r_;
  int w_;
  int size_;
};

// Whether pipes can be resized on this system, and the largest size allowed.
bool Resizable();
int MaxPipeSize();

// A new non-blocking pipe pair.
base::Result<Pair*> NewPair();

// Hands out idle pairs or new ones; pairs come back empty.
class PairPool {
 public:
  base::Result<Pair*> get();
  void done(Pair* p);
  void drop(Pair* p);
  void clear();
  int used();
  int total();

 private:
  std::mutex mu_;
  std::vector<Pair*> unused_;
  int usedCount_ = 0;
};

// The pool of the whole process.
PairPool& Pool();
// Gives a pair back to the process's pool.
void Done(Pair* p);

}  // namespace norvak::fuse::splice

/*
 * Moves file data through kernel pipes with splice and recycles those pipes in one pool for the
 * process. A borrower takes a pair with get, loads it from a file, writes it out, and returns it
 * through done, which empties it, or drop, which closes it. The pool's mutex guards the idle list
 * and the count of lent pairs; a pair itself has no lock, so it belongs to one user at a time.
 */
#include "fuse/splice/pair.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>

#include "base/no_destructor.h"
#include "base/panic.h"

namespace norvak::fuse::splice {

namespace {

struct Limits {
  int maxPipeSize = 65536;
  bool resizable = false;
};

// Measured once, on first use. The size of 65536 stands when the proc file cannot be read, and
// resizing is tested by doubling a real pipe.
const Limits& SystemLimits() {
  static const Limits limits = [] {
    Limits l;
    std::ifstream in("/proc/sys/fs/pipe-max-size");
    long v = 0;
    if (in >> v && v > 0) l.maxPipeSize = int(v);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) base::ThrowPanic(fmt::format("cannot create pipe: {}", base::Errno(errno).Message()));
    int sz = ::fcntl(fds[0], F_GETPIPE_SZ);
    l.resizable = sz > 0 && ::fcntl(fds[0], F_SETPIPE_SZ, 2 * sz) > 0;
    ::close(fds[0]);
    ::close(fds[1]);
    return l;
  }();
  return limits;
}

int DevNull() {
  static const int fd = [] {
    int f = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (f < 0) base::ThrowPanic(fmt::format("failed to open /dev/null: {}", base::Errno(errno).Message()));
    return f;
  }();
  return fd;
}

// Must be given the system call's result directly, because errno is read here. Zero counts as
// success; a null label leaves the error unwrapped.
base::Result<size_t> Moved(ssize_t n, const char* label) {
  if (n < 0) {
    base::Error err = base::Errno(errno);
    return label ? err.Wrap(label) : err;
  }
  return size_t(n);
}

}  // namespace

bool Resizable() { return SystemLimits().resizable; }
int MaxPipeSize() { return SystemLimits().maxPipeSize; }

base::Result<Pair*> NewPair() {
  int fds[2];
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return base::Errno(errno);
  int sz = ::fcntl(fds[0], F_GETPIPE_SZ);
  if (sz < 0) {
    int e = errno;
    if (e != EINVAL) {
      ::close(fds[0]);
      ::close(fds[1]);
      return base::Error::New(fmt::format("fcntl getsize: {}", base::Errno(e).Message()));
    }
    // EINVAL means the kernel cannot report a pipe's size, so 65536 is assumed.
    sz = 65536;
  }
  return new Pair(fds[0], fds[1], sz);
}

base::Error Pair::Grow(int n) {
  if (size_ >= n) return {};
  if (!Resizable()) return base::Error::New(fmt::format("splice: want {} bytes, but not resizable", n));
  if (n > MaxPipeSize()) return base::Error::New(fmt::format("splice: want {} bytes, max pipe size {}", n, MaxPipeSize()));
  int got = ::fcntl(r_, F_SETPIPE_SZ, n);
  if (got < 0) return base::Error::New(fmt::format("splice: fcntl returned {}", base::Errno(errno).Message()));
  // The kernel may round up, so its answer is stored: asking for 100000 gives 131072 with
  // 4096-byte pages.
  size_ = got;
  return {};
}

void Pair::MaxGrow() {
  // Doubles until Grow refuses: from 65536 with a limit of 1048576, it stops when asked for
  // 2097152.
  while (!Grow(2 * size_)) {
  }
}

base::Error Pair::Close() {
  // Both ends are closed even if the first close fails; the read end's error is reported first.
  int er = ::close(r_) == 0 ? 0 : errno;
  int ew = ::close(w_) == 0 ? 0 : errno;
  if (er) return base::Errno(er);
  if (ew) return base::Errno(ew);
  return {};
}

base::Result<size_t> Pair::Read(void* p, size_t n) { return Moved(::read(r_, p, n), nullptr); }
base::Result<size_t> Pair::Write(const void* p, size_t n) { return Moved(::write(w_, p, n), nullptr); }

base::Result<size_t> Pair::LoadFrom(int fd, int n) {
  if (n > size_) return base::Error::New(fmt::format("LoadFrom: not enough space {}, {}", n, size_));
  return Moved(::splice(fd, nullptr, w_, nullptr, size_t(n), 0), "Splice load from");
}

base::Result<size_t> Pair::LoadFromAt(int fd, int n, int64_t offset) {
  // splice advances this local copy, so the file's own position stays put.
  loff_t off = offset;
  return Moved(::splice(fd, &off, w_, nullptr, size_t(n), 0), nullptr);
}

base::Result<size_t> Pair::WriteTo(int fd, int n) {
  return Moved(::splice(r_, nullptr, fd, nullptr, size_t(n), 0), "Splice write");
}

void Pair::discard() {
  for (;;) {
    ssize_t n = ::splice(r_, nullptr, DevNull(), nullptr, size_t(size_), SPLICE_F_NONBLOCK);
    if (n > 0) continue;
    // EAGAIN means the pipe is empty, which is the normal way out.
    if (n == 0 || errno == EAGAIN) return;
    int e = errno;
    int cr = ::close(r_), cw = ::close(w_);
    base::ThrowPanic(fmt::format("splicing into /dev/null: {} (close R {} '{}', close W {} '{}')",
                                  base::Errno(e).Message(), r_, cr, w_, cw));
  }
}

base::Result<Pair*> PairPool::get() {
  {
    std::lock_guard lock(mu_);
    // Counted before the pipe is made, which happens outside the lock; a failure takes the count
    // back.
    usedCount_++;
    if (!unused_.empty()) {
      Pair* p = unused_.back();
      unused_.pop_back();
      return p;
    }
  }
  auto p = NewPair();
  if (!p.ok()) {
    std::lock_guard lock(mu_);
    usedCount_--;
  }
  return p;
}

void PairPool::done(Pair* p) {
  // Emptied before it joins the idle list, so no leftover bytes reach the next borrower.
  p->discard();
  std::lock_guard lock(mu_);
  usedCount_--;
  unused_.push_back(p);
}

void PairPool::drop(Pair* p) {
  p->Close().IgnoreError();  // a dropped pair: nothing waits on its close
  delete p;
  std::lock_guard lock(mu_);
  usedCount_--;
}

void PairPool::clear() {
  // Only idle pairs are closed; lent ones stay valid and counted.
  std::lock_guard lock(mu_);
  for (Pair* p : unused_) {
    p->Close().IgnoreError();  // unused pairs: nothing waits on their close
    delete p;
  }
  unused_.clear();
}

int PairPool::used() {
  std::lock_guard lock(mu_);
  return usedCount_;
}

int PairPool::total() {
  std::lock_guard lock(mu_);
  return usedCount_ + int(unused_.size());
}

PairPool& Pool() {
  static base::NoDestructor<PairPool> pool;  // pairs are reused until exit
  return *pool;
}

void Done(Pair* p) { Pool().done(p); }

}  // namespace norvak::fuse::splice

/*
 * Builds a two-way connection from two one-way pipes that the ends hold crosswise, so one end's
 * write pipe is the other's read pipe. A pipe with capacity 0 lends the writer's own buffer to
 * readers, and one with a capacity copies through a ring. The state of a pipe is guarded by m_,
 * while wr_mu_ and rd_mu_ admit one writer and one reader at a time and are taken before it.
 * Closing takes m_ alone, so it can wake a call that is waiting.
 */
#include "common/pkg/loopback/loopback.h"

#include <condition_variable>
#include <cstring>
#include <algorithm>
#include <memory>
#include <mutex>

namespace norvak::loopback {

const base::Error ErrClosedPipe = base::Error::New("io: read/write on closed pipe");

namespace detail {

// One direction. Unbuffered, a writer hands its buffer over and waits until readers have
// taken it all. Buffered, a writer waits only for room in the buffer, which is made on the
// first write.
class pipe {
 public:
  explicit pipe(size_t buffer) : cap_(buffer) {}

  base::Result<size_t> Write(const void* buf, size_t n) {
    std::lock_guard writers(wr_mu_);  // parallel writes go one after the other
    if (cap_ > 0) return WriteBuffered(static_cast<const char*>(buf), n);
    std::unique_lock lock(m_);
    if (write_closed_ || read_closed_) return ErrClosedPipe;
    data_ = static_cast<const char*>(buf);
    left_ = n;
    cv_.notify_all();
    // The caller's buffer is lent out until this wait ends, so the write cannot return earlier
    // unless a side closes.
    cv_.wait(lock, [&] { return left_ == 0 || read_closed_ || write_closed_; });
    size_t done = n - left_;
    // Withdrawn under the lock, so no later read copies from a buffer the caller has taken back.
    left_ = 0;
    data_ = nullptr;
    // A close after the last byte was taken still counts as success; after a partial hand-over the
    // write fails without telling how much was read.
    if (done < n) return ErrClosedPipe;
    return done;
  }

  base::Result<size_t> Read(void* buf, size_t n) {
    std::lock_guard readers(rd_mu_);
    std::unique_lock lock(m_);
    if (cap_ > 0) return ReadBuffered(lock, static_cast<char*>(buf), n);
    cv_.wait(lock, [&] { return left_ > 0 || write_closed_ || read_closed_; });
    if (read_closed_) return ErrClosedPipe;
    if (left_ == 0) return base::ErrEOF;
    size_t k = std::min(n, left_);
    std::memcpy(buf, data_, k);
    data_ += k;
    left_ -= k;
    // Only the read that empties the buffer wakes the writer. With 10 bytes lent and reads of 4,
    // that is the third.
    if (left_ == 0) cv_.notify_all();
    return k;
  }

  // Bytes still buffered stay readable: only the reader's own close drops them.
  void CloseWrite() {
    std::lock_guard lock(m_);
    write_closed_ = true;
    cv_.notify_all();
    room_.notify_all();
  }
  void CloseRead() {
    std::lock_guard lock(m_);
    read_closed_ = true;
    // The ring is not made again: a later write fails in room_waiting_once before it gets to the
    // allocation.
    ring_.reset();
    used_ = 0;
    cv_.notify_all();
    room_.notify_all();
  }

 private:
  base::Result<size_t> WriteBuffered(const char* p, size_t n) {
    std::unique_lock lock(m_);
    size_t done = 0;
    while (done < n) {
      if (!room_waiting_once(lock)) return ErrClosedPipe;
      if (!ring_) ring_.reset(new char[cap_]);
      const size_t tail = (head_ + used_) % cap_;
      // Limited by the bytes left, the room, and the distance to the ring's end. With cap_ 8,
      // head_ 6 and used_ 1, a write of 4 copies 1 byte at index 7, then 3 at index 0.
      const size_t k = std::min({n - done, cap_ - used_, cap_ - tail});
      std::memcpy(ring_.get() + tail, p + done, k);
      used_ += k;
      done += k;
      if (readers_waiting_ > 0) cv_.notify_one();
    }
    return done;
  }

  // Waits for room; false once either side has closed.
  bool room_waiting_once(std::unique_lock<std::mutex>& lock) {
    writers_waiting_++;
    // The wait releases m_, which lets a reader make room in the middle of a long write.
    room_.wait(lock, [&] { return used_ < cap_ || read_closed_ || write_closed_; });
    writers_waiting_--;
    return !read_closed_ && !write_closed_;
  }

  base::Result<size_t> ReadBuffered(std::unique_lock<std::mutex>& lock, char* p, size_t n) {
    readers_waiting_++;
    cv_.wait(lock, [&] { return used_ > 0 || write_closed_ || read_closed_; });
    readers_waiting_--;
    if (read_closed_) return ErrClosedPipe;
    // Reached with an empty ring only after the writer closed, so buffered bytes are handed out
    // before the end of the stream.
    if (used_ == 0) return base::ErrEOF;
    size_t done = 0;
    while (done < n && used_ > 0) {
      const size_t k = std::min({n - done, used_, cap_ - head_});
      std::memcpy(p + done, ring_.get() + head_, k);
      head_ = (head_ + k) % cap_;
      used_ -= k;
      done += k;
    }
    // An empty ring starts again at index 0, so the next write does not have to be split at the
    // edge.
    if (used_ == 0) head_ = 0;
    // One wake-up is enough, as wr_mu_ lets a single writer wait here.
    if (writers_waiting_ > 0) room_.notify_one();
    return done;
  }

  std::mutex wr_mu_, rd_mu_, m_;
  std::condition_variable cv_;    // readers wait here (and, unbuffered, writers too)
  std::condition_variable room_;  // buffered writers wait here for room
  const char* data_ = nullptr;
  size_t left_ = 0;
  bool write_closed_ = false;
  bool read_closed_ = false;
  const size_t cap_;
  std::unique_ptr<char[]> ring_;
  size_t head_ = 0, used_ = 0;
  int readers_waiting_ = 0, writers_waiting_ = 0;
};

}  // namespace detail

endpoint::endpoint(netconn::Addr local, netconn::Addr remote, std::shared_ptr<detail::pipe> r,
                   std::shared_ptr<detail::pipe> w)
    : local_(std::move(local)), remote_(std::move(remote)), r_(std::move(r)), w_(std::move(w)) {}

base::Result<size_t> endpoint::Read(void* buf, size_t n) { return r_->Read(buf, n); }
base::Result<size_t> endpoint::Write(const void* buf, size_t n) { return w_->Write(buf, n); }

// The other end can still read what w_ has buffered, but unread bytes in r_ are dropped.
base::Error endpoint::Close() {
  w_->CloseWrite();
  r_->CloseRead();
  return {};
}

base::Error endpoint::CloseWrite() {
  w_->CloseWrite();
  return {};
}

namespace {
netconn::Addr From(const std::string& name) { return {"loopback", "from " + name}; }
netconn::Addr To(const std::string& name) { return {"loopback", "to " + name}; }
}  // namespace

// The base class is initialised first and copies a and b, so moving them into the members
// afterwards is fine.
Loopback::Loopback(const std::string& name, std::shared_ptr<detail::pipe> a, std::shared_ptr<detail::pipe> b)
    : endpoint(From(name), To(name), a, b), name_(name), a_(std::move(a)), b_(std::move(b)) {}

// Addresses and pipes are swapped: this end reads b_, which the first end writes. Handles share
// the pipes, so closing one closes the end for all of them.
std::unique_ptr<ConnCloseWriter> Loopback::OtherEnd() const {
  return std::make_unique<endpoint>(To(name_), From(name_), b_, a_);
}

std::unique_ptr<Loopback> New(const std::string& name, size_t buffer) {
  return std::unique_ptr<Loopback>(
      new Loopback(name, std::make_shared<detail::pipe>(buffer), std::make_shared<detail::pipe>(buffer)));
}

}  // namespace norvak::loopback

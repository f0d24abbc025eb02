#include "common/pkg/loopback/loopback.h"

#include <condition_variable>
#include <cstring>
#include <mutex>

namespace norvak::loopback {

const base::Error ErrClosedPipe = base::Error::New("io: read/write on closed pipe");

namespace detail {

// One direction: a writer hands its buffer over and waits until readers have taken it all.
class pipe {
 public:
  base::Result<size_t> Write(const void* buf, size_t n) {
    std::lock_guard writers(wr_mu_);  // parallel writes go one after the other
    std::unique_lock lock(m_);
    if (write_closed_ || read_closed_) return ErrClosedPipe;
    data_ = static_cast<const char*>(buf);
    left_ = n;
    cv_.notify_all();
    cv_.wait(lock, [&] { return left_ == 0 || read_closed_ || write_closed_; });
    size_t done = n - left_;
    left_ = 0;
    data_ = nullptr;
    if (done < n) return ErrClosedPipe;
    return done;
  }

  base::Result<size_t> Read(void* buf, size_t n) {
    std::lock_guard readers(rd_mu_);
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return left_ > 0 || write_closed_ || read_closed_; });
    if (read_closed_) return ErrClosedPipe;
    if (left_ == 0) return base::ErrEOF;
    size_t k = std::min(n, left_);
    std::memcpy(buf, data_, k);
    data_ += k;
    left_ -= k;
    if (left_ == 0) cv_.notify_all();
    return k;
  }

  void CloseWrite() {
    std::lock_guard lock(m_);
    write_closed_ = true;
    cv_.notify_all();
  }
  void CloseRead() {
    std::lock_guard lock(m_);
    read_closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex wr_mu_, rd_mu_, m_;
  std::condition_variable cv_;
  const char* data_ = nullptr;
  size_t left_ = 0;
  bool write_closed_ = false;
  bool read_closed_ = false;
};

}  // namespace detail

endpoint::endpoint(netconn::Addr local, netconn::Addr remote, std::shared_ptr<detail::pipe> r,
                   std::shared_ptr<detail::pipe> w)
    : local_(std::move(local)), remote_(std::move(remote)), r_(std::move(r)), w_(std::move(w)) {}

base::Result<size_t> endpoint::Read(void* buf, size_t n) { return r_->Read(buf, n); }
base::Result<size_t> endpoint::Write(const void* buf, size_t n) { return w_->Write(buf, n); }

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

Loopback::Loopback(const std::string& name, std::shared_ptr<detail::pipe> a, std::shared_ptr<detail::pipe> b)
    : endpoint(From(name), To(name), a, b), name_(name), a_(std::move(a)), b_(std::move(b)) {}

std::unique_ptr<ConnCloseWriter> Loopback::OtherEnd() const {
  return std::make_unique<endpoint>(To(name_), From(name_), b_, a_);
}

std::unique_ptr<Loopback> New(const std::string& name) {
  return std::unique_ptr<Loopback>(
      new Loopback(name, std::make_shared<detail::pipe>(), std::make_shared<detail::pipe>()));
}

}  // namespace norvak::loopback

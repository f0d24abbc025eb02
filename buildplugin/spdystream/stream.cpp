#include <cstring>

#include "buildplugin/spdystream/debug.h"
#include "buildplugin/spdystream/spdystream.h"

namespace norvak::buildplugin::spdystream {

using detail::Debugf;

Stream::Stream(StreamId id, std::shared_ptr<Stream> parent, std::shared_ptr<Connection> conn, Header headers,
               uint8_t priority, bool peerOpened)
    : streamId_(id),
      parent_(std::move(parent)),
      conn_(std::move(conn)),
      headers_(std::move(headers)),
      priority_(priority),
      peerOpened_(peerOpened) {}

void Stream::waitWriteReply() {
  if (!peerOpened_) return;
  std::unique_lock lock(replyMu_);
  replyCv_.wait(lock, [&] { return replied_; });
}

bool Stream::replied() {
  std::lock_guard lock(replyMu_);
  return replied_;
}

void Stream::markReplied() {
  std::lock_guard lock(replyMu_);
  replied_ = true;
  replyCv_.notify_all();
}

void Stream::completeStart(base::Error err) {
  std::lock_guard lock(startMu_);
  if (started_) return;
  started_ = true;
  startErr_ = std::move(err);
  startCv_.notify_all();
}

base::Error Stream::WriteData(const std::vector<uint8_t>& data, bool fin) {
  waitWriteReply();
  if (fin) {
    std::lock_guard lock(finishLock_);
    if (finished_) return ErrWriteClosedStream;
    finished_ = true;
  }
  Debugf("({}) ({}) Writing data frame", static_cast<const void*>(this), streamId_);
  return conn_->writeData(streamId_, fin ? spdy::DataFlagFin : 0, data.data(), data.size());
}

base::Result<size_t> Stream::Write(const void* buf, size_t n) {
  waitWriteReply();
  Debugf("({}) ({}) Writing data frame", static_cast<const void*>(this), streamId_);
  NORVAK_RETURN_IF_ERROR(conn_->writeData(streamId_, 0, buf, n));
  return n;
}

template <typename T>
std::optional<T> Stream::take(std::unique_lock<std::mutex>& lock, handOff<T>& h) {
  cv_.wait(lock, [&] { return h.offered.has_value() || !h.kept.empty() || remoteClosed_; });
  std::optional<T> v;
  if (h.offered) {
    v = std::move(h.offered);
    h.offered.reset();
    cv_.notify_all();
  } else if (!h.kept.empty()) {
    v = std::move(h.kept.front());
    h.kept.pop_front();
  }
  return v;
}

template <typename T>
bool Stream::offer(handOff<T>& h, T value) {
  std::unique_lock lock(mu_);
  if (remoteClosed_) return false;
  if (handOffsEnded_) {
    h.kept.push_back(std::move(value));
    cv_.notify_all();
    return true;
  }
  h.offered = std::move(value);
  cv_.notify_all();
  cv_.wait(lock, [&] { return !h.offered.has_value() || remoteClosed_ || handOffsEnded_; });
  if (!h.offered) return true;
  if (remoteClosed_) {
    h.offered.reset();
    return false;
  }
  // One worker offers a stream's frames, one at a time: the kept ones stay in arrival order.
  h.kept.push_back(std::move(*h.offered));
  h.offered.reset();
  return true;
}

void Stream::endHandOffs() {
  std::lock_guard lock(mu_);
  handOffsEnded_ = true;
  cv_.notify_all();
}

base::Result<size_t> Stream::Read(void* buf, size_t n) {
  if (unreadPos_ == unread_.size()) {
    std::unique_lock lock(mu_);
    auto data = take(lock, data_);
    if (!data) return base::ErrEOF;
    unread_ = std::move(*data);
    unreadPos_ = 0;
  }
  size_t k = std::min(n, unread_.size() - unreadPos_);
  std::memcpy(buf, unread_.data() + unreadPos_, k);
  unreadPos_ += k;
  if (unreadPos_ == unread_.size()) {
    conn_->giveBuffer(std::move(unread_));
    unread_.clear();
    unreadPos_ = 0;
  }
  return k;
}

base::Result<std::vector<uint8_t>> Stream::ReadData() {
  Debugf("({}) Reading data from {}", static_cast<const void*>(this), streamId_);
  if (unreadPos_ < unread_.size()) return ErrUnreadPartialData;
  std::unique_lock lock(mu_);
  auto data = take(lock, data_);
  if (!data) return base::ErrEOF;
  return std::move(*data);
}

bool Stream::offerData(std::vector<uint8_t> data) { return offer(data_, std::move(data)); }

bool Stream::offerHeader(Header headers) { return offer(header_, std::move(headers)); }

base::Result<Header> Stream::ReceiveHeader() {
  std::unique_lock lock(mu_);
  auto h = take(lock, header_);
  if (!h) return base::Error::New("stream closed");
  return std::move(*h);
}

void Stream::closeRemoteChannels() {
  std::lock_guard lock(mu_);
  remoteClosed_ = true;
  cv_.notify_all();
}

base::Error Stream::Wait() { return WaitTimeout(base::Duration(0)); }

base::Error Stream::WaitTimeout(base::Duration timeout) {
  std::unique_lock lock(startMu_);
  if (timeout > base::Duration(0)) {
    if (!startCv_.wait_for(lock, timeout, [&] { return started_; })) return ErrTimeout;
  } else {
    startCv_.wait(lock, [&] { return started_; });
  }
  return startErr_;
}

base::Error Stream::Close() {
  bool remoteClosed;
  {
    std::lock_guard lock(mu_);
    remoteClosed = remoteClosed_;
  }
  if (remoteClosed) conn_->removeStream(shared_from_this());
  return WriteData({}, true);
}

base::Error Stream::Reset() {
  conn_->removeStream(shared_from_this());
  return resetStream();
}

base::Error Stream::resetStream() {
  // Even after Close, a blocked Read must return.
  closeRemoteChannels();
  {
    std::lock_guard lock(finishLock_);
    if (finished_) return {};
    finished_ = true;
  }
  return conn_->sendReset(spdy::Cancel, shared_from_this());
}

base::Result<std::shared_ptr<Stream>> Stream::CreateSubStream(const Header& headers, bool fin) {
  return conn_->CreateStream(headers, shared_from_this(), fin);
}

base::Error Stream::SendHeader(const Header& headers, bool fin) {
  return conn_->sendHeaders(headers, shared_from_this(), fin);
}

base::Error Stream::SendReply(const Header& headers, bool fin) {
  if (!peerOpened_) return base::Error::New("cannot reply on initiated stream");
  std::lock_guard lock(replyMu_);
  if (replied_) return {};
  NORVAK_RETURN_IF_ERROR(conn_->sendReply(headers, shared_from_this(), fin));
  replied_ = true;
  replyCv_.notify_all();
  return {};
}

base::Error Stream::Refuse() {
  {
    std::lock_guard lock(replyMu_);
    if (replied_) return {};
    // Writers waiting for the reply are let go: their frames meet a stream the peer forgot.
    replied_ = true;
    replyCv_.notify_all();
  }
  return conn_->sendReset(spdy::RefusedStream, shared_from_this());
}

base::Error Stream::Cancel() { return conn_->sendReset(spdy::Cancel, shared_from_this()); }

std::string Stream::String() const { return "stream:" + std::to_string(streamId_); }

bool Stream::IsFinished() const {
  std::lock_guard lock(finishLock_);
  return finished_;
}

netconn::Addr Stream::LocalAddr() const { return conn_->conn_->LocalAddr(); }
netconn::Addr Stream::RemoteAddr() const { return conn_->conn_->RemoteAddr(); }
base::Error Stream::SetDeadline(base::Time t) { return conn_->conn_->SetDeadline(t); }
base::Error Stream::SetReadDeadline(base::Time t) { return conn_->conn_->SetReadDeadline(t); }
base::Error Stream::SetWriteDeadline(base::Time t) { return conn_->conn_->SetWriteDeadline(t); }

}  // namespace norvak::buildplugin::spdystream

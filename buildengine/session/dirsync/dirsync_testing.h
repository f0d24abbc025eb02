// Two ends of an in-process packet stream, for tests and fuzz targets.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include "buildengine/session/dirsync/dirsync.h"

namespace norvak::buildengine::session::dirsync {

class queue {
 public:
  void Push(std::string p) {
    std::lock_guard lock(mu_);
    q_.push_back(std::move(p));
    cv_.notify_all();
  }
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  bool Pop(std::string& p) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !q_.empty() || closed_; });
    if (q_.empty()) return false;
    p = std::move(q_.front());
    q_.pop_front();
    return true;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> q_;
  bool closed_ = false;
};

// One end: sends into out, receives from in. Packets pass in their wire form through the
// decoder, as over a real stream.
class pipeEnd final : public Stream {
 public:
  pipeEnd(std::shared_ptr<queue> in, std::shared_ptr<queue> out) : in_(std::move(in)), out_(std::move(out)) {}
  ~pipeEnd() override { out_->Close(); }
  base::Error Send(const Packet& p) override {
    out_->Push(p.SerializeAsString());
    return {};
  }
  base::Error Recv(Packet& p) override {
    std::string b;
    if (!in_->Pop(b)) return base::ErrEOF;
    auto d = DecodePacket(b);
    if (!d.ok()) return d.error();
    p = std::move(*d);
    return {};
  }
  void Abort() override { in_->Close(); }
  base::Error CloseSend() override {
    out_->Close();
    return {};
  }

 private:
  std::shared_ptr<queue> in_, out_;
};

inline std::pair<std::unique_ptr<pipeEnd>, std::unique_ptr<pipeEnd>> Pipe() {
  auto a = std::make_shared<queue>(), b = std::make_shared<queue>();
  return {std::make_unique<pipeEnd>(a, b), std::make_unique<pipeEnd>(b, a)};
}

}  // namespace norvak::buildengine::session::dirsync

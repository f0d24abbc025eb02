#include "common/pkg/httpclient/pipe.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>

namespace norvak::httpclient {
namespace {

struct PipeState {
  std::mutex mu;
  std::condition_variable cv;
  // The part of the current write not yet taken by the reader.
  std::string_view pending;
  bool writing = false;  // a writer is inside Write; writes are taken one at a time
  bool writer_closed = false;
  base::Error writer_err;  // what reads see once the writer closed
  bool reader_closed = false;
};

class Reader : public ReadCloser {
 public:
  explicit Reader(std::shared_ptr<PipeState> s) : s_(std::move(s)) {}
  ~Reader() override { Close().IgnoreError(); }

  base::Result<size_t> Read(char* buf, size_t n) override {
    std::unique_lock lock(s_->mu);
    for (;;) {
      if (s_->reader_closed) return ErrClosedPipe;
      if (!s_->pending.empty()) break;
      if (s_->writer_closed) return s_->writer_err ? s_->writer_err : base::ErrEOF;
      s_->cv.wait(lock);
    }
    if (n == 0) return size_t{0};
    size_t take = std::min(n, s_->pending.size());
    std::memcpy(buf, s_->pending.data(), take);
    s_->pending.remove_prefix(take);
    if (s_->pending.empty()) s_->cv.notify_all();
    return take;
  }

  base::Error Close() override {
    std::lock_guard lock(s_->mu);
    s_->reader_closed = true;
    s_->cv.notify_all();
    return {};
  }

 private:
  std::shared_ptr<PipeState> s_;
};

class Writer : public PipeWriter {
 public:
  explicit Writer(std::shared_ptr<PipeState> s) : s_(std::move(s)) {}
  // A writer dropped without a close must not leave its reader waiting.
  ~Writer() override { Close(); }

  base::Result<size_t> Write(std::string_view data) override {
    std::unique_lock lock(s_->mu);
    s_->cv.wait(lock, [&] { return !s_->writing || s_->reader_closed || s_->writer_closed; });
    if (s_->writer_closed || s_->reader_closed) return ErrClosedPipe;
    if (data.empty()) return size_t{0};
    s_->writing = true;
    s_->pending = data;
    s_->cv.notify_all();
    s_->cv.wait(lock, [&] { return s_->pending.empty() || s_->reader_closed || s_->writer_closed; });
    size_t written = data.size() - s_->pending.size();
    s_->pending = {};
    s_->writing = false;
    s_->cv.notify_all();
    if (written < data.size()) return ErrClosedPipe;
    return written;
  }

  void CloseWithError(base::Error err) override {
    std::lock_guard lock(s_->mu);
    if (s_->writer_closed) return;
    s_->writer_closed = true;
    s_->writer_err = std::move(err);
    s_->cv.notify_all();
  }

 private:
  std::shared_ptr<PipeState> s_;
};

}  // namespace

std::pair<Body, std::shared_ptr<PipeWriter>> Pipe() {
  auto state = std::make_shared<PipeState>();
  return {std::make_shared<Reader>(state), std::make_shared<Writer>(state)};
}

}  // namespace norvak::httpclient

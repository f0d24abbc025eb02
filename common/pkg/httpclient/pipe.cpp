/*
 * Two in-memory pipes between a PipeWriter and a body reader, built by Pipe and BufferedPipe. Both
 * ends of a pipe share one state object with a mutex, condition variables and the close flags, so
 * either end may be dropped first. In the plain pipe the reader copies straight out of the
 * writer's own bytes while the writer waits; in the buffered one the bytes pass through a bounded
 * string. A writer's close lets the reader finish what is buffered and then see the error or the
 * end; a reader's close makes waiting and later writes fail.
 */
#include "common/pkg/httpclient/pipe.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>

namespace norvak::httpclient {
namespace {

struct PipeState {
  std::mutex mu;
  // A view into the caller's data, not a copy: it is valid because Write stays blocked until it
  // has reset the view.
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
  // Dropping the body counts as a close, so a writer blocked in Write is released.
  ~Reader() override { Close().IgnoreError(); }

  base::Result<size_t> Read(char* buf, size_t n) override {
    std::unique_lock lock(s_->mu);
    for (;;) {
      if (s_->reader_closed) return ErrClosedPipe;
      // Pending bytes are looked at before the writer's close, so that close does not hide them.
      if (!s_->pending.empty()) break;
      if (s_->writer_closed) return s_->writer_err ? s_->writer_err : base::ErrEOF;
      s_->cv.wait(lock);
    }
    if (n == 0) return size_t{0};
    size_t take = std::min(n, s_->pending.size());
    std::memcpy(buf, s_->pending.data(), take);
    s_->pending.remove_prefix(take);
    // The writer wants all its bytes taken. After "hello" and a read of 3, "lo" is left and nobody
    // is woken; the read that takes "lo" wakes it.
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
    // Writers from several threads queue here, so that one cannot replace the pending bytes of
    // another.
    s_->cv.wait(lock, [&] { return !s_->writing || s_->reader_closed || s_->writer_closed; });
    if (s_->writer_closed || s_->reader_closed) return ErrClosedPipe;
    if (data.empty()) return size_t{0};
    s_->writing = true;
    s_->pending = data;
    s_->cv.notify_all();
    s_->cv.wait(lock, [&] { return s_->pending.empty() || s_->reader_closed || s_->writer_closed; });
    // If the reader took 3 of 5 bytes and closed, written is 3 and the caller gets ErrClosedPipe
    // without the count.
    size_t written = data.size() - s_->pending.size();
    s_->pending = {};
    s_->writing = false;
    // This wakes the next queued writer as well as the reader, since both wait on the one
    // condition variable.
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

struct BufferedState {
  // At least one byte, since with none held() < capacity could not become true and a write would
  // wait for ever.
  explicit BufferedState(size_t cap) : capacity(std::max<size_t>(cap, 1)) {}
  const size_t capacity;
  std::mutex mu;
  std::condition_variable readable, writable;
  std::string buf;    // buf[start, end) is unread
  size_t start = 0;
  bool writer_closed = false;
  base::Error writer_err;
  bool reader_closed = false;
  size_t held() const { return buf.size() - start; }
};

class BufferedReader : public ReadCloser {
 public:
  explicit BufferedReader(std::shared_ptr<BufferedState> s) : s_(std::move(s)) {}
  ~BufferedReader() override { Close().IgnoreError(); }

  base::Result<size_t> Read(char* out, size_t n) override {
    std::unique_lock lock(s_->mu);
    s_->readable.wait(lock, [&] { return s_->reader_closed || s_->held() > 0 || s_->writer_closed; });
    if (s_->reader_closed) return ErrClosedPipe;
    if (s_->held() == 0) return s_->writer_err ? s_->writer_err : base::ErrEOF;
    if (n == 0) return size_t{0};
    const bool wasFull = s_->held() >= s_->capacity;
    const size_t take = std::min(n, s_->held());
    std::memcpy(out, s_->buf.data() + s_->start, take);
    s_->start += take;
    if (s_->held() == 0) {
      s_->buf.clear();
      s_->start = 0;
    }
    // A writer waits only for a full buffer: wake it once there is room again.
    if (wasFull && s_->held() < s_->capacity) s_->writable.notify_all();
    return take;
  }

  base::Error Close() override {
    std::lock_guard lock(s_->mu);
    s_->reader_closed = true;
    s_->buf.clear();
    s_->start = 0;
    s_->writable.notify_all();
    s_->readable.notify_all();
    return {};
  }

 private:
  std::shared_ptr<BufferedState> s_;
};

class BufferedWriter : public PipeWriter {
 public:
  explicit BufferedWriter(std::shared_ptr<BufferedState> s) : s_(std::move(s)) {}
  ~BufferedWriter() override { Close(); }

  base::Result<size_t> Write(std::string_view data) override {
    std::unique_lock lock(s_->mu);
    size_t written = 0;
    while (written < data.size()) {
      s_->writable.wait(lock, [&] { return s_->held() < s_->capacity || s_->reader_closed || s_->writer_closed; });
      if (s_->reader_closed || s_->writer_closed) return ErrClosedPipe;
      // With "abcd" buffered and 3 bytes read, start 3 >= 4 / 2, so only "d" is kept. With 1 byte
      // read the prefix stays, which saves a move; buf still stays below twice the capacity.
      if (s_->start > 0 && s_->start >= s_->buf.size() / 2) {  // drop what was read before growing
        s_->buf.erase(0, s_->start);
        s_->start = 0;
      }
      const bool wasEmpty = s_->held() == 0;
      const size_t take = std::min(data.size() - written, s_->capacity - s_->held());
      s_->buf.append(data.data() + written, take);
      written += take;
      // Readers wait only while nothing is held, so just the step from empty to filled needs a
      // wake-up.
      if (wasEmpty) s_->readable.notify_all();
    }
    return written;
  }

  void CloseWithError(base::Error err) override {
    std::lock_guard lock(s_->mu);
    if (s_->writer_closed) return;
    s_->writer_closed = true;
    s_->writer_err = std::move(err);
    s_->readable.notify_all();
    s_->writable.notify_all();
  }

 private:
  std::shared_ptr<BufferedState> s_;
};

}  // namespace

std::pair<Body, std::shared_ptr<PipeWriter>> BufferedPipe(size_t capacity) {
  auto state = std::make_shared<BufferedState>(capacity);
  return {std::make_shared<BufferedReader>(state), std::make_shared<BufferedWriter>(state)};
}

std::pair<Body, std::shared_ptr<PipeWriter>> Pipe() {
  auto state = std::make_shared<PipeState>();
  return {std::make_shared<Reader>(state), std::make_shared<Writer>(state)};
}

}  // namespace norvak::httpclient

/*
 * Implements adapters that forward to a stream object they borrow: each holds raw pointers, never
 * deletes them and so must not outlive what they point to. Callers get them through the New
 * functions, which hide the concrete classes. LineProcessor wraps nothing and instead keeps the
 * unfinished tail of its input between calls. Only ConcurrentWriter takes a lock; the counter of
 * PreemptableWriter and the line buffer are plain members, so tasks sharing one must serialise
 * their calls.
 */
#include "sync/pkg/stream/stream.h"

namespace norvak::sync::stream {

const base::Error ErrWritePreempted = base::Error::New("write preempted");

namespace {

const base::Error kMaximumBufferSizeExceeded = base::Error::New("maximum buffer size exceed");
constexpr int64_t kDefaultLineBufferSize = 65536;

class ConcurrentWriter final : public Writer {
 public:
  explicit ConcurrentWriter(Writer* w) : writer_(w) {}
  IOResult Write(const uint8_t* p, size_t n) override {
    std::lock_guard lock(lock_);
    return writer_->Write(p, n);
  }

 private:
  std::mutex lock_;
  Writer* writer_;
};

class FlushCloser final : public Closer {
 public:
  explicit FlushCloser(Flusher* f) : flusher_(f) {}
  base::Error Close() override { return flusher_->Flush(); }

 private:
  Flusher* flusher_;
};

class HashedWriter final : public Writer {
 public:
  HashedWriter(Writer* w, Hash* h) : writer_(w), hasher_(h) {}
  IOResult Write(const uint8_t* p, size_t n) override {
    IOResult res = writer_->Write(p, n);
    // Hashed after the write, and on failure too, because a writer may accept only a part. The min
    // keeps the hash inside p should the writer report more than n.
    hasher_->Write(p, std::min(res.n, n));
    return res;
  }

 private:
  Writer* writer_;
  Hash* hasher_;
};

class MultiCloser final : public Closer {
 public:
  explicit MultiCloser(std::vector<Closer*> c) : closers_(std::move(c)) {}
  base::Error Close() override {
    base::Error first;
    for (Closer* c : closers_) {
      base::Error err = c->Close();
      // Later failures are dropped, but the loop goes on so that each closer gets its call.
      if (err && !first) first = err;
    }
    return first;
  }

 private:
  std::vector<Closer*> closers_;
};

class MultiFlusher final : public Flusher {
 public:
  explicit MultiFlusher(std::vector<Flusher*> f) : flushers_(std::move(f)) {}
  base::Error Flush() override {
    for (Flusher* f : flushers_) NORVAK_RETURN_IF_ERROR(f->Flush());
    return {};
  }

 private:
  std::vector<Flusher*> flushers_;
};

class PreemptableWriter final : public Writer {
 public:
  PreemptableWriter(Writer* w, base::Context c, uint64_t interval)
      : writer_(w), cancelled_(std::move(c)), checkInterval_(interval) {}
  IOResult Write(const uint8_t* p, size_t n) override {
    // With interval 2 the counter goes 0, 1, 2 over two unchecked writes and the third looks at
    // the context. A refusal leaves the counter at 2, so the next write is checked again.
    if (writeCount_ == checkInterval_) {
      if (cancelled_.IsDone()) return {0, ErrWritePreempted};
      writeCount_ = 0;
    } else {
      writeCount_++;
    }
    return writer_->Write(p, n);
  }

 private:
  Writer* writer_;
  base::Context cancelled_;
  uint64_t checkInterval_;
  uint64_t writeCount_ = 0;
};

}  // namespace

std::unique_ptr<Writer> NewConcurrentWriter(Writer* w) { return std::make_unique<ConcurrentWriter>(w); }
std::unique_ptr<Closer> NewFlushCloser(Flusher* f) { return std::make_unique<FlushCloser>(f); }
std::unique_ptr<Writer> NewHashedWriter(Writer* w, Hash* h) { return std::make_unique<HashedWriter>(w, h); }
std::unique_ptr<Closer> NewMultiCloser(std::vector<Closer*> c) { return std::make_unique<MultiCloser>(std::move(c)); }
std::unique_ptr<Flusher> NewMultiFlusher(std::vector<Flusher*> f) {
  return std::make_unique<MultiFlusher>(std::move(f));
}
std::unique_ptr<Writer> NewPreemptableWriter(Writer* w, base::Context cancelled, uint64_t checkInterval) {
  return std::make_unique<PreemptableWriter>(w, std::move(cancelled), checkInterval);
}

IOResult LineProcessor::Write(const uint8_t* p, size_t n) {
  int64_t limit = MaximumBufferSize == 0 ? kDefaultLineBufferSize : MaximumBufferSize;
  // Counts the carried-over tail plus the whole new write before any line is split off, so 65,537
  // newlines are refused at once. A refused write leaves pending_ as it was.
  if (limit >= 0 && pending_.size() + n > static_cast<size_t>(limit)) return {0, kMaximumBufferSizeExceeded};
  pending_.append(reinterpret_cast<const char*>(p), n);
  size_t start = 0;
  for (size_t nl; (nl = pending_.find('\n', start)) != std::string::npos; start = nl + 1) {
    // The view points into pending_, so it is valid only while the callback runs.
    std::string_view line(pending_.data() + start, nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (Callback) Callback(line);
  }
  // After "ab\r\ncd" the tail "cd" stays and waits for its newline.
  pending_.erase(0, start);
  return {n, {}};
}

}  // namespace norvak::sync::stream

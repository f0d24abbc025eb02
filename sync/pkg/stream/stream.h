// Adapters around byte streams: serialised writers, line splitting, hashing what is
// written, preemptable copies and flushing or closing a stack of layers in one call.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "sync/pkg/stream/io.h"

namespace norvak::sync::stream {

// Each Write holds a lock for the whole inner write, so writes of several tasks never
// interleave.
std::unique_ptr<Writer> NewConcurrentWriter(Writer* w);

// A closer whose Close flushes and closes nothing.
std::unique_ptr<Closer> NewFlushCloser(Flusher* f);

// Feeds the hash exactly the bytes the wrapped writer accepted.
std::unique_ptr<Writer> NewHashedWriter(Writer* w, Hash* h);

// Closes every closer in order, also after failures; the first failure is returned.
std::unique_ptr<Closer> NewMultiCloser(std::vector<Closer*> closers);

// Flushes in order and stops at the first failure.
std::unique_ptr<Flusher> NewMultiFlusher(std::vector<Flusher*> flushers);

// The failure of a write refused because its operation was cancelled.
extern const base::Error ErrWritePreempted;

// Looks at the cancellation every checkInterval + 1 writes (every write for 0).
std::unique_ptr<Writer> NewPreemptableWriter(Writer* w, base::Context cancelled, uint64_t checkInterval);

// Splits what is written into lines (without the newline and a carriage return before it)
// and hands each complete line to Callback on the writing task.
class LineProcessor final : public Writer {
 public:
  std::function<void(std::string_view)> Callback;
  // 0: 65,536 pending bytes at most; negative: no limit.
  int64_t MaximumBufferSize = 0;

  IOResult Write(const uint8_t* p, size_t n) override;
  using Writer::Write;

 private:
  std::string pending_;
};

}  // namespace norvak::sync::stream

// Stands between one VM log source and its file: keeps what a crash report needs and reports a
// crash when the source's output shows one or when a source that should run for good ends.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/partial.h"
#include "common/pkg/errordef/errordef.h"

namespace norvak::corehost::logwrite {

// The most recent writes, each cut to max bytes, at most max of them.
class ringBuffer {
 public:
  explicit ringBuffer(size_t max) : max_(max) {}
  void add(std::string_view chunk);
  const std::deque<std::string>& writes() const { return writes_; }

 private:
  std::deque<std::string> writes_;
  size_t max_;
};

// Where a detector's file goes; the rotated log file in production.
class SourceFile {
 public:
  virtual ~SourceFile() = default;
  virtual base::Partial<size_t> Write(std::string_view p) = 0;
  virtual base::Error Close() = 0;
};

using FailureHandler = std::function<void(const errordef::DesktopError&)>;

class goFailureDetector {
 public:
  static constexpr size_t kMax = 4096;
  goFailureDetector(std::string source, std::shared_ptr<SourceFile> underlying, FailureHandler handler)
      : source_(std::move(source)), underlying_(std::move(underlying)), handler_(std::move(handler)) {}

  base::Partial<size_t> Write(std::string_view chunk);
  base::Error Close();

 private:
  errordef::DesktopError report(std::string_view suffix, const std::string& lines) const;

  std::string source_;
  std::shared_ptr<SourceFile> underlying_;
  FailureHandler handler_;
  std::mutex m_;
  bool found_ = false;
  // From the write that held the crash header on, bounded like the ring: a source that keeps
  // writing after a crash must not grow the backend's memory without end.
  std::vector<std::string> panic_;
  size_t panicDropped_ = 0;
  ringBuffer lastLogs_{kMax};
};

// Removes terminal escape sequences.
std::string StripEscapes(std::string_view line);

}  // namespace norvak::corehost::logwrite

// A file's bytes as a body stream, read as the reader asks for them: a large file is never held
// in memory.
#pragma once

#include "common/pkg/httpclient/httpclient.h"

namespace norvak::httpclient {

// Owns the descriptor, which Close (or the destructor) closes.
class FdBody final : public ReadCloser {
 public:
  explicit FdBody(int fd) : fd_(fd) {}
  ~FdBody() override;
  FdBody(const FdBody&) = delete;
  FdBody& operator=(const FdBody&) = delete;
  base::Result<size_t> Read(char* buf, size_t n) override;
  base::Error Close() override;

 private:
  int fd_;
};

// The file at path, opened for reading.
base::Result<Body> OpenFileBody(const std::string& path);

}  // namespace norvak::httpclient

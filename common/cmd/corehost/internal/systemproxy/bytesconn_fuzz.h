// A connection that reads the fuzzer's bytes and swallows what is written.
#pragma once

#include <cstring>
#include <string>

#include "common/pkg/netconn/conn.h"

namespace norvak::corehost::systemproxy::fuzzing {

class bytesConn : public netconn::Conn {
 public:
  explicit bytesConn(std::string data) : data_(std::move(data)) {}
  base::Result<size_t> Read(void* buf, size_t n) override {
    if (at_ >= data_.size()) return base::ErrEOF;
    size_t k = std::min(n, data_.size() - at_);
    std::memcpy(buf, data_.data() + at_, k);
    at_ += k;
    return k;
  }
  base::Result<size_t> Write(const void*, size_t n) override { return n; }
  base::Error Close() override { return {}; }
  base::Error CloseWrite() override { return {}; }
  netconn::Addr LocalAddr() const override { return {"fuzz", ""}; }
  netconn::Addr RemoteAddr() const override { return {"fuzz", ""}; }
  base::Error SetDeadline(base::Time) override { return {}; }
  base::Error SetReadDeadline(base::Time) override { return {}; }
  base::Error SetWriteDeadline(base::Time) override { return {}; }

 private:
  std::string data_;
  size_t at_ = 0;
};

}  // namespace norvak::corehost::systemproxy::fuzzing

// For fuzz targets: a peer that has sent the given bytes and then ended, swallowing what is
// written to it.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/netconn/conn.h"

namespace norvak::netconn::fuzzing {

class ScriptedConn : public Conn {
 public:
  explicit ScriptedConn(std::string data) : data_(std::move(data)) {}
  base::Result<size_t> Read(void* buf, size_t n) override {
    if (pos_ == data_.size()) return base::ErrEOF;
    // Short reads, as a socket delivers them.
    const size_t k = std::min({n, data_.size() - pos_, size_t{1} + pos_ % 1500});
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  base::Result<size_t> Write(const void*, size_t n) override { return n; }
  base::Error Close() override { return {}; }
  base::Error CloseWrite() override { return {}; }
  Addr LocalAddr() const override { return {"unix", "proxy"}; }
  Addr RemoteAddr() const override { return {"unix", "peer"}; }
  base::Error SetDeadline(base::Time) override { return {}; }
  base::Error SetReadDeadline(base::Time) override { return {}; }
  base::Error SetWriteDeadline(base::Time) override { return {}; }

 private:
  std::string data_;
  size_t pos_ = 0;
};

}  // namespace norvak::netconn::fuzzing

// Internal to the proxy's fuzz targets: a peer that has sent the given bytes and then ended.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "common/pkg/netconn/conn.h"
#include "common/pkg/proxy/passthrough.h"

namespace norvak::proxy::fuzzing {

class ScriptedConn : public netconn::Conn {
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
  netconn::Addr LocalAddr() const override { return {"unix", "proxy"}; }
  netconn::Addr RemoteAddr() const override { return {"unix", "peer"}; }
  base::Error SetDeadline(base::Time) override { return {}; }
  base::Error SetReadDeadline(base::Time) override { return {}; }
  base::Error SetWriteDeadline(base::Time) override { return {}; }

 private:
  std::string data_;
  size_t pos_ = 0;
};

// Dials engines that answer with the given bytes.
class ScriptedDialer : public Dialer {
 public:
  explicit ScriptedDialer(std::string answer) : answer_(std::move(answer)) {}
  base::Result<std::unique_ptr<ConnWriteCloser>> Dial(const base::Context&) override {
    return std::unique_ptr<ConnWriteCloser>(std::make_unique<ScriptedConn>(answer_));
  }
  std::string TargetEngine() const override { return "fuzz"; }

 private:
  std::string answer_;
};

}  // namespace norvak::proxy::fuzzing

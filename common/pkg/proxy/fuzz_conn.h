// Internal to the proxy's fuzz targets: engines that answer with the fuzzer's bytes.
#pragma once

#include <string>

#include "platform/netconn/scripted_fuzz.h"
#include "common/pkg/proxy/passthrough.h"

namespace norvak::proxy::fuzzing {

using netconn::fuzzing::ScriptedConn;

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

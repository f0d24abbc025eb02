// For tests of any package: telemetry exporting to a loopback receiver of the test's own.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "base/context.h"
#include "common/pkg/telemetry/otel.h"
#include "common/pkg/telemetry/otlptest/receiver.h"

namespace norvak::telemetry::testing {

// Starts a receiver on a fresh socket and sets telemetry up to export to it; the destructor
// shuts telemetry down (off again) and stops the receiver.
class LoopbackTelemetry {
 public:
  explicit LoopbackTelemetry(const std::string& service = "test", OTelConfig config = {}) {
    dir_ = std::filesystem::temp_directory_path() / ("otlp-" + std::to_string(::getpid()) + "-" + std::to_string(++n_));
    std::filesystem::create_directories(dir_);
    receiver_ = std::make_unique<otlptest::Receiver>((dir_ / "collector.sock").string());
    config.OTLPEndpoint = receiver_->Endpoint();
    auto shutdown = InitializeOTel(base::Context::Background(), service, config);
    if (shutdown.ok()) shutdown_ = *shutdown;
  }
  ~LoopbackTelemetry() {
    if (shutdown_) {
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
      shutdown_(ctx);
      cancel();
    }
    receiver_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  LoopbackTelemetry(const LoopbackTelemetry&) = delete;
  LoopbackTelemetry& operator=(const LoopbackTelemetry&) = delete;

  otlptest::Receiver& receiver() { return *receiver_; }
  // Exports what is pending now (spans and one collection of metrics).
  void Flush() {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
    ForceFlush(ctx).IgnoreError();
    cancel();
  }

 private:
  static inline int n_ = 0;
  std::filesystem::path dir_;
  std::unique_ptr<otlptest::Receiver> receiver_;
  ShutdownFunc shutdown_;
};

}  // namespace norvak::telemetry::testing

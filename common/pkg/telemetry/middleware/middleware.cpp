#include "common/pkg/telemetry/middleware/middleware.h"

#include "common/pkg/telemetry/metrics.h"

namespace norvak::telemetry::middleware {
namespace {

// Records the handler's time when it returns and also when it unwinds.
class durationRecorder {
 public:
  durationRecorder(const base::Context& ctx, Attributes attributes)
      : ctx_(ctx), attributes_(std::move(attributes)), start_(std::chrono::steady_clock::now()) {}
  durationRecorder(const durationRecorder&) = delete;
  durationRecorder& operator=(const durationRecorder&) = delete;
  ~durationRecorder() {
    IntHistogram("request_duration", "ms")
        .Record(ctx_, ElapsedMillis(std::chrono::steady_clock::now() - start_), attributes_);
  }

 private:
  const base::Context& ctx_;
  Attributes attributes_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace

int64_t ElapsedMillis(std::chrono::nanoseconds elapsed) { return elapsed.count() / 1000000; }

// The service's server span is the one the IPC server opens around every handler, so the
// name only identifies the server here.
ipc::InterceptorFunc Middleware(const std::string& /*service*/) {
  return [](ipc::HandlerFunc next) -> ipc::HandlerFunc {
    return [next = std::move(next)](ipc::Session& s) -> base::Error {
      const base::Context& ctx = s.Context().Context();
      Attributes attributes{{"path", s.Context().Path()}, {"method", s.Context().Method()}};
      CountIncrIntUnit(ctx, "request", 1, "", attributes);
      durationRecorder recorder(ctx, std::move(attributes));
      return next(s);
    };
  };
}

}  // namespace norvak::telemetry::middleware

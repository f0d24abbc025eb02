/*
 * Provides a back-end that refuses all work: Install returns a fixed "not implemented" error, and
 * Run logs a warning and hands the same error to done before returning, so whoever waits for the
 * callback is not left waiting.
 */
#include "common/pkg/inference/backends/vllm/vllm.h"

#include "common/pkg/logger/logger.h"

namespace norvak::inference::backends::vllm {
namespace {

const base::Error ErrNotImplemented = base::Error::New("not implemented");

class backend : public Backend {
 public:
  std::string Name() const override { return "vllm"; }
  base::Error Install(const base::Context&) override { return ErrNotImplemented; }
  void Run(const base::Context&, const std::string&, const std::string&, BackendMode, RunDone done) override {
    static const logger::ComponentLogger log = logger::Component("inference-vllm");
    log.Warn("vLLM backend is not yet supported");
    done(ErrNotImplemented);
  }
};

}  // namespace

std::shared_ptr<Backend> New() { return std::make_shared<backend>(); }

}  // namespace norvak::inference::backends::vllm

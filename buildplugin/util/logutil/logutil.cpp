#include "buildplugin/util/logutil/logutil.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/pkg/logger/logger.h"
#include "common/pkg/logger/writer.h"

namespace norvak::buildplugin::util::logutil {
namespace {

class bufferedWriter final : public logger::Writer {
 public:
  explicit bufferedWriter(std::shared_ptr<logger::Writer> w) : w_(std::move(w)), buf_(std::string()) {}

  base::Partial<size_t> Write(std::string_view p) override {
    // The lock spans the real write too: a write that comes during the resume waits for it, so
    // nothing held is overtaken.
    std::lock_guard held(mu_);
    if (buf_) {
      buf_->append(p);
      return {p.size(), {}};
    }
    return w_->Write(p);
  }

  const std::shared_ptr<logger::Writer>& inner() const { return w_; }

  void resume() {
    std::lock_guard held(mu_);
    if (!buf_) return;
    if (!buf_->empty()) w_->Write(*buf_).IgnoreError();  // the held lines have nowhere else to go
    buf_.reset();
  }

 private:
  std::mutex mu_;
  std::shared_ptr<logger::Writer> w_;
  std::optional<std::string> buf_;  // none once resumed
};

}  // namespace

std::function<void()> Pause(const std::shared_ptr<logger::Logger>& l) {
  // A formatter that settles on its first use whether its output is a terminal settles on the
  // real output, not on the holding buffer.
  if (auto f = l->GetFormatter()) f->Format(logger::Entry{}).IgnoreError();
  std::shared_ptr<bufferedWriter> bw;
  l->WrapOutput([&](std::shared_ptr<logger::Writer> out) {
    bw = std::make_shared<bufferedWriter>(std::move(out));
    return bw;
  });
  return [bw, weak = std::weak_ptr<logger::Logger>(l)] {
    bw->resume();
    // A writer that passes everything through is kept only where a later pause wraps it.
    if (auto held = weak.lock()) {
      held->WrapOutput([&](std::shared_ptr<logger::Writer> out) { return out == bw ? bw->inner() : out; });
    }
  };
}

}  // namespace norvak::buildplugin::util::logutil

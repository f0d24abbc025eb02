#include "common/cmd/corehost/internal/engines/engine/runslot.h"

namespace norvak::corehost::engines::engine {

void RunSlot::Lock::lock() {
  std::unique_lock l(m_);
  cv_.wait(l, [&] { return !held_; });
  held_ = true;
}

bool RunSlot::Lock::try_lock() {
  std::lock_guard l(m_);
  if (held_) return false;
  held_ = true;
  return true;
}

void RunSlot::Lock::unlock() {
  {
    std::lock_guard l(m_);
    held_ = false;
  }
  cv_.notify_all();
}

RunSlot::Run::Run(RunSlot& slot, const base::Context& parent) : lock_(slot.runMutex_) {
  auto [ctx, cancel] = base::WithCancel(parent);
  ctx_ = ctx;
  cancel_ = cancel;
  std::lock_guard l(slot.m_);
  slot.cancel_ = cancel;
  ready_ = slot.ready_;
}

RunSlot::Run::~Run() {
  ready_->Close();
  cancel_();
}

void RunSlot::Stop() {
  base::CancelFunc cancel;
  {
    std::lock_guard l(m_);
    cancel = cancel_;
  }
  cancel();
  std::lock_guard held(runMutex_);
}

void RunSlot::ResetState() {
  std::lock_guard held(runMutex_);
  std::lock_guard l(m_);
  ready_ = std::make_shared<base::Channel<base::Error>>(1);
}

base::Error RunSlot::WaitForReady(const base::Context& ctx) {
  std::shared_ptr<base::Channel<base::Error>> ready;
  {
    std::lock_guard l(m_);
    ready = ready_;
  }
  std::optional<base::Error> r = ready->Recv(ctx);
  if (r) return *r;
  return ready->Closed() ? base::Error{} : ctx.Err();
}

}  // namespace norvak::corehost::engines::engine

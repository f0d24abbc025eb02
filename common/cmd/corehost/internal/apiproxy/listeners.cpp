#include "common/cmd/corehost/internal/apiproxy/listeners.h"

#include <atomic>

#include "base/no_destructor.h"
#include "common/pkg/logger/logger.h"
#include "platform/accept_retry.h"

namespace norvak::corehost::apiproxy {

namespace {

const logger::ComponentLogger& Log() {
  static base::NoDestructor<logger::ComponentLogger> log(logger::Component("apiproxy"));
  return *log;
}

}  // namespace

void Listeners::Add(std::shared_ptr<netconn::Listener> l) {
  if (Default.size() < 2) {
    Default.push_back(std::move(l));
  } else if (!Linux) {
    Linux = std::move(l);
  } else {
    Windows = std::move(l);
  }
}

base::Error Listeners::Close() {
  std::vector<base::Error> errs;
  for (auto& l : Default)
    if (l) errs.push_back(l->Close());
  if (Linux) errs.push_back(Linux->Close());
  if (Windows) errs.push_back(Windows->Close());
  return base::Join(std::move(errs));
}

class closableListener : public netconn::Listener {
 public:
  explicit closableListener(std::shared_ptr<neverCloseListener> parent) : parent_(std::move(parent)) {}
  base::Result<std::unique_ptr<netconn::Conn>> Accept(const base::Context& ctx) override {
    auto& p = *parent_;
    // The context's end wakes the wait through the parent's condition.
    auto stop = base::AfterFuncScoped(ctx, [&p] {
      std::lock_guard g(p.m_);
      p.cv_.notify_all();
    });
    auto r = [&]() -> base::Result<std::unique_ptr<netconn::Conn>> {
      std::unique_lock l(p.m_);
      // Another cycle's view may take a connection first: wait again then.
      p.cv_.wait(l, [&] { return p.pending_ || p.failed_ || closed_ || ctx.IsDone(); });
      if (closed_) return base::Error::New("listener closed");
      if (p.pending_) {
        auto c = std::move(p.pending_);
        p.cv_.notify_all();
        return c;
      }
      if (p.failed_) return p.acceptErr_;
      return ctx.Err();
    }();
    stop();
    return r;
  }
  base::Error Close() override {
    if (alreadyClosed_.exchange(true)) return {};
    Log().Infof("closing %s", Addr().String());
    std::lock_guard l(parent_->m_);
    closed_ = true;
    parent_->cv_.notify_all();
    return {};
  }
  netconn::Addr Addr() const override {
    auto a = parent_->Addr();
    return {"closableListener:" + a.network, a.address};
  }

 private:
  std::shared_ptr<neverCloseListener> parent_;
  bool closed_ = false;  // under the parent's mutex
  std::atomic<bool> alreadyClosed_{false};
};

neverCloseListener::neverCloseListener(std::shared_ptr<netconn::Listener> l) : l_(std::move(l)) {
  loop_ = base::Task("apiproxy-never-close", [this] { acceptLoop(); });
}

neverCloseListener::~neverCloseListener() {
  Shutdown();
  loop_.Join();
}

void neverCloseListener::acceptLoop() {
  platform::AcceptBackoff backoff;
  while (true) {
    auto c = l_->Accept(base::Context::Background());
    std::unique_lock l(m_);
    if (!c.ok() && platform::IsTransientAcceptError(c.error()) && !closed_) {
      // Out of descriptors or memory: the pipe serves again once other connections end.
      const auto pause = backoff.Next();
      Log().Warnf("accepting a connection on %s failed, retrying in %v: %v", l_->Addr().String(),
                  std::chrono::duration_cast<base::Duration>(pause), c.error());
      cv_.wait_for(l, pause, [&] { return closed_; });
      continue;
    }
    if (!c.ok()) {
      acceptErr_ = c.error();
      failed_ = true;
      cv_.notify_all();
      return;
    }
    backoff.Reset();
    pending_ = std::move(*c);
    cv_.notify_all();
    // Held until a serving cycle takes it, so a client that connects between cycles is
    // served by the next one.
    cv_.wait(l, [&] { return !pending_ || closed_; });
    if (closed_ && pending_) {
      (void)pending_->Close();
      pending_.reset();
      return;
    }
  }
}

void neverCloseListener::Close() {
  std::lock_guard l(m_);
  if (closed_) return;
  closed_ = true;
  Log().Infof("closing %s", l_->Addr().String());
  cv_.notify_all();
}

void neverCloseListener::Shutdown() {
  Close();
  (void)l_->Close();
}

std::shared_ptr<netconn::Listener> neverCloseListener::makeClosable() {
  auto c = std::make_shared<closableListener>(shared_from_this());
  Log().Infof("created %s", c->Addr().String());
  return c;
}

netconn::Addr neverCloseListener::Addr() const {
  auto a = l_->Addr();
  return {"neverCloseListener:" + a.network, a.address};
}

}  // namespace norvak::corehost::apiproxy

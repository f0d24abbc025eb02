// Taking the channels the peer opens: blocking, without waiting, or from the event loop.
#include <unistd.h>

#include <mutex>

#include "base/loop.h"
#include "common/pkg/socketforward/libproxy/multiplexer.h"
#include "common/pkg/socketforward/libproxy/mux_internal.h"

namespace norvak::socketforward::libproxy {

void MuxCore::UpdateAcceptReadyLocked() {
  const bool ready = shutdown_ || !pending_accept_.empty();
  if (ready == accept_signalled_) return;
  if (ready) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t ignored = ::write(accept_ready_, &one, sizeof one);
  } else {
    uint64_t v;
    [[maybe_unused]] ssize_t ignored = ::read(accept_ready_, &v, sizeof v);
  }
  accept_signalled_ = ready;
}

base::Result<Accepted> MuxCore::Admit(std::shared_ptr<Channel> ch) {
  SizeWindow(*ch);
  if (auto err = ch->SendWindowUpdate()) return err;
  Destination d = ch->destination();
  return Accepted{Present(std::move(ch)), std::move(d)};
}

std::optional<Accepted> MuxCore::TryAcceptReading() {
  std::shared_ptr<Channel> ch;
  {
    std::lock_guard lk(meta_mu_);
    if (shutdown_ || pending_accept_.empty()) return std::nullopt;
    ch = std::move(pending_accept_.front());
    pending_accept_.pop_front();
    UpdateAcceptReadyLocked();
  }
  SizeWindow(*ch);
  if (!ch->SendWindowUpdateIfRoom()) {
    std::lock_guard lk(meta_mu_);
    pending_accept_.push_front(std::move(ch));
    UpdateAcceptReadyLocked();
    return std::nullopt;
  }
  Destination d = ch->destination();
  return Accepted{Present(std::move(ch)), std::move(d)};
}

base::Result<Accepted> Multiplexer::Accept(const base::Context& ctx) {
  MuxCore& core = *core_;
  const uint64_t reg = base::detail::OnDone(ctx, [weak = core.self_] {
    if (auto c = weak.lock()) {
      std::lock_guard l(c->meta_mu_);
      c->accept_cv_.notify_all();
    }
  });
  std::shared_ptr<Channel> ch;
  base::Error err;
  {
    std::unique_lock lk(core.meta_mu_);
    for (;;) {
      if (ctx.IsDone()) {
        err = ctx.Err();
        break;
      }
      if (core.shutdown_) {
        err = ErrMultiplexerNotRunning;
        break;
      }
      if (!core.pending_accept_.empty()) {
        ch = std::move(core.pending_accept_.front());
        core.pending_accept_.pop_front();
        core.UpdateAcceptReadyLocked();
        break;
      }
      core.accept_cv_.wait(lk);
    }
  }
  if (reg != 0) base::detail::RemoveOnDone(ctx, reg);
  if (err) return err;
  return core.Admit(std::move(ch));
}

std::optional<base::Result<Accepted>> Multiplexer::TryAccept() {
  MuxCore& core = *core_;
  std::shared_ptr<Channel> ch;
  {
    std::lock_guard lk(core.meta_mu_);
    if (core.shutdown_) return base::Result<Accepted>(ErrMultiplexerNotRunning);
    if (core.pending_accept_.empty()) return std::nullopt;
    ch = std::move(core.pending_accept_.front());
    core.pending_accept_.pop_front();
    core.UpdateAcceptReadyLocked();
  }
  return core.Admit(std::move(ch));
}

int Multiplexer::ReadyFd() const { return core_->accept_ready_; }

base::Error RunAccepting(const base::Context& ctx, Multiplexer& m, const ChannelServe& serve, ServeOn on) {
  std::mutex mu;
  base::LoopRegistration watch;  // under mu: the callback arms it again
  base::Error ended;
  // One taker at a time, so that serve sees the channels one by one in the order opened. The
  // link's reader never waits for the turn: what it leaves, the loop's watch sees.
  std::mutex turn;
  // Takes what waits; false once the accepting is over.
  auto take = [&] {
    std::lock_guard t(turn);
    while (auto a = m.TryAccept()) {
      if (!a->ok()) {
        std::lock_guard lk(mu);
        if (!ended) ended = a->error();
        m.Close().IgnoreError();  // the link ends with its accepting
        return false;
      }
      serve(std::move(**a));
    }
    return true;
  };
  {
    std::lock_guard lk(mu);
    watch = base::EventLoop::Process().WatchFdOnce("mux accept", m.ReadyFd(), base::kLoopReadable, [&](uint32_t) {
      if (!take()) return;
      std::lock_guard l(mu);
      watch.Rearm();
    });
  }
  if (on == ServeOn::kReader) {
    m.core_->on_open_ = [&] {
      std::unique_lock t(turn, std::try_to_lock);
      if (!t) return;
      while (auto a = m.core_->TryAcceptReading()) serve(std::move(*a));
    };
  }
  m.Run(ctx);
  m.core_->on_open_ = nullptr;
  base::LoopRegistration done;
  {
    std::lock_guard lk(mu);
    done = std::move(watch);
  }
  done.Reset();
  // The end itself, when the watch had no turn to see it.
  bool seen;
  {
    std::lock_guard lk(mu);
    seen = static_cast<bool>(ended);
  }
  if (!seen) (void)take();
  return ended;
}

}  // namespace norvak::socketforward::libproxy

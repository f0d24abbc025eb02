#include "buildengine/client/dialbridge.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "base/format.h"
#include "base/rand.h"

namespace norvak::buildengine::client {

// One connection of gRPC's and the one dialled for it, copied both ways; the end of either
// direction is passed on as a half-close, and both ends close once both directions are over.
struct dialBridge::relay {
  std::unique_ptr<netconn::FdConn> local;
  std::unique_ptr<netconn::Conn> remote;
  base::PoolJob up, down;
  std::atomic<int> running{2};
  std::atomic<bool> done{false};

  static void copy(netconn::Conn& from, netconn::Conn& to) {
    char buf[64 << 10];
    for (;;) {
      auto n = from.Read(buf, sizeof buf);
      if (!n.ok()) break;
      if (!to.Write(buf, *n).ok()) break;
    }
    to.CloseWrite().IgnoreError();  // the other side may have gone already
  }
  void finished() {
    if (--running == 0) {
      local->Close().IgnoreError();  // both directions are over; what is left is to let go
      remote->Close().IgnoreError();
      done = true;
    }
  }
  void close() {
    local->Close().IgnoreError();  // ending the relay is all that is asked
    remote->Close().IgnoreError();
  }
};

base::Result<std::unique_ptr<dialBridge>> dialBridge::Start(ContextDialer dialer, std::string target) {
  std::unique_ptr<dialBridge> b(new dialBridge());
  b->dialer_ = std::move(dialer);
  b->target_ = std::move(target);
  // An abstract socket: a process killed with bridges open leaves nothing behind. Only our own
  // uid gets in, so nobody else gets our dialer; a name taken already is drawn again.
  for (int attempt = 0;; attempt++) {
    b->socket_ = base::Sprintf("@norvak-dial-%d-%x", ::getpid(), base::RandomInt63());
    auto l = platform::ListenUnix(b->socket_, 0600, platform::AllowUIDs({getuid()}));
    if (l.ok()) {
      b->listener_ = std::move(*l);
      break;
    }
    if (attempt == 4 || base::ErrnoOf(l.error()) != EADDRINUSE) return l.error();
  }
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  b->ctx_ = ctx;
  b->cancel_.Reset(cancel);
  dialBridge* self = b.get();
  b->watch_ = base::EventLoop::Process().WatchFd("buildengine dial bridge", b->listener_->Fd(), base::kLoopReadable,
                                                 [self](uint32_t) { self->onReadable(); });
  return b;
}

void dialBridge::onReadable() {
  for (;;) {
    auto accepted = listener_->TryAcceptSocket();
    if (!accepted) return;
    if (!accepted->ok()) return;
    auto local = std::move(**accepted);
    auto remote = dialer_(ctx_, target_);
    if (!remote.ok()) {
      // gRPC sees the connection end at once and reports the node unavailable.
      local->Close().IgnoreError();
      continue;
    }
    auto r = std::make_shared<relay>();
    r->local = std::move(local);
    r->remote = std::move(*remote);
    {
      std::lock_guard lock(mu_);
      relays_.remove_if([](const std::shared_ptr<relay>& old) { return old->done.load(); });
      if (closed_) {
        r->close();
        return;
      }
      relays_.push_back(r);
    }
    relay* raw = r.get();
    r->up = base::PoolJob("buildengine dial up", [raw] {
      relay::copy(*raw->local, *raw->remote);
      raw->finished();
    });
    r->down = base::PoolJob("buildengine dial down", [raw] {
      relay::copy(*raw->remote, *raw->local);
      raw->finished();
    });
  }
}

void dialBridge::Close() {
  watch_.Reset();
  cancel_.Cancel();
  std::list<std::shared_ptr<relay>> relays;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    relays.swap(relays_);
  }
  for (auto& r : relays) r->close();
  relays.clear();  // joins the copies, which the closes have ended
  if (listener_) listener_->Close().IgnoreError();  // nothing waits on it any more
}

dialBridge::~dialBridge() { Close(); }

}  // namespace norvak::buildengine::client

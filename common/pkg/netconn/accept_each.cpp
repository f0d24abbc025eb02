#include "common/pkg/netconn/accept_each.h"

#include <condition_variable>
#include <mutex>

#include "base/loop.h"

namespace norvak::netconn {

namespace {

base::Error acceptOnLoop(const base::Context& ctx, PlatformListener& l,
                         const std::function<bool(std::unique_ptr<Conn>)>& serve) {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  base::Error result;
  auto end = [&](base::Error why) {
    std::lock_guard lock(m);
    if (done) return;
    done = true;
    result = std::move(why);
    cv.notify_all();
  };
  auto& loop = base::EventLoop::Process();
  auto accept = loop.WatchFd("accept each", l.Platform().Fd(), base::kLoopReadable, [&](uint32_t) {
    while (auto c = l.Platform().TryAccept()) {
      if (!c->ok()) {
        // A close when the caller stops ends the accepting: that is no failure.
        end(ctx.IsDone() ? base::Error() : c->error());
        return;
      }
      std::unique_ptr<Conn> conn = FromPlatform(std::move(**c), l.Addr().Network());
      // One that arrives as ctx ends would be served after its server has stopped.
      if (ctx.IsDone()) {
        conn->Close().IgnoreError();
        end({});
        return;
      }
      if (!serve(std::move(conn))) {
        end({});
        return;
      }
    }
  });
  auto stop = loop.WhenDone("accept each stop", ctx, [&] { end({}); }, base::RunOn::kLoop);
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return done; });
  }
  // Once reset, neither callback runs: what they capture may go.
  accept.Reset();
  stop.Reset();
  return result;
}

}  // namespace

base::Error AcceptEach(const base::Context& ctx, Listener& l, const std::function<bool(std::unique_ptr<Conn>)>& serve) {
  if (auto* pl = dynamic_cast<PlatformListener*>(&l)) return acceptOnLoop(ctx, *pl, serve);
  while (!ctx.IsDone()) {
    auto c = l.Accept(ctx);
    if (ctx.IsDone()) {
      if (c.ok()) (*c)->Close().IgnoreError();
      return {};
    }
    if (!c.ok()) return c.error();
    if (!serve(std::move(*c))) return {};
  }
  return {};
}

}  // namespace norvak::netconn

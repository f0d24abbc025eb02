#include "common/pkg/services/forward_accept.h"

#include <mutex>

#include "base/loop.h"
#include "common/pkg/socketforward/virtual.h"

namespace norvak::services {

namespace {

struct accepting : std::enable_shared_from_this<accepting> {
  std::shared_ptr<::norvak::socketforward::listener> l;
  Accepting with;
  FinishFunc finish;
  std::mutex m;
  base::LoopRegistration accept, end;
  bool stopped = false;

  void acceptWaiting(const base::Context& ctx) {
    while (auto c = l->TryAccept()) {
      if (!c->ok()) {
        // Closed by someone else than this task: the serving ends with it.
        if (!ctx.IsDone()) stop(c->error());
        return;
      }
      if (auto err = with.conn(std::move(**c))) {
        stop(err);
        return;
      }
    }
  }

  void stop(const base::Error& why) {
    auto self = shared_from_this();  // the end's callback, let go below, may hold the last reference
    base::LoopRegistration a, e;
    {
      std::lock_guard lock(m);
      if (stopped) return;
      stopped = true;
      a = std::move(accept);
      e = std::move(end);
    }
    a.Reset();  // from the accept's own callback it does not wait
    e.Reset();
    base::Error err = with.stop(why);
    finish(err);
  }
};

}  // namespace

base::Result<StartFunc> ForwardAndAccept(const std::string& name,
                                              std::function<Accepting(const base::Context&)> start, size_t buffer) {
  return ForwardAndStart(name, [start = std::move(start)](const base::Context& ctx,
                                                               std::shared_ptr<::norvak::socketforward::listener> l,
                                                               FinishFunc finish) {
    auto st = std::make_shared<accepting>();
    st->l = l;
    st->with = start(ctx);
    st->finish = std::move(finish);
    auto& loop = base::EventLoop::Process();
    std::lock_guard lock(st->m);
    st->accept = loop.WatchFd("forwarded accept", l->ReadyFd(), base::kLoopReadable,
                              [raw = st.get(), ctx](uint32_t) { raw->acceptWaiting(ctx); });
    // The state lives until its end: the registrations it owns are let go there.
    st->end = loop.WhenDone("forwarded accept stop", ctx, [st] { st->stop({}); });
  }, buffer);
}

}  // namespace norvak::services

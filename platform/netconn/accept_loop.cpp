#include "platform/netconn/accept_loop.h"

#include <memory>
#include <mutex>
#include <tuple>

#include "base/loop.h"
#include "platform/netconn/listening.h"

namespace norvak::netconn {

void StartAcceptEach(const base::Context& parent, Listener& l, AcceptServe serve,
                     std::function<void(base::Error)> finish) {
  auto* ready = dynamic_cast<ReadyListener*>(&l);
  if (ready == nullptr) return finish(base::Error::New("the listener has no descriptor to watch"));
  struct accepting {
    base::Context ctx;
    base::CancelFunc cancel;
    std::mutex m;
    base::Error err;                      // under m
    base::LoopRegistration watch, stop;  // under m: the stop may come before the start has returned
  };
  auto a = std::make_shared<accepting>();
  std::tie(a->ctx, a->cancel) = base::WithCancel(parent);
  auto& loop = base::EventLoop::Process();
  std::lock_guard lock(a->m);
  a->watch = loop.WatchFd("accept each", ready->ReadyFd(), base::kLoopReadable,
                          [a, ready, serve = std::move(serve)](uint32_t) {
                            while (auto c = ready->TryAccept()) {
                              if (!c->ok()) {
                                // A close when the caller stops ends the accepting: that is no failure.
                                if (!a->ctx.IsDone()) {
                                  std::lock_guard l(a->m);
                                  if (!a->err) a->err = c->error();
                                }
                                a->cancel();
                                return;
                              }
                              if (a->ctx.IsDone()) {
                                // Came as the accepting ended: it would be served after its server.
                                (**c)->Close().IgnoreError();
                                return;
                              }
                              if (!serve(std::move(**c))) {
                                a->cancel();
                                return;
                              }
                            }
                          });
  a->stop = loop.WhenDone("accept each stop", a->ctx, [a, finish = std::move(finish)] {
    base::LoopRegistration watch, self;
    base::Error err;
    {
      std::lock_guard l(a->m);
      watch = std::move(a->watch);
      self = std::move(a->stop);
      err = a->err;
    }
    watch.Reset();  // serve runs no more once this returns
    // Its own registration: the function, and with it the last hold of a, goes once it returns.
    self.Reset();
    finish(std::move(err));
  });
}

}  // namespace norvak::netconn

/*
 * Accepts on several listeners at once and holds the caller until the first reason to stop. A
 * listener whose descriptor is a listening socket is drained by an event loop callback, while any
 * other gets a task that blocks in Accept. Both kinds pass connections through take and report
 * through end, which wakes the caller. The caller then cancels the inner context and releases the
 * watches and tasks before returning, since they hold references to its locals.
 */
#include "platform/netconn/accept_each.h"

#include <condition_variable>
#include <mutex>

#include "base/loop.h"
#include "base/task.h"
#include "platform/netconn/listening.h"

namespace norvak::netconn {

base::Error AcceptEach(const base::Context& ctx, Listener& l, const AcceptServe& serve) {
  return AcceptEach(ctx, {{&l, serve}});
}

base::Error AcceptEach(const base::Context& ctx, const std::vector<Accepting>& ls) {
  auto [inner, cancel] = base::WithCancel(ctx);
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  base::Error result;
  // The first call decides the result; later ones, such as those the cancel below sets off, change
  // nothing.
  auto end = [&](base::Error why) {
    std::lock_guard lock(m);
    if (done) return;
    done = true;
    result = std::move(why);
    cv.notify_all();
  };
  // One connection: false once accepting ends, the connection closed when it came too late
  // (it would be served after its server has stopped).
  auto take = [&, inner = inner](const Accepting& a, std::unique_ptr<Conn> c) {
    if (inner.IsDone()) {
      c->Close().IgnoreError();
      end({});
      return false;
    }
    if (!a.serve(std::move(c))) {
      end({});
      return false;
    }
    return true;
  };
  auto& loop = base::EventLoop::Process();
  std::vector<base::LoopRegistration> watches;
  std::vector<base::Task> blocking;
  for (const Accepting& a : ls) {
    auto* ready = dynamic_cast<ReadyListener*>(a.listener);
    if (ready != nullptr && IsListeningSocket(ready->ReadyFd())) {
      watches.push_back(loop.WatchFd("accept each", ready->ReadyFd(), base::kLoopReadable,
                                     [&, ready, inner = inner](uint32_t) {
                                       while (auto c = ready->TryAccept()) {
                                         if (!c->ok()) {
                                           // A close when the caller stops ends the accepting: that is no failure.
                                           end(inner.IsDone() ? base::Error() : c->error());
                                           return;
                                         }
                                         if (!take(a, std::move(**c))) return;
                                       }
                                     }));
      continue;
    }
    blocking.emplace_back("accept each", [&, inner = inner] {
      while (!inner.IsDone()) {
        auto c = a.listener->Accept(inner);
        if (!c.ok()) {
          end(inner.IsDone() ? base::Error() : c.error());
          return;
        }
        if (!take(a, std::move(*c))) return;
      }
      end({});
    });
  }
  // With ls empty, or only idle watched listeners in it, this alone wakes the wait below when ctx
  // ends.
  auto stop = loop.WhenDone("accept each stop", inner, [&] { end({}); }, base::RunOn::kLoop);
  {
    std::unique_lock lock(m);
    // The predicate also covers an end that came before this wait, whose notify nobody heard.
    cv.wait(lock, [&] { return done; });
  }
  // Must come before the tasks are cleared: one still in Accept learns from inner that it should
  // return.
  cancel();
  // Once reset (and joined), no callback runs: what they capture may go.
  for (auto& w : watches) w.Reset();
  stop.Reset();
  blocking.clear();
  return result;
}

}  // namespace norvak::netconn

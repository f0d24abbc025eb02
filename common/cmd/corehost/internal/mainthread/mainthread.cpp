/*
 * Lends the thread that sits in Run to functions sent from other threads, through a queue with
 * room for one waiting function. A cancelled context ends Run's loop once the backend function has
 * returned, and Wait puts a promise on top of Go to carry an error back.
 */
#include "common/cmd/corehost/internal/mainthread/mainthread.h"

#include <atomic>
#include <future>

#include "base/channel.h"
#include "base/panic.h"
#include "base/task.h"

namespace norvak::corehost::mainthread {
namespace {

std::atomic<bool> g_created{false};

class mt : public MainThread {
 public:
  void Go(std::function<void()> fn) override { taskQueue.Send(std::move(fn)).IgnoreError(); }

  base::Error Run(std::function<base::Error()> fn) override {
    auto [done, finish] = base::WithCancel(base::Context::Background());
    base::Error result;
    base::Task task("mainthread run", [&, finish = finish] {
      result = fn();
      finish();
    });
    for (;;) {
      auto next = taskQueue.Recv(done);
      if (!next) break;
      (*next)();
    }
    // The task writes result before it cancels the context, and joining it first means no thread
    // still uses these locals on return.
    task.Join();
    return result;
  }

  base::Error Wait(std::function<base::Error()> fn) override {
    std::promise<base::Error> p;
    auto f = p.get_future();
    Go([&] { p.set_value(fn()); });
    return f.get();
  }

 private:
  base::Channel<std::function<void()>> taskQueue{1};
};

}  // namespace

std::shared_ptr<MainThread> New() {
  bool expected = false;
  if (!g_created.compare_exchange_strong(expected, true)) base::ThrowPanic("only one mainthread instance can be created");
  return std::make_shared<mt>();
}

}  // namespace norvak::corehost::mainthread

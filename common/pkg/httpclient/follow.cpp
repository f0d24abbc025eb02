#include "common/pkg/httpclient/follow.h"

#include <mutex>
#include <utility>

#include "base/loop.h"
#include "common/pkg/httpclient/wire.h"

namespace norvak::httpclient {
namespace {

// Runs step on a worker of the event loop's pool at once, then each time the descriptor it
// returns becomes readable, until it returns -1: a wait for what a connection has not sent yet
// is a registration, not a thread.
class Stepper : public std::enable_shared_from_this<Stepper> {
 public:
  Stepper(const char* name, std::function<int()> step) : name_(name), step_(std::move(step)) {}

  void Start() {
    std::lock_guard lock(m_);
    next_ = base::EventLoop::Process().Post(name_, [run = Run()] { run(0); });
  }
  // Once it has returned step is not running and never runs again (from step itself it cannot
  // wait: step then just never runs again).
  void Stop() {
    base::LoopRegistration next;
    {
      std::lock_guard lock(m_);
      stopped_ = true;
      next = std::move(next_);
    }
    next.Reset();
  }

 private:
  // The stepper stays alive while step runs, even when its owner goes meanwhile.
  std::function<void(uint32_t)> Run() {
    return [weak = weak_from_this()](uint32_t) {
      if (auto self = weak.lock()) self->Step();
    };
  }
  void Step() {
    int fd = step_();
    std::lock_guard lock(m_);
    if (fd < 0 || stopped_) return;
    // Last: the watch may fire on another worker at once.
    next_ = base::EventLoop::Process().WatchFdOnce(name_, fd, base::kLoopReadable, Run());
  }

  const char* name_;
  std::function<int()> step_;
  std::mutex m_;
  bool stopped_ = false;
  // The registration that runs step next; replaced only by the step that runs.
  base::LoopRegistration next_;
};

}  // namespace

struct BodyFollow::State {
  Body body;
  std::function<void(std::string_view)> on_data;
  std::function<void(base::Error)> on_end;
  std::shared_ptr<Stepper> stepper;
  std::mutex m;
  bool stopped = false;  // by Reset
  bool ended = false;    // on_end has been called or is being called

  // Reads what has arrived; the descriptor to wait on for more, or -1 once the body has ended.
  int Drain() {
    char buf[16 * 1024];
    for (;;) {
      base::Result<size_t> got = wire::ReadBodyNow(*body, buf, sizeof buf);
      if (got.ok()) {
        on_data(std::string_view(buf, *got));
        continue;
      }
      if (got.error() == netconn::ErrUnsupported) return Wait();
      if (got.error() != netconn::ErrNotReady) return End(got.error());
      int fd = wire::BodyFd(*body);
      return fd >= 0 ? fd : End(base::ErrClosed);
    }
  }

  // A body that only Read can serve: this worker waits in it, outside the pool's bound.
  int Wait() {
    base::LongWork waiting;
    char buf[16 * 1024];
    for (;;) {
      base::Result<size_t> got = body->Read(buf, sizeof buf);
      if (!got.ok()) return End(got.error());
      on_data(std::string_view(buf, *got));
    }
  }

  int End(base::Error err) {
    {
      std::lock_guard lock(m);
      if (stopped || ended) return -1;
      ended = true;
    }
    on_end(std::move(err));
    return -1;
  }
};

BodyFollow::BodyFollow(const char* name, Body body, std::function<void(std::string_view)> on_data,
                       std::function<void(base::Error)> on_end)
    : st_(std::make_shared<State>()) {
  st_->body = std::move(body);
  st_->on_data = std::move(on_data);
  st_->on_end = std::move(on_end);
  st_->stepper = std::make_shared<Stepper>(name, [weak = std::weak_ptr<State>(st_)] {
    auto st = weak.lock();
    return st ? st->Drain() : -1;
  });
  st_->stepper->Start();
}

BodyFollow& BodyFollow::operator=(BodyFollow&& other) noexcept {
  if (this != &other) {
    Reset();
    st_ = std::move(other.st_);
  }
  return *this;
}

void BodyFollow::Reset() {
  if (!st_) return;
  {
    std::lock_guard lock(st_->m);
    st_->stopped = true;
  }
  // Closed first: it wakes a worker waiting in Read.
  st_->body->Close().IgnoreError();
  st_->stepper->Stop();
  st_.reset();
}

struct AnswerWait::State {
  std::unique_ptr<wire::Exchange> ex;
  std::unique_ptr<CancelGuard> guard;
  RequestPtr req;
  std::function<void(base::Result<ResponsePtr>)> done;
  std::shared_ptr<Stepper> stepper;
  std::mutex m;
  bool over = false;  // done called, or stopped by Reset

  // Reads what has arrived of the head; the descriptor to wait on for more, or -1 once done.
  int Step() {
    const bool head_request = req->Method == "HEAD";
    base::Error err = wire::ReadHeadNow(*ex, head_request);
    if (err == netconn::ErrNotReady) return PollFd(*ex->conn);
    if (err == netconn::ErrUnsupported) {
      base::LongWork waiting;
      err = wire::ReadHead(*ex, head_request);
    }
    base::Result<ResponsePtr> answer =
        err ? base::Result<ResponsePtr>(req->Ctx.IsDone() ? req->Ctx.Err() : err)
            : base::Result<ResponsePtr>(wire::AnswerOnConn(std::move(ex), std::move(guard), req));
    {
      std::lock_guard lock(m);
      if (over) return -1;
      over = true;
    }
    done(std::move(answer));
    return -1;
  }
};

AnswerWait RoundTripOnConnLater(const char* name, std::unique_ptr<netconn::Conn> conn, const RequestPtr& req,
                                std::function<void(base::Result<ResponsePtr>)> done) {
  AnswerWait wait;
  auto st = std::make_shared<AnswerWait::State>();
  st->ex = std::make_unique<wire::Exchange>();
  st->ex->conn = std::move(conn);
  st->guard = std::make_unique<CancelGuard>(req->Ctx, *st->ex->conn);
  st->req = req;
  st->done = std::move(done);
  if (base::Error err = wire::WriteRequest(*st->ex, *req, false, {})) {
    st->done(req->Ctx.IsDone() ? req->Ctx.Err() : err);
    return wait;
  }
  st->stepper = std::make_shared<Stepper>(name, [weak = std::weak_ptr<AnswerWait::State>(st)] {
    auto s = weak.lock();
    return s ? s->Step() : -1;
  });
  st->stepper->Start();
  wait.st_ = std::move(st);
  return wait;
}

AnswerWait& AnswerWait::operator=(AnswerWait&& other) noexcept {
  if (this != &other) {
    Reset();
    st_ = std::move(other.st_);
  }
  return *this;
}

void AnswerWait::Reset() {
  if (!st_) return;
  {
    std::lock_guard lock(st_->m);
    st_->over = true;
  }
  st_->stepper->Stop();
  // The exchange is the step's until it has stopped; a wait ended early closes its connection.
  if (st_->ex) st_->ex->conn->Close().IgnoreError();
  st_.reset();
}

}  // namespace norvak::httpclient

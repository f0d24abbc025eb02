#include "osmason/pkg/init/events/events.h"

#include <algorithm>

#include "base/format.h"
#include "common/pkg/logger/logger.h"

namespace norvak::osmason::init::events {

namespace {

const logger::ComponentLogger& Log() {
  static const auto* log = new logger::ComponentLogger(logger::Component("events"));
  return *log;
}

std::string Describe(const void* p) { return base::Sprintf("%p", p); }

}  // namespace

Broadcaster::Broadcaster() { task_ = std::make_unique<base::Task>("broadcaster", [this] { Run(); }); }

Broadcaster::~Broadcaster() {
  Close().IgnoreError();
  task_.reset();
}

base::Error Broadcaster::Submit(Op op) {
  auto o = std::make_shared<Op>(std::move(op));
  std::unique_lock l(mu_);
  if (shutdown_) return ErrSinkClosed;
  ops_.push_back(o);
  cv_.notify_all();
  cv_.wait(l, [&] { return o->done; });
  return o->err;
}

base::Error Broadcaster::Write(const Event& event) { return Submit({Op::kWrite, event, nullptr}); }
base::Error Broadcaster::Add(SinkPtr sink) { return Submit({Op::kAdd, {}, std::move(sink)}); }
base::Error Broadcaster::Remove(SinkPtr sink) { return Submit({Op::kRemove, {}, std::move(sink)}); }

base::Error Broadcaster::Close() {
  std::unique_lock l(mu_);
  shutdown_ = true;
  cv_.notify_all();
  cv_.wait(l, [this] { return closed_; });
  return {};
}

std::string Broadcaster::String() {
  std::lock_guard l(mu_);
  return base::Sprintf("map[adds:%d closed:%t events:%d removes:%d shutdown:%t sinks:%d]",
                       std::count_if(ops_.begin(), ops_.end(), [](const auto& o) { return o->kind == Op::kAdd; }),
                       closed_, std::count_if(ops_.begin(), ops_.end(), [](const auto& o) { return o->kind == Op::kWrite; }),
                       std::count_if(ops_.begin(), ops_.end(), [](const auto& o) { return o->kind == Op::kRemove; }),
                       shutdown_, sinks_.size());
}

void Broadcaster::Run() {
  while (true) {
    std::unique_lock l(mu_);
    cv_.wait(l, [this] { return !ops_.empty() || shutdown_; });
    if (shutdown_) {
      // Calls not taken yet find the broadcaster closed.
      for (auto& o : ops_) {
        o->err = ErrSinkClosed;
        o->done = true;
      }
      ops_.clear();
      l.unlock();
      for (const auto& s : sinks_) {
        auto err = s->Close();
        if (err && err != ErrSinkClosed) {
          Log().WithField("events.sink", Describe(s.get())).WithField("error", err.Message()).Error(
              "broadcaster: closing sink failed");
        }
      }
      l.lock();
      closed_ = true;
      cv_.notify_all();
      return;
    }
    auto o = ops_.front();
    ops_.pop_front();
    if (o->kind == Op::kWrite) {
      o->done = true;  // taken: the writer goes on while the sinks get it
      cv_.notify_all();
    }
    l.unlock();
    switch (o->kind) {
      case Op::kRemove: {
        auto it = std::find(sinks_.begin(), sinks_.end(), o->sink);
        if (it != sinks_.end()) sinks_.erase(it);
        break;
      }
      case Op::kAdd:
        if (std::find(sinks_.begin(), sinks_.end(), o->sink) == sinks_.end()) sinks_.push_back(o->sink);
        break;
      case Op::kWrite:
        for (auto it = sinks_.begin(); it != sinks_.end();) {
          auto err = (*it)->Write(o->event);
          if (err == ErrSinkClosed) {
            it = sinks_.erase(it);
            continue;
          }
          if (err) {
            Log().WithField("event", o->event.type().name()).WithField("events.sink", Describe(it->get()))
                .WithField("error", err.Message()).Error("broadcaster: dropping event");
          }
          ++it;
        }
        break;
    }
    if (o->kind != Op::kWrite) {
      std::lock_guard g(mu_);
      o->done = true;
      cv_.notify_all();
    }
  }
}

Channel::Channel(size_t room) : C(room) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  closing_ = ctx;
  close_ = cancel;
}

base::Error Channel::Write(const Event& event) {
  if (closing_.IsDone() || C.Send(event, closing_)) return ErrSinkClosed;
  return {};
}

base::Error Channel::Close() {
  std::call_once(once_, [this] {
    close_();
    closed_.Close();
  });
  return {};
}

std::string Channel::String() { return base::Sprintf("map[C:%s closed:%s]", Describe(&C), Describe(&closed_)); }

base::Error Filter::Write(const Event& event) {
  if (closed_) return ErrSinkClosed;
  if (matcher_->Match(event)) return dst_->Write(event);
  return {};
}

base::Error Filter::Close() {
  if (closed_) return {};
  closed_ = true;
  return dst_->Close();
}

Queue::Queue(SinkPtr dst) : dst_(std::move(dst)) {
  task_ = std::make_unique<base::Task>("eventqueue", [this] { Run(); });
}

Queue::~Queue() {
  Close().IgnoreError();
  task_.reset();
}

base::Error Queue::Write(const Event& event) {
  std::lock_guard l(mu_);
  if (closed_) return ErrSinkClosed;
  events_.push_back(event);
  cond_.notify_all();
  return {};
}

base::Error Queue::Close() {
  std::unique_lock l(mu_);
  if (closed_) return {};
  closed_ = true;
  cond_.notify_all();
  cond_.wait(l, [this] { return drained_; });
  return dst_->Close();
}

void Queue::Run() {
  while (true) {
    std::unique_lock l(mu_);
    cond_.wait(l, [this] { return !events_.empty() || closed_; });
    if (events_.empty()) {
      drained_ = true;
      cond_.notify_all();
      return;
    }
    Event e = std::move(events_.front());
    events_.pop_front();
    l.unlock();
    if (auto err = dst_->Write(e)) {
      Log().WithField("event", e.type().name()).WithField("sink", Describe(dst_.get())).WithField("error", err.Message())
          .Debug("eventqueue: dropped event");
    }
  }
}

}  // namespace norvak::osmason::init::events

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

base::Error Broadcaster::Write(const Event& event) {
  int fired = base::Select(base::Context::Background(),
                           {base::SelectCase::Send(events_, event), base::SelectCase::Recv(closed_)});
  return fired == 0 ? base::Error() : ErrSinkClosed;
}

base::Error Broadcaster::Configure(base::Channel<Request>& queue, SinkPtr sink) {
  Request req{std::move(sink), std::make_shared<base::Channel<base::Error>>(1)};
  int fired = base::Select(base::Context::Background(),
                           {base::SelectCase::Send(queue, req), base::SelectCase::Recv(closed_)});
  if (fired != 0) return ErrSinkClosed;
  base::Error err;
  fired = base::Select(base::Context::Background(),
                       {base::SelectCase::Recv<base::Error>(*req.reply, [&](auto e) { err = e.value_or(base::Error()); }),
                        base::SelectCase::Recv(closed_)});
  return fired == 0 ? err : ErrSinkClosed;
}

base::Error Broadcaster::Add(SinkPtr sink) { return Configure(adds_, std::move(sink)); }
base::Error Broadcaster::Remove(SinkPtr sink) { return Configure(removes_, std::move(sink)); }

base::Error Broadcaster::Close() {
  std::call_once(once_, [this] { shutdown_.Close(); });
  closed_.Recv();
  return {};
}

std::string Broadcaster::String() {
  std::string sinks;
  // Read by the run task alone while it runs: a debug text may race, as it does elsewhere.
  for (const auto& s : sinks_) sinks += (sinks.empty() ? "" : " ") + Describe(s.get());
  return base::Sprintf("map[adds:%s closed:%s events:%s removes:%s shutdown:%s sinks:[%s]]", Describe(&adds_),
                       Describe(&closed_), Describe(&events_), Describe(&removes_), Describe(&shutdown_), sinks);
}

void Broadcaster::Run() {
  while (true) {
    std::optional<Event> event;
    std::optional<Request> add, remove;
    bool shutdown = false;
    base::Select(base::Context::Background(),
                 {base::SelectCase::Recv<int>(shutdown_, [&](auto) { shutdown = true; }),
                  base::SelectCase::Recv<Request>(removes_, [&](auto r) { remove = std::move(r); }),
                  base::SelectCase::Recv<Request>(adds_, [&](auto r) { add = std::move(r); }),
                  base::SelectCase::Recv<Event>(events_, [&](auto e) { event = std::move(e); })});
    if (shutdown) {
      for (const auto& s : sinks_) {
        auto err = s->Close();
        if (err && err != ErrSinkClosed) {
          Log().WithField("events.sink", Describe(s.get())).WithField("error", err.Message()).Error(
              "broadcaster: closing sink failed");
        }
      }
      closed_.Close();
      return;
    }
    if (remove) {
      auto it = std::find(sinks_.begin(), sinks_.end(), remove->sink);
      if (it != sinks_.end()) sinks_.erase(it);
      remove->reply->TrySend(base::Error());
    } else if (add) {
      if (std::find(sinks_.begin(), sinks_.end(), add->sink) == sinks_.end()) sinks_.push_back(add->sink);
      add->reply->TrySend(base::Error());
    } else if (event) {
      for (auto it = sinks_.begin(); it != sinks_.end();) {
        auto err = (*it)->Write(*event);
        if (err == ErrSinkClosed) {
          it = sinks_.erase(it);
          continue;
        }
        if (err) {
          Log().WithField("event", event->type().name()).WithField("events.sink", Describe(it->get()))
              .WithField("error", err.Message()).Error("broadcaster: dropping event");
        }
        ++it;
      }
    }
  }
}

base::Error Channel::Write(const Event& event) {
  int fired = base::Select(base::Context::Background(), {base::SelectCase::Send(C, event), base::SelectCase::Recv(closed_)});
  return fired == 0 ? base::Error() : ErrSinkClosed;
}

base::Error Channel::Close() {
  std::call_once(once_, [this] { closed_.Close(); });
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

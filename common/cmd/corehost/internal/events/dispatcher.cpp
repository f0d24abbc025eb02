#include "common/cmd/corehost/internal/events/dispatcher.h"

#include "base/loop.h"
#include "common/pkg/logger/logger.h"

namespace norvak::corehost::events {

namespace {

const logger::ComponentLogger& log() {
  static const logger::ComponentLogger l = logger::Component("events");
  return l;
}

}  // namespace

// ---- forwarder ----

base::Error norvakEventForwarder::HandleEvent(Event event) {
  if (event.Norvak.empty()) return {};
  std::lock_guard lock(m_);
  if (event.Timestamp < last_.Timestamp) {
    log().Infof("dropping earlier event: %s (earlier than %s)", event.String(), last_.String());
    return {};
  }
  last_ = event;
  std::erase_if(waitChans_, [&](const std::shared_ptr<base::Channel<Event>>& ch) {
    if (ch->Closed()) return true;
    // Keep only the newest: take out an undelivered older event first.
    (void)ch->TryRecv();
    (void)ch->TrySend(event);
    return false;
  });
  return {};
}

std::shared_ptr<base::Channel<Event>> norvakEventForwarder::WaitChan() {
  std::lock_guard lock(m_);
  auto ch = std::make_shared<base::Channel<Event>>(1);
  waitChans_.push_back(ch);
  if (last_.Timestamp != 0) (void)ch->TrySend(last_);
  return ch;
}

// ---- dispatcher ----

struct dispatcher::delivery {
  struct push {
    std::mutex mu;
    std::condition_variable cv;
    int remaining = 0;
    base::Error first;
  };
  Event event;
  std::shared_ptr<push> waiter;  // null when the pusher does not wait for this listener
};

struct dispatcher::receiver {
  explicit receiver(std::shared_ptr<EventListener> l) : listener(std::move(l)) {}

  // A delivery the pusher no longer counts on: it stops waiting for it.
  static void Settle(const delivery& d, const base::Error& err) {
    if (!d.waiter) return;
    std::lock_guard lock(d.waiter->mu);
    if (err && !d.waiter->first) d.waiter->first = err;
    if (--d.waiter->remaining == 0) d.waiter->cv.notify_all();
  }

  // With mu held: delivers what is pending on a worker of the pool, in order, unless a
  // delivery runs already. An idle listener holds no thread.
  void Schedule() {
    if (scheduled) return;
    scheduled = true;
    drain = base::EventLoop::Process().Post("event listener", [this] { Drain(); });
  }

  void Drain() {
    // A listener may take its time over an event.
    base::LongWork long_work;
    std::unique_lock lock(mu);
    while (!pending.empty()) {
      delivery d = std::move(pending.front());
      pending.pop_front();
      busy = true;
      lock.unlock();
      base::Error err = listener->HandleEvent(d.event);
      if (err) log().Errorf("a receiver failed to handle event: %v", err);
      Settle(d, err);
      lock.lock();
      busy = false;
    }
    scheduled = false;
    cv.notify_all();
  }

  std::shared_ptr<EventListener> listener;
  std::mutex mu;
  std::condition_variable cv;  // a delivery ended
  std::deque<delivery> pending;
  bool busy = false;
  bool scheduled = false;
  base::LoopRegistration drain;  // under mu
};

dispatcher::dispatcher(Clock clock, DispatcherOptions options)
    : clock_(std::move(clock)), options_(options), forwarder_(std::make_shared<norvakEventForwarder>()) {
  Subscribe(forwarder_);
}

dispatcher::~dispatcher() {
  std::vector<std::shared_ptr<receiver>> receivers;
  {
    std::lock_guard lock(m_);
    receivers.swap(receivers_);
  }
  // What is pending is still delivered.
  for (auto& r : receivers) {
    base::LoopRegistration drain;
    {
      std::unique_lock lock(r->mu);
      r->cv.wait(lock, [&] { return !r->scheduled; });
      drain = std::move(r->drain);
    }
    drain.Reset();
  }
}

void dispatcher::Subscribe(std::shared_ptr<EventListener> listener) {
  auto r = std::make_shared<receiver>(std::move(listener));
  std::lock_guard lock(m_);
  receivers_.insert(receivers_.begin(), std::move(r));
}

base::Error dispatcher::PushEvent(Event event) {
  if (event.Timestamp != 0) {
    event.HasServerTimestamp = true;
  } else {
    event.Timestamp = base::UnixNano(clock_());
    event.HasServerTimestamp = false;
    log().Infof("adding server timestamp to event (%s): %s", event.Source, event.String());
  }
  std::vector<std::shared_ptr<receiver>> receivers;
  {
    std::lock_guard lock(m_);
    receivers = receivers_;
  }
  auto waiter = std::make_shared<delivery::push>();
  for (auto& r : receivers) {
    std::lock_guard lock(r->mu);
    // A listener still busy with earlier events is not waited for: it would hold every
    // pusher behind it.
    bool behind = r->busy || !r->pending.empty();
    delivery d{event, behind ? nullptr : waiter};
    if (d.waiter) {
      std::lock_guard wl(waiter->mu);
      ++waiter->remaining;
    }
    if (r->pending.size() >= options_.max_backlog) {
      log().Warnf("listener is stuck: dropping its oldest undelivered event %s", r->pending.front().event.String());
      receiver::Settle(r->pending.front(), {});
      r->pending.pop_front();
    }
    r->pending.push_back(std::move(d));
    r->Schedule();
  }
  std::unique_lock lock(waiter->mu);
  if (!waiter->cv.wait_for(lock, options_.push_wait, [&] { return waiter->remaining == 0; })) {
    log().Warnf("a receiver is slow to handle event %s: delivering it in the background", event.String());
  }
  return waiter->first;
}

std::shared_ptr<dispatcher> NewDispatcher(Clock clock, DispatcherOptions options) {
  return std::make_shared<dispatcher>(std::move(clock), options);
}

}  // namespace norvak::corehost::events

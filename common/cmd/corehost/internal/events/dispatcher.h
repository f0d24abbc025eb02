// The backend's event hub: every state change that several components care about is pushed
// here and handed to every subscribed listener; the engine-state forwarder keeps the latest
// engine state for wait queues.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/error.h"
#include "base/task.h"
#include "base/time.h"
#include "common/pkg/backend/events/events.h"

namespace norvak::corehost::events {

using Event = backend::events::Event;

class EventListener {
 public:
  virtual ~EventListener() = default;
  virtual base::Error HandleEvent(Event event) = 0;
};

class Dispatcher {
 public:
  virtual ~Dispatcher() = default;
  virtual base::Error PushEvent(Event event) = 0;
  virtual void Subscribe(std::shared_ptr<EventListener> listener) = 0;
};

using Clock = std::function<base::Time()>;

// The engine-state forwarder: the latest accepted engine-state event and its wait queues.
class EventHandler : public EventListener {
 public:
  virtual std::shared_ptr<base::Channel<Event>> WaitChan() = 0;
};

class norvakEventForwarder : public EventHandler {
 public:
  base::Error HandleEvent(Event event) override;
  // A queue that holds at most the newest undelivered event; closing it unsubscribes.
  std::shared_ptr<base::Channel<Event>> WaitChan() override;

 private:
  std::mutex m_;
  Event last_;
  std::vector<std::shared_ptr<base::Channel<Event>>> waitChans_;
};

// Delivery never makes a pusher wait for a slow listener: each listener is served in order on
// a worker of the event loop's pool while it has events (an idle one holds no thread), a push waits for the listeners' answers for at most `push_wait`, and a listener
// that is still busy with earlier events is not waited for at all. A listener that stays
// stuck loses its oldest undelivered events beyond `max_backlog`.
struct DispatcherOptions {
  base::Duration push_wait = std::chrono::seconds(1);
  size_t max_backlog = 256;
};

class dispatcher : public Dispatcher {
 public:
  explicit dispatcher(Clock clock, DispatcherOptions options = {});
  ~dispatcher() override;

  base::Error PushEvent(Event event) override;
  void Subscribe(std::shared_ptr<EventListener> listener) override;
  std::shared_ptr<norvakEventForwarder> Forwarder() const { return forwarder_; }

 private:
  struct delivery;
  struct receiver;

  Clock clock_;
  DispatcherOptions options_;
  std::shared_ptr<norvakEventForwarder> forwarder_;
  std::mutex m_;
  std::vector<std::shared_ptr<receiver>> receivers_;  // newest subscriber first, forwarder last
};

// The one dispatcher of the backend, with the real clock and the forwarder as its receiver.
std::shared_ptr<dispatcher> NewDispatcher(Clock clock = base::Now, DispatcherOptions options = {});

}  // namespace norvak::corehost::events

// The environments' events, fanned out to every open stream by one broker task: publishers and
// subscribers talk to it through queues. A stream that does not keep up never slows anyone: it
// is let go at the first event its queue has no room for, so it ends rather than miss events.
#pragma once

#include <memory>
#include <string>

#include "base/channel.h"
#include "base/describe.h"

namespace norvak::worktable::events {

struct Event {
  std::string ID;
  std::string Status;
  std::string Message;
  std::string Name;
  friend bool operator==(const Event&, const Event&) = default;
};
BOOST_DESCRIBE_STRUCT(Event, (), (ID, Status, Message, Name))
NORVAK_TAGS(Event, {"ID", R"(json:"id")"}, {"Status", R"(json:"status")"}, {"Message", R"(json:"message")"},
            {"Name", R"(json:"name")"})

// A subscriber's queue; the broker closes it after the subscriber left, or when an event finds
// it full (the reader then drains it and sees it closed). It holds a burst: a status change
// publishes two events and the steps of creates side by side follow each other closely, so
// with a few slots a stream whose writer was only held up a moment on a busy machine was cut;
// one that stops reading is still let go after a bounded number of events.
using Subscriber = std::shared_ptr<base::Channel<Event>>;
inline constexpr size_t kSubscriberSlots = 64;

class Broker {
 public:
  virtual ~Broker() = default;
  // Runs the broker on the calling task until Stop.
  virtual void Start() = 0;
  virtual void Stop() = 0;
  // An event the broker handles before it has taken the queue in is not delivered to it.
  virtual Subscriber Subscribe() = 0;
  virtual void Unsubscribe(const Subscriber& s) = 0;
  virtual void Publish(const Event& e) = 0;
};

std::unique_ptr<Broker> NewBroker();

}  // namespace norvak::worktable::events

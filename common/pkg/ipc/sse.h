// Latest-value server-sent events: a publisher whose subscribers are GET requests and
// receive the newest published value at once, then every newer one, as "data: <json>\n\n".
// A slow subscriber skips to the newest value; nothing older is replayed.
#pragma once

#include <functional>
#include <memory>

#include "base/error.h"
#include "common/pkg/ipc/transport.h"
#include "common/pkg/ipc/session.h"

namespace norvak::ipc {

class Events {
 public:
  virtual ~Events() = default;
  // Whether the broker holds at least one subscriber.
  virtual bool HasSubscribers() = 0;
  // Stores the value's JSON as the newest value and wakes the subscribers.
  virtual base::Error Publish(const Payload& value) = 0;
  // Ends the broker task; at most once.
  virtual void Stop() = 0;
  // Serves one subscriber until its request ends or a write fails: the handler of a GET route.
  // Once the first event has left, the stream goes on from the event loop and the handler
  // returns; `keep` (what feeds this subscriber, say) is let go when the stream ends.
  virtual base::Error Stream(Session& s, std::shared_ptr<void> keep = nullptr) = 0;
};

class testEvents;
using EventsOption = std::function<void(testEvents&)>;
// With false, a new subscriber receives nothing until the next Publish (default true).
EventsOption WithSendLastEvent(bool send);

// Starts the publisher's broker task; it ends with Stop, the IPC shutdown or the publisher.
std::shared_ptr<Events> NewEvents(const std::vector<EventsOption>& options = {});

}  // namespace norvak::ipc

// The engine's events stream, followed from the event loop: a quiet stream holds no thread.
#pragma once

#include <functional>
#include <memory>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/url.h"
#include "common/pkg/httpclient/follow.h"
#include "engineclient/api/types/events/events.h"
#include "engineclient/client/client.h"

namespace norvak::engineclient::client {

// The queues of one events call. messages has no buffer and is never closed; errors holds
// one slot, yields exactly one error (the end of the stream is base::ErrEOF) and is then
// closed. Read both until errors yields; cancel the call's context to stop following.
struct EventQueues {
  std::shared_ptr<base::Channel<api::types::events::Message>> messages;
  std::shared_ptr<base::Channel<base::Error>> errors;
};

// Follows GET /events. Returns once the engine has answered or the request has failed; every
// failure, of the options included, arrives through errors.
EventQueues Events(Client& cli, const base::Context& ctx, const api::types::events::ListOptions& options);
// Events without waiting for the engine's answer, for a follower that watches the queues from the
// event loop: while the engine is not there, nothing waits.
EventQueues EventsLater(Client& cli, const base::Context& ctx, const api::types::events::ListOptions& options);

// What a follow of GET /events calls, one call at a time, on a worker of the event loop's pool.
struct EventCallbacks {
  // Once, when the engine has answered, before any message.
  std::function<void()> on_start;
  // Each message, in order.
  std::function<void(api::types::events::Message)> on_message;
  // Once, with how the follow ended: the request's failure, base::ErrEOF at the stream's end,
  // ctx's error when ctx ended it, else the read's or the decoder's.
  std::function<void(base::Error)> on_end;
};

// A follow of GET /events; resetting it stops it, and no callback runs once that has returned
// (from a callback it cannot wait for that callback to return).
class [[nodiscard]] EventsFollow {
 public:
  EventsFollow() = default;
  EventsFollow(EventsFollow&&) noexcept = default;
  EventsFollow& operator=(EventsFollow&& other) noexcept;
  EventsFollow(const EventsFollow&) = delete;
  EventsFollow& operator=(const EventsFollow&) = delete;
  ~EventsFollow() { Reset(); }
  void Reset();

  struct State;

 private:
  friend EventsFollow FollowEvents(Client& cli, const base::Context& ctx,
                                   const api::types::events::ListOptions& options, EventCallbacks callbacks);
  std::shared_ptr<State> st_;
};

// Follows GET /events with callbacks instead of queues, from the event loop: the waits for the
// engine's answers (the version ping, the stream's head) and for the stream's messages are
// registrations, so a follow holds no thread while the engine is away or quiet. cli is used
// until on_start or on_end.
EventsFollow FollowEvents(Client& cli, const base::Context& ctx, const api::types::events::ListOptions& options,
                          EventCallbacks callbacks);

// The query of an events request: "since" and "until" as engine timestamps (relative to
// now), "filters" when there are any.
base::Result<base::Values> buildEventsQueryParams(std::string_view cli_version,
                                                  const api::types::events::ListOptions& options);

}  // namespace norvak::engineclient::client

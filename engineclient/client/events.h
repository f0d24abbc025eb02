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

// Follows GET /events with callbacks instead of queues: returns once the engine has answered,
// with the request's failure if it did not. on_message then gets each message in order, one
// call at a time, on a worker of the event loop's pool; on_end gets once how the stream ended
// (base::ErrEOF at its end, ctx's error when ctx ended it, else the read's or the decoder's).
// Resetting the follow stops it without on_end.
base::Result<httpclient::BodyFollow> FollowEvents(Client& cli, const base::Context& ctx,
                                                  const api::types::events::ListOptions& options,
                                                  std::function<void(api::types::events::Message)> on_message,
                                                  std::function<void(base::Error)> on_end);

// The query of an events request: "since" and "until" as engine timestamps (relative to
// now), "filters" when there are any.
base::Result<base::Values> buildEventsQueryParams(std::string_view cli_version,
                                                  const api::types::events::ListOptions& options);

}  // namespace norvak::engineclient::client

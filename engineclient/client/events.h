// The engine's events stream as two queues fed by a task of its own.
#pragma once

#include <memory>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/url.h"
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

// The query of an events request: "since" and "until" as engine timestamps (relative to
// now), "filters" when there are any.
base::Result<base::Values> buildEventsQueryParams(std::string_view cli_version,
                                                  const api::types::events::ListOptions& options);

}  // namespace norvak::engineclient::client

// The event stream every streaming route of forgewatch writes: one "data: " line per event
// holding {"message":...,"status":...} and an empty line, flushed at once. The status line
// (200) leaves with the first event; failures after it travel in the envelope's status.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_types.h"
#include "base/result.h"
#include "forgewatch/api/api.h"

namespace norvak::ipc {
class HTTPContext;
}

namespace norvak::forgewatch::sse {

// What a streaming route writes to (one request's stream; one event at a time).
class Progress {
 public:
  virtual ~Progress() = default;
  // The closing event "event: last-message" with "data: {}".
  virtual base::Error Close() = 0;
  // The error's status code and message (a text, or the status error's own value).
  virtual base::Error Error(const base::Error& err) = 0;
  // A value already encoded as JSON, with status 200.
  virtual base::Error SendJSON(std::string_view json) = 0;

  template <typename T>
  base::Error Send(const T& v) {
    auto json = base::json::Marshal(v);
    if (!json.ok()) return json.error();
    return SendJSON(*json);
  }
};

// Sets the stream's headers on the request's answer. Nothing is written until the first event.
std::unique_ptr<Progress> NewStream(ipc::HTTPContext& c);

// Serves the feed's records as events from the event loop until the feed or the request ends:
// the handler returns at once, no thread waits between events, and each wake sends every record
// waiting as one chunk. The status line leaves with the first event. A feed that ends on a
// failure tells `failed` and sends the failure as the stream's last event. Call it on a stream
// made by NewStream (its headers) on which nothing was sent yet.
base::Error ServeFeed(ipc::HTTPContext& c, std::shared_ptr<api::EventFeed> feed,
                      std::function<void(const base::Error&)> failed);

// The bytes of one event ("data: {"message":M,"status":S}\n\n"); M is JSON already.
std::string Event(std::string_view messageJSON, int status);
// The closing event.
inline constexpr std::string_view kLastMessage = "event: last-message\ndata: {}\n\n";

}  // namespace norvak::forgewatch::sse

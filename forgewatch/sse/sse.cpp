#include "forgewatch/sse/sse.h"

#include "base/json.h"
#include "common/pkg/ipc/http_server.h"
#include "forgewatch/errdefs/errdefs.h"

namespace norvak::forgewatch::sse {

namespace {

void appendEvent(std::string& out, std::string_view messageJSON, int status) {
  out += "data: {\"message\":";
  out += messageJSON;
  out += ",\"status\":";
  out += std::to_string(status);
  out += "}\n\n";
}

// An error's event: the status code and message of its status error.
base::Result<std::string> errorEvent(const base::Error& err) {
  const errdefs::HTTPError st = errdefs::AsStatusError(err);
  std::string message;
  if (st.TextMessage()) {
    auto json = base::json::Marshal(st.MessageText());
    if (!json.ok()) return json.error();
    message = *json;
  } else {
    message = st.MessageJSON();
  }
  return Event(message, st.Code());
}

}  // namespace

std::string Event(std::string_view messageJSON, int status) {
  std::string out;
  out.reserve(messageJSON.size() + 40);
  appendEvent(out, messageJSON, status);
  return out;
}

base::Error ServeFeed(ipc::HTTPContext& c, std::shared_ptr<api::EventFeed> feed,
                      std::function<void(const base::Error&)> failed) {
  if (auto err = c.StartStream(200, "text/event-stream", ipc::HTTPContext::Head::kWithFirstChunk)) return err;
  struct serving {
    std::shared_ptr<api::EventFeed> feed;
    std::function<void(const base::Error&)> failed;
    std::vector<std::shared_ptr<const std::string>> records;
    bool ended = false;
  };
  // The stream may end on the loop, letting the feed go, before StreamFromLoop has returned.
  const std::shared_ptr<api::EventFeed> held = feed;
  auto s = std::make_shared<serving>(serving{std::move(feed), std::move(failed), {}, false});
  auto stream = c.StreamFromLoop({
      // One call at a time, on the loop's workers.
      .next = [s](bool* end) -> std::optional<std::string> {
        if (s->ended) {
          *end = true;
          return std::nullopt;
        }
        s->records.clear();
        base::Error err;
        const bool more = s->feed->Take(s->records, &err);
        std::string chunk;
        size_t size = 0;
        for (const auto& r : s->records) size += r->size() + 40;
        chunk.reserve(size);
        for (const auto& r : s->records) appendEvent(chunk, *r, 200);
        if (!more) {
          s->ended = true;
          if (err) {
            s->failed(err);
            if (auto ev = errorEvent(err); ev.ok()) chunk += *ev;
          }
          if (chunk.empty()) {
            *end = true;
            return std::nullopt;
          }
        }
        if (chunk.empty()) return std::nullopt;
        return chunk;
      },
      .ended = [s](const base::Error&) { s->feed.reset(); },
  });
  if (!stream.ok()) return stream.error();
  // The feed's wake holds nothing its Take needs: a stream whose socket has room is written on
  // the waking thread (the hub's one worker for all the streams an event woke), in the order its
  // events were published, rather than through one hand-off to the loop per stream and event.
  held->OnReady([weak = std::weak_ptr<ipc::LoopStream>(*stream)] {
    if (auto st = weak.lock()) st->WakeHere();
  });
  return {};
}

namespace {

class stream : public Progress {
 public:
  explicit stream(ipc::HTTPContext& c) : c_(c) {
    c_.ResponseHeader().Set("Cache-Control", "no-cache");
    c_.ResponseHeader().Set("Connection", "keep-alive");
    // No Access-Control-Allow-Origin: the UI reaches the pipe as a local program, and a
    // wildcard would let any web page read the build history once forgewatch listens on TCP.
  }

  base::Error Close() override { return write(kLastMessage); }

  base::Error Error(const base::Error& err) override {
    auto ev = errorEvent(err);
    if (!ev.ok()) return ev.error();
    return write(*ev);
  }

  base::Error SendJSON(std::string_view json) override {
    return write(Event(json, 200));
  }

 private:
  base::Error write(std::string_view bytes) {
    if (!c_.Committed()) {
      if (auto err = c_.StartStream(200, "text/event-stream")) return err;
    }
    return c_.WriteChunk(bytes);
  }

  ipc::HTTPContext& c_;
};

}  // namespace

std::unique_ptr<Progress> NewStream(ipc::HTTPContext& c) { return std::make_unique<stream>(c); }

}  // namespace norvak::forgewatch::sse

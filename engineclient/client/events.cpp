#include "engineclient/client/events.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>

#include "base/json.h"
#include "base/loop.h"
#include "base/time.h"
#include "engineclient/api/types/time/timestamp.h"

namespace norvak::engineclient::client {

namespace events = api::types::events;

namespace {

// Not an error of the stream: the decoder has reached the end of what has arrived.
const base::Error kNotYet = base::Error::New("the rest of the value has not arrived");

// Decodes the messages of a stream that arrives in pieces: each piece completes what the last
// left over, and what is left of a value that has not fully arrived waits for the next.
class MessageStream {
 public:
  // Calls on_message with each whole message; returns the decoder's error, if any.
  base::Error Feed(std::string_view piece, const std::function<void(events::Message)>& on_message) {
    pending_.append(piece);
    size_t served = 0;
    base::json::Decoder decoder([&](char* buf, size_t cap) -> base::Result<size_t> {
      if (served == pending_.size()) return kNotYet;
      size_t n = std::min(cap, pending_.size() - served);
      std::memcpy(buf, pending_.data() + served, n);
      served += n;
      return n;
    });
    for (;;) {
      events::Message msg;
      base::Error err = decoder.Decode(msg);
      if (!err) {
        on_message(std::move(msg));
        continue;
      }
      if (err != kNotYet) return err;
      // The decoder stops only once it has taken all there is: what it holds is the start of
      // the next value.
      pending_ = std::string(decoder.Buffered());
      return {};
    }
  }
  // How a stream that ends here ends: inside a value, or between two.
  base::Error End() const {
    bool inside = std::any_of(pending_.begin(), pending_.end(), [](char c) { return !std::isspace(static_cast<unsigned char>(c)); });
    return inside ? base::ErrUnexpectedEOF : base::ErrEOF;
  }

 private:
  std::string pending_;
};

}  // namespace

base::Result<base::Values> buildEventsQueryParams(std::string_view cli_version, const events::ListOptions& options) {
  base::Values query;
  const base::Time now = base::Now();
  const std::pair<const std::string*, const char*> bounds[] = {{&options.Since, "since"}, {&options.Until, "until"}};
  for (const auto& [value, key] : bounds) {
    if (value->empty()) continue;
    base::Result<std::string> ts = api::types::time::GetTimestamp(*value, now);
    if (!ts.ok()) return ts.error();
    query[key] = {*ts};
  }
  if (options.Filters.Len() > 0) {
    base::Result<std::string> json = api::types::filters::ToParamWithVersion(cli_version, options.Filters);
    if (!json.ok()) return json.error();
    query["filters"] = {*json};
  }
  return query;
}

base::Result<httpclient::BodyFollow> FollowEvents(Client& cli, const base::Context& ctx,
                                                  const events::ListOptions& options,
                                                  std::function<void(events::Message)> on_message,
                                                  std::function<void(base::Error)> on_end) {
  base::Result<base::Values> query = buildEventsQueryParams(cli.ClientVersion(), options);
  if (!query.ok()) return query.error();
  RequestResult answer = cli.get(ctx, "/events", *query, Headers{});
  if (answer.err) {
    if (answer.resp) answer.resp->Body->Close().IgnoreError();
    return answer.err;
  }
  // The callbacks of one follow run one at a time: the stream needs no lock.
  struct Stream {
    MessageStream messages;
    bool failed = false;
  };
  auto stream = std::make_shared<Stream>();
  auto body = answer.resp->Body;
  auto on_data = [stream, body, ctx, on_message, on_end](std::string_view piece) {
    if (stream->failed) return;
    if (base::Error err = stream->messages.Feed(piece, on_message)) {
      stream->failed = true;
      // A read cut by the context reports the cancellation itself, not the broken value.
      on_end(ctx.IsDone() ? ctx.Err() : err);
      body->Close().IgnoreError();
    }
  };
  auto ended = [stream, ctx, on_end](base::Error err) {
    if (stream->failed) return;
    if (err == base::ErrEOF) err = stream->messages.End();
    on_end(ctx.IsDone() ? ctx.Err() : err);
  };
  return httpclient::BodyFollow("engine events", body, std::move(on_data), std::move(ended));
}

EventQueues Events(Client& cli, const base::Context& ctx, const events::ListOptions& options) {
  EventQueues queues{std::make_shared<base::Channel<events::Message>>(0),
                     std::make_shared<base::Channel<base::Error>>(1)};
  // The follow keeps itself until its stream ends; a message waits on its worker until the
  // caller takes it.
  struct Holder {
    std::mutex m;
    bool ended = false;
    httpclient::BodyFollow follow;
  };
  auto holder = std::make_shared<Holder>();
  auto follow = FollowEvents(
      cli, ctx, options,
      [queues, ctx](events::Message msg) {
        base::LongWork waiting;
        // A send cut by the context ends the stream with it: the context cuts the body too.
        (void)queues.messages->Send(std::move(msg), ctx);
      },
      [queues, holder](base::Error err) {
        (void)queues.errors->TrySend(std::move(err));
        queues.errors->Close();
        httpclient::BodyFollow done;
        {
          std::lock_guard lock(holder->m);
          holder->ended = true;
          done = std::move(holder->follow);
        }
        // From its own callback: the follow goes once this returns.
        done.Reset();
      });
  if (!follow.ok()) {
    (void)queues.errors->TrySend(follow.error());
    queues.errors->Close();
    return queues;
  }
  std::unique_lock lock(holder->m);
  if (!holder->ended) {
    holder->follow = std::move(*follow);
    return queues;
  }
  lock.unlock();
  follow->Reset();  // ended already
  return queues;
}

}  // namespace norvak::engineclient::client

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
    bool inside = std::any_of(pending_.begin(), pending_.end(),
                              [](char c) { return !std::isspace(static_cast<unsigned char>(c)); });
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

struct EventsFollow::State : std::enable_shared_from_this<EventsFollow::State> {
  Client* cli = nullptr;
  base::Context ctx;
  events::ListOptions options;
  EventCallbacks cb;
  MessageStream messages;

  std::mutex m;
  bool over = false;  // on_end called, or stopped by Reset
  // One slot per request: an answer may come, and the next request start, before the request's
  // wait is stored.
  httpclient::AnswerWait ping, head;
  // Runs on_start, then follows the body: not within the head's wait, whose reset waits for it.
  base::LoopRegistration start;
  httpclient::BodyFollow follow;

  // A request of the engine's API on a connection of its own, its answer waited for as a
  // registration.
  void Send(httpclient::AnswerWait State::*slot, std::string method, std::string path,
            std::function<void(base::Result<httpclient::ResponsePtr>)> then) {
    auto conn = cli->Dialer()(ctx);
    // As a request through the client reports it.
    if (!conn.ok()) return End(ctx.IsDone() ? ctx.Err() : connectionFailed(cli->DaemonHost()));
    auto req = cli->buildRequest(ctx, method, path, nullptr, {});
    if (!req.ok()) return End(req.error());
    auto answered = httpclient::RoundTripOnConnLater("engine events", std::move(*conn), *req, std::move(then));
    // Kept even when the follow was reset meanwhile: dropping it here would wait for its answer's
    // callback, which may be the one that reset the follow and now waits for this one.
    std::lock_guard lock(m);
    this->*slot = std::move(answered);
  }

  void Start() {
    // The version ping first: the stream's path names the version the client adopts from it,
    // and a ping on the way to that path would be a wait of its own.
    auto answered = [weak = weak_from_this()](base::Result<httpclient::ResponsePtr> answer) {
      auto self = weak.lock();
      if (!self) return;
      if (!answer.ok()) return self->End(self->ctx.IsDone() ? self->ctx.Err() : answer.error());
      if (std::string version = (*answer)->Header.Get("Api-Version"); !version.empty()) {
        types::Ping ping;
        ping.APIVersion = version;
        self->cli->NegotiateAPIVersionPing(ping);
      }
      (*answer)->Body->Close().IgnoreError();
      self->Subscribe();
    };
    Send(&State::ping, "HEAD", cli->basePath() + "/_ping", std::move(answered));
  }

  void Subscribe() {
    base::Result<base::Values> query = buildEventsQueryParams(cli->ClientVersion(), options);
    if (!query.ok()) return End(query.error());
    auto answered = [weak = weak_from_this()](base::Result<httpclient::ResponsePtr> answer) {
      auto self = weak.lock();
      if (!self) return;
      if (!answer.ok()) return self->End(self->ctx.IsDone() ? self->ctx.Err() : answer.error());
      if (base::Error err = self->cli->checkResponseErr(*answer)) {
        (*answer)->Body->Close().IgnoreError();
        return self->End(err);
      }
      self->Started((*answer)->Body);
    };
    Send(&State::head, "GET", cli->getAPIPath(ctx, "/events", *query), std::move(answered));
  }

  void Started(const httpclient::Body& body) {
    std::lock_guard lock(m);
    if (over) return body->Close().IgnoreError();
    start = base::EventLoop::Process().Post("engine events", [weak = weak_from_this(), body] {
      if (auto self = weak.lock()) self->Follow(body);
    });
  }

  void Follow(const httpclient::Body& body) {
    cb.on_start();
    auto weak = weak_from_this();
    // Made under the lock: a reset then either finds it or keeps it from being made.
    std::lock_guard lock(m);
    if (over) return body->Close().IgnoreError();
    follow = httpclient::BodyFollow(
        "engine events", body,
        [weak, body](std::string_view piece) {
          auto self = weak.lock();
          if (!self) return;
          if (base::Error err = self->messages.Feed(piece, self->cb.on_message)) {
            // A read cut by the context reports the cancellation itself, not the broken value.
            self->End(self->ctx.IsDone() ? self->ctx.Err() : err);
            body->Close().IgnoreError();
          }
        },
        [weak](base::Error err) {
          auto self = weak.lock();
          if (!self) return;
          if (err == base::ErrEOF) err = self->messages.End();
          self->End(self->ctx.IsDone() ? self->ctx.Err() : err);
        });
  }

  void End(base::Error err) {
    {
      std::lock_guard lock(m);
      if (over) return;
      over = true;
    }
    cb.on_end(std::move(err));
  }
};

EventsFollow& EventsFollow::operator=(EventsFollow&& other) noexcept {
  if (this != &other) {
    Reset();
    st_ = std::move(other.st_);
  }
  return *this;
}

void EventsFollow::Reset() {
  if (!st_) return;
  httpclient::AnswerWait ping, head;
  base::LoopRegistration start;
  httpclient::BodyFollow follow;
  {
    std::lock_guard lock(st_->m);
    st_->over = true;
    ping = std::move(st_->ping);
    head = std::move(st_->head);
    start = std::move(st_->start);
  }
  ping.Reset();
  head.Reset();
  start.Reset();
  {
    std::lock_guard lock(st_->m);
    follow = std::move(st_->follow);
  }
  follow.Reset();
  st_.reset();
}

EventsFollow FollowEvents(Client& cli, const base::Context& ctx, const events::ListOptions& options,
                          EventCallbacks callbacks) {
  EventsFollow f;
  auto st = std::make_shared<EventsFollow::State>();
  st->cli = &cli;
  st->ctx = ctx;
  st->options = options;
  st->cb = std::move(callbacks);
  f.st_ = st;
  // The options are checked before anything is sent.
  if (auto query = buildEventsQueryParams(cli.ClientVersion(), options); !query.ok()) {
    st->End(query.error());
    return f;
  }
  st->Start();
  return f;
}

namespace {

// The follow behind both queue forms; started is closed once the engine has answered or the
// request has failed.
EventQueues followIntoQueues(Client& cli, const base::Context& ctx, const events::ListOptions& options,
                             const std::shared_ptr<base::Channel<bool>>& started) {
  EventQueues queues{std::make_shared<base::Channel<events::Message>>(0),
                     std::make_shared<base::Channel<base::Error>>(1)};
  // The follow keeps itself until its stream ends; a message waits on its worker until the
  // caller takes it.
  struct Holder {
    std::mutex m;
    bool ended = false;
    EventsFollow follow;
  };
  auto holder = std::make_shared<Holder>();
  EventsFollow follow = FollowEvents(
      cli, ctx, options,
      {.on_start = [started] { started->Close(); },
       .on_message =
           [queues, ctx](events::Message msg) {
             base::LongWork waiting;
             // A send cut by the context ends the stream with it: the context cuts the body too.
             queues.messages->Send(std::move(msg), ctx).IgnoreError();
           },
       .on_end =
           [queues, holder, started](base::Error err) {
             started->Close();
             (void)queues.errors->TrySend(std::move(err));
             queues.errors->Close();
             EventsFollow done;
             {
               std::lock_guard lock(holder->m);
               holder->ended = true;
               done = std::move(holder->follow);
             }
             // From its own callback: the follow goes once this returns.
             done.Reset();
           }});
  {
    std::unique_lock lock(holder->m);
    if (!holder->ended) {
      holder->follow = std::move(follow);
    } else {
      lock.unlock();
      follow.Reset();  // ended already
    }
  }
  return queues;
}

}  // namespace

EventQueues Events(Client& cli, const base::Context& ctx, const events::ListOptions& options) {
  auto started = std::make_shared<base::Channel<bool>>(0);
  EventQueues queues = followIntoQueues(cli, ctx, options, started);
  // Returns once the engine has answered, as a blocking subscription would.
  (void)started->Recv();
  return queues;
}

EventQueues EventsLater(Client& cli, const base::Context& ctx, const events::ListOptions& options) {
  return followIntoQueues(cli, ctx, options, std::make_shared<base::Channel<bool>>(0));
}

}  // namespace norvak::engineclient::client

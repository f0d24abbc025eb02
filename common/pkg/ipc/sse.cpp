#include "common/pkg/ipc/sse.h"

#include <atomic>
#include <mutex>
#include <set>
#include <string>

#include <boost/beast/http/status.hpp>

#include "base/channel.h"
#include "base/channel_watch.h"
#include "base/format.h"
#include "base/loop.h"
#include "base/strings.h"
#include "base/task.h"
#include "common/pkg/ipc/client.h"
#include "common/pkg/ipc/linked_context.h"
#include "common/pkg/ipc/server.h"

namespace norvak::ipc {

// A wake-up without payload: the woken subscriber reads the newest value itself.
using WakeChan = base::Channel<bool>;

class testEvents : public Events {
 public:
  testEvents() {
    auto [stop, stop_fn] = base::WithCancel(base::Context::Background());
    stop_.Reset(stop_fn);
    auto [alive, release] = LinkContexts(stop, ShutdownSignal());
    st_->alive = alive;
    release_alive_.Reset(release);
  }

  ~testEvents() override {
    Stop();
    broker_.Join();
    release_alive_.Cancel();
  }

  // The broker starts with the first stream: most event sources of an idle backend never get
  // a subscriber. A notice of a value published before then is dropped, as a running broker
  // with no subscriber would have; the value itself stays for the first subscriber.
  void Start() {
    std::call_once(started_, [this] {
      (void)st_->publish.TryRecv();
      broker_ = base::ChannelWatch("sse broker", st_->alive, {&st_->publish, &st_->unsubscribe, &st_->subscribe},
                                   [st = st_] { return st->Broker(); });
    });
  }

  bool HasSubscribers() override { return st_->hasSubscribers.load(); }

  base::Error Publish(const Payload& value) override {
    auto data = value.Marshal();
    if (!data.ok()) return base::Wrap(data.error(), "marshaling event");
    {
      std::lock_guard lock(st_->mutex);
      st_->data = std::move(*data);
      ++st_->dataID;
    }
    // A pending notification covers this value too.
    (void)st_->publish.TrySend(true);
    return {};
  }

  void Stop() override { stop_.Cancel(); }

  base::Error Stream(Session& s, std::shared_ptr<void> keep) override {
    // The broker may be dropped while a stream it serves still runs: the stream holds its state.
    std::shared_ptr<State> st = st_;
    Start();
    HTTPContext& c = s.Context();
    c.ResponseHeader().Set("Cache-Control", "no-cache");
    c.ResponseHeader().Set("Connection", "keep-alive");
    c.ResponseHeader().Set("Access-Control-Allow-Origin", "*");
    auto sub = std::make_shared<Subscriber>(st, s.RequestContext());
    sub->keep = std::move(keep);
    // A broker that has ended takes nothing: the stream then just lasts as long as its request.
    auto [handover, release] = LinkContexts(sub->request, st->alive);
    sub->subscribed = !st->subscribe.Send(sub->wake, handover);
    release();

    // The head leaves at once: a client waits on the status line before it reads any event, and
    // a state that has not changed yet must not look like a server that does not answer.
    if (base::Error failure = c.StartStream(200, "")) {
      sub->Unsubscribe();
      return s.Error(base::Wrap(failure, "sending event"));
    }
    // From here the stream waits on the event loop: a subscriber between events holds no thread.
    auto stream = c.StreamFromLoop({
        .next = [sub](bool* end) -> std::optional<std::string> {
          if (sub->request.IsDone()) {
            *end = true;
            return std::nullopt;
          }
          // Only a wake-up sends: a value published before this subscriber came is not its own.
          if (!sub->woken.exchange(false)) return std::nullopt;
          return sub->Take();
        },
        .ended = [sub](const base::Error&) { sub->End(); },
    });
    if (!stream.ok()) {
      sub->Unsubscribe();
      return s.Error(stream.error());
    }
    sub->Follow(*stream);
    return {};
  }

  bool sendLastEvent = true;

 private:
  struct State {
    base::Channel<bool> publish{1};
    base::Channel<std::shared_ptr<WakeChan>> subscribe{0};
    base::Channel<std::shared_ptr<WakeChan>> unsubscribe{0};
    // Done once the broker ends (Stop or the IPC shutdown).
    base::Context alive;
    bool sendLastEvent = true;
    std::atomic<bool> hasSubscribers{false};
    std::mutex mutex;
    std::string data;
    uint64_t dataID = 0;

    // Only the broker's watch touches the subscribers, one call at a time.
    std::set<std::shared_ptr<WakeChan>> subscribers;

    base::ChannelWatch::Next Broker() {
      int fired = base::TrySelect(
          {base::SelectCase::Recv<bool>(publish,
                                        [&](std::optional<bool>) {
                                          for (const auto& sub : subscribers) (void)sub->TrySend(true);
                                        }),
           base::SelectCase::Recv<std::shared_ptr<WakeChan>>(unsubscribe,
                                                             [&](std::optional<std::shared_ptr<WakeChan>> sub) {
                                                               if (sub) subscribers.erase(*sub);
                                                               hasSubscribers = !subscribers.empty();
                                                             }),
           base::SelectCase::Recv<std::shared_ptr<WakeChan>>(subscribe,
                                                             [&](std::optional<std::shared_ptr<WakeChan>> sub) {
                                                               if (!sub) return;
                                                               subscribers.insert(*sub);
                                                               hasSubscribers = true;
                                                               if (sendLastEvent) (void)(*sub)->TrySend(true);
                                                             })});
      if (fired >= 0) return base::ChannelWatch::kAgain;
      if (!alive.IsDone()) return base::ChannelWatch::kWait;
      subscribers.clear();
      return base::ChannelWatch::kEnd;
    }
  };

  // One stream's subscription: its wake-ups, the value it sent last, and once the stream is on
  // the event loop, the watch that asks the stream again when woken or when its request ends.
  struct Subscriber {
    Subscriber(std::shared_ptr<State> s, base::Context r) : st(std::move(s)), request(std::move(r)) {}
    const std::shared_ptr<State> st;
    const base::Context request;
    const std::shared_ptr<WakeChan> wake = std::make_shared<WakeChan>(1);
    bool subscribed = false;
    std::atomic<bool> woken{false};
    std::shared_ptr<void> keep;
    uint64_t lastSent = 0;  // under the stream's one-at-a-time calls
    std::mutex mu;
    bool ended = false;
    base::ChannelWatch following;

    // The newest value as an event, when it has not been sent yet.
    std::optional<std::string> Take() {
      std::string data;
      uint64_t id;
      {
        std::lock_guard lock(st->mutex);
        data = st->data;
        id = st->dataID;
      }
      if (data.empty() || id == lastSent) return std::nullopt;
      lastSent = id;
      return base::Sprintf("data: %s\n\n", data);
    }

    void Follow(const std::shared_ptr<LoopStream>& stream) {
      std::lock_guard lock(mu);
      if (ended) return;
      following = base::ChannelWatch("sse subscriber", request, {wake.get()},
                                     [this, weak = std::weak_ptr<LoopStream>(stream)] {
                                       if (wake->TryRecv()) woken = true;
                                       if (auto s = weak.lock()) s->Wake();
                                       return request.IsDone() ? base::ChannelWatch::kEnd : base::ChannelWatch::kWait;
                                     });
    }

    void End() {
      // What is let go here may wait for the pool (a broker's last call): not as one of its workers.
      base::LongWork waiting;
      base::ChannelWatch watch;
      {
        std::lock_guard lock(mu);
        ended = true;
        watch = std::move(following);
      }
      watch.Reset();
      Unsubscribe();
      keep.reset();
    }

    void Unsubscribe() {
      if (!std::exchange(subscribed, false)) return;
      // The broker that takes it needs a worker: a crowd of streams ending at once must not
      // hold them all while they wait for it.
      base::LongWork waiting;
      st->unsubscribe.Send(wake, st->alive).IgnoreError();
    }
  };

  friend std::shared_ptr<Events> NewEvents(const std::vector<EventsOption>& options);

  std::shared_ptr<State> st_ = std::make_shared<State>();
  base::ScopedCancel stop_;
  base::ScopedCancel release_alive_;
  std::once_flag started_;
  base::ChannelWatch broker_;
};

EventsOption WithSendLastEvent(bool send) {
  return [send](testEvents& e) { e.sendLastEvent = send; };
}

std::shared_ptr<Events> NewEvents(const std::vector<EventsOption>& options) {
  auto events = std::make_shared<testEvents>();
  for (const auto& option : options) option(*events);
  events->st_->sendLastEvent = events->sendLastEvent;
  return events;
}

namespace {

// One connection: hands every "data:" payload to `out` until the stream ends, which is
// always reported as a failure.
base::Error FetchSSE(const base::Context& conn_ctx, const base::Context& ctx, const HTTPClient& http,
                     const std::string& path, base::Channel<std::string>& out) {
  Answer a = NewRequestWithMetadataWithContext(conn_ctx, http, "GET", path, "", "", {{"Accept", "text/event-stream"}});
  if (a.err) return a.err;
  Response& r = *a.response;
  struct Closer {
    Response& r;
    ~Closer() { r.Close(); }
  } closer{r};
  if (r.StatusCode < 200 || r.StatusCode > 299) {
    return base::Errorf("could not connect to stream: %s",
                        std::string(boost::beast::http::obsolete_reason(
                            static_cast<boost::beast::http::status>(r.StatusCode))));
  }
  std::string buf;
  char chunk[4096];
  for (;;) {
    size_t nl = buf.find('\n');
    if (nl == std::string::npos) {
      auto n = r.Read(chunk, sizeof(chunk));
      if (!n.ok()) {
        if (base::Is(n.error(), base::ErrEOF)) return base::Error::New("unexpected stream end");
        return base::Errorf("fetching sse stream data: %w", n.error());
      }
      buf.append(chunk, *n);
      continue;
    }
    std::string line = buf.substr(0, nl + 1);
    buf.erase(0, nl + 1);
    if (line.size() <= 1 || !base::HasPrefix(line, "data:")) continue;
    if (auto err = out.Send(line.substr(5), ctx)) return err;
  }
}

}  // namespace

Client::RawSSE Client::SubscribeRawSSE(const base::Context& ctx, const std::string& path, base::Duration limit) {
  RawSSE out{std::make_shared<base::Channel<std::string>>(0), std::make_shared<base::Channel<base::Error>>(0)};
  HTTPClient http = CreateClient();
  base::ProcessTasks().Go("sse " + path, [out, http, ctx, path, limit](const base::Context& group) {
    // The process group ends the subscription at exit as well.
    auto [linked, release] = LinkContexts(ctx, group);
    while (!linked.IsDone()) {
      auto [conn_ctx, cancel] = base::WithTimeout(linked, limit);
      base::Error err = FetchSSE(conn_ctx, linked, http, path, *out.data);
      cancel();
      if (out.errors->Send(err, linked)) break;
    }
    out.data->Close();
    release();
  });
  return out;
}

}  // namespace norvak::ipc

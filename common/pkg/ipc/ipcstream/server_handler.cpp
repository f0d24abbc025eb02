#include <algorithm>

#include "base/channel_watch.h"
#include "base/format.h"
#include "base/loop.h"
#include "base/panic.h"
#include "common/pkg/ipc/ipcstream/ipcstream.h"
#include "common/pkg/ipc/ipcstream/log.h"

namespace norvak::ipc::ipcstream {
namespace {

// How long a connection whose server is stopping waits for its "shutdown" line; the server
// gives running requests as long before it cuts them.
constexpr std::chrono::seconds kShutdownGrace{10};

base::Result<std::string> EncodeLine(const Event& e) {
  auto encoded = base::json::Marshal(e);
  if (!encoded.ok()) return encoded.error();
  return *encoded + "\n";
}

// One open client connection. Its stream alone writes to the socket, from the event loop, so
// a client that stops reading only ever holds up its own stream; pushes just queue lines for it.
struct Conn {
  std::mutex m;
  std::deque<std::string> lines;
  // Lines allowed to wait: the replay and "ready", plus kQueueSize live events.
  size_t limit = 0;
  bool shutdown = false;    // the "shutdown" line is queued; end after it
  base::Error dropped;      // fell too far behind; end at once
  bool ctx_done = false;
  bool grace_over = false;  // the wait for the "shutdown" line after the request's end is over
  bool last_line = false;   // the line being sent is the "shutdown" line
  // The stream may end on the loop before StreamFromLoop has returned it: an ended one is
  // not kept, since its source holds this connection and the two would keep each other.
  bool ended = false;
  std::shared_ptr<LoopStream> stream;
  base::AfterFuncRegistration request_done;
  base::LoopRegistration grace;

  // Under m.
  void Notify() {
    if (stream) stream->Wake();
  }
};

class Handler final : public ServerHandler, public std::enable_shared_from_this<Handler> {
 public:
  Handler(std::string server, std::string path, const base::Context& shutdown)
      : ch_(kQueueSize), shutdown_req_(1), server_(std::move(server)), path_(std::move(path)) {
    auto [ctx, cancel] = base::WithCancel(shutdown);
    stop_.Reset(cancel);
    forward_ = base::ChannelWatch("ipcstream forward", ctx, {&ch_, &shutdown_req_}, [this, ctx = ctx] { return Forward(ctx); });
  }
  ~Handler() override {
    stop_.Cancel();
    forward_.Join();
  }

  base::Channel<Event>& EventCh() override { return ch_; }

  base::Error Stream(HTTPContext& c) override {
    Event last;
    if (!c.Body().empty()) {
      if (base::Error err = base::json::Unmarshal(c.Body(), last)) {
        Log().Warnf("failed to read last received event, will use last event in history, err=%s", err);
        std::lock_guard lock(m_);
        last = history_.empty() ? Event{} : history_.back();
      }
    }
    c.ResponseHeader().Set("Content-Type", "application/json");
    if (base::Error err = c.StartStream(200, "application/json")) return err;

    auto conn = std::make_shared<Conn>();
    {
      std::lock_guard lock(m_);
      std::deque<std::string> replay;
      bool found = false;
      for (const auto& stored : history_) {
        if (found || last.Timestamp < stored.Timestamp) {
          found = true;
          if (auto line = EncodeLine(stored); line.ok()) replay.push_back(*line);
        } else if (stored.ID == last.ID) {
          found = true;
        }
      }
      if (auto line = EncodeLine(NewEvent(kSourceIPC, kStatusReady)); line.ok()) replay.push_back(*line);
      conn->limit = replay.size() + kQueueSize;
      conn->lines = std::move(replay);
      conns_.push_back(conn);
    }

    const base::Context request = c.Context();
    auto request_done = base::AfterFunc(request, [weak = std::weak_ptr<Conn>(conn)] {
      auto conn = weak.lock();
      if (!conn) return;
      std::lock_guard lock(conn->m);
      conn->ctx_done = true;
      conn->Notify();
    });
    {
      std::lock_guard lock(conn->m);
      conn->request_done = std::move(request_done);
    }
    auto stream = c.StreamFromLoop({
        .next = [conn, request](bool* end) { return Next(*conn, request, end); },
        .ended = [weak = weak_from_this(), conn](const base::Error& err) {
          Ended(*conn, err);
          if (auto self = weak.lock()) self->Remove(conn);
        },
    });
    if (!stream.ok()) {
      Ended(*conn, {});
      Remove(conn);
      return stream.error();
    }
    std::lock_guard lock(conn->m);
    if (conn->ended) return {};
    conn->stream = *stream;
    conn->Notify();  // what was pushed before the stream was known
    return {};
  }

  // Every event the owner pushed before this call reaches the open connections ahead of
  // their "shutdown" line: the forwarding task, the only reader of the owner's queue, does
  // the shutdown itself once it has nothing in hand, so no event is caught half-way.
  void Shutdown() override {
    std::unique_lock lock(forward_m_);
    const uint64_t ticket = ++shutdowns_asked_;
    if (!forwarding_) {
      ShutdownNow();
      return;
    }
    (void)shutdown_req_.TrySend(ticket);  // a request already waiting covers this one too
    shutdown_cv_.wait(lock, [&] { return shutdowns_done_ >= ticket; });
  }

 private:
  // One turn of the forwarding watch: what is ready, or the end once ctx is done.
  base::ChannelWatch::Next Forward(const base::Context& ctx) {
    std::optional<Event> event;
    bool shutdown_asked = false;
    int fired = base::TrySelect({base::SelectCase::Recv<Event>(ch_, [&](std::optional<Event> e) { event = std::move(e); }),
                                 base::SelectCase::Recv<uint64_t>(shutdown_req_, [&](std::optional<uint64_t> t) {
                                   shutdown_asked = t.has_value();
                                 })});
    if (fired >= 0) {
      if (event) Push(*event);
      if (shutdown_asked) {
        std::lock_guard lock(forward_m_);
        ShutdownNow();
      }
      return base::ChannelWatch::kAgain;
    }
    if (!ctx.IsDone()) return base::ChannelWatch::kWait;
    // From now on Shutdown drains the queue itself; one asked meanwhile is served here.
    std::lock_guard lock(forward_m_);
    forwarding_ = false;
    if (shutdowns_done_ < shutdowns_asked_) ShutdownNow();
    return base::ChannelWatch::kEnd;
  }

  // With forward_m_ held and no event in the forwarding task's hands: delivers what the
  // owner has queued, then ends every open connection with the "shutdown" line.
  void ShutdownNow() {
    const uint64_t covered = shutdowns_asked_;
    if (shutdowns_done_ >= covered) return;
    while (auto e = ch_.TryRecv()) Push(*e);
    {
      std::lock_guard lock(m_);
      auto line = EncodeLine(NewEvent(kSourceIPC, kStatusShutdown));
      for (auto& conn : conns_) {
        std::lock_guard conn_lock(conn->m);
        if (line.ok()) conn->lines.push_back(*line);
        conn->shutdown = true;
        conn->Notify();
      }
      conns_.clear();
    }
    shutdowns_done_ = covered;
    shutdown_cv_.notify_all();
  }

  // The connection's next line, until shutdown, a drop or the request's end. When the server
  // stops, the request's context ends just before the stream is shut down: the connection waits
  // for its "shutdown" line then; only a client that went away ends it at once.
  static std::optional<std::string> Next(Conn& conn, const base::Context& request, bool* end) {
    std::lock_guard lock(conn.m);
    const bool ready = !conn.lines.empty() || conn.shutdown || conn.dropped ||
                       (conn.ctx_done && base::Is(request.Cause(), ErrClientGone));
    if (!ready) {
      if (!conn.ctx_done) return std::nullopt;
      if (!conn.grace_over) {
        if (!conn.grace) {
          conn.grace = base::EventLoop::Process().After(
              "ipcstream grace", kShutdownGrace,
              [&conn] {
                std::lock_guard l(conn.m);
                conn.grace_over = true;
                conn.Notify();
              },
              base::RunOn::kLoop);
        }
        return std::nullopt;
      }
    }
    if (conn.dropped || conn.lines.empty()) {
      *end = true;  // dropped, shut down or the request ended
      return std::nullopt;
    }
    std::string line = std::move(conn.lines.front());
    conn.lines.pop_front();
    conn.last_line = conn.shutdown && conn.lines.empty();
    return line;
  }

  // The stream has ended; its subscription goes next.
  static void Ended(Conn& conn, const base::Error& err) {
    base::AfterFuncRegistration request_done;
    base::LoopRegistration grace;
    {
      std::lock_guard lock(conn.m);
      if (err && conn.last_line) Log().Warnf("failed to send shutdown event: %s", err);
      request_done = std::move(conn.request_done);
      grace = std::move(conn.grace);
      conn.ended = true;
      conn.stream.reset();
    }
    // Their callbacks take the connection's lock.
    request_done.Stop();
    grace.Reset();
  }

  void Push(const Event& e) {
    std::lock_guard lock(m_);
    Log().Infof("%s %s --> %s", server_, path_, e.String());
    history_.push_back(e);
    if (history_.size() > kHistorySize) history_.pop_front();
    auto line = EncodeLine(e);
    if (!line.ok()) {
      Log().Warnf("%s %s: cannot encode event: %v", server_, path_, line.error());
      return;
    }
    std::erase_if(conns_, [&](const std::shared_ptr<Conn>& conn) {
      std::lock_guard conn_lock(conn->m);
      if (conn->lines.size() >= conn->limit) {
        conn->dropped = base::Errorf("stream client more than %d events behind", kQueueSize);
        Log().Warnf("%s %s: dropping a stream client: %v", server_, path_, conn->dropped);
        conn->Notify();
        return true;
      }
      conn->lines.push_back(*line);
      conn->Notify();
      return false;
    });
  }

  void Remove(const std::shared_ptr<Conn>& conn) {
    std::lock_guard lock(m_);
    std::erase(conns_, conn);
  }

  base::Channel<Event> ch_;
  base::Channel<uint64_t> shutdown_req_;
  const std::string server_;
  const std::string path_;
  std::mutex m_;  // guards history_ and conns_, and orders every line queued for a connection
  std::deque<Event> history_;
  std::vector<std::shared_ptr<Conn>> conns_;
  // Orders Shutdown with the forwarding task (taken before m_).
  std::mutex forward_m_;
  std::condition_variable shutdown_cv_;
  bool forwarding_ = true;
  uint64_t shutdowns_asked_ = 0;
  uint64_t shutdowns_done_ = 0;
  base::ScopedCancel stop_;
  base::ChannelWatch forward_;
};

}  // namespace

std::shared_ptr<ServerHandler> NewServerHandler(const std::string& server, const std::string& path,
                                                const base::Context& shutdown) {
  return std::make_shared<Handler>(server, path, shutdown);
}

base::Channel<Event>& PushEventsChan(Server& server, const std::string& path) {
  auto handler = server.EventStream(path, [&] { return NewServerHandler(server.Name(), path, ShutdownSignal()); });
  auto* pushed = dynamic_cast<ServerHandler*>(handler.get());
  if (pushed == nullptr) base::ThrowPanic(base::Sprintf("%s: the stream at %s takes no pushed events", server.Name(), path));
  // The server keeps the handler for its whole life.
  return pushed->EventCh();
}

}  // namespace norvak::ipc::ipcstream

// The client's side of the line-delimited event streams.
#include <chrono>

#include "base/loop.h"
#include "base/strings.h"
#include "base/task.h"
#include "common/pkg/httpclient/follow.h"
#include "common/pkg/ipc/client.h"
#include "common/pkg/ipc/ipcstream/ipcstream.h"
#include "common/pkg/ipc/linked_context.h"
#include "common/pkg/ipc/request_later.h"
#include "common/pkg/ipc/server.h"

namespace norvak::ipc {
namespace {

using ipcstream::Event;
using namespace std::chrono_literals;

constexpr base::Duration kRetryWait = 1s;
constexpr base::Duration kWarnEvery = 30s;
// Line break included.
constexpr size_t kMaxLine = 64 * 1024;

const base::Error errBufferFull = base::Error::New("bufio: buffer full");

// One stream, followed from the event loop: it connects, delivers the event lines and reconnects
// while the stream is wanted. Its dial, the wait for the answer, the quiet hours between events
// and the pauses before each attempt are registrations; a worker runs only while something
// arrived. One step runs at a time, each registering the next; the stream owns itself from Start
// until it ends.
class EventStream : public std::enable_shared_from_this<EventStream> {
 public:
  EventStream(std::string client, std::string path, std::shared_ptr<base::Channel<Event>> ch, base::Context stop,
              HTTPClient http)
      : client_(std::move(client)),
        path_(std::move(path)),
        ch_(std::move(ch)),
        stop_(std::move(stop)),
        http_(std::move(http)) {}

  // Follows until ctx, the process's task group, the IPC shutdown or the stop signal ends: a
  // stream nobody wants must not retry a server that is down for ever, nor keep its connection.
  void Start(const base::Context& ctx) {
    auto [with_group, release_group] = LinkContexts(ctx, base::ProcessTasks().context());
    auto [with_shutdown, release_shutdown] = LinkContexts(with_group, ShutdownSignal());
    auto [until, release_stop] = LinkContexts(with_shutdown, stop_);
    until_ = until;
    release_ = [release_group, release_shutdown, release_stop] {
      release_stop();
      release_shutdown();
      release_group();
    };
    std::lock_guard lock(m_);
    self_ = shared_from_this();
    step_ = base::EventLoop::Process().Post("event stream", [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->Connecting();
    });
    end_ = base::EventLoop::Process().WhenDone("event stream", until_, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->End();
    });
  }

 private:
  // False when the stream is no longer wanted. A delivery waiting on a full queue ends then too,
  // so that a consumer that stopped reading cannot hold the stream.
  bool Push(const Event& e) {
    if (!until_.IsDone()) {
      Log().Infof("%s %s <-- %s", client_, path_, e.String());
      if (ch_->TrySend(e)) return true;
      base::LongWork waiting;
      if (!ch_->Send(e, until_)) return true;
    }
    Log().Warnf("%s %s closed chan %s", client_, path_, e.String());
    return false;
  }

  void Connecting() {
    if (!Push(ipcstream::NewEvent(ipcstream::kSourceIPC, ipcstream::kStatusConnecting))) return End(true);
    last_warning_ = base::Now();
    Request();
  }

  void Request() {
    static const std::string request_body = *base::json::Marshal(Event{});
    Replace(request_, NewRequestLater("event stream", until_, http_, "GET", path_, "application/json", request_body,
                                      {}, [weak = weak_from_this()](base::Result<httpclient::ResponsePtr> a) {
                                        if (auto self = weak.lock()) self->Answered(std::move(a));
                                      }));
  }

  // An open 2xx answer is followed; anything else is tried again after a pause.
  void Answered(base::Result<httpclient::ResponsePtr> a) {
    if (a.ok() && (*a)->StatusCode >= 200 && (*a)->StatusCode <= 299) return Follow(*a);
    if (a.ok()) (*a)->Body->Close().IgnoreError();
    if (until_.IsDone()) return End();
    const bool warn = base::Now() - last_warning_ >= kWarnEvery;
    if (warn) {
      last_warning_ = base::Now();
      if (a.ok()) {
        Log().Warnf("%s %s bad response from server connecting stream: %s", client_, path_, (*a)->Status);
      } else {
        Log().Warnf("%s %s server not replying: %v", client_, path_, a.error());
      }
    }
    Pause(&EventStream::Request);
  }

  void Follow(const httpclient::ResponsePtr& answer) {
    lines_.clear();
    uint64_t id;
    {
      std::lock_guard lock(m_);
      id = ++conn_;
      connEnded_ = false;
    }
    Replace(follow_, httpclient::BodyFollow(
                         "event stream", answer->Body,
                         [weak = weak_from_this(), id](std::string_view data) {
                           if (auto self = weak.lock()) self->Data(id, data);
                         },
                         [weak = weak_from_this(), id](base::Error err) {
                           if (auto self = weak.lock(); self && self->Claim(id)) self->Ended(err);
                         }));
  }

  // Whether connection id has just ended here: its end is handled once, and what its follow still
  // reads after that (it may not even be stored yet) is dropped.
  bool Claim(uint64_t id) {
    std::lock_guard lock(m_);
    if (id != conn_ || connEnded_) return false;
    connEnded_ = true;
    return true;
  }

  // Delivers each whole line; a line over the limit, or one that is not an event, ends the
  // connection.
  void Data(uint64_t id, std::string_view data) {
    {
      std::lock_guard lock(m_);
      if (id != conn_ || connEnded_) return;
    }
    lines_.append(data);
    size_t from = 0;
    base::Error failure;
    for (;;) {
      size_t nl = lines_.find('\n', from);
      if (nl == std::string::npos || nl + 1 - from > kMaxLine) {
        if (nl != std::string::npos || lines_.size() - from >= kMaxLine) failure = errBufferFull;
        break;
      }
      Event e;
      failure = base::json::Unmarshal(std::string_view(lines_).substr(from, nl + 1 - from), e);
      from = nl + 1;
      if (failure) break;
      if (!Push(e)) return End(true);
    }
    lines_.erase(0, from);
    if (failure && Claim(id)) Ended(failure);
  }

  // The connection has ended: "disconnected", then a pause before connecting again. Its follow
  // goes once the next one replaces it.
  void Ended(const base::Error& failure) {
    // Cut because the stream is not wanted any more: the end of the stream's context cancels
    // its connection too, and whichever of the two comes first must say so.
    if (until_.IsDone()) return End(false, true);
    const bool server_ended = base::Is(failure, base::ErrEOF) ||
                              base::Contains(failure.Message(), "unexpected EOF") ||
                              base::Is(failure, base::ErrDeadlineExceeded);
    if (!server_ended) Log().Warnf("ipcstream: error waiting for next event on %s: %v", path_, failure);
    if (!Push(ipcstream::NewEvent(ipcstream::kSourceIPC, ipcstream::kStatusDisconnected))) return End(true);
    // Gives a restarting server a moment before the next attempt.
    Pause(&EventStream::Connecting);
  }

  void Pause(void (EventStream::*next)()) {
    Replace(step_, base::EventLoop::Process().After("event stream", kRetryWait, [weak = weak_from_this(), next] {
      if (auto self = weak.lock()) (self.get()->*next)();
    }));
  }

  // The one that slot held goes outside the lock: it is the registration of the step that runs
  // now (which cannot wait for itself), or of one that has returned or is returning.
  template <typename R>
  void Replace(R& slot, R next) {
    R old;
    std::lock_guard lock(m_);
    if (over_) {
      // End has taken the rest, and may have been called by next's own callback, which already
      // runs (a request refused at once): End then waits for the step that runs here, so next
      // goes only once this step has returned, not while this step waits for it.
      base::EventLoop::ThenOnThisWorker("event stream", [doomed = std::make_shared<R>(std::move(next))] {});
      return;
    }
    old = std::move(slot);
    slot = std::move(next);
  }

  // Once: every registration goes (each waits for its callback, but the one that runs this), and
  // so does the stream's hold on itself. A connection cut because the stream is not wanted any
  // more (connected, or cut just now by the end of the stream's context) says so as a refused
  // delivery of its end would, unless a refusal was told already.
  void End(bool told = false, bool cut = false) {
    std::shared_ptr<EventStream> self;
    base::LoopRegistration step, end;
    RequestLater request;
    httpclient::BodyFollow follow;
    bool connected;
    {
      std::lock_guard lock(m_);
      if (over_) return;
      over_ = true;
      connected = !connEnded_;
      self = std::move(self_);
      step = std::move(step_);
      end = std::move(end_);
      request = std::move(request_);
      follow = std::move(follow_);
    }
    if (!told && follow && (connected || cut)) {
      Log().Warnf("%s %s closed chan %s", client_, path_,
                  ipcstream::NewEvent(ipcstream::kSourceIPC, ipcstream::kStatusDisconnected).String());
    }
    follow.Reset();
    request.Reset();
    step.Reset();
    end.Reset();
    release_();
  }

  const std::string client_;
  const std::string path_;
  const std::shared_ptr<base::Channel<Event>> ch_;
  const base::Context stop_;
  const HTTPClient http_;
  base::Context until_;
  base::CancelFunc release_;
  // Only the step that runs touches these.
  std::string lines_;
  base::Time last_warning_;

  std::mutex m_;
  bool over_ = false;
  uint64_t conn_ = 0;  // the connection followed now
  bool connEnded_ = false;
  std::shared_ptr<EventStream> self_;
  base::LoopRegistration step_;  // the start, or a pause
  base::LoopRegistration end_;
  RequestLater request_;
  httpclient::BodyFollow follow_;
};

void StartEventStream(std::shared_ptr<EventStream> stream, const base::Context& ctx) { stream->Start(ctx); }

}  // namespace

std::shared_ptr<base::Channel<Event>> Client::GetEventsChan(const std::string& path) {
  auto ch = std::make_shared<base::Channel<Event>>(ipcstream::kQueueSize);
  auto [stop, give_stop] = base::WithCancel(base::Context::Background());
  std::lock_guard lock(close_stream_chans_->m);
  close_stream_chans_->stop[ch.get()] = give_stop;
  StartEventStream(std::make_shared<EventStream>(Name(), path, ch, stop, CreateClient()),
                   base::Context::Background());
  return ch;
}

void Client::CloseEventStream(const std::shared_ptr<base::Channel<Event>>& ch) {
  std::lock_guard lock(close_stream_chans_->m);
  auto it = close_stream_chans_->stop.find(ch.get());
  if (it == close_stream_chans_->stop.end()) {
    Log().Warnf("%s: event stream already closed", Name());
    return;
  }
  it->second();
  close_stream_chans_->stop.erase(it);
}

std::shared_ptr<ipcstream::EventsReader> Client::GetEventsReader(const base::Context& ctx, const std::string& path) {
  std::lock_guard lock(close_stream_chans_->m);
  auto made = ipcstream::NewEventsReader(Name(), path);
  StartEventStream(std::make_shared<EventStream>(Name(), path, made.ch, made.closeCh, CreateClient()), ctx);
  return made.reader;
}

}  // namespace norvak::ipc

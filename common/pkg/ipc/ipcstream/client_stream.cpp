// The client's side of the line-delimited event streams: one connection task per stream
// that connects, delivers the event lines and reconnects while the stream is wanted.
#include <algorithm>
#include <chrono>
#include <thread>

#include "base/strings.h"
#include "base/task.h"
#include "common/pkg/httpstatus/httpstatus.h"
#include "common/pkg/ipc/client.h"
#include "common/pkg/ipc/ipcstream/ipcstream.h"
#include "common/pkg/ipc/linked_context.h"
#include "common/pkg/ipc/server.h"

namespace norvak::ipc {
namespace {

using ipcstream::Event;
using namespace std::chrono_literals;

constexpr base::Duration kRetryWait = 1s;
constexpr base::Duration kWarnEvery = 30s;
// Line break included.
constexpr size_t kMaxLine = 64 * 1024;

const base::Error errChannelClosed = base::Error::New("channel closed");
const base::Error errBufferFull = base::Error::New("bufio: buffer full");

// Splits a body into lines of at most kMaxLine bytes.
class LineReader {
 public:
  explicit LineReader(Response& body) : body_(body) {}

  // The next line with its line break; ErrEOF at the end (a partial last line is dropped).
  base::Result<std::string> Next() {
    for (;;) {
      size_t nl = buf_.find('\n', scanned_);
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl + 1);
        buf_.erase(0, nl + 1);
        scanned_ = 0;
        return line;
      }
      scanned_ = buf_.size();
      if (buf_.size() >= kMaxLine) return errBufferFull;
      char chunk[8192];
      auto n = body_.Read(chunk, std::min(sizeof(chunk), kMaxLine - buf_.size()));
      if (!n.ok()) return n.error();
      buf_.append(chunk, *n);
    }
  }

 private:
  Response& body_;
  std::string buf_;
  size_t scanned_ = 0;
};

class EventStream {
 public:
  EventStream(std::string client, std::string path, std::shared_ptr<base::Channel<Event>> ch, base::Context stop,
              HTTPClient http)
      : client_(std::move(client)),
        path_(std::move(path)),
        ch_(std::move(ch)),
        stop_(std::move(stop)),
        http_(std::move(http)) {}

  // The connection task; `ctx` ends it at its waits.
  void Loop(const base::Context& ctx) {
    ctx_ = ctx;
    for (;;) {
      if (!Push(ipcstream::NewEvent(ipcstream::kSourceIPC, ipcstream::kStatusConnecting))) return;
      if (ResponsePtr body = Connect()) {
        if (ReadEvents(*body)) return;
      }
      if (!Pause(kRetryWait)) return;
    }
  }

 private:
  // False when the stream is no longer wanted. A delivery waiting on a full queue also
  // ends on the stop signal, so that a consumer that stopped reading cannot hold the task.
  bool Push(const Event& e) {
    if (!stop_.IsDone()) {
      Log().Infof("%s %s <-- %s", client_, path_, e.String());
      if (!ch_->Send(e, stop_)) return true;
    }
    Log().Warnf("%s %s closed chan %s", client_, path_, e.String());
    return false;
  }

  // False when the context or the IPC shutdown ended the wait. The stop signal ends it
  // too: a stream nobody wants must not retry a server that is down for ever.
  bool Pause(base::Duration d) {
    auto [until_shutdown, release_shutdown] = LinkContexts(ctx_, ShutdownSignal());
    auto [until_stop, release_stop] = LinkContexts(until_shutdown, stop_);
    until_stop.WaitFor(d);
    release_stop();
    release_shutdown();
    return !ctx_.IsDone() && !IsShuttingDown() && !stop_.IsDone();
  }

  // An open 2xx answer, or nothing once the context or the IPC shutdown ended the retries.
  ResponsePtr Connect() {
    static const std::string request_body = *base::json::Marshal(Event{});
    base::Time last_warning = base::Now();
    auto may_warn = [&] {
      if (base::Now() - last_warning < kWarnEvery) return false;
      last_warning = base::Now();
      return true;
    };
    for (;;) {
      Answer a = NewRequestWithMetadataWithContext(ctx_, http_, "GET", path_, "application/json", request_body, {});
      if (a.response && a.response->StatusCode >= 200 && a.response->StatusCode <= 299) return a.response;
      if (a.response) {
        (void)httpstatus::CheckSuccess(*a.response);
        a.response->Close();
        if (may_warn()) {
          Log().Warnf("%s %s bad response from server connecting stream: %s", client_, path_, a.response->Status);
        }
      } else if (may_warn()) {
        Log().Warnf("%s %s server not replying: %v", client_, path_, a.err);
      }
      if (!Pause(kRetryWait)) return nullptr;
    }
  }

  // Delivers the events of one connection; errChannelClosed once a delivery was refused.
  base::Error ReadEvents(Response& body) {
    LineReader lines(body);
    base::Error failure;
    for (;;) {
      auto line = lines.Next();
      if (!line.ok()) {
        failure = line.error();
        break;
      }
      Event e;
      if ((failure = base::json::Unmarshal(*line, e))) break;
      if (!Push(e)) {
        body.Close();
        return errChannelClosed;
      }
    }
    bool server_ended = base::Is(failure, base::ErrEOF) || base::Contains(failure.Message(), "unexpected EOF") ||
                        base::Is(failure, base::ErrDeadlineExceeded);
    if (!server_ended) Log().Warnf("ipcstream: error waiting for next event on %s: %v", path_, failure);
    if (!Push(ipcstream::NewEvent(ipcstream::kSourceIPC, ipcstream::kStatusDisconnected))) {
      body.Close();
      return errChannelClosed;
    }
    body.Close();
    // Gives a restarting server a moment before the next attempt; the caller's loop sees
    // whether the pause was cut short.
    (void)Pause(kRetryWait);
    return {};
  }

  std::string client_;
  std::string path_;
  std::shared_ptr<base::Channel<Event>> ch_;
  base::Context stop_;
  HTTPClient http_;
  base::Context ctx_;
};

// Runs the stream on a task of the process group, which also ends it at exit.
void StartEventStream(std::shared_ptr<EventStream> stream, const base::Context& ctx, const std::string& path) {
  base::ProcessTasks().Go("event stream " + path, [stream = std::move(stream), ctx](const base::Context& group) {
    auto [linked, release] = LinkContexts(ctx, group);
    stream->Loop(linked);
    release();
  });
}

}  // namespace

std::shared_ptr<base::Channel<Event>> Client::GetEventsChan(const std::string& path) {
  auto ch = std::make_shared<base::Channel<Event>>(ipcstream::kQueueSize);
  auto [stop, give_stop] = base::WithCancel(base::Context::Background());
  std::lock_guard lock(close_stream_chans_->m);
  close_stream_chans_->stop[ch.get()] = give_stop;
  StartEventStream(std::make_shared<EventStream>(Name(), path, ch, stop, CreateClient()),
                   base::Context::Background(), path);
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
  StartEventStream(std::make_shared<EventStream>(Name(), path, made.ch, made.closeCh, CreateClient()), ctx, path);
  return made.reader;
}

}  // namespace norvak::ipc

/*
 * Runs the receiving side of a connection: one loop reads frames and spreads them over a fixed set
 * of workers, each with its own priority queue. Frames of a stream go to the queue given by stream
 * id modulo FRAME_WORKERS, so a single worker handles them; pings and other connection-wide frames
 * go round robin. The loop itself checks and registers new streams before queueing their frame.
 * When reading ends, the steps have a fixed order: signal the close, end hand-offs, drain the
 * queues, join the workers, handle a go-away, then close and clear the streams.
 */
#include <fmt/format.h>

#include "base/task.h"
#include "buildplugin/spdystream/debug.h"
#include "buildplugin/spdystream/spdystream.h"

namespace norvak::buildplugin::spdystream {

using detail::Debugf;

namespace {

constexpr StreamId kMaxStreamId = 0x7fffffff;

const void* id(const void* p) { return p; }

template <typename T>
T* as(spdy::Frame* f) {
  return dynamic_cast<T*>(f);
}

}  // namespace

void Connection::fireClose() {
  writeClosed_ = true;
  closeChan_.Fire();
  {
    // The flag changes under the monitor's mutex, so that a thread between testing it and going to
    // sleep can't miss the notification.
    std::lock_guard lock(monitorMu_);
    monitorStop_ = true;
  }
  monitorCv_.notify_all();
  std::lock_guard lock(pingLock_);
  for (auto& [pid, sig] : pingChans_) sig->Fire();
}

void Connection::Serve(StreamHandler newHandler) {
  std::vector<std::unique_ptr<PriorityFrameQueue>> queues;
  std::vector<base::Task> workers;
  for (int i = 0; i < FRAME_WORKERS; i++) queues.push_back(std::make_unique<PriorityFrameQueue>(QUEUE_SIZE));
  for (int i = 0; i < FRAME_WORKERS; i++) {
    // The handler is captured by reference, which holds because the workers are joined before
    // Serve returns.
    workers.emplace_back("spdy-frame-worker", [this, q = queues[i].get(), &newHandler] { frameHandler(*q, newHandler); });
  }

  size_t rotating = 0;
  auto nextRotating = [&] {
    size_t i = rotating;
    rotating = (rotating + 1) % FRAME_WORKERS;
    return i;
  };
  std::unique_ptr<spdy::Frame> goAway;
  while (true) {
    auto read = readFrame();
    if (!read.ok()) {
      if (base::Is(read.error(), base::ErrEOF)) {
        Debugf("({}) EOF received", id(this));
      } else {
        Debugf("frame read error: {}", read.error().Message());
      }
      break;
    }
    std::unique_ptr<spdy::Frame> frame = std::move(*read);
    spdy::Frame* f = frame.get();
    uint8_t priority = 7;
    size_t queue;
    auto ofStream = [&](StreamId sid) {
      auto s = getStream(sid);
      // A stream no longer held gets 7, the same value as the default above. Frames of one stream
      // keep their arrival order as long as its priority stays the same, since the queue breaks
      // ties by arrival.
      priority = s ? s->priority_.load() : 7;
      queue = sid % FRAME_WORKERS;
    };
    if (auto* syn = as<spdy::SynStreamFrame>(f)) {
      if (!checkStreamFrame(*syn)) {
        Debugf("({}) Rejected stream frame: {} ", id(this), syn->streamId);
        continue;
      }
      priority = syn->Priority;
      queue = syn->streamId % FRAME_WORKERS;
      Debugf("({}) Add stream frame: {} ", id(this), syn->streamId);
      // Registered on the reading thread before the Push: the next frame may belong to this
      // stream, and both ofStream and the worker's handleStreamFrame look it up.
      addStreamFrame(*syn);
    } else if (auto* reply = as<spdy::SynReplyFrame>(f)) {
      ofStream(reply->streamId);
    } else if (auto* data = as<spdy::DataFrame>(f)) {
      ofStream(data->streamId);
    } else if (auto* rst = as<spdy::RstStreamFrame>(f)) {
      ofStream(rst->streamId);
    } else if (auto* headers = as<spdy::HeadersFrame>(f)) {
      ofStream(headers->streamId);
    } else if (as<spdy::PingFrame>(f)) {
      priority = 0;
      queue = nextRotating();
    } else if (as<spdy::GoAwayFrame>(f)) {
      // Kept out of the queues and handled once the workers are done. Nothing after a go-away is
      // read.
      goAway = std::move(frame);
      break;
    } else {
      queue = nextRotating();
    }
    // Blocks while the chosen queue is full, which also stops reading from the connection until
    // that worker catches up.
    queues[queue]->Push(std::move(frame), priority);
  }

  fireClose();
  // A worker may wait on a stream nobody reads (an exec's standard input after its command
  // ended); the workers are waited for below, and only then are the streams closed.
  {
    std::shared_lock lock(streamLock_);
    for (auto& [sid, s] : streams_) s->endHandOffs();
  }
  for (auto& q : queues) q->Drain();
  for (auto& w : workers) w.Join();
  // Runs while streams_ is still filled, so that the last good stream can be looked up.
  if (goAway) handleGoAwayFrame(*as<spdy::GoAwayFrame>(goAway.get())).IgnoreError();  // it has no failure
  std::unique_lock lock(streamLock_);
  for (auto& [sid, s] : streams_) s->closeRemoteChannels();
  streams_.clear();
  streamCond_.notify_all();
}

bool Connection::checkStreamFrame(const spdy::SynStreamFrame& f) {
  std::lock_guard lock(receiveIdLock_);
  // After a go-away new streams are dropped without a reset frame.
  if (goneAway_) return false;
  if (f.streamId > kMaxStreamId || f.streamId < receivedStreamId_) {
    Debugf("{}", ErrInvalidStreamId.Message());
    auto self = shared_from_this();
    StreamId sid = f.streamId;
    // The refusal is written from its own task, so the read loop doesn't wait on a write. The task
    // holds the connection through self and has its own copy of the id, because the frame is gone
    // once Serve moves on.
    base::ProcessTasks().Go("spdy-refuse-stream", [self, sid](const base::Context&) {
      spdy::RstStreamFrame rst;
      rst.streamId = sid;
      rst.Status = spdy::ProtocolError;
      base::Error err = self->writeFrame(rst);
      if (err) Debugf("reset error: {}", err.Message());
    });
    return false;
  }
  // The lowest id accepted next. After stream 5 it is 7, so 5 or 6 is refused while 7 or 9 passes;
  // ids may skip ahead but not go back.
  receivedStreamId_ = f.streamId + 2;
  return true;
}

void Connection::addStreamFrame(const spdy::SynStreamFrame& f) {
  std::shared_ptr<Stream> parent = f.AssociatedToStreamId != 0 ? getStream(f.AssociatedToStreamId) : nullptr;
  std::shared_ptr<Stream> s(new Stream(f.streamId, std::move(parent), shared_from_this(), f.Headers, f.Priority, true));
  // Both flags are applied before addStream makes the stream visible to other threads.
  if (f.CFHeader.Flags & spdy::ControlFlagUnidirectional) s->finished_ = true;
  if (f.CFHeader.Flags & spdy::ControlFlagFin) s->closeRemoteChannels();
  addStream(s);
}

void Connection::frameHandler(PriorityFrameQueue& q, const StreamHandler& newHandler) {
  while (auto frame = q.Pop()) {
    base::Error err = handleFrame(*frame, newHandler);
    if (err) Debugf("frame handling error: {}", err.Message());
  }
}

base::Error Connection::handleFrame(spdy::Frame& frame, const StreamHandler& newHandler) {
  spdy::Frame* f = &frame;
  if (auto* x = as<spdy::SynStreamFrame>(f)) return handleStreamFrame(*x, newHandler);
  if (auto* x = as<spdy::SynReplyFrame>(f)) return handleReplyFrame(*x);
  if (auto* x = as<spdy::DataFrame>(f)) return handleDataFrame(*x);
  if (auto* x = as<spdy::RstStreamFrame>(f)) return handleResetFrame(*x);
  if (auto* x = as<spdy::HeadersFrame>(f)) return handleHeaderFrame(*x);
  if (auto* x = as<spdy::PingFrame>(f)) return handlePingFrame(*x);
  if (auto* x = as<spdy::GoAwayFrame>(f)) return handleGoAwayFrame(*x);
  // Of the frame types ReadFrame produces, only settings and window updates get this far.
  const char* name = as<spdy::SettingsFrame>(f) ? "*spdy.SettingsFrame" : "*spdy.WindowUpdateFrame";
  return base::Error::New(fmt::format("unhandled frame type: {}", name));
}

base::Error Connection::handleStreamFrame(spdy::SynStreamFrame& f, const StreamHandler& newHandler) {
  auto s = getStream(f.streamId);
  if (!s) return base::Error::New(fmt::format("Missing stream: {}", f.streamId));
  newHandler(s);
  return {};
}

base::Error Connection::handleReplyFrame(spdy::SynReplyFrame& f) {
  Debugf("({}) Reply frame received for {}", id(this), f.streamId);
  auto s = getStream(f.streamId);
  if (!s) {
    Debugf("Reply frame gone away for {}", f.streamId);
    return {};
  }
  // Only the first reply counts. A reset also marks the stream replied, so a reply after it can't
  // complete the start again.
  if (s->replied()) return {};
  s->markReplied();
  // Comes before completeStart, so that whoever waits for the start already sees the remote side
  // as finished.
  if (f.CFHeader.Flags & spdy::ControlFlagFin) remoteStreamFinish(s);
  s->completeStart({});
  return {};
}

base::Error Connection::handleResetFrame(spdy::RstStreamFrame& f) {
  auto s = getStream(f.streamId);
  if (!s) return {};
  // Taken out of the map first, so that later frames for this id find no stream.
  removeStream(s);
  s->closeRemoteChannels();
  {
    // Finished before the start signal, so that whoever waits on it sees the reset stream whole.
    std::lock_guard lock(s->finishLock_);
    s->finished_ = true;
  }
  if (!s->replied()) {
    s->markReplied();
    s->completeStart(ErrReset);
  }
  return {};
}

base::Error Connection::handleHeaderFrame(spdy::HeadersFrame& f) {
  auto s = getStream(f.streamId);
  if (!s || !s->replied()) return {};
  if (!s->offerHeader(std::move(f.Headers))) return {};
  if (f.CFHeader.Flags & spdy::ControlFlagFin) remoteStreamFinish(s);
  return {};
}

base::Error Connection::handleDataFrame(spdy::DataFrame& f) {
  Debugf("({}) Data frame received for {}", id(this), f.streamId);
  auto s = getStream(f.streamId);
  if (!s) {
    Debugf("({}) Data frame gone away for {}", id(this), f.streamId);
    return {};
  }
  if (!s->replied()) {
    Debugf("({}) Data frame not replied {}", id(this), f.streamId);
    return {};
  }
  Debugf("({}) ({}) Data frame handling", id(s.get()), f.streamId);
  if (!f.Data.empty()) {
    if (s->offerData(std::move(f.Data))) {
      Debugf("({}) ({}) Data frame sent", id(s.get()), f.streamId);
    } else {
      Debugf("({}) ({}) Data frame not sent (stream shut down)", id(s.get()), f.streamId);
    }
  }
  // Applies to an empty frame too: one that only carries the fin flag skips offerData and just
  // ends the remote side.
  if (f.Flags & spdy::DataFlagFin) remoteStreamFinish(s);
  return {};
}

base::Error Connection::handlePingFrame(spdy::PingFrame& f) {
  std::shared_ptr<Signal> sig;
  bool peers;
  {
    std::lock_guard lock(pingLock_);
    // The parity of an id tells who sent the ping. With pingId_ at 3, id 4 is the peer's and is
    // echoed, while id 1 is an answer to one of ours.
    peers = (f.Id & 1) != (pingId_ & 1);
    if (!peers) {
      auto it = pingChans_.find(f.Id);
      if (it != pingChans_.end()) {
        sig = it->second;
        // fireClose fires the same signals without adding to this set, so the set tells a real
        // echo from a wake-up at close.
        echoed_.insert(f.Id);
      }
    }
  }
  // Written after pingLock_ is released, so a slow write doesn't hold up other users of the ping
  // state.
  if (peers) return writeFrame(f);
  if (sig) sig->Fire();
  return {};
}

base::Error Connection::handleGoAwayFrame(spdy::GoAwayFrame& f) {
  Debugf("({}) Go away received", id(this));
  {
    std::lock_guard lock(receiveIdLock_);
    // The tasks below are started by the first go-away only.
    if (goneAway_) return {};
    goneAway_ = true;
  }
  auto self = shared_from_this();
  if (lastStreamChan_) {
    auto s = getStream(f.LastGoodStreamId);
    // Sent from a task because the sink may not be ready to take it. The stream is null when the
    // frame's last good id is not held here.
    base::ProcessTasks().Go("spdy-last-stream", [sink = lastStreamChan_, s](const base::Context& ctx) {
      sink->Send(s, ctx).IgnoreError();  // a sink closed or a process ending wants it no more
    });
  }
  base::ProcessTasks().Go("spdy-shutdown", [self](const base::Context& ctx) { self->shutdown(ctx, self->goAwayTimeout_); });
  return {};
}

}  // namespace norvak::buildplugin::spdystream

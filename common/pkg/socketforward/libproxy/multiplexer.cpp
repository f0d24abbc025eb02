#include "common/pkg/socketforward/libproxy/multiplexer.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include "base/format.h"
#include "base/task.h"
#include "base/time.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/socketforward/libproxy/mux_internal.h"

namespace norvak::socketforward::libproxy {

const base::Error ErrMultiplexerNotRunning = base::Error::New("multiplexer is not running");

namespace {

// How long frames may wait for the loop after a channel's thread let go of the link.
constexpr auto kRecheck = std::chrono::milliseconds(1);

void Signal(int fd) {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t ignored = ::write(fd, &one, sizeof one);
}

void Drain(int fd) {
  uint64_t v;
  [[maybe_unused]] ssize_t ignored = ::read(fd, &v, sizeof v);
}

// Whether this thread holds the link as a channel's reader or writer: what it changes
// itself needs no kick.
thread_local bool leading_here = false;

base::Error PayloadError(const Frame& f, const base::Error& err) {
  return base::Errorf("reading payload of %d bytes: %s: %w", f.data->payloadlen, f.String(), err);
}

const logger::ComponentLogger& Log() {
  static const logger::ComponentLogger log = logger::Component("libproxy");
  return log;
}

class TransportSink : public ByteSink {
 public:
  explicit TransportSink(Transport& t) : t_(t) {}
  base::Error WriteAll(const void* buf, size_t n) override {
    iovec iov{const_cast<void*>(buf), n};
    return t_.Writev(&iov, 1);
  }

 private:
  Transport& t_;
};

}  // namespace

// ---- events ----

std::string Event::String() const {
  switch (type) {
    case Send: return "send  " + frame.String();
    case Recv: return "recv  " + frame.String();
    case Open: return base::Sprintf("open  %s/%d -> %s", libproxy::String(owner), id, destination.String());
    case Close: return base::Sprintf("close %s/%d -> %s", libproxy::String(owner), id, destination.String());
  }
  return "unknown trace event";
}

void MuxCore::AppendEvent(Event e) {
  std::lock_guard lk(events_mu_);
  events_[events_pos_] = std::move(e);
  events_pos_ = (events_pos_ + 1) % events_.size();
}

// ---- MuxCore ----

MuxCore::MuxCore(std::string label, std::shared_ptr<Transport> conn, PeerType this_peer)
    : label_(std::move(label)),
      conn_(conn),
      this_peer_(this_peer),
      reader_(conn),
      accept_ready_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      lead_kick_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      run_kick_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

MuxCore::~MuxCore() {
  for (int fd : {lead_kick_, run_kick_, accept_ready_, head_r_, head_w_}) {
    if (fd >= 0) ::close(fd);
  }
}

void MuxCore::DecrChannelRef(const Channel* ch) {
  std::lock_guard lk(meta_mu_);
  auto& table = Table(ch->owner());
  auto it = table.find(ch->id());
  // The number may belong to a newer channel by now: only this very channel counts.
  if (it == table.end() || it->second.get() != ch) return;
  if (--it->second->ref_count > 0) return;
  AppendEvent(Event{.type = Event::Close, .owner = ch->owner(), .id = ch->id(), .destination = ch->destination()});
  if (!ch->peer_close_seen) awaiting_peer_close_.insert(Key(ch->owner(), ch->id()));
  table.erase(it);
}

std::shared_ptr<Channel> MuxCore::Lookup(PeerType owner, uint32_t id) {
  std::lock_guard lk(meta_mu_);
  auto& table = Table(owner);
  auto it = table.find(id);
  return it == table.end() ? nullptr : it->second;
}

void MuxCore::SizeWindow(Channel& ch) {
  // A datagram's sender cannot be held back, only dropped from: a datagram channel grants a
  // deeper window than a stream, so that a burst finds credit on its way.
  if (ch.destination().Proto == ProtoUDP) ch.SetReadBuffer(kUDPWindow).IgnoreError();  // within the bound
}

void Multiplexer::SetTCPRelayWindow(uint64_t size) {
  core_->tcp_relay_window_.store(std::min(size, kMaxWindow), std::memory_order_relaxed);
}

std::unique_ptr<MultiplexedConn> MuxCore::Present(std::shared_ptr<Channel> ch) {
  if (ch->destination().Proto == ProtoUDP) return std::make_unique<UDPEncapsulatorImpl>(std::move(ch));
  return std::make_unique<ChannelConn>(std::move(ch));
}

base::Error MuxCore::DoHandshake() {
  base::Error write_err;
  base::Task writer("multiplexer handshake", [&] {
    TransportSink sink(*conn_);
    if (auto err = WriteHandshake(sink, Handshake{})) write_err = base::Wrap(err, "writing handshake ");
  });
  base::Error read_err;
  if (auto h = UnmarshalHandshake(reader_); !h.ok()) {
    // Nothing was read when reading fails, which prints as Go prints a nil record.
    read_err = base::Errorf("unmarshalling handshake: read '<nil>': %w", h.error());
  }
  writer.Join();
  return read_err ? read_err : write_err;
}

base::Error MuxCore::HandleOpen(const Frame& f) {
  const OpenFrame& o = *f.open;
  if (o.Connection == Connection::Dedicated) return base::Error::New("dedicated connections are not implemented yet");
  if (o.Connection != Connection::Multiplexed) return {};
  auto ch = std::make_shared<Channel>(self_.lock(), o.Destination, f.Owner, f.ID);
  {
    std::lock_guard lk(meta_mu_);
    auto& table = Table(f.Owner);
    if (auto it = table.find(f.ID); it != table.end()) {
      Channel& old = *it->second;
      // Both ends have closed the old channel and the peer has forgotten it; only our
      // table still holds it (its peer Close was ignored).
      if (!(old.close_sent && old.peer_close_seen)) {
        return base::Errorf("open of channel %s/%d, which is still open", String(f.Owner), f.ID);
      }
      AppendEvent(Event{.type = Event::Close, .owner = old.owner(), .id = old.id(), .destination = old.destination()});
      table.erase(it);
    }
    if (pending_accept_.size() >= kMaxPendingAccept) {
      return base::Errorf("more than %d channels opened by the peer are waiting to be accepted", kMaxPendingAccept);
    }
    awaiting_peer_close_.erase(Key(f.Owner, f.ID));
    table.emplace(f.ID, ch);
    pending_accept_.push_back(ch);
    accept_cv_.notify_one();
    // The receive loop's thread serves the channel right after this frame and tells the
    // event loop only of what it leaves: told now, the loop would race it for every channel.
    // A channel's reader leaves it to the loop, and never reads on_open_, which is the
    // receive loop's own.
    if (!leading_here && on_open_) {
      opened_.store(true, std::memory_order_relaxed);
    } else {
      UpdateAcceptReadyLocked();
    }
  }
  AppendEvent(Event{.type = Event::Open, .owner = f.Owner, .id = f.ID, .destination = o.Destination});
  return {};
}

base::Error MuxCore::HandleData(const Frame& f, bool may_block) {
  const uint32_t n = f.data->payloadlen;
  auto ch = Lookup(f.Owner, f.ID);
  if (!ch) {
    // No credit was ever granted for it: more than the largest window is not a stray
    // frame but a peer that has lost the protocol.
    if (n > kMaxWindow) return base::Errorf("oversized data frame %s for an unknown channel", f.String());
    if (auto err = reader_.Skip(n)) return PayloadError(f, err);
    Log().Infof("dropping packet with unknown channel id %s", f.String());
    return {};
  }
  uint64_t credit = 0;
  if (!ch->ChargeReceived(n, &credit)) {
    return base::Errorf("data frame %s exceeds the %d bytes of credit granted", f.String(), credit);
  }
  if (n == 0) return {};
  payload_ = Payload{.ch = std::move(ch), .frame = f, .left = n};
  if (may_block) return ContinuePayload();
  bool sunk = false;
  base::Error err = SinkPayload(*payload_, false, &sunk);
  if (err || sunk) {
    payload_.reset();
    return err;
  }
  bool deferred = false;
  return TakeOwnPayload(&deferred);
}

base::Error MuxCore::ContinuePayload() {
  Payload p = std::move(*payload_);
  payload_.reset();
  const uint32_t n = p.frame.data->payloadlen;
  if (p.ch->ReadClosed()) {
    if (auto err = reader_.Skip(p.left)) return PayloadError(p.frame, err);
    Log().Infof("discarded %d bytes from %s", n, p.frame.String());
    return {};
  }
  bool sunk = false;
  if (auto err = SinkPayload(p, true, &sunk); err || sunk) return err;
  // A waiting reader takes the payload's first bytes into its own buffer, but only when the
  // whole payload is at hand: a reader must never wait on a peer that stalls mid-frame.
  size_t direct = 0;
  if (!p.chunk.data && reader_.HasAtHand(p.left)) {
    if (char* dst = p.ch->ClaimReader(p.left, &direct)) {
      base::Error err = reader_.ReadFull(dst, direct);
      p.ch->CompleteReader(err ? 0 : direct);
      if (err) return PayloadError(p.frame, err);
    }
  }
  const size_t rest = p.left - direct;
  if (rest == 0) return {};
  if (!p.chunk.data) p.chunk = p.ch->TakeBuffer(rest);
  if (auto err = reader_.ReadFull(p.chunk.data.get() + p.in_chunk, rest)) return PayloadError(p.frame, err);
  const size_t whole = p.in_chunk + rest;
  IOResult r = p.ch->Deliver(std::move(p.chunk), whole);
  if (r.err) Log().Infof("discarded %d bytes from %s", whole - r.n, p.frame.String());
  return {};
}

base::Error MuxCore::SinkPayload(Payload& p, bool may_wait, bool* handled) {
  *handled = false;
  if (p.chunk.data || p.left == 0) return {};
  std::unique_lock<std::mutex> sink;
  const int fd = p.ch->LockSink(sink);
  // A channel's reader must not wait on a peer that stalls mid-frame; the loop may.
  if (fd < 0 || (!may_wait && !reader_.HasAtHand(p.left))) return {};
  *handled = true;
  // Only a splice can raise SIGPIPE; the frame that came whole with its head (every short
  // one) is sent with MSG_NOSIGNAL and spares the three calls the hold costs.
  std::optional<netconn::SigpipeHold> hold;
  size_t on_link = p.left, in_pipe = 0, sent = 0;
  // The frame's first bytes came along with its head.
  const char* head = nullptr;
  const size_t in_buffer = reader_.TakeBuffered(&head, on_link);
  on_link -= in_buffer;
  size_t head_sent = 0;
  if (in_buffer > 0) {
    const ssize_t w = ::send(fd, head, in_buffer, MSG_DONTWAIT | MSG_NOSIGNAL);
    head_sent = w > 0 ? static_cast<size_t>(w) : 0;
    sent += head_sent;
  }
  bool stuck = head_sent < in_buffer;
  base::Error link_err;
  while (!stuck && (on_link > 0 || in_pipe > 0)) {
    if (on_link > 0) {
      auto moved = conn_->SpliceIn(p.ch->sink_w(), on_link);
      if (!moved.ok()) {
        link_err = moved.error();
        break;
      }
      on_link -= *moved;
      in_pipe += *moved;
      if (*moved == 0 && in_pipe == 0) {
        // Counted as at hand, not yet readable as one piece: the rest is on its way.
        if (conn_->WaitReadable(-1, -1) == Transport::Readiness::Closed) {
          link_err = base::ErrClosed;
          break;
        }
        continue;
      }
    }
    if (in_pipe > 0) {
      if (!hold) hold.emplace();
      const ssize_t w = ::splice(p.ch->sink_r(), nullptr, fd, nullptr, in_pipe, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (w > 0) {
        in_pipe -= static_cast<size_t>(w);
        sent += static_cast<size_t>(w);
      } else if (w < 0 && errno == EINTR) {
        continue;
      } else {
        // Full, or failed: the relay's own write reports a failure.
        stuck = true;
      }
    }
  }
  if (link_err) {
    char scratch[4096];
    while (::read(p.ch->sink_r(), scratch, sizeof scratch) > 0) {
    }
    sink.unlock();
    return PayloadError(p.frame, link_err);
  }
  if (stuck) {
    // The rest goes to the channel's buffer, in order: what the buffer held, what the pipe
    // holds, what is still on the link.
    const size_t rest = (in_buffer - head_sent) + in_pipe + on_link;
    BufferedPipe::Chunk chunk = p.ch->TakeBuffer(rest);
    char* at = chunk.data.get();
    std::memcpy(at, head + head_sent, in_buffer - head_sent);
    at += in_buffer - head_sent;
    for (size_t left = in_pipe; left > 0;) {
      const ssize_t r = ::read(p.ch->sink_r(), at, left);
      if (r <= 0 && errno == EINTR) continue;
      if (r <= 0) {
        sink.unlock();
        return PayloadError(p.frame, r == 0 ? base::ErrUnexpectedEOF : base::Errno(errno));
      }
      at += r;
      left -= static_cast<size_t>(r);
    }
    if (auto err = reader_.ReadFull(at, on_link)) {
      sink.unlock();
      return PayloadError(p.frame, err);
    }
    IOResult r = p.ch->Deliver(std::move(chunk), rest);
    if (r.err) Log().Infof("discarded %d bytes from %s", rest - r.n, p.frame.String());
  }
  sink.unlock();
  p.ch->AddSunk(sent);
  if (sent > 0) p.ch->SinkConsumed(sent);
  if (sent > 0) p.ch->PassedOn(sent);
  return {};
}

base::Error MuxCore::TakeOwnPayload(bool* deferred) {
  Payload& p = *payload_;
  size_t k = 0;
  char* dst = (p.chunk.data || p.ch->ReadClosed()) ? nullptr : p.ch->ClaimReader(p.left, &k);
  if (!dst) {
    *deferred = true;
    return {};
  }
  size_t got = 0;
  size_t woke_with = SIZE_MAX;  // as in Lead
  while (got < k) {
    const size_t at_hand = reader_.Available();
    if (at_hand > 0) {
      const size_t m = std::min(k - got, at_hand);
      if (auto err = reader_.ReadFull(dst + got, m)) {
        p.ch->CompleteReader(0);
        base::Error e = PayloadError(p.frame, err);
        payload_.reset();
        return e;
      }
      got += m;
      woke_with = SIZE_MAX;
      continue;
    }
    bool leave = p.ch->ReaderMayLeave() || woke_with == 0;
    if (!leave) {
      const auto ready = conn_->WaitReadable(lead_kick_, -1);
      if (ready == Transport::Readiness::Other) {
        Drain(lead_kick_);
      } else if (ready == Transport::Readiness::Readable) {
        woke_with = 0;
      } else {
        leave = true;
      }
    }
    if (leave) {
      // The reader goes without these bytes: they wait in a chunk for the rest, which the
      // loop reads, and reach the pipe whole.
      p.chunk = p.ch->TakeBuffer(p.left);
      std::memcpy(p.chunk.data.get(), dst, got);
      p.in_chunk = got;
      p.left -= static_cast<uint32_t>(got);
      p.ch->CompleteReader(0);
      *deferred = true;
      return {};
    }
  }
  p.ch->CompleteReader(k);
  p.left -= static_cast<uint32_t>(k);
  if (p.left == 0) payload_.reset();
  return {};
}

base::Error MuxCore::ReadFrame() {
  if (payload_) return ContinuePayload();
  auto fr = UnmarshalFrame(reader_);
  if (!fr.ok()) return fr.error();
  AppendEvent(Event{.type = Event::Recv, .frame = *fr});
  return HandleFrame(*fr);
}

base::Error MuxCore::HandleFrame(const Frame& f) {
  switch (f.Command) {
    case Command::Open:
      if (auto err = HandleOpen(f)) return err;
      break;
    case Command::Close: {
      auto ch = Lookup(f.Owner, f.ID);
      if (!ch) {
        std::lock_guard lk(meta_mu_);
        // Expected after CloseChannels removed the channel on our side.
        if (awaiting_peer_close_.erase(Key(f.Owner, f.ID)) > 0) break;
        return base::Error::New("unknown channel id: " + f.String());
      }
      if (ch->RecvClose()) DecrChannelRef(ch.get());
      break;
    }
    case Command::Shutdown: {
      auto ch = Lookup(f.Owner, f.ID);
      if (!ch) {
        Log().Infof("dropping packet with unknown channel id %s", f.String());
        break;
      }
      ch->RecvShutdown();
      break;
    }
    case Command::Data:
      if (auto err = HandleData(f, true)) return err;
      break;
    case Command::Window: {
      auto ch = Lookup(f.Owner, f.ID);
      if (!ch) {
        Log().Infof("dropping packet with unknown channel id %s", f.String());
        break;
      }
      ch->RecvWindowUpdate(f.window->seq);
      break;
    }
    default: return base::Errorf("unknown command type: %v", f.String());
  }
  return {};
}

base::Error MuxCore::RunLoop() {
  // Only a transport that can be watched without reading is shared with channel readers.
  const bool shared = conn_->WaitReadable(-1, 0) != Transport::Readiness::Unsupported;
  // The handshake's read may have brought the first frames along, which a poll does not see.
  // Nobody else reads yet, so the buffer is the loop's to look at.
  if (shared && reader_.Buffered() > 0) Signal(run_kick_);
  {
    std::lock_guard lk(lead_mu_);
    running_ = shared;
  }
  // Frames that the writer of a socket pair's other end can hand over on its own thread.
  if (shared) {
    conn_->OnPeerWrote([weak = self_](size_t n) {
      if (auto core = weak.lock()) core->PeerWrote(n);
    });
  }
  struct Unhook {
    Transport& t;
    ~Unhook() { t.OnPeerWrote({}); }
  } unhook{*conn_};
  bool took_over = false;  // from a reader that did not come back for its reserved bytes
  for (;;) {
    {
      std::unique_lock lk(lead_mu_);
      // A channel's reader that lets go of the link with nothing at hand, or with its own
      // next payload, wakes nobody: it is likely back at once. Should it not come back, the
      // loop looks again a little later, or at once when its channel ends its reads. A thread
      // that holds the link all along waits on it itself, and is then waited for without
      // looking: it wakes the loop when it lets go.
      run_waiting_ = true;
      took_over = false;
      uint64_t seen = lead_gen_;
      while ((leading_ || reserved_) && !ended_) {
        if (run_patient_ && leading_) {
          lead_cv_.wait(lk);
          run_patient_ = false;
        } else if (lead_cv_.wait_for(lk, kRecheck) == std::cv_status::timeout && lead_gen_ == seen) {
          // A reader that has not come back for its bytes leaves them to the loop.
          if (leading_) {
            run_patient_ = true;
          } else {
            reserved_ = false;
            reserved_for_ = nullptr;
            took_over = true;
          }
        }
        seen = lead_gen_;
      }
      run_patient_ = false;
      run_waiting_ = false;
      if (ended_) return loop_err_;
      polling_ = shared && !took_over;
      quiet_ = polling_ && conn_->PeerReportsWrites();
    }
    // The reserved bytes may all lie in the link's buffer, which a poll does not see. A loop
    // told of each write looks at the socket once, after it said it waits: a writer either
    // wrote before that, or sees it waiting and kicks it.
    if (shared && !took_over) {
      const bool quiet = quiet_;  // only the loop's thread sets it
      const auto ready = !quiet ? conn_->WaitReadable(run_kick_, -1)
                         : conn_->Available() > 0 ? Transport::Readiness::Readable
                                                  : conn_->WaitHangup(run_kick_);
      if (ready == Transport::Readiness::Other) Drain(run_kick_);
    }
    {
      std::lock_guard lk(lead_mu_);
      polling_ = quiet_ = false;
      if (ended_) return loop_err_;
      if (leading_ || reserved_) continue;
      leading_ = true;
    }
    base::Error err;
    for (;;) {
      if (shared && !payload_ && reader_.Buffered() == 0 &&
          conn_->WaitReadable(-1, 0) == Transport::Readiness::TimedOut) {
        break;
      }
      if ((err = ReadFrame())) break;
      // A channel opened here is served at once, its grant written without waiting: a
      // hand-off to the event loop cost each new connection a wake-up before its first byte
      // could come. Those opened while a channel's reader held the link wait for the loop.
      if (opened_.load(std::memory_order_relaxed) && opened_.exchange(false)) {
        on_open_();
        std::lock_guard lk(meta_mu_);
        UpdateAcceptReadyLocked();
      }
    }
    std::lock_guard lk(lead_mu_);
    leading_ = false;
    if (err) {
      ended_ = true;
      loop_err_ = err;
      return err;
    }
  }
}

MuxCore::LeadResult MuxCore::Lead(const Channel* self, const std::function<bool()>& done, bool back_soon,
                                  int64_t deadline_ns) {
  {
    std::lock_guard lk(lead_mu_);
    if (!running_ || ended_ || leading_) return LeadResult::NotLed;
    leading_ = true;
    lead_gen_++;
  }
  channel_leads_ = true;
  leading_here = true;
  LeadResult res = LeadResult::Done;
  base::Error err;
  // Readable again with nothing new at hand is the end of the stream or a failure, which
  // the loop reports.
  size_t woke_with = SIZE_MAX;
  while (!done()) {
    bool progress = false;
    size_t at_hand = 0;
    if (payload_) {
      bool deferred = payload_->ch.get() != self;
      if (!deferred && (err = TakeOwnPayload(&deferred))) break;
      if (deferred) {
        res = LeadResult::Deferred;
        break;
      }
      continue;
    }
    {
      const LinkReader::Peek pk = reader_.PeekFrame();
      at_hand = pk.at_hand;
      if (pk.status == LinkReader::Peek::Unjudged) {
        res = LeadResult::Deferred;
        break;
      }
      if (pk.status == LinkReader::Peek::Judged) {
        const bool own = self && pk.command == Command::Data && Lookup(pk.owner, pk.id).get() == self;
        if (!own && pk.at_hand < pk.total) {
          res = LeadResult::Deferred;
          break;
        }
        auto fr = UnmarshalFrame(reader_);
        if (!fr.ok()) {
          err = fr.error();
          break;
        }
        AppendEvent(Event{.type = Event::Recv, .frame = *fr});
        if ((err = own ? HandleData(*fr, false) : HandleFrame(*fr))) break;
        progress = true;
        if (own && payload_ && payload_->chunk.data) {
          res = LeadResult::Deferred;
          break;
        }
      }
    }
    if (progress) {
      woke_with = SIZE_MAX;
      continue;
    }
    if (at_hand == woke_with) {
      res = LeadResult::Deferred;
      break;
    }
    int timeout_ms = -1;
    if (deadline_ns != 0) {
      const int64_t left = deadline_ns - base::UnixNano(base::Now());
      if (left <= 0) {
        res = LeadResult::Deferred;
        break;
      }
      // Rounded up: woken before its deadline, the wait would only come back for the rest.
      timeout_ms = static_cast<int>(std::min<int64_t>((left + 999'999) / 1'000'000, INT_MAX));
    }
    const auto ready = conn_->WaitReadable(lead_kick_, timeout_ms);
    if (ready == Transport::Readiness::Other) {
      Drain(lead_kick_);
      woke_with = SIZE_MAX;
    } else if (ready == Transport::Readiness::Readable) {
      woke_with = at_hand;
    } else {
      res = LeadResult::Deferred;
      break;
    }
  }
  channel_leads_ = false;
  leading_here = false;
  // The rest of a payload begun is the reader's own too; the link's next bytes are then no
  // frame's head.
  bool reserve = false;
  if (!err && res == LeadResult::Done && self) {
    if (payload_) {
      reserve = payload_->ch.get() == self;
    } else {
      const LinkReader::Peek pk = reader_.PeekFrame();
      reserve = pk.status == LinkReader::Peek::Judged && pk.command == Command::Data &&
                Lookup(pk.owner, pk.id).get() == self;
    }
  }
  // Bytes taken into the link's buffer are not seen by the loop's poll.
  bool kick = err || reader_.Buffered() > 0;
  const bool needed = kick || res == LeadResult::Deferred || reader_.Available() > 0;
  bool wake;
  {
    std::lock_guard lk(lead_mu_);
    leading_ = false;
    reserved_ = reserve;
    reserved_for_ = reserve ? self : nullptr;
    if (err) {
      ended_ = true;
      loop_err_ = err;
    }
    wake = run_waiting_ && ((needed && !reserve) || run_patient_ || !back_soon);
    // A loop's thread that waits for the link's bytes, not for its turn, is told of them
    // even so: the reservation holds it back once it looks.
    kick = kick && (!reserve || !run_waiting_);
  }
  if (kick) Signal(run_kick_);
  if (wake) lead_cv_.notify_one();
  // After a failure the reader waits for the loop's end, which ends its stream.
  return err ? LeadResult::Deferred : res;
}

namespace {
// The largest write on the link, and frame in it, handled on the writer's thread: a bulk
// stream's bytes are the loop's, which reads them while the writer goes on writing.
constexpr size_t kPassedWrite = 32 << 10;
constexpr size_t kPassedFrame = (16 << 10) + 16;
}  // namespace

void MuxCore::PeerWrote(size_t n) {
  {
    std::unique_lock lk(lead_mu_);
    if (!polling_ || !running_ || ended_ || leading_ || reserved_ || n > kPassedWrite || leading_here) {
      // Whoever holds the link sees the bytes; a loop that waits without watching them is told.
      const bool kick = polling_ && quiet_;
      lk.unlock();
      if (kick) Signal(run_kick_);
      return;
    }
    leading_ = true;
    lead_gen_++;
  }
  // The writer is the outer link's reader: a grant, a Close or a served channel's first steps
  // that would wait go to a worker instead.
  NoWaitScope no_wait;
  // Channels opened here are served here, as the loop's thread serves them.
  const bool was_leading = std::exchange(leading_here, false);
  base::Error err;
  while (!payload_) {
    const LinkReader::Peek pk = reader_.PeekFrame();
    size_t total = 0;
    if (pk.status == LinkReader::Peek::Judged) {
      total = pk.total;
    } else if (pk.status == LinkReader::Peek::Unjudged && pk.command == Command::Open) {
      total = reader_.BufferedOpenLength();
    }
    if (total == 0 || total > kPassedFrame || pk.at_hand < total) break;
    auto fr = UnmarshalFrame(reader_);
    if (!fr.ok()) {
      err = fr.error();
      break;
    }
    AppendEvent(Event{.type = Event::Recv, .frame = *fr});
    if ((err = HandleFrame(*fr))) break;
    if (opened_.load(std::memory_order_relaxed) && opened_.exchange(false)) {
      on_open_();
      std::lock_guard lk(meta_mu_);
      UpdateAcceptReadyLocked();
    }
  }
  leading_here = was_leading;
  // Bytes taken into the link's buffer are not seen by the loop's poll, nor are any by a loop
  // that waits for the end alone.
  const bool kick = err || reader_.Available() > 0;
  bool wake;
  {
    std::lock_guard lk(lead_mu_);
    leading_ = false;
    if (err) {
      ended_ = true;
      loop_err_ = err;
    }
    wake = run_waiting_;
  }
  if (kick) Signal(run_kick_);
  if (wake) lead_cv_.notify_one();
}

void MuxCore::KickLeader() {
  if (channel_leads_ && !leading_here) Signal(lead_kick_);
}

bool Channel::LeadLink(const std::function<bool()>& done, int64_t deadline_ns) {
  return mux_->Lead(nullptr, done, true, deadline_ns) == MuxCore::LeadResult::Done;
}

void Channel::KickLinkLeader() { mux_->KickLeader(); }

void MuxCore::ReaderGone(const Channel* ch) {
  bool wake, handed_back = false;
  {
    std::lock_guard lk(lead_mu_);
    if (reserved_ && reserved_for_ == ch) {
      reserved_ = false;
      reserved_for_ = nullptr;
      handed_back = true;
    }
    wake = run_waiting_ && !leading_;
  }
  // The reserved bytes may all lie in the link's buffer, which the loop's poll does not see:
  // the kick makes it read them whether it waits for its turn or for the link.
  if (handed_back) Signal(run_kick_);
  if (wake) lead_cv_.notify_one();
}

// ---- Multiplexer ----

Multiplexer::Multiplexer(std::shared_ptr<MuxCore> core) : core_(std::move(core)) {}

Multiplexer::~Multiplexer() {
  Close().IgnoreError();
  // Channels point at the core; the core's tables point at channels: break the cycle.
  std::lock_guard lk(core_->meta_mu_);
  core_->host_.clear();
  core_->engine_.clear();
  core_->pending_accept_.clear();
}

base::Result<std::shared_ptr<Multiplexer>> NewMultiplexer(std::string label, std::shared_ptr<Transport> transport,
                                                          PeerType this_peer) {
  auto core = std::make_shared<MuxCore>(label, std::move(transport), this_peer);
  core->self_ = core;
  if (auto err = core->DoHandshake()) return base::Errorf("%s handshake failed: %w", label, err);
  return std::shared_ptr<Multiplexer>(new Multiplexer(std::move(core)));
}

void Multiplexer::Run(const base::Context& ctx) {
  // The closing task may outlive this call: it holds the core, not this object.
  auto stop = base::AfterFunc(ctx, [core = core_] { core->Close().IgnoreError(); });
  base::Error err = core_->RunLoop();
  stop();
  bool clean;
  {
    std::lock_guard lk(core_->meta_mu_);
    clean = err == base::ErrEOF || core_->shutdown_;
  }
  if (clean) {
    Log().Info("disconnected data connection: multiplexer is offline");
  } else {
    Log().Infof("Multiplexer main loop failed with %v", err);
    auto w = Log().Writer();
    if (auto derr = DumpState(*w)) Log().Infof("DumpState failed with %v", derr);
    // A peer that broke the protocol is not read any further: nothing it sends after
    // this point can be trusted to be in step.
    core_->conn_->Close().IgnoreError();
  }
  std::vector<std::shared_ptr<Channel>> open;
  {
    std::lock_guard lk(core_->meta_mu_);
    core_->shutdown_ = true;
    core_->accept_cv_.notify_all();
    core_->UpdateAcceptReadyLocked();
    for (auto* table : {&core_->host_, &core_->engine_}) {
      for (auto& [id, ch] : *table) {
        if (!ch->ignore_shutdown_close) open.push_back(ch);
      }
    }
  }
  // Nothing more can arrive for the channels: their readers must see the end now, unless
  // the owner chose to keep them across the link's end.
  for (auto& ch : open) {
    if (ch->ForceClose()) core_->DecrChannelRef(ch.get());
  }
}

base::Error MuxCore::Close() {
  {
    std::lock_guard lk(meta_mu_);
    shutdown_ = true;
    UpdateAcceptReadyLocked();
  }
  return conn_->Close();
}

base::Error Multiplexer::Close() { return core_->Close(); }

bool Multiplexer::IsRunning() {
  std::lock_guard lk(core_->meta_mu_);
  return !core_->shutdown_;
}

namespace {

// Opens a channel; with a context, gives up waiting for the transport when it ends, and
// then closes the channel behind the Open.
base::Result<std::unique_ptr<MultiplexedConn>> DialChannel(MuxCore& core, const Destination& d,
                                                           const base::Context* ctx) {
  if (ctx && ctx->IsDone()) return ctx->Err();
  std::shared_ptr<Channel> ch;
  {
    std::lock_guard lk(core.meta_mu_);
    if (core.shutdown_) return base::Errno(ECONNREFUSED);
    auto& table = core.Table(core.this_peer_);
    uint32_t id = core.next_channel_id_;
    while (table.count(id) > 0) id++;
    core.next_channel_id_ = id + 1;
    ch = std::make_shared<Channel>(core.self_.lock(), d, core.this_peer_, id);
    table.emplace(id, ch);
  }
  core.SizeWindow(*ch);
  base::Error err = core.Send(NewOpenFrame(core.this_peer_, ch->id(), d), nullptr, 0, ctx);
  if (!err) err = ch->SendWindowUpdate(ctx);
  if (err) {
    if (ctx && ctx->IsDone()) ch->Abandon();
    return err;
  }
  if (ctx && ctx->IsDone()) {
    ch->Abandon();
    return ctx->Err();
  }
  return core.Present(std::move(ch));
}

}  // namespace

base::Result<std::unique_ptr<MultiplexedConn>> Multiplexer::Dial(const Destination& d) {
  return DialChannel(*core_, d, nullptr);
}

base::Result<std::unique_ptr<MultiplexedConn>> Multiplexer::DialContext(const base::Context& ctx,
                                                                        const Destination& d) {
  return DialChannel(*core_, d, &ctx);
}

void Multiplexer::CloseChannels() {
  std::vector<std::shared_ptr<Channel>> all;
  {
    std::lock_guard lk(core_->meta_mu_);
    for (auto& [id, ch] : core_->host_) all.push_back(ch);
    for (auto& [id, ch] : core_->engine_) all.push_back(ch);
  }
  for (auto& ch : all) {
    ch->ignore_shutdown_close = false;
    if (ch->ForceClose()) core_->DecrChannelRef(ch.get());
  }
}

void Multiplexer::LeakOpenConnections() {
  std::lock_guard lk(core_->meta_mu_);
  for (auto& [id, ch] : core_->host_) ch->ignore_shutdown_close = true;
  for (auto& [id, ch] : core_->engine_) ch->ignore_shutdown_close = true;
}

base::Error Multiplexer::DumpState(logger::Writer& w) {
  auto put = [&w](const std::string& s) { return w.Write(s).second; };
  {
    std::lock_guard lk(core_->events_mu_);
    if (auto err = put("Event trace:\n")) return err;
    const size_t n = core_->events_.size();
    for (size_t i = 0; i < n; i++) {
      const auto& e = core_->events_[(core_->events_pos_ + i) % n];
      if (!e) continue;
      if (auto err = put(e->String() + "\n")) return err;
    }
  }
  std::vector<std::shared_ptr<Channel>> host, engine;
  {
    std::lock_guard lk(core_->meta_mu_);
    for (auto& [id, ch] : core_->host_) host.push_back(ch);
    for (auto& [id, ch] : core_->engine_) engine.push_back(ch);
  }
  if (auto err = put("Active host channels:\n")) return err;
  for (auto& ch : host) {
    if (auto err = put(ch->String() + "\n")) return err;
  }
  if (auto err = put("Active engine channels:\n")) return err;
  for (auto& ch : engine) {
    if (auto err = put(ch->String() + "\n")) return err;
  }
  return put("End of state dump\n");
}

size_t Multiplexer::ChannelCount() {
  std::lock_guard lk(core_->meta_mu_);
  return core_->host_.size() + core_->engine_.size();
}

size_t Multiplexer::PendingAcceptCount() {
  std::lock_guard lk(core_->meta_mu_);
  return core_->pending_accept_.size();
}

}  // namespace norvak::socketforward::libproxy

#include "common/pkg/socketforward/proxy.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "base/loop.h"
#include "common/pkg/socketforward/libproxy/conn.h"
#include "common/pkg/logger/logger.h"
#include "platform/netconn/linger.h"

namespace norvak::socketforward {
namespace {

const logger::ComponentLogger& log() {
  static const logger::ComponentLogger l = logger::Component("socketforward");
  return l;
}

bool EndsWith(const base::Error& err, std::string_view suffix) {
  return err && err.Message().ends_with(suffix);
}

// As large as a channel's window: one read can fill a whole Data frame, and a busy
// stream costs few calls per byte.
constexpr size_t kCopyBuffer = 256 * 1024;

// A descriptor's connection under any pass-through wrappers; null for anything else.
netconn::FdConn* SocketOf(Conn& c) {
  Conn* at = &c;
  while (auto* wrapper = dynamic_cast<netconn::PassThroughConn*>(at)) {
    at = wrapper->Unwrapped();
    if (!at) return nullptr;
  }
  return dynamic_cast<netconn::FdConn*>(at);
}

// Copies src to dst until src ends or an operation fails; the bytes written and the failure.
base::Partial<int64_t> Copy(Conn& dst, Conn& src) {
  netconn::FdConn* src_socket = SocketOf(src);
  netconn::FdConn* dst_socket = SocketOf(dst);
  if (src_socket && dst_socket) {
    bool unsupported = false;
    auto result = netconn::Splice(*dst_socket, *src_socket, &unsupported);
    if (!unsupported) return result;
  }
  // A channel sends a socket's bytes itself, or writes its own to a socket. It gets a
  // descriptor of its own: a Close of the connection while it works must not hand its number
  // to another file.
  const bool to_relay = src_socket != nullptr;
  if (auto* relay = dynamic_cast<netconn::SocketRelay*>(to_relay ? &dst : &src); relay && (src_socket || dst_socket)) {
    const int fd = ::dup((to_relay ? src_socket : dst_socket)->Fd());
    if (fd >= 0) {
      bool unsupported = false;
      // A relay into a socket pair's end tells the reader of the other end of every write it
      // makes, on the writing thread: that reader (a nested multiplexer's loop) then needs no
      // watch of the socket's bytes, and short frames are handled where they were written.
      // Nothing else writes the socket while the relay runs.
      auto* pair = to_relay ? nullptr : dynamic_cast<netconn::PairedConn*>(dst_socket);
      if (pair) {
        relay->OnPassedOn(pair->WroteFunc());
        pair->ReportsWrites();
      }
      auto result = to_relay ? relay->RelayFrom(fd, &unsupported) : relay->RelayTo(fd, &unsupported);
      if (pair) {
        pair->StopsReporting();
        relay->OnPassedOn({});
      }
      ::close(fd);
      if (!unsupported) return result;
    }
  }
  std::unique_ptr<char[]> buf(new char[kCopyBuffer]);
  int64_t total = 0;
  while (true) {
    auto n = src.Read(buf.get(), kCopyBuffer);
    if (!n.ok()) return {total, n.error() == base::ErrEOF ? base::Error{} : n.error()};
    auto w = dst.Write(buf.get(), *n);
    if (!w.ok()) return {total, w.error()};
    total += static_cast<int64_t>(*w);
  }
}

// The largest write on a socket pair's other end that the writer's thread moves on itself.
constexpr size_t kMovedByWriter = 16 << 10;

// One direction between a socket and a connection that relays sockets itself (a channel),
// waiting on the event loop instead of on a worker: it runs on a worker only while the relay
// finds bytes to move, and parks again once it finds none. Wakes come from the socket
// (readable: more to send) and from the relay's own connection (it received, or ended).
class ParkedWay : public std::enable_shared_from_this<ParkedWay> {
 public:
  using EndFunc = std::function<void(base::Partial<int64_t>)>;

  // The parked direction from src to dst, started; null where neither end is such a pair.
  // end runs on the worker that finds the stream over, before Wait returns.
  static std::shared_ptr<ParkedWay> Start(Conn& dst, Conn& src, EndFunc end) {
    auto way = Make(dst, src, std::move(end), true);
    if (way) way->Arm(FirstRun::kPosted);
    return way;
  }

  // Both directions of a stream between a socket and a relay, started; null where the two are
  // no such pair. The relay has one change hook: the stream's, which wakes both ways, and is
  // released once both have ended. end runs once per way.
  //
  // Each way's first steps run on the calling thread, the one that has the new connection (the
  // loop's worker that accepted it, the link's reader that got its open): the way into the
  // socket sets up the splice its bytes take, the way from it moves what the socket has now,
  // and a way parks there unless it found work that may wait. A stream then waits for no
  // hand-off before its first bytes move, nor before the link's reader can pass on the answer.
  // Work that may wait (the peer's credit, the socket taking bytes) goes on a worker: the way
  // into b (where a new connection's first bytes go; ProxyStream copies it on the caller's
  // thread) on the calling worker once the worker's callback has returned, the way into a
  // posted, so that a peer that waits to hear from the other way first does not find that way
  // queued behind it. The caller's thread never waits here.
  static std::pair<std::shared_ptr<ParkedWay>, std::shared_ptr<ParkedWay>> StartBoth(Conn& a, Conn& b,
                                                                                   EndFunc to_a, EndFunc to_b) {
    auto way_a = Make(a, b, std::move(to_a), false);
    if (!way_a) return {};
    auto way_b = Make(b, a, std::move(to_b), false);
    if (!way_b) return {};
    way_a->relay_.OnChange([way_a, way_b](uint32_t what) {
      way_a->Changed(what);
      way_b->Changed(what);
    });
    way_a->Arm(FirstRun::kPosted, true);
    way_b->Arm(FirstRun::kThisWorker, true);
    return {way_a, way_b};
  }

  ~ParkedWay() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Waits until the stream has ended and end has run.
  void Wait() {
    std::unique_lock lk(m_);
    cv_.wait(lk, [&] { return done_; });
  }

 private:
  ParkedWay(Conn& dst, Conn& src, netconn::SocketRelay& relay, int fd, bool from_socket, EndFunc end, bool own_hook)
      : dst_(dst), src_(src), relay_(relay), fd_(fd), from_socket_(from_socket),
        paired_(from_socket ? dynamic_cast<netconn::PairedConn*>(SocketOf(src)) : nullptr),
        into_pair_(from_socket ? nullptr : dynamic_cast<netconn::PairedConn*>(SocketOf(dst))), own_hook_(own_hook),
        fromNow_(from_socket && relay.RelaysFromNow()), end_(std::move(end)) {}

  static std::shared_ptr<ParkedWay> Make(Conn& dst, Conn& src, EndFunc end, bool own_hook) {
    netconn::FdConn* src_socket = SocketOf(src);
    netconn::FdConn* dst_socket = SocketOf(dst);
    const bool from_socket = src_socket != nullptr;
    auto* relay = dynamic_cast<netconn::SocketRelay*>(from_socket ? &dst : &src);
    if (!relay || (src_socket == nullptr) == (dst_socket == nullptr)) return nullptr;
    // A descriptor of its own, as Copy's: a Close of the connection must not hand its number
    // to another file while the way still uses it or the loop watches it.
    const int fd = ::dup((from_socket ? src_socket : dst_socket)->Fd());
    if (fd < 0) return nullptr;
    return std::shared_ptr<ParkedWay>(new ParkedWay(dst, src, *relay, fd, from_socket, std::move(end), own_hook));
  }

  // What the channel receives matters only to the way that passes it on to the socket;
  // either way ends when the channel does. The end of the channel's reading side comes with
  // kEnded, so the way into the socket has nothing to do for a state change alone (the other
  // way's half-close), nor for the peer's credit, which only the way from the socket spends:
  // waking it for either cost every stream a worker's run.
  void Changed(uint32_t what) {
    // The credit a way from the socket ran out of: the thread that brought it moves what waits.
    if (from_socket_ && (what & netconn::SocketRelay::kCredit)) {
      credits_++;
      Edge();
      std::lock_guard lk(narrow_m_);
      // Moved already, the bytes that waited for the credit no longer make the watch report.
      if (std::exchange(awaitingCredit_, false) && !narrowed_) (void)edges_.WatchFor(base::kLoopReadable);
      return;
    }
    if (from_socket_ && !(what & netconn::SocketRelay::kState)) return;
    if (!from_socket_ && (what == netconn::SocketRelay::kState || what == netconn::SocketRelay::kCredit)) return;
    if (!from_socket_ && (what & netconn::SocketRelay::kEnded) && EndHere()) return;
    Kick();
  }

  // The channel's end came to a parked way into the socket: where every byte before it is on the
  // socket already, the way ends on the thread that brought the end, its half-close passed on
  // there, instead of waking a worker only for that. True where the way was parked (a run is
  // posted where it cannot end here).
  bool EndHere() {
    {
      std::lock_guard lk(m_);
      if (done_ || !parked_) return false;
      parked_ = false;  // this thread's run, as the loop's in Edge
    }
    int64_t moved = 0;
    const bool over = relay_.RelayToEndNow(fd_, &moved);
    {
      std::lock_guard lk(m_);
      moved_ += moved;
      if (!over) {
        run_ = base::EventLoop::Process().Post("proxy-to", [self = shared_from_this()] { self->Run(); });
        return true;
      }
    }
    libproxy::QueueEndsScope queued;
    Finish({0, {}});
    return true;
  }

  // Where a way's first run goes: posted to the pool, or left to the calling worker for when its
  // callback has returned (posted when the caller is no worker); either always runs.
  enum class FirstRun { kPosted, kThisWorker };

  // Until its first run is posted, or left to the calling worker, the way counts as running: a
  // wake that comes while the watches are being set up must not start a run that could end the
  // stream and reset them before they are all in place (a watch set after that would hold the
  // way, and its socket, for ever).
  // With here, the first steps are tried on the calling thread (StartHere) before any run goes.
  void Arm(FirstRun first, bool here = false) {
    auto self = shared_from_this();
    if (own_hook_) relay_.OnChange([self](uint32_t what) { self->Changed(what); });
    // A new connection's first bytes often come before its channel's first grant: watched for
    // them then, the socket would wake the loop for bytes it cannot send yet. Its watch hears of
    // the end alone until the first steps have looked, and while the bytes wait for credit.
    const bool firstLook = from_socket_ && here && fromNow_;
    const uint64_t credits = credits_;
    if (from_socket_) {
      edges_ = base::EventLoop::Process().WatchFdEdges("proxy-to", fd_,
                                                       firstLook ? base::kLoopHangup : base::kLoopReadable,
                                                       [self](uint32_t) { self->Edge(); });
      // A short write on the pair's other end moves on on its writer's thread (PeerWrote).
      if (paired_) {
        paired_->OnPeerWrote([weak = std::weak_ptr<ParkedWay>(self)](size_t n) {
          if (auto way = weak.lock()) way->PeerWrote(n);
        });
      }
    }
    // Into a socket pair's end, the relay tells the reader of the other end of every write it
    // makes (as Copy's does), for as long as the way runs.
    if (into_pair_) {
      relay_.OnPassedOn(into_pair_->WroteFunc());
      into_pair_->ReportsWrites();
    }
    const bool parked = here && StartHere();
    if (firstLook) {
      std::lock_guard lk(narrow_m_);
      int waiting = 0;
      if (parked && credits_ == credits && ::ioctl(fd_, FIONREAD, &waiting) == 0 && waiting > 0) {
        awaitingCredit_ = true;
      } else if (!narrowed_) {
        (void)edges_.WatchFor(base::kLoopReadable);  // reports at once what came meanwhile
      }
    }
    if (parked) return;
    // The first run finds out what is ready, whatever woke the way meanwhile.
    std::lock_guard lk(m_);
    if (first == FirstRun::kThisWorker) {
      base::EventLoop::ThenOnThisWorker("proxy-to", [self] { self->Run(); });
    } else {
      run_ = base::EventLoop::Process().Post("proxy-to", [self] { self->Run(); });
    }
  }

  // n bytes came on the pair's other end, told by their writer on its thread. A short write
  // moves on here. Once that writer tells of every write, an idle way's watch of the socket's
  // bytes would only wake the loop for what has moved on already: it is left to hear of the
  // end alone until a bulk write comes, which goes to the loop's watch as before, so that
  // writer and relay keep working side by side.
  void PeerWrote(size_t n) {
    {
      std::lock_guard lk(narrow_m_);
      if (n > kMovedByWriter) {
        // Widened, the watch reports at once what is there already.
        if ((narrowed_ || awaitingCredit_) && edges_) (void)edges_.WatchFor(base::kLoopReadable);
        narrowed_ = awaitingCredit_ = false;
        return;
      }
      if (!narrowed_ && edges_ && paired_->PeerReportsWrites() && parkedNow()) {
        narrowed_ = edges_.WatchFor(base::kLoopHangup);
      }
    }
    Edge();
  }

  bool parkedNow() {
    std::lock_guard lk(m_);
    return parked_;
  }

  // Something may be ready: a parked way runs, a running one looks again before it parks.
  void Kick() {
    std::lock_guard lk(m_);
    if (done_) return;
    wakeLocked();
  }

  void wakeLocked() {
    if (!parked_) {
      changes_++;
      woken_.notify_one();
      return;
    }
    parked_ = false;
    run_ = base::EventLoop::Process().Post("proxy-to", [self = shared_from_this()] { self->Run(); });
  }

  // The first run's steps that cannot wait, on the thread that starts the way, which counts as
  // its run meanwhile (wakes are counted). True when the way found nothing else to do and parked;
  // false when a run must follow.
  bool StartHere() {
    uint64_t seen;
    {
      std::lock_guard lk(m_);
      seen = changes_;
    }
    int64_t moved = 0;
    const bool idle = from_socket_ ? (fromNow_ && MoveNow(&moved)) : relay_.RelayToNow(fd_);
    std::lock_guard lk(m_);
    moved_ += moved;
    if (!idle || changes_ != seen) return false;
    parked_ = true;
    return true;
  }

  // Moves fd's bursts where the relay can without waiting, adding them to *moved; true once fd
  // was found empty. The watch reports edges: the way parks only then. A full burst is a bulk
  // stream's, left to a worker.
  // *ended: fd's stream was found over, every byte before its end sent.
  bool MoveNow(int64_t* moved, bool* ended = nullptr) {
    bool idle = false;
    for (int burst = 0; burst < 4 && !idle; burst++) {
      const int64_t before = *moved;
      if (!relay_.RelayFromNow(fd_, moved, ended) || *moved - before >= static_cast<int64_t>(netconn::kLoopBurst)) break;
      idle = *moved == before;
    }
    return idle;
  }

  // The socket turned readable, or the credit it waited for came. A parked way moves the burst
  // here, on the loop or the link's reader, where the relay
  // can without waiting: handing each burst to a worker cost it a wake-up, which on a busy
  // machine is most of a short exchange's time. Whatever it cannot move goes to a worker.
  void Edge() {
    uint64_t seen;
    {
      std::lock_guard lk(m_);
      if (done_) return;
      if (!parked_ || !fromNow_) {
        wakeLocked();
        return;
      }
      parked_ = false;  // the loop's run, as a worker's: wakes meanwhile are counted
      seen = changes_;
    }
    int64_t moved = 0;
    bool ended = false;
    const bool idle = MoveNow(&moved, &ended);
    {
      std::lock_guard lk(m_);
      moved_ += moved;
      if (idle && changes_ == seen) {
        parked_ = true;
        return;
      }
      if (!ended) {
        run_ = base::EventLoop::Process().Post("proxy-to", [self = shared_from_this()] { self->Run(); });
        return;
      }
    }
    // The socket's end, found here after all its bytes went: the way ends on the loop, its
    // half-close queued behind those bytes, rather than a worker woken only to write it.
    libproxy::QueueEndsScope queued;
    Finish({0, {}});
  }

  void Run() {
    // A run may wait for the peer's credit or for the socket to take bytes, or copy a whole
    // stream where the relay cannot park: it must not count against the pool's bound.
    base::LongWork long_work;
    int64_t moved = 0;
    std::chrono::steady_clock::time_point moved_at{};  // long ago: a run that moves nothing parks
    for (;;) {
      uint64_t seen;
      {
        std::lock_guard lk(m_);
        seen = changes_;
      }
      bool unsupported = false, idle = false;
      auto [n, err] = from_socket_ ? relay_.RelayFromReady(fd_, &unsupported, &idle)
                                   : relay_.RelayToReady(fd_, &unsupported, &idle);
      if (unsupported) {
        // The relay cannot park: the way is carried here, as a blocking copy, which tells of
        // what it writes only while the relay moves the bytes itself.
        if (into_pair_) {
          into_pair_->StopsReporting();
          relay_.OnPassedOn({});
        }
        auto [copied, cerr] = Copy(dst_, src_);
        return Finish({moved + copied, cerr});
      }
      moved += n;
      if (!idle) return Finish({moved, err});
      if (n > 0) moved_at = std::chrono::steady_clock::now();
      base::LoopRegistration mine;  // this run's own: released from within, it does not wait
      std::unique_lock lk(m_);
      if (changes_ != seen) continue;
      // A way that has just moved bytes waits here a moment for its next burst, woken by the
      // change itself: a busy stream that parked after each burst would cost each one a wake of
      // the loop and a hand-over to a worker. It parks once it has been idle a moment.
      // A way whose short bursts the loop moves itself parks at once; a bulk stream's lingers.
      if (const auto idleFor = std::chrono::steady_clock::now() - moved_at;
          (!fromNow_ || moved >= static_cast<int64_t>(netconn::kLoopBurst)) && idleFor < netconn::kParkLinger) {
        woken_.wait_for(lk, netconn::kParkLinger - idleFor, [&] { return changes_ != seen; });
        if (changes_ != seen) continue;
      }
      moved_ += moved;
      parked_ = true;
      mine = std::move(run_);
      return;
    }
  }

  void Finish(base::Partial<int64_t> r) {
    if (paired_) paired_->OnPeerWrote({});
    if (into_pair_) {
      into_pair_->StopsReporting();
      relay_.OnPassedOn({});
    }
    {
      // Outside m_: a wake in progress takes it.
      std::lock_guard lk(narrow_m_);
      edges_.Reset();
    }
    if (own_hook_) relay_.OnChange({});
    // Nothing uses the way's descriptor any more. It goes before the end is told: the stream
    // that closes its connections then must close the socket, not just one descriptor of it,
    // while this run's last references may stay a while longer on a busy machine.
    ::close(std::exchange(fd_, -1));
    base::LoopRegistration mine;
    {
      std::lock_guard lk(m_);
      r.first += moved_;
      mine = std::move(run_);
    }
    end_(std::move(r));
    std::lock_guard lk(m_);
    done_ = true;
    cv_.notify_all();
  }

  Conn& dst_;
  Conn& src_;
  netconn::SocketRelay& relay_;
  int fd_;  // closed once the way has finished
  const bool from_socket_;
  netconn::PairedConn* const paired_;  // the socket, where its other end's writes are told
  netconn::PairedConn* const into_pair_;  // the socket, where this way tells its other end's reader
  const bool own_hook_;  // else the stream's hook wakes this way and its pair
  const bool fromNow_;   // a way from the socket whose bursts the loop can move (Edge)
  const EndFunc end_;
  base::LoopRegistration edges_;  // the socket's readiness, for a way that reads it
  std::mutex narrow_m_;           // edges_ changed from a writer's thread (PeerWrote) or reset
  bool narrowed_ = false;         // edges_ waits for the end alone: every write is told
  bool awaitingCredit_ = false;   // edges_ waits for the end alone: the bytes wait for credit
  std::atomic<uint64_t> credits_{0};  // kCredit changes seen
  std::mutex m_;
  std::condition_variable cv_;
  std::condition_variable woken_;  // a change while a run lingers
  bool parked_ = false;    // no run is posted or running: the next wake posts one
  uint64_t changes_ = 0;   // wakes while a run was going
  int64_t moved_ = 0;      // by the runs before the one going
  bool done_ = false;
  base::LoopRegistration run_;  // the posted run, until it takes it over
};

// The log lines of one direction's end: its failure, and that of the half-close it passed on.
void ReportEnd(const base::Context& ctx, const base::Error& err, const base::Error& cerr);

// A stream carried without a thread between bursts: between two sockets, or a socket and a
// relay, both ways park on the event loop; any other pair is carried by the blocking stream on
// a worker.
class ParkedStream : public std::enable_shared_from_this<ParkedStream> {
 public:
  using EndFunc = std::function<void(int64_t)>;
  ParkedStream(const base::Context& ctx, std::shared_ptr<Conn> a, std::shared_ptr<Conn> b, EndFunc end)
      : ctx_(ctx), a_(std::move(a)), b_(std::move(b)), end_(std::move(end)) {}

  void Start() {
    auto self = shared_from_this();
    if (netconn::FdConn *as = SocketOf(*a_), *bs = SocketOf(*b_); as && bs) {
      // Closing both ends both ways at once; it owns what it closes, as the relay may be over.
      stop_ = base::AfterFunc(ctx_, [a = a_, b = b_] {
        b->Close().IgnoreError();
        a->Close().IgnoreError();
      });
      if (netconn::StartRelay(*as, *bs, [self](netconn::RelayResult r) { self->Relayed(r); })) return;
      (void)stop_.Stop();
    }
    relay_ = dynamic_cast<netconn::SocketRelay*>(SocketOf(*a_) ? b_.get() : a_.get());
    if (relay_ && (SocketOf(*a_) != nullptr) != (SocketOf(*b_) != nullptr)) {
      // Closing both ends both ways at once; it owns what it closes, as the ways may be over.
      stop_ = base::AfterFunc(ctx_, [a = a_, b = b_] {
        b->Close().IgnoreError();
        a->Close().IgnoreError();
      });
      auto [to_a, to_b] = ParkedWay::StartBoth(
          *a_, *b_, [self](base::Partial<int64_t> r) { self->Ended(r, *self->a_); },
          [self](base::Partial<int64_t> r) { self->Ended(r, *self->b_); });
      if (to_a) return;
      (void)stop_.Stop();
    }
    std::lock_guard lk(m_);
    run_ = base::EventLoop::Process().Post("proxy-to", [self] {
      const int64_t n = ProxyStream(self->ctx_, *self->a_, *self->b_);
      base::LoopRegistration mine;  // this run's own: released from within, it does not wait
      {
        std::lock_guard lk(self->m_);
        mine = std::move(self->run_);
      }
      self->end_(n);
    });
  }

 private:
  // Two sockets relayed both ways, as ProxyStream relays them.
  void Relayed(const netconn::RelayResult& r) {
    ReportEnd(ctx_, r.toB.err, r.toB.closeErr);
    ReportEnd(ctx_, r.toA.err, r.toA.closeErr);
    (void)stop_.Stop();
    b_->Close().IgnoreError();
    a_->Close().IgnoreError();
    end_(r.toA.moved + r.toB.moved);
  }

  void Ended(const base::Partial<int64_t>& r, Conn& dst) {
    ReportEnd(ctx_, r.second, dst.CloseWrite());
    int64_t total;
    {
      std::lock_guard lk(m_);
      total_ += r.first;
      if (--left_ > 0) return;
      total = total_;
    }
    relay_->OnChange({});  // drops the ways, which hold this stream
    (void)stop_.Stop();
    b_->Close().IgnoreError();
    a_->Close().IgnoreError();
    end_(total);
  }

  const base::Context ctx_;
  const std::shared_ptr<Conn> a_, b_;
  const EndFunc end_;
  netconn::SocketRelay* relay_ = nullptr;
  base::AfterFuncRegistration stop_;
  std::mutex m_;
  int left_ = 2;  // ways still going
  int64_t total_ = 0;
  base::LoopRegistration run_;  // the blocking stream's worker
};

void ReportEnd(const base::Context& ctx, const base::Error& err, const base::Error& cerr) {
  if (!ctx.IsDone() && err && !errIsBeingClosed(err)) log().Debugf("error copying: %s", err);
  if (cerr && !ctx.IsDone() && !errIsNotConnected(cerr) && !errIsBeingClosed(cerr) && !errAlreadyClosed(cerr)) {
    log().Infof("error CloseWrite to: %s", cerr);
  }
}

}  // namespace

ProxyStreams::~ProxyStreams() { Wait(); }

void ProxyStreams::Start(const base::Context& ctx, std::shared_ptr<Conn> a, std::shared_ptr<Conn> b,
                         std::function<void(int64_t)> done) {
  {
    std::lock_guard lk(m_);
    running_++;
  }
  std::make_shared<ParkedStream>(ctx, std::move(a), std::move(b), [this, done = std::move(done)](int64_t n) {
    if (done) done(n);
    std::lock_guard lk(m_);
    if (--running_ == 0) ended_.notify_all();
  })->Start();
}

void ProxyStreams::Wait() {
  // The streams' last runs need workers: an owner waiting on one must not count against the bound.
  base::LongWork long_work;
  std::unique_lock lk(m_);
  ended_.wait(lk, [&] { return running_ == 0; });
}

bool errIsNotConnected(const base::Error& err) { return EndsWith(err, "is not connected"); }
bool errIsBeingClosed(const base::Error& err) { return EndsWith(err, "is being closed."); }
bool errAlreadyClosed(const base::Error& err) { return EndsWith(err, "use of closed network connection"); }

int64_t ProxyStream(const base::Context& ctx, Conn& a, Conn& b) {
  auto report = [&](const base::Error& err, const base::Error& cerr) { ReportEnd(ctx, err, cerr); };
  auto copier = [&](Conn& dst, Conn& src) -> int64_t {
    auto [n, err] = Copy(dst, src);
    report(err, dst.CloseWrite());
    return n;
  };
  // Closing both ends both copies at once.
  auto stop = base::AfterFuncScoped(ctx, [&] {
    b.Close().IgnoreError();
    a.Close().IgnoreError();
  });
  // A stream lasts as long as its peers like: the caller's worker must not count against the
  // pool's bound meanwhile.
  base::LongWork long_work;
  int64_t to_a = 0, to_b = 0;
  bool unsupported = true;
  // Two sockets are relayed both ways on this thread: a short exchange then costs no hand-off
  // to another worker and no pipe.
  if (netconn::FdConn *as = SocketOf(a), *bs = SocketOf(b); as && bs) {
    netconn::RelayResult r = netconn::Relay(*as, *bs, &unsupported);
    if (!unsupported) {
      report(r.toB.err, r.toB.closeErr);
      report(r.toA.err, r.toA.closeErr);
      to_a = r.toA.moved;
      to_b = r.toB.moved;
    }
  }
  if (unsupported) {
    // One direction is copied here. The other parks on the event loop between bursts where
    // one end is a socket and the other relays it (a channel), so an idle stream holds one
    // thread, not two; otherwise it is copied on a worker of the pool, so a relay starts no
    // thread.
    if (auto parked = ParkedWay::Start(a, b, [&](base::Partial<int64_t> r) {
          report(r.second, a.CloseWrite());
          to_a = r.first;
        })) {
      to_b = copier(b, a);
      parked->Wait();
    } else {
      base::PoolJob back("proxy-to", [&] { to_a = copier(a, b); });
      to_b = copier(b, a);
      back.Join();
    }
  }
  (void)stop.Stop();
  b.Close().IgnoreError();
  a.Close().IgnoreError();
  return to_a + to_b;
}

namespace {

class idleConn : public netconn::PassThroughConn {
 public:
  idleConn(std::unique_ptr<Conn> conn, std::string name, std::vector<std::shared_ptr<OnUserActivity>> hooks)
      : netconn::PassThroughConn(std::move(conn)), name_(std::move(name)), hooks_(std::move(hooks)) {}
  base::Result<size_t> Read(void* buf, size_t n) override {
    Report("read/");
    return netconn::PassThroughConn::Read(buf, n);
  }
  base::Result<size_t> Write(const void* buf, size_t n) override {
    Report("write/");
    return netconn::PassThroughConn::Write(buf, n);
  }
  Conn* Unwrapped() override { return nullptr; }

 private:
  void Report(std::string_view what) {
    TimedActivity a{std::chrono::seconds(60), std::string(what) + name_};
    for (auto& h : hooks_) h->OnTimedActivity(base::Context::Background(), a).IgnoreError();
  }
  std::string name_;
  std::vector<std::shared_ptr<OnUserActivity>> hooks_;
};

}  // namespace

std::unique_ptr<Conn> NewIdleConn(std::unique_ptr<Conn> conn, std::string name,
                                  std::vector<std::shared_ptr<OnUserActivity>> hooks) {
  return std::make_unique<idleConn>(std::move(conn), std::move(name), std::move(hooks));
}

}  // namespace norvak::socketforward

// Internals shared by the multiplexer and its channels (not for users of the package).
#pragma once

#include <sys/uio.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/partial.h"
#include "base/result.h"
#include "base/time.h"
#include "common/pkg/socketforward/libproxy/conn.h"
#include "common/pkg/socketforward/libproxy/multiplexer.h"
#include "common/pkg/socketforward/libproxy/transport.h"
#include "common/pkg/socketforward/libproxy/wire.h"

namespace norvak::socketforward::libproxy {

// A count and an error together, as the channel's own operations report both (bytes read
// before a failing window update, bytes sent before a failing frame); the connections that
// users hold report them as netconn does.
struct IOResult {
  size_t n = 0;
  base::Error err;
};

// Buffered exact-length reads over the transport. Long reads (a Data payload) go straight
// into the caller's memory once the buffer is drained.
class LinkReader : public ByteSource {
 public:
  explicit LinkReader(std::shared_ptr<Transport> t) : t_(std::move(t)), buf_(new char[kSize]) {}
  base::Error ReadFull(void* buf, size_t n) override;
  // Reads and drops n bytes.
  base::Error Skip(size_t n);
  // Bytes that ReadFull can return without waiting (at least those in the buffer).
  size_t Available() { return end_ - pos_ + t_->Available(); }
  // Whether n bytes are at hand; the transport is asked only when the buffer holds fewer (a
  // short frame nearly always came whole with its head).
  bool HasAtHand(size_t n) { return end_ - pos_ >= n || Available() >= n; }
  // Bytes already taken from the transport and not yet read: a poll of the transport does
  // not see them.
  size_t Buffered() const { return end_ - pos_; }
  // Takes up to n of the bytes already in the buffer without copying them: *p points at
  // them until the next read.
  size_t TakeBuffered(const char** p, size_t n) {
    const size_t k = std::min(n, end_ - pos_);
    *p = buf_.get() + pos_;
    pos_ += k;
    return k;
  }

  // The next frame as far as the bytes at hand tell, none consumed. Takes what the
  // transport holds into the buffer (without waiting) when the header is not all there.
  struct Peek {
    enum Status { Empty, Partial, Judged, Unjudged } status = Empty;
    size_t at_hand = 0;    // bytes readable without waiting
    Command command{};
    PeerType owner{};
    uint32_t id = 0;
    size_t total = 0;      // header and payload, once judged
  };
  Peek PeekFrame();
  // The byte length of the Open frame at the front of the buffer where all of it lies there
  // (its length field is not trusted: the frame is read), else 0.
  size_t BufferedOpenLength() const;

 private:
  // Small on purpose: a refill that ran deep into a Data payload would copy that payload
  // once more on its way to the channel, where a direct read puts it in place.
  static constexpr size_t kSize = 4096;
  static constexpr size_t kDirect = 4096;
  std::shared_ptr<Transport> t_;
  std::unique_ptr<char[]> buf_;
  size_t pos_ = 0, end_ = 0;
};

// The callback of a relay parked on a channel (netconn::SocketRelay::OnChange): set and
// cleared by the relay, called by whoever changes the channel.
class ChangeHook {
 public:
  // Recursive: a hook that feeds the channel's bytes to their consumer inline may, through
  // that consumer, change the channel again (close it) on the same thread.
  // A hook may clear itself from within (a stream that ends where its end is found): the call
  // keeps the function it runs until it returns.
  void Set(std::function<void(uint32_t)> fn) {
    auto next = fn ? std::make_shared<const std::function<void(uint32_t)>>(std::move(fn)) : nullptr;
    std::lock_guard lk(m_);
    fn_.swap(next);
    on_.store(static_cast<bool>(fn_), std::memory_order_release);
  }
  void Call(uint32_t what) {
    if (!on_.load(std::memory_order_acquire)) return;
    std::lock_guard lk(m_);
    if (auto fn = fn_) (*fn)(what);
  }

 private:
  std::atomic<bool> on_{false};
  std::recursive_mutex m_;
  std::shared_ptr<const std::function<void(uint32_t)>> fn_;
};

// Received bytes of one channel, waiting to be read: one chunk per Data payload. Drained
// chunks are kept for the next payloads, so that a busy channel allocates nothing.
class BufferedPipe {
 public:
  struct Chunk {
    std::unique_ptr<char[]> data;
    size_t cap = 0, off = 0, len = 0;
  };
  // lead, when given, is called instead of waiting on an empty pipe with the test for the
  // end of the wait; it returns whether that wait is over (else the reader waits).
  using Lead = std::function<bool(const std::function<bool()>& done)>;
  // With take, the front chunk is handed over whole (what is left of it, from take->off)
  // instead of being copied into buf; a reader that waits still offers buf, and bytes that
  // land there come back with take left empty. A chunk taken goes back with Return.
  // With idle, a read that would wait without a deadline returns nothing at once and sets
  // *idle instead (hook, once set, tells when to look again).
  IOResult Read(void* buf, size_t n, const Lead& lead = {}, Chunk* take = nullptr, bool* idle = nullptr);
  // Called after every change a reader waits for.
  void SetHook(ChangeHook* hook) { hook_ = hook; }
  void Return(Chunk c);
  // The buffer of a reader that waits on an empty pipe, for up to n bytes (*k), which the
  // caller fills and hands back with Complete; null when no reader waits so. Received
  // bytes then skip the chunk and its copy.
  char* Claim(size_t n, size_t* k);
  void Complete(size_t filled);
  // A chunk of at least n bytes to fill and hand to Write.
  Chunk Take(size_t n);
  // Takes the chunk's first n bytes; refused (0, ErrEOF) once the pipe is at end of stream.
  IOResult Write(Chunk chunk, size_t n);
  void SetReadDeadline(base::Time t);
  void CloseWrite();
  bool IsEOF();
  // Whether a waiting reader would leave before bytes come (end of stream or a deadline).
  bool ReaderMayLeave();
  bool HasReadDeadline();
  size_t Buffered();
  // A reader that passes its bytes on to a socket (Channel::SpliceTo) offers no buffer of
  // its own; bytes it read are in its hands until it calls Released.
  void SetSink(bool on);
  void Released();
  // Ends a waiting read of the sink's reader with nothing, once: it has credit to grant.
  void Poke();
  // Whether the link's reader may hand a payload to that socket itself: nothing waits here
  // or in the reader's hands, which keeps the stream in order.
  bool SinkFree();
  // Whether the stream has ended with nothing left here or in the sink's reader's hands.
  bool DrainedAtEnd();

 private:
  // Under m_: true when a reader waits, which the caller then wakes once it has let go of
  // m_ (a reader woken under the lock would only block on it again).
  bool Changed();
  // Outside m_, after a change: a parked relay looks again.
  void Notify(uint32_t what = netconn::SocketRelay::kReceived) {
    if (hook_) hook_->Call(what);
  }
  void Recycle(Chunk c);
  ChangeHook* hook_ = nullptr;

  // A waiting reader's buffer. Once claimed, the reader stays until it is filled.
  struct Post {
    char* buf;
    size_t n;
    bool claimed = false;
    bool done = false;
    size_t filled = 0;
  };

  std::mutex m_;
  std::condition_variable c_;
  Post* post_ = nullptr;     // offered, not yet claimed
  Post* claimed_ = nullptr;  // being filled
  std::deque<Chunk> bufs_;
  std::vector<Chunk> spare_;
  uint64_t changes_ = 0;  // bumped by every write, end of stream and deadline
  int waiting_ = 0;
  size_t buffered_ = 0;
  bool eof_ = false;
  bool sink_ = false;
  bool holding_ = false;  // the sink's reader has bytes it has not passed on yet
  bool poked_ = false;
  base::Time read_deadline_{};
};

struct WindowState {
  uint64_t current = 0;
  uint64_t allowed = 0;
  uint64_t max = kDefaultWindow;
};

// One channel's state, shared by the multiplexer's tables and the connection its user holds
// (ChannelConn, or the datagram view).
class Channel : public std::enable_shared_from_this<Channel> {
 public:
  Channel(std::shared_ptr<MuxCore> mux, const Destination& d, PeerType owner, uint32_t id);
  ~Channel();

  IOResult Read(void* buf, size_t n);
  // As Read, handing over a received chunk whole where one waits (see BufferedPipe::Read).
  IOResult ReadChunk(void* buf, size_t n, BufferedPipe::Chunk* take, bool* idle = nullptr);
  void ReturnChunk(BufferedPipe::Chunk c) { pipe_.Return(std::move(c)); }
  IOResult Write(const void* buf, size_t n);
  // All n bytes in one frame when the credit takes them now; else nothing (0 bytes, no error).
  IOResult TryWrite(const void* buf, size_t n);
  // The same, and only where the link takes the frame without waiting (MultiplexedConn::WriteIfRoom).
  IOResult WriteIfRoom(const void* buf, size_t n);
  // The socket relays of MultiplexedConn (RelayFrom, RelayTo).
  // With idle, they return where they would wait for fd's bytes (From) or the channel's
  // (To), as SocketRelay's *Ready relays do.
  IOResult SpliceFrom(int fd, bool* unsupported, bool* idle = nullptr);
  IOResult SpliceTo(int fd, bool* unsupported, bool* idle = nullptr);
  // SocketRelay::RelayFromNow over SpliceFrom's pipe (made by the first of the two to run).
  bool SpliceFromNow(int fd, int64_t* moved, bool* ended = nullptr);
  // SocketRelay::RelayToNow: SpliceTo's sink set up for fd, without writing it.
  bool SpliceToNow(int fd);
  // SocketRelay::RelayToEndNow.
  bool SpliceToEndNow(int fd, int64_t* moved);
  bool CanSpliceFromNow();
  void OnChange(std::function<void(uint32_t)> fn) { hook_.Set(std::move(fn)); }
  // MultiplexedConn::LeadLink and KickLinkLeader.
  bool LeadLink(const std::function<bool()>& done, int64_t deadline_ns);
  void KickLinkLeader();
  base::Error Close();
  base::Error CloseWrite();
  base::Error CloseRead();
  netconn::Addr Addr() { return netconn::Addr{"channel", String()}; }
  base::Error SetDeadline(base::Time t);
  base::Error SetReadDeadline(base::Time t);
  base::Error SetWriteDeadline(base::Time t);
  base::Error SetReadBuffer(size_t size);
  base::Error SetWriteBuffer(size_t size);
  size_t Buffered() { return pipe_.Buffered(); }
  bool HasReadDeadline() { return pipe_.HasReadDeadline(); }
  std::string String();

  const Destination& destination() const { return destination_; }
  PeerType owner() const { return owner_; }
  uint32_t id() const { return id_; }

  // Called by the multiplexer.
  // Queued: the frame may go out after the call returns (see MuxCore::SendQueued).
  base::Error SendWindowUpdate(const base::Context* ctx = nullptr, bool queued = false);
  // The same from a thread that must never wait to write the link (see MuxCore::SendIfRoom).
  bool SendWindowUpdateIfRoom();
  void RecvWindowUpdate(uint64_t seq);
  // The peer's Close; true when the caller is to drop the peer's reference.
  bool RecvClose();
  void RecvShutdown();
  // The end of the peer's side without a frame (CloseChannels); true as RecvClose.
  bool ForceClose();
  // Charges a Data payload against the credit granted; false when it exceeds it.
  bool ChargeReceived(uint64_t n, uint64_t* credit);
  BufferedPipe::Chunk TakeBuffer(size_t n) { return pipe_.Take(n); }
  char* ClaimReader(size_t n, size_t* k) { return pipe_.Claim(n, k); }
  void CompleteReader(size_t filled) { pipe_.Complete(filled); }
  IOResult Deliver(BufferedPipe::Chunk chunk, size_t n) { return pipe_.Write(std::move(chunk), n); }
  bool ReadClosed() { return pipe_.IsEOF(); }
  // The socket SpliceTo passes this channel's bytes to, and the pipe they cross on the way
  // from the link, while sink_mu_ is held (by lk); -1 when there is none or it is busy.
  int LockSink(std::unique_lock<std::mutex>& lk);
  int sink_r() const { return sink_r_; }
  int sink_w() const { return sink_w_; }
  void AddSunk(size_t n) { sunk_ += n; }
  // netconn::SocketRelay::OnPassedOn, and its call by whoever wrote the socket.
  void OnPassedOn(std::function<void(size_t)> fn) {
    auto next = fn ? std::make_shared<const std::function<void(size_t)>>(std::move(fn)) : nullptr;
    std::lock_guard lk(passed_on_mu_);
    passed_on_.swap(next);
  }
  void PassedOn(size_t n) {
    std::shared_ptr<const std::function<void(size_t)>> fn;
    {
      std::lock_guard lk(passed_on_mu_);
      fn = passed_on_;
    }
    if (fn) (*fn)(n);
  }
  // Bytes read: credit for the peer, granted when it runs low.
  base::Error Consumed(size_t n);
  // Bytes passed on by the link's reader, as if read. The grant they call for is sent by the
  // relay's own thread, which this wakes: the link's reader never waits to write the link,
  // or two ends whose links are both full would wait on each other.
  void SinkConsumed(size_t n);
  bool ReaderMayLeave() { return pipe_.ReaderMayLeave(); }
  // Closing after an abandoned dial: the Close frame is queued without waiting for it.
  void Abandon();

  std::atomic<bool> ignore_shutdown_close{false};
  // Whether the peer has sent Close (taken or ignored), and this end has: the pair tells
  // whether the peer may already reuse the number.
  std::atomic<bool> peer_close_seen{false};
  std::atomic<bool> close_sent{false};
  int ref_count = 2;  // guarded by the multiplexer's table lock

 private:
  // The read window granted from now on, recorded as sent: the seq of the next Window frame.
  uint64_t Grant();
  bool EndPeerSide(bool from_wire);
  // This end's reads see the end of the stream (buffered bytes first).
  void EndOwnReads();
  // Under m_. BumpWriters says whether a writer waits, to be woken after m_ is released.
  bool BumpWriters();
  void WakeWriters();
  // Under m_: the table lock is taken while the channel's lock is held.
  void DropOwnReference();
  // Under m_ (held by lk): waits until the peer grants credit, reading the link meanwhile
  // where nobody else does. The credit, or the count and error that end the write.
  std::optional<IOResult> AwaitCredit(std::unique_lock<std::mutex>& lk, size_t sent, int64_t* credit);
  // Wakes a relay that waits on its socket, or is parked: the channel's state changed.
  void WakeRelay();
  // Makes SpliceTo's pipe and hands its socket to the link's reader; false (and
  // *unsupported) where the link cannot splice.
  bool SetUpSink(int fd, bool* unsupported);
  // Under m_: SpliceFrom's pipe, where the link can splice.
  void MakeOutPipe();

  ChangeHook hook_;
  bool sinking_ = false;              // SpliceTo is set up for its socket (parked or not)
  std::atomic<int> relay_wake_{-1};  // wakes SpliceFrom's wait on its socket; made by it
  int out_r_ = -1, out_w_ = -1;      // SpliceFrom's pipe, where a frame's payload waits
  base::Error from_now_err_;          // a failure SpliceFromNow read, for SpliceFrom to report
  std::mutex sink_mu_;
  int sink_fd_ = -1;                  // SpliceTo's socket, under sink_mu_
  int sink_r_ = -1, sink_w_ = -1;     // SpliceTo's pipe, empty between frames
  std::atomic<int> sink_wake_{-1};    // wakes SpliceTo's wait on its socket
  std::atomic<uint64_t> sunk_{0};     // bytes the link's reader passed on to the socket
  std::mutex passed_on_mu_;
  std::shared_ptr<const std::function<void(size_t)>> passed_on_;  // told of those bytes

  std::mutex m_;
  std::condition_variable c_;
  std::shared_ptr<MuxCore> mux_;
  const Destination destination_;
  const PeerType owner_;
  const uint32_t id_;
  WindowState read_, write_;
  uint64_t wakeups_ = 0;  // bumped whenever writers are woken, under m_
  int writers_waiting_ = 0;
  int writers_leading_ = 0;  // writers that read the link while they wait for credit
  uint64_t received_ = 0;  // Data bytes taken from the peer, read or not
  uint64_t granted_ = 0;   // the largest grant ever sent
  uint64_t deeper_ = 0;    // a sink's read window, taken up by the next grant that falls due
  BufferedPipe pipe_;
  bool close_received_ = false;
  bool shutdown_sent_ = false;
  bool peer_ref_dropped_ = false;
  base::Time write_deadline_{};
};

// What Read and Write of a user's connection make of a channel's count and error.
inline base::Result<size_t> ReadResult(const IOResult& r) {
  // Bytes read before a failing window update are the caller's: the failed link fails the
  // next call.
  if (r.n > 0 || !r.err) return r.n;
  return r.err;
}
inline base::Result<size_t> WriteResult(const IOResult& r) {
  if (r.err) return r.err;
  return r.n;
}
inline base::Partial<int64_t> RelayResult(const IOResult& r) { return {static_cast<int64_t>(r.n), r.err}; }

// What a channel's user holds, stream or datagram view alike: the calls both pass on as they are.
template <typename Face>
class ChannelHandle : public Face {
 public:
  explicit ChannelHandle(std::shared_ptr<Channel> ch) : ch_(std::move(ch)) {}
  base::Error Close() override { return ch_->Close(); }
  base::Error CloseRead() override { return ch_->CloseRead(); }
  netconn::Addr LocalAddr() const override { return ch_->Addr(); }
  netconn::Addr RemoteAddr() const override { return ch_->Addr(); }
  base::Error SetDeadline(base::Time t) override { return ch_->SetDeadline(t); }
  base::Error SetReadDeadline(base::Time t) override { return ch_->SetReadDeadline(t); }
  base::Error SetWriteDeadline(base::Time t) override { return ch_->SetWriteDeadline(t); }
  size_t Buffered() override { return ch_->Buffered(); }

 protected:
  const std::shared_ptr<Channel> ch_;
};

// The stream channel its user holds.
class ChannelConn final : public ChannelHandle<MultiplexedConn> {
 public:
  using ChannelHandle::ChannelHandle;
  base::Result<size_t> Read(void* buf, size_t n) override { return ReadResult(ch_->Read(buf, n)); }
  base::Result<size_t> ReadReady(void* buf, size_t n, bool* idle) override;
  base::Result<size_t> Write(const void* buf, size_t n) override { return WriteResult(ch_->Write(buf, n)); }
  base::Result<size_t> WriteIfRoom(const void* buf, size_t n) override { return WriteResult(ch_->WriteIfRoom(buf, n)); }
  base::Partial<int64_t> RelayFrom(int fd, bool* unsupported) override {
    return RelayResult(ch_->SpliceFrom(fd, unsupported));
  }
  base::Partial<int64_t> RelayTo(int fd, bool* unsupported) override {
    return RelayResult(ch_->SpliceTo(fd, unsupported));
  }
  base::Partial<int64_t> RelayFromReady(int fd, bool* unsupported, bool* idle) override {
    return RelayResult(ch_->SpliceFrom(fd, unsupported, idle));
  }
  base::Partial<int64_t> RelayToReady(int fd, bool* unsupported, bool* idle) override {
    return RelayResult(ch_->SpliceTo(fd, unsupported, idle));
  }
  bool RelayFromNow(int fd, int64_t* moved, bool* ended) override { return ch_->SpliceFromNow(fd, moved, ended); }
  bool RelaysFromNow() override { return ch_->CanSpliceFromNow(); }
  bool RelayToNow(int fd) override { return ch_->SpliceToNow(fd); }
  bool RelayToEndNow(int fd, int64_t* moved) override { return ch_->SpliceToEndNow(fd, moved); }
  void OnChange(std::function<void(uint32_t)> fn) override { ch_->OnChange(std::move(fn)); }
  void OnPassedOn(std::function<void(size_t)> fn) override { ch_->OnPassedOn(std::move(fn)); }
  bool LeadLink(const std::function<bool()>& done, int64_t deadline_ns) override {
    return ch_->LeadLink(done, deadline_ns);
  }
  void KickLinkLeader() override { ch_->KickLinkLeader(); }
  base::Error CloseWrite() override { return ch_->CloseWrite(); }
  base::Error SetReadBuffer(size_t size) override { return ch_->SetReadBuffer(size); }
  base::Error SetWriteBuffer(size_t size) override { return ch_->SetWriteBuffer(size); }
};

class UDPEncapsulatorImpl : public ChannelHandle<UDPEncapsulator> {
 public:
  using ChannelHandle::ChannelHandle;
  base::Result<size_t> ReadFromUDP(void* buf, size_t n, UDPAddr* from) override;
  base::Result<size_t> WriteToUDP(const void* buf, size_t n, const UDPAddr& to) override;
  base::Result<size_t> WriteRecords(const void* records, size_t n, bool wait) override;
  base::Result<size_t> ReadDatagrams(iovec* out, size_t max) override { return ReadDatagramsReady(out, max, nullptr); }
  base::Result<size_t> ReadDatagramsReady(iovec* out, size_t max, bool* idle) override;
  void OnChange(std::function<void(uint32_t)> fn) override { ch_->OnChange(std::move(fn)); }
  base::Result<size_t> Read(void* buf, size_t n) override { return ReadFromUDP(buf, n, nullptr); }
  base::Result<size_t> Write(const void* buf, size_t n) override { return WriteToUDP(buf, n, UDPAddr{}); }
  base::Error CloseWrite() override { return {}; }
  base::Error SetReadBuffer(size_t) override;
  base::Error SetWriteBuffer(size_t) override;

 private:
  // Under r_: moves what is left of the chunk held into the buffer, which is empty then.
  void SpillHeld();

  std::mutex r_, w_;
  // What a channel read brought in beyond the datagram being read (under r_).
  static constexpr size_t kReadAhead = 16 << 10;
  static constexpr size_t kBulkReadAhead = 256 << 10;
  std::vector<char> rbuf_;
  size_t rpos_ = 0, rend_ = 0;
  // A received chunk that ReadDatagrams took whole, its unread part from hpos_ to hend_ (under
  // r_). While it holds bytes, the buffer holds none.
  BufferedPipe::Chunk held_;
  size_t hpos_ = 0, hend_ = 0;
};

struct Event {
  enum Type { Send = 0, Recv = 1, Open = 2, Close = 3 } type = Send;
  Frame frame;
  PeerType owner = PeerType::Host;
  uint32_t id = 0;
  Destination destination;
  std::string String() const;
};

class MuxCore {
 public:
  MuxCore(std::string label, std::shared_ptr<Transport> conn, PeerType this_peer);

  // Writes one frame and its payload. Frames of concurrent senders are gathered into one
  // vectored write; the call returns once its own frame is on the transport. With a
  // context and no payload it may return early when the context ends: the frame then
  // still goes out, in order.
  base::Error Send(const Frame& f, const void* payload, size_t n, const base::Context* ctx = nullptr);
  // As Send, but while another sender is writing the frame joins its batch with a copy of
  // its payload and the call returns at once: many busy channels then cost no hand-off per
  // frame. A failed write of the link fails every send after it.
  base::Error SendQueued(const Frame& f, const void* payload, size_t n);
  // As SendQueued for a thread that must never wait to write the link: the frame joins the
  // batch of a writer at work with a copy of its payload, or is written here when the link has
  // room now (whatever other senders queue meanwhile is left to a worker of the pool). Nothing,
  // with nothing sent, when neither holds; else the send's outcome.
  std::optional<base::Error> SendQueuedIfRoom(const Frame& f, const void* payload, size_t n);
  // Queues a frame without payload and does not wait for it.
  void SendNoWait(const Frame& f);
  // As SendNoWait for a thread that must never wait to write the link: the frame goes out in
  // order behind what is queued, written here where the link has room now, else by a worker of
  // the pool. Fails only where the link already has.
  base::Error SendNeverWait(const Frame& f);
  // Under write_mu_ with no writer at work: a worker of the pool writes what is queued.
  void HandFlushToPoolLocked();
  // A frame without payload for a thread that must never wait to write the link (its reader):
  // it joins the batch of a writer at work, or is written here when the link has room now, and
  // whatever other senders queue meanwhile is left to a worker of the pool. False, with
  // nothing sent, when neither holds.
  bool SendIfRoom(const Frame& f);
  // As Send, with a payload of n bytes that wait in a pipe of the kernel's and are spliced
  // onto the link.
  base::Error SendSpliced(const Frame& f, int pipe_r, size_t n);
  // As SendSpliced for a thread that must never wait (the event loop): only where no other
  // sender writes and the link has room now does it take the writer's turn, and then fill puts
  // the payload into pipe_r (0 bytes: nothing to send) and its frame goes out with whatever
  // other senders queued meanwhile (beyond one write, a worker of the pool writes the rest).
  // room is false, with fill not called, where it does not.
  struct RoomSend {
    bool room = false;
    size_t n = 0;
    base::Error err;  // of fill, or of the write
  };
  RoomSend SendSplicedIfRoom(const std::function<base::Result<size_t>()>& fill,
                             const std::function<Frame(size_t)>& frame, int pipe_r);
  // Under the flusher's turn: the head, then the payload from the sender's pipe, in one splice.
  base::Error SpliceFrame(const std::string& head, int pipe_r, size_t n);
  int head_r_ = -1, head_w_ = -1;  // the pipe a spliced frame is put together in
  bool head_refused_ = false;      // no such pipe: the head goes out on its own
  void DecrChannelRef(const Channel* ch);
  base::Error Close();
  ~MuxCore();
  void AppendEvent(Event e);

  base::Error DoHandshake();
  base::Error RunLoop();
  // One reader holds the link at a time: the receive loop, or a channel's reader or writer
  // that would otherwise wait for it. Such a thread handles every frame that comes until
  // its own wait is over, so that its bytes or its credit need no hand-off from the loop's
  // thread. It never waits inside a frame for another channel: that frame is left to the
  // loop. self is the reader's channel, whose payloads go into its buffer; null for a
  // writer.
  enum class LeadResult { NotLed, Done, Deferred };
  // Unless back_soon, the caller is not likely to come back for the link once done: the loop
  // takes it again at once. A deadline (Unix nanoseconds, 0 for none) ends the wait Deferred.
  LeadResult Lead(const Channel* self, const std::function<bool()>& done, bool back_soon = true,
                  int64_t deadline_ns = 0);
  // Wakes a channel reader that waits on the link, so that it looks at its own wait again.
  void KickLeader();
  // n bytes came into the link, told on the writer's thread (where this link is a socket pair
  // whose other end a relay writes: the outer link's reader, or the relay's own thread). While
  // the loop's thread waits for the link with nothing at hand, the short frames that are whole
  // at hand are handled here, sparing the loop's thread a wake-up on each message's way, unless
  // this thread holds a link as a channel's reader. Anything else (bulk, a frame not whole, a
  // link someone reads) is left to the loop: where the writer tells of every write, the loop
  // waits for the link's end and its kick alone, and this kicks it.
  void PeerWrote(size_t n);
  // A channel's reads have ended: its thread, which took turns at the link, is not coming
  // back, so the loop's thread watches the link again at once rather than at its next look
  // (a millisecond on every hop of a short exchange). A reservation that reader made for its
  // next payload is handed back to the loop with it.
  void ReaderGone(const Channel* ch);
  // Reads and handles the next frame (or the rest of a payload), waiting as long as it takes.
  base::Error ReadFrame();
  base::Error HandleFrame(const Frame& f);
  base::Error HandleData(const Frame& f, bool may_block);
  base::Error ContinuePayload();
  // The payload of the leading reader's own channel, into that reader's buffer; waits for
  // its bytes while the reader would wait. Anything it cannot finish is left to the loop.
  base::Error TakeOwnPayload(bool* deferred);
  base::Error HandleOpen(const Frame& f);
  std::shared_ptr<Channel> Lookup(PeerType owner, uint32_t id);
  std::unordered_map<uint32_t, std::shared_ptr<Channel>>& Table(PeerType owner) {
    return owner == PeerType::Host ? host_ : engine_;
  }
  static std::pair<bool, uint32_t> Key(PeerType owner, uint32_t id) { return {owner != PeerType::Host, id}; }
  // The connection a user holds for a channel.
  std::unique_ptr<MultiplexedConn> Present(std::shared_ptr<Channel> ch);
  // The read window a new channel grants its peer.
  void SizeWindow(Channel& ch);
  // What a channel relayed to a socket deepens its read window to.
  uint64_t RelayWindow(const Destination& d) const {
    return d.Proto == ProtoTCP ? tcp_relay_window_.load(std::memory_order_relaxed) : kRelayWindow;
  }
  std::atomic<uint64_t> tcp_relay_window_{kRelayWindow};

  const std::string label_;
  const std::shared_ptr<Transport> conn_;
  const PeerType this_peer_;
  std::weak_ptr<MuxCore> self_;
  LinkReader reader_;

  // Outgoing frames waiting for the vectored write.
  // Under write_mu_. Each waiting sender has a condition of its own, so that a batch wakes
  // exactly the senders whose frames it wrote.
  struct Slot {
    base::Error err;
    bool done = false;
    bool waiting = false;
    std::condition_variable cv;
    // Clears the outcome for the next frame.
    void Reset() {
      err = {};
      done = waiting = false;
    }
  };
  // A payload copied for a sender that did not wait.
  struct Copy {
    std::unique_ptr<char[]> data;
    size_t cap = 0;
  };
  struct Outgoing {
    std::string head;
    const void* payload;
    size_t n;
    Copy copy;
    int pipe = -1;               // the payload waits in this kernel pipe
    Slot* slot;                  // where the sender waits for the outcome, if it does
    std::shared_ptr<Slot> keep;  // keeps the slot alive until its sender has been woken
    Frame frame;                 // names the frame in the error of a failed write
  };
  void EnqueueLocked(const Frame& f, const void* payload, size_t n, Slot* slot, std::shared_ptr<Slot> keep = nullptr);
  // Queues the frame with a copy of its payload, made with the lock (held by lk) let go.
  void EnqueueCopyLocked(std::unique_lock<std::mutex>& lk, const Frame& f, const void* payload, size_t n);
  // With handOn, one batch is written here and the rest handed to a worker of the pool.
  void FlushLocked(std::unique_lock<std::mutex>& lk, bool handOn = false);
  std::mutex write_mu_;
  std::vector<Outgoing> queue_;
  // The flusher's own, reused from batch to batch.
  std::vector<Outgoing> batch_;
  std::vector<iovec> iov_;
  std::vector<std::shared_ptr<Slot>> wake_;  // senders to wake once the lock is let go
  bool flushing_ = false;
  base::Error failed_;     // the first failed write of the link
  size_t copied_ = 0;      // payload bytes queued in copies
  std::vector<Copy> spare_copies_;

  std::mutex meta_mu_;
  std::condition_variable accept_cv_;
  std::unordered_map<uint32_t, std::shared_ptr<Channel>> host_, engine_;
  uint32_t next_channel_id_ = 0;
  std::deque<std::shared_ptr<Channel>> pending_accept_;
  bool shutdown_ = false;
  // Readable while a channel waits to be accepted or once the multiplexer has stopped, so that
  // a watch of it sees each stage; kept in step under meta_mu_.
  const int accept_ready_;
  bool accept_signalled_ = false;
  void UpdateAcceptReadyLocked();
  // A channel taken from the accept queue: its window granted, presented to its user.
  base::Result<Accepted> Admit(std::shared_ptr<Channel> ch);
  // As TryAccept, on the link's reading thread: a channel whose first grant cannot go out
  // without waiting stays queued, for the event loop's watch of accept_ready_.
  std::optional<Accepted> TryAcceptReading();
  // Called by the receive loop's thread after a frame that opened a channel (RunAccepting);
  // set before Run and cleared after it.
  std::function<void()> on_open_;
  std::atomic<bool> opened_{false};
  // Channels removed before the peer's Close came (CloseChannels): that Close is expected.
  std::set<std::pair<bool, uint32_t>> awaiting_peer_close_;

  // A Data payload not yet all read, continued by whoever holds the link next.
  struct Payload {
    std::shared_ptr<Channel> ch;
    Frame frame;
    uint32_t left = 0;             // bytes still on the link
    BufferedPipe::Chunk chunk;     // once begun for the pipe: the bytes taken so far
    size_t in_chunk = 0;
  };
  std::optional<Payload> payload_;  // held by whoever holds the link
  // Passes a payload straight to the socket its channel relays to (SpliceTo), from the link
  // through a pipe, when nothing of the channel waits before it. What the socket cannot
  // take at once goes to the channel's buffer as usual, so a stalled socket holds back no
  // other channel. Unless may_wait, only a payload whose bytes are all at hand. *handled:
  // the payload is consumed.
  base::Error SinkPayload(Payload& p, bool may_wait, bool* handled);
  std::mutex lead_mu_;
  std::condition_variable lead_cv_;
  bool leading_ = false;      // someone holds the link
  bool running_ = false;      // channel readers may hold it
  bool ended_ = false;        // the receive loop has failed or ended
  bool run_waiting_ = false;  // the loop's thread waits for the link to be let go
  bool run_patient_ = false;  // ... without looking again by itself
  bool polling_ = false;      // the loop's thread waits for the link's bytes, holding nothing
  bool quiet_ = false;        // ... told of them by their writer (PeerWrote), not by the link
  // A channel's reader let go of the link with its own next payload at hand: it is likely
  // back for it at once, so the loop's thread leaves the link to it unless no channel's
  // thread takes a turn for a while. Taking those bytes in the loop would wake two threads
  // and copy the payload once more for every chunk of a busy stream.
  bool reserved_ = false;
  const Channel* reserved_for_ = nullptr;  // the reader whose payload is next, while reserved_
  uint64_t lead_gen_ = 0;     // counts the channel threads' turns at the link
  base::Error loop_err_;
  std::atomic<bool> channel_leads_{false};
  const int lead_kick_, run_kick_;  // eventfds waking a leading reader, the loop's thread

  std::mutex events_mu_;
  std::vector<std::optional<Event>> events_ = std::vector<std::optional<Event>>(500);
  size_t events_pos_ = 0;
};

}  // namespace norvak::socketforward::libproxy

// Two-way streams multiplexed over one network connection with SPDY/3 frames: the transport of
// exec sessions into pods. Either side opens streams (the client side odd identifiers, the
// server side even ones). One task reads frames and hands them to five workers, each stream's
// frames always to the same one, so that they keep their order; pings are answered, a go-away is
// honoured and the network connection is shut once no stream is left. There is no flow-control
// window: back-pressure comes from bounded frame queues and from each payload waiting for its
// reader.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/error.h"
#include "base/result.h"
#include "base/task.h"
#include "base/time.h"
#include "buildplugin/spdystream/spdy/spdy.h"
#include "platform/netconn/conn.h"

namespace norvak::buildplugin::spdystream {

using spdy::Header;
using spdy::StreamId;

inline const base::Error ErrInvalidStreamId = base::Error::New("Invalid stream id");
inline const base::Error ErrTimeout = base::Error::New("Timeout occurred");
inline const base::Error ErrReset = base::Error::New("Stream reset");
inline const base::Error ErrWriteClosedStream = base::Error::New("Write on closed stream");
inline const base::Error ErrUnreadPartialData = base::Error::New("unread partial data");

inline constexpr int FRAME_WORKERS = 5;
inline constexpr size_t QUEUE_SIZE = 50;

class Connection;
class Stream;

using StreamHandler = std::function<void(std::shared_ptr<Stream>)>;

// A signal that fires once and stays fired.
class Signal {
 public:
  void Fire();
  bool Fired() const;
  void Wait() const;
  // Whether it fired before the deadline.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool fired_ = false;
};

// Received frames on their way from the read loop to one worker: by priority (lower first),
// then in arrival order; Push waits while `size` frames wait.
class PriorityFrameQueue {
 public:
  explicit PriorityFrameQueue(size_t size) : size_(size) {}
  void Push(std::unique_ptr<spdy::Frame> frame, uint8_t priority);
  // The next frame; waits while none waits, unless drained: then none.
  std::unique_ptr<spdy::Frame> Pop();
  void Drain();

 private:
  struct prioritizedFrame {
    std::unique_ptr<spdy::Frame> frame;
    uint8_t priority;
    uint64_t insertId;
  };
  struct later {
    bool operator()(const prioritizedFrame& a, const prioritizedFrame& b) const {
      return a.priority != b.priority ? a.priority > b.priority : a.insertId > b.insertId;
    }
  };
  std::mutex mu_;
  std::condition_variable notFull_, notEmpty_;
  std::vector<prioritizedFrame> queue_;  // a heap ordered by `later`
  size_t size_;
  uint64_t nextInsertId_ = 0;
  bool drain_ = false;
};

class Stream : public std::enable_shared_from_this<Stream> {
 public:
  // Writes one DATA frame (FIN with fin). A peer-opened stream writes only once replied.
  base::Error WriteData(const std::vector<uint8_t>& data, bool fin);
  base::Result<size_t> Write(const void* buf, size_t n);
  // Received bytes; base::ErrEOF once the peer's side closed and nothing is left.
  base::Result<size_t> Read(void* buf, size_t n);
  // One whole received payload.
  base::Result<std::vector<uint8_t>> ReadData();
  base::Error Wait();
  // Until the peer replied (streams this side opened) or reset the stream; ErrTimeout after
  // timeout when it is above zero.
  base::Error WaitTimeout(base::Duration timeout);
  // Half-closes this side: an empty DATA frame with FIN.
  base::Error Close();
  base::Error Reset();
  base::Result<std::shared_ptr<Stream>> CreateSubStream(const Header& headers, bool fin);
  void SetPriority(uint8_t priority) { priority_ = priority; }
  base::Error SendHeader(const Header& headers, bool fin);
  base::Error SendReply(const Header& headers, bool fin);
  base::Error Refuse();
  base::Error Cancel();
  base::Result<Header> ReceiveHeader();
  std::shared_ptr<Stream> Parent() const { return parent_; }
  const Header& Headers() const { return headers_; }
  uint32_t Identifier() const { return streamId_; }
  std::string String() const;
  bool IsFinished() const;
  netconn::Addr LocalAddr() const;
  netconn::Addr RemoteAddr() const;
  // These act on the network connection, so on every stream of it.
  base::Error SetDeadline(base::Time t);
  base::Error SetReadDeadline(base::Time t);
  base::Error SetWriteDeadline(base::Time t);

 private:
  friend class Connection;
  Stream(StreamId id, std::shared_ptr<Stream> parent, std::shared_ptr<Connection> conn, Header headers, uint8_t priority,
         bool peerOpened);

  void waitWriteReply();
  base::Error resetStream();
  void closeRemoteChannels();
  // The worker's side of the hand-offs: waits until a reader took the value or the peer's side
  // closed; whether it was taken (or kept, once reading ended).
  bool offerData(std::vector<uint8_t> data);
  bool offerHeader(Header headers);
  // Reading has ended: nothing more can arrive, so what is offered from now on (and what waits
  // now) is kept for a later reader instead of holding its worker, which the end waits for.
  void endHandOffs();
  void markReplied();
  void completeStart(base::Error err);
  bool replied();

  const StreamId streamId_;
  const std::shared_ptr<Stream> parent_;
  const std::shared_ptr<Connection> conn_;
  const Header headers_;
  std::atomic<uint8_t> priority_;
  const bool peerOpened_;

  std::mutex startMu_;
  std::condition_variable startCv_;
  bool started_ = false;
  base::Error startErr_;

  // One kind of hand-off: the value a worker offers, and, once reading ended, those kept.
  template <typename T>
  struct handOff {
    std::optional<T> offered;
    std::deque<T> kept;
  };
  template <typename T>
  bool offer(handOff<T>& h, T value);
  // Waits for a value or the peer side's close; none after the close once nothing is left.
  template <typename T>
  std::optional<T> take(std::unique_lock<std::mutex>& lock, handOff<T>& h);

  // The hand-offs of payloads and header maps, and the peer side's close.
  std::mutex mu_;
  std::condition_variable cv_;
  handOff<std::vector<uint8_t>> data_;
  handOff<Header> header_;
  bool remoteClosed_ = false;
  // Bounded: only frames read before the end are kept.
  bool handOffsEnded_ = false;
  // Only the one reading task touches these.
  std::vector<uint8_t> unread_;
  size_t unreadPos_ = 0;

  mutable std::mutex finishLock_;
  bool finished_ = false;

  std::mutex replyMu_;
  std::condition_variable replyCv_;
  bool replied_ = false;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  static base::Result<std::shared_ptr<Connection>> NewConnection(std::shared_ptr<netconn::Conn> conn, bool server);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Reads frames until the connection ends, then releases its streams.
  void Serve(StreamHandler newHandler);
  base::Result<std::shared_ptr<Stream>> CreateStream(const Header& headers, std::shared_ptr<Stream> parent, bool fin);
  // The time until the peer echoed a PING.
  base::Result<base::Duration> Ping();
  // Sends GOAWAY and shuts the connection once its streams are gone.
  base::Error Close();
  base::Error CloseWait();
  base::Error Wait(base::Duration waitTimeout);
  // Where the stream named by a received GOAWAY goes, and the close time-out that follows it.
  void NotifyClose(std::shared_ptr<base::Channel<std::shared_ptr<Stream>>> sink, base::Duration timeout);
  void SetCloseTimeout(base::Duration timeout) { closeTimeout_ = timeout; }
  void SetIdleTimeout(base::Duration timeout);
  StreamId PeekNextStreamId();
  std::shared_ptr<Stream> FindStream(uint32_t streamId);
  const Signal& CloseChan() const { return closeChan_; }

 private:
  friend class Stream;
  Connection(std::shared_ptr<netconn::Conn> conn, std::unique_ptr<spdy::Framer> framer, bool server);

  // The framer all writes pass through, noting activity for the idle monitor.
  base::Error writeFrame(spdy::Frame& frame);
  base::Error writeData(StreamId id, spdy::DataFlags flags, const void* data, size_t n);
  // Spent payload buffers, refilled by the next DATA frames read.
  std::vector<uint8_t> takeBuffer();
  void giveBuffer(std::vector<uint8_t> buf);
  base::Result<std::unique_ptr<spdy::Frame>> readFrame();
  void monitor();

  std::shared_ptr<Stream> getStream(StreamId id);
  void addStream(const std::shared_ptr<Stream>& s);
  void removeStream(const std::shared_ptr<Stream>& s);
  void remoteStreamFinish(const std::shared_ptr<Stream>& s);
  base::Error sendStream(const std::shared_ptr<Stream>& s, bool fin);
  base::Error sendReply(const Header& headers, const std::shared_ptr<Stream>& s, bool fin);
  base::Error sendHeaders(const Header& headers, const std::shared_ptr<Stream>& s, bool fin);
  base::Error sendReset(spdy::RstStreamStatus status, const std::shared_ptr<Stream>& s);
  void shutdown(const base::Context& ctx, base::Duration closeTimeout);
  // Fires the close signal and lets the monitor and every waiting ping go.
  void fireClose();

  bool checkStreamFrame(const spdy::SynStreamFrame& f);
  void addStreamFrame(const spdy::SynStreamFrame& f);
  void frameHandler(PriorityFrameQueue& q, const StreamHandler& newHandler);
  base::Error handleFrame(spdy::Frame& frame, const StreamHandler& newHandler);
  base::Error handleStreamFrame(spdy::SynStreamFrame& f, const StreamHandler& newHandler);
  base::Error handleReplyFrame(spdy::SynReplyFrame& f);
  base::Error handleResetFrame(spdy::RstStreamFrame& f);
  base::Error handleHeaderFrame(spdy::HeadersFrame& f);
  base::Error handleDataFrame(spdy::DataFrame& f);
  base::Error handlePingFrame(spdy::PingFrame& f);
  base::Error handleGoAwayFrame(spdy::GoAwayFrame& f);

  const std::shared_ptr<netconn::Conn> conn_;
  const std::unique_ptr<spdy::Framer> framer_;
  Signal closeChan_;

  // Idle-aware framing: writes one at a time, and the monitor's view of activity.
  std::mutex writeLock_;
  std::atomic<bool> writeClosed_{false};  // set once reading ended, without waiting for a write
  std::mutex monitorMu_;
  std::condition_variable monitorCv_;
  bool monitorStop_ = false;
  std::optional<base::Duration> newTimeout_;
  std::atomic<int64_t> lastActivity_{0};  // steady clock, nanoseconds
  base::Task monitorTask_;

  std::mutex buffersMu_;
  std::vector<std::vector<uint8_t>> spareBuffers_;

  bool goneAway_ = false;
  std::shared_ptr<base::Channel<std::shared_ptr<Stream>>> lastStreamChan_;
  std::atomic<base::Duration> goAwayTimeout_{base::Duration(0)};
  std::atomic<base::Duration> closeTimeout_{base::Duration(0)};

  std::shared_mutex streamLock_;
  std::condition_variable_any streamCond_;
  std::map<StreamId, std::shared_ptr<Stream>> streams_;

  std::mutex nextIdLock_;
  std::mutex receiveIdLock_;
  StreamId nextStreamId_;
  StreamId receivedStreamId_;

  std::mutex pingLock_;
  uint32_t pingId_;
  std::map<uint32_t, std::shared_ptr<Signal>> pingChans_;
  std::set<uint32_t> echoed_;  // pings whose signal an echo fired

  std::mutex shutdownLock_;
  bool hasShutdown_ = false;
  // The shutdown's hand-off of the close error to one waiter, then its close.
  std::mutex shutdownMu_;
  std::condition_variable shutdownCv_;
  std::optional<base::Error> shutdownErr_;
  bool shutdownClosed_ = false;
};

}  // namespace norvak::buildplugin::spdystream

// Stream connections that can end one direction on their own (half-close), and listeners of
// them: the one shape that sockets, pipes, in-process pairs and multiplexer channels share,
// so that the proxies above copy between any two of them.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/partial.h"
#include "base/result.h"
#include "base/time.h"

namespace norvak::netconn {

// The address of one end: a network name ("unix", "tcp", "hvsock", ...) and its text.
struct Addr {
  std::string network;
  std::string address;
  const std::string& Network() const { return network; }
  const std::string& String() const { return address; }
};

// "i/o timeout": an operation whose deadline passed. It reports itself as a timeout.
extern const base::Error ErrTimeout;
bool IsTimeout(const base::Error& err);

// What ReadNow answers while nothing has arrived.
extern const base::Error ErrNotReady;
// What ReadNow answers on a connection that cannot tell what has arrived without waiting.
extern const base::Error ErrUnsupported;

// A connection with half-close. Deadlines take the zero time (base::Time{}) to clear them.
class Conn {
 public:
  virtual ~Conn() = default;
  // Reads what is available (at least one byte); base::ErrEOF at the end of the stream.
  virtual base::Result<size_t> Read(void* buf, size_t n) = 0;
  // Writes all of buf or fails.
  virtual base::Result<size_t> Write(const void* buf, size_t n) = 0;
  virtual base::Error Close() = 0;
  // Ends the sending direction: the peer reads the end of the stream; reading goes on.
  virtual base::Error CloseWrite() = 0;
  virtual Addr LocalAddr() const = 0;
  virtual Addr RemoteAddr() const = 0;
  virtual base::Error SetDeadline(base::Time t) = 0;
  virtual base::Error SetReadDeadline(base::Time t) = 0;
  virtual base::Error SetWriteDeadline(base::Time t) = 0;
};

// Passes every call through to the wrapped connection: a wrapper overrides only what it
// changes.
class PassThroughConn : public Conn {
 public:
  explicit PassThroughConn(std::shared_ptr<Conn> conn) : conn_(std::move(conn)) {}
  base::Result<size_t> Read(void* buf, size_t n) override { return conn_->Read(buf, n); }
  base::Result<size_t> Write(const void* buf, size_t n) override { return conn_->Write(buf, n); }
  base::Error Close() override { return conn_->Close(); }
  base::Error CloseWrite() override { return conn_->CloseWrite(); }
  Addr LocalAddr() const override { return conn_->LocalAddr(); }
  Addr RemoteAddr() const override { return conn_->RemoteAddr(); }
  base::Error SetDeadline(base::Time t) override { return conn_->SetDeadline(t); }
  base::Error SetReadDeadline(base::Time t) override { return conn_->SetReadDeadline(t); }
  base::Error SetWriteDeadline(base::Time t) override { return conn_->SetWriteDeadline(t); }
  // The wrapped connection, for copies that may bypass this one's Read and Write; null
  // for a wrapper whose reads and writes must be seen.
  virtual Conn* Unwrapped() { return conn_.get(); }

 private:
  std::shared_ptr<Conn> conn_;
};

// A connection that moves a socket's bytes itself, without passing them through user memory
// (a multiplexed channel over a socket link): until the socket's stream ends, as a copy loop
// would. Sets *unsupported, having moved nothing, where it cannot. The descriptor is the
// caller's for the call. Returns the bytes moved and the failure (none at the stream's end).
class SocketRelay {
 public:
  virtual ~SocketRelay() = default;
  virtual base::Partial<int64_t> RelayFrom(int /*fd*/, bool* unsupported) {
    *unsupported = true;
    return {};
  }
  // The other way: what the connection receives, written to socket fd until its stream ends.
  virtual base::Partial<int64_t> RelayTo(int /*fd*/, bool* unsupported) {
    *unsupported = true;
    return {};
  }

  // The same relays for a caller that parks on the event loop between bursts, so that an idle
  // stream holds no thread: each moves what is ready and returns with *idle set where the
  // relay above would wait for fd to turn readable (From) or for the connection to receive
  // (To); the caller calls again once that has happened (fd readable, or OnChange). A wait
  // for the peer's credit or for fd to take bytes stays inside the call: the stream is busy.
  // Calls for one direction come one at a time and with the same fd until its stream ends.
  virtual base::Partial<int64_t> RelayFromReady(int /*fd*/, bool* unsupported, bool* /*idle*/) {
    *unsupported = true;
    return {};
  }
  virtual base::Partial<int64_t> RelayToReady(int /*fd*/, bool* unsupported, bool* /*idle*/) {
    *unsupported = true;
    return {};
  }
  // For a parked way's watch of fd on the event loop, which must never wait: moves what fd has
  // now where that cannot wait (the peer's credit in hand, the link taking bytes at once), adding
  // the bytes to *moved (none when fd had nothing). False, having moved nothing, where it would
  // wait or fd's stream has ended: the way's worker then runs, as RelayFromReady. With no credit
  // at all, true with nothing moved: kCredit tells when the credit comes.
  // *ended: fd's stream was found over, every byte before its end sent.
  virtual bool RelayFromNow(int /*fd*/, int64_t* /*moved*/, bool* /*ended*/ = nullptr) { return false; }
  // Whether RelayFromNow can move anything at all: a way whose loop moves its bursts need not
  // keep a worker lingering for the next one.
  virtual bool RelaysFromNow() { return false; }
  // The other way's first step, for a thread that must never wait: sets up what passes the
  // connection's bytes on to fd as they arrive, writing nothing itself. True where nothing is
  // left for RelayToReady to write yet (the way may park); false where it must run (bytes or
  // the end already came, or nothing could be set up).
  virtual bool RelayToNow(int /*fd*/) { return false; }
  // For the thread that reports the connection's end (kEnded), which must never wait: true where
  // the stream is over and every byte before its end is on fd, the way's set-up undone and what
  // it passed on added to *moved; false where RelayToReady must run.
  virtual bool RelayToEndNow(int /*fd*/, int64_t* /*moved*/) { return false; }
  // What OnChange reports.
  enum Change : uint32_t {
    kReceived = 1u << 0,  // bytes or the end of the stream came, or a grant is due
    kState = 1u << 1,     // closed or shut down: a relay ends
    kEnded = 1u << 2,     // with kReceived: the stream's end came, and the caller holds no lock of the connection's
    kCredit = 1u << 3,    // the peer's credit, which a relay from a socket had run out of, came
  };
  // Calls fn with what changed, on the thread that changed it, whenever a parked relay may
  // have more to do; fn is short and never blocks. An empty fn stops the calls, waiting for
  // one in progress.
  virtual void OnChange(std::function<void(uint32_t)> /*fn*/) {}
  // Calls fn with the bytes the connection's receiving thread wrote into RelayTo's socket
  // itself, on that thread, once they are in; fn never blocks. Empty to stop; a call that began
  // before may still be running.
  virtual void OnPassedOn(std::function<void(size_t)> /*fn*/) {}
};

// A connection whose reader may wait on an event loop instead of in Read: it names the
// descriptor to watch and hands over what has arrived without waiting.
class PollableConn {
 public:
  virtual ~PollableConn() = default;
  // Turns readable when bytes (or the end) may have arrived; owned by the connection.
  virtual int PollFd() const = 0;
  // What has arrived: ErrNotReady while nothing has (until PollFd is readable again), ErrEOF
  // at the end. One with bytes of its own in between (TLS) cannot tell: ErrUnsupported, and
  // its reader has to wait in Read.
  virtual base::Result<size_t> ReadNow(void* buf, size_t n) = 0;
};

class Listener {
 public:
  virtual ~Listener() = default;
  // The next connection. After Close: an error; when ctx ends first: ctx's error.
  virtual base::Result<std::unique_ptr<Conn>> Accept(const base::Context& ctx) = 0;
  // Stops accepting and wakes a waiting Accept.
  virtual base::Error Close() = 0;
  virtual ::norvak::netconn::Addr Addr() const = 0;
};

// A listener without a socket of its own whose waiting connections the event loop can still
// watch for, in place of a thread in Accept.
class ReadyListener {
 public:
  virtual ~ReadyListener() = default;
  // Readable while a connection waits to be accepted; owned by the listener.
  virtual int ReadyFd() const = 0;
  // Accepts a waiting connection without waiting: nothing when none waits, an error once closed.
  virtual std::optional<base::Result<std::unique_ptr<Conn>>> TryAccept() = 0;
};

// A connected stream socket (or any pollable descriptor) as a Conn. Close wakes every
// operation that waits; the descriptor itself is closed once no operation uses it, so a
// concurrent Read never touches a reused descriptor.
class FdConn : public Conn, public PollableConn {
 public:
  // `closed_err` is what operations after Close fail with.
  FdConn(int fd, Addr local, Addr remote, base::Error closed_err = base::ErrClosed);
  ~FdConn() override;
  FdConn(const FdConn&) = delete;
  FdConn& operator=(const FdConn&) = delete;

  base::Result<size_t> Read(void* buf, size_t n) override;
  base::Result<size_t> Write(const void* buf, size_t n) override;
  // Some bytes, without waiting: ErrNotReady when none has arrived.
  base::Result<size_t> ReadNow(void* buf, size_t n) override;
  // Waits until the descriptor is ready to read (or write), the deadline of that direction
  // passes or the conn closes: for a layer above that makes its own calls on Fd() (TLS).
  base::Error WaitReady(bool write);
  // Some bytes into the pieces in order (at least one byte; ErrEOF at the end).
  base::Result<size_t> Readv(const iovec* iov, int count);
  // Every byte of the pieces, in order, or a failure.
  base::Result<size_t> Writev(const iovec* iov, int count);
  // A second Close fails with the closed error.
  base::Error Close() override;
  base::Error CloseWrite() override;
  base::Error CloseRead();
  Addr LocalAddr() const override { return local_; }
  Addr RemoteAddr() const override { return remote_; }
  // The descriptor, for polling only; it stays owned by the connection.
  int Fd() const { return fd_; }
  int PollFd() const override { return fd_; }
  // Keeps the descriptor open until destruction (Close only shuts it down), for a conn whose
  // number others still hold after Close: an event loop's watch, a cancellation's shutdown.
  // Called before the conn is shared.
  void KeepDescriptor() { keep_fd_ = true; }
  // Hands the descriptor over to the caller, who closes it from then on; the conn is left
  // closed and owning nothing (-1 once it was closed). No operation may be in flight.
  int Release();
  base::Error SetDeadline(base::Time t) override;
  base::Error SetReadDeadline(base::Time t) override;
  base::Error SetWriteDeadline(base::Time t) override;

  friend base::Partial<int64_t> Splice(FdConn& dst, FdConn& src, bool* unsupported);
  friend struct RelayResult Relay(FdConn& a, FdConn& b, bool* unsupported);
  friend struct RelayEngine;

 protected:
  // Writes at most this many bytes per system call (0: no limit).
  void SetWriteChunk(size_t chunk) { write_chunk_ = chunk; }

 private:
  struct Direction {
    // An eventfd written when the deadline changes or the conn closes, made by the first wait
    // (most connections never wait). A waiter makes it before it looks at what it waits on,
    // so a change that found none came before that look, which sees it.
    std::atomic<int> wake_fd{-1};
    std::atomic<int64_t> deadline_ns{0};
    int WakeFd();
  };
  bool BeginOp();
  void EndOp();
  // Keeps errno as it was.
  bool Closed();
  // Ends an operation that BeginOp admitted.
  struct OpScope {
    FdConn* conn;
    ~OpScope() { conn->EndOp(); }
  };
  // Waits until fd is ready for `events`, the deadline passes or the conn closes.
  base::Error Wait(Direction& dir, short events);
  base::Error SetDirDeadline(Direction& dir, base::Time t);
  static base::Error Expired(Direction& dir);
  // One system call; on a socket at once, on anything else once poll says it is ready.
  // -1 with errno when the call fails; a failed wait comes back in *err instead.
  ssize_t Once(bool write, const iovec* iov, int count, base::Error* err);
  base::Error Shutdown(int how);

  int fd_;
  Addr local_, remote_;
  base::Error closed_err_;
  size_t write_chunk_ = 0;
  // Cleared on the first ENOTSOCK: such a descriptor is polled before each call instead.
  std::atomic<bool> socket_{true};
  std::mutex m_;
  bool closed_ = false;
  bool keep_fd_ = false;
  int ops_ = 0;
  Direction rd_, wr_;
};

// Copies src to dst until src ends or an operation fails, as a copy loop of Read and Write
// would, but through a pipe of the kernel's: the bytes never pass through user memory, and
// reading src goes on while dst is full. Returns the bytes written and the failure (none at
// src's end). Sets *unsupported, having moved nothing, where the two cannot be spliced.
base::Partial<int64_t> Splice(FdConn& dst, FdConn& src, bool* unsupported);

// One end of a socket pair whose two ends this process serves: a relay reading the other end
// can hear of each write made on this one, on the writer's own thread, and pass the bytes on
// there at once. Its own watch of the socket would hand the bytes to the event loop first:
// one more wake-up on the way of every short message crossing the pair.
class PairedConn : public FdConn {
 public:
  struct Shared;
  PairedConn(int fd, Addr local, Addr remote, std::shared_ptr<Shared> shared, int side);
  // For the relay of this end: fn runs after each write its peer end reports (Wrote), with the
  // bytes written, on the writer's thread, which it must never keep waiting. Empty to stop; a
  // call that began before may still be running, so fn holds what it uses.
  void OnPeerWrote(std::function<void(size_t)> fn);
  // For a writer of this end, once n bytes are in the socket.
  void Wrote(size_t n);
  // Wrote for a writer that holds only the socket's descriptor (a relay's copy of it): safe to
  // call after this end is gone, when it tells nobody.
  std::function<void(size_t)> WroteFunc() const;
  // For a writer of this end that tells of every write it makes from now on, and is the only
  // one to write it: the relay of the other end then needs no watch of the socket's bytes.
  void ReportsWrites();
  // For a writer of this end that told of every write while it wrote, and writes no more.
  void StopsReporting();
  // Whether the writer of the other end tells of every write.
  bool PeerReportsWrites() const;

 private:
  std::shared_ptr<Shared> shared_;
  const int side_;
};

// The two ends of a Unix stream socket pair (PairedConns), named by their addresses. A Unix
// socket's sender holds the bytes in flight: each end's send buffer is raised to a few
// channel windows, so the writer and the reader on the other end work side by side instead of
// taking turns.
struct SocketPair {
  std::unique_ptr<FdConn> first, second;
};
base::Result<SocketPair> NewSocketPair(Addr first, Addr second);

// One direction of a relay: the bytes written on, why it ended (none at the source's end)
// and what the half-close passed on to the other side said.
struct RelayWay {
  int64_t moved = 0;
  base::Error err;
  base::Error closeErr;
};
struct RelayResult {
  RelayWay toB, toA;
};

// Copies both ways between two stream sockets on the calling thread until both directions
// end, passing each end of data on as a half-close (CloseWrite) of the other side; a Close
// of either ends it at once. A direction's first bytes go through a small buffer (a short
// answer costs no pipe), a long stream through a pipe of the kernel's as Splice does. Sets
// *unsupported, having moved nothing, where the two are not both stream sockets.
RelayResult Relay(FdConn& a, FdConn& b, bool* unsupported);

// Relay, waiting on the process's event loop instead of on the calling thread, so that an idle
// stream holds no thread: a watch of each socket wakes it, and a run on a worker of the loop's
// pool moves what is ready, waits there a moment for more as Relay would, and parks again; a
// direction waiting for its destination to take bytes reads no more meanwhile. done gets what Relay would return, on a worker, once both
// directions have ended; a and b stay open and must outlive done. Called on a worker, the
// first bytes move on it once its callback has returned. False, having started nothing, where
// Relay would move nothing: the two are not both stream sockets, or one is closed.
bool StartRelay(FdConn& a, FdConn& b, std::function<void(RelayResult)> done);

}  // namespace norvak::netconn

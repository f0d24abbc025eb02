// Byte-stream connections under the HTTP client: plain sockets and TLS over them.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "platform/conn.h"

namespace norvak::httpclient {

inline const base::Error ErrUnsupported = base::Error::New("the connection cannot be read without waiting");

// What ReadNow returns while nothing has arrived.
inline const base::Error ErrNotReady = base::Error::New("no data has arrived yet");

class Conn {
 public:
  virtual ~Conn() = default;
  // Reads what is available (at least one byte); ErrEOF at the end of the stream.
  virtual base::Result<size_t> Read(void* buf, size_t n) = 0;
  // Reads what has arrived without waiting: ErrNotReady when nothing has, until Fd() is
  // readable. A connection that cannot tell (one with bytes of its own in between, like TLS)
  // answers ErrUnsupported, and its reader then has to wait in Read.
  virtual base::Result<size_t> ReadNow(void* buf, size_t n);
  // Writes everything.
  virtual base::Error Write(const void* buf, size_t n) = 0;
  // Closes both directions; wakes blocked reads and writes of other threads.
  virtual base::Error Close() = 0;
  // Closes the writing half (the peer reads the end of the stream); reading goes on.
  virtual base::Error CloseWrite() = 0;
  // The underlying socket descriptor (owned by the connection).
  virtual int Fd() const = 0;
  virtual std::string RemoteAddr() const = 0;
  virtual std::string LocalAddr() const;
  // Whether this is a TCP connection (for keep-alive settings).
  bool IsTCP() const;
  // Switches TCP keep-alive on with the given period (TCP connections only).
  base::Error SetKeepAlive(int period_seconds);
};

// A plain socket connection.
std::unique_ptr<Conn> NewSocketConn(std::unique_ptr<platform::Conn> conn);

// Makes blocking I/O of `conn` fail once `ctx` ends (the socket is shut down), until the
// returned guard is destroyed. The guard must not outlive the connection.
class CancelGuard {
 public:
  CancelGuard(const base::Context& ctx, Conn& conn);
  ~CancelGuard();
  CancelGuard(const CancelGuard&) = delete;
  CancelGuard& operator=(const CancelGuard&) = delete;
  // Whether the context ended and cut the connection.
  bool Fired() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  base::AfterFuncRegistration stop_;
};

}  // namespace norvak::httpclient

// The HTTP client's view of its stream connections (netconn::Conn): plain sockets, reads of
// what has arrived for answers that an event loop waits for, and cancellation by a context.
#pragma once

#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "platform/netconn/conn.h"
#include "platform/conn.h"

namespace norvak::httpclient {

// A plain socket connection (a netconn::FdConn of "tcp" or "unix" by the socket's family).
// Its descriptor stays open until destruction: a CancelGuard or an event loop may still hold
// its number after Close.
std::unique_ptr<netconn::Conn> NewSocketConn(std::unique_ptr<netconn::FdConn> conn);

// What has arrived on `conn`, without waiting (see netconn::PollableConn::ReadNow);
// netconn::ErrUnsupported for a connection that has no descriptor to wait on.
base::Result<size_t> ReadNow(netconn::Conn& conn, void* buf, size_t n);
// The descriptor that turns readable when bytes arrive on `conn`; -1 when it has none.
int PollFd(const netconn::Conn& conn);

// Whether this is a TCP connection (for keep-alive settings).
bool IsTCP(const netconn::Conn& conn);
// Switches TCP keep-alive on with the given period (TCP connections only).
base::Error SetKeepAlive(netconn::Conn& conn, int period_seconds);

// Makes blocking I/O of `conn` fail once `ctx` ends, until the returned guard is destroyed:
// a connection with a descriptor is shut down (its other readers see the end at once), any
// other has its deadline put in the past. The guard must not outlive the connection.
class CancelGuard {
 public:
  CancelGuard(const base::Context& ctx, netconn::Conn& conn);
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

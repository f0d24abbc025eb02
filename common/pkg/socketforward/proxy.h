// Copying between two half-closable connections, and wrappers of them (one whose traffic
// counts as user activity).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/partial.h"
#include "base/time.h"
#include "common/pkg/netconn/conn.h"

namespace norvak::socketforward {

using Conn = netconn::Conn;

struct TimedActivity {
  base::Duration Duration{};
  std::string Name;
};

class OnUserActivity {
 public:
  virtual ~OnUserActivity() = default;
  virtual base::Error OnTimedActivity(const base::Context& ctx, const TimedActivity& activity) = 0;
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
  netconn::Addr LocalAddr() const override { return conn_->LocalAddr(); }
  netconn::Addr RemoteAddr() const override { return conn_->RemoteAddr(); }
  base::Error SetDeadline(base::Time t) override { return conn_->SetDeadline(t); }
  base::Error SetReadDeadline(base::Time t) override { return conn_->SetReadDeadline(t); }
  base::Error SetWriteDeadline(base::Time t) override { return conn_->SetWriteDeadline(t); }
  // The wrapped connection, for copies that may bypass this one's Read and Write; null
  // for a wrapper whose reads and writes must be seen.
  virtual Conn* Unwrapped() { return conn_.get(); }

 private:
  std::shared_ptr<Conn> conn_;
};

// Copies both ways until both directions end, passing each end of data on as a
// half-close; closes both connections and returns the bytes copied in both directions.
// When ctx ends first both are closed at once.
int64_t ProxyStream(const base::Context& ctx, Conn& a, Conn& b);

bool errIsNotConnected(const base::Error& err);
bool errIsBeingClosed(const base::Error& err);
bool errAlreadyClosed(const base::Error& err);

// Tells every hook, in order, before each read and write ("read/NAME", "write/NAME", 60s).
std::unique_ptr<Conn> NewIdleConn(std::unique_ptr<Conn> conn, std::string name,
                                  std::vector<std::shared_ptr<OnUserActivity>> hooks);

}  // namespace norvak::socketforward

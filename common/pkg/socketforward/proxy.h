// Copying between two half-closable connections, and wrappers of them (one whose traffic
// counts as user activity).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/partial.h"
#include "base/time.h"
#include "platform/netconn/conn.h"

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

// Copies both ways until both directions end, passing each end of data on as a
// half-close; closes both connections and returns the bytes copied in both directions.
// When ctx ends first both are closed at once.
int64_t ProxyStream(const base::Context& ctx, Conn& a, Conn& b);

// Streams copied as ProxyStream copies one (half-closes, closes, the end of ctx, log lines),
// without holding a thread of their own while idle: between two sockets, or a socket and a
// relay (a channel), both directions wait on the event loop between bursts. Any other pair is
// carried on a worker for its life, as ProxyStream would.
class ProxyStreams {
 public:
  ProxyStreams() = default;
  ProxyStreams(const ProxyStreams&) = delete;
  ProxyStreams& operator=(const ProxyStreams&) = delete;
  // Waits for the streams still going.
  ~ProxyStreams();
  // Starts copying between a and b; done, if any, gets the bytes copied both ways once both
  // directions have ended and both connections are closed. Called on a worker of the pool, a
  // stream between two sockets or a socket and a relay moves its first bytes on that worker
  // once the worker's callback has returned, with no hand-off to another: that callback must
  // not wait for the stream.
  void Start(const base::Context& ctx, std::shared_ptr<Conn> a, std::shared_ptr<Conn> b,
             std::function<void(int64_t)> done = {});
  // Waits until every stream started has ended and its done has returned: an owner stopping
  // ends their context first.
  void Wait();

 private:
  std::mutex m_;
  std::condition_variable ended_;
  int running_ = 0;
};

bool errIsNotConnected(const base::Error& err);
bool errIsBeingClosed(const base::Error& err);
bool errAlreadyClosed(const base::Error& err);

// Tells every hook, in order, before each read and write ("read/NAME", "write/NAME", 60s).
std::unique_ptr<Conn> NewIdleConn(std::unique_ptr<Conn> conn, std::string name,
                                  std::vector<std::shared_ptr<OnUserActivity>> hooks);

}  // namespace norvak::socketforward

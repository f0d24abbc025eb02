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

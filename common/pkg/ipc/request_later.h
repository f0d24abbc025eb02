// The IPC request from the event loop, for a stream that may wait for hours for its server to be
// there and then for its next line: no thread waits with it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "common/pkg/httpclient/httpclient.h"
#include "common/pkg/ipc/transport.h"

namespace norvak::ipc {

// A dial waiting as a registration of the event loop (for a server that is not there yet), owned
// by its caller: resetting or dropping it withdraws the dial, and once that has returned its done
// is not running and is never called.
class [[nodiscard]] PendingConn {
 public:
  PendingConn() = default;
  // Holds what withdraws the dial when it goes: the registration the dial waits on.
  template <typename Registration>
  explicit PendingConn(Registration r) : held_(std::make_unique<holder<Registration>>(std::move(r))) {}
  void Reset() { held_.reset(); }

 private:
  struct held {
    virtual ~held() = default;
  };
  template <typename R>
  struct holder : held {
    explicit holder(R r) : reg(std::move(r)) {}
    R reg;
  };
  std::unique_ptr<held> held_;
};

// DialFunc as a registration: done gets the connection, or why there is none, once, on a worker
// of the event loop's pool, and never before the dial has returned.
using DialDone = std::function<void(base::Result<std::unique_ptr<netconn::FdConn>>)>;
using DialLaterFunc =
    std::function<PendingConn(const base::Context& ctx, const std::string& address, DialDone done)>;

// A dial with a form for the requests made from the event loop, given to Client::WithDial: a
// request from the loop dials with `later`, one on a thread with `now`.
struct LoopDial {
  DialFunc now;
  DialLaterFunc later;
  base::Result<std::unique_ptr<netconn::FdConn>> operator()(const base::Context& ctx, const std::string& address) const {
    return now(ctx, address);
  }
};

class [[nodiscard]] RequestLater {
 public:
  RequestLater() = default;
  RequestLater(RequestLater&&) noexcept = default;
  RequestLater& operator=(RequestLater&& other) noexcept;
  RequestLater(const RequestLater&) = delete;
  RequestLater& operator=(const RequestLater&) = delete;
  ~RequestLater() { Reset(); }

  // Withdraws the request: once it has returned done is not running and is not called if it has
  // not been, and a connection without its answer yet is closed. Called from done it cannot wait
  // for done to return.
  void Reset();
  explicit operator bool() const { return st_ != nullptr; }

  struct State;

 private:
  friend RequestLater NewRequestLater(const char* name, const base::Context& ctx, const HTTPClient& client,
                                      std::string_view method, std::string_view url, std::string_view content_type,
                                      std::string body, const HeaderTable& headers,
                                      std::function<void(base::Result<httpclient::ResponsePtr>)> done);
  std::shared_ptr<State> st_;
};

// NewRequestWithMetadataWithContext with its waits as registrations of the event loop: the dial
// (the loop form when the client's dial is a LoopDial, else the dial on a worker) and the wait for the
// answer's head. done gets the answer, open, its body to be followed with httpclient::BodyFollow,
// or the failure (ctx's error when ctx ended it; a dial's failure is one IsDialError knows),
// once, on a worker of the pool. The connection is the request's alone. `name` is a literal.
RequestLater NewRequestLater(const char* name, const base::Context& ctx, const HTTPClient& client,
                             std::string_view method, std::string_view url, std::string_view content_type,
                             std::string body, const HeaderTable& headers,
                             std::function<void(base::Result<httpclient::ResponsePtr>)> done);

}  // namespace norvak::ipc

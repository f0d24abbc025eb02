// What the local model service's parts share: the mode a runner serves a model in, and the
// back-end interface through which the scheduler starts runners.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "common/pkg/httpclient/httpclient.h"
#include "common/pkg/ipc/http_server.h"
#include "common/pkg/logger/logger.h"

namespace norvak::inference {

enum class BackendMode : uint8_t { Completion = 0, Embedding = 1 };
// "completion", "embedding", "unknown".
std::string ModeString(BackendMode m);

// Called once when a runner's serving has ended: nothing after a cancellation, the failure
// when serving ended by itself.
using RunDone = std::function<void(base::Error)>;

// One route of the service's router: a method, a pattern with ":name" parameters, a handler.
struct Route {
  std::string method;
  std::string pattern;
  ipc::FrameworkHandler handler;
};

// A plain-text error answer: the message and a newline.
base::Error TextError(ipc::HTTPContext& c, int status, std::string_view message);

// Passes the request on through `client` to `url` with `host` as its Host header (empty: the
// request's own), and the answer back; streamed answers (event streams, answers without a
// length) go on as they arrive. An upstream that cannot be reached gives 502 with no body.
base::Error Proxy(ipc::HTTPContext& c, const httpclient::Client& client, const std::string& url,
                  const std::string& host, const logger::ComponentLogger& log);

class Backend {
 public:
  virtual ~Backend() = default;
  virtual base::Error Install(const base::Context& ctx) = 0;
  virtual std::string Name() const = 0;
  // Serves the model on the socket until ctx ends. Returns at once: the serving is watched on
  // the event loop, so a runner holds no thread; done hears of its end.
  virtual void Run(const base::Context& ctx, const std::string& socket, const std::string& model, BackendMode mode,
                   RunDone done) = 0;
};

}  // namespace norvak::inference

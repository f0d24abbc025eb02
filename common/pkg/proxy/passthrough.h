// The handler behind every proxied route: one fresh engine connection per request, the route's
// request rewriter, the engine's answer streamed back through a response rewriter or a stream
// processor, and raw upgrades (attach, exec, build sessions) copied both ways with half-close.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "common/pkg/proxy/http.h"

namespace norvak::proxy {

class Dialer {
 public:
  virtual ~Dialer() = default;
  virtual base::Result<std::unique_ptr<ConnWriteCloser>> Dial(const base::Context& ctx) = 0;
  // The engine's name, for usage counters.
  virtual std::string TargetEngine() const = 0;
};

// The engine's answer as the rewriters see it: status and headers (its body travels apart).
struct EngineResponse {
  int StatusCode = 0;
  // The reason phrase exactly as the engine sent it.
  std::string Reason;
  httpclient::Header Header;
  // -1 when unknown.
  int64_t ContentLength = -1;
};

class RequestRewriter {
 public:
  virtual ~RequestRewriter() = default;
  // Changes the request in place (body included), or refuses it with an error.
  virtual base::Error RequestRewrite(Request& r) = 0;
};

class ResponseRewriter {
 public:
  virtual ~ResponseRewriter() = default;
  // Returns the body to send: the body it was given, EngineBytes of what it read, or a new one.
  virtual base::Result<Body> ResponseRewrite(const Request& sent, const EngineResponse& resp, Body body) = 0;
};

// The body of a response rewriter that read the engine's answer and hands it back exactly as it
// came: the client then has it in the engine's own framing (its length), as when the rewriter
// had passed the body it was given.
Body EngineBytes(std::string bytes);

class StreamResponseRewriter {
 public:
  virtual ~StreamResponseRewriter() = default;
  // Writes the answer's body itself, flushing as it goes.
  virtual base::Error ProcessStream(const Request& sent, ResponseWriter& w, Body body) = 0;
};

// A refusal that names the answer's status.
class ErrorWithHttpStatusCode : public base::ErrorImpl {
 public:
  ErrorWithHttpStatusCode(std::string msg, int code) : msg_(std::move(msg)), code_(code) {}
  std::string Message() const override { return msg_; }
  int Code() const { return code_; }

 private:
  std::string msg_;
  int code_;
};
base::Error NewErrorWithHttpStatusCode(std::string msg, int code);

// Bounds the body of a request that the proxy reads whole to parse: once more than `max`
// bytes came (or at once, for a Content-Length over it), reads fail and keep failing with a
// refusal that answers 413. Bodies the proxy only passes on stream through unbounded.
void LimitBody(Request& r, int64_t max);

// A route's handler; an error means nothing (or not all) could be answered.
class HandleHTTPer {
 public:
  virtual ~HandleHTTPer() = default;
  virtual base::Error HandleHTTP(ResponseWriter& w, Request& r) = 0;
};

// Engine connections kept open between requests, so that a short call does not pay for a new
// connection and the engine's set-up of it. Only a connection whose last exchange ended whole
// (a request without a body, an answer read to its end, no upgrade) comes back here.
//
// A kept connection may be dead without ever saying so: the far end of a stopped VM's network
// neither answers nor closes. So the owner empties the pool when the engine's state changes,
// and a request on a kept connection waits at most answerWait for its answer's head before it
// is sent again on a new connection, where it waits as long as the engine takes.
class IdleEngineConns {
 public:
  static constexpr base::Duration kAnswerWait = std::chrono::seconds(5);
  explicit IdleEngineConns(size_t max, base::Duration answerWait = kAnswerWait) : max_(max), answerWait_(answerWait) {}
  ~IdleEngineConns() { Close(); }
  // Counts the Forget calls: a connection is kept only with the count read before it was
  // taken or made, since one made earlier may lead where the engine no longer is.
  uint64_t Generation();
  // The most recently kept connection, or none.
  std::unique_ptr<ConnWriteCloser> Take();
  // Keeps c, or closes it when enough are kept or the kept ones were forgotten since generation.
  void Put(std::unique_ptr<ConnWriteCloser> c, uint64_t generation);
  // Closes what is kept; connections taken or made from now on are kept again.
  void Forget();
  // Closes what is kept and keeps nothing more.
  void Close();
  base::Duration AnswerWait() const { return answerWait_; }

 private:
  void closeKept(bool forGood);

  std::mutex m_;
  std::vector<std::unique_ptr<ConnWriteCloser>> idle_;
  const size_t max_;
  const base::Duration answerWait_;
  uint64_t generation_ = 0;
  bool closed_ = false;
};

struct PassthroughOptions {
  std::shared_ptr<RequestRewriter> requestRewriter;    // none: the request goes unchanged
  std::shared_ptr<ResponseRewriter> responseRewriter;  // none: the body goes unchanged
  std::shared_ptr<StreamResponseRewriter> streamResponseRewriter;
  // Half-close the engine connection when the client goes away (ends engine streams).
  bool cancellable = false;
  // Present: requests without a body keep their engine connection for later ones; a GET or
  // HEAD takes a kept one, and is sent again on a new connection when the kept one turns
  // out closed before any answer (nothing else is ever sent twice).
  std::shared_ptr<IdleEngineConns> idle;
};

std::shared_ptr<HandleHTTPer> NewPassthrough(std::shared_ptr<Dialer> dialer, PassthroughOptions options);

// How log lines show a URL: a query that mentions a user name or password is hidden whole.
std::string AnonymizeURL(const std::string& request_uri);

}  // namespace norvak::proxy

// Following a streamed answer's body from the event loop: a body that stays quiet for hours (an
// events stream) holds no thread while it does.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "common/pkg/httpclient/httpclient.h"

namespace norvak::httpclient {

class [[nodiscard]] BodyFollow {
 public:
  BodyFollow() = default;
  // Calls on_data on a worker of the event loop's pool with each piece of the body as it
  // arrives, one call at a time, then on_end once with how the body ended: ErrEOF at its end,
  // the request's context's error when that cut it, else the read's. The body of a plain
  // connection is read only when its descriptor is readable; one that cannot be read without
  // waiting (TLS, gzip) is read by a worker that waits in Read. `name` is a literal: the worker
  // carries it while the callbacks run.
  BodyFollow(const char* name, Body body, std::function<void(std::string_view)> on_data,
             std::function<void(base::Error)> on_end);
  BodyFollow(BodyFollow&&) noexcept = default;
  BodyFollow& operator=(BodyFollow&& other) noexcept;
  BodyFollow(const BodyFollow&) = delete;
  BodyFollow& operator=(const BodyFollow&) = delete;
  ~BodyFollow() { Reset(); }

  // Stops following and closes the body: once it has returned no callback is running or runs
  // again, and on_end is not called if it has not been. Called from a callback it cannot wait
  // for that callback to return.
  void Reset();
  explicit operator bool() const { return st_ != nullptr; }

  struct State;

 private:
  std::shared_ptr<State> st_;
};

class [[nodiscard]] AnswerWait {
 public:
  AnswerWait() = default;
  AnswerWait(AnswerWait&&) noexcept = default;
  AnswerWait& operator=(AnswerWait&& other) noexcept;
  AnswerWait(const AnswerWait&) = delete;
  AnswerWait& operator=(const AnswerWait&) = delete;
  ~AnswerWait() { Reset(); }

  // Stops waiting: once it has returned done is not running and is not called if it has not
  // been, and the connection of an answer that has not come is closed. Called from done it
  // cannot wait for done to return.
  void Reset();
  explicit operator bool() const { return st_ != nullptr; }

  struct State;

 private:
  friend AnswerWait RoundTripOnConnLater(const char* name, std::unique_ptr<netconn::Conn> conn, const RequestPtr& req,
                                         std::function<void(base::Result<ResponsePtr>)> done);
  std::shared_ptr<State> st_;
};

// RoundTripOnConn with the wait for the answer's head as a registration of the event loop: the
// request is sent at once, and done gets the answer (its body reads from the connection) or the
// failure (the request's context's error when that ended it) on a worker of the pool, once. A
// connection that cannot be read without waiting (TLS) has a worker wait for its head.
AnswerWait RoundTripOnConnLater(const char* name, std::unique_ptr<netconn::Conn> conn, const RequestPtr& req,
                                std::function<void(base::Result<ResponsePtr>)> done);

}  // namespace norvak::httpclient

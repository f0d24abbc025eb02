// The gRPC server behind the daemon's services. Methods are registered by their full names
// ("/service/Method") and served by name, so the services need no generated stubs: one of
// the peers' packages is named like a function of the C library, which generated C++ code
// cannot be. Handlers run on tasks of their own and may block; each call has a context
// that ends when the client gives up, the connection breaks or the server stops.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include <google/protobuf/message_lite.h>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "platform/conn.h"

namespace norvak::sync::service::rpc {

// The gRPC status codes the services answer with besides their plain errors.
enum class Code : int { Unknown = 2, Internal = 13, Unimplemented = 12 };

// An error that reaches the client with its own code; every other error goes as Unknown
// with its text.
base::Error StatusError(Code code, std::string message);

// One call's stream of serialised messages.
class Stream {
 public:
  virtual ~Stream() = default;
  // The next message; an error once the client has closed its side or the call ended.
  virtual base::Result<std::string> Recv() = 0;
  virtual base::Error Send(const std::string& message) = 0;
  virtual const base::Context& Context() const = 0;
};

using StreamHandler = std::function<base::Error(Stream&)>;

// Typed reading and writing of a stream's messages.
base::Error Receive(Stream& s, google::protobuf::MessageLite& m);
base::Error Send(Stream& s, const google::protobuf::MessageLite& m);

// A unary method: one request decoded into a fresh message, one response.
template <typename Request, typename Response>
StreamHandler Unary(std::function<base::Result<Response>(const base::Context&, const Request&)> method) {
  return [method = std::move(method)](Stream& s) -> base::Error {
    Request request;
    if (auto err = Receive(s, request)) return err;
    auto response = method(s.Context(), request);
    if (!response.ok()) return response.error();
    return Send(s, *response);
  };
}

class Server {
 public:
  // Messages are limited to maxMessageSize bytes in each direction.
  explicit Server(int maxMessageSize);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Before Serve; a later registration of the same name replaces the earlier.
  void Register(const std::string& fullMethodName, StreamHandler handler);
  // Serves every connection the listener admits until Stop; ends with the failure that
  // stopped accepting, or success after Stop.
  base::Error Serve(netconn::SocketListener& listener);
  // Serve's work from the event loop, without a thread that waits for connections: returns at
  // once; `ended` hears (on a worker) of what would have ended Serve, unless Stop came first.
  // The listener outlives the server's Stop.
  void Start(netconn::SocketListener& listener, std::function<void(base::Error)> ended);
  // Ends every call at once and makes Serve return; idempotent.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace norvak::sync::service::rpc

// The client's side of a build: a gRPC server that the engine calls back into (to read local
// folders, write exports, reach content stores) over one connection that the client opens.
//
//   auto s = session::NewSession(ctx, key);
//   s->Allow(attachable);                // every service first: Run lists them to the engine
//   tasks.Go([&] { return s->Run(ctx, dialer); });
//   ...
//   s->Close().IgnoreError();           // always succeeds
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "platform/netconn/conn.h"

namespace google::protobuf {
class ServiceDescriptor;
}  // namespace google::protobuf
namespace grpc {
class Server;
class Service;
}  // namespace grpc

namespace norvak::buildengine::session {

inline constexpr const char* kHeaderSessionID = "X-Norvak-Expose-Session-Uuid";
inline constexpr const char* kHeaderSessionSharedKey = "X-Norvak-Expose-Session-Sharedkey";
inline constexpr const char* kHeaderSessionMethod = "X-Norvak-Expose-Session-Grpc-Method";

// Opens the connection the session is served on (protocol name, headers by name).
using Dialer = std::function<base::Result<std::unique_ptr<netconn::Conn>>(
    const base::Context& ctx, const std::string& proto, const std::map<std::string, std::vector<std::string>>& meta)>;

// The session's server as attachables see it: each service is added with its description, from
// which the engine learns the methods served.
class Server {
 public:
  virtual ~Server() = default;
  // The service must outlive the session.
  virtual void RegisterService(grpc::Service* service, const google::protobuf::ServiceDescriptor* desc) = 0;
};

// A service that adds itself to a session before it runs.
class Attachable {
 public:
  virtual ~Attachable() = default;
  virtual void Register(Server& server) = 0;
};

class Session {
 public:
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void Allow(const std::shared_ptr<Attachable>& a);
  const std::string& ID() const { return id_; }
  const std::string& SharedKey() const { return sharedKey_; }
  // Dials and serves the connection until it ends (the engine hung up, ctx ended or Close).
  base::Error Run(const base::Context& ctx, const Dialer& dialer);
  // Ends a running Run and waits for it; before Run, makes a later Run return at once.
  base::Error Close();

  // The session's headers as Run sends them.
  std::map<std::string, std::vector<std::string>> headers() const;

 private:
  friend std::shared_ptr<Session> NewSession(const base::Context& ctx, std::string sharedKey);
  Session() = default;
  class registrar;
  class healthService;

  std::string id_;
  std::string sharedKey_;
  std::unique_ptr<healthService> health_;
  std::vector<std::shared_ptr<Attachable>> attachables_;
  std::vector<grpc::Service*> services_;
  std::vector<std::string> methods_;

  std::mutex mu_;  // held by Run until its dial is done, and across Close
  base::CancelCauseFunc cancelCtx_;
  bool running_ = false;
  base::Context done_;  // done when Run has returned
  std::shared_ptr<netconn::Conn> conn_;
  std::unique_ptr<grpc::Server> grpcServer_;
  bool closeCalled_ = false;
};

// A new session with a fresh identifier; nothing is served before Run.
std::shared_ptr<Session> NewSession(const base::Context& ctx, std::string sharedKey);

// The same headers with every name in lower case (gRPC metadata keys are).
std::map<std::string, std::vector<std::string>> lowerHeaders(const std::map<std::string, std::vector<std::string>>& h);

}  // namespace norvak::buildengine::session

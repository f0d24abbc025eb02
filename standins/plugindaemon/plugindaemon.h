// What the plug-in daemons' stand-ins share: a gRPC server on a pipe that answers each call as a
// behaviour file says at that moment and records every call, and the plug-in's command line
// ("daemon run" serves until asked to stop, "daemon stop" asks through the daemon's own stop).
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json_any.h"
#include "base/result.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf
namespace grpc {
class Channel;
class Server;
class ServerContext;
class Service;
class Status;
}  // namespace grpc
namespace norvak::netconn {
class SocketListener;
}  // namespace norvak::netconn

namespace norvak::standins::plugindaemon {

// The behaviour file, read at every call (a missing or broken file: an empty object), and the
// records file, one JSON line per call:
//   {"method": "/Service/Method", "request": <JSON>, "userAgent": "...", "connections": <accepted so far>,
//    "authority": "..."}
// Every stand-in's behaviour takes "error": {"code": <gRPC code>, "message": "..."}, "delayMs": <n>
// and "stop": "exit" | "ignore" (the daemon's stop answers but the daemon goes on); the plug-in's
// own "daemon stop" takes "stopCommand": "fail" | "hang".
struct Files {
  std::string behaviour;
  std::string records;
};
base::json::Any Behaviour(const Files& files);
// The calls recorded so far, in order.
std::vector<base::json::Any> Calls(const Files& files);

class Server {
 public:
  virtual ~Server();
  // Until the daemon's stop asked to stop (and the behaviour lets it) or Shutdown.
  void Wait();
  void Shutdown();

 protected:
  explicit Server(Files files);
  base::Error serve(const std::string& pipe, const std::vector<grpc::Service*>& services);
  // The call recorded, then the behaviour's failure or delay, then the answer under key (none
  // for ""), read as the reply's JSON form.
  grpc::Status answer(grpc::ServerContext* c, const char* method, const google::protobuf::Message& req,
                      const char* key, google::protobuf::Message* rep);
  // The daemon's own stop: the server ends unless the behaviour says to ignore it.
  void stopAsked();
  // Until the caller of c goes (false) or the server stops (true).
  bool waitStopping(grpc::ServerContext* c);
  base::json::Any behaviour() const { return Behaviour(files_); }

 private:
  void record(grpc::ServerContext* c, const char* method, const google::protobuf::Message& req);
  Files files_;
  std::unique_ptr<netconn::SocketListener> listener_;
  std::unique_ptr<grpc::Server> grpc_;
  std::thread accepting_;
  std::mutex mu_, recordMu_;
  std::condition_variable cv_;
  bool stopping_ = false, shut_ = false;
  std::atomic<int> connections_{0};
};

// A stand-in's server S (made from its files, started with S::start(pipe)) serving pipe.
template <typename S>
base::Result<std::unique_ptr<Server>> Start(const std::string& pipe, Files files) {
  auto s = std::make_unique<S>(std::move(files));
  if (auto err = s->start(pipe)) return err;
  return std::unique_ptr<Server>(std::move(s));
}

struct Plugin {
  std::string description;  // the plug-in metadata's short description
  std::string usage;        // "usage: norvak-cloud daemon run|stop"
  std::function<std::string()> pipe;
  std::function<Files(const std::string& records)> files;
  std::function<base::Result<std::unique_ptr<Server>>(const std::string& pipe, Files files)> start;
  // Calls the daemon's stop on a channel to its pipe.
  std::function<grpc::Status(const std::shared_ptr<grpc::Channel>&)> stop;
};

// The plug-in's main: the metadata, "daemon run", "daemon stop".
int Main(int argc, char** argv, const Plugin& plugin);

}  // namespace norvak::standins::plugindaemon

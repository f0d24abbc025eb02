/*
 * Runs a gRPC server on a pipe whose replies come from a behaviour file, and the command line that
 * starts and stops it. An accepting thread hands each pipe connection to gRPC; handlers then go
 * through answer, which records the call before it reads the behaviour. Stopping has two steps:
 * stopAsked only sets a flag under mu_, which wakes Wait, and Shutdown, called from outside the
 * handlers, closes the listener, joins the thread and ends gRPC.
 */
#include "standins/plugindaemon/plugindaemon.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <grpcpp/create_channel_posix.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/server_posix.h>

#include "common/pkg/protosupport/protosupport.h"
#include "platform/pipe.h"

namespace norvak::standins::plugindaemon {
namespace {

std::string metadata(const grpc::ServerContext* ctx, const char* key) {
  auto it = ctx->client_metadata().find(key);
  return it == ctx->client_metadata().end() ? "" : std::string(it->second.data(), it->second.size());
}

}  // namespace

// With exceptions off, a failed parse gives a discarded value, which is no object, so broken text
// and valid non-objects such as [1] both end as {}.
base::json::Any Behaviour(const Files& files) {
  std::ifstream in(files.behaviour);
  if (!in) return base::json::Any::object();
  std::stringstream ss;
  ss << in.rdbuf();
  auto b = base::json::Any::parse(ss.str(), nullptr, false);
  return b.is_object() ? b : base::json::Any::object();
}

std::vector<base::json::Any> Calls(const Files& files) {
  std::vector<base::json::Any> out;
  std::ifstream in(files.records);
  for (std::string line; std::getline(in, line);) out.push_back(base::json::Any::parse(line));
  return out;
}

Server::Server(Files files) : files_(std::move(files)) {}

Server::~Server() { Shutdown(); }

base::Error Server::serve(const std::string& pipe, const std::vector<grpc::Service*>& services) {
  auto l = platform::ListenPipe(pipe);
  if (!l.ok()) return l.error();
  listener_ = std::move(*l);
  grpc::ServerBuilder builder;
  for (grpc::Service* s : services) builder.RegisterService(s);
  // No listening port is added to the builder: connections reach the server only through the
  // descriptors passed in below.
  grpc_ = builder.BuildAndStart();
  if (!grpc_) return base::Error::New("unable to start the gRPC server");
  accepting_ = std::thread([this] {
    while (true) {
      // A failed accept is the loop's only way out; Shutdown closes the listener to cause one
      // before it joins this thread.
      auto c = listener_->AcceptSocket();
      if (!c.ok()) return;
      // Counted before gRPC gets the descriptor, so a call's record already includes its own
      // connection.
      ++connections_;
      const int fd = (*c)->Release();
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
      grpc::AddInsecureChannelFromFd(grpc_.get(), fd);
    }
  });
  return {};
}

void Server::Wait() {
  std::unique_lock l(mu_);
  cv_.wait(l, [this] { return stopping_; });
}

void Server::Shutdown() {
  {
    // The lock covers the flags only. Held any longer, it would block handlers in waitStopping,
    // which need mu_ to see the stop and return.
    std::lock_guard l(mu_);
    if (shut_) return;
    // Two flags, because stopAsked sets stopping_ alone: the teardown must still run after it, and
    // just once.
    shut_ = stopping_ = true;
  }
  cv_.notify_all();
  if (listener_) listener_->Close().IgnoreError();
  if (accepting_.joinable()) accepting_.join();
  // Calls still running after one second are cancelled.
  if (grpc_) grpc_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
}

void Server::stopAsked() {
  if (behaviour().value("stop", std::string("exit")) == "ignore") return;
  std::lock_guard l(mu_);
  stopping_ = true;
  cv_.notify_all();
}

bool Server::waitStopping(grpc::ServerContext* c) {
  std::unique_lock l(mu_);
  // The caller's going is not told to the handler: it is looked at now and then.
  while (!stopping_ && !c->IsCancelled()) cv_.wait_for(l, std::chrono::milliseconds(50));
  return stopping_;
}

grpc::Status Server::answer(grpc::ServerContext* c, const char* method, const google::protobuf::Message& req,
                            const char* key, google::protobuf::Message* rep) {
  // Recorded first, so calls that are then delayed or failed are in the file too.
  record(c, method, req);
  auto b = behaviour();
  // The delay also holds back errors: {"delayMs": 200, "error": {"code": 5}} waits 200 ms, then
  // fails with code 5 and the message "failed".
  if (auto d = b.value("delayMs", 0); d > 0) std::this_thread::sleep_for(std::chrono::milliseconds(d));
  if (b.contains("error")) {
    return grpc::Status(static_cast<grpc::StatusCode>(b["error"].value("code", 2)),
                        b["error"].value("message", std::string("failed")));
  }
  if (*key && b.contains(key)) {
    if (auto err = protosupport::UnmarshalJSON(b[key].dump(), *rep)) {
      return grpc::Status(grpc::StatusCode::INTERNAL, "behaviour file: " + err.Message());
    }
  }
  return grpc::Status::OK;
}

void Server::record(grpc::ServerContext* c, const char* method, const google::protobuf::Message& req) {
  auto json = protosupport::MarshalJSON(req);
  base::json::Any line = {{"method", method},
                          {"request", base::json::Any::parse(json.ok() ? *json : "{}")},
                          {"userAgent", metadata(c, "user-agent")},
                          {"connections", connections_.load()},
                          {"authority", std::string(c->ExperimentalGetAuthority().data(), c->ExperimentalGetAuthority().size())}};
  std::lock_guard l(recordMu_);
  // The temporary stream is closed at the end of this statement, so the line is written out before
  // the lock goes and before the caller gets its answer.
  std::ofstream(files_.records, std::ios::app) << line.dump() << "\n";
}

namespace {

int stop(const Plugin& plugin, const Files& files) {
  const std::string how = Behaviour(files).value("stopCommand", std::string());
  if (how == "fail") return 1;
  // pause returns after a handled signal, hence the loop.
  if (how == "hang") {
    while (true) ::pause();
  }
  auto conn = platform::DialPipe(base::Context::Background(), plugin.pipe());
  if (!conn.ok()) {
    std::fprintf(stderr, "no daemon: %s\n", conn.error().Message().c_str());
    return 1;
  }
  auto st = plugin.stop(grpc::CreateInsecureChannelFromFd("daemon", (*conn)->Release()));
  if (!st.ok()) {
    std::fprintf(stderr, "stop: %s\n", st.error_message().c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int Main(int argc, char** argv, const Plugin& plugin) {
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "norvak-cli-plugin-metadata") {
    base::json::Any meta = {{"SchemaVersion", "0.1.0"},
                            {"Vendor", "Norvak stand-ins"},
                            {"Version", "0.0.1"},
                            {"ShortDescription", plugin.description}};
    std::puts(meta.dump().c_str());
    return 0;
  }
  const char* records = std::getenv("NORVAK_STANDIN_RECORDS");
  const Files files = plugin.files(records ? records : ".");
  const std::string sub = argc > 2 ? argv[2] : "";
  if (cmd == "daemon" && sub == "run") {
    auto s = plugin.start(plugin.pipe(), files);
    if (!s.ok()) {
      std::fprintf(stderr, "daemon run: %s\n", s.error().Message().c_str());
      return 1;
    }
    (*s)->Wait();
    (*s)->Shutdown();
    return 0;
  }
  if (cmd == "daemon" && sub == "stop") return stop(plugin, files);
  std::fprintf(stderr, "%s\n", plugin.usage.c_str());
  return 2;
}

}  // namespace norvak::standins::plugindaemon

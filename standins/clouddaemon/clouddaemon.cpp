#include "standins/clouddaemon/clouddaemon.h"

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <grpcpp/grpcpp.h>
#include <grpcpp/server_posix.h>

#include "base/json_any.h"
#include "cloud/api/cloud/v1/cloud.grpc.pb.h"
#include "cloud/api/daemon/v1/daemon.grpc.pb.h"
#include "common/pkg/protosupport/protosupport.h"
#include "platform/pipe.h"

namespace norvak::standins::clouddaemon {
namespace {

namespace cv1 = ::cloud::cloud::v1;
namespace dv1 = ::cloud::daemon::v1;

std::string metadata(const grpc::ServerContext* ctx, const char* key) {
  auto it = ctx->client_metadata().find(key);
  return it == ctx->client_metadata().end() ? "" : std::string(it->second.data(), it->second.size());
}

class server : public Server, public cv1::Cloud::Service, public dv1::Daemon::Service {
 public:
  explicit server(Files files) : files_(std::move(files)) {}
  ~server() override { Shutdown(); }

  base::Error start(const std::string& pipe) {
    auto l = platform::ListenPipe(pipe);
    if (!l.ok()) return l.error();
    listener_ = std::move(*l);
    grpc::ServerBuilder builder;
    builder.RegisterService(static_cast<cv1::Cloud::Service*>(this));
    builder.RegisterService(static_cast<dv1::Daemon::Service*>(this));
    grpc_ = builder.BuildAndStart();
    if (!grpc_) return base::Error::New("unable to start the gRPC server");
    accepting_ = std::thread([this] {
      while (true) {
        auto c = listener_->Accept();
        if (!c.ok()) return;
        const int fd = (*c)->Release();
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        grpc::AddInsecureChannelFromFd(grpc_.get(), fd);
      }
    });
    return {};
  }

  void Wait() override {
    std::unique_lock l(mu_);
    cv_.wait(l, [this] { return stopping_; });
  }

  void Shutdown() override {
    {
      std::lock_guard l(mu_);
      if (shut_) return;
      shut_ = stopping_ = true;
    }
    cv_.notify_all();
    if (listener_) (void)listener_->Close();
    if (accepting_.joinable()) accepting_.join();
    if (grpc_) grpc_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  }

  grpc::Status GetAccounts(grpc::ServerContext* c, const cv1::AccountsRequest* req, cv1::AccountsReply* rep) override {
    return answer(c, "/cloud.cloud.v1.Cloud/GetAccounts", *req, "accounts", rep);
  }
  grpc::Status CloudConnect(grpc::ServerContext* c, const cv1::CloudConnectRequest* req,
                            cv1::CloudConnectReply* rep) override {
    return answer(c, "/cloud.cloud.v1.Cloud/CloudConnect", *req, "", rep);
  }
  grpc::Status CloudDisconnect(grpc::ServerContext* c, const cv1::CloudDisconnectRequest* req,
                               cv1::CloudDisconnectReply* rep) override {
    return answer(c, "/cloud.cloud.v1.Cloud/CloudDisconnect", *req, "", rep);
  }
  grpc::Status CloudStatus(grpc::ServerContext* c, const cv1::CloudStatusRequest* req,
                           cv1::CloudStatusReply* rep) override {
    return answer(c, "/cloud.cloud.v1.Cloud/CloudStatus", *req, "status", rep);
  }
  grpc::Status DaemonInfo(grpc::ServerContext* c, const dv1::DaemonInfoRequest* req, dv1::DaemonInfoReply* rep) override {
    grpc::Status st = answer(c, "/cloud.daemon.v1.Daemon/DaemonInfo", *req, "info", rep);
    if (st.ok() && rep->pid() == 0) rep->set_pid(::getpid());
    return st;
  }
  grpc::Status DaemonStop(grpc::ServerContext* c, const dv1::DaemonStopRequest* req, dv1::DaemonStopReply* rep) override {
    grpc::Status st = answer(c, "/cloud.daemon.v1.Daemon/DaemonStop", *req, "", rep);
    if (behaviour().value("stop", std::string("exit")) != "ignore") {
      std::lock_guard l(mu_);
      stopping_ = true;
      cv_.notify_all();
    }
    return st;
  }

 private:
  base::json::Any behaviour() {
    std::ifstream in(files_.behaviour);
    if (!in) return base::json::Any::object();
    std::stringstream ss;
    ss << in.rdbuf();
    auto b = base::json::Any::parse(ss.str(), nullptr, false);
    return b.is_object() ? b : base::json::Any::object();
  }

  grpc::Status answer(grpc::ServerContext* c, const char* method, const google::protobuf::Message& req,
                      const char* key, google::protobuf::Message* rep) {
    record(c, method, req);
    auto b = behaviour();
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

  void record(grpc::ServerContext* c, const char* method, const google::protobuf::Message& req) {
    auto json = protosupport::MarshalJSON(req);
    base::json::Any line = {{"method", method},
                            {"request", base::json::Any::parse(json.ok() ? *json : "{}")},
                            {"userAgent", metadata(c, "user-agent")},
                            {"authority", std::string(c->ExperimentalGetAuthority().data(), c->ExperimentalGetAuthority().size())}};
    std::lock_guard l(recordMu_);
    std::ofstream(files_.records, std::ios::app) << line.dump() << "\n";
  }

  Files files_;
  std::unique_ptr<platform::Listener> listener_;
  std::unique_ptr<grpc::Server> grpc_;
  std::thread accepting_;
  std::mutex mu_, recordMu_;
  std::condition_variable cv_;
  bool stopping_ = false, shut_ = false;
};

}  // namespace

base::Result<std::unique_ptr<Server>> Server::Start(const std::string& pipe, Files files) {
  auto s = std::make_unique<server>(std::move(files));
  if (auto err = s->start(pipe)) return err;
  return std::unique_ptr<Server>(std::move(s));
}

Files FilesIn(const std::string& records) {
  return {records + "/cloud-daemon.json", records + "/cloud-daemon-calls.jsonl"};
}

}  // namespace norvak::standins::clouddaemon

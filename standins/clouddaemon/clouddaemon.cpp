#include "standins/clouddaemon/clouddaemon.h"

#include <unistd.h>

#include <grpcpp/grpcpp.h>

#include "cloud/api/cloud/v1/cloud.grpc.pb.h"
#include "cloud/api/daemon/v1/daemon.grpc.pb.h"

namespace norvak::standins::clouddaemon {
namespace {

namespace cv1 = ::cloud::cloud::v1;
namespace dv1 = ::cloud::daemon::v1;

class server : public Server, public cv1::Cloud::Service, public dv1::Daemon::Service {
 public:
  explicit server(Files files) : Server(std::move(files)) {}
  base::Error start(const std::string& pipe) {
    return serve(pipe, {static_cast<cv1::Cloud::Service*>(this), static_cast<dv1::Daemon::Service*>(this)});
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
    stopAsked();
    return st;
  }
};

}  // namespace

base::Result<std::unique_ptr<Server>> Start(const std::string& pipe, Files files) {
  return plugindaemon::Start<server>(pipe, std::move(files));
}

Files FilesIn(const std::string& records) {
  return {records + "/cloud-daemon.json", records + "/cloud-daemon-calls.jsonl"};
}

}  // namespace norvak::standins::clouddaemon

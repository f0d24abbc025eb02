/*
 * Answers the remote-build daemon's gRPC calls by handing them to the base class's answer() with
 * the call's path, the request and the behaviour key for the reply. One object implements all five
 * generated services, so they share the one base-class state. DaemonInfo, DaemonStop and
 * CloudEngineWatch add steps of their own around answer(). Start builds the object through
 * plugindaemon::Start, which is given this file's server class as its type.
 */
#include "standins/cadenzadaemon/cadenzadaemon.h"

#include <unistd.h>

#include <grpcpp/grpcpp.h>

#include "cadenza/pkg/daemon/api/cadenza-daemon.grpc.pb.h"
#include "common/pkg/protosupport/protosupport.h"

namespace norvak::standins::cadenzadaemon {
namespace {

class server : public Server,
               public ::Daemon::Service,
               public ::FileSync::Service,
               public ::CloudEngines::Service,
               public ::CloudEngineShares::Service,
               public ::Organization::Service {
 public:
  explicit server(Files files) : Server(std::move(files)) {}
  base::Error start(const std::string& pipe) {
    // Each generated Service has its own grpc::Service base, so a bare this would convert to that
    // type in five ways; the casts pick one each.
    return serve(pipe, {static_cast<::Daemon::Service*>(this), static_cast<::FileSync::Service*>(this),
                        static_cast<::CloudEngines::Service*>(this), static_cast<::CloudEngineShares::Service*>(this),
                        static_cast<::Organization::Service*>(this)});
  }

// Pastes the method's name into its message types and path: CloudEngineList takes
// CloudEngineListRequest and is answered as "/CloudEngines/CloudEngineList". It fits only methods
// whose answer type ends in Response; the two Daemon methods end in Reply and are written out
// below.
#define NORVAK_ANSWER(service, method, key)                                                        \
  grpc::Status method(grpc::ServerContext* c, const ::method##Request* req, ::method##Response* rep) override { \
    return answer(c, "/" #service "/" #method, *req, key, rep);                                    \
  }
  NORVAK_ANSWER(FileSync, FileSyncCreate, "")
  NORVAK_ANSWER(FileSync, FileSyncDelete, "")
  NORVAK_ANSWER(FileSync, FileSyncList, "fileSyncs")
  NORVAK_ANSWER(CloudEngines, CloudEngineList, "engines")
  NORVAK_ANSWER(CloudEngines, CloudEngineCreate, "create")
  NORVAK_ANSWER(CloudEngines, CloudEngineDelete, "")
  NORVAK_ANSWER(CloudEngines, CloudEngineSuspend, "")
  NORVAK_ANSWER(CloudEngines, CloudEngineResume, "")
  NORVAK_ANSWER(CloudEngineShares, CloudEngineShareCreate, "share")
  NORVAK_ANSWER(CloudEngineShares, CloudEngineShareDelete, "")
  NORVAK_ANSWER(CloudEngineShares, CloudEngineShareGet, "share")
  NORVAK_ANSWER(CloudEngineShares, CloudEngineShareList, "shares")
  NORVAK_ANSWER(Organization, OrganizationList, "orgs")
#undef NORVAK_ANSWER

  grpc::Status DaemonInfo(grpc::ServerContext* c, const ::DaemonInfoRequest* req, ::DaemonInfoReply* rep) override {
    grpc::Status st = answer(c, "/Daemon/DaemonInfo", *req, "info", rep);
    // A pid from the behaviour file is kept; 0, the value of an unset field, becomes this
    // process's own.
    if (st.ok() && rep->pid() == 0) rep->set_pid(::getpid());
    return st;
  }
  grpc::Status DaemonStop(grpc::ServerContext* c, const ::DaemonStopRequest* req, ::DaemonStopReply* rep) override {
    grpc::Status st = answer(c, "/Daemon/DaemonStop", *req, "", rep);
    // Runs whatever status answer() gave, so a stop call that is told to fail still asks for the
    // stop.
    stopAsked();
    return st;
  }
  // The listed changes back to back, then the end or an open stream until the caller goes.
  grpc::Status CloudEngineWatch(grpc::ServerContext* c, const ::CloudEngineWatchRequest* req,
                                grpc::ServerWriter<::CloudEngineWatchResponse>* w) override {
    ::CloudEngineWatchResponse none;
    // Only the status matters here; the message is thrown away, as the changes come from "watch".
    grpc::Status st = answer(c, "/CloudEngines/CloudEngineWatch", *req, "", &none);
    if (!st.ok()) return st;
    auto b = behaviour();
    for (const auto& change : b.value("watch", base::json::Any::array())) {
      ::CloudEngineWatchResponse r;
      // A change that does not fit the message ends the stream with INTERNAL, after the changes
      // before it have been sent.
      if (auto err = protosupport::UnmarshalJSON(change.dump(), r)) {
        return grpc::Status(grpc::StatusCode::INTERNAL, "behaviour file: " + err.Message());
      }
      // Write gives false once the stream is broken, so the remaining changes are dropped.
      if (!w->Write(r)) return grpc::Status::CANCELLED;
    }
    if (b.value("watchEnd", false)) return grpc::Status::OK;
    return waitStopping(c) ? grpc::Status(grpc::StatusCode::UNAVAILABLE, "daemon stopping") : grpc::Status::CANCELLED;
  }

};

}  // namespace

base::Result<std::unique_ptr<Server>> Start(const std::string& pipe, Files files) {
  return plugindaemon::Start<server>(pipe, std::move(files));
}

Files FilesIn(const std::string& records) {
  return {records + "/cadenza-daemon.json", records + "/cadenza-daemon-calls.jsonl"};
}

}  // namespace norvak::standins::cadenzadaemon

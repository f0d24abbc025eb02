// The remote-build command-line plug-in as the backend runs it: "daemon run" serves the daemon's
// pipe, named after the environment the backend chose and handed on, until "daemon stop" asks it
// to end.
#include <cstdlib>

#include <grpcpp/grpcpp.h>

#include "cadenza/pkg/daemon/api/cadenza-daemon.grpc.pb.h"
#include "standins/cadenzadaemon/cadenzadaemon.h"

int main(int argc, char** argv) {
  using namespace norvak::standins;
  auto pipe = [] {
    const char* env = std::getenv("CADENZA_ENVIRONMENT");
    return std::string(R"(\\.\pipe\cadenza-)") + (env && *env ? env : "prod") + "-daemon.grpc";
  };
  return plugindaemon::Main(argc, argv,
                            {"Remote-build daemon", "usage: norvak-cadenza daemon run|stop", pipe,
                             cadenzadaemon::FilesIn, cadenzadaemon::Start,
                             [](const std::shared_ptr<grpc::Channel>& channel) {
                               grpc::ClientContext cc;
                               cc.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
                               ::DaemonStopReply rep;
                               return ::Daemon::NewStub(channel)->DaemonStop(&cc, {}, &rep);
                             }});
}

// The cloud command-line plug-in as the backend runs it: "daemon run" serves the daemon's pipe
// until "daemon stop" asks it to end.
#include <grpcpp/grpcpp.h>

#include "cloud/api/daemon/v1/daemon.grpc.pb.h"
#include "standins/clouddaemon/clouddaemon.h"

int main(int argc, char** argv) {
  using namespace norvak::standins;
  return plugindaemon::Main(
      argc, argv,
      {"Cloud daemon", "usage: norvak-cloud daemon run|stop", [] { return std::string(R"(\\.\pipe\cloud-test-daemon.grpc)"); },
       clouddaemon::FilesIn, clouddaemon::Start, [](const std::shared_ptr<grpc::Channel>& channel) {
         grpc::ClientContext cc;
         cc.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
         ::cloud::daemon::v1::DaemonStopReply rep;
         return ::cloud::daemon::v1::Daemon::NewStub(channel)->DaemonStop(&cc, {}, &rep);
       }});
}

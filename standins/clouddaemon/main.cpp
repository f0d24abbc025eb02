// The cloud command-line plug-in as the backend runs it: "daemon run" serves the daemon's pipe
// until "daemon stop" asks it to end.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <grpcpp/create_channel_posix.h>
#include <grpcpp/grpcpp.h>

#include "base/json_any.h"
#include "cloud/api/daemon/v1/daemon.grpc.pb.h"
#include "platform/pipe.h"
#include "standins/clouddaemon/clouddaemon.h"

namespace {

constexpr const char* kPipe = R"(\\.\pipe\cloud-test-daemon.grpc)";

std::string stopCommandBehaviour(const std::string& file) {
  std::ifstream in(file);
  std::stringstream ss;
  ss << in.rdbuf();
  auto b = norvak::base::json::Any::parse(ss.str(), nullptr, false);
  return b.is_object() ? b.value("stopCommand", std::string()) : "";
}

int stop(const norvak::standins::clouddaemon::Files& files) {
  const std::string how = stopCommandBehaviour(files.behaviour);
  if (how == "fail") return 1;
  if (how == "hang") {
    while (true) ::pause();
  }
  auto conn = norvak::platform::DialPipe(norvak::base::Context::Background(), kPipe);
  if (!conn.ok()) {
    std::fprintf(stderr, "no daemon: %s\n", conn.error().Message().c_str());
    return 1;
  }
  auto channel = grpc::CreateInsecureChannelFromFd("cloud", (*conn)->Release());
  grpc::ClientContext cc;
  cc.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
  ::cloud::daemon::v1::DaemonStopReply rep;
  auto st = ::cloud::daemon::v1::Daemon::NewStub(channel)->DaemonStop(&cc, {}, &rep);
  if (!st.ok()) {
    std::fprintf(stderr, "stop: %s\n", st.error_message().c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "norvak-cli-plugin-metadata") {
    std::puts(R"({"SchemaVersion":"0.1.0","Vendor":"Norvak stand-ins","Version":"0.0.1","ShortDescription":"Cloud daemon"})");
    return 0;
  }
  const char* records = std::getenv("NORVAK_STANDIN_RECORDS");
  auto files = norvak::standins::clouddaemon::FilesIn(records ? records : ".");
  if (cmd == "daemon" && argc > 2 && std::string(argv[2]) == "run") {
    auto s = norvak::standins::clouddaemon::Server::Start(kPipe, files);
    if (!s.ok()) {
      std::fprintf(stderr, "daemon run: %s\n", s.error().Message().c_str());
      return 1;
    }
    (*s)->Wait();
    (*s)->Shutdown();
    return 0;
  }
  if (cmd == "daemon" && argc > 2 && std::string(argv[2]) == "stop") return stop(files);
  std::fprintf(stderr, "usage: norvak-cloud daemon run|stop\n");
  return 2;
}

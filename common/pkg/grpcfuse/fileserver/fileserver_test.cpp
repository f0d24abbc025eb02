/*
 * Runs the file server as a whole against a temporary directory tree standing for the host's disk.
 * The test first brings up an event recorder and the directories, then calls Start and talks to
 * the server over two Unix sockets: bind registrations on the volume pipe, file calls and the
 * debug report on the file socket. One file is written through the server and one straight to the
 * disk, and the recorder shows which of the two was announced.
 */
#include "common/pkg/grpcfuse/fileserver/fileserver.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/strings.h"
#include "common/pkg/grpcfuse/pb/event.grpc.pb.h"
#include "common/pkg/grpcfuse/pb/pathfs.grpc.pb.h"
#include "common/pkg/grpcfuse/pb/volume.grpc.pb.h"
#include "common/pkg/grpcfuse/platform/platform.h"
#include "common/pkg/grpcfuse/volume/volume_testing.h"
#include "platform/env_testing.h"
#include "platform/pipe.h"

namespace norvak::grpcfuse::fileserver {
namespace {

namespace fs = std::filesystem;

using volume::testing::EventRecorder;
using volume::testing::Eventually;

TEST(FileServerStartTest, BindMountsFromEndToEnd) {
  ::norvak::platform::testing::TempDir dir;  // removed also when an assertion ends the test early
  const fs::path root = dir.path();
  // The folder c below the drives root is what C: resolves to, so this is C:\Users\me\share for
  // the server.
  fs::create_directories(root / "drives" / "c" / "Users" / "me" / "share");
  fs::create_directories(root / "pipes");
  ::chmod((root / "pipes").c_str(), 0700);
  ::setenv("NORVAK_PIPE_DIR", (root / "pipes").c_str(), 1);
  ::norvak::platform::winfs::SetDrivesRoot((root / "drives").string());

  // Takes the place of the virtual machine's event service and is listening before Start is given
  // its address.
  EventRecorder events;
  grpc::ServerBuilder b;
  b.AddListeningPort("unix:" + (root / "event.sock").string(), grpc::InsecureServerCredentials());
  b.RegisterService(&events);
  auto eventServer = b.BuildAndStart();

  Options o;
  o.eventAddress = "unix:" + (root / "event.sock").string();
  o.volumePipe = R"(\\.\pipe\norvakVolume)";
  o.fileServerSocket = (root / "filesystem.sock").string();
  // The clients below run in this same process, so the peer admitted is this process's own user.
  o.admitInit = server::AdmitPeer(::getuid());
  o.paths = std::make_shared<pathcontroller::DesktopPathController>(
      std::vector<std::string>{},
      [] {
        pathcontroller::Settings s;
        s.FilesharingDirectories = {R"(C:\Users\me\share)"};
        return base::Result<pathcontroller::Settings>(s);
      },
      [](std::string_view p) { return platform::CanonicalizePath(p); });
  // Options goes by value and o is copied, which leaves its socket and pipe names usable below.
  auto started = Start(base::Context::Background(), o);
  ASSERT_TRUE(started.ok()) << started.error().Message();
  // No token was set in o, so this one was made by Start.
  EXPECT_EQ((*started)->Token().size(), 64u);

  // Pipe names map to Unix sockets here; gRPC needs the socket's path and not the pipe's name.
  auto pipe = ::norvak::platform::PipeSocketPath(o.volumePipe);
  ASSERT_TRUE(pipe.ok());
  auto volumes = pb::VolumeShare::NewStub(grpc::CreateChannel("unix:" + *pipe, grpc::InsecureChannelCredentials()));
  auto files = pb::PathFS::NewStub(grpc::CreateChannel("unix:" + o.fileServerSocket, grpc::InsecureChannelCredentials()));
  auto debug = pb::WatchDebug::NewStub(grpc::CreateChannel("unix:" + o.fileServerSocket, grpc::InsecureChannelCredentials()));
  // Waiting for readiness lets a call made before the channel is connected wait instead of failing
  // at once; the deadline keeps a server that never answers from hanging the test.
  auto call = [](auto stub, auto method, const auto& req, auto* resp) {
    grpc::ClientContext ctx;
    ctx.set_wait_for_ready(true);
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    return ((*stub).*method)(&ctx, req, resp).ok();
  };

  pb::AddRequest add;
  add.set_namespace_("norvak");
  add.set_containerid("c1");
  add.add_volumes()->set_hostpath(R"(C:\Users\me\share)");
  pb::AddResponse added;
  ASSERT_TRUE(call(volumes.get(), &pb::VolumeShare::Stub::Add, add, &added));

  // The virtual machine writes a file: its own change is not sent back.
  pb::CreateRequest cr;
  // File calls name a host path with the drive as a plain first folder and forward slashes, unlike
  // the bind request above.
  cr.set_name("c/Users/me/share/from-vm");
  cr.set_flags(1);
  pb::CreateResponse created;
  ASSERT_TRUE(call(files.get(), &pb::PathFS::Stub::Create, cr, &created));
  ASSERT_EQ(created.status().code(), 0);
  pb::WriteRequest wr;
  wr.set_filedescriptor(created.filedescriptor());
  wr.set_data("hello");
  pb::WriteResponse written;
  ASSERT_TRUE(call(files.get(), &pb::PathFS::Stub::Write, wr, &written));
  pb::ReleaseRequest rl;
  rl.set_filedescriptor(created.filedescriptor());
  pb::ReleaseResponse released;
  ASSERT_TRUE(call(files.get(), &pb::PathFS::Stub::Release, rl, &released));
  // A change made on the host is.
  std::ofstream(root / "drives" / "c" / "Users" / "me" / "share" / "from-host") << "x";
  // Change events arrive some time after the write, so the recorder is polled.
  EXPECT_TRUE(Eventually([&] { return events.Saw(R"(C:\Users\me\share\from-host)"); }));
  // Checked only once the later host change has come through, so that an event for the earlier
  // write has had time to show up.
  EXPECT_FALSE(events.Saw(R"(C:\Users\me\share\from-vm)"));

  pb::WatchDebugInfo info;
  ASSERT_TRUE(call(debug.get(), &pb::WatchDebug::Stub::Get, google::protobuf::Empty(), &info));
  EXPECT_TRUE(info.eventserverpingok());
  // One bind was added, hence one watch.
  EXPECT_EQ(info.watches_size(), 1);

  (*started)->Stop();
  // Goes down after the file server, which is its client.
  eventServer->Shutdown();
  ::unsetenv("NORVAK_PIPE_DIR");
}

}  // namespace
}  // namespace norvak::grpcfuse::fileserver

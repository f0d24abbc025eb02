#include "common/pkg/grpcfuse/server/host.h"

#include <grpcpp/create_channel_posix.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "common/pkg/grpcfuse/server/server_testing.h"

namespace norvak::grpcfuse::server {
namespace {

using namespace testing;
using Stub = pb::PathFS::Stub;
using HostTest = FileServerFixture;

bool Reaches(Stub& stub) {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
  pb::GetAttrPathRequest req;
  pb::GetAttrResponse resp;
  return stub.GetAttrPath(&ctx, req, &resp).ok() && resp.attr().mode() == 040777u;
}

TEST_F(HostTest, OnlyTheAdmittedPeerIsServed) {
  EXPECT_TRUE(Reaches(*stub_));
  // The same server behind a socket that admits another user refuses us before reading.
  const std::string other = (root_ / "other.sock").string();
  ASSERT_FALSE(host_->ListenUnix(other, AdmitPeer(::getuid() + 1)));
  auto stub = pb::PathFS::NewStub(grpc::CreateChannel("unix:" + other, grpc::InsecureChannelCredentials()));
  EXPECT_FALSE(Reaches(*stub));
}

// A stream without credentials, as the socket forwarder hands it over: the client writes
// `preamble` first, then speaks gRPC. The server reads a socket itself; any other stream
// (here the socket behind a wrapper) it copies into one of its own.
std::unique_ptr<Stub> StreamStub(Host& host, const std::string& preamble,
                                 Host::Admission admission = Host::Admission::Token, bool wrapped = false) {
  int sv[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  auto socket = std::make_unique<netconn::FdConn>(sv[0], netconn::Addr{"socketforward", "filesystem"},
                                                  netconn::Addr{"socketforward", "vm"});
  if (wrapped) {
    host.ServeStream(std::make_unique<netconn::PassThroughConn>(std::move(socket)), admission);
  } else {
    host.ServeStream(std::move(socket), admission);
  }
  EXPECT_EQ(::write(sv[1], preamble.data(), preamble.size()), static_cast<ssize_t>(preamble.size()));
  return pb::PathFS::NewStub(grpc::CreateInsecureChannelFromFd("filesystem", sv[1]));
}

TEST_F(HostTest, StreamsWithoutCredentialsNeedTheBootTokenUnlessAdmittedAsInits) {
  struct {
    const char* name;
    std::string preamble;
    Host::Admission admission;
    bool served;
  } cases[] = {
      {"token", TokenPreamble(token_), Host::Admission::Token, true},
      {"another boot's token", TokenPreamble(NewBootToken()), Host::Admission::Token, false},
      {"empty line", std::string(TokenPreamble(token_).size() - 1, ' ') + "\n", Host::Admission::Token, false},
      {"no token", "", Host::Admission::Token, false},
      {"init's listener, no token", "", Host::Admission::Init, true},
  };
  for (bool wrapped : {false, true}) {
    for (const auto& c : cases) {
      auto stub = StreamStub(*host_, c.preamble, c.admission, wrapped);
      EXPECT_EQ(Reaches(*stub), c.served) << c.name << (wrapped ? ", copied" : ", a socket");
    }
  }
}

TEST_F(HostTest, DescriptorsEndWithTheirConnection) {
  Put(share() / "f", "x");
  auto stub = NewStub();
  const std::string name = std::string(kShare) + "/f";
  for (uint32_t flags : {0u, 2u}) {
    pb::OpenRequest op;
    op.set_name(name);
    op.set_flags(flags);
    EXPECT_EQ(Call(&Stub::Open, op, stub.get()).status().code(), 0);
  }
  // Another connection's descriptor stays.
  const std::string kept = OpenFile(name, 0);
  EXPECT_EQ(fs_->OpenDescriptors(), 3u);
  stub.reset();  // the virtual machine goes away
  // The write descriptor's change notice ends with it.
  EXPECT_TRUE(Eventually([&] {
    return fs_->OpenDescriptors() == 1 && changes_->Of(std::string(kShareHost) + R"(\f)") == std::make_pair(1, 1);
  }));
  EXPECT_EQ(Release(kept), 0);
}

// A connection's hang-up that the host is still releasing when it stops has ended when Stop
// returns: the release uses the host and its file server, which go as soon as Stop returns.
TEST_F(HostTest, StopWaitsForTheReleaseOfAConnectionThatHungUp) {
  Put(share() / "f", "x");
  auto stub = NewStub();
  pb::OpenRequest op;
  op.set_name(std::string(kShare) + "/f");
  op.set_flags(2);
  ASSERT_EQ(Call(&Stub::Open, op, stub.get()).status().code(), 0);
  changes_->Hold();
  struct Let {
    RecordingChanges& c;
    ~Let() { c.Let(); }
  } let{*changes_};
  stub.reset();  // the virtual machine goes away
  ASSERT_TRUE(Eventually([&] { return changes_->Holding(); }));  // its release is under way
  std::atomic<bool> stopped{false};
  std::thread stop([&] {
    host_->Stop();
    stopped = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(stopped) << "Stop returned while a connection's release was under way";
  changes_->Let();
  stop.join();
  EXPECT_EQ(fs_->OpenDescriptors(), 0u);
}

TEST_F(HostTest, ManyClientsAtOnce) {
  constexpr int kClients = 8, kFiles = 10;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < kClients; ++c) {
    threads.emplace_back([&, c] {
      auto stub = NewStub();
      for (int i = 0; i < kFiles; ++i) {
        const std::string name = std::string(kShare) + "/c" + std::to_string(c) + "-" + std::to_string(i);
        const std::string data(64 << 10, static_cast<char>('a' + (c + i) % 26));
        pb::CreateRequest cr;
        cr.set_name(name);
        cr.set_flags(2);
        auto fd = Call(&Stub::Create, cr, stub.get()).filedescriptor();
        pb::WriteRequest wr;
        wr.set_filedescriptor(fd);
        wr.set_data(data);
        pb::ReadRequest rd;
        rd.set_filedescriptor(fd);
        rd.set_len(data.size());
        pb::ReleaseRequest rl;
        rl.set_filedescriptor(fd);
        pb::GetAttrPathRequest ga;
        ga.set_name(kShare);
        if (Call(&Stub::Write, wr, stub.get()).nbytes() != data.size() || Call(&Stub::Read, rd, stub.get()).data() != data ||
            Call(&Stub::GetAttrPath, ga, stub.get()).attr().mode() != 040777u ||
            Call(&Stub::Release, rl, stub.get()).status().code() != 0)
          ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(fs_->OpenDescriptors(), 0u);
  pb::OpenDirRequest od;
  od.set_name(kShare);
  EXPECT_EQ(Call(&Stub::OpenDir, od).dirs_size(), kClients * kFiles);  // the protected folder is not listed
}

}  // namespace
}  // namespace norvak::grpcfuse::server

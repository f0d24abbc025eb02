#include "buildengine/session/session.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <grpcpp/create_channel_posix.h>
#include <grpcpp/grpcpp.h>

#include "buildengine/session/health.grpc.pb.h"

namespace norvak::buildengine::session {
namespace {

namespace health = grpc::health::v1;

TEST(Session, ClosedBeforeRunNeverDials) {
  auto s = NewSession(base::Context::Background(), "k");
  std::atomic<int> dials{0};
  Dialer d = [&](const base::Context&, const std::string&, const std::map<std::string, std::vector<std::string>>&)
      -> base::Result<std::unique_ptr<netconn::Conn>> {
    ++dials;
    return base::Error::New("unreachable");
  };
  EXPECT_FALSE(s->Close());
  EXPECT_FALSE(s->Run(base::Context::Background(), d));
  EXPECT_EQ(dials, 0);
}

TEST(Session, AFailedDialEndsRun) {
  auto s = NewSession(base::Context::Background(), "k");
  Dialer d = [](const base::Context&, const std::string&, const std::map<std::string, std::vector<std::string>>&)
      -> base::Result<std::unique_ptr<netconn::Conn>> { return base::Error::New("no route"); };
  auto err = s->Run(base::Context::Background(), d);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "failed to dial gRPC: no route");
  EXPECT_FALSE(s->Close());  // returns at once: Run has ended
}

// The engine's side: a gRPC client over the other end of the connection the session dialled.
TEST(Session, ServesItsServicesToThePeerOnTheDialledConnection) {
  auto s = NewSession(base::Context::Background(), "key-1");
  std::atomic<int> peerFd{-1};
  std::string proto;
  std::map<std::string, std::vector<std::string>> sent;
  Dialer d = [&](const base::Context&, const std::string& p, const std::map<std::string, std::vector<std::string>>& h)
      -> base::Result<std::unique_ptr<netconn::Conn>> {
    proto = p;
    sent = h;
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return base::Error::New("socketpair");
    ::fcntl(sv[1], F_SETFL, ::fcntl(sv[1], F_GETFL) | O_NONBLOCK);  // as gRPC's transport needs
    peerFd = sv[1];
    return std::unique_ptr<netconn::Conn>(
        std::make_unique<netconn::FdConn>(sv[0], netconn::Addr{"unix", "session"}, netconn::Addr{"unix", "engine"}));
  };
  base::Error runErr = base::Error::New("still running");
  std::thread run([&] { runErr = s->Run(base::Context::Background(), d); });
  for (int i = 0; i < 500 && peerFd < 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GE(peerFd, 0);
  EXPECT_EQ(proto, "h2c");
  EXPECT_EQ(sent[kHeaderSessionID], std::vector<std::string>{s->ID()});
  EXPECT_EQ(sent[kHeaderSessionSharedKey], std::vector<std::string>{"key-1"});
  EXPECT_EQ(sent[kHeaderSessionMethod],
            (std::vector<std::string>{"/grpc.health.v1.Health/Check", "/grpc.health.v1.Health/Watch"}));
  EXPECT_EQ(s->ID().size(), 25u);
  {
    auto ch = grpc::CreateInsecureChannelFromFd("session", peerFd);
    auto stub = health::Health::NewStub(ch);
    grpc::ClientContext cc;
    cc.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    health::HealthCheckRequest req;
    health::HealthCheckResponse res;
    auto st = stub->Check(&cc, req, &res);
    ASSERT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(res.status(), health::HealthCheckResponse::SERVING);
  }
  // Close ends Run, which reports success: the connection was served until it ended.
  EXPECT_FALSE(s->Close());
  run.join();
  EXPECT_FALSE(runErr) << runErr.Message();
}

TEST(Session, HeadersAreSentLowerCase) {
  auto low = lowerHeaders({{"X-Norvak-Expose-Session-Uuid", {"a"}}, {"Other", {"b", "c"}}});
  EXPECT_EQ(low, (std::map<std::string, std::vector<std::string>>{{"x-norvak-expose-session-uuid", {"a"}},
                                                                   {"other", {"b", "c"}}}));
}

}  // namespace
}  // namespace norvak::buildengine::session

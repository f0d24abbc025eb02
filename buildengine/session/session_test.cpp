/*
 * Tests a session from both of its ends. Where a connection is needed, a Dialer lambda makes a
 * Unix socket pair, gives one end to the session and keeps the other in peerFd, where the test
 * plays the engine as a gRPC client. Run blocks while the connection is served, so it goes on a
 * second thread and the test waits for peerFd before it talks. Close, or a hang-up by the peer,
 * ends Run, and its result is read after that. A base::Error that tests false means success.
 */
#include "buildengine/session/session.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <grpcpp/create_channel_posix.h>
#include <grpcpp/grpcpp.h>

#include "buildengine/session/filesync.h"
#include "buildengine/session/filesync_testing.h"
#include "buildengine/session/health.grpc.pb.h"
#include "platform/env_testing.h"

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
  // Close comes first here, so Run finds the session already ended and reports success without
  // calling the dialer, whose error would otherwise come back.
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
  // The dialer's own text is kept behind a fixed prefix, so the reason reaches the caller of Run.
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
    // Stored last: the test thread polls this atomic, and once it sees a descriptor it may read
    // proto and sent without a lock, as both were written before it.
    peerFd = sv[1];
    return std::unique_ptr<netconn::Conn>(
        std::make_unique<netconn::FdConn>(sv[0], netconn::Addr{"unix", "session"}, netconn::Addr{"unix", "engine"}));
  };
  // Starts as an error so that the final check passes only if Run itself has stored a success. It
  // is read after join, when the other thread can no longer write it.
  base::Error runErr = base::Error::New("still running");
  std::thread run([&] { runErr = s->Run(base::Context::Background(), d); });
  for (int i = 0; i < 500 && peerFd < 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GE(peerFd, 0);
  EXPECT_EQ(proto, "h2c");
  // operator[] gives an empty list for a header that was not sent, so a missing one shows up as a
  // plain mismatch.
  EXPECT_EQ(sent[kHeaderSessionID], std::vector<std::string>{s->ID()});
  EXPECT_EQ(sent[kHeaderSessionSharedKey], std::vector<std::string>{"key-1"});
  EXPECT_EQ(sent[kHeaderSessionMethod],
            (std::vector<std::string>{"/grpc.health.v1.Health/Check", "/grpc.health.v1.Health/Watch"}));
  EXPECT_EQ(s->ID().size(), 25u);
  {
    auto ch = grpc::CreateInsecureChannelFromFd("session", peerFd);
    auto stub = health::Health::NewStub(ch);
    grpc::ClientContext cc;
    // Without a deadline a session that did not answer would hang the test; with it Check fails
    // after ten seconds.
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

// What a tree holds, entry by entry: kind and mode, time, and the bytes or the link's target.
std::map<std::string, std::string> treeOf(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    struct stat st;
    EXPECT_EQ(::lstat(e.path().c_str(), &st), 0);
    // st_mode holds the file type as well as the permissions: a regular file with mode 0751 gives
    // 33257, which is 0100751 in decimal. Times go down to the nanosecond, so a lost fraction of a
    // second changes the text.
    std::string v = std::to_string(st.st_mode) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
                    std::to_string(st.st_mtim.tv_nsec) + " ";
    if (S_ISREG(st.st_mode)) {
      std::ifstream in(e.path(), std::ios::binary);
      v += std::string(std::istreambuf_iterator<char>(in), {});
    } else if (S_ISLNK(st.st_mode)) {
      v += std::filesystem::read_symlink(e.path()).string();
    }
    out[std::filesystem::relative(e.path(), root).string()] = v;
  }
  return out;
}

// A connection that is a socket goes to the session's server as it is; any other is pumped.
// Either way a pull arrives whole, and an engine that hangs up in the middle ends the session's
// Run by itself and fails the transfer.
TEST(SessionFileSync, APullArrivesWholeOverEitherConnectionAndAHangUpEndsTheSession) {
  platform::testing::TempDir src, dst;
  std::filesystem::create_directories(src.Join("sub/deeper"));
  // This is 1,572,871 bytes, 1.5 MiB and 7 more, so no power-of-two piece size divides it evenly.
  std::ofstream(src.Join("big"), std::ios::binary) << std::string((3 << 19) + 7, 'b');  // three pieces
  std::ofstream(src.Join("sub/small")) << "small";
  std::ofstream(src.Join("empty")) << "";
  for (int i = 0; i < 300; ++i) std::ofstream(src.Join("sub/deeper/f" + std::to_string(i))) << i;
  std::filesystem::create_symlink("sub/small", src.Join("link"));
  ::chmod(src.Join("sub/small").c_str(), 0751);
  // Set after the 300 files were written, because adding a file to sub/deeper would move that
  // directory's own modification time again. The first entry is the access time, the second the
  // modification time, which is the one treeOf compares.
  timespec old[2] = {{1000000000, 123456789}, {1000000000, 123456789}};
  ::utimensat(AT_FDCWD, src.Join("big").c_str(), old, 0);
  ::utimensat(AT_FDCWD, src.Join("sub/deeper").c_str(), old, 0);
  auto fs = dirsync::NewFS(src.path());
  ASSERT_TRUE(fs.ok());

  struct testCase {
    const char* name;
    bool socket;  // else a wrapper the session cannot see through
    bool hangUp;
  };
  for (const testCase& c : std::vector<testCase>{
           {"socket", true, false}, {"wrapped", false, false}, {"socket, hung up", true, true}, {"wrapped, hung up", false, true}}) {
    SCOPED_TRACE(c.name);
    auto s = NewSession(base::Context::Background(), "k");
    auto p = NewFSSyncProvider(std::make_shared<StaticDirSource>(std::map<std::string, dirsync::FS>{{"ctx", *fs}}));
    auto done = std::make_shared<base::Channel<base::Error>>(1);
    p->SetNextProgressCallback(nullptr, done);
    // Allow comes before Run, so that the file service is there when the engine's first call
    // arrives.
    s->Allow(p);
    std::atomic<int> peerFd{-1};
    Dialer d = [&](const base::Context&, const std::string&, const std::map<std::string, std::vector<std::string>>&)
        -> base::Result<std::unique_ptr<netconn::Conn>> {
      int sv[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return base::Error::New("socketpair");
      ::fcntl(sv[1], F_SETFL, ::fcntl(sv[1], F_GETFL) | O_NONBLOCK);
      peerFd = sv[1];
      auto conn = std::make_unique<netconn::FdConn>(sv[0], netconn::Addr{"unix", "s"}, netconn::Addr{"unix", "e"});
      if (c.socket) return std::unique_ptr<netconn::Conn>(std::move(conn));
      return std::unique_ptr<netconn::Conn>(std::make_unique<netconn::PassThroughConn>(std::move(conn)));
    };
    // A future can be waited on with a limit and hands back Run's result. get() may be called
    // once, so the hung-up cases call it inside their branch and the others after Close.
    auto run = std::async(std::launch::async, [&] { return s->Run(base::Context::Background(), d); });
    for (int i = 0; i < 3000 && peerFd < 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GE(peerFd, 0);
    grpc::ChannelArguments args;
    args.SetMaxReceiveMessageSize(-1);
    auto ch = grpc::CreateCustomInsecureChannelFromFd("session", peerFd, args);
    // Cleared for each case, or files left by the one before could make a pull look whole.
    std::filesystem::remove_all(dst.Join("out"));
    std::filesystem::create_directories(dst.Join("out"));
    {
      testing::PullStream ps(ch.get(), "ctx");
      if (!c.hangUp) {
        auto err = dirsync::Receive(base::Context::Background(), ps, dst.Join("out"), {});
        ASSERT_FALSE(err) << err.Message();
        EXPECT_TRUE(ps.Finish());
        EXPECT_EQ(treeOf(dst.Join("out")), treeOf(src.path()));
      } else {
        // One packet read shows that the transfer is under way. The shutdown then cuts both
        // directions while the descriptor itself stays open for the channel that still uses it.
        dirsync::Packet pk;
        ASSERT_FALSE(ps.Recv(pk));  // the listing has begun
        ::shutdown(peerFd, SHUT_RDWR);
        // Run ends without Close, and the transfer fails.
        ASSERT_EQ(run.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        EXPECT_FALSE(run.get());
        auto [waitCtx, stop] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
        auto failure = done->Recv(waitCtx);
        stop();
        ASSERT_TRUE(failure.has_value());
        EXPECT_TRUE(*failure);
      }
    }
    // In the hung-up cases Run has already ended, and Close must still report success.
    EXPECT_FALSE(s->Close());
    if (!c.hangUp) {
      EXPECT_FALSE(run.get());
      EXPECT_FALSE(done->Recv().has_value());  // closed, with no failure on it
    }
  }
}

// HTTP/2 requires lower-case field names. The names are changed, while the values come back in
// their order.
TEST(Session, HeadersAreSentLowerCase) {
  auto low = lowerHeaders({{"X-Norvak-Expose-Session-Uuid", {"a"}}, {"Other", {"b", "c"}}});
  EXPECT_EQ(low, (std::map<std::string, std::vector<std::string>>{{"x-norvak-expose-session-uuid", {"a"}},
                                                                   {"other", {"b", "c"}}}));
}

}  // namespace
}  // namespace norvak::buildengine::session

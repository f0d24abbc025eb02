#include "buildengine/client/grpchijack.h"

#include <gtest/gtest.h>

#include <grpcpp/grpcpp.h>

#include "platform/env_testing.h"

namespace norvak::buildengine::client {
namespace {

namespace v1 = tavro::craftmill::v1;

// The engine's end of the stream: sends "hello world" at once, records what arrives until the
// client half-closes, then sends "tail" and ends.
class sessionPeer final : public v1::Control::Service {
 public:
  grpc::Status Session(grpc::ServerContext* ctx, grpc::ServerReaderWriter<v1::BytesMessage, v1::BytesMessage>* s) override {
    auto h = ctx->client_metadata().find("x-norvak-expose-session-uuid");
    if (h != ctx->client_metadata().end()) header = std::string(h->second.data(), h->second.size());
    v1::BytesMessage m;
    m.set_data("hello world");
    s->Write(m);
    while (s->Read(&m)) received.push_back(m.data());
    m.set_data("tail");
    s->Write(m);
    return grpc::Status::OK;
  }
  std::string header;
  std::vector<std::string> received;
};

std::string readSome(netconn::Conn& c, size_t n) {
  std::string buf(n, '\0');
  auto got = c.Read(buf.data(), n);
  if (!got.ok()) return "<" + got.error().Message() + ">";
  buf.resize(*got);
  return buf;
}

TEST(Hijack, CarriesTheByteStreamOnTheSessionStream) {
  platform::testing::TempDir dir;
  sessionPeer peer;
  grpc::ServerBuilder b;
  b.AddListeningPort("unix:" + dir.Join("s.sock"), grpc::InsecureServerCredentials());
  b.RegisterService(&peer);
  auto server = b.BuildAndStart();
  ASSERT_TRUE(server);
  auto ch = grpc::CreateChannel("unix:" + dir.Join("s.sock"), grpc::InsecureChannelCredentials());
  auto dial = hijackDialer(std::shared_ptr<api::services::control::ControlClient>(v1::Control::NewStub(ch)));
  auto conn = dial(base::Context::Background(), "h2c", {{"X-Norvak-Expose-Session-Uuid", {"id-1"}}});
  ASSERT_TRUE(conn.ok()) << conn.error().Message();
  auto& c = **conn;
  // A message longer than the reader's slice is served in pieces without receiving again.
  EXPECT_EQ(readSome(c, 5), "hello");
  EXPECT_EQ(readSome(c, 5), " worl");
  EXPECT_EQ(readSome(c, 5), "d");
  auto wrote = c.Write("", 0);
  ASSERT_TRUE(wrote.ok());
  EXPECT_EQ(*wrote, 0u);
  ASSERT_TRUE(c.Write("ping", 4).ok());
  // Close half-closes and keeps what the peer sends until it ends the stream.
  EXPECT_FALSE(c.Close());
  EXPECT_EQ(readSome(c, 16), "tail");
  EXPECT_EQ(readSome(c, 16), "<EOF>");
  EXPECT_EQ(peer.header, "id-1");
  EXPECT_EQ(peer.received, (std::vector<std::string>{"", "ping"}));
  conn->reset();
  server->Shutdown();
}

}  // namespace
}  // namespace norvak::buildengine::client

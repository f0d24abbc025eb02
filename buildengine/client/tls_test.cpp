#include <gtest/gtest.h>

#include <fstream>

#include "base/process.h"
#include "buildengine/client/client.h"
#include "buildengine/client/client_testing.h"
#include "platform/env_testing.h"

namespace norvak::buildengine::client {
namespace {

using testing::Certificates;

class TLS : public ::testing::Test {
 protected:
  // The set is made once for the suite and freed after its last test; the tests only read its
  // files, so their order does not matter.
  static void SetUpTestSuite() { certs_ = new Certificates(); }
  static void TearDownTestSuite() { delete certs_; }
  static Certificates* certs_;
};
Certificates* TLS::certs_ = nullptr;

TEST_F(TLS, MergedCredentialsReachANodeThatAsksForAClientCertificate) {
  // Without certificates the later failures would say nothing about the client, so the test stops
  // here.
  ASSERT_TRUE(certs_->ok());
  testing::Node node(R"({"info": {"version": "v-tls"}})", {"tcp://127.0.0.1:0"},
                     {"--tlscert", certs_->Path("server.pem"), "--tlskey", certs_->Path("server.key"), "--tlscacert",
                      certs_->Path("ca.pem")});
  ASSERT_TRUE(node.ready());
  // Port 0 lets the system pick a free port, so the address to dial has to be asked of the running
  // node.
  const std::string addr = node.Bound("tcp://127.0.0.1:0");
  ASSERT_FALSE(addr.empty());

  // The server's name and CA in one option, the client's pair in another: one configuration.
  auto c = New(base::Context::Background(), addr,
               {WithServerConfig("node.test", certs_->Path("ca.pem")),
                WithCredentials(certs_->Path("client.pem"), certs_->Path("client.key"))});
  ASSERT_TRUE(c.ok()) << c.error().Message();
  auto info = (*c)->Info(base::Context::Background());
  ASSERT_TRUE(info.ok()) << info.error().Message();
  EXPECT_EQ(info->CraftmillVersion.Version, "v-tls");

  // Without the client's pair the node refuses the connection.
  auto anonymous = New(base::Context::Background(), addr, {WithServerConfig("node.test", certs_->Path("ca.pem"))});
  // New succeeds although the node will refuse this client: the handshake result is seen only by
  // Info below.
  ASSERT_TRUE(anonymous.ok());
  // The deadline bounds the wait, so the test ends even if the call keeps trying to connect
  // instead of failing at once.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
  EXPECT_FALSE((*anonymous)->Info(ctx).ok());
  cancel();

  // A name the server's certificate does not carry fails the handshake.
  auto wrong = New(base::Context::Background(), addr,
                   {WithServerConfig("other.test", certs_->Path("ca.pem")),
                    WithCredentials(certs_->Path("client.pem"), certs_->Path("client.key"))});
  ASSERT_TRUE(wrong.ok());
  auto [ctx2, cancel2] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
  EXPECT_FALSE((*wrong)->Info(ctx2).ok());
  cancel2();
}

TEST_F(TLS, UnreadableFilesFailNew) {
  ASSERT_TRUE(certs_->ok());
  platform::testing::TempDir dir;
  // This file can be read but holds no certificate, which separates a parse failure from the
  // missing file in the first case.
  std::ofstream(dir.Join("empty.pem")) << "no certificate here\n";
  struct Case {
    std::vector<ClientOptPtr> opts;
    std::string want;
  };
  // In the credential cases the certificate itself is readable, so the error has to come from the
  // key: once because its file is missing, once because it belongs to another certificate.
  const Case cases[] = {
      {{WithServerConfig("", dir.Join("missing.pem"))},
       "could not read ca certificate: open " + dir.Join("missing.pem") + ": no such file or directory"},
      {{WithServerConfig("", dir.Join("empty.pem"))}, "failed to append ca certs"},
      {{WithCredentials(certs_->Path("client.pem"), dir.Join("missing.key"))},
       "could not read certificate/key: open " + dir.Join("missing.key") + ": no such file or directory"},
      {{WithCredentials(certs_->Path("client.pem"), certs_->Path("server.key"))},
       "could not read certificate/key: tls: private key does not match public key"},
  };
  for (const auto& c : cases) {
    // No node is needed at this address, as New has to fail while it reads the files.
    auto got = New(base::Context::Background(), "tcp://127.0.0.1:1", c.opts);
    ASSERT_FALSE(got.ok()) << c.want;
    // The whole message is compared, including the wrapping text and the path.
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

}  // namespace
}  // namespace norvak::buildengine::client

// Against a real engine API service.
#include <gtest/gtest.h>

#include "base/json.h"
#include "common/pkg/httpclient/httpclient.h"
#include "engineclient/client/client.h"
#include "engineclient/client/client_testing.h"
#include "engineclient/enginetest/engine.h"
#include "engineclient/errdefs/errdefs.h"

namespace norvak::engineclient::client {
namespace {

const base::Context kBg = base::Context::Background();

class RealEngine : public testing::RealEngineTest {};

TEST_F(RealEngine, PingVersionAndNegotiation) {
  auto [ping, err] = client_->Ping(kBg);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_FALSE(ping.APIVersion.empty());

  auto r = client_->get(kBg, "/version", {}, {});
  ASSERT_FALSE(r.err) << r.err.Message();
  // The first request negotiated down to the engine's version.
  EXPECT_EQ(client_->ClientVersion(), ping.APIVersion);
  EXPECT_EQ(r.resp->Request->URL.Path, "/v" + ping.APIVersion + "/version");
  auto body = httpclient::ReadAll(*r.resp->Body);
  ensureReaderClosed(r.resp);
  ASSERT_TRUE(body.ok());
  types::Version v;
  ASSERT_FALSE(base::json::Unmarshal(*body, v));
  EXPECT_EQ(v.APIVersion, ping.APIVersion);
  EXPECT_FALSE(v.Version.empty());
  EXPECT_EQ(v.Os, "linux");
}

TEST_F(RealEngine, ErrorsCarryTheEngineMessageAndCategory) {
  auto r = client_->get(kBg, "/containers/no-such-container/json", {}, {});
  ASSERT_TRUE(r.resp);
  EXPECT_EQ(r.resp->StatusCode, 404);
  ensureReaderClosed(r.resp);
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(errdefs::IsNotFound(r.err));
  EXPECT_EQ(r.err.Message().rfind("Error response from daemon: ", 0), 0u) << r.err.Message();
  EXPECT_NE(r.err.Message().find("no-such-container"), std::string::npos) << r.err.Message();
}

TEST_F(RealEngine, ImportedImageIsServed) {
  auto id = engine_->ImportBusybox("localhost/e1-busybox:latest");
  ASSERT_TRUE(id.ok()) << id.error().Message();
  auto r = client_->get(kBg, "/images/localhost/e1-busybox:latest/json", {}, {});
  ASSERT_FALSE(r.err) << r.err.Message();
  auto body = httpclient::ReadAll(*r.resp->Body);
  ensureReaderClosed(r.resp);
  ASSERT_TRUE(body.ok());
  EXPECT_NE(body->find("localhost/e1-busybox:latest"), std::string::npos);
}

}  // namespace
}  // namespace norvak::engineclient::client

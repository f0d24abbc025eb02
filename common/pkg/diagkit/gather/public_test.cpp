/*
 * Runs the engine transport and the outbound client against local HTTP servers that listen on the
 * pipes' socket paths. Each server answers with the request target it received, so the body alone
 * shows whether a request arrived in proxy form, with a full URL, or as a bare path.
 */
#include "common/pkg/diagkit/gather/public.h"

#include "common/pkg/diagkit/gather/backend.h"
#include "common/pkg/diagkit/gather/gather_testing.h"
#include "common/pkg/httpclient/httptest/server.h"
#include "platform/pipe.h"

namespace norvak::diagkit::gather {
namespace {

class PublicTest : public testing::GatherTest {
 protected:
  std::unique_ptr<httpclient::httptest::Server> Serve(const std::string& pipe) {
    auto sock = platform::PipeSocketPath(PipePath(pipe));
    EXPECT_TRUE(sock.ok());
    auto s = httpclient::httptest::Server::Start(
        [](const httpclient::httptest::RecordedRequest& r) -> httpclient::httptest::Reply { return {.Body = r.Target}; },
        {.unix_path = sock.value()});
    EXPECT_TRUE(s.ok());
    return std::move(s).value();
  }
};

TEST_F(PublicTest, OutboundThroughCorehostsProxyWhenItRuns) {
  // Asked before the server starts, so the later true can only come from Serve.
  EXPECT_FALSE(IsRunning());
  auto proxy = Serve("norvakHTTPProxy");
  EXPECT_TRUE(IsRunning());
  auto client = HTTPClient();
  auto req = httpclient::NewRequestWithContext(base::Context::Background(), "GET", "http://uploads.example/bundle?id=1");
  ASSERT_TRUE(req.ok());
  auto resp = client.Do(req.value());
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  // The proxy sees the request in proxy form, whatever host it names.
  EXPECT_EQ(httpclient::ReadAll(*resp.value()->Body).value(), "http://uploads.example/bundle?id=1");
  proxy->Close();
}

TEST_F(PublicTest, EngineTransportDialsTheEnginePipe) {
  httpclient::Client client{NewTransport()};
  auto req = httpclient::NewRequestWithContext(base::Context::Background(), "GET", "http://anything.example/v1.43/version");
  ASSERT_TRUE(req.ok());
  // The same client is used again once the server runs, so a failed dial must not stick to its
  // transport.
  EXPECT_FALSE(client.Do(req.value()).ok());  // no engine
  auto engine = Serve("norvakDesktopEngine");
  auto req2 = httpclient::NewRequestWithContext(base::Context::Background(), "GET", "http://anything.example/v1.43/version");
  auto resp = client.Do(req2.value());
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  // No proxy is set on this transport, so the target holds the path without the host.
  EXPECT_EQ(httpclient::ReadAll(*resp.value()->Body).value(), "/v1.43/version");
  engine->Close();
}

}  // namespace
}  // namespace norvak::diagkit::gather

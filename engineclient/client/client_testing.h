// Shared pieces of this package's tests.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engineclient/client/client.h"
#include "engineclient/enginetest/engine.h"
#include "engineclient/errdefs/errdefs.h"

namespace norvak::engineclient::client::testing {

using httpclient::httptest::RecordedRequest;
using httpclient::httptest::Reply;

inline Reply JSONReply(int status, std::string body) {
  Reply r;
  r.Status = status;
  r.Headers = {{"Content-Type", "application/json"}};
  r.Body = std::move(body);
  return r;
}

// A fixture engine and a client for it.
struct Fixture {
  std::unique_ptr<enginetest::FixtureEngine> engine;
  ClientPtr client;

  explicit Fixture(httpclient::httptest::Handler handler, std::vector<Opt> opts = {}) {
    auto e = enginetest::FixtureEngine::Start(std::move(handler));
    EXPECT_TRUE(e.ok()) << e.error().Message();
    engine = std::move(*e);
    opts.insert(opts.begin(), WithHost(engine->Host()));
    auto c = NewClientWithOpts(std::move(opts));
    EXPECT_TRUE(c.ok()) << c.error().Message();
    if (c.ok()) client = *c;
  }
  std::vector<RecordedRequest> Requests() const { return engine->Requests(); }
};

// A fixture engine that gives every request the same answer.
struct CannedEngine : Fixture {
  explicit CannedEngine(Reply reply, std::string version = "1.48")
      : Fixture([reply](const RecordedRequest&) { return reply; }, {WithVersion(std::move(version))}) {}
};

// Closes a stream the test does not read; the call's error when there is no stream.
inline base::Error CloseStream(const base::Result<httpclient::Body>& body) {
  if (!body.ok()) return body.error();
  return (*body)->Close();
}

// A call sent exactly one request with this method, target and body, carrying the given headers
// (a value "" = present and empty) and no registry credentials unless they are among them.
inline void ExpectOneRequest(const std::vector<RecordedRequest>& reqs, const std::string& method,
                             const std::string& target, const std::map<std::string, std::string>& headers,
                             const std::string& body) {
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Method, method);
  EXPECT_EQ(reqs[0].Target, target);
  for (const auto& [key, value] : headers) {
    EXPECT_TRUE(reqs[0].Header.Has(key)) << key;
    EXPECT_EQ(reqs[0].Header.Get(key), value) << key;
  }
  if (!headers.contains("X-Registry-Auth")) {
    EXPECT_FALSE(reqs[0].Header.Has("X-Registry-Auth"));
  }
  EXPECT_EQ(reqs[0].Body, body);
}

// The real engine service and a client that negotiates with it; the test is skipped where the
// service is not installed.
class RealEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!enginetest::Available()) GTEST_SKIP() << "the engine service is not installed";
    auto e = enginetest::Engine::Start();
    ASSERT_TRUE(e.ok()) << e.error().Message();
    engine_ = std::move(*e);
    auto c = NewClientWithOpts({WithHost(engine_->Host()), WithAPIVersionNegotiation()});
    ASSERT_TRUE(c.ok()) << c.error().Message();
    client_ = *c;
  }

  std::unique_ptr<enginetest::Engine> engine_;
  ClientPtr client_;
};

// A call that must fail before it sends anything.
struct RefusedCall {
  std::string name;
  std::string version;  // the client's API version
  std::function<base::Error(Client&)> call;
  std::string want;  // the error's text; a trailing "..." matches a prefix
  bool invalid_parameter;
};

inline void ExpectRefusedBeforeSending(const std::vector<RefusedCall>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f([](const RecordedRequest&) { return JSONReply(200, "{}"); }, {WithVersion(c.version)});
    ASSERT_TRUE(f.client);
    base::Error err = c.call(*f.client);
    ASSERT_TRUE(err);
    if (c.want.ends_with("...")) {
      EXPECT_TRUE(err.Message().starts_with(c.want.substr(0, c.want.size() - 3))) << err.Message();
    } else {
      EXPECT_EQ(err.Message(), c.want);
    }
    EXPECT_EQ(errdefs::IsInvalidParameter(err), c.invalid_parameter) << err.Message();
    EXPECT_TRUE(f.Requests().empty());
  }
}

// The path of a recorded target without its query.
inline std::string PathOf(const RecordedRequest& r) { return r.Target.substr(0, r.Target.find('?')); }

}  // namespace norvak::engineclient::client::testing

// Shared pieces of this package's tests.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "engineclient/client/client.h"
#include "engineclient/enginetest/engine.h"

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

// The path of a recorded target without its query.
inline std::string PathOf(const RecordedRequest& r) { return r.Target.substr(0, r.Target.find('?')); }

}  // namespace norvak::engineclient::client::testing

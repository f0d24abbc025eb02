#include <gtest/gtest.h>

#include <atomic>

#include "engineclient/client/client.h"
#include "engineclient/client/client_testing.h"
#include "engineclient/errdefs/errdefs.h"
#include "platform/env_testing.h"

namespace norvak::engineclient::client {
namespace {

using testing::Fixture;
using testing::PathOf;
using testing::RecordedRequest;
using testing::Reply;

const base::Context kBg = base::Context::Background();

Reply WithHeaders(std::vector<std::pair<std::string, std::string>> headers, int status = 200) {
  Reply r;
  r.Status = status;
  r.Headers = std::move(headers);
  r.Body = status == 200 ? "OK" : "";
  return r;
}

TEST(Ping, ParsesTheAnswerHeaders) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    types::Ping want;
  };
  using api::types::swarm::Status;
  const Case cases[] = {
      {"full",
       {{"Api-Version", "1.43"}, {"Ostype", "linux"}, {"Norvak-Experimental", "true"}, {"Builder-Version", "2"},
        {"Swarm", "active/manager"}},
       {"1.43", "linux", true, "2", Status{"active", true}}},
      {"worker", {{"Swarm", "active/worker"}}, {"", "", false, "", Status{"active", false}}},
      {"no slash", {{"Swarm", "inactive"}}, {"", "", false, "", Status{"inactive", false}}},
      {"experimental only when exactly true", {{"Norvak-Experimental", "TRUE"}, {"Swarm", ""}},
       {"", "", false, "", std::nullopt}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Fixture f([&](const RecordedRequest&) { return WithHeaders(tc.headers); });
    auto [ping, err] = f.client->Ping(kBg);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(ping, tc.want);
  }
}

TEST(Ping, MethodFallbackAndFailures) {
  struct Case {
    const char* name;
    int head_status;
    std::vector<std::string> want_methods;
    bool want_error, want_filled;
  };
  const Case cases[] = {
      {"HEAD answered", 200, {"HEAD"}, false, true},
      {"HEAD not found", 404, {"HEAD", "GET"}, false, true},
      {"HEAD not allowed", 405, {"HEAD", "GET"}, false, true},
      {"HEAD failing still fills", 500, {"HEAD"}, true, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Fixture f([&](const RecordedRequest& r) {
      if (r.Method == "HEAD") return WithHeaders({{"Api-Version", "1.40"}}, tc.head_status);
      return WithHeaders({{"Api-Version", "1.40"}});
    });
    auto [ping, err] = f.client->Ping(kBg);
    std::vector<std::string> methods;
    for (const auto& r : f.Requests()) {
      methods.push_back(r.Method);
      EXPECT_EQ(PathOf(r), "/_ping");
    }
    EXPECT_EQ(methods, tc.want_methods);
    EXPECT_EQ(static_cast<bool>(err), tc.want_error) << err.Message();
    if (tc.want_error) {
      EXPECT_TRUE(errdefs::IsSystem(err));
    }
    EXPECT_EQ(ping.APIVersion, tc.want_filled ? "1.40" : "");
  }
  platform::testing::TempDir dir;
  auto c = NewClientWithOpts({WithHost("unix://" + dir.Join("none.sock"))});
  auto [ping, err] = (*c)->Ping(kBg);
  EXPECT_TRUE(IsErrConnectionFailed(err));
  EXPECT_EQ(ping, types::Ping{});
}

TEST(Negotiation, AdoptsOnlyLowerVersions) {
  struct Case {
    const char* name;
    std::vector<std::string> engine_versions;  // one per negotiation; "" = no header
    std::string want;
  };
  const Case cases[] = {
      {"lowered", {"1.43"}, "1.43"},
      {"never raised again", {"1.43", "1.48"}, "1.43"},
      {"no header means 1.24", {""}, "1.24"},
      {"newer engine", {"1.50"}, "1.48"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::atomic<size_t> next{0};
    Fixture f([&](const RecordedRequest&) {
      std::string v = tc.engine_versions[std::min(next.load(), tc.engine_versions.size() - 1)];
      return v.empty() ? WithHeaders({}) : WithHeaders({{"Api-Version", v}});
    });
    for (size_t i = 0; i < tc.engine_versions.size(); ++i) {
      next = i;
      f.client->NegotiateAPIVersion(kBg);
    }
    EXPECT_EQ(f.client->ClientVersion(), tc.want);
    EXPECT_EQ(f.Requests().size(), tc.engine_versions.size());  // pings on every call
  }
  {
    SCOPED_TRACE("from a ping the caller holds");
    Fixture f([](const RecordedRequest&) { return Reply{}; });
    types::Ping ping;
    ping.APIVersion = "1.30";
    f.client->NegotiateAPIVersionPing(ping);
    EXPECT_EQ(f.client->ClientVersion(), "1.30");
    EXPECT_TRUE(f.Requests().empty());
  }
}

TEST(Negotiation, AutomaticOnceBeforeTheFirstRequest) {
  std::atomic<bool> ping_fails{true};
  Fixture f(
      [&](const RecordedRequest& r) {
        if (PathOf(r) == "/_ping") return WithHeaders({{"Api-Version", "1.41"}}, ping_fails ? 500 : 200);
        return Reply{};
      },
      {WithAPIVersionNegotiation()});
  auto targets = [&] {
    std::vector<std::string> out;
    for (const auto& r : f.Requests()) out.push_back(r.Method + " " + PathOf(r));
    return out;
  };
  // A failed negotiation does not stop the request, which goes out with the current version.
  auto r1 = f.client->get(kBg, "/info", {}, {});
  ASSERT_FALSE(r1.err) << r1.err.Message();
  ensureReaderClosed(r1.resp);
  EXPECT_EQ(targets(), (std::vector<std::string>{"HEAD /_ping", "GET /v1.48/info"}));
  // Calls that gate on the version report it instead of sending.
  EXPECT_TRUE(errdefs::IsSystem(f.client->NewVersionError(kBg, "1.30", "config create")));

  ping_fails = false;
  auto r2 = f.client->get(kBg, "/info", {}, {});
  ensureReaderClosed(r2.resp);
  auto r3 = f.client->get(kBg, "/info", {}, {});
  ensureReaderClosed(r3.resp);
  auto all = targets();
  std::vector<std::string> tail(all.begin() + 3, all.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"HEAD /_ping", "GET /v1.41/info", "GET /v1.41/info"}));
  EXPECT_EQ(f.client->ClientVersion(), "1.41");
}

TEST(Negotiation, VersionErrors) {
  struct Case {
    std::string engine;
    std::string required;
    std::string want;
  };
  const Case cases[] = {
      {"", "1.30", R"("config create" requires API version 1.30, but the Norvak daemon API version is 1.24)"},
      {"1.48", "1.30", ""},
      {"1.30", "1.30", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.engine);
    Fixture f(
        [&](const RecordedRequest&) {
          return tc.engine.empty() ? WithHeaders({}) : WithHeaders({{"Api-Version", tc.engine}});
        },
        {WithAPIVersionNegotiation()});
    auto err = f.client->NewVersionError(kBg, tc.required, "config create");
    EXPECT_EQ(err ? err.Message() : "", tc.want);
  }
}

}  // namespace
}  // namespace norvak::engineclient::client

/*
 * Runs CloudProvider against an in-process signing service and an HTTPS test server, with a
 * temporary directory as the roaming folder. A test calls ShouldLoad with the login, then Load,
 * and where needed Format and sendComplianceReport; the expectations look at the returned
 * settings, the two cache files and the requests the server recorded. Restarts are played by
 * building a second provider over the same folder, so that the cache files are what carries over.
 * The settings value autoStart tells a fresh answer from a cached one wherever the served document
 * is changed.
 */
#include "common/cmd/corehost/internal/settingsloader/providers/cloud.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/json_any.h"
#include "base/strings.h"
#include "common/cmd/corehost/internal/settingsloader/providers/cloud_testing.h"
#include "common/cmd/corehost/internal/settingsloader/providers/cloudtest_test.h"
#include "common/pkg/jsonutil/jsonutil.h"

namespace norvak::corehost::providers {
namespace {

using testing::CloudService;
using testing::kSettings;
using testing::SigningService;

// Member order matters: the server's handler uses cloud, so server is declared after it and
// destroyed before it. Providers hold a lambda that reads user through this, so a provider must
// not be used after its fixture is gone.
struct Fixture {
  platform::testing::TempDir roaming;
  SigningService service;
  CloudService cloud;
  std::unique_ptr<httptest::Server> server =
      std::make_unique<httptest::Server>(true, [this](const httptest::Request& r) { return cloud.Handle(r); });
  std::string user = "user-1";

  // Each call gives a new provider over the same folder and signing service, so a second call sees
  // what the first one cached. The stage getter answers false, which makes the test server, given
  // as the production host, the one contacted. It needs a live server, because the client is made
  // here and copied into the provider.
  std::shared_ptr<CloudProvider> Provider(std::optional<base::URL> proxy = std::nullopt) {
    httpclient::Client client = server->Client(proxy);
    return std::make_shared<CloudProvider>(
        "admin.example", [] { return false; }, [client] { return client; }, CloudEndpoints{server->Host(), "staging"},
        service.NewSigner(), [this] { return user; }, roaming.path());
  }
  std::string DataFile() const { return roaming.Join("cloud-settings.json"); }
  std::string SignatureFile() const { return roaming.Join("cloud-signature.json"); }
  // Fetches also land in the server's request list; only compliance reports arrive as PUT, so the
  // method is enough to pick them out.
  std::vector<httptest::Request> Reports() {
    std::vector<httptest::Request> out;
    for (auto& r : server->Requests()) {
      if (r.Method == "PUT") out.push_back(r);
    }
    return out;
  }
};

const LoginSettings kSignedIn{true, "tok", {}, false};

TEST(CloudProviderTest, ComplianceFetchCachesSignsAndReportsOnce) {
  Fixture f;
  auto p = f.Provider();
  ASSERT_TRUE(p->ShouldLoad(kSignedIn));
  auto bytes = p->Load();
  ASSERT_TRUE(bytes.ok()) << bytes.error().Message();
  ASSERT_TRUE(*bytes);
  auto data = p->Format(**bytes);
  ASSERT_TRUE(data.ok()) << data.error().Message();
  EXPECT_TRUE(std::get<lockable>((*data)->at("AutoStart")).Locked);
  EXPECT_TRUE(std::filesystem::exists(f.DataFile()));
  EXPECT_TRUE(std::filesystem::exists(f.SignatureFile()));
  EXPECT_EQ(f.server->Requests().at(0).Headers["authorization"], "Bearer tok");

  // The first call uses up the pending report, so the second must send nothing and the count stays
  // at one.
  p->sendComplianceReport();
  p->sendComplianceReport();
  auto reports = f.Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].Target, "/v2/account-settings/compliance/report?data=abc");
  EXPECT_EQ(Any::parse(reports[0].Body), Any::parse(kSettings));
  // The key stays with the service: nothing of it lies beside the cache.
  EXPECT_TRUE(std::filesystem::exists(f.service.KeyFile()));
  // The mask leaves just the read, write and execute bits, which must equal owner read and write
  // (0600): access for group or others fails the test.
  EXPECT_EQ(std::filesystem::status(f.service.KeyFile()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(CloudProviderTest, FetchOutcomes) {
  struct Case {
    std::string name;
    int compliance, regular;
    bool badDigest;
    bool applies, cached, reportDue;
    std::string error;
  };
  // A 404 from the compliance endpoint moves on to the regular one, but a 500 does not: in the
  // last row the regular endpoint would answer 200, yet the earlier cache is expected. Two 404s
  // mean there are no settings, so that row expects an error and no cache.
  const Case cases[] = {
      {"regular endpoint after 404", 404, 200, false, true, true, false, ""},
      {"both 404", 404, 404, false, false, false, false, "getting cloud settings: GET https://"},
      {"digest mismatch", 200, 200, true, false, false, false, ""},
      {"server error", 500, 200, false, false, false, false, ""},
  };
  for (const Case& c : cases) {
    Fixture f;
    {
      // An earlier good fetch leaves a cache behind.
      auto first = f.Provider();
      first->ShouldLoad(kSignedIn);
      ASSERT_TRUE(first->Load().ok()) << c.name;
    }
    {
      // The server's handler reads these fields under the same mutex while answering a request.
      std::lock_guard lock(f.cloud.mu);
      f.cloud.complianceStatus = c.compliance;
      f.cloud.regularStatus = c.regular;
      if (c.badDigest) f.cloud.digest = "sha256:00";
      // The first fetch cached autoStart as true; serving false from here on shows which source
      // Load answered from.
      f.cloud.data = R"({"configurationFileVersion": 2, "autoStart": {"locked": true, "value": false}})";
    }
    auto p = f.Provider();
    p->ShouldLoad(LoginSettings{false, "tok", {}, false});  // reads the earlier cache
    auto bytes = p->Load();
    if (c.applies) {
      ASSERT_TRUE(bytes.ok()) << c.name << ": " << bytes.error().Message();
      EXPECT_EQ(Any::parse(**bytes)["autoStart"]["value"], false) << c.name;
    } else if (c.cached) {
      ASSERT_TRUE(bytes.ok()) << c.name;
    }
    if (c.name == "both 404") {
      // Load must fail here although a validly signed cache was there when it began, and it must
      // remove both files.
      ASSERT_FALSE(bytes.ok()) << c.name;
      // The compliance fetch's failure, as the account service's HTTP error words it.
      EXPECT_TRUE(base::HasPrefix(bytes.error().Message(), c.error)) << bytes.error().Message();
      EXPECT_NE(bytes.error().Message().find("/compliance/fetch/desktop/admin_settings/v1 failed with status 404"),
                std::string::npos)
          << bytes.error().Message();
      EXPECT_FALSE(std::filesystem::exists(f.DataFile())) << c.name;
      EXPECT_FALSE(std::filesystem::exists(f.SignatureFile())) << c.name;
    }
    if (c.name == "digest mismatch" || c.name == "server error") {
      // The fetch failed, the earlier cache answers.
      ASSERT_TRUE(bytes.ok()) << c.name;
      EXPECT_EQ(Any::parse(**bytes)["autoStart"]["value"], true) << c.name;
      EXPECT_TRUE(std::filesystem::exists(f.DataFile())) << c.name;
    }
    // No row expects a report: settings from the regular endpoint owe none, and the report that
    // the first provider never sent does not pass to the second.
    p->sendComplianceReport();
    EXPECT_EQ(f.Reports().size(), c.reportDue ? 1u : 0u) << c.name;
  }
}

TEST(CloudProviderTest, CacheIsCheckedOnEveryLook) {
  struct Case {
    std::string name;
    std::function<void(Fixture&)> change;
    bool valid;
  };
  // Replaces the middle character by 'A', or by 'B' if it is 'A' already, so the field really
  // changes while its length stays the same. The field must be a non-empty string, or the index
  // falls outside it.
  auto edit_signature = [](const std::string& field) {
    return [field](Fixture& f) {
      Any sig = Any::parse(*jsonutil::ReadBytes(f.SignatureFile()));
      std::string v = sig[field].get<std::string>();
      v[v.size() / 2] = v[v.size() / 2] == 'A' ? 'B' : 'A';
      sig[field] = v;
      // The temporary stream is closed at the end of the statement, so the whole file is on disk
      // before the next provider reads it.
      std::ofstream(f.SignatureFile()) << sig.dump();
    };
  };
  const Case cases[] = {
      {"untouched", [](Fixture&) {}, true},
      {"layout changed only",
       [](Fixture& f) {
         // Parsing and dumping again changes the bytes but not the content; this must stay valid,
         // so the check cannot depend on the file's exact layout.
         const std::string compact = Any::parse(*jsonutil::ReadBytes(f.DataFile())).dump();
         std::ofstream(f.DataFile()) << compact;
       },
       true},
      {"settings value changed",
       [](Fixture& f) {
         // Still a well-formed document with an accepted version, so the signature is what has to
         // give the change away.
         std::ofstream(f.DataFile()) << R"({"configurationFileVersion": 2, "autoStart": {"locked": true, "value": false}})";
       },
       false},
      {"version tag edited", edit_signature("0"), false},
      {"settings signature edited", edit_signature("1"), false},
      {"settings key edited", edit_signature("2"), false},
      {"timestamp edited", edit_signature("3"), false},
      {"user signature edited", edit_signature("4"), false},
      {"user key edited", edit_signature("5"), false},
      {"another user", [](Fixture& f) { f.user = "user-2"; }, false},
      {"signature file missing", [](Fixture& f) { std::filesystem::remove(f.SignatureFile()); }, false},
  };
  for (const Case& c : cases) {
    Fixture f;
    {
      auto first = f.Provider();
      first->ShouldLoad(kSignedIn);
      ASSERT_TRUE(first->Load().ok()) << c.name;
    }
    c.change(f);
    auto restarted = f.Provider();  // signed out, as after a restart
    // With a signed-out login nothing can be fetched, so the answer rests on the cache alone.
    EXPECT_EQ(restarted->ShouldLoad(LoginSettings{}), c.valid) << c.name;
    // A failed check removes both files, even when just one was edited or the signature file was
    // already missing.
    EXPECT_EQ(std::filesystem::exists(f.DataFile()), c.valid) << c.name;
    EXPECT_EQ(std::filesystem::exists(f.SignatureFile()), c.valid) << c.name;
    if (c.valid) {
      auto bytes = restarted->Load();
      ASSERT_TRUE(bytes.ok());
      EXPECT_EQ(Any::parse(**bytes), Any::parse(kSettings)) << c.name;
    }
  }
}

TEST(CloudProviderTest, UnreachableServiceAnswersFromTheCache) {
  Fixture f;
  {
    auto first = f.Provider();
    first->ShouldLoad(kSignedIn);
    ASSERT_TRUE(first->Load().ok());
  }
  auto p = f.Provider();
  // The server goes away only after Provider, which needs it to make the client. From here every
  // request fails, and Load has to fall back on the files of the first fetch.
  f.server.reset();
  ASSERT_TRUE(p->ShouldLoad(kSignedIn));
  auto bytes = p->Load();
  ASSERT_TRUE(bytes.ok()) << bytes.error().Message();
  EXPECT_EQ(Any::parse(**bytes), Any::parse(kSettings));
}

TEST(CloudProviderTest, ThroughARealProxy) {
  Fixture f;
  httptest::Tinyproxy proxy;
  auto p = f.Provider(proxy.URL());
  ASSERT_TRUE(p->ShouldLoad(kSignedIn));
  auto bytes = p->Load();
  ASSERT_TRUE(bytes.ok()) << bytes.error().Message();
  EXPECT_EQ(Any::parse(**bytes), Any::parse(kSettings));
  // Without this check the test would also pass if the client ignored the proxy and connected
  // directly.
  EXPECT_TRUE(proxy.Logged("CONNECT")) << "the request went through the proxy";
}

TEST(CloudProviderTest, PlainHTTPOnlyForTheNamedTestServer) {
  platform::testing::TempDir roaming;
  SigningService service;
  CloudService cloud;
  httptest::Server plain(false, [&](const httptest::Request& r) { return cloud.Handle(r); });
  httpclient::Client client = plain.Client();
  auto make = [&] {
    return std::make_shared<CloudProvider>(
        "admin.example", [] { return false; }, [client] { return client; }, CloudEndpoints{plain.Host(), "staging"},
        service.NewSigner(), [] { return std::string("u"); }, roaming.path());
  };
  // This attempt starts from an empty folder and fails, so it leaves no cache that could explain
  // the second provider's success.
  auto https_only = make();
  https_only->ShouldLoad(kSignedIn);
  EXPECT_FALSE(https_only->Load().ok()) << "a plain server is not spoken to over HTTPS";

  auto p = make();
  // Has to name the same host as the production endpoint, and come before the fetch.
  cloudTesting::SpeakPlainHTTPTo(*p, plain.Host());
  p->ShouldLoad(kSignedIn);
  auto bytes = p->Load();
  ASSERT_TRUE(bytes.ok()) << bytes.error().Message();
}

TEST(CloudProviderTest, LengthPrefixedFieldsNeverCollide) {
  // Both sides join to "abc"; the lengths in front keep the field boundaries apart.
  EXPECT_NE(LengthPrefixed({"ab", "c"}), LengthPrefixed({"a", "bc"}));
  EXPECT_NE(LengthPrefixed({"", "x"}), LengthPrefixed({"x", ""}));
  // An eight-byte big-endian length, here 2, then the two bytes: 10 in all. The size is passed
  // because the literal contains zero bytes, and the literal is split because "a" and "b" would
  // otherwise be read as part of the hex escape.
  EXPECT_EQ(LengthPrefixed({"ab"}), std::string("\0\0\0\0\0\0\0\x02" "ab", 10));
}

}  // namespace
}  // namespace norvak::corehost::providers

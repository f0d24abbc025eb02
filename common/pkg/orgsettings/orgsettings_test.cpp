#include "common/pkg/orgsettings/orgsettings.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "common/pkg/telemetry/telemetry_testing.h"
#include "common/pkg/telemetry/trace.h"
#include "standins/accountsettings/accountsettings.h"

namespace norvak::orgsettings {
namespace {

using standins::accountsettings::Answer;

struct Fixture {
  std::unique_ptr<standins::accountsettings::Server> server = *standins::accountsettings::Server::Start();
  std::shared_ptr<Client> client = *New({server->URL() + "/base", std::nullopt, ""});
  base::Context ctx = acctsdk::Set(base::Context::Background(), acctsdk::UserTokenKey, std::string("jwt.token"),
                                   {{acctsdk::TraceIDKey, std::string("trace-1")}});
};

RequestOption Page(int64_t n, int64_t size) {
  return [=](requestOptions& o) { o.paginationParams = acctsdk::Params{n, size, nullptr, "", ""}; };
}

TEST(ClientRequests, EveryOperation) {
  Fixture f;
  api::PutSettingsRequest put{"cat", api::Any::parse(R"({"k": 1})"), "prod", "v1"};
  api::CreatePackageRequest create;
  create.Name = "pkg1";
  api::UpdatePackageRequest update;
  update.Name = "pkg2";
  api::GetUsersInfoRequest info{"c", "p", std::vector<std::string>{"abcd"}};
  api::GetAssignedUsersRequest assigned{"c", "p", std::vector<std::string>{"abcd"}};
  const std::string b = "/base/v2/account-settings/";
  struct Case {
    std::string name;
    std::function<base::Error()> call;
    std::string method, target, body;
    std::string answer = "{}";
  };
  auto err = [](auto r) { return r.ok() ? base::Error() : r.error(); };
  const Client& c = *f.client;
  const base::Context& x = f.ctx;
  const std::vector<Case> cases = {
      {"ConvertEnterprisePackageToDefault", [&] { return c.ConvertEnterprisePackageToDefault(x, "acme", "p1"); },
       "PUT", b + "enterprise/acme/packages/p1/make-default", ""},
      {"CreateEnterprisePackage", [&] { return err(c.CreateEnterprisePackage(x, "acme", create)); }, "POST",
       b + "enterprise/acme/packages",
       R"({"category":"","description":"","name":"pkg1","payload":null,"product":"","version":""})"},
      {"DeleteCompanySettings", [&] { return c.DeleteCompanySettings(x, "co", "p", "c"); }, "DELETE",
       b + "company/co/settings/p/c", ""},
      {"DeleteEnterprisePackage", [&] { return c.DeleteEnterprisePackage(x, "acme", "p1"); }, "DELETE",
       b + "enterprise/acme/packages/p1", ""},
      {"DeleteOrgSettings", [&] { return c.DeleteOrgSettings(x, "org", "p", "c"); }, "DELETE",
       b + "org/org/settings/p/c", ""},
      {"DeleteUserSettings", [&] { return c.DeleteUserSettings(x, "u", "p", "c"); }, "DELETE",
       b + "user/u/settings/p/c", ""},
      {"GetCompanySettings", [&] { return err(c.GetCompanySettings(x, "co", "p", "c", "v")); }, "GET",
       b + "company/co/settings/p/c/v", ""},
      {"GetComplianceUserSettings", [&] { return err(c.GetComplianceUserSettings(x, "desktop", "admin_settings", "v1")); },
       "GET", b + "compliance/fetch/desktop/admin_settings/v1", ""},
      {"GetEnterprisePackage", [&] { return err(c.GetEnterprisePackage(x, "acme", "p1")); }, "GET",
       b + "enterprise/acme/packages/p1?with_settings=false&with_users=false", ""},
      {"GetEnterprisePackage paged", [&] { return err(c.GetEnterprisePackage(x, "acme", "p1", {Page(0, 0)})); },
       "GET",
       b + "enterprise/acme/packages/p1?with_settings=false&with_users=false&with_users_page=0&with_users_page_size=0",
       ""},
      {"GetEnterprisePackageForUser", [&] { return err(c.GetEnterprisePackageForUser(x, "acme", "u", "p", "c")); },
       "GET", b + "enterprise/acme/packages/user/u/p/c?with_settings=false", ""},
      {"GetEnterpriseUsersInfo", [&] { return err(c.GetEnterpriseUsersInfo(x, "acme", info)); }, "POST",
       b + "enterprise/acme/users/info", R"({"category":"c","product":"p","users":["abcd"]})", "[]"},
      {"GetOrgSettings", [&] { return err(c.GetOrgSettings(x, "org", "p", "c", "v")); }, "GET",
       b + "org/org/settings/p/c/v", ""},
      {"GetSettingsForAuthedUser", [&] { return err(c.GetSettingsForAuthedUser(x, "p", "c", "v")); }, "GET",
       b + "settings/p/c/v", ""},
      {"GetUserSettings", [&] { return err(c.GetUserSettings(x, "u", "p", "c", "v")); }, "GET",
       b + "user/u/settings/p/c/v", ""},
      {"ListEnterpriseAssignedUsers", [&] { return err(c.ListEnterpriseAssignedUsers(x, "acme", assigned, {Page(2, 5)})); },
       "POST", b + "enterprise/acme/assigned-users?page=2&page_size=5",
       R"({"category":"c","product":"p","users":["abcd"]})"},
      {"ListEnterprisePackages", [&] { return err(c.ListEnterprisePackages(x, "acme")); }, "GET",
       b + "enterprise/acme/packages?with_users=false", ""},
      {"ListEnterpriseUsers",
       [&] {
         return err(c.ListEnterpriseUsers(x, "acme", {[](requestOptions& o) {
                                            o.complianceStatusParam = std::vector<std::string>{};
                                            o.searchParam = "a b";
                                            o.withUserOption = true;  // not this operation's
                                          }}));
       },
       "GET", b + "enterprise/acme/users?compliance_status%5B%5D=&search=a+b", ""},
      {"PutCompanySettings", [&] { return c.PutCompanySettings(x, "co", put); }, "PUT", b + "company/co/settings",
       R"({"category":"cat","payload":{"k":1},"product":"prod","version":"v1"})"},
      {"PutComplianceReport",
       [&] { return c.PutComplianceReport(x, api::Any::parse(R"({"a": true})"), "https://other.example/r?data=d1&data=d2"); },
       "PUT", b + "compliance/report?data=d1", R"({"a":true})"},
      {"PutComplianceReport without data", [&] { return c.PutComplianceReport(x, api::Any::object(), "https://r.example/"); },
       "PUT", b + "compliance/report?data=", "{}"},
      {"PutOrgSettings", [&] { return c.PutOrgSettings(x, "org", put); }, "PUT", b + "org/org/settings",
       R"({"category":"cat","payload":{"k":1},"product":"prod","version":"v1"})"},
      {"PutUserSettings", [&] { return c.PutUserSettings(x, "u", put); }, "PUT", b + "user/u/settings",
       R"({"category":"cat","payload":{"k":1},"product":"prod","version":"v1"})"},
      {"UpdateEnterprisePackage", [&] { return err(c.UpdateEnterprisePackage(x, "acme", "p1", update)); }, "PATCH",
       b + "enterprise/acme/packages/p1", R"({"name":"pkg2"})"},
  };
  for (const Case& cs : cases) {
    // Every operation is answered with success, so that only the request is under test.
    f.server->Set(cs.method, cs.target.substr(0, cs.target.find('?')), {200, "application/json", cs.answer});
    size_t before = f.server->Requests().size();
    base::Error e = cs.call();
    EXPECT_FALSE(e) << cs.name << ": " << e.Message();
    auto reqs = f.server->Requests();
    ASSERT_EQ(reqs.size(), before + 1) << cs.name;
    const auto& r = reqs.back();
    EXPECT_EQ(r.Method, cs.method) << cs.name;
    EXPECT_EQ(r.Target, cs.target) << cs.name;
    EXPECT_EQ(r.Body, cs.body) << cs.name;
    EXPECT_EQ(r.Header.Get("Authorization"), "Bearer jwt.token") << cs.name;
    EXPECT_EQ(r.Header.Get("Content-Type"), cs.body.empty() ? "" : "application/json") << cs.name;
    EXPECT_FALSE(r.Header.Has("X-Source")) << cs.name << ": no identifier, no identifying headers";
  }
}

TEST(ClientRequests, TokenComesFromTheContext) {
  Fixture f;
  const std::vector<base::Context> without = {
      base::Context::Background(),
      acctsdk::Set(base::Context::Background(), acctsdk::UserTokenKey, std::string()),
      acctsdk::Set(base::Context::Background(), acctsdk::UserTokenKey, 42),
  };
  for (const base::Context& ctx : without) {
    auto r = f.client->GetSettingsForAuthedUser(ctx, "p", "c", "v");
    EXPECT_EQ(r.error().Message(), "user jwt is missing on context");
  }
  EXPECT_TRUE(f.server->Requests().empty());
  EXPECT_EQ(f.client->PutComplianceReport(f.ctx, {}, "http://a b/").Message().find("parse"), 0u);
  EXPECT_TRUE(f.server->Requests().empty()) << "a reporting URL that does not parse sends nothing";
}

TEST(ClientReplies, ByStatus) {
  Fixture f;
  f.server->SetSettings(R"({"a": 1})");
  auto fetched = f.client->GetComplianceUserSettings(f.ctx, "desktop", "admin_settings", "v1");
  ASSERT_TRUE(fetched.ok()) << fetched.error().Message();
  ASSERT_TRUE(*fetched);
  EXPECT_EQ((*fetched)->Data["a"], 1);
  EXPECT_EQ((*fetched)->Digest, standins::accountsettings::Server::Digest(R"({"a": 1})"));
  EXPECT_EQ((*fetched)->VersionTag, "v7");

  const std::string path = "/base/v2/account-settings/compliance/fetch/desktop/admin_settings/v1";
  f.server->Set("GET", path, {404, "application/json", R"({"message": "no settings"})"});
  fetched = f.client->GetComplianceUserSettings(f.ctx, "desktop", "admin_settings", "v1");
  const auto* h = base::As<acctsdk::HTTPError>(fetched.error());
  ASSERT_TRUE(h) << fetched.error().Message();
  EXPECT_EQ(h->StatusCode, 404);
  EXPECT_EQ(h->Method, "GET");
  EXPECT_EQ(h->Body, R"({"message": "no settings"})");
  EXPECT_EQ(fetched.error().Message(),
            "GET " + f.server->URL() + path + R"( failed with status 404: {"message": "no settings"})");

  f.server->Set("GET", path, {200, "text/plain", "not json"});
  fetched = f.client->GetComplianceUserSettings(f.ctx, "desktop", "admin_settings", "v1");
  ASSERT_TRUE(fetched.ok());
  EXPECT_FALSE(*fetched) << "success without a record";
  f.server->Set("GET", path, {200, "application/json", R"({"digest": 5})"});
  EXPECT_FALSE(f.client->GetComplianceUserSettings(f.ctx, "desktop", "admin_settings", "v1").ok());
}

TEST(ClientRequests, EachRequestCarriesItsSpanToTheService) {
  Fixture f;
  telemetry::testing::LoopbackTelemetry telemetry;
  auto [ctx, caller] = telemetry::StartSpan(f.ctx, "fetch");
  ASSERT_TRUE(f.client->GetSettingsForAuthedUser(ctx, "p", "c", "v").ok());
  caller.End();
  const auto& id = caller.Context().trace_id;
  const std::string trace = base::HexEncode(std::string_view(reinterpret_cast<const char*>(id.data()), id.size()));
  auto reqs = f.server->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const std::string parent = reqs[0].Header.Get("traceparent");
  EXPECT_NE(parent.find(trace), std::string::npos) << parent << " does not carry " << trace;
  EXPECT_EQ(reqs[0].Header.Get("Authorization"), "Bearer jwt.token");
}

}  // namespace
}  // namespace norvak::orgsettings

#include "common/pkg/orgsettings/orgsettingsapi/client.h"

#include <gtest/gtest.h>

#include "standins/accountsettings/accountsettings.h"

namespace norvak::orgsettings::orgsettingsapi {
namespace {

using standins::accountsettings::Answer;

TEST(Requests, BuildersJoinEscapeAndQuery) {
  // Each builder runs while the table is being filled, so a failed build is stored in req and
  // reported by the loop under the case's name.
  struct Case {
    std::string name;
    RequestResult req;
    std::string method, url;
  };
  ListEnterprisePackageParams list;
  list.Page = 2;
  list.PageSize = 10;
  // A value set to false must still reach the query: the expected URL ends in with_users=false.
  list.WithUsers = false;
  list.Search = "x y";
  GetEnterpriseUsersParams users;
  // Two values repeat the key, giving compliance_status[]=a and compliance_status[]=b with the
  // brackets escaped as %5B%5D.
  users.ComplianceStatus = std::vector<std::string>{"a", "b"};
  GetEnterpriseUsersParams emptyList;
  // A list that is set but empty still writes its key, with nothing after the equals sign.
  emptyList.ComplianceStatus = std::vector<std::string>{};
  // Left at its defaults on purpose: passing the record writes "data=", while passing nullptr
  // leaves out the question mark and the whole query.
  ReportUserComplianceParams report;
  // Base URLs with and without a closing slash must join to the same path. A path segment is
  // escaped as a unit, so "a/b c@d:e" becomes "a%2Fb%20c@d:e" and its slash cannot split the path;
  // in a query the space of "x y" becomes a plus sign instead.
  const std::vector<Case> cases = {
      {"host only", NewGetSettingsForUserRequest("https://h.example", "desktop", "admin_settings", "v1"), "GET",
       "https://h.example/v2/account-settings/settings/desktop/admin_settings/v1"},
      {"prefix", NewGetSettingsForUserRequest((*NewClient("https://h.example/api"))->Server, "p", "c", "v"), "GET",
       "https://h.example/api/v2/account-settings/settings/p/c/v"},
      {"prefix with slash", NewGetSettingsForUserRequest("https://h.example/api/", "p", "c", "v"), "GET",
       "https://h.example/api/v2/account-settings/settings/p/c/v"},
      {"escaped segment", NewListEnterprisePackageRequest("https://h/", "a/b c@d:e", nullptr), "GET",
       "https://h/v2/account-settings/enterprise/a%2Fb%20c@d:e/packages"},
      {"list query", NewListEnterprisePackageRequest("https://h/", "e", &list), "GET",
       "https://h/v2/account-settings/enterprise/e/packages?page=2&page_size=10&search=x+y&with_users=false"},
      {"list values", NewGetEnterpriseUsersRequest("https://h/", "e", &users), "GET",
       "https://h/v2/account-settings/enterprise/e/users?compliance_status%5B%5D=a&compliance_status%5B%5D=b"},
      {"empty list", NewGetEnterpriseUsersRequest("https://h/", "e", &emptyList), "GET",
       "https://h/v2/account-settings/enterprise/e/users?compliance_status%5B%5D="},
      {"empty data", NewReportUserComplianceRequest("https://h/", &report, Any::object()), "PUT",
       "https://h/v2/account-settings/compliance/report?data="},
      {"no query record", NewReportUserComplianceRequest("https://h/", nullptr, Any::object()), "PUT",
       "https://h/v2/account-settings/compliance/report"},
      {"entity", NewDeleteSelfAssignedSettingsRequest("https://h/", "org", "acme", "p", "c"), "DELETE",
       "https://h/v2/account-settings/org/acme/settings/p/c"},
      {"make default", NewMakeDefaultEnterprisePackageByIDRequest("https://h/", "e", "id"), "PUT",
       "https://h/v2/account-settings/enterprise/e/packages/id/make-default"},
  };
  for (const Case& c : cases) {
    // Stops here on a failed build, because the next checks dereference the request.
    ASSERT_TRUE(c.req.ok()) << c.name << ": " << c.req.error().Message();
    EXPECT_EQ((*c.req)->Method, c.method) << c.name;
    EXPECT_EQ((*c.req)->URL.String(), c.url) << c.name;
  }
  // A host with a space cannot be parsed, and the builder must hand back an error instead of a
  // request.
  auto bad = NewGetSettingsForUserRequest("http://a b:x/", "p", "c", "v");
  EXPECT_FALSE(bad.ok());
  auto def = NewMakeDefaultEnterprisePackageByIDRequest("https://h/", "e", "id");
  // An operation without a payload sends neither a body nor a Content-Type, even though its method
  // is PUT.
  EXPECT_FALSE((*def)->Body);
  EXPECT_FALSE((*def)->Header.Has("Content-Type"));
}

// The API layer on its own passes error replies through, so every typed field can be seen.
struct Fixture {
  // Must stay declared before client: members are initialised in declaration order, and client's
  // initialiser reads server->URL().
  std::unique_ptr<standins::accountsettings::Server> server = *standins::accountsettings::Server::Start();
  std::shared_ptr<ClientWithResponses> client = *NewClientWithResponses(
      server->URL(), {WithRequestEditorFn([](const base::Context&, httpclient::Request& r) {
        r.Header.Set("Authorization", "Bearer t");
        return base::Error();
      })});
  base::Context ctx = base::Context::Background();
};

// Sends the same call once per canned answer and checks which typed field was filled. A field
// needs both its own status and a JSON content type; otherwise the call still succeeds, with just
// the status and the raw Body, as for 418.
TEST(Responses, TypedFieldByStatusAndContentType) {
  Fixture f;
  const std::string settings = "/v2/account-settings/settings/p/c/v";
  struct Case {
    std::string name;
    Answer answer;
    int status;
    // The first three say which typed field must be set. With decodeError the call itself must
    // fail, so the case's status of 0 is never compared.
    bool json200, json404, json500, decodeError;
  };
  // The media type is compared with its case: a charset suffix still fills JSON200, but
  // APPLICATION/JSON does not. An empty body declared as JSON is an error, not an unset field.
  const std::vector<Case> cases = {
      {"json with charset", {200, "application/json; charset=utf-8", R"({"data": {"a": 1}, "version_tag": "t"})"},
       200, true, false, false, false},
      {"plain text", {200, "text/plain", "hello"}, 200, false, false, false, false},
      {"capitals", {200, "APPLICATION/JSON", "{}"}, 200, false, false, false, false},
      {"empty json body", {200, "application/json", ""}, 0, false, false, false, true},
      {"not found", {404, "application/json", R"({"message": "none", "errinfo": {}})"}, 404, false, true, false, false},
      {"server error", {500, "application/json", R"({"message": "x", "errinfo": {}})"}, 500, false, false, true, false},
      {"teapot", {418, "application/json", "{}"}, 418, false, false, false, false},
  };
  for (const Case& c : cases) {
    f.server->Set("GET", settings, c.answer);
    auto r = f.client->GetSettingsForUserWithResponse(f.ctx, "p", "c", "v");
    if (c.decodeError) {
      EXPECT_FALSE(r.ok()) << c.name;
      // A failed call has no reply to look at, so the remaining checks are skipped.
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().Message();
    EXPECT_EQ((*r)->StatusCode(), c.status) << c.name;
    EXPECT_EQ((*r)->Body, c.answer.Body) << c.name;
    EXPECT_EQ(bool((*r)->JSON200), c.json200) << c.name;
    EXPECT_EQ(bool((*r)->JSON404), c.json404) << c.name;
    EXPECT_EQ(bool((*r)->JSON500), c.json500) << c.name;
    // The reader has already drained the HTTP body into Body, so reading it again must fail or
    // give nothing.
    auto again = httpclient::ReadAll(*(*r)->HTTPResponse->Body);
    EXPECT_TRUE(!again.ok() || again->empty()) << c.name << ": the bytes live only in Body";
  }
  // A reply object that never received an HTTP response must answer with zero and empty text.
  EXPECT_EQ(GetSettingsForUserResponse{}.StatusCode(), 0);
  EXPECT_EQ(GetSettingsForUserResponse{}.Status(), "");
}

// Shows that each operation fills typed fields only for the statuses it declares, and that replies
// without a typed field remain readable through StatusCode and Body.
TEST(Responses, DeclaredStatusesPerOperation) {
  Fixture f;
  const std::string packages = "/v2/account-settings/enterprise/e/packages";
  f.server->Set("POST", packages, {201, "application/json", R"({"ignored_users": [], "package_id": "p1"})"});
  auto created = f.client->CreateEnterprisePackageWithResponse(f.ctx, "e", CreatePackageRequest{});
  ASSERT_TRUE(created.ok());
  ASSERT_TRUE((*created)->JSON201);
  EXPECT_EQ((*created)->JSON201->PackageId, "p1");
  f.server->Set("POST", packages, {200, "application/json", R"({"package_id": "p1"})"});
  created = f.client->CreateEnterprisePackageWithResponse(f.ctx, "e", CreatePackageRequest{});
  EXPECT_FALSE((*created)->JSON201) << "201 is declared, not 200";

  f.server->Set("PATCH", packages + "/p1", {409, "application/json", R"({"errinfo": {"type": "t"}, "message": "m"})"});
  auto updated = f.client->UpdateEnterprisePackageByIDWithResponse(f.ctx, "e", "p1", UpdatePackageRequest{});
  ASSERT_TRUE((*updated)->JSON409);
  // The space after the colon proves that errinfo is kept as it arrived; encoding it again would
  // give compact text.
  EXPECT_EQ((*updated)->JSON409->Errinfo.raw(), R"({"type": "t"})");
  f.server->Set("GET", "/v2/account-settings/settings/p/c/v", {409, "application/json", "{}"});
  // A 409 must not land in the field of another error status.
  EXPECT_FALSE((*f.client->GetSettingsForUserWithResponse(f.ctx, "p", "c", "v"))->JSON404);

  f.server->Set("DELETE", packages + "/p1", {204, "", ""});
  auto deleted = f.client->DeleteEnterprisePackageByIDWithResponse(f.ctx, "e", "p1");
  EXPECT_EQ((*deleted)->StatusCode(), 204);
  EXPECT_TRUE((*deleted)->Body.empty());

  f.server->Set("POST", "/v2/account-settings/enterprise/e/users/info", {200, "application/json", "[]"});
  auto info = f.client->GetEnterpriseUserPackageInfoWithResponse(f.ctx, "e", GetUsersInfoRequest{});
  // The reply is a bare array, so "[]" gives a field that is set and holds an empty list; the two
  // checks are separate for that reason.
  ASSERT_TRUE((*info)->JSON200);
  EXPECT_TRUE((*info)->JSON200->empty());

  f.server->Set("GET", "/v2/account-settings/enterprise/e/users/export", {200, "text/csv", "a,b\n1,2\n"});
  auto csv = f.client->GetEnterpriseUsersCSVWithResponse(f.ctx, "e", nullptr);
  // CSV has no typed form here, so the caller takes the text from Body unchanged.
  EXPECT_EQ((*csv)->Body, "a,b\n1,2\n");
}

// Follows a request from its editors to the bytes the server receives. Client-wide editors run
// before those given with the call, and the first error ends the chain.
TEST(Requests, EditorsAndBodies) {
  Fixture f;
  // Shared by the three editors through reference capture, so it records the order in which they
  // really ran.
  std::vector<std::string> order;
  auto client = *NewClientWithResponses(f.server->URL(), {WithRequestEditorFn([&](const base::Context&, httpclient::Request& r) {
                                                             order.push_back("client");
                                                             r.Header.Set("Authorization", "Bearer t");
                                                             return base::Error();
                                                           })});
  // Returns an error, so the editor after it must not run, the call must return "stop" and no
  // request may leave the client.
  auto fail = [&](const base::Context&, httpclient::Request&) {
    order.push_back("call");
    return base::Error::New("stop");
  };
  auto never = [&](const base::Context&, httpclient::Request&) {
    order.push_back("never");
    return base::Error();
  };
  auto r = client->GetSettingsForUserWithResponse(f.ctx, "p", "c", "v", {fail, never});
  EXPECT_EQ(r.error().Message(), "stop");
  EXPECT_EQ(order, (std::vector<std::string>{"client", "call"}));
  EXPECT_TRUE(f.server->Requests().empty()) << "nothing was sent";

  // The WithBody form sends the caller's content type and bytes untouched; the plain form below
  // encodes a record and sets application/json itself.
  auto put = client->PutSelfAssignedSettingsWithBodyWithResponse(f.ctx, "user", "u1", "text/x-own",
                                                                 httpclient::StringBody("raw bytes"));
  ASSERT_TRUE(put.ok());
  auto json = client->PutSelfAssignedSettingsWithResponse(f.ctx, "user", "u1", PutSettingsRequest{"c", Any::object(), "p", "v"});
  ASSERT_TRUE(json.ok());
  auto reqs = f.server->Requests();
  // The stopped call left no trace, so exactly the two PUTs are recorded, in sending order.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Header.Get("Content-Type"), "text/x-own");
  EXPECT_EQ(reqs[0].Body, "raw bytes");
  EXPECT_EQ(reqs[1].Header.Get("Content-Type"), "application/json");
  EXPECT_EQ(reqs[1].Body, R"({"category":"c","payload":{},"product":"p","version":"v"})");
}

}  // namespace
}  // namespace norvak::orgsettings::orgsettingsapi

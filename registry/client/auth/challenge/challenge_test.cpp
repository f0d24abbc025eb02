/*
 * Checks the parsing of single header values and the manager's bookkeeping. The parser runs over a
 * table of well-formed and broken values; the manager is fed responses built by hand, so no
 * network is involved.
 */
#include "registry/client/auth/challenge/challenge.h"

#include <gtest/gtest.h>

namespace norvak::registry::client::auth::challenge {
namespace {

TEST(ParseValueAndParams, HeaderValues) {
  using P = std::map<std::string, std::string>;
  struct Case {
    std::string value;
    Challenge want;
  } cases[] = {
      {R"(BeArEr realm="https://a/token", service="reg",scope="repository:x:pull")",
       {"bearer", P{{"realm", "https://a/token"}, {"service", "reg"}, {"scope", "repository:x:pull"}}}},
      {R"(Bearer realm="a\"b")", {"bearer", P{{"realm", "a\"b"}}}},
      {R"(Bearer realm="never closed)", {"bearer", P{}}},
      {R"(Bearer realm="",service="s")", {"bearer", P{}}},
      {R"(Bearer realm = "x")", {"bearer", P{}}},
      {R"(Bearer realm="x" service="y")", {"bearer", P{{"realm", "x"}}}},
      {R"(Basic realm="x", Bearer realm="y")", {"basic", P{{"realm", "x"}}}},
      {R"(Bearer REALM="Case",realm="last")", {"bearer", P{{"realm", "last"}}}},
      {R"( Bearer realm="x")", {"", P{}}},
      {R"(,Bearer)", {"", P{}}},
  };
  // A malformed parameter ends the parse without discarding the scheme or what came before it:
  // realm = "x" stops at the space before '=', and a missing comma stops before service. A leading
  // space or comma leaves even the scheme empty.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(ParseValueAndParams(c.value), c.want);
  }
}

// The request is attached because the manager takes its key from the request's URL.
httpclient::Response Answer(int status, const std::string& url, std::vector<std::string> challenges) {
  httpclient::Response r;
  r.StatusCode = status;
  for (auto& c : challenges) r.Header.Add("WWW-Authenticate", c);
  r.Request = std::make_shared<httpclient::Request>();
  r.Request->URL = *base::ParseURL(url);
  return r;
}

TEST(Manager, KeysAndReplacement) {
  auto m = NewSimpleManager();
  // Upper-case host, default port and query are all normalized away, so the lookup below finds
  // this entry.
  ASSERT_FALSE(m->AddResponse(Answer(401, "https://REG.example/v2/?q=1", {R"(Bearer realm="r")", R"(Basic realm="b")"})));
  auto same = m->GetChallenges(*base::ParseURL("https://reg.example:443/v2/"));
  ASSERT_EQ(same->size(), 2u);
  EXPECT_EQ((*same)[0].Scheme, "bearer");
  EXPECT_EQ((*same)[1].Scheme, "basic");
  // The scheme is part of the key: http becomes port 80 and finds nothing.
  EXPECT_TRUE(m->GetChallenges(*base::ParseURL("http://reg.example/v2/"))->empty());
  ASSERT_FALSE(m->AddResponse(Answer(401, "http://[::1]/v2/", {R"(Basic realm="b")"})));
  EXPECT_EQ(m->GetChallenges(*base::ParseURL("http://[::1]:80/v2/"))->size(), 1u);
  // A later answer that is not a 401 clears them.
  ASSERT_FALSE(m->AddResponse(Answer(200, "https://reg.example/v2/", {})));
  EXPECT_TRUE(m->GetChallenges(*base::ParseURL("https://reg.example/v2/"))->empty());

  // Without a request there is no URL to file the challenges under.
  httpclient::Response orphan;
  orphan.StatusCode = 401;
  EXPECT_EQ(m->AddResponse(orphan).Message(), "missing request reference");
}

}  // namespace
}  // namespace norvak::registry::client::auth::challenge

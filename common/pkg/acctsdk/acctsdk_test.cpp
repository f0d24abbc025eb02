/*
 * Exercises the context values, the error matching, the client and the page links. The client test
 * sends real requests to a local test server, then checks both what the caller got back and the
 * headers the server recorded. The other tests need no server.
 */
#include "common/pkg/acctsdk/acctsdk.h"

#include <gtest/gtest.h>

#include "common/pkg/httpclient/httptest/server.h"

namespace norvak::acctsdk {
namespace {

TEST(ContextValues, SetAndGet) {
  base::Context bg = base::Context::Background();
  EXPECT_EQ(Get<std::string>(bg, UserTokenKey).error().Message(), "context value not found");
  // The value is present but is an int, so asking for text gives the type error and not the
  // missing one.
  EXPECT_EQ(Get<std::string>(Set(bg, UserTokenKey, 7), UserTokenKey).error().Message(), "context value is invalid");
  EXPECT_EQ(*Get<std::string>(Set(bg, UserTokenKey, std::string()), UserTokenKey), "");
  // A bare 3 works as a key because ContextKey is a plain int.
  base::Context three = Set(bg, UserTokenKey, std::string("t"), {{TraceIDKey, std::string("id")}, {3, 3}});
  EXPECT_EQ(*Get<std::string>(three, UserTokenKey), "t");
  EXPECT_EQ(*Get<std::string>(three, TraceIDKey), "id");
  EXPECT_EQ(*Get<int>(three, 3), 3);
}

TEST(HTTPErrors, TextAndMatching) {
  HTTPError e("", "https://h/x", 404, "no such package here");
  EXPECT_EQ(e.Message(), "request https://h/x failed with status 404: no such package here");
  EXPECT_TRUE(e.SkipReport());
  // The method and URL differ from those of e, so a match shows that they play no part.
  auto target = [](int status, std::string body) {
    return base::Error(std::make_shared<HTTPError>("PUT", "other", status, std::move(body)));
  };
  EXPECT_TRUE(e.Is(target(0, "")));
  EXPECT_TRUE(e.Is(target(404, "package")));
  EXPECT_FALSE(e.Is(target(404, "user")));
  EXPECT_FALSE(e.Is(target(500, "")));
  EXPECT_FALSE(e.Is(base::Error::New("404")));
  EXPECT_FALSE(HTTPError("GET", "u", 503, "").SkipReport());
}

TEST(ClientDo, IdentifierCompatModeAndDoJSON) {
  auto server = *httpclient::httptest::Server::Start([](const httpclient::httptest::RecordedRequest& r) {
    if (r.Target == "/fail") return httpclient::httptest::Reply{409, {}, "taken"};
    return httpclient::httptest::Reply{200, {}, R"({"a": 1})"};
  });
  auto req = [&](std::string path) {
    auto r = *httpclient::NewRequestWithContext(base::Context::Background(), "GET", server->URL() + path);
    r->Header.Set("User-Agent", "caller");
    return r;
  };
  auto named = New({WithIdentifier("  tool ", {"1.0"}), WithV0CompatMode(), WithTracing()});
  EXPECT_EQ(named->identifier(), "tool  1.0");
  // Even in compatibility mode a 200 comes back with its body open, so the test closes it.
  auto resp = named->Do(req("/ok"));
  ASSERT_TRUE(resp.ok());
  (*resp)->Body->Close().IgnoreError();
  // The 409 arrives as the result's error, with the body already read into it.
  auto failed = named->Do(req("/fail"));
  const HTTPError* h = base::As<HTTPError>(failed.error());
  ASSERT_TRUE(h);
  EXPECT_EQ(h->Body, "taken");
  EXPECT_EQ(h->Method, "GET");
  EXPECT_EQ(h->URL, server->URL() + "/fail");

  auto plain = New({WithIdentifier("")});
  EXPECT_EQ(plain->identifier(), "");
  std::string seen;
  auto [ok, err] = plain->DoJSON(req("/ok"), [&](std::string_view body) {
    seen = body;
    return base::Error();
  });
  EXPECT_FALSE(err);
  EXPECT_EQ(seen, R"({"a": 1})");
  // This client has no compatibility mode, so Do succeeds and DoJSON itself makes the HTTPError
  // from the 409.
  auto [bad, status] = plain->DoJSON(req("/fail"));
  EXPECT_EQ(base::As<HTTPError>(status)->StatusCode, 409);
  auto reqs = server->Requests();
  // Two requests from each client, in sending order: entries 0 and 1 come from the named one, 2
  // and 3 from the plain one.
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].Header.Get("X-Source"), "tool  1.0");
  EXPECT_EQ(reqs[0].Header.Get("User-Agent"), "tool  1.0");
  EXPECT_EQ(reqs[2].Header.Get("User-Agent"), "caller") << "no identifier leaves the headers";
}

TEST(Pagination, Params) {
  auto u = std::make_shared<base::URL>(*base::ParseURL("https://h/list?q=x&page=1"));
  Params p{1, 10, u, "page", "size"};
  EXPECT_EQ(p.GetOffset(), 0);
  // The existing page=1 is replaced, q is kept, and the size appears because 10 is not the
  // default. Page 1 of 10 leaves items up to 25, hence a next page.
  EXPECT_EQ(*p.NextURL(25), "https://h/list?page=2&q=x&size=10");
  EXPECT_FALSE(p.NextURL(10));
  EXPECT_FALSE(p.PreviousURL());
  Params third{3, 25, u, "page", "size"};
  // A size of 25 is the default and is left out of the link.
  EXPECT_EQ(*third.PreviousURL(), "https://h/list?page=2&q=x");
  base::Values v;
  Params{2, 5, nullptr, "", ""}.ToValues(v);
  EXPECT_EQ(base::EncodeValues(v), "page=2&page_size=5");
}

}  // namespace
}  // namespace norvak::acctsdk

#include "base/url.h"

#include <gtest/gtest.h>

namespace norvak::base {
namespace {

TEST(URL, ParsesAndRoundTrips) {
  const struct {
    const char* in;
    const char* scheme;
    const char* host;
    const char* path;
    const char* raw_path;
    const char* raw_query;
    const char* fragment;
    const char* out;  // String(); nullptr means the input itself
  } cases[] = {
      {"http://www.google.com", "http", "www.google.com", "", "", "", "", nullptr},
      {"http://www.google.com/file%20one%26two", "http", "www.google.com", "/file one&two", "/file%20one%26two", "", "",
       nullptr},
      {"http://www.google.com/#", "http", "www.google.com", "/", "", "", "", "http://www.google.com/"},
      {"http://www.google.com/?foo=bar?", "http", "www.google.com", "/", "", "foo=bar?", "", nullptr},
      {"http://www.google.com/a%20b?q=c+d", "http", "www.google.com", "/a b", "", "q=c+d", "", nullptr},
      {"http://www.google.com/?q=go+language#foo%26bar", "http", "www.google.com", "/", "", "q=go+language", "foo&bar",
       nullptr},
      {"/foo?query=http://bad", "", "", "/foo", "", "query=http://bad", "", nullptr},
      {"//foo", "", "foo", "", "", "", "", nullptr},
      {"///threeslashes", "", "", "///threeslashes", "", "", "", nullptr},
      {"file:///home/adg/rabbits", "file", "", "/home/adg/rabbits", "", "", "", nullptr},
      {"file:///C:/FooBar/Baz.txt", "file", "", "/C:/FooBar/Baz.txt", "", "", "", nullptr},
      {"mailto:/webmaster@golang.org", "mailto", "", "/webmaster@golang.org", "", "", "", nullptr},
      {"a/b/c", "", "", "a/b/c", "", "", "", nullptr},
      {"http://[fe80::1]:8080/", "http", "[fe80::1]:8080", "/", "", "", "", nullptr},
      {"http://[fe80::1%25en0]/", "http", "[fe80::1%en0]", "/", "", "", "", nullptr},
      {"http://[fe80::1%25%65%6e%301-._~]/", "http", "[fe80::1%en01-._~]", "/", "", "", "",
       "http://[fe80::1%25en01-._~]/"},
      {"http://rest.rsc.io/foo%2fbar/baz%2Fquux?alt=media", "http", "rest.rsc.io", "/foo/bar/baz/quux",
       "/foo%2fbar/baz%2Fquux", "alt=media", "", nullptr},
      {"mysql://a,b,c/bar", "mysql", "a,b,c", "/bar", "", "", "", nullptr},
      {"scheme://!$&'()*+,;=hello!:1/path", "scheme", "!$&'()*+,;=hello!:1", "/path", "", "", "", nullptr},
      {"http://host/!$&'()*+,;=:@[hello]", "http", "host", "/!$&'()*+,;=:@[hello]", "/!$&'()*+,;=:@[hello]", "", "",
       nullptr},
      {"http://hello.%e4%b8%96%e7%95%8c.com/foo", "http", "hello.\u4e16\u754c.com", "/foo", "", "", "",
       "http://hello.%E4%B8%96%E7%95%8C.com/foo"},
      {"http://example.com//foo", "http", "example.com", "//foo", "", "", "", nullptr},
      {"tcp://[2020::2020:20:2020:2020%25Windows%20Loves%20Spaces]:2020", "tcp",
       "[2020::2020:20:2020:2020%Windows Loves Spaces]:2020", "", "", "", "", nullptr},
      {"MaIlTo:webmaster@golang.org", "mailto", "", "", "", "", "", "mailto:webmaster@golang.org"},
      {"magnet:?xt=urn:btih:c12f&dn", "magnet", "", "", "", "xt=urn:btih:c12f&dn", "", nullptr},
      // A path that begins with "//" and has no authority before it keeps its second slash
      // escaped, or it would read back as a host.
      {"/%2F x", "", "", "// x", "/%2F x", "", "", "/%2F%20x"},
      {"/%2Fhost/\u00e9", "", "", "//host/\u00e9", "/%2Fhost/\u00e9", "", "", "/%2Fhost/%C3%A9"},
      {"http:/%2F/ x", "http", "", "/// x", "/%2F/ x", "", "", "http:/%2F/%20x"},
      {"///a b", "", "", "///a b", "///a b", "", "", "///a%20b"},
      // A zone's bytes past ASCII are written escaped, and read back so.
      {"http://[fe80::1%25\u00e9]/", "http", "[fe80::1%\u00e9]", "/", "", "", "", "http://[fe80::1%25%C3%A9]/"},
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.in);
    ASSERT_TRUE(u.ok()) << c.in << ": " << u.error().Message();
    EXPECT_EQ(u->Scheme, c.scheme) << c.in;
    EXPECT_EQ(u->Host, c.host) << c.in;
    EXPECT_EQ(u->Path, c.path) << c.in;
    EXPECT_EQ(u->RawPath, c.raw_path) << c.in;
    EXPECT_EQ(u->RawQuery, c.raw_query) << c.in;
    EXPECT_EQ(u->Fragment, c.fragment) << c.in;
    EXPECT_EQ(u->String(), c.out ? c.out : c.in);
    // What is printed reads back as the same URL.
    auto again = ParseURL(u->String());
    ASSERT_TRUE(again.ok()) << c.in << ": " << again.error().Message();
    EXPECT_EQ(again->Scheme, u->Scheme) << c.in;
    EXPECT_EQ(again->Host, u->Host) << c.in;
    EXPECT_EQ(again->Path, u->Path) << c.in;
    EXPECT_EQ(again->RawQuery, u->RawQuery) << c.in;
    EXPECT_EQ(again->Fragment, u->Fragment) << c.in;
    EXPECT_EQ(again->String(), u->String()) << c.in;
  }
}

TEST(URL, OpaqueForceQueryAndUserinfo) {
  auto opaque = *ParseURL("http:www.google.com/?q=go+language");
  EXPECT_EQ(opaque.Opaque, "www.google.com/");
  EXPECT_EQ(opaque.String(), "http:www.google.com/?q=go+language");

  auto force = *ParseURL("http://www.google.com/?");
  EXPECT_TRUE(force.ForceQuery);
  EXPECT_EQ(force.String(), "http://www.google.com/?");

  const struct {
    const char* in;
    const char* user;
    const char* password;
    bool password_set;
    const char* out;
  } users[] = {
      {"ftp://john%20doe@www.google.com/", "john doe", "", false, "ftp://john%20doe@www.google.com/"},
      {"http://user:password@google.com", "user", "password", true, "http://user:password@google.com"},
      {"http://j@ne:password@google.com/p@th?q=@go", "j@ne", "password", true,
       "http://j%40ne:password@google.com/p@th?q=@go"},
      {"http://jane:p@ssword@google.com", "jane", "p@ssword", true, "http://jane:p%40ssword@google.com"},
      {"http://%3Fam:pa%3Fsword@google.com", "?am", "pa?sword", true, "http://%3Fam:pa%3Fsword@google.com"},
      {"http://user:@host", "user", "", true, "http://user:@host"},
  };
  for (const auto& c : users) {
    auto u = ParseURL(c.in);
    ASSERT_TRUE(u.ok()) << c.in;
    ASSERT_TRUE(u->User.has_value()) << c.in;
    EXPECT_EQ(u->User->username, c.user);
    EXPECT_EQ(u->User->password, c.password);
    EXPECT_EQ(u->User->password_set, c.password_set);
    EXPECT_EQ(u->String(), c.out);
  }

  URL built;
  built.Scheme = "http";
  built.Host = "example.com";
  built.User = UserPassword("a b", "c:d/e");
  built.Path = "this:that/x y";
  EXPECT_EQ(built.String(), "http://a%20b:c%3Ad%2Fe@example.com/this:that/x%20y");
  URL relative;
  relative.Path = "this:that";
  EXPECT_EQ(relative.String(), "./this:that");
}

TEST(URL, HostPortAndRequestURI) {
  auto v6 = *ParseURL("http://[fe80::1]:8080/a%20b?x=1");
  EXPECT_EQ(v6.Hostname(), "fe80::1");
  EXPECT_EQ(v6.Port(), "8080");
  EXPECT_EQ(v6.RequestURI(), "/a%20b?x=1");
  auto plain = *ParseURL("http://example.com");
  EXPECT_EQ(plain.Hostname(), "example.com");
  EXPECT_EQ(plain.Port(), "");
  EXPECT_EQ(plain.RequestURI(), "/");
  EXPECT_TRUE(plain.IsAbs());
  EXPECT_FALSE(ParseURL("/x")->IsAbs());
  URL opaque;
  opaque.Scheme = "http";
  opaque.Opaque = "//example.com/x";
  EXPECT_EQ(opaque.RequestURI(), "http://example.com/x");
}

TEST(URL, ParseErrorsAsGo) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"cache_object:foo", R"(parse "cache_object:foo": first path segment in URL cannot contain colon)"},
      {":foo", R"(parse ":foo": missing protocol scheme)"},
      {"http://foo\nbar", R"(parse "http://foo\nbar": net/url: invalid control character in URL)"},
      {"http://[::1]:namedport", R"(parse "http://[::1]:namedport": invalid port ":namedport" after host)"},
      {"http://x:namedport", R"(parse "http://x:namedport": invalid port ":namedport" after host)"},
      {"http://[::1]a", R"(parse "http://[::1]a": invalid port "a" after host)"},
      {"http://[::1", R"(parse "http://[::1": missing ']' in host)"},
      {"http://[fe80::1%en0]/", R"(parse "http://[fe80::1%en0]/": invalid URL escape "%en")"},
      {"http://%41:8080/", R"(parse "http://%41:8080/": invalid URL escape "%41")"},
      {"http://a b.com/", R"(parse "http://a b.com/": invalid character " " in host name)"},
      {"http://user^:passwd@host", R"(parse "http://user^:passwd@host": net/url: invalid userinfo)"},
      {"%", R"(parse "%": invalid URL escape "%")"},
      {"a%zz", R"(parse "a%zz": invalid URL escape "%zz")"},
      {"http://x/#%zz", R"(parse "http://x/#%zz": invalid URL escape "%zz")"},
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.in);
    ASSERT_FALSE(u.ok()) << c.in;
    EXPECT_EQ(u.error().Message(), c.want);
    EXPECT_NE(As<URLError>(u.error()), nullptr);
  }
}

TEST(URL, ResolveReferenceRFC3986) {
  const auto base = *ParseURL("http://a/b/c/d;p?q");
  const struct {
    const char* ref;
    const char* want;
  } cases[] = {
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"},
      {";x", "http://a/b/c/;x"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"./g/.", "http://a/b/c/g/"},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/../y", "http://a/b/c/y"},
  };
  for (const auto& c : cases) {
    auto ref = ParseURL(c.ref);
    ASSERT_TRUE(ref.ok()) << c.ref;
    EXPECT_EQ(base.ResolveReference(*ref).String(), c.want) << c.ref;
  }
  EXPECT_EQ(ParseURL("http://foo.com/bar")->ResolveReference(*ParseURL("mailto:foo@example.com")).String(),
            "mailto:foo@example.com");
  EXPECT_EQ(ParseURL("http://foo.com/")->ResolveReference(*ParseURL("https://bar.com/?")).String(),
            "https://bar.com/?");
}

TEST(Query, ParseAndEncode) {
  auto q = ParseQuery("a=1&a=2&a=banana&ascii=%3Ckey%3A+0x90%3E&b&a%3Bb=%3B");
  ASSERT_TRUE(q.ok());
  EXPECT_EQ(*q, (Values{{"a", {"1", "2", "banana"}}, {"ascii", {"<key: 0x90>"}}, {"b", {""}}, {"a;b", {";"}}}));

  const struct {
    const char* in;
    const char* err;
  } bad[] = {
      {"a=1;b=2", "invalid semicolon separator in query"},
      {"a=1&a=2;a=banana", "invalid semicolon separator in query"},
      {"a=%zz", R"(invalid URL escape "%zz")"},
  };
  for (const auto& c : bad) {
    auto got = ParseQuery(c.in);
    ASSERT_FALSE(got.ok()) << c.in;
    EXPECT_EQ(got.error().Message(), c.err);
  }
  // Query() keeps what parsed.
  EXPECT_EQ(ParseURL("http://x/?a=1&b=2;c=3&d=%zz&e=5")->Query(), (Values{{"a", {"1"}}, {"e", {"5"}}}));

  EXPECT_EQ(EncodeValues({}), "");
  EXPECT_EQ(EncodeValues({{"q", {"puppies"}}, {"oe", {"utf8"}}}), "oe=utf8&q=puppies");
  EXPECT_EQ(EncodeValues({{"q", {"dogs", "&", "7"}}}), "q=dogs&q=%26&q=7");
  EXPECT_EQ(EncodeValues({{"a b", {"é~ x"}}}), "a+b=%C3%A9~+x");
}

TEST(Escaping, MatchesGoTables) {
  const std::string all = " ?&=#+%!<>#\"{}|\\^[]`\u263a\t:/@$'()*,;";
  EXPECT_EQ(QueryEscape(all),
            "+%3F%26%3D%23%2B%25%21%3C%3E%23%22%7B%7D%7C%5C%5E%5B%5D%60%E2%98%BA%09%3A%2F%40%24%27%28%29%2A%2C%3B");
  EXPECT_EQ(PathEscape(all),
            "%20%3F&=%23+%25%21%3C%3E%23%22%7B%7D%7C%5C%5E%5B%5D%60%E2%98%BA%09:%2F@$%27%28%29%2A%2C%3B");
  EXPECT_EQ(QueryEscape("10%"), "10%25");
  EXPECT_EQ(PathEscape("a/b"), "a%2Fb");
  EXPECT_EQ(*QueryUnescape(QueryEscape(all)), all);
  EXPECT_EQ(*PathUnescape(PathEscape(all)), all);
  EXPECT_EQ(*QueryUnescape("%41%4a%6F+b"), "AJo b");
  EXPECT_EQ(*PathUnescape("a+b%20c"), "a+b c");
  const struct {
    const char* in;
    const char* err;
  } bad[] = {
      {"%", R"(invalid URL escape "%")"},
      {"%a", R"(invalid URL escape "%a")"},
      {"%1", R"(invalid URL escape "%1")"},
      {"123%45%6", R"(invalid URL escape "%6")"},
      {"%zzzzz", R"(invalid URL escape "%zz")"},
  };
  for (const auto& c : bad) {
    auto got = QueryUnescape(c.in);
    ASSERT_FALSE(got.ok()) << c.in;
    EXPECT_EQ(got.error().Message(), c.err);
  }
}

TEST(CanonicalHeaderKey, FollowsTextproto) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"a-b-c", "A-B-C"},
      {"a-1-c", "A-1-C"},
      {"User-Agent", "User-Agent"},
      {"uSER-aGENT", "User-Agent"},
      {"USER-AGENT", "User-Agent"},
      {"content-md5", "Content-Md5"},
      {"WWW-Authenticate", "Www-Authenticate"},
      {"x-forwarded-for", "X-Forwarded-For"},
      {"\xc3\xbcser-agenT", "\xc3\xbcser-agenT"},
      {"a B", "a B"},
      {"foo bar", "foo bar"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CanonicalHeaderKey(c.in), c.want) << c.in;
    EXPECT_EQ(IsCanonicalHeaderKey(c.in), c.want == std::string_view(c.in)) << c.in;
  }
}

}  // namespace
}  // namespace norvak::base

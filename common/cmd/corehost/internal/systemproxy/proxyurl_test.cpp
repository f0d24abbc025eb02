/*
 * Checks parsing, exclusion matching, credential removal and the way passwords go into and out of
 * a store. An in-memory Helper stands in for the real store: one test reaches it through the
 * process-wide factory, another passes it directly to insertURLCredentials. Its map is keyed by
 * ServerURL, so the expectations also pin down the key format that storing and looking up share.
 */
#include "common/cmd/corehost/internal/systemproxy/proxyurl.h"

#include <gtest/gtest.h>

#include <map>

namespace norvak::corehost::systemproxy {
namespace {

TEST(ProxyURL, ParseEmptyIsNoneAndBlankIsAnEmptyURL) {
  auto none = parseProxyURL("");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);
  // Blanks are not the same as no text: the outer result and the inner optional both hold a value,
  // and only the URL itself is empty.
  auto blank = parseProxyURL("   ");
  ASSERT_TRUE(blank.ok());
  ASSERT_TRUE(*blank);
  EXPECT_EQ((*blank)->String(), "");
  auto bare = parseProxyURL(" proxy.corp:3128 ");
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ((*bare)->String(), "http://proxy.corp:3128");
  auto socks = parseProxyURL("socks5://s:1080");
  ASSERT_TRUE(socks.ok());
  EXPECT_EQ((*socks)->Scheme, "socks5");
}

TEST(ProxyURL, ExclusionEntries) {
  struct Case {
    std::string host;
    std::vector<std::string> entries;
    bool match;
  };
  for (const Case& c : std::vector<Case>{
           {"corp.example", {".corp.example"}, true},
           {"a.b.corp.example", {".corp.example"}, true},
           {"a.corp.example", {"*.corp.example"}, true},
           {"corp.example", {"*.corp.example"}, true},
           {"a.corp.example:8080", {"corp.example"}, true},
           {"A.Corp.Example", {"corp.example"}, true},
           {"notcorp.example", {"corp.example"}, false},
           {"corp.example.evil", {"corp.example"}, false},
           {"10.1.2.3", {"10.0.0.0/8"}, true},
           {"10.1.2.3:443", {"10.0.0.0/8"}, true},
           {"11.1.2.3", {"10.0.0.0/8"}, false},
           {"[fd00::5]:80", {"fd00::/16"}, true},
           {"name.example", {"10.0.0.0/8"}, false},
           {"x.example", {""}, false},
           {"x.example", {"*"}, false},
           {"*", {"*"}, true},
           {"b.example", {"a.example", " b.example"}, false},  // entries are not trimmed
           {"b.example", {"a.example", "b.example"}, true},
       }) {
    EXPECT_EQ(hostPortMatchesNoProxy(c.host, c.entries), c.match) << c.host << " vs " << c.entries.back();
  }
}

TEST(ProxyURL, CredentialFreeFormKeepsSchemeHostAndPort) {
  struct Case {
    std::string in, out;
  };
  for (const Case& c : std::vector<Case>{{"", ""},
                                         {"http://u:p@proxy:3128/path?q=1#f", "http://proxy:3128"},
                                         {"proxy:3128", "http://proxy:3128"},
                                         {"https://proxy", "https://proxy"}}) {
    auto got = ObfuscateProxyCredentials(c.in);
    ASSERT_TRUE(got.ok()) << c.in;
    EXPECT_EQ(*got, c.out);
  }
  // The unclosed bracket makes parsing fail; the message must still open with the step that
  // failed.
  auto bad = ObfuscateProxyCredentials("http://[::1");
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().Message().starts_with("parsing proxy URL")) << bad.error().Message();
}

// A store in memory that counts what it is asked.
class memStore : public Helper {
 public:
  base::Result<Credentials> Get(const std::string& key) override {
    ++gets;
    auto it = creds.find(key);
    if (it == creds.end()) return base::Error::New("credentials not found in native keychain");
    return it->second;
  }
  // A second Add under the same ServerURL replaces the record, while adds counts every call.
  base::Error Add(const Credentials& c) override {
    ++adds;
    creds[c.ServerURL] = c;
    return {};
  }
  std::map<std::string, Credentials> creds;
  int gets = 0, adds = 0;
};

TEST(ProxyURL, StoringCredentialsOncePerURLAndNeverTheMaskedPair) {
  auto store = std::make_shared<memStore>();
  // Only the name "mem" finds the store; any other gets null, which StoreProxyCredentials reports
  // as an error.
  SetHelperFactory([store](const std::string& name) { return name == "mem" ? store : nullptr; });
  // A base::Error is true when it holds a failure, so ASSERT_FALSE means success. Of the seven
  // texts only the first is stored: the second repeats it, the third is empty, the fourth carries
  // the masked pair and the last three have no user information.
  ASSERT_FALSE(StoreProxyCredentials({"http://u:p@a:1", "http://u:p@a:1", "", "http://*****:*****@b:2", "c:3",
                                      "d:4", "e:5"},
                                     "mem"));
  EXPECT_EQ(store->adds, 1);
  ASSERT_FALSE(StoreProxyCredentials({"user:pw@noscheme:8080"}, "mem"));
  ASSERT_TRUE(store->creds.count("http://noscheme:8080"));
  EXPECT_EQ(store->creds["http://noscheme:8080"].Username, "user");
  EXPECT_EQ(store->creds["http://noscheme:8080"].Secret, "pw");
  // The factory is shared by the whole process, so it is cleared to keep this store out of other
  // tests.
  SetHelperFactory(nullptr);
}

TEST(ProxyURL, InsertingCredentialsNeverOverwritesAndNeverChangesTheCaller) {
  memStore store;
  store.creds["http://p:1"] = {"http://p:1", "stored", "secret"};
  auto plain = *base::ParseURL("http://p:1");
  auto withUser = *base::ParseURL("http://own:pw@p:1");
  auto got = insertURLCredentials(plain, &store);
  ASSERT_TRUE(got && got->User);
  EXPECT_EQ(got->User->username, "stored");
  EXPECT_EQ(got->User->password, "secret");
  // The function fills in a copy, so the caller's URL must still be without a user.
  EXPECT_FALSE(plain.User);
  auto kept = insertURLCredentials(withUser, &store);
  EXPECT_EQ(kept->User->username, "own");
  // An unknown key, a null store and an absent URL are all ordinary cases: the first two return
  // the URL unchanged, the last returns nothing.
  EXPECT_FALSE(insertURLCredentials(*base::ParseURL("http://other:2"), &store)->User);
  EXPECT_FALSE(insertURLCredentials(plain, nullptr)->User);
  EXPECT_FALSE(insertURLCredentials(std::nullopt, &store));
}

}  // namespace
}  // namespace norvak::corehost::systemproxy

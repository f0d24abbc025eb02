#include "common/cmd/corehost/internal/systemproxy/ieproxy/ieproxy.h"

#include <gtest/gtest.h>

namespace norvak::corehost::systemproxy::ieproxy {
namespace {

TEST(IEProxy, RegistryValues) {
  ProxyConf c = parseRegedit("http=h:1;https=s:2;;all:3", "local;*.corp", 1, "");
  EXPECT_TRUE(c.Static.Active);
  EXPECT_EQ(c.Static.Protocols, (std::map<std::string, std::string>{{"", "all:3"}, {"http", "h:1"}, {"https", "s:2"}}));
  EXPECT_EQ(c.Static.NoProxy, "local,*.corp");
  EXPECT_FALSE(c.Automatic.Active);
  ProxyConf off = parseRegedit("h:1", "", 0, "http://wpad/p.pac");
  EXPECT_FALSE(off.Static.Active);
  EXPECT_TRUE(off.Automatic.Active);
  EXPECT_EQ(off.Automatic.PreConfiguredURL, "http://wpad/p.pac");
}

TEST(IEProxy, InternetOptionsComeBeforeTheRegistry) {
  SetWinHTTPReaders({[](IEProxyConfig* c) {
                       c->Proxy = " http=h:1 ; bare:2 ";
                       c->ProxyBypass = "a;b";
                       return true;
                     },
                     nullptr});
  ProxyConf c = reloadConf();
  EXPECT_TRUE(c.Static.Active);
  EXPECT_EQ(c.Static.Protocols, (std::map<std::string, std::string>{{"", "bare:2"}, {"http", "h:1"}}));
  EXPECT_EQ(c.Static.NoProxy, "a,b");
  EXPECT_EQ(GetConf().Static.Protocols.size(), 2u);
  SetWinHTTPReaders({});
}

TEST(IEProxy, PACAnswersKeepTheScriptsOrderAndFailuresAreErrors) {
  SetPACResolver([](std::string_view pac, std::string_view target) -> base::Result<std::string> {
    if (target == "http://fail:80") return base::Error::New("timeout waiting to get proxy status for http://fail:80");
    return std::string(pac == "http://wpad/p.pac" ? "http://a:1;http://b:2" : "");
  });
  ProxyScriptConf on{true, "http://wpad/p.pac"};
  EXPECT_EQ(*on.FindProxyForURL("http://x:80"), "http://a:1;http://b:2");
  EXPECT_EQ(on.FindProxyForURL("http://fail:80").error().Message(),
            "timeout waiting to get proxy status for http://fail:80");
  EXPECT_EQ(*(ProxyScriptConf{false, "http://wpad/p.pac"}).FindProxyForURL("http://x:80"), "");
  EXPECT_EQ(*(ProxyScriptConf{true, "http://wpad/direct.pac"}).FindProxyForURL("http://x:80"), "");
  SetPACResolver(nullptr);
}

}  // namespace
}  // namespace norvak::corehost::systemproxy::ieproxy

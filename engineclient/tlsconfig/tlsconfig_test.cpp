/*
 * Checks the values that the client and server defaults hold and that adjustments take effect on
 * them.
 */
#include "engineclient/tlsconfig/tlsconfig.h"

#include <gtest/gtest.h>

namespace norvak::engineclient::tlsconfig {
namespace {

TEST(Defaults, ClientAndServer) {
  // Written out instead of taken from clientCipherSuites, so a changed suite or order in the
  // header fails here.
  const std::vector<uint16_t> client_suites = {0xC02C, 0xC030, 0xC02B, 0xC02F};
  auto c = ClientDefault({[](httpclient::TLSConfig& cfg) { cfg.ServerName = "engine"; }});
  EXPECT_EQ(c->MinVersion, httpclient::kVersionTLS12);
  EXPECT_EQ(c->CipherSuites, client_suites);
  EXPECT_FALSE(c->PreferServerCipherSuites);
  EXPECT_EQ(c->ServerName, "engine");

  // Changes a field that ServerDefault also sets, so the result shows which of the two ran last.
  auto s = ServerDefault({[](httpclient::TLSConfig& cfg) { cfg.MinVersion = httpclient::kVersionTLS13; }});
  EXPECT_TRUE(s->PreferServerCipherSuites);
  EXPECT_EQ(s->CipherSuites,
            (std::vector<uint16_t>{0xC02C, 0xC030, 0xC02B, 0xC02F, 0xC00A, 0xC009, 0xC014, 0xC013}));
  EXPECT_EQ(s->MinVersion, httpclient::kVersionTLS13);  // adjustments run after the defaults
  // Every suite has a name the TLS library knows.
  for (uint16_t id : s->CipherSuites) EXPECT_FALSE(httpclient::CipherSuiteName(id).empty()) << id;
}

}  // namespace
}  // namespace norvak::engineclient::tlsconfig

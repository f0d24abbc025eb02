/*
 * Checks how a client is assembled from its list of options: defaults, version pinning, host
 * parsing, transport sharing, TLS and environment settings. Cases build a client through MustNew,
 * NewClientWithOpts or a Fixture and read its accessors; several also ping an in-process server
 * and compare the answer or the requests it recorded. Options take effect in list order, which the
 * cases about a supplied HTTP client and a failing option depend on.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "common/pkg/httpclient/httptest/server.h"
#include "engineclient/client/client.h"
#include "engineclient/client/client_testing.h"
#include "platform/env_testing.h"
#include "platform/pipe.h"

namespace norvak::engineclient::client {
namespace {

using testing::Fixture;
using testing::JSONReply;
using testing::RecordedRequest;
using testing::Reply;

// A failed construction is reported without stopping the test, and the caller gets null. An
// ASSERT_TRUE on the result is what ends the test before a dereference.
ClientPtr MustNew(std::vector<Opt> opts) {
  auto c = NewClientWithOpts(std::move(opts));
  EXPECT_TRUE(c.ok()) << c.error().Message();
  return c.ok() ? *c : nullptr;
}

// An empty version leaves the Api-Version header out altogether instead of sending it blank.
Reply PingReply(const std::string& version) {
  Reply r;
  r.Body = "OK";
  if (!version.empty()) r.Headers = {{"Api-Version", version}};
  return r;
}

TEST(Construction, DefaultsDialTheDefaultPipe) {
  platform::testing::TempDir pipes;
  platform::testing::ScopedEnv env;
  // Set before the client is built and before PipeSocketPath is asked, so both sides resolve the
  // pipe name under the same temporary directory.
  env.Set("NORVAK_PIPE_DIR", pipes.path());
  auto c = MustNew({});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->DaemonHost(), "npipe:////./pipe/norvak_engine");
  EXPECT_EQ(c->proto(), "npipe");
  EXPECT_EQ(c->addr(), "//./pipe/norvak_engine");
  EXPECT_EQ(c->ClientVersion(), "1.48");
  EXPECT_EQ(c->scheme(), "http");
  ASSERT_TRUE(c->baseTransport());
  EXPECT_TRUE(c->baseTransport()->DisableCompression);
  EXPECT_EQ(c->baseTransport()->MaxIdleConns, 6);

  // An engine listening on the default pipe answers the client.
  auto sock = platform::PipeSocketPath("//./pipe/norvak_engine");
  ASSERT_TRUE(sock.ok());
  httpclient::httptest::Options opts;
  // The server listens on the socket file that stands for the pipe, so the client's npipe dial
  // ends up there.
  opts.unix_path = *sock;
  auto srv = httpclient::httptest::Server::Start([](const RecordedRequest&) { return PingReply("1.44"); }, opts);
  ASSERT_TRUE(srv.ok()) << srv.error().Message();
  auto [ping, err] = c->Ping(base::Context::Background());
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(ping.APIVersion, "1.44");
  auto req = (*srv)->Requests().at(0);
  EXPECT_EQ(req.Method, "HEAD");
  // The ping has no version prefix although the client is at 1.48.
  EXPECT_EQ(req.Target, "/_ping");
  // A pipe path cannot serve as an HTTP host name, so the request carries this fixed one.
  EXPECT_EQ(req.Header.Get("Host"), DummyHost);
  EXPECT_FALSE(req.Header.Has("Accept-Encoding"));  // compression is off on pipes
}

TEST(Construction, VersionOptions) {
  struct Case {
    const char* name;
    std::vector<Opt> opts;
    std::string env;
    std::string want;
    // True when the options yield a non-empty version, which turns the later negotiation into a
    // no-op.
    bool pinned;
  };
  std::vector<Case> cases;
  cases.push_back({"v prefix dropped", {WithVersion("v1.40")}, "", "1.40", true});
  cases.push_back({"plain", {WithVersion("1.30")}, "", "1.30", true});
  cases.push_back({"empty changes nothing", {WithVersion("")}, "", "1.48", false});
  cases.push_back({"v alone changes nothing", {WithVersion("v")}, "", "1.48", false});
  cases.push_back({"from the environment", {WithVersionFromEnv()}, "1.41", "1.41", true});
  cases.push_back({"environment empty", {WithVersionFromEnv()}, "", "1.48", false});
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    platform::testing::ScopedEnv env;
    // The options already exist at this point, so the 1.41 case passes only because
    // WithVersionFromEnv reads the variable when it is applied, not when it is made. The Fixture
    // below applies it, so this must come first.
    env.Set("NORVAK_API_VERSION", tc.env);
    // 1.25 is lower than each starting version in the table, so a negotiation that goes ahead
    // shows up as a downgrade.
    Fixture f([](const RecordedRequest&) { return PingReply("1.25"); }, tc.opts);
    ASSERT_TRUE(f.client);
    EXPECT_EQ(f.client->ClientVersion(), tc.want);
    // A pinned version is never negotiated: no ping goes out.
    f.client->NegotiateAPIVersion(base::Context::Background());
    // For example, "plain" sends nothing and stays at 1.30, while "v alone changes nothing" sends
    // one ping and falls from 1.48 to 1.25.
    EXPECT_EQ(f.Requests().size(), tc.pinned ? 0u : 1u);
    EXPECT_EQ(f.client->ClientVersion(), tc.pinned ? tc.want : "1.25");
  }
}

TEST(Construction, HostStrings) {
  struct Case {
    std::string host;
    std::string want_error;  // empty: success
    std::string proto, addr, base_path;
  };
  // Only tcp splits off a path: the first host gives address "example.com:2376" and base path
  // "/some/path", while for unix and npipe everything after "://" is the address. The
  // 120-character socket path exceeds what a unix socket address can hold (108 bytes on Linux) and
  // is refused at construction.
  const Case cases[] = {
      {"tcp://example.com:2376/some/path", "", "tcp", "example.com:2376", "/some/path"},
      {"tcp://127.0.0.1:2375", "", "tcp", "127.0.0.1:2375", ""},
      {"unix:///run/engine.sock", "", "unix", "/run/engine.sock", ""},
      {"npipe:////./pipe/other", "", "npipe", "//./pipe/other", ""},
      {"no-scheme", "unable to parse norvak host `no-scheme`", "", "", ""},
      {"tcp://", "unable to parse norvak host `tcp://`", "", "", ""},
      {"unix://" + std::string(120, 'x'), "unix socket path \"" + std::string(120, 'x') + "\" is too long", "", "", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.host);
    auto c = NewClientWithOpts({WithHost(tc.host)});
    if (!tc.want_error.empty()) {
      ASSERT_FALSE(c.ok());
      EXPECT_EQ(c.error().Message(), tc.want_error);
      continue;
    }
    ASSERT_TRUE(c.ok()) << c.error().Message();
    EXPECT_EQ((*c)->DaemonHost(), tc.host);
    EXPECT_EQ((*c)->proto(), tc.proto);
    EXPECT_EQ((*c)->addr(), tc.addr);
    EXPECT_EQ((*c)->basePath(), tc.base_path);
    const auto& tr = (*c)->baseTransport();
    ASSERT_TRUE(tr);
    // TCP engines get the environment's proxy and compression; local sockets neither.
    EXPECT_EQ(tr->DisableCompression, tc.proto != "tcp");
    EXPECT_EQ(static_cast<bool>(tr->Proxy), tc.proto == "tcp");
  }
}

// A transport that is not the plain one (as a caller's wrapper would be).
struct WrappingTransport : httpclient::RoundTripper {
  // Returns an error because the tests only build clients around this type and send nothing
  // through it.
  base::Result<httpclient::ResponsePtr> RoundTrip(const httpclient::RequestPtr&) override {
    return base::Error::New("unused");
  }
};

TEST(Construction, HTTPClientAndTransportOptions) {
  {
    SCOPED_TRACE("a given client is reconfigured by a later host");
    auto hc = std::make_shared<httpclient::Client>();
    auto tr = std::make_shared<httpclient::Transport>();
    hc->Transport = tr;
    auto c = MustNew({WithHTTPClient(hc), WithHost("tcp://127.0.0.1:1")});
    // WithHost configures the transport already in place, so the caller's own object is changed,
    // not a copy.
    EXPECT_TRUE(static_cast<bool>(tr->Proxy));
    EXPECT_EQ(c->baseTransport(), tr);
  }
  {
    SCOPED_TRACE("a host before the client leaves the given transport alone");
    auto hc = std::make_shared<httpclient::Client>();
    auto tr = std::make_shared<httpclient::Transport>();
    hc->Transport = tr;
    // Here WithHost has done its work before the given client arrives, and nothing later touches
    // that client's transport.
    MustNew({WithHost("tcp://127.0.0.1:1"), WithHTTPClient(hc)});
    EXPECT_FALSE(static_cast<bool>(tr->Proxy));
  }
  {
    SCOPED_TRACE("a null client keeps the default");
    auto c = MustNew({WithHTTPClient(nullptr)});
    EXPECT_TRUE(c->baseTransport());
  }
  {
    SCOPED_TRACE("options that need the plain transport");
    auto hc = std::make_shared<httpclient::Client>();
    hc->Transport = std::make_shared<WrappingTransport>();
    // Both options have to set fields of the plain Transport, so they fail on another kind of
    // round tripper.
    for (auto& [opt, prefix] : std::vector<std::pair<Opt, std::string>>{
             {WithHost("tcp://127.0.0.1:1"), "cannot apply host to transport: *"},
             {WithDialContext(httpclient::NetDialer()), "cannot apply dialer to transport: *"}}) {
      auto c = NewClientWithOpts({WithHTTPClient(hc), opt});
      ASSERT_FALSE(c.ok());
      // Searching backwards from position 0 can match only at the start, which makes this a prefix
      // test. The "*" is a literal character of the message, not a wildcard.
      EXPECT_EQ(c.error().Message().rfind(prefix, 0), 0u) << c.error().Message();
      EXPECT_NE(c.error().Message().find("WrappingTransport"), std::string::npos);
    }
  }
  {
    SCOPED_TRACE("a failing option ends construction");
    bool later_ran = false;
    // "bad" has no scheme, so WithHost fails. The lambda would succeed, since an empty Error means
    // no error, so only stopping at the first failure keeps later_ran false.
    auto c = NewClientWithOpts({WithHost("bad"), [&](Client&) {
                                  later_ran = true;
                                  return base::Error();
                                }});
    EXPECT_FALSE(c.ok());
    EXPECT_FALSE(later_ran);
  }
}

TEST(Construction, TLSGivesHTTPSAndATLSDialer) {
  auto ca = *httpclient::httptest::MakeCert("Test CA");
  // Signed by the test CA and issued for the address the client dials, so verification against
  // ca.pem succeeds.
  auto server = *httpclient::httptest::MakeCert("127.0.0.1", &ca);
  platform::testing::TempDir dir;
  // The temporary stream closes at the end of this statement, so the file is complete before
  // WithTLSClientConfig reads it.
  std::ofstream(dir.Join("ca.pem")) << ca.CertPEM;
  auto cfg = std::make_shared<httpclient::TLSConfig>();
  cfg->Certificates.push_back(*httpclient::X509KeyPair(server.CertPEM, server.KeyPEM));
  httpclient::httptest::Options opts;
  opts.tls = cfg;
  auto srv = httpclient::httptest::Server::Start([](const RecordedRequest&) { return PingReply("1.45"); }, opts);
  ASSERT_TRUE(srv.ok());

  auto c = MustNew({WithHost("tcp://" + (*srv)->Addr()), WithTLSClientConfig(dir.Join("ca.pem"), "", "")});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->scheme(), "https");
  auto [ping, err] = c->Ping(base::Context::Background());
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(ping.APIVersion, "1.45");

  // The raw dialer speaks TLS to the engine itself.
  auto conn = c->Dialer()(base::Context::Background());
  ASSERT_TRUE(conn.ok()) << conn.error().Message();
  // The URL says http because the connection from Dialer is already encrypted; the request is
  // simply written onto it.
  auto req = *httpclient::NewRequestWithContext(base::Context::Background(), "GET", "http://127.0.0.1/_ping");
  auto resp = httpclient::RoundTripOnConn(std::move(*conn), req);
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  EXPECT_EQ((*resp)->Header.Get("Api-Version"), "1.45");

  // Without TLS the same engine answers garbage to an HTTP client.
  auto plain = MustNew({WithHost("tcp://" + (*srv)->Addr())});
  auto [p2, err2] = plain->Ping(base::Context::Background());
  ASSERT_TRUE(err2);
  // The TCP connection itself succeeds here; the protocol mismatch is still classed as a failed
  // connection.
  EXPECT_TRUE(IsErrConnectionFailed(err2));
  EXPECT_NE(err2.Message().find(".\n* Are you trying to connect to a TLS-enabled daemon without TLS?"),
            std::string::npos)
      << err2.Message();
}

TEST(Construction, FromEnvironment) {
  // Only the engine of this fixture matters; its own client goes unused.
  Fixture probe([](const RecordedRequest&) { return PingReply("1.44"); });
  platform::testing::ScopedEnv env;
  env.Set("NORVAK_HOST", probe.engine->Host());
  env.Set("NORVAK_API_VERSION", "1.33");
  // An inherited certificate path could switch the client to TLS, which the probe engine does not
  // speak.
  env.Unset("NORVAK_CERT_PATH");
  auto c = MustNew({FromEnv()});
  EXPECT_EQ(c->DaemonHost(), probe.engine->Host());
  EXPECT_EQ(c->ClientVersion(), "1.33");
  auto [ping, err] = c->Ping(base::Context::Background());
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(ping.APIVersion, "1.44");
  EXPECT_FALSE(c->Close());
  // A closed client still works.
  auto [again, err2] = c->Ping(base::Context::Background());
  EXPECT_FALSE(err2) << err2.Message();
}

}  // namespace
}  // namespace norvak::engineclient::client

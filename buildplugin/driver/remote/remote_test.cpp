#include "buildplugin/driver/remote/remote.h"

#include <gtest/gtest.h>

#include "buildengine/client/client_testing.h"
#include "buildengine/util/tracing/tracing.h"
#include "buildplugin/util/progress/progress_testing.h"
#include "platform/env_testing.h"

namespace norvak::buildplugin::driver::remote {
namespace {

const base::Context bg = base::Context::Background();
std::string msg(const base::Error& e) { return e ? e.Message() : ""; }

base::Result<std::unique_ptr<Driver>> newDriver(InitConfig cfg) {
  auto f = GetFactory(std::string(kDriverName), true);
  if (!f.ok()) return f.error();
  return (*f)->New(bg, cfg);
}

TEST(Remote, Options) {
  struct Case {
    std::string endpoint;
    std::map<std::string, std::string> opts;
    std::string err;
  } cases[] = {
      {"tcp://10.0.0.5:1234", {{"cacert", "/c/ca.pem"}}, ""},
      {"tcp://10.0.0.5:1234", {{"cacert", "C:\\certs\\ca.pem"}, {"servername", "node.test"}}, ""},
      {"tcp://10.0.0.5:1234", {{"cert", "/c/c.pem"}}, "tls enabled, but missing keys cacert, key"},
      {"tcp://10.0.0.5:1234", {{"key", "/c/k.pem"}, {"cacert", "/c/ca.pem"}}, "tls enabled, but missing keys cert"},
      {"tcp://10.0.0.5:1234", {{"cacert", "certs\\ca.pem"}}, "non-absolute path 'certs\\ca.pem' provided for cacert"},
      {"tcp://10.0.0.5:1234", {{"default-load", "yes"}}, R"(strconv.ParseBool: parsing "yes": invalid syntax)"},
      {"tcp://10.0.0.5:1234", {{"default-load", "TRUE"}}, ""},
      {"tcp://10.0.0.5:1234", {{"image", "x"}}, "invalid driver option image for remote driver"},
      {"host:1234", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint + (c.opts.empty() ? "" : " " + c.opts.begin()->first));
    auto d = newDriver({.EndpointAddr = c.endpoint, .DriverOpts = c.opts});
    EXPECT_EQ(d.ok() ? "" : d.error().Message(), c.err);
  }
  EXPECT_EQ(msg(newDriver({.Files = {{"craftmilld.toml", {}}}}).error()),
            "setting config file is not supported for remote driver");
  EXPECT_EQ(msg(newDriver({.CraftmilldFlags = {"--debug"}}).error()),
            "setting craftmill flags is not supported for remote driver");

  auto d = newDriver({.EndpointAddr = "tcp://10.0.0.5:1234", .DriverOpts = {{"default-load", "TRUE"}}});
  EXPECT_TRUE((*d)->Features(bg).at(NorvakLoad));
  EXPECT_EQ(*(*d)->Version(bg), "");
  EXPECT_FALSE((*d)->Stop(bg, true));
  EXPECT_FALSE((*d)->Rm(bg, true, true, true));
  EXPECT_EQ(msg((*d)->HostGatewayIP(bg).error()), "host-gateway is not supported by the remote driver");
  auto noScheme = newDriver({.EndpointAddr = "host:1234"});
  EXPECT_EQ(msg((*noScheme)->Dial(bg).error()), "invalid endpoint address: host:1234");
}

TEST(Remote, Endpoints) {
  struct Case {
    std::string endpoint, err;
  } cases[] = {
      {"unix:///run/craftmilld.sock", ""},
      {"npipe:////./pipe/craftmilld", ""},
      {"tcp://10.0.0.5:1234", ""},
      {"ssh://user@host", ""},
      {"norvak-container://millctl_craftmill_n", ""},
      {"http://host:80", "unrecognized url scheme http"},
      {"host:1234", "unrecognized url scheme host"},
  };
  auto f = GetFactory(std::string(kDriverName), true);
  for (const auto& c : cases) {
    EXPECT_EQ(msg(IsValidEndpoint(c.endpoint)), c.err) << c.endpoint;
    EXPECT_EQ((*f)->Priority(bg, c.endpoint, nullptr, {}), c.err.empty() ? 20 : 90) << c.endpoint;
  }
  EXPECT_TRUE(msg(IsValidEndpoint("tcp://[::1")).starts_with("failed to parse endpoint tcp://[::1: "));
}

TEST(Remote, UnixSocketDaemon) {
  // The client's connections go through a folder of the pipes, which is the test's own.
  platform::testing::TempDir pipes;
  platform::testing::ScopedEnv env;
  env.Set("NORVAK_PIPE_DIR", pipes.path());
  platform::testing::TempDir dir;
  const std::string addr = "unix://" + dir.Join("craftmilld.sock");
  buildengine::client::testing::Node node("{}", {addr});
  ASSERT_TRUE(node.ready());
  auto d = newDriver({.EndpointAddr = addr});
  ASSERT_TRUE(d.ok());
  util::progress::testing::Recorder rec;
  EXPECT_FALSE((*d)->Bootstrap(bg, util::progress::LoggerOf(rec)));
  EXPECT_EQ(rec.Completed(), (std::vector<std::string>{"[internal] waiting for connection: "}));
  EXPECT_EQ((*d)->Info(bg)->Status, Status::Running);
  // One client for the driver's life.
  EXPECT_EQ(*(*d)->Client(bg, {}), *(*d)->Client(bg, {}));
  // The process's spans reach the node over the client's connection.
  buildengine::util::tracing::ReadOnlySpan span;
  span.span.name = "build step";
  span.span.context.trace_id[0] = span.span.context.span_id[0] = 1;
  buildengine::util::tracing::DefaultExporter().ExportSpans(bg, {span}).IgnoreError();  // other nodes may fail it
  auto exports = node.Calls("Export");
  ASSERT_EQ(exports.size(), 1u);
  EXPECT_NE(exports[0].find("build step"), std::string::npos) << exports[0];

  auto gone = newDriver({.EndpointAddr = "unix://" + dir.Join("nobody.sock")});
  auto info = (*gone)->Info(bg);
  ASSERT_TRUE(info.ok()) << info.error().Message();
  EXPECT_EQ(info->Status, Status::Inactive);
}

TEST(Remote, TCPWithClientCertificates) {
  // The client's connections go through a folder of the pipes, which is the test's own.
  platform::testing::TempDir pipes;
  platform::testing::ScopedEnv env;
  env.Set("NORVAK_PIPE_DIR", pipes.path());
  buildengine::client::testing::Certificates certs;
  ASSERT_TRUE(certs.ok());
  buildengine::client::testing::Node node("{}", {"tcp://127.0.0.1:0"},
                                          {"--tlscert", certs.Path("server.pem"), "--tlskey", certs.Path("server.key"),
                                           "--tlscacert", certs.Path("ca.pem")});
  ASSERT_TRUE(node.ready());
  const std::string addr = node.Bound("tcp://127.0.0.1:0");
  struct Case {
    std::string name;
    std::map<std::string, std::string> opts;
    Status want;
  } cases[] = {
      {"with a client certificate",
       {{"servername", "node.test"}, {"cacert", certs.Path("ca.pem")}, {"cert", certs.Path("client.pem")},
        {"key", certs.Path("client.key")}},
       Status::Running},
      {"without one the daemon refuses", {{"servername", "node.test"}, {"cacert", certs.Path("ca.pem")}},
       Status::Inactive},
      {"a name the certificate does not carry",
       {{"cacert", certs.Path("ca.pem")}, {"cert", certs.Path("client.pem")}, {"key", certs.Path("client.key")}},
       Status::Inactive},
      {"plain, to a daemon that wants TLS", {}, Status::Inactive},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = newDriver({.EndpointAddr = addr, .DriverOpts = c.opts});
    ASSERT_TRUE(d.ok()) << d.error().Message();
    auto info = (*d)->Info(bg);
    ASSERT_TRUE(info.ok());
    EXPECT_EQ(info->Status, c.want);
  }
  auto badCA = newDriver({.EndpointAddr = addr, .DriverOpts = {{"cacert", certs.Path("missing.pem")}}});
  EXPECT_TRUE(msg((*badCA)->Dial(bg).error()).starts_with("error loading tls config: could not read ca certificate: "));
}

}  // namespace
}  // namespace norvak::buildplugin::driver::remote

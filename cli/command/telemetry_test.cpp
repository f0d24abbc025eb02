#include "cli/command/telemetry.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "cli/command/cli.h"
#include "common/pkg/telemetry/otlptest/receiver.h"
#include "common/pkg/telemetry/trace.h"

namespace norvak::cli::command {
namespace {

namespace fs = std::filesystem;

struct Folder {
  Folder() {
    std::string tmpl = (fs::temp_directory_path() / "norvak-cmdtelemetry-XXXXXX").string();
    path = mkdtemp(tmpl.data());
    config::SetDir(path);
  }
  ~Folder() { fs::remove_all(path); }
  std::string path;
};

struct ScopedEnv {
  ScopedEnv(const char* name, const char* value) : name(name) {
    if (const char* v = std::getenv(name)) old = v;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old) ::setenv(name, old->c_str(), 1);
    else ::unsetenv(name);
  }
  const char* name;
  std::optional<std::string> old;
};

void StoreContext(NorvakCli& cli, const std::string& name, const std::string& otel) {
  NorvakContext meta;
  if (!otel.empty()) meta.AdditionalFields = std::map<std::string, base::json::RawMessage>{{"otel", {otel}}};
  ASSERT_FALSE(cli.ContextStore()->CreateOrUpdate(
      {.Name = name,
       .Metadata = std::make_shared<context::store::Typed<NorvakContext>>(meta),
       .Endpoints = {{context::norvak::NorvakEndpoint,
                      std::make_shared<context::store::Typed<context::norvak::EndpointMeta>>(
                          context::norvak::EndpointMeta{"unix:///nowhere.sock", false})}}}));
}

std::unique_ptr<NorvakCli> InContext(const std::string& name, std::vector<CLIOption> ops = {}) {
  auto cli = NewNorvakCli(ops);
  EXPECT_TRUE(cli.ok());
  flags::ClientOptions opts;
  opts.Context = name;
  EXPECT_FALSE((*cli)->Initialize(opts));
  return std::move(*cli);
}

TEST(CommandTelemetryTest, EndpointFromTheContextOrTheEnvironment) {
  Folder folder;
  ScopedEnv wsl("WSL_DISTRO_NAME", nullptr);
  auto setup = InContext("default");
  StoreContext(*setup, "desktop", R"({"OTEL_EXPORTER_OTLP_ENDPOINT":"unix:///run/otel.sock"})");
  StoreContext(*setup, "odd", R"("a text")");
  StoreContext(*setup, "plain", "");

  EXPECT_EQ(norvakExporterOTLPEndpoint(*InContext("desktop")), (std::pair<std::string, bool>{"unix:///run/otel.sock", false}));
  EXPECT_EQ(norvakExporterOTLPEndpoint(*InContext("odd")).first, "");
  EXPECT_EQ(norvakExporterOTLPEndpoint(*InContext("plain")).first, "");
  struct Case {
    const char* env;
    std::string endpoint;
    bool secure;
  };
  const std::vector<Case> cases = {
      {"http://collector.example:4317/", "collector.example:4317", false},
      {"https://collector.example:4317/", "collector.example:4317", true},
      {"collector:4317", "collector:4317", false},  // reads as a URL whose scheme is "collector"
      {"127.0.0.1:4317", "", false},                // does not parse: no endpoint
      {"unix:///tmp/c.sock", "unix:///tmp/c.sock", false},
  };
  for (const auto& c : cases) {
    ScopedEnv env("NORVAK_CLI_OTEL_EXPORTER_OTLP_ENDPOINT", c.env);
    EXPECT_EQ(norvakExporterOTLPEndpoint(*InContext("plain")), (std::pair<std::string, bool>{c.endpoint, c.secure}))
        << c.env;
  }

  // Inside WSL a local-device path to a file that exists on drive C is read through /mnt/c.
  ScopedEnv inWSL("WSL_DISTRO_NAME", "Ubuntu");
  EXPECT_EQ(unixSocketEndpoint("\\\\.\\c:\\no\\such\\file.sock"), "unix:////./c:/no/such/file.sock");
}

// Every command of an instrumented tree is measured and flushed to the context's collector, and
// what the providers export carries the command's resource, this library's own entries of the
// environment included, though programs started afterwards no longer see them.
TEST(CommandTelemetryTest, CommandsAreMeasuredAndReadBackFromTheCollector) {
  Folder folder;
  telemetry::otlptest::Receiver receiver(folder.path + "/otel.sock");
  {
    auto setup = InContext("default");
    StoreContext(*setup, "desktop", R"({"OTEL_EXPORTER_OTLP_ENDPOINT":")" + receiver.Endpoint() + R"("})");
  }
  ScopedEnv attrs("OTEL_RESOURCE_ATTRIBUTES", "norvak.cli.origin=plugin,team=build");
  auto cli = InContext("desktop", {WithEnableGlobalMeterProvider(), WithEnableGlobalTracerProvider()});
  EXPECT_STREQ(std::getenv("OTEL_RESOURCE_ATTRIBUTES"), "team=build");
  ASSERT_TRUE(cli->MeterProvider().IsInstalled());
  ASSERT_TRUE(cli->TracerProvider().IsInstalled());

  base::cmdline::Command root;
  root.Use = "norvak";
  root.SilenceErrors = root.SilenceUsage = true;
  root.RunE = [](base::cmdline::Command&, const std::vector<std::string>&) { return base::Error(); };
  auto sub = [&](const char* name, base::Error result) {
    auto c = std::make_unique<base::cmdline::Command>();
    c->Use = name;
    c->RunE = [result](base::cmdline::Command&, const std::vector<std::string>&) { return result; };
    root.AddCommand(std::move(c));
  };
  sub("fails", base::Error(std::make_shared<statusError>("bad", 3)));
  sub("wrapped", base::Wrap(base::Error(std::make_shared<statusError>("bad", 3)), "running"));
  sub("cancelled", base::Wrap(base::ErrCanceled, "waiting"));
  InstrumentCommands(base::Context::Background(), root, *cli);

  struct Case {
    std::vector<std::string> args;
    std::string name, status, type;
  };
  const std::vector<Case> cases = {
      {{}, "", "0", ""},
      {{"fails"}, "fails", "3", "generic"},
      {{"wrapped"}, "wrapped", "1", "generic"},
      {{"cancelled"}, "cancelled", "1", "canceled"},
  };
  for (const auto& c : cases) {
    root.SetArgs(c.args);
    root.Execute().IgnoreError();  // the outcome is what the collector is asked about
    auto metric = receiver.WaitMetric("command.time", [&](const telemetry::otlptest::ReceivedMetric& m) {
      for (const auto& p : m.points) {
        auto name = p.attributes.find("command.name");
        if (name != p.attributes.end() && name->second == c.name) return true;
      }
      return false;
    });
    ASSERT_TRUE(metric) << "no command.time for \"" << c.name << "\" among " << [&] {
      std::string names;
      for (const auto& m : receiver.Metrics()) names += m.name + " ";
      return names + std::to_string(receiver.Requests()) + " requests";
    }();
    EXPECT_EQ(metric->unit, "ms");
    for (const auto& p : metric->points) {
      if (p.attributes.at("command.name") != c.name) continue;
      EXPECT_EQ(p.attributes.at("command.status.code"), c.status) << c.name;
      auto type = p.attributes.find("command.error.type");
      EXPECT_EQ(type == p.attributes.end() ? "" : type->second, c.type) << c.name;
      EXPECT_EQ(p.attributes.at("command.stdin.isatty"), isatty(0) ? "true" : "false");
      EXPECT_GE(p.value, 0);
    }
  }

  auto [ctx, span] = telemetry::NamedSpan(base::Context::Background(), "plugin.run",
                                           {.attributes = {{"nd.sample", true}}});
  span.End();
  ASSERT_FALSE(cli->TracerProvider().ForceFlush(ctx));
  auto received = receiver.WaitSpanNamed("plugin.run");
  ASSERT_TRUE(received) << "the span never reached the collector";
  EXPECT_EQ(received->resource["norvak.cli.origin"], "plugin");
  EXPECT_EQ(received->resource["team"], "build");
  EXPECT_FALSE(received->resource["host.name"].empty());
  const auto& resource = cli->Resource();
  EXPECT_TRUE(std::ranges::any_of(resource, [](const auto& a) { return a.key == "norvak.cli.origin"; }));
}

}  // namespace
}  // namespace norvak::cli::command

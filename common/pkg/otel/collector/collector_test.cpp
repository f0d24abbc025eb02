#include "common/pkg/otel/collector/collector.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "common/pkg/otel/collector/ottl.h"
#include "common/pkg/telemetry/otlp/trace_service.grpc.pb.h"

namespace norvak::otel::collector {
namespace {

namespace pb = opentelemetry::proto;

class mapProvider final : public ConfigProvider {
 public:
  mapProvider(std::string scheme, std::map<std::string, std::string> values)
      : scheme(std::move(scheme)), values(std::move(values)) {}
  std::string Scheme() const override { return scheme; }
  base::Result<std::string> Retrieve(const base::Context&, const std::string& uri) override {
    auto it = values.find(uri);
    if (it == values.end()) return base::Error::New("unknown " + uri);
    return it->second;
  }

 private:
  std::string scheme;
  std::map<std::string, std::string> values;
};

TEST(ResolveConfig, LaterSourcesAddKeyByKeyAndReferencesBecomeSections) {
  auto p = std::make_shared<mapProvider>(
      "m", std::map<std::string, std::string>{
               {"m:a", "receivers:\n  r/x:\n    protocols:\n      grpc: ${m:sock}\nexporters:\n  e/x: {level: 1}\n"},
               {"m:b", "exporters:\n  e/x: {level: 2}\n  e/y: {}\nname: pre-${m:word}-post\n"},
               {"m:sock", "transport: unix\nendpoint: /s\n"},
               {"m:word", "mid"}});
  auto got = ResolveConfig(base::Context::Background(), {"m:a", "m:b"}, {p});
  ASSERT_TRUE(got.ok()) << got.error().Message();
  YAML::Node n = YAML::Load(*got);
  EXPECT_EQ(n["receivers"]["r/x"]["protocols"]["grpc"]["endpoint"].as<std::string>(), "/s");
  EXPECT_EQ(n["exporters"]["e/x"]["level"].as<int>(), 2);
  EXPECT_TRUE(n["exporters"]["e/y"]);
  EXPECT_EQ(n["name"].as<std::string>(), "pre-mid-post");

  auto unknown = ResolveConfig(base::Context::Background(), {"q:a"}, {p});
  ASSERT_FALSE(unknown.ok());
  EXPECT_NE(unknown.error().Message().find("\"q\""), std::string::npos) << unknown.error().Message();
  auto inner = std::make_shared<mapProvider>("m", std::map<std::string, std::string>{{"m:a", "x: ${m:nope}\n"}});
  EXPECT_FALSE(ResolveConfig(base::Context::Background(), {"m:a"}, {inner}).ok());
}

TEST(ResolveConfig, InlineYAMLAndTheCollectorsOwnTelemetryIsForced) {
  auto got = ResolveConfig(base::Context::Background(), {"yaml:service::telemetry::logs::level: debug"},
                           {NewYAMLProvider()});
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(YAML::Load(*got)["service"]["telemetry"]["logs"]["level"].as<std::string>(), "debug");
  auto forced = ForceOwnTelemetry(*got + "\n");
  ASSERT_TRUE(forced.ok());
  YAML::Node t = YAML::Load(*forced)["service"]["telemetry"];
  EXPECT_EQ(t["logs"]["level"].as<std::string>(), "warn");
  EXPECT_EQ(t["metrics"]["level"].as<std::string>(), "none");
  EXPECT_EQ(t["metrics"]["address"].as<std::string>(), "");
}

TEST(OTTLCondition, ParsesWhatTheConfigurationsWriteAndNothingElse) {
  pb::resource::v1::Resource res;
  auto* kv = res.add_attributes();
  kv->set_key("service.name");
  kv->mutable_value()->set_string_value("translume");
  pb::trace::v1::Span span;
  span.set_name("cli/convert");
  ottl::Target t{&res, nullptr, &span, nullptr, &span.attributes()};
  struct Case {
    const char* text;
    bool parses, holds;
  } cases[] = {
      {R"(resource.attributes["service.name"] == "translume" and name == "cli/convert")", true, true},
      {R"(not IsMatch(resource.attributes["service.name"], "^(?:compose)$"))", true, true},
      {R"(IsMatch(resource.attributes["service.name"], "^(?:trans).*$"))", true, true},
      {R"(attributes["orlumo.project.throttled"] == true)", true, false},
      {R"(name != "cli/convert" or attributes["x"] == nil)", true, true},
      {R"(resource.attributes["service.name"] == "translume" and)", false, false},
      {R"(Concat(["a"], "") == "a")", false, false},
      {R"(metric.name == "x")", false, false},
  };
  for (const auto& c : cases) {
    auto got = ottl::ParseCondition(c.text, ottl::Context::Span);
    ASSERT_EQ(got.ok(), c.parses) << c.text;
    if (got.ok()) EXPECT_EQ(got->Eval(t), c.holds) << c.text;
  }
}

// Records what reaches an exporter of type "record".
struct recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, Metrics>> metrics;
  std::vector<std::pair<std::string, Traces>> traces;
};

class recordingExporter final : public Component {
 public:
  recordingExporter(std::string id, std::shared_ptr<recorder> r) : id(std::move(id)), r(std::move(r)) {}
  base::Error ConsumeMetrics(Metrics& b) override {
    std::lock_guard g(r->mu);
    r->metrics.emplace_back(id, b);
    r->cv.notify_all();
    return {};
  }
  base::Error ConsumeTraces(Traces& b) override {
    std::lock_guard g(r->mu);
    r->traces.emplace_back(id, b);
    r->cv.notify_all();
    return {};
  }

 private:
  std::string id;
  std::shared_ptr<recorder> r;
};

// A processor of type "rename" that changes every span's name, to show that pipelines own copies.
class renaming final : public Component {
 public:
  explicit renaming(ConsumerPtr next) : next(std::move(next)) {}
  base::Error ConsumeTraces(Traces& b) override {
    for (auto& rs : *b.mutable_resource_spans())
      for (auto& ss : *rs.mutable_scope_spans())
        for (auto& s : *ss.mutable_spans()) s.set_name("renamed");
    return next->ConsumeTraces(b);
  }

 private:
  ConsumerPtr next;
};

Factories testFactories(std::shared_ptr<recorder> r) {
  Factories f = PlatformFactories();
  f.push_back({"record", Kind::Exporter, [r](const CreateSettings& cs) -> base::Result<ComponentPtr> {
                 return ComponentPtr(std::make_shared<recordingExporter>(cs.ID, r));
               }});
  f.push_back({"rename", Kind::Processor, [](const CreateSettings& cs) -> base::Result<ComponentPtr> {
                 return ComponentPtr(std::make_shared<renaming>(cs.Next.at(cs.PipelineSignal)));
               }});
  return f;
}

struct tempDir {
  std::string path;
  tempDir() {
    char tmpl[] = "/tmp/otelcol-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~tempDir() { std::filesystem::remove_all(path); }
};

TEST(Collector, ConfigurationErrorsAreRefused) {
  auto r = std::make_shared<recorder>();
  const std::string ok = "receivers:\n  otlp/a:\n    protocols:\n      grpc: {transport: unix, endpoint: /tmp/x}\n"
                         "exporters:\n  record/a: {}\n";
  struct Case {
    std::string config, text;
  } cases[] = {
      {ok + "service:\n  pipelines:\n    traces/a: {receivers: [otlp/a], exporters: [record/b]}\n", "\"record/b\""},
      {ok + "processors:\n  nosuch/a: {}\nservice:\n  pipelines:\n    traces/a: {receivers: [otlp/a], processors: "
            "[nosuch/a], exporters: [record/a]}\n",
       "unknown type: \"nosuch\""},
      {ok + "processors:\n  batch/a: {timeot: 1s}\nservice:\n  pipelines:\n    traces/a: {receivers: [otlp/a], "
            "processors: [batch/a], exporters: [record/a]}\n",
       "timeot"},
      {"receivers:\n  otlp/a:\n    protocols:\n      grpc: {transport: tcp, endpoint: 'localhost:4317'}\nexporters:\n"
       "  record/a: {}\nservice:\n  pipelines:\n    traces/a: {receivers: [otlp/a], exporters: [record/a]}\n",
       "transport \"tcp\""},
      {ok + "service:\n  pipelines:\n    spans/a: {receivers: [otlp/a], exporters: [record/a]}\n", "unknown signal"},
      {ok + "srvice: {}\n", "srvice"},
  };
  for (const auto& c : cases) {
    auto got = Collector::New(c.config, testFactories(r), base::Context::Background());
    ASSERT_FALSE(got.ok()) << c.config;
    EXPECT_NE(got.error().Message().find(c.text), std::string::npos) << got.error().Message();
  }
}

TEST(Collector, SpansThroughTheSocketAreCountedAndEachPipelineWorksOnItsOwnCopy) {
  tempDir dir;
  const std::string sock = dir.path + "/otlp.sock";
  auto r = std::make_shared<recorder>();
  const std::string config =
      "receivers:\n  otlp/a:\n    protocols:\n      grpc: {transport: unix, endpoint: " + sock + "}\n"
      "processors:\n  rename/a: {}\n  batch/a: {}\n"
      "connectors:\n  count/a:\n    spans:\n      convert_count:\n        description: converts\n"
      "        conditions:\n          - resource.attributes[\"service.name\"] == \"translume\" and name == \"cli/convert\"\n"
      "exporters:\n  record/renamed: {}\n  record/asis: {}\n  record/counts: {}\n"
      "service:\n  pipelines:\n"
      "    traces/renamed: {receivers: [otlp/a], processors: [rename/a], exporters: [record/renamed]}\n"
      "    traces/asis: {receivers: [otlp/a], processors: [batch/a], exporters: [record/asis, count/a]}\n"
      "    metrics/counts: {receivers: [count/a], exporters: [record/counts]}\n";
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto c = Collector::New(config, testFactories(r), ctx);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  ASSERT_TRUE(!(*c)->Start(ctx));

  auto channel = grpc::CreateChannel("unix:" + sock, grpc::InsecureChannelCredentials());
  auto stub = pb::collector::trace::v1::TraceService::NewStub(channel);
  pb::collector::trace::v1::ExportTraceServiceRequest req;
  auto* rs = req.add_resource_spans();
  auto* kv = rs->mutable_resource()->add_attributes();
  kv->set_key("service.name");
  kv->mutable_value()->set_string_value("translume");
  auto* scope = rs->add_scope_spans();
  scope->add_spans()->set_name("cli/convert");
  scope->add_spans()->set_name("cli/convert");
  scope->add_spans()->set_name("cli/other");
  grpc::ClientContext cc;
  cc.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
  pb::collector::trace::v1::ExportTraceServiceResponse resp;
  grpc::Status st = stub->Export(&cc, req, &resp);
  ASSERT_TRUE(st.ok()) << st.error_message();

  std::unique_lock l(r->mu);
  ASSERT_TRUE(r->cv.wait_for(l, std::chrono::seconds(20), [&] { return r->traces.size() == 2 && r->metrics.size() == 1; }))
      << "traces " << r->traces.size() << ", metrics " << r->metrics.size();
  for (const auto& [id, t] : r->traces) {
    EXPECT_EQ(t.resource_spans(0).scope_spans(0).spans(0).name(), id == "record/renamed" ? "renamed" : "cli/convert")
        << id;
  }
  const auto& m = r->metrics[0].second.resource_metrics(0).scope_metrics(0).metrics(0);
  EXPECT_EQ(m.name(), "convert_count");
  EXPECT_EQ(m.sum().data_points(0).as_int(), 2);
  l.unlock();
  (*c)->Shutdown();
  cancel();
}

}  // namespace
}  // namespace norvak::otel::collector

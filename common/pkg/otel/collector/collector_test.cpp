/*
 * Follows the collector from configuration text to delivered telemetry. Providers resolve and
 * merge YAML, ottl conditions and statements run against protobuf messages, single processors are
 * built in front of a recorder, and whole collectors are fed over unix sockets. The recorder is
 * the shared end point: exporters copy batches into it under its mutex, and tests read it after a
 * synchronous call or wait on its condition variable. A whole collector goes through New, Start,
 * sending, Shutdown and then the cancelling of its context.
 */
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

// A provider that answers from a fixed table. A URI missing from the table is an error, which lets
// a test make a reference fail.
class mapProvider final : public ConfigProvider {
 public:
  mapProvider(std::string scheme, std::map<std::string, std::string> values)
      : scheme(std::move(scheme)), values(std::move(values)) {}
  std::string Scheme() const override { return scheme; }
  base::Result<std::string> Retrieve(const base::Context&, const std::string& uri) override {
    // The keys are whole URIs with their scheme, such as "m:a", not just the part after the colon.
    auto it = values.find(uri);
    if (it == values.end()) return base::Error::New("unknown " + uri);
    return it->second;
  }

 private:
  std::string scheme;
  std::map<std::string, std::string> values;
};

TEST(ResolveConfig, LaterSourcesAddKeyByKeyAndReferencesBecomeSections) {
  // In m:a the reference is the whole value, so the map it names becomes a section with transport
  // and endpoint. In m:b the reference stands inside a longer text, so "mid" is spliced in. Both
  // sources set the level of e/x, and m:b comes later.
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
  // e/y appears only in the second source and joins e/x instead of replacing the exporters map.
  EXPECT_TRUE(n["exporters"]["e/y"]);
  EXPECT_EQ(n["name"].as<std::string>(), "pre-mid-post");

  // No provider has the scheme q, and the message must name it in quotes.
  auto unknown = ResolveConfig(base::Context::Background(), {"q:a"}, {p});
  ASSERT_FALSE(unknown.ok());
  EXPECT_NE(unknown.error().Message().find("\"q\""), std::string::npos) << unknown.error().Message();
  // The top URI is found here, but the reference inside it is not, and that fails the whole
  // resolve.
  auto inner = std::make_shared<mapProvider>("m", std::map<std::string, std::string>{{"m:a", "x: ${m:nope}\n"}});
  EXPECT_FALSE(ResolveConfig(base::Context::Background(), {"m:a"}, {inner}).ok());
}

TEST(ResolveConfig, InlineYAMLAndTheCollectorsOwnTelemetryIsForced) {
  // In an inline URI "::" separates nested keys, so this text stands for a level four maps deep:
  // service, telemetry, logs, level.
  auto got = ResolveConfig(base::Context::Background(), {"yaml:service::telemetry::logs::level: debug"},
                           {NewYAMLProvider()});
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(YAML::Load(*got)["service"]["telemetry"]["logs"]["level"].as<std::string>(), "debug");
  auto forced = ForceOwnTelemetry(*got + "\n");
  ASSERT_TRUE(forced.ok());
  YAML::Node t = YAML::Load(*forced)["service"]["telemetry"];
  // The configured "debug" is overwritten, and the metrics section, which the configuration lacks,
  // is created.
  EXPECT_EQ(t["logs"]["level"].as<std::string>(), "warn");
  EXPECT_EQ(t["metrics"]["level"].as<std::string>(), "none");
  EXPECT_EQ(t["metrics"]["address"].as<std::string>(), "");
}

// Forcing the telemetry on the merged tree gives what forcing it on the resolved text gave,
// its errors included: a service or telemetry section of another shape, nothing resolved.
TEST(ResolveConfig, ForcedInOnePassIsTheResolvedTextForced) {
  // Each entry is one list of sources. The first ones put a number, a list, a word or null where a
  // map would stand; the empty list resolves no source at all, and the last merges two.
  const std::vector<std::string> cases[] = {
      {"yaml:service: 5"},
      {"yaml:service::telemetry: [a, b]"},
      {"yaml:service::telemetry::metrics: off"},
      {"yaml:service::telemetry::logs: 1"},
      {"yaml:service::telemetry::metrics: ~"},
      {},
      {"yaml:x: {}"},
      {"yaml:service::telemetry::logs::level: debug", "yaml:service::pipelines::logs: {receivers: [r]}"},
  };
  for (const auto& uris : cases) {
    auto got = ResolveConfigWithOwnTelemetryForced(base::Context::Background(), uris, {NewYAMLProvider()});
    auto resolved = ResolveConfig(base::Context::Background(), uris, {NewYAMLProvider()});
    // Plain resolving must succeed for every entry, so any error compared below comes from the
    // forcing step.
    ASSERT_TRUE(resolved.ok()) << resolved.error().Message();
    auto want = ForceOwnTelemetry(*resolved);
    // Both ways must agree on success first. Then either the YAML text or the error message must
    // be equal to the character.
    ASSERT_EQ(got.ok(), want.ok()) << (uris.empty() ? "" : uris[0]);
    if (want.ok()) {
      EXPECT_EQ(*got, *want);
    } else {
      EXPECT_EQ(got.error().Message(), want.error().Message());
    }
  }
}

TEST(OTTLCondition, ParsesWhatTheConfigurationsWriteAndNothingElse) {
  pb::resource::v1::Resource res;
  auto* kv = res.add_attributes();
  kv->set_key("service.name");
  kv->mutable_value()->set_string_value("translume");
  pb::trace::v1::Span span;
  span.set_name("cli/convert");
  // The slots are resource, scope, span, metric and attributes. Those this test has no message for
  // are null.
  ottl::Target t{&res, nullptr, &span, nullptr, &span.attributes()};
  struct Case {
    const char* text;
    // holds is compared only when parses is true.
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
  // An absent attribute reads as nil and is no error: comparing the throttled attribute with true
  // gives false, and attributes["x"] == nil gives true, which carries the "or" whose left side is
  // false. A dangling "and", a Concat operand and metric.name in the Span context must fail in
  // parsing, before any target is involved.
  for (const auto& c : cases) {
    auto got = ottl::ParseCondition(c.text, ottl::Context::Span);
    ASSERT_EQ(got.ok(), c.parses) << c.text;
    if (got.ok()) {
      EXPECT_EQ(got->Eval(t), c.holds) << c.text;
    }
  }
}

pb::common::v1::AnyValue anyText(const std::string& v) {
  pb::common::v1::AnyValue a;
  a.set_string_value(v);
  return a;
}
pb::common::v1::AnyValue anyInt(int64_t v) {
  pb::common::v1::AnyValue a;
  a.set_int_value(v);
  return a;
}
// Appends without looking for an existing key, so the order of calls is the order that listed
// reports.
void put(google::protobuf::RepeatedPtrField<pb::common::v1::KeyValue>* kvs, const std::string& k,
         const pb::common::v1::AnyValue& v) {
  auto* kv = kvs->Add();
  kv->set_key(k);
  *kv->mutable_value() = v;
}
// Attributes as "k=v" texts in their order, for comparing with a table.
std::vector<std::string> listed(const google::protobuf::RepeatedPtrField<pb::common::v1::KeyValue>& kvs) {
  std::vector<std::string> out;
  // The debug text names the value's type, so an integer 3 and a double 3 compare as different.
  for (const auto& kv : kvs) out.push_back(kv.key() + "=" + kv.value().ShortDebugString());
  return out;
}

TEST(OTTLStatement, RunsTheStatementsOfTheConfigurationsAndRefusesTheRest) {
  pb::resource::v1::Resource res;
  put(res.mutable_attributes(), "service.name", anyText("norvak"));
  pb::common::v1::InstrumentationScope scope;
  scope.set_version("0.9");
  pb::metrics::v1::Metric metric;
  metric.set_name("command.time");
  // Nil behaves differently by place. Concat turns it into empty text but keeps the separator, so
  // "norvak", 17 and a missing attribute give "norvak 17 " with a trailing space. A set from a
  // missing attribute adds nothing. In "command.std*" the star lets the d be absent, so
  // "command.st" is enough to match.
  struct Case {
    const char* text;
    std::vector<std::string> after;  // the datapoint's attributes afterwards
  } cases[] = {
      {R"(set(attributes["status"], "failure") where metric.name == "command.time" and attributes["command.status.code"] != 0)",
       {"command.status.code=int_value: 17", "error.type=string_value: \"canceled\"", "command.stdin.isatty=bool_value: true",
        "status=string_value: \"failure\""}},
      {R"(set(attributes["status"], "x") where attributes["command.status.code"] == 0)",
       {"command.status.code=int_value: 17", "error.type=string_value: \"canceled\"", "command.stdin.isatty=bool_value: true"}},
      {R"(set(attributes["v"], instrumentation_scope.version))",
       {"command.status.code=int_value: 17", "error.type=string_value: \"canceled\"", "command.stdin.isatty=bool_value: true",
        "v=string_value: \"0.9\""}},
      {R"(set(attributes["c"], Concat([resource.attributes["service.name"], attributes["command.status.code"], attributes["none"]], " ")))",
       {"command.status.code=int_value: 17", "error.type=string_value: \"canceled\"", "command.stdin.isatty=bool_value: true",
        "c=string_value: \"norvak 17 \""}},
      {R"(set(attributes["gone"], attributes["none"]))",
       {"command.status.code=int_value: 17", "error.type=string_value: \"canceled\"", "command.stdin.isatty=bool_value: true"}},
      {R"(delete_key(attributes, "error.type") where metric.name == "command.time")",
       {"command.status.code=int_value: 17", "command.stdin.isatty=bool_value: true"}},
      // Unanchored, as the language matches: the status code goes too.
      {R"(delete_matching_keys(attributes, "command.std*"))", {"error.type=string_value: \"canceled\""}},
      {R"(keep_keys(attributes, ["error.type", "absent"]))", {"error.type=string_value: \"canceled\""}},
  };
  // Every case gets a fresh datapoint with the same three attributes, so no statement sees the
  // changes of an earlier one.
  for (const auto& c : cases) {
    pb::metrics::v1::NumberDataPoint dp;
    put(dp.mutable_attributes(), "command.status.code", anyInt(17));
    put(dp.mutable_attributes(), "error.type", anyText("canceled"));
    pb::common::v1::AnyValue yes;
    yes.set_bool_value(true);
    put(dp.mutable_attributes(), "command.stdin.isatty", yes);
    auto st = ottl::ParseStatement(c.text, ottl::Context::DataPoint);
    ASSERT_TRUE(st.ok()) << c.text << ": " << st.error().Message();
    // The first part is what expressions read, the second what statements write. Both point at the
    // attributes of the same datapoint. The last slot is the log body, which a datapoint does not
    // have.
    ottl::MutableTarget t{{&res, &scope, nullptr, &metric, &dp.attributes()}, dp.mutable_attributes(), nullptr};
    // Exec returns an error, so false means that it worked, also when the where clause did not
    // hold.
    ASSERT_FALSE(st->Exec(t)) << c.text;
    EXPECT_EQ(listed(dp.attributes()), c.after) << c.text;
  }
  // These must fail when parsed, not when run. Among them are a where with no condition, text
  // after the end, a missing closing parenthesis and a body outside the Log context.
  for (const char* refused : {
           R"(set(name, "x"))", R"(replace_pattern(attributes["a"], "a", "b"))", R"(set(attributes["a"], "b") where)",
           R"(keep_keys(resource.attributes, ["a"]))", R"(set(attributes["a"], attributes["b"] == "c"))",
           R"(set(body["a"], "b"))", R"(set(attributes["a"], "b") extra)", "delete_key(attributes, \"a\""}) {
    EXPECT_FALSE(ottl::ParseStatement(refused, ottl::Context::DataPoint).ok()) << refused;
  }
  // A set of this shape is accepted for datapoints above, but the Span context refuses it.
  EXPECT_FALSE(ottl::ParseStatement(R"(set(attributes["a"], "b"))", ottl::Context::Span).ok());
}

TEST(OTTLStatement, LogBodiesAreReadAndWrittenAndParseJSONRefusesWhatIsNotAnObject) {
  pb::logs::v1::LogRecord rec;
  // The body is a key-value list, so body["name"] addresses one of its entries.
  auto* body = rec.mutable_body()->mutable_kvlist_value()->mutable_values();
  put(body, "name", anyText("lint.trigger.count"));
  pb::common::v1::AnyValue sum;
  put(sum.mutable_kvlist_value()->mutable_values(), "asInt", anyInt(3));
  put(body, "sum", sum);
  put(rec.mutable_attributes(), "lint.rule.name", anyText("StageName"));
  // Parses and runs one statement on rec. A text that does not parse is flagged by the expectation
  // inside, so the calls below that want an error cannot pass merely because of a parse failure.
  auto run = [&](const char* text) {
    auto st = ottl::ParseStatement(text, ottl::Context::Log);
    EXPECT_TRUE(st.ok()) << text << ": " << (st.ok() ? "" : st.error().Message());
    if (!st.ok()) return base::Error::New("unparsed");
    ottl::MutableTarget t{{nullptr, nullptr, nullptr, nullptr, &rec.attributes(), &rec}, rec.mutable_attributes(),
                          rec.mutable_body()};
    return st->Exec(t);
  };
  EXPECT_FALSE(run(R"(set(body["count"], body["sum"]["asInt"]) where body["name"] == "lint.trigger.count")"));
  // Concat builds {"StageName":3} from the attribute and the integer. Once parsed as JSON the
  // number comes back as a double, which is why details holds double_value while count keeps
  // int_value.
  EXPECT_FALSE(run(R"(set(body["details"], ParseJSON(Concat(["{\"", attributes["lint.rule.name"], "\":", body["sum"]["asInt"], "}"], ""))))"));
  // Drops name and sum, which the two statements before still had to read, so this one has to run
  // last.
  EXPECT_FALSE(run(R"(keep_keys(body, ["count", "details"]))"));
  EXPECT_EQ(listed(rec.body().kvlist_value().values()),
            (std::vector<std::string>{"count=int_value: 3",
                                      "details=kvlist_value { values { key: \"StageName\" value { double_value: 3 } } }"}));
  // A rule name that breaks the text gives an error, not a half-made value.
  rec.mutable_attributes()->Mutable(0)->mutable_value()->set_string_value("a\"b");
  // The text becomes {"a"b":1}, which is not valid JSON.
  EXPECT_TRUE(run(R"(set(body["x"], ParseJSON(Concat(["{\"", attributes["lint.rule.name"], "\":1}"], ""))))"));
  EXPECT_TRUE(run(R"(set(body["x"], ParseJSON("[1]")))"));
  // A missing attribute is an error for ParseJSON, whereas set alone would skip it.
  EXPECT_TRUE(run(R"(set(body["x"], ParseJSON(attributes["none"])))"));
  EXPECT_EQ(rec.body().kvlist_value().values_size(), 2) << "a failed statement changes nothing";
}

// Records what reaches an exporter of type "record".
struct recorder {
  // Guards the three lists below. Each entry pairs the id of the exporter with the batch it
  // received.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, Metrics>> metrics;
  std::vector<std::pair<std::string, Traces>> traces;
  std::vector<std::pair<std::string, Logs>> logs;
};

// Several exporters can share one recorder, and the stored id tells them apart.
class recordingExporter final : public Component {
 public:
  recordingExporter(std::string id, std::shared_ptr<recorder> r) : id(std::move(id)), r(std::move(r)) {}
  base::Error ConsumeMetrics(Metrics& b) override {
    std::lock_guard g(r->mu);
    // Stores a copy, because the batch is passed by reference and may be changed after this call
    // returns.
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
  base::Error ConsumeLogs(Logs& b) override {
    std::lock_guard g(r->mu);
    r->logs.emplace_back(id, b);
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
    // Changes the batch in place before handing it on. If two pipelines shared one batch, the
    // other would see "renamed" as well.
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
  // The lambda holds its own shared pointer, so the recorder lives at least as long as the
  // factories.
  f.push_back({"record", Kind::Exporter, [r](const CreateSettings& cs) -> base::Result<ComponentPtr> {
                 return ComponentPtr(std::make_shared<recordingExporter>(cs.ID, r));
               }});
  f.push_back({"rename", Kind::Processor, [](const CreateSettings& cs) -> base::Result<ComponentPtr> {
                 // Relies on Next having an entry for the pipeline's signal; at throws if there is
                 // none.
                 return ComponentPtr(std::make_shared<renaming>(cs.Next.at(cs.PipelineSignal)));
               }});
  return f;
}

// One platform component built alone, handing what it makes to a recorder.
base::Result<ComponentPtr> component(const std::string& type, const std::string& config, Signal signal,
                                     std::shared_ptr<recorder> r) {
  for (const auto& f : PlatformFactories()) {
    // Only processors are built here; any other kind under the same type name is passed over.
    if (f.Type != type || f.Kind != Kind::Processor) continue;
    CreateSettings cs;
    cs.ID = type + "/t";
    cs.Config = config;
    cs.PipelineSignal = signal;
    // The recorder comes directly after the component, so what the component hands on within a
    // Consume call can be read when that call returns.
    cs.Next[signal] = std::make_shared<recordingExporter>("record/t", r);
    return f.Create(cs);
  }
  return base::Error::New("no processor " + type);
}

// Adds a point to m and makes m a sum if it was not one. Labels keep the order given, and the
// returned pointer belongs to m.
pb::metrics::v1::NumberDataPoint* point(pb::metrics::v1::Metric* m, std::vector<std::pair<std::string, std::string>> attrs,
                                        double v, uint64_t start, uint64_t end) {
  auto* dp = m->mutable_sum()->add_data_points();
  for (const auto& [k, val] : attrs) put(dp->mutable_attributes(), k, anyText(val));
  dp->set_as_double(v);
  dp->set_start_time_unix_nano(start);
  dp->set_time_unix_nano(end);
  return dp;
}

TEST(MetricsTransform, AggregatesOverTheLabelSetRenamesLabelsAndInsertsBesideTheSource) {
  auto r = std::make_shared<recorder>();
  auto p = component("metricstransform", R"(transforms:
  - include: command.time
    match_type: strict
    action: update
    operations:
      - {action: aggregate_labels, label_set: [build, status], aggregation_type: sum}
      - {action: update_label, label: build, new_label: id}
  - include: lint\.trigger\.c.*
    match_type: regexp
    action: insert
    new_name: lint.trigger.total
    operations:
      - {action: aggregate_labels, label_set: [build], aggregation_type: sum}
)", Signal::Metrics, r);
  ASSERT_TRUE(p.ok()) << p.error().Message();
  Metrics b;
  auto* sm = b.add_resource_metrics()->add_scope_metrics();
  auto* cmd = sm->add_metrics();
  cmd->set_name("command.time");
  // The first two points have the same build and status, only in another order, and differ in
  // step, which is not in the label set. They become one point: 1.5 + 2 = 3.5, with the earlier
  // start, 5, and the later end, 30. The third has build b and stays apart with 4.
  point(cmd, {{"build", "a"}, {"status", "ok"}, {"step", "1"}}, 1.5, 10, 20);
  point(cmd, {{"status", "ok"}, {"build", "a"}, {"step", "2"}}, 2, 5, 30);
  point(cmd, {{"build", "b"}, {"status", "ok"}}, 4, 7, 8);
  auto* lint = sm->add_metrics();
  lint->set_name("lint.trigger.count");
  // The points differ only in rule, so the inserted metric has a single point with 1 + 2 = 3,
  // while this one keeps both.
  point(lint, {{"build", "a"}, {"rule", "x"}}, 1, 1, 2);
  point(lint, {{"build", "a"}, {"rule", "y"}}, 2, 1, 2);
  ASSERT_FALSE((*p)->ConsumeMetrics(b));
  ASSERT_EQ(r->metrics.size(), 1u);
  const auto& out = r->metrics[0].second.resource_metrics(0).scope_metrics(0);
  // Two metrics went in, and the insert puts a third after its source.
  ASSERT_EQ(out.metrics_size(), 3);
  const auto& agg = out.metrics(0).sum().data_points();
  ASSERT_EQ(agg.size(), 2);
  // The label set names "build", so aggregation has to come before the rename to "id". Operations
  // run in the order listed.
  EXPECT_EQ(listed(agg[0].attributes()), (std::vector<std::string>{"id=string_value: \"a\"", "status=string_value: \"ok\""}));
  EXPECT_EQ(agg[0].as_double(), 3.5);
  EXPECT_EQ(agg[0].start_time_unix_nano(), 5u);
  EXPECT_EQ(agg[0].time_unix_nano(), 30u);
  EXPECT_EQ(agg[1].as_double(), 4);
  EXPECT_EQ(out.metrics(1).sum().data_points_size(), 2) << "the source of an insert stays as it was";
  EXPECT_EQ(out.metrics(2).name(), "lint.trigger.total");
  ASSERT_EQ(out.metrics(2).sum().data_points_size(), 1);
  EXPECT_EQ(out.metrics(2).sum().data_points(0).as_double(), 3);

  // Each must be refused when the component is created, before any batch. They include a pattern
  // that is no valid regular expression, an insert without a new name and a key that is not
  // supported.
  for (const char* refused : {
           "transforms:\n  - {include: a, action: combine}\n",
           "transforms:\n  - {include: a, action: update, operations: [{action: add_label, new_label: x}]}\n",
           "transforms:\n  - {include: a, action: update, operations: [{action: aggregate_labels, label_set: [x], aggregation_type: max}]}\n",
           "transforms:\n  - {include: '(', match_type: regexp, action: update}\n",
           "transforms:\n  - {include: a, action: insert}\n",
           "transforms:\n  - {include: a, action: update, experimental_match_labels: {a: b}}\n"}) {
    EXPECT_FALSE(component("metricstransform", refused, Signal::Metrics, r).ok()) << refused;
  }
}

TEST(Transform, ErrorModesDecideWhetherAFailingStatementFailsTheBatch) {
  // The first statement parses but fails when run, since its argument is not JSON. The second
  // shows whether the rest still runs after that failure.
  const std::string statements = R"(
log_statements:
  - context: log
    statements:
      - set(attributes["x"], ParseJSON("not json"))
      - set(attributes["after"], "yes")
)";
  struct Case {
    const char* mode;
    bool fails;
  } cases[] = {{"propagate", true}, {"ignore", false}, {"silent", false}};
  for (const auto& c : cases) {
    auto r = std::make_shared<recorder>();
    auto p = component("transform", std::string("error_mode: ") + c.mode + statements, Signal::Logs, r);
    ASSERT_TRUE(p.ok()) << p.error().Message();
    Logs b;
    // Points into b, which the processor changes in place, so the result can be read here after
    // the call.
    auto* rec = b.add_resource_logs()->add_scope_logs()->add_log_records();
    const bool failed = bool((*p)->ConsumeLogs(b));
    EXPECT_EQ(failed, c.fails) << c.mode;
    if (!c.fails) {
      // The failed statement leaves no "x" behind, and the one after it has still run.
      EXPECT_EQ(listed(rec->attributes()), (std::vector<std::string>{"after=string_value: \"yes\""})) << c.mode;
    }
  }
  auto r = std::make_shared<recorder>();
  for (const char* refused : {"trace_statements: []\n", "log_statements:\n  - context: resource\n    statements: []\n",
                              "metric_statements:\n  - context: datapoint\n    statements: ['route()']\n",
                              "error_mode: loud\n"}) {
    EXPECT_FALSE(component("transform", refused, Signal::Metrics, r).ok()) << refused;
  }
}

struct tempDir {
  std::string path;
  tempDir() {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/otelcol-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  // Removes the whole tree, including socket files left in it.
  ~tempDir() { std::filesystem::remove_all(path); }
};

TEST(Collector, ConfigurationErrorsAreRefused) {
  auto r = std::make_shared<recorder>();
  // The receivers and exporters shared by most cases. Each case adds the one thing that is wrong,
  // or writes its own sections when the fault lies in the receiver.
  const std::string ok = "receivers:\n  otlp/a:\n    protocols:\n      grpc: {transport: unix, endpoint: /tmp/x}\n"
                         "exporters:\n  record/a: {}\n";
  struct Case {
    // text is a fragment that the error message must contain, so a case cannot pass through an
    // unrelated error. Misspelled keys such as "timeot" and "srvice" count as errors too.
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
    // The refusal must come from New; nothing is started here.
    auto got = Collector::New(c.config, testFactories(r), base::Context::Background());
    ASSERT_FALSE(got.ok()) << c.config;
    EXPECT_NE(got.error().Message().find(c.text), std::string::npos) << got.error().Message();
  }
}

TEST(Collector, SpansThroughTheSocketAreCountedAndEachPipelineWorksOnItsOwnCopy) {
  tempDir dir;
  const std::string sock = dir.path + "/otlp.sock";
  auto r = std::make_shared<recorder>();
  // One receiver feeds two trace pipelines. The first renames spans; the second batches them and
  // sends them to record/asis and to count/a. The connector is an exporter of that pipeline and
  // the receiver of metrics/counts, so its count arrives at record/counts.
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
  // Two of the three spans have the name the condition asks for, so convert_count must be 2.
  scope->add_spans()->set_name("cli/convert");
  scope->add_spans()->set_name("cli/convert");
  scope->add_spans()->set_name("cli/other");
  grpc::ClientContext cc;
  // Keeps the test from hanging if the socket does not answer.
  cc.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
  pb::collector::trace::v1::ExportTraceServiceResponse resp;
  grpc::Status st = stub->Export(&cc, req, &resp);
  ASSERT_TRUE(st.ok()) << st.error_message();

  std::unique_lock l(r->mu);
  // The batch processor can pass spans on after the call has been answered, so the test waits. It
  // expects one trace batch from each pipeline and one metrics batch. The lock is held again when
  // the wait ends, which also covers the reads in the message.
  ASSERT_TRUE(r->cv.wait_for(l, std::chrono::seconds(20), [&] { return r->traces.size() == 2 && r->metrics.size() == 1; }))
      << "traces " << r->traces.size() << ", metrics " << r->metrics.size();
  // The two batches can arrive in either order, so the id decides which name is expected.
  for (const auto& [id, t] : r->traces) {
    EXPECT_EQ(t.resource_spans(0).scope_spans(0).spans(0).name(), id == "record/renamed" ? "renamed" : "cli/convert")
        << id;
  }
  const auto& m = r->metrics[0].second.resource_metrics(0).scope_metrics(0).metrics(0);
  EXPECT_EQ(m.name(), "convert_count");
  EXPECT_EQ(m.sum().data_points(0).as_int(), 2);
  // A batch delivered during Shutdown would need this mutex in the recording exporter, so it must
  // be free by then.
  l.unlock();
  (*c)->Shutdown();
  // Comes after Shutdown, because the context given to New is the one that ends the components'
  // tasks.
  cancel();
}

TEST(Collector, TheOTLPExporterSendsOverGRPCAndAsksForTLSUnlessToldOtherwise) {
  tempDir dir;
  // One collector talks to itself. A span enters at in, otlp/up sends it to out, and the second
  // pipeline receives it there and records it.
  const std::string in = dir.path + "/in.sock", out = dir.path + "/out.sock";
  auto r = std::make_shared<recorder>();
  // The tls text is placed inside the otlp/up section, so it must bring its own indentation of
  // four spaces and its line end.
  auto config = [&](const std::string& tls) {
    return "receivers:\n  otlp/in:\n    protocols:\n      grpc: {transport: unix, endpoint: " + in + "}\n"
           "  otlp/out:\n    protocols:\n      grpc: {transport: unix, endpoint: " + out + "}\n"
           "exporters:\n  otlp/up:\n    endpoint: unix://" + out + "\n    timeout: 2s\n" + tls +
           "  record/out: {}\n"
           "service:\n  pipelines:\n"
           "    traces/in: {receivers: [otlp/in], exporters: [otlp/up]}\n"
           "    traces/out: {receivers: [otlp/out], exporters: [record/out]}\n";
  };
  auto send = [&] {
    auto stub = pb::collector::trace::v1::TraceService::NewStub(
        grpc::CreateChannel("unix:" + in, grpc::InsecureChannelCredentials()));
    pb::collector::trace::v1::ExportTraceServiceRequest req;
    req.add_resource_spans()->add_scope_spans()->add_spans()->set_name("cli/up");
    grpc::ClientContext cc;
    // Leaves ample room for the exporter's own timeout of 2s.
    cc.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
    pb::collector::trace::v1::ExportTraceServiceResponse resp;
    return stub->Export(&cc, req, &resp);
  };
  // The receiver at out speaks plain gRPC. Without the insecure setting the exporter asks for TLS,
  // so the connection fails, the caller gets an error and nothing is recorded.
  struct Case {
    const char* what;
    std::string tls;
    bool arrives;
  } cases[] = {{"told it is insecure", "    tls: {insecure: true}\n", true}, {"by default", "", false}};
  for (const auto& k : cases) {
    {
      // Both runs share the recorder, so the batch of the first must not count in the second.
      std::lock_guard g(r->mu);
      r->traces.clear();
    }
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    auto c = Collector::New(config(k.tls), testFactories(r), ctx);
    ASSERT_TRUE(c.ok()) << c.error().Message();
    // The sockets' files are their owner's to remove, as the manager does between runs.
    std::filesystem::remove(in);
    std::filesystem::remove(out);
    base::Error started = (*c)->Start(ctx);
    ASSERT_FALSE(started) << started.Message();
    grpc::Status st = send();
    // The export is handed on within the call, so the far side has it by the answer.
    EXPECT_EQ(st.ok(), k.arrives) << k.what << ": " << st.error_message();
    {
      std::lock_guard g(r->mu);
      // No waiting is needed: the recorder holds exactly one batch on success and none on failure.
      ASSERT_EQ(r->traces.size(), k.arrives ? 1u : 0u) << k.what;
      if (k.arrives) {
        EXPECT_EQ(r->traces[0].second.resource_spans(0).scope_spans(0).spans(0).name(), "cli/up");
      }
    }
    (*c)->Shutdown();
    // Ends this run's context. The next pass builds a new collector on the same two socket paths.
    cancel();
  }
  auto bad = Collector::New("exporters:\n  otlp/up: {tls: {insecure: maybe}, endpoint: unix:///x}\n", testFactories(r),
                            base::Context::Background());
  EXPECT_FALSE(bad.ok());
}

}  // namespace
}  // namespace norvak::otel::collector

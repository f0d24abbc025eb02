/*
 * Tests the flag-metrics connector, its configuration parser and the conversion of metrics to log
 * records. The connector tests build it through its factory, feed it traces made by Spans and let
 * a recording consumer keep the batches it hands over; Counts then boils a batch down to a map
 * that can be compared. The interval in the configuration decides which export a test sees: a long
 * one leaves just the shutdown hand-over, a short one lets the timer fire.
 */
#include "common/pkg/otel/collector/connector/connector.h"

#include <gtest/gtest.h>

#include <condition_variable>

namespace norvak::otel::collector::connector {
namespace {

namespace pb = opentelemetry::proto;

// mu guards got, since the connector's timer can deliver while the test waits.
class recording final : public Consumer {
 public:
  base::Error ConsumeMetrics(Metrics& b) override {
    std::lock_guard g(mu);
    got.push_back(b);
    cv.notify_all();
    return {};
  }
  bool WaitFor(size_t n) {
    std::unique_lock l(mu);
    // Gives up after 20 s and returns false, so a missing export fails the test instead of hanging
    // it.
    return cv.wait_for(l, std::chrono::seconds(20), [&] { return got.size() >= n; });
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Metrics> got;
};

Traces Spans(const std::string& service, std::vector<std::pair<std::string, std::vector<std::string>>> spans,
             bool withFlags = true) {
  Traces t;
  auto* rs = t.add_resource_spans();
  auto* kv = rs->mutable_resource()->add_attributes();
  kv->set_key("service.name");
  kv->mutable_value()->set_string_value(service);
  auto* ss = rs->add_scope_spans();
  for (auto& [name, flags] : spans) {
    auto* s = ss->add_spans();
    s->set_name(name);
    // This leaves the attribute out altogether, unlike an empty flag list, with which the
    // connector still counts the command.
    if (!withFlags) continue;
    auto* f = s->add_attributes();
    f->set_key("cli.flags");
    auto* list = f->mutable_value()->mutable_array_value();
    for (auto& fl : flags) list->add_values()->set_string_value(fl);
  }
  return t;
}

// Count per datapoint, keyed "command[.flag]".
std::map<std::string, int64_t> Counts(const Metrics& m) {
  std::map<std::string, int64_t> out;
  for (const auto& rm : m.resource_metrics()) {
    // Index 0 is enough because the connector writes one scope with one metric per resource. A
    // datapoint with no flag is keyed by the command alone.
    for (const auto& dp : rm.scope_metrics(0).metrics(0).sum().data_points()) {
      std::string cmd, flag;
      for (const auto& kv : dp.attributes()) {
        if (kv.key() == "main.command") cmd = kv.value().string_value();
        if (kv.key() == "flag") flag = "." + kv.value().string_value();
      }
      out[cmd + flag] += dp.as_int();
    }
  }
  return out;
}

// 28800s is eight hours, so the timer does not fire during a test that keeps it.
const char* kConfig = "scope: cli\nmetric_name: cli.flag.counts\nmetrics_flush_interval: 28800s\n"
                      "aggregation_temporality: AGGREGATION_TEMPORALITY_CUMULATIVE\nservice_allowed: compose\n";

TEST(FlagMetricsConnector, CommandsAndFlagsAreCountedAndHandedOverAtShutdown) {
  auto rec = std::make_shared<recording>();
  CreateSettings cs{"composeFlagMetricsConnector/x", kConfig, {{Signal::Metrics, rec}}, Signal::Traces, {}};
  auto c = NewComposeFlagMetricsConnectorFactory().Create(cs);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  ASSERT_FALSE((*c)->Start(base::Context::Background()));
  // Both cli/up spans count up and detach, and the first adds build; the bare cli/ is skipped, and
  // client, having no cli/ to cut, keeps its name.
  Traces t = Spans("compose", {{"cli/up", {"detach", "build"}}, {"cli/up", {"detach"}}, {"cli/", {"x"}}, {"client", {}}});
  ASSERT_FALSE((*c)->ConsumeTraces(t));
  // Without cli.flags no command is counted, so down is absent from the expected map.
  Traces noFlags = Spans("compose", {{"cli/down", {}}}, false);
  ASSERT_FALSE((*c)->ConsumeTraces(noFlags));
  // composer shows that the service name must match whole, not just by its start.
  Traces other = Spans("composer", {{"cli/up", {"detach"}}});
  ASSERT_FALSE((*c)->ConsumeTraces(other));
  (*c)->Shutdown();
  (*c)->Shutdown();
  ASSERT_EQ(rec->got.size(), 1u) << "one hand-over at shutdown, however often it is called";
  EXPECT_EQ(Counts(rec->got[0]), (std::map<std::string, int64_t>{{"up", 2}, {"up.detach", 2}, {"up.build", 1}, {"client", 1}}));
}

TEST(FlagMetricsConnector, CountsAreHandedOverEachIntervalAndStartAfresh) {
  auto rec = std::make_shared<recording>();
  std::string config = kConfig;
  config.replace(config.find("28800s"), 6, "50ms");
  CreateSettings cs{"composeFlagMetricsConnector/x", config, {{Signal::Metrics, rec}}, Signal::Traces, {}};
  auto c = NewComposeFlagMetricsConnectorFactory().Create(cs);
  ASSERT_TRUE(c.ok());
  ASSERT_FALSE((*c)->Start(base::Context::Background()));
  Traces t = Spans("compose", {{"cli/ps", {"all"}}});
  ASSERT_FALSE((*c)->ConsumeTraces(t));
  // The interval's hand-over carries the count, and later ones start from nothing.
  ASSERT_TRUE(rec->WaitFor(2)) << "no hand-over within 20 s";
  (*c)->Shutdown();
  std::lock_guard g(rec->mu);
  // The batches are added together: had an export left the count in place, the second one would
  // repeat it and the total would be above 1.
  int64_t total = 0;
  for (const auto& m : rec->got) total += Counts(m)["ps"];
  EXPECT_EQ(total, 1);
}

// Each case spoils one setting, and the text looked for names it. The empty
// aggregation_temporality must be written out, because leaving the key away gives the default; a
// missing interval is zero and fails as 0s.
TEST(FlagMetricsConnector, ConfigurationIsCompleteAndItsIntervalPositive) {
  struct Case {
    std::string yaml, text;
  } cases[] = {
      {"scope: cli\nmetrics_flush_interval: 1h\n", "metric_name must not be empty"},
      {"metric_name: m\nmetrics_flush_interval: 1h\n", "scope must not be empty"},
      {"metric_name: m\nscope: s\naggregation_temporality: ''\nmetrics_flush_interval: 1h\n",
       "aggregation_temporality must not be empty"},
      {"metric_name: m\nscope: s\n", "metrics_flush_interval must be a positive duration: 0s"},
      {"metric_name: m\nscope: s\nmetrics_flush_interval: -5s\n", "metrics_flush_interval must be a positive duration: -5s"},
      {"metric_name: m\nscope: s\nmetrics_flush_interval: 1h\nflush: 1\n", "flush"},
  };
  for (const auto& c : cases) {
    auto got = ParseFlagMetricsConfig(c.yaml);
    ASSERT_FALSE(got.ok()) << c.yaml;
    EXPECT_NE(got.error().Message().find(c.text), std::string::npos) << got.error().Message();
  }
}

TEST(MetricsLogConnector, EachNumberDatapointBecomesARecordWithItsValueInTheBody) {
  Metrics m;
  auto* rm = m.add_resource_metrics();
  auto* sm = rm->add_scope_metrics();
  auto* sum = sm->add_metrics();
  sum->set_name("command.time");
  for (double v : {1.5, 2.5}) {
    auto* dp = sum->mutable_sum()->add_data_points();
    dp->set_as_double(v);
    dp->set_start_time_unix_nano(10);
    dp->set_time_unix_nano(20);
  }
  auto* gauge = sm->add_metrics();
  gauge->set_name("builder.idle.time");
  gauge->mutable_gauge()->add_data_points()->set_as_int(7);
  // A histogram is expected to add no record, so two sum points and one gauge point make the
  // three.
  sm->add_metrics()->mutable_histogram()->add_data_points();
  Logs l = MetricsToLogs(m);
  const auto& recs = l.resource_logs(0).scope_logs(0).log_records();
  ASSERT_EQ(recs.size(), 3);
  // The record's own time is the datapoint's start, 10, and its observed time the datapoint's
  // time, 20.
  EXPECT_EQ(recs[0].time_unix_nano(), 10u);
  EXPECT_EQ(recs[0].observed_time_unix_nano(), 20u);
  const auto& body = recs[0].body().kvlist_value();
  EXPECT_EQ(body.values(0).value().string_value(), "command.time");
  EXPECT_EQ(body.values(3).key(), "sum");
  EXPECT_EQ(body.values(3).value().kvlist_value().values(0).key(), "asDouble");
  EXPECT_EQ(recs[2].body().kvlist_value().values(3).key(), "gauge");
  EXPECT_EQ(recs[2].body().kvlist_value().values(3).value().kvlist_value().values(0).value().int_value(), 7);
  EXPECT_EQ(MetricsToLogs(Metrics()).resource_logs_size(), 0);
}

}  // namespace
}  // namespace norvak::otel::collector::connector

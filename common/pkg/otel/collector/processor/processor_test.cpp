#include "common/pkg/otel/collector/processor/processor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

namespace norvak::otel::collector::processor {
namespace {

namespace common = opentelemetry::proto::common::v1;

common::AnyValue Str(std::string s) {
  common::AnyValue v;
  v.set_string_value(std::move(s));
  return v;
}
common::AnyValue Int(int64_t i) {
  common::AnyValue v;
  v.set_int_value(i);
  return v;
}
common::AnyValue Dbl(double d) {
  common::AnyValue v;
  v.set_double_value(d);
  return v;
}
common::AnyValue Bool(bool b) {
  common::AnyValue v;
  v.set_bool_value(b);
  return v;
}
template <typename M>
void Put(M* attrs, const std::string& k, const common::AnyValue& v) {
  auto* kv = attrs->Add();
  kv->set_key(k);
  *kv->mutable_value() = v;
}
std::optional<common::AnyValue> Get(const google::protobuf::RepeatedPtrField<common::KeyValue>& attrs,
                                    const std::string& k) {
  for (const auto& kv : attrs) {
    if (kv.key() == k) return kv.value();
  }
  return std::nullopt;
}

// --- compose command processor

struct SpanCase {
  std::string service = "compose";
  std::string name = "cli/up";
  bool flags = true;
  std::optional<bool> tty = true;
  int64_t endedSecondsAgo = 0;
};

Traces OneSpan(const SpanCase& c, base::Time now) {
  Traces t;
  auto* rs = t.add_resource_spans();
  Put(rs->mutable_resource()->mutable_attributes(), "service.name", Str(c.service));
  auto* span = rs->add_scope_spans()->add_spans();
  span->set_name(c.name);
  if (c.flags) Put(span->mutable_attributes(), "cli.flags", Str("--detach"));
  if (c.tty) Put(span->mutable_attributes(), "cli.isatty", Bool(*c.tty));
  span->set_end_time_unix_nano(
      (now - std::chrono::seconds(c.endedSecondsAgo)).time_since_epoch().count());
  return t;
}

// The span's "event.count", or -1 when it was left unmarked.
int64_t Marked(const Traces& t) {
  const auto& span = t.resource_spans(0).scope_spans(0).spans(0);
  auto under = Get(span.attributes(), "under.threshold");
  if (!under) return -1;
  EXPECT_TRUE(under->bool_value());
  return Get(span.attributes(), "event.count")->int_value();
}

composecmd::Config Limits(int64_t max, std::vector<std::string> restricted = {}, int64_t limit = 0) {
  composecmd::Config c;
  c.MaxCommands = max;
  c.TrackingSessionWindow = std::chrono::hours(8);
  c.LimitForRestrictedCommands = limit;
  c.ListOfRestrictedCommands = std::move(restricted);
  return c;
}

TEST(ComposeCmdProcessor, OnlyValidTerminalCommandSpansOfComposeAreMarked) {
  const base::Time t0 = base::Now();
  struct Case {
    const char* what;
    SpanCase span;
    bool marked;
  } cases[] = {
      {"a terminal command", {}, true},
      {"the bare prefix", {.name = "cli/"}, false},
      {"without flags", {.flags = false}, false},
      {"not from a terminal", {.tty = false}, false},
      {"no terminal attribute", {.tty = std::nullopt}, false},
      {"another service", {.service = "composer"}, false},
      {"ended before the window", {.endedSecondsAgo = 60}, false},
  };
  for (const auto& c : cases) {
    composecmd::Processor p(base::Context::Background(), Limits(250), [t0] { return t0; });
    Traces t = OneSpan(c.span, t0);
    p.ProcessTraces(t);
    EXPECT_EQ(Marked(t) >= 0, c.marked) << c.what;
  }
}

TEST(ComposeCmdProcessor, LimitsHoldPerWindowAndRestrictedCommandsUseNoneOfTheTotal) {
  base::Time now = base::Now();
  composecmd::Processor p(base::Context::Background(), Limits(3, {"ps", "exec"}, 1), [&now] { return now; });
  auto send = [&](const char* name) {
    Traces t = OneSpan({.name = name}, now);
    p.ProcessTraces(t);
    return Marked(t);
  };
  EXPECT_EQ(send("cli/ps"), 0);
  EXPECT_EQ(send("cli/ps"), -1) << "the second ps is over its own limit";
  EXPECT_EQ(send("cli/up"), 1) << "a refused ps used none of the total";
  EXPECT_EQ(send("cli/down"), 2);
  EXPECT_EQ(send("cli/up"), -1) << "the window's total is spent";
  now += std::chrono::seconds(1);
  p.Cleanup();
  EXPECT_EQ(send("cli/ps"), 0) << "a new window starts from zero";
  Traces old = OneSpan({.endedSecondsAgo = 2}, now);
  p.ProcessTraces(old);
  EXPECT_EQ(Marked(old), -1) << "a span that ended before the new window does not count";
}

TEST(ComposeCmdProcessor, ConfigurationKeysAndWindow) {
  auto good = composecmd::ParseConfig(
      "max_commands: 250\ntracking_session_window: 28800s\nlimit_for_restricted_commands: 10\n"
      "restricted_commands: ps,exec,stats\n");
  ASSERT_TRUE(good.ok()) << good.error().Message();
  EXPECT_EQ(good->MaxCommands, 250);
  EXPECT_EQ(good->TrackingSessionWindow, std::chrono::hours(8));
  EXPECT_EQ(good->ListOfRestrictedCommands, (std::vector<std::string>{"ps", "exec", "stats"}));
  struct Bad {
    const char* yaml;
    const char* text;
  } bad[] = {
      {"max_comands: 2\ntracking_session_window: 1h\n", "max_comands"},
      {"max_commands: 2\n", "tracking_session_window must be a positive duration: 0s"},
      {"max_commands: 2\ntracking_session_window: -1h\n", "must be a positive duration: -1h0m0s"},
  };
  for (const auto& b : bad) {
    auto got = composecmd::ParseConfig(b.yaml);
    ASSERT_FALSE(got.ok()) << b.yaml;
    EXPECT_NE(got.error().Message().find(b.text), std::string::npos) << got.error().Message();
  }
}

// --- compose project key processor

Traces ProjectSpan(const std::string& name, std::optional<common::AnyValue> files, uint64_t start = 0,
                   const std::string& service = "compose") {
  Traces t;
  auto* rs = t.add_resource_spans();
  Put(rs->mutable_resource()->mutable_attributes(), "service.name", Str(service));
  auto* span = rs->add_scope_spans()->add_spans();
  span->set_name(name);
  span->set_start_time_unix_nano(start);
  if (files) Put(span->mutable_attributes(), "project.compose_files", *files);
  return t;
}

common::AnyValue Files(std::vector<common::AnyValue> vs) {
  common::AnyValue v;
  for (auto& e : vs) *v.mutable_array_value()->add_values() = e;
  return v;
}

// The span's throttled mark: true, false, or nullopt when it has none.
std::optional<bool> Throttled(const Traces& t) {
  auto v = Get(t.resource_spans(0).scope_spans(0).spans(0).attributes(), "orlumo.project.throttled");
  return v ? std::optional<bool>(v->bool_value()) : std::nullopt;
}

TEST(ComposeProjectKeyProcessor, SpansAreKeyedByTheirFirstFileAndProjectStartsThrottled) {
  composeprojectkey::Processor p(base::Context::Background());
  auto up = [&](const std::string& file, uint64_t start = 0) {
    Traces t = ProjectSpan("project/up", Files({Str(file)}), start);
    p.ProcessTraces(t);
    return Throttled(t);
  };
  for (int i = 1; i <= 25; ++i) ASSERT_EQ(up("/a/compose.yaml"), false) << i;
  EXPECT_EQ(up("/a/compose.yaml"), true) << "the 26th start of a project";
  for (int i = 1; i < 10; ++i) ASSERT_EQ(up("/p" + std::to_string(i), 1000), false);
  EXPECT_EQ(up("/eleventh"), true) << "ten projects are tracked already";
  p.Cleanup(base::Time(std::chrono::nanoseconds(1)));
  EXPECT_EQ(up("/eleventh"), false) << "the expired project made room";

  struct Case {
    const char* what;
    Traces span;
    bool keyed;
  } cases[] = {
      {"no files", ProjectSpan("project/up", std::nullopt), false},
      {"an empty list", ProjectSpan("project/up", Files({})), false},
      {"an empty first path", ProjectSpan("project/up", Files({Str("")})), false},
      {"a first element that is no text", ProjectSpan("project/up", Files({Int(1)})), false},
      {"another service", ProjectSpan("project/up", Files({Str("/x")}), 0, "compose-x"), false},
      {"another span of a project", ProjectSpan("project/build", Files({Str("/x")})), true},
  };
  for (auto& c : cases) {
    p.ProcessTraces(c.span);
    const auto& attrs = c.span.resource_spans(0).scope_spans(0).spans(0).attributes();
    EXPECT_EQ(Get(attrs, "orlumo.project.key").has_value(), c.keyed) << c.what;
    if (std::string(c.what) != "another span of a project") {
      EXPECT_FALSE(Throttled(c.span)) << c.what;
    }
  }
  EXPECT_FALSE(Throttled(cases[5].span)) << "only project starts are throttled";
  auto one = ProjectSpan("project/build", Files({Str("/same"), Str("/x")}));
  auto two = ProjectSpan("project/build", Files({Str("/same"), Str("/y")}));
  p.ProcessTraces(one);
  p.ProcessTraces(two);
  EXPECT_EQ(Get(one.resource_spans(0).scope_spans(0).spans(0).attributes(), "orlumo.project.key")->string_value(),
            Get(two.resource_spans(0).scope_spans(0).spans(0).attributes(), "orlumo.project.key")->string_value());
  EXPECT_FALSE(composeprojectkey::ParseConfig("{}"));
  EXPECT_TRUE(composeprojectkey::ParseConfig("limit: 3\n"));
}

// --- metric limit processor

Metrics SumWithPoints(const std::string& name, int points) {
  Metrics m;
  auto* metric = m.add_resource_metrics()->add_scope_metrics()->add_metrics();
  metric->set_name(name);
  for (int i = 0; i < points; ++i) metric->mutable_sum()->add_data_points()->set_as_int(i);
  return m;
}

TEST(MetricLimitProcessor, BudgetsAreSpentAndRenewedAtTheWindowsEnd) {
  std::chrono::steady_clock::time_point now{};
  auto p = metriclimit::Processor::New({3, std::chrono::hours(1), ""}, [&now] { return now; });
  ASSERT_TRUE(p.ok());
  Metrics first = SumWithPoints("a", 5);
  (*p)->ProcessMetrics(first);
  ASSERT_EQ(first.resource_metrics_size(), 1);
  EXPECT_EQ(first.resource_metrics(0).scope_metrics(0).metrics(0).sum().data_points_size(), 3);
  EXPECT_EQ(first.resource_metrics(0).scope_metrics(0).metrics(0).sum().data_points(2).as_int(), 2);
  Metrics second = SumWithPoints("a", 1);
  (*p)->ProcessMetrics(second);
  EXPECT_EQ(second.resource_metrics_size(), 0) << "the spent budget removes the metric, its scope and resource";
  now += std::chrono::hours(1);
  Metrics third = SumWithPoints("a", 2);
  (*p)->ProcessMetrics(third);
  EXPECT_EQ(third.resource_metrics_size(), 1) << "at the window's end the budget is full again";
  Metrics empty;
  empty.add_resource_metrics()->add_scope_metrics()->add_metrics()->set_name("nodata");
  (*p)->ProcessMetrics(empty);
  EXPECT_EQ(empty.resource_metrics_size(), 0);
}

TEST(MetricLimitProcessor, ConcurrentBatchesNeverPassMoreThanTheBudget) {
  auto p = metriclimit::Processor::New({100, std::chrono::hours(1), ""});
  ASSERT_TRUE(p.ok());
  std::atomic<int> passed{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < 8; ++t) {
    senders.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        Metrics m = SumWithPoints("a", 1);
        (*p)->ProcessMetrics(m);
        if (m.resource_metrics_size()) ++passed;
      }
    });
  }
  for (auto& s : senders) s.join();
  EXPECT_EQ(passed.load(), 100);
}

TEST(MetricLimitProcessor, ValidationAndHash) {
  EXPECT_EQ(metriclimit::ParseConfig("count: 0\n").error().Message(), "metriclimit count must be a positive integer: 0");
  EXPECT_EQ(metriclimit::ParseConfig("count: 1\nreset_interval: -1h\n").error().Message(),
            "metriclimit reset interval must be a positive duration: -1h0m0s");
  EXPECT_FALSE(metriclimit::ParseConfig("count: 1\nlimit: 2\n").ok());
  EXPECT_FALSE(metriclimit::Processor::New({1, std::chrono::hours(1), "hash(name)"}).ok());
  EXPECT_EQ(metriclimit::Hash({}), 0);
  EXPECT_EQ(metriclimit::Hash({std::nullopt}), metriclimit::Hash({std::string("<nil>")}));
  EXPECT_NE(metriclimit::Hash({std::string("a"), std::string("b")}), metriclimit::Hash({std::string("ab")}));
}

// --- event limit processor

Logs Named(std::vector<std::optional<common::AnyValue>> names) {
  Logs l;
  auto* sl = l.add_resource_logs()->add_scope_logs();
  for (auto& n : names) {
    auto* rec = sl->add_log_records();
    if (n) Put(rec->mutable_attributes(), "event.name", *n);
  }
  return l;
}

int Kept(const Logs& l) {
  int n = 0;
  for (const auto& rl : l.resource_logs())
    for (const auto& sl : rl.scope_logs()) n += sl.log_records_size();
  return n;
}

TEST(EventLimitProcessor, EachEventNameHasItsBudgetPerInterval) {
  MonoTime now{};
  eventlimit::Processor p({2, std::chrono::hours(24)}, [&now] { return now; });
  Logs first = Named({Str("a"), Str("a"), Str("a"), Str("b"), Int(1), std::nullopt});
  p.ProcessLogs(first);
  EXPECT_EQ(Kept(first), 3) << "two of a, one of b; nameless and integer names go";
  Logs second = Named({Str("a")});
  p.ProcessLogs(second);
  EXPECT_EQ(second.resource_logs_size(), 0) << "an emptied batch loses its scope and resource";
  now += std::chrono::hours(24);
  Logs third = Named({Str("a")});
  p.ProcessLogs(third);
  EXPECT_EQ(Kept(third), 1) << "a batch at the interval's end starts a new one";
  EXPECT_EQ(eventlimit::ParseConfig("reset_interval: 1h\n").error().Message(),
            "eventlimit count must be a positive integer: 0");
  EXPECT_EQ(eventlimit::ParseConfig("count: 1\nreset_interval: 0s\n").error().Message(),
            "eventlimit reset interval must be a positive duration: 0s");
}

TEST(EventLimitProcessor, ConcurrentBatchesNeverPassMoreThanTheBudget) {
  eventlimit::Processor p({100, std::chrono::hours(1)});
  std::atomic<int> passed{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < 8; ++t) {
    senders.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        Logs l = Named({Str("eventBuildStats")});
        p.ProcessLogs(l);
        passed += Kept(l);
      }
    });
  }
  for (auto& s : senders) s.join();
  EXPECT_EQ(passed.load(), 100);
}

// --- merge processor

using opentelemetry::proto::logs::v1::LogRecord;

LogRecord Record(std::vector<std::pair<std::string, common::AnyValue>> attrs,
                 std::vector<std::pair<std::string, common::AnyValue>> body, uint64_t time = 1) {
  LogRecord r;
  r.set_time_unix_nano(time);
  for (auto& [k, v] : attrs) Put(r.mutable_attributes(), k, v);
  auto* m = r.mutable_body()->mutable_kvlist_value();
  for (auto& [k, v] : body) Put(m->mutable_values(), k, v);
  return r;
}
common::AnyValue List(std::vector<common::AnyValue> vs) {
  common::AnyValue v;
  for (auto& e : vs) *v.mutable_array_value()->add_values() = e;
  return v;
}
common::AnyValue Map(std::vector<std::pair<std::string, common::AnyValue>> kvs) {
  common::AnyValue v;
  for (auto& [k, e] : kvs) Put(v.mutable_kvlist_value()->mutable_values(), k, e);
  return v;
}

Logs OneScope(std::vector<LogRecord> records) {
  Logs l;
  auto* sl = l.add_resource_logs()->add_scope_logs();
  for (auto& r : records) *sl->add_log_records() = r;
  return l;
}

TEST(MergeProcessor, RecordsOfOneKeyBecomeOneWhoseBodyCombinesThem) {
  merge::Config c{{"build"}};
  Logs out = merge::ProcessLogs(
      c, OneScope({Record({{"build", Str("x")}}, {{"a", Int(1)}, {"l", List({Str("x")})}, {"d", Map({{"r1", Int(1)}})}}, 7),
                   Record({{"build", Str("y")}}, {{"a", Int(9)}}),
                   Record({{"build", Str("x")}}, {{"a", Int(2)}, {"l", List({Str("y")})}, {"m", Map({{"k", Str("v")}})},
                                                  {"d", Map({{"r2", Int(3)}})}})}));
  const auto& recs = out.resource_logs(0).scope_logs(0).log_records();
  ASSERT_EQ(recs.size(), 2);
  const auto& merged = recs[0];
  EXPECT_EQ(merged.time_unix_nano(), 7u);
  const auto& body = merged.body().kvlist_value().values();
  EXPECT_EQ(Get(body, "a")->int_value(), 2);
  ASSERT_EQ(Get(body, "l")->array_value().values_size(), 2);
  EXPECT_EQ(Get(body, "l")->array_value().values(1).string_value(), "y");
  EXPECT_EQ(Get(body, "m")->kvlist_value().values(0).value().string_value(), "v");
  EXPECT_EQ(Get(body, "d")->kvlist_value().values_size(), 2);
  EXPECT_EQ(Get(recs[1].body().kvlist_value().values(), "a")->int_value(), 9);
}

TEST(MergeProcessor, AGroupWithATextBodyPassesAsItCame) {
  LogRecord text;
  Put(text.mutable_attributes(), "build", Str("x"));
  text.mutable_body()->set_string_value("plain");
  Logs out = merge::ProcessLogs({{"build"}}, OneScope({Record({{"build", Str("x")}}, {{"a", Int(1)}}), text}));
  const auto& recs = out.resource_logs(0).scope_logs(0).log_records();
  ASSERT_EQ(recs.size(), 2);
  EXPECT_TRUE(recs[0].body().has_kvlist_value());
  EXPECT_EQ(recs[1].body().string_value(), "plain");
}

TEST(MergeProcessor, KeysTellValuesApartAndGiveNonFiniteNumbersKeysOfTheirOwn) {
  merge::Config c{{"v"}};
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    common::AnyValue a, b;
    bool same;
  } cases[] = {
      {Int(1), Str("1"), false},
      {Dbl(nan), Dbl(nan), true},
      {Dbl(nan), Dbl(inf), false},
      {Dbl(inf), Dbl(-inf), false},
      {Dbl(nan), Str("NaN"), false},
      {Dbl(inf), Str("+Inf"), false},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(merge::HashKey(c, Record({{"v", k.a}}, {})) == merge::HashKey(c, Record({{"v", k.b}}, {})), k.same)
        << merge::HashKey(c, Record({{"v", k.a}}, {})) << " vs " << merge::HashKey(c, Record({{"v", k.b}}, {}));
  }
  EXPECT_NE(merge::HashKey(c, Record({{"v", Dbl(nan)}}, {})), merge::HashKey(c, Record({}, {})))
      << "a NaN is not a missing attribute";
  Logs out = merge::ProcessLogs(c, OneScope({Record({{"v", Dbl(nan)}}, {{"a", Int(1)}}),
                                             Record({}, {{"b", Int(1)}}), Record({{"v", Dbl(nan)}}, {{"c", Int(1)}})}));
  EXPECT_EQ(out.resource_logs(0).scope_logs(0).log_records_size(), 2) << "the two NaN records join, the other stays";
}

}  // namespace
}  // namespace norvak::otel::collector::processor

/*
 * Tests the exporters and the Compose span conversion against a client that keeps its events in
 * memory. Small helpers build attribute values and a command span that passes the conversion's
 * checks, and the tests then change single parts of it. Exporters are created through their
 * factories, as a pipeline would do it, so settings are covered as well as conversion. In the
 * exporter tests the client's list grows across calls, so later checks depend on the events sent
 * before them.
 */
#include "common/pkg/otel/collector/exporter/exporter.h"

#include <gtest/gtest.h>
#include <xxhash.h>

#include "base/json_any.h"

namespace norvak::otel::collector::exporter {
namespace {

namespace pb = opentelemetry::proto;

// Keeps the events in the order of the calls and reports success each time, so failing sends are
// not covered here.
class recordingClient final : public Client {
 public:
  base::Error Track(const std::string& event, const Properties& p) override {
    events.push_back({event, p});
    return {};
  }
  std::vector<TrackEvent> events;
};

// Appends without looking for an existing key, so calling it twice with one key leaves two
// entries.
template <typename M>
void Put(M* attrs, const std::string& k, pb::common::v1::AnyValue v) {
  auto* kv = attrs->Add();
  kv->set_key(k);
  *kv->mutable_value() = std::move(v);
}
pb::common::v1::AnyValue S(const std::string& s) {
  pb::common::v1::AnyValue v;
  v.set_string_value(s);
  return v;
}
pb::common::v1::AnyValue I(int64_t i) {
  pb::common::v1::AnyValue v;
  v.set_int_value(i);
  return v;
}
pb::common::v1::AnyValue B(bool b) {
  pb::common::v1::AnyValue v;
  v.set_bool_value(b);
  return v;
}
// An empty input never touches the array, so it gives a value with no kind set instead of an empty
// list.
pb::common::v1::AnyValue L(std::vector<pb::common::v1::AnyValue> vs) {
  pb::common::v1::AnyValue v;
  for (auto& e : vs) *v.mutable_array_value()->add_values() = e;
  return v;
}

// Answers true for this one name only, so a conversion that asked for another feature would give
// no events.
const FeaturesQuery on = [](std::string_view f) { return f == "TrackComposeCliCommands"; };

// Builds a span that meets the conditions for a command event. The order of the attributes
// matters: the first test changes "cli.isatty" by index 0 and drops "under.threshold" as the last
// one. The times are 1.5 seconds apart.
pb::trace::v1::Span CommandSpan(const std::string& name) {
  pb::trace::v1::Span s;
  s.set_name(name);
  Put(s.mutable_attributes(), "cli.isatty", B(true));
  Put(s.mutable_attributes(), "cli.flags", L({S("a"), S("a"), S("b")}));
  Put(s.mutable_attributes(), "under.threshold", B(true));
  s.set_start_time_unix_nano(1'000'000'000);
  s.set_end_time_unix_nano(2'500'000'000);
  return s;
}

// Reduces events to their names, so a failed comparison shows which events came out and in what
// order.
std::vector<std::string> Names(const std::vector<TrackEvent>& es) {
  std::vector<std::string> out;
  for (const auto& e : es) out.push_back(e.Event);
  return out;
}

// Runs variants of one span through the conversion to see which events come out, then looks into
// the properties of the full case.
TEST(ComposeSpanConversion, EventsFollowTheSpansKindAndMarks) {
  pb::resource::v1::Resource res;
  auto up = CommandSpan("cli/up");
  auto* gui = up.add_events();
  gui->set_name("menu/gui");
  auto* failed = up.add_events();
  failed->set_name("menu/gui");
  Put(failed->mutable_attributes(), "exception.message", S("boom"));
  up.add_events()->set_name("menu/watch");
  auto unmarked = CommandSpan("cli/up");
  // Drops "under.threshold", the last attribute added, which is enough to suppress the command
  // event.
  unmarked.mutable_attributes()->RemoveLast();
  auto notty = CommandSpan("cli/ps");
  // Replaces the bool at index 0 by the string "true", which must not be taken for a terminal.
  notty.mutable_attributes(0)->mutable_value()->set_string_value("true");
  struct Case {
    const char* what;
    FeaturesQuery features;
    pb::trace::v1::Span span;
    std::vector<std::string> events;
  } cases[] = {
      {"menu and command", on, up, {"eventComposeCliNavigationMenu", "eventComposeCliCommand"}},
      {"feature off", [](std::string_view) { return false; }, up, {}},
      {"a terminal flag that is a string", on, notty, {}},
      {"no menu events", on, CommandSpan("cli/ps"), {"eventComposeCliCommand"}},
      {"not within the limits", on, unmarked, {}},
      {"the bare prefix", on, CommandSpan("cli/"), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Names(ConvertComposeSpan(c.features, res, c.span)), c.events) << c.what;

  auto events = ConvertComposeSpan(on, res, up);
  const auto& menu = events[0].Properties.at("navmenu.command");
  EXPECT_EQ(menu["gui"]["total"], 2);
  // Of the two "menu/gui" events only the second carries "exception.message", hence total 2 and
  // fail 1.
  EXPECT_EQ(menu["gui"]["fail"], 1);
  EXPECT_EQ(menu["watch"]["success"], 1);
  // No such menu event was added, yet the counter is present at zero.
  EXPECT_EQ(menu["composeFileView"]["total"], 0);
  const auto& cmd = events[1].Properties;
  EXPECT_EQ(cmd.at("command"), "up");
  EXPECT_EQ(cmd.at("cli.flags"), base::json::Any({{"a", 2}, {"b", 1}}));
  EXPECT_DOUBLE_EQ(cmd.at("duration_secs").get<double>(), 1.5);
  // The resource is empty here, so no version is stamped on the event.
  EXPECT_FALSE(cmd.count("compose_version"));
}

// Covers the project event: list lengths, include counts, the error hash and the version taken
// from the resource.
TEST(ComposeSpanConversion, ProjectUpCountsIncludesListsAndHashesErrors) {
  pb::resource::v1::Resource res;
  Put(res.mutable_attributes(), "service.version", S("2.30.0"));
  pb::trace::v1::Span s;
  s.set_name("project/up");
  Put(s.mutable_attributes(), "cli.isatty", B(true));
  // One path and one https address: both count as local, 2, and one as remote, 1.
  Put(s.mutable_attributes(), "project.includes", L({S("./local.yaml"), S("https://example.com/c.yaml")}));
  Put(s.mutable_attributes(), "project.services.active", L({S("a"), S("b"), S("c")}));
  Put(s.mutable_attributes(), "orlumo.project.key", S("abc"));
  s.mutable_status()->set_code(pb::trace::v1::Status::STATUS_CODE_ERROR);
  s.mutable_status()->set_message("m");
  auto events = ConvertComposeSpan(on, res, s);
  ASSERT_EQ(Names(events), std::vector<std::string>{"composeProjectUp"});
  const auto& p = events[0].Properties;
  EXPECT_EQ(p.at("project.includes.local"), 2);
  EXPECT_EQ(p.at("project.includes.remote"), 1);
  EXPECT_EQ(p.at("project.services.active"), 3);
  EXPECT_EQ(p.at("orlumo.project.key"), "abc");
  EXPECT_EQ(p.at("result"), "error");
  // The expected hash is computed from the same single byte as the status message, so the test
  // holds no fixed hash value.
  EXPECT_EQ(p.at("error_hash").get<uint64_t>(), XXH3_64bits("m", 1));
  EXPECT_EQ(p.at("compose_version"), "2.30.0");
  // An explicit integer attribute must win over the count of 2 derived from the list.
  Put(s.mutable_attributes(), "project.includes.local", I(5));
  EXPECT_EQ(ConvertComposeSpan(on, res, s)[0].Properties.at("project.includes.local"), 5);
}

// The component is handed to keep, which owns it; the returned reference is valid only while keep
// still holds it.
Component& Make(const Factory& f, const std::string& config, Signal s, ComponentPtr& keep) {
  auto made = f.Create({"x/y", config, {}, s, {}});
  EXPECT_TRUE(made.ok()) << made.error().Message();
  keep = *made;
  return *keep;
}

// Uses one exporter for a metrics batch and then a log batch, so the client holds two events by
// the end of the log part.
TEST(OrlumoSegmentExporter, DatapointsMatchTheirFirstRuleAndLogRecordsNameTheirEvent) {
  auto client = std::make_shared<recordingClient>();
  ComponentPtr keep;
  // Both rules match metric "x", so a single event named "first" shows that matching stops at the
  // first rule. Its body statement keeps only attribute "a", which removes "b" from the
  // properties.
  Component& e = Make(NewOrlumoSegmentFactory(client, nullptr),
                      "track_events:\n  - name: first\n    when: metric.name == \"x\"\n"
                      "    body: ['keep_keys(attributes, [\"a\"])']\n"
                      "  - name: second\n    when: metric.name == \"x\"\n",
                      Signal::Metrics, keep);
  Metrics m;
  auto* metric = m.add_resource_metrics()->add_scope_metrics()->add_metrics();
  metric->set_name("x");
  auto* dp = metric->mutable_sum()->add_data_points();
  Put(dp->mutable_attributes(), "a", I(1));
  Put(dp->mutable_attributes(), "b", S("drop"));
  ASSERT_FALSE(e.ConsumeMetrics(m));
  ASSERT_EQ(client->events.size(), 1u);
  EXPECT_EQ(client->events[0].Event, "first");
  EXPECT_EQ(client->events[0].Properties, (Properties{{"a", 1}}));

  Logs l;
  auto* rec = l.add_resource_logs()->add_scope_logs()->add_log_records();
  Put(rec->mutable_attributes(), "event.name", S("e"));
  // The key "x" is in both the attributes and the body with different values; the expected 2 shows
  // that the body's value wins.
  Put(rec->mutable_attributes(), "x", S("attr"));
  auto* body = rec->mutable_body()->mutable_kvlist_value();
  Put(body->mutable_values(), "x", I(2));
  pb::common::v1::AnyValue inner;
  Put(inner.mutable_kvlist_value()->mutable_values(), "k", S("<v>"));
  Put(body->mutable_values(), "m", inner);
  ASSERT_FALSE(e.ConsumeLogs(l));
  ASSERT_EQ(client->events.size(), 2u);
  // The event's name is not repeated among the properties, and the nested map arrives as JSON text
  // with its angle brackets escaped.
  EXPECT_EQ(client->events[1].Properties, (Properties{{"x", 2}, {"m", R"({"k":"\u003cv\u003e"})"}}));

  // Each entry pairs a faulty configuration with a fragment its error must contain, so the rest of
  // the wording may change freely.
  struct Bad {
    const char* yaml;
    const char* text;
  } bad[] = {
      {"track_events:\n  - when: metric.name == \"x\"\n", "track event name is required"},
      {"track_events:\n  - name: n\n", "track event condition (when) is required"},
      {"track_events:\n  - name: n\n    when: metric.name ==\n", "invalid syntax"},
      {"track_events:\n  - name: n\n    when: metric.name == \"x\"\n    body: ['set(attributes[\"a\"], 1)']\n", "invalid syntax"},
      {"trackevents: []\n", "trackevents"},
  };
  for (const auto& b : bad) {
    auto got = NewOrlumoSegmentFactory(client, nullptr).Create({"x/y", b.yaml, {}, Signal::Metrics, {}});
    ASSERT_FALSE(got.ok()) << b.yaml;
    EXPECT_NE(got.error().Message().find(b.text), std::string::npos) << got.error().Message();
  }
}

// Feeds four datapoints for one resource and none for a second, and expects exactly one event for
// each resource.
TEST(ComposeFlagMetricsExporter, EachResourceIsOneEventOfItsCommandAndFlags) {
  auto client = std::make_shared<recordingClient>();
  ComponentPtr keep;
  Component& e = Make(NewComposeFlagMetricsExporterFactory(client), "", Signal::Metrics, keep);
  Metrics m;
  auto* sum = m.add_resource_metrics()->add_scope_metrics()->add_metrics()->mutable_sum();
  auto point = [&](std::vector<std::pair<std::string, std::string>> attrs, int64_t v) {
    auto* dp = sum->add_data_points();
    for (auto& [k, val] : attrs) Put(dp->mutable_attributes(), k, S(val));
    dp->set_as_int(v);
  };
  point({{"main.command", "up"}}, 7);
  point({{"main.command", "up"}, {"flag", "detach"}}, 3);
  // Repeats the flag with another value: the expected 4 shows that the later value replaces 3 and
  // is not added to it.
  point({{"main.command", "up"}, {"flag", "detach"}}, 4);
  // Has no "main.command", so neither the flag nor the 9 may appear in the event.
  point({{"flag", "orphan"}}, 9);
  // A resource without metrics still produces an event, checked below by its empty properties.
  m.add_resource_metrics();
  ASSERT_FALSE(e.ConsumeMetrics(m));
  ASSERT_EQ(client->events.size(), 2u);
  EXPECT_EQ(client->events[0].Event, "composeAggCliFlags");
  EXPECT_EQ(client->events[0].Properties,
            (Properties{{"command", "up"}, {"total.executions", 7}, {"flags", base::json::Any({{"detach", 4}})}}));
  EXPECT_TRUE(client->events[1].Properties.empty());
}

}  // namespace
}  // namespace norvak::otel::collector::exporter

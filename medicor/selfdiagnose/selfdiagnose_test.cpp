// The self-diagnosis machinery on small graphs of tests: prerequisite failures, skips, the
// deepest failures, the two walks, the report lines and the analytics event.
#include "medicor/selfdiagnose/selfdiagnose.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "base/json.h"
#include "common/cmd/corehost/internal/analytics/tracking/internal/segment/segment.h"
#include "common/pkg/httpclient/httptest/server.h"
#include "common/pkg/paths/paths.h"
#include "platform/env_testing.h"

namespace norvak::medicor::selfdiagnose {
namespace {

using namespace std::chrono_literals;

// A small graph whose checks answer what each case asks and count their runs.
struct Graph {
  // A std::map keeps its elements at fixed addresses, so the pointers that add and roots put in
  // DependsOn stay valid while more tests are added.
  std::map<std::string, test> tests;
  // A check that did not run leaves no entry here, so comparing the whole map also proves which
  // checks were left out.
  std::map<std::string, int> runs;
  test errorRoot, warningRoot;

  // Prerequisites have to be added before the tests that need them: tests.at throws for a name
  // that is not there yet.
  test& add(const std::string& name, int64_t id, base::Error outcome, std::vector<std::string> deps = {}) {
    test& t = tests[name];
    t.ID = id;
    t.SegmentID = name;
    t.Title = name + "?";
    // The check holds this, so a Graph must stay where it was built for as long as its tests can
    // run.
    t.run = [this, name, outcome](const base::Context&) {
      ++runs[name];
      return outcome;
    };
    for (const auto& d : deps) t.DependsOn.push_back(&tests.at(d));
    return t;
  }
  // Both roots get a check that succeeds, so an error on a root can come from its prerequisites
  // alone.
  void roots(std::vector<std::string> errors, std::vector<std::string> warnings) {
    for (auto* r : {&errorRoot, &warningRoot}) r->run = [](const base::Context&) { return base::Error{}; };
    for (const auto& e : errors) errorRoot.DependsOn.push_back(&tests.at(e));
    for (const auto& w : warnings) warningRoot.DependsOn.push_back(&tests.at(w));
  }
};

// Returns segment identifiers, sorted so that a comparison does not hang on walk order. Duplicates
// are kept, which lets a case expect the same test twice.
std::vector<std::string> titles(const std::vector<test>& ts) {
  std::vector<std::string> out;
  for (const auto& t : ts) out.push_back(t.SegmentID);
  std::sort(out.begin(), out.end());
  return out;
}

const base::Error kBroken = base::Error::New("broken");

TEST(SelfDiagnoseRun, OutcomesReportsAndCauses) {
  struct Case {
    const char* name;
    std::function<void(Graph&)> build;
    std::string logs;
    std::vector<std::string> causes, warnings;
    std::string rootErr;
    std::map<std::string, int> runs;
  } cases[] = {
      {"a failing prerequisite fails its dependent without running it",
       [](Graph& g) {
         // The expected log has b ahead of a: a prerequisite is reported before the test that
         // needs it.
         g.add("b", 2, kBroken);
         g.add("a", 1, {}, {"b"});
         g.roots({"a"}, {});
       },
       "[FAIL] ND0002: b? broken\n[FAIL] ND0001: a? prereq failed: b?\n",
       {"b"},
       {},
       "prereq failed: a?",
       {{"b", 1}}},
      {"a skip lets its dependents run and counts as passed",
       [](Graph& g) {
         // b is reached through a in the error walk and directly in the warning walk. The first
         // walk prints it as a skip and the second as a pass, while its check runs once.
         g.add("b", 2, errNotRequired());
         g.add("a", 1, {}, {"b"});
         g.roots({"a"}, {"b"});
       },
       "[SKIP] ND0002: b?\n[PASS] ND0001: a?\n[PASS] ND0002: b?\n",
       {},
       {},
       "",
       {{"a", 1}, {"b", 1}}},
      {"only the deepest of a chain of failures is a cause",
       [](Graph& g) {
         // Both prerequisites of a fail, yet its message names b, the first in its list; d is
         // still evaluated and logged before a. d also hangs directly under the root and is
         // printed once.
         g.add("c", 3, kBroken);
         g.add("b", 2, {}, {"c"});
         g.add("d", 4, base::Error::New("own"));
         g.add("a", 1, {}, {"b", "d"});
         g.roots({"a", "d"}, {});
       },
       "[FAIL] ND0003: c? broken\n[FAIL] ND0002: b? prereq failed: c?\n[FAIL] ND0004: d? own\n"
       "[FAIL] ND0001: a? prereq failed: b?\n",
       {"c", "d"},
       {},
       "prereq failed: a?",
       {{"c", 1}, {"d", 1}}},
      {"a failure reached twice under the warning root is listed twice",
       [](Graph& g) {
         // The log prints n once, but the warnings hold it twice, once for each path to it. Unlike
         // the causes, they also hold m, which failed merely because of n. The error root stays
         // without an error.
         g.add("n", 32, kBroken);
         g.add("m", 33, {}, {"n"});
         g.roots({}, {"n", "m"});
       },
       "[WARN] ND0032: n? broken\n[WARN] ND0033: m? prereq failed: n?\n",
       {},
       {"m", "n", "n"},
       "",
       {{"n", 1}}},
      {"a test under both roots is evaluated once and reported in each walk",
       [](Graph& g) {
         // Numbers are padded to four digits, as in ND0002, and a longer one is printed in full.
         g.add("x", 12345, kBroken);
         g.roots({"x"}, {"x"});
       },
       "[FAIL] ND12345: x? broken\n[WARN] ND12345: x? broken\n",
       {"x"},
       {"x"},
       "prereq failed: x?",
       {{"x", 1}}},
  };
  // Each case builds a new Graph, since outcomes stay in the tests once they are evaluated and the
  // run counts would add up.
  for (const auto& c : cases) {
    Graph g;
    c.build(g);
    Result r = selfdiagnose::Run(base::Context::Background(), g.errorRoot, g.warningRoot, false);
    EXPECT_EQ(r.Logs, c.logs) << c.name;
    EXPECT_EQ(titles(r.Causes), c.causes) << c.name;
    EXPECT_EQ(titles(r.Warnings), c.warnings) << c.name;
    // r.Test stands for the error root: its error and its Result text must carry the same message,
    // and both are empty when no error test failed.
    EXPECT_EQ(r.Test.err ? r.Test.err.Message() : "", c.rootErr) << c.name;
    EXPECT_EQ(r.Test.Result, c.rootErr) << c.name;
    EXPECT_EQ(g.runs, c.runs) << c.name;
  }
}

TEST(SelfDiagnoseRun, AMissingCheckAndAWrappedSkipAreFailures) {
  Graph g;
  // Filled in without add, so run stays empty; that has to be reported as a failure and not
  // called.
  g.tests["none"].ID = 7;
  g.tests["none"].Title = "none?";
  // Only the very value skips: one that wraps it is a failure.
  g.add("wrapped", 8, base::Wrap(errNotRequired(), "outer"));
  g.roots({"none", "wrapped"}, {});
  Result r = selfdiagnose::Run(base::Context::Background(), g.errorRoot, g.warningRoot, false);
  EXPECT_EQ(r.Logs,
            "[FAIL] ND0007: none? test not implemented\n"
            "[FAIL] ND0008: wrapped? outer: not a requirement for the current setup\n");
}

TEST(SelfDiagnoseWriters, ColouredLinesAndPlainOnes) {
  test t;
  t.ID = 7;
  t.Title = "q?";
  // In colour, pass and fail lines switch colour between the tag, the title and the error, whereas
  // warn and skip lines have one colour from start to end. A log text that lacks a final newline
  // is given one.
  struct Case {
    bool colour;
    std::function<void(ResultWriter&)> write;
    std::string out;
  } cases[] = {
      {true, [&](ResultWriter& w) { w.pass(t); }, "\x1b[32m[PASS] \x1b[0m\x1b[37mND0007: q?\x1b[0m\n"},
      {true, [&](ResultWriter& w) { w.fail(t, kBroken, ""); },
       "\x1b[31m[FAIL] \x1b[0m\x1b[37mND0007: q? \x1b[0m\x1b[31mbroken\x1b[0m\n"},
      {true, [&](ResultWriter& w) { w.fail(t, kBroken, "a log line"); },
       "\x1b[31m[FAIL] \x1b[0m\x1b[37mND0007: q? \x1b[0m\x1b[31mbroken\x1b[0m\n\x1b[33ma log line\x1b[0m\n"},
      {true, [&](ResultWriter& w) { w.warn(t, kBroken); }, "\x1b[35m[WARN] ND0007: q? broken\x1b[0m\n"},
      {true, [&](ResultWriter& w) { w.skip(t); }, "\x1b[33m[SKIP] ND0007: q?\x1b[0m\n"},
      {false, [&](ResultWriter& w) { w.fail(t, kBroken, "a log line"); }, "[FAIL] ND0007: q? broken\na log line\n"},
  };
  for (const auto& c : cases) {
    std::string out;
    // The sink refers to out, which is declared first so that it outlives the writer.
    auto w = newInteractive([&](std::string_view s) { out += s; }, c.colour);
    c.write(*w);
    EXPECT_EQ(out, c.out);
  }
  // This writer gathers its text in result. The log passed here already ends in a newline, and no
  // second one may follow.
  plaintext p;
  p.fail(t, kBroken, "log\n");
  p.warn(t, kBroken);
  EXPECT_EQ(p.result, "[FAIL] ND0007: q? broken\nlog\n[WARN] ND0007: q? broken\n");
}

// The analytics client keeps the installation's user identifier in the user's folder: a
// folder of the test's own.
class SelfDiagnoseEvent : public ::testing::Test {
 protected:
  // The variables are set before paths::Init, so that folders derived from them during the set-up
  // lie in the temporary one.
  void SetUp() override {
    env_.Set("APPDATA", dir_.path());
    env_.Set("LOCALAPPDATA", dir_.path());
    paths::Init(paths::ModeHost);
  }
  // Members are destroyed in reverse order, so env_ goes while the folder it points to still
  // exists.
  platform::testing::TempDir dir_;
  platform::testing::ScopedEnv env_;
};

// The event reaches a loopback analytics service with one property per reported test.
TEST_F(SelfDiagnoseEvent, EveryTestsOutcomeIsAProperty) {
  auto started = httpclient::httptest::Server::Start([](const httpclient::httptest::RecordedRequest&) {
    return httpclient::httptest::Reply{};
  });
  ASSERT_TRUE(started.ok()) << started.error().Message();
  auto& server = **started;
  Graph g;
  g.add("skipped", 2, errNotRequired());
  g.add("failing", 3, kBroken);
  g.add("passing", 4, {}, {"skipped"});
  // Built by hand without a SegmentID, so this test is run but must be absent from the event's
  // properties.
  g.tests["untracked"].ID = 5;
  g.tests["untracked"].Title = "untracked?";
  g.tests["untracked"].run = [](const base::Context&) { return base::Error{}; };
  g.roots({"passing", "failing", "untracked"}, {});
  (void)selfdiagnose::Run(base::Context::Background(), g.errorRoot, g.warningRoot, false);
  SegmentConfig config{server.URL(), std::make_shared<corehost::analytics::tracking::internal::segment::Options>()};
  // Run has to come first, because the event is made from the graph it was given. A false value
  // means that sending succeeded.
  ASSERT_FALSE(sendToSegment(g.errorRoot, base::Context::Background(), "writekey", "user", config));
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Target, "/v1/batch");
  EXPECT_EQ(reqs[0].Header.Get("Authorization"), "Basic d3JpdGVrZXk6");
  auto doc = base::json::Any::parse(reqs[0].Body);
  ASSERT_EQ(doc["batch"].size(), 1u);
  EXPECT_EQ(doc["batch"][0]["event"], "selfDiagnose");
  // The identifier comes from paths, not from the "user" argument passed above.
  EXPECT_EQ(doc["batch"][0]["userId"], paths::UserID());
  // A skip is sent as true, like a pass. "skipped" is not a direct prerequisite of the root, so
  // the event has to follow links below the first level.
  EXPECT_EQ(doc["batch"][0]["properties"],
            base::json::Any::parse(R"({"failing": false, "passing": true, "skipped": true})"));
}

// The key follows the installation's mode; without an installation to ask, the error says so.
TEST_F(SelfDiagnoseEvent, TheWriteKeyIsTheBuildsOwn) {
  auto key = Token();
  if (key.ok()) {
    EXPECT_EQ(key->size(), 32u);
  } else {
    // rfind with position 0 tests for a prefix: it returns 0 if the message starts with the text.
    EXPECT_EQ(key.error().Message().rfind("checking dev mode: ", 0), 0u) << key.error().Message();
  }
}

TEST(SelfDiagnoseSettings, ModesAndTheSettingsError) {
  // An error does not wipe out what was read: with a DataFolder of the wrong type,
  // WslEngineEnabled still counts. Text that is no JSON leaves the defaults, which mean Hyper-V,
  // as does an empty object. With both flags true, neither mode holds.
  struct Case {
    const char* content;
    bool wsl2, hyperV, failed;
  } cases[] = {
      {R"({"WslEngineEnabled": true})", true, false, false},
      {R"({"WslEngineEnabled": true, "UseWindowsContainers": true})", false, false, false},
      {R"({})", false, true, false},
      {R"({"WslEngineEnabled": true, "DataFolder": 3})", true, false, true},
      {R"(not json)", false, true, true},
  };
  for (const auto& c : cases) {
    auto [s, err] = parseSettings(c.content);
    EXPECT_EQ(isWSL2Mode(s), c.wsl2) << c.content;
    EXPECT_EQ(isHyperVMode(s), c.hyperV) << c.content;
    EXPECT_EQ(static_cast<bool>(err), c.failed) << c.content;
    if (err) {
      EXPECT_EQ(err.Message().rfind("parsing JSON: ", 0), 0u) << err.Message();
    }
  }
}

}  // namespace
}  // namespace norvak::medicor::selfdiagnose

/*
 * Evaluates two trees of tests, one whose failures are errors and one whose failures are warnings,
 * and turns the outcomes into text, a list of causes and an analytics event. Run walks each tree
 * with prerequisites first, GetResult stores the outcome in the test itself, and the writers,
 * getDeepestFailures and sendToSegment then read the stored outcomes. That state has no lock, so
 * one tree must not be evaluated by two threads at once. Run also turns skips into passes, so an
 * event sent without it would count skipped tests as failed. The settings functions at the end
 * tell the checks which setup they are on.
 */
#include "medicor/selfdiagnose/selfdiagnose.h"

#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <sstream>

#include "base/format.h"
#include "base/json.h"
#include "base/no_destructor.h"
#include "common/cmd/corehost/internal/analytics/tracking/internal/segment/segment.h"
#include "common/pkg/jsonutil/jsonutil.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/logger/writer.h"
#include "common/pkg/paths/paths.h"
#include "common/pkg/telemetry/uuid.h"
#include "common/pkg/version/version.h"
#include "medicor/selfdiagnose/table.h"
#include "platform/env.h"

namespace norvak::medicor::selfdiagnose {

// Code that goes through this description sees just the members listed, so a new field of settings
// must be added here as well.
BOOST_DESCRIBE_STRUCT(settings, (),
                      (UseLibkrun, UseVirtualizationFramework, DataFolder, CustomWslDistroDir, UseWindowsContainers,
                       WslEngineEnabled, NetworkType, RunWinServiceInWslMode))

namespace segment = corehost::analytics::tracking::internal::segment;

const errordef::Helper& errs() {
  // Built on first use and never destroyed, so checks still running while the process exits can go
  // on making errors.
  static const base::NoDestructor<errordef::Helper> helper(errordef::NewHelper("diagnose", {}));
  return *helper;
}

const base::Error& errNotRequired() {
  // There must be exactly one such object, as Run compares against it; a check has to return it as
  // it is, not wrapped.
  static const base::NoDestructor<base::Error> err(errs().New("not a requirement for the current setup"));
  return *err;
}

// ---- tests ----

std::string test::String() const { return base::Sprintf("ND%04d: %s", ID, Title); }

base::Error test::GetResult(const base::Context& ctx) {
  // The flag is needed because a pass leaves err empty, just like a test that has not run.
  if (finished) return err;
  // Once the run's context has ended, what is left of the walk finishes without running.
  if (base::Error done = ctx.Err()) {
    err = done;
    Result = err.Message();
    finished = true;
    return err;
  }
  check c = run ? run : [](const base::Context&) -> base::Error { return errs().New("test not implemented"); };
  for (test* p : DependsOn) {
    // Reads the stored error without evaluating the prerequisite, so this relies on the walk
    // having done it: one not yet evaluated has an empty err and blocks nothing. A skipped one
    // blocks nothing either, once Run has cleared its error.
    if (p->err && !runEvenIfDependsOnFails) {
      err = errs().Errorf("prereq failed: %s", p->Title);
      Result = err.Message();
      finished = true;
      return err;
    }
  }
  err = c(ctx);
  Result = err ? err.Message() : "";
  finished = true;
  return err;
}

// If A depends on B and C, and both on D, the visits are D, B, D, C, A with depths 2, 1, 2, 1, 0.
// A test without a title is walked through but not visited. The recursion has no guard against
// cycles, so the graph must have none.
void walkDepthFirst(unsigned depth, test& t, const visitor& visit) {
  for (test* p : t.DependsOn) walkDepthFirst(depth + 1, *p, visit);
  if (!t.Title.empty()) visit(depth, t);
}

void walkOnce(test& t, const visitor& visit) {
  std::set<test*> seen;
  walkDepthFirst(0, t, [&](unsigned depth, test& u) {
    // Filters the visits, not the descent; the example above becomes D, B, C, A, and D keeps the
    // depth of the first path to it.
    if (seen.insert(&u).second) visit(depth, u);
  });
}

std::set<test*> getDeepestFailures(const base::Context& ctx, test& t) {
  std::set<test*> s;
  for (test* p : t.DependsOn) s.merge(getDeepestFailures(ctx, *p));
  // GetResult stands first so that the test is evaluated even if failures were already found below
  // it. If D fails and B is blocked by it, s holds D and B is left out. The set is ordered by
  // address, so the causes do not follow the order of the walk.
  if (t.GetResult(ctx) && s.empty()) s.insert(&t);
  return s;
}

std::vector<test> getFailedTests(const base::Context& ctx, test& root) {
  std::vector<test> failed;
  walkDepthFirst(0, root, [&](unsigned, test& t) {
    // Tests blocked by a failed prerequisite are included too, unlike in getDeepestFailures.
    if (t.GetResult(ctx)) failed.push_back(t);
  });
  return failed;
}

// ---- writers ----

void plaintext::fail(const test& t, const base::Error& err, const std::string& logs) {
  result += "[FAIL] " + t.String() + " " + err.Message() + "\n" + logs;
}
void plaintext::pass(const test& t) { result += "[PASS] " + t.String() + "\n"; }
void plaintext::skip(const test& t) { result += "[SKIP] " + t.String() + "\n"; }
void plaintext::warn(const test& t, const base::Error& err) {
  result += "[WARN] " + t.String() + " " + err.Message() + "\n";
}

namespace {

class interactive : public ResultWriter {
 public:
  interactive(std::function<void(std::string_view)> out, bool colour) : out_(std::move(out)), colour_(colour) {}
  void fail(const test& t, const base::Error& err, const std::string& logs) override {
    print(kRed, "[FAIL] ");
    print(kWhite, t.String() + " ");
    print(kRed, err.Message() + "\n");
    if (!logs.empty()) print(kYellow, logs + "\n");
  }
  void pass(const test& t) override {
    print(kGreen, "[PASS] ");
    print(kWhite, t.String() + "\n");
  }
  void skip(const test& t) override { print(kYellow, "[SKIP] " + t.String() + "\n"); }
  void warn(const test& t, const base::Error& err) override {
    print(kMagenta, "[WARN] " + t.String() + " " + err.Message() + "\n");
  }

 private:
  static constexpr int kGreen = 32, kWhite = 37, kRed = 31, kYellow = 33, kMagenta = 35;
  // The colour wraps the text without its line break, so a break ends the coloured span first.
  void print(int colour, const std::string& s) {
    if (!colour_) return out_(s);
    const bool nl = !s.empty() && s.back() == '\n';
    // With colour 32, "ok" and a line break become the escape for 32, "ok", the reset and then the
    // break.
    out_(base::Sprintf("\x1b[%dm%s\x1b[0m%s", colour, nl ? s.substr(0, s.size() - 1) : s, nl ? "\n" : ""));
  }
  std::function<void(std::string_view)> out_;
  bool colour_;
};

// The shared logger's lines of an interactive run, kept for the test being evaluated.
class logBuffer : public logger::Writer {
 public:
  base::Partial<size_t> Write(std::string_view p) override {
    std::lock_guard l(mu_);
    text_.append(p);
    return {p.size(), {}};
  }
  std::string Take() {
    std::lock_guard l(mu_);
    // Empties the buffer while handing it over, so a line is credited to one test only.
    return std::exchange(text_, {});
  }

 private:
  std::mutex mu_;
  std::string text_;
};

}  // namespace

std::unique_ptr<ResultWriter> newInteractive(std::function<void(std::string_view)> out, bool colour) {
  return std::make_unique<interactive>(std::move(out), colour);
}

std::unique_ptr<ResultWriter> Interactive() {
  const std::string term = platform::Getenv("TERM");
  // A non-empty NO_COLOR, a dumb terminal or output that is not a terminal each turn colour off,
  // which keeps escapes out of files and pipes.
  const bool colour = platform::Getenv("NO_COLOR").empty() && term != "dumb" && ::isatty(STDOUT_FILENO) == 1;
  return newInteractive(
      [](std::string_view s) {
        std::fwrite(s.data(), 1, s.size(), stdout);
        std::fflush(stdout);
      },
      colour);
}

Result Run(const base::Context& ctx, test& errorRoot, test& warningRoot, bool interactive) {
  auto plain = std::make_unique<plaintext>();
  // The writer moves into the vector, which keeps it alive until Run returns, so this pointer
  // stays good for reading the text at the end.
  plaintext* text = plain.get();
  std::vector<std::unique_ptr<ResultWriter>> writers;
  writers.push_back(std::move(plain));
  auto buffer = std::make_shared<logBuffer>();
  if (interactive) {
    // Only an interactive run captures the log; otherwise the buffer stays empty and fail gets no
    // log text.
    logger::ProcessLogger()->SetOutput(buffer);
    writers.push_back(Interactive());
  }
  // A skip counts as a pass from then on; a failure under the warning root is a warning.
  auto report = [&](test& t, bool warning) {
    base::Error e = t.GetResult(ctx);
    // Taken after the evaluation and even for a pass, so that old lines do not end up under the
    // next failure.
    const std::string logs = warning ? std::string() : buffer->Take();
    for (auto& w : writers) {
      if (e && e == errNotRequired()) {
        w->skip(t);
        // e is a copy, so the second writer still sees the skip after the first turn has cleared
        // the stored error. Clearing it here, before the walk reaches the dependants, is what lets
        // them run.
        t.err = {};
      } else if (e && warning) {
        w->warn(t, e);
      } else if (e) {
        w->fail(t, e, logs);
      } else {
        w->pass(t);
      }
    }
  };
  walkOnce(errorRoot, [&](unsigned, test& t) { report(t, false); });
  walkOnce(warningRoot, [&](unsigned, test& t) { report(t, true); });
  Result r;
  for (test* t : getDeepestFailures(ctx, errorRoot)) r.Causes.push_back(*t);
  r.Warnings = getFailedTests(ctx, warningRoot);
  // Copied after getDeepestFailures, which evaluates the root even if it has no title. The copy's
  // DependsOn still points at the original tests.
  r.Test = errorRoot;
  r.Logs = text->result;
  return r;
}

// ---- the runner ----

void SelfDiagnose::Trigger(const base::Context& ctx) {
  const base::Time start = base::Now();
  Table& table = Tests();
  Result r = Run(ctx, table.errorRoot, table.warningRoot, false);
  // Set before the result is handed over, so whoever receives it can read took() afterwards.
  took_ = base::Now() - start;
  // Nobody may ever take it (the gather command does not): the wait ends with ctx.
  c_.Send(std::move(r), ctx).IgnoreError();
}

SelfDiagnose& Program() {
  static base::NoDestructor<SelfDiagnose> sd;
  return *sd;
}

// ---- analytics ----

base::Result<std::string> Token() {
  auto dev = version::IsDevMode();
  if (!dev.ok()) return errs().Wrap(dev.error(), "checking dev mode");
  return std::string(*dev ? NORVAK_SELFDIAGNOSE_DEV_KEY : NORVAK_SELFDIAGNOSE_RELEASE_KEY);
}

base::Error test::SendToSegment(const base::Context& ctx) {
  auto key = Token();
  if (!key.ok()) return key.error();
  return sendToSegment(*this, ctx, *key, paths::UserID(), SegmentConfig{});
}

base::Error sendToSegment(test& t, const base::Context& ctx, const std::string& writeKey, const std::string& userID,
                          const SegmentConfig& config) {
  auto client = std::make_unique<segment::Segment>(config.endpoint, writeKey, nullptr,
                                                   config.options ? *config.options : segment::Options{});
  corehost::analytics::tracking::internal::Properties properties;
  walkDepthFirst(0, t, [&](unsigned, test& u) {
    // True means passed. Tests without a SegmentID are left out, and one reached by two paths
    // writes the same stored outcome twice.
    if (!u.SegmentID.empty()) properties[u.SegmentID] = !u.GetResult(ctx);
  });
  // The client sends as the installation's own user; the message carries its own identifier.
  (void)userID;
  if (base::Error err = client->SendEvent("selfDiagnose", telemetry::NewUUID(), properties, {})) return err;
  return client->Close();
}

// ---- settings ----

base::Partial<settings> parseSettings(std::string_view content) {
  settings s;
  std::istringstream in{std::string(content)};
  base::json::Decoder dec(in);
  base::Error err = base::Wrap(dec.Decode(s), "parsing JSON");
  // The record is returned along with the error, so fields decoded before a fault are kept and the
  // others have their defaults.
  return {s, err};
}

base::Partial<settings> getSettings() {
  auto data = jsonutil::ReadBytes(paths::UserPaths().GroupDir("settings-store.json"));
  // Default settings look like Hyper-V mode, since both flags are false, so callers must look at
  // the error before trusting the mode.
  if (!data.ok()) return {settings{}, data.error()};
  return parseSettings(*data);
}

// UseWindowsContainers wins over WslEngineEnabled: with both set, neither this nor isHyperVMode
// holds.
bool isWSL2Mode(const settings& s) { return !s.UseWindowsContainers && s.WslEngineEnabled; }
bool isHyperVMode(const settings& s) { return !s.UseWindowsContainers && !s.WslEngineEnabled; }

base::Error isWindowsServiceExpected() {
  auto [s, err] = getSettings();
  if (err) return err;
  // An empty error means the service is expected. Only WSL 2 mode with RunWinServiceInWslMode off
  // gets past this line and is not required to have it.
  if (isHyperVMode(s) || s.UseWindowsContainers || s.RunWinServiceInWslMode) return {};
  return errNotRequired();
}

}  // namespace norvak::medicor::selfdiagnose

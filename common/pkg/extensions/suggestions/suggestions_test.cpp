/*
 * These tests run the suggestions engine against a downloader that serves its body from memory.
 * The fixture builds an engine with one switchable matcher, one filter and a publish callback that
 * counts announcements, so a test changes an input, lists or updates, and compares the extensions
 * listed and the count. The engine reaches back into the fixture through a pointer and a captured
 * this, so each test declares the fixture first and it outlives the engine. The last test adds a
 * real container engine, whose events drive the evaluation.
 */
#include "common/pkg/extensions/suggestions/suggestions.h"

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/json.h"
#include "common/pkg/extensions/suggestions/matchers/matchers.h"
#include "engineclient/enginetest/engine.h"
#include "platform/env_testing.h"

namespace norvak::extensions::suggestions {
namespace {

class fileDownloader final : public downloader::Downloader {
 public:
  base::Result<std::string> DownloadFile(const base::Context&, const std::string& location) override {
    std::lock_guard lock(mu);
    // Recorded before the body is looked at, so a failed download counts as asked too.
    asked.push_back(location);
    if (!body) return base::Error::New("offline");
    return *body;
  }
  std::mutex mu;
  std::optional<std::string> body;
  std::vector<std::string> asked;
};

// A matcher whose answer is read through a pointer at each call, so a test can flip the outcome
// after the engine has been built.
class named final : public Matcher {
 public:
  named(std::string n, bool* answer) : name_(std::move(n)), answer_(answer) {}
  bool Match(const base::Context&, const Rule&, const Suggestion&) override { return *answer_; }
  std::string Name() const override { return name_; }

 private:
  std::string name_;
  bool* answer_;
};

// Refuses one extension and lets the others through, standing for a filter on what is installed.
class dropping final : public Filter {
 public:
  explicit dropping(std::string e) : extension_(std::move(e)) {}
  bool IsApplicable(const base::Context&, const Suggestion& s) override { return s.Extension != extension_; }

 private:
  std::string extension_;
};

std::vector<std::string> extensions(const std::vector<Suggestion>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s.Extension);
  return out;
}

struct fixture {
  std::shared_ptr<fileDownloader> loader = std::make_shared<fileDownloader>();
  // Atomic because publish may run on another thread: the container test waits for it without
  // calling the engine.
  std::atomic<int> changes{0};
  bool rule = false;
  platform::testing::TempDir dir;

  std::shared_ptr<Engine> engine(NorvakClientFactory factory = nullptr,
                                 std::vector<std::shared_ptr<Matcher>> extra = {}) {
    Options o;
    o.baseURL = "https://market.example/extensions";
    o.downloader = loader;
    o.norvakClient = factory;
    o.publish = [this](std::string_view type) {
      EXPECT_EQ(type, EventSuggestionsChanged);
      ++changes;
      return base::Error();
    };
    o.filters = {std::make_shared<dropping>("org/installed")};
    o.matchers = {std::make_shared<named>("custom", &rule)};
    o.matchers.insert(o.matchers.end(), extra.begin(), extra.end());
    // The temporary directory starts without a local test file, so the downloader's body is used
    // until a test writes one.
    o.extensionsRoot = dir.path();
    o.debounce = std::chrono::milliseconds(50);
    return New(std::move(o));
  }
};

TEST(Engine, FeaturedAndMatchingSuggestionsPassTheFiltersAndEachChangeIsAnnounced) {
  fixture f;
  f.loader->body = R"([
    {"extension":"org/featured","isFeatured":true,"unknown":1},
    {"extension":"org/installed","isFeatured":true},
    {"extension":"org/norules"},
    {"extension":"org/unknown","rules":[{"name":"no-such-matcher"}]},
    {"extension":"org/custom","placements":[{"page":"global-search","content":"c"}],
     "rules":[{"name":"no-such-matcher"},{"name":"custom","with":{"n":1}}]}])";
  auto e = f.engine();
  auto ctx = base::Context::Background();
  // Only the featured entry is left: org/installed is featured but filtered, org/norules is
  // neither featured nor has a rule, org/unknown names no known matcher, and the custom matcher
  // still answers false.
  EXPECT_EQ(extensions(e->ListApplicableSuggestions(ctx)), std::vector<std::string>{"org/featured"});
  EXPECT_EQ(f.changes.load(), 1);
  EXPECT_EQ(f.loader->asked, std::vector<std::string>{"https://market.example/extensions/sponsored-extensions.json"});
  // The same outcome is announced once; every listing evaluates again.
  e->ListApplicableSuggestions(ctx);
  EXPECT_EQ(f.changes.load(), 1);
  f.rule = true;
  auto list = e->ListApplicableSuggestions(ctx);
  // One matching rule is enough: org/custom is listed although its first rule names a matcher that
  // does not exist.
  EXPECT_EQ(extensions(list), (std::vector<std::string>{"org/featured", "org/custom"}));
  EXPECT_EQ(f.changes.load(), 2);
  auto text = base::json::Marshal(list);
  ASSERT_TRUE(text.ok());
  // The unknown key is dropped, while absent placements, rules and "with" are written as null and
  // an absent isFeatured as false.
  EXPECT_EQ(*text,
            R"([{"extension":"org/featured","placements":null,"rules":null,"isFeatured":true},)"
            R"({"extension":"org/custom","placements":[{"page":"global-search","content":"c"}],"rules":)"
            R"([{"name":"no-such-matcher","with":null},{"name":"custom","with":{"n":1}}],"isFeatured":false}])");

  // A configuration that cannot be read keeps the last one; a local test file replaces the
  // download at every update.
  f.loader->body.reset();
  e->Update(ctx);
  EXPECT_EQ(extensions(e->ListApplicableSuggestions(ctx)), (std::vector<std::string>{"org/featured", "org/custom"}));
  // The downloader is still offline here, so org/local can only come from the file.
  std::ofstream(f.dir.path() + "/test-suggested-extensions.json") << R"([{"extension":"org/local","isFeatured":true}])";
  e->Update(ctx);
  EXPECT_EQ(extensions(e->ListApplicableSuggestions(ctx)), std::vector<std::string>{"org/local"});
  std::ofstream(f.dir.path() + "/test-suggested-extensions.json") << "[]";
  e->Update(ctx);
  EXPECT_TRUE(e->ListApplicableSuggestions(ctx).empty());
}

TEST(Engine, AnEmptyConfigurationOrNoSuggestionsEngineListsNothingAndAnnouncesNothing) {
  fixture f;
  f.loader->body = "[]";
  auto e = f.engine();
  EXPECT_TRUE(e->ListApplicableSuggestions(base::Context::Background()).empty());
  EXPECT_EQ(f.changes.load(), 0);
  auto none = base::json::Marshal(NoSuggestions()->ListApplicableSuggestions(base::Context::Background()));
  ASSERT_TRUE(none.ok());
  // An empty list must be written as an array, not as null.
  EXPECT_EQ(*none, "[]");
}

// Podman's engine service: a container started after the first evaluation makes its rule hold,
// and the engine's start event brings one evaluation after the debounce, without a listing.
TEST(Engine, AContainerStartIsSeenThroughTheEnginesEventsAfterTheDebounce) {
  if (!engineclient::enginetest::Available()) GTEST_SKIP() << "no engine service on this machine";
  auto started = engineclient::enginetest::Engine::Start();
  ASSERT_TRUE(started.ok()) << started.error().Message();
  auto& podman = **started;
  ASSERT_TRUE(podman.ImportBusybox().ok());
  NorvakClientFactory factory = [&] {
    return engineclient::client::NewClientWithOpts({engineclient::client::WithHost(podman.Host()),
                                                    engineclient::client::WithAPIVersionNegotiation()});
  };
  fixture f;
  f.loader->body = R"([{"extension":"org/busy","rules":[{"name":"container-running","with":{"image":"busybox"}}]}])";
  // The factory is given twice: the engine gets it through its options, and the matcher gets its
  // own copy.
  auto e = f.engine(factory, {matchers::ContainerRunningMatcher(factory)});
  EXPECT_TRUE(e->ListApplicableSuggestions(base::Context::Background()).empty());
  ASSERT_TRUE(podman.Run({"run", "-d", "--name", "busy", "localhost/busybox:latest", "sleep", "600"}).ok());
  // Waits at most 200 times 50 ms, ten seconds. It watches the counter and does not list, since a
  // listing would evaluate by itself and hide a missed event.
  for (int i = 0; i < 200 && f.changes.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(f.changes.load(), 1);
  podman.Run({"rm", "-f", "-t", "0", "busy"}).IgnoreError();
}

}  // namespace
}  // namespace norvak::extensions::suggestions

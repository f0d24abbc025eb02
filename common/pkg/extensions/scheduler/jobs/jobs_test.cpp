#include "common/pkg/extensions/scheduler/jobs/jobs.h"

#include <gtest/gtest.h>

#include "common/pkg/extensions/extensionmanager/installed_testing.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

#include "base/json_any.h"

namespace norvak::extensions::scheduler::jobs {
namespace {

class location : public downloader::Downloader {
 public:
  base::Result<std::string> DownloadFile(const base::Context&, const std::string&) override {
    ++downloads;
    return list;
  }
  std::string list = R"({"extensions":[]})";
  int downloads = 0;
};

using installed = extensionmanager::testing::InstalledList;

// The deny list is read again on every run while extensions are enabled, installed or not, so
// that the next install is judged by the administrator's current list; installed extensions it
// forbids are removed, each with its event.
TEST(DisallowUpdate, EachRunRereadsTheListAndRemovesWhatItForbids) {
  auto loc = std::make_shared<location>();
  auto filter = disallow::NewDisallowFilter("file:///m", loc);
  auto m = std::make_shared<installed>();
  std::vector<std::string> events;
  auto uninstaller = std::make_shared<disallow::DisallowedExtsUninstaller>(
      [filter] { return filter; }, m, [&](const extensionmanager::Event& e) {
        events.push_back(e.Type);
        return base::Error();
      });
  bool enabled = false, readable = true;
  SettingsGetter settings = [&](const base::Context&) -> base::Result<backend::app::FlatSettings> {
    if (!readable) return base::Error::New("backend down");
    return backend::app::FlatSettings{{"extensionsEnabled", enabled}};
  };
  DisallowUpdate job(std::chrono::hours(1), settings, [filter] { return filter; }, m, uninstaller);

  job.Run(base::Context::Background());
  EXPECT_EQ(loc->downloads, 0) << "disabled: nothing is read";
  enabled = true;
  readable = false;
  job.Run(base::Context::Background());
  EXPECT_EQ(loc->downloads, 0) << "unreadable settings count as disabled";
  readable = true;

  loc->list = R"({"extensions":["^acme/"]})";
  job.Run(base::Context::Background());
  EXPECT_EQ(loc->downloads, 1) << "nothing installed: the list is still read";
  EXPECT_TRUE(filter->ListRead());
  EXPECT_EQ(filter->ListDisallowedExtensions(), std::vector<std::string>{"^acme/"});

  m->images = {"acme/tool:1", "org/ok:1"};
  job.Run(base::Context::Background());
  EXPECT_EQ(m->images, std::vector<std::string>{"org/ok:1"});
  EXPECT_EQ(events, std::vector<std::string>{"uninstall"});
}

// A job let go while a run is under way (corehost's shutdown) waits for that run, which still
// reads the deny list through what the job holds.
TEST(DisallowUpdate, AJobLetGoDuringARunOutlivesIt) {
  auto loc = std::make_shared<location>();
  auto filter = disallow::NewDisallowFilter("file:///m", loc);
  auto m = std::make_shared<installed>();
  auto uninstaller = std::make_shared<disallow::DisallowedExtsUninstaller>(
      [filter] { return filter; }, m, [](const extensionmanager::Event&) { return base::Error(); });
  std::atomic<bool> running{false}, letGo{false};
  SettingsGetter settings = [&](const base::Context&) -> base::Result<backend::app::FlatSettings> {
    running = true;
    // Holds the run until its job is being let go, and a little longer.
    while (!letGo) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return backend::app::FlatSettings{{"extensionsEnabled", true}};
  };
  auto job = std::make_unique<DisallowUpdate>(std::chrono::hours(1), settings, [filter] { return filter; }, m,
                                              uninstaller);
  job->Start(base::Context::Background());
  while (!running) std::this_thread::yield();
  letGo = true;
  job.reset();
  EXPECT_EQ(loc->downloads, 1);
}

// The marketplace as the marketplace job sees it: its last-update time, and the updates asked.
class published final : public marketplace::Marketplace {
 public:
  void Add(const marketplace::Extension&) override {}
  base::Result<bool> CheckIfUpdateAvailable(const base::Context&, const std::string&) override { return false; }
  bool Exists(const base::Context&, const std::string&) override { return false; }
  std::string GetAdminContactURL() override { return ""; }
  std::shared_ptr<marketplace::categories::Store> GetCategoriesStore() override { return nullptr; }
  base::Result<std::optional<marketplace::Extension>> GetExtension(const base::Context&, const std::string&) override {
    return std::optional<marketplace::Extension>();
  }
  std::shared_ptr<disallow::ExtensionFilter> GetFilter() override { return nullptr; }
  base::Time GetLastUpdated(const base::Context&) override { return last; }
  std::shared_ptr<marketplace::metrics::Store> GetMetricsStore() override { return nullptr; }
  std::shared_ptr<suggestions::Engine> GetSuggestionEngine() override { return nullptr; }
  bool IsPrivate() override { return false; }
  base::Result<std::vector<marketplace::Extension>> List(const base::Context&) override {
    return std::vector<marketplace::Extension>{};
  }
  std::map<std::string, marketplace::categories::Category> ListCategories() override { return {}; }
  base::Result<std::optional<std::vector<marketplace::Extension>>> ListUnpublished(const base::Context&) override {
    return std::optional<std::vector<marketplace::Extension>>();
  }
  base::Error Reload(const base::Context&) override { return {}; }
  void Remove(const marketplace::Extension&) override {}
  void Update(const base::Context&) override { ++updates; }
  bool Initialized() override { return updates > 0; }

  base::Time last = base::FromUnixNano(1'000'000'000);
  int updates = 0;
};

// The first run always updates; later ones only once the marketplace's last-update time has
// moved; with extensions disabled nothing is asked.
TEST(MarketplaceUpdate, UpdatesAtFirstThenOnlyWhenTheMarketplaceChanged) {
  auto market = std::make_shared<published>();
  bool enabled = true;
  SettingsGetter settings = [&](const base::Context&) -> base::Result<backend::app::FlatSettings> {
    backend::app::FlatSettings flat;
    flat["extensionsEnabled"] = enabled;
    return flat;
  };
  MarketplaceUpdate job(std::chrono::hours(6), settings, market);
  job.Run(base::Context::Background());
  EXPECT_EQ(market->updates, 1);
  job.Run(base::Context::Background());
  EXPECT_EQ(market->updates, 1);
  market->last += std::chrono::minutes(1);
  job.Run(base::Context::Background());
  EXPECT_EQ(market->updates, 2);
  enabled = false;
  market->last += std::chrono::minutes(1);
  job.Run(base::Context::Background());
  EXPECT_EQ(market->updates, 2);
}

}  // namespace
}  // namespace norvak::extensions::scheduler::jobs

/*
 * Keeps a catalogue of extension records in memory and answers queries from it. Update reads the
 * lists at the current sources, fetches the metadata of the listed repositories in parallel, saves
 * the records and publishes events. List then combines those records with the installed
 * extensions, the filter, the metrics and the categories on each call, and the lookups by image or
 * repository go through List. The sources sit behind a shared pointer that Reload swaps before it
 * runs Update again. Creating a marketplace fetches no records: until an update completes, List
 * and ListUnpublished start one in the background.
 */
#include "common/pkg/extensions/marketplace/marketplace.h"

#include <algorithm>
#include <cctype>
#include <set>

#include "base/file.h"
#include "base/format.h"
#include "base/json_any.h"
#include "base/task.h"
#include "common/pkg/extensions/extension/extension.h"
#include "common/pkg/extensions/suggestions/suggestions.h"
#include "common/pkg/logger/logger.h"

namespace norvak::extensions::marketplace {
namespace {

const logger::ComponentLogger& log() {
  static const logger::ComponentLogger l = logger::Component("extensions");
  return l;
}

// How many metadata files one update reads at once.
constexpr size_t kFetchParallelism = 16;

// The test stage's built-in lists.
constexpr std::string_view kTestMarketplace = R"({"extensions":["norvaktest/extension-a","norvaktest/extension-b"]})";
constexpr std::string_view kTestSelfPublished = R"({"extensions":[{"name":"norvaktest/self-published"}]})";

std::string lower(std::string s) {
  // The cast to unsigned char matters: std::tolower is undefined for negative values, which a
  // plain char can hold in non-ASCII names.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Names that differ only in case compare equal, and the stable sort keeps them in the order they
// came in.
void sortByName(std::vector<Extension>& list) {
  std::stable_sort(list.begin(), list.end(),
                   [](const Extension& a, const Extension& b) { return lower(a.Name) < lower(b.Name); });
}

class extensionMarketplace final : public Marketplace, public std::enable_shared_from_this<extensionMarketplace> {
 public:
  extensionMarketplace(Options o, Sources s) : o_(std::move(o)), sources_(std::make_shared<Sources>(std::move(s))) {}

  void Add(const Extension& e) override {
    if (!o_.testStage) {
      log().Infof("it is possible to add extensions to the marketplace only on test stage");
      return;
    }
    extensions_.Save(e);
    log().Infof("new extensions available on test stage");
    publish(EventNewExtensionAvailable, "failed publishing new extensions availability event on test stage");
  }

  void Remove(const Extension& e) override {
    if (!o_.testStage) {
      log().Infof("it is possible to remove an extension from the marketplace only on test stage");
      return;
    }
    extensions_.Remove(e.Repository);
    log().Infof("extension \"%s\" removed on test stage\n", e.Name);
    publish(EventNewExtensionAvailable, "failed publishing new extensions availability event on test stage");
  }

  // Matches on the repository without a tag, whereas GetExtension needs the full image. An unknown
  // repository, or a catalogue not yet filled, gives false and not an error.
  base::Result<bool> CheckIfUpdateAvailable(const base::Context& ctx, const std::string& repository) override {
    auto list = List(ctx);
    if (!list.ok()) return list.error();
    for (const auto& e : *list) {
      if (e.Repository == repository) return e.UpdateInfo.HasUpdateAvailable;
    }
    return false;
  }

  // A failed listing also reads as false, and so does an extension the filter hides, because the
  // lookup runs on List's result.
  bool Exists(const base::Context& ctx, const std::string& image) override {
    auto e = GetExtension(ctx, image);
    return e.ok() && e->has_value();
  }

  base::Result<std::optional<Extension>> GetExtension(const base::Context& ctx, const std::string& image) override {
    auto list = List(ctx);
    if (!list.ok()) {
      log().Infof("could not list official images");
      return list.error();
    }
    for (const auto& e : *list) {
      if (e.Image == image) return std::optional<Extension>(e);
    }
    return std::optional<Extension>();
  }

  std::string GetAdminContactURL() override { return current()->adminContactURL; }
  std::shared_ptr<categories::Store> GetCategoriesStore() override { return current()->categories; }
  std::shared_ptr<metrics::Store> GetMetricsStore() override { return current()->metrics; }
  std::shared_ptr<suggestions::Engine> GetSuggestionEngine() override { return current()->suggestions; }
  std::shared_ptr<disallow::ExtensionFilter> GetFilter() override { return current()->filter; }
  bool IsPrivate() override { return current()->isPrivate; }
  bool Initialized() override { return initialized_.load(); }

  base::Time GetLastUpdated(const base::Context& ctx) override {
    // When the file can't be read or parsed, the answer is twelve hours before now, so callers get
    // a usable time and no error.
    const base::Time fallback = base::Now() - std::chrono::hours(12);
    auto s = current();
    auto body = s->downloader->DownloadFile(ctx, s->baseURL + "/last-updated");
    if (!body.ok()) {
      log().Infof("error downloading last-updated file: %s\n", body.error());
      return fallback;
    }
    auto t = base::ParseRFC3339(*body);
    if (!t.ok()) {
      log().Infof("error parsing last-updated date: %s\n", t.error());
      return fallback;
    }
    return *t;
  }

  std::map<std::string, categories::Category> ListCategories() override { return current()->categories->GetAll(); }

  base::Result<std::vector<Extension>> List(const base::Context& ctx) override {
    if (!initialized_.load()) {
      lazyUpdate("extension info not yet initialised, likely after extension feature has been enabled. Fetching "
                 "extension information lazily...");
      log().Infof("extension info not yet initialised, returning empty marketplace extension list");
      // An empty list is a success here, so callers can't tell it from an empty marketplace unless
      // they ask Initialized.
      return std::vector<Extension>{};
    }
    auto installed = o_.manager->List(ctx, false);
    if (!installed.ok()) return installed.error();
    auto s = current();
    const std::vector<std::string> images = extensions_.GetImageNames();
    std::vector<Extension> out;
    for (const auto& snapshot : extensions_.GetAll()) {
      auto e = extensions_.Load(snapshot.Repository);
      // The record may have been removed by a concurrent Update or Remove since GetAll, so it is
      // loaded again by repository and skipped when gone.
      if (!e) continue;
      if (!s->filter->IsExtensionAllowed(e->Image, images)) continue;
      setExtensionStatus(*e, *installed);
      if (e->Status.Status == StatusInstalled) {
        auto info = getUpdateInfo(*installed, *e);
        if (info.ok()) {
          e->UpdateInfo = *info;
        } else {
          // A failed comparison costs only the update information; the extension is still listed.
          log().Infof("%v", info.error());
        }
      }
      if (auto metric = s->metrics->GetMetric(e->Repository)) {
        e->UniqueInstallsCount = metric->UniqueUserInstalls;
      } else {
        log().Infof("unique installs metric not found for extension %s\n", e->Repository);
        // -1 marks an unknown count, which keeps it apart from a real count of 0.
        e->UniqueInstallsCount = -1;
      }
      // Categories from the extension's own metadata win; the store is asked only when there are
      // none.
      if (!e->Categories || e->Categories->empty()) {
        auto names = s->categories->GetExtensionCategories(e->Repository);
        if (!names.empty()) {
          if (!e->Categories) e->Categories.emplace();
          e->Categories->insert(e->Categories->end(), names.begin(), names.end());
        }
      }
      out.push_back(std::move(*e));
    }
    sortByName(out);
    return out;
  }

  // Unlike List, this goes on when no update has completed. At first start the catalogue holds no
  // records, so the installed extensions count as unpublished until it fills.
  base::Result<std::optional<std::vector<Extension>>> ListUnpublished(const base::Context& ctx) override {
    if (!initialized_.load()) {
      lazyUpdate("extension info not yet initialised, likely after extension feature has been enabled. Fetching "
                 "extension information lazily...");
      log().Infof("extension info not yet initialised, assuming installed extensions as unpublished for now");
    }
    auto installed = o_.manager->List(ctx, false);
    if (!installed.ok()) return installed.error();
    std::vector<Extension> out;
    for (const auto& x : *installed) {
      if (!isUnpublished(*installed, x)) continue;
      auto record = unpublishedRecord(ctx, x);
      // An extension whose image data can't be read is left out, and the others are still
      // returned.
      if (record) out.push_back(std::move(*record));
    }
    if (out.empty()) return std::optional<std::vector<Extension>>();
    sortByName(out);
    return std::optional<std::vector<Extension>>(std::move(out));
  }

  base::Error Reload(const base::Context& ctx) override {
    log().Infof("Reloading marketplace...");
    auto next = o_.load(ctx);
    // Returning before the swap leaves the old sources in use when the new ones can't be loaded.
    if (!next.ok()) return next.error();
    if (!next->suggestions) next->suggestions = suggestions::NoSuggestions();
    auto installed = std::make_shared<Sources>(std::move(*next));
    {
      std::lock_guard lock(sourcesMu_);
      sources_ = installed;
    }
    // The refreshes run outside sourcesMu_, so getters don't wait on downloads. Their failures are
    // only logged, and the reload goes on without the fresh data.
    if (auto err = installed->categories->Refresh(ctx)) log().Infof("could not load categories: %v", err);
    if (auto err = installed->metrics->Refresh(ctx)) log().Infof("%v", err);
    installed->suggestions->Update(ctx);
    // Reset before Update so that, if the update gives up early, the flag stays false and the next
    // List starts another one. A reload can therefore return success while Initialized is still
    // false.
    initialized_.store(false);
    Update(ctx);
    publish(EventStoreReloaded, "could not publish marketplace event:");
    log().Infof("marketplace reloaded");
    return {};
  }

  void Update(const base::Context& ctx) override {
    // Held for the whole update, including the publish calls, so a subscriber must not call Update
    // or Reload from within its handler: the mutex is not recursive.
    std::lock_guard serial(updateMu_);
    updating_.store(true);
    // Clears the flag on the early returns too. Being declared after the lock, it is destroyed
    // first, so the flag drops while the mutex is still held and can't wipe out the value set by
    // the next waiting update.
    struct clear {
      std::atomic<bool>& flag;
      ~clear() { flag.store(false); }
    } done{updating_};
    auto installed = o_.manager->List(ctx, false);
    if (!installed.ok()) {
      log().Infof("could not load installed extensions %v\n", installed.error());
      return;
    }
    auto s = current();
    // A private marketplace reads its real list even on the test stage. A failure here or in the
    // next list abandons the update with the records and initialized_ untouched.
    auto reviewed = readList(ctx, *s, o_.testStage && !s->isPrivate, kTestMarketplace, "/marketplace.json",
                             ParseExtensionsList);
    if (!reviewed.ok()) {
      log().Infof("could not load marketplace list %v\n", reviewed.error());
      return;
    }
    std::vector<std::string> names = *reviewed;
    if (!s->isPrivate) {
      auto self = readList(ctx, *s, o_.testStage, kTestSelfPublished, "/selfpublished_marketplace.json",
                           ParseSelfPublishedList);
      if (!self.ok()) {
        log().Infof("could not load self published marketplace list %v\n", self.error());
        return;
      }
      names.insert(names.end(), self->begin(), self->end());
    }
    log().Infof("checking %d extensions for updates...", names.size());
    // Taken before the workers save anything, since the comparison that finds new extensions needs
    // the earlier state.
    auto previous = extensions_.Copy();
    const std::set<std::string> listed(reviewed->begin(), reviewed->end());
    std::atomic<size_t> next{0};
    std::atomic<int> updates{0};
    auto fetch = [&] {
      // Each worker claims the next index atomically, so no index is fetched twice. The counter
      // runs past the end, once per worker: with 3 names and 3 workers it finishes at 6.
      for (size_t i; (i = next.fetch_add(1)) < names.size();) {
        Extension e;
        e.Repository = names[i];
        // Looked up by name, so a repository present in both lists counts as reviewed from either
        // entry.
        e.Reviewed = listed.contains(names[i]);
        if (auto err = fetchExtensionInfo(ctx, *s->downloader, s->baseURL, o_.checkIcon, e)) {
          log().Infof("could not fetch extension info for %s: %v\n", names[i], err);
          // Nothing is saved for a failed fetch, and the other repositories still go ahead.
          continue;
        }
        setExtensionStatus(e, *installed);
        extensions_.Save(e);
        if (e.Status.Status != StatusInstalled) continue;
        auto info = getUpdateInfo(*installed, e);
        if (!info.ok()) {
          log().Infof("could not fetch update info for %s: %v\n", names[i], info.error());
        } else if (info->HasUpdateAvailable) {
          ++updates;
        }
      }
    };
    {
      std::vector<base::Task> workers;
      // Starts at 1 because the calling thread runs fetch too: 3 names give 2 tasks plus the
      // caller, and 40 names give 15 plus the caller. The lambda uses locals by reference, so the
      // tasks must end with this block, before the results are read below.
      for (size_t i = 1; i < std::min(names.size(), kFetchParallelism); ++i) workers.emplace_back("marketplace fetch", fetch);
      fetch();
    }
    // The names include repositories whose fetch just failed, so such a failure doesn't unlist
    // them.
    extensions_.Retain(names);
    auto added = addedExtensions(*previous);
    if (!added.empty()) {
      log().Infof("%d new extensions available\n", added.size());
      publish(EventNewExtensionAvailable, "failed publishing new extensions availability event");
    }
    log().Infof("%d out of %d extensions have an update available", updates.load(), extensions_.Size());
    if (updates.load() > 0) publish(EventUpdateAvailable, "failed publishing update event");
    // Set before the event goes out, so that a subscriber that lists in response gets the records
    // and not the empty start-up answer.
    initialized_.store(true);
    publish(EventStoreReloaded, "could not publish marketplace event:");
  }

 private:
  // The lock covers only copying the pointer. Callers keep their copy for a whole operation, so a
  // reload in the middle can't mix two sources or free the one in use.
  std::shared_ptr<Sources> current() {
    std::lock_guard lock(sourcesMu_);
    return sources_;
  }

  void publish(std::string_view type, const char* failure) {
    if (!o_.publish) return;
    if (auto err = o_.publish(extensionmanager::Event{"", std::string(type)})) log().Infof("%s %v", failure, err);
  }

  void lazyUpdate(const char* line) {
    // This only spares needless tasks. Two callers may both pass the check before either update
    // starts, and updateMu_ then runs the updates one after the other.
    if (updating_.load()) return;
    log().Infof("%s", line);
    // A weak pointer, so a queued task doesn't keep a discarded marketplace alive; once locked, it
    // holds the object until Update returns.
    std::weak_ptr<extensionMarketplace> self = weak_from_this();
    base::ProcessTasks().Go("marketplace update", [self](const base::Context& ctx) {
      if (auto m = self.lock()) m->Update(ctx);
    });
  }

  template <typename Parse>
  static base::Result<std::vector<std::string>> readList(const base::Context& ctx, const Sources& s, bool builtIn,
                                                         std::string_view testFile, const char* name, Parse parse) {
    if (builtIn) return parse(testFile);
    auto body = s.downloader->DownloadFile(ctx, s.baseURL + name);
    if (!body.ok()) return body.error();
    return parse(*body);
  }

  // With no earlier records, everything would look new, so only those added within the last 168
  // hours (7 days) count, and records without an added time don't. Later updates compare against
  // the previous catalogue.
  std::vector<Extension> addedExtensions(const ExtensionList& previous) {
    if (previous.Size() > 0) return extensions_.Diff(previous);
    const base::Time since = base::Now() - std::chrono::hours(168);
    std::vector<Extension> out;
    for (auto& e : extensions_.GetAll()) {
      if (e.MarketplaceAddedTime && *e.MarketplaceAddedTime > since) out.push_back(std::move(e));
    }
    return out;
  }

  // An installed tag equal to the listed one is published, and so is one the marketplace has an
  // update for. If 2.0 is installed, 1.9 is listed and no update is reported, the installed one is
  // unpublished. A failed comparison counts as unpublished too.
  bool isUnpublished(const extensionmanager::LocalExtensions& installed, const extensionmanager::LocalExtension& x) {
    auto parsed = extension::ParseImage(x.Metadata.Image);
    auto record = extensions_.Load(parsed.ok() ? parsed->Repo : "");
    if (!record) return true;
    if (parsed.ok() && parsed->Tag == record->Tag) return false;
    auto info = getUpdateInfo(installed, *record);
    if (!info.ok()) {
      log().Infof("failed to get update info for image %s: %s\n", x.Metadata.Image, info.error());
      return true;
    }
    return !info->HasUpdateAvailable;
  }

  // The record of an installed extension from its image's configuration: the engine's, or the
  // inspection stored at install when the engine no longer has the image.
  std::optional<Extension> unpublishedRecord(const base::Context& ctx, const extensionmanager::LocalExtension& x) {
    const std::string& image = x.Metadata.Image;
    std::string raw;
    auto inspected = o_.inspect ? o_.inspect(ctx, image) : base::Result<std::string>(base::Error::New("no engine"));
    if (inspected.ok()) {
      raw = *inspected;
    } else {
      log().Infof("failed inspecting image %s: %s\n", image, inspected.error());
      log().Infof("falling back to read image configuration from the local image-inspect.json file");
      auto ext = extension::New(image, o_.extensionsRoot);
      if (!ext.ok()) {
        log().Infof("failed instantiating a new extension from image %s: %s\n", image, ext.error());
        return std::nullopt;
      }
      auto file = base::ReadFile(ext->InstallPath.ImageInspectFile);
      if (!file.ok()) {
        log().Infof("failed reading image inspect file %s: %s\n", ext->InstallPath.ImageInspectFile, file.error());
        return std::nullopt;
      }
      raw = *file;
    }
    // Parsed without exceptions: broken text comes back as a discarded value, which the next line
    // turns into an empty result.
    base::json::Any doc = base::json::Any::parse(raw, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
      log().Infof("failed unmarshaling the image inspect file content %s: %s\n", raw, "not a JSON object");
      return std::nullopt;
    }
    std::map<std::string, std::string> labels;
    if (auto cfg = doc.find("Config"); cfg != doc.end() && cfg->is_object()) {
      if (auto l = cfg->find("Labels"); l != cfg->end() && l->is_object()) {
        for (const auto& [k, v] : l->items()) {
          // Labels that aren't strings are skipped, and a missing Config or Labels object just
          // leaves the map empty.
          if (v.is_string()) labels[k] = v.get<std::string>();
        }
      }
    }
    base::timefield::Time created;
    if (auto c = doc.find("Created"); c != doc.end() && c->is_string()) {
      auto t = base::ParseRFC3339(c->get<std::string>());
      if (t.ok()) {
        created.t = *t;
      } else {
        log().Infof("%v", t.error());
      }
    }
    int64_t size = 0;
    if (auto sz = doc.find("Size"); sz != doc.end() && sz->is_number_integer()) size = sz->get<int64_t>();
    // An image name that doesn't parse still gives a record, with an empty repository and tag.
    auto parsed = extension::ParseImage(image);
    return MarketplaceExtension(image, parsed.ok() ? parsed->Repo : "", parsed.ok() ? parsed->Tag : "", labels, size,
                                created, std::string(StatusInstalled));
  }

  const Options o_;
  std::mutex sourcesMu_;
  std::shared_ptr<Sources> sources_;
  // Fetch workers save here in parallel while List reads, with no lock in this class, so the list
  // has to do its own locking.
  ExtensionList extensions_;
  std::atomic<bool> initialized_{false};
  std::atomic<bool> updating_{false};
  // Update takes sourcesMu_ briefly while holding this one, so code holding sourcesMu_ must not
  // wait for it. Reload releases sourcesMu_ before it calls Update.
  std::mutex updateMu_;
};

}  // namespace

// Only the loader and the manager are required; the publisher, the inspector and the icon checker
// may be empty, and their callers test for that. The sources are loaded here, so a failure there
// means no marketplace at all.
base::Result<std::shared_ptr<Marketplace>> New(Options o) {
  if (!o.load || !o.manager) return base::Error::New("the marketplace needs its sources and the extension manager");
  auto s = o.load(base::Context::Background());
  if (!s.ok()) return s.error();
  // Reload calls Update on the engine without a null check, so a missing engine is replaced here,
  // as Reload does for its own sources.
  if (!s->suggestions) s->suggestions = suggestions::NoSuggestions();
  return std::shared_ptr<Marketplace>(std::make_shared<extensionMarketplace>(std::move(o), std::move(*s)));
}

}  // namespace norvak::extensions::marketplace

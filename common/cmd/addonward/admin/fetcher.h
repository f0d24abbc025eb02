// Turns a list of extension repositories into the metadata files of a marketplace folder: for
// each repository, one task asks its registry about the newest version tags and writes what it
// learnt, the icon and screenshots cached beside it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "base/time.h"
#include "common/cmd/addonward/admin/admin.h"
#include "common/cmd/addonward/admin/images.h"
#include "common/pkg/extensions/marketplace/categories/categories.h"
#include "common/pkg/extensions/marketplace/records.h"
#include "common/pkg/httpclient/httpclient.h"
#include "registry/remote/remote.h"

namespace norvak::addonward::admin {

inline constexpr std::string_view kHubURL = "https://hub.norvak.example";
inline constexpr std::string_view kMarketplaceURL = "https://desktop.norvak.example";

struct RunOptions {
  std::string ExtensionsFile;
  // A local categories file; empty: the public marketplace's.
  std::string CategoriesFile;
  std::string OutputDir;
  std::string AssetsBaseURL;
  bool Force = false;
  // Ask the image hub for each publisher's badge.
  bool FetchBadges = false;
  // Sort extensions without a categories label by the categories file.
  bool FetchCategories = false;
  // Comma-separated repositories that replace the list file's entries when not empty.
  std::string Repos;
  int MaxTagsPerRepo = 1;
  // After this many task starts the fetcher pauses (0 or less: never).
  int BatchSize = 0;
  int Retries = 0;
  // For asset downloads and the registries' token requests; null: the default client.
  std::shared_ptr<httpclient::Client> HTTPClient;
  // Where registries are reached.
  registry::remote::Options registry;
  // Where the image hub and the public marketplace answer.
  std::string hubURL = std::string(kHubURL);
  std::string marketplaceURL = std::string(kMarketplaceURL);
  base::Duration batchPause = std::chrono::seconds(5);
  base::Duration retryBase = std::chrono::seconds(30);
  Printer print;
  // The fetcher's one line of standard output.
  Printer printOut;
};

enum class Action { Skipped = 0, Failed = 1, Updated = 2 };

// The image hub's answers about publishers.
class HubClient {
 public:
  // A null client: the default one.
  HubClient(std::shared_ptr<httpclient::Client> client, std::string baseURL)
      : client_(std::move(client)), baseURL_(std::move(baseURL)) {}
  // The badge of the repository's organisation (the part before the first "/"); empty when the
  // hub moved the organisation away.
  base::Result<std::string> GetBadge(const std::string& repository) const;

 private:
  std::shared_ptr<httpclient::Client> client_;
  std::string baseURL_;
};

// Category key to category, as the marketplace's categories file lists them.
using Categories = std::map<std::string, extensions::marketplace::categories::Category>;
// The public marketplace's categories file, with the default client.
base::Result<Categories> DownloadCategories(const base::Context& ctx, const std::string& marketplaceURL);
base::Result<Categories> ReadCategoriesFile(const std::string& path);

struct ChanResponse {
  Action action = Action::Failed;
  std::string repository;
  extensions::marketplace::HubMetadata payload;
};

// The number of repositories that failed; an error only when the run could not start (the list
// file unreadable, the asset location unusable).
base::Result<int> Run(const base::Context& ctx, const RunOptions& o);

// One repository entry ("org/ext" or "org/ext:1.0" pinned), the metadata found for it; the
// hub is asked for the badge when the options say so.
ChanResponse fetchRepoMetadata(const base::Context& ctx, RegistryClient& registry, const HubClient& hub,
                               const std::string& entry, const RunOptions& o, base::Error& err);

base::Result<std::vector<base::semver::Version>> GetSemverTags(const base::Context& ctx, RegistryClient& registry,
                                                               const std::string& repository, int maximum,
                                                               const Printer& print);

}  // namespace norvak::addonward::admin

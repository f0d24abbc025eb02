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
#include "common/pkg/extensions/marketplace/records.h"
#include "common/pkg/httpclient/httpclient.h"
#include "registry/remote/remote.h"

namespace norvak::addonward::admin {

struct RunOptions {
  std::string ExtensionsFile;
  std::string OutputDir;
  std::string AssetsBaseURL;
  bool Force = false;
  // Comma-separated repositories that replace the list file's entries when not empty.
  std::string Repos;
  int MaxTagsPerRepo = 1;
  // After this many task starts the fetcher pauses (0 or less: never).
  int BatchSize = 0;
  int Retries = 0;
  // For asset downloads; null: the default client.
  std::shared_ptr<httpclient::Client> HTTPClient;
  // Where registries are reached.
  registry::remote::Options registry;
  base::Duration batchPause = std::chrono::seconds(5);
  base::Duration retryBase = std::chrono::seconds(30);
  Printer print;
  // The fetcher's one line of standard output.
  Printer printOut;
};

enum class Action { Skipped = 0, Failed = 1, Updated = 2 };

struct ChanResponse {
  Action action = Action::Failed;
  std::string repository;
  extensions::marketplace::HubMetadata payload;
};

// The number of repositories that failed; an error only when the run could not start (the list
// file unreadable, the asset location unusable).
base::Result<int> Run(const base::Context& ctx, const RunOptions& o);

// One repository entry ("org/ext" or "org/ext:1.0" pinned), the metadata found for it.
ChanResponse fetchRepoMetadata(const base::Context& ctx, RegistryClient& registry, const std::string& entry,
                               const RunOptions& o, base::Error& err);

base::Result<std::vector<base::semver::Version>> GetSemverTags(const base::Context& ctx, RegistryClient& registry,
                                                               const std::string& repository, int maximum,
                                                               const Printer& print);

}  // namespace norvak::addonward::admin

/*
 * Collects metadata for a list of extension repositories and writes it into an output folder. Run
 * starts one thread per repository; fetchRepoMetadata picks the versions, compares them with the
 * locally stored metadata and either skips the repository or loads its tags one by one. Failures
 * are retried inside the thread, and results gather in one vector under a mutex. Once the threads
 * are joined, Run goes through that vector alone: it trims labels, sets categories, caches images
 * and writes the files. It returns the number of failed repositories; an error means that the
 * setup failed.
 */
#include "common/cmd/addonward/admin/fetcher.h"

#include <algorithm>
#include <mutex>
#include <random>
#include <thread>

#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "common/cmd/addonward/admin/folder.h"

namespace norvak::addonward::admin {

namespace mp = extensions::marketplace;

namespace {

// A comma-separated list under this label in the latest version takes the place of the categories
// file in Run.
const std::string kCategoriesLabel = "com.norvak.extension.categories";

struct hubOrgResult {
  std::string orgname;
  std::string badge;
};
// Boost.Describe knows only the members named here, so a new field must be added to this list as
// well to be visible through it.
BOOST_DESCRIBE_STRUCT(hubOrgResult, (), (orgname, badge))

std::string bracketed(const std::vector<std::string>& names) { return "[" + base::Join(names, " ") + "]"; }

// One tag: its digest, platforms with sizes and creation times, and labels.
base::Result<mp::ExtensionVersion> fetchMetadataForTag(const base::Context& ctx, RegistryClient& registry,
                                                       const std::string& repository, const std::string& tag,
                                                       const Printer& print) {
  // Digest, platforms, labels and then one image per platform: a failure at any of these steps
  // gives up the whole tag, so a returned version has all its parts. Failures are printed here,
  // where the tag and platform are known.
  auto digest = registry.FetchManifestListDigest(ctx, repository, tag);
  if (!digest) {
    print(base::Sprintf("error fetching manifests list from image %s:%s, %s", repository, tag, digest.error().Message()));
    return digest.error();
  }
  auto platforms = registry.FetchPlatforms(ctx, repository, tag);
  if (!platforms) {
    print(base::Sprintf("error fetching platforms from image %s:%s, %s", repository, tag, platforms.error().Message()));
    return platforms.error();
  }
  auto labels = registry.FetchLabels(ctx, repository, tag);
  if (!labels) {
    print(base::Sprintf("error fetching labels from image %s:%s, %s", repository, tag, labels.error().Message()));
    return labels.error();
  }
  const std::string reference = repository + ":" + tag;
  // The list from FetchPlatforms is completed in place, so size and creation time belong to one
  // system and architecture, not to the tag as a whole.
  for (auto& p : *platforms) {
    auto image = registry.Image(ctx, reference, p.OS, p.Arch);
    if (!image) {
      print(base::Sprintf("error accessing remote image reference for image %s (%s/%s), %s", reference, p.OS, p.Arch,
                          image.error().Message()));
      return image.error();
    }
    p.Size = CalculateImageSize(*image);
    p.Created = image->created;
  }
  return mp::ExtensionVersion{tag, *digest, std::move(*platforms), std::move(*labels)};
}

// Expects the version to publish as the latest at index 0. That one must load and carry labels, or
// the repository fails; a later one that does not is reported and left out. With 1.2.0, 1.1.0 and
// 1.0.0, where 1.1.0 has no labels, md ends with 1.2.0 as the latest and 1.0.0 as the only
// previous version. An empty list succeeds and leaves md unchanged.
base::Error fetchMetadataForSemverTags(const base::Context& ctx, RegistryClient& registry,
                                       const std::vector<base::semver::Version>& versions, const std::string& repository,
                                       mp::HubMetadata& md, const RunOptions& o) {
  for (size_t i = 0; i < versions.size(); ++i) {
    const std::string tag = VersionText(versions[i]);
    auto v = fetchMetadataForTag(ctx, registry, repository, tag, o.print);
    if (i == 0) {
      if (!v) return v.error();
      if (v->Labels.empty()) return base::Errorf("latest version %s:%s doesn't have any labels", repository, tag);
      md.LatestVersion = std::move(*v);
    } else if (!v) {
      o.printOut(base::Sprintf("could not load metadata for %s:%s, skipping (no changelog info for this tag)", repository, tag));
    } else if (v->Labels.empty()) {
      o.print(base::Sprintf("skipping tag %s:%s because it doesn't have any labels", repository, tag));
    } else {
      md.PreviousVersions.push_back(std::move(*v));
    }
  }
  return {};
}

}  // namespace

// A repository without tags gives an empty list and no error. A negative maximum means no limit;
// otherwise the list is cut at its end, so five versions with a maximum of 3 keep the first three
// in the order FilterSemverTags gave them, and 0 keeps none.
base::Result<std::vector<base::semver::Version>> GetSemverTags(const base::Context& ctx, RegistryClient& registry,
                                                               const std::string& repository, int maximum,
                                                               const Printer& print) {
  print(base::Sprintf("fetching tags for repo %s", repository));
  auto tags = registry.FetchTags(ctx, repository);
  if (!tags) return tags.error();
  if (tags->empty()) {
    print(base::Sprintf("no tags found for extension %s", repository));
    return std::vector<base::semver::Version>{};
  }
  auto versions = FilterSemverTags(*tags);
  // The sign is tested before the cast, as a negative number would turn into a huge size_t.
  if (maximum >= 0 && versions.size() > static_cast<size_t>(maximum)) versions.resize(maximum);
  return versions;
}

base::Result<std::string> HubClient::GetBadge(const std::string& repository) const {
  // Without a slash find gives npos and substr keeps the whole name, so "org/ext" and "org" both
  // ask for "org".
  const std::string org = repository.substr(0, repository.find('/'));
  auto req = httpclient::NewRequestWithContext(base::Context::Background(), "GET",
                                               baseURL_ + "/v2/orgs/" + base::PathEscape(org) + "/");
  if (!req) return req.error();
  // Used when the caller gave no client. As a named local it lets the conditional below choose
  // between two existing clients without copying one.
  const httpclient::Client fallback;
  auto resp = (client_ ? *client_ : fallback).Do(*req);
  if (!resp) return resp.error();
  auto& r = **resp;
  // Reading and closing come before the status checks, so the returns below leave the body closed.
  // A read error matters only for a 200, whose body is parsed.
  auto body = httpclient::ReadAll(*r.Body);
  r.Body->Close().IgnoreError();  // read whole or failed: nothing more to take from it
  // A 308 counts as an organization without a badge, not as a failure.
  if (r.StatusCode == 308) return std::string();
  if (r.StatusCode != 200) return base::Errorf("failed to fetch image %s: %s", repository, r.Status);
  if (!body) return body.error();
  hubOrgResult org_;
  if (auto e = base::json::Unmarshal(*body, org_)) return e;
  return org_.badge;
}

base::Result<Categories> DownloadCategories(const base::Context& ctx, const std::string& marketplaceURL) {
  auto req = httpclient::NewRequestWithContext(ctx, "GET", marketplaceURL + "/extensions/categories.json");
  if (!req) return req.error();
  auto resp = httpclient::Client{}.Do(*req);
  if (!resp) return resp.error();
  auto& r = **resp;
  auto body = httpclient::ReadAll(*r.Body);
  r.Body->Close().IgnoreError();  // read whole or failed: nothing more to take from it
  // Checked ahead of the read result, so a 403 is reported as a missing file even when its body
  // could not be read.
  if (r.StatusCode == 403) return base::Errorf("marketplace categories file does not exist");
  if (!body) return body.error();
  return extensions::marketplace::categories::ParseCategoriesFile(*body);
}

base::Result<Categories> ReadCategoriesFile(const std::string& path) {
  auto data = ReadFile(path);
  if (!data) return data.error();
  return extensions::marketplace::categories::ParseCategoriesFile(*data);
}

// err must be empty on entry: it is set on failure but not cleared on success. The returned
// repository is the raw entry until that has been split, then the name without its tag, so a
// failure can be reported by name either way. action is set only on the two successful ways out,
// as Skipped or Updated; Run marks the others as Failed.
ChanResponse fetchRepoMetadata(const base::Context& ctx, RegistryClient& registry, const HubClient& hub,
                               const std::string& entry, const RunOptions& o, base::Error& err) {
  const auto start = std::chrono::steady_clock::now();
  o.print(base::Sprintf("starting to fetch data for extension %s", entry));
  ChanResponse out;
  out.repository = entry;
  auto split = SplitRepoEntry(entry);
  if (!split) {
    err = split.error();
    return out;
  }
  const std::string name = split->name;
  out.repository = name;
  if (o.FetchBadges) {
    auto badge = hub.GetBadge(name);
    // The badge is optional: a failed lookup is printed and leaves it empty, without failing the
    // repository.
    if (!badge) o.print(base::Sprintf("error fetching badge for repo %s, %s", name, badge.error().Message()));
    out.payload.PublisherBadge = badge.value_or("");
  }

  std::vector<base::semver::Version> versions;
  // A pinned tag stands alone: the tag list is not fetched, MaxTagsPerRepo has no effect, and
  // there will be no previous versions.
  if (split->tag) {
    const std::string& tag = *split->tag;
    auto pinned = ParseLenientVersion(tag);
    if (!pinned) {
      err = base::Errorf("invalid semantic version %s", base::Quote(tag));
      o.print(base::Sprintf("error parsing pinned tag %s for repo %s, %s", tag, name, err.Message()));
      return out;
    }
    versions.push_back(*pinned);
  } else {
    auto found = GetSemverTags(ctx, registry, name, o.MaxTagsPerRepo, o.print);
    if (!found) {
      err = found.error();
      o.print(base::Sprintf("error fetching tags from repo %s, %s", name, err.Message()));
      return out;
    }
    versions = std::move(*found);
  }

  auto earlier = ReadLocalMetadata(name, o.OutputDir);
  // Only missing metadata means a new extension, which gets the present time. Another read error
  // ends the attempt, since going on would replace the recorded creation time with a new one.
  if (!earlier && base::Is(earlier.error(), ErrMetadataNotExist)) {
    out.payload.CreatedTime = base::Now();
    o.print(base::Sprintf("extension %s not found in the local dir, setting creation time to %s", name,
                          base::Quote(base::FormatTimeString(*out.payload.CreatedTime))));
  } else if (!earlier) {
    err = earlier.error();
    o.print(base::Sprintf("error reading extension metadata for %s from local dir, %s", name, err.Message()));
    return out;
  } else {
    out.payload.CreatedTime = earlier->metadata.CreatedTime;
    o.print(base::Sprintf("extension %s found in the local dir, reusing creation time %s", name,
                          base::Quote(earlier->metadata.CreatedTime ? base::FormatTimeString(*earlier->metadata.CreatedTime)
                                                                     : "<nil>")));
    const std::string oldTag = earlier->metadata.LatestVersion.Tag;
    // With 1.2.0 stored, a first version of 1.2.0 is skipped and 1.3.0 goes on to be fetched.
    // Force turns the comparison off, and an empty list has no first version to compare. A skip
    // hands back the stored metadata in place of what was gathered so far.
    if (!o.Force && !versions.empty() && VersionText(versions.front()) == oldTag) {
      o.print(base::Sprintf("latest semver tag for repo %s in NorvakHub is %s which is the same as the one in the "
                            "out/extensions folder: %s - no update is needed",
                            entry, base::Quote(VersionText(versions.front())), base::Quote(oldTag)));
      out.action = Action::Skipped;
      out.payload = std::move(earlier->metadata);
      return out;
    }
  }

  if (auto ferr = fetchMetadataForSemverTags(ctx, registry, versions, name, out.payload, o)) {
    err = ferr;
    o.print(base::Sprintf("fetching data for extension %s did not complete: %s", entry, err.Message()));
    return out;
  }
  o.print(base::Sprintf("fetching data for extension %s took %s", entry,
                        base::FormatDuration(std::chrono::steady_clock::now() - start)));
  out.action = Action::Updated;
  return out;
}

base::Result<int> Run(const base::Context& ctx, const RunOptions& o) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::string> repos;
  // A list given in Repos takes precedence, and the extensions file is then not opened.
  if (!o.Repos.empty()) {
    repos = base::Split(o.Repos, ",");
  } else {
    auto list = LoadExtensions(o.ExtensionsFile, o.print);
    if (!list) return list.error();
    repos = list->Extensions.value_or(std::vector<std::string>{});
    o.print(base::Sprintf("%d extensions to fetch data from: %s", repos.size(), bracketed(repos)));
  }
  Categories categories;
  if (o.FetchCategories) {
    // Loaded before the threads start, so an unusable categories source ends the run before a
    // repository is asked for. A local file takes precedence over the download.
    auto loaded = o.CategoriesFile.empty() ? DownloadCategories(ctx, o.marketplaceURL) : ReadCategoriesFile(o.CategoriesFile);
    if (!loaded) return loaded.error();
    categories = std::move(*loaded);
  }
  const HubClient hub(o.HTTPClient, o.hubURL);
  auto cache = LocalCache::New(o.OutputDir, o.AssetsBaseURL, o.HTTPClient);
  if (!cache) return cache.error();
  const FileWriter writer(o.OutputDir, "metadata.json");
  // Token requests take the caller's client (the desktop proxy); the registry's own requests
  // keep the default road.
  ::norvak::registry::remote::Options ro = o.registry;
  // Only the copy ro is changed, and a token transport the caller has already set is kept.
  if (o.HTTPClient && o.HTTPClient->Transport && !ro.tokenTransport) ro.tokenTransport = o.HTTPClient->Transport;
  auto registry = NewRegistryClient(std::move(ro));

  // One task per repository; responses are taken in the order the tasks finish.
  std::mutex mu;
  // mu guards this while threads run. Both are declared before tasks, so on leaving the scope the
  // threads are joined before the things they refer to are destroyed.
  std::vector<ChanResponse> done;
  std::vector<std::jthread> tasks;
  for (size_t i = 0; i < repos.size(); ++i) {
    // entry is the thread's own copy; the rest is captured by reference and has to outlive the
    // threads.
    tasks.emplace_back([&, entry = repos[i]] {
      base::Error err;
      ChanResponse r = fetchRepoMetadata(ctx, *registry, hub, entry, o, err);
      // Each task has its own engine, since a shared one would need a lock, and its own seed, so
      // that tasks failing together do not retry in step.
      std::mt19937_64 rng(std::random_device{}());
      auto wait = o.retryBase;
      // Retries counts the repeats: 3 allows four attempts in total, 0 only the first.
      for (int retry = 1; err && retry <= o.Retries; ++retry) {
        o.print(base::Sprintf("error fetching repo %s: %s", entry, err.Message()));
        // The pause is retryBase plus a random part below three times the capped wait. With a base
        // of 1 s the first retry comes after 1 to 4 s; wait then grows to 4 s, is capped at 2 s,
        // and later retries come after 1 to 7 s. retryBase must be above zero, or the upper bound
        // of the distribution would fall below its lower one.
        wait = std::min(wait, 2 * o.retryBase);
        const auto span = std::chrono::duration_cast<base::Duration>(
            o.retryBase + base::Duration(std::uniform_int_distribution<int64_t>(0, 3 * wait.count() - 1)(rng)));
        o.print(base::Sprintf("(retry %d out of %d) in the next %s for repo %s", retry, o.Retries,
                              base::FormatDuration(span), entry));
        std::this_thread::sleep_for(span);
        wait *= 4;
        // Without this reset the old error would survive a successful repeat and the loop would go
        // on. The response is replaced as a whole too, so versions gathered by a failed attempt
        // are not kept.
        err = {};
        r = fetchRepoMetadata(ctx, *registry, hub, entry, o, err);
      }
      if (err) r.action = Action::Failed;
      // Taken only for the push; fetching and waiting run outside the lock.
      std::lock_guard lock(mu);
      done.push_back(std::move(r));
    });
    // Spaces out the starts without waiting for running tasks. With a BatchSize of 5 and 10
    // repositories it pauses after the 5th and the 10th. Zero or less turns it off, and testing
    // that first keeps the modulo from dividing by zero.
    if (o.BatchSize > 0 && (i + 1) % o.BatchSize == 0) {
      o.print(base::Sprintf("waiting %s before starting more tasks", base::FormatDuration(o.batchPause)));
      std::this_thread::sleep_for(o.batchPause);
    }
  }
  o.print(base::Sprintf("waiting for %d tasks to finish", tasks.size()));
  // Destroying a jthread joins it, so from here on done is complete and can be read without the
  // lock.
  tasks.clear();
  o.print("closing channel...");

  std::vector<std::string> updated, failed, skipped;
  for (auto& r : done) {
    if (r.action == Action::Skipped) {
      o.print(base::Sprintf("skipped fetching data for extension %s", base::Quote(r.repository)));
      skipped.push_back(r.repository);
      continue;
    }
    if (r.action == Action::Failed) {
      o.print(base::Sprintf("failed fetching data for extension %s", base::Quote(r.repository)));
      failed.push_back(r.repository);
      continue;
    }
    // Trimming comes before the labels are used: further down the category label is split and the
    // cache reads the icon and screenshot labels.
    auto& md = r.payload;
    for (auto* v : {&md.LatestVersion}) {
      for (auto& [_, value] : v->Labels) value = std::string(base::TrimSpace(value));
    }
    for (auto& v : md.PreviousVersions) {
      for (auto& [_, value] : v.Labels) value = std::string(base::TrimSpace(value));
    }
    if (auto it = md.LatestVersion.Labels.find(kCategoriesLabel); it != md.LatestVersion.Labels.end()) {
      md.Categories = base::Split(it->second, ",");
    } else {
      // Without the label the categories come from the loaded file, matched by the repository name
      // without its tag. Categories stays unset when nothing matches or none were loaded.
      for (const auto& [key, c] : categories) {
        if (std::find(c.Extensions.begin(), c.Extensions.end(), r.repository) == c.Extensions.end()) continue;
        if (!md.Categories) md.Categories.emplace();
        md.Categories->push_back(key);
      }
    }
    (*cache)->Update(r.repository, md, o.print);
    // The cache has just rewritten the image labels, so the metadata is written with those
    // addresses; in the other order the file would still hold the originals.
    if (auto err = writer.Write(md.CreatedTime, r.repository, md.Categories, md.PublisherBadge, md.LatestVersion,
                                md.PreviousVersions, o.print)) {
      o.print(err.Message());
    }
    updated.push_back(r.repository);
  }
  // A run that only skipped or failed leaves the last-updated file as it was.
  if (!updated.empty()) {
    if (auto err = WriteLastUpdated(o.OutputDir, base::Now())) {
      o.print(base::Sprintf("failed to save last-updated file: %s", err.Message()));
    }
  }
  // The total is the number of entries asked for, so a run may print "3 out of 10 extensions
  // updated" and then the three names.
  const auto report = [&](const char* what, const std::vector<std::string>& names) {
    o.print(base::Sprintf("%d out of %d extensions %s", names.size(), repos.size(), what));
    if (!names.empty()) o.print(bracketed(names));
  };
  report("updated", updated);
  report("failed", failed);
  report("skipped", skipped);
  o.print(base::Sprintf("program execution took %s", base::FormatDuration(std::chrono::steady_clock::now() - start)));
  // 0 means that every repository was updated or skipped.
  return static_cast<int>(failed.size());
}

}  // namespace norvak::addonward::admin

/*
 * Downloads a list of regular expressions, matches extension images against it and removes the
 * installed ones that match. The filter starts with an empty list and replaces it as a whole on
 * each successful update; matching works on a copy taken under the mutex. The uninstaller lists
 * the installed images, passes them through the current filter, then removes the matches one by
 * one and publishes an event for each removal that succeeds.
 */
#include "common/pkg/extensions/disallow/disallow.h"

#include <cstdio>

#include "base/format.h"
#include "base/json.h"
#include "base/regex.h"
#include "base/strings.h"
#include "common/pkg/logger/logger.h"

namespace norvak::extensions::disallow {
namespace {

const logger::ComponentLogger& log() {
  static const logger::ComponentLogger l = logger::Component("extensions");
  return l;
}

class disallowFilter final : public ExtensionFilter {
 public:
  disallowFilter(std::string baseURL, std::shared_ptr<downloader::Downloader> loader)
      : baseURL_(std::move(baseURL)), loader_(std::move(loader)) {}

  // Results follow the order of the patterns, then that of the names. A match anywhere in the name
  // counts unless the pattern is anchored: "foo" selects "acme/foobar:1.0".
  std::vector<std::string> Filter(const std::vector<std::string>& names) override {
    std::vector<std::string> out;
    for (const auto& pattern : ListDisallowedExtensions()) {
      auto re = base::Regexp::Compile(pattern);
      if (!re.ok()) {
        std::fputs(base::Sprintf("failed checking regExp %s, %s\n", pattern, re.error().Message()).c_str(), stdout);
        // One broken pattern must not disable the rest of the list.
        continue;
      }
      for (const auto& name : names) {
        if (re->MatchString(name)) out.push_back(name);
      }
    }
    return out;
  }

  // The name must itself be among the names, so an empty list allows nothing. Before the first
  // successful update no pattern exists and a listed name passes, which is why callers consult
  // ListRead as well.
  bool IsExtensionAllowed(const std::string& name, const std::vector<std::string>& names) override {
    const auto forbidden = Filter(names);
    for (const auto& n : names) {
      if (n != name) continue;
      if (std::find(forbidden.begin(), forbidden.end(), n) == forbidden.end()) return true;
    }
    return false;
  }

  std::vector<std::string> ListDisallowedExtensions() override {
    std::lock_guard lock(mu_);
    return disallowedExts_;
  }

  bool ListRead() override {
    std::lock_guard lock(mu_);
    return read_;
  }

  base::Error UpdateDisallowedExtensions(const base::Context& ctx) override {
    std::lock_guard lock(mu_);
    // Stays empty when the location answers that the file is absent, so that case goes on to
    // install an empty list and counts as read.
    DisallowedExtensionsFile file;
    auto data = loader_->DownloadFile(ctx, baseURL_ + "/disallowed-extensions.json");
    if (!data.ok()) {
      // A location that publishes no list forbids nothing; any other failure keeps the list.
      if (!downloader::IsNotFound(data.error())) return data.error();
    } else if (auto err = base::json::Unmarshal(*data, file)) {
      return err;
    }
    // Reached only after a good read or an absent file. The earlier returns leave both the old
    // list and read_ as they were.
    disallowedExts_ = std::move(file.Extensions);
    read_ = true;
    log().Infof("loaded %d disallowed extensions", disallowedExts_.size());
    log().Infof("disallowed extensions: [%s]", base::Join(disallowedExts_, " "));
    log().Infof("updated disallowed extensions successfully");
    return {};
  }

 private:
  // Has no trailing slash, as the file name is appended with one.
  const std::string baseURL_;
  const std::shared_ptr<downloader::Downloader> loader_;
  // Guards disallowedExts_ and read_.
  std::mutex mu_;
  std::vector<std::string> disallowedExts_;
  // Goes from false to true once and is not reset by a later failure.
  bool read_ = false;
};

// The removals' progress goes to standard output.
class stdoutLogger final : public extensionmanager::Logger {
 public:
  void Send(const std::string& m) override { std::fputs((m + "\n").c_str(), stdout); }
  void SendError(const base::Error& e) override { std::fputs((e.Message() + "\n").c_str(), stdout); }
};

}  // namespace

// Decodes without a download or a filter, which lets the fuzzer feed it raw bytes.
base::Result<DisallowedExtensionsFile> ParseDisallowedExtensions(std::string_view data) {
  DisallowedExtensionsFile file;
  if (auto err = base::json::Unmarshal(data, file)) return err;
  return file;
}

std::shared_ptr<ExtensionFilter> NewDisallowFilter(std::string baseURL, std::shared_ptr<downloader::Downloader> loader) {
  return std::make_shared<disallowFilter>(std::move(baseURL), std::move(loader));
}

DisallowedExtsUninstaller::DisallowedExtsUninstaller(std::function<std::shared_ptr<ExtensionFilter>()> filterSource,
                                                     std::shared_ptr<extensionmanager::ExtensionManager> manager,
                                                     std::function<base::Error(const extensionmanager::Event&)> publish)
    : filterSource_(std::move(filterSource)), manager_(std::move(manager)), publish_(std::move(publish)) {}

base::Result<std::vector<std::string>> DisallowedExtsUninstaller::Uninstall(const base::Context& ctx) {
  log().Infof("uninstalling disallowed extensions installed...");
  auto list = manager_->List(ctx, false);
  if (!list.ok()) return list.error();
  std::vector<std::string> images;
  for (const auto& x : *list) images.push_back(x.Metadata.Image);
  // The filter is fetched anew on each run, so one that replaced an earlier filter takes effect
  // without rebuilding the uninstaller.
  const auto forbidden = filterSource_()->Filter(images);
  if (forbidden.empty()) log().Infof("no disallowed extensions installed found");
  std::vector<std::string> removed;
  stdoutLogger progress;
  for (const auto& image : forbidden) {
    log().Infof("uninstalling disallowed extension: %s", image);
    if (auto err = manager_->Remove(ctx, image, progress)) {
      log().Infof("failed uninstalling extension %s , %v", image, err);
      continue;
    }
    removed.push_back(image);
    extensionmanager::Event e;
    e.Type = "uninstall";
    // The image is already gone and recorded as removed, so a failed event is logged and does not
    // change the result.
    if (auto err = publish_(e)) log().Infof("failed publishing uninstall event: %v", err);
  }
  return removed;
}

}  // namespace norvak::extensions::disallow

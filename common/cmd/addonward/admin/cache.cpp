// The asset cache of the marketplace folder.
#include <filesystem>
#include <thread>

#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "common/cmd/addonward/admin/folder.h"
#include "platform/atomicwriter.h"

namespace norvak::addonward::admin {

namespace fs = std::filesystem;

namespace {

// Turns a path relative to the cache folder into a local address. A base without the scheme gives
// a plain path. A base that starts with it loses those seven characters before joining and gets
// them back afterwards, so only the path part goes through fs::path: "/srv/a" and "icon.png"
// become "/srv/a/icon.png" behind the scheme.
class FileResolver : public AssetsLocationResolver {
 public:
  explicit FileResolver(std::string base) : base_(std::move(base)) {}
  std::string Resolve(const std::string& relative) const override {
    std::string base = base_;
    if (base.find("file://") == std::string::npos) return (fs::path(base) / relative).string();
    if (base.starts_with("file://")) base = base.substr(7);
    return "file://" + (fs::path(base) / relative).string();
  }

 private:
  std::string base_;
};

// Puts a relative path below the path of a web base. Resolve works on a copy of the base, so one
// resolver can serve several screenshot tasks at once.
class HTTPResolver : public AssetsLocationResolver {
 public:
  explicit HTTPResolver(base::URL base) : base_(std::move(base)) {}
  std::string Resolve(const std::string& relative) const override {
    base::URL u = base_;
    // An empty base path becomes "/" so that the result is rooted; "/assets" with "org_ext/a.png"
    // gives "/assets/org_ext/a.png".
    u.Path = (fs::path(u.Path.empty() ? "/" : u.Path) / relative).lexically_normal().string();
    // RawPath still describes the base's own path and would not match the joined one.
    u.RawPath.clear();
    return u.String();
  }

 private:
  base::URL base_;
};

// The file of an address inside the marketplace folder, refused when it would climb out of the
// extension's own folder.
base::Result<std::pair<std::string, std::string>> cachePlace(const base::URL& u, const std::string& repository) {
  // The last slash stays with the folder part: "/img/icon.png" gives "/img/" and "icon.png".
  const size_t slash = u.Path.rfind('/');
  const std::string dirPart = slash == std::string::npos ? "" : u.Path.substr(0, slash + 1);
  std::string file = slash == std::string::npos ? u.Path : u.Path.substr(slash + 1);
  std::string host = u.Hostname();
  std::replace(host.begin(), host.end(), '.', '_');
  // Addresses that differ only in their query get different file names, so one does not replace
  // the other.
  if (!u.RawQuery.empty()) file += "_" + base::Base64Encode(u.RawQuery);
  const std::string own = SafeFolderName(repository);
  // The "./" keeps dirPart relative; "/img/" on its own is absolute and would replace the folders
  // before it. With own "org_ext" and host "a.b" the result is "org_ext/a_b/img/".
  const fs::path folder = (fs::path(own) / host / ("./" + dirPart)).lexically_normal();
  // Normalizing has already resolved ".." parts, so the first element tells: one ".." steps from
  // the host folder back to own and passes, a second one leaves own and gives a relative path
  // starting with "..".
  const fs::path rel = folder.lexically_relative(own);
  if (rel.empty() || *rel.begin() == "..") {
    return base::Errorf("image path %s lies outside the folder of %s", u.Path, repository);
  }
  std::string f = folder.string();
  if (f.ends_with('/')) f.pop_back();
  return std::pair{f, file};
}

}  // namespace

std::shared_ptr<AssetsLocationResolver> NewFileResolver(std::string base) {
  return std::make_shared<FileResolver>(std::move(base));
}

base::Result<std::shared_ptr<AssetsLocationResolver>> NewHTTPResolver(const std::string& base) {
  auto u = base::ParseURL(base);
  if (!u) return base::Errorf("failed to parse base s3 url %s: %s", base, u.error().Message());
  return std::shared_ptr<AssetsLocationResolver>(std::make_shared<HTTPResolver>(std::move(*u)));
}

// A function and not a constructor, because choosing the resolver can fail and the error is
// returned as a Result. A null client is replaced by a default one, so cacheImage uses client_
// without a check.
base::Result<std::unique_ptr<LocalCache>> LocalCache::New(std::string cacheDir, const std::string& assetsBase,
                                                          std::shared_ptr<httpclient::Client> client) {
  std::unique_ptr<LocalCache> c(new LocalCache());
  c->cacheDir_ = std::move(cacheDir);
  c->client_ = client ? std::move(client) : std::make_shared<httpclient::Client>();
  if (assetsBase.find("http") != std::string::npos) {
    auto r = NewHTTPResolver(assetsBase);
    if (!r) return base::Errorf("failed to create HTTP resolver: %s", r.error().Message());
    c->resolver_ = *r;
  } else {
    c->resolver_ = NewFileResolver(assetsBase);
  }
  return c;
}

// Downloads one image and returns the address it has under the assets base. The place is worked
// out before the request, so a refused path costs no download. The body is read whole before the
// file is written, so a broken transfer leaves an earlier copy in place.
base::Result<std::string> LocalCache::cacheImage(const std::string& address, const std::string& repository) const {
  auto u = base::ParseURL(address);
  if (!u) return base::Errorf("failed to parse image url '%s': %s", address, u.error().Message());
  auto place = cachePlace(*u, repository);
  if (!place) return place.error();
  const auto& [folder, file] = *place;

  auto req = httpclient::NewRequestWithContext(base::Context::Background(), "GET", u->String());
  if (!req) return base::Errorf("failed to fetch image %s: %s", u->String(), req.error().Message());
  auto resp = client_->Do(*req);
  if (!resp) return base::Errorf("failed to fetch image %s: %s", u->String(), resp.error().Message());
  auto body = (*resp)->Body;
  if ((*resp)->StatusCode != 200) {
    body->Close().IgnoreError();
    return base::Errorf("failed to fetch image %s: %s", u->String(), (*resp)->Status);
  }
  // The read result is examined only after the close, so the body is closed whether reading worked
  // or not.
  auto data = httpclient::ReadAll(*body);
  body->Close().IgnoreError();
  const std::string dir = cacheDir_ + "/" + folder;
  if (auto err = MakeFolders(dir)) return base::Errorf("failed to create directory '%s': %s", dir, err.Message());
  if (!data) return base::Errorf("failed to copy image %s: %s", file, data.error().Message());
  if (auto err = platform::atomicwriter::WriteFile(dir + "/" + file, *data, 0644)) {
    return base::Errorf("failed to create file '%s' in '%s': %s", file, dir, err.Message());
  }
  return resolver_->Resolve(folder + "/" + file);
}

// Changes md in place and reports failures only through print; an image that could not be cached
// has its address emptied. The icon goes first because the loop at the end copies its rewritten
// value to the earlier versions.
void LocalCache::Update(const std::string& repository, marketplace::HubMetadata& md, const Printer& print) const {
  auto& latest = md.LatestVersion.Labels;
  const std::string icon(marketplace::IconLabel);
  if (auto it = latest.find(icon); it != latest.end() && !it->second.empty()) {
    auto cached = cacheImage(it->second, repository);
    if (!cached) print(base::Sprintf("failed to cache icon %s: %s", it->second, cached.error().Message()));
    it->second = cached ? *cached : "";
  }

  const std::string shots(kScreenshotsLabel);
  if (auto it = latest.find(shots); it != latest.end() && !it->second.empty()) {
    std::vector<marketplace::Screenshot> list;
    // A label that cannot be parsed stays as it was.
    if (auto err = base::json::Unmarshal(it->second, list)) {
      print(base::Sprintf("failed to unmarshal screenshots: %s", err.Message()));
    } else {
      // Sized before the tasks start, so each one writes only its own element here and in list,
      // and no lock is needed. The end of the inner block joins the threads; only then are the
      // failures printed, in list order.
      std::vector<std::string> failures(list.size());
      {
        std::vector<std::jthread> tasks;
        for (size_t i = 0; i < list.size(); ++i) {
          // i is captured by value, since the loop variable moves on while the task runs.
          tasks.emplace_back([&, i] {
            auto cached = cacheImage(list[i].URL, repository);
            if (!cached) failures[i] = base::Sprintf("failed to cache screenshot %s: %s", list[i].URL, cached.error().Message());
            list[i].URL = cached ? *cached : "";
          });
        }
      }
      for (const auto& f : failures) {
        if (!f.empty()) print(f);
      }
      auto encoded = base::json::Marshal(list);
      if (!encoded) {
        print(base::Sprintf("failed to update screenshots urls: %s", encoded.error().Message()));
      } else {
        it->second = *encoded;
      }
    }
  }

  // Earlier versions receive the icon but not the screenshots. If the latest version has labels
  // but no icon, theirs is emptied; a version without labels stays without.
  for (auto& prev : md.PreviousVersions) {
    if (latest.empty()) {
      print(base::Sprintf("the extension %s has no labels in the latest version (%s)", repository, md.LatestVersion.Tag));
    } else if (prev.Labels.empty()) {
      print(base::Sprintf("the extension %s has no labels in version %s", repository, prev.Tag));
    } else {
      auto it = latest.find(icon);
      prev.Labels[icon] = it == latest.end() ? "" : it->second;
    }
  }
}

}  // namespace norvak::addonward::admin

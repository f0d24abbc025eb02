/*
 * Maps a list reference to a folder under the root and a manifest reference to a file in it, both
 * through MakeFilesafeName. Save writes a manifest's JSON there, and Get and GetList read it back
 * through getFromFilename. Nothing is cached, so each call works on what the disk holds at that
 * moment.
 */
#include "cli/manifest/store/store.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/strings.h"
#include "engineclient/errdefs/errdefs.h"
#include "platform/atomicwriter.h"

namespace norvak::cli::manifest::store {
namespace {

namespace fs = std::filesystem;

// Also derives from ErrNotFound, so the engine client's own not-found check recognises it as well
// as IsNotFound below.
class notFoundError : public base::ErrorImpl, public engineclient::errdefs::ErrNotFound {
 public:
  explicit notFoundError(std::string object) : object_(std::move(object)) {}
  std::string Message() const override { return "No such manifest: " + object_; }

 private:
  std::string object_;
};

class fsStore : public Store {
 public:
  explicit fsStore(std::string root) : root_(std::move(root)) {}

  base::Result<types::ImageManifest> Get(const Reference& list, const Reference& manifest) override {
    return getFromFilename(manifest.String(), manifestToFilename(list, manifest));
  }

  // A missing folder is a not-found error, but an existing empty one gives an empty list. One file
  // that cannot be read or parsed fails the whole call, and no partial list is returned.
  base::Result<std::vector<types::ImageManifest>> GetList(const Reference& list) override {
    fs::path dir = fs::path(root_) / MakeFilesafeName(list.String());
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
      if (ec == std::errc::no_such_file_or_directory) return NewNotFoundError(list.String());
      return base::NewPathError("open", dir.string(), base::Errno(ec.value()));
    }
    std::vector<std::string> names;
    for (const auto& e : it) names.push_back(e.path().filename().string());
    // Directory iteration has no defined order; sorting the file names makes the result
    // repeatable.
    std::sort(names.begin(), names.end());
    std::vector<types::ImageManifest> out;
    for (const auto& n : names) {
      auto m = getFromFilename(list.String(), (dir / n).string());
      if (!m.ok()) return m.error();
      out.push_back(std::move(*m));
    }
    return out;
  }

  // remove_all does not treat a missing path as an error, so removing an unknown list succeeds.
  base::Error Remove(const Reference& list) override {
    std::error_code ec;
    fs::remove_all(fs::path(root_) / MakeFilesafeName(list.String()), ec);
    if (ec) return base::Errno(ec.value());
    return {};
  }

  base::Error Save(const Reference& list, const Reference& manifest, const types::ImageManifest& m) override {
    fs::path dir = fs::path(root_) / MakeFilesafeName(list.String());
    std::error_code ec;
    // An existing folder is no error here. The mode of a new one is narrowed by the umask, so the
    // chmod below sets it outright, for the list's folder and not for parents made on the way.
    fs::create_directories(dir, ec);
    if (ec) return base::NewPathError("mkdir", dir.string(), base::Errno(ec.value()));
    ::chmod(dir.c_str(), 0755);
    // Marshalled before the file is touched, so a failure here leaves an earlier copy as it was.
    auto bytes = m.MarshalJSON();
    if (!bytes.ok()) return bytes.error();
    // Replaced whole: a reader, or a crash half way, never meets a cut file.
    return platform::atomicwriter::WriteFile(manifestToFilename(list, manifest), *bytes, 0644);
  }

 private:
  std::string manifestToFilename(const Reference& list, const Reference& manifest) const {
    return (fs::path(root_) / MakeFilesafeName(list.String()) / MakeFilesafeName(manifest.String())).string();
  }

  static base::Result<types::ImageManifest> getFromFilename(const std::string& object, const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
      // The stream gives no reason for a failed open, so it is read from errno; no other call may
      // come between the two.
      if (errno == ENOENT) return NewNotFoundError(object);
      return base::PathErrno("open", file, errno);
    }
    std::stringstream ss;
    ss << in.rdbuf();
    types::ImageManifest m;
    if (auto err = m.UnmarshalJSON(ss.str(), file)) return err;
    return m;
  }

  std::string root_;
};

}  // namespace

std::unique_ptr<Store> NewStore(std::string root) { return std::make_unique<fsStore>(std::move(root)); }

base::Error NewNotFoundError(const std::string& object) { return base::Error(std::make_shared<notFoundError>(object)); }

bool IsNotFound(const base::Error& err) { return base::As<notFoundError>(err) != nullptr; }

// "example.com/app@sha256:11" becomes "example.com_app@sha256-11": one path component, with "@"
// kept. The mapping cannot be turned back, so the reference has to come from the Ref inside the
// file, not from its name.
std::string MakeFilesafeName(const std::string& ref) {
  return base::ReplaceAll(base::ReplaceAll(ref, ":", "-"), "/", "_");
}

}  // namespace norvak::cli::manifest::store

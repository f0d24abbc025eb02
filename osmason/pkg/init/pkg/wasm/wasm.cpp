/*
 * Installs an image's shim files into a folder and empties that folder again, with a marker file
 * inside it deciding whether either has work to do. An install fetches the image, takes its layers
 * in order and writes their regular files through one open descriptor of the folder. The marker is
 * removed before the first file is written and comes back only after the last layer, so a marker
 * written here stands for a finished install.
 */
#include "osmason/pkg/init/pkg/wasm/wasm.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/format.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/tarcache/tar_reader.h"
#include "osmason/pkg/init/pkg/wasm/extract.h"
#include "platform/atomicwriter.h"

namespace norvak::osmason::init::wasm {

namespace {

namespace fs = std::filesystem;

const logger::ComponentLogger& Log() {
  static const auto* log = new logger::ComponentLogger(logger::Component("wasm"));
  return *log;
}

// A marker that is missing or cannot be opened reads as empty. Callers compare the bytes whole, so
// even a trailing newline makes it a different image.
std::string ReadMarker(const std::string& target) {
  std::ifstream in(fs::path(target) / kMarker, std::ios::binary);
  if (!in) return "";
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The name is checked before the type, so a bad name stops the layer even on an entry that would
// be skipped. Folders and links are skipped and not created, so a file inside a folder that target
// lacks fails to open.
base::Error ExtractLayer(Layer& layer, int dir, const std::string& target) {
  auto body = layer.Uncompressed();
  if (!body) return body.error();
  tarcache::Reader tr(**body);
  base::Error err;
  for (;;) {
    auto h = tr.Next();
    if (!h) {
      if (h.error() != base::ErrEOF) err = h.error();
      break;
    }
    if ((err = CheckName(h->Name))) break;
    if (h->Typeflag != '0') continue;
    // Only the permission bits pass: a mode of 04755 becomes 0755.
    auto fd = OpenBeneath(dir, target, h->Name, static_cast<mode_t>(h->Mode & 0777));
    if (!fd) {
      err = fd.error();
      break;
    }
    err = WriteAll(*fd, tr);
    ::close(*fd);
    if (err) break;
  }
  (*body)->Close().IgnoreError();
  return err;
}

}  // namespace

base::Error InstallRuntimes(const base::Context& ctx, const std::string& image, const std::string& target,
                            const FetchFunc& fetch) {
  if (ReadMarker(target) == image) {
    Log().Infof("Skip installing wasm runtime (image = %s); already installed", image);
    return {};
  }
  Log().Infof("Installing wasm runtime (image = %s)", image);
  auto ref = engineclient::reference::ParseNormalizedNamed(image);
  if (!ref) return ref.error();
  // Shims are programs the container runtime runs: only an image pinned by its digest,
  // whose every part is checked against it, may provide them.
  if (ref->Digest.empty()) return base::Errorf("image reference %s is not pinned by a digest", image);
  // The fetch and the layer list come before any change to the folder, so a failure in either
  // leaves the earlier install and its marker in place.
  auto img = fetch(ctx, *ref, Platform{"linux", "amd64"});
  if (!img) return img.error();
  auto layers = (*img)->Layers();
  if (!layers) return layers.error();
  int dir = ::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return base::PathErrno("open", target, errno);
  // Files are overwritten in place: the folder stops claiming the earlier image before the
  // first of them changes, so that an install cut short is never taken for a complete one.
  if (::unlinkat(dir, kMarker, 0) != 0 && errno != ENOENT) {
    // Kept because close may overwrite errno.
    int e = errno;
    ::close(dir);
    return base::PathErrno("remove", (fs::path(target) / kMarker).string(), e);
  }
  base::Error err;
  for (const auto& layer : *layers) {
    if ((err = ExtractLayer(*layer, dir, target))) break;
  }
  ::close(dir);
  if (err) return err;
  std::string marker = (fs::path(target) / kMarker).string();
  if (auto err = platform::atomicwriter::WriteFile(marker, image, 0644)) return err;
  Log().Info("Done installing wasm runtime");
  return {};
}

base::Error UninstallRuntimes(const std::string& image, const std::string& target) {
  if (ReadMarker(target) != image) {
    Log().Infof("Skip uninstalling wasm runtime (image = %s); not installed", image);
    return {};
  }
  Log().Infof("Uninstalling wasm runtime (image = %s)", image);
  std::error_code ec;
  std::vector<fs::path> entries;
  // The entries are collected first, since whether a directory iterator sees changes made during
  // its walk is unspecified.
  for (fs::directory_iterator it(target, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
  if (ec) return base::NewPathError("open", target, base::Errno(ec.value()));
  std::sort(entries.begin(), entries.end());
  for (const auto& p : entries) {
    fs::remove_all(p, ec);
    if (ec) return base::NewPathError("unlinkat", p.string(), base::Errno(ec.value()));
  }
  Log().Info("Done uninstalling wasm runtime");
  return {};
}

}  // namespace norvak::osmason::init::wasm

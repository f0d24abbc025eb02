#include "buildengine/client/ociindex/ociindex.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/url.h"
#include "platform/atomicwriter.h"
#include "platform/filepath.h"

namespace norvak::buildengine::client::ociindex {

namespace detail {
std::function<void()> afterLockFileOpen;
}  // namespace detail

namespace {

// A lock on the lock file; released and removed with the object.
class fileLock {
 public:
  fileLock() = default;
  fileLock(const fileLock&) = delete;
  fileLock& operator=(const fileLock&) = delete;
  ~fileLock() {
    if (fd_ < 0) return;
    // Removed while still locked, so that whoever opens the path next makes a new file, which
    // no holder of this one can mistake for theirs (see take).
    ::unlink(path_.c_str());
    ::close(fd_);
  }

  enum class Outcome { kLocked, kBusy, kFailed };
  // Tries once, without waiting. A lock taken on a file that has meanwhile been removed from
  // the path (its holder released it) locks nothing anyone else sees: it is given up and taken
  // again on the file now at the path.
  Outcome take(const std::string& path, bool exclusive, int* err) {
    path_ = path;
    for (;;) {
      int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
      if (fd < 0) {
        *err = errno;
        return Outcome::kFailed;
      }
      if (detail::afterLockFileOpen) detail::afterLockFileOpen();
      if (::flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
        const int e = errno;
        ::close(fd);
        if (e == EWOULDBLOCK) return Outcome::kBusy;
        *err = e;
        return Outcome::kFailed;
      }
      struct stat held {}, now {};
      if (::fstat(fd, &held) == 0 && ::stat(path.c_str(), &now) == 0 && held.st_dev == now.st_dev &&
          held.st_ino == now.st_ino) {
        fd_ = fd;
        return Outcome::kLocked;
      }
      ::close(fd);
    }
  }

 private:
  int fd_ = -1;
  std::string path_;
};

base::Error lockError(const std::string& path, int err) {
  if (err == 0) return base::Errorf("could not lock %s", path);
  return base::Wrap(base::Errno(err), base::Sprintf("could not lock %s", path));
}

base::Error unmarshalError(const std::string& path, const std::string& content, const base::Error& err) {
  return base::Wrap(err, base::Sprintf("could not unmarshal %s (%q)", path, content));
}

std::string annotation(const Descriptor& d, const char* key) {
  auto it = d.Annotations.find(key);
  return it == d.Annotations.end() ? "" : it->second;
}

}  // namespace

StoreIndex NewStoreIndex(const std::string& storePath) {
  StoreIndex s;
  s.indexPath_ = platform::Join(storePath, "index.json");
  s.lockPath_ = s.indexPath_ + ".lock";
  s.layoutPath_ = platform::Join(storePath, "oci-layout");
  return s;
}

base::Result<Index> StoreIndex::Read() const {
  fileLock lock;
  int err = 0;
  switch (lock.take(lockPath_, false, &err)) {
    case fileLock::Outcome::kLocked:
      break;
    case fileLock::Outcome::kBusy:
      return lockError(lockPath_, 0);
    case fileLock::Outcome::kFailed:
      // A store that cannot take a lock file is read as it is.
      if (err != EPERM && err != EROFS) return lockError(lockPath_, err);
      break;
  }
  auto data = base::ReadFile(indexPath_);
  if (!data.ok()) return base::Wrap(data.error(), base::Sprintf("could not read %s", indexPath_));
  Index idx;
  if (auto e = base::json::Unmarshal(*data, idx)) return unmarshalError(indexPath_, *data, e);
  return idx;
}

base::Result<std::optional<Descriptor>> StoreIndex::Get(const std::string& tag) const {
  auto idx = Read();
  if (!idx.ok()) return idx.error();
  for (const auto& m : idx->Manifests) {
    if (annotation(m, kImageNameAnnotation) == tag) return std::optional<Descriptor>(m);
  }
  for (const auto& m : idx->Manifests) {
    if (annotation(m, kRefNameAnnotation) == tag) return std::optional<Descriptor>(m);
  }
  return std::optional<Descriptor>();
}

base::Error StoreIndex::Put(const Descriptor& desc, const std::vector<NameOrTag>& names) const {
  fileLock lock;
  int err = 0;
  switch (lock.take(lockPath_, true, &err)) {
    case fileLock::Outcome::kLocked:
      break;
    case fileLock::Outcome::kBusy:
      return lockError(lockPath_, 0);
    case fileLock::Outcome::kFailed:
      return lockError(lockPath_, err);
  }
  if (auto e = platform::atomicwriter::WriteFile(layoutPath_, R"({"imageLayoutVersion":"1.0.0"})", 0644)) return e;

  Index idx;
  auto data = base::ReadFile(indexPath_);
  if (!data.ok() && !base::IsNotExist(data.error())) {
    return base::Wrap(data.error(), base::Sprintf("could not read %s", indexPath_));
  }
  if (data.ok() && !data->empty()) {
    if (auto e = base::json::Unmarshal(*data, idx)) return unmarshalError(indexPath_, *data, e);
  }
  if (idx.SchemaVersion == 0) idx.SchemaVersion = 2;
  if (idx.MediaType.empty()) idx.MediaType = kIndexMediaType;
  if (names.empty()) {
    if (auto e = insertDesc(&idx, desc, std::nullopt)) return e;
  }
  for (const auto& n : names) {
    if (auto e = insertDesc(&idx, desc, n)) return e;
  }
  auto json = base::json::Marshal(idx);
  if (!json.ok()) return json.error();
  if (auto e = platform::atomicwriter::WriteFile(indexPath_, *json, 0644)) {
    return base::Wrap(e, base::Sprintf("could not write %s", indexPath_));
  }
  return {};
}

base::Error insertDesc(Index* idx, const Descriptor& in, const std::optional<NameOrTag>& name) {
  if (!idx) return {};
  Descriptor desc = in;  // the caller's annotations stay as they were
  if (name) {
    const std::string imgName = name->isTag ? "" : name->value;
    const std::string refName = name->isTag ? name->value : ociReferenceName(name->value);
    if (!imgName.empty()) desc.Annotations[kImageNameAnnotation] = imgName;
    desc.Annotations[kRefNameAnnotation] = refName;
    std::vector<Descriptor> kept;
    for (auto& m : idx->Manifests) {
      if (annotation(m, kRefNameAnnotation) == refName && annotation(m, kImageNameAnnotation) == imgName) continue;
      kept.push_back(std::move(m));
    }
    idx->Manifests = std::move(kept);
  }
  idx->Manifests.push_back(std::move(desc));
  return {};
}

std::string ociReferenceName(const std::string& name) {
  // The runtime's reference parser: a host is required, and the object is what follows the
  // last "@", and a tag after the last ":" of the path's last part.
  auto u = base::ParseURL("dummy://" + name);
  if (!u.ok() || u->Scheme != "dummy" || u->Host.empty()) return name;
  std::string locator = u->Host + u->Path;
  std::string object;
  if (auto at = locator.rfind('@'); at != std::string::npos) {
    object = locator.substr(at);
    locator.resize(at);
  }
  auto colon = locator.rfind(':');
  auto slash = locator.rfind('/');
  if (colon != std::string::npos && (slash == std::string::npos || colon > slash)) {
    object = locator.substr(colon + 1) + object;
  }
  return object;
}

}  // namespace norvak::buildengine::client::ociindex

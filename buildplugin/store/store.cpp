/*
 * Keeps builder instances as small files and serialises access to them with an flock on ".lock" in
 * the configuration folder. New makes the folders, Store::Txn takes the lock and hands out the
 * transaction that reads and writes, and releasing or destroying that transaction closes the lock
 * file. Loading an instance joins its JSON with the time from its activity file. Current resolves
 * an endpoint key from the "current" record first and the key's default second, and writes the
 * outcome back when it reaches the default.
 */
#include "buildplugin/store/store.h"

#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "buildplugin/localstate/localstate.h"
#include "platform/filepath.h"

namespace norvak::buildplugin::store {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kInstances = "instances";
constexpr std::string_view kDefaults = "defaults";
constexpr std::string_view kActivity = "activity";
constexpr mode_t kFileMode = 0600;
// An activity file holds one time stamp; anything longer is not one.
constexpr size_t kActivityLimit = 256;

// A path that is already gone is no error for fs::remove_all, which lets Remove and SetCurrent run
// again without a special case.
base::Error removeAll(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return base::PathErrno("unlinkat", path, ec.value());
  return {};
}

}  // namespace

// Gives any key, whatever characters it holds, a file name of fixed length. The 20 hex characters
// stand for the first 10 bytes of the digest; changing the cut would leave existing default files
// unfound.
std::string keyHash(std::string_view key) {
  unsigned char sum[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), sum);
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(sum), sizeof sum)).substr(0, 20);
}

base::Result<Store> New(const util::confutil::Config& cfg) {
  for (auto folder : {kInstances, kDefaults, kActivity}) {
    if (auto err = cfg.MkdirAll(folder, 0700)) return err;
  }
  return Store(cfg);
}

base::Result<std::pair<TxnPtr, ReleaseFunc>> Store::Txn() const {
  const std::string lock = platform::Join(cfg_.Dir(), ".lock");
  // The lock file is left in place after use: were it deleted, a waiter could lock the old file
  // while a newcomer locks a new one. O_CLOEXEC keeps a program started meanwhile from holding the
  // lock open.
  const int fd = ::open(lock.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
  if (fd < 0) return base::PathErrno("open", lock, errno);
  // flock belongs to the open file, so a second transaction of this process waits as another
  // process's would.
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    // The error is built before close, which may overwrite errno.
    base::Error err = base::PathErrno("flock", lock, errno);
    ::close(fd);
    return err;
  }
  // From here the transaction owns fd. Plain new is needed because the constructor is private and
  // open to Store only as a friend, which make_unique is not.
  std::unique_ptr<class Txn> txn(new class Txn(*this, fd));
  // The release function keeps a bare pointer, so it must be called while the TxnPtr is alive.
  class Txn* held = txn.get();
  return std::pair{std::move(txn), ReleaseFunc([held] { held->release(); })};
}

Txn::~Txn() { release(); }

// May run twice, once through the release function and once from the destructor: each descriptor
// is set to -1 after closing, so a number the system has since reused is not closed again.
void Txn::release() {
  for (folder* f : {&instances_, &activity_}) {
    if (f->fd >= 0) ::close(f->fd);
    f->fd = -1;
  }
  if (fd_ < 0) return;
  ::close(fd_);  // closing the file drops its lock
  fd_ = -1;
}

std::string Txn::path(std::string_view folder, std::string_view name) const {
  return platform::Join(s_.cfg().Dir(), folder, name);
}

base::Result<std::string> Txn::read(std::string_view folder, std::string_view name, size_t limit) {
  // Only the instances and activity folders have a cached descriptor; any other folder would end
  // up sharing activity_. Defaults are therefore read by full path in Current.
  struct folder& f = folder == kInstances ? instances_ : activity_;
  if (f.fd < 0) {
    f.path = platform::Join(s_.cfg().Dir(), folder);
    f.fd = ::open(f.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    // The folder's own failure, as a read of its file would meet it.
    if (f.fd < 0) return base::ReadFileLimited(platform::Join(f.path, name), limit);
  }
  return base::ReadFileAt(f.fd, f.path, name, limit);
}

base::Result<std::vector<std::shared_ptr<NodeGroup>>> Txn::List() {
  // Names are collected before any is loaded, because the loop below may delete entries and a
  // directory iterator need not cope with that.
  std::vector<std::string> names;
  const std::string dir = platform::Join(s_.cfg().Dir(), kInstances);
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) return base::PathErrno("open", dir, ec.value());
  std::vector<std::shared_ptr<NodeGroup>> out;
  for (const auto& name : names) {
    auto ng = NodeGroupByName(name);
    if (ng.ok()) {
      out.push_back(std::move(*ng));
      continue;
    }
    if (!base::IsNotExist(ng.error())) return ng.error();
    // An entry whose lower-case name has no file cannot be read by anyone: drop it.
    removeAll(platform::Join(dir, name)).IgnoreError();
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a->Name < b->Name; });
  return out;
}

base::Result<std::shared_ptr<NodeGroup>> Txn::NodeGroupByName(const std::string& name) {
  auto lower = ValidateName(name);
  if (!lower.ok()) return lower.error();
  auto data = read(kInstances, *lower);
  if (!data.ok()) return data.error();
  auto ng = std::make_shared<NodeGroup>();
  if (auto err = base::json::Unmarshal(*data, *ng)) return err;
  // The time is looked up under the name inside the JSON, so this has to follow Unmarshal.
  auto last = GetLastActivity(*ng);
  if (!last.ok()) return last.error();
  ng->LastActivity = *last;
  return ng;
}

base::Error Txn::Save(const NodeGroup& ng) {
  auto lower = ValidateName(ng.Name);
  if (!lower.ok()) return lower.error();
  // The activity stamp goes first: if it cannot be written, the instance file is still the old
  // one.
  if (auto err = UpdateLastActivity(ng)) return err;
  auto data = base::json::Marshal(ng);
  if (!data.ok()) return data.error();
  return s_.cfg().AtomicWriteFile(platform::Join(kInstances, *lower), *data, kFileMode);
}

base::Error Txn::Remove(const std::string& name) {
  auto lower = ValidateName(name);
  if (!lower.ok()) return lower.error();
  if (auto err = RemoveLastActivity(*lower)) return err;
  auto ls = localstate::New(s_.cfg());
  if (!ls.ok()) return ls.error();
  if (auto err = ls->RemoveBuilder(*lower)) return err;
  // The instance file goes last, so after a failure in an earlier step the instance is still
  // listed and Remove can be repeated.
  return removeAll(path(kInstances, *lower));
}

base::Error Txn::SetCurrent(const std::string& key, const std::string& name, bool global, bool def) {
  auto data = base::json::Marshal(current{.Key = key, .Name = name, .Global = global});
  if (!data.ok()) return data.error();
  if (auto err = s_.cfg().AtomicWriteFile("current", *data, kFileMode)) return err;
  const std::string defaults = platform::Join(kDefaults, keyHash(key));
  if (def) return s_.cfg().AtomicWriteFile(defaults, name, kFileMode);
  removeAll(platform::Join(s_.cfg().Dir(), defaults)).IgnoreError();  // no default is what was asked
  return {};
}

// Records the key with an empty name, which Current skips, so the next lookup goes on to the
// default.
base::Error Txn::reset(const std::string& key) {
  auto data = base::json::Marshal(current{.Key = key});
  if (!data.ok()) return data.error();
  return s_.cfg().AtomicWriteFile("current", *data, kFileMode);
}

base::Result<std::shared_ptr<NodeGroup>> Txn::Current(const std::string& key) {
  auto data = base::ReadFile(platform::Join(s_.cfg().Dir(), "current"));
  if (!data.ok() && !base::IsNotExist(data.error())) return data.error();
  if (data.ok()) {
    current c;
    if (auto err = base::json::Unmarshal(*data, c)) return err;
    if (!c.Name.empty()) {
      // A global record serves every key, but if its instance does not load the search goes on to
      // the key comparison.
      if (c.Global) {
        if (auto ng = NodeGroupByName(c.Name); ng.ok()) return *ng;
      }
      if (c.Key == key) {
        auto ng = NodeGroupByName(c.Name);
        if (ng.ok()) return *ng;
        return std::shared_ptr<NodeGroup>();
      }
    }
  }
  auto def = base::ReadFile(path(kDefaults, keyHash(key)));
  if (!def.ok()) {
    if (!base::IsNotExist(def.error())) return def.error();
    reset(key).IgnoreError();  // none is the answer whether or not the reset was written
    return std::shared_ptr<NodeGroup>();
  }
  std::shared_ptr<NodeGroup> found;
  if (auto ng = NodeGroupByName(*def); ng.ok()) {
    found = *ng;
  } else {
    reset(key).IgnoreError();  // the default names nothing loadable; SetCurrent below decides
  }
  // The last argument must be true, since false would delete the default just read. A default "b"
  // for key "k2" leaves "current" holding k2 and b.
  if (auto err = SetCurrent(key, *def, false, true)) return err;
  return found;
}

base::Error Txn::UpdateLastActivity(const NodeGroup& ng) {
  return s_.cfg().AtomicWriteFile(platform::Join(kActivity, ng.Name), base::FormatRFC3339(base::Now()), kFileMode);
}

base::Result<base::Time> Txn::GetLastActivity(const NodeGroup& ng) {
  // The name comes from a file any program of the user may write: it must stay a file name.
  if (auto valid = ValidateName(ng.Name); !valid.ok()) return valid.error();
  auto data = read(kActivity, ng.Name, kActivityLimit);
  if (!data.ok()) {
    // Not-exist must not leave this method: List would take it for a missing instance file and
    // delete the entry.
    if (base::IsNotExist(data.error())) return base::Time{};
    return data.error();
  }
  return base::ParseRFC3339(*data);
}

base::Error Txn::RemoveLastActivity(const std::string& name) {
  auto lower = ValidateName(name);
  if (!lower.ok()) return lower.error();
  return removeAll(path(kActivity, *lower));
}

}  // namespace norvak::buildplugin::store

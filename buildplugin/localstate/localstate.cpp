#include "buildplugin/localstate/localstate.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <mutex>

#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/sync.h"
#include "platform/filepath.h"

namespace norvak::buildplugin::localstate {

namespace {

namespace fs = std::filesystem;

// Whether something is at path, without following a link there.
base::Result<bool> present(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return base::PathErrno("lstat", path, errno);
}

base::Result<std::vector<std::string>> entries(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    out.push_back(it->path().filename().string());
  }
  if (ec) return base::PathErrno("open", dir, ec.value());
  return out;
}

base::Error removeAll(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return base::PathErrno("unlinkat", path, ec.value());
  return {};
}

template <typename T>
base::Result<T> readRecord(const std::string& path) {
  auto data = base::ReadFile(path);
  if (!data.ok()) return data.error();
  T out;
  if (auto err = base::json::Unmarshal(*data, out)) return err;
  return out;
}

}  // namespace

base::Result<LocalState> New(const util::confutil::Config& cfg) {
  if (cfg.Dir().empty()) return base::Error::New("config dir empty");
  if (auto err = cfg.MkdirAll(kRefsDir, 0700)) return err;
  return LocalState(cfg);
}

std::string LocalState::refsDir() const { return platform::Join(cfg_.Dir(), kRefsDir); }
std::string LocalState::GroupDir() const { return platform::Join(refsDir(), kGroupDir); }

base::Result<State> LocalState::ReadRef(const std::string& builderName, const std::string& nodeName,
                                        const std::string& id) const {
  if (builderName.empty()) return base::Error::New("builder name empty");
  if (nodeName.empty()) return base::Error::New("node name empty");
  if (id.empty()) return base::Error::New("ref ID empty");
  return readRecord<State>(platform::Join(refsDir(), builderName, nodeName, id));
}

base::Result<StateGroup> LocalState::ReadGroup(const std::string& id) const {
  return readRecord<StateGroup>(platform::Join(GroupDir(), id));
}

base::Error LocalState::RemoveBuilder(const std::string& builderName) const {
  if (builderName.empty()) return base::Error::New("builder name empty");
  const std::string dir = platform::Join(refsDir(), builderName);
  auto there = present(dir);
  if (!there.ok()) return there.error();
  if (!*there) return {};
  auto nodes = entries(dir);
  if (!nodes.ok()) return nodes.error();
  for (const auto& node : *nodes) {
    if (auto err = RemoveBuilderNode(builderName, node)) return err;
  }
  return removeAll(dir);
}

base::Error LocalState::RemoveBuilderNode(const std::string& builderName, const std::string& nodeName) const {
  if (builderName.empty()) return base::Error::New("builder name empty");
  if (nodeName.empty()) return base::Error::New("node name empty");
  const std::string dir = platform::Join(refsDir(), builderName, nodeName);
  auto there = present(dir);
  if (!there.ok()) return there.error();
  if (!*there) return {};
  auto refs = entries(dir);
  if (!refs.ok()) return refs.error();

  std::mutex mu;
  std::map<std::string, std::vector<std::string>> groupRefs;  // every member of each group read
  std::map<std::string, std::vector<std::string>> nodeRefs;   // this node's members of each group
  {
    base::ErrGroup eg;
    for (const auto& id : *refs) {
      eg.Go([&, id]() -> base::Error {
        auto st = ReadRef(builderName, nodeName, id);
        if (!st.ok()) return st.error();
        if (st->GroupRef.empty()) return {};
        std::lock_guard held(mu);
        if (!groupRefs.contains(st->GroupRef)) {
          // A group that cannot be read is not recorded, and so is left alone below.
          if (auto group = ReadGroup(st->GroupRef); group.ok()) groupRefs[st->GroupRef] = group->Refs;
        }
        nodeRefs[st->GroupRef].push_back(base::Sprintf("%s/%s/%s", builderName, nodeName, id));
        return {};
      });
    }
    if (auto err = eg.Wait()) return err;
  }
  for (const auto& [group, members] : groupRefs) {
    if (nodeRefs[group].size() != members.size()) continue;
    if (auto err = removeGroup(group)) return err;
  }
  return removeAll(dir);
}

base::Error LocalState::removeGroup(const std::string& id) const {
  if (id.empty()) return base::Error::New("group ref empty");
  const std::string path = platform::Join(GroupDir(), id);
  auto there = present(path);
  if (!there.ok()) return there.error();
  if (!*there) return {};
  if (::unlink(path.c_str()) != 0) return base::PathErrno("remove", path, errno);
  return {};
}

}  // namespace norvak::buildplugin::localstate

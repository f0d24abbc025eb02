/*
 * Binds paths of the distribution into a share folder and turns each into the path under which the
 * VM sees that bind. A start makes the binds of the state file ready; AddMount makes or reuses a
 * bind and rewrites the file; Sync drops from the file what no listed container or service binds.
 * Mark has to be called before the lists for Sync are taken, or a bind published in between could
 * count as unused. The hash of a bind's mount-table line tells whether it still stands as last
 * made.
 */
#include "osmason/pkg/guestlink/mounts.h"

#include <openssl/evp.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <mutex>

#include "base/file.h"
#include "base/format.h"
#include "base/strings.h"
#include "common/pkg/mountinfo/mountinfo.h"
#include "osmason/pkg/guestlink/log.h"
#include "platform/atomicwriter.h"

namespace norvak::osmason::guestlink {

namespace {

namespace fs = std::filesystem;
using proxy::RewriteMountSourceKind;

constexpr const char* kEngineSocket = "/var/run/norvak.sock";
constexpr const char* kEngineSocketRaw = "/var/run/norvak.sock.raw";
// 65536 bytes, without the line feed and one trailing carriage return; a longer line fails the
// whole state file.
constexpr size_t kMaxLine = 64 * 1024;

// ---- the mount table, as this manager asks about it ----

base::Result<mountinfo::Table> readTable() { return mountinfo::Read(); }

// The result points into t, so it is valid only while t lives; null means nothing is mounted
// there.
const mountinfo::Entry* topmostAt(const mountinfo::Table& t, const std::string& mountPoint) {
  auto it = t.find(mountPoint);
  return it == t.end() ? nullptr : &it->second;
}

// ---- system calls with the messages of this manager ----

// Lazily, so that a busy bind goes once nothing uses it.
int detach(const std::string& path) { return umount2(path.c_str(), MNT_DETACH) == 0 ? 0 : errno; }

base::Error ensureNothingMounted(const std::string& path) {
  int e = detach(path);
  // EINVAL for a path that is no mount point and ENOENT for a missing one both mean there is
  // nothing to take off.
  if (e == 0 || e == EINVAL || e == ENOENT) return {};
  return base::Errorf("unmount %s: %w", path, base::Errno(e));
}

base::Error ensureDirPresent(const std::string& path) {
  // Comes before lstat, which would otherwise see what is mounted instead of the mount point
  // beneath.
  if (auto err = ensureNothingMounted(path)) return err;
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    // lstat looks at a symbolic link itself, whose size is the length of its target, so a link is
    // refused like a file with contents. An empty file, as ensureFilePresent leaves behind, gives
    // way to the folder.
    if (st.st_size > 0) return base::Errorf("%s is a non-empty file, refusing to replace it with a directory", path);
    if (::unlink(path.c_str()) != 0) return base::Errorf("removing stale mountpoint %s: %w", path, base::Errno(errno));
  }
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return base::Errorf("mkdir %s: %w", path, base::Errno(ec.value()));
  return {};
}

base::Error ensureFilePresent(const std::string& path) {
  if (auto err = ensureNothingMounted(path)) return err;
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    // rmdir fails on a folder with contents, so nothing in it is lost.
    if (::rmdir(path.c_str()) != 0) return base::Errorf("removing stale mountpoint %s: %w", path, base::Errno(errno));
  }
  // O_EXCL makes an existing name fail with EEXIST, which is good enough for a mount point: the
  // file is neither opened nor truncated.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    if (errno == EEXIST) return {};
    return base::PathErrno("open", path, errno);
  }
  ::close(fd);
  return {};
}

// Everything mounted at or below path, deepest first.
base::Error unmountRecursive(const std::string& path, const mountinfo::Table& table) {
  // The slash keeps neighbours out: for /s/n, the point /s/n/a matches and /s/nb does not.
  std::string prefix = path.ends_with("/") ? path : path + "/";
  std::vector<std::string> points = {path};
  for (const auto& [mp, entry] : table) {
    if (mp.starts_with(prefix) && mp != prefix) points.push_back(mp);
  }
  // A path is longer than its parents, so /s/n/a comes before /s/n. A lazy detach takes the mounts
  // below along; starting at the top would make the later detaches fail, and a failure here ends
  // the loop with an error.
  std::stable_sort(points.begin(), points.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const auto& p : points) {
    if (int e = detach(p)) return base::Errorf("unmounting %s: %w", p, base::Errno(e));
  }
  return {};
}

// Looks up the mount that holds the path, which may be mounted further up, since propagation
// belongs to a mount and not to a folder in it.
base::Error checkOwnedBySharedMountpoint(const std::string& path) {
  auto table = readTable();
  if (!table.ok()) return table.error();
  auto found = table->FindMountPoint(path);
  if (!found) return base::Errorf("can't find mountpoint of %s", path);
  if (found->OptionalFields.count("shared")) return {};
  return base::Errorf("path %s is mounted on %s but it is not a shared mount.", path, found->MountPoint);
}

std::string joinPath(const std::string& dir, const std::string& name) { return (fs::path(dir) / name).string(); }

// The public methods lock mut_ and the private ones run with it held. The mutex is not recursive,
// so a private method must not lock it again.
class wslMountManager final : public proxy::WslMountManager {
 public:
  wslMountManager(std::string configFile, std::string shareRoot, std::string shareRootFromVM, std::string automountRoot)
      : configFile_(std::move(configFile)),
        intermediateShareRoot_(std::move(shareRoot)),
        intermediateShareRootFromNorvakDesktop_(std::move(shareRootFromVM)),
        automountRoot_(std::move(automountRoot)) {}

  base::Error restoreMounts() {
    std::lock_guard lock(mut_);
    auto text = base::ReadFile(configFile_);
    // No state file counts as an empty list, as on a first start.
    if (!text.ok()) return base::IsNotExist(text.error()) ? base::Error() : text.error();
    auto entries = parseMountsFile(*text);
    if (!entries.ok()) return entries.error();
    for (mountEntry& e : *entries) {
      // The first entry that cannot be made ready stops the start. The new hashes stay in memory
      // until the next saveActive.
      if (auto err = ensureReady(e)) {
        Log().Warnf("restoreMounts: ensure ready failed: %s", err);
        return err;
      }
      remember(e);
    }
    return {};
  }

  base::Result<std::pair<std::string, RewriteMountSourceKind>> AddMount(const std::string& source,
                                                                       const std::string& propagation) override {
    std::lock_guard lock(mut_);
    // Already a path as the VM sees it, such as an earlier answer: it goes back unchanged, with an
    // empty kind and no entry.
    if (source.starts_with(intermediateShareRootFromNorvakDesktop_)) return std::pair{source, RewriteMountSourceKind()};
    if (!source.starts_with("/")) return base::Errorf("%s is not an absolute path", source);
    // A line feed would split the source's line of the state file, which then could never
    // be read again: the next start would fail for good.
    if (source.find_first_of("\r\n") != std::string::npos) return base::Errorf("%q holds a line break", source);
    if (source == kEngineSocketRaw) return std::pair{std::string(kEngineSocket), std::string(proxy::kSourceKindSocketRaw)};

    std::string kind;
    if (source == kEngineSocket) {
      kind = proxy::kSourceKindSocketWsl2;
    } else {
      // With /mnt as the automount root, /mnt/c/x gives "c/x", a Windows file, while /home/u gives
      // "../home/u", a file of the distribution.
      std::string rel = fs::path(source).lexically_relative(automountRoot_).string();
      kind = !rel.empty() && !rel.starts_with("..") ? std::string(proxy::kSourceKindHostFile)
                                                    : std::string(proxy::kSourceKindWsl2DistroFile);
    }

    // Other values, such as rshared, need mounts to travel between source and bind, so the source
    // must lie on a shared mount. An empty value is checked only for sources below
    // /var/lib/norvak/.
    if (propagation == "rprivate" || propagation == "private" ||
        (propagation.empty() && !source.starts_with("/var/lib/norvak/"))) {
      Log().Infof("Requested propagation is %s. Skipping mount-point propagation check for %s", propagation, source);
    } else if (auto err = checkOwnedBySharedMountpoint(source)) {
      return err;
    }

    mountEntry e;
    // A known source keeps its name and last hash, even after Sync dropped it, so ensureReady can
    // leave a standing bind alone.
    if (auto it = sourceToName_.find(source); it != sourceToName_.end()) {
      e = it->second;
    } else {
      // A hash is a file name of fixed length that holds neither ":" nor "/", the separators of
      // the state file.
      e = {source, source == kEngineSocket ? "norvak.sock" : hashString(source), ""};
    }
    if (auto err = ensureReady(e)) {
      Log().Warnf("AddMount: ensure ready failed: %s", err);
      return err;
    }
    remember(e);
    activeSourceToName_[e.source] = e;
    // If Mark gave 1 and this call gets 2, Sync finds 2 > 1 and spares the source. Publishing
    // again replaces the older number.
    publishedAt_[e.source] = ++published_;
    std::string vmPath = joinPath(intermediateShareRootFromNorvakDesktop_, e.name);
    if (auto err = saveActive()) return err;
    return std::pair{vmPath, kind};
  }

  uint64_t Mark() override {
    std::lock_guard lock(mut_);
    return published_;
  }

  base::Error Sync(uint64_t mark, const std::vector<engineclient::api::types::container::Summary>& containers,
                   const std::vector<engineclient::api::types::swarm::Service>& services) override {
    std::lock_guard lock(mut_);
    // A copy, from which everything in use is struck out. The map itself stays whole, so a bind
    // dropped now can be recognised in a later list.
    auto unused = norvakDesktopMountPointToEntry_;
    // Published after the lists were taken: the container being created binds it, unlisted.
    std::erase_if(unused, [&](const auto& entry) {
      // Restored entries have no number until they are published again, so the lists alone decide
      // about them.
      auto at = publishedAt_.find(entry.second.source);
      return at != publishedAt_.end() && at->second > mark;
    });
    // A path a listed container binds is in use, whatever an earlier round decided: a round
    // whose list was taken between a create's publication and the engine's create dropped it,
    // and the next start would not make its bind again.
    bool readded = false;
    auto bound = [&](const std::string& source) {
      unused.erase(source);
      auto known = norvakDesktopMountPointToEntry_.find(source);
      // Containers also bind paths that this manager did not hand out; those are passed over.
      if (known == norvakDesktopMountPointToEntry_.end()) return;
      readded |= activeSourceToName_.try_emplace(known->second.source, known->second).second;
    };
    for (const auto& c : containers) {
      if (!c.Mounts) continue;
      for (const auto& m : *c.Mounts) {
        if (m.Type == "bind") bound(m.Source);
      }
    }
    for (const auto& s : services) {
      const auto& spec = s.Spec.TaskTemplate.ContainerSpec;
      if (!spec) continue;
      for (const auto& m : spec->Mounts) {
        if (m.Type == "bind") bound(m.Source);
      }
    }
    // This shortens the list for the next start; the binds themselves stay mounted.
    for (const auto& [vmPath, e] : unused) activeSourceToName_.erase(e.source);
    if (unused.empty() && !readded) return {};
    return saveActive();
  }

 private:
  void remember(const mountEntry& e) {
    sourceToName_[e.source] = e;
    activeSourceToName_[e.source] = e;
    norvakDesktopMountPointToEntry_[joinPath(intermediateShareRootFromNorvakDesktop_, e.name)] = e;
  }

  base::Error saveActive() {
    std::vector<mountEntry> entries;
    for (const auto& [source, e] : activeSourceToName_) entries.push_back(e);
    // Whole and atomic: a crash leaves either the old list or the new one, never a part.
    return platform::atomicwriter::WriteFile(configFile_, formatMountsFile(entries), 0644);
  }

  bool isUpToDate(const mountEntry& e, const mountinfo::Table& table, const std::string& at) {
    const mountinfo::Entry* m = topmostAt(table, at);
    // A bind that is gone or whose table line changed fails this test. So does an empty stored
    // hash, since a digest has 64 digits.
    return m && hashString(m->Raw) == e.lastMountHash;
  }

  // Writes the new hash into e, so the caller has to pass e to remember afterwards or the next
  // call would mount again.
  base::Error ensureReady(mountEntry& e) {
    const std::string at = joinPath(intermediateShareRoot_, e.name);
    auto table = readTable();
    if (!table.ok()) return table.error();
    if (isUpToDate(e, *table, at)) return {};
    if (const mountinfo::Entry* m = topmostAt(*table, at); m && m->Root.ends_with("/deleted")) {
      // The bound folder was removed under the bind; the whole stale tree goes, including mounts
      // below it.
      if (auto err = unmountRecursive(at, *table)) return base::Errorf("unmounting deleted mount at %s: %w", at, err);
    }
    Log().Infof("mounting %s to %s", e.source, at);
    struct stat st;
    // A missing source becomes a folder. Failures to create it are not reported here but show up
    // in the second stat.
    if (::stat(e.source.c_str(), &st) != 0 && errno == ENOENT) {
      std::error_code ec;
      fs::create_directories(e.source, ec);
      (void)fs::permissions(e.source, fs::perms(0755), ec);
    }
    if (::stat(e.source.c_str(), &st) != 0) return base::Errorf("stating %s: %w", e.source, base::Errno(errno));
    if (S_ISDIR(st.st_mode)) {
      if (auto err = ensureDirPresent(at)) return err;
      // MS_REC brings along what is mounted below the source.
      if (::mount(e.source.c_str(), at.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
        return base::Errorf("mount %s to %s: %w", e.source, at, base::Errno(errno));
      }
      // Linux changes propagation in a call of its own, apart from the one that makes the bind.
      if (::mount(nullptr, at.c_str(), nullptr, MS_SHARED | MS_REC, nullptr) != 0) {
        return base::Errorf("making %s rshared: %w", at, base::Errno(errno));
      }
    } else {
      if (auto err = ensureFilePresent(at)) return err;
      if (::mount(e.source.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) != 0) return base::Errno(errno);
    }
    // Read anew, because the earlier table does not hold the bind just made.
    auto after = readTable();
    if (!after.ok()) return after.error();
    if (const mountinfo::Entry* m = topmostAt(*after, at)) e.lastMountHash = hashString(m->Raw);
    return repairWslDrives(*after);
  }

  // WSL stacks a drive's mount on a bind of it when the bind's propagation reaches back to the
  // drive's own mount point: the drive is then shown twice. One plain bind of the drive onto
  // itself is what remains.
  static base::Error repairWslDrives(const mountinfo::Table& table) {
    for (const auto& [source, entries] : table.GetWSL9PMounts()) {
      // For the mount points /mnt/c, /mnt/c, /share/n the ends differ and one repeat of /mnt/c is
      // counted: one detach, then one bind. The count skips the first entry, so the drive's own
      // mount stays.
      if (entries.empty() || entries.front().MountPoint == entries.back().MountPoint) continue;
      const std::string& first = entries.front().MountPoint;
      size_t stacked = std::count_if(entries.begin() + 1, entries.end(),
                                     [&](const mountinfo::Entry& x) { return x.MountPoint == first; });
      for (size_t i = 0; i < stacked; i++) {
        if (int e = detach(first)) return base::Errorf("unmounting %s: %w", first, base::Errno(e));
      }
      Log().Infof("mounting %s onto itself", first);
      if (::mount(first.c_str(), first.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        return base::Errorf("mounting %s on itself: %w", first, base::Errno(errno));
      }
    }
    return {};
  }

  std::mutex mut_;
  const std::string configFile_;
  const std::string intermediateShareRoot_;
  const std::string intermediateShareRootFromNorvakDesktop_;
  const std::string automountRoot_;
  // Each source restored or published since the start; nothing is removed from it.
  std::map<std::string, mountEntry> sourceToName_;
  // The sources that go into the state file, sorted by path as the map orders them.
  std::map<std::string, mountEntry> activeSourceToName_;
  // Keyed by the VM's path, which is how containers and services name a bind's source.
  std::map<std::string, mountEntry> norvakDesktopMountPointToEntry_;
  // Each AddMount's number, in order; a source's latest one.
  uint64_t published_ = 0;
  std::map<std::string, uint64_t> publishedAt_;
};

}  // namespace

std::string hashString(std::string_view text) {
  text = base::TrimSpace(text);
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), sum, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; i++) {
    // High half first: the byte 0x3f gives "3", then "f".
    out.push_back(kHex[sum[i] >> 4]);
    out.push_back(kHex[sum[i] & 15]);
  }
  return out;
}

base::Result<std::vector<mountEntry>> parseMountsFile(std::string_view text) {
  std::vector<mountEntry> out;
  for (std::string_view line : base::Split(text, "\n")) {
    if (line.ends_with("\r")) line.remove_suffix(1);
    if (line.empty()) continue;
    if (line.size() > kMaxLine) return base::Error::New("bufio.Scanner: token too long");
    // The last colon separates, as a source may hold colons itself: "a:b:c:n/h" gives the source
    // "a:b:c", the name "n" and the hash "h".
    size_t colon = line.rfind(':');
    if (colon == std::string_view::npos) return base::Error::New("malformed config file");
    std::vector<std::string> rest = base::Split(line.substr(colon + 1), "/");
    // Without exactly one slash, as in "n" or "n/x/y", the hash counts as unknown, and the bind is
    // made anew.
    out.push_back({std::string(line.substr(0, colon)), rest[0], rest.size() == 2 ? rest[1] : ""});
  }
  return out;
}

std::string formatMountsFile(const std::vector<mountEntry>& entries) {
  std::string out;
  // An unknown hash leaves "source:name/", which reads back as an empty hash.
  for (const auto& e : entries) out += base::Sprintf("%s:%s/%s\n", e.source, e.name, e.lastMountHash);
  return out;
}

base::Result<std::shared_ptr<proxy::WslMountManager>> NewWslMountManager(std::string configFile,
                                                                        std::string intermediateShareRoot,
                                                                        std::string intermediateShareRootFromNorvakDesktop,
                                                                        std::string automountRoot) {
  // Both folders must exist before restoreMounts, which makes mount points in the one, and before
  // the state file is written to the other.
  for (const std::string& dir : {fs::path(configFile).parent_path().string(), intermediateShareRoot}) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return base::Errorf("mkdir %s: %w", dir, base::Errno(ec.value()));
  }
  auto m = std::make_shared<wslMountManager>(std::move(configFile), std::move(intermediateShareRoot),
                                             std::move(intermediateShareRootFromNorvakDesktop),
                                             std::move(automountRoot));
  if (auto err = m->restoreMounts()) return err;
  return std::shared_ptr<proxy::WslMountManager>(m);
}

}  // namespace norvak::osmason::guestlink

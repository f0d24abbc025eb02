/*
 * Maps paths between a Windows host and the VM's /host_mnt tree, and lists the volumes of a
 * container with the host folder behind each. Going in, a path is reduced to drive form,
 * canonicalised and placed under /host_mnt; going back, the one-letter element becomes the drive
 * again. GetContainerVolumes walks binds, mounts and inherited containers, and asks
 * hostPathOfVolume for each source. The remaining functions work on text alone: the system path
 * test, the consistency option and the removal of nested directories.
 */
#include "common/pkg/volume/volume.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <set>

#include "base/format.h"
#include "base/strings.h"
#include "common/pkg/archive/archive.h"
#include "common/pkg/logger/logger.h"
#include "engineclient/api/types/volume/volume.h"
#include "platform/env.h"
#include "platform/filepath.h"
#include "platform/winfs/winfs.h"

namespace norvak::volume {

namespace {

const logger::ComponentLogger& log() {
  static const logger::ComponentLogger l = logger::Component("volume");
  return l;
}

constexpr std::string_view kHostMnt = "/host_mnt/";

// A byte read as a Latin-1 character that Unicode calls a letter.
bool isLetter(char ch) {
  const auto c = static_cast<unsigned char>(ch);
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  if (c == 0xAA || c == 0xB5 || c == 0xBA) return true;
  return c >= 0xC0 && c != 0xD7 && c != 0xF7;
}
// In Latin-1 a capital and its small letter lie 0x20 apart, in ASCII and from 0xC0 to 0xDE alike;
// 0xD7 is the multiplication sign and stays.
char lower(char ch) {
  const auto c = static_cast<unsigned char>(ch);
  if ((c >= 'A' && c <= 'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7)) return static_cast<char>(c + 0x20);
  return ch;
}
// The reverse of lower. 0xDF and 0xFF are letters without a Latin-1 capital, so they come back
// unchanged.
char upper(char ch) {
  const auto c = static_cast<unsigned char>(ch);
  if ((c >= 'a' && c <= 'z') || (c >= 0xE0 && c <= 0xFE && c != 0xF7)) return static_cast<char>(c - 0x20);
  return ch;
}

// Slash-path cleaning that leaves an empty path empty.
std::string cleanSlash(std::string_view p) { return p.empty() ? std::string() : platform::Clean(p); }

}  // namespace

std::string Volume::String() const {
  return base::Sprintf("host=%s,VM=%s,dst=%s,option=%s", Host, VM, Destination, Option);
}

std::string String(const std::vector<Volume>& volumes) {
  std::string out = "[";
  for (size_t i = 0; i < volumes.size(); i++) out += (i ? " " : "") + volumes[i].String();
  return out + "]";
}

std::string errNotMounted::Message() const { return base::Sprintf("path %s is not mounted from the host", Path); }

base::Error ErrNotMounted(const std::string& path) { return base::Error(std::make_shared<errNotMounted>(path)); }
bool IsErrNotMounted(const base::Error& err) { return base::As<errNotMounted>(err) != nullptr; }

base::Result<std::string> WinHostToVMWith(const std::string& in, const std::string& home,
                                          const HostCanonicaliser& canonicalise) {
  std::string p = in;
  if (p.starts_with("~")) p = platform::Join(home, p.substr(1));
  // With a backslash present, the second character must be the drive's colon. This turns away
  // network paths such as \\server\share and relative ones such as a\b.
  if (p.size() > 1 && p.find('\\') != std::string::npos && p[1] != ':')
    return base::Error::New(p + " is not a valid Windows path");
  const std::string s = base::ReplaceAll(p, "\\", "/");
  std::string d;
  // The four drive spellings are brought to one form: "c", "/c", "/c/Users" and "c:/Users" give
  // "c:/", "c:/", "c:/Users" and "c:/Users". When none fits, d stays empty and the canonicaliser
  // is not called.
  if (s.size() == 1 && isLetter(s[0])) {
    d = s + ":/";
  } else if (s.size() == 2 && s[0] == '/' && isLetter(s[1])) {
    d = std::string(1, s[1]) + ":/";
  } else if (s.size() > 2 && s[0] == '/' && isLetter(s[1]) && (s[2] == '/' || s[2] == ':')) {
    d = std::string(1, s[1]) + ":/" + s.substr(3);
  } else if (s.size() >= 2 && isLetter(s[0]) && s[1] == ':') {
    d = s;
  }
  if (!d.empty()) {
    auto canonical = canonicalise(base::ReplaceAll(d, "/", "\\"));
    if (!canonical.ok()) return canonical.error();
    std::string_view c = *canonical;
    if (c.starts_with(R"(\\?\)")) c.remove_prefix(4);
    const std::string path = base::ReplaceAll(c, "\\", "/");
    // A canonical form without a drive (a network share) has no place under /host_mnt.
    if (path.size() < 2 || path[1] != ':' || !isLetter(path[0]))
      return base::Errorf("%s is not a drive path", std::string(c));
    return platform::Clean(std::string(kHostMnt) + lower(path[0]) + path.substr(2));
  }
  std::string_view rest = s;
  while (rest.starts_with("/")) rest.remove_prefix(1);
  // Catches forms the drive cases miss, such as "c/Users" or "//c/Users"; both give
  // /host_mnt/c/Users without touching the host's file system. Other text, such as /var/run or a
  // volume name, is only cleaned.
  if (rest.size() >= 2 && isLetter(rest[0]) && rest[1] == '/') return platform::Clean(std::string(kHostMnt) + std::string(rest));
  return cleanSlash(s);
}

base::Result<std::string> CanonicaliseHostPath(const std::string& host_path) {
  namespace winfs = platform::winfs;
  const std::string p = platform::WindowsClean(host_path);
  auto attributes = winfs::GetFileAttributes(p);
  if (!attributes.ok()) {
    uint32_t code = 0;
    // The Windows code may sit deeper in the error chain, so the loop unwraps until it finds one
    // that is not 0.
    for (base::Error e = attributes.error(); e && !code; e = e.Unwrap()) code = winfs::WinErrorCodeOf(e);
    if (code != winfs::ERROR_FILE_NOT_FOUND && code != winfs::ERROR_PATH_NOT_FOUND) return attributes.error();
    // Folders are made one element at a time below the drive, as MkdirAll does.
    std::string dir = p.substr(0, 2);
    // Skips the drive and its backslash. For C:\a\b the loop tries C:\a and then C:\a\b, creating
    // only what GetFileAttributes cannot find.
    for (const std::string& part : base::Split(p.size() > 3 ? std::string_view(p).substr(3) : "", "\\")) {
      if (part.empty()) continue;
      dir += "\\" + part;
      if (winfs::GetFileAttributes(dir).ok()) continue;
      if (auto err = winfs::CreateDirectory(dir)) {
        log().Errorf("failed to create directory %s: %v", p, err);
        return err;
      }
    }
  }
  // Windows opens a directory only with FILE_FLAG_BACKUP_SEMANTICS. Access 0 is enough to ask for
  // the name, and the path must exist by now because OPEN_EXISTING creates nothing.
  auto h = winfs::CreateFile(p, 0, winfs::OPEN_EXISTING, winfs::FILE_FLAG_BACKUP_SEMANTICS);
  if (!h.ok()) return h.error();
  return winfs::GetFinalPathNameByHandle(**h);
}

base::Result<std::string> WinHostToVM(const std::string& p) {
  return WinHostToVMWith(p, platform::Getenv("HOME"), CanonicaliseHostPath);
}

base::Result<std::string> WinVMToHost(const std::string& p) {
  const std::string c = platform::Clean(p);
  // "/c" needs its own case because a bare "C:" would mean the current folder on that drive, not
  // its root.
  if (c.size() == 2 && c[0] == '/' && isLetter(c[1])) return std::string(1, upper(c[1])) + ":\\";
  if (c.size() > 2 && c[0] == '/' && isLetter(c[1]) && c[2] == '/')
    return std::string(1, upper(c[1])) + ":" + base::ReplaceAll(c.substr(2), "/", "\\");
  if (c.starts_with(kHostMnt) && c.size() > kHostMnt.size() && isLetter(c[kHostMnt.size()])) {
    const std::string t = base::ReplaceAll(c.substr(kHostMnt.size()), "/", "\\");
    // The condition above ensures at least one character here, and this return ensures a second
    // one for the t[1] test that follows.
    if (t.size() == 1) return std::string(1, upper(t[0])) + ":\\";
    // Only a one-letter element names a drive: /host_mnt/cfoo is no path of drive C.
    if (t[1] == '\\') return std::string(1, upper(t[0])) + ":" + t.substr(1);
  }
  // Carries the path as the caller gave it, not the cleaned form.
  return ErrNotMounted(p);
}

std::string LinuxVMToHost(const std::string& p) {
  std::string_view rest = p;
  // /host_mnt/home/me leaves home/me, which is cleaned and rooted as /home/me. A path outside the
  // tree keeps all its elements.
  if (rest.starts_with(kHostMnt)) rest.remove_prefix(kHostMnt.size());
  std::string c = platform::Clean(rest);
  if (!c.starts_with("/")) c = platform::Clean("/" + c);
  return c;
}

base::Result<std::string> hostPathOfVolume(volumeInspector& volumes, const std::string& source) {
  if (source.empty()) return ErrNotMounted(source);
  // A leading slash marks a path; other text is taken as a volume name and looked up in the
  // engine.
  if (source.starts_with("/")) return WinVMToHost(source);
  auto v = volumes.VolumeInspect(base::Context::Background(), source);
  if (!v.ok()) return base::Errorf("while inspecting volume %s: %w", source, v.error());
  if (v->Options) {
    const auto& o = *v->Options;
    // An empty want asks only that the option exists, which is how device is tested before o.at
    // reads it.
    auto is = [&](const char* k, std::string_view want) {
      auto it = o.find(k);
      return it != o.end() && (want.empty() || it->second == want);
    };
    if (is("o", "bind") && is("type", "none") && is("device", "")) return WinVMToHost(o.at("device"));
  }
  return ErrNotMounted(source);
}

namespace {

namespace ct = engineclient::api::types::container;

std::string hostOf(volumeInspector& volumes, const std::string& source) {
  auto host = hostPathOfVolume(volumes, source);
  if (host.ok()) return *host;
  // A source that is not from the host is an ordinary result and is not logged; only other
  // failures are. Both give an empty host.
  if (!IsErrNotMounted(host.error())) log().Warnf("hostPathOfVolume %s failed, skipping bind", source);
  return {};
}

// Containers are remembered by ID and by name, so a reference by either form is entered once.
void walk(volumeInspector& volumes, containerInspector& containers, const ct::InspectResponse& c,
          std::set<std::string>& visited, std::vector<Volume>& out) {
  if (!c.ContainerJSONBase) return;
  const auto& base = *c.ContainerJSONBase;
  // Entered before the VolumesFrom loop, so containers that inherit from each other do not recurse
  // without end.
  visited.insert(base.ID);
  if (!base.Name.empty()) {
    visited.insert(base.Name);
    // The name is stored with and without its leading slash, so a reference written either way
    // matches.
    visited.insert(base.Name.starts_with("/") ? base.Name.substr(1) : base.Name);
  }
  if (!base.HostConfig) return;
  const auto& hc = *base.HostConfig;
  for (const auto& bind : hc.Binds.value_or(std::vector<std::string>{})) {
    // At most three fields, so "data:/srv:ro" gives the source data, the destination /srv and the
    // option ro. An entry with no colon names no source and is skipped.
    auto f = base::SplitN(bind, ":", 3);
    if (f.size() < 2) continue;
    out.push_back({hostOf(volumes, f[0]), f[0], f[1], f.size() == 3 ? f[2] : ""});
  }
  for (const auto& m : hc.Mounts.value_or(std::vector<engineclient::api::types::mount::Mount>{})) {
    if (m.Type != "bind") continue;
    out.push_back({hostOf(volumes, m.Source), m.Source, m.Target, m.Consistency});
  }
  for (const auto& from : hc.VolumesFrom.value_or(std::vector<std::string>{})) {
    // Cuts off an access mode: "web:ro" refers to the container web.
    const std::string ref = base::SplitN(from, ":", 2)[0];
    if (visited.contains(ref)) continue;
    auto other = containers.ContainerInspect(base::Context::Background(), ref);
    if (!other.ok()) {
      log().Warnf("unable to inspect container %s from volumes_from container %s", ref, base.ID);
      continue;
    }
    visited.insert(ref);
    // A reference may be spelled in a way not yet stored, such as a shortened ID. The full ID from
    // the inspection then shows whether that container was already walked.
    if (other->ContainerJSONBase && visited.contains(other->ContainerJSONBase->ID)) continue;
    walk(volumes, containers, *other, visited, out);
  }
}

}  // namespace

std::vector<Volume> GetContainerVolumes(volumeInspector& volumes, containerInspector& containers,
                                        const ct::InspectResponse& c) {
  std::set<std::string> visited;
  std::vector<Volume> out;
  walk(volumes, containers, c, visited, out);
  return out;
}

bool IsAllowedVMPath(const std::string& in) {
  static constexpr std::string_view kAllowed[] = {"/bin", "/usr", "/dev", "/etc",  "/lib", "/proc",
                                                   "/run", "/sbin", "/sys", "/var", "/run/syncwright-file-shares"};
  // corehost's host is Windows: either slash separates and letter case does not count.
  std::string folded = base::ReplaceAll(in, "\\", "/");
  for (char& c : folded) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string p = platform::Clean(folded);
  if (p == "/") return true;
  for (std::string_view base : kAllowed) {
    // A relative path that climbs out starts with "..", so /usr/bin passes under /usr but /usr2
    // does not, as a plain prefix test would allow.
    auto rel = archive::Rel(base, p);
    if (rel.ok() && !rel->starts_with("..")) return true;
  }
  return false;
}

std::string GetConsistency(const engineclient::api::types::mount::Mount& m) {
  // The first known word wins and blanks around it are ignored: "ro, cached" gives "cached".
  for (const auto& e : base::Split(m.Consistency, ",")) {
    const std::string_view t = base::TrimSpace(e);
    if (t == "cached" || t == "delegated" || t == "consistent") return std::string(t);
  }
  return "default";
}

namespace {

// The text under which a directory is compared: the directory and one "/", so that "/a" is
// no prefix of "/ab". A directory that ends in "/" already ("/" itself) is its own key, or
// the root would hold nothing.
std::string Key(const std::string& dir) {
  if (dir.empty() || dir.back() == '/') return dir;
  return dir + "/";
}

}  // namespace

base::Result<std::vector<std::string>> RemoveDirectoryOverlaps(std::vector<std::string> directories) {
  // Shorter first: a directory that holds another is always seen before it.
  std::stable_sort(directories.begin(), directories.end(),
                   [](const std::string& a, const std::string& b) { return a.size() < b.size(); });
  // Keys in byte order, each with the directory as it was given.
  std::map<std::string, std::string> kept;
  for (const auto& dir : directories) {
    std::string key = Key(dir);
    // A key that holds this one is empty or one of its prefixes that end in "/".
    bool inside = kept.contains("");
    // For the key "/a/b/" the texts tried are "/", "/a/" and "/a/b/". The last is the key itself,
    // which is how a repeated directory is dropped, and with "/a" and "/a/" the shorter spelling
    // stays.
    for (size_t i = key.find('/'); !inside && i != std::string::npos; i = key.find('/', i + 1))
      inside = kept.contains(key.substr(0, i + 1));
    if (!inside) kept.emplace(std::move(key), dir);
  }
  std::vector<std::string> out;
  out.reserve(kept.size());
  // Follows the keys, not the plain texts: "/a-b" comes before "/a", because "-" sorts before the
  // "/" added to "/a".
  for (auto& [_, dir] : kept) out.push_back(std::move(dir));
  return out;
}

}  // namespace norvak::volume

/*
 * Loads the eBPF objects that filter outgoing traffic, pins their maps and attaches the egress
 * program to cgroups. LoadBPF drives it: it takes the first object that loads, pins the maps
 * listed in kPins under the bpffs folder, then asks getCgroup for the folder of each restricted
 * cgroup and attaches and pins a link there. getCgroup in turn needs the kernel version when v1
 * and v2 cgroups are mixed. A Loading object tracks what has been made, so an early return takes
 * back the new attachments and map pins.
 */
#include "osmason/pkg/init/dns/bpf.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "base/format.h"
#include "base/strings.h"
#include "common/pkg/logger/logger.h"
#include "osmason/pkg/init/ebpf/objects.h"

namespace norvak::osmason::init::dns {
namespace {

namespace pe = platform::ebpf;

const logger::ComponentLogger& Log() {
  static const auto* l = new logger::ComponentLogger(logger::Component("dns"));
  return *l;
}

// message is a format string whose one %s takes the full path of the pin.
struct pin {
  const char* map;
  const char* file;
  const char* message;
};
const pin kPins[] = {
    {"allowed_map", "allowed_map", "pinned IPv4 allowlist map to %s"},
    {"allowed_map6", "allowed_map6", "pinned IPv6 allowlist map to %s"},
    {"blocked_packets", "blocked_packets", "pinned IPv4 blocked_packets map to %s"},
    {"blocked_packets6", "blocked_packets6", "pinned IPv6 blocked_packets map to %s"},
    {"allowed_trie", "allowed_trie", "pinned IPv4 allowlist trie to %s"},
    {"allowed_trie6", "allowed_trie6", "pinned IPv6 allowlist trie to %s"},
};

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// An existing folder counts as success either way. Without parents the folder above must already
// exist, and a missing one is an error.
base::Error mkdirMode(const std::string& dir, bool parents) {
  std::error_code ec;
  if (parents) {
    std::filesystem::create_directories(dir, ec);
    if (ec) return base::Errorf("creating %s: %w", dir, base::Errno(ec.value()));
    return {};
  }
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return base::Errorf("creating %s: %w", dir, base::Errno(errno));
  return {};
}

base::Error removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::Errorf("removing %s: %w", path, base::Errno(errno));
  return {};
}

// An unknown name answers ENOENT like a missing file, so LoadBPF falls back to the other object
// just as it does for one that fails to load.
base::Result<pe::Collection> load(pe::Loader& loader, const BPFObjects& objects, const std::string& name) {
  auto it = objects.files.find(name);
  if (it == objects.files.end()) return base::PathErrno("open", name, ENOENT);
  auto spec = loader.LoadSpec(name, it->second);
  if (!spec.ok()) return spec.error();
  return loader.NewCollection(**spec);
}

// What one load made, taken back unless the load succeeds: the loaded objects are released
// either way (the pins keep what must stay), the pins and attachments only on failure.
class Loading {
 public:
  ~Loading() {
    if (!done_) {
      // Detach works on an open link, so it comes before Close. Without it, a link that was
      // already pinned would keep its program attached after the handle closes.
      for (auto& l : links_) l->Detach().IgnoreError();
      for (const auto& p : pins_) ::unlink(p.c_str());
    }
    for (auto& l : links_) l->Close().IgnoreError();
    c.Close().IgnoreError();
  }
  void Pinned(std::string path) { pins_.push_back(std::move(path)); }
  void Attached(std::unique_ptr<pe::Link> l) { links_.push_back(std::move(l)); }
  // Needs an earlier Attached, as back() on an empty vector is undefined.
  pe::Link& Last() { return *links_.back(); }
  void Done() { done_ = true; }

  pe::Collection c;

 private:
  std::vector<std::unique_ptr<pe::Link>> links_;
  std::vector<std::string> pins_;
  bool done_ = false;
};

}  // namespace

// The keys must match the names LoadBPF asks for, or load finds nothing under them.
BPFObjects BPFObjects::Embedded() {
  return {{{"bpf.o", ebpf::kAllowlistObject}, {"bpf-legacy.o", ebpf::kAllowlistLegacyObject}}};
}

// Cuts the text down to three numbers: "Linux version 5.15.0-91-generic (...)" loses its
// 14-character prefix, then everything from the first space and from the first dash, which leaves
// 5.15.0. Fewer than three parts, as in 6.6-rc1, is an error; parts after the third are ignored.
base::Result<kernelVersion> parseKernelVersion(std::string_view text) {
  std::string_view s = text;
  if (s.starts_with("Linux version ")) s.remove_prefix(14);
  s = s.substr(0, s.find(' '));
  s = s.substr(0, s.find('-'));
  auto parts = base::Split(std::string(s), ".");
  if (parts.size() < 3) return base::Errorf("parsing %s", text);
  int v[3];
  for (int i = 0; i < 3; ++i) {
    const std::string& p = parts[i];
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v[i]);
    // from_chars stops at the first character that is not part of a number, so the end check is
    // what rejects a part such as "0+".
    if (ec != std::errc() || end != p.data() + p.size() || p.empty()) {
      return base::Errorf("parsing %s: %w", text, base::Errorf("strconv.Atoi: parsing %q: invalid syntax", p));
    }
  }
  return kernelVersion{std::string(text), v[0], v[1], v[2]};
}

base::Result<kernelVersion> getKernelVersion(const BPFPaths& paths) {
  std::ifstream in(paths.procVersion);
  if (!in) return base::Errorf("reading /proc/version: %w", base::PathErrno("open", paths.procVersion, errno));
  std::stringstream ss;
  ss << in.rdbuf();
  return parseKernelVersion(ss.str());
}

// Answers the path of the folder without creating it; LoadBPF does that before attaching.
base::Result<std::string> getCgroup(const std::string& name, const BPFPaths& paths) {
  std::string unified = paths.cgroupRoot + "/unified";
  if (exists(unified + "/cgroup.controllers")) {
    Log().Infof("detected mixed-mode v1/v2 cgroups, with v2 on %s.", unified);
    auto v = getKernelVersion(paths);
    if (!v.ok()) return base::Errorf("reading kernel version: %w", v.error());
    // 5.15 and 6.1 get a cgroup of their own; 5.10 and 4.19 fall through to the v2 root, where
    // name no longer plays a part.
    if (v->major > 5 || (v->major == 5 && v->minor >= 15)) return unified + "/" + name;
    Log().Infof("kernel version %s does not allow non-root cgroup policy in mixed-mode v1/v2 configurations",
                base::Sprintf("{%s %d %d %d}", v->raw, v->major, v->minor, v->micro));
    Log().Info("network policy will be applied to the root cgroup i.e. all processes.");
    return unified;
  }
  if (exists(paths.cgroupRoot + "/cgroup.controllers")) {
    Log().Infof("detected cgroup2 on %s", paths.cgroupRoot);
    return paths.cgroupRoot + "/" + name;
  }
  return base::Error::New("unable to detect cgroup2");
}

base::Error LoadBPF(pe::Loader& loader, platform::kernel::Kernel& kernel, const BPFPaths& paths,
                    const BPFObjects& objects) {
  // Declared before the first step that can fail, so its destructor runs on each return below.
  Loading l;
  auto c = load(loader, objects, "bpf.o");
  if (!c.ok()) {
    Log().Infof("loading bpf %s: %v, falling back to %s", "bpf.o", c.error(), "bpf-legacy.o");
    c = load(loader, objects, "bpf-legacy.o");
    if (!c.ok()) return base::Errorf("loading bpf %s: %w", "bpf-legacy.o", c.error());
  }
  l.c = std::move(*c);
  Log().Info("eBPF loaded");

  for (const auto& p : kPins) {
    std::string path = paths.bpffs + "/" + p.file;
    // Pinning onto an existing path fails, so a pin from an earlier load has to go first.
    if (auto err = removeFile(path)) return err;
    auto it = l.c.Maps.find(p.map);
    if (it == l.c.Maps.end()) return base::Errorf("pinning %s: %w", path, base::Errorf("no map %s in the object", p.map));
    if (auto err = it->second->Pin(path)) return base::Errorf("pinning %s: %w", path, err);
    // Noted only once Pin has succeeded, so the cleanup unlinks just the pins made by this load.
    l.Pinned(path);
    Log().Infof(p.message, path);
  }

  auto egress = l.c.Programs.find("egress");
  if (egress == l.c.Programs.end()) return base::Error::New("no program egress in the object");
  std::vector<std::string> attached;
  for (const auto& name : kRestrictedCgroups) {
    auto dir = getCgroup(name, paths);
    if (!dir.ok()) return dir.error();
    Log().Infof("applying policy to %s", *dir);
    // On an old kernel in the mixed layout both names come to the root: one attachment
    // covers every process there already.
    if (std::find(attached.begin(), attached.end(), *dir) != attached.end()) continue;
    if (auto err = mkdirMode(*dir, true)) return err;
    Log().Infof("created %s", *dir);
    std::unique_ptr<pe::Link> link;
    // The attachment is made inside the callback given to the kernel interface; link carries the
    // result out, since the callback itself can return only an error.
    auto err = kernel.AttachBPF("cgroup:" + *dir, [&]() -> base::Error {
      auto made = loader.AttachCgroup(*egress->second, *dir);
      if (!made.ok()) return made.error();
      link = std::move(*made);
      return {};
    });
    if (err) return base::Errorf("linking bpf to cgroup egress %s: %w", *dir, err);
    // Handed over before the pinning steps, so that a failure there detaches the program again.
    l.Attached(std::move(link));
    attached.push_back(*dir);
    Log().Infof("attached eBPF to egress of cgroup %s", *dir);
    std::string linkDir = paths.bpffs + "/link";
    // Makes a single level: the bpffs folder itself must already be there.
    if (auto err = mkdirMode(linkDir, false)) return err;
    // The pin is named after the last path component, so a fallback to the root at
    // /sys/fs/cgroup/unified is pinned as link/unified.
    std::string linkPin = linkDir + "/" + std::filesystem::path(*dir).filename().string();
    // A pin left by an earlier load holds the old filter attached: it goes once its pin does,
    // after the new one is in force.
    if (auto err = removeFile(linkPin)) return base::Errorf("pinning link to %s: %w", linkPin, err);
    if (auto err = l.Last().Pin(linkPin)) return base::Errorf("pinning link to %s: %w", linkPin, err);
    Log().Infof("pinned link to %s", linkPin);
  }
  // From here on the destructor only closes handles, and the pins keep the maps and links alive in
  // the kernel.
  l.Done();
  return {};
}

}  // namespace norvak::osmason::init::dns

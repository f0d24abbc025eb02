/*
 * Builds small busybox images in temporary folders and stores them in a running registry server
 * through its PutBlob and PutManifest calls. A root folder is filled, packed by tarOf, turned into
 * a config and a layer by imageOf, and stored under a repository and tag by put. Images that
 * already exist as an OCI archive go through putLayout instead, which unpacks them and stores
 * their bytes unchanged. The scratch folder belongs to a TempFolder in the calling function, so
 * everything must be read into memory or stored before that function returns.
 */
#include "standins/registry/kubernetes.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/file.h"
#include "base/format.h"
#include "base/json_any.h"
#include "base/process.h"
#include "common/pkg/kubernetes/images/images.h"

namespace norvak::standins::registry {

namespace {

namespace fs = std::filesystem;

// Each name is used twice: as the script's file name in the binaries image and as the program it
// starts in the nodePrograms folder.
constexpr const char* kNodePrograms[] = {"kubelet", "kubeadm", "kubectl", "crictl", "critest", "cri-norvakd"};

// A tar of the folder with fixed owners, times and order, so the same files give the same digest.
base::Result<std::string> tarOf(const std::string& dir, bool gzip) {
  std::vector<std::string> args = {"--sort=name", "--mtime=@0", "--owner=0", "--group=0", "--numeric-owner",
                                   "-C", dir, "-cf", "-", "."};
  // gzip's -n leaves the file name and time out of its header; without it the compressed bytes,
  // and so the layer's digest, could differ between runs.
  if (gzip) args.insert(args.begin(), "--use-compress-program=gzip -n");
  auto [out, err] = base::Command("tar", args).Output();
  if (err) return base::Errorf("tar of %s: %w", dir, err);
  return out;
}

// A busybox root with the shell and sleep, and whatever else the caller put in the folder.
base::Error busyboxRoot(const std::string& dir, const std::string& busybox) {
  std::error_code ec;
  fs::create_directories(dir + "/bin", ec);
  if (!ec) fs::copy_file(busybox, dir + "/bin/busybox", fs::copy_options::overwrite_existing, ec);
  for (const char* applet : {"sh", "sleep"}) {
    // Creating a link fails when the name is taken, so the folder must not yet have bin/sh or
    // bin/sleep. The link target is relative, so it resolves inside the image as well as here.
    if (!ec) fs::create_symlink("busybox", dir + "/bin/" + applet, ec);
  }
  if (ec) return base::Errorf("making a busybox root in %s: %s", dir, ec.message());
  return {};
}

// The exact bytes of the two blobs: the config JSON and the gzip-compressed layer.
struct Image {
  std::string config, layer;
};

// Packs the root twice because two digests are needed: the config's diff_id is that of the plain
// tar, while the manifest names the compressed one. This holds together only because tarOf gives
// the same tar both times, so the root must not change between the calls. The cmd text is pasted
// into the config as it is and must be a valid JSON array.
base::Result<Image> imageOf(const std::string& root, const std::string& cmd = R"(["/bin/sleep","3600"])") {
  auto plain = tarOf(root, false);
  if (!plain.ok()) return plain.error();
  auto zipped = tarOf(root, true);
  if (!zipped.ok()) return zipped.error();
  Image img;
  img.layer = std::move(*zipped);
  img.config = base::Sprintf(
      R"({"architecture":"amd64","os":"linux","config":{"Cmd":%s,"Env":["PATH=/bin"]},)"
      R"("rootfs":{"type":"layers","diff_ids":["%s"]}})",
      cmd, Digest(*plain));
  return img;
}

// Stores both blobs, then a manifest whose digests and sizes are those of the stored bytes.
// Returns the manifest's digest, which is the same for the same image whatever the repository or
// tag.
std::string put(Server& server, const std::string& repo, const std::string& tag, const Image& img) {
  const std::string config = server.PutBlob(repo, img.config), layer = server.PutBlob(repo, img.layer);
  std::string manifest = base::Sprintf(
      R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json",)"
      R"("config":{"mediaType":"application/vnd.oci.image.config.v1+json","digest":"%s","size":%d},)"
      R"("layers":[{"mediaType":"application/vnd.oci.image.layer.v1.tar+gzip","digest":"%s","size":%d}]})",
      config, img.config.size(), layer, img.layer.size());
  return server.PutManifest(repo, tag, "application/vnd.oci.image.manifest.v1+json", std::move(manifest));
}

// The repository path and tag of "<host>/<path>:<tag>".
std::pair<std::string, std::string> pathAndTag(const std::string& ref) {
  // The host goes first, so a port's colon cannot be taken for the tag's: "localhost:5000/a/b:v1"
  // leaves "a/b:v1", which gives "a/b" and "v1". The reference must carry a tag.
  std::string rest = ref.substr(ref.find('/') + 1);
  auto colon = rest.rfind(':');
  return {rest.substr(0, colon), rest.substr(colon + 1)};
}

// A folder of its own for making images, removed with everything in it.
struct TempFolder {
  std::string dir;
  static base::Result<TempFolder> Make(std::string pattern) {
    // mkdtemp replaces the trailing XXXXXX in the string itself, so after the call the by-value
    // pattern holds the real folder name.
    if (!::mkdtemp(pattern.data())) return base::Errno(errno);
    return TempFolder{pattern};
  }
  TempFolder(std::string d) : dir(std::move(d)) {}
  // The source is left with an empty name, which its destructor skips; otherwise moving the folder
  // into the Result would delete it while still in use.
  TempFolder(TempFolder&& o) noexcept : dir(std::exchange(o.dir, "")) {}
  TempFolder(const TempFolder&) = delete;
  ~TempFolder() {
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
};

// The first image of an OCI layout archive, its blobs and its manifest stored as they are.
base::Result<std::string> putLayout(Server& server, const std::string& archive, const std::string& work,
                                    const std::string& repo, const std::string& tag) {
  std::error_code ec;
  fs::create_directories(work, ec);
  if (ec) return base::Errorf("making %s: %s", work, ec.message());
  if (auto err = base::Command("tar", {"-C", work, "-xf", archive}).Run()) return base::Errorf("unpacking %s: %w", archive, err);
  auto blob = [&](const std::string& digest) -> base::Result<std::string> {
    // The rest of the digest becomes a file name under blobs/sha256, so other algorithms and
    // anything with a slash are refused before a path is made from it.
    if (!digest.starts_with("sha256:") || digest.find('/') != std::string::npos) {
      return base::Errorf("%s: unexpected digest %q", archive, digest);
    }
    return base::ReadFile(work + "/blobs/sha256/" + digest.substr(7));
  };
  auto index = base::ReadFile(work + "/index.json");
  if (!index.ok()) return index.error();
  auto parsed = base::json::Any::parse(*index, nullptr, false);
  if (!parsed.is_object() || !parsed["manifests"].is_array() || parsed["manifests"].empty()) {
    return base::Errorf("%s: no image in its index", archive);
  }
  // Further entries of the index are ignored. The entry has to name an image manifest: a nested
  // index has no "config" object and ends as "bad manifest" below.
  const auto& entry = parsed["manifests"][0];
  auto manifest = blob(entry.value("digest", std::string()));
  if (!manifest.ok()) return manifest.error();
  auto m = base::json::Any::parse(*manifest, nullptr, false);
  if (!m.is_object() || !m["config"].is_object() || !m["layers"].is_array()) return base::Errorf("%s: bad manifest", archive);
  std::vector<std::string> digests = {m["config"].value("digest", std::string())};
  // A layer without a digest becomes an empty string, which blob() refuses, so a broken entry
  // stops the import rather than being skipped.
  for (const auto& l : m["layers"]) digests.push_back(l.is_object() ? l.value("digest", std::string()) : "");
  for (const auto& d : digests) {
    auto bytes = blob(d);
    if (!bytes.ok()) return bytes.error();
    server.PutBlob(repo, std::move(*bytes));
  }
  // The manifest goes in last, after each blob it names was read and stored, so a failure on the
  // way leaves no tag pointing at an incomplete image.
  return server.PutManifest(repo, tag, entry.value("mediaType", std::string("application/vnd.oci.image.manifest.v1+json")),
                            std::move(*manifest));
}

}  // namespace

base::Result<std::string> PutDashboardHelperImage(Server& server, const std::string& repository,
                                                  const std::string& busybox) {
  auto work = TempFolder::Make("/tmp/dashboardhelper-XXXXXX");
  if (!work.ok()) return work.error();
  const std::string dir = work->dir;
  if (auto err = busyboxRoot(dir, busybox)) return err;
  std::error_code ec;
  // The image has no other tools: the two scripts below need cat, echo and wc, and httpd is the
  // image's command.
  for (const char* applet : {"httpd", "cat", "echo", "wc"}) {
    if (!ec) fs::create_symlink("busybox", dir + "/bin/" + applet, ec);
  }
  fs::create_directories(dir + "/www/dashboard-helper", ec);
  if (ec) return base::Errorf("making the helper's root: %s", ec.message());
  // The stream is a temporary, so the file is written and closed by the end of the statement,
  // before the folder is packed. With /www as httpd's root, it is served at
  // /dashboard-helper/healthcheck.
  std::ofstream(dir + "/www/dashboard-helper/healthcheck") << "{\"status\":\"ready\"}\n";
  for (const char* command : {"install", "uninstall"}) {
    const std::string script = dir + "/bin/" + command;
    // Without a kube config, cat prints nothing and the line reads "install against 0 bytes". The
    // exit status is read when the script runs, so writing the status file changes the result
    // without a new image.
    std::ofstream(script) << "#!/bin/sh\necho \"" << command << " against $(cat /root/.kube/config 2>/dev/null | wc -c) bytes\"\n"
                          << "exit \"$(cat /root/.kube/helper-" << command << "-status 2>/dev/null || echo 0)\"\n";
    fs::permissions(script, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
  }
  // "httpd" is given without a folder and is found through the PATH=/bin that imageOf puts in the
  // config.
  auto img = imageOf(dir, R"(["httpd","-f","-p","22190","-h","/www"])");
  if (!img.ok()) return img.error();
  auto [repo, tag] = pathAndTag(repository + "/desktop-kubernetes-dashboard-helper:v1.2");
  return put(server, repo, tag, *img);
}

base::Error PutKuboxCompanionImages(Server& server, const std::string& repository, const std::string& busybox) {
  auto work = TempFolder::Make("/tmp/kuboxcompanions-XXXXXX");
  if (!work.ok()) return work.error();
  if (auto err = busyboxRoot(work->dir, busybox)) return err;
  // One image serves all three names; blobs and manifest are stored again under each repository,
  // because the server looks both up per repository.
  auto img = imageOf(work->dir);
  if (!img.ok()) return img.error();
  for (const char* name : {"desktop-containerd-registry-mirror:v0.0.2", "desktop-cloud-provider-kubox:v0.3.0-desktop.3", "envoy:v1.32.0"}) {
    auto [repo, tag] = pathAndTag(repository + "/" + name);
    put(server, repo, tag, *img);
  }
  return {};
}

base::Result<std::string> PutArchivedImage(Server& server, const std::string& reference, const std::string& archive) {
  auto work = TempFolder::Make("/tmp/archivedimage-XXXXXX");
  if (!work.ok()) return work.error();
  auto [repo, tag] = pathAndTag(reference);
  return putLayout(server, archive, work->dir + "/layout", repo, tag);
}

base::Result<std::string> PutKubernetesImages(Server& server, const KubernetesImageOptions& o) {
  // pathAndTag drops everything up to the first slash, so in a repository without a host the
  // namespace itself would be lost.
  if (o.repository.find('/') == std::string::npos) return base::Errorf("repository %q names no host", o.repository);
  auto work = TempFolder::Make("/tmp/kubeimages-XXXXXX");
  if (!work.ok()) return work.error();
  const std::string dir = work->dir;

  // The roots lie side by side in the work folder (pod, binaries, cni, layout), so packing one
  // does not take in another.
  if (auto err = busyboxRoot(dir + "/pod", o.busybox)) return err;
  auto pod = imageOf(dir + "/pod");
  if (!pod.ok()) return pod.error();
  for (const auto& [expected, mirror] : ::norvak::kubernetes::images::ImageTable(o.repository)) {
    auto [repo, tag] = pathAndTag(mirror);
    put(server, repo, tag, *pod);
  }

  auto [repo, tag] = pathAndTag(::norvak::kubernetes::images::BinariesImage(o.repository));
  // With an archive the function ends here: the pod images are already stored, and neither the
  // scripts nor the loopback plugin are needed.
  if (!o.binariesArchive.empty()) return putLayout(server, o.binariesArchive, dir + "/layout", repo, tag);
  // The first "binaries" is the image's root on disk, the second the folder inside it, so the
  // image holds the programs as /binaries/kubelet and so on.
  const std::string bin = dir + "/binaries/binaries";
  if (auto err = busyboxRoot(dir + "/binaries", o.busybox)) return err;
  std::error_code ec;
  fs::create_directories(bin, ec);
  fs::create_directories(dir + "/cni", ec);
  if (!ec) fs::copy_file(o.loopbackPlugin, dir + "/cni/loopback", ec);
  if (ec) return base::Errorf("copying the loopback plugin: %s", ec.message());
  for (const char* name : kNodePrograms) {
    const std::string script = bin + "/" + name;
    // With nodePrograms "/opt/n" the kubelet script runs exec /opt/n/kubelet "$@". The exec
    // replaces the shell, so signals and the exit status belong to the program itself. The path is
    // not quoted, so it must hold no spaces.
    std::ofstream(script) << "#!/bin/sh\nexec " << o.nodePrograms << "/" << name << " \"$@\"\n";
    fs::permissions(script, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
  }
  auto cni = tarOf(dir + "/cni", true);
  if (!cni.ok()) return cni.error();
  // The plugin archive has to be in the folder before imageOf packs it on the next line.
  std::ofstream(bin + "/cni.tgz", std::ios::binary) << *cni;
  auto binaries = imageOf(dir + "/binaries");
  if (!binaries.ok()) return binaries.error();
  return put(server, repo, tag, *binaries);
}

}  // namespace norvak::standins::registry

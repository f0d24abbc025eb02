/*
 * Fills a folder with Kubernetes programs taken from a container image, and holds helpers to
 * unpack archives, run commands, bind folders and set up two controllers. The fill first proves
 * that the engine's image carries the trusted digest, then creates a container from that image's
 * identifier and copies out each file that is not there yet. A copy is unpacked in a staging
 * folder and renamed into place, so a file under its final name is complete; skipping existing
 * files rests on that. The controllers are set up with kubectl, after which their pods are waited
 * for.
 */
#include "osmason/pkg/init/pkg/kubernetes/cache.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/format.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/url.h"
#include "osmason/pkg/init/pkg/kubernetes/log.h"
#include "engineclient/errdefs/errdefs.h"
#include "engineclient/reference/reference.h"
#include "osmason/pkg/init/pkg/kubernetes/control.h"
#include "osmason/pkg/init/pkg/wasm/extract.h"

namespace norvak::osmason::init::kubernetes {

namespace {

namespace fs = std::filesystem;
namespace container = engineclient::api::types::container;

// Each name serves twice: as the file below /binaries in the image and as the file in the cache
// folder.
constexpr const char* kBinaries[] = {"kubelet", "kubeadm", "kubectl", "crictl", "critest", "cri-norvakd"};

// Makes the folder name below dir, one part at a time, never through a link.
base::Error MkdirBeneath(int dir, const std::string& dest, const std::string& name) {
  // A duplicate, because the loop closes cur at every step and the caller still needs its own
  // descriptor.
  int cur = ::dup(dir);
  for (const auto& part : base::Split(name, "/")) {
    // Empty and "." parts add nothing, so "a//./b" makes a and then b inside it.
    if (part.empty() || part == ".") continue;
    // An existing entry is accepted here whatever its kind; the open below then rejects it unless
    // it is a real folder.
    if (::mkdirat(cur, std::string(part).c_str(), 0755) != 0 && errno != EEXIST) {
      // Saved before close, which may overwrite errno.
      int e = errno;
      ::close(cur);
      return base::PathErrno("mkdir", (fs::path(dest) / name).string(), e);
    }
    int next = ::openat(cur, std::string(part).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int e = errno;
    ::close(cur);
    if (next < 0) return base::PathErrno("open", (fs::path(dest) / name).string(), e);
    cur = next;
  }
  ::close(cur);
  return {};
}

// The repository's last part and the tag: what names an image alike in every mirror.
std::string MirroredName(const engineclient::reference::Reference& ref) {
  // For the path "library/tools" with the tag "v1" this gives "tools:v1". A path with no slash is
  // used whole, since rfind's npos plus one wraps to 0.
  return ref.Path.substr(ref.Path.rfind('/') + 1) + ":" + ref.Tag;
}

// The digest the VM trusts for image: its own pin, else the VM image's list. The host may pull
// the images from a mirror of the user's choosing, so a listed image is matched under any
// repository: the digest the engine must show is what keeps the programs the VM image's.
base::Result<std::string> TrustedDigest(const Config& cfg, const engineclient::reference::Reference& ref,
                                        const std::string& image) {
  // An image that carries its own digest is taken at that digest and the list is not consulted.
  if (!ref.Digest.empty()) return ref.Digest;
  std::ifstream in(cfg.P(cfg.trusted_binaries));
  std::string line;
  while (std::getline(in, line)) {
    auto fields = base::Fields(line);
    // A usable line has exactly two fields, the image and its digest; blank lines, comments and
    // lines of another shape are passed over.
    if (fields.size() != 2 || fields[0].starts_with("#")) continue;
    auto listed = engineclient::reference::ParseNormalizedNamed(fields[0]);
    // The first matching line wins. Listed images without a tag are ignored. A list that cannot be
    // opened yields no lines and so ends in the error below.
    if (listed && !listed->Tag.empty() && MirroredName(*listed) == MirroredName(ref)) return std::string(fields[1]);
  }
  return base::Errorf("binaries image %s is neither pinned by a digest nor listed in %s", image,
                      cfg.P(cfg.trusted_binaries));
}

// The image's identifier once the engine shows that it holds the trusted digest: the engine
// checked every layer against it when it pulled, and the container is then made from this
// identifier, so that a tag moved in between cannot swap the programs.
base::Result<std::string> CheckedImage(const base::Context& ctx, const Config& cfg, engineclient::client::Client& c,
                                       const std::string& image) {
  auto ref = engineclient::reference::ParseNormalizedNamed(image);
  if (!ref) return ref.error();
  auto want = TrustedDigest(cfg, *ref, image);
  if (!want) return want.error();
  auto inspect = c.ImageInspect(ctx, image);
  if (!inspect) return inspect.error();
  // An engine that sends no repository digests leaves nothing to compare, and the image is
  // refused.
  for (const auto& rd : inspect->RepoDigests.value_or(std::vector<std::string>{})) {
    auto at = rd.rfind('@');
    // An entry reads like "repo/tools@sha256:ab": what follows the last @ must equal the wanted
    // digest in full.
    if (at == std::string::npos || rd.substr(at + 1) != *want) continue;
    auto named = engineclient::reference::ParseNormalizedNamed(rd.substr(0, at));
    // The digest alone is not enough, the entry must also be for the repository that was asked
    // for.
    if (named && named->Name() == ref->Name()) return inspect->ID;
  }
  return base::Errorf("binaries image %s does not have the trusted digest %s", image, *want);
}

}  // namespace

// Unpacks an archive below dest, resolving every entry from one descriptor opened at the start.
// Only folders and plain files are accepted; a link, device or other kind ends the unpacking with
// an error. It stops at the first failure and leaves what was already written, so a caller that
// needs all or nothing has to unpack into a folder it can throw away, as cacheFromArchive does.
base::Error ExtractBeneath(httpclient::ReadCloser& in, const std::string& dest) {
  int dir = ::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return base::PathErrno("open", dest, errno);
  tarcache::Reader tr(in);
  base::Error err;
  for (;;) {
    auto h = tr.Next();
    if (!h) {
      // The end of the archive is the normal way out and leaves err empty; anything else the
      // reader reports is a failure.
      if (h.error() != base::ErrEOF) err = h.error();
      break;
    }
    if ((err = wasm::CheckName(h->Name))) break;
    std::string name = h->Name;
    while (name.starts_with("./")) name = name.substr(2);
    // An archive may list its own root as "./", which is dest itself and needs no work.
    if (name.empty() || name == ".") continue;
    if (h->Typeflag == '5') {
      if ((err = MkdirBeneath(dir, dest, name))) break;
      continue;
    }
    // In the tar format '0', a zero byte and '7' all mark regular file content.
    if (h->Typeflag != '0' && h->Typeflag != '\0' && h->Typeflag != '7') {
      err = base::Errorf("refusing %s: entries of type %q are not unpacked", h->Name, std::string(1, h->Typeflag));
      break;
    }
    // The mask keeps the permission bits and drops setuid, setgid and sticky.
    auto fd = wasm::OpenBeneath(dir, dest, name, static_cast<mode_t>(h->Mode & 0777));
    if (!fd) {
      err = fd.error();
      break;
    }
    // The mode holds also for a file that was there before.
    if (::fchmod(*fd, static_cast<mode_t>(h->Mode & 0777)) != 0) err = base::Errno(errno);
    // Content is written only if the mode could be set; the descriptor is closed in either case
    // before the loop ends.
    if (!err) err = wasm::WriteAll(*fd, tr);
    ::close(*fd);
    if (err) break;
  }
  ::close(dir);
  return err;
}

namespace {

// The archive of path in the container. Its statistics are not needed here, and not every
// engine sends them under the header the client's copy reads: the archive is asked for as
// that copy asks, without the header.
base::Result<httpclient::Body> Archive(const base::Context& ctx, engineclient::client::Client& client,
                                       const std::string& id, const std::string& path) {
  // The identifier is a path segment and the file a query value, so each gets its own escaping:
  // the slashes of "/binaries/kubelet" must not be read as part of the address.
  std::string url = base::Sprintf("http://%s/v%s/containers/%s/archive?path=%s", engineclient::client::DummyHost,
                                  client.ClientVersion(), base::PathEscape(id), base::QueryEscape(path));
  auto req = httpclient::NewRequestWithContext(ctx, "GET", url);
  if (!req) return req.error();
  auto resp = client.HTTPClient().Do(*req);
  if (!resp) return resp.error();
  if ((*resp)->StatusCode != 200) {
    // Reads at most 4096 bytes of the engine's message, so a long error body cannot fill memory or
    // the log.
    auto body = httpclient::ReadAtMost(*(*resp)->Body, 4096);
    (*resp)->Body->Close().IgnoreError();
    return base::Errorf("Error response from daemon: %s", std::string(base::TrimSpace(body ? *body : "")));
  }
  // Still open and unread: the caller takes the archive from it and closes it.
  return (*resp)->Body;
}

}  // namespace

// Shared by the code that creates staging folders and by populateCache, which deletes any left
// behind; both must use the same prefix.
constexpr const char* kStaging = ".incoming-";

// Makes the files of an archive appear in dir only when complete. The staging folder lies inside
// dir, so each rename stays on one file system and puts the whole file in place in one step. An
// archive with several files is moved entry by entry, so a failure midway leaves the earlier ones
// in place.
base::Error cacheFromArchive(httpclient::ReadCloser& tar, const std::string& dir) {
  std::string tmpl = dir + "/" + kStaging + "XXXXXX";
  // mkdtemp replaces the six X characters in the string itself, so tmpl holds the real name
  // afterwards.
  if (!::mkdtemp(tmpl.data())) return base::PathErrno("mkdir", tmpl, errno);
  std::string staging = tmpl;
  auto err = ExtractBeneath(tar, staging);
  std::error_code ec;
  // Does not move anything if the unpacking failed. The error-code forms of the iterator keep a
  // failed directory read from throwing.
  for (fs::directory_iterator it(staging, ec), end; !err && !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (::rename(it->path().c_str(), (dir + "/" + name).c_str()) != 0) err = base::PathErrno("rename", dir + "/" + name, errno);
  }
  // Must be looked at before remove_all reuses ec. An earlier unpacking or rename error takes
  // precedence.
  if (!err && ec) err = base::NewPathError("open", staging, base::Errno(ec.value()));
  // Runs on success and on failure alike; a failure to clean up is not reported, and the next
  // populateCache tries again.
  fs::remove_all(staging, ec);
  return err;
}

// The dest argument is a folder: the names inside the archive decide what the files are called.
// For /binaries/kubelet, populateCache later looks for kubelet in that folder.
base::Error copyFromContainer(const base::Context& ctx, engineclient::client::Client& client, const std::string& id,
                              const std::string& path, const std::string& dest) {
  auto body = Archive(ctx, client, id, path);
  if (!body) return base::Errorf("copying %s to container %s: %w", path, id, body.error());
  auto xerr = cacheFromArchive(**body, dest);
  (*body)->Close().IgnoreError();
  if (xerr) return base::Errorf("untaring to %s: %w", dest, xerr);
  return {};
}

// Can be repeated after a cut or failed fill: leftovers are deleted, files already in place are
// kept, and only missing ones are copied. The image is checked and a container is made on each
// run, even if nothing turns out to be missing.
base::Error populateCache(const base::Context& ctx, const Config& cfg, const std::string& image) {
  std::string dir = cfg.P(kCacheDir);
  std::error_code ec;
  fs::create_directories(dir, ec);
  // create_directories is subject to the umask, so the mode is set explicitly.
  if (!ec) ::chmod(dir.c_str(), 0755);
  if (ec) return Kube().Wrapf(base::NewPathError("mkdir", dir, base::Errno(ec.value())), "creating directory %s", dir);
  // What a fill cut short had unpacked but not yet put in place.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with(kStaging)) {
      // A separate code, so that a leftover that cannot be deleted does not end the loop through
      // ec.
      std::error_code ignored;
      fs::remove_all(it->path(), ignored);
    }
  }
  Log().Info("checking kubernetes binary cache");
  auto c = engineclient::client::NewClientWithOpts({engineclient::client::WithHost(cfg.engine_host)});
  if (!c) return Kube().Wrap(c.error(), "creating a norvak client");
  // Declared before the remover and therefore destroyed after it: removing the container still
  // needs an open client.
  struct Closer {
    engineclient::client::ClientPtr c;
    ~Closer() { c->Close().IgnoreError(); }
  } closer{*c};
  auto id = CheckedImage(ctx, cfg, **c, image);
  if (!id) return Kube().Wrapf(id.error(), "checking image %s", image);
  container::Config config;
  // The checked identifier, not the name that was passed in, so the container comes from the very
  // image whose digest was compared.
  config.Image = *id;
  // The container is created but not started here; its files are read through the archive request.
  // The empty name leaves the naming to the engine.
  auto created = (*c)->ContainerCreate(ctx, &config, nullptr, nullptr, nullptr, "");
  if (!created) return Kube().Wrapf(created.error(), "creating container from %s", image);
  struct Remover {
    const base::Context& ctx;
    engineclient::client::Client& c;
    std::string id;
    ~Remover() {
      // A container that is already gone is as good as removed; other failures are only logged, as
      // a destructor has no way to return them.
      if (auto err = c.ContainerRemove(ctx, id, {}); err && !engineclient::errdefs::IsNotFound(err)) {
        Log().Errorf("removing kubernetes container with id %s: %v", id, err);
      }
    }
  } remover{ctx, **c, created->ID};
  for (const char* name : kBinaries) {
    std::string file = dir + "/" + name;
    struct stat st {};
    // Existence is enough, because cacheFromArchive puts a file under this name only once it is
    // fully written.
    if (::stat(file.c_str(), &st) == 0) continue;
    // Only a missing file leads to a copy; any other stat failure stops the fill.
    if (errno != ENOENT) return Kube().Wrapf(base::PathErrno("stat", file, errno), "stat %s", file);
    if (auto err = copyFromContainer(ctx, **c, created->ID, std::string("/binaries/") + name, dir)) {
      return Kube().Wrapf(err, "copying %s from image %s", name, image);
    }
  }
  struct stat st {};
  // Kept in the cache as an archive and not unpacked here.
  if (::stat((dir + "/cni.tgz").c_str(), &st) != 0 && errno == ENOENT) {
    if (auto err = copyFromContainer(ctx, **c, created->ID, "/binaries/cni.tgz", dir)) {
      return Kube().Wrap(err, "copying cni.tgz");
    }
  }
  return {};
}

// Creates dest if needed and sets its mode even if it was there before, then unpacks the archive
// into it. The ending of the file's name decides whether it is read through gzip.
base::Error unTarFile(const std::string& archive, const std::string& dest, mode_t mode) {
  std::error_code ec;
  fs::create_directories(dest, ec);
  if (!ec && ::chmod(dest.c_str(), mode) != 0) ec = std::error_code(errno, std::generic_category());
  if (ec) return base::Errorf("creating %s: %w", dest, base::NewPathError("mkdir", dest, base::Errno(ec.value())));
  int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Errorf("opening tar file %s: %w", archive, base::PathErrno("open", archive, errno));
  httpclient::Body in = wasm::NewFileBody(fd);
  if (archive.ends_with(".tgz") || archive.ends_with(".gz")) {
    unsigned char magic[2] = {0, 0};
    // Checks the two bytes that open every gzip stream, so a wrong file gets a clear error. pread
    // leaves the file position alone, so the gzip reader still starts at the first byte.
    if (::pread(fd, magic, 2, 0) != 2 || magic[0] != 0x1f || magic[1] != 0x8b) {
      return base::Errorf("creating gzip reader %s: %w", archive, base::Error::New("gzip: invalid header"));
    }
    in = wasm::NewGzipReader(in);
  }
  auto err = ExtractBeneath(*in, dest);
  in->Close().IgnoreError();
  return err;
}

// With no configured search path, or with a slash in the program, the usual lookup applies.
// Otherwise only the configured folders are tried, in order, and the first hit wins.
base::Result<std::string> lookPath(const Config& cfg, const std::string& program) {
  if (cfg.search_path.empty() || program.find('/') != std::string::npos) return base::LookPath(program);
  for (const auto& d : base::Split(cfg.search_path, ":")) {
    // An empty part means the current folder, as in a shell: with ":/usr/bin" the first candidate
    // is "./kubectl".
    std::string p = (d.empty() ? std::string(".") : std::string(d)) + "/" + program;
    struct stat st {};
    // Folders can carry the execute bit too, hence the test for a regular file.
    if (::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0) return p;
  }
  return base::Errorf("exec: %q: executable file not found in $PATH", program);
}

// Runs a program to its end, bound to ctx. Both its output streams go to this process's stderr, so
// the caller gets only the success or the error.
base::Error invoke(const base::Context& ctx, const Config& cfg, const std::string& program,
                   const std::vector<std::string>& args) {
  auto path = lookPath(cfg, program);
  if (!path) return path.error();
  base::Command cmd(ctx, *path, args);
  cmd.Stdout = base::Stdio::Fd(2);
  cmd.Stderr = base::Stdio::Fd(2);
  std::string line = *path;
  for (const auto& a : args) line += " " + a;
  Log().Infof("running command: %s", line);
  return cmd.Run();
}

// Creates the source and sets its mode, but not the target, which must already exist for the mount
// to succeed.
base::Error makeBindMount(const std::string& source, const std::string& target, mode_t mode, bool recursive) {
  std::error_code ec;
  fs::create_directories(source, ec);
  if (!ec && ::chmod(source.c_str(), mode) != 0) ec = std::error_code(errno, std::generic_category());
  if (ec) return base::Errorf("creating %s: %w", source, base::NewPathError("mkdir", source, base::Errno(ec.value())));
  // A plain bind shows only the source's own file system; MS_REC brings along whatever is mounted
  // below it.
  unsigned long flags = MS_BIND | (recursive ? MS_REC : 0);
  if (::mount(source.c_str(), target.c_str(), nullptr, flags, nullptr) != 0) {
    return base::Errorf("mounting %s to %s: %w", source, target, base::Errno(errno));
  }
  return {};
}

// Two passes over the same manifests: the access rules of both are reconciled before either is
// applied, so the controllers do not start ahead of their permissions. The first failing command
// ends it. Both kubectl commands bring the cluster to the described state, so running this again
// is fine.
base::Error ensureKubeControllers(const base::Context& ctx, const Config& cfg) {
  std::string pvs = cfg.P("/var/lib/k8s-pvs");
  std::error_code ec;
  fs::create_directories(pvs, ec);
  if (ec) return Kube().Wrapf(base::NewPathError("mkdir", pvs, base::Errno(ec.value())), "creating directory %s", pvs);
  const std::string manifests[] = {cfg.P("/etc/kubeadm/storage-provisioner.yaml"),
                                   cfg.P("/etc/kubeadm/tunnelry-controller.yaml")};
  for (const auto& m : manifests) {
    if (auto err = invoke(ctx, cfg, "kubectl", {"auth", "reconcile", "-f", m})) {
      return Kube().Wrapf(err, "executing \"kubectl auth reconcile -f %s", m);
    }
  }
  for (const auto& m : manifests) {
    if (auto err = invoke(ctx, cfg, "kubectl", {"apply", "-f", m})) {
      return Kube().Wrapf(err, "executing \"kubectl apply -f %s", m);
    }
  }
  return {};
}

// Waits for the pods only if both manifests were applied. The two labels pick the containers by
// name, so they have to change together with the names in the manifests.
base::Error EnsureKubeControllers(const base::Context& ctx, const Config& cfg) {
  if (auto err = ensureKubeControllers(ctx, cfg)) return err;
  return newHealthChecker(cfg).waitForSystemPods(
      ctx, {"io.kubernetes.container.name=storage-provisioner", "io.kubernetes.container.name=tunnelry-controller"});
}

}  // namespace norvak::osmason::init::kubernetes

/*
 * Writes an image for several architectures as an OCI layout folder and pushes it to the registry
 * server with the skopeo program. WriteLayout works from the inside out, since each level names
 * the digest of the one below: layer and config, then a manifest per architecture, then the index,
 * then index.json. SkopeoCopy takes that folder and tag, asks SkopeoRegistryTransport which
 * transport reaches the server, and runs the copy through RunSkopeo. The work folder holds
 * skopeo's own state and can be shared by successive calls.
 */
#include "standins/registry/layout.h"

#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "base/format.h"
#include "base/json.h"
#include "base/process.h"
#include "base/strings.h"

namespace norvak::standins::registry {

namespace fs = std::filesystem;

namespace {

constexpr const char* kIndexType = "application/vnd.oci.image.index.v1+json";
constexpr const char* kManifestType = "application/vnd.oci.image.manifest.v1+json";
constexpr const char* kConfigType = "application/vnd.oci.image.config.v1+json";
constexpr const char* kLayerType = "application/vnd.oci.image.layer.v1.tar+gzip";

// Compresses in a single deflate call, so the output buffer must hold the whole result from the
// start. The input's size has to fit zlib's uInt.
base::Result<std::string> gzip(const std::string& bytes) {
  z_stream z{};
  // 31: a gzip wrapper, so the layer is what its media type says.
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return base::Errorf("gzip: cannot start");
  }
  // deflateBound gives the largest size this input can need; the string is cut to the bytes really
  // written after the call.
  std::string out(deflateBound(&z, bytes.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  // Anything but Z_STREAM_END means the stream is incomplete. The check comes after deflateEnd so
  // that zlib's state is freed on failure too.
  if (rc != Z_STREAM_END) return base::Errorf("gzip: %d", rc);
  return out;
}

// Stores the bytes as a blob of the layout; their descriptor's digest.
base::Result<std::string> putBlob(const fs::path& folder, const std::string& bytes) {
  const std::string digest = Digest(bytes);
  // The file name is the bare hex, without the seven characters of "sha256:". The blobs/sha256
  // folder must already exist; WriteLayout makes it first.
  const fs::path p = folder / "blobs" / "sha256" / digest.substr(7);
  std::ofstream out(p, std::ios::binary);
  out << bytes;
  // Closing writes out what is still buffered, so the check that follows also catches a failure at
  // that point, such as a full disk.
  out.close();
  if (!out) return base::Errorf("write %s: failed", p.string());
  return digest;
}

// `more` is raw JSON placed before the closing brace, so it must start with a comma when it is not
// empty, as the platform and annotation texts below do.
std::string descriptor(const char* type, const std::string& digest, size_t size, const std::string& more = "") {
  return base::Sprintf(R"({"mediaType":"%s","digest":"%s","size":%d%s})", type, digest, size, more);
}

}  // namespace

base::Result<Layout> WriteLayout(const std::string& folder, const std::string& tag, const LayoutImage& image) {
  std::error_code ec;
  fs::create_directories(fs::path(folder) / "blobs" / "sha256", ec);
  if (ec) return base::Errorf("mkdir %s: %s", folder, ec.message());
  // Stays empty without labels, which makes the config's member "config":{}; otherwise it is the
  // whole member, such as "Labels":{"a":"b"}.
  std::string labels = "";
  if (!image.labels.empty()) {
    auto l = base::json::Marshal(image.labels);
    if (!l) return l.error();
    labels = R"("Labels":)" + *l;
  }
  Layout out;
  std::vector<std::string> entries;
  for (const auto& arch : image.architectures) {
    // The architecture's name is part of the layer's bytes, so amd64 and arm64 get different layer
    // digests instead of sharing one blob.
    auto layer = gzip(image.layer + arch);
    if (!layer) return layer.error();
    // Marshal adds the quotes and escapes, which is why the format below has a bare %s for it. The
    // architecture names are pasted in unescaped and must be plain words.
    auto created = base::json::Marshal(image.created);
    if (!created) return created.error();
    const std::string config = base::Sprintf(
        R"({"created":%s,"architecture":"%s","os":"linux","config":{%s},"rootfs":{"type":"layers","diff_ids":[]}})",
        *created, arch, labels);
    auto configDigest = putBlob(folder, config);
    if (!configDigest) return configDigest.error();
    auto layerDigest = putBlob(folder, *layer);
    if (!layerDigest) return layerDigest.error();
    const std::string manifest = base::Sprintf(R"({"schemaVersion":2,"mediaType":"%s","config":%s,"layers":[%s]})",
                                               kManifestType, descriptor(kConfigType, *configDigest, config.size()),
                                               descriptor(kLayerType, *layerDigest, layer->size()));
    auto manifestDigest = putBlob(folder, manifest);
    if (!manifestDigest) return manifestDigest.error();
    // The platform sits in the index entry, where a client picks the manifest for its architecture
    // without opening each one.
    entries.push_back(descriptor(kManifestType, *manifestDigest, manifest.size(),
                                 base::Sprintf(R"(,"platform":{"architecture":"%s","os":"linux"})", arch)));
    out.layerSizes[arch] = static_cast<int64_t>(layer->size());
  }
  const std::string index =
      base::Sprintf(R"({"schemaVersion":2,"mediaType":"%s","manifests":[%s]})", kIndexType, base::Join(entries, ","));
  // The index is stored as a blob of its own and index.json merely points to it. The tag therefore
  // names the index, and a copy of all platforms ends under this digest.
  auto indexDigest = putBlob(folder, index);
  if (!indexDigest) return indexDigest.error();
  out.indexDigest = *indexDigest;
  auto refName = base::json::Marshal(tag);
  if (!refName) return refName.error();
  std::ofstream(fs::path(folder) / "oci-layout") << R"({"imageLayoutVersion":"1.0.0"})";
  std::ofstream(fs::path(folder) / "index.json")
      << base::Sprintf(R"({"schemaVersion":2,"manifests":[%s]})",
                       descriptor(kIndexType, *indexDigest, index.size(),
                                  R"(,"annotations":{"org.opencontainers.image.ref.name":)" + *refName + "}"));
  return out;
}

base::Result<std::string> RunSkopeo(const std::string& work, std::vector<std::string> args) {
  for (const char* sub : {"home", "tmp", "run"}) fs::create_directories(fs::path(work) / sub);
  const std::string auth = (fs::path(work) / "auth.json").string();
  // An existing file is kept, so credentials that an earlier run left in this work folder still
  // apply.
  if (!fs::exists(auth)) std::ofstream(auth) << "{}";
  base::Command cmd("skopeo", args);
  const char* path = std::getenv("PATH");
  // This list is the program's environment: home, temporary files and credentials all point into
  // `work`, so the settings of the user running the tests stay out of it.
  cmd.Env = std::vector<std::string>{"PATH=" + std::string(path ? path : "/usr/bin:/bin"), "HOME=" + work + "/home",
                                     "TMPDIR=" + work + "/tmp", "XDG_RUNTIME_DIR=" + work + "/run",
                                     "REGISTRY_AUTH_FILE=" + auth};
  auto [out, err] = cmd.CombinedOutput();
  if (err) return base::Errorf("skopeo %s: %s: %s", base::Join(args, " "), err.Message(), out);
  return out;
}

base::Result<std::string> SkopeoRegistryTransport(Server& server, const std::string& work) {
  static std::mutex mu;
  static std::string found;
  // The answer is kept for the whole process, whatever server or folder later calls pass. The lock
  // is held during the probing, so callers arriving together wait for one result instead of each
  // running skopeo.
  std::lock_guard lock(mu);
  if (!found.empty()) return found;
  auto help = RunSkopeo(work, {"copy", "--help"});
  if (!help) return help.error();
  auto at = help->find("Supported transports:");
  if (at == std::string::npos) return base::Errorf("skopeo lists no transports: %s", *help);
  // The names are on the line after the heading, separated by commas: "Supported transports:",
  // then for example "dir, oci", gives "dir" and "oci" once trimmed.
  std::string line = help->substr(at);
  line = line.substr(line.find('\n') + 1);
  line = line.substr(0, line.find('\n'));
  for (const auto& t : base::Split(line, ",")) {
    const std::string name(base::TrimSpace(t));
    // A transport is recognised by the server's request log growing during the inspect. Other
    // clients must leave the server alone meanwhile, or their requests would be credited to the
    // transport being tried.
    const size_t before = server.Requests().size();
    // The image need not exist: the registry's transport asks the server all the same.
    RunSkopeo(work, {"inspect", "--raw", "--tls-verify=false", name + "://" + server.Host() + "/probe/none:1"})
        .IgnoreError();
    if (server.Requests().size() > before) {
      found = name;
      return found;
    }
  }
  return base::Errorf("no skopeo transport among %q reaches the registry", line);
}

base::Error SkopeoCopy(Server& server, const std::string& work, const std::string& layout, const std::string& tag,
                       const std::string& target, const std::string& creds) {
  auto transport = SkopeoRegistryTransport(server, work);
  if (!transport) return transport.error();
  // --all takes every platform rather than the one of this machine, and --preserve-digests makes
  // skopeo fail rather than rewrite a manifest, so Layout::indexDigest stays valid on the server.
  // The server speaks plain HTTP, hence no TLS check.
  std::vector<std::string> args{"copy", "--all", "--preserve-digests", "--insecure-policy", "--dest-tls-verify=false"};
  if (!creds.empty()) {
    args.push_back("--dest-creds");
    args.push_back(creds);
  }
  args.push_back("oci:" + layout + ":" + tag);
  args.push_back(*transport + "://" + server.Host() + "/" + target);
  auto out = RunSkopeo(work, std::move(args));
  return out ? base::Error{} : out.error();
}

}  // namespace norvak::standins::registry

#include "common/cmd/corehost/internal/modules/utils/extract.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

#include "base/format.h"
#include "base/json.h"
#include "base/json_any.h"
#include "base/strings.h"
#include "base/time.h"
#include "common/pkg/archive/tar_writer.h"
#include "common/pkg/httpclient/fdbody.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/paths/paths.h"
#include "common/pkg/tarcache/untar.h"
#include "platform/env.h"
#include "registry/client/auth/auth.h"
#include "registry/client/client.h"
#include "registry/client/transport/transport.h"
#include "registry/service/service.h"

namespace norvak::corehost::modules::utils {
namespace {

namespace fs = std::filesystem;
namespace auth = registry::client::auth;

const logger::ComponentLogger& log() {
  static const logger::ComponentLogger l = logger::Component("Modules");
  return l;
}

// ---- files and digests ----

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  void Write(const char* p, size_t n) { EVP_DigestUpdate(ctx_, p, n); }
  std::string Digest() {
    unsigned char sum[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_, sum, &len);
    return "sha256:" + base::HexEncode(std::string_view(reinterpret_cast<const char*>(sum), len));
  }

 private:
  EVP_MD_CTX* ctx_;
};

std::string digestOf(std::string_view bytes) {
  Sha256 h;
  h.Write(bytes.data(), bytes.size());
  return h.Digest();
}

// "sha256:<hex>" as a path below blobs/, refused for anything else: the digest also names a file.
base::Result<std::string> blobPath(std::string_view digest) {
  auto colon = digest.find(':');
  if (colon == std::string_view::npos) return base::Errorf("invalid digest %q", digest);
  std::string alg(digest.substr(0, colon)), hex(digest.substr(colon + 1));
  if (alg != "sha256" || hex.size() != 64 ||
      !std::all_of(hex.begin(), hex.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); })) {
    return base::Errorf("invalid digest %q", digest);
  }
  return "blobs/" + alg + "/" + hex;
}

base::Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::PathErrno("open", path, errno ? errno : ENOENT);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

base::Result<std::string> makeTemp(const std::string& prefix) {
  std::string dir = platform::LookupEnv("TMPDIR").value_or("");
  if (dir.empty()) dir = "/tmp";
  std::string tmpl = dir + "/" + prefix + "XXXXXX";
  if (!::mkdtemp(tmpl.data())) return base::PathErrno("mkdtemp", tmpl, errno);
  return tmpl;
}

struct RemoveAll {
  std::string path;
  ~RemoveAll() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

// ---- descriptors ----

Descriptor descriptorOf(const base::json::Any& v) {
  Descriptor d;
  if (!v.is_object()) return d;
  if (auto m = v.find("mediaType"); m != v.end() && m->is_string()) d.mediaType = m->get<std::string>();
  if (auto m = v.find("digest"); m != v.end() && m->is_string()) d.digest = m->get<std::string>();
  if (auto m = v.find("size"); m != v.end() && m->is_number_integer()) d.size = m->get<int64_t>();
  if (auto p = v.find("platform"); p != v.end() && p->is_object()) {
    d.hasPlatform = true;
    if (auto o = p->find("os"); o != p->end() && o->is_string()) d.os = o->get<std::string>();
    if (auto a = p->find("architecture"); a != p->end() && a->is_string()) d.architecture = a->get<std::string>();
  }
  return d;
}

bool isIndex(std::string_view mt) { return mt == kMediaTypeOCIIndex || mt == kMediaTypeManifestList; }
bool isManifest(std::string_view mt) { return mt == kMediaTypeOCIManifest || mt == kMediaTypeManifest; }

// ---- credentials towards the module registry ----

// Hands the module registry's credentials to that registry and to the token realms it named,
// and to no other host a redirect or a challenge may point at.
class moduleCredentials : public auth::CredentialStore {
 public:
  explicit moduleCredentials(std::set<std::string> hosts) : hosts_(std::move(hosts)) {}
  std::pair<std::string, std::string> Basic(const base::URL& u) override {
    if (!hosts_.count(u.Host)) return {};
    auto c = RegistryCredentials(u.Host);
    if (!c.ok()) {
      log().Warnf("reading registry credentials for %s: %v", u.Host, c.error());
      return {};
    }
    return {c->user, c->password};
  }
  std::string RefreshToken(const base::URL&, const std::string&) override { return ""; }
  void SetRefreshToken(const base::URL&, const std::string&, const std::string&) override {}

 private:
  std::set<std::string> hosts_;
};

struct imageRef {
  std::string host, repository, digest;
};

base::Result<imageRef> parseRef(const std::string& reference) {
  auto slash = reference.find('/');
  auto at = reference.rfind('@');
  if (slash == std::string::npos || at == std::string::npos || at < slash) {
    return base::Errorf("invalid image reference %q", reference);
  }
  imageRef r{reference.substr(0, slash), reference.substr(slash + 1, at - slash - 1), reference.substr(at + 1)};
  if (r.repository.empty()) return base::Errorf("invalid image reference %q", reference);
  if (auto p = blobPath(r.digest); !p.ok()) return p.error();
  return r;
}

// ---- the fetch into a content folder ----

class fetcher {
 public:
  fetcher(const base::Context& ctx, registry::Repository& repo, std::string store, std::string os, std::string arch)
      : ctx_(ctx), repo_(repo), store_(std::move(store)), os_(std::move(os)), arch_(std::move(arch)) {}

  base::Result<Descriptor> Top(const std::string& digest) {
    auto manifests = repo_.Manifests(ctx_);
    if (!manifests.ok()) return manifests.error();
    auto m = (*manifests)->Get(ctx_, digest);
    if (!m.ok()) return m.error();
    auto payload = (*m)->Payload();
    if (!payload.ok()) return payload.error();
    Descriptor d{payload->MediaType, digest, static_cast<int64_t>(payload->Bytes.size())};
    if (auto err = keepManifest(d, payload->Bytes)) return err;
    if (auto err = children(d, payload->Bytes)) return err;
    return d;
  }

 private:
  base::Error walk(const Descriptor& d) {
    if (d.mediaType == kMediaTypeSignedManifest) return base::Errorf("%v not supported", d.mediaType);
    if (isIndex(d.mediaType) || isManifest(d.mediaType)) {
      auto manifests = repo_.Manifests(ctx_);
      if (!manifests.ok()) return manifests.error();
      auto m = (*manifests)->Get(ctx_, d.digest);
      if (!m.ok()) return m.error();
      auto payload = (*m)->Payload();
      if (!payload.ok()) return payload.error();
      if (auto err = keepManifest(d, payload->Bytes)) return err;
      return children(d, payload->Bytes);
    }
    return keepBlob(d);
  }

  base::Error children(const Descriptor& d, const std::string& bytes) {
    std::vector<Descriptor> next;
    if (isIndex(d.mediaType)) {
      auto listed = ParseIndex(bytes);
      if (!listed.ok()) return listed.error();
      for (auto& c : *listed) {
        if (os_.empty() || arch_.empty() || !c.hasPlatform || (c.os == os_ && c.architecture == arch_)) {
          next.push_back(c);
        }
      }
      if (!os_.empty() && !arch_.empty()) {
        std::stable_sort(next.begin(), next.end(),
                         [](const Descriptor& a, const Descriptor& b) { return a.hasPlatform && !b.hasPlatform; });
        if (next.empty()) {
          return base::Errorf("no match for platform in manifest: %w", base::Error::New("not found"));
        }
        next.resize(1);
      }
    } else if (isManifest(d.mediaType)) {
      auto m = ParseManifest(bytes);
      if (!m.ok()) return m.error();
      if (!m->config.digest.empty()) next.push_back(m->config);
      next.insert(next.end(), m->layers.begin(), m->layers.end());
    }
    for (const auto& c : next) {
      if (auto err = walk(c)) return err;
    }
    return {};
  }

  base::Error keepManifest(const Descriptor& d, const std::string& bytes) {
    if (digestOf(bytes) != d.digest) return base::Errorf("manifest %s: content does not match its digest", d.digest);
    auto rel = blobPath(d.digest);
    if (!rel.ok()) return rel.error();
    return writeWhole(store_ + "/" + *rel, bytes);
  }

  static base::Error writeWhole(const std::string& path, const std::string& bytes) {
    std::error_code ec;
    fs::create_directories(fs::path(path).parent_path(), ec);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    out.close();
    if (!out) return base::PathErrno("write", path, EIO);
    return {};
  }

  // Streams the blob to its file while hashing it: a blob whose bytes or length differ from
  // its descriptor is deleted and fails the fetch.
  base::Error keepBlob(const Descriptor& d) {
    auto rel = blobPath(d.digest);
    if (!rel.ok()) return rel.error();
    const std::string path = store_ + "/" + *rel;
    if (fs::exists(path)) return {};
    std::error_code ec;
    fs::create_directories(fs::path(path).parent_path(), ec);
    auto reader = repo_.Blobs(ctx_)->Open(ctx_, d.digest);
    if (!reader.ok()) return reader.error();
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return base::PathErrno("open", path, errno);
    Sha256 h;
    int64_t total = 0;
    base::Error err;
    std::vector<char> buf(1 << 16);
    for (;;) {
      auto n = (*reader)->Read(buf.data(), buf.size());
      if (!n.ok()) {
        if (!base::Is(n.error(), base::ErrEOF)) err = n.error();
        break;
      }
      if (*n == 0) break;
      total += static_cast<int64_t>(*n);
      if (d.size > 0 && total > d.size) {
        err = base::Errorf("blob %s: longer than its %d bytes", d.digest, d.size);
        break;
      }
      h.Write(buf.data(), *n);
      for (size_t off = 0; off < *n;) {
        ssize_t w = ::write(fd, buf.data() + off, *n - off);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) {
          err = base::PathErrno("write", path, errno);
          break;
        }
        off += static_cast<size_t>(w);
      }
      if (err) break;
    }
    (*reader)->Close().IgnoreError();
    if (::close(fd) != 0 && !err) err = base::PathErrno("close", path, errno);
    if (!err && h.Digest() != d.digest) err = base::Errorf("blob %s: content does not match its digest", d.digest);
    if (err) fs::remove(path, ec);
    return err;
  }

  const base::Context& ctx_;
  registry::Repository& repo_;
  std::string store_;
  std::string os_, arch_;
};

// ---- the image-layout archive ----

// One regular file of the layout, streamed from its source.
base::Error addFile(archive::TarWriter& w, const std::string& name, const std::string& source) {
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) return base::PathErrno("stat", source, errno);
  if (auto err = w.WriteHeader({.name = name, .size = st.st_size})) return err;
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return base::PathErrno("open", source, errno);
  std::vector<char> buf(1 << 16);
  base::Error err;
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = base::PathErrno("read", source, errno);
    if (n <= 0) break;
    if ((err = w.Write(std::string_view(buf.data(), static_cast<size_t>(n))))) break;
  }
  ::close(in);
  return err;
}

base::Error exportLayout(const std::string& store, const Descriptor& top, const std::string& reference, int fd) {
  base::json::Any desc = {{"mediaType", top.mediaType}, {"digest", top.digest}, {"size", top.size},
                          {"annotations", {{"org.opencontainers.image.ref.name", reference}}}};
  base::json::Any index = {{"schemaVersion", 2}, {"mediaType", std::string(kMediaTypeOCIIndex)},
                           {"manifests", base::json::Any::array({desc})}};
  {
    std::ofstream(store + "/index.json") << index.dump();
    std::ofstream(store + "/oci-layout") << R"({"imageLayoutVersion":"1.0.0"})";
  }
  archive::TarWriter w(archive::FdSink(fd));
  if (auto err = addFile(w, "oci-layout", store + "/oci-layout")) return err;
  if (auto err = addFile(w, "index.json", store + "/index.json")) return err;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(store + "/blobs", ec)) {
    if (!e.is_regular_file()) continue;
    auto rel = fs::relative(e.path(), store).string();
    if (auto err = addFile(w, rel, e.path().string())) return err;
  }
  return w.Close();
}

// ---- unpacking ----

// The decompressed bytes of a gzip stream (members one after the other), within the budget.
class gzipBody : public httpclient::ReadCloser {
 public:
  gzipBody(httpclient::ReadCloser& in, int64_t* budget) : in_(in), budget_(budget) {
    ok_ = inflateInit2(&z_, 15 + 16) == Z_OK;
  }
  ~gzipBody() override { inflateEnd(&z_); }
  bool ok() const { return ok_; }
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (done_) return base::ErrEOF;
    const size_t want = std::min<size_t>(n, 1 << 20);
    z_.next_out = reinterpret_cast<Bytef*>(buf);
    z_.avail_out = static_cast<uInt>(want);
    while (z_.avail_out == want) {
      if (z_.avail_in == 0) {
        auto got = in_.Read(in_buf_, sizeof in_buf_);
        if (!got.ok()) {
          if (!base::Is(got.error(), base::ErrEOF)) return got.error();
          // The stream may end only where a member does.
          if (!betweenMembers_) return base::Error::New("unexpected EOF");
          done_ = true;
          return base::ErrEOF;
        }
        z_.next_in = reinterpret_cast<Bytef*>(in_buf_);
        z_.avail_in = static_cast<uInt>(*got);
        continue;
      }
      // Bytes after a member's end start the next member, as gzip itself reads them.
      if (betweenMembers_) {
        if (inflateReset(&z_) != Z_OK) return base::Error::New("gzip: reset failed");
        betweenMembers_ = false;
      }
      int rc = inflate(&z_, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        betweenMembers_ = true;
        continue;
      }
      if (rc != Z_OK && rc != Z_BUF_ERROR) return base::Errorf("gzip: invalid data (%d)", rc);
    }
    size_t produced = want - z_.avail_out;
    *budget_ -= static_cast<int64_t>(produced);
    if (*budget_ < 0) return base::Error::New("unpacked content exceeds its size limit");
    return produced;
  }
  base::Error Close() override { return {}; }

 private:
  httpclient::ReadCloser& in_;
  int64_t* budget_;
  z_stream z_{};
  bool ok_ = false;
  bool done_ = false;
  bool betweenMembers_ = false;
  char in_buf_[1 << 16];
};

base::Error extractLayer(const std::string& root, const Descriptor& layer, const std::string& dest, int64_t* budget) {
  std::fprintf(stdout, "descriptor %s has media type %s\n", layer.digest.c_str(), layer.mediaType.c_str());
  if (layer.mediaType != kMediaTypeLayerGzip && layer.mediaType != kMediaTypeOCILayerGzip) {
    return base::Errorf("expected layer %s to have media type %s or %s, received %s", layer.digest,
                        kMediaTypeLayerGzip, kMediaTypeOCILayerGzip, layer.mediaType);
  }
  auto rel = blobPath(layer.digest);
  if (!rel.ok()) return base::Errorf("reading blob %s: %w", layer.digest, rel.error());
  int fd = ::open((root + "/" + *rel).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Errorf("reading blob %s: %w", layer.digest, base::Errno(errno));
  httpclient::FdBody blob(fd);
  return UnpackLayer(blob, dest, budget, layer.digest);
}

base::Error extractFromDigest(const std::string& root, const std::string& digest, const std::string& dest,
                              int64_t* budget) {
  auto rel = blobPath(digest);
  if (!rel.ok()) return base::Errorf("extracting digest %s: %w", digest, rel.error());
  auto bytes = readFile(root + "/" + *rel);
  if (!bytes.ok()) return base::Errorf("extracting digest %s: %w", digest, bytes.error());
  auto m = ParseManifest(*bytes);
  if (!m.ok()) return base::Errorf("unmarshalling manifest: %w", m.error());
  std::error_code ec;
  fs::create_directories(dest, ec);
  if (ec) return base::PathErrno("mkdir", dest, ec.value());
  for (const auto& layer : m->layers) {
    if (auto err = extractLayer(root, layer, dest, budget)) {
      return base::Errorf("extracting layer %s: %w", layer.digest, err);
    }
  }
  return {};
}

}  // namespace

std::string ManifestNotFoundError::Message() const {
  return base::Sprintf("unable to find manifest for %s/%s", os, platform);
}

base::Result<std::vector<Descriptor>> ParseIndex(std::string_view bytes) {
  base::json::Any doc;
  if (auto err = base::json::Unmarshal(bytes, doc)) return err;
  if (!doc.is_object()) return base::Error::New("index is not an object");
  std::vector<Descriptor> out;
  if (auto m = doc.find("manifests"); m != doc.end() && m->is_array()) {
    for (const auto& e : *m) out.push_back(descriptorOf(e));
  }
  return out;
}

base::Result<ParsedManifest> ParseManifest(std::string_view bytes) {
  base::json::Any doc;
  if (auto err = base::json::Unmarshal(bytes, doc)) return err;
  if (!doc.is_object()) return base::Error::New("manifest is not an object");
  ParsedManifest out;
  if (auto c = doc.find("config"); c != doc.end()) out.config = descriptorOf(*c);
  if (auto l = doc.find("layers"); l != doc.end() && l->is_array()) {
    for (const auto& e : *l) out.layers.push_back(descriptorOf(e));
  }
  return out;
}

base::Result<Credentials> RegistryCredentials(const std::string& host) {
  auto user = platform::LookupEnv("NORVAK_HUB_USER");
  auto password = platform::LookupEnv("NORVAK_HUB_PASSWORD");
  if (user && password && !user->empty() && !password->empty()) return Credentials{*user, *password};
  log().WithField("host", host).Debug("checking for registry auth config");
  const std::string file = paths::Home(".norvak", "config.json");
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    if (errno == ENOENT || !fs::exists(file)) return Credentials{};
    return base::PathErrno("open", file, errno);
  }
  base::json::Any doc;
  if (auto err = base::json::Unmarshal(std::string(std::istreambuf_iterator<char>(in), {}), doc)) return err;
  if (!doc.is_object()) return Credentials{};
  const base::json::Any* auths = nullptr;
  for (const auto& [key, value] : doc.items()) {
    if (base::EqualFold(key, "auths") && value.is_object()) auths = &value;
  }
  if (!auths) return Credentials{};
  auto entry = auths->find(host);
  if (entry == auths->end() || !entry->is_object()) return Credentials{};
  std::string encoded;
  for (const auto& [key, value] : entry->items()) {
    if (base::EqualFold(key, "auth") && value.is_string()) encoded = value.get<std::string>();
  }
  auto decoded = base::Base64Decode(encoded);
  if (!decoded.ok()) return decoded.error();
  auto colon = decoded->find(':');
  if (colon == std::string::npos) {
    log().Debugf("skipping not user/password auth for registry %s", host);
    return Credentials{};
  }
  Credentials c{decoded->substr(0, colon), decoded->substr(colon + 1)};
  log().Debugf("using auth for registry %s: user=%s", host, c.user);
  return c;
}

base::Error Retry(const base::Context& ctx, int count, base::Duration delay, const std::function<base::Error()>& attempt) {
  base::Error last;
  for (int i = 1; i <= count; ++i) {
    if (i > 1) {
      std::fprintf(stderr, "%s retry %d after error: %s\n", base::FormatTimeString(base::Now()).c_str(), i - 1,
                   last.Message().c_str());
      if (ctx.WaitFor(delay)) return ctx.Err();
    }
    last = attempt();
    if (!last) return {};
  }
  return base::Errorf("after %d attempts, last error: %s", count, last.Message());
}

base::Error PullPlatform(const base::Context& ctx, const PullOptions& options, const std::string& reference,
                         const std::string& archive, const std::string& os, const std::string& arch) {
  std::error_code ec;
  fs::create_directories(fs::path(archive).parent_path(), ec);
  if (ec) return base::Errorf("creating destination directory %s: %w", fs::path(archive).parent_path().string(),
                              base::Errno(ec.value()));
  // Only the owner reads what was pulled with the user's registry credentials.
  int fd = ::open(archive.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return base::Errorf("creating destination file %s: %w", archive, base::Errno(errno));
  struct closer {
    int fd;
    ~closer() { ::close(fd); }
  } closeArchive{fd};
  auto tmp = makeTemp("norvak-pull");
  if (!tmp.ok()) return base::Errorf("creating temp directory: %w", tmp.error());
  RemoveAll cleanup{*tmp};

  auto ref = parseRef(reference);
  if (!ref.ok()) return base::Errorf("fetching image: %w", ref.error());
  auto endpoint = base::ParseURL(options.registryURL);
  if (!endpoint.ok()) return base::Errorf("fetching image: %w", endpoint.error());
  if (endpoint->Host != ref->host) {
    return base::Errorf("fetching image: %w",
                        base::Errorf("image %q is not in the module registry %s", reference, endpoint->Host));
  }
  Descriptor top;
  auto err = Retry(ctx, options.attempts, options.retryDelay, [&]() -> base::Error {
    auto ping = registry::client::transport::NewTransport(options.transport, {});
    auto challenges = registry::service::PingV2Registry(*endpoint, ping);
    if (!challenges.ok()) return challenges.error();
    std::set<std::string> hosts{endpoint->Host};
    if (auto listed = (*challenges)->GetChallenges(*endpoint); listed.ok()) {
      for (const auto& c : *listed) {
        if (auto realm = c.Parameters.find("realm"); realm != c.Parameters.end()) {
          if (auto u = base::ParseURL(realm->second); u.ok()) hosts.insert(u->Host);
        }
      }
    }
    auto creds = std::make_shared<moduleCredentials>(hosts);
    auto authorizer = auth::NewAuthorizer(
        *challenges, {auth::NewTokenHandler(ping, creds, ref->repository, {"pull"}), auth::NewBasicHandler(creds)});
    auto rt = registry::client::transport::NewTransport(options.transport, {authorizer});
    registry::Named name;
    name.Path = ref->repository;
    auto repo = registry::client::NewRepository(name, options.registryURL, rt);
    if (!repo.ok()) return repo.error();
    fetcher f(ctx, **repo, *tmp, os, arch);
    auto got = f.Top(ref->digest);
    if (!got.ok()) return got.error();
    top = *got;
    return {};
  });
  if (err) return base::Errorf("fetching image: %w", err);
  return exportLayout(*tmp, top, reference, fd);
}

base::Error Extract(const std::string& archive, const std::string& arch, const std::string& os,
                    const std::string& destination, int64_t maxUnpackedBytes) {
  auto tmp = makeTemp("norvak-tar-extract");
  if (!tmp.ok()) return base::Errorf("creating temp directory for untar: %w", tmp.error());
  RemoveAll cleanup{*tmp};
  int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Errorf("opening tar file %s: %w", archive, base::Errno(errno));
  {
    httpclient::FdBody in(fd);
    if (auto err = tarcache::UntarTo(in, *tmp, {.makeParents = true})) {
      return base::Errorf("untaring %s: %w", archive, err);
    }
  }
  auto indexBytes = readFile(*tmp + "/index.json");
  if (!indexBytes.ok()) return base::Errorf("reading %s/index.json: %w", *tmp, indexBytes.error());
  auto index = ParseIndex(*indexBytes);
  if (!index.ok()) return base::Errorf("unmarshalling index: %w", index.error());
  if (index->size() != 1) return base::Error::New("expected exactly one image manifest");
  const Descriptor top = (*index)[0];
  auto rel = blobPath(top.digest);
  if (!rel.ok()) return base::Errorf("reading blob %s: %w", top.digest, rel.error());
  auto blob = readFile(*tmp + "/" + *rel);
  if (!blob.ok()) return base::Errorf("reading blob %s: %w", top.digest, blob.error());
  int64_t budget = maxUnpackedBytes;
  if (top.mediaType == kMediaTypeManifest || top.mediaType == kMediaTypeOCIManifest) {
    return extractFromDigest(*tmp, top.digest, destination, &budget);
  }
  if (isIndex(top.mediaType)) {
    auto listed = ParseIndex(*blob);
    if (!listed.ok()) {
      return top.mediaType == kMediaTypeOCIIndex ? base::Errorf("unmarshalling index: %w", listed.error())
                                                 : base::Errorf("unmarshalling manifest list: %w", listed.error());
    }
    for (const auto& d : *listed) {
      const bool typeOK = top.mediaType == kMediaTypeManifestList || d.mediaType == kMediaTypeOCIManifest;
      if (typeOK && d.hasPlatform && d.os == os && d.architecture == arch) {
        return extractFromDigest(*tmp, d.digest, destination, &budget);
      }
    }
    return base::Error(std::make_shared<ManifestNotFoundError>(os, arch));
  }
  return base::Errorf("unknown mediaType in manifest: %s", top.mediaType);
}

base::Error ContainerdImageExtractor::ExtractFromImage(const base::Context& ctx, const std::string& reference,
                                                       const std::string& os, const std::string& arch,
                                                       const std::string& destination) {
  log().Infof("Extracting image %q to %q", reference, destination);
  auto tmp = makeTemp("norvak-tar-extract");
  if (!tmp.ok()) return tmp.error();
  RemoveAll cleanup{*tmp};
  const std::string archive = *tmp + "/save.tar";
  if (auto err = PullPlatform(ctx, options, reference, archive, os, arch)) return err;
  return Extract(archive, arch, os, destination, options.maxUnpackedBytes);
}

base::Error UnpackLayer(httpclient::ReadCloser& blob, const std::string& destination, int64_t* budget,
                        const std::string& digest) {
  gzipBody gz(blob, budget);
  if (!gz.ok()) return base::Errorf("decompressing %s: %w", digest, base::Error::New("gzip: init"));
  return tarcache::UntarTo(gz, destination, {.makeParents = true});
}

}  // namespace norvak::corehost::modules::utils

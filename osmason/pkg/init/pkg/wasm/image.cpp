#include "osmason/pkg/init/pkg/wasm/image.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>

#include "base/describe.h"
#include "base/format.h"
#include "base/json.h"
#include "base/regex.h"
#include "base/strings.h"
#include "base/url.h"
#include "common/pkg/httpclient/fdbody.h"

namespace norvak::osmason::init::wasm {

namespace {

struct JSONPlatform {
  std::string os;
  std::string architecture;
};
BOOST_DESCRIBE_STRUCT(JSONPlatform, (), (os, architecture))
struct JSONDescriptor {
  std::string mediaType;
  std::string digest;
  int64_t size = 0;
  std::optional<JSONPlatform> platform;
};
BOOST_DESCRIBE_STRUCT(JSONDescriptor, (), (mediaType, digest, size, platform))
struct JSONManifest {
  std::string mediaType;
  std::vector<JSONDescriptor> layers;
  std::vector<JSONDescriptor> manifests;
};
BOOST_DESCRIBE_STRUCT(JSONManifest, (), (mediaType, layers, manifests))
struct JSONToken {
  std::string token;
  std::string access_token;
};
BOOST_DESCRIBE_STRUCT(JSONToken, (), (token, access_token))

constexpr const char* kAccept =
    "application/vnd.oci.image.index.v1+json, application/vnd.oci.image.manifest.v1+json, "
    "application/vnd.norvak.distribution.manifest.list.v2+json, "
    "application/vnd.norvak.distribution.manifest.v2+json";

bool ValidDigest(const std::string& d) {
  static const auto* re = new base::Regexp(base::Regexp::MustCompile("^sha256:[0-9a-f]{64}$"));
  return re->MatchString(d);
}

base::Result<Descriptor> CheckDescriptor(const JSONDescriptor& j) {
  // The digest becomes part of a URL and names what is checked: nothing else may pass.
  if (!ValidDigest(j.digest)) return base::Errorf("invalid digest %q in manifest", j.digest);
  if (j.size < 0) return base::Errorf("invalid size %d of %s in manifest", j.size, j.digest);
  return Descriptor{j.mediaType, j.digest, j.size};
}

class GzipBody : public httpclient::ReadCloser {
 public:
  explicit GzipBody(httpclient::Body inner) : inner_(std::move(inner)) { ok_ = inflateInit2(&z_, 16 + MAX_WBITS) == Z_OK; }
  ~GzipBody() override { inflateEnd(&z_); }
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (!ok_) return base::Error::New("gzip: cannot start the decompressor");
    if (ended_) return base::ErrEOF;
    z_.next_out = reinterpret_cast<Bytef*>(buf);
    z_.avail_out = static_cast<uInt>(std::min<size_t>(n, 1 << 30));
    for (;;) {
      if (z_.avail_in == 0) {
        auto got = inner_->Read(in_, sizeof(in_));
        if (!got.ok()) return got.error() == base::ErrEOF ? base::ErrUnexpectedEOF : got.error();
        z_.next_in = reinterpret_cast<Bytef*>(in_);
        z_.avail_in = static_cast<uInt>(*got);
      }
      int rc = inflate(&z_, Z_NO_FLUSH);
      size_t produced = static_cast<size_t>(reinterpret_cast<char*>(z_.next_out) - buf);
      if (rc == Z_STREAM_END) {
        ended_ = true;
        if (produced == 0) return base::ErrEOF;
        return produced;
      }
      if (rc != Z_OK && rc != Z_BUF_ERROR) return base::Error::New("gzip: invalid data");
      if (produced > 0) return produced;
    }
  }
  base::Error Close() override { return inner_->Close(); }

 private:
  httpclient::Body inner_;
  z_stream z_{};
  char in_[16 * 1024];
  bool ok_ = false, ended_ = false;
};

bool Loopback(const std::string& domain) {
  std::string host = domain;
  if (host.starts_with("[")) host = host.substr(1, host.find(']') - 1);
  else if (auto colon = host.rfind(':'); colon != std::string::npos) host = host.substr(0, colon);
  return host == "localhost" || host.ends_with(".localhost") || host.starts_with("127.") || host == "::1";
}

// key="value" pairs of a Bearer challenge.
std::map<std::string, std::string> ChallengeParams(std::string_view header) {
  std::map<std::string, std::string> out;
  static const auto* re = new base::Regexp(base::Regexp::MustCompile(R"re(([A-Za-z]+)="([^"]*)")re"));
  for (const auto& m : re->FindAllStringSubmatch(std::string(header), -1)) out[base::ToLower(m[1])] = m[2];
  return out;
}

class Registry : public std::enable_shared_from_this<Registry> {
 public:
  Registry(RemoteOptions opts, const engineclient::reference::Reference& ref)
      : opts_(std::move(opts)), base_((Loopback(ref.Domain) ? "http://" : "https://") + ref.Domain + "/v2/" + ref.Path),
        scope_("repository:" + ref.Path + ":pull") {
    if (!opts_.client) opts_.client = std::make_shared<httpclient::Client>();
  }

  // A GET of base/rest, with an anonymous pull token when the registry asks for one.
  base::Result<httpclient::ResponsePtr> Get(const base::Context& ctx, const std::string& rest, const char* accept) {
    for (int attempt = 0;; ++attempt) {
      auto req = httpclient::NewRequestWithContext(ctx, "GET", base_ + rest);
      if (!req) return req.error();
      if (accept) (*req)->Header.Set("Accept", accept);
      if (!token_.empty()) (*req)->Header.Set("Authorization", "Bearer " + token_);
      auto resp = opts_.client->Do(*req);
      if (!resp) return resp.error();
      auto r = *resp;
      if (r->StatusCode == 401 && attempt == 0) {
        std::string challenge = r->Header.Get("Www-Authenticate");
        httpclient::ReadAtMost(*r->Body, 64 << 10).IgnoreError();
        r->Body->Close().IgnoreError();
        if (auto err = FetchToken(ctx, challenge)) return err;
        continue;
      }
      if (r->StatusCode != 200) {
        auto body = httpclient::ReadAtMost(*r->Body, 4096);
        r->Body->Close().IgnoreError();
        return base::Errorf("GET %s: unexpected status %s: %s", base_ + rest, r->Status,
                            std::string(base::TrimSpace(body ? *body : std::string())));
      }
      return r;
    }
  }

  base::Result<std::pair<std::string, std::string>> GetManifest(const base::Context& ctx, const std::string& reference,
                                                               bool by_digest) {
    auto resp = Get(ctx, "/manifests/" + reference, kAccept);
    if (!resp) return resp.error();
    auto body = httpclient::ReadAtMost(*(*resp)->Body, opts_.max_manifest + 1);
    (*resp)->Body->Close().IgnoreError();
    if (!body) return body.error();
    if (body->size() > opts_.max_manifest) return base::Errorf("manifest %s is larger than %d bytes", reference, opts_.max_manifest);
    if (by_digest && SHA256Digest(*body) != reference) {
      return base::Errorf("manifest %s: digest mismatch: got %s", reference, SHA256Digest(*body));
    }
    return std::make_pair((*resp)->Header.Get("Content-Type"), std::move(*body));
  }

  const RemoteOptions& opts() const { return opts_; }

 private:
  base::Error FetchToken(const base::Context& ctx, const std::string& challenge) {
    if (!base::ToLower(challenge).starts_with("bearer ")) {
      return base::Errorf("registry %s asks for credentials (%s): only anonymous pulls are supported", base_, challenge);
    }
    auto params = ChallengeParams(challenge.substr(7));
    auto realm = base::ParseURL(params["realm"]);
    if (params["realm"].empty() || !realm || (realm->Scheme != "https" && realm->Scheme != "http")) {
      return base::Errorf("registry %s: invalid token realm %q", base_, params["realm"]);
    }
    auto url = *realm;
    auto query = url.Query();
    if (!params["service"].empty()) query["service"] = {params["service"]};
    query["scope"] = {params.count("scope") ? params["scope"] : scope_};
    url.RawQuery = base::EncodeValues(query);
    auto req = httpclient::NewRequestWithContext(ctx, "GET", url.String());
    if (!req) return req.error();
    auto resp = opts_.client->Do(*req);
    if (!resp) return resp.error();
    auto body = httpclient::ReadAtMost(*(*resp)->Body, 1 << 20);
    (*resp)->Body->Close().IgnoreError();
    if (!body) return body.error();
    if ((*resp)->StatusCode != 200) return base::Errorf("fetching a pull token: unexpected status %s", (*resp)->Status);
    JSONToken tok;
    if (auto err = base::json::Unmarshal(*body, tok)) return base::Wrap(err, "decoding the pull token");
    token_ = tok.token.empty() ? tok.access_token : tok.token;
    if (token_.empty()) return base::Error::New("fetching a pull token: no token in the answer");
    return {};
  }

  RemoteOptions opts_;
  std::string base_, scope_;
  std::string token_;  // never logged
};

// A layer whose blob waits in an unnamed file until its digest is known to be right: nothing
// of an unchecked blob reaches the target, wherever it came from.
class CheckedLayer : public Layer {
 public:
  CheckedLayer(std::string scratch, Descriptor desc) : scratch_(std::move(scratch)), desc_(std::move(desc)) {}

  base::Result<httpclient::Body> Uncompressed() override {
    bool gzip = desc_.MediaType.find("gzip") != std::string::npos;
    if (!gzip && !desc_.MediaType.ends_with(".tar") && !desc_.MediaType.ends_with("layer.v1.tar")) {
      return base::Errorf("layer %s: unsupported media type %q", desc_.Digest, desc_.MediaType);
    }
    int fd = ::open(scratch_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) return base::PathErrno("open", scratch_, errno);
    auto file = std::make_shared<httpclient::FdBody>(fd);
    auto blob = Open();
    if (!blob) return blob.error();
    base::Error err = CopyChecked(**blob, fd);
    (*blob)->Close().IgnoreError();
    if (err) return err;
    if (::lseek(fd, 0, SEEK_SET) < 0) return base::Errno(errno);
    if (gzip) return httpclient::Body(std::make_shared<GzipBody>(file));
    return httpclient::Body(file);
  }

 protected:
  // The blob's bytes as its source holds them.
  virtual base::Result<httpclient::Body> Open() = 0;
  const Descriptor& desc() const { return desc_; }

 private:
  base::Error CopyChecked(httpclient::ReadCloser& body, int fd) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
    int64_t total = 0;
    char buf[64 * 1024];
    for (;;) {
      auto got = body.Read(buf, sizeof(buf));
      if (!got) {
        if (got.error() != base::ErrEOF) return got.error();
        break;
      }
      total += static_cast<int64_t>(*got);
      if (total > desc_.Size) {
        return base::Errorf("layer %s: more than the %d bytes its manifest gives", desc_.Digest, desc_.Size);
      }
      EVP_DigestUpdate(md.get(), buf, *got);
      for (size_t off = 0; off < *got;) {
        ssize_t n = ::write(fd, buf + off, *got - off);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return base::Errno(errno);
        off += static_cast<size_t>(n);
      }
    }
    unsigned char sum[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_DigestFinal_ex(md.get(), sum, &len);
    std::string got = "sha256:";
    for (unsigned i = 0; i < len; ++i) got += base::Sprintf("%02x", sum[i]);
    if (got != desc_.Digest || total != desc_.Size) {
      return base::Errorf("layer %s: digest mismatch: got %s (%d bytes)", desc_.Digest, got, total);
    }
    return {};
  }

  std::string scratch_;
  Descriptor desc_;
};

class RemoteLayer : public CheckedLayer {
 public:
  RemoteLayer(std::shared_ptr<Registry> reg, base::Context ctx, Descriptor desc)
      : CheckedLayer(reg->opts().scratch_dir, std::move(desc)), reg_(std::move(reg)), ctx_(std::move(ctx)) {}

 protected:
  base::Result<httpclient::Body> Open() override {
    auto resp = reg_->Get(ctx_, "/blobs/" + desc().Digest, nullptr);
    if (!resp) return resp.error();
    return (*resp)->Body;
  }

 private:
  std::shared_ptr<Registry> reg_;
  base::Context ctx_;
};

// A blob of an image layout folder; its digest was checked to be well formed when its
// manifest was read, so it names a file of the folder and nothing else.
std::string LayoutBlob(const std::string& layout, const std::string& digest) {
  return layout + "/blobs/sha256/" + digest.substr(std::string_view("sha256:").size());
}

class ShippedLayer : public CheckedLayer {
 public:
  ShippedLayer(std::string layout, std::string scratch, Descriptor desc)
      : CheckedLayer(std::move(scratch), std::move(desc)), layout_(std::move(layout)) {}

 protected:
  base::Result<httpclient::Body> Open() override { return httpclient::OpenFileBody(LayoutBlob(layout_, desc().Digest)); }

 private:
  std::string layout_;
};

class ListedImage : public Image {
 public:
  using LayerFunc = std::function<std::shared_ptr<Layer>(const Descriptor&)>;
  ListedImage(std::vector<Descriptor> layers, LayerFunc layer) : layers_(std::move(layers)), layer_(std::move(layer)) {}
  base::Result<std::vector<std::shared_ptr<Layer>>> Layers() override {
    std::vector<std::shared_ptr<Layer>> out;
    for (const auto& d : layers_) out.push_back(layer_(d));
    return out;
  }

 private:
  std::vector<Descriptor> layers_;
  LayerFunc layer_;
};

// A manifest's content type and bytes, by tag or by digest (then checked against it).
using GetManifestFunc =
    std::function<base::Result<std::pair<std::string, std::string>>(const std::string& reference, bool byDigest)>;

// The image manifest for the platform: the one named, or the child of the index named.
base::Result<Manifest> ResolveManifest(const GetManifestFunc& get, const engineclient::reference::Reference& ref,
                                       const Platform& platform) {
  bool byDigest = !ref.Digest.empty();
  if (byDigest && !ValidDigest(ref.Digest)) return base::Errorf("unsupported digest %q", ref.Digest);
  auto got = get(byDigest ? ref.Digest : ref.Tag.empty() ? "latest" : ref.Tag, byDigest);
  if (!got) return got.error();
  auto m = ParseManifest(got->first, got->second);
  if (!m || !m->IsIndex()) return m;
  const Manifest::Entry* chosen = nullptr;
  for (const auto& e : m->Manifests) {
    if (e.For.OS == platform.OS && e.For.Architecture == platform.Architecture) {
      chosen = &e;
      break;
    }
  }
  if (!chosen) return base::Errorf("no child with platform %s/%s in index %s", platform.OS, platform.Architecture, ref.String());
  auto child = get(chosen->Target.Digest, true);
  if (!child) return child.error();
  auto c = ParseManifest(child->first, child->second);
  if (c && c->IsIndex()) return base::Errorf("manifest %s is an index inside an index", chosen->Target.Digest);
  return c;
}

}  // namespace

httpclient::Body NewFileBody(int fd) { return std::make_shared<httpclient::FdBody>(fd); }

httpclient::Body NewGzipReader(httpclient::Body compressed) { return std::make_shared<GzipBody>(std::move(compressed)); }

std::string SHA256Digest(std::string_view data) {
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), sum, &len, EVP_sha256(), nullptr);
  std::string out = "sha256:";
  for (unsigned i = 0; i < len; ++i) out += base::Sprintf("%02x", sum[i]);
  return out;
}

base::Result<Manifest> ParseManifest(const std::string& content_type, std::string_view body) {
  JSONManifest j;
  if (auto err = base::json::Unmarshal(body, j)) return base::Wrap(err, "decoding manifest");
  Manifest m;
  m.MediaType = j.mediaType.empty() ? std::string(base::TrimSpace(base::Split(content_type, ";")[0])) : j.mediaType;
  for (const auto& l : j.layers) {
    auto d = CheckDescriptor(l);
    if (!d) return d.error();
    m.Layers.push_back(*d);
  }
  for (const auto& e : j.manifests) {
    auto d = CheckDescriptor(e);
    if (!d) return d.error();
    Platform p;
    if (e.platform) p = {e.platform->os, e.platform->architecture};
    m.Manifests.push_back({*d, p});
  }
  return m;
}

FetchFunc Remote(RemoteOptions opts) {
  return [opts](const base::Context& ctx, const engineclient::reference::Reference& ref,
                const Platform& platform) -> base::Result<std::shared_ptr<Image>> {
    auto reg = std::make_shared<Registry>(opts, ref);
    auto m = ResolveManifest([&](const std::string& r, bool byDigest) { return reg->GetManifest(ctx, r, byDigest); },
                             ref, platform);
    if (!m) return m.error();
    return std::shared_ptr<Image>(std::make_shared<ListedImage>(
        m->Layers, [reg, ctx](const Descriptor& d) { return std::make_shared<RemoteLayer>(reg, ctx, d); }));
  };
}

FetchFunc Shipped(ShippedOptions opts, FetchFunc fallback) {
  return [opts, fallback](const base::Context& ctx, const engineclient::reference::Reference& ref,
                          const Platform& platform) -> base::Result<std::shared_ptr<Image>> {
    // Only a digest names what the folder holds; a tag could mean another image by now.
    if (ref.Digest.empty() || !ValidDigest(ref.Digest) || !std::filesystem::exists(LayoutBlob(opts.layout, ref.Digest))) {
      return fallback(ctx, ref, platform);
    }
    auto get = [&](const std::string& digest, bool) -> base::Result<std::pair<std::string, std::string>> {
      if (!ValidDigest(digest)) return base::Errorf("unsupported digest %q", digest);
      auto body = httpclient::OpenFileBody(LayoutBlob(opts.layout, digest));
      if (!body) return body.error();
      auto data = httpclient::ReadAtMost(**body, opts.max_manifest + 1);
      (*body)->Close().IgnoreError();
      if (!data) return data.error();
      if (data->size() > opts.max_manifest) return base::Errorf("manifest %s is larger than %d bytes", digest, opts.max_manifest);
      if (SHA256Digest(*data) != digest) return base::Errorf("manifest %s: digest mismatch: got %s", digest, SHA256Digest(*data));
      return std::make_pair(std::string(), std::move(*data));
    };
    auto m = ResolveManifest(get, ref, platform);
    if (!m) return m.error();
    return std::shared_ptr<Image>(std::make_shared<ListedImage>(m->Layers, [opts](const Descriptor& d) {
      return std::make_shared<ShippedLayer>(opts.layout, opts.scratch_dir, d);
    }));
  };
}

}  // namespace norvak::osmason::init::wasm

// The ground of the registry client: content descriptors, the process-wide manifest registry
// that turns bytes and a content type into a typed manifest, the services of a repository
// and their options, and the fixed errors they share.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/describe.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "engineclient/api/types/ocispec/ocispec.h"
#include "engineclient/reference/reference.h"
#include "common/pkg/httpclient/httpclient.h"

namespace norvak::registry {

using Named = engineclient::reference::Reference;
using Platform = engineclient::api::types::ocispec::Platform;

// One piece of content, by digest.
struct Descriptor {
  std::string MediaType;
  int64_t Size = 0;
  std::string Digest;
  std::vector<std::string> URLs;
  std::map<std::string, std::string> Annotations;
  std::optional<registry::Platform> Platform;

  registry::Descriptor GetDescriptor() const { return *this; }
  friend bool operator==(const Descriptor&, const Descriptor&) = default;
};
BOOST_DESCRIBE_STRUCT(Descriptor, (), (MediaType, Size, Digest, URLs, Annotations, Platform))
NORVAK_TAGS(Descriptor, {"MediaType", R"(json:"mediaType,omitempty")"}, {"Size", R"(json:"size,omitempty")"},
            {"Digest", R"(json:"digest,omitempty")"}, {"URLs", R"(json:"urls,omitempty")"},
            {"Annotations", R"(json:"annotations,omitempty")"}, {"Platform", R"(json:"platform,omitempty")"})

// A descriptor in Go's default record form ("{application/x 3 sha256:... [] map[] <nil>}").
std::string DescriptorText(const Descriptor& d);

// ---- digests ----

// The digest parser: "<algorithm>:<hex>" with sha256, sha384 or sha512 and the length each
// gives; the text is returned when it is valid.
base::Result<std::string> ParseDigest(std::string_view text);
// "sha256:" and the lower-case hex SHA-256 of the bytes.
std::string FromBytes(std::string_view bytes);
// A digester fed piece by piece: SHA-256, or the algorithm a valid digest names ("sha384",
// "sha512"), so that content can be checked against its digest as it arrives.
class Digester {
 public:
  Digester();
  explicit Digester(std::string_view algorithm);
  ~Digester();
  Digester(const Digester&) = delete;
  Digester& operator=(const Digester&) = delete;
  void Write(const char* data, size_t n);
  // "<algorithm>:<hex>" of everything written.
  std::string Digest();

 private:
  void* ctx_;
  std::string algorithm_;
};

// A repository name with a tag (the reference parser's error for a tag outside its grammar).
base::Result<Named> NameWithTag(const Named& name, std::string_view tag);
// A repository name with a digest (the digest parser's error for an invalid one).
base::Result<Named> NameWithDigest(const Named& name, std::string_view digest);
// The repository path of a name as the registry knows it ("library/ubuntu").
inline const std::string& RepositoryPath(const Named& n) { return n.Path; }

// ---- media types ----

// Go's mime.ParseMediaType, as far as the registry needs: the lower-cased, trimmed type
// ("type/subtype") and its parameters (names lower-cased).
base::Result<std::pair<std::string, std::map<std::string, std::string>>> ParseMediaType(std::string_view v);

// ---- manifests ----

struct ManifestPayload {
  std::string MediaType;
  std::string Bytes;
};

class Manifest {
 public:
  virtual ~Manifest() = default;
  // What the manifest points at, in its schema's order.
  virtual std::vector<Descriptor> References() const = 0;
  // The exact bytes parsed or to be sent, and their media type.
  virtual base::Result<ManifestPayload> Payload() const = 0;
};
using ManifestPtr = std::shared_ptr<const Manifest>;

struct UnmarshalResult {
  ManifestPtr Manifest;
  registry::Descriptor Descriptor;
};
using UnmarshalFunc = std::function<base::Result<UnmarshalResult>(std::string_view bytes)>;

// What a registered parser returns for bytes it accepted: the manifest and the descriptor of
// those bytes under the parser's media type.
UnmarshalResult Parsed(ManifestPtr manifest, std::string_view media_type, std::string_view bytes);
// Files a schema's parser while the process starts; a failure stops the process with
// "<what>: <error>".
bool RegisterOrDie(std::string_view media_type, UnmarshalFunc fn, std::string_view what);

// Filed only while the process starts, before any other task runs.
base::Error RegisterManifestSchema(std::string_view media_type, UnmarshalFunc fn);
// Every registered media type except the empty (default) one.
std::vector<std::string> ManifestMediaTypes();
base::Result<UnmarshalResult> UnmarshalManifest(std::string_view content_type, std::string_view bytes);

// ---- fixed errors (compared by identity) ----

extern const base::Error ErrUnknownBlob;
extern const base::Error ErrUnknownUpload;
extern const base::Error ErrManifestUnchanged;

// The outcome of a create that the registry answered by mounting the blob from elsewhere.
class ErrBlobMounted : public base::ErrorImpl {
 public:
  ErrBlobMounted(Named from, registry::Descriptor d) : From(std::move(from)), Descriptor(std::move(d)) {}
  std::string Message() const override;
  Named From;
  registry::Descriptor Descriptor;
};

// ---- streams ----

class ReadSeekCloser {
 public:
  virtual ~ReadSeekCloser() = default;
  virtual base::Error Close() = 0;
  // The count read (0 only with an error); ErrEOF at the end.
  virtual base::Result<size_t> Read(char* buf, size_t n) = 0;
  // whence 0: from the start, 1: from the current position, 2: from the end.
  virtual base::Result<int64_t> Seek(int64_t offset, int whence) = 0;
};

// ---- services ----

class ManifestService;

class ManifestServiceOption {
 public:
  virtual ~ManifestServiceOption() = default;
  virtual base::Error Apply(ManifestService& service) const = 0;
};
using ManifestOption = std::shared_ptr<const ManifestServiceOption>;

// Addresses the manifest by a tag instead of a digest; the service recognises the record.
class WithTagOption : public ManifestServiceOption {
 public:
  explicit WithTagOption(std::string tag) : Tag(std::move(tag)) {}
  base::Error Apply(ManifestService&) const override { return {}; }
  std::string Tag;
};
// The manifest media types the caller accepts.
class WithManifestMediaTypesOption : public ManifestServiceOption {
 public:
  explicit WithManifestMediaTypesOption(std::vector<std::string> types) : MediaTypes(std::move(types)) {}
  base::Error Apply(ManifestService&) const override { return {}; }
  std::vector<std::string> MediaTypes;
};
ManifestOption WithTag(std::string tag);
ManifestOption WithManifestMediaTypes(std::vector<std::string> types);

// The option state that blob-creation options fill.
class BlobCreateTarget {
 public:
  virtual ~BlobCreateTarget() = default;
};
struct CreateOptions : BlobCreateTarget {
  struct MountOptions {
    bool ShouldMount = false;
    Named From;
    std::optional<Descriptor> Stat;
  } Mount;
};
class BlobCreateOption {
 public:
  virtual ~BlobCreateOption() = default;
  virtual base::Error Apply(BlobCreateTarget& target) const = 0;
};
using CreateOption = std::shared_ptr<const BlobCreateOption>;

class ManifestService {
 public:
  virtual ~ManifestService() = default;
  virtual base::Error Delete(const base::Context& ctx, const std::string& digest) = 0;
  virtual base::Result<bool> Exists(const base::Context& ctx, const std::string& digest) = 0;
  virtual base::Result<ManifestPtr> Get(const base::Context& ctx, const std::string& digest,
                                        const std::vector<ManifestOption>& options = {}) = 0;
  virtual base::Result<std::string> Put(const base::Context& ctx, const Manifest& manifest,
                                        const std::vector<ManifestOption>& options = {}) = 0;
};

class TagService {
 public:
  virtual ~TagService() = default;
  virtual base::Result<std::vector<std::string>> All(const base::Context& ctx) = 0;
  virtual base::Result<Descriptor> Get(const base::Context& ctx, const std::string& tag) = 0;
  virtual base::Result<std::vector<std::string>> Lookup(const base::Context& ctx, const Descriptor& d) = 0;
  virtual base::Error Tag(const base::Context& ctx, const std::string& tag, const Descriptor& d) = 0;
  virtual base::Error Untag(const base::Context& ctx, const std::string& tag) = 0;
};

class BlobStatter {
 public:
  virtual ~BlobStatter() = default;
  virtual base::Result<Descriptor> Stat(const base::Context& ctx, const std::string& digest) = 0;
};

class BlobDescriptorService : public BlobStatter {
 public:
  virtual base::Error Clear(const base::Context& ctx, const std::string& digest) = 0;
  virtual base::Error SetDescriptor(const base::Context& ctx, const std::string& digest, const Descriptor& d) = 0;
};

class BlobWriter {
 public:
  virtual ~BlobWriter() = default;
  virtual base::Error Cancel(const base::Context& ctx) = 0;
  virtual base::Error Close() = 0;
  virtual base::Result<Descriptor> Commit(const base::Context& ctx, const Descriptor& provisional) = 0;
  virtual std::string ID() const = 0;
  // Streams the reader to its end as one upload request.
  virtual base::Result<int64_t> ReadFrom(httpclient::Body reader) = 0;
  virtual int64_t Size() const = 0;
  virtual base::Time StartedAt() const = 0;
  virtual base::Result<size_t> Write(std::string_view bytes) = 0;
};

class BlobStore : public BlobStatter {
 public:
  virtual base::Result<std::unique_ptr<BlobWriter>> Create(const base::Context& ctx,
                                                          const std::vector<CreateOption>& options = {}) = 0;
  virtual base::Error Delete(const base::Context& ctx, const std::string& digest) = 0;
  virtual base::Result<std::string> Get(const base::Context& ctx, const std::string& digest) = 0;
  virtual base::Result<std::unique_ptr<ReadSeekCloser>> Open(const base::Context& ctx, const std::string& digest) = 0;
  virtual base::Result<Descriptor> Put(const base::Context& ctx, const std::string& media_type,
                                       std::string_view bytes) = 0;
};

class Repository {
 public:
  virtual ~Repository() = default;
  virtual std::shared_ptr<BlobStore> Blobs(const base::Context& ctx) = 0;
  virtual base::Result<std::shared_ptr<ManifestService>> Manifests(const base::Context& ctx,
                                                                   const std::vector<ManifestOption>& options = {}) = 0;
  virtual const registry::Named& Named() const = 0;
  virtual std::shared_ptr<TagService> Tags(const base::Context& ctx) = 0;
};

}  // namespace norvak::registry

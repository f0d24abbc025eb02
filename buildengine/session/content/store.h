// Content-addressed blob stores as a build engine uses them through a client session: blobs
// named by their digest, read at any offset, and written through an ingest named by a
// reference that is committed under the digest it must have. LocalStore keeps them in a
// folder in the image-layout blob layout ("blobs/sha256/<hex>"), so an image layout written
// through it is one that other tools read.
//
//   auto cs = content::NewLocalStore("/out/image");
//   auto w = (*cs)->Writer(ctx, {.Ref = "layer-1", .Desc = {.Size = n, .Digest = d}});
//   (*w)->Write(bytes); (*w)->Commit(ctx, n, d, {});
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time.h"

namespace norvak::buildengine::session::content {

// The kinds of failure a store reports; the content service answers each with its own code.
inline const base::Error ErrNotFound = base::Error::New("not found");
inline const base::Error ErrInvalidArgument = base::Error::New("invalid argument");
inline const base::Error ErrAlreadyExists = base::Error::New("already exists");
inline const base::Error ErrFailedPrecondition = base::Error::New("failed precondition");
inline const base::Error ErrUnavailable = base::Error::New("unavailable");

struct Info {
  std::string Digest;
  int64_t Size = 0;
  base::Time CreatedAt{};
  base::Time UpdatedAt{};
  std::map<std::string, std::string> Labels;
};

// An ingest in progress.
struct Status {
  std::string Ref;
  int64_t Offset = 0;
  int64_t Total = 0;
  std::string Expected;
  base::Time StartedAt{};
  base::Time UpdatedAt{};
};

// What a blob is expected to be; a zero size or an empty digest is not checked.
struct Descriptor {
  int64_t Size = 0;
  std::string Digest;
};

struct WriterOpts {
  std::string Ref;
  Descriptor Desc;
};

class ReaderAt {
 public:
  virtual ~ReaderAt() = default;
  // Up to n bytes at off; fewer only at the end of the blob (0 past it).
  virtual base::Result<size_t> ReadAt(char* buf, size_t n, int64_t off) = 0;
  virtual int64_t Size() const = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;  // closes without committing; the ingest stays for a resume
  virtual base::Error Write(std::string_view data) = 0;
  // The digest of what was written so far.
  virtual std::string Digest() const = 0;
  // Makes the ingest the blob; size and expected, when given, must match what was written.
  virtual base::Error Commit(const base::Context& ctx, int64_t size, const std::string& expected,
                             const std::map<std::string, std::string>& labels) = 0;
  virtual base::Result<content::Status> Status() const = 0;
  // Only back to the start: a resumed ingest cannot be re-hashed from the middle.
  virtual base::Error Truncate(int64_t size) = 0;
};

using WalkFunc = std::function<base::Error(const Info&)>;

class Store {
 public:
  virtual ~Store() = default;
  virtual base::Result<content::Info> Info(const base::Context& ctx, const std::string& dgst) = 0;
  // fieldpaths: "labels" or "labels.<key>"; none updates every label.
  virtual base::Result<content::Info> Update(const base::Context& ctx, const content::Info& info,
                                             const std::vector<std::string>& fieldpaths) = 0;
  virtual base::Error Walk(const base::Context& ctx, const WalkFunc& fn, const std::vector<std::string>& filters) = 0;
  virtual base::Error Delete(const base::Context& ctx, const std::string& dgst) = 0;
  virtual base::Result<std::vector<content::Status>> ListStatuses(const base::Context& ctx,
                                                                  const std::vector<std::string>& filters) = 0;
  virtual base::Result<content::Status> Status(const base::Context& ctx, const std::string& ref) = 0;
  virtual base::Error Abort(const base::Context& ctx, const std::string& ref) = 0;
  virtual base::Result<std::unique_ptr<content::Writer>> Writer(const base::Context& ctx, const WriterOpts& opts) = 0;
  virtual base::Result<std::unique_ptr<content::ReaderAt>> ReaderAt(const base::Context& ctx,
                                                                    const Descriptor& desc) = 0;
};

// A store over root, which must be a folder already; nothing is written to it before a blob
// is. Blobs are immutable: Update fails with ErrFailedPrecondition.
base::Result<std::shared_ptr<Store>> NewLocalStore(const std::string& root);

// The digest checked as a blob's name: "sha256:", "sha384:" or "sha512:" and the lower-case
// hex of that many bytes. Anything else is ErrInvalidArgument, so that a name from the engine
// never becomes a path of its own making.
base::Error ValidateDigest(const std::string& dgst);

// The filters a store accepts: none, or each one of "digest==<d>", "size==<n>" or
// "labels.<key>==<v>" (and their "!=" forms); a list matches when any one matches.
base::Result<bool> MatchFilters(const std::vector<std::string>& filters, const content::Info& info);

// Incoming request headers (lower-case names) as the content service passes them to the
// store in the context.
using Metadata = std::map<std::string, std::vector<std::string>>;
base::Context WithIncomingMetadata(const base::Context& ctx, Metadata md);
const Metadata* IncomingMetadata(const base::Context& ctx);

}  // namespace norvak::buildengine::session::content

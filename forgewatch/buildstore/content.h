// A content-addressed blob store in a folder: blobs/<algorithm>/<hex>, each written under
// ingest/ first and moved into place once its digest is known. Every name it opens is a digest
// it checked or computed itself, resolved beneath the store's folder.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace norvak::forgewatch::buildstore {

struct BlobInfo {
  std::string Digest;
  int64_t Size = 0;
};

class ContentStore {
 public:
  // The folder is made when the first blob is written.
  explicit ContentStore(std::string root);
  ~ContentStore();
  ContentStore(const ContentStore&) = delete;
  ContentStore& operator=(const ContentStore&) = delete;

  // Writes the bytes that read gives (0 at the end) as one blob of algorithm alg and returns
  // its digest. With expect set the content must have that digest, else nothing is kept.
  // limit bounds the blob's size.
  base::Result<BlobInfo> Write(const std::function<base::Result<size_t>(char*, size_t)>& read,
                               const std::string& alg, const std::string& expect, int64_t limit);
  // Opens a blob for reading (a descriptor the caller closes); a missing blob is "not found".
  base::Result<int> Open(const std::string& digest) const;
  // The whole blob, which must be at most limit bytes.
  base::Result<std::string> ReadAll(const std::string& digest, size_t limit) const;
  // Every blob.
  base::Error Walk(const std::function<base::Error(const BlobInfo&)>& fn) const;
  base::Error Delete(const std::string& digest);

 private:
  base::Result<int> rootFd() const;
  std::string root_;
  mutable int fd_ = -1;
};

// "sha256:<hex>" of data.
std::string DigestOf(std::string_view data);

}  // namespace norvak::forgewatch::buildstore

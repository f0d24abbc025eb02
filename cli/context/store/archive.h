// One context as an archive stream, so that it can move between two stores: the export writes
// a tar archive, the import reads a tar or a zip archive and files it under a chosen name.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "cli/context/store/store.h"
#include "common/pkg/httpclient/httpclient.h"

namespace norvak::cli::context::store {

// The most an import reads of its input (and, for a zip archive, of all entries unpacked).
inline constexpr int64_t kImportLimit = 10 * 1024 * 1024;

inline const base::Error ErrReadLimit = base::Error::New("read exceeds the defined limit");

// A reader that lets through one byte past its allowance, so that a caller reading to the end
// learns the input was too long: the read after that one fails with ErrReadLimit.
class LimitedReader : public httpclient::ReadCloser {
 public:
  LimitedReader(httpclient::ReadCloser& r, int64_t n) : r_(r), n_(n) {}
  base::Result<size_t> Read(char* buf, size_t n) override;
  base::Error Close() override { return r_.Close(); }
  int64_t Remaining() const { return n_; }

 private:
  httpclient::ReadCloser& r_;
  int64_t n_;
};

// The context name rule of the command line: not empty, not "default", and matching the
// pattern of names.
base::Error ValidateContextName(std::string_view name);

// The archive of a context, produced while the caller reads; a failure of the store or of the
// writing is the stream's read error. Closing the stream early stops the writer.
httpclient::Body Export(std::string_view name, Reader& s);

// Files the archive read from in as the context called name, whatever its meta.json says.
base::Error Import(std::string_view name, Store& s, httpclient::ReadCloser& in);

}  // namespace norvak::cli::context::store

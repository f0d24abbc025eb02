// Stream compression of an endpoint connection and the one-byte handshake by which both
// ends agree on the algorithm before any message flows.
#pragma once

#include <memory>
#include <string>

#include "base/result.h"
#include "sync/pkg/stream/io.h"
#include "sync/pkg/synchronization/compression/algorithm.pb.h"

namespace norvak::sync::compression {

using Algorithm = ::compression::Algorithm;
using ::compression::AlgorithmDefault;
using ::compression::AlgorithmDeflate;
using ::compression::AlgorithmNone;
using ::compression::AlgorithmZstandard;

enum AlgorithmSupportStatus : uint8_t { AlgorithmSupportStatusUnsupported = 0, AlgorithmSupportStatusSupported = 2 };

bool IsDefault(Algorithm a);
std::string MarshalText(Algorithm a);
base::Error UnmarshalText(std::string_view text, Algorithm& a);
std::string Description(Algorithm a);
// Zstandard only in the agent.
AlgorithmSupportStatus SupportStatus(Algorithm a);

// Write compresses, Flush makes everything written decodable by the peer, Close ends the
// compressed stream; the underlying writer is never closed.
std::unique_ptr<stream::WriteFlushCloser> Compress(Algorithm a, stream::Writer* w);
// A decoder over a reader. Bytes it took from the reader but has not yet handed out are
// invisible to whoever waits for the reader's source to turn readable.
class Decompressor : public stream::ReadCloser {
 public:
  // Whether Read may return something without reading the source.
  virtual bool Pending() const = 0;
};
// Close releases the decoder; the underlying reader is never closed.
std::unique_ptr<Decompressor> Decompress(Algorithm a, stream::Reader* r);

extern const base::Error ErrAlgorithmUnsupported;

base::Result<Algorithm> ServerHandshake(stream::Reader& r, stream::Writer& w);
// algorithm is a number so that values outside the enumeration can be refused.
base::Error ClientHandshake(stream::Reader& r, stream::Writer& w, int64_t algorithm);

// The largest Zstandard window a peer may ask this decoder to hold.
inline constexpr int kZstandardWindowLogMax = 23;

}  // namespace norvak::sync::compression

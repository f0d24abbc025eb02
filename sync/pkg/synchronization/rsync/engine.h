// The rsync delta engine: block signatures of a base, deltas of a target against them, and
// patching a base with a delta. The signature and operation records travel between the two
// ends of a session, so the block-size rule and both hashes are fixed.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "sync/pkg/stream/io.h"
#include "sync/pkg/synchronization/rsync/engine.pb.h"

namespace norvak::sync::rsync {

using BlockHash = ::rsync::BlockHash;
using Signature = ::rsync::Signature;
using Operation = ::rsync::Operation;

inline constexpr uint64_t kDefaultMaximumDataOperationSize = 1 << 16;
// The block size used when the base's length cannot be learned.
inline constexpr uint64_t kDefaultBlockSize = 8192;

bool IsEmpty(const Signature& s);
bool IsZeroValue(const Operation& op);
// Empties data (keeping its storage) and zeroes start and count.
void ResetToZeroMaintainingCapacity(Operation& op);

base::Error EnsureValid(const BlockHash* h);
base::Error EnsureValid(const Signature* s);
base::Error EnsureValid(const Operation* op);

uint64_t OptimalBlockSizeForBaseLength(uint64_t length);
// Measures the base without moving it.
base::Result<uint64_t> OptimalBlockSizeForBase(stream::Seeker& base);

// Receives each operation as it is found. The operation is the engine's own record,
// overwritten by the next one: a transmitter that keeps operations copies them.
using OperationTransmitter = std::function<base::Error(const Operation&)>;

// One engine serves one caller at a time and is reused for many files: its buffers and
// digest state only grow.
class Engine {
 public:
  Engine();
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // blockSize 0 chooses by the base's length when it can seek, else kDefaultBlockSize.
  base::Result<::rsync::Signature> Signature(stream::Reader& base, uint64_t blockSize);
  ::rsync::Signature BytesSignature(std::span<const uint8_t> base, uint64_t blockSize);

  // maxDataOpSize 0 means kDefaultMaximumDataOperationSize.
  base::Error Deltify(stream::Reader& target, const ::rsync::Signature& base, uint64_t maxDataOpSize,
                      const OperationTransmitter& transmit);
  std::vector<Operation> DeltifyBytes(std::span<const uint8_t> target, const ::rsync::Signature& base,
                                      uint64_t maxDataOpSize);

  // Applies one operation; base and baseSeeker are the same stream.
  base::Error Patch(stream::Writer& destination, stream::Reader& base, stream::Seeker& baseSeeker,
                    const ::rsync::Signature& signature, const Operation& op);
  base::Result<std::vector<uint8_t>> PatchBytes(std::span<const uint8_t> base, const ::rsync::Signature& signature,
                                                const std::vector<Operation>& ops);

 private:
  struct Digest;
  class Deltifier;
  class StrongHashers;
  uint8_t* BufferWithSize(uint64_t size);
  void Strong(const uint8_t* p, size_t n, uint8_t out[20]);
  // The strong hashes of several windows, spread over helper threads when there is enough
  // work to pay for them.
  void StrongMany(const uint8_t* const* windows, const uint64_t* lengths, size_t count, uint8_t (*out)[20]);

  std::vector<uint8_t> buffer_;
  std::unique_ptr<Digest> strongHasher_;
  uint8_t strongHashBuffer_[20];
  std::vector<uint8_t> targetChunk_;
  Operation operation_;
  std::unique_ptr<StrongHashers> helpers_;  // started on first use, joined with the engine
};

// The rolling checksum of a block, weighted with the signature's block size.
uint32_t WeakHash(const uint8_t* p, size_t n, uint64_t blockSize);

}  // namespace norvak::sync::rsync

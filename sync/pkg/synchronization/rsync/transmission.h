// Moving whole sets of files with the delta engine: the supplier's loop, the stager's
// patching receiver, and the adapters that carry the per-file stream over a connection.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "sync/pkg/synchronization/rsync/engine.h"
#include "sync/pkg/synchronization/rsync/receive.pb.h"
#include "sync/pkg/synchronization/rsync/transmission.pb.h"

namespace norvak::sync::rsync {

using Transmission = ::rsync::Transmission;
using ReceiverState = ::rsync::ReceiverState;

base::Error EnsureValid(const Transmission* t);
base::Error EnsureValid(const ReceiverState* s);
void ResetToZeroMaintainingCapacity(Transmission& t);

// Fed the records of one transfer in order, then finalized exactly once.
class Receiver {
 public:
  virtual ~Receiver() = default;
  virtual base::Error Receive(const Transmission& t) = 0;
  virtual base::Error Finalize() = 0;
};

class Sinker {
 public:
  virtual ~Sinker() = default;
  // Closing the writer commits the staged file.
  virtual base::Result<std::unique_ptr<stream::WriteCloser>> Sink(const std::string& path) = 0;
};

class Encoder {
 public:
  virtual ~Encoder() = default;
  virtual base::Error Encode(const Transmission& t) = 0;
  virtual base::Error Finalize() = 0;
};

class Decoder {
 public:
  virtual ~Decoder() = default;
  virtual base::Error Decode(Transmission& t) = 0;
  virtual base::Error Finalize() = 0;
};

// Sends each file below root as operations against its signature; unreadable files are
// closed with an error text, only receiver failures abort. Always finalizes the receiver.
base::Error Transmit(const std::string& root, const std::vector<std::string>& paths,
                     const std::vector<Signature>& signatures, Receiver& receiver);

base::Result<std::unique_ptr<Receiver>> NewReceiver(const std::string& root, std::vector<std::string> paths,
                                                    std::vector<Signature> signatures, Sinker* sinker);

std::unique_ptr<Receiver> NewEncodingReceiver(Encoder* encoder);

// Reads count files from the decoder into the receiver; always finalizes both.
base::Error DecodeToReceiver(Decoder& decoder, uint64_t count, Receiver& receiver);

}  // namespace norvak::sync::rsync

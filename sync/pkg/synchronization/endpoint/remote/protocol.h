// The endpoint protocol between a session and an endpoint served elsewhere: the layers of
// the stream (compression handshake, buffered and compressed framing), the validity rules
// each side applies to what it receives, and the adapters that carry rsync transmissions.
#pragma once

#include <memory>
#include <vector>

#include "base/error.h"
#include "sync/pkg/encoding/encoding.h"
#include "sync/pkg/stream/io.h"
#include "sync/pkg/synchronization/compression/compression.h"
#include "sync/pkg/synchronization/core/change.h"
#include "sync/pkg/synchronization/endpoint/remote/protocol.pb.h"
#include "sync/pkg/synchronization/rsync/transmission.h"

namespace norvak::sync::endpoint::remote {

using ::remote::InitializeSynchronizationRequest;
using ::remote::InitializeSynchronizationResponse;
using ::remote::PollRequest;
using ::remote::PollCompletionRequest;
using ::remote::PollResponse;
using ::remote::ScanRequest;
using ::remote::ScanCompletionRequest;
using ::remote::ScanResponse;
using ::remote::StageRequest;
using ::remote::StageResponse;
using ::remote::SupplyRequest;
using ::remote::TransitionRequest;
using ::remote::TransitionCompletionRequest;
using ::remote::TransitionResponse;
using ::remote::EndpointRequest;

// A byte stream that can be read, written and closed (an agent connection).
class Connection : public stream::Reader, public stream::Writer, public stream::Closer {
 public:
  using stream::Writer::Write;
  // A descriptor that turns readable once Read has something to return without waiting, for
  // a reader that waits on the event loop; -1 when the connection cannot tell (bytes of its
  // own between the descriptor and Read).
  virtual int PollFd() const { return -1; }
};

// A connection over a socket descriptor, which it owns.
class FdConnection final : public Connection {
 public:
  explicit FdConnection(int fd) : fd_(fd) {}
  ~FdConnection() override;
  stream::IOResult Read(uint8_t* p, size_t n) override;
  stream::IOResult Write(const uint8_t* p, size_t n) override;
  using Connection::Write;
  base::Error Close() override;
  int Descriptor() const { return fd_; }
  int PollFd() const override { return fd_; }

 private:
  int fd_;
};

inline constexpr size_t kBufferSize = 65536;

// The layers both ends build over the connection once the algorithm is agreed.
class Stack {
 public:
  Stack(Connection* connection, compression::Algorithm algorithm);
  encoding::ProtobufEncoder& Encoder() { return *encoder_; }
  encoding::ProtobufDecoder& Decoder() { return *decoder_; }
  // Outer buffer, compressor, inner buffer; stops at the first failure.
  base::Error Flush();
  // Every layer is closed, also after failures; the first failure is the result.
  base::Error Close();
  // Encodes one message and flushes; a flush failure is "message transmission failed".
  base::Error EncodeAndFlush(const google::protobuf::MessageLite& m);
  // Whether bytes the connection delivered wait in the buffers or the decoder, unseen by its
  // descriptor.
  bool Buffered() const { return rawReader_->Buffered() > 0 || decompressor_->Pending() || reader_->Buffered() > 0; }

 private:
  Connection* connection_;
  std::unique_ptr<stream::BufferedReader> rawReader_;
  std::unique_ptr<compression::Decompressor> decompressor_;
  std::unique_ptr<stream::BufferedReader> reader_;
  std::unique_ptr<encoding::ProtobufDecoder> decoder_;
  std::unique_ptr<stream::BufferedWriter> rawWriter_;
  std::unique_ptr<stream::WriteFlushCloser> compressor_;
  std::unique_ptr<stream::BufferedWriter> writer_;
  std::unique_ptr<encoding::ProtobufEncoder> encoder_;
  bool closed_ = false;
};

// The validity rules; a decoded message is never absent, the pointers guard built values.
base::Error EnsureValid(const InitializeSynchronizationRequest* m);
base::Error EnsureValid(const InitializeSynchronizationResponse* m);
base::Error EnsureValid(const PollRequest* m);
base::Error EnsureValid(const PollCompletionRequest* m);
base::Error EnsureValid(const PollResponse* m);
base::Error EnsureValid(const ScanRequest* m);
base::Error EnsureValid(const ScanCompletionRequest* m);
base::Error EnsureValid(const ScanResponse* m);
base::Error EnsureValid(const StageRequest* m);
base::Error EnsureValid(const StageResponse* m, const std::vector<std::string>& requestedPaths);
base::Error EnsureValid(const SupplyRequest* m);
base::Error EnsureValid(const TransitionRequest* m);
base::Error EnsureValid(const TransitionCompletionRequest* m);
base::Error EnsureValid(const TransitionResponse* m, size_t expectedCount);
base::Error EnsureValid(const EndpointRequest* m);

class ProtobufRsyncEncoder final : public rsync::Encoder {
 public:
  explicit ProtobufRsyncEncoder(Stack* stack) : stack_(stack) {}
  base::Error Encode(const rsync::Transmission& t) override;
  base::Error Finalize() override;

 private:
  Stack* stack_;
  base::Error error_;
};

class ProtobufRsyncDecoder final : public rsync::Decoder {
 public:
  explicit ProtobufRsyncDecoder(encoding::ProtobufDecoder* decoder) : decoder_(decoder) {}
  base::Error Decode(rsync::Transmission& t) override { return decoder_->Decode(t); }
  base::Error Finalize() override { return {}; }

 private:
  encoding::ProtobufDecoder* decoder_;
};

}  // namespace norvak::sync::endpoint::remote

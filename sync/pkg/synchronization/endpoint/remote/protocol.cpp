/*
 * Carries protobuf messages over a connection through layers of buffering and compression, and
 * checks messages after decoding. Stack sends encoded bytes through a buffer, the compressor and a
 * second buffer to the connection, and reads along the reverse chain; sent bytes may wait in those
 * buffers until Flush or Close. FdConnection supplies the bottom layer on a socket. The
 * EnsureValid overloads refuse null messages and return the first broken rule they meet as an
 * error. ProtobufRsyncEncoder writes rsync transmissions into the same Stack without flushing
 * between them.
 */
#include "sync/pkg/synchronization/endpoint/remote/protocol.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "sync/pkg/synchronization/configuration/configuration.h"

namespace norvak::sync::endpoint::remote {

FdConnection::~FdConnection() { Close().IgnoreError(); }  // a destructor has nobody to tell

stream::IOResult FdConnection::Read(uint8_t* p, size_t n) {
  if (fd_ < 0) return {0, base::ErrClosed};
  while (true) {
    ssize_t r = ::read(fd_, p, n);
    if (r > 0) return {static_cast<size_t>(r), {}};
    // A read of zero bytes also returns 0, so end of stream is reported only when something was
    // asked for.
    if (r == 0) return {0, n == 0 ? base::Error{} : base::ErrEOF};
    if (errno != EINTR) return {0, base::Errno(errno)};
  }
}

// Keeps sending until n bytes are out or an error occurs, when it returns how many went out. If
// the first send takes 4 of 10 bytes, the next starts at p + 4 with 6 left.
stream::IOResult FdConnection::Write(const uint8_t* p, size_t n) {
  if (fd_ < 0) return {0, base::ErrClosed};
  size_t done = 0;
  while (done < n) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that could end the
    // process; send also requires fd_ to be a socket.
    ssize_t w = ::send(fd_, p + done, n - done, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return {done, base::Errno(errno)};
    }
    done += static_cast<size_t>(w);
  }
  return {done, {}};
}

base::Error FdConnection::Close() {
  if (fd_ < 0) return {};
  int r = ::close(fd_);
  // Cleared even if close failed: the number may already belong to another file, so closing it
  // again could hit the wrong one.
  fd_ = -1;
  return r == 0 ? base::Error{} : base::Errno(errno);
}

// Both chains start at the connection and end at the protobuf layer. A layer takes a pointer to
// the one built just before it, which fixes the order of the lines within a chain.
Stack::Stack(Connection* connection, compression::Algorithm algorithm) : connection_(connection) {
  rawReader_ = std::make_unique<stream::BufferedReader>(connection, kBufferSize);
  decompressor_ = compression::Decompress(algorithm, rawReader_.get());
  reader_ = std::make_unique<stream::BufferedReader>(decompressor_.get(), kBufferSize);
  decoder_ = std::make_unique<encoding::ProtobufDecoder>(reader_.get());
  rawWriter_ = std::make_unique<stream::BufferedWriter>(connection, kBufferSize);
  compressor_ = compression::Compress(algorithm, rawWriter_.get());
  writer_ = std::make_unique<stream::BufferedWriter>(compressor_.get(), kBufferSize);
  encoder_ = std::make_unique<encoding::ProtobufEncoder>(writer_.get());
}

// Goes from the encoder's side down to the connection. Flushing rawWriter_ before compressor_
// would leave the compressor's output waiting in the raw buffer.
base::Error Stack::Flush() {
  if (auto err = writer_->Flush()) return err;
  if (auto err = compressor_->Flush()) return err;
  return rawWriter_->Flush();
}

// Runs the remaining steps even after a failure and returns the first error, so the connection is
// closed regardless. Closing the compressor can still produce output, so the raw buffer is flushed
// after it and before the connection goes.
base::Error Stack::Close() {
  if (closed_) return {};
  closed_ = true;
  base::Error first;
  auto keep = [&](base::Error err) {
    if (err && !first) first = err;
  };
  keep(writer_->Flush());
  keep(compressor_->Close());
  keep(rawWriter_->Flush());
  keep(connection_->Close());
  keep(decompressor_->Close());
  return first;
}

base::Error Stack::EncodeAndFlush(const google::protobuf::MessageLite& m) {
  if (auto err = encoder_->Encode(m)) return err;
  if (auto err = Flush()) return base::Wrap(err, "message transmission failed");
  return {};
}

namespace {
base::Error Nil(const void* m, const char* text) { return m ? base::Error{} : base::Error::New(text); }
}  // namespace

base::Error EnsureValid(const InitializeSynchronizationRequest* m) {
  if (!m) return base::Error::New("nil initialize request");
  if (m->session().empty()) return base::Error::New("empty session identifier");
  if (m->version() != static_cast<int32_t>(synchronization::Version::Version1))
    return base::Error::New("unsupported session version");
  if (auto err = synchronization::EnsureValid(&m->configuration(), false)) return base::Wrap(err, "invalid configuration");
  if (m->root().empty()) return base::Error::New("empty root path");
  return {};
}

base::Error EnsureValid(const InitializeSynchronizationResponse* m) { return Nil(m, "nil initialize response"); }
base::Error EnsureValid(const PollRequest* m) { return Nil(m, "nil poll request"); }
base::Error EnsureValid(const PollCompletionRequest* m) { return Nil(m, "nil poll completion request"); }
base::Error EnsureValid(const PollResponse* m) { return Nil(m, "nil poll response"); }
base::Error EnsureValid(const ScanCompletionRequest* m) { return Nil(m, "nil scan completion request"); }
base::Error EnsureValid(const TransitionCompletionRequest* m) { return Nil(m, "nil transition completion request"); }

base::Error EnsureValid(const ScanRequest* m) {
  if (!m) return base::Error::New("nil scan request");
  if (auto err = rsync::EnsureValid(&m->baselinesnapshotsignature()))
    return base::Wrap(err, "invalid baseline snapshot signature");
  return {};
}

base::Error EnsureValid(const ScanResponse* m) {
  if (!m) return base::Error::New("nil scan response");
  // The data field tells operations apart: without data one names a run of blocks and needs a
  // count of at least 1, with data both block fields must be 0. Start 4, count 2 and no data
  // passes, as does start 0.
  for (const auto& op : m->snapshotdelta()) {
    base::Error err;
    if (op.data().empty()) {
      if (op.count() == 0) err = base::Error::New("block operation with 0 block count");
    } else if (op.start() != 0) {
      err = base::Error::New("data operation with non-0 block start index");
    } else if (op.count() != 0) {
      err = base::Error::New("data operation with non-0 block count");
    }
    if (err) return base::Wrap(err, "invalid snapshot delta operation");
  }
  if (!m->error().empty() && m->snapshotdelta_size() > 0) return base::Error::New("non-empty snapshot delta present on error");
  return {};
}

base::Error EnsureValid(const StageRequest* m) {
  if (!m) return base::Error::New("nil stage request");
  if (m->paths().empty()) return base::Error::New("no paths present");
  if (m->digests_size() != m->paths_size()) return base::Error::New("digest count does not match path count");
  return {};
}

base::Error EnsureValid(const StageResponse* m, const std::vector<std::string>& requestedPaths) {
  if (!m) return base::Error::New("nil stage response");
  size_t paths = static_cast<size_t>(m->paths_size());
  // Signatures without paths stand for the whole request. With three paths requested, zero paths
  // and three signatures pass, zero and two fail; zero and zero passes and means nothing has to be
  // staged.
  if (paths == 0 && m->signatures_size() > 0) {
    if (static_cast<size_t>(m->signatures_size()) != requestedPaths.size())
      return base::Error::New("signature count does not match original path count");
    paths = requestedPaths.size();
  }
  if (paths != static_cast<size_t>(m->signatures_size())) return base::Error::New("number of paths not equal to number of signatures");
  if (paths > requestedPaths.size()) return base::Error::New("number of paths requested greater than original path count");
  for (const auto& s : m->signatures())
    if (auto err = rsync::EnsureValid(&s)) return base::Wrap(err, "invalid rsync signature");
  if (!m->error().empty() && (m->paths_size() > 0 || m->signatures_size() > 0))
    return base::Error::New("paths/signatures present on error");
  return {};
}

base::Error EnsureValid(const SupplyRequest* m) {
  if (!m) return base::Error::New("nil supply request");
  if (m->signatures_size() != m->paths_size()) return base::Error::New("number of paths does not match number of signatures");
  for (const auto& s : m->signatures())
    if (auto err = rsync::EnsureValid(&s)) return base::Wrap(err, "invalid base signature detected");
  return {};
}

base::Error EnsureValid(const TransitionRequest* m) {
  if (!m) return base::Error::New("nil transition request");
  for (const auto& p : m->transitions()) {
    // The rules are written for core::Change, so the message is converted for the check and the
    // converted copy dropped.
    core::Change c = core::FromProto(p);
    if (auto err = core::EnsureValid(&c, true)) return base::Wrap(err, "invalid transition");
  }
  return {};
}

base::Error EnsureValid(const TransitionResponse* m, size_t expectedCount) {
  if (!m) return base::Error::New("nil transition response");
  if (static_cast<size_t>(m->results_size()) != expectedCount) return base::Error::New("unexpected number of results returned");
  for (const auto& r : m->results()) {
    core::Archive a;
    if (r.has_content()) a.content = core::FromProto(r.content());
    if (auto err = core::EnsureValid(&a, true)) return base::Wrap(err, "invalid result returned");
  }
  for (const auto& p : m->problems())
    if (p.error().empty()) return base::Wrap(base::Error::New("empty or missing error message"), "invalid problem returned");
  return {};
}

base::Error EnsureValid(const EndpointRequest* m) {
  if (!m) return base::Error::New("nil endpoint request");
  // A has_ call adds 0 or 1, so a request with nothing set gives 0 and one with poll and scan
  // gives 2; both are refused. The chosen request's own fields are not checked here.
  int set = m->has_poll() + m->has_scan() + m->has_stage() + m->has_supply() + m->has_transition();
  if (set != 1) return base::Error::New("invalid number of fields set");
  return {};
}

base::Error ProtobufRsyncEncoder::Encode(const rsync::Transmission& t) {
  // The first failure sticks: later calls return it wrapped and write nothing more, so the stream
  // does not continue past a lost transmission.
  if (error_) return base::Wrap(error_, "previous error encountered");
  error_ = stack_->Encoder().Encode(t);
  return error_;
}

base::Error ProtobufRsyncEncoder::Finalize() {
  // Encode has already returned the error, so nothing is flushed and success is reported.
  if (error_) return {};
  if (auto err = stack_->Flush()) return base::Wrap(err, "unable to flush encoded messages");
  return {};
}

}  // namespace norvak::sync::endpoint::remote

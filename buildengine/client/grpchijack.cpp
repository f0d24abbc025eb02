/*
 * Carries a two-way byte connection on a gRPC stream of messages. hijackDialer opens the stream
 * with the session's headers as metadata and ties the call to the dialer's context, while
 * streamToConn wraps a stream that is already open. Reads hand out the current message in pieces
 * before receiving the next, and each write sends one message. Reading and writing have a mutex
 * each, so one can block while the other goes on. Close half-closes first and then drains under
 * the read mutex.
 */
#include "buildengine/client/grpchijack.h"

#include <cstring>
#include <mutex>

#include <grpcpp/grpcpp.h>

#include "base/sync.h"

namespace norvak::buildengine::client {

namespace v1 = tavro::craftmill::v1;

namespace {

class hijackedConn final : public netconn::Conn {
 public:
  hijackedConn(std::shared_ptr<grpc::ClientContext> call,
               std::unique_ptr<grpc::ClientReaderWriterInterface<v1::BytesMessage, v1::BytesMessage>> stream)
      : call_(std::move(call)), stream_(std::move(stream)) {}
  // The call ends with ctx, which ends a drain that waits on a peer that never hangs up.
  void endWith(const base::Context& ctx) {
    watch_ = base::AfterFunc(ctx, [c = call_] { c->TryCancel(); });
  }
  ~hijackedConn() override {
    (void)watch_.Stop();
    Close().IgnoreError();  // always succeeds
    // Cancelled before Finish, which could otherwise wait for the peer to end the stream when
    // Close had to skip its drain.
    call_->TryCancel();
    (void)stream_->Finish();  // the stream was ours to end; its status tells nothing more
  }

  base::Result<size_t> Read(void* buf, size_t n) override {
    std::lock_guard lock(readMu_);
    // A loop, so that an empty message is passed over and not returned as a read of 0 bytes. With
    // "hello world" held and reads of 5, off_ goes 0, 5, 10, 11, and only then is the next message
    // received.
    while (off_ >= last_.size()) {
      if (closed_) return base::ErrEOF;
      v1::BytesMessage m;
      if (!stream_->Read(&m)) return base::ErrEOF;
      last_ = std::move(*m.mutable_data());
      off_ = 0;
    }
    size_t k = std::min(n, last_.size() - off_);
    std::memcpy(buf, last_.data() + off_, k);
    off_ += k;
    return k;
  }

  base::Result<size_t> Write(const void* buf, size_t n) override {
    std::lock_guard lock(writeMu_);
    v1::BytesMessage m;
    m.set_data(buf, n);
    if (halfClosed_ || !stream_->Write(m)) return base::Error::New("session stream: write failed");
    return n;
  }

  base::Error CloseWrite() override {
    // The mutex Write holds, so WritesDone cannot overlap a write, and a later Write sees
    // halfClosed_ and fails.
    std::lock_guard lock(writeMu_);
    if (!halfClosed_) {
      halfClosed_ = true;
      if (!stream_->WritesDone()) writesDoneFailed_ = true;
    }
    return {};
  }

  // Half-closes and keeps what the peer still sends until it ends the stream, so that reads
  // after Close return every byte it sent.
  base::Error Close() override {
    once_.Do([this] {
      CloseWrite().IgnoreError();  // always succeeds
      // With the half-close failed there is no drain; what last_ still holds can be read before
      // the end is reported.
      if (writesDoneFailed_) {
        closed_ = true;
        return;
      }
      std::lock_guard lock(readMu_);
      std::string rest = last_.substr(std::min(off_, last_.size()));
      v1::BytesMessage m;
      while (stream_->Read(&m)) rest += m.data();
      last_ = std::move(rest);
      off_ = 0;
      closed_ = true;
    });
    return {};
  }

  netconn::Addr LocalAddr() const override { return {"tcp", "localhost"}; }
  netconn::Addr RemoteAddr() const override { return {"tcp", "localhost"}; }
  base::Error SetDeadline(base::Time) override { return {}; }
  base::Error SetReadDeadline(base::Time) override { return {}; }
  base::Error SetWriteDeadline(base::Time) override { return {}; }

 private:
  // Declared before stream_ and so destroyed after it: a gRPC stream needs its ClientContext for
  // as long as it lives.
  std::shared_ptr<grpc::ClientContext> call_;
  std::unique_ptr<grpc::ClientReaderWriterInterface<v1::BytesMessage, v1::BytesMessage>> stream_;
  std::mutex readMu_;
  std::string last_;
  size_t off_ = 0;
  std::mutex writeMu_;
  bool halfClosed_ = false;
  bool writesDoneFailed_ = false;
  std::atomic<bool> closed_{false};
  base::Once once_;
  base::AfterFuncRegistration watch_;
};

}  // namespace

std::unique_ptr<netconn::Conn> streamToConn(
    std::shared_ptr<grpc::ClientContext> call,
    std::unique_ptr<grpc::ClientReaderWriterInterface<v1::BytesMessage, v1::BytesMessage>> stream) {
  return std::make_unique<hijackedConn>(std::move(call), std::move(stream));
}

session::Dialer hijackDialer(std::shared_ptr<api::services::control::ControlClient> cc) {
  return [cc](const base::Context& ctx, const std::string&, const std::map<std::string, std::vector<std::string>>& meta)
             -> base::Result<std::unique_ptr<netconn::Conn>> {
    auto call = std::make_shared<grpc::ClientContext>();
    // gRPC takes metadata keys in lower case only, and takes them before the call starts; a header
    // with two values becomes two entries.
    for (const auto& [k, vs] : session::lowerHeaders(meta)) {
      for (const auto& v : vs) call->AddMetadata(k, v);
    }
    auto stream = cc->Session(call.get());
    if (!stream) return base::Error::New("failed to open the session stream");
    auto conn = std::make_unique<hijackedConn>(call, std::move(stream));
    conn->endWith(ctx);
    return std::unique_ptr<netconn::Conn>(std::move(conn));
  };
}

}  // namespace norvak::buildengine::client

#include "sync/pkg/synchronization/rsync/transmission.h"

#include "base/panic.h"
#include "sync/pkg/filesystem/filesystem.h"

namespace norvak::sync::rsync {

namespace {

const base::Error kFinalizedTwice = base::Error::New("receiver finalized multiple times");

// The base of a file whose signature is empty: nothing to read, nothing opened.
class EmptyReadSeekCloser final : public stream::ReadSeekCloser {
 public:
  stream::IOResult Read(uint8_t* p, size_t n) override { return reader_.Read(p, n); }
  base::Result<int64_t> Seek(int64_t offset, int whence) override { return reader_.Seek(offset, whence); }
  base::Error Close() override { return {}; }

 private:
  stream::BytesReader reader_{std::span<const uint8_t>()};
};

class PatchingReceiver final : public Receiver {
 public:
  PatchingReceiver(std::string root, std::vector<std::string> paths, std::vector<Signature> signatures, Sinker* sinker)
      : opener_(root), paths_(std::move(paths)), signatures_(std::move(signatures)), sinker_(sinker),
        total_(paths_.size()) {}
  ~PatchingReceiver() override {
    if (!finalized_) Finalize().IgnoreError();
  }

  base::Error Receive(const Transmission& t) override {
    if (finalized_) base::ThrowPanic("receive called on finalized receiver");
    if (received_ == total_) return base::Error::New("unexpected file transmission");
    if (t.done()) {
      if (base_) {
        CloseCurrent();
      } else if (!burning_) {
        // No operation arrived: commit an empty file (the store accepts it only when empty
        // content is what was expected).
        if (auto sink = sinker_->Sink(paths_[received_]); sink.ok()) (*sink)->Close().IgnoreError();
      }
      received_++;
      burning_ = false;
      return {};
    }
    if (burning_) return {};
    const Signature& signature = signatures_[received_];
    if (!base_) {
      if (IsEmpty(signature)) {
        base_ = std::make_unique<EmptyReadSeekCloser>();
      } else {
        auto opened = opener_.OpenFile(paths_[received_]);
        if (!opened.ok()) {
          burning_ = true;
          return {};
        }
        base_ = std::move(opened->file);
      }
      auto sink = sinker_->Sink(paths_[received_]);
      if (!sink.ok()) {
        base_->Close().IgnoreError();
        base_.reset();
        burning_ = true;
        return {};
      }
      target_ = std::move(sink).value();
    }
    if (auto err = engine_.Patch(*target_, *base_, *base_, signature, t.operation())) {
      CloseCurrent();
      burning_ = true;
    }
    return {};
  }

  base::Error Finalize() override {
    if (finalized_) return kFinalizedTwice;
    if (base_) CloseCurrent();
    opener_.Close().IgnoreError();
    finalized_ = true;
    return {};
  }

 private:
  void CloseCurrent() {
    base_->Close().IgnoreError();
    target_->Close().IgnoreError();
    base_.reset();
    target_.reset();
  }

  filesystem::Opener opener_;
  std::vector<std::string> paths_;
  std::vector<Signature> signatures_;
  Sinker* sinker_;
  Engine engine_;
  uint64_t received_ = 0;
  uint64_t total_;
  bool finalized_ = false;
  bool burning_ = false;
  std::unique_ptr<stream::ReadSeekCloser> base_;
  std::unique_ptr<stream::WriteCloser> target_;
};

class EncodingReceiver final : public Receiver {
 public:
  explicit EncodingReceiver(Encoder* e) : encoder_(e) {}
  base::Error Receive(const Transmission& t) override {
    if (auto err = encoder_->Encode(t)) return base::Wrap(err, "unable to encode transmission");
    return {};
  }
  base::Error Finalize() override {
    if (finalized_) return kFinalizedTwice;
    finalized_ = true;
    if (auto err = encoder_->Finalize()) return base::Wrap(err, "unable to finalize encoder");
    return {};
  }

 private:
  Encoder* encoder_;
  bool finalized_ = false;
};

}  // namespace

base::Error EnsureValid(const Transmission* t) {
  if (t == nullptr) return base::Error::New("nil transmission");
  if (t->done()) {
    if (t->expectedsize() != 0) return base::Error::New("non-zero expected file size at end of stream");
    if (t->has_operation() && !IsZeroValue(t->operation())) return base::Error::New("operation present at end of stream");
  } else {
    if (!t->has_operation()) return base::Error::New("operation missing from middle of stream");
    if (EnsureValid(&t->operation())) return base::Error::New("invalid operation in stream");
    if (!t->error().empty()) return base::Error::New("error in middle of stream");
  }
  return {};
}

base::Error EnsureValid(const ReceiverState* s) {
  if (s == nullptr) return {};
  if (s->receivedfiles() > s->expectedfiles()) return base::Error::New("too many files received");
  return {};
}

void ResetToZeroMaintainingCapacity(Transmission& t) {
  t.set_expectedsize(0);
  t.set_done(false);
  if (t.has_operation()) ResetToZeroMaintainingCapacity(*t.mutable_operation());
  t.clear_error();
}

base::Error Transmit(const std::string& root, const std::vector<std::string>& paths,
                     const std::vector<Signature>& signatures, Receiver& receiver) {
  if (paths.size() != signatures.size()) {
    receiver.Finalize().IgnoreError();
    return base::Error::New("number of paths does not match number of signatures");
  }
  filesystem::Opener opener(root);
  Engine engine;
  Transmission t;
  for (size_t i = 0; i < paths.size(); i++) {
    auto opened = opener.OpenFile(paths[i]);
    if (!opened.ok()) {
      t.Clear();
      t.set_done(true);
      t.set_error(base::Wrap(opened.error(), "unable to open file").Message());
      if (auto err = receiver.Receive(t)) {
        receiver.Finalize().IgnoreError();
        return base::Wrap(err, "unable to send error transmission");
      }
      continue;
    }
    bool first = true;
    base::Error receiverErr;
    // The record borrows the engine's operation only for the call; the receiver (or its
    // encoder) serialises it before returning.
    base::Error err = engine.Deltify(*opened->file, signatures[i], 0, [&](const Operation& op) -> base::Error {
      t.Clear();
      t.set_expectedsize(first ? opened->metadata.Size : 0);
      first = false;
      *t.mutable_operation() = op;
      if (auto e = receiver.Receive(t)) {
        receiverErr = e;
        return e;
      }
      return {};
    });
    opened->file->Close().IgnoreError();
    if (receiverErr) {
      receiver.Finalize().IgnoreError();
      return base::Wrap(receiverErr, "unable to transmit delta");
    }
    t.Clear();
    t.set_done(true);
    if (err) t.set_error(base::Wrap(err, "engine error").Message());
    if (auto e = receiver.Receive(t)) {
      receiver.Finalize().IgnoreError();
      return base::Wrap(e, "unable to send done message");
    }
  }
  if (auto err = receiver.Finalize()) return base::Wrap(err, "unable to finalize receiver");
  return {};
}

base::Result<std::unique_ptr<Receiver>> NewReceiver(const std::string& root, std::vector<std::string> paths,
                                                    std::vector<Signature> signatures, Sinker* sinker) {
  if (paths.size() != signatures.size()) return base::Error::New("number of paths does not match number of signatures");
  return std::unique_ptr<Receiver>(
      std::make_unique<PatchingReceiver>(root, std::move(paths), std::move(signatures), sinker));
}

std::unique_ptr<Receiver> NewEncodingReceiver(Encoder* encoder) { return std::make_unique<EncodingReceiver>(encoder); }

base::Error DecodeToReceiver(Decoder& decoder, uint64_t count, Receiver& receiver) {
  Transmission t;
  auto fail = [&](const base::Error& err, std::string_view message) {
    decoder.Finalize().IgnoreError();
    receiver.Finalize().IgnoreError();
    return base::Wrap(err, message);
  };
  for (uint64_t i = 0; i < count; i++) {
    while (true) {
      ResetToZeroMaintainingCapacity(t);
      if (auto err = decoder.Decode(t)) return fail(err, "unable to decode transmission");
      if (auto err = EnsureValid(&t)) return fail(err, "invalid transmission received");
      if (auto err = receiver.Receive(t)) return fail(err, "unable to forward message to receiver");
      if (t.done()) break;
    }
  }
  if (auto err = decoder.Finalize()) {
    receiver.Finalize().IgnoreError();
    return base::Wrap(err, "unable to finalize decoder");
  }
  if (auto err = receiver.Finalize()) return base::Wrap(err, "unable to finalize receiver");
  return {};
}

}  // namespace norvak::sync::rsync

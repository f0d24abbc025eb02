#include "sync/pkg/synchronization/rsync/transmission.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include "sync/pkg/encoding/encoding.h"

namespace norvak::sync::rsync {
namespace {

namespace fs = std::filesystem;

std::string RandomText(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// A staging area in memory: closing a sink commits what was written.
class MemorySinker final : public Sinker {
 public:
  base::Result<std::unique_ptr<stream::WriteCloser>> Sink(const std::string& path) override {
    if (refuse.count(path)) return base::Error::New("no room");
    class Sink final : public stream::WriteCloser {
     public:
      Sink(MemorySinker* s, std::string p) : s_(s), p_(std::move(p)) {}
      stream::IOResult Write(const uint8_t* p, size_t n) override {
        data_.append(reinterpret_cast<const char*>(p), n);
        return {n, {}};
      }
      base::Error Close() override {
        s_->committed[p_] = data_;
        return {};
      }

     private:
      MemorySinker* s_;
      std::string p_, data_;
    };
    return std::unique_ptr<stream::WriteCloser>(std::make_unique<Sink>(this, path));
  }
  std::map<std::string, std::string> committed;
  std::set<std::string> refuse;
};

class FramedEncoder final : public Encoder {
 public:
  explicit FramedEncoder(stream::Writer* w) : encoder_(w) {}
  base::Error Encode(const Transmission& t) override { return encoder_.Encode(t); }
  base::Error Finalize() override { return {}; }

 private:
  encoding::ProtobufEncoder encoder_;
};

class FramedDecoder final : public Decoder {
 public:
  explicit FramedDecoder(stream::DualModeReader* r) : decoder_(r) {}
  base::Error Decode(Transmission& t) override { return decoder_.Decode(t); }
  base::Error Finalize() override { return {}; }

 private:
  encoding::ProtobufDecoder decoder_;
};

class Transfer : public testing::Test {
 protected:
  void SetUp() override {
    top_ = fs::temp_directory_path() / ("transfer-" + std::to_string(getpid()));
    fs::create_directories(top_ / "supplier" / "dir");
    fs::create_directories(top_ / "stager" / "dir");
  }
  void TearDown() override { fs::remove_all(top_); }
  void Put(const std::string& side, const std::string& path, const std::string& content) {
    std::ofstream(top_ / side / path, std::ios::binary) << content;
  }
  fs::path top_;
};

TEST_F(Transfer, FilesCrossAFramedStreamAndArePatchedByteForByte) {
  const std::string big = RandomText(300000, 1);
  std::string changed = big;
  changed.replace(150000, 10, "0123456789");
  struct File {
    std::string path;
    std::optional<std::string> supplier;  // absent: cannot be opened there
    std::optional<std::string> stagerBase;
    std::optional<std::string> want;  // committed content, absent: not committed
  };
  const std::vector<File> files = {
      {"dir/new", big, std::nullopt, big},
      {"dir/changed", changed, big, changed},
      {"same", big, big, big},
      {"empty", "", big, ""},
      {"gone", std::nullopt, big, ""},  // the supplier's error closes it as an empty file
      {"dir/baseless", changed, big, std::nullopt},  // base vanished on the stager: burns
      {"refused", big, std::nullopt, std::nullopt},  // the staging area refused it
  };
  Engine engine;
  std::vector<std::string> paths;
  std::vector<Signature> signatures;
  for (const auto& f : files) {
    if (f.supplier) Put("supplier", f.path, *f.supplier);
    paths.push_back(f.path);
    if (f.stagerBase) {
      Put("stager", f.path, *f.stagerBase);
      stream::BytesReader r(std::span(reinterpret_cast<const uint8_t*>(f.stagerBase->data()), f.stagerBase->size()));
      signatures.push_back(*engine.Signature(r, 0));
    } else {
      signatures.emplace_back();
    }
  }
  fs::remove(top_ / "stager" / "dir" / "baseless");

  stream::BytesWriter wire;
  FramedEncoder encoder(&wire);
  auto sending = NewEncodingReceiver(&encoder);
  ASSERT_FALSE(Transmit(top_ / "supplier", paths, signatures, *sending));
  EXPECT_EQ(sending->Finalize().Message(), "receiver finalized multiple times");
  // Only the changed region travels as data for the changed file.
  EXPECT_LT(wire.bytes.size(), 300000u * 2 + 300000u / 10);

  MemorySinker sinker;
  sinker.refuse.insert("refused");
  auto receiving = NewReceiver(top_ / "stager", paths, signatures, &sinker);
  ASSERT_TRUE(receiving.ok());
  stream::BytesReader source(wire.bytes);
  stream::BufferedReader buffered(&source, 1);
  FramedDecoder decoder(&buffered);
  ASSERT_FALSE(DecodeToReceiver(decoder, files.size(), **receiving));
  for (const auto& f : files) {
    auto it = sinker.committed.find(f.path);
    if (!f.want) {
      EXPECT_EQ(it, sinker.committed.end()) << f.path;
      continue;
    }
    ASSERT_NE(it, sinker.committed.end()) << f.path;
    EXPECT_TRUE(it->second == *f.want) << f.path;
  }
  EXPECT_EQ((*receiving)->Finalize().Message(), "receiver finalized multiple times");
}

TEST_F(Transfer, ReceiverAndTransmitterRefusals) {
  MemorySinker sinker;
  EXPECT_EQ(NewReceiver(top_, {"a"}, {}, &sinker).error().Message(),
            "number of paths does not match number of signatures");
  auto r = NewReceiver(top_ / "stager", {"a"}, {Signature()}, &sinker);
  ASSERT_TRUE(r.ok());
  Transmission done;
  done.set_done(true);
  ASSERT_FALSE((*r)->Receive(done));
  EXPECT_EQ((*r)->Receive(done).Message(), "unexpected file transmission");
  ASSERT_FALSE((*r)->Finalize());
  EXPECT_THROW((*r)->Receive(done).IgnoreError(), base::Panic);

  class Refusing final : public Receiver {
   public:
    base::Error Receive(const Transmission&) override { return base::Error::New("stream broken"); }
    base::Error Finalize() override {
      finalized++;
      return {};
    }
    int finalized = 0;
  } refusing;
  Put("supplier", "f", "content");
  EXPECT_EQ(Transmit(top_ / "supplier", {"f"}, {}, refusing).Message(),
            "number of paths does not match number of signatures");
  EXPECT_EQ(Transmit(top_ / "supplier", {"f"}, {Signature()}, refusing).Message(),
            "unable to transmit delta: stream broken");  // the receiver's own failure
  EXPECT_EQ(Transmit(top_ / "supplier", {"missing"}, {Signature()}, refusing).Message(),
            "unable to send error transmission: stream broken");
  EXPECT_EQ(refusing.finalized, 3);
}

TEST_F(Transfer, MalformedRecordsStopTheTransfer) {
  struct Case {
    std::string name;
    std::function<void(Transmission&)> build;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {"done_with_size", [](Transmission& t) { t.set_done(true), t.set_expectedsize(3); },
            "non-zero expected file size at end of stream"},
           {"done_with_operation", [](Transmission& t) { t.set_done(true), t.mutable_operation()->set_count(1); },
            "operation present at end of stream"},
           {"missing_operation", [](Transmission&) {}, "operation missing from middle of stream"},
           {"bad_operation", [](Transmission& t) { t.mutable_operation()->set_start(1); }, "invalid operation in stream"},
           {"error_in_middle", [](Transmission& t) { t.mutable_operation()->set_data("x"), t.set_error("e"); },
            "error in middle of stream"},
       }) {
    Transmission t;
    c.build(t);
    EXPECT_EQ(EnsureValid(&t).Message(), c.want) << c.name;
    stream::BytesWriter wire;
    FramedEncoder e(&wire);
    ASSERT_FALSE(e.Encode(t));
    stream::BytesReader source(wire.bytes);
    FramedDecoder d(&source);
    MemorySinker sinker;
    auto r = NewReceiver(top_, {"x"}, {Signature()}, &sinker);
    EXPECT_EQ(DecodeToReceiver(d, 1, **r).Message(), "invalid transmission received: " + c.want) << c.name;
    EXPECT_EQ((*r)->Finalize().Message(), "receiver finalized multiple times");
  }
  ReceiverState state;
  state.set_receivedfiles(2);
  state.set_expectedfiles(1);
  EXPECT_EQ(EnsureValid(&state).Message(), "too many files received");
  EXPECT_FALSE(EnsureValid(static_cast<const ReceiverState*>(nullptr)));
}

}  // namespace
}  // namespace norvak::sync::rsync

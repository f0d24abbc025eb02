// A gRPC server and channel in one process, over the process's engine as a program installs it.
#include <grpcpp/create_channel_posix.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/server_posix.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/testmain/threads.h"
#include "base/testmain/wait.h"
#include "common/pkg/grpcengine/engine.h"
#include "common/pkg/grpcengine/grpcengine.h"

namespace norvak::grpcengine {
namespace {

using namespace std::chrono_literals;

// Before gRPC starts, as a program's main does.
[[maybe_unused]] const bool kInstalled = (Install(), true);

constexpr const char* kEcho = "/test.Echo/Echo";
// Answers nothing: the caller's deadline or cancellation ends it.
constexpr const char* kSilent = "/test.Echo/Silent";

grpc::ByteBuffer Bytes(const std::string& s) {
  grpc::Slice slice(s);
  return grpc::ByteBuffer(&slice, 1);
}

std::string Text(const grpc::ByteBuffer& b) {
  grpc::Slice slice;
  if (!b.TrySingleSlice(&slice).ok() && !b.DumpToSingleSlice(&slice).ok()) return "";
  return std::string(reinterpret_cast<const char*>(slice.begin()), slice.size());
}

// Echoes every message of any call; a silent call only reads until it is cancelled.
class EchoService final : public grpc::CallbackGenericService {
 public:
  std::atomic<int> cancelled{0};

 private:
  class Reactor final : public grpc::ServerGenericBidiReactor {
   public:
    Reactor(EchoService* service, bool silent) : service_(service), silent_(silent) { StartRead(&msg_); }
    void OnReadDone(bool ok) override {
      if (!ok) return End(grpc::Status::OK);  // the caller has written all it will
      if (silent_) return;
      StartWrite(&msg_);
    }
    void OnWriteDone(bool ok) override {
      if (!ok) return End(grpc::Status(grpc::StatusCode::CANCELLED, "write failed"));
      StartRead(&msg_);
    }
    void OnCancel() override {
      ++service_->cancelled;
      End(grpc::Status::CANCELLED);
    }
    void OnDone() override { delete this; }

   private:
    void End(grpc::Status status) {
      if (!finished_.exchange(true)) Finish(std::move(status));
    }
    EchoService* service_;
    const bool silent_;
    std::atomic<bool> finished_{false};
    grpc::ByteBuffer msg_;
  };

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    return new Reactor(this, ctx->method() == kSilent);
  }
};

class GrpcCallsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/grpcengine-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    target_ = "unix:" + dir_ + "/echo.sock";
  }
  // maxIdle: how long the server keeps a connection no call uses (0: for ever).
  void Serve(std::chrono::milliseconds maxIdle = {}) {
    server_.reset();
    service_ = std::make_unique<EchoService>();  // a service serves one server only
    grpc::ServerBuilder builder;
    builder.AddListeningPort(target_, grpc::InsecureServerCredentials());
    builder.RegisterCallbackGenericService(service_.get());
    if (maxIdle.count() > 0) builder.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_IDLE_MS, static_cast<int>(maxIdle.count()));
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
  }
  void TearDown() override {
    if (server_) server_->Shutdown(std::chrono::system_clock::now() + 5s);
    server_.reset();
    std::filesystem::remove_all(dir_);
  }

  std::shared_ptr<grpc::Channel> Channel(grpc::ChannelArguments args = {}) {
    return grpc::CreateCustomChannel(target_, grpc::InsecureChannelCredentials(), args);
  }

  // One unary call through the completion queue, waited for.
  static grpc::Status Unary(grpc::GenericStub& stub, const char* method, const std::string& request,
                            std::string* response, std::chrono::milliseconds deadline = 10s) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + deadline);
    grpc::CompletionQueue cq;
    auto call = stub.PrepareUnaryCall(&ctx, method, Bytes(request), &cq);
    call->StartCall();
    grpc::ByteBuffer out;
    grpc::Status status;
    call->Finish(&out, &status, reinterpret_cast<void*>(1));
    void* tag;
    bool ok;
    EXPECT_TRUE(cq.Next(&tag, &ok));
    cq.Shutdown();
    while (cq.Next(&tag, &ok)) {
    }
    if (response != nullptr) *response = Text(out);
    return status;
  }

  std::string dir_;
  std::string target_;
  std::unique_ptr<EchoService> service_;
  std::unique_ptr<grpc::Server> server_;
};

// A bidirectional call driven step by step: each operation is waited for before the next.
class Stream {
 public:
  Stream(grpc::GenericStub& stub, const char* method) {
    ctx_.set_deadline(std::chrono::system_clock::now() + 10s);
    call_ = stub.PrepareCall(&ctx_, method, &cq_);
    call_->StartCall(this);
    ok_ = Wait();
  }
  ~Stream() {
    cq_.Shutdown();
    void* tag;
    bool ok;
    while (cq_.Next(&tag, &ok)) {
    }
  }
  bool started() const { return ok_; }
  bool Write(const std::string& s) {
    auto b = Bytes(s);
    call_->Write(b, this);
    return Wait();
  }
  bool Read(std::string* s) {
    grpc::ByteBuffer b;
    call_->Read(&b, this);
    if (!Wait()) return false;
    *s = Text(b);
    return true;
  }
  void Cancel() { ctx_.TryCancel(); }
  grpc::Status Finish() {
    grpc::Status status;
    call_->Finish(&status, this);
    (void)Wait();
    return status;
  }
  bool WritesDone() {
    call_->WritesDone(this);
    return Wait();
  }

 private:
  bool Wait() {
    void* tag;
    bool ok = false;
    return cq_.Next(&tag, &ok) && ok;
  }
  grpc::ClientContext ctx_;
  grpc::CompletionQueue cq_;
  std::unique_ptr<grpc::GenericClientAsyncReaderWriter> call_;
  bool ok_ = false;
};

TEST_F(GrpcCallsTest, UnaryAndStreamingCallsWithDeadlinesAndCancellation) {
  Serve();
  auto channel = Channel();
  grpc::GenericStub stub(channel);

  std::string answer;
  grpc::Status status = Unary(stub, kEcho, "hello", &answer);
  EXPECT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(answer, "hello");

  // The deadline ends a call that the server never answers, and the server hears of it.
  const int cancelled_before = service_->cancelled;
  const auto before = std::chrono::steady_clock::now();
  status = Unary(stub, kSilent, "anyone?", nullptr, 200ms);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED) << status.error_message();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  EXPECT_TRUE(testmain::WaitUntil([&] { return service_->cancelled > cancelled_before; }, 10s));

  {
    Stream stream(stub, kEcho);
    ASSERT_TRUE(stream.started());
    for (const std::string s : {"one", "two", "three"}) {
      ASSERT_TRUE(stream.Write(s));
      std::string got;
      ASSERT_TRUE(stream.Read(&got));
      EXPECT_EQ(got, s);
    }
    ASSERT_TRUE(stream.WritesDone());
    status = stream.Finish();
    EXPECT_TRUE(status.ok()) << status.error_message();
  }

  {
    // A stream the caller cancels midway ends on both sides.
    const int cancelled_before_stream = service_->cancelled;
    Stream stream(stub, kEcho);
    ASSERT_TRUE(stream.started());
    ASSERT_TRUE(stream.Write("first"));
    std::string got;
    ASSERT_TRUE(stream.Read(&got));
    stream.Cancel();
    EXPECT_FALSE(stream.Read(&got));
    status = stream.Finish();
    EXPECT_EQ(status.error_code(), grpc::StatusCode::CANCELLED) << status.error_message();
    EXPECT_TRUE(testmain::WaitUntil([&] { return service_->cancelled > cancelled_before_stream; }, 10s));
  }

  // The engine gRPC made is the process's: its own pool and timer threads never started.
  auto engine = grpc_event_engine::experimental::CreateEventEngine();
  EXPECT_NE(dynamic_cast<Engine*>(engine.get()), nullptr);
  EXPECT_EQ(testmain::ThreadsNamed({"event_engine", "timer_manager"}), std::vector<std::string>{});
}

// A connection idle past its time-out (the channel's, or the server's) goes on the engine's
// timer, and the next call connects again.
TEST_F(GrpcCallsTest, AnIdleConnectionEndsOnTheEnginesTimerAndTheNextCallConnectsAgain) {
  struct Case {
    const char* name;
    std::chrono::milliseconds channelIdle, serverIdle;
  } cases[] = {
      {"the channel's idle time-out", 1000ms, {}},
      {"the server's idle time-out", {}, 1000ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Serve(c.serverIdle);
    grpc::ChannelArguments args;
    if (c.channelIdle.count() > 0) args.SetInt(GRPC_ARG_CLIENT_IDLE_TIMEOUT_MS, static_cast<int>(c.channelIdle.count()));
    auto channel = Channel(args);
    grpc::GenericStub stub(channel);
    std::string answer;
    ASSERT_TRUE(Unary(stub, kEcho, "before", &answer).ok());
    EXPECT_EQ(channel->GetState(false), GRPC_CHANNEL_READY);
    EXPECT_TRUE(testmain::WaitUntil([&] { return channel->GetState(false) != GRPC_CHANNEL_READY; }, 15s))
        << channel->GetState(false);
    grpc::Status status = Unary(stub, kEcho, "after", &answer);
    EXPECT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(answer, "after");
    // The timers the server's connection still had pending are cancelled as it shuts down.
    server_->Shutdown(std::chrono::system_clock::now() + 5s);
    server_.reset();
  }
}

// Many threads calling at once over one connection made from a descriptor, as the VM's file
// client calls the file server: every caller gets its own answer, and none waits for a wake-up
// meant for another (a lost one would hold its call to the deadline).
TEST_F(GrpcCallsTest, CallsFromManyThreadsOverOneDescriptorEachGetTheirOwnAnswer) {
  Serve();
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv), 0);
  grpc::AddInsecureChannelFromFd(server_.get(), sv[0]);
  auto channel = grpc::CreateInsecureChannelFromFd("", sv[1]);
  grpc::GenericStub stub(channel);
  constexpr int kThreads = 16, kCalls = 200;
  std::atomic<int> wrong{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        const std::string request = std::to_string(t) + "/" + std::to_string(i) + std::string(i % 7 * 1000, 'x');
        std::string answer;
        if (!Unary(stub, kEcho, request, &answer, 30s).ok() || answer != request) ++wrong;
      }
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(wrong.load(), 0);
}

// A program ends with its server listening, a channel open and gRPC's timers pending (the
// channel's and the server's idle time-outs, a timer of its own): it exits at once and cleanly,
// the engine's timers and pool outliving whatever static teardown still reaches them.
TEST_F(GrpcCallsTest, AProgramExitsCleanlyWithItsChannelOpenAndTimersPending) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Serve(std::chrono::hours(1));
        grpc::ChannelArguments args;
        args.SetInt(GRPC_ARG_CLIENT_IDLE_TIMEOUT_MS, 3600 * 1000);
        auto channel = Channel(args);
        grpc::GenericStub stub(channel);
        std::string answer;
        if (!Unary(stub, kEcho, "last words", &answer).ok()) std::_Exit(3);
        (void)Engine().RunAfter(std::chrono::hours(1), [] {});
        std::filesystem::remove_all(dir_);  // the child's own folder: it never tears down
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace norvak::grpcengine

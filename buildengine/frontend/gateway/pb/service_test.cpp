// The gateway service between our generated client and a stand-in engine of ours over a Unix
// socket, with the messages in our own codec on the wire.
#include <gtest/gtest.h>

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "buildengine/frontend/gateway/pb/caps.h"
#include "buildengine/frontend/gateway/pb/gateway.grpc.pb.h"
#include "buildengine/util/grpctesting/server.h"
#include "common/pkg/protosupport/protosupport.h"
#include "common/pkg/protosupport/testing.h"

namespace norvak::buildengine::frontend::gateway::pb {
namespace {

namespace fe = tavro::craftmill::v1::frontend;
namespace ps = protosupport;
using ps::testing::Hex;
using ps::testing::Unhex;

// An engine that answers Ping with our capability list, solves into a fixed result, keeps what
// it was sent, and runs every process as an echo of its standard input that exits with code 3.
class StandInEngine final : public fe::LLBBridge::Service {
 public:
  grpc::Status Ping(grpc::ServerContext*, const fe::PingRequest*, fe::PongResponse* out) override {
    for (auto& cap : Caps().All()) *out->add_frontendapicaps() = cap;
    return grpc::Status::OK;
  }
  grpc::Status Solve(grpc::ServerContext*, const fe::SolveRequest* req, fe::SolveResponse* out) override {
    {
      std::lock_guard lock(mu_);
      solves_.push_back(*req);
    }
    auto* result = out->mutable_result();
    (*result->mutable_metadata())["k"] = "v";
    result->mutable_ref()->set_id("x");
    return grpc::Status::OK;
  }
  grpc::Status ReadFile(grpc::ServerContext*, const fe::ReadFileRequest* req, fe::ReadFileResponse*) override {
    return {grpc::StatusCode::NOT_FOUND, "no file " + req->filepath()};
  }
  grpc::Status ExecProcess(grpc::ServerContext*,
                           grpc::ServerReaderWriter<fe::ExecMessage, fe::ExecMessage>* stream) override {
    fe::ExecMessage in;
    while (stream->Read(&in)) {
      fe::ExecMessage out;
      out.set_processid(in.processid());
      if (in.has_init()) {
        out.mutable_started();
        stream->Write(out);
      } else if (in.has_file() && !in.file().eof()) {
        out.mutable_file()->set_fd(1);
        out.mutable_file()->set_data(in.file().data());
        stream->Write(out);
      } else if (in.has_file()) {
        out.mutable_exit()->set_code(3);
        out.mutable_exit()->mutable_error()->set_message("exit status 3");
        stream->Write(out);
        out.mutable_done();
        stream->Write(out);
      }
    }
    return grpc::Status::OK;
  }

  std::vector<fe::SolveRequest> Solves() {
    std::lock_guard lock(mu_);
    return solves_;
  }

 private:
  std::mutex mu_;
  std::vector<fe::SolveRequest> solves_;
};

class GatewayService : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.ok()); }

  // A unary call with raw bytes both ways, as a peer with its own codec would make it.
  std::pair<grpc::Status, std::string> RawCall(const std::string& method, const std::string& body) {
    grpc::GenericStub stub(channel_);
    grpc::ClientContext ctx;
    grpc::Slice slice(body);
    grpc::ByteBuffer req(&slice, 1);
    grpc::ByteBuffer resp;
    std::promise<grpc::Status> done;
    stub.UnaryCall(&ctx, "/tavro.craftmill.v1.frontend.LLBBridge/" + method, grpc::StubOptions(), &req, &resp,
                   [&](grpc::Status st) { done.set_value(std::move(st)); });
    grpc::Status st = done.get_future().get();
    std::string bytes;
    if (st.ok()) {
      grpc::Slice joined;
      EXPECT_TRUE(resp.DumpToSingleSlice(&joined).ok());
      bytes.assign(reinterpret_cast<const char*>(joined.begin()), joined.size());
    }
    return {st, bytes};
  }

  StandInEngine engine_;
  util::grpctesting::UnixServer server_{engine_};
  const std::shared_ptr<grpc::Channel>& channel_ = server_.channel();
};

TEST_F(GatewayService, UnaryCalls) {
  auto client = fe::LLBBridge::NewStub(channel_);
  grpc::ClientContext ping_ctx;
  fe::PongResponse pong;
  ASSERT_TRUE(client->Ping(&ping_ctx, fe::PingRequest(), &pong).ok());
  EXPECT_EQ(pong.frontendapicaps_size(), 24);

  grpc::ClientContext solve_ctx;
  fe::SolveRequest req;
  req.set_frontend("buildfile.v0");
  req.set_allowresultreturn(true);
  (*req.mutable_frontendinputs())["context"];
  fe::SolveResponse resp;
  ASSERT_TRUE(client->Solve(&solve_ctx, req, &resp).ok());
  EXPECT_EQ(resp.result().ref().id(), "x");
  ASSERT_EQ(engine_.Solves().size(), 1u);
  EXPECT_TRUE(ps::Equal(&engine_.Solves()[0], &req));

  // The engine's error status reaches the caller unchanged.
  grpc::ClientContext read_ctx;
  fe::ReadFileRequest read;
  read.set_filepath("/etc/missing");
  fe::ReadFileResponse file;
  grpc::Status st = client->ReadFile(&read_ctx, read, &file);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(st.error_message(), "no file /etc/missing");

  grpc::ClientContext eval_ctx;
  fe::EvaluateResponse evaluated;
  EXPECT_EQ(client->Evaluate(&eval_ctx, fe::EvaluateRequest(), &evaluated).error_code(),
            grpc::StatusCode::UNIMPLEMENTED);
}

TEST_F(GatewayService, MessagesTravelInOurCodec) {
  // The answer's oneof member comes after its map, as our encoder writes it.
  auto [st, bytes] = RawCall("Solve", "");
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(Hex(bytes), "1A 0D 52 06 0A 01 6B 12 01 76 1A 03 0A 01 78");

  // Text that is not UTF-8 arrives as sent, where the generated decoder would refuse it.
  auto [st2, ignored] = RawCall("Solve", Unhex("12 02 FF FE"));
  ASSERT_TRUE(st2.ok()) << st2.error_message();
  EXPECT_EQ(engine_.Solves().back().frontend(), "\xFF\xFE");

  // A request that does not decode ends the call with the decoding error.
  auto [st3, none] = RawCall("Solve", Unhex("2A 00"));
  EXPECT_EQ(st3.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(st3.error_message(), "proto: wrong wireType = 2 for field AllowResultReturn");
}

TEST_F(GatewayService, ProcessConversation) {
  auto client = fe::LLBBridge::NewStub(channel_);
  grpc::ClientContext ctx;
  auto stream = client->ExecProcess(&ctx);

  fe::ExecMessage init;
  init.set_processid("p1");
  init.mutable_init()->set_containerid("c");
  for (uint32_t fd : {0u, 1u, 2u}) init.mutable_init()->add_fds(fd);
  ASSERT_TRUE(stream->Write(init));
  fe::ExecMessage got;
  ASSERT_TRUE(stream->Read(&got));
  EXPECT_EQ(got.processid(), "p1");
  EXPECT_TRUE(got.has_started());

  fe::ExecMessage input;
  input.set_processid("p1");
  input.mutable_file()->set_data(std::string("hi\xFF", 3));
  ASSERT_TRUE(stream->Write(input));
  ASSERT_TRUE(stream->Read(&got));
  EXPECT_EQ(got.file().fd(), 1u);
  EXPECT_EQ(got.file().data(), std::string("hi\xFF", 3));

  fe::ExecMessage eof;
  eof.set_processid("p1");
  eof.mutable_file()->set_eof(true);
  ASSERT_TRUE(stream->Write(eof));
  ASSERT_TRUE(stream->Read(&got));
  ASSERT_TRUE(got.has_exit());
  EXPECT_EQ(got.exit().code(), 3u);
  EXPECT_EQ(got.exit().error().message(), "exit status 3");
  ASSERT_TRUE(stream->Read(&got));
  EXPECT_TRUE(got.has_done());

  ASSERT_TRUE(stream->WritesDone());
  EXPECT_FALSE(stream->Read(&got));
  EXPECT_TRUE(stream->Finish().ok());
}

}  // namespace
}  // namespace norvak::buildengine::frontend::gateway::pb

// The control service between our generated client and a stand-in node of ours over a Unix
// socket: methods, streaming kinds and error statuses as the real node's clients rely on them.
#include <gtest/gtest.h>

#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "buildengine/api/services/control/client.h"
#include "buildengine/api/services/control/control.grpc.pb.h"
#include "buildengine/util/grpctesting/server.h"
#include "common/pkg/protosupport/protosupport.h"

namespace norvak::buildengine::api::services::control {
namespace {

namespace v1 = tavro::craftmill::v1;

// A node with two build records, one running build with two progress answers, and a byte echo
// on its session stream.
class StandInNode final : public v1::Control::Service {
 public:
  grpc::Status Info(grpc::ServerContext*, const v1::InfoRequest*, v1::InfoResponse* out) override {
    out->mutable_craftmillversion()->set_version("v0.test");
    return grpc::Status::OK;
  }
  grpc::Status DiskUsage(grpc::ServerContext*, const v1::DiskUsageRequest*, v1::DiskUsageResponse* out) override {
    auto* r = out->add_record();
    r->set_size(10);
    r->set_inuse(true);
    r->set_shared(true);
    return grpc::Status::OK;
  }
  grpc::Status Status(grpc::ServerContext*, const v1::StatusRequest* req,
                      grpc::ServerWriter<v1::StatusResponse>* out) override {
    if (req->ref() != "running") return {grpc::StatusCode::UNKNOWN, "no such job " + req->ref()};
    for (const char* name : {"step 1", "step 2"}) {
      v1::StatusResponse r;
      r.add_vertexes()->set_name(name);
      out->Write(r);
    }
    return grpc::Status::OK;
  }
  grpc::Status ListenBuildHistory(grpc::ServerContext* ctx, const v1::BuildHistoryRequest* req,
                                  grpc::ServerWriter<v1::BuildHistoryEvent>* out) override {
    for (const char* ref : {"one", "two"}) {
      if (!req->ref().empty() && req->ref() != ref) continue;
      v1::BuildHistoryEvent e;
      e.set_type(v1::COMPLETE);
      e.mutable_record()->set_ref(ref);
      out->Write(e);
    }
    if (req->earlyexit()) return grpc::Status::OK;
    // Following live changes: the stream stays open until the caller goes away.
    while (!ctx->IsCancelled()) usleep(10000);
    return grpc::Status::CANCELLED;
  }
  grpc::Status UpdateBuildHistory(grpc::ServerContext*, const v1::UpdateBuildHistoryRequest* req,
                                  v1::UpdateBuildHistoryResponse*) override {
    std::lock_guard lock(mu_);
    updates_.push_back(*req);
    if (req->ref() != "one") return {grpc::StatusCode::NOT_FOUND, "ref " + req->ref() + " not found"};
    return grpc::Status::OK;
  }
  grpc::Status Session(grpc::ServerContext*,
                       grpc::ServerReaderWriter<v1::BytesMessage, v1::BytesMessage>* stream) override {
    v1::BytesMessage m;
    while (stream->Read(&m)) {
      m.set_data("echo:" + m.data());
      stream->Write(m);
    }
    return grpc::Status::OK;
  }

  std::vector<v1::UpdateBuildHistoryRequest> Updates() {
    std::lock_guard lock(mu_);
    return updates_;
  }

 private:
  std::mutex mu_;
  std::vector<v1::UpdateBuildHistoryRequest> updates_;
};

class ControlService : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.ok()); }

  StandInNode node_;
  util::grpctesting::UnixServer server_{node_};
  const std::shared_ptr<grpc::Channel>& channel_ = server_.channel();
};

TEST_F(ControlService, UnaryCalls) {
  auto client = NewControlClient(channel_);
  grpc::ClientContext ctx;
  v1::InfoResponse info;
  ASSERT_TRUE(client->Info(&ctx, v1::InfoRequest(), &info).ok());
  EXPECT_EQ(info.craftmillversion().version(), "v0.test");

  grpc::ClientContext du_ctx;
  v1::DiskUsageResponse du;
  ASSERT_TRUE(client->DiskUsage(&du_ctx, v1::DiskUsageRequest(), &du).ok());
  ASSERT_EQ(du.record_size(), 1);
  EXPECT_EQ(du.record(0).size(), 10);

  // The node's error status reaches the caller unchanged.
  grpc::ClientContext del_ctx;
  v1::UpdateBuildHistoryRequest del;
  del.set_ref("gone");
  del.set_delete_(true);
  v1::UpdateBuildHistoryResponse ignored;
  grpc::Status st = client->UpdateBuildHistory(&del_ctx, del, &ignored);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(st.error_message(), "ref gone not found");
  ASSERT_EQ(node_.Updates().size(), 1u);
  EXPECT_TRUE(node_.Updates()[0].delete_());
  EXPECT_FALSE(node_.Updates()[0].pinned());
}

TEST_F(ControlService, ProgressStream) {
  auto client = NewControlClient(channel_);
  {
    grpc::ClientContext ctx;
    v1::StatusRequest req;
    req.set_ref("running");
    auto stream = client->Status(&ctx, req);
    std::vector<v1::StatusResponse> got(3);
    ASSERT_TRUE(stream->Read(&got[0]));
    ASSERT_TRUE(stream->Read(&got[1]));
    EXPECT_FALSE(stream->Read(&got[2]));
    EXPECT_TRUE(stream->Finish().ok());
    EXPECT_EQ(got[0].vertexes(0).name(), "step 1");
    EXPECT_EQ(got[1].vertexes(0).name(), "step 2");
  }
  {
    grpc::ClientContext ctx;
    v1::StatusRequest req;
    req.set_ref("forgotten");
    auto stream = client->Status(&ctx, req);
    v1::StatusResponse r;
    EXPECT_FALSE(stream->Read(&r));
    grpc::Status st = stream->Finish();
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
    EXPECT_TRUE(st.error_message().starts_with("no such job ")) << st.error_message();
  }
}

TEST_F(ControlService, HistoryStreamForms) {
  auto client = NewControlClient(channel_);
  const struct {
    const char* ref;
    bool early_exit;
    std::vector<std::string> want;
  } cases[] = {
      {"", true, {"one", "two"}},
      {"two", true, {"two"}},
      {"millctl-test-history-api-feature", true, {}},
  };
  for (const auto& c : cases) {
    grpc::ClientContext ctx;
    v1::BuildHistoryRequest req;
    req.set_ref(c.ref);
    req.set_earlyexit(c.early_exit);
    auto stream = client->ListenBuildHistory(&ctx, req);
    std::vector<std::string> got;
    v1::BuildHistoryEvent e;
    while (stream->Read(&e)) got.push_back(e.record().ref());
    EXPECT_TRUE(stream->Finish().ok()) << c.ref;
    EXPECT_EQ(got, c.want) << c.ref;
  }

  // Without an early exit the stream stays open for live events until the caller cancels.
  grpc::ClientContext ctx;
  auto stream = client->ListenBuildHistory(&ctx, v1::BuildHistoryRequest());
  v1::BuildHistoryEvent e;
  ASSERT_TRUE(stream->Read(&e));
  ASSERT_TRUE(stream->Read(&e));
  ctx.TryCancel();
  EXPECT_FALSE(stream->Read(&e));
  EXPECT_EQ(stream->Finish().error_code(), grpc::StatusCode::CANCELLED);
}

TEST_F(ControlService, SessionCarriesBytesBothWays) {
  auto client = NewControlClient(channel_);
  grpc::ClientContext ctx;
  auto stream = client->Session(&ctx);
  for (const std::string& data : {std::string(), std::string("\x00\xFF", 2)}) {
    v1::BytesMessage m;
    m.set_data(data);
    ASSERT_TRUE(stream->Write(m));
    v1::BytesMessage back;
    ASSERT_TRUE(stream->Read(&back));
    EXPECT_EQ(back.data(), "echo:" + data);
  }
  ASSERT_TRUE(stream->WritesDone());
  v1::BytesMessage none;
  EXPECT_FALSE(stream->Read(&none));
  EXPECT_TRUE(stream->Finish().ok());
}

TEST_F(ControlService, MethodsTheNodeLacksAreUnimplemented) {
  auto client = NewControlClient(channel_);
  grpc::ClientContext ctx;
  v1::ListWorkersResponse out;
  EXPECT_EQ(client->ListWorkers(&ctx, v1::ListWorkersRequest(), &out).error_code(), grpc::StatusCode::UNIMPLEMENTED);
}

}  // namespace
}  // namespace norvak::buildengine::api::services::control

/*
 * Runs the client against a test node that listens on a unix socket in a temporary directory and
 * answers from a state given as JSON. Each test looks at one or both ends of a call: what the
 * client returns to its caller, and what the node recorded of the request, read back through
 * Calls(). The recorded calls stand in the order they were made, so the checks that index them
 * depend on the order of the calls in the test. Since New sends nothing, an unreachable or busy
 * node shows only in the first call after it.
 */
#include "buildengine/client/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/format.h"
#include "base/loop.h"
#include "buildengine/client/client_testing.h"
#include "buildengine/frontend/gateway/pb/exiterror.h"
#include "buildengine/util/grpcerrors/grpcerrors.h"
#include "buildengine/util/stack/stack.h"
#include "platform/conn.h"

namespace norvak::buildengine::client {
namespace {

using testing::Node;
namespace grpcerrors = util::grpcerrors;

// A node with two workers and three cache records, which the calls read back.
constexpr const char* kState = R"({
  "info": {"package": "craftmill", "version": "v0.19.0", "revision": "abc123"},
  "workers": [
    {"ID": "w1", "Labels": {"os": "linux"},
     "platforms": [{"Architecture": "amd64", "OS": "linux", "OSFeatures": ["sse4"]}],
     "GCPolicy": [{"all": true, "keepDuration": "172800000000000", "reservedSpace": "1024", "filters": ["type==regular"],
                   "maxUsedSpace": "2048", "minFreeSpace": "4096"}],
     "CraftmillVersion": {"package": "craftmill", "version": "v0.19.0"},
     "CDIDevices": [{"Name": "vendor.com/gpu=all", "AutoAllow": true, "Annotations": {"a": "b"}, "OnDemand": true}]},
    {"ID": "w2"}
  ],
  "usage": [
    {"ID": "a", "Size": "10", "CreatedAt": "2024-01-02T03:04:05Z", "LastUsedAt": "2024-01-03T00:00:00.5Z",
     "UsageCount": "2", "Parents": ["p1"], "Description": "first", "RecordType": "regular", "Shared": true},
    {"ID": "b", "Size": "30", "InUse": true},
    {"ID": "c", "Size": "30", "Mutable": true}
  ]
})";

// GoogleTest builds a new fixture for each TEST_F, so every test starts with the full kState and
// an empty list of calls. A test may therefore prune records or count calls from zero without
// touching the others.
class NodeOnSocket : public ::testing::Test {
 protected:
  NodeOnSocket() : node_(kState, {"unix://" + dir_.Join("node.sock")}) {}
  std::string addr() const { return "unix://" + dir_.Join("node.sock"); }
  // Returns null after recording the failure: ASSERT macros return without a value and cannot be
  // used in a function that returns one. Each caller therefore asserts on the pointer before using
  // it.
  std::unique_ptr<Client> Dial(const std::vector<ClientOptPtr>& opts = {}) {
    auto c = New(base::Context::Background(), addr(), opts);
    EXPECT_TRUE(c.ok()) << c.error().Message();
    return c.ok() ? std::move(*c) : nullptr;
  }
  // Must stay declared before node_: members are built in this order, and node_ takes its socket
  // path from the directory. Destruction runs the other way, so the node goes before its directory
  // does.
  platform::testing::TempDir dir_;
  Node node_;
};

TEST_F(NodeOnSocket, ReadsVersionWorkersAndUsage) {
  auto c = Dial();
  ASSERT_TRUE(c);
  auto info = c->Info(base::Context::Background());
  ASSERT_TRUE(info.ok()) << info.error().Message();
  EXPECT_EQ(info->CraftmillVersion.Package, "craftmill");
  EXPECT_EQ(info->CraftmillVersion.Version, "v0.19.0");
  EXPECT_EQ(info->CraftmillVersion.Revision, "abc123");

  // The node records the filter but does not apply it: both workers come back although only w1 is
  // asked for. That the filter was sent is checked on the recorded request at the end of the test.
  auto workers = c->ListWorkers(base::Context::Background(), {WithFilter({"id==w1"})});
  ASSERT_TRUE(workers.ok()) << workers.error().Message();
  ASSERT_EQ(workers->size(), 2u);
  const WorkerInfo& w = (*workers)[0];
  EXPECT_EQ(w.ID, "w1");
  EXPECT_EQ(w.Labels.at("os"), "linux");
  ASSERT_EQ(w.Platforms.size(), 1u);
  EXPECT_EQ(w.Platforms[0].Architecture, "amd64");
  EXPECT_EQ(w.Platforms[0].OSFeatures, std::vector<std::string>{"sse4"});
  ASSERT_EQ(w.GCPolicy.size(), 1u);
  // The state gives nanoseconds: 172800000000000 is 172800 seconds, which is 48 hours. 64-bit
  // numbers are strings in protobuf's JSON form, hence the quotes in kState.
  EXPECT_EQ(w.GCPolicy[0].KeepDuration, std::chrono::hours(48));
  EXPECT_TRUE(w.GCPolicy[0].All);
  EXPECT_EQ(w.GCPolicy[0].Filter, std::vector<std::string>{"type==regular"});
  EXPECT_EQ(w.GCPolicy[0].ReservedSpace, 1024);
  EXPECT_EQ(w.GCPolicy[0].MaxUsedSpace, 2048);
  EXPECT_EQ(w.GCPolicy[0].MinFreeSpace, 4096);
  ASSERT_EQ(w.CDIDevices.size(), 1u);
  EXPECT_EQ(w.CDIDevices[0].Name, "vendor.com/gpu=all");
  EXPECT_TRUE(w.CDIDevices[0].AutoAllow && w.CDIDevices[0].OnDemand);
  EXPECT_EQ(w.CDIDevices[0].Annotations.at("a"), "b");
  // A worker without a version message reads as three empty strings.
  const WorkerInfo& bare = (*workers)[1];
  EXPECT_EQ(bare.CraftmillVersion.Package + bare.CraftmillVersion.Version + bare.CraftmillVersion.Revision, "");

  auto usage = c->DiskUsage(base::Context::Background());
  ASSERT_TRUE(usage.ok()) << usage.error().Message();
  ASSERT_EQ(usage->size(), 3u);
  // The state lists a, b, c with sizes 10, 30, 30. Largest first puts a last, and the tie between
  // b and c goes to the greater ID, so c leads.
  EXPECT_EQ((*usage)[0].ID, "c");
  EXPECT_EQ((*usage)[1].ID, "b");
  EXPECT_EQ((*usage)[2].ID, "a");
  const UsageInfo& a = (*usage)[2];
  EXPECT_EQ(base::UnixNano(a.CreatedAt), 1704164645LL * 1'000'000'000);
  ASSERT_TRUE(a.LastUsedAt);
  // Half a second past midnight must survive as 500000000 ns; a conversion that kept whole seconds
  // only would fail here.
  EXPECT_EQ(base::UnixNano(*a.LastUsedAt), 1704240000LL * 1'000'000'000 + 500'000'000);
  EXPECT_EQ(a.UsageCount, 2);
  EXPECT_EQ(a.Parents, std::vector<std::string>{"p1"});
  EXPECT_EQ(a.Description, "first");
  EXPECT_EQ(a.RecordType, "regular");
  EXPECT_TRUE(a.Shared);
  // Without times the record reads as the epoch, and the last use as absent.
  EXPECT_EQ(base::UnixNano((*usage)[0].CreatedAt), 0);
  EXPECT_FALSE((*usage)[0].LastUsedAt);
  EXPECT_TRUE((*usage)[0].Mutable);
  EXPECT_TRUE((*usage)[1].InUse);

  // Info, ListWorkers and DiskUsage made one call each, so index 1 is ListWorkers.
  auto calls = node_.Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_NE(calls[1].find(R"("method":"ListWorkers")"), std::string::npos) << calls[1];
  EXPECT_NE(calls[1].find(R"("filter":["id==w1"])"), std::string::npos) << calls[1];
}

TEST_F(NodeOnSocket, PruneSendsItsRequestAndQueuesWhatWasFreed) {
  auto c = Dial();
  ASSERT_TRUE(c);
  // Prune waits while the queue is full, and this test drains it only after Prune returns. The
  // capacity must therefore hold every freed record, two here, or the test would hang.
  base::Channel<UsageInfo> ch(8);
  auto err = c->Prune(base::Context::Background(), &ch,
                      {WithFilter({"type==regular"}), WithKeepOpt(std::chrono::hours(1), 1, 2, 3)});
  // An Error tests true when it holds a failure, so ASSERT_FALSE on one asserts success, here and
  // in the other tests.
  ASSERT_FALSE(err) << err.Message();
  // Drained with TryRecv because Prune leaves the queue open: the loop ends when nothing is
  // queued, not on a close. Record c has no type and is still freed, so the node ignores this
  // filter too.
  std::vector<std::string> freed;
  while (auto u = ch.TryRecv()) freed.push_back(u->ID);
  // The record in use stays.
  EXPECT_EQ(freed, (std::vector<std::string>{"a", "c"}));
  auto calls = node_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  // One hour is 3600 seconds, or 3600000000000 ns.
  EXPECT_NE(calls[0].find(R"("keepDuration":"3600000000000")"), std::string::npos) << calls[0];
  EXPECT_NE(calls[0].find(R"("reservedSpace":"1","maxUsedSpace":"2","minFreeSpace":"3")"), std::string::npos)
      << calls[0];
  // A false All is left out of the recorded JSON altogether, as protobuf does with default values,
  // so the check is for the key and not for a false value.
  EXPECT_EQ(calls[0].find(R"("all")"), std::string::npos) << calls[0];

  // Without a queue the stream is read to its end all the same; All frees the rest.
  ASSERT_FALSE(c->Prune(base::Context::Background(), nullptr, {PruneAll()}));
  auto usage = c->DiskUsage(base::Context::Background());
  ASSERT_TRUE(usage.ok());
  EXPECT_TRUE(usage->empty());
  // The calls are now Prune, Prune, DiskUsage; index 1 is the one made with PruneAll.
  EXPECT_NE(node_.Calls()[1].find(R"("all":true)"), std::string::npos);
}

TEST_F(NodeOnSocket, ClosedClientFailsItsCalls) {
  auto c = Dial();
  ASSERT_TRUE(c);
  ASSERT_FALSE(c->Close());
  auto info = c->Info(base::Context::Background());
  ASSERT_FALSE(info.ok());
  // The text before the colon is what Info puts in front of any failure of its call; the rest is
  // the connection's own reason.
  EXPECT_EQ(info.error().Message(), "failed to call info: grpc: the client connection is closing");
}

// The stubs and the session dialer a client hands out go over its one connection: a dial opens
// the node's Session stream with the session's headers as lower-cased metadata, and a content
// call reaches the node, which serves no content service.
TEST_F(NodeOnSocket, TheSessionDialerAndTheContentClientGoOverTheConnection) {
  auto c = Dial();
  ASSERT_TRUE(c);
  const base::Context bg = base::Context::Background();
  auto conn = c->Dialer()(bg, "h2c", {{"X-Norvak-Expose-Session-Uuid", {"u-1"}}, {"X-Norvak-Expose-Session-Name", {"n"}}});
  ASSERT_TRUE(conn.ok()) << conn.error().Message();
  std::vector<std::string> sessions;
  // A successful dial does not mean that the node has recorded the stream yet, so the test polls,
  // for about 5 seconds at most (500 tries, 10 ms apart). If the stream never shows up, the size
  // check below fails.
  for (int i = 0; i < 500 && (sessions = node_.Calls("Session")).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_NE(sessions[0].find(R"("x-norvak-expose-session-uuid":"u-1")"), std::string::npos) << sessions[0];
  EXPECT_NE(sessions[0].find(R"("x-norvak-expose-session-name":"n")"), std::string::npos) << sessions[0];
  EXPECT_FALSE((*conn)->Close());

  auto content = c->ContentClient();
  ASSERT_TRUE(content);
  grpc::ClientContext cc;
  containerd::services::content::v1::InfoRequest req;
  req.set_digest("sha256:aa");
  containerd::services::content::v1::InfoResponse res;
  // Unimplemented is an answer from a server, so it proves that the call got through; a connection
  // that reached nobody would give Unavailable. The stub is used directly, so this is the plain
  // gRPC status without the client's prefix.
  EXPECT_EQ(content->Info(&cc, req, &res).error_code(), grpc::StatusCode::UNIMPLEMENTED);
  ASSERT_FALSE(c->Close());
}

TEST(Wait, RetriesWhileTheNodeIsUnavailable) {
  platform::testing::TempDir dir;
  const std::string addr = "unix://" + dir.Join("node.sock");
  // The node counts its unavailable time from its own start, which comes before it serves.
  const auto start = std::chrono::steady_clock::now();
  Node node(R"({"info": {"version": "v1"}, "unavailableMillis": "1500"})", {addr});
  auto c = New(base::Context::Background(), addr);
  ASSERT_TRUE(c.ok());
  // The limit turns a Wait that never succeeds into a failed test instead of a hang.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(20));
  ASSERT_FALSE((*c)->Wait(ctx));
  cancel();
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
  // Each try was one Info; a second apart.
  auto calls = node.Calls();
  // Tries fall at about 0, 1 and 2 seconds, and the node answers from 1.5 on, so three are
  // expected. The bounds allow one fewer or one more for a slow machine.
  EXPECT_GE(calls.size(), 2u);
  EXPECT_LE(calls.size(), 4u);
}

TEST(Wait, UnimplementedInfoIsAnAnswer) {
  platform::testing::TempDir dir;
  const std::string addr = "unix://" + dir.Join("node.sock");
  // A state without "info" makes the node answer Info with Unimplemented; the later tests give an
  // empty "info" object so that it succeeds.
  Node node(R"({})", {addr});
  auto c = New(base::Context::Background(), addr);
  ASSERT_TRUE(c.ok());
  ASSERT_FALSE((*c)->Wait(base::Context::Background()));
  // A single call shows that Wait took the first answer and did not retry.
  EXPECT_EQ(node.Calls().size(), 1u);
  // Info itself fails, with the code still readable through the annotation.
  auto info = (*c)->Info(base::Context::Background());
  ASSERT_FALSE(info.ok());
  EXPECT_EQ(info.error().Message(), "failed to call info: Unimplemented: unknown method Info");
  EXPECT_EQ(grpcerrors::Code(info.error()), grpc::StatusCode::UNIMPLEMENTED);
}

TEST(Wait, GivesUpWithTheContextOnAnUnreachableNode) {
  platform::testing::TempDir dir;
  auto c = New(base::Context::Background(), "unix://" + dir.Join("nobody.sock"));
  ASSERT_TRUE(c.ok());
  const base::Error cause = base::Error::New("gave up");
  auto [ctx, cancel] = base::WithCancelCause(base::Context::Background());
  // The cancel comes at 2.2 seconds, after the tries at about 0, 1 and 2 seconds, so it lands in
  // the pause before the next one. The init capture is needed because cancel is a structured
  // binding, which a plain capture cannot name before C++20.
  auto timer = base::EventLoop::Process().After("test cancel", std::chrono::milliseconds(2200),
                                                [cancel = cancel, cause] { cancel(cause); });
  auto start = std::chrono::steady_clock::now();
  // Wait must return the very error given to cancel, not a general one about cancellation.
  EXPECT_EQ((*c)->Wait(ctx), cause);
  // The bound is below 2200 ms because the clock is read after the timer was set, so the measured
  // time can come out slightly shorter.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000));
}

TEST(NodeErrors, ComeBackTypedWithTheirStacks) {
  platform::testing::TempDir dir;
  const std::string addr = "unix://" + dir.Join("node.sock");
  // Codes 5 and 2 are gRPC's NotFound and Unknown. The ListWorkers error also carries a detail of
  // a type the client does not know, which must not keep it from finding the exit code.
  Node node(R"({"info": {}, "errors": {
      "DiskUsage": {"code": 5, "message": "no such snapshot",
                    "stacks": [{"frames": [{"Name": "main.handler", "File": "/src/handler.go", "Line": 12},
                                           {"Name": "main.main", "File": "/src/main.go", "Line": 3}],
                                "cmdline": ["craftmilld", "--debug"], "pid": 77, "version": "v0.19.0"}]},
      "ListWorkers": {"code": 2, "message": "process failed", "exitCode": 3, "hasExitCode": true,
                      "otherDetails": [{"typeUrl": "example.com/unknown.Detail", "value": "e30="}]}}})",
            {addr});
  auto c = New(base::Context::Background(), addr);
  ASSERT_TRUE(c.ok());

  auto usage = (*c)->DiskUsage(base::Context::Background());
  ASSERT_FALSE(usage.ok());
  const base::Error& err = usage.error();
  // The code's name appears in the message here, while the Unknown error below reads as its bare
  // text after the prefix.
  EXPECT_EQ(err.Message(), "failed to call diskusage: NotFound: no such snapshot");
  EXPECT_EQ(grpcerrors::Code(err), grpc::StatusCode::NOT_FOUND);
  auto [st, found] = grpcerrors::AsGRPCStatus(err);
  ASSERT_TRUE(found && st);
  EXPECT_EQ(st->code(), 5);
  auto traces = util::stack::Traces(err);
  ASSERT_EQ(traces.size(), 2u);  // the node's, and the receiving call's own
  // Found by its pid, so the test does not depend on the order of the traces. The pointer refers
  // to an element of traces, which is why the loop goes by reference.
  const util::stack::Stack* remote = nullptr;
  for (const auto& t : traces) {
    if (t.pid() == 77) remote = &t;
  }
  ASSERT_NE(remote, nullptr);
  ASSERT_EQ(remote->frames_size(), 2);
  EXPECT_EQ(remote->frames(0).name(), "main.handler");
  EXPECT_EQ(remote->frames(0).line(), 12);
  EXPECT_EQ(remote->cmdline(1), "--debug");
  // A stack prints as a line of pid, version and command line, then two lines for each frame: the
  // name, and the indented file with its line number.
  const std::string shown = util::stack::Format(err, "%+v");
  EXPECT_NE(shown.find("77 v0.19.0 craftmilld --debug\nmain.handler\n\t/src/handler.go:12\n"), std::string::npos)
      << shown;

  auto workers = (*c)->ListWorkers(base::Context::Background());
  ASSERT_FALSE(workers.ok());
  // The exit code comes back as a typed error inside the annotated one, so a caller can get at it
  // without parsing the message.
  auto* exit = base::As<frontend::gateway::pb::ExitError>(workers.error());
  ASSERT_NE(exit, nullptr);
  EXPECT_EQ(exit->ExitCode, 3u);
  EXPECT_EQ(workers.error().Message(), "failed to list workers: process failed");
}

}  // namespace
}  // namespace norvak::buildengine::client

namespace norvak::buildengine::client {
namespace {

// A call under a context that ends while the node holds the call open ends with it.
TEST(Calls, EndWithTheirContext) {
  platform::testing::TempDir dir;
  const std::string addr = "unix://" + dir.Join("node.sock");
  testing::Node node(R"({"info": {}})", {addr});
  auto c = New(base::Context::Background(), addr);
  ASSERT_TRUE(c.ok());
  // Waiting first shows that the node answers, so the failures below come from the contexts and
  // not from a node that is not up yet.
  ASSERT_FALSE((*c)->Wait(base::Context::Background()));
  auto [done, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto info = (*c)->Info(done);
  ASSERT_FALSE(info.ok());
  // This context was cancelled by hand and had no deadline, yet the code is DeadlineExceeded;
  // callers cannot tell the two apart by it.
  EXPECT_EQ(util::grpcerrors::Code(info.error()), grpc::StatusCode::DEADLINE_EXCEEDED);
  auto [soon, stop] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(1));
  // Sleeping 5 ms past a 1 ms timeout makes sure the context has ended before the call is made.
  // Only the failure is checked here, not its code.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE((*c)->DiskUsage(soon).ok());
  stop();
}

}  // namespace
}  // namespace norvak::buildengine::client

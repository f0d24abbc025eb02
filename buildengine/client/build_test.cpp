/*
 * Runs Build against a test node over a unix socket and checks both ends: what the build function
 * sees through the gateway client, and which calls the node recorded with which arguments. One
 * fixture offers the node's default gateway, a derived one a reduced capability list, which brings
 * out the fallbacks and refusals. The last test needs no node: it puts gatewayClientForBuild over
 * a recording bridge and looks at the calls and headers that come through.
 */
#include "buildengine/client/build.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "buildengine/client/client_testing.h"
#include "buildengine/frontend/gateway/pb/exiterror.h"
#include "buildengine/util/apicaps/apicaps.h"

namespace norvak::buildengine::client {
namespace {

using testing::Node;

// Standard input that the test feeds piece by piece; Read waits for the next piece.
class feed final : public sync::stream::ReadCloser {
 public:
  void Push(std::string s) {
    std::lock_guard lock(mu_);
    pieces_.push_back(std::move(s));
    cv_.notify_all();
  }
  // Wakes a Read that is waiting. Pieces already pushed are still handed out before the end is
  // reported.
  base::Error Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
    return {};
  }
  sync::stream::IOResult Read(uint8_t* p, size_t n) override {
    std::unique_lock lock(mu_);
    // The condition covers closing as well, since a Read on an empty feed would otherwise wait
    // forever after Close.
    cv_.wait(lock, [&] { return !pieces_.empty() || closed_; });
    // Empty after the wait means closed, so this is the end of the input.
    if (pieces_.empty()) return {0, base::ErrEOF};
    std::string& s = pieces_.front();
    // A piece larger than the buffer is handed out over several reads: "hello\n" with room for 4
    // gives "hell", then "o\n".
    size_t k = std::min(n, s.size());
    std::memcpy(p, s.data(), k);
    s.erase(0, k);
    // Used-up pieces are removed, so that an empty queue means there is nothing left to read.
    if (s.empty()) pieces_.pop_front();
    return {k, {}};
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> pieces_;
  bool closed_ = false;
};

// Collects a process's output. The lock lets a test call data() while another thread may still be
// writing, and data() returns a copy for the same reason.
class sink final : public sync::stream::WriteCloser {
 public:
  sync::stream::IOResult Write(const uint8_t* p, size_t n) override {
    std::lock_guard lock(mu_);
    data_.append(reinterpret_cast<const char*>(p), n);
    return {n, {}};
  }
  base::Error Close() override { return {}; }
  std::string data() {
    std::lock_guard lock(mu_);
    return data_;
  }

 private:
  std::mutex mu_;
  std::string data_;
};

// A node, a client connected to it and a small context folder holding hello and sub/a. The state
// text describes the engine the node plays, and derived fixtures pass their own.
class BuildOnNode : public ::testing::Test {
 protected:
  explicit BuildOnNode(const std::string& state = R"({"info": {"version": "v0.19.0"}, "workers": [{"ID": "w1"}]})")
      : node_(state, {"unix://" + dir_.Join("node.sock")}) {
    auto c = New(base::Context::Background(), "unix://" + dir_.Join("node.sock"));
    // EXPECT rather than ASSERT, because a fatal assertion returns from the function and cannot be
    // used in a constructor.
    EXPECT_TRUE(c.ok()) << c.error().Message();
    if (c.ok()) c_ = std::move(*c);
    std::filesystem::create_directories(dir_.Join("context/sub"));
    std::ofstream(dir_.Join("context/hello")) << "hello\n";
    std::ofstream(dir_.Join("context/sub/a")) << "a";
  }

  // Builds with f as the frontend, over the context folder.
  base::Result<SolveResponse> build(SolveOpt& opt, const gateway::BuildFunc& f) {
    // Replaces whatever LocalDirs the test had set; the name "context" has to match the one
    // solveContext asks for.
    opt.LocalDirs = {{"context", dir_.Join("context")}};
    // The empty product makes Build use the exported name, and the null channel means that no
    // status is followed.
    return Build(*c_, base::Context::Background(), opt, "", f, nullptr);
  }

  // Solves the local folder through the gateway and returns its single reference, the starting
  // point for the file and container calls in the tests.
  static base::Result<gateway::RefPtr> solveContext(const base::Context& ctx, gateway::Client& gw) {
    gateway::SolveRequest req;
    req.Definition = std::make_shared<::pb::Definition>(testing::LocalBuild("context")->ToPB());
    auto res = gw.Solve(ctx, req);
    if (!res.ok()) return res.error();
    return (*res)->SingleRef();
  }

  std::vector<std::string> calls(const std::string& method) const { return node_.Calls(method); }

  // The order matters: node_ is constructed with a path inside dir_, so the folder must come
  // first. Destruction runs in reverse, client before node and node before folder.
  platform::testing::TempDir dir_;
  Node node_;
  std::unique_ptr<Client> c_;
};

TEST_F(BuildOnNode, AFrontendHereSolvesReadsAndReturnsItsResult) {
  SolveOpt opt;
  opt.Ref = "build-1";
  // Set to show that Build drops it: the recorded Solve below must carry no Frontend.
  opt.Frontend = "ignored.v0";
  opt.FrontendAttrs = {{"target", "final"}};
  // Cache imports are turned into a frontend attribute on the way to the engine, which is how
  // cache-imports reaches opt.FrontendAttrs and the gateway solve below.
  opt.CacheImports = {{"registry", {{"ref", "r/cache"}}}};
  std::string product;
  auto res = build(opt, [&](const base::Context& ctx, gateway::Client& gw) -> base::Result<gateway::ResultPtr> {
    product = gw.BuildOpts().Product;
    auto ref = solveContext(ctx, gw);
    if (!ref.ok()) return ref.error();
    auto hello = (*ref)->ReadFile(ctx, {"hello"});
    EXPECT_TRUE(hello.ok() && *hello == "hello\n") << (hello.ok() ? *hello : hello.error().Message());
    // Bytes 1 to 3 of "hello\n" are "ell"; the leading slash names the same file as the relative
    // path above.
    auto part = (*ref)->ReadFile(ctx, {"/hello", gateway::FileRange{1, 3}});
    EXPECT_TRUE(part.ok() && *part == "ell");
    // A path climbing above the root of the result must not yield a file.
    auto outside = (*ref)->ReadFile(ctx, {"../../../etc/hostname"});
    EXPECT_FALSE(outside.ok());
    auto dir = (*ref)->ReadDir(ctx, {"/", ""});
    EXPECT_TRUE(dir.ok());
    if (dir.ok()) {
      std::vector<std::string> names;
      for (const auto& e : *dir) names.push_back(e.path());
      // Only the top level is listed: sub appears, its file a does not.
      EXPECT_EQ(names, (std::vector<std::string>{"hello", "sub"}));
    }
    auto st = (*ref)->StatFile(ctx, {"sub/a"});
    EXPECT_TRUE(st.ok() && st->size() == 1 && S_ISREG(st->mode()));
    EXPECT_FALSE((*ref)->Evaluate(ctx));
    auto state = (*ref)->ToState();
    EXPECT_TRUE(state.ok()) << state.error().Message();
    EXPECT_FALSE(gw.Warn(ctx, "sha256:v", "careful", {}));
    auto out = std::make_shared<gateway::Result<gateway::RefPtr>>();
    out->SetRef(*ref);
    out->AddMeta("k", "v");
    return out;
  });
  ASSERT_TRUE(res.ok()) << res.error().Message();
  EXPECT_EQ(product, util::apicaps::ExportedProduct);
  // The caller's attributes now hold what the engine was sent.
  EXPECT_EQ(opt.FrontendAttrs.at("target"), "final");
  EXPECT_NE(opt.FrontendAttrs.at("cache-imports").find("r/cache"), std::string::npos);

  auto solves = calls("Solve");
  // The engine gets one Solve with neither frontend nor definition; the actual work arrives as the
  // gateway solve checked next.
  ASSERT_EQ(solves.size(), 1u);
  EXPECT_EQ(solves[0].find("\"Frontend\""), std::string::npos) << solves[0];
  EXPECT_EQ(solves[0].find("\"Definition\""), std::string::npos) << solves[0];
  auto gwSolves = calls("GatewaySolve");
  ASSERT_EQ(gwSolves.size(), 1u);
  // The node attributes the call to opt.Ref, the identifier the wrapper puts in the header.
  EXPECT_NE(gwSolves[0].find("\"build\":\"build-1\""), std::string::npos) << gwSolves[0];
  EXPECT_NE(gwSolves[0].find("\"opt.cache-imports\""), std::string::npos) << gwSolves[0];
  EXPECT_NE(gwSolves[0].find("\"exporterAttr\":\"\""), std::string::npos) << gwSolves[0];
  auto returns = calls("Return");
  // This gateway has Return, so the result with its reference and metadata goes back through it
  // and adds no second gateway solve.
  ASSERT_EQ(returns.size(), 1u);
  EXPECT_NE(returns[0].find("\"ref\":\"r1\""), std::string::npos) << returns[0];
  EXPECT_NE(returns[0].find("\"metadata.k\":\"v\""), std::string::npos) << returns[0];
  auto warns = calls("Warn");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_NE(warns[0].find("\"short\":\"careful\""), std::string::npos) << warns[0];
}

TEST_F(BuildOnNode, ProcessesInAContainerTakeInputAndSignalsAndEndWithTheirCode) {
  SolveOpt opt;
  auto res = build(opt, [&](const base::Context& ctx, gateway::Client& gw) -> base::Result<gateway::ResultPtr> {
    auto ref = solveContext(ctx, gw);
    if (!ref.ok()) return ref.error();
    gateway::NewContainerRequest creq;
    creq.Mounts.push_back({.Dest = "/", .Ref = *ref});
    auto ctr = gw.NewContainer(ctx, creq);
    if (!ctr.ok()) return ctr.error();

    // Input in, output and errors out, and the exit code typed.
    auto in = std::make_shared<feed>();
    auto out = std::make_shared<sink>(), err = std::make_shared<sink>();
    // The script touches every channel once: it reads a line, echoes it to standard output, copies
    // sub/a to standard error and exits with 3.
    auto p = (*ctr)->Start(ctx, {.Args = {"/bin/sh", "-c", "read l; echo \"got $l\"; cat sub/a >&2; exit 3"},
                                 .Stdin = in, .Stdout = out, .Stderr = err});
    if (!p.ok()) return p.error();
    // Pushed only after the start, so the process has to wait for its input.
    in->Push("hello\n");
    auto end = (*p)->Wait();
    in->Close().IgnoreError();  // taken whole already
    // A non-zero exit comes back from Wait as an error. As gives null for an error of another
    // type, so the pointer is tested before its code is read.
    auto* exit = base::As<frontend::gateway::pb::ExitError>(end);
    EXPECT_TRUE(exit && exit->ExitCode == 3) << end.Message();
    EXPECT_EQ(out->data(), "got hello\n");
    EXPECT_EQ(err->data(), "a");
    auto late = (*p)->Resize(ctx, {10, 10});
    // The process identifier stands between the two checked parts and is not fixed, so the text is
    // matched in pieces; rfind from position 0 tests the start.
    EXPECT_EQ(late.Message().rfind("process ", 0), 0u) << late.Message();
    EXPECT_NE(late.Message().find(" has ended, not sending message"), std::string::npos) << late.Message();

    // A terminal: its size as set before the process reads its input.
    auto ttyIn = std::make_shared<feed>();
    auto ttyOut = std::make_shared<sink>();
    // The shell blocks in read until the test pushes a line, which leaves time to set the size
    // before stty prints it.
    auto t = (*ctr)->Start(ctx, {.Args = {"/bin/sh", "-c", "read l; stty size"}, .Tty = true, .Stdin = ttyIn,
                                 .Stdout = ttyOut});
    if (!t.ok()) return t.error();
    EXPECT_FALSE((*t)->Resize(ctx, {30, 100}));
    ttyIn->Push("x\n");
    EXPECT_FALSE((*t)->Wait());
    ttyIn->Close().IgnoreError();  // taken whole already
    // Searched for rather than compared whole, since a terminal may also echo the input. stty
    // prints rows, then columns.
    EXPECT_NE(ttyOut->data().find("30 100"), std::string::npos) << ttyOut->data();

    // A signal by its number, and one that has no name.
    auto s = (*ctr)->Start(ctx, {.Args = {"/bin/sleep", "30"}});
    if (!s.ok()) return s.error();
    // The number has no name to send, so the call fails; the single ExecSignal recorded below is
    // the TERM that follows.
    EXPECT_EQ((*s)->Signal(ctx, 9999).Message(), "unknown signal 9999");
    EXPECT_FALSE((*s)->Signal(ctx, 15));
    auto killed = (*s)->Wait();
    auto* k = base::As<frontend::gateway::pb::ExitError>(killed);
    // A process ended by a signal reports 128 plus its number, here 143.
    EXPECT_TRUE(k && k->ExitCode == 128 + 15) << killed.Message();
    EXPECT_FALSE((*ctr)->Release(ctx));
    return std::make_shared<gateway::Result<gateway::RefPtr>>();
  });
  ASSERT_TRUE(res.ok()) << res.error().Message();
  // Two resizes succeed or fail above, but only the terminal's is recorded; the one for the ended
  // process was not sent.
  EXPECT_EQ(calls("ExecResize").size(), 1u);
  auto signals = calls("ExecSignal");
  ASSERT_EQ(signals.size(), 1u);
  EXPECT_NE(signals[0].find("\"name\":\"TERM\""), std::string::npos) << signals[0];
  auto files = calls("ExecFile");
  ASSERT_FALSE(files.empty());
  // The first input message carries "hello\n", six bytes.
  EXPECT_NE(files[0].find("\"bytes\":\"6\""), std::string::npos) << files[0];
}

// An engine whose gateway has neither Return nor evaluation nor directory listings.
class BuildOnOlderNode : public BuildOnNode {
 protected:
  // Leaves out readdir, gateway.exec and gateway.evaluate but keeps statfile, which is what
  // Evaluate needs for its fallback.
  BuildOnOlderNode()
      : BuildOnNode(R"({"workers": [{"ID": "w1"}],
                        "gatewayCaps": ["solve.base", "readfile", "statfile", "proto.refarray"]})") {}
};

TEST_F(BuildOnOlderNode, FallsBackOrRefusesWhatTheGatewayLacks) {
  SolveOpt opt;
  opt.Ref = "build-2";
  auto res = build(opt, [&](const base::Context& ctx, gateway::Client& gw) -> base::Result<gateway::ResultPtr> {
    auto ref = solveContext(ctx, gw);
    if (!ref.ok()) return ref.error();
    // Evaluated by looking at the result, since the engine cannot be asked to.
    EXPECT_FALSE((*ref)->Evaluate(ctx));
    auto dir = (*ref)->ReadDir(ctx, {"/", ""});
    EXPECT_FALSE(dir.ok());
    if (!dir.ok()) {
      // The refusal must name the missing capability, so that the user can tell what the engine
      // lacks.
      EXPECT_NE(dir.error().Message().find("readdir"), std::string::npos) << dir.error().Message();
    }
    auto ctr = gw.NewContainer(ctx, {});
    EXPECT_FALSE(ctr.ok());
    auto out = std::make_shared<gateway::Result<gateway::RefPtr>>();
    out->SetRef(*ref);
    out->AddMeta("k", "v");
    return out;
  });
  ASSERT_TRUE(res.ok()) << res.error().Message();
  EXPECT_TRUE(calls("Return").empty());
  // Without Return the result goes back as a final solve of its own request.
  auto gwSolves = calls("GatewaySolve");
  // The first solve is that of the context folder, the second carries the result.
  ASSERT_EQ(gwSolves.size(), 2u);
  EXPECT_NE(gwSolves[0].find("\"exporterAttr\":\"{}\""), std::string::npos) << gwSolves[0];
  EXPECT_NE(gwSolves[1].find("\"final\":\"true\""), std::string::npos) << gwSolves[1];
  // Metadata values travel as base64 inside the JSON: "v" is the byte 76 and becomes "dg==".
  EXPECT_NE(gwSolves[1].find(R"("exporterAttr":"{\"k\":\"dg==\"}")"), std::string::npos) << gwSolves[1];
}

TEST_F(BuildOnNode, AFrontendsFailureFailsTheBuild) {
  SolveOpt opt;
  opt.Ref = "build-3";
  auto res = build(opt, [](const base::Context&, gateway::Client&) -> base::Result<gateway::ResultPtr> {
    // The function fails without solving anything, so the error is all there is to report.
    return base::Error::New("no Norvakfile here");
  });
  ASSERT_FALSE(res.ok());
  // The engine fails the build with the frontend's error, or the frontend's own failure comes
  // first.
  EXPECT_NE(res.error().Message().find("no Norvakfile here"), std::string::npos) << res.error().Message();
  auto returns = calls("Return");
  // A failed function still sends Return, this time with its error text, so the engine learns why
  // the build ended.
  ASSERT_EQ(returns.size(), 1u);
  EXPECT_NE(returns[0].find("\"error\":\"no Norvakfile here\""), std::string::npos) << returns[0];
}

// The gateway under the build's wrapper: each call's name and build header, and a stat that
// fails for the reference "missing".
class recordingBridge final : public gateway::BridgeClient {
 public:
  // One line per call in order of arrival: the method, then each outgoing header as key=value.
  std::vector<std::string> calls;

// Defines an override that records the call and then answers it. The response has no name and
// stays untouched, so tests can only look at errors and recorded calls.
#define NORVAK_RECORDED_CALL(Method, Req, Res)                                                          \
  base::Error Method(const base::Context& ctx, const gateway::fepb::Req& req, gateway::fepb::Res*) override { \
    note(#Method, ctx);                                                                                \
    return answer(#Method, req);                                                                       \
  }
  NORVAK_RECORDED_CALL(ResolveImageConfig, ResolveImageConfigRequest, ResolveImageConfigResponse)
  NORVAK_RECORDED_CALL(ResolveSourceMeta, ResolveSourceMetaRequest, ResolveSourceMetaResponse)
  NORVAK_RECORDED_CALL(Solve, SolveRequest, SolveResponse)
  NORVAK_RECORDED_CALL(ReadFile, ReadFileRequest, ReadFileResponse)
  NORVAK_RECORDED_CALL(ReadDir, ReadDirRequest, ReadDirResponse)
  NORVAK_RECORDED_CALL(StatFile, StatFileRequest, StatFileResponse)
  NORVAK_RECORDED_CALL(Evaluate, EvaluateRequest, EvaluateResponse)
  NORVAK_RECORDED_CALL(Ping, PingRequest, PongResponse)
  NORVAK_RECORDED_CALL(Return, ReturnRequest, ReturnResponse)
  NORVAK_RECORDED_CALL(Inputs, InputsRequest, InputsResponse)
  NORVAK_RECORDED_CALL(NewContainer, NewContainerRequest, NewContainerResponse)
  NORVAK_RECORDED_CALL(ReleaseContainer, ReleaseContainerRequest, ReleaseContainerResponse)
  NORVAK_RECORDED_CALL(Warn, WarnRequest, WarnResponse)
#undef NORVAK_RECORDED_CALL
  base::Result<std::unique_ptr<gateway::ExecStream>> ExecProcess(const base::Context& ctx) override {
    // Written out because it returns a stream and takes no request, which the macro's shape does
    // not fit.
    note("ExecProcess", ctx);
    return base::Error::New("no stream here");
  }

 private:
  void note(const char* method, const base::Context& ctx) {
    std::string line = method;
    for (const auto& [k, v] : gateway::OutgoingMetadata(ctx)) line += " " + k + "=" + v;
    calls.push_back(line);
  }
  // Accepts any request type. For StatFileRequest the plain overload below matches equally well
  // and is preferred over a template, so only stats can fail.
  template <typename Req>
  static base::Error answer(const char*, const Req&) {
    return {};
  }
  static base::Error answer(const char*, const gateway::fepb::StatFileRequest& req) {
    return req.ref() == "missing" ? base::Error::New("no such result") : base::Error();
  }
};

TEST(GatewayClientForBuild, NamesTheBuildAndStandsInForWhatTheGatewayLacks) {
  util::apicaps::CapList list;
  // The list is what this side knows about; the set made from it below holds what the engine
  // offers. The engine offers statfile alone, so evaluation and directory listing are known but
  // refused.
  list.Init({{.ID = "statfile", .Enabled = true}, {.ID = "gateway.evaluate", .Enabled = true},
             {.ID = "readdir", .Enabled = true}});
  util::apicaps::APICap stat;
  stat.set_id("statfile");
  stat.set_enabled(true);
  auto caps = list.CapSet({stat});
  auto inner = std::make_shared<recordingBridge>();
  gatewayClientForBuild w(inner, "b-7");
  w.setCaps(&caps);
  auto ctx = base::Context::Background();
  gateway::fepb::EvaluateRequest ev;
  ev.set_ref("r1");
  gateway::fepb::EvaluateResponse evRes;
  EXPECT_FALSE(w.Evaluate(ctx, ev, &evRes));  // a stat of "." instead
  ev.set_ref("missing");
  // The stat's own error reaches the caller of Evaluate.
  EXPECT_EQ(w.Evaluate(ctx, ev, &evRes).Message(), "no such result");
  gateway::fepb::ReadDirResponse dirRes;
  EXPECT_TRUE(w.ReadDir(ctx, {}, &dirRes));  // refused here
  EXPECT_TRUE(w.ExecProcess(ctx).error());
  // Two entries for four calls: both evaluations arrived as stats, while ReadDir and ExecProcess
  // were refused before reaching the bridge.
  EXPECT_EQ(inner->calls, (std::vector<std::string>{"StatFile craftmill-controlapi-buildid=b-7",
                                                    "StatFile craftmill-controlapi-buildid=b-7"}));
  // Without a build identifier no header goes.
  gatewayClientForBuild anonymous(inner, "");
  gateway::fepb::PongResponse pong;
  EXPECT_FALSE(anonymous.Ping(ctx, {}, &pong));
  // The bare name shows that no header was added. This wrapper never got capabilities, and Ping
  // does not ask for any.
  EXPECT_EQ(inner->calls.back(), "Ping");
}

}  // namespace
}  // namespace norvak::buildengine::client

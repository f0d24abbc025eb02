/*
 * Drives gateway results, the gRPC client and container processes against an engine played in
 * memory. fakeBridge stands at the engine's end: it answers from fields the test sets and keeps
 * the solve, return and resolve requests for later checks. Process traffic runs through one
 * fakeExec, whose sent channel holds what the client wrote and whose incoming channel holds what
 * the test pushes back. The tests set the capabilities before newClient builds the client.
 * ProcessStream adds a container and a start helper that plays the opening exchange from a second
 * thread.
 */
#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <thread>

#include "base/channel.h"
#include "buildengine/frontend/gateway/client.h"
#include "buildengine/frontend/gateway/container.h"
#include "buildengine/frontend/gateway/pb/exiterror.h"
#include "buildengine/util/engineutil/engineutil.h"

namespace norvak::buildengine::frontend::gateway {
namespace {

using Res = gateway::Result<RefPtr>;

// A reference of another kind than the client's.
class foreignRef final : public Reference {
 public:
  // The overrides succeed with empty values, since these tests use the object for its identity and
  // its type, not for what it would read.
  base::Error Evaluate(const base::Context&) const override { return {}; }
  base::Result<std::vector<Stat>> ReadDir(const base::Context&, const ReadDirRequest&) const override {
    return std::vector<Stat>{};
  }
  base::Result<std::string> ReadFile(const base::Context&, const ReadRequest&) const override {
    return std::string();
  }
  base::Result<Stat> StatFile(const base::Context&, const StatRequest&) const override { return Stat(); }
  base::Result<graph::State> ToState() const override { return graph::State(); }
};

TEST(Result, RefsAndTheirLookups) {
  auto a = std::make_shared<foreignRef>(), b = std::make_shared<foreignRef>();
  Res empty;
  EXPECT_TRUE(empty.IsEmpty());
  auto single = empty.SingleRef();
  ASSERT_TRUE(single.ok());
  EXPECT_EQ(*single, nullptr);
  // The flag says whether the lookup is answered, not whether there is a reference: an empty
  // result answers with true and a null pointer.
  EXPECT_EQ(empty.FindRef("any"), std::make_pair(RefPtr(), true));
  empty.AddMeta("k", "v");
  empty.AddAttestation("a", {});
  EXPECT_TRUE(empty.IsEmpty());  // metadata and attestations do not count

  Res one;
  one.AddRef("linux/amd64", a);
  // With a single named entry the name is not compared, so "other" finds the amd64 reference.
  // SingleRef still refuses, because a map exists even though it holds one entry. Once arm64
  // joins, an unknown name gives false.
  EXPECT_EQ(one.FindRef("other"), std::make_pair(RefPtr(a), true));
  EXPECT_EQ(one.SingleRef().error().Message(), "invalid map result");
  one.AddRef("linux/arm64", b);
  EXPECT_EQ(one.FindRef("other"), std::make_pair(RefPtr(), false));

  Res absent;
  absent.AddRef("x", nullptr);
  // The name alone makes the result non-empty, yet EachRef skips the null reference behind it, so
  // the callback does not run and visited stays 0.
  EXPECT_FALSE(absent.IsEmpty());
  int visited = 0;
  EXPECT_FALSE(absent.EachRef([&](const RefPtr&) {
    ++visited;
    return base::Error();
  }));
  EXPECT_EQ(visited, 0);

  // Every reference is visited; the first failure is the answer.
  Res many;
  many.SetRef(a);
  many.AddRef("b", b);
  Attestation<RefPtr> att;
  // The same reference sits in the map and in the attestation, so a walk that left out duplicates
  // would count 2 instead of 3.
  att.Ref = b;
  many.AddAttestation("sbom", att);
  visited = 0;
  // The callback fails on every visit with a new number, which tells the first failure from the
  // last: the text stays "visit 1" while the counter goes on to 3.
  auto err = many.EachRef([&](const RefPtr&) { return base::Errorf("visit %d", ++visited); });
  EXPECT_EQ(err.Message(), "visit 1");
  EXPECT_EQ(visited, 3);

  Res copy = many.Clone();
  copy.AddMeta("only", "copy");
  // Metadata is optional and was unset when the clone was made. Adding to the copy must create a
  // map there and leave the original without one.
  EXPECT_FALSE(many.Metadata.has_value());
  EXPECT_TRUE(copy.Metadata->count("only"));
}

TEST(Result, AttestationsCrossTheGatewayWithoutTheirReference) {
  Attestation<RefPtr> a;
  a.Kind = fepb::Bundle;
  a.Metadata = {{"m", "1"}};
  // Set so that the has_ref check below means something: the conversion has to drop a real
  // reference, and the way back then yields null.
  a.Ref = std::make_shared<foreignRef>();
  a.Path = "/sbom.json";
  a.InToto = {"https://spdx.dev/Document", {{fepb::Raw, "img", {"sha256:aa"}}}};
  auto pb = AttestationToPB(a);
  ASSERT_TRUE(pb.ok());
  EXPECT_FALSE(pb->has_ref());
  auto back = AttestationFromPB<RefPtr>(&*pb);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->Kind, fepb::Bundle);
  EXPECT_EQ(back->Metadata, a.Metadata);
  EXPECT_EQ(back->Path, "/sbom.json");
  EXPECT_EQ(back->InToto.PredicateType, "https://spdx.dev/Document");
  ASSERT_EQ(back->InToto.Subjects.size(), 1u);
  EXPECT_EQ(back->InToto.Subjects[0].Digest, std::vector<std::string>{"sha256:aa"});
  EXPECT_EQ(back->Ref, nullptr);

  // Set last because a callback makes the whole conversion fail, even though the other fields are
  // the ones that converted above.
  a.ContentFunc = [] { return base::Result<std::string>(std::string("x")); };
  EXPECT_EQ(AttestationToPB(a).error().Message(), "attestation callback cannot be sent through gateway");
  EXPECT_EQ(AttestationFromPB<RefPtr>(nullptr).error().Message(), "invalid nil attestation");
}

// The engine's end of the process stream, played by the test: what the client sends queues up,
// what the test pushes is received.
class fakeExec final : public ExecStream {
 public:
  base::Error Send(const fepb::ExecMessage& m) override {
    sent.Send(m).IgnoreError();  // unbounded
    return {};
  }
  // Blocks until the test pushes a message. A receive without a value becomes ErrEOF, which is how
  // closing incoming looks like the engine ending the stream.
  base::Error Recv(fepb::ExecMessage& m) override {
    auto got = incoming.Recv(ctx_);
    if (!got) return base::ErrEOF;
    m = std::move(*got);
    return {};
  }
  // Holds far more messages than a test sends, so the client's writes need not wait for the test
  // to read them.
  base::Channel<fepb::ExecMessage> sent{1 << 16};
  base::Channel<fepb::ExecMessage> incoming{64};
  // A background context does not end, so a reader waiting in Recv comes back by a pushed message
  // or by the closing of incoming.
  base::Context ctx_ = base::Context::Background();
};

// A gateway whose answers the test sets; every call is counted by name.
class fakeBridge final : public BridgeClient {
 public:
  // Capability ids that Ping reports as enabled; left empty, the engine announces nothing.
  std::vector<std::string> caps;
  // Left unset, Solve succeeds and leaves the response as it was.
  std::function<base::Error(const fepb::SolveRequest&, fepb::SolveResponse*)> solve;
  std::vector<fepb::ReturnRequest> returns;
  std::vector<fepb::SolveRequest> solves;
  std::shared_ptr<fakeExec> exec = std::make_shared<fakeExec>();
  int statFiles = 0;
  std::vector<fepb::ResolveImageConfigRequest> imageConfigs;
  std::vector<fepb::ResolveSourceMetaRequest> sourceMetas;
  // Names the two resolve calls give back. A test that leaves resolvedRef unset plays an engine
  // that names no reference.
  std::string resolvedRef, resolvedSource;
  bool sourceIsImage = true;

  base::Error ResolveImageConfig(const base::Context&, const fepb::ResolveImageConfigRequest& req,
                                 fepb::ResolveImageConfigResponse* res) override {
    imageConfigs.push_back(req);
    res->set_ref(resolvedRef);
    res->set_digest("sha256:c0");
    res->set_config("{}");
    return {};
  }
  base::Error ResolveSourceMeta(const base::Context&, const fepb::ResolveSourceMetaRequest& req,
                                fepb::ResolveSourceMetaResponse* res) override {
    sourceMetas.push_back(req);
    res->mutable_source()->set_identifier(resolvedSource);
    // Without the image part the answer describes some other kind of source, which
    // ResolveImageConfig has to refuse.
    if (sourceIsImage) {
      res->mutable_image()->set_digest("sha256:d1");
      res->mutable_image()->set_config("{}");
    }
    return {};
  }

  base::Error Ping(const base::Context&, const fepb::PingRequest&, fepb::PongResponse* res) override {
    for (const auto& c : caps) {
      auto* x = res->add_frontendapicaps();
      x->set_id(c);
      x->set_enabled(true);
    }
    return {};
  }
  base::Error Solve(const base::Context&, const fepb::SolveRequest& req, fepb::SolveResponse* res) override {
    // Recorded before the answer is made, so a solve that fails is counted too.
    solves.push_back(req);
    return solve ? solve(req, res) : base::Error();
  }
  base::Error Return(const base::Context&, const fepb::ReturnRequest& req, fepb::ReturnResponse*) override {
    returns.push_back(req);
    return {};
  }
  base::Error StatFile(const base::Context&, const fepb::StatFileRequest&, fepb::StatFileResponse*) override {
    ++statFiles;
    return {};
  }
  base::Error NewContainer(const base::Context&, const fepb::NewContainerRequest&, fepb::NewContainerResponse*) override {
    return {};
  }
  base::Result<std::unique_ptr<ExecStream>> ExecProcess(const base::Context&) override {
    // The caller takes sole ownership of the stream it gets, while the test must keep reaching the
    // channels. The wrapper therefore holds a share of exec: destroying it leaves the channels in
    // place, and a second call would lead to the same ones.
    struct shared final : ExecStream {
      std::shared_ptr<fakeExec> e;
      base::Error Send(const fepb::ExecMessage& m) override { return e->Send(m); }
      base::Error Recv(fepb::ExecMessage& m) override { return e->Recv(m); }
    };
    auto s = std::make_unique<shared>();
    s->e = exec;
    return std::unique_ptr<ExecStream>(std::move(s));
  }
// Each method made here fails with its own name as the message, for example "Evaluate", so an
// unexpected call can be told from the error text. The override keyword makes a changed signature
// fail to compile.
#define NORVAK_UNUSED_CALL(Method, Req, Res) \
  base::Error Method(const base::Context&, const fepb::Req&, fepb::Res*) override { return base::Error::New(#Method); }
  NORVAK_UNUSED_CALL(ReadFile, ReadFileRequest, ReadFileResponse)
  NORVAK_UNUSED_CALL(ReadDir, ReadDirRequest, ReadDirResponse)
  NORVAK_UNUSED_CALL(Evaluate, EvaluateRequest, EvaluateResponse)
  NORVAK_UNUSED_CALL(Inputs, InputsRequest, InputsResponse)
  NORVAK_UNUSED_CALL(ReleaseContainer, ReleaseContainerRequest, ReleaseContainerResponse)
  NORVAK_UNUSED_CALL(Warn, WarnRequest, WarnResponse)
#undef NORVAK_UNUSED_CALL
};

std::unique_ptr<GrpcClient> newClient(const std::shared_ptr<fakeBridge>& b) {
  // The cache-from option given here belongs to each client of these tests; the solve test looks
  // for it in the requests sent. A failed New is reported by EXPECT and gives null, as ASSERT
  // cannot be used in a function that returns a value.
  auto c = New(base::Context::Background(), {{"cache-from", "r/c"}}, "s1", "norvak", b, {});
  EXPECT_TRUE(c.ok()) << c.error().Message();
  return c.ok() ? std::move(*c) : nullptr;
}

// Enough to return named references and ref arrays and to run containers. It leaves out
// evaluation, stat and the resolvers.
const std::vector<std::string> kExportCaps = {"solve.base", "return", "returnmap", "proto.refarray", "gateway.exec"};

TEST(GatewayClient, ReturnsResultsInTheFormTheEngineReads) {
  struct tc {
    const char* name;
    std::vector<std::string> caps;
    // Null stands for a frontend that returns a null ResultPtr, which differs from a Res with
    // nothing in it.
    std::function<Res()> result;
    const char* want;  // the Return request's text form
  };
  std::vector<tc> cases = {
      {"nothing returned", kExportCaps, nullptr, "result { ref { } }"},
      {"without ref arrays", {"solve.base", "return"}, nullptr, "result { refDeprecated: \"\" }"},
      {"an empty map", kExportCaps, [] {
         Res r;
         // Creates the map without entries. The engine must see "refs { }", a map of nothing, and
         // not "ref { }", a single absent reference.
         r.Refs.emplace();
         return r;
       }, "result { refs { } }"},
      {"metadata", kExportCaps, [] {
         Res r;
         r.AddMeta("k", "v");
         return r;
       }, "result { ref { } metadata { key: \"k\" value: \"v\" } }"},
  };
  for (const auto& c : cases) {
    // A new bridge for each case, so that returns holds exactly the one request checked below.
    auto b = std::make_shared<fakeBridge>();
    b->caps = c.caps;
    auto cl = newClient(b);
    ASSERT_TRUE(cl);
    auto err = cl->Run(base::Context::Background(), [&](const base::Context&, Client&) -> base::Result<ResultPtr> {
      if (!c.result) return ResultPtr();
      return std::make_shared<Res>(c.result());
    });
    ASSERT_FALSE(err) << c.name << ": " << err.Message();
    ASSERT_EQ(b->returns.size(), 1u) << c.name;
    EXPECT_EQ(b->returns[0].ShortDebugString(), c.want) << c.name;
  }

  // Two named references where the engine takes one: the capability error is what it is told.
  auto b = std::make_shared<fakeBridge>();
  // refarray is there and returnmap is not, so the map itself is what gets refused. Both
  // references are null, which keeps their conversion from being the cause.
  b->caps = {"solve.base", "return", "proto.refarray"};
  auto cl = newClient(b);
  auto err = cl->Run(base::Context::Background(), [](const base::Context&, Client&) -> base::Result<ResultPtr> {
    auto r = std::make_shared<Res>();
    r->AddRef("a", nullptr);
    r->AddRef("b", nullptr);
    return r;
  });
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("returnmap"), std::string::npos) << err.Message();
  // The failure reaches both sides: Run returns it, and one Return request still goes out,
  // carrying an error in place of a result.
  ASSERT_EQ(b->returns.size(), 1u);
  EXPECT_FALSE(b->returns[0].has_result());
  EXPECT_NE(b->returns[0].error().message().find("returnmap"), std::string::npos);
  // A reference of another kind cannot be returned.
  auto b2 = std::make_shared<fakeBridge>();
  // With the full set of capabilities the type of the reference is the one thing left to refuse.
  b2->caps = kExportCaps;
  auto err2 = newClient(b2)->Run(base::Context::Background(), [](const base::Context&, Client&) -> base::Result<ResultPtr> {
    auto r = std::make_shared<Res>();
    r->SetRef(std::make_shared<foreignRef>());
    return r;
  });
  // rfind with position 0 tests for a prefix; the type's name follows and is left unchecked.
  EXPECT_EQ(err2.Message().rfind("invalid return reference type ", 0), 0u) << err2.Message();
}

TEST(GatewayClient, SolvesAsTheEnginesCapabilitiesAllow) {
  // An engine that announces nothing: the defaults, with neither Return nor evaluation.
  auto b = std::make_shared<fakeBridge>();
  b->solve = [](const fepb::SolveRequest&, fepb::SolveResponse* res) {
    // Fills the plain string reference and not the result message, the form of answer an engine
    // without ref arrays gives.
    res->set_ref("old-1");
    return base::Error();
  };
  auto cl = newClient(b);
  ASSERT_TRUE(cl);
  SolveRequest req;
  req.Evaluate = true;
  // The key is present with no value, which must count as set by the request: the check below
  // wants it unchanged beside the added cache-from.
  req.FrontendOpt = std::map<std::string, std::string>{{"cache-imports", ""}};
  auto res = cl->Solve(base::Context::Background(), req);
  // The result is evaluated by a stat, which this engine cannot do.
  ASSERT_FALSE(res.ok());
  EXPECT_NE(res.error().Message().find("statfile"), std::string::npos) << res.error().Message();
  ASSERT_EQ(b->solves.size(), 1u);
  EXPECT_EQ(b->solves[0].exporterattr(), "{}");
  // Evaluate was asked for, but the flag is held back from an engine that did not announce it. The
  // solve itself goes out, and the error comes from the stat that should follow.
  EXPECT_FALSE(b->solves[0].evaluate());
  // The client's own cache option is added where the request lacks it, never over it.
  EXPECT_EQ(b->solves[0].frontendopt().at("cache-from"), "r/c");
  EXPECT_EQ(b->solves[0].frontendopt().at("cache-imports"), "");
  // Solve writes the added option into the caller's own request, so reusing req below sends it
  // again.
  EXPECT_EQ(req.FrontendOpt->at("cache-from"), "r/c");

  // A graph that needs what the engine lacks is not sent.
  SolveRequest needs;
  // The definition's metadata names a capability the engine did not announce. The check runs
  // before the call, so the count of solves stays at 1.
  auto def = std::make_shared<::pb::Definition>();
  (*(*def->mutable_metadata())["sha256:a"].mutable_caps())["exec.mount.ssh"] = false;
  needs.Definition = def;
  auto refused = cl->Solve(base::Context::Background(), needs);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(b->solves.size(), 1u);

  // The inline return goes back as a final solve of the stored request.
  req.Evaluate = false;
  auto again = cl->Solve(base::Context::Background(), req);
  ASSERT_TRUE(again.ok());
  auto err = cl->Run(base::Context::Background(), [&](const base::Context&, Client&) -> base::Result<ResultPtr> {
    (*again)->AddMeta("k", "v");
    return *again;
  });
  ASSERT_FALSE(err) << err.Message();
  // The evaluated solve, the repeated one and the final one make 3; the refused graph was not
  // sent. The index 2 below is thus the final solve.
  ASSERT_EQ(b->solves.size(), 3u);
  EXPECT_TRUE(b->solves[2].final());
  // Metadata values are written as base64 in the JSON: the one byte "v" becomes "dg==".
  EXPECT_EQ(b->solves[2].exporterattr(), R"({"k":"dg=="})");
  // This engine lacks the return capability, so the final solve takes the place of a Return call.
  EXPECT_TRUE(b->returns.empty());

  // refs with an empty identifier: the name is there, with no reference.
  auto b3 = std::make_shared<fakeBridge>();
  b3->caps = kExportCaps;
  b3->solve = [](const fepb::SolveRequest&, fepb::SolveResponse* res) {
    (*res->mutable_result()->mutable_refs()->mutable_refs())["linux/amd64"].set_id("");
    return base::Error();
  };
  SolveRequest plain;
  auto named = newClient(b3)->Solve(base::Context::Background(), plain);
  ASSERT_TRUE(named.ok());
  EXPECT_EQ((*named)->FindRef("linux/amd64"), std::make_pair(RefPtr(), true));
  EXPECT_FALSE((*named)->IsEmpty());
}

TEST(GatewayClient, ResolvesImagesAndSourcesThroughWhatTheEngineOffers) {
  // Without the source resolver: the image call, the given name when the engine names none.
  auto b = std::make_shared<fakeBridge>();
  b->caps = {"solve.base", "resolveimage"};
  auto cl = newClient(b);
  Opt opt;
  opt.ImageOpt = ResolveImageOpt{"pull"};
  // Both options are given at once to show which one picks the resolver type.
  opt.OCILayoutOpt = ResolveOCILayoutOpt{{"s1", "store-1"}};
  auto r = cl->ResolveImageConfig(base::Context::Background(), "alpine:3", opt);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // resolvedRef is still unset here, so the client falls back to the name it was given.
  EXPECT_EQ(r->Ref, "alpine:3");
  ASSERT_EQ(b->imageConfigs.size(), 1u);
  EXPECT_EQ(b->imageConfigs[0].resolvertype(), 1);  // a layout store wins, the mode is still sent
  EXPECT_EQ(b->imageConfigs[0].resolvemode(), "pull");
  EXPECT_EQ(b->imageConfigs[0].storeid(), "store-1");
  // A source that is no image is given back as it is, and nothing is asked.
  ::pb::SourceOp git;
  git.set_identifier("git://example.com/repo.git");
  auto meta = cl->ResolveSourceMetadata(base::Context::Background(), &git, {});
  ASSERT_TRUE(meta.ok());
  EXPECT_FALSE(meta->Image.has_value());
  // Still the 1 request from the call above, so the git source caused none.
  EXPECT_EQ(b->imageConfigs.size(), 1u);
  // An image source is resolved by the image call and renamed in place.
  b->resolvedRef = "norvak.io/library/alpine:3";
  ::pb::SourceOp img;
  img.set_identifier("norvak-image://alpine:3");
  meta = cl->ResolveSourceMetadata(base::Context::Background(), &img, {});
  ASSERT_TRUE(meta.ok());
  // The caller's own SourceOp is changed: the scheme stays, and what follows it becomes the name
  // the engine resolved.
  EXPECT_EQ(img.identifier(), "norvak-image://norvak.io/library/alpine:3");
  EXPECT_EQ(meta->Image->Digest, "sha256:c0");

  // With the source resolver: both prefixes come off the answer; a source that is no image is
  // an error that says so.
  auto m = std::make_shared<fakeBridge>();
  m->caps = {"solve.base", "source.metaresolver"};
  m->resolvedSource = "norvak-image://oci-layout://norvak.io/library/alpine:3";
  auto mc = newClient(m);
  auto viaMeta = mc->ResolveImageConfig(base::Context::Background(), "alpine:3", {});
  ASSERT_TRUE(viaMeta.ok()) << viaMeta.error().Message();
  EXPECT_EQ(viaMeta->Ref, "norvak.io/library/alpine:3");
  EXPECT_EQ(viaMeta->Digest, "sha256:d1");
  ASSERT_EQ(m->sourceMetas.size(), 1u);
  // The bare name gets the image scheme on the way out, and the answer loses it again on the way
  // back.
  EXPECT_EQ(m->sourceMetas[0].source().identifier(), "norvak-image://alpine:3");
  EXPECT_TRUE(m->imageConfigs.empty());
  m->sourceIsImage = false;
  m->resolvedSource = "git://x";
  auto notImage = mc->ResolveImageConfig(base::Context::Background(), "alpine:3", {});
  ASSERT_FALSE(notImage.ok());
  // The typed error lets a caller tell "not an image" from a failed lookup without reading the
  // text.
  EXPECT_NE(base::As<util::engineutil::ResolveToNonImageError>(notImage.error()), nullptr) << notImage.error().Message();
}

// Processes over a stream the test plays the engine's end of.
class ProcessStream : public ::testing::Test {
 protected:
  // A constructor cannot use ASSERT, so a failure leaves ctr_ null and the tests check it first.
  ProcessStream() {
    b_->caps = kExportCaps;
    c_ = newClient(b_);
    auto ctr = c_->NewContainer(base::Context::Background(), {});
    EXPECT_TRUE(ctr.ok()) << ctr.error().Message();
    if (ctr.ok()) ctr_ = std::move(*ctr);
  }
  ~ProcessStream() override {
    // Must come before Run: a receive task waiting in fakeExec::Recv comes back once incoming is
    // closed. Run then finishes the client with an empty result.
    b_->exec->incoming.Close();
    (void)c_->Run(base::Context::Background(), [](const base::Context&, Client&) -> base::Result<ResultPtr> {
      return ResultPtr();
    });
  }
  // Starts a process: the Init is answered with Started.
  std::unique_ptr<ContainerProcess> start(const StartRequest& req, std::string* pid) {
    // Start waits for the engine's answer, so it runs on its own thread while this one plays the
    // engine. The process id is first known from the Init, hence the order: take the Init, answer
    // Started for that id, then join.
    std::unique_ptr<ContainerProcess> p;
    std::thread t([&] {
      auto got = ctr_->Start(base::Context::Background(), req);
      EXPECT_TRUE(got.ok()) << got.error().Message();
      if (got.ok()) p = std::move(*got);
    });
    // The next message in sent has to be the Init. A test that starts several processes must leave
    // nothing unread there, as the table test does by giving no Stdin.
    auto init = b_->exec->sent.Recv();
    EXPECT_TRUE(init && init->has_init());
    *pid = init ? init->processid() : "";
    push(*pid, [](fepb::ExecMessage& m) { m.mutable_started(); });
    // The thread writes p by reference, so p may be read only after the join.
    t.join();
    return p;
  }
  // The id is set before fill runs, so fill has just the message kind to choose. Send gives an
  // error value, and false means it was queued.
  void push(const std::string& pid, const std::function<void(fepb::ExecMessage&)>& fill) {
    fepb::ExecMessage m;
    m.set_processid(pid);
    fill(m);
    EXPECT_FALSE(b_->exec->incoming.Send(m));
  }

  // Members are destroyed in reverse order: the container first, then the client, and this share
  // of the bridge last.
  std::shared_ptr<fakeBridge> b_ = std::make_shared<fakeBridge>();
  std::unique_ptr<GrpcClient> c_;
  std::unique_ptr<Container> ctr_;
};

class bytesIn final : public sync::stream::ReadCloser {
 public:
  explicit bytesIn(std::string s) : s_(std::move(s)) {}
  sync::stream::IOResult Read(uint8_t* p, size_t n) override {
    // The end is reported by a separate call with 0 bytes, after the last data has been handed
    // out.
    if (s_.empty()) return {0, base::ErrEOF};
    size_t k = std::min(n, s_.size());
    std::memcpy(p, s_.data(), k);
    s_.erase(0, k);
    return {k, {}};
  }
  base::Error Close() override { return {}; }

 private:
  std::string s_;
};

class bytesOut final : public sync::stream::WriteCloser {
 public:
  sync::stream::IOResult Write(const uint8_t* p, size_t n) override {
    data.append(reinterpret_cast<const char*>(p), n);
    // Counts calls and not bytes, so that a write of nothing would show.
    ++writes;
    return {n, {}};
  }
  base::Error Close() override { return {}; }
  std::string data;
  int writes = 0;
};

TEST_F(ProcessStream, InputGoesInPiecesAndTheExitCodeComesBackTyped) {
  ASSERT_TRUE(ctr_);
  auto out = std::make_shared<bytesOut>();
  std::string pid;
  // 100 << 10 is 102400 bytes, chosen so that the last piece is not a full one.
  auto p = start({.Stdin = std::make_shared<bytesIn>(std::string(100 << 10, 'i')), .Stdout = out}, &pid);
  ASSERT_TRUE(p);
  std::vector<size_t> pieces;
  for (;;) {
    auto m = b_->exec->sent.Recv();
    ASSERT_TRUE(m && m->has_file());
    EXPECT_EQ(m->file().fd(), 0u);
    // The end of input is a message of its own; it stops the loop without being counted as a
    // piece.
    if (m->file().eof()) break;
    pieces.push_back(m->file().data().size());
  }
  // Three pieces of 32768 bytes and one of 4096 add up to the 102400 of the input, in order.
  EXPECT_EQ(pieces, (std::vector<size_t>{32 << 10, 32 << 10, 32 << 10, 4 << 10}));
  push(pid, [](fepb::ExecMessage& m) { m.mutable_file()->set_fd(1); });  // empty: not written
  push(pid, [](fepb::ExecMessage& m) {
    m.mutable_file()->set_fd(1);
    m.mutable_file()->set_data("out");
  });
  // Exit carries the code and Done closes the exchange. Wait returns the code as an ExitError.
  push(pid, [](fepb::ExecMessage& m) { m.mutable_exit()->set_code(3); });
  push(pid, [](fepb::ExecMessage& m) { m.mutable_done(); });
  auto err = p->Wait();
  auto* exit = base::As<pb::ExitError>(err);
  ASSERT_TRUE(exit) << err.Message();
  EXPECT_EQ(exit->ExitCode, 3u);
  EXPECT_EQ(out->data, "out");
  EXPECT_EQ(out->writes, 1);
  // Gone: nothing more is sent for it, and what comes for it is dropped.
  auto late = p->Signal(base::Context::Background(), 15);
  EXPECT_EQ(late.Message().rfind("process " + pid + " has ended, not sending message &pb.ExecMessage_Signal{", 0), 0u)
      << late.Message();
  push(pid, [](fepb::ExecMessage& m) { m.mutable_done(); });
}

TEST_F(ProcessStream, EndsAsTheEnginesMessagesSay) {
  ASSERT_TRUE(ctr_);
  struct tc {
    const char* name;
    std::vector<std::function<void(fepb::ExecMessage&)>> msgs;
    std::string want;  // Wait's text, "" for none
    std::optional<uint32_t> code;
  };
  // The lambda outlives this call, so it captures by value; msg points to a literal. A null msg
  // leaves the error field unset.
  auto exitWith = [](uint32_t code, const char* msg) {
    return [=](fepb::ExecMessage& m) {
      m.mutable_exit()->set_code(code);
      if (msg) {
        m.mutable_exit()->mutable_error()->set_code(2);
        m.mutable_exit()->mutable_error()->set_message(msg);
      }
    };
  };
  auto done = [](fepb::ExecMessage& m) { m.mutable_done(); };
  // The first three cases end with Done. The last two send none: the message itself is what makes
  // the process fail, and Wait must return without more.
  std::vector<tc> cases = {
      {"code 0", {exitWith(0, nullptr), done}, "", std::nullopt},
      {"code 255 gives the engine's error alone", {exitWith(255, "runtime failed"), done}, "runtime failed",
       std::nullopt},
      {"a second exit replaces the first", {exitWith(3, nullptr), exitWith(4, nullptr), done}, "exit code: 4", 4u},
      {"output with no writer", {[](fepb::ExecMessage& m) {
         m.mutable_file()->set_fd(2);
         m.mutable_file()->set_data("e");
       }},
       "missing writer for output fd 2", std::nullopt},
      {"a message the process never gets", {[](fepb::ExecMessage& m) { m.mutable_resize(); }},
       "unexpected Exec Message for pid ", std::nullopt},
  };
  // The cases share one container and one stream, so each also shows that the process before it,
  // failed or not, left the stream usable for the next.
  for (const auto& c : cases) {
    std::string pid;
    // Stdout alone is given, which is why output for fd 2 finds no writer.
    auto p = start({.Stdout = std::make_shared<bytesOut>()}, &pid);
    ASSERT_TRUE(p) << c.name;
    for (const auto& fill : c.msgs) push(pid, fill);
    auto err = p->Wait();
    if (c.want.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.Message();
    } else {
      // Compared as a prefix, since the unexpected-message text goes on with a pid that differs
      // from run to run.
      EXPECT_EQ(err.Message().rfind(c.want, 0), 0u) << c.name << ": " << err.Message();
    }
    auto* exit = base::As<pb::ExitError>(err);
    // Checked both ways: code 255 must not come back as an ExitError, and codes such as 4 must.
    EXPECT_EQ(exit != nullptr, c.code.has_value()) << c.name;
    if (exit && c.code) {
      EXPECT_EQ(exit->ExitCode, *c.code) << c.name;
    }
  }
}

TEST(MessageForwarder, ReleasedBeforeAnyContainerEndsAtOnce) {
  auto b = std::make_shared<fakeBridge>();
  // Start is not called, so there is neither a stream nor a receive task to end, and Release must
  // return without an error.
  auto m = newMessageForwarder(base::Context::Background(), b);
  EXPECT_FALSE(m->Release());
  EXPECT_EQ(debugMessage(nullptr), "Unknown Message <nil>");
}

}  // namespace
}  // namespace norvak::buildengine::frontend::gateway

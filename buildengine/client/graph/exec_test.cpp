/*
 * Tests how a run process is turned into its protobuf operation: mount numbering, outputs that
 * can't serve as parents, process metadata, the default PATH, secrets and sockets, validation and
 * caching. Each test builds a base state from a testOp source, gives it arguments through
 * withArgs, calls Run and often adds mounts. It then either marshals through top, which decodes
 * the definition and picks out the process's own operation with its capabilities, or asks an
 * output for its input reference. Numbers are checked after the mounts have been added, because a
 * later mount can shift them.
 */
#include "buildengine/client/graph/exec.h"

#include <gtest/gtest.h>

#include "buildengine/client/graph/graph_testing.h"
#include "buildengine/solver/pb/caps.h"

namespace norvak::buildengine::client::graph {
namespace {
using namespace graph::testing;  // NOLINT: the shared fixtures

// Run takes the process arguments from the state, so a base built without this helper fails to
// marshal with "arguments are required".
State withArgs(const State& s, std::vector<std::string> args) { return s.WithValue(keyArgs, std::move(args)); }

// The state's own operation, decoded, with the capabilities of its metadata.
struct marshalledOp {
  ::pb::Op op;
  std::map<std::string, bool> caps;
  // Operations in definition order, where those an operation reads come before it; the last entry
  // follows the state's own operation.
  std::vector<::pb::Op> all;
};

// Marshals s and picks the second operation from the end, since the last entry of the definition
// is not the process itself. A marshalling failure is recorded as a test failure and yields an
// empty marshalledOp, so the caller's later checks run against default values.
marshalledOp top(const State& s, const std::vector<ConstraintsOpt>& opts = {}) {
  auto def = s.Marshal(bg(), opts);
  EXPECT_TRUE(def.ok()) << (def.ok() ? "" : def.error().Message());
  if (!def.ok()) return {};
  auto ops = decode(**def);
  marshalledOp m;
  m.op = ops.at(ops.size() - 2);
  m.all = ops;
  // Metadata is keyed by the digest of the serialized bytes, so the key is computed from the same
  // Def entry that was decoded into m.op.
  auto md = (*def)->Metadata.at(protosupport::DigestOf((*def)->Def.at(ops.size() - 2)));
  if (md.Caps) m.caps = *md.Caps;
  return m;
}

// Reduces each mount to target, input index and output index, so one comparison covers order and
// numbering; -1 stands for no input or no output.
std::vector<std::tuple<std::string, int64_t, int64_t>> mounts(const ::pb::Op& op) {
  std::vector<std::tuple<std::string, int64_t, int64_t>> out;
  for (const auto& m : op.exec().mounts()) out.emplace_back(m.dest(), m.input(), m.output());
  return out;
}

// Builds an option that installs a capability set in which just the listed ids are reported as
// enabled. An empty list still installs a set, which is a different case from having no set at
// all: DefaultPathFollowsTheEngine depends on that difference. The set is held by a shared
// pointer, so copies of the option use the same one.
ConstraintsOpt withCaps(std::vector<std::string> enabled) {
  std::vector<util::apicaps::APICap> reported;
  for (const auto& id : enabled) {
    util::apicaps::APICap c;
    c.set_id(id);
    c.set_enabled(true);
    reported.push_back(c);
  }
  auto set = std::make_shared<const util::apicaps::CapSet>(solver::pb::Caps().CapSet(reported));
  return ConstraintsOpt([set](Constraints& c) { c.Caps = set; });
}

TEST(Exec, MountsAreNumberedInTargetOrder) {
  auto src = testOp::Make("src");
  auto other = testOp::Make("other");
  State base = withArgs(NewState(src->Output()), {"sh"});

  // Over a read-only root only the writable extra mounts are outputs, "/a" before "/b".
  auto ro = base.Run({RunOption::Func([](ExecInfo& ei) { ei.ReadonlyRootFS = true; })});
  // "/b" is added first and still ends up with index 1: the index is worked out when ToInput is
  // called, by target order, not when the mount is added.
  State b = ro.AddMount("/b", NewState(other->Output()));
  State a = ro.AddMount("/a", NewState(other->Output()));
  // A read-only root produces nothing new, so the state after the run still points at the source's
  // output.
  EXPECT_EQ(ro.Output(), src->Output());
  Constraints c = NewConstraints();
  EXPECT_EQ(b.Output()->ToInput(bg(), c)->index(), 1);
  EXPECT_EQ(a.Output()->ToInput(bg(), c)->index(), 0);

  // Over a writable root: "/" first; both extra mounts read the same input.
  auto rw = base.Run();
  rw.AddMount("/b", NewState(other->Output()));
  rw.AddMount("/a", NewState(other->Output()));
  rw.AddMount("/cache", State(), {AsPersistentCacheDir("go", CacheMountSharingMode::Locked)});
  rw.AddMount("/scratch", State(), {Tmpfs({64})});
  rw.AddMount("/ro", NewState(src->Output()), {Readonly(), SourcePath("/etc")});
  auto m = top(rw);
  // Targets are sorted, then numbered. "/" reads src as input 0, "/a" and "/b" share input 1, and
  // "/ro" reuses input 0 because it reads src again. Outputs 0, 1 and 2 go to the writable bind
  // mounts; cache, read-only and tmpfs mounts get -1 and use up no number.
  EXPECT_EQ(mounts(m.op), (std::vector<std::tuple<std::string, int64_t, int64_t>>{
                              {"/", 0, 0}, {"/a", 1, 1}, {"/b", 1, 2}, {"/cache", -1, -1}, {"/ro", 0, -1}, {"/scratch", -1, -1}}));
  ASSERT_EQ(m.op.inputs_size(), 2);
  const auto& cache = m.op.exec().mounts(3);
  EXPECT_EQ(cache.mounttype(), ::pb::CACHE);
  EXPECT_EQ(cache.cacheopt().id(), "go");
  EXPECT_EQ(cache.cacheopt().sharing(), ::pb::LOCKED);
  EXPECT_EQ(m.op.exec().mounts(4).selector(), "/etc");
  EXPECT_TRUE(m.op.exec().mounts(4).readonly());
  EXPECT_EQ(m.op.exec().mounts(5).mounttype(), ::pb::TMPFS);
  EXPECT_EQ(m.op.exec().mounts(5).tmpfsopt().size(), 64);
  for (const char* cap : {"exec.meta.base", "exec.mount.bind", "exec.mount.cache", "exec.mount.cache.sharing",
                          "exec.mount.tmpfs", "exec.mount.tmpfs.size", "exec.mount.selector"}) {
    EXPECT_TRUE(m.caps.count(cap)) << cap;
  }
  // The inputs come first in the definition, the exec operation after them.
  EXPECT_EQ(ident(m.all[0]), "src");
  EXPECT_EQ(ident(m.all[1]), "other");

  // Two outputs of one operation are two inputs of the next.
  auto second = base.Run();
  second.AddMount("/x", NewState(rw.Output()));
  second.AddMount("/y", rw.GetMount("/a"));
  // The three inputs are src for the root, then output 0 and output 1 of rw. The last two share a
  // digest and differ in index, so merging inputs by digest alone would give 2.
  EXPECT_EQ(top(second).op.inputs_size(), 3);
}

TEST(Exec, OutputsThatCannotBeParents) {
  auto src = testOp::Make("src");
  auto e = withArgs(NewState(src->Output()), {"true"}).Run();
  // AddMount itself accepts these mounts and returns a state; the error appears once that state's
  // output is asked for an input reference.
  State tmp = e.AddMount("/tmp", State(), {Tmpfs()});
  State none = e.AddMount("/none", NewState(src->Output()), {ForceNoOutput()});
  Constraints c = NewConstraints();
  EXPECT_EQ(tmp.Output()->ToInput(bg(), c).error().Message(), "tmpfs mount for /tmp can't be used as a parent");
  EXPECT_EQ(none.Output()->ToInput(bg(), c).error().Message(),
            "mount marked no-output and /none can't be used as a parent");
  // Mount 1 is "/none", which sorts between "/" and "/tmp".
  EXPECT_EQ(top(e).op.exec().mounts(1).output(), -1);

  // A deferred state that made nothing mounts as nothing.
  auto deferredEmpty = withArgs(NewState(src->Output()), {"true"}).Run();
  deferredEmpty.AddMount("/empty", State().Async([](const base::Context&, const State&, const Constraints&) {
    return base::Result<State>(State());
  }));
  auto em = top(deferredEmpty);
  // No input, yet output 1: an empty source still gives a writable mount whose contents can be
  // used afterwards.
  EXPECT_EQ(mounts(em.op)[1], std::make_tuple(std::string("/empty"), int64_t{-1}, int64_t{1}));
  EXPECT_EQ(em.op.inputs_size(), 1);

  auto bad = withArgs(NewState(src->Output()), {"true"}).Run();
  // A tmpfs mount with a source is likewise accepted by AddMount and rejected when the operation
  // is marshalled.
  bad.AddMount("/t", NewState(src->Output()), {Tmpfs()});
  auto def = bad.Marshal(bg());
  ASSERT_FALSE(def.ok());
  EXPECT_EQ(def.error().Message(), "tmpfs mounts must use scratch");
}

TEST(Exec, ProcessMetadataAndItsCapabilities) {
  auto src = testOp::Make("src");
  State base = withArgs(NewState(src->Output()), {"make", "all"})
                   .AddEnv("A", "1")
                   .AddEnvf("B", "%d-%s", 2, "x")
                   .Dirf("/src/%s", "app")
                   .User("builder")
                   .Hostname("box")
                   .WithCgroupParent("/build")
                   .AddExtraHost("reg", "10.0.0.2")
                   .AddUlimit("nofile", 1024, 2048)
                   .Network(::pb::HOST)
                   .Security(::pb::INSECURE)
                   .WithValue(keyValidExitCodes, std::vector<int>{0, 3});
  // The proxy settings are passed through ExecInfo for this run alone, whereas the other settings
  // here come from the state.
  auto proxy = std::make_shared<const ProxyEnv>(ProxyEnv{"http://p:3128", "", "", "localhost", ""});
  auto m = top(base.Run({RunOption::Func([proxy](ExecInfo& ei) { ei.ProxyEnv = proxy; })}));
  const auto& meta = m.op.exec().meta();
  EXPECT_EQ(std::vector<std::string>(meta.args().begin(), meta.args().end()), (std::vector<std::string>{"make", "all"}));
  EXPECT_EQ(std::vector<std::string>(meta.env().begin(), meta.env().end()), (std::vector<std::string>{"A=1", "B=2-x"}));
  EXPECT_EQ(meta.cwd(), "/src/app");
  EXPECT_EQ(meta.user(), "builder");
  EXPECT_EQ(meta.hostname(), "box");
  EXPECT_EQ(meta.cgroupparent(), "/build");
  EXPECT_TRUE(meta.removemountstubsrecursive());
  ASSERT_EQ(meta.extrahosts_size(), 1);
  EXPECT_EQ(meta.extrahosts(0).ip(), "10.0.0.2");
  ASSERT_EQ(meta.ulimit_size(), 1);
  EXPECT_EQ(meta.ulimit(0).hard(), 2048);
  EXPECT_EQ(std::vector<int>(meta.validexitcodes().begin(), meta.validexitcodes().end()), (std::vector<int>{0, 3}));
  EXPECT_EQ(meta.proxy_env().http_proxy(), "http://p:3128");
  EXPECT_EQ(meta.proxy_env().no_proxy(), "localhost");
  EXPECT_EQ(m.op.exec().network(), ::pb::HOST);
  EXPECT_EQ(m.op.exec().security(), ::pb::INSECURE);
  for (const char* cap : {"exec.meta.base", "exec.meta.network", "exec.meta.security", "exec.meta.proxyenv",
                          "exec.meta.ulimit", "exec.validexitcode"}) {
    EXPECT_TRUE(m.caps.count(cap)) << cap;
  }

  // A present but empty list of exit codes still needs the engine to read it; an absent one not.
  auto plain = withArgs(NewState(src->Output()), {"true"});
  // What counts is whether the key was set, not how many codes it holds.
  EXPECT_TRUE(top(plain.WithValue(keyValidExitCodes, std::vector<int>{}).Run()).caps.count("exec.validexitcode"));
  auto bare = top(plain.Run());
  EXPECT_FALSE(bare.caps.count("exec.validexitcode"));
  EXPECT_FALSE(bare.caps.count("exec.meta.network"));
  EXPECT_FALSE(bare.op.exec().meta().has_proxy_env());
}

TEST(Exec, DefaultPathFollowsTheEngine) {
  auto src = testOp::Make("src");
  State base = withArgs(NewState(src->Output()), {"true"});
  struct tc {
    const char* name;
    State state;
    std::vector<ConstraintsOpt> opts;
    // The loop below starts from an empty string, so an empty path here means that no PATH entry
    // may appear in the environment.
    std::string path;  // empty: no PATH
    bool cap;
  } cases[] = {
      {"no capability set", base, {}, "", false},
      {"old engine", base, {withCaps({})}, "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", false},
      {"old engine, windows", base, {withCaps({}), Windows},
       "c:\\Windows\\System32;c:\\Windows;C:\\Windows\\System32\\WindowsPowerShell\\v1.0", false},
      {"old engine, own PATH", base.AddEnv("PATH", "/opt"), {withCaps({})}, "/opt", false},
      {"engine sets it", base, {withCaps({"exec.meta.setsdefaultpath"})}, "", true},
  };
  for (const auto& c : cases) {
    auto m = top(c.state.Run(), c.opts);
    std::string path;
    for (const auto& e : m.op.exec().meta().env()) {
      // "PATH=" is five characters long, so substr(5) leaves the value.
      if (e.starts_with("PATH=")) path = e.substr(5);
    }
    EXPECT_EQ(path, c.path) << c.name;
    EXPECT_EQ(m.caps.count("exec.meta.setsdefaultpath") == 1, c.cap) << c.name;
  }
}

TEST(Exec, SecretsAndAgentSockets) {
  auto src = testOp::Make("src");
  State base = withArgs(NewState(src->Output()), {"true"});
  auto e = base.Run({RunOption::Func([](ExecInfo& ei) {
    // The first secret has no target and so becomes an environment entry only; the second has both
    // a target and a variable name and must show up as a mount and as an environment entry. Hence
    // two secretenv entries but one secret mount.
    ei.Secrets = {{"token", std::nullopt, "TOKEN", 0, 0, 0, true}, {"key", "/run/key", "KEY", 0400, 1000, 1000, false}};
    ei.SSH = {{"a"}, {"b"}, {"c"}};
    ei.CDIDevices = {{"vendor.com/gpu=0", true}};
  })});
  e.AddMount("/data", State());
  auto m = top(e);
  const auto& ex = m.op.exec();
  // Secret and socket mounts carry output 0, the same number as the root, so the output field
  // alone doesn't tell that such a mount can be read back.
  EXPECT_EQ(mounts(m.op), (std::vector<std::tuple<std::string, int64_t, int64_t>>{
                              {"/", 0, 0},
                              {"/data", -1, 1},
                              {"/run/key", -1, 0},
                              {"/run/craftmill/ssh_agent.0", -1, 0},
                              {"/run/craftmill/ssh_agent.1", -1, 0},
                              {"/run/craftmill/ssh_agent.2", -1, 0}}));
  EXPECT_EQ(ex.mounts(2).mounttype(), ::pb::SECRET);
  EXPECT_EQ(ex.mounts(2).secretopt().mode(), 0400u);
  EXPECT_EQ(ex.mounts(2).secretopt().uid(), 1000u);
  EXPECT_EQ(ex.mounts(3).mounttype(), ::pb::SSH);
  ASSERT_EQ(ex.secretenv_size(), 2);
  EXPECT_EQ(ex.secretenv(0).name(), "TOKEN");
  EXPECT_TRUE(ex.secretenv(0).optional());
  ASSERT_EQ(ex.cdidevices_size(), 1);
  auto env = std::vector<std::string>(ex.meta().env().begin(), ex.meta().env().end());
  // With three sockets and no targets given, the paths are numbered from 0 and the variable names
  // the first one.
  EXPECT_EQ(env, std::vector<std::string>{"SSH_AUTH_SOCK=/run/craftmill/ssh_agent.0"});
  for (const char* cap : {"exec.mount.secret", "exec.secretenv", "exec.mount.ssh", "exec.meta.cdi"}) {
    EXPECT_TRUE(m.caps.count(cap)) << cap;
  }

  // A variable set on the state wins over the generated one.
  auto own = base.AddEnv("SSH_AUTH_SOCK", "/mine").Run({RunOption::Func([](ExecInfo& ei) { ei.SSH = {{"a"}}; })});
  EXPECT_EQ(top(own).op.exec().meta().env(0), "SSH_AUTH_SOCK=/mine");
}

TEST(Exec, ValidationAndTheCache) {
  auto src = testOp::Make("src");
  auto noArgs = NewState(src->Output()).Run().Marshal(bg());
  ASSERT_FALSE(noArgs.ok());
  EXPECT_EQ(noArgs.error().Message(), "arguments are required");
  // A state built from State() has no directory, unlike one from NewState, so this gets past the
  // arguments check and fails on the directory.
  auto noDir = withArgs(State().WithOutput(src->Output()), {"true"}).Run().Marshal(bg());
  ASSERT_FALSE(noDir.ok());
  EXPECT_EQ(noDir.error().Message(), "working directory is required");
  auto badSource = withArgs(NewState(src->Output()), {"true"}).Run();
  // A testOp with an empty name fails its own validation, and that error must surface unchanged
  // through the process that mounts it.
  badSource.AddMount("/x", NewState(testOp::Make("")->Output()));
  EXPECT_EQ(badSource.Marshal(bg()).error().Message(), "no identifier");

  auto e = withArgs(NewState(src->Output()), {"true"}).Run();
  Constraints c = NewConstraints();
  auto first = e.Exec()->Marshal(bg(), c);
  auto again = e.Exec()->Marshal(bg(), c);
  ASSERT_TRUE(first.ok() && again.ok());
  EXPECT_EQ(first->Digest, again->Digest);
  // Adding a mount after marshalling must drop the cached result; otherwise the old bytes, with
  // the root mount alone, would be returned again.
  e.AddMount("/more", State());
  auto after = e.Exec()->Marshal(bg(), c);
  ASSERT_TRUE(after.ok());
  EXPECT_NE(after->Digest, first->Digest);
  ::pb::Op op;
  // Unmarshal returns an error value, so false means that decoding succeeded.
  ASSERT_FALSE(protosupport::Unmarshal(after->Bytes, op));
  EXPECT_EQ(op.exec().mounts_size(), 2);
}

TEST(ExecState, RootMountsAndChainedRuns) {
  auto src = testOp::Make("src");
  auto data = testOp::Make("data");
  State base = withArgs(NewState(src->Output()), {"true"}).Dir("/work");
  // A state option given to the run changes the process's directory, not the state after it.
  auto e = base.Run({StateOption([](const State& s) { return s.Dir("/elsewhere"); })});
  EXPECT_EQ(*e.GetDir(bg()), "/work");
  EXPECT_EQ(top(e).op.exec().meta().cwd(), "/elsewhere");
  Constraints c = NewConstraints();
  EXPECT_EQ(e.Root().Output()->ToInput(bg(), c)->index(), 0);
  // An unknown target gives a state without an output rather than an error.
  EXPECT_EQ(e.GetMount("/nowhere").Output(), nullptr);

  // A read-only mount hands back its source: the same output, and the directory of the mounted
  // state rather than "/work".
  State ro = e.AddMount("/data", NewState(data->Output()).Dir("/from-data"), {Readonly()});
  EXPECT_EQ(ro.Output(), data->Output());
  EXPECT_EQ(*ro.GetDir(bg()), "/from-data");

  // A second process runs on the first one's root.
  auto second = e.Run();
  auto m = top(second);
  // Just the first process's root carries over; its "/data" mount is not inherited, so there is a
  // single input.
  ASSERT_EQ(m.op.inputs_size(), 1);
  // Counted from the end, the entries are the closing one, the second process and then the first
  // process.
  EXPECT_EQ(m.op.inputs(0).digest(), *solver::pb::Digest(m.all.at(m.all.size() - 3)));
  EXPECT_TRUE(m.all.at(m.all.size() - 3).has_exec());
}

}  // namespace
}  // namespace norvak::buildengine::client::graph

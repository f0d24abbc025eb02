/*
 * Exercises the graph builder from building State values, through marshalling them into a
 * Definition, to reading a received Definition back as a graph. A typical test makes testOp
 * vertices, wraps an output in a State, marshals it and passes the result to decode, which
 * rehashes the bytes of each operation and looks up its metadata. A non-empty definition lists
 * inputs before their consumers and ends with a terminal operation whose one input names the
 * result, so expected counts are one higher than the number of distinct operations. Tests share
 * only the bg() context and build their own vertices, because a testOp carries a cache and a
 * serialisation counter from one marshalling to the next.
 */
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "buildengine/client/graph/graph.h"
#include "buildengine/client/graph/graph_testing.h"
#include "common/pkg/protosupport/protosupport.h"

namespace norvak::buildengine::client::graph {
namespace {
using namespace graph::testing;  // NOLINT: the shared fixtures

// A default-constructed State has neither output nor directory, while NewState starts at "/". The
// getters return a result that has to be dereferenced, so an unset platform shows as a successful
// null pointer rather than as an error.
TEST(State, ValuesOfNewAndEmptyStates) {
  State empty;
  EXPECT_EQ(empty.Output(), nullptr);
  EXPECT_EQ(*empty.GetDir(bg()), "");
  EXPECT_TRUE(empty.GetArgs(bg())->empty());

  auto op = testOp::Make("a");
  State s = NewState(op->Output());
  EXPECT_EQ(*s.GetDir(bg()), "/");
  EXPECT_EQ(*s.GetPlatform(bg()), nullptr);
  EXPECT_EQ(*s.GetNetwork(bg()), ::pb::UNSET);
  EXPECT_EQ(*s.GetSecurity(bg()), ::pb::SANDBOX);
  EXPECT_EQ(*s.GetHostname(bg()), "");

  // The platform is deliberately not in normal form. Reading it back through the state gives
  // lower-case "linux", "aarch64" turned into "arm64", and the variant "v8" dropped because it is
  // the default for arm64.
  ocispec::Platform arm;
  arm.OS = "Linux";
  arm.Architecture = "aarch64";
  arm.Variant = "v8";
  auto withPlatform = testOp::Make("b", {}, {}, std::make_shared<const ocispec::Platform>(arm));
  State p = NewState(withPlatform->Output());
  auto got = *p.GetPlatform(bg());
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->OS, "linux");
  EXPECT_EQ(got->Architecture, "arm64");
  EXPECT_EQ(got->Variant, "");
  // GetPlatform has to hand out a copy: writing to the returned object must not alter what the
  // state reports on the next call.
  got->OS = "changed";
  EXPECT_EQ((*p.GetPlatform(bg()))->OS, "linux");
}

TEST(State, DerivedStatesShareLinksAndNeverChange) {
  Key k("mine");
  State one = State().WithValue(k, 1);
  // Setting the same key again puts a newer value in front of the old one instead of overwriting
  // it, so two reads 2 while one still reads 1.
  State two = one.WithValue(k, 2);
  EXPECT_EQ(std::any_cast<int>(*two.Value(bg(), k)), 2);
  EXPECT_EQ(std::any_cast<int>(*one.Value(bg(), k)), 1);
  // A key made outside the builder never reaches the builder's own values.
  EXPECT_FALSE(NewState(nullptr).Value(bg(), Key("graph.exec.dir"))->has_value());

  State base = NewState(nullptr).Dir("/work");
  State a = base.Dir("src").User("alice");
  // Relative directories are joined to the one before and then cleaned: "/work" with "../etc/"
  // gives "/etc", without the trailing slash. Since a and b both start from base, this also shows
  // that neither sees the other's user, hostname or directory.
  State b = base.Dir("../etc/").Hostname("box");
  EXPECT_EQ(*a.GetDir(bg()), "/work/src");
  EXPECT_EQ(*b.GetDir(bg()), "/etc");
  EXPECT_EQ(*base.GetDir(bg()), "/work");
  EXPECT_EQ(*b.GetHostname(bg()), "box");
  EXPECT_EQ(*a.GetHostname(bg()), "");
  EXPECT_EQ(*a.Network(::pb::HOST).Security(::pb::INSECURE).GetNetwork(bg()), ::pb::HOST);

  // State options apply in order, each to the result of the one before.
  State with = base.With({[](const State& s) { return s.Dir("a"); }, [](const State& s) { return s.Dir("b"); }});
  EXPECT_EQ(*with.GetDir(bg()), "/work/a/b");
}

TEST(State, MarshalDefaultsStayWithTheirState) {
  ocispec::Platform win;
  win.OS = "windows";
  win.Architecture = "amd64";
  auto op = testOp::Make("src");
  // Marshal defaults belong to this one State value and are not inherited. Marshalling s yields
  // "windows", but s.User("bob") is a new state without them and falls back to DefaultPlatform().
  State s = NewState(op->Output()).SetMarshalDefaults({WithPlatform(win)});
  auto def = s.Marshal(bg());
  ASSERT_TRUE(def.ok()) << def.error().Message();
  auto ops = decode(**def);
  ASSERT_EQ(ops.size(), 2u);
  EXPECT_EQ(ops[0].platform().os(), "windows");
  auto derived = s.User("bob").Marshal(bg());
  ASSERT_TRUE(derived.ok());
  EXPECT_EQ(decode(**derived)[0].platform().os(), DefaultPlatform().OS);
  // A base::Error converts to true when it holds a failure, so EXPECT_FALSE here means that
  // validation passed. The next check uses the empty identifier, which testOp rejects, to show
  // that State::Validate reaches the vertex.
  EXPECT_FALSE(s.Validate(bg(), Constraints()));
  EXPECT_EQ(NewState(testOp::Make("")->Output()).Validate(bg(), Constraints()).Message(), "no identifier");
}

// Without an output there is nothing for a terminal operation to point at, so none is added.
// Head() then succeeds with an empty string, unlike the malformed case in DefinitionRoundTrip,
// where it fails.
TEST(Marshal, EmptyStateGivesEmptyDefinition) {
  auto def = State().Marshal(bg());
  ASSERT_TRUE(def.ok());
  EXPECT_TRUE((*def)->Def.empty());
  EXPECT_TRUE((*def)->Metadata.empty());
  EXPECT_EQ((*def)->Source, nullptr);
  EXPECT_EQ(*(*def)->Head(), "");
}

// Inputs are emitted before their consumer, and equal digests only once. Walking top reaches twin1
// first and therefore base, giving base, twin, top; the later visits to base and twin2 add
// nothing. With the terminal operation that makes four entries from four vertices.
TEST(Marshal, OrderDeduplicationAndTerminal) {
  // base is reached along two paths; twin1 and twin2 are distinct objects with equal bytes.
  auto base = testOp::Make("base");
  OpMetadata d1;
  d1.Description = std::map<std::string, std::string>{{"a", "1"}};
  d1.Caps = std::map<std::string, bool>{{"x", false}};
  OpMetadata d2;
  d2.Description = std::map<std::string, std::string>{{"a", "2"}, {"b", "3"}};
  d2.IgnoreCache = true;
  auto twin1 = testOp::Make("twin", {base->Output()}, d1);
  auto twin2 = testOp::Make("twin", {base->Output()}, d2);
  auto top = testOp::Make("top", {twin1->Output(), base->Output(), twin2->Output()});

  auto def = NewState(top->Output()).Marshal(bg());
  ASSERT_TRUE(def.ok()) << def.error().Message();
  auto ops = decode(**def);
  // twin1 and twin2 differ in metadata only, which is not part of the operation's bytes.
  ASSERT_EQ(ops.size(), 4u);
  EXPECT_EQ(ident(ops[0]), "base");
  EXPECT_EQ(ident(ops[1]), "twin");
  EXPECT_EQ(ident(ops[2]), "top");
  const auto& terminal = ops[3];
  EXPECT_FALSE(terminal.has_source());
  EXPECT_FALSE(terminal.has_platform());
  ASSERT_EQ(terminal.inputs_size(), 1);
  auto topDigest = solver::pb::Digest(ops[2]);
  EXPECT_EQ(terminal.inputs(0).digest(), *topDigest);
  EXPECT_EQ(*(*def)->Head(), *topDigest);
  ASSERT_EQ(ops[2].inputs_size(), 3);
  // Both twins have the same digest, so inputs 0 and 2 of top name one operation. The input list
  // itself is not deduplicated and keeps its three entries.
  EXPECT_EQ(ops[2].inputs(0).digest(), ops[2].inputs(2).digest());

  // The metadata of the two twins is merged under their common digest in visiting order. For "a"
  // the later "2" replaces "1", "b" is added, IgnoreCache holds once either sets it, and the
  // capability "x" becomes true although d1 stored false.
  const auto& twinMd = (*def)->Metadata.at(*solver::pb::Digest(ops[1]));
  EXPECT_TRUE(twinMd.IgnoreCache);
  EXPECT_EQ(*twinMd.Description, (std::map<std::string, std::string>{{"a", "2"}, {"b", "3"}}));
  EXPECT_EQ(*twinMd.Caps, (std::map<std::string, bool>{{"x", true}}));

  // The terminal operation's metadata declares which features the whole graph uses. Description
  // and IgnoreCache on the twins add the two "meta." entries, while the capability "x" stays with
  // its own operation.
  auto terminalMd = (*def)->Metadata.at(protosupport::DigestOf((*def)->Def.back()));
  EXPECT_EQ(*terminalMd.Caps, (std::map<std::string, bool>{{"constraints", true},
                                                           {"platform", true},
                                                           {"meta.description", true},
                                                           {"meta.ignorecache", true}}));
  // One marshalling serialises each operation once, the inputs' digests included.
  EXPECT_EQ(base->serialised, 1);
  EXPECT_EQ(top->serialised, 1);
  // Another marshalling has its own constraints and serialises again.
  ASSERT_TRUE(NewState(top->Output()).Marshal(bg()).ok());
  EXPECT_EQ(base->serialised, 2);
}

TEST(Marshal, ConcurrentMarshallingsOfSharedStates) {
  auto base = testOp::Make("base");
  State shared = NewState(base->Output());
  std::vector<std::string> heads(4);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < heads.size(); ++i) {
    threads.emplace_back([&, i] {
      // With i % 2 there are two distinct graphs over one shared base: threads 0 and 2 build
      // "top0", threads 1 and 3 build "top1". The vertices of the top are private to a thread, but
      // base and its cache are used by four threads at once.
      State mine = NewState(testOp::Make("top" + std::to_string(i % 2), {shared.Output()})->Output()).Dir("x");
      for (int n = 0; n < 20; ++n) {
        auto def = mine.Marshal(bg());
        // Each thread writes only its own slot and the slots are read after the joins, so no lock
        // is needed. A slot stays empty if no round succeeds, which is why heads[0] is also
        // checked for being non-empty: two failures would otherwise compare as equal.
        if (def.ok()) heads[i] = *(*def)->Head();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(heads[0], heads[2]);
  EXPECT_EQ(heads[1], heads[3]);
  EXPECT_NE(heads[0], heads[1]);
  EXPECT_FALSE(heads[0].empty());
}

TEST(Marshal, PlainGraphDeclaresOnlyConstraintsAndPlatform) {
  auto op = testOp::Make("only");
  auto def = NewState(op->Output()).Marshal(bg());
  ASSERT_TRUE(def.ok());
  auto ops = decode(**def);
  ASSERT_EQ(ops.size(), 2u);
  EXPECT_EQ(*(*def)->Metadata.at(protosupport::DigestOf((*def)->Def[1])).Caps,
            (std::map<std::string, bool>{{"constraints", true}, {"platform", true}}));
}

TEST(Marshal, FailuresEndTheWalk) {
  // This output has no vertex, only an error. Marshalling the consumer must return that error with
  // its message unchanged, not a partial definition.
  auto broken = std::make_shared<output>(nullptr, nullptr, base::Error::New("broken input"));
  auto op = testOp::Make("top", {broken});
  auto def = NewState(op->Output()).Marshal(bg());
  ASSERT_FALSE(def.ok());
  EXPECT_EQ(def.error().Message(), "broken input");

  auto leaf = testOp::Make("leaf");
  // The index comes from a callback, so its failure appears only when the graph is marshalled. The
  // output is given a raw pointer, and the local leaf keeps that vertex alive meanwhile.
  auto badIndex = std::make_shared<output>(leaf.get(), [] { return base::Result<int64_t>(base::Error::New("no index")); });
  auto viaIndex = NewState(testOp::Make("top", {badIndex})->Output()).Marshal(bg());
  ASSERT_FALSE(viaIndex.ok());
  EXPECT_EQ(viaIndex.error().Message(), "no index");
}

TEST(Marshal, DefinitionRoundTrip) {
  OpMetadata md;
  // Presence is what counts: even an ExportCache message with no fields set makes the terminal
  // operation declare "meta.exportcache".
  md.ExportCache = std::make_shared<const ::pb::ExportCache>();
  auto op = testOp::Make("leaf", {}, md);
  auto def = NewState(testOp::Make("top", {op->Output()})->Output()).Marshal(bg());
  ASSERT_TRUE(def.ok());
  EXPECT_TRUE((*def)->Metadata.at(protosupport::DigestOf((*def)->Def.back())).Caps->at("meta.exportcache"));
  Definition back;
  back.FromPB((*def)->ToPB());
  EXPECT_EQ(back.Def, (*def)->Def);
  ASSERT_EQ(back.Metadata.size(), (*def)->Metadata.size());
  for (const auto& [dgst, m] : (*def)->Metadata) {
    auto got = back.Metadata.at(dgst).ToPB();
    auto want = m.ToPB();
    EXPECT_TRUE(protosupport::Equal(&got, &want)) << dgst;
  }
  Definition malformed;
  // Head() has to parse the last entry to find the result's digest, so bytes that are not a valid
  // message give an error instead of an empty digest.
  malformed.Def = {"\xff\xff"};
  EXPECT_FALSE(malformed.Head().ok());
}

TEST(Metadata, MergeAndConversion) {
  OpMetadata m1;
  m1.Caps = std::map<std::string, bool>{{"c", true}};
  OpMetadata m2;
  m2.Caps = std::map<std::string, bool>{{"c", false}, {"d", false}};
  auto pg = std::make_shared<const ::pb::ProgressGroup>();
  m2.ProgressGroup = pg;
  // Merging takes the union of the capabilities and turns each to true, so the false values in m2
  // do not switch "c" off. The progress group is carried over as the same pointer, not as a copy.
  auto merged = mergeMetadata(m1, m2);
  EXPECT_EQ(*merged.Caps, (std::map<std::string, bool>{{"c", true}, {"d", true}}));
  EXPECT_EQ(merged.ProgressGroup, pg);
  EXPECT_FALSE(merged.IgnoreCache);

  ::pb::OpMetadata emptyCaps;
  OpMetadata fromEmpty;
  // Empty maps in a message become absent optionals, not present but empty ones. A null message,
  // tested below, leaves the record as it was instead of clearing it.
  fromEmpty.FromPB(&emptyCaps);
  EXPECT_FALSE(fromEmpty.Caps.has_value());
  EXPECT_FALSE(fromEmpty.Description.has_value());
  OpMetadata untouched;
  untouched.IgnoreCache = true;
  untouched.FromPB(nullptr);
  EXPECT_TRUE(untouched.IgnoreCache);
  EXPECT_TRUE(OpMetadata().ToPB().caps().empty());
}

TEST(Metadata, MarshalConstraints) {
  Constraints base;
  base.WorkerConstraints = {"a"};
  Constraints over;
  over.WorkerConstraints = {"b"};
  // Worker constraints are appended, the first argument's before the second's, giving "a", "b"
  // without changing base. Neither argument has a platform here, so the default one is filled in.
  auto [op, md] = MarshalConstraints(base, over);
  EXPECT_EQ(std::vector<std::string>(op.constraints().filter().begin(), op.constraints().filter().end()),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(base.WorkerConstraints, std::vector<std::string>{"a"});
  EXPECT_EQ(op.platform().os(), DefaultPlatform().OS);
  EXPECT_EQ(op.platform().architecture(), DefaultPlatform().Architecture);

  ocispec::Platform mine;
  mine.OS = "windows";
  mine.Architecture = "arm64";
  mine.OSFeatures = {"win32k"};
  over.Platform = std::make_shared<const ocispec::Platform>(mine);
  base.Platform = std::make_shared<const ocispec::Platform>(DefaultPlatform());
  // Unlike the worker constraints, the platform is not combined: the second argument's replaces
  // the first's as a whole, including its OS features.
  auto [op2, md2] = MarshalConstraints(base, over);
  EXPECT_EQ(op2.platform().os(), "windows");
  ASSERT_EQ(op2.platform().osfeatures_size(), 1);
  // The filter is present even when empty.
  auto [op3, md3] = MarshalConstraints(Constraints(), Constraints());
  EXPECT_TRUE(op3.has_constraints());
}

TEST(Metadata, CacheMissIsNotFound) {
  MarshalCache cache;
  // A cached result is found by the address of this record together with its LocalUniqueID.
  // Changing only the ID, as done at the end, turns the hit into a miss; without that, a new
  // record placed at a reused address would get stale bytes.
  Constraints c = NewConstraints();
  auto inst = cache.Acquire();
  auto miss = inst.Load(&c);
  ASSERT_FALSE(miss.ok());
  EXPECT_EQ(miss.error().Message(), "not found");
  auto stored = inst.Store("bytes", nullptr, {}, &c);
  EXPECT_EQ(stored.Digest, protosupport::DigestOf("bytes"));
  EXPECT_EQ(inst.Load(&c)->Bytes, "bytes");
  EXPECT_FALSE(inst.Load(nullptr).ok());
  // A later record at the same address is another marshalling's.
  c.LocalUniqueID = "another";
  EXPECT_FALSE(inst.Load(&c).ok());
  inst.Release();
}

}  // namespace
}  // namespace norvak::buildengine::client::graph

namespace norvak::buildengine::client::graph {
namespace {
using namespace graph::testing;  // NOLINT: the shared fixtures

// A deferred state that counts its runs and fails while told to.
struct deferred {
  std::atomic<int> calls{0};
  std::shared_ptr<testOp> op = testOp::Make("deferred");
  base::Error fail;
  bool noOutput = false;
  // The returned function captures this, so the deferred object has to outlive the states made
  // from it. A set fail takes precedence over noOutput. On success the result is built on prev,
  // which is how values set before Async, such as the directory, survive beside the new hostname.
  State::AsyncFunc fn() {
    return [this](const base::Context&, const State& prev, const Constraints&) -> base::Result<State> {
      ++calls;
      if (fail) return fail;
      if (noOutput) return State();
      return prev.WithOutput(op->Output()).Hostname("made");
    };
  }
};

TEST(Async, RunsOnceWhenFirstNeeded) {
  deferred d;
  State s = NewState(nullptr).Dir("/src").Async(d.fn());
  // Calling Async only records the function. Nothing runs until a marshalling or a value lookup
  // needs the produced state.
  EXPECT_EQ(d.calls, 0);
  auto def = s.Marshal(bg());
  ASSERT_TRUE(def.ok()) << def.error().Message();
  EXPECT_EQ(d.calls, 1);
  auto ops = decode(**def);
  ASSERT_EQ(ops.size(), 2u);
  EXPECT_EQ(ident(ops[0]), "deferred");
  // Values come from the produced state, which derives from the one Async was called on.
  EXPECT_EQ(*s.GetHostname(bg()), "made");
  EXPECT_EQ(*s.User("u").GetDir(bg()), "/src");
  EXPECT_EQ(d.calls, 1);

  std::vector<std::thread> threads;
  deferred shared;
  // Four threads may ask for the state before it exists. They have to share a single run, so the
  // counter ends at 1 and the threads get the same graph.
  State t = State().Async(shared.fn());
  std::vector<std::string> heads(4);
  for (size_t i = 0; i < heads.size(); ++i) {
    threads.emplace_back([&, i] { heads[i] = *(*t.Marshal(bg()))->Head(); });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(shared.calls, 1);
  EXPECT_EQ(heads[0], heads[3]);
}

TEST(Async, FailuresSurfaceAndAreKept) {
  deferred d;
  d.fail = base::Error::New("resolve failed");
  // An ordinary failure is stored like a result. Marshal, Validate, a lookup on a derived state
  // and a consuming graph each report it, yet the function has run once by the end.
  State s = State().Async(d.fn());
  auto def = s.Marshal(bg());
  ASSERT_FALSE(def.ok());
  EXPECT_EQ(def.error().Message(), "resolve failed");
  EXPECT_EQ(s.Validate(bg(), Constraints()).Message(), "resolve failed");
  EXPECT_EQ(s.Dir("x").GetHostname(bg()).error().Message(), "resolve failed");
  // A graph that consumes the failed state fails the same way.
  EXPECT_EQ(NewState(testOp::Make("top", {s.Output()})->Output()).Marshal(bg()).error().Message(), "resolve failed");
  EXPECT_EQ(d.calls, 1);

  deferred empty;
  // Producing a state without an output is not a failure; it marshals to an empty definition just
  // as State() does.
  empty.noOutput = true;
  auto none = State().Async(empty.fn()).Marshal(bg());
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE((*none)->Def.empty());
}

TEST(Async, CancelledRunIsTriedAgain) {
  std::atomic<int> calls{0};
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The first run's only waiter leaves, which ends the run with its own context's cancellation.
  State s = State().Async([&](const base::Context& run, const State& prev, const Constraints&) -> base::Result<State> {
    if (++calls == 1) {
      // Cancelling must come before the wait. It takes away the run's only waiter, which ends the
      // run's own context and lets Wait() return; in the other order the run would block for good.
      // Unlike an ordinary failure, this outcome is not kept, so the second lookup calls the
      // function again and succeeds.
      cancel();
      run.Wait();
      return run.Cause();
    }
    return prev;
  });
  EXPECT_FALSE(s.GetHostname(ctx).ok());
  EXPECT_TRUE(s.GetHostname(bg()).ok());
  EXPECT_EQ(calls, 2);
}

TEST(Presets, PlatformsAndResolveModes) {
  Constraints a, b;
  LinuxArm.SetConstraintsOption(a);
  LinuxArmhf.SetConstraintsOption(b);
  // This compares shared pointers, so the two presets must hand out the very same platform object,
  // not merely equal ones.
  EXPECT_EQ(a.Platform, b.Platform);
  EXPECT_EQ(a.Platform->Architecture, "arm");
  EXPECT_EQ(a.Platform->Variant, "v7");
  EXPECT_EQ(a.Platform->OS, "linux");
  Windows.SetConstraintsOption(a);
  EXPECT_EQ(a.Platform->OS, "windows");
  EXPECT_EQ(String(ResolveMode::Default), "default");
  EXPECT_EQ(String(ResolveMode::ForcePull), "pull");
  EXPECT_EQ(String(ResolveMode::PreferLocal), "local");
  // A value outside the named modes gives an empty string rather than an error.
  EXPECT_EQ(String(static_cast<ResolveMode>(3)), "");
}

}  // namespace
}  // namespace norvak::buildengine::client::graph

namespace norvak::buildengine::client::graph {
namespace {
using namespace graph::testing;  // NOLINT: the shared fixtures

// A definition message of the given operations, each with an empty metadata entry, and a
// terminal operation on the last one's output.
::pb::Definition received(const std::vector<::pb::Op>& ops, int64_t index = 0) {
  ::pb::Definition def;
  // After the loop this holds the digest of the last operation, which the terminal operation then
  // names. Callers therefore list inputs first and the intended result last.
  std::string last;
  for (const auto& op : ops) {
    auto bytes = solver::pb::Marshal(op);
    EXPECT_TRUE(bytes.ok());
    last = protosupport::DigestOf(*bytes);
    def.add_def(*bytes);
    (*def.mutable_metadata())[last];
  }
  ::pb::Op terminal;
  terminal.add_inputs()->set_digest(last);
  terminal.mutable_inputs(0)->set_index(index);
  def.add_def(*solver::pb::Marshal(terminal));
  (*def.mutable_metadata())[protosupport::DigestOf(def.def(def.def_size() - 1))];
  return def;
}

::pb::Op source(const std::string& id, const std::vector<std::pair<std::string, int64_t>>& inputs = {}) {
  ::pb::Op op;
  op.mutable_source()->set_identifier(id);
  // Each pair is the digest of the producing operation and the number of its output that is
  // consumed.
  for (const auto& [d, i] : inputs) {
    auto* in = op.add_inputs();
    in->set_digest(d);
    in->set_index(i);
  }
  return op;
}

std::string digestOf(const ::pb::Op& op) { return *solver::pb::Digest(op); }

TEST(DefinitionOp, RoundTripGivesTheSameGraph) {
  auto base = testOp::Make("base");
  OpMetadata md;
  md.Description = std::map<std::string, std::string>{{"name", "twin"}};
  md.IgnoreCache = true;
  auto twin = testOp::Make("twin", {base->Output()}, md);
  auto top = testOp::Make("top", {twin->Output(), base->Output()});
  auto first = NewState(top->Output()).Marshal(bg());
  ASSERT_TRUE(first.ok());

  auto message = (*first)->ToPB();
  auto op = DefinitionOp::New(&message);
  ASSERT_TRUE(op.ok()) << op.error().Message();
  auto again = NewState(*op).Marshal(bg());
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_EQ((*again)->Def, (*first)->Def);
  auto a = (*first)->ToPB();
  auto b = (*again)->ToPB();
  EXPECT_TRUE(protosupport::Equal(&a, &b));
  // The returned list is dropped on purpose; the call is made for the digest and metadata checks
  // inside decode.
  decode(**again);

  // Combined with a new operation, the received graph stays as it was, each op once.
  auto combined = NewState(testOp::Make("more", {*op, top->Output()})->Output()).Marshal(bg());
  ASSERT_TRUE(combined.ok());
  auto ops = decode(**combined);
  // The five are base, twin, top, more and the terminal. The graph is reached both through the
  // received op and through the original top object, and equal digests merge the two.
  ASSERT_EQ(ops.size(), 5u);
  EXPECT_EQ(ident(ops[3]), "more");
}

TEST(DefinitionOp, SharedInputsAreOneOperation) {
  auto base = source("base");
  auto left = source("left", {{digestOf(base), 1}});
  auto right = source("right", {{digestOf(base), 1}});
  auto top = source("top", {{digestOf(left), 0}, {digestOf(right), 0}});
  auto def = received({base, left, right, top});
  auto op = DefinitionOp::New(&def);
  ASSERT_TRUE(op.ok());
  EXPECT_EQ((*op)->Digest(), digestOf(top));
  auto tops = (*op)->Inputs();
  ASSERT_EQ(tops.size(), 2u);
  auto l = tops[0]->Vertex(bg(), Constraints());
  auto r = tops[1]->Vertex(bg(), Constraints());
  auto lb = l->Inputs()[0]->Vertex(bg(), Constraints());
  auto rb = r->Inputs()[0]->Vertex(bg(), Constraints());
  // Vertices are compared by address: left and right must lead to one shared object for base, not
  // to two equal ones. The cast that follows relies on the inputs of a received graph being
  // DefinitionOps themselves.
  EXPECT_EQ(lb, rb);
  EXPECT_EQ(static_cast<const DefinitionOp*>(lb.get())->Index(), 1);
  auto in = r->Inputs()[0]->ToInput(bg(), Constraints());
  ASSERT_TRUE(in.ok());
  EXPECT_EQ(in->digest(), digestOf(base));
  EXPECT_EQ(in->index(), 1);
  auto again = NewState(*op).Marshal(bg());
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_EQ((*again)->Def, std::vector<std::string>(def.def().begin(), def.def().end()));
}

TEST(DefinitionOp, ReceivedFaults) {
  ::pb::Definition onlyMeta;
  (*onlyMeta.mutable_metadata())["sha256:x"];
  auto empty = DefinitionOp::New(&onlyMeta);
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE((*empty)->Validate(bg(), Constraints()));
  EXPECT_EQ((*empty)->Output(), nullptr);
  EXPECT_TRUE((*empty)->Inputs().empty());
  EXPECT_EQ((*empty)->Marshal(bg(), Constraints()).error().Message(), "cannot marshal empty definition op");

  ::pb::Definition none;
  // Operations with no metadata at all are refused with the same message as a null definition,
  // whereas metadata without operations, as above, is accepted as an empty graph.
  none.add_def(*solver::pb::Marshal(source("a")));
  EXPECT_EQ(DefinitionOp::New(&none).error().Message(), "invalid nil input definition to definition op");
  EXPECT_EQ(DefinitionOp::New(nullptr).error().Message(), "invalid nil input definition to definition op");

  auto a = source("a");
  auto noMeta = received({a});
  // Only one entry is removed; the terminal's remains, so the map is not empty and construction
  // succeeds. The gap is reported later, by Validate and by marshalling.
  noMeta.mutable_metadata()->erase(digestOf(a));
  auto op = DefinitionOp::New(&noMeta);
  ASSERT_TRUE(op.ok());
  EXPECT_EQ((*op)->Validate(bg(), Constraints()).Message(),
            "invalid definition op with unknown metas \"" + digestOf(a) + "\"");
  EXPECT_FALSE(NewState(*op).Marshal(bg()).ok());

  auto badIndex = received({a});
  auto* locs = &(*badIndex.mutable_source()->mutable_locations())[digestOf(a)];
  // With a single source info the only valid index is 0, so the location's index 1 lies just past
  // the end and construction fails.
  badIndex.mutable_source()->add_infos();
  locs->add_locations()->set_sourceindex(1);
  EXPECT_EQ(DefinitionOp::New(&badIndex).error().Message(), "failed to find source map with index 1");

  auto garbage = received({a});
  garbage.set_def(0, "\xff\xff\xff");
  EXPECT_TRUE(DefinitionOp::New(&garbage).error().Message().starts_with("failed to parse graph proto op: "));

  // An input index no operation produces is carried, not allocated for.
  auto far = received({source("far", {{digestOf(a), int64_t{1} << 40}})});
  auto farOp = DefinitionOp::New(&far);
  ASSERT_TRUE(farOp.ok());
  ASSERT_EQ((*farOp)->Inputs().size(), 1u);
}

}  // namespace
}  // namespace norvak::buildengine::client::graph

namespace norvak::buildengine::client::graph {
namespace {
using namespace graph::testing;  // NOLINT: the shared fixtures

TEST(Values, EnvironmentList) {
  EnvList a = EnvList().AddOrReplace("A", "1").AddOrReplace("B", "2");
  // Replacing removes the old entry and appends the new one, so "A" moves behind "B". The list a
  // itself is unchanged.
  EnvList replaced = a.AddOrReplace("A", "3");
  EXPECT_EQ(replaced.Keys(), (std::vector<std::string>{"B", "A"}));
  EXPECT_EQ(replaced.ToArray(), (std::vector<std::string>{"B=2", "A=3"}));
  EXPECT_EQ(a.ToArray(), (std::vector<std::string>{"A=1", "B=2"}));
  EnvList deleted = a.Delete("A");
  EXPECT_EQ(deleted.Keys(), std::vector<std::string>{"B"});
  EXPECT_FALSE(deleted.Get("A").second);
  EXPECT_EQ(deleted.AddOrReplace("A", "5").Keys(), (std::vector<std::string>{"B", "A"}));
  // SetDefault adds a value only where the name is absent: the list without "A" takes "7", while
  // the original a keeps "1".
  EXPECT_EQ(deleted.SetDefault("A", "7").Get("A"), (std::pair<std::string, bool>{"7", true}));
  EXPECT_EQ(a.SetDefault("A", "7").Get("A").first, "1");
  EXPECT_TRUE(EnvList().ToArray().empty());
}

TEST(Values, SettersShareNothingBetweenSiblings) {
  State parent = NewState(nullptr).AddEnv("PATH", "/bin").AddExtraHost("a", "10.0.0.1").AddUlimit("nofile", 1, 2);
  State left = parent.AddEnv("L", "1").AddExtraHost("b", "10.0.0.2");
  State right = parent.AddEnv("R", "1").AddUlimit("nproc", 3, 4);
  EXPECT_EQ(left.Env(bg())->ToArray(), (std::vector<std::string>{"PATH=/bin", "L=1"}));
  EXPECT_EQ(right.Env(bg())->ToArray(), (std::vector<std::string>{"PATH=/bin", "R=1"}));
  EXPECT_EQ(*left.GetEnv(bg(), "PATH"), (std::pair<std::string, bool>{"/bin", true}));
  EXPECT_FALSE(left.GetEnv(bg(), "R")->second);
  EXPECT_TRUE(State().Env(bg())->Keys().empty());
  // List values are read through their keys as std::any, so the cast must name the exact stored
  // type or it throws. Each child sees the parent's entries followed by its own: left has two
  // hosts, right only the inherited one.
  auto hosts = std::any_cast<std::vector<HostIP>>(*left.Value(bg(), keyExtraHost));
  EXPECT_EQ(hosts, (std::vector<HostIP>{{"a", "10.0.0.1"}, {"b", "10.0.0.2"}}));
  EXPECT_EQ(std::any_cast<std::vector<HostIP>>(*right.Value(bg(), keyExtraHost)).size(), 1u);
  auto limits = std::any_cast<std::vector<::pb::Ulimit>>(*right.Value(bg(), keyUlimit));
  ASSERT_EQ(limits.size(), 2u);
  EXPECT_EQ(limits[1].name(), "nproc");
  EXPECT_EQ(limits[1].hard(), 4);
  EXPECT_EQ(std::any_cast<std::vector<::pb::Ulimit>>(*left.Value(bg(), keyUlimit)).size(), 1u);
  EXPECT_EQ(NewState(nullptr).SetMarshalDefaults({LinuxArm64}).AddEnv("A", "1").Marshal(bg()).value()->Constraints->Platform->OS,
            DefaultPlatform().OS);
}

TEST(Values, ResetAndDirectoryFailures) {
  State other = NewState(nullptr).Dir("/other").User("u");
  ocispec::Platform p;
  p.OS = "linux";
  p.Architecture = "arm64";
  auto withPlatform = testOp::Make("p", {}, {}, std::make_shared<const ocispec::Platform>(p));
  // Reset keeps the state's own output and takes values from other. As this output brings its own
  // platform, arm64 stays and the directory becomes "/other" instead of "/mine".
  State reset = NewState(withPlatform->Output()).Dir("/mine").Reset(other);
  EXPECT_EQ(*reset.GetDir(bg()), "/other");
  EXPECT_EQ((*reset.GetPlatform(bg()))->Architecture, "arm64");
  EXPECT_EQ(reset.Output(), withPlatform->Output());
  // Here the output has no platform, so it is taken from the other state, but the directory is "/"
  // and not "/x".
  State plain = NewState(testOp::Make("q")->Output()).Reset(NewState(nullptr).Platform(p).Dir("/x"));
  EXPECT_EQ(*plain.GetDir(bg()), "/");
  EXPECT_EQ((*plain.GetPlatform(bg()))->Architecture, "arm64");

  State failing = State().Async([](const base::Context&, const State&, const Constraints&) -> base::Result<State> {
    return base::Error::New("no state");
  });
  // A relative directory needs the one before it, which forces the deferred function to run and
  // its error to surface with a prefix. An absolute path needs no earlier state, so it succeeds
  // even here and is returned as written, "/./" included.
  EXPECT_EQ(failing.Dir("rel").GetDir(bg()).error().Message(), "getting dir from state: no state");
  EXPECT_EQ(*failing.Dir("/abs/./x").GetDir(bg()), "/abs/./x");
  EXPECT_EQ(failing.AddEnv("A", "1").Env(bg()).error().Message(), "no state");
}

}  // namespace
}  // namespace norvak::buildengine::client::graph

namespace norvak::buildengine::client::graph {
namespace {
using namespace graph::testing;  // NOLINT: the shared fixtures

TEST(Values, ImageConfig) {
  // An entry without "=" becomes a variable with an empty value, "B" giving "B=", and one without
  // a name is dropped. The absolute WorkingDir replaces "/start".
  auto s = NewState(nullptr).Dir("/start").WithImageConfig(
      R"({"architecture":"arm64","os":"linux","config":{"Env":["A=1","B","=skipped"],"WorkingDir":"/app"}})");
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_EQ(s->Env(bg())->ToArray(), (std::vector<std::string>{"A=1", "B="}));
  EXPECT_EQ(*s->GetDir(bg()), "/app");
  EXPECT_EQ((*s->GetPlatform(bg()))->Architecture, "arm64");

  auto noOS = NewState(nullptr).WithImageConfig(R"({"architecture":"arm64","config":{}})");
  ASSERT_TRUE(noOS.ok());
  // An architecture without an operating system is not enough to set a platform, so it stays null.
  EXPECT_EQ(*noOS->GetPlatform(bg()), nullptr);
  // An empty working directory resolves against the one before.
  EXPECT_EQ(*noOS->GetDir(bg()), "/");
  EXPECT_FALSE(NewState(nullptr).WithImageConfig("{not json").ok());
}

}  // namespace
}  // namespace norvak::buildengine::client::graph

/*
 * Builds states whose last step is a file operation, marshals them and checks the decoded protobuf
 * message, so the tests pin the wire form rather than the C++ objects. Two helpers carry most of
 * the checks: one digs the file operation and its capabilities out of a definition, the other
 * flattens its actions into index triples. The cases go from a plain chain through copy paths,
 * options and shared source chains to failures. The last one also marshals an operation directly,
 * because repeated calls with chosen constraints records are what show the cache at work.
 */
#include "buildengine/client/graph/fileop.h"

#include <gtest/gtest.h>

#include "buildengine/client/graph/graph_testing.h"

namespace norvak::buildengine::client::graph {
namespace {
using namespace graph::testing;  // NOLINT: the shared fixtures

struct marshalledFile {
  ::pb::Op op;
  // Stays empty when the operation's metadata lists no capabilities.
  std::map<std::string, bool> caps;
};

// Works only for a state whose newest operation is the file operation. A failed marshalling is
// reported without stopping the test, and the caller then gets an empty record.
marshalledFile fileOf(const State& s) {
  auto def = s.Marshal(bg());
  EXPECT_TRUE(def.ok()) << (def.ok() ? "" : def.error().Message());
  if (!def.ok()) return {};
  auto ops = decode(**def);
  marshalledFile m;
  // The terminal operation comes last and merely refers to the result, so the file operation
  // stands just before it.
  m.op = ops.at(ops.size() - 2);
  // Metadata is keyed by the digest of the serialised bytes, hence the lookup through the same
  // entry of Def.
  auto md = (*def)->Metadata.at(protosupport::DigestOf((*def)->Def.at(ops.size() - 2)));
  if (md.Caps) m.caps = *md.Caps;
  return m;
}

// One triple per action: what it works on, what it copies from, and which output it yields, with
// -1 for none. Indexes below the number of inputs name inputs; with n inputs, n + i names the
// result of action i.
std::vector<std::tuple<int64_t, int64_t, int64_t>> wiring(const ::pb::Op& op) {
  std::vector<std::tuple<int64_t, int64_t, int64_t>> out;
  for (const auto& a : op.file().actions()) out.emplace_back(a.input(), a.secondaryinput(), a.output());
  return out;
}

TEST(File, ChainsOverAState) {
  auto src = testOp::Make("src");
  State base = NewState(src->Output()).Dir("/work");
  auto m = fileOf(base.File(Mkdir("a/b/", 04755, {MkdirInfo{true}}).Mkfile("f", 0644, "data").Rm("old")));
  ASSERT_EQ(m.op.inputs_size(), 1);
  EXPECT_FALSE(m.op.has_platform());
  // With one input, action 0 reads input 0, action 1 reads 1 + 0 = 1 and action 2 reads 1 + 1 = 2.
  // Only the last result becomes output 0.
  EXPECT_EQ(wiring(m.op), (std::vector<std::tuple<int64_t, int64_t, int64_t>>{{0, -1, -1}, {1, -1, -1}, {2, -1, 0}}));
  const auto& mk = m.op.file().actions(0).mkdir();
  EXPECT_EQ(mk.path(), "/work/a/b");
  // A directory's mode keeps just the permission bits: 04755 arrives as 0755.
  EXPECT_EQ(mk.mode(), 0755);
  EXPECT_TRUE(mk.makeparents());
  // -1 marks a creation time that was not set.
  EXPECT_EQ(mk.timestamp(), -1);
  EXPECT_FALSE(mk.has_owner());
  EXPECT_EQ(m.op.file().actions(1).mkfile().data(), "data");
  EXPECT_EQ(m.op.file().actions(2).rm().path(), "/work/old");
  EXPECT_EQ(m.caps, (std::map<std::string, bool>{{"file.base", true}}));

  // On a state without output the first action reads nothing.
  auto empty = fileOf(State().Dir("/").File(Mkdir("/x", 0755)));
  EXPECT_EQ(empty.op.inputs_size(), 0);
  EXPECT_EQ(wiring(empty.op), (std::vector<std::tuple<int64_t, int64_t, int64_t>>{{-1, -1, 0}}));
}

TEST(File, CopyPaths) {
  auto src = testOp::Make("src");
  State work = NewState(src->Output()).Dir("/work");
  // NewState would set the directory "/"; WithOutput on an empty state sets none, so the relative
  // source "foo" stays relative.
  State noDir = State().WithOutput(testOp::Make("nodir")->Output());
  struct tc {
    std::string src, dest;
    const State* from;
    std::string wantSrc, wantDest;
  } cases[] = {
      {"a", "out/", &work, "/work/a", "/work/out/"},
      {"a", "out/.", &work, "/work/a", "/work/out/."},
      {"a", "/.", &work, "/work/a", "/."},
      {"a", ".", &work, "/work/a", "/work"},
      {"a", "", &work, "/work/a", "/work"},
      {"foo", "x", &noDir, "foo", "/work/x"},
      {"/a/../b/", "x", &noDir, "/b", "/work/x"},
      {"dir\\file", "x", &noDir, "dir/file", "/work/x"},
  };
  // Sources resolve against their own state's directory, destinations against that of work. A
  // destination's trailing "/" or "/." survives cleaning, while a source loses its trailing slash.
  for (const auto& c : cases) {
    auto m = fileOf(work.File(Copy(*c.from, c.src, c.dest)));
    const auto& cp = m.op.file().actions(0).copy();
    EXPECT_EQ(cp.src(), c.wantSrc) << c.src;
    EXPECT_EQ(cp.dest(), c.wantDest) << c.dest;
    EXPECT_EQ(cp.mode(), -1);
  }
}

TEST(File, CopyOptionsAndCapabilities) {
  auto src = testOp::Make("src");
  State base = NewState(src->Output());
  // The user goes by name, since a name wins over the id; the group has an empty name and goes by
  // id 42.
  ChownOpt owner{UserOpt{0, "builder"}, UserOpt{42, ""}};
  Time at = Time(std::chrono::seconds(1700000000));
  CopyInfo info;
  info.IncludePatterns = {"*.go"};
  info.AlwaysReplaceExistingDestPaths = true;
  info.CreatedTime = at;
  // The order of options matters: info replaces the whole record, so placed last it would wipe out
  // the mode and the owner.
  auto m = fileOf(base.File(Copy(base, "/a", "/b", {info, ChmodOpt{04755, ""}, owner})
                                .Copy(base, "/a", "/c", {ChmodOpt{0, "u+x"}})
                                .Symlink("../t", "rel/link")));
  const auto& first = m.op.file().actions(0).copy();
  EXPECT_EQ(first.mode(), 04755);
  // Timestamps travel as nanoseconds since the epoch.
  EXPECT_EQ(first.timestamp(), 1700000000LL * 1000000000LL);
  EXPECT_EQ(first.include_patterns(0), "*.go");
  EXPECT_EQ(first.owner().user().byname().name(), "builder");
  EXPECT_EQ(first.owner().user().byname().input(), 0);
  EXPECT_EQ(first.owner().group().byid(), 42u);
  const auto& second = m.op.file().actions(1).copy();
  EXPECT_EQ(second.modestr(), "u+x");
  // A mode string leaves the numeric mode at 0, not at the -1 of a copy without a mode option.
  EXPECT_EQ(second.mode(), 0);
  // The symbolic link's paths are the engine's to resolve.
  EXPECT_EQ(m.op.file().actions(2).symlink().oldpath(), "../t");
  EXPECT_EQ(m.op.file().actions(2).symlink().newpath(), "rel/link");
  EXPECT_EQ(m.caps, (std::map<std::string, bool>{{"file.base", true},
                                                 {"file.copy.includeexcludepatterns", true},
                                                 {"file.copy.alwaysreplaceexistingdestpaths", true},
                                                 {"file.copy.modestring", true},
                                                 {"file.symlink.create", true}}));
  // Both copies read from one input.
  EXPECT_EQ(m.op.inputs_size(), 1);
  EXPECT_EQ(wiring(m.op), (std::vector<std::tuple<int64_t, int64_t, int64_t>>{{0, 0, -1}, {1, 0, -1}, {2, -1, 0}}));
}

TEST(File, CopiesFromASecondChain) {
  auto a = testOp::Make("a");
  auto b = testOp::Make("b");
  State sa = NewState(a->Output());
  State sb = NewState(b->Output()).Dir("/from");
  // The chain on b is shared by two copies: its actions are sent once, and both copies refer to
  // its result past the operation's inputs.
  auto made = Mkdir("out", 0755).Mkfile("out/f", 0600, "x").WithState(sb);
  auto m = fileOf(sa.File(Copy(made, "out", "/one").Copy(made, "out", "/two")));
  ASSERT_EQ(m.op.inputs_size(), 2);
  const int64_t n = 2;
  // Input 0 is a and input 1 is b. The directory is made on b, the file on 2 + 0 = 2, and both
  // copies read 2 + 1 = 3. The first copy writes onto a, the second onto the first's result, 2 + 2
  // = 4.
  EXPECT_EQ(wiring(m.op), (std::vector<std::tuple<int64_t, int64_t, int64_t>>{
                              {1, -1, -1}, {n + 0, -1, -1}, {0, n + 1, -1}, {n + 2, n + 1, 0}}));
  EXPECT_EQ(m.op.file().actions(0).mkdir().path(), "/from/out");
  EXPECT_EQ(m.op.file().actions(2).copy().src(), "/from/out");
  auto def = sa.File(Copy(made, "out", "/one")).Marshal(bg());
  ASSERT_TRUE(def.ok());
  // Both inputs' operations come before the file operation.
  auto ops = decode(**def);
  ASSERT_EQ(ops.size(), 4u);
  EXPECT_EQ(ident(ops[0]), "a");
  EXPECT_EQ(ident(ops[1]), "b");
}

TEST(File, FailuresAndTheCache) {
  auto src = testOp::Make("src");
  State base = NewState(src->Output());
  // Building the state succeeds even with an empty copy input; the error surfaces at marshalling.
  auto bad = base.File(Copy(CopyInput(), "/a", "/b")).Marshal(bg());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "invalid input type <nil> for copy");
  auto none = base.File(FileAction()).Marshal(bg());
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "action is required");

  auto op = NewFileOp(base, Mkdir("/x", 0755), Constraints());
  Constraints c = NewConstraints();
  int before = src->serialised;
  auto first = op->Marshal(bg(), c);
  auto again = op->Marshal(bg(), c);
  ASSERT_TRUE(first.ok() && again.ok());
  EXPECT_EQ(first->Digest, again->Digest);
  // Two calls under c serialise the source once: the second is answered from the form kept for
  // that record.
  EXPECT_EQ(src->serialised, before + 1);
  // A second record, alive beside c, has its own address and identifier, so the kept form does not
  // match and the source is serialised again.
  Constraints other = NewConstraints();
  ASSERT_TRUE(op->Marshal(bg(), other).ok());
  EXPECT_EQ(src->serialised, before + 2);
}

}  // namespace
}  // namespace norvak::buildengine::client::graph

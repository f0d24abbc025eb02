/*
 * Checks that source locations survive marshalling: equal maps collapse to one index, a map's own
 * state is marshalled and kept, and a graph read back gives the same message. The first three
 * cases build a small State on testOp vertices, attach locations as options of file operations,
 * call Marshal and inspect the resulting Source. The last two cover a constraint option applied to
 * several records and the resolution of directory settings, without marshalling.
 */
#include <gtest/gtest.h>

#include "buildengine/client/graph/fileop.h"
#include "buildengine/client/graph/graph_testing.h"

namespace norvak::buildengine::client::graph {
namespace {
using namespace graph::testing;  // NOLINT: the shared fixtures

::pb::Range lines(int from, int to) {
  ::pb::Range r;
  r.mutable_start()->set_line(from);
  r.mutable_end()->set_line(to);
  return r;
}

// The source index of each location of the operation under dgst.
std::vector<int> indexes(const ::pb::Source& src, const std::string& dgst) {
  std::vector<int> out;
  auto it = src.locations().find(dgst);
  // A digest without locations gives an empty list, so a comparison fails cleanly instead of
  // throwing.
  if (it == src.locations().end()) return out;
  for (const auto& l : it->second.locations()) out.push_back(l.sourceindex());
  return out;
}

TEST(SourceMap, DistinctMapsGetOneIndexEach) {
  auto file = NewSourceMap(std::nullopt, "Containerfile", "Containerfile", "FROM scratch\nRUN true\n");
  // Same texts as file but another object, so the match must come from comparing contents, not
  // addresses.
  auto twin = NewSourceMap(std::nullopt, "Containerfile", "Containerfile", "FROM scratch\nRUN true\n");
  auto other = NewSourceMap(std::nullopt, "other", "", "x");
  auto src = testOp::Make("src");
  State base = NewState(src->Output());
  State one = base.File(Mkdir("/a", 0755), {Location(file, {lines(1, 1)})});
  State two = one.File(Mkdir("/b", 0755), {Location(twin, {lines(2, 2)}), Location(file, {lines(1, 2)}),
                                            Location(nullptr, {lines(9, 9)})});
  State three = two.File(Mkdir("/c", 0755), {Location(other, {lines(3, 3)})});
  auto def = three.Marshal(bg());
  ASSERT_TRUE(def.ok()) << def.error().Message();
  ASSERT_NE((*def)->Source, nullptr);
  const auto& s = *(*def)->Source;
  // Three maps were attached, but twin folds into file, leaving index 0 for the shared text and 1
  // for other.
  ASSERT_EQ(s.infos_size(), 2);
  EXPECT_EQ(s.infos(0).filename(), "Containerfile");
  EXPECT_FALSE(s.infos(0).has_definition());
  EXPECT_EQ(s.infos(1).filename(), "other");
  auto ops = decode(**def);
  // The five are src, the three Mkdir operations and the terminal operation, in that order.
  ASSERT_EQ(ops.size(), 5u);
  auto dgst = [&](size_t i) { return protosupport::DigestOf((*def)->Def[i]); };
  // The operation without locations has no entry; the absent map attached nothing.
  EXPECT_EQ(s.locations().count(dgst(0)), 0u);
  EXPECT_EQ(indexes(s, dgst(1)), std::vector<int>{0});
  // The twin's location comes first and the one from file second, both under index 0; the null map
  // adds no third.
  EXPECT_EQ(indexes(s, dgst(2)), (std::vector<int>{0, 0}));
  EXPECT_EQ(indexes(s, dgst(3)), std::vector<int>{1});
  EXPECT_EQ(s.locations().at(dgst(2)).locations(1).ranges(0).end().line(), 2);

  Constraints c;
  Location(nullptr, {lines(1, 1)}).SetConstraintsOption(c);
  EXPECT_TRUE(c.SourceLocations.empty());
}

TEST(SourceMap, AMapsStateIsMarshalledOnceUnderTheCallersOptions) {
  auto frontend = testOp::Make("frontend");
  // Windows is the map state's own default, there to be overridden by the option passed to Marshal
  // below.
  auto map = NewSourceMap(NewState(frontend->Output()).SetMarshalDefaults({Windows}), "build.txt", "text", "step");
  auto src = testOp::Make("src");
  State s = NewState(src->Output()).SetMarshalDefaults({LinuxArm64}).File(Mkdir("/x", 0755), {Location(map, {})});
  auto def = s.Marshal(bg(), {LinuxS390x});
  ASSERT_TRUE(def.ok()) << def.error().Message();
  // The location was given no ranges, yet its map is still listed.
  const auto& info = (*def)->Source->infos(0);
  ASSERT_TRUE(info.has_definition());
  // The map's state was marshalled with the caller's options, after its own defaults.
  ::pb::Op inner;
  ASSERT_FALSE(protosupport::Unmarshal(info.definition().def(0), inner));
  EXPECT_EQ(inner.platform().architecture(), "s390x");
  // frontend is reachable only through the map, so its counter shows whether the map's state is
  // serialised again. The second Marshal passes different options and must still reuse the stored
  // definition.
  int serialised = frontend->serialised;
  ASSERT_TRUE(s.Marshal(bg()).ok());
  EXPECT_EQ(frontend->serialised, serialised);
  EXPECT_NE(map->Definition(), nullptr);
}

TEST(SourceMap, AReceivedGraphKeepsItsSourceMap) {
  // One map serves both operations, so the message holds a single info and 0 is its only valid
  // index.
  auto inner = NewSourceMap(NewState(testOp::Make("frontend")->Output()), "Containerfile", "Containerfile", "RUN x");
  auto src = testOp::Make("src");
  State s = NewState(src->Output()).File(Mkdir("/x", 0755), {Location(inner, {lines(4, 5)})})
                .File(Rm("/y"), {Location(inner, {lines(6, 6)})});
  auto def = s.Marshal(bg());
  ASSERT_TRUE(def.ok()) << def.error().Message();
  auto sent = (*def)->ToPB();

  auto received = DefinitionOp::New(&sent);
  ASSERT_TRUE(received.ok()) << received.error().Message();
  auto again = NewState(*received).Marshal(bg());
  ASSERT_TRUE(again.ok()) << again.error().Message();
  auto back = (*again)->ToPB();
  // Going through DefinitionOp must add no operation and change no bytes, the terminal operation
  // included.
  EXPECT_EQ(std::vector<std::string>(back.def().begin(), back.def().end()),
            std::vector<std::string>(sent.def().begin(), sent.def().end()));
  EXPECT_TRUE(protosupport::Equal(&back.source(), &sent.source()))
      << back.source().DebugString() << "\n----\n" << sent.source().DebugString();

  // An index past the maps is refused.
  (*(*sent.mutable_source()->mutable_locations()).begin()).second.mutable_locations(0)->set_sourceindex(1);
  auto bad = DefinitionOp::New(&sent);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "failed to find source map with index 1");
}

TEST(Constraints, OneOptionEditsEveryRecordThatBeginsWithConstraints) {
  // One option object is applied to five record types, each holding its own constraints.
  auto opt = WithPlatform(DefaultPlatform());
  ImageInfo ii;
  LocalInfo li;
  OCILayoutInfo oi;
  HTTPInfo hi;
  GitInfo gi;
  opt.SetImageOption(ii);
  opt.SetLocalOption(li);
  opt.SetOCILayoutOption(oi);
  opt.SetHTTPOption(hi);
  opt.SetGitOption(gi);
  for (const Constraints* c : {&ii.constraints, &li.constraints, &oi.constraints, &hi.constraints, &gi.constraints}) {
    ASSERT_NE(c->Platform, nullptr);
    // Compares pointers, not contents: the records share the one platform object that the option
    // captured.
    EXPECT_EQ(c->Platform, ii.constraints.Platform);
  }
}

TEST(Values, ARelativeDirectoryIsResolvedOnce) {
  // One setting read through two states that carry it keeps the first reading's path.
  State first = NewState(nullptr).Dir("/one");
  State setting = first.Dir("sub");
  // The first reading joins "/one" and "sub" and fixes the path. The state made by User below
  // reaches the same setting through its chain.
  EXPECT_EQ(*setting.GetDir(bg()), "/one/sub");
  EXPECT_EQ(*setting.User("u").GetDir(bg()), "/one/sub");
  EXPECT_EQ(*NewState(nullptr).Dirf("/%s/%d", "x", 7).GetDir(bg()), "/x/7");
  // An absolute path is returned as written, without cleaning the ".." or the trailing slash.
  EXPECT_EQ(*NewState(nullptr).Dir("/a/../b/").GetDir(bg()), "/a/../b/");
  // A bare State has no directory at all, so the relative path is joined to "/".
  EXPECT_EQ(*State().Dir("rel").GetDir(bg()), "/rel");
}

}  // namespace
}  // namespace norvak::buildengine::client::graph

/*
 * Checks how status messages fold into one step map and what the summary of that map reports. Each
 * test builds messages with the two helpers, passes them to applyStatus on the same stepGroups so
 * that state carries over from call to call, then reads totals and running steps through
 * summarize.
 */
#include <gtest/gtest.h>

#include "forgewatch/buildmanager/listener.h"

namespace norvak::forgewatch::buildmanager {
namespace {

namespace v1 = tavro::craftmill::v1;

// A negative time leaves that timestamp unset, while 0 sets it to second 0. So (3, -1) is a
// running vertex and (-1, -1) one that has not started. An empty group leaves the progress group
// unset.
v1::Vertex vertex(const std::string& digest, int started, int completed, bool cached = false,
                  const std::string& group = "") {
  v1::Vertex v;
  v.set_digest(digest);
  v.set_name("step " + digest);
  v.set_cached(cached);
  if (started >= 0) v.mutable_started()->set_seconds(started);
  if (completed >= 0) v.mutable_completed()->set_seconds(completed);
  if (!group.empty()) {
    v.mutable_progressgroup()->set_id(group);
    v.mutable_progressgroup()->set_name("group " + group);
  }
  return v;
}

v1::StatusResponse message(std::vector<v1::Vertex> vs) {
  v1::StatusResponse m;
  for (auto& v : vs) *m.add_vertexes() = v;
  return m;
}

TEST(StatusTest, StepsOfARunningBuild) {
  stepGroups g;
  // Without a group each vertex is a step of its own, giving three. Only b has started without
  // completing, so it alone appears in Vertexes.
  EXPECT_TRUE(applyStatus(g, message({vertex("a", 1, 2, true), vertex("b", 3, -1), vertex("c", -1, -1)})));
  ActiveState s = summarize(g);
  EXPECT_EQ(s.StepsTotal, 3);
  EXPECT_EQ(s.StepsComplete, 1);
  EXPECT_EQ(s.StepsCached, 1);
  ASSERT_EQ(s.Vertexes.size(), 1u);
  EXPECT_EQ(s.Vertexes.at("b").Name, "step b");
  // A repeat of a vertex that neither started nor completed changes nothing; one of a started
  // vertex does; a message without vertices is nothing.
  EXPECT_FALSE(applyStatus(g, message({vertex("c", -1, -1)})));
  EXPECT_TRUE(applyStatus(g, message({vertex("b", 3, -1)})));
  EXPECT_FALSE(applyStatus(g, v1::StatusResponse{}));
}

TEST(StatusTest, GroupsAndReruns) {
  stepGroups g;
  // Two vertices sharing a group id count as one step, keyed by that id. Its start is the earlier
  // of 10 s and 5 s.
  ASSERT_TRUE(applyStatus(g, message({vertex("x", 10, -1, false, "pg"), vertex("y", 5, -1, false, "pg")})));
  ActiveState s = summarize(g);
  EXPECT_EQ(s.StepsTotal, 1);
  ASSERT_EQ(s.Vertexes.count("pg"), 1u);
  EXPECT_EQ(s.Vertexes.at("pg").Name, "group pg");
  EXPECT_EQ(base::UnixNano(*s.Vertexes.at("pg").StartedAt), 5000000000LL);
  EXPECT_EQ(s.Vertexes.at("pg").Duration, 0);
  // x completes after 4 s, then runs again: its first run counts.
  ASSERT_TRUE(applyStatus(g, message({vertex("x", 10, 14, false, "pg")})));
  ASSERT_TRUE(applyStatus(g, message({vertex("x", 20, -1, false, "pg")})));
  EXPECT_EQ(summarize(g).Vertexes.at("pg").Duration, 4000000000LL);
}

}  // namespace
}  // namespace norvak::forgewatch::buildmanager

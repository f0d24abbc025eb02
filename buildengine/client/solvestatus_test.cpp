/*
 * Checks the conversion of status responses into records and back. One test covers empty input,
 * times that are absent, and views that share the response's memory; the other covers the
 * splitting of large logs and what Marshal leaves in the record.
 */
#include "buildengine/client/solvestatus.h"

#include <gtest/gtest.h>

namespace norvak::buildengine::client {
namespace {

TEST(SolveStatus, FromAResponse) {
  auto resp = std::make_shared<controlpb::StatusResponse>();
  // A message with no field set encodes to nothing, so the log sizes below count their data alone.
  EXPECT_EQ(emptyLogVertexSize(), 0u);
  auto s = NewSolveStatus(resp);
  EXPECT_TRUE(s.Vertexes.empty() && s.Statuses.empty() && s.Logs.empty() && s.Warnings.empty());
  auto empty = s.Marshal();
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty[0].ByteSizeLong(), 0u);

  auto* v = resp->add_vertexes();
  v->set_digest("sha256:v");
  // Only the completion time is set, so the start must come back as absent rather than as the
  // epoch.
  v->mutable_completed()->set_seconds(5);
  v->mutable_progressgroup()->set_id("g");
  auto* l = resp->add_logs();
  l->set_msg("hello");
  auto* w = resp->add_warnings();
  w->set_short_("short");
  w->add_detail("d1");
  s = NewSolveStatus(resp);
  ASSERT_EQ(s.Vertexes.size(), 1u);
  EXPECT_FALSE(s.Vertexes[0]->Started);
  ASSERT_TRUE(s.Vertexes[0]->Completed);
  EXPECT_EQ(base::UnixNano(*s.Vertexes[0]->Completed), 5'000'000'000);
  // Nested messages and byte data are the response's own.
  EXPECT_EQ(s.Vertexes[0]->ProgressGroup, &resp->vertexes(0).progressgroup());
  // Comparing addresses, not text, proves that the log data was not copied.
  EXPECT_EQ(s.Logs[0]->Data.data(), resp->logs(0).msg().data());
  EXPECT_EQ(base::UnixNano(s.Logs[0]->Timestamp), 0);
  EXPECT_EQ(s.Warnings[0]->Detail[0], "d1");
  auto back = s.Marshal();
  ASSERT_EQ(back.size(), 1u);
  EXPECT_FALSE(back[0].vertexes(0).has_started());
  EXPECT_EQ(back[0].vertexes(0).completed().seconds(), 5);
  EXPECT_EQ(back[0].vertexes(0).progressgroup().id(), "g");
  // A log without a time went out with the epoch's.
  EXPECT_TRUE(back[0].logs(0).has_timestamp());
  EXPECT_EQ(back[0].logs(0).msg(), "hello");
  EXPECT_EQ(back[0].warnings(0).detail(0), "d1");
}

// Log i is filled with the i-th letter from 'a', so a test can tell from the first byte which log
// ended up where.
std::shared_ptr<controlpb::StatusResponse> withLogs(const std::vector<size_t>& sizes) {
  auto resp = std::make_shared<controlpb::StatusResponse>();
  resp->add_vertexes()->set_digest("sha256:v");
  resp->add_statuses()->set_id("s");
  for (size_t i = 0; i < sizes.size(); ++i) resp->add_logs()->set_msg(std::string(sizes[i], 'a' + i));
  resp->add_warnings()->set_short_("w");
  return resp;
}

TEST(SolveStatus, LargeLogsAreSplit) {
  // Each log is 614,400 bytes. The second brings the sum to 1,228,800, past 1,048,576, and closes
  // the first response; the third closes the second one, and the third response carries only the
  // warning.
  auto s = NewSolveStatus(withLogs({600 << 10, 600 << 10, 600 << 10}));
  auto out = s.Marshal();
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].vertexes_size(), 1);
  EXPECT_EQ(out[0].statuses_size(), 1);
  EXPECT_EQ(out[0].logs_size(), 2);
  EXPECT_EQ(out[1].vertexes_size(), 0);
  EXPECT_EQ(out[1].logs_size(), 1);
  EXPECT_EQ(out[1].logs(0).msg()[0], 'c');
  EXPECT_EQ(out[2].logs_size(), 0);
  for (const auto& r : out) EXPECT_EQ(r.warnings_size(), 1);
  // The record keeps only what went after the first response... and then none of it.
  EXPECT_TRUE(s.Vertexes.empty() && s.Statuses.empty());
  EXPECT_TRUE(s.Logs.empty());

  // Exactly 1 MiB in all stays in one response.
  auto exact = NewSolveStatus(withLogs({512 << 10, 512 << 10}));
  // Twice 524,288 is 1,048,576, and the limit has to be exceeded, not just reached, for a split.
  EXPECT_EQ(exact.Marshal().size(), 1u);
  // Without a split Marshal leaves the record as it was.
  EXPECT_EQ(exact.Logs.size(), 2u);
}

}  // namespace
}  // namespace norvak::buildengine::client

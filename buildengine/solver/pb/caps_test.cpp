/*
 * Checks the capability table as callers see it: row by row for the rules the rows share, by
 * lookup for the special ones, and for the order in which All lists them.
 */
#include "buildengine/solver/pb/caps.h"

#include <gtest/gtest.h>

namespace norvak::buildengine::solver::pb {
namespace {

using util::apicaps::CapStatus;

TEST(Caps, Table) {
  const auto& records = Caps().Records();
  ASSERT_EQ(records.size(), 69u);
  int prerelease = 0;
  for (const auto& [id, cap] : records) {
    SCOPED_TRACE(id);
    EXPECT_EQ(cap.ID, id);
    EXPECT_TRUE(cap.Enabled);
    EXPECT_FALSE(cap.Deprecated);
    // Comparing two truth values checks both directions: file.base must have a hint, and no other
    // row may.
    EXPECT_EQ(cap.SupportedHint.has_value(), id == "file.base");
    EXPECT_EQ(cap.Name.empty(), id != "exporter.sourcedateepoch");
    prerelease += cap.Status == CapStatus::Prerelease;
    EXPECT_EQ(cap.Status, id == "file.base" ? CapStatus::Prerelease : CapStatus::Experimental);
  }
  EXPECT_EQ(prerelease, 1);
  EXPECT_EQ(Caps().Get("file.base")->SupportedHint->size(), 2u);
  EXPECT_EQ(Caps().Get("exporter.sourcedateepoch")->Name, "source date epoch");
  EXPECT_NE(Caps().Get("soruce.http.uidgid"), nullptr);
  // The usual spelling is not a key, so the lookup gives null.
  EXPECT_EQ(Caps().Get("source.http.uidgid"), nullptr);

  const auto all = Caps().All();
  ASSERT_EQ(all.size(), 69u);
  EXPECT_EQ(all[0].id(), "cache.azblob");
  EXPECT_EQ(all[1].id(), "cache.gha");
  EXPECT_EQ(all.back().id(), "source.policy");
  EXPECT_TRUE(all[0].enabled());
}

}  // namespace
}  // namespace norvak::buildengine::solver::pb

/*
 * Checks the exported session model and the settings round trip on states built by hand, without a
 * running manager. NewState supplies a minimal valid state, and each test changes only the parts
 * it looks at.
 */
#include "common/pkg/syncwright/models/models.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace norvak::syncwright::models {
namespace {

namespace ss = sync::synchronization;

// Both endpoint states are created, though empty, because ExportSessions dereferences them. The
// 120000000 nanoseconds are chosen to show that the fraction is written without trailing zeros, as
// ".12".
ss::State NewState() {
  ss::State s;
  s.session.set_identifier("sync_x");
  s.session.set_version(1);
  s.session.mutable_creationtime()->set_seconds(1704164645);  // 2024-01-02T03:04:05Z
  s.session.mutable_creationtime()->set_nanos(120000000);
  s.session.set_creatingversionmajor(1);
  s.session.set_creatingversionminor(2);
  s.session.set_creatingversionpatch(3);
  s.session.mutable_alpha()->set_path("/a");
  s.session.mutable_beta()->set_path("/b");
  s.status = ss::Status::WaitingForRescan;
  s.alphaState.emplace();
  s.betaState.emplace();
  return s;
}

TEST(ExportSessions, SessionFieldsStateAndEntries) {
  auto s = NewState();
  s.lastError = "boom";
  s.successfulCycles = 2;
  // The alpha side gains a file and the beta side untracked content, with nothing before on
  // either. The byte 0xab has its top bit set, which tests that the digest is converted from
  // unsigned bytes.
  s.conflicts.push_back({"c", {{"c", nullptr, sync::core::NewFile(std::string("\x01\xab", 2))}}, {{"c", nullptr, sync::core::NewUntracked()}}});
  s.alphaState->connected = true;
  s.alphaState->files = 3;
  s.betaState->files = 9;  // not connected: not shown
  auto m = ExportSessions({s});
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].CreationTime, "2024-01-02T03:04:05.12Z");
  EXPECT_EQ(m[0].CreatingVersion, "1.2.3");
  EXPECT_EQ(m[0].Status, "waiting-for-rescan");
  EXPECT_EQ(m[0].Version, 1);
  EXPECT_EQ(m[0].LastError, "boom");
  EXPECT_EQ(m[0].Conflicts.at(0).AlphaChanges.at(0).New->Digest, "01ab");
  EXPECT_EQ(m[0].Conflicts.at(0).BetaChanges.at(0).New->Kind, "untracked");
  EXPECT_EQ(m[0].Alpha.Files, 3);
  EXPECT_EQ(m[0].Beta.Files, 0);
  // In JSON a zero count is left out altogether, while a false connected flag is still written.
  auto json = base::json::Marshal(m[0].Beta);
  ASSERT_TRUE(json.ok());
  EXPECT_EQ(json->find("\"files\""), std::string::npos) << *json;
  EXPECT_NE(json->find("\"connected\":false"), std::string::npos) << *json;

  // The error, cycles and conflicts remain set in the state, so their absence from the result
  // comes from the pause alone.
  s.session.set_paused(true);
  auto paused = ExportSessions({s});
  EXPECT_TRUE(paused[0].LastError.empty());
  EXPECT_TRUE(paused[0].Conflicts.empty());
  EXPECT_EQ(paused[0].SuccessfulCycles, 0);
  EXPECT_TRUE(ExportSessions({}).empty());
}

TEST(ExportSessions, ConfigurationRoundTrip) {
  ss::Configuration c;
  c.add_defaultignores("a");
  c.add_ignores("b");
  c.set_defaultfilemode(0644);
  // Propagate is neither unset nor ignore, so it must not turn on the model's flag.
  c.set_ignorevcsmode(2);  // propagate
  auto m = loadFromInternal(c);
  EXPECT_EQ(m.Ignore.Paths, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(m.Permissions.DefaultFileMode, "0644");
  EXPECT_FALSE(m.Ignore.Vcs);
  // Both patterns come back as ordinary ignores in their order, with the defaults left empty.
  auto back = ToInternal(m);
  EXPECT_EQ(back.defaultignores_size(), 0);
  ASSERT_EQ(back.ignores_size(), 2);
  EXPECT_EQ(back.ignores(0), "a");
  EXPECT_EQ(back.defaultfilemode(), 0644u);
  // With zero nanoseconds the fraction and its dot disappear.
  auto whole = NewState();
  whole.session.mutable_creationtime()->set_nanos(0);
  EXPECT_EQ(ExportSessions({whole})[0].CreationTime, "2024-01-02T03:04:05Z");
}

}  // namespace
}  // namespace norvak::syncwright::models

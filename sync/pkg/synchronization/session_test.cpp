/*
 * Tests the validity rules of sessions and states, the status texts, the file paths and the log
 * form of entries. The validity tests are tables: each case starts from a fresh valid object,
 * makes one edit and compares the whole error message, where an empty string means the object must
 * pass. Comparing whole messages also pins the order in which the checks run and how their
 * prefixes nest.
 */
#include "sync/pkg/synchronization/session.h"

#include <gtest/gtest.h>

#include <functional>

#include "sync/pkg/identifier/identifier.h"
#include "sync/pkg/synchronization/controller.h"

namespace norvak::sync::synchronization {
namespace {

// Maps success to an empty string, so that passing and failing cases share one comparison.
std::string Text(const base::Error& e) { return e ? e.Message() : ""; }

// Builds about the least that passes. The URLs keep their default kind and protocol, which act as
// synchronization and local, so their paths must be absolute. The bare mutable_ calls matter: they
// make the empty configurations present, and an absent one is refused.
Session ValidSession() {
  Session s;
  s.set_identifier(*identifier::New("sync"));
  s.set_version(1);
  s.mutable_creationtime()->set_seconds(1);
  s.mutable_alpha()->set_path("/a");
  s.mutable_beta()->set_path("/b");
  s.mutable_configuration();
  s.mutable_configurationalpha();
  s.mutable_configurationbeta();
  return s;
}

TEST(Session, ValidityRules) {
  struct Case {
    const char* name;
    std::function<void(Session&)> edit;
    const char* want;
  };
  // The forwarding case changes the path along with the kind, so that the URL is valid as a
  // forwarding endpoint and the failure comes from the session's own rule on kinds.
  const Case cases[] = {
      {"valid", [](Session&) {}, ""},
      {"invalid version", [](Session& s) { s.set_version(0); }, "unknown or unsupported session version"},
      {"bad identifier", [](Session& s) { s.set_identifier("sync_x"); }, "invalid session identifier"},
      {"no time", [](Session& s) { s.clear_creationtime(); }, "missing creation time"},
      {"forwarding alpha", [](Session& s) { s.mutable_alpha()->set_kind(::url::Forwarding); s.mutable_alpha()->set_path("tcp:x:1"); },
       "alpha URL is not a synchronization URL"},
      {"no beta config", [](Session& s) { s.clear_configurationbeta(); },
       "invalid beta-specific configuration: nil configuration"},
      {"relative beta", [](Session& s) { s.mutable_beta()->set_path("b"); },
       "invalid beta URL: local URL with relative path"},
  };
  for (const auto& c : cases) {
    Session s = ValidSession();
    c.edit(s);
    EXPECT_EQ(Text(EnsureValid(&s)), c.want) << c.name;
  }
  // The cast picks the overload: a plain nullptr would fit both the Session and the State version.
  EXPECT_EQ(EnsureValid(static_cast<const Session*>(nullptr)).Message(), "nil session");
}

// Edits only the alpha state, so each wanted message starts with the alpha prefix. The beta state
// stays empty but present, since a missing one would fail by itself.
TEST(State, EndpointStateRules) {
  struct Case {
    const char* name;
    std::function<void(EndpointState&)> edit;
    const char* want;
  };
  // The first case has an empty path with an error text, which is valid; the third has a path with
  // an empty error text, which is not.
  const Case cases[] = {
      {"root problem", [](EndpointState& e) { e.scanProblems.push_back({"", "x"}); }, ""},
      {"excluded without problems", [](EndpointState& e) { e.excludedScanProblems = 3; },
       "invalid alpha endpoint state: excluded scan problems reported with no scan problems reported"},
      {"empty error", [](EndpointState& e) { e.transitionProblems.push_back({"p", ""}); },
       "invalid alpha endpoint state: invalid transition problem detected: empty or missing error message"},
      {"too many files",
       [](EndpointState& e) {
         e.stagingProgress.emplace();
         e.stagingProgress->set_receivedfiles(5);
         e.stagingProgress->set_expectedfiles(4);
       },
       "invalid alpha endpoint state: invalid staging progress: too many files received"},
      {"size above expected is fine",
       [](EndpointState& e) {
         e.stagingProgress.emplace();
         e.stagingProgress->set_receivedfiles(4);
         e.stagingProgress->set_expectedfiles(5);
         // No expected size is set here. The check looks at the file counts, 4 of 5, so a received
         // size of 10 does not matter.
         e.stagingProgress->set_receivedsize(10);
       },
       ""},
  };
  for (const auto& c : cases) {
    State s;
    s.session = ValidSession();
    s.alphaState.emplace();
    s.betaState.emplace();
    c.edit(*s.alphaState);
    EXPECT_EQ(Text(EnsureValid(&s)), c.want) << c.name;
  }
  // Alpha is set and beta is not, so the check gets past alpha and reports the missing beta.
  State s;
  s.session = ValidSession();
  s.alphaState.emplace();
  EXPECT_EQ(EnsureValid(&s).Message(), "invalid beta endpoint state: nil state");
}

TEST(Status, TextsAndDescriptions) {
  EXPECT_EQ(MarshalText(Status::Disconnected), "disconnected");
  // 14 is one past Saving, the last status, so it has no row in the table.
  EXPECT_EQ(MarshalText(static_cast<Status>(14)), "unknown");
  EXPECT_EQ(Description(Status::WaitingForRescan), "Waiting 5 seconds for rescan");
  EXPECT_EQ(String(Status::WaitingForRescan), "WaitingForRescan");
  // Starts from a value that neither failing call names, so the later comparison shows that a
  // failure leaves the variable alone.
  Status s = Status::Saving;
  EXPECT_EQ(UnmarshalText("Watching", s).Message(), "unknown synchronization status: Watching");
  EXPECT_EQ(UnmarshalText("unknown", s).Message(), "unknown synchronization status: unknown");
  EXPECT_EQ(s, Status::Saving);
  EXPECT_FALSE(UnmarshalText("halted-on-root-type-change", s));
  EXPECT_EQ(s, Status::HaltedOnRootTypeChange);
}

TEST(Session, FilesLieBelowTheDataDirectory) {
  // The process id keeps test processes that run at the same time out of each other's directory.
  auto dir = testing::TempDir() + "sess-paths-" + std::to_string(getpid());
  setenv("SYNCWRIGHT_DATA_DIRECTORY", dir.c_str(), 1);
  EXPECT_EQ(*pathForSession("x"), dir + "/sessions/x");
  EXPECT_EQ(*pathForArchive("x"), dir + "/archives/x");
  std::filesystem::remove_all(dir);
  // A data directory below a file cannot be created.
  setenv("SYNCWRIGHT_DATA_DIRECTORY", "/dev/null/data", 1);
  // The second setting takes effect only if the data directory is looked up again on each call, so
  // caching it would break this test.
  auto bad = pathForSession("x");
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().Message().starts_with("unable to compute/create sessions directory: ")) << bad.error().Message();
}

TEST(FormatEntryForLogging, Kinds) {
  EXPECT_EQ(formatEntryForLogging(nullptr), "<non-existent>");
  // The count covers the directory's direct entries, here a and b.
  EXPECT_EQ(formatEntryForLogging(core::NewDirectory({{"a", core::NewFile("\x01")}, {"b", core::NewFile("\x02")}})),
            "Directory (+2 content entries)");
  // The digest bytes 0xab and 0x01 appear as lower-case hex with the leading zero kept, and the
  // true argument makes the file executable.
  EXPECT_EQ(formatEntryForLogging(core::NewFile("\xab\x01", true)), "Executable File (Digest ab01)");
  EXPECT_EQ(formatEntryForLogging(core::NewSymbolicLink("t")), "Symbolic Link (Target t)");
  EXPECT_EQ(formatEntryForLogging(core::NewProblematic("bad")), "Problematic content (bad)");
}

}  // namespace
}  // namespace norvak::sync::synchronization

/*
 * Tests validation, merging, comparison, enum text and defaults of session configurations.
 * Validation runs from a table in which each row alters a fresh configuration and names the exact
 * message expected, so the wording and the order of the checks are both pinned. Algorithm support
 * depends on which side the process is set to, so that test switches sides itself.
 */
#include "sync/pkg/synchronization/configuration/configuration.h"

#include <gtest/gtest.h>

#include "base/panic.h"
#include "sync/pkg/syncwright/syncwright.h"

namespace norvak::sync::synchronization {
namespace {

// Most limits are probed just past the highest known number, such as staging mode 4 where 3 is the
// last.
TEST(Configurations, Validity) {
  struct Case {
    const char* name;
    std::function<void(Configuration&)> set;
    bool endpointSpecific;
    // The full message including any wrapping prefix; empty means the configuration must be
    // accepted.
    std::string want;
  } cases[] = {
      {"all defaults", [](Configuration&) {}, false, ""},
      {"all defaults, endpoint", [](Configuration&) {}, true, ""},
      {"mode 5", [](Configuration& c) { c.set_synchronizationmode(5); }, false,
       "unknown or unsupported synchronization mode"},
      {"mode on an endpoint", [](Configuration& c) { c.set_synchronizationmode(1); }, true,
       "synchronization mode cannot be specified on an endpoint-specific basis"},
      {"hashing 4", [](Configuration& c) { c.set_hashingalgorithm(4); }, false, "unknown or unsupported hashing algorithm"},
      {"probe before scan", [](Configuration& c) { c.set_probemode(9); c.set_scanmode(9); }, false,
       "unknown or unsupported probe mode"},
      {"stage 4", [](Configuration& c) { c.set_stagemode(4); }, false, "unknown or unsupported staging mode"},
      {"link mode on an endpoint", [](Configuration& c) { c.set_symboliclinkmode(2); }, true,
       "symbolic link mode cannot be specified on an endpoint-specific basis"},
      {"watch 4", [](Configuration& c) { c.set_watchmode(4); }, true, "unknown or unsupported watch mode"},
      {"syntax 3", [](Configuration& c) { c.set_ignoresyntax(3); }, false, "unknown or unsupported ignore syntax"},
      {"both ignore lists on an endpoint",
       [](Configuration& c) {
         // Both lists break the endpoint rule; the expected message shows that the default ignores
         // are checked first.
         c.add_defaultignores("a");
         c.add_ignores("b");
       },
       true, "default ignores cannot be specified on an endpoint-specific basis (and are deprecated)"},
      {"ignores on an endpoint", [](Configuration& c) { c.add_ignores("b"); }, true,
       "ignores cannot be specified on an endpoint-specific basis"},
      {"endpoint may set its own modes",
       [](Configuration& c) {
         // These five settings are the ones an endpoint may choose for itself, each given a known
         // non-zero value.
         c.set_watchmode(2);
         c.set_probemode(2);
         c.set_scanmode(1);
         c.set_stagemode(3);
         c.set_compressionalgorithm(1);
       },
       true, ""},
      {"vcs 3", [](Configuration& c) { c.set_ignorevcsmode(3); }, false, "unknown or unsupported VCS ignore mode"},
      {"permissions 3", [](Configuration& c) { c.set_permissionsmode(3); }, false,
       "unknown or unsupported permissions mode"},
      {"file mode 01777", [](Configuration& c) { c.set_defaultfilemode(01777); }, false,
       "invalid default file permission mode specified: non-permission bits detected in file mode"},
      {"file mode 01644 on an endpoint", [](Configuration& c) { c.set_defaultfilemode(01644); }, true,
       "invalid default file permission mode specified: non-permission bits detected in file mode"},
      {"executable file mode, portable by default", [](Configuration& c) { c.set_defaultfilemode(0755); }, false,
       "invalid default file permission mode specified: executability bits detected in file mode in portable "
       "permissions propagation mode"},
      {"executable file mode, manual",
       [](Configuration& c) {
         // The order of the setters does not matter, since validation looks at the finished
         // configuration. With permissions mode 2 the executability rule is off.
         c.set_defaultfilemode(0755);
         c.set_permissionsmode(2);
       },
       false, ""},
      {"executable file mode on an endpoint", [](Configuration& c) { c.set_defaultfilemode(0755); }, true, ""},
      {"directory mode 0755", [](Configuration& c) { c.set_defaultdirectorymode(0755); }, false, ""},
      {"directory mode 04755", [](Configuration& c) { c.set_defaultdirectorymode(04755); }, false,
       "invalid default directory permission mode specified: non-permission bits detected in directory mode"},
      {"owner", [](Configuration& c) { c.set_defaultowner("id:1000"); }, false, ""},
      {"bad owner", [](Configuration& c) { c.set_defaultowner("id:"); }, false, "invalid default owner specification"},
      {"bad group", [](Configuration& c) { c.set_defaultgroup("id:x"); }, false, "invalid default group specification"},
      {"compression 4", [](Configuration& c) { c.set_compressionalgorithm(4); }, true,
       "unknown or unsupported compression algorithm"},
  };
  // A fresh configuration per row keeps one row's settings out of the next.
  for (const auto& c : cases) {
    Configuration config;
    c.set(config);
    auto err = EnsureValid(&config, c.endpointSpecific);
    // The row name is printed on failure, as the loop gives every row the same source line.
    EXPECT_EQ(err ? err.Message() : "", c.want) << c.name;
  }
  // Null cannot be expressed in the table, whose rows alter an existing object.
  EXPECT_EQ(EnsureValid(nullptr, false).Message(), "nil configuration");
}

// The same numbers are valid on the agent and refused on the host, which shows that support is
// looked up at each call and not fixed by range.
TEST(Configurations, AgentOnlyAlgorithms) {
  Configuration c;
  // Both algorithms are set at once, so the host checks below also show which is reported first.
  c.set_hashingalgorithm(3);
  c.set_compressionalgorithm(3);
  syncwright::SetSide(syncwright::Side::Agent);
  // An error converts to false when empty, so this expects success.
  EXPECT_FALSE(EnsureValid(&c, false));
  // The side outlives the call that sets it, so each group of checks must set its own; the test
  // ends with the host side in place.
  syncwright::SetSide(syncwright::Side::Host);
  EXPECT_EQ(EnsureValid(&c, false).Message(), "unknown or unsupported hashing algorithm");
  // Clearing the hashing algorithm removes the first failure and lets the compression check be
  // reached.
  c.set_hashingalgorithm(0);
  EXPECT_EQ(EnsureValid(&c, false).Message(), "unknown or unsupported compression algorithm");
}

// Covers a session-wide configuration with an endpoint override on top.
TEST(Configurations, MergeAndEqual) {
  Configuration global, alpha;
  global.add_ignores("a");
  global.add_ignores("b");
  global.set_watchmode(2);
  global.set_watchpollinginterval(10);
  global.set_defaultowner("id:1");
  // Repeats a pattern already in global, to show that merging keeps duplicates.
  alpha.add_ignores("b");
  alpha.set_watchpollinginterval(5);
  auto m = MergeConfigurations(global, alpha);
  EXPECT_EQ(std::vector<std::string>(m.ignores().begin(), m.ignores().end()),
            (std::vector<std::string>{"a", "b", "b"}));
  // Alpha leaves the watch mode unset, so global's value survives; the interval is set in both and
  // alpha's wins.
  EXPECT_EQ(m.watchmode(), 2);
  EXPECT_EQ(m.watchpollinginterval(), 5u);
  EXPECT_EQ(m.defaultowner(), "id:1");
  // The merge must not append to its input, which still holds its own two patterns.
  EXPECT_EQ(global.ignores_size(), 2);

  // Two nulls are unequal by design of the function, unlike a plain pointer comparison.
  EXPECT_FALSE(Equal(nullptr, nullptr));
  // Same patterns in opposite order: the size check passes and the element comparison has to fail.
  Configuration x, y;
  x.add_ignores("1");
  x.add_ignores("2");
  y.add_ignores("2");
  y.add_ignores("1");
  EXPECT_FALSE(Equal(&x, &y));
  EXPECT_TRUE(Equal(&x, &x));
}

// Covers unset, known and out-of-range enum values, then the version check.
TEST(Configurations, EnumerationsAndDefaults) {
  EXPECT_EQ(MarshalText(ScanMode::Default), "");
  // Starts from a known mode; the two parses that follow must both report an error.
  ScanMode s = ScanMode::Full;
  EXPECT_EQ(UnmarshalText("", s).Message(), "unknown scan mode specification: ");
  // "Full" is the description, while the accepted text is "full", so matching is case-sensitive.
  EXPECT_EQ(UnmarshalText("Full", s).Message(), "unknown scan mode specification: Full");
  // One past Internal, the last staging mode. Both texts fall back to a placeholder instead of
  // failing.
  EXPECT_EQ(Description(static_cast<StageMode>(4)), "Unknown");
  EXPECT_EQ(MarshalText(static_cast<StageMode>(4)), "unknown");
  StageMode st = StageMode::Default;
  // The placeholder written for an unknown value does not parse back, so such a value cannot
  // return through its text.
  EXPECT_EQ(UnmarshalText("unknown", st).Message(), "unknown staging mode specification: unknown");
  WatchMode w = WatchMode::Default;
  EXPECT_FALSE(UnmarshalText("force-poll", w));
  EXPECT_EQ(w, WatchMode::ForcePoll);
  EXPECT_EQ(Description(StageMode::Syncwright), "Syncwright Data Directory");

  EXPECT_EQ(DefaultFileMode(Version::Version1), 0600u);
  EXPECT_EQ(DefaultCompressionAlgorithm(Version::Version1), compression::AlgorithmDeflate);
  EXPECT_EQ(DefaultMaximumEntryCount(Version::Version1), UINT64_MAX);
  // The panic arrives as an exception that the test can catch; the cast to void discards the
  // unused result.
  EXPECT_THROW((void)DefaultScanMode(Version::Invalid), base::Panic);
  EXPECT_FALSE(Supported(Version::Invalid));
}

}  // namespace
}  // namespace norvak::sync::synchronization

/*
 * Runs parseOptions over a table of command lines, each with or without a flags.json, and compares
 * the error text or the resulting options and log line. The fixture's test body writes the file
 * into its own temporary folder, parses, and then takes either the error path or the success path.
 * Separate tests call Get and Usage directly, for the unreadable file and the help layout.
 */
#include "common/cmd/corehost/internal/inject/options.h"

#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "common/pkg/logger/logger_testing.h"
#include "platform/env_testing.h"

namespace norvak::corehost::inject {
namespace {

using logger::testing::CapturedLog;

// One row of the table. A non-empty errPrefix makes it a failure case, in which want and logLine
// are not looked at.
struct Case {
  // Becomes part of the gtest name, so it must be unique in the table and hold only letters,
  // digits and underscores.
  std::string name;
  std::vector<std::string> args;  // behind the program path
  // With nullopt no file is written, which exercises the missing-file path; an empty string would
  // write an empty file.
  std::optional<std::string> flagsJson;
  bool testMode = false;
  // Either the error's text begins with this, or the options match `want`.
  std::string errPrefix;
  // Receives default options and changes only what the case expects to differ.
  std::function<void(BackendOptions&)> want = [](BackendOptions&) {};
  std::string logLine = "";
};

class OptionsTest : public ::testing::TestWithParam<Case> {
 protected:
  platform::testing::TempDir dir_;
};

TEST_P(OptionsTest, FlagsThenFile) {
  const Case& c = GetParam();
  ParseContext pc{dir_.path() + "/flags.json", c.testMode};
  // The temporary stream closes at the end of this statement, so the text is on file before
  // parseOptions reads it. With a named stream it could still sit in the buffer.
  if (c.flagsJson) std::ofstream(pc.flagsFile) << *c.flagsJson;
  std::vector<std::string> args{"/opt/corehost"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  // Comes before the parse, since lines taken afterwards would be missing from the match at the
  // end.
  CapturedLog::Get().Take();
  auto got = parseOptions(args, pc);
  if (!c.errPrefix.empty()) {
    ASSERT_FALSE(got.ok());
    // rfind with position 0 can match only at the start, so this tests a prefix. Cases can thus
    // leave out the tail of a message, such as the JSON decoder's own wording.
    EXPECT_EQ(got.error().Message().rfind(c.errPrefix, 0), 0u) << got.error().Message();
    return;
  }
  ASSERT_TRUE(got.ok()) << got.error().Message();
  BackendOptions want;
  c.want(want);
  // Every field of BackendOptions is compared, so a flag that changes a second option by mistake
  // shows up. A field added to the struct needs its own line here.
  EXPECT_EQ(got->AddHostNorvakInternalRegistry, want.AddHostNorvakInternalRegistry);
  EXPECT_EQ(got->AnalyticsPort, want.AnalyticsPort);
  EXPECT_EQ(got->Autostart, want.Autostart);
  EXPECT_EQ(got->Engine, want.Engine);
  EXPECT_EQ(got->Telemetry, want.Telemetry);
  EXPECT_EQ(got->TelemetryEndpoint, want.TelemetryEndpoint);
  EXPECT_EQ(got->Unattended, want.Unattended);
  EXPECT_EQ(got->WithFrontend, want.WithFrontend);
  if (!c.logLine.empty()) {
    EXPECT_FALSE(CapturedLog::Get().Matching(c.logLine).empty()) << c.logLine;
  }
}

// The rows go from flags alone, through malformed flags, to the file and the registry switch. In
// FileOverridesFlag the flag sets unattended to true and the file sets it back to false, so the
// expected options are the plain defaults.
INSTANTIATE_TEST_SUITE_P(
    Cases, OptionsTest,
    ::testing::Values(
        Case{"Defaults", {}, std::nullopt, false, "", [](BackendOptions&) {},
             "system telemetry disabled, custom otlp endpoint \"https://"},
        Case{"EveryFlag",
             {"-autostart", "--engine", "WSL2", "-unattended=true", "-with-frontend=false", "-telemetry",
              "-telemetry-endpoint=https://collector.example/v1", "-analytics-port", "0x1f90"},
             std::nullopt, false, "",
             [](BackendOptions& o) {
               // The arguments mix one and two dashes, values behind "=" and in the next argument,
               // and a boolean with no value.
               o.Autostart = true;
               o.Engine = "WSL2";
               o.Unattended = true;
               o.WithFrontend = false;
               o.Telemetry = true;
               o.TelemetryEndpoint = "https://collector.example/v1";
               // 0x1f90 is 4096 + 3840 + 144 = 8080, which also covers the hexadecimal branch of
               // parseInt.
               o.AnalyticsPort = 8080;
             },
             "using otlp endpoint https://collector.example/v1"},
        Case{"StopsAtFirstNonFlag", {"-autostart", "extra", "-unattended"}, std::nullopt, false, "",
             [](BackendOptions& o) { o.Autostart = true; }},
        Case{"TelemetryWithEmptyEndpoint", {"-telemetry", "-telemetry-endpoint="}, std::nullopt, false, "",
             [](BackendOptions& o) {
               // Nothing behind "=" is still a value, so no further argument is asked for and the
               // default endpoint is replaced by an empty one.
               o.Telemetry = true;
               o.TelemetryEndpoint = "";
             }},
        // A bad command line applies nothing, not even the flags before the bad one.
        Case{"UndefinedFlag", {"-autostart", "-nope", "-unattended"}, std::nullopt, false,
             "failed to parse args:flag provided but not defined: -nope"},
        Case{"BadBoolean", {"-unattended=yes"}, std::nullopt, false,
             "failed to parse args:invalid boolean value \"yes\" for -unattended: parse error"},
        Case{"BadInteger", {"-analytics-port", "80a"}, std::nullopt, false,
             "failed to parse args:invalid value \"80a\" for flag -analytics-port: parse error"},
        Case{"IntegerOutOfRange", {"-analytics-port=99999999999"}, std::nullopt, false,
             "failed to parse args:invalid value \"99999999999\" for flag -analytics-port: value out of range"},
        Case{"NotAPort", {"-analytics-port=70000"}, std::nullopt, false, "failed to parse args:invalid value"},
        Case{"MissingValue", {"-engine"}, std::nullopt, false, "failed to parse args:flag needs an argument: -engine"},
        Case{"BadSyntax", {"---x"}, std::nullopt, false, "failed to parse args:bad flag syntax: ---x"},
        Case{"Help", {"-h"}, std::nullopt, false, "failed to parse args:flag: help requested"},
        Case{"FileUnattended", {}, R"({"unattended":true})", false, "",
             [](BackendOptions& o) { o.Unattended = true; }, "unattended set to true"},
        Case{"FileSegmentPortOnly", {}, R"({"segmentPort":9000,"other":"x"})", false, "",
             [](BackendOptions& o) { o.AnalyticsPort = 9000; }, "using segment port 9000"},
        Case{"FileOverridesFlag", {"-unattended"}, R"({"unattended":false,"stage":true})", false, "",
             [](BackendOptions&) {}},
        Case{"FileWrongType", {"-autostart"}, R"({"unattended":"true"})", false, "failed to parse args:"},
        Case{"FileNotJson", {}, "{unattended", false, "failed to parse args:"},
        Case{"FileNotAPort", {}, R"({"segmentPort":-1})", false, "failed to parse args:"},
        // The internal-registry switch: checked everywhere, applied in test runs only.
        Case{"RegistryFlagIgnored", {"-add-host-norvak-internal-registry"}, std::nullopt, false, "",
             [](BackendOptions&) {}, "ignoring the internal registry switch"},
        Case{"RegistryFileIgnored", {}, R"({"addHostNorvakInternalRegistry":true})", false, "",
             [](BackendOptions&) {}, "ignoring the internal registry switch"},
        Case{"RegistryFlagInTestRun", {"-add-host-norvak-internal-registry"}, std::nullopt, true, "",
             [](BackendOptions& o) { o.AddHostNorvakInternalRegistry = true; }},
        Case{"RegistryFileInTestRun", {}, R"({"addHostNorvakInternalRegistry":true})", true, "",
             [](BackendOptions& o) { o.AddHostNorvakInternalRegistry = true; }},
        Case{"RegistryFileBadType", {}, R"({"addHostNorvakInternalRegistry":1})", true, "failed to parse args:"}),
    [](const auto& info) { return info.param.name; });

// Calls Get without parseOptions to tell its two outcomes apart: no file is a success with no
// members set, while any other read failure is an error.
TEST(FlagsFileTest, UnreadableIsAnErrorMissingIsNot) {
  platform::testing::TempDir dir;
  auto missing = Get(dir.path() + "/flags.json");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->Unattended.has_value());
  // A folder in the file's place cannot be read as a file.
  auto folder = Get(dir.path());
  EXPECT_FALSE(folder.ok());
}

// Pins the exact layout, tab included: a non-boolean flag shows its type after the name, a boolean
// shows none, and a default appears only when it is not the zero value.
TEST(UsageTest, GoLayout) {
  const std::string u = Usage();
  EXPECT_NE(u.find("  -analytics-port int\n    \tanalytics port\n"), std::string::npos) << u;
  EXPECT_NE(u.find("  -with-frontend\n    \tstarts electron manager (default true)\n"), std::string::npos) << u;
  // The flags come out sorted by name.
  EXPECT_LT(u.find("-add-host"), u.find("-with-frontend"));
}

}  // namespace
}  // namespace norvak::corehost::inject

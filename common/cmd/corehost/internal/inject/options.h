// The backend role's options: single-dash flags behind `run`, then the overrides of the
// user's flags.json.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/describe.h"
#include "base/result.h"

namespace norvak::corehost::inject {

// The system-telemetry upload endpoint used when the flag does not name one.
inline constexpr const char* kDefaultTelemetryEndpoint = "https://otlp.staging.norvak.invalid/v1";

struct BackendOptions {
  bool AddHostNorvakInternalRegistry = false;
  int AnalyticsPort = 0;
  bool Autostart = false;
  std::string Engine;
  bool Telemetry = false;
  std::string TelemetryEndpoint = kDefaultTelemetryEndpoint;
  bool Unattended = false;
  bool WithFrontend = true;
};
BOOST_DESCRIBE_STRUCT(BackendOptions, (),
                      (AddHostNorvakInternalRegistry, AnalyticsPort, Autostart, Engine, Telemetry, TelemetryEndpoint,
                       Unattended, WithFrontend))

// The members of flags.json; an absent member leaves its option alone.
struct Flags {
  std::optional<bool> AddHostNorvakInternalRegistry;
  std::optional<bool> Stage;
  std::optional<bool> Unattended;
  std::optional<int> SegmentPort;
};
BOOST_DESCRIBE_STRUCT(Flags, (), (AddHostNorvakInternalRegistry, Stage, Unattended, SegmentPort))
NORVAK_TAGS(Flags, {"AddHostNorvakInternalRegistry", R"(json:"addHostNorvakInternalRegistry")"},
            {"Stage", R"(json:"stage")"}, {"Unattended", R"(json:"unattended")"},
            {"SegmentPort", R"(json:"segmentPort")"})

// flags.json in the roaming user folder.
std::string FlagsFile();

// The members of the file at `path`. A missing file gives no members; a file that cannot be
// read or decoded, or a member of the wrong type, is an error: the user meant to set
// something, and starting with half of it would be worse than not starting.
base::Result<Flags> Get(const std::string& path);
// The members of a flags.json text (`path` names it in errors).
base::Result<Flags> decodeFlags(std::string_view data, const std::string& path);

struct ParseContext {
  // Where flags.json is read from.
  std::string flagsFile;
  // The internal-registry switch makes the engine trust a plain-HTTP registry on the host;
  // only test runs may turn it on. Elsewhere the flag and the member are checked but ignored.
  bool testMode = false;
};

// Reads the flags of `args` (the program path first) and the overrides of flags.json. Any
// malformed flag, value or member fails the whole parse with "failed to parse args:" and the
// cause: nothing of a bad command line is applied.
base::Result<BackendOptions> parseOptions(const std::vector<std::string>& args, const ParseContext& pc);

// The parser's usage text (Go's flag.PrintDefaults layout).
std::string Usage();

}  // namespace norvak::corehost::inject

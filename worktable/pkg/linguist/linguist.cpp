#include "worktable/pkg/linguist/linguist.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "common/pkg/logger/logger.h"
#include "worktable/pkg/analytics/analytics.h"

namespace norvak::worktable::linguist {

namespace {

logger::ComponentLogger& log() {
  static logger::ComponentLogger l = logger::Component("linguist");
  return l;
}

struct linguistStats {
  int64_t Size = 0;
  std::string Percentage;
};
BOOST_DESCRIBE_STRUCT(linguistStats, (), (Size, Percentage))
NORVAK_TAGS(linguistStats, {"Size", R"(json:"size")"}, {"Percentage", R"(json:"percentage")"})

struct language {
  std::string Name;
  double Percentage = 0;
};

// A decimal number as a single-precision parse reads it, with Go's error text.
base::Result<double> parsePercentage(const std::string& text) {
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  float v = std::strtof(begin, &end);
  if (text.empty() || end != begin + text.size() || base::HasPrefix(text, " ") || errno == ERANGE) {
    return base::Error::New(base::Sprintf("strconv.ParseFloat: parsing %q: invalid syntax", text));
  }
  return static_cast<double>(v);
}

void writeTo(progress::Logger& logger, std::string_view text) {
  logger.Write(text).IgnoreError();  // the log is the user's view; the detection goes on without it
}

}  // namespace

base::Result<std::string> MainLanguage(std::string_view toolOutput) {
  std::map<std::string, linguistStats> stats;
  if (base::Error err = base::json::Unmarshal(toolOutput, stats)) return err;
  for (const char* ignored : {"Norvakfile", "Makefile", "Shell", "HTML"}) stats.erase(ignored);
  if (stats.empty()) return base::Error::New("no languages detected");
  std::vector<language> langs;
  for (const auto& [name, s] : stats) {
    auto p = parsePercentage(s.Percentage);
    if (!p) return p.error();
    langs.push_back({name, *p});
  }
  std::stable_sort(langs.begin(), langs.end(),
                   [](const language& a, const language& b) { return a.Percentage > b.Percentage; });
  return langs.front().Name;
}

base::Result<std::string> GetRepositoryLanguage(const base::Context& ctx, const std::string& volume,
                                                progress::Logger& logger, const Options& opts) {
  EnsureTool(ctx, logger, opts);
  return DetectLanguage(ctx, volume, logger, opts);
}

void EnsureTool(const base::Context& ctx, progress::Logger& logger, const Options& opts) {
  base::Command inspect(ctx, opts.cli, {"image", "inspect", opts.image});
  std::string errOut;
  inspect.Stdout = base::Stdio::Null();
  inspect.Stderr = base::Stdio::Capture(&errOut);
  inspect.Run().IgnoreError();  // only its words about a missing image matter
  if (errOut != "Error: No such image: " + opts.image + "\n") return;
  writeTo(logger, "Downloading tool to detect main repo language...\n");
  base::Command pull(ctx, opts.cli, {"pull", opts.image});
  // A failed pull shows in the detection.
  if (!pull.Run()) writeTo(logger, "Done downloading.\n");
}

base::Result<std::string> DetectLanguage(const base::Context& ctx, const std::string& volume, progress::Logger& logger,
                                         const Options& opts) {
  writeTo(logger, "Detecting main repo language...\n");
  // The volume is one argument of the engine's command line, never a word of a shell.
  base::Command run(ctx, opts.cli, {"run", "--rm", "-v", volume + ":/repo", opts.image, "--json"});
  auto [out, err] = run.Output();
  if (err) {
    // The tool's own words are the only account of why it stopped; the user needs them too.
    if (const auto* exit = base::As<base::ExitError>(err); exit && !base::TrimSpace(exit->stderr_output).empty()) {
      err = base::WrapErrors(err.Message() + ": " + std::string(base::TrimSpace(exit->stderr_output)), {err});
    }
    log().Warnf("Could not determine repo language in volume %s: %v", volume, err);
    return err;
  }
  auto lang = MainLanguage(out);
  if (auto event = analytics::CurrentEvent(ctx); event.ok()) (*event)->DetectedLanguage = lang ? *lang : "";
  return lang;
}

}  // namespace norvak::worktable::linguist

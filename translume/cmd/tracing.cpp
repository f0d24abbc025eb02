/*
 * Wraps the run step of a command in a telemetry span named after the command, with its arguments
 * and the names of the flags that were set. setupTracing must be called before RunE is invoked,
 * because it replaces that function.
 */
#include <algorithm>

#include "common/pkg/telemetry/trace.h"
#include "translume/cmd/cmd.h"

namespace norvak::translume::cmd {
namespace cmdline = base::cmdline;

std::vector<std::string> commandName(const cmdline::Command& cmd) {
  std::vector<std::string> names;
  for (const cmdline::Command* c = &cmd; c && c->Name() != "translume"; c = c->Parent()) names.push_back(c->Name());
  // Sorted in descending alphabetical order: "create" under "transformations" gives the span name
  // "cli/transformations-create".
  std::sort(names.begin(), names.end(), std::greater<>());
  return names;
}

std::vector<std::string> getFlags(const cmdline::FlagSet& flags) {
  std::vector<std::string> names;
  for (const auto& f : flags.Flags()) {
    if (f->Changed) names.push_back(f->Name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

base::Error setupTracing(cmdline::Command& cmd, const std::vector<std::string>& args) {
  std::string path;
  for (const std::string& n : commandName(cmd)) path += (path.empty() ? "" : "-") + n;
  telemetry::SpanOptions options;
  options.attributes = {{"cli.args", args}, {"cli.flags", getFlags(cmd.AllFlags())}};
  auto [ctx, span] = telemetry::StartSpan(cmd.GetContext(), "cli/" + path, std::move(options));
  cmd.SetContext(ctx);
  // Copied before RunE is replaced; otherwise the wrapper would call itself.
  cmdline::RunFunc run = cmd.RunE;
  cmd.RunE = [run, span = span](cmdline::Command& c, const std::vector<std::string>& a) mutable -> base::Error {
    base::Error err = run ? run(c, a) : base::Error();
    if (err) span.RecordError(err);
    span.End();
    return err;
  };
  return {};
}

}  // namespace norvak::translume::cmd

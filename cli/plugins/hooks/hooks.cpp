/*
 * Reads a flag or a positional argument from a parsed command; an unknown flag is an error, but an
 * index outside the arguments gives empty text.
 */
#include "cli/plugins/hooks/hooks.h"

namespace norvak::cli::plugins::hooks {
namespace {
base::Error parseFailure() { return base::Error::New("failed to parse hook template"); }
}  // namespace

base::Result<std::string> Flag(base::cmdline::Command& cmd, std::string_view name) {
  const base::cmdline::Flag* f = cmd.AllFlags().Lookup(name);
  // An unknown flag and a flag without a value end in the same general message.
  if (!f || !f->value) return parseFailure();
  return f->value->String();
}

base::Result<std::string> Arg(base::cmdline::Command& cmd, int index) {
  const std::vector<std::string>& args = cmd.AllFlags().Args();
  if (index < 0 || static_cast<size_t>(index) >= args.size()) return std::string();
  return args[static_cast<size_t>(index)];
}

}  // namespace norvak::cli::plugins::hooks

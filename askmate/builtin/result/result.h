// What every built-in tool shares: the one shape of its outcome, the reading of its arguments
// and the choice of the user's shell.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "askmate/mcp/mcp.h"
#include "base/context.h"

namespace norvak::askmate::builtin::result {

using Arguments = mcp::Map;
// A tool's run function, bound to the call's root directory where the tool needs it.
using RunFunc = std::function<mcp::CallToolResult(const base::Context&, const Arguments&)>;

// Success with the text; a blank text becomes "There was no output from the tool call".
mcp::CallToolResult ToolResult(const std::string& text);
// A failure: the same shape, marked as an error.
mcp::CallToolResult ErrorResult(const std::string& text);

// A required string argument, or the failure "missing argument: %s" / "argument %s must be a string".
std::variant<std::string, mcp::CallToolResult> RequiredString(const Arguments& args, const std::string& name);
// The argument when it is a JSON string; none otherwise. A flag is a JSON boolean (anything
// else is false), a number a JSON number.
std::optional<std::string> OptionalString(const Arguments& args, const std::string& name);
bool Flag(const Arguments& args, const std::string& name);
std::optional<double> Number(const Arguments& args, const std::string& name);
// The string elements of an array argument, in order; other elements are skipped.
std::vector<std::string> Strings(const Arguments& args, const std::string& name);

// One run of a program: what it wrote to its output and its errors, together in the order
// written, and how it ended. timedOut: the run's own limit ended it, not the caller's context.
struct Outcome {
  std::string output;
  base::Error err;
  bool timedOut = false;
};
// Runs the program found on the search path in dir (empty: ours) with our environment, for at
// most `seconds` when given; the end of ctx ends it too.
Outcome Run(const base::Context& ctx, const std::string& program, const std::vector<std::string>& args,
            const std::string& dir, std::optional<int> seconds = std::nullopt);

// $SHELL when it names an existing file, else powershell.exe on the search path, else "cmd.exe".
std::string DetectUserShell();
// "~" at the start becomes the home directory; the result is cleaned lexically; "" stays "".
std::string NormalizeDirectory(const std::string& path);

}  // namespace norvak::askmate::builtin::result

// What every built-in tool shares: the one shape of its outcome, the reading of its arguments
// and the choice of the user's shell.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "askmate/mcp/mcp.h"

namespace norvak::askmate::builtin::result {

using Arguments = mcp::Map;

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

// $SHELL when it names an existing file, else powershell.exe on the search path, else "cmd.exe".
std::string DetectUserShell();
// "~" at the start becomes the home directory; the result is cleaned lexically; "" stays "".
std::string NormalizeDirectory(const std::string& path);

}  // namespace norvak::askmate::builtin::result

// The general developer tools: a web page, a command's help, a command line through the
// user's shell, files beneath the working directory and git. Every outcome is a text result;
// a failure is one marked as an error.
#pragma once

#include <string>

#include "askmate/builtin/result/result.h"
#include "base/context.h"

namespace norvak::askmate::builtin::utils {

using result::Arguments;

mcp::CallToolResult RunFetch(const base::Context& ctx, const Arguments& args);
mcp::CallToolResult RunCommandHelp(const base::Context& ctx, const Arguments& args, const std::string& rootDir);
mcp::CallToolResult RunCommandTool(const base::Context& ctx, const Arguments& args, const std::string& rootDir);
// Every path is opened beneath rootDir: neither ".." nor a symbolic link leads out of it.
mcp::CallToolResult RunFilesystem(const base::Context& ctx, const Arguments& args, const std::string& rootDir);
mcp::CallToolResult RunGit(const base::Context& ctx, const Arguments& args, const std::string& rootDir);

// True when the URL's host is, or resolves to, a loopback, link-local or private address: a
// fetch there reaches the user's own machine or network, so the user is asked first.
bool FetchAsksFirst(const std::string& url);

// "%d B" below 1024, else one decimal of the largest unit that leaves at least 1.
std::string formatFileSize(int64_t bytes);
bool isLikelyUsageError(const std::string& output, const std::string& errText);
std::string extractBaseCommand(const std::string& commandLine);
std::string cleanCommandString(const std::string& command);

}  // namespace norvak::askmate::builtin::utils

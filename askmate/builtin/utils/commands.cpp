// The tools that run programs: a command's help, a command line through the user's shell, git.
#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>

#include "askmate/builtin/utils/utils.h"
#include "base/format.h"
#include "base/process.h"
#include "base/regex.h"
#include "base/strings.h"

namespace norvak::askmate::builtin::utils {

namespace {

using result::ErrorResult;
using result::ToolResult;

constexpr int kHelpSeconds = 15;
constexpr int kAlternativeHelpSeconds = 10;
constexpr int kCommandSeconds = 30;

using result::Outcome;

std::variant<std::string, mcp::CallToolResult> commandArg(const Arguments& args) {
  auto command = result::RequiredString(args, "command");
  if (auto* s = std::get_if<std::string>(&command); s != nullptr && base::TrimSpace(*s).empty()) {
    return ErrorResult("command cannot be empty");
  }
  return command;
}

std::string joinWords(const std::vector<std::string>& words) { return base::Join(words, " "); }

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

mcp::CallToolResult tryAlternativeHelpFlags(const base::Context& ctx, const std::vector<std::string>& words,
                                            const std::string& rootDir) {
  const std::vector<std::string> rest(words.begin() + 1, words.end());
  for (const std::string flag : {"-h", "help", "/?", "-?"}) {
    std::vector<std::string> args;
    if (flag == "help") {
      args.push_back(flag);
      args.insert(args.end(), rest.begin(), rest.end());
    } else {
      args = rest;
      args.push_back(flag);
    }
    Outcome o = result::Run(ctx, words[0], args, rootDir, kAlternativeHelpSeconds);
    if (base::TrimSpace(o.output).size() > 50) {
      return ToolResult(base::Sprintf("Note: Used alternative help flag '%s' instead of '--help':\n\n%s", flag, o.output));
    }
  }
  return ToolResult(base::Sprintf(
      "Could not get help information for '%s' using standard help flags. This command might have a different way "
      "to display help, or it might not be installed correctly.",
      joinWords(words)));
}

std::string formatHelpOutput(const std::vector<std::string>& words, const std::string& output) {
  std::string text = "Help information for '" + joinWords(words) + "':\n\n";
  if (std::count(output.begin(), output.end(), '\n') + 1 > 30) {
    text += "Note: This help output is extensive. Look for specific sections like 'USAGE:', 'OPTIONS:', or "
            "'COMMANDS:' for relevant information.\n\n";
  }
  return text + output;
}

std::vector<std::string> shellArgs(const std::string& shell, const std::string& commandLine) {
  const std::string l = lower(shell);
  if (l.find("powershell") != std::string::npos) return {"-Command", commandLine};
  if (l.find("cmd.exe") != std::string::npos) return {"/C", commandLine};
  return {"-c", commandLine};
}

}  // namespace

std::string cleanCommandString(const std::string& command) {
  std::string s = command;
  for (std::string_view op : {"|", ">", ">>", "&&", "||", ";"}) {
    const auto at = s.find(op);
    if (at != std::string::npos) s.resize(at);
  }
  return std::string(base::TrimSpace(s));
}

bool isLikelyUsageError(const std::string& output, const std::string& errText) {
  static constexpr std::array<std::string_view, 27> kPhrases = {
      "unknown flag", "unknown option", "unrecognized option", "invalid option", "invalid argument",
      "invalid parameter", "missing argument", "missing parameter", "missing option", "too many arguments",
      "not enough arguments", "usage:", "usage error", "command not found", "no such command", "unknown command",
      "unrecognized command", "incorrect usage", "invalid usage", "wrong usage", "try '--help'", "try '-h'",
      "try 'help'", "use --help", "use -h", "see --help", "flag provided but not defined",
  };
  const std::string text = lower(output + " " + errText);
  for (auto p : kPhrases) {
    if (text.find(p) != std::string::npos) return true;
  }
  static const base::Regexp status = base::Regexp::MustCompile(R"(exit status (\d+))");
  auto m = status.FindStringSubmatch(errText);
  return m.size() == 2 && (m[1] == "2" || m[1] == "127");
}

std::string extractBaseCommand(const std::string& commandLine) {
  const auto words = base::Fields(commandLine);
  if (words.empty()) return "";
  if (words.size() >= 2 && !words[1].starts_with('-')) return words[0] + " " + words[1];
  return words[0];
}

mcp::CallToolResult RunCommandHelp(const base::Context& ctx, const Arguments& args, const std::string& rootDir) {
  auto command = commandArg(args);
  if (auto* r = std::get_if<mcp::CallToolResult>(&command)) return *r;
  std::string flag = "--help";
  if (auto f = result::OptionalString(args, "help_flag"); f && !f->empty()) flag = *f;
  const auto words = base::Fields(cleanCommandString(std::get<std::string>(command)));
  if (words.empty()) return ErrorResult("invalid command format");
  std::vector<std::string> runArgs(words.begin() + 1, words.end());
  runArgs.push_back(flag);
  Outcome o = result::Run(ctx, words[0], runArgs, rootDir, kHelpSeconds);
  if (o.timedOut) return ErrorResult(base::Sprintf("command help execution timed out after %v seconds", kHelpSeconds));
  if (o.err && flag == "--help" && (o.output.size() < 50 || o.output.find("unknown flag") != std::string::npos)) {
    return tryAlternativeHelpFlags(ctx, words, rootDir);
  }
  if (o.err) {
    if (base::TrimSpace(o.output).size() >= 10) {
      return ToolResult(base::Sprintf("Note: Command returned error code: %v but still produced help output:\n\n%s",
                                      o.err.Message(), o.output));
    }
    return ToolResult(base::Sprintf(
        "Note: Command returned error code: %v but produced minimal output. The command might not support the '%s' "
        "flag or might not be installed correctly.",
        o.err.Message(), flag));
  }
  return ToolResult(formatHelpOutput(words, o.output));
}

mcp::CallToolResult RunCommandTool(const base::Context& ctx, const Arguments& args, const std::string& rootDir) {
  auto command = commandArg(args);
  if (auto* r = std::get_if<mcp::CallToolResult>(&command)) return *r;
  const std::string& line = std::get<std::string>(command);
  const std::string shell = result::DetectUserShell();
  // The context's end kills the shell; the run returns once it has.
  Outcome o = result::Run(ctx, shell, shellArgs(shell, line), rootDir, kCommandSeconds);
  if (o.timedOut) return ErrorResult(base::Sprintf("command execution timed out after %v seconds", kCommandSeconds));
  if (o.err) {
    base::Error err = ctx.IsDone() ? ctx.Err() : o.err;
    std::string hint;
    const std::string base = extractBaseCommand(line);
    if (isLikelyUsageError(o.output, err.Message()) && !base.empty()) {
      hint = base::Sprintf(
          " Consider using the command_help tool with '%s' to understand proper usage and available options.", base);
    }
    return ErrorResult(base::Sprintf("command execution failed: %v\nOutput: %s%s", err.Message(), o.output, hint));
  }
  return ToolResult(o.output);
}

mcp::CallToolResult RunGit(const base::Context& ctx, const Arguments& args, const std::string& rootDir) {
  Outcome o = result::Run(ctx, "git", result::Strings(args, "args"), rootDir, std::nullopt);
  if (o.err) return ErrorResult(o.output);
  return ToolResult(o.output);
}

}  // namespace norvak::askmate::builtin::utils

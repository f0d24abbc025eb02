#include "askmate/builtin/result/result.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "base/process.h"
#include "base/strings.h"
#include "platform/filepath.h"

namespace norvak::askmate::builtin::result {

mcp::CallToolResult ToolResult(const std::string& text) {
  if (base::TrimSpace(text).empty()) return mcp::TextResult("There was no output from the tool call");
  return mcp::TextResult(text);
}

mcp::CallToolResult ErrorResult(const std::string& text) { return mcp::TextResult(text, true); }

std::variant<std::string, mcp::CallToolResult> RequiredString(const Arguments& args, const std::string& name) {
  auto it = args.find(name);
  if (it == args.end()) return ErrorResult("missing argument: " + name);
  if (!it->second.is_string()) return ErrorResult("argument " + name + " must be a string");
  return it->second.get<std::string>();
}

std::optional<std::string> OptionalString(const Arguments& args, const std::string& name) {
  auto it = args.find(name);
  if (it == args.end() || !it->second.is_string()) return std::nullopt;
  return it->second.get<std::string>();
}

bool Flag(const Arguments& args, const std::string& name) {
  auto it = args.find(name);
  return it != args.end() && it->second.is_boolean() && it->second.get<bool>();
}

std::optional<double> Number(const Arguments& args, const std::string& name) {
  auto it = args.find(name);
  if (it == args.end() || !it->second.is_number()) return std::nullopt;
  return it->second.get<double>();
}

std::vector<std::string> Strings(const Arguments& args, const std::string& name) {
  std::vector<std::string> out;
  auto it = args.find(name);
  if (it == args.end() || !it->second.is_array()) return out;
  for (const auto& v : it->second) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

Outcome Run(const base::Context& parent, const std::string& program, const std::vector<std::string>& args,
            const std::string& dir, std::optional<int> seconds) {
  base::Context ctx = parent;
  base::ScopedCancel cancel;
  if (seconds) {
    auto [c, f] = base::WithTimeout(parent, std::chrono::seconds(*seconds));
    ctx = c;
    cancel.Reset(f);
  }
  base::Command cmd(ctx, program, args);
  cmd.Dir = dir;
  auto [out, err] = cmd.CombinedOutput();
  Outcome o{std::move(out), err};
  o.timedOut = seconds && err && ctx.IsDone() && base::Is(ctx.Err(), base::ErrDeadlineExceeded) && !parent.IsDone();
  return o;
}

std::string DetectUserShell() {
  if (const char* shell = std::getenv("SHELL"); shell != nullptr && *shell != '\0') {
    struct stat st {};
    if (::stat(shell, &st) == 0) return shell;
  }
  auto ps = base::LookPath("powershell.exe");
  if (ps.ok()) return *ps;
  return "cmd.exe";
}

std::string NormalizeDirectory(const std::string& path) {
  if (path.empty()) return path;
  std::string p = path;
  if (p.starts_with('~')) {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
      p = platform::Join(std::string(home), p.substr(1));
    }
  }
  return platform::Clean(p);
}

}  // namespace norvak::askmate::builtin::result

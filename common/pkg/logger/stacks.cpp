/*
 * Turns stacks from three sources (frames recorded in an error, stack text already printed, and
 * the current stack) into log lines. Either stackLineOutput or appendLine renders a line: a "[",
 * the text with its path shortened by sanitizeStackPath, then whatever codeSourceSection can quote
 * from the checkout. The excerpt is looked up from the unshortened line. An empty root turns
 * excerpts off, and the only state kept is SourceRoot's cached value.
 */
#include "common/pkg/logger/stacks.h"

#include <charconv>
#include <cstdlib>
#include <fstream>

#include "base/strings.h"
#include "common/pkg/logger/logfile.h"

namespace norvak::logger {
namespace {

// Lines of the current stack that say nothing about the caller: the dump's header, the
// logging and IPC layers, the stack capture itself and the test runner.
constexpr std::string_view kStackNoise[] = {
    "[running]",  "common/pkg/logger",          "norvak::logger::",  "common/pkg/ipc", "norvak::ipc::",
    "base/stack", "norvak::base::CurrentStack", "boost::stacktrace", "testing::",      "gtest",
};

// The frames that start the process or a thread, where a stack stops being the program's.
bool isRuntimeFrame(std::string_view function) {
  // The prefixes also take in variants such as __libc_start_main and clone3, while _start must
  // match exactly.
  return function.starts_with("__libc_start") || function.starts_with("start_thread") || function == "_start" ||
         function.starts_with("clone");
}

bool isNoise(std::string_view line) {
  for (std::string_view noise : kStackNoise) {
    if (line.find(noise) != std::string_view::npos) return true;
  }
  return false;
}

void appendLine(std::string& out, std::string_view line, std::string_view root) {
  out += '[';
  out += sanitizeStackPath(line);
  out += '\n';
  out += codeSourceSection(line, root);
}

}  // namespace

// Walks from err inward, so the outermost carrier wins when several are chained. The result points
// into the chain and is not owned by the caller.
const StackCarrier* FindStackCarrier(const base::Error& err) {
  for (base::Error e = err; e; e = e.Unwrap()) {
    if (auto* carrier = dynamic_cast<const StackCarrier*>(e.get())) return carrier;
  }
  return nullptr;
}

const std::string& SourceRoot() {
  // Read at the first call and fixed from then on; an unset variable becomes "", since a string
  // must not be built from null.
  static const std::string root = [] {
    const char* v = std::getenv("ORLUMO_ROOT");
    return std::string(v ? v : "");
  }();
  return root;
}

std::string stackLineOutput(std::string_view function, std::string_view fileAndLine, std::string_view root) {
  std::string out;
  out += '[';
  out += function;
  if (!function.ends_with(")")) out += "()";
  out += "\n[\t";
  out += sanitizeStackPath(fileAndLine);
  out += '\n';
  out += codeSourceSection(fileAndLine, root);
  return out;
}

std::string sanitizeTracedStack(const std::vector<base::StackFrame>& frames, std::string_view root) {
  std::string out;
  for (const auto& frame : frames) {
    // Frames run innermost first, so what follows a start-up frame is start-up code too and is
    // dropped.
    if (isRuntimeFrame(frame.Func)) break;
    out += stackLineOutput(frame.Func, frame.File + ":" + std::to_string(frame.Line), root);
  }
  return out;
}

std::string sanitizeStackFromMarker(std::string_view text, std::string_view root) {
  // The stack may have been printed as a quoted string with escapes.
  if (text.ends_with("\"\n")) text.remove_suffix(2);
  std::string unescaped = base::ReplaceAll(text, "\\n", "\n");
  std::string out;
  for (const std::string& line : base::Split(unescaped, "\n")) {
    appendLine(out, base::ReplaceAll(line, "\\t", "\t"), root);
  }
  return out;
}

std::string relevantStack(std::string_view root) {
  std::string out;
  for (const std::string& line : base::Split(base::CurrentStackText(), "\n")) {
    if (!isNoise(line)) appendLine(out, line, root);
  }
  return out;
}

std::string sanitizeStackPath(std::string_view line) {
  constexpr std::string_view kTree = "/orlumo/";
  size_t pos = line.find(kTree);
  if (pos == std::string_view::npos) return std::string(line);
  // "\t/home/u/orlumo/base/a.cpp:12" becomes "\tbase/a.cpp:12": the cut drops everything through
  // the tree name, so the indent is put back.
  std::string out = pos > 0 && line.front() == '\t' ? "\t" : "";
  out += line.substr(pos + kTree.size());
  return out;
}

std::string codeSourceSection(std::string_view line, std::string_view root) {
  if (root.empty()) return "";
  std::string text(line);
  // "at Function() in path:line N", as other run times print their stacks.
  if (size_t in = text.rfind(") in"); in != std::string::npos) {
    text = base::ReplaceAll(std::string_view(text).substr(in + 4), ":line ", ":");
  }
  // The last colon, because a drive letter brings an earlier one.
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) return "";
  std::string_view number = std::string_view(text).substr(colon + 1);
  if (size_t offset = number.rfind(" +0x"); offset != std::string_view::npos) number = number.substr(0, offset);
  int n = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), n);
  // The whole rest must be a number, so a function line such as "ns::f()" ends here without an
  // excerpt.
  if (ec != std::errc() || end != number.data() + number.size() || number.empty()) return "";
  std::string path(base::TrimSpace(std::string_view(text).substr(0, colon)));
  constexpr std::string_view kWindowsTree = "\\orlumo\\";
  if (size_t pos = path.rfind(kWindowsTree); pos != std::string::npos) path = path.substr(pos + kWindowsTree.size());

  std::ifstream file(JoinPath(root, path));
  if (!file) file = std::ifstream(JoinPath(JoinPath(root, "vendor"), path));
  if (!file) return "";
  std::string out = "[\n";
  std::string source;
  for (int i = 1; i <= n + 2 && std::getline(file, source); ++i) {
    if (i < n - 2) continue;
    out += i == n ? "[+-->" : "[+   ";
    out += source;
    out += '\n';
  }
  out += "[------------------\n";
  return out;
}

}  // namespace norvak::logger

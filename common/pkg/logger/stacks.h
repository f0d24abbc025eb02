// Stacks under file log lines: paths shortened to the source tree and, when ORLUMO_ROOT
// names a source checkout, the source lines around each reported line. Every rendered line
// begins with "[" so that a line parser can tell it from a new entry.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/stack.h"

namespace norvak::logger {

// An error that recorded the call stack where it was made (innermost frame first). Errors
// that implement it get that stack under their error log lines.
class StackCarrier {
 public:
  virtual ~StackCarrier() = default;
  virtual std::vector<base::StackFrame> Frames() const = 0;
};

// The first error of err's chain that carries a stack, or nullptr.
const StackCarrier* FindStackCarrier(const base::Error& err);

// The value of ORLUMO_ROOT when the process started.
const std::string& SourceRoot();

// In each function, root is the source checkout to show source lines from ("": none).
std::string stackLineOutput(std::string_view function, std::string_view fileAndLine, std::string_view root);
std::string sanitizeTracedStack(const std::vector<base::StackFrame>& frames, std::string_view root);
std::string sanitizeStackFromMarker(std::string_view text, std::string_view root);
std::string relevantStack(std::string_view root);
std::string sanitizeStackPath(std::string_view line);
std::string codeSourceSection(std::string_view line, std::string_view root);

}  // namespace norvak::logger

// The shell-completion status of the command-line tools.
#pragma once

#include <string>

#include "base/describe.h"
#include "base/error.h"
#include "base/json_extern.h"

namespace norvak::backend::clicompletion {

// Values are set by the completion installer.
using CompletionStatus = std::string;

// A failure reason that is itself an error: its message is its text.
class ErrorCode {
 public:
  ErrorCode() = default;
  explicit ErrorCode(std::string code) : code_(std::move(code)) {}

  const std::string& Error() const { return code_; }
  // Printed as its message, as errors are.
  const std::string& String() const { return code_; }
  bool empty() const { return code_.empty(); }
  bool operator==(const ErrorCode&) const = default;

  base::Result<std::string> MarshalJSON() const { return base::json::Marshal(code_); }
  base::Error UnmarshalJSON(std::string_view data) { return base::json::Unmarshal(data, code_); }

 private:
  std::string code_;
};

struct Status {
  std::string CompletionPath;
  ErrorCode Reason;
  std::string Shell;
  CompletionStatus Status;
  bool operator==(const clicompletion::Status&) const = default;
};
BOOST_DESCRIBE_STRUCT(Status, (), (CompletionPath, Reason, Shell, Status))
NORVAK_TAGS(Status, {"CompletionPath", R"(json:"completionPath")"}, {"Reason", R"(json:"reason,omitempty")"},
            {"Shell", R"(json:"shell")"}, {"Status", R"(json:"status")"})

}  // namespace norvak::backend::clicompletion

NORVAK_JSON_EXTERN(norvak::backend::clicompletion::Status);

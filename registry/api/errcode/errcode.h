// The error codes a registry speaks: a process-wide table filled at start, the registry error
// record (code, message, optional detail), error lists and their wire form.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/result.h"

namespace norvak::registry::api::errcode {

class ErrorCode;

struct ErrorDescriptor {
  int Code = 0;
  std::string Value;
  std::string Message;
  std::string Description;
  int HTTPStatusCode = 0;
};

// Files a new code under a group. A value or code filed twice stops the process: the table is
// filled only while the process starts.
ErrorCode Register(std::string_view group, ErrorDescriptor descriptor);
// The descriptors of a group in registration order.
std::vector<ErrorDescriptor> GetGroupCodes(std::string_view group);

class ErrorCode {
 public:
  constexpr ErrorCode() = default;
  constexpr explicit ErrorCode(int code) : code_(code) {}
  int Code() const { return code_; }
  // The code's descriptor; UNKNOWN's for a code never registered.
  ErrorDescriptor Descriptor() const;
  std::string String() const { return Descriptor().Value; }
  std::string Message() const { return Descriptor().Message; }
  // The value in lower case with blanks for underscores ("manifest blob unknown").
  std::string Error() const;
  // The code whose value is `text`; UNKNOWN when none.
  static ErrorCode UnmarshalText(std::string_view text);

  // A registry error of this code with the given message and no detail.
  base::Error WithMessage(std::string message) const;
  // A registry error of this code with its default message and a detail (JSON text).
  base::Error WithDetail(std::string detail_json) const;
  // A registry error whose message is the code's message formatted with the arguments.
  template <typename... Args>
  base::Error WithArgs(const Args&... args) const {
    return WithMessage(base::Sprintf(Message(), args...));
  }
  // The bare code as an error value (it prints as Error()).
  base::Error AsError() const;

  friend bool operator==(ErrorCode a, ErrorCode b) { return a.code_ == b.code_; }

 private:
  int code_ = 0;
};

// The general codes, filed first, so their numbers are fixed.
inline constexpr ErrorCode ErrorCodeUnknown{1000};
inline constexpr ErrorCode ErrorCodeUnsupported{1001};
inline constexpr ErrorCode ErrorCodeUnauthorized{1002};
inline constexpr ErrorCode ErrorCodeDenied{1003};
inline constexpr ErrorCode ErrorCodeUnavailable{1004};
inline constexpr ErrorCode ErrorCodeTooManyRequests{1005};

// A bare code standing as an error (an entry of an error body that says no more than its code).
class CodeError : public base::ErrorImpl {
 public:
  explicit CodeError(ErrorCode code) : Code(code) {}
  std::string Message() const override { return Code.Error(); }
  ErrorCode Code;
};

// One registry error: "<code text>: <message>".
class Error : public base::ErrorImpl {
 public:
  Error(ErrorCode code, std::string message, std::optional<std::string> detail = std::nullopt)
      : Code(code), Msg(std::move(message)), Detail(std::move(detail)) {}
  std::string Message() const override { return Code.Error() + ": " + Msg; }
  ErrorCode Code;
  std::string Msg;
  // JSON text of the detail, when there is one.
  std::optional<std::string> Detail;
};

// A list of errors of any kind.
class Errors : public base::ErrorImpl {
 public:
  Errors() = default;
  explicit Errors(std::vector<base::Error> errs) : List(std::move(errs)) {}
  std::string Message() const override;
  size_t Len() const { return List.size(); }
  std::vector<base::Error> List;
};

base::Error NewErrors(std::vector<base::Error> errs);
// The code an error value carries: its own for a code or registry error, else UNKNOWN.
ErrorCode CodeOf(const base::Error& err);

// The wire form: {"errors":[{"code":..,"message":..,"detail":..}]}; {} for an empty list.
base::Result<std::string> MarshalErrors(const std::vector<base::Error>& errs);
// Reads the wire form; unknown code values become UNKNOWN.
base::Result<std::vector<base::Error>> UnmarshalErrors(std::string_view data);

}  // namespace norvak::registry::api::errcode

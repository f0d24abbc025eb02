// The JSON form of error chains (backend events and the error file) and its decoding.
//
// The encoding keeps the chain's structure: desktop errors with all their fields, joined
// errors with their members, wrapping errors with the text they add, and recorded stacks.
// Decoding rebuilds a chain with the same text at every level.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace norvak::errordef {

// Type tags that decoding recognises; every other error is tagged with its own type name.
inline constexpr std::string_view kDesktopTag = "*errordef.norvakDesktopError";
// Every error with several members is encoded under this tag, whatever its own type.
inline constexpr std::string_view kJoinedTag = "*base.JoinedError";
// base::Wrap and one-cause Errorf: the text is "message: cause".
inline constexpr std::string_view kMessageWrapperTag = "*base.WrappedError";
// A wrapper that adds only a call stack to its cause.
inline constexpr std::string_view kStackWrapperTag = "*errordef.stackWrapper";

// What MarshalError gives when the chain cannot be encoded: it still decodes, to a plain
// error "failed to marshal error", so that an event always carries a decodable error.
inline constexpr std::string_view kFailedToMarshal = R"({"type":"basicError","description":"failed to marshal error"})";

// The name of the error file in the user's local data folder.
inline constexpr std::string_view kErrorFileName = "backend.error.json";

// Status codes of WriteErrorToFile.
inline constexpr int kErrorFileWritten = 42;
inline constexpr int kErrorFileEncodingFailed = 43;
inline constexpr int kErrorFileNoPath = 44;
inline constexpr int kErrorFileWriteFailed = 45;

// What decoding builds for an encoding that carried a call stack.
class withStackError : public base::ErrorImpl {  // NOLINT: the type name is part of the encoding
 public:
  withStackError(base::Error err, std::vector<std::string> stacktrace)
      : err_(std::move(err)), stacktrace_(std::move(stacktrace)) {}
  std::string Message() const override { return err_.Message(); }
  base::Error Unwrap() const override { return err_; }
  const std::vector<std::string>& StackTrace() const { return stacktrace_; }

 private:
  base::Error err_;
  std::vector<std::string> stacktrace_;
};

// The compact encoding of err; empty text for no error. Fails only for a value that JSON
// cannot express (a debugging-data value such as NaN).
base::Result<std::string> MarshalJSON(const base::Error& err);

// MarshalJSON's text; empty for no error; kFailedToMarshal when encoding fails.
std::string MarshalError(const base::Error& err);

// The same without the recorded call stacks: for an error that an answer or a published state
// carries to a client, which shows its text; the stacks belong in the log.
std::string MarshalErrorWithoutStacks(const base::Error& err);

// Rebuilds the chain encoded in data into out (none on failure). Input that is not a JSON
// object in the encoded form fails with "unmarshaling error: ...". The first desktop error
// of the rebuilt chain is marked external.
base::Error UnmarshalJSON(std::string_view data, base::Error& out);

// Writes MarshalJSON's bytes to path (owner-only for a new file, replacing its content) and
// returns one of the kErrorFile* codes. No error writes an empty file.
int WriteErrorToFile(const base::Error& err, const std::string& path);

}  // namespace norvak::errordef

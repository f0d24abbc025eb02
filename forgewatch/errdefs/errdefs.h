// How forgewatch turns any error into an HTTP status: a status error keeps its own code, a gRPC
// status of the build engine maps by its code (refined from an "unknown" status's message), and
// every other error is judged by its identity and its text.
#pragma once

#include <string>

#include "base/error.h"

namespace norvak::forgewatch::errdefs {

// A build record the engine or the store of imported builds does not have.
inline const base::Error ErrRecordNotFound = base::Error::New("build record not found");

// The HTTP framework's status error: a code and a message, which is a text or a JSON value of
// its own (a decoding failure is answered with the failure itself, written as {}).
class HTTPError : public base::ErrorImpl {
 public:
  HTTPError(int code, std::string message) : code_(code), message_(std::move(message)), text_(true) {}
  // A message that is not text: its JSON form and the text it prints as.
  HTTPError(int code, std::string messageJSON, std::string messageText)
      : code_(code), message_(std::move(messageText)), messageJSON_(std::move(messageJSON)), text_(false) {}

  // "code=%d, message=%v", with ", internal=%v" when an inner cause is set.
  std::string Message() const override;
  base::Error Unwrap() const override { return internal_; }

  int Code() const { return code_; }
  bool TextMessage() const { return text_; }
  // The message's text (for a JSON message, the text it prints as).
  const std::string& MessageText() const { return message_; }
  const std::string& MessageJSON() const { return messageJSON_; }
  const base::Error& Internal() const { return internal_; }
  void SetInternal(base::Error err) { internal_ = std::move(err); }

 private:
  int code_;
  std::string message_;
  std::string messageJSON_;
  bool text_;
  base::Error internal_;
};

base::Error NewHTTPError(int code, std::string message);
// A 400 whose message is the decoding error itself.
base::Error NewDecodeError(const base::Error& err);

// The gRPC code of an engine status, refined for "unknown" from the end of its message.
int codeFromStatusMessage(int code, const std::string& message);
// The HTTP status of a gRPC code.
int grpcCodeToHTTP(int code);

// The HTTP status of err.
int HTTPStatus(const base::Error& err);
// The status error found in err; else one with the mapped code whose message is the gRPC
// status's message alone or, without a status, the error's full text.
HTTPError AsStatusError(const base::Error& err);
// The status judged from the error's identity and text alone.
int MapErrorToHTTPStatus(const base::Error& err);

}  // namespace norvak::forgewatch::errdefs

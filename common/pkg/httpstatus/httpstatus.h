// The error of an HTTP answer whose status is not 2xx.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/result.h"

namespace norvak::httpstatus {

class HTTPError : public base::ErrorImpl {
 public:
  HTTPError(int code, std::string data, std::string body_message)
      : Code(code), Data(std::move(data)), BodyMessage(std::move(body_message)) {}

  // "message" of the body when set; else the status with the body text, if any.
  std::string Message() const override;

  int Code;
  // The whole answer body.
  std::string Data;
  // The body's JSON member "message" (empty when absent or when the body is no JSON object).
  std::string BodyMessage;
};

// An HTTPError for status `code` and body `data`, its message taken from the body.
base::Error NewHTTPError(int code, std::string data);

// None for a status from 200 to 299; otherwise an HTTPError built from the body that
// `read_body` returns (a failed read leaves Data and BodyMessage empty). The body is read
// only for a failed status.
base::Error CheckStatus(int code, const std::function<base::Result<std::string>()>& read_body);

// CheckStatus over an answer offering `StatusCode` and `ReadBody()`. The body is not
// closed here: the caller owns the answer.
template <typename Response>
base::Error CheckSuccess(Response& answer) {
  return CheckStatus(answer.StatusCode, [&answer] { return answer.ReadBody(); });
}

}  // namespace norvak::httpstatus

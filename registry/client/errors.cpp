/*
 * Turns a failed registry answer into a base::Error. HandleErrorResponse is the way in: a status
 * outside 400 to 499 is reported by its status text with the body left unread, and a 401 is first
 * searched for a bearer challenge that names its error. The body then goes through
 * parseHTTPErrorResponse, which reads it from the stream, so each path calls that function just
 * once. The result is a list of coded errors, one coded error, or an UnexpectedHTTPResponseError
 * that keeps the body it could not use.
 */
#include "base/format.h"
#include "base/json.h"
#include "registry/api/errcode/errcode.h"
#include "registry/client/auth/challenge/challenge.h"
#include "registry/client/client.h"

namespace norvak::registry::client {
namespace {

namespace errcode = api::errcode;

using errcode::ErrorCode;

base::Error makeError(int status, std::string text) {
  ErrorCode code = errcode::ErrorCodeUnknown;
  if (status == 401) code = errcode::ErrorCodeUnauthorized;
  if (status == 403) code = errcode::ErrorCodeDenied;
  if (status == 429) code = errcode::ErrorCodeTooManyRequests;
  return code.WithMessage(std::move(text));
}

struct detailsBody {
  std::string Details;
};
BOOST_DESCRIBE_STRUCT(detailsBody, (), (Details))
NORVAK_TAGS(detailsBody, {"Details", R"(json:"details")"})

base::Error parseHTTPErrorResponse(const httpclient::ResponsePtr& resp) {
  // A body beyond the limit is cut, not refused, so a long JSON error arrives here incomplete and
  // fails to parse further down.
  auto body = httpclient::ReadAtMost(*resp->Body, kMaxErrorBodyBytes);
  if (!body.ok()) return body.error();
  std::string content_type = resp->Header.Get("Content-Type");
  if (content_type.empty()) return makeError(resp->StatusCode, *body);
  auto media = ParseMediaType(content_type);
  if (!media.ok()) return base::Errorf("failed parsing content-type: %w", media.error());
  if (media->first != "application/json" && media->first != "application/vnd.api+json") {
    return makeError(resp->StatusCode, *body);
  }
  detailsBody details;
  // Unmarshal returns an error that is false on success. A non-empty "details" string wins: an
  // "errors" list in the same body is then not looked at.
  if (!base::json::Unmarshal(*body, details) && !details.Details.empty()) {
    return makeError(resp->StatusCode, details.Details);
  }
  auto errs = errcode::UnmarshalErrors(*body);
  if (!errs.ok()) {
    return base::Error(std::make_shared<UnexpectedHTTPResponseError>(errs.error(), resp->StatusCode, *body));
  }
  if (errs->empty()) {
    return base::Error(std::make_shared<UnexpectedHTTPResponseError>(ErrNoErrorsInBody, resp->StatusCode, *body));
  }
  return errcode::NewErrors(std::move(*errs));
}

}  // namespace

const base::Error ErrNoErrorsInBody = base::Error::New("no error details found in HTTP response body");

std::string UnexpectedHTTPStatusError::Message() const {
  return base::Sprintf("received unexpected HTTP status: %s", Status);
}

std::string UnexpectedHTTPResponseError::Message() const {
  return base::Sprintf("error parsing HTTP %d response body: %s: %q", StatusCode, ParseErr.Message(), Response);
}

// Redirects count as success: 302 gives true, 404 false.
bool SuccessStatus(int status) { return status >= 200 && status <= 399; }

base::Error HandleErrorResponse(const httpclient::ResponsePtr& resp) {
  if (resp->StatusCode < 400 || resp->StatusCode >= 500) {
    return base::Error(std::make_shared<UnexpectedHTTPStatusError>(resp->Status));
  }
  if (resp->StatusCode == 401) {
    for (const auto& c : auth::challenge::ResponseChallenges(*resp)) {
      // Challenges of other schemes, without an error parameter or with an unknown error value are
      // passed over; the first usable one decides.
      if (c.Scheme != "bearer") continue;
      auto it = c.Parameters.find("error");
      if (it == c.Parameters.end()) continue;
      ErrorCode code;
      if (it->second == "invalid_token") {
        code = errcode::ErrorCodeUnauthorized;
      } else if (it->second == "insufficient_scope") {
        code = errcode::ErrorCodeDenied;
      } else {
        continue;
      }
      auto desc = c.Parameters.find("error_description");
      std::string message = desc != c.Parameters.end() && !desc->second.empty() ? desc->second : code.Message();
      std::vector<base::Error> list{code.WithMessage(message)};
      base::Error parsed = parseHTTPErrorResponse(resp);
      // The entries of a parsed list are spliced in behind the challenge's error, so the result
      // stays flat; any other error is added whole.
      if (auto* errs = dynamic_cast<const errcode::Errors*>(parsed.get())) {
        list.insert(list.end(), errs->List.begin(), errs->List.end());
      } else if (parsed) {
        list.push_back(parsed);
      }
      return errcode::NewErrors(std::move(list));
    }
  }
  base::Error err = parseHTTPErrorResponse(resp);
  // A 401 whose body made no sense still has to come out as unauthorized, so that callers can tell
  // it by its code.
  if (auto* unexpected = base::As<UnexpectedHTTPResponseError>(err); unexpected && resp->StatusCode == 401) {
    // The detail is the raw body, which the wire form carries as base64.
    std::string b64;
    base::json::detail::AppendBase64(b64, unexpected->Response);
    return errcode::ErrorCodeUnauthorized.WithDetail("\"" + b64 + "\"");
  }
  return err;
}

}  // namespace norvak::registry::client

#include "common/pkg/httpstatus/httpstatus.h"

#include <nlohmann/json.hpp>

#include "base/json_any.h"
#include "base/strings.h"

namespace norvak::httpstatus {

namespace {

// The member "message" of a JSON object body, matched as Go's decoder matches a field:
// the exact name first, else any name equal without regard to case.
std::string MessageMember(const std::string& body) {
  auto doc = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return "";
  const nlohmann::json* found = nullptr;
  if (auto it = doc.find("message"); it != doc.end()) {
    found = &*it;
  } else {
    for (auto it2 = doc.begin(); it2 != doc.end(); ++it2) {
      if (base::EqualFold(it2.key(), "message")) found = &it2.value();
    }
  }
  if (found == nullptr || !found->is_string()) return "";
  return found->get<std::string>();
}

}  // namespace

std::string HTTPError::Message() const {
  if (!BodyMessage.empty()) return BodyMessage;
  if (!Data.empty()) return "status code not OK but " + std::to_string(Code) + ": " + Data;
  return "status code not OK but " + std::to_string(Code);
}

base::Error NewHTTPError(int code, std::string data) {
  std::string message = MessageMember(data);
  return base::Error(std::make_shared<HTTPError>(code, std::move(data), std::move(message)));
}

base::Error CheckStatus(int code, const std::function<base::Result<std::string>()>& read_body) {
  if (code >= 200 && code <= 299) return {};
  auto body = read_body();
  if (!body.ok()) return base::Error(std::make_shared<HTTPError>(code, "", ""));
  return NewHTTPError(code, std::move(*body));
}

}  // namespace norvak::httpstatus

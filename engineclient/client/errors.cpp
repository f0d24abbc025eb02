// The client's own error types and the small encoders of endpoint calls.
#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "engineclient/client/client.h"
#include "engineclient/errdefs/errdefs.h"
#include "engineclient/lazyregexp/lazyregexp.h"

namespace norvak::engineclient::client {
namespace {

class connectionFailedError : public base::ErrorImpl {
 public:
  explicit connectionFailedError(base::Error cause) : cause_(std::move(cause)) {}
  std::string Message() const override { return cause_.Message(); }
  base::Error Unwrap() const override { return cause_; }

 private:
  base::Error cause_;
};

class objectNotFound : public base::ErrorImpl, public errdefs::ErrNotFound {
 public:
  objectNotFound(std::string object, std::string id) : object_(std::move(object)), id_(std::move(id)) {}
  std::string Message() const override { return "Error: No such " + object_ + ": " + id_; }

 private:
  std::string object_;
  std::string id_;
};

class emptyID : public base::ErrorImpl, public errdefs::ErrInvalidParameter {
 public:
  explicit emptyID(std::string kind) : kind_(std::move(kind)) {}
  std::string Message() const override { return "invalid " + kind_ + " name or ID: value is empty"; }

 private:
  std::string kind_;
};

const lazyregexp::Regexp& headerRegexp() {
  static const auto re = lazyregexp::New(R"(\ANorvak/.+\s\((.+)\)\z)");
  return re;
}

}  // namespace

base::Error errConnectionFailed(base::Error cause) {
  return base::Error(std::make_shared<connectionFailedError>(std::move(cause)));
}

bool IsErrConnectionFailed(const base::Error& err) { return base::As<connectionFailedError>(err) != nullptr; }

base::Error connectionFailed(std::string_view host) {
  if (!host.empty()) {
    return errConnectionFailed(base::Errorf("Cannot connect to the Norvak daemon at %s. Is the norvak daemon running?",
                                            host));
  }
  return errConnectionFailed(
      base::Error::New("Cannot connect to the Norvak daemon. Is the norvak daemon running on this host?"));
}

base::Error objectNotFoundError(std::string object, std::string id) {
  return base::Error(std::make_shared<objectNotFound>(std::move(object), std::move(id)));
}

base::Error emptyIDError(std::string kind) { return base::Error(std::make_shared<emptyID>(std::move(kind))); }

base::Result<std::string> trimID(std::string_view kind, std::string_view id) {
  std::string trimmed(base::TrimSpace(id));
  if (trimmed.empty()) return emptyIDError(std::string(kind));
  return trimmed;
}

base::Result<std::string> Client::trimID(std::string_view kind, std::string_view id) const {
  if (olderRevision_) return std::string(id);
  return client::trimID(kind, id);
}

base::Result<std::string> Client::inspectID(std::string_view kind, std::string_view id) const {
  if (olderRevision_ && id.empty()) return objectNotFoundError(std::string(kind), std::string(id));
  return trimID(kind, id);
}

std::string getNorvakOS(std::string_view server_header) {
  auto m = headerRegexp().FindStringSubmatch(server_header);
  return m.size() == 2 ? m[1] : "";
}

base::Result<std::string> encodePlatform(const types::Platform& platform) {
  auto text = base::json::Marshal(platform);
  if (!text.ok()) return errdefs::InvalidParameter(base::Errorf("invalid platform: %v", text.error()));
  return text;
}

base::Result<std::vector<std::string>> encodePlatforms(const std::vector<types::Platform>& platforms) {
  std::vector<std::string> out;
  for (const auto& p : platforms) {
    auto text = encodePlatform(p);
    if (!text.ok()) return text.error();
    if (std::find(out.begin(), out.end(), *text) == out.end()) out.push_back(std::move(*text));
  }
  return out;
}

}  // namespace norvak::engineclient::client

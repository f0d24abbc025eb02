// The backend API's service client, in the shape of a client generated from its description:
// request builders whose Execute sends through one request builder and answer decoder, over
// the configuration's servers and HTTP client.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "base/url.h"
#include "common/pkg/httpclient/httpclient.h"
#include "worktable/client/norvakbackend/configuration.h"
#include "worktable/client/norvakbackend/models.h"
#include "worktable/client/norvakbackend/xml.h"

namespace norvak::worktable::client::norvakbackend {

// An answer outside 2xx, or one that did not decode: its text, its bytes and, where the
// operation reads one, its decoded error model.
class GenericOpenAPIError : public base::ErrorImpl {
 public:
  GenericOpenAPIError(std::string body, std::string error, std::optional<std::string> model = std::nullopt)
      : body_(std::move(body)), error_(std::move(error)), model_(std::move(model)) {}
  std::string Message() const override { return error_; }
  const std::string& Body() const { return body_; }
  const std::optional<std::string>& Model() const { return model_; }

 private:
  std::string body_;
  std::string error_;
  std::optional<std::string> model_;
};

// A request body as the request builder takes it: bytes that pass unchanged (a reader's, a
// file's, a byte list's, a text's) or a value encoded by the content type.
struct PostBody {
  enum class Kind { Reader, Bytes, Text, Value };
  Kind kind = Kind::Text;
  std::string data;
  // For a value: its JSON form, and its XML form.
  std::function<base::Result<std::string>()> json;
  std::function<base::Result<std::string>()> xml;

  template <typename T>
  static PostBody OfValue(T v) {
    return {Kind::Value, "", [v] { return base::json::Marshal(v); }, [v] { return EncodeXML(v); }};
  }
};

struct FormFile {
  std::vector<uint8_t> fileBytes;
  std::string fileName;
  std::string formFileName;
};

// The Content-Type for a body of these types: "application/json" when one is, else the first.
std::string selectHeaderContentType(const std::vector<std::string>& contentTypes);
// The Accept value: "application/json" when one is, else all of them joined with ",".
std::string selectHeaderAccept(const std::vector<std::string>& accepts);
// The body's type when the caller named none.
std::string detectContentType(const PostBody& body);
// The body's bytes for that content type.
base::Result<std::string> setBody(const PostBody& body, const std::string& contentType);

class APIClient;

// What every service holds: the client it belongs to.
struct service {
  APIClient* client = nullptr;
};

class AnalyticsApiService;
class DefaultApiService;
class SettingsApiService;

class ApiAnalyticsTrackRequest {
 public:
  ApiAnalyticsTrackRequest(base::Context ctx, AnalyticsApiService* s) : ctx_(std::move(ctx)), ApiService(s) {}
  // A copy of the builder with a fresh copy of the record.
  ApiAnalyticsTrackRequest AnalyticsTrackRequest(const norvakbackend::AnalyticsTrackRequest& r) const;
  base::Partial<httpclient::ResponsePtr> Execute() const;

  base::Context ctx_;
  AnalyticsApiService* ApiService;
  std::shared_ptr<const norvakbackend::AnalyticsTrackRequest> analyticsTrackRequest;
};

// A decoded answer: the model (none for an empty body), the answer, and the error.
template <typename T>
struct Decoded {
  std::optional<T> value;
  httpclient::ResponsePtr response;
  base::Error err;
};

class ApiGetStateRequest {
 public:
  ApiGetStateRequest(base::Context ctx, DefaultApiService* s) : ctx_(std::move(ctx)), ApiService(s) {}
  Decoded<BackendStateResponse> Execute() const;
  base::Context ctx_;
  DefaultApiService* ApiService;
};

class ApiGetSettingsRequest {
 public:
  ApiGetSettingsRequest(base::Context ctx, SettingsApiService* s) : ctx_(std::move(ctx)), ApiService(s) {}
  Decoded<std::map<std::string, base::json::Any>> Execute() const;
  base::Context ctx_;
  SettingsApiService* ApiService;
};

class AnalyticsApiService : public service {
 public:
  ApiAnalyticsTrackRequest AnalyticsTrack(const base::Context& ctx) { return {ctx, this}; }
  base::Partial<httpclient::ResponsePtr> AnalyticsTrackExecute(const ApiAnalyticsTrackRequest& r) const;
};

class DefaultApiService : public service {
 public:
  ApiGetStateRequest GetState(const base::Context& ctx) { return {ctx, this}; }
  Decoded<BackendStateResponse> GetStateExecute(const ApiGetStateRequest& r) const;
};

class SettingsApiService : public service {
 public:
  ApiGetSettingsRequest GetSettings(const base::Context& ctx) { return {ctx, this}; }
  Decoded<std::map<std::string, base::json::Any>> GetSettingsExecute(const ApiGetSettingsRequest& r) const;
};

class APIClient {
 public:
  // The three services share the client's configuration.
  explicit APIClient(std::shared_ptr<Configuration> cfg);
  APIClient(const APIClient&) = delete;
  APIClient& operator=(const APIClient&) = delete;

  const std::shared_ptr<Configuration>& GetConfig() const { return cfg_; }

  AnalyticsApiService AnalyticsApi;
  DefaultApiService DefaultApi;
  SettingsApiService SettingsApi;

  // Builds a request: the body encoded (or a multipart or URL-encoded form), the configured
  // host and scheme, the query in sorted order, the header parameters, the user agent, the
  // context's authentication and the default headers, in that order.
  base::Result<httpclient::RequestPtr> prepareRequest(const base::Context& ctx, const std::string& path,
                                                      const std::string& method, const std::optional<PostBody>& postBody,
                                                      const std::map<std::string, std::string>& headerParams,
                                                      const base::Values& queryParams, const base::Values& formParams,
                                                      const std::vector<FormFile>& formFiles) const;
  // Sends it with the configured HTTP client, dumping both sides when Debug is on.
  base::Result<httpclient::ResponsePtr> callAPI(const httpclient::RequestPtr& request) const;
  // An empty body decodes nothing. A text target takes the bytes; XML and JSON content types
  // decode into the target; any other type is "undefined response type".
  template <typename T>
  base::Error decode(T& v, const std::string& body, const std::string& contentType) const;

 private:
  std::shared_ptr<Configuration> cfg_;
};

// Whether a content type names JSON (with a vendor prefix) or XML.
bool IsJSONContentType(const std::string& contentType);
bool IsXMLContentType(const std::string& contentType);

template <typename T>
base::Error APIClient::decode(T& v, const std::string& body, const std::string& contentType) const {
  if (body.empty()) return {};
  if constexpr (std::is_same_v<T, std::string>) {
    v = body;
    return {};
  } else {
    if (IsXMLContentType(contentType)) return DecodeXML(body, v);
    if (IsJSONContentType(contentType)) return base::json::Unmarshal(body, v);
    return base::Error::New("undefined response type");
  }
}

}  // namespace norvak::worktable::client::norvakbackend

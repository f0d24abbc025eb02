#include "worktable/client/norvakbackend/client.h"

#include <fstream>
#include <iterator>

#include "base/format.h"
#include "base/rand.h"
#include "base/regex.h"
#include "base/sniff.h"
#include "base/strings.h"
#include "common/pkg/logger/logger.h"

namespace norvak::worktable::client::norvakbackend {

namespace {

logger::ComponentLogger& log() {
  static logger::ComponentLogger l = logger::Component("norvakbackend");
  return l;
}

const base::Regexp& jsonCheck() {
  static const base::Regexp re = base::Regexp::MustCompile(R"((?i:(?:application|text)/(?:vnd\.[^;]+\+)?json))");
  return re;
}

const base::Regexp& xmlCheck() {
  static const base::Regexp re = base::Regexp::MustCompile(R"((?i:(?:application|text)/xml))");
  return re;
}

bool containsJSON(const std::vector<std::string>& types) {
  for (const auto& t : types) {
    if (base::EqualFold(t, "application/json")) return true;
  }
  return false;
}

std::string baseName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The bytes of a form part's file, named by a form key that begins with "@".
base::Result<std::string> readFormFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return base::Error::New(base::Sprintf("open %s: no such file or directory", path));
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

std::string quoteField(const std::string& s) {
  return base::ReplaceAll(base::ReplaceAll(s, "\\", "\\\\"), "\"", "\\\"");
}

// A multipart body under a random boundary, as a form writer lays it out.
class multipartWriter {
 public:
  multipartWriter() {
    for (int i = 0; i < 4; i++) boundary_ += base::Sprintf("%015x", base::RandomInt63() & 0xFFFFFFFFFFFFFFF);
  }
  void field(const std::string& name, const std::string& value) {
    head("Content-Disposition: form-data; name=\"" + quoteField(name) + "\"\r\n");
    body_ += value;
  }
  void file(const std::string& name, const std::string& fileName, const std::string& bytes) {
    head("Content-Disposition: form-data; name=\"" + quoteField(name) + "\"; filename=\"" + quoteField(fileName) +
         "\"\r\nContent-Type: application/octet-stream\r\n");
    body_ += bytes;
  }
  std::string close() { return body_ + (body_.empty() ? "" : "\r\n") + "--" + boundary_ + "--\r\n"; }
  std::string contentType() const { return "multipart/form-data; boundary=" + boundary_; }

 private:
  void head(const std::string& headers) { body_ += (body_.empty() ? "--" : "\r\n--") + boundary_ + "\r\n" + headers + "\r\n"; }
  std::string boundary_;
  std::string body_;
};

// The request or answer as a dump shows it: its first line, its headers and its body.
std::string dump(const std::string& firstLine, const httpclient::Header& header, const std::string& body) {
  std::string out = firstLine + "\r\n";
  for (const auto& [k, values] : header.entries()) {
    for (const auto& v : values) out += k + ": " + v + "\r\n";
  }
  return out + "\r\n" + body;
}

base::Result<std::string> takeBody(httpclient::Body& body) {
  if (!body) return std::string();
  auto all = httpclient::ReadAll(*body);
  body->Close().IgnoreError();  // read to its end: nothing is left to lose
  if (!all) return all.error();
  body = httpclient::StringBody(*all);
  return *all;
}

// What the three operations share: the base URL, the request and the answer read whole and
// put back for the caller.
struct sent {
  httpclient::ResponsePtr response;
  std::string body;
  base::Error err;
};

sent send(const APIClient& c, const base::Context& ctx, const std::string& operation, const std::string& path,
          const std::string& method, const std::optional<PostBody>& body, const std::vector<std::string>& contentTypes,
          const std::vector<std::string>& accepts) {
  auto base = c.GetConfig()->ServerURLWithContext(&ctx, operation);
  if (!base) return {nullptr, "", base::Error(std::make_shared<GenericOpenAPIError>("", base.error().Message()))};
  std::map<std::string, std::string> headers;
  if (std::string ct = selectHeaderContentType(contentTypes); !ct.empty()) headers["Content-Type"] = ct;
  if (std::string accept = selectHeaderAccept(accepts); !accept.empty()) headers["Accept"] = accept;
  auto req = c.prepareRequest(ctx, *base + path, method, body, headers, {}, {}, {});
  if (!req) return {nullptr, "", req.error()};
  auto resp = c.callAPI(*req);
  if (!resp) return {nullptr, "", resp.error()};
  auto bytes = takeBody((*resp)->Body);
  if (!bytes) return {*resp, "", bytes.error()};
  return {*resp, *bytes, {}};
}

template <typename T>
Decoded<T> decodeAnswer(const APIClient& c, sent s) {
  if (s.err) return {std::nullopt, s.response, s.err};
  if (s.response->StatusCode >= 300) {
    return {std::nullopt, s.response, base::Error(std::make_shared<GenericOpenAPIError>(s.body, s.response->Status))};
  }
  if (s.body.empty()) return {std::nullopt, s.response, {}};
  T v{};
  if (base::Error err = c.decode(v, s.body, s.response->Header.Get("Content-Type"))) {
    return {std::nullopt, s.response, base::Error(std::make_shared<GenericOpenAPIError>(s.body, err.Message()))};
  }
  return {std::move(v), s.response, {}};
}

}  // namespace

bool IsJSONContentType(const std::string& contentType) { return jsonCheck().MatchString(contentType); }
bool IsXMLContentType(const std::string& contentType) { return xmlCheck().MatchString(contentType); }

std::string selectHeaderContentType(const std::vector<std::string>& contentTypes) {
  if (contentTypes.empty()) return "";
  if (containsJSON(contentTypes)) return "application/json";
  return contentTypes.front();
}

std::string selectHeaderAccept(const std::vector<std::string>& accepts) {
  if (accepts.empty()) return "";
  if (containsJSON(accepts)) return "application/json";
  return base::Join(accepts, ",");
}

std::string detectContentType(const PostBody& body) {
  switch (body.kind) {
    case PostBody::Kind::Value:
      return "application/json; charset=utf-8";
    case PostBody::Kind::Bytes:
      return base::DetectContentType(body.data);
    case PostBody::Kind::Text:
    case PostBody::Kind::Reader:
      break;
  }
  return "text/plain; charset=utf-8";
}

base::Result<std::string> setBody(const PostBody& body, const std::string& contentType) {
  std::string out;
  if (body.kind != PostBody::Kind::Value) {
    out = body.data;
  } else if (IsJSONContentType(contentType)) {
    auto encoded = body.json();
    if (!encoded) return encoded.error();
    out = *encoded + "\n";
  } else if (IsXMLContentType(contentType) && body.xml) {
    auto encoded = body.xml();
    if (!encoded) return encoded.error();
    out = *encoded;
  }
  // A value under any other content type has no encoding.
  if (out.empty()) return base::Error::New(base::Sprintf("Invalid body type %s\n", contentType));
  return out;
}

APIClient::APIClient(std::shared_ptr<Configuration> cfg) : cfg_(std::move(cfg)) {
  AnalyticsApi.client = DefaultApi.client = SettingsApi.client = this;
}

base::Result<httpclient::RequestPtr> APIClient::prepareRequest(
    const base::Context& ctx, const std::string& path, const std::string& method, const std::optional<PostBody>& postBody,
    const std::map<std::string, std::string>& headerParams, const base::Values& queryParams,
    const base::Values& formParams, const std::vector<FormFile>& formFiles) const {
  std::map<std::string, std::string> headers = headerParams;
  std::optional<std::string> body;
  if (postBody) {
    if (headers.find("Content-Type") == headers.end()) headers["Content-Type"] = detectContentType(*postBody);
    auto encoded = setBody(*postBody, headers["Content-Type"]);
    if (!encoded) return encoded.error();
    body = *encoded;
  }
  const std::string contentType = headers.count("Content-Type") ? headers["Content-Type"] : "";
  if ((base::HasPrefix(contentType, "multipart/form-data") && !formParams.empty()) || !formFiles.empty()) {
    if (body) return base::Error::New("Cannot specify postBody and multipart form at the same time.");
    multipartWriter w;
    for (const auto& [key, values] : formParams) {
      for (const auto& v : values) {
        if (base::HasPrefix(key, "@")) {
          auto bytes = readFormFile(v);
          if (!bytes) return bytes.error();
          w.file(key.substr(1), baseName(v), *bytes);
        } else {
          w.field(key, v);
        }
      }
    }
    for (const auto& f : formFiles) {
      if (f.fileBytes.empty() || f.fileName.empty()) continue;
      w.file(f.formFileName, baseName(f.fileName), std::string(f.fileBytes.begin(), f.fileBytes.end()));
    }
    headers["Content-Type"] = w.contentType();
    body = w.close();
    headers["Content-Length"] = std::to_string(body->size());
  }
  if (base::HasPrefix(contentType, "application/x-www-form-urlencoded") && !formParams.empty()) {
    if (body) return base::Error::New("Cannot specify postBody and x-www-form-urlencoded form at the same time.");
    body = base::EncodeValues(formParams);
    headers["Content-Length"] = std::to_string(body->size());
  }

  auto url = base::ParseURL(path);
  if (!url) return url.error();
  if (!cfg_->Host.empty()) url->Host = cfg_->Host;
  if (!cfg_->Scheme.empty()) url->Scheme = cfg_->Scheme;
  base::Values query = url->Query();
  for (const auto& [k, values] : queryParams) {
    for (const auto& v : values) query[k].push_back(v);
  }
  url->RawQuery = base::EncodeValues(query);

  auto req = httpclient::NewRequestWithContext(ctx, method, url->String(),
                                               body ? httpclient::StringBody(*body) : httpclient::Body{});
  if (!req) return req.error();
  if (body) (*req)->ContentLength = static_cast<int64_t>(body->size());
  if (!headers.empty()) {
    httpclient::Header h;
    for (const auto& [k, v] : headers) h.Set(k, v);
    (*req)->Header = h;
  }
  (*req)->Header.Add("User-Agent", cfg_->UserAgent);

  if (const std::any* v = ctx.Value(&ContextOAuth2)) {
    if (const auto* source = std::any_cast<TokenSource>(v)) {
      auto token = (*source)();
      if (!token) return token.error();
      std::string type = token->TokenType;
      if (base::EqualFold(type, "bearer") || type.empty()) {
        type = "Bearer";
      } else if (base::EqualFold(type, "mac")) {
        type = "MAC";
      } else if (base::EqualFold(type, "basic")) {
        type = "Basic";
      }
      (*req)->Header.Set("Authorization", type + " " + token->AccessToken);
    }
  }
  if (const std::any* v = ctx.Value(&ContextBasicAuth)) {
    if (const auto* auth = std::any_cast<BasicAuth>(v)) {
      (*req)->Header.Set("Authorization", "Basic " + base::Base64Encode(auth->UserName + ":" + auth->Password));
    }
  }
  if (const std::any* v = ctx.Value(&ContextAccessToken)) {
    if (const auto* token = std::any_cast<std::string>(v)) (*req)->Header.Add("Authorization", "Bearer " + *token);
  }
  for (const auto& [k, v] : cfg_->DefaultHeader) (*req)->Header.Add(k, v);
  return *req;
}

base::Result<httpclient::ResponsePtr> APIClient::callAPI(const httpclient::RequestPtr& request) const {
  if (cfg_->Debug) {
    std::string body;
    if (request->Body) {
      auto taken = takeBody(request->Body);
      if (!taken) return taken.error();
      body = *taken;
    }
    log().Logf(logger::Level::Info, "\n%s\n",
               dump(request->Method + " " + request->URL.RequestURI() + " HTTP/1.1", request->Header, body));
  }
  auto resp = (cfg_->HTTPClient ? *cfg_->HTTPClient : httpclient::Client{}).Do(request);
  if (!resp) return resp.error();
  if (cfg_->Debug) {
    auto taken = takeBody((*resp)->Body);
    if (!taken) return taken.error();
    log().Logf(logger::Level::Info, "\n%s\n", dump((*resp)->Proto + " " + (*resp)->Status, (*resp)->Header, *taken));
  }
  return *resp;
}

ApiAnalyticsTrackRequest ApiAnalyticsTrackRequest::AnalyticsTrackRequest(
    const norvakbackend::AnalyticsTrackRequest& r) const {
  ApiAnalyticsTrackRequest copy = *this;
  copy.analyticsTrackRequest = std::make_shared<const norvakbackend::AnalyticsTrackRequest>(r);
  return copy;
}

base::Partial<httpclient::ResponsePtr> ApiAnalyticsTrackRequest::Execute() const {
  return ApiService->AnalyticsTrackExecute(*this);
}

Decoded<BackendStateResponse> ApiGetStateRequest::Execute() const { return ApiService->GetStateExecute(*this); }

Decoded<std::map<std::string, base::json::Any>> ApiGetSettingsRequest::Execute() const {
  return ApiService->GetSettingsExecute(*this);
}

base::Partial<httpclient::ResponsePtr> AnalyticsApiService::AnalyticsTrackExecute(const ApiAnalyticsTrackRequest& r) const {
  const std::string operation = "AnalyticsApiService.AnalyticsTrack";
  auto base = client->GetConfig()->ServerURLWithContext(&r.ctx_, operation);
  if (!base) return {nullptr, base::Error(std::make_shared<GenericOpenAPIError>("", base.error().Message()))};
  if (!r.analyticsTrackRequest) {
    return {nullptr, base::Error::New("analyticsTrackRequest is required and must be specified")};
  }
  sent s = send(*client, r.ctx_, operation, "/analytics/track", "POST", PostBody::OfValue(*r.analyticsTrackRequest),
                {"application/json"}, {"text/plain"});
  if (s.err) return {s.response, s.err};
  if (s.response->StatusCode >= 300) {
    std::optional<std::string> model;
    if (s.response->StatusCode == 400) {
      std::string text;
      client->decode(text, s.body, s.response->Header.Get("Content-Type")).IgnoreError();  // a text takes any bytes
      model = text;
    }
    return {s.response, base::Error(std::make_shared<GenericOpenAPIError>(s.body, s.response->Status, model))};
  }
  return {s.response, {}};
}

Decoded<BackendStateResponse> DefaultApiService::GetStateExecute(const ApiGetStateRequest& r) const {
  return decodeAnswer<BackendStateResponse>(
      *client, send(*client, r.ctx_, "DefaultApiService.GetState", "/backend/state", "GET", std::nullopt, {},
                    {"application/json"}));
}

Decoded<std::map<std::string, base::json::Any>> SettingsApiService::GetSettingsExecute(
    const ApiGetSettingsRequest& r) const {
  return decodeAnswer<std::map<std::string, base::json::Any>>(
      *client,
      send(*client, r.ctx_, "SettingsApiService.GetSettings", "/settings", "GET", std::nullopt, {}, {"application/json"}));
}

}  // namespace norvak::worktable::client::norvakbackend

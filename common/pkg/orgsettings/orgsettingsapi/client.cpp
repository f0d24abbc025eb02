#include "common/pkg/orgsettings/orgsettingsapi/client.h"

#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"

namespace norvak::orgsettings::orgsettingsapi {

namespace {

class defaultDoer final : public HttpRequestDoer {
 public:
  base::Result<httpclient::ResponsePtr> Do(const httpclient::RequestPtr& req) override { return client_.Do(req); }

 private:
  httpclient::Client client_;
};

// The query of a parameter record, in the record's order; Values sorts the names on the way out.
class Query {
 public:
  Query& Text(const char* name, const std::optional<std::string>& v) {
    if (v) values_[name].push_back(*v);
    return *this;
  }
  Query& Int(const char* name, const std::optional<int64_t>& v) {
    if (v) values_[name].push_back(std::to_string(*v));
    return *this;
  }
  Query& Bool(const char* name, const std::optional<bool>& v) {
    if (v) values_[name].push_back(*v ? "true" : "false");
    return *this;
  }
  // An empty list still sends its name, with an empty value.
  Query& List(const char* name, const std::optional<std::vector<std::string>>& v) {
    if (!v) return *this;
    if (v->empty()) values_[name].push_back("");
    for (const std::string& s : *v) values_[name].push_back(s);
    return *this;
  }
  base::Values values_;
};

// Joins the server URL and the operation's path, each parameter escaped as one path segment.
RequestResult Build(string_view server, string_view method, string_view format,
                    std::initializer_list<string_view> path_params, const base::Values* query, Body body,
                    std::optional<string_view> content_type = std::nullopt) {
  std::string path = ".";
  auto param = path_params.begin();
  for (size_t i = 0; i < format.size(); i++) {
    if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == 's') {
      path += base::PathEscape(*param++);
      i++;
    } else {
      path.push_back(format[i]);
    }
  }
  base::Result<base::URL> base_url = base::ParseURL(server);
  if (!base_url.ok()) return base_url.error();
  base::Result<base::URL> ref = base::ParseURL(path);
  if (!ref.ok()) return ref.error();
  base::URL u = base_url->ResolveReference(*ref);
  if (query) u.RawQuery = base::EncodeValues(*query);
  base::Result<httpclient::RequestPtr> req =
      httpclient::NewRequestWithContext(base::Context::Background(), method, u.String(), std::move(body));
  if (!req.ok()) return req.error();
  if (content_type) (*req)->Header.Add("Content-Type", std::string(*content_type));
  return req;
}

template <typename T>
RequestResult BuildJSON(const T& record, const std::function<RequestResult(string_view, Body)>& with_body) {
  base::Result<std::string> text = base::json::Marshal(record);
  if (!text.ok()) return text.error();
  return with_body("application/json", httpclient::StringBody(std::move(*text)));
}

constexpr const char* kFetch = "/v2/account-settings/compliance/fetch/%s/%s/%s";
constexpr const char* kReport = "/v2/account-settings/compliance/report";
constexpr const char* kAssigned = "/v2/account-settings/enterprise/%s/assigned-users";
constexpr const char* kPackages = "/v2/account-settings/enterprise/%s/packages";
constexpr const char* kPackageForUser = "/v2/account-settings/enterprise/%s/packages/user/%s/%s/%s";
constexpr const char* kPackage = "/v2/account-settings/enterprise/%s/packages/%s";
constexpr const char* kMakeDefault = "/v2/account-settings/enterprise/%s/packages/%s/make-default";
constexpr const char* kUsers = "/v2/account-settings/enterprise/%s/users";
constexpr const char* kUsersCSV = "/v2/account-settings/enterprise/%s/users/export";
constexpr const char* kUsersInfo = "/v2/account-settings/enterprise/%s/users/info";
constexpr const char* kSettings = "/v2/account-settings/settings/%s/%s/%s";
constexpr const char* kEntity = "/v2/account-settings/%s/%s/settings";
constexpr const char* kEntityDelete = "/v2/account-settings/%s/%s/settings/%s/%s";
constexpr const char* kEntityGet = "/v2/account-settings/%s/%s/settings/%s/%s/%s";

}  // namespace

RequestResult NewGetNonTamperableSettingsForUserRequest(string_view server, string_view product,
                                                        string_view category, string_view version) {
  return Build(server, "GET", kFetch, {product, category, version}, nullptr, nullptr);
}
RequestResult NewReportUserComplianceRequestWithBody(string_view server, const ReportUserComplianceParams* params,
                                                     string_view content_type, Body body) {
  std::optional<base::Values> q;
  if (params) q = Query().Text("data", params->Data).values_;
  return Build(server, "PUT", kReport, {}, q ? &*q : nullptr, std::move(body), content_type);
}
RequestResult NewReportUserComplianceRequest(string_view server, const ReportUserComplianceParams* params,
                                             const ReportUserComplianceJSONRequestBody& body) {
  return BuildJSON(body, [&](string_view ct, Body b) {
    return NewReportUserComplianceRequestWithBody(server, params, ct, std::move(b));
  });
}
RequestResult NewGetEnterpriseAssignedUsersRequestWithBody(string_view server, string_view enterprise_name,
                                                           const GetEnterpriseAssignedUsersParams* params,
                                                           string_view content_type, Body body) {
  std::optional<base::Values> q;
  if (params) q = Query().Int("page", params->Page).Int("page_size", params->PageSize).values_;
  return Build(server, "POST", kAssigned, {enterprise_name}, q ? &*q : nullptr, std::move(body), content_type);
}
RequestResult NewGetEnterpriseAssignedUsersRequest(string_view server, string_view enterprise_name,
                                                   const GetEnterpriseAssignedUsersParams* params,
                                                   const GetEnterpriseAssignedUsersJSONRequestBody& body) {
  return BuildJSON(body, [&](string_view ct, Body b) {
    return NewGetEnterpriseAssignedUsersRequestWithBody(server, enterprise_name, params, ct, std::move(b));
  });
}
RequestResult NewListEnterprisePackageRequest(string_view server, string_view enterprise_name,
                                              const ListEnterprisePackageParams* params) {
  std::optional<base::Values> q;
  if (params) {
    q = Query()
            .Int("page", params->Page)
            .Int("page_size", params->PageSize)
            .Bool("with_users", params->WithUsers)
            .Text("search", params->Search)
            .Text("package_type", params->PackageType)
            .Text("product", params->Product)
            .Text("category", params->Category)
            .values_;
  }
  return Build(server, "GET", kPackages, {enterprise_name}, q ? &*q : nullptr, nullptr);
}
RequestResult NewCreateEnterprisePackageRequestWithBody(string_view server, string_view enterprise_name,
                                                        string_view content_type, Body body) {
  return Build(server, "POST", kPackages, {enterprise_name}, nullptr, std::move(body), content_type);
}
RequestResult NewCreateEnterprisePackageRequest(string_view server, string_view enterprise_name,
                                                const CreateEnterprisePackageJSONRequestBody& body) {
  return BuildJSON(body, [&](string_view ct, Body b) {
    return NewCreateEnterprisePackageRequestWithBody(server, enterprise_name, ct, std::move(b));
  });
}
RequestResult NewGetEnterprisePackageForUserRequest(string_view server, string_view enterprise_name,
                                                    string_view username, string_view product, string_view category,
                                                    const GetEnterprisePackageForUserParams* params) {
  std::optional<base::Values> q;
  if (params) q = Query().Bool("with_settings", params->WithSettings).values_;
  return Build(server, "GET", kPackageForUser, {enterprise_name, username, product, category}, q ? &*q : nullptr,
               nullptr);
}
RequestResult NewDeleteEnterprisePackageByIDRequest(string_view server, string_view enterprise_name,
                                                    string_view package_id) {
  return Build(server, "DELETE", kPackage, {enterprise_name, package_id}, nullptr, nullptr);
}
RequestResult NewGetEnterprisePackageByIDRequest(string_view server, string_view enterprise_name,
                                                 string_view package_id, const GetEnterprisePackageByIDParams* params) {
  std::optional<base::Values> q;
  if (params) {
    q = Query()
            .Bool("with_users", params->WithUsers)
            .Bool("with_settings", params->WithSettings)
            .Int("with_users_page", params->WithUsersPage)
            .Int("with_users_page_size", params->WithUsersPageSize)
            .values_;
  }
  return Build(server, "GET", kPackage, {enterprise_name, package_id}, q ? &*q : nullptr, nullptr);
}
RequestResult NewUpdateEnterprisePackageByIDRequestWithBody(string_view server, string_view enterprise_name,
                                                            string_view package_id, string_view content_type,
                                                            Body body) {
  return Build(server, "PATCH", kPackage, {enterprise_name, package_id}, nullptr, std::move(body), content_type);
}
RequestResult NewUpdateEnterprisePackageByIDRequest(string_view server, string_view enterprise_name,
                                                    string_view package_id,
                                                    const UpdateEnterprisePackageByIDJSONRequestBody& body) {
  return BuildJSON(body, [&](string_view ct, Body b) {
    return NewUpdateEnterprisePackageByIDRequestWithBody(server, enterprise_name, package_id, ct, std::move(b));
  });
}
RequestResult NewMakeDefaultEnterprisePackageByIDRequest(string_view server, string_view enterprise_name,
                                                         string_view package_id) {
  return Build(server, "PUT", kMakeDefault, {enterprise_name, package_id}, nullptr, nullptr);
}
RequestResult NewGetEnterpriseUsersRequest(string_view server, string_view enterprise_name,
                                           const GetEnterpriseUsersParams* params) {
  std::optional<base::Values> q;
  if (params) {
    q = Query()
            .Int("page", params->Page)
            .Int("page_size", params->PageSize)
            .Text("search", params->Search)
            .Text("package_search", params->PackageSearch)
            .List("compliance_status[]", params->ComplianceStatus)
            .Text("product", params->Product)
            .Text("category", params->Category)
            .values_;
  }
  return Build(server, "GET", kUsers, {enterprise_name}, q ? &*q : nullptr, nullptr);
}
RequestResult NewGetEnterpriseUsersCSVRequest(string_view server, string_view enterprise_name,
                                              const GetEnterpriseUsersCSVParams* params) {
  std::optional<base::Values> q;
  if (params) q = Query().Text("product", params->Product).Text("category", params->Category).values_;
  return Build(server, "GET", kUsersCSV, {enterprise_name}, q ? &*q : nullptr, nullptr);
}
RequestResult NewGetEnterpriseUserPackageInfoRequestWithBody(string_view server, string_view enterprise_name,
                                                             string_view content_type, Body body) {
  return Build(server, "POST", kUsersInfo, {enterprise_name}, nullptr, std::move(body), content_type);
}
RequestResult NewGetEnterpriseUserPackageInfoRequest(string_view server, string_view enterprise_name,
                                                     const GetEnterpriseUserPackageInfoJSONRequestBody& body) {
  return BuildJSON(body, [&](string_view ct, Body b) {
    return NewGetEnterpriseUserPackageInfoRequestWithBody(server, enterprise_name, ct, std::move(b));
  });
}
RequestResult NewGetSettingsForUserRequest(string_view server, string_view product, string_view category,
                                           string_view version) {
  return Build(server, "GET", kSettings, {product, category, version}, nullptr, nullptr);
}
RequestResult NewPutSelfAssignedSettingsRequestWithBody(string_view server,
                                                        const PutSelfAssignedSettingsParamsEntityType& entity_type,
                                                        string_view entity_name, string_view content_type, Body body) {
  return Build(server, "PUT", kEntity, {entity_type, entity_name}, nullptr, std::move(body), content_type);
}
RequestResult NewPutSelfAssignedSettingsRequest(string_view server,
                                                const PutSelfAssignedSettingsParamsEntityType& entity_type,
                                                string_view entity_name,
                                                const PutSelfAssignedSettingsJSONRequestBody& body) {
  return BuildJSON(body, [&](string_view ct, Body b) {
    return NewPutSelfAssignedSettingsRequestWithBody(server, entity_type, entity_name, ct, std::move(b));
  });
}
RequestResult NewDeleteSelfAssignedSettingsRequest(string_view server,
                                                   const DeleteSelfAssignedSettingsParamsEntityType& entity_type,
                                                   string_view entity_name, string_view product,
                                                   string_view category) {
  return Build(server, "DELETE", kEntityDelete, {entity_type, entity_name, product, category}, nullptr, nullptr);
}
RequestResult NewGetSelfAssignedSettingsRequest(string_view server,
                                                const GetSelfAssignedSettingsParamsEntityType& entity_type,
                                                string_view entity_name, string_view product, string_view category,
                                                string_view version) {
  return Build(server, "GET", kEntityGet, {entity_type, entity_name, product, category, version}, nullptr, nullptr);
}

ClientOption WithHTTPClient(std::shared_ptr<HttpRequestDoer> doer) {
  return [doer](Client& c) {
    c.Doer = doer;
    return base::Error();
  };
}
ClientOption WithRequestEditorFn(RequestEditorFn fn) {
  return [fn](Client& c) {
    c.RequestEditors.push_back(fn);
    return base::Error();
  };
}

base::Result<std::shared_ptr<Client>> NewClient(std::string server, std::vector<ClientOption> options) {
  auto c = std::make_shared<Client>();
  c->Server = std::move(server);
  for (const ClientOption& o : options) NORVAK_RETURN_IF_ERROR(o(*c));
  if (!base::HasSuffix(c->Server, "/")) c->Server += "/";
  if (!c->Doer) c->Doer = std::make_shared<defaultDoer>();
  return c;
}

base::Result<httpclient::ResponsePtr> Client::Send(const base::Context& ctx, RequestResult req,
                                                   const Editors& editors) const {
  if (!req.ok()) return req.error();
  (*req)->Ctx = ctx;
  for (const RequestEditorFn& e : RequestEditors) NORVAK_RETURN_IF_ERROR(e(ctx, **req));
  for (const RequestEditorFn& e : editors) NORVAK_RETURN_IF_ERROR(e(ctx, **req));
  return Doer->Do(*req);
}

// ---- replies ----

namespace {

template <typename T>
base::Error DecodeInto(std::shared_ptr<T>& field, std::string_view body) {
  auto v = std::make_shared<T>();
  NORVAK_RETURN_IF_ERROR(base::json::Unmarshal(body, *v));
  field = std::move(v);
  return {};
}

}  // namespace

base::Error ResponseBase::decode(int status, std::string_view body) {
  switch (status) {
    case 400:
      return DecodeInto(JSON400, body);
    case 401:
      return DecodeInto(JSON401, body);
    case 403:
      return DecodeInto(JSON403, body);
    case 404:
      return DecodeInto(JSON404, body);
    case 500:
      return DecodeInto(JSON500, body);
    default:
      return {};
  }
}

template <typename T>
base::Error Response200<T>::decode(int status, std::string_view body) {
  if (status == 200) return DecodeInto(JSON200, body);
  return ResponseBase::decode(status, body);
}

base::Error CreateEnterprisePackageResponse::decode(int status, std::string_view body) {
  if (status == 201) return DecodeInto(JSON201, body);
  if (status == 409) return DecodeInto(JSON409, body);
  return ResponseBase::decode(status, body);
}

base::Error UpdateEnterprisePackageByIDResponse::decode(int status, std::string_view body) {
  if (status == 200) return DecodeInto(JSON200, body);
  if (status == 409) return DecodeInto(JSON409, body);
  return ResponseBase::decode(status, body);
}

template <typename R>
base::Result<std::shared_ptr<R>> ParseResponse(const httpclient::ResponsePtr& resp) {
  base::Result<std::string> body = httpclient::ReadAll(*resp->Body);
  resp->Body->Close().IgnoreError();  // the bytes, or the read's failure, are the answer
  if (!body.ok()) return body.error();
  auto r = std::make_shared<R>();
  r->Body = std::move(*body);
  r->HTTPResponse = resp;
  if (resp->Header.Get("Content-Type").find("json") != std::string::npos) {
    NORVAK_RETURN_IF_ERROR(r->decode(resp->StatusCode, r->Body));
  }
  return r;
}

template base::Result<std::shared_ptr<ResponseBase>> ParseResponse(const httpclient::ResponsePtr&);
template base::Result<std::shared_ptr<Response200<TamperingSettingsResponse>>> ParseResponse(
    const httpclient::ResponsePtr&);
template base::Result<std::shared_ptr<Response200<GetAssignedUsersResponse>>> ParseResponse(
    const httpclient::ResponsePtr&);
template base::Result<std::shared_ptr<Response200<ListPackageResponse>>> ParseResponse(const httpclient::ResponsePtr&);
template base::Result<std::shared_ptr<Response200<SettingsPackageWithPaginatedUsers>>> ParseResponse(
    const httpclient::ResponsePtr&);
template base::Result<std::shared_ptr<Response200<ListUsersResponse>>> ParseResponse(const httpclient::ResponsePtr&);
template base::Result<std::shared_ptr<Response200<std::vector<UserAssignationInfo>>>> ParseResponse(
    const httpclient::ResponsePtr&);
template base::Result<std::shared_ptr<Response200<SettingsResponse>>> ParseResponse(const httpclient::ResponsePtr&);
template base::Result<std::shared_ptr<CreateEnterprisePackageResponse>> ParseResponse(const httpclient::ResponsePtr&);
template base::Result<std::shared_ptr<UpdateEnterprisePackageByIDResponse>> ParseResponse(
    const httpclient::ResponsePtr&);

// ---- the client with responses ----

namespace {

template <typename R>
base::Result<std::shared_ptr<R>> Parsed(base::Result<httpclient::ResponsePtr> resp) {
  if (!resp.ok()) return resp.error();
  return ParseResponse<R>(*resp);
}

}  // namespace

using CWR = ClientWithResponses;
#define NORVAK_SEND(R, builder, ...) Parsed<R>(raw_->Send(ctx, builder(raw_->Server, __VA_ARGS__), e))

CWR::Out<CreateEnterprisePackageResponse> CWR::CreateEnterprisePackageWithBodyWithResponse(
    const Ctx& ctx, string_view enterprise_name, string_view content_type, Body body, const Editors& e) {
  return NORVAK_SEND(CreateEnterprisePackageResponse, NewCreateEnterprisePackageRequestWithBody, enterprise_name,
                     content_type, std::move(body));
}
CWR::Out<CreateEnterprisePackageResponse> CWR::CreateEnterprisePackageWithResponse(
    const Ctx& ctx, string_view enterprise_name, const CreateEnterprisePackageJSONRequestBody& body,
    const Editors& e) {
  return NORVAK_SEND(CreateEnterprisePackageResponse, NewCreateEnterprisePackageRequest, enterprise_name, body);
}
CWR::Out<DeleteEnterprisePackageByIDResponse> CWR::DeleteEnterprisePackageByIDWithResponse(
    const Ctx& ctx, string_view enterprise_name, string_view package_id, const Editors& e) {
  return NORVAK_SEND(DeleteEnterprisePackageByIDResponse, NewDeleteEnterprisePackageByIDRequest, enterprise_name,
                     package_id);
}
CWR::Out<DeleteSelfAssignedSettingsResponse> CWR::DeleteSelfAssignedSettingsWithResponse(
    const Ctx& ctx, const DeleteSelfAssignedSettingsParamsEntityType& entity_type, string_view entity_name,
    string_view product, string_view category, const Editors& e) {
  return NORVAK_SEND(DeleteSelfAssignedSettingsResponse, NewDeleteSelfAssignedSettingsRequest, entity_type,
                     entity_name, product, category);
}
CWR::Out<GetEnterpriseAssignedUsersResponse> CWR::GetEnterpriseAssignedUsersWithBodyWithResponse(
    const Ctx& ctx, string_view enterprise_name, const GetEnterpriseAssignedUsersParams* params,
    string_view content_type, Body body, const Editors& e) {
  return NORVAK_SEND(GetEnterpriseAssignedUsersResponse, NewGetEnterpriseAssignedUsersRequestWithBody,
                     enterprise_name, params, content_type, std::move(body));
}
CWR::Out<GetEnterpriseAssignedUsersResponse> CWR::GetEnterpriseAssignedUsersWithResponse(
    const Ctx& ctx, string_view enterprise_name, const GetEnterpriseAssignedUsersParams* params,
    const GetEnterpriseAssignedUsersJSONRequestBody& body, const Editors& e) {
  return NORVAK_SEND(GetEnterpriseAssignedUsersResponse, NewGetEnterpriseAssignedUsersRequest, enterprise_name,
                     params, body);
}
CWR::Out<GetEnterprisePackageByIDResponse> CWR::GetEnterprisePackageByIDWithResponse(
    const Ctx& ctx, string_view enterprise_name, string_view package_id, const GetEnterprisePackageByIDParams* params,
    const Editors& e) {
  return NORVAK_SEND(GetEnterprisePackageByIDResponse, NewGetEnterprisePackageByIDRequest, enterprise_name,
                     package_id, params);
}
CWR::Out<GetEnterprisePackageForUserResponse> CWR::GetEnterprisePackageForUserWithResponse(
    const Ctx& ctx, string_view enterprise_name, string_view username, string_view product, string_view category,
    const GetEnterprisePackageForUserParams* params, const Editors& e) {
  return NORVAK_SEND(GetEnterprisePackageForUserResponse, NewGetEnterprisePackageForUserRequest, enterprise_name,
                     username, product, category, params);
}
CWR::Out<GetEnterpriseUserPackageInfoResponse> CWR::GetEnterpriseUserPackageInfoWithBodyWithResponse(
    const Ctx& ctx, string_view enterprise_name, string_view content_type, Body body, const Editors& e) {
  return NORVAK_SEND(GetEnterpriseUserPackageInfoResponse, NewGetEnterpriseUserPackageInfoRequestWithBody,
                     enterprise_name, content_type, std::move(body));
}
CWR::Out<GetEnterpriseUserPackageInfoResponse> CWR::GetEnterpriseUserPackageInfoWithResponse(
    const Ctx& ctx, string_view enterprise_name, const GetEnterpriseUserPackageInfoJSONRequestBody& body,
    const Editors& e) {
  return NORVAK_SEND(GetEnterpriseUserPackageInfoResponse, NewGetEnterpriseUserPackageInfoRequest, enterprise_name,
                     body);
}
CWR::Out<GetEnterpriseUsersCSVResponse> CWR::GetEnterpriseUsersCSVWithResponse(
    const Ctx& ctx, string_view enterprise_name, const GetEnterpriseUsersCSVParams* params, const Editors& e) {
  return NORVAK_SEND(GetEnterpriseUsersCSVResponse, NewGetEnterpriseUsersCSVRequest, enterprise_name, params);
}
CWR::Out<GetEnterpriseUsersResponse> CWR::GetEnterpriseUsersWithResponse(const Ctx& ctx, string_view enterprise_name,
                                                                         const GetEnterpriseUsersParams* params,
                                                                         const Editors& e) {
  return NORVAK_SEND(GetEnterpriseUsersResponse, NewGetEnterpriseUsersRequest, enterprise_name, params);
}
CWR::Out<GetNonTamperableSettingsForUserResponse> CWR::GetNonTamperableSettingsForUserWithResponse(
    const Ctx& ctx, string_view product, string_view category, string_view version, const Editors& e) {
  return NORVAK_SEND(GetNonTamperableSettingsForUserResponse, NewGetNonTamperableSettingsForUserRequest, product,
                     category, version);
}
CWR::Out<GetSelfAssignedSettingsResponse> CWR::GetSelfAssignedSettingsWithResponse(
    const Ctx& ctx, const GetSelfAssignedSettingsParamsEntityType& entity_type, string_view entity_name,
    string_view product, string_view category, string_view version, const Editors& e) {
  return NORVAK_SEND(GetSelfAssignedSettingsResponse, NewGetSelfAssignedSettingsRequest, entity_type, entity_name,
                     product, category, version);
}
CWR::Out<GetSettingsForUserResponse> CWR::GetSettingsForUserWithResponse(const Ctx& ctx, string_view product,
                                                                         string_view category, string_view version,
                                                                         const Editors& e) {
  return NORVAK_SEND(GetSettingsForUserResponse, NewGetSettingsForUserRequest, product, category, version);
}
CWR::Out<ListEnterprisePackageResponse> CWR::ListEnterprisePackageWithResponse(
    const Ctx& ctx, string_view enterprise_name, const ListEnterprisePackageParams* params, const Editors& e) {
  return NORVAK_SEND(ListEnterprisePackageResponse, NewListEnterprisePackageRequest, enterprise_name, params);
}
CWR::Out<MakeDefaultEnterprisePackageByIDResponse> CWR::MakeDefaultEnterprisePackageByIDWithResponse(
    const Ctx& ctx, string_view enterprise_name, string_view package_id, const Editors& e) {
  return NORVAK_SEND(MakeDefaultEnterprisePackageByIDResponse, NewMakeDefaultEnterprisePackageByIDRequest,
                     enterprise_name, package_id);
}
CWR::Out<PutSelfAssignedSettingsResponse> CWR::PutSelfAssignedSettingsWithBodyWithResponse(
    const Ctx& ctx, const PutSelfAssignedSettingsParamsEntityType& entity_type, string_view entity_name,
    string_view content_type, Body body, const Editors& e) {
  return NORVAK_SEND(PutSelfAssignedSettingsResponse, NewPutSelfAssignedSettingsRequestWithBody, entity_type,
                     entity_name, content_type, std::move(body));
}
CWR::Out<PutSelfAssignedSettingsResponse> CWR::PutSelfAssignedSettingsWithResponse(
    const Ctx& ctx, const PutSelfAssignedSettingsParamsEntityType& entity_type, string_view entity_name,
    const PutSelfAssignedSettingsJSONRequestBody& body, const Editors& e) {
  return NORVAK_SEND(PutSelfAssignedSettingsResponse, NewPutSelfAssignedSettingsRequest, entity_type, entity_name,
                     body);
}
CWR::Out<ReportUserComplianceResponse> CWR::ReportUserComplianceWithBodyWithResponse(
    const Ctx& ctx, const ReportUserComplianceParams* params, string_view content_type, Body body, const Editors& e) {
  return NORVAK_SEND(ReportUserComplianceResponse, NewReportUserComplianceRequestWithBody, params, content_type,
                     std::move(body));
}
CWR::Out<ReportUserComplianceResponse> CWR::ReportUserComplianceWithResponse(
    const Ctx& ctx, const ReportUserComplianceParams* params, const ReportUserComplianceJSONRequestBody& body,
    const Editors& e) {
  return NORVAK_SEND(ReportUserComplianceResponse, NewReportUserComplianceRequest, params, body);
}
CWR::Out<UpdateEnterprisePackageByIDResponse> CWR::UpdateEnterprisePackageByIDWithBodyWithResponse(
    const Ctx& ctx, string_view enterprise_name, string_view package_id, string_view content_type, Body body,
    const Editors& e) {
  return NORVAK_SEND(UpdateEnterprisePackageByIDResponse, NewUpdateEnterprisePackageByIDRequestWithBody,
                     enterprise_name, package_id, content_type, std::move(body));
}
CWR::Out<UpdateEnterprisePackageByIDResponse> CWR::UpdateEnterprisePackageByIDWithResponse(
    const Ctx& ctx, string_view enterprise_name, string_view package_id,
    const UpdateEnterprisePackageByIDJSONRequestBody& body, const Editors& e) {
  return NORVAK_SEND(UpdateEnterprisePackageByIDResponse, NewUpdateEnterprisePackageByIDRequest, enterprise_name,
                     package_id, body);
}

#undef NORVAK_SEND

base::Result<std::shared_ptr<ClientWithResponses>> NewClientWithResponses(std::string server,
                                                                          std::vector<ClientOption> options) {
  base::Result<std::shared_ptr<Client>> c = NewClient(std::move(server), std::move(options));
  if (!c.ok()) return c.error();
  return std::make_shared<ClientWithResponses>(*c);
}

}  // namespace norvak::orgsettings::orgsettingsapi

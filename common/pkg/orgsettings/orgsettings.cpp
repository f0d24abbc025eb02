/*
 * A typed client for the account service's settings API, covering settings of companies,
 * organisations and users, enterprise packages and compliance reports. New stacks the layers: the
 * generated API client builds a request, authorize adds the bearer token found in the call's
 * context, and sender passes it to the account SDK's HTTP client. Client's methods translate their
 * options into query parameters, make one API call and pass the result to NoRecord, Record or
 * Record200, which turn it into an error, an empty reply or a record. Each call's context must
 * therefore carry the user's token.
 */
#include "common/pkg/orgsettings/orgsettings.h"

namespace norvak::orgsettings {

namespace {

// The account service's HTTP client as the API layer's sender.
class sender final : public api::HttpRequestDoer {
 public:
  // Shares ownership of the SDK client, so that client lives as long as the API layer holds this
  // sender.
  explicit sender(std::shared_ptr<acctsdk::Client> c) : c_(std::move(c)) {}
  base::Result<httpclient::ResponsePtr> Do(const httpclient::RequestPtr& req) override { return c_->Do(req); }

 private:
  std::shared_ptr<acctsdk::Client> c_;
};

// Registered in New as a request editor. A failed lookup and an empty token give the same error,
// and the reason for a failed lookup is dropped. The token is taken from the context at each call,
// so one Client can serve several users.
base::Error authorize(const base::Context& ctx, httpclient::Request& req) {
  base::Result<std::string> token = acctsdk::Get<std::string>(ctx, acctsdk::UserTokenKey);
  if (!token.ok() || token->empty()) return base::Error::New("user jwt is missing on context");
  req.Header.Add("Authorization", "Bearer " + *token);
  return {};
}

// The options run in list order on one struct, so an option that assigns a field overrides an
// earlier one that assigned the same field. With an empty list the defaults of requestOptions
// stand.
requestOptions Apply(const Options& opts) {
  requestOptions o;
  for (const RequestOption& f : opts) f(o);
  return o;
}

// An error status ends the call with the account service's HTTP error.
base::Error StatusError(const api::ResponseBase& r) {
  const httpclient::ResponsePtr& resp = r.HTTPResponse;
  std::string method, url;
  // A response may come without its request; the error then has an empty method and URL but still
  // carries the status and the body.
  if (resp->Request) {
    method = resp->Request->Method;
    url = resp->Request->URL.String();
  }
  return base::Error(std::make_shared<acctsdk::HTTPError>(method, url, resp->StatusCode, r.Body));
}

// For calls where only success or failure matters. A call that got no response returns its own
// error; the response pointer is read only after that check. A status of 400 or more becomes an
// HTTP error, and anything lower counts as success, so 204 and 302 both pass.
template <typename R>
base::Error NoRecord(const base::Result<std::shared_ptr<R>>& r) {
  if (!r.ok()) return r.error();
  if ((*r)->StatusCode() >= 400) return StatusError(**r);
  return {};
}

// Adds the record to NoRecord's checks; field says which member of the response type R holds it.
// The caller can get an error, an empty optional when the status is below 400 but the field is
// null, or the record. Callers must therefore test the optional even when there is no error.
template <typename T, typename R>
Reply<T> Record(const base::Result<std::shared_ptr<R>>& r, const std::shared_ptr<T> R::*field) {
  NORVAK_RETURN_IF_ERROR(NoRecord(r));
  const std::shared_ptr<T>& v = (**r).*field;
  if (!v) return std::optional<T>();
  // The record is copied out, because the response that owns it may be gone once the caller's full
  // expression ends.
  return std::optional<T>(*v);
}

// Spares the callers the field name for replies whose record is in JSON200. T is deduced from the
// response type.
template <typename T>
Reply<T> Record200(const base::Result<std::shared_ptr<api::Response200<T>>>& r) {
  return Record(r, &api::Response200<T>::JSON200);
}

}  // namespace

base::Result<std::shared_ptr<Client>> New(const SettingsClientConfig& config) {
  // Without a configured client, a default one is used.
  httpclient::Client http = config.OutboundClient.value_or(httpclient::Client{});
  std::shared_ptr<acctsdk::Client> sdk =
      acctsdk::New({acctsdk::WithV0CompatMode(), acctsdk::WithTimeout(std::chrono::seconds(10)),
                    acctsdk::WithTracing(), acctsdk::WithIdentifier(config.ClientIdentifier),
                    acctsdk::WithHTTPClient(http)});
  auto c = std::shared_ptr<Client>(new Client());
  c->baseURL = config.ServiceURL;
  // The sender wraps the SDK client, so the timeout of 10 seconds, the tracing and the identifier
  // set above apply to the generated calls too. Authorize is attached here once, which is why no
  // method below handles the token.
  base::Result<std::shared_ptr<api::ClientWithResponses>> api_client = api::NewClientWithResponses(
      config.ServiceURL,
      {api::WithHTTPClient(std::make_shared<sender>(sdk)), api::WithRequestEditorFn(authorize)});
  // On failure the partly filled Client is released with c, and the caller sees only the error.
  if (!api_client.ok()) return api_client.error();
  c->accountSettingsServiceClient = *api_client;
  return c;
}

// Only the outcome is reported; whatever the service sends back on success is ignored.
base::Error Client::ConvertEnterprisePackageToDefault(const base::Context& ctx, std::string_view enterprise,
                                                      std::string_view package_id) const {
  return NoRecord(accountSettingsServiceClient->MakeDefaultEnterprisePackageByIDWithResponse(ctx, enterprise, package_id));
}

Reply<api::PackageResponse> Client::CreateEnterprisePackage(const base::Context& ctx, std::string_view enterprise,
                                                            const api::CreatePackageRequest& req) const {
  // A created package is read from JSON201, not JSON200, so Record is called with the field named.
  // If that field is null on a status below 400, the reply is empty, not an error.
  return Record(accountSettingsServiceClient->CreateEnterprisePackageWithResponse(ctx, enterprise, req),
                &api::CreateEnterprisePackageResponse::JSON201);
}

base::Error Client::DeleteCompanySettings(const base::Context& ctx, std::string_view company,
                                          std::string_view product, std::string_view category) const {
  // Company, organisation and user settings share one endpoint. The literal tells the service
  // which kind of entity the name belongs to, so it must match the method.
  return deleteEntitySettings("company", ctx, company, product, category);
}
base::Error Client::DeleteEnterprisePackage(const base::Context& ctx, std::string_view enterprise,
                                            std::string_view package_id) const {
  return NoRecord(accountSettingsServiceClient->DeleteEnterprisePackageByIDWithResponse(ctx, enterprise, package_id));
}
base::Error Client::DeleteOrgSettings(const base::Context& ctx, std::string_view org, std::string_view product,
                                      std::string_view category) const {
  return deleteEntitySettings("org", ctx, org, product, category);
}
base::Error Client::DeleteUserSettings(const base::Context& ctx, std::string_view user, std::string_view product,
                                       std::string_view category) const {
  return deleteEntitySettings("user", ctx, user, product, category);
}

Reply<api::SettingsResponse> Client::GetCompanySettings(const base::Context& ctx, std::string_view company,
                                                        std::string_view product, std::string_view category,
                                                        std::string_view version) const {
  return getEntitySettings("company", ctx, company, product, category, version);
}

// No user is passed as an argument; the request carries the user token from the context, as it
// does in GetSettingsForAuthedUser.
Reply<api::TamperingSettingsResponse> Client::GetComplianceUserSettings(const base::Context& ctx,
                                                                        std::string_view product,
                                                                        std::string_view category,
                                                                        std::string_view version) const {
  return Record200(
      accountSettingsServiceClient->GetNonTamperableSettingsForUserWithResponse(ctx, product, category, version));
}

Reply<api::SettingsPackageWithPaginatedUsers> Client::GetEnterprisePackage(const base::Context& ctx,
                                                                           std::string_view enterprise,
                                                                           std::string_view package_id,
                                                                           const Options& opts) const {
  // Options for users, settings and pagination take effect here; the search and filter fields are
  // not passed on.
  requestOptions o = Apply(opts);
  api::GetEnterprisePackageByIDParams p;
  p.WithUsers = o.withUserOption;
  p.WithSettings = o.withSettingsOption;
  // Pagination applies to the users listed within the package: page 2 with size 50 sets
  // WithUsersPage to 2 and WithUsersPageSize to 50. Without it, both parameters keep their
  // defaults.
  if (o.paginationParams) {
    p.WithUsersPage = o.paginationParams->PageNumber;
    p.WithUsersPageSize = o.paginationParams->PageSize;
  }
  return Record200(accountSettingsServiceClient->GetEnterprisePackageByIDWithResponse(ctx, enterprise, package_id, &p));
}

Reply<api::SettingsPackageWithPaginatedUsers> Client::GetEnterprisePackageForUser(
    const base::Context& ctx, std::string_view enterprise, std::string_view user, std::string_view product,
    std::string_view category, const Options& opts) const {
  api::GetEnterprisePackageForUserParams p;
  // Only the settings option counts here; pagination and the other options are ignored.
  p.WithSettings = Apply(opts).withSettingsOption;
  return Record200(accountSettingsServiceClient->GetEnterprisePackageForUserWithResponse(ctx, enterprise, user,
                                                                                         product, category, &p));
}

Reply<std::vector<api::UserAssignationInfo>> Client::GetEnterpriseUsersInfo(const base::Context& ctx,
                                                                            std::string_view enterprise,
                                                                            const api::GetUsersInfoRequest& req) const {
  return Record200(accountSettingsServiceClient->GetEnterpriseUserPackageInfoWithResponse(ctx, enterprise, req));
}

Reply<api::SettingsResponse> Client::GetOrgSettings(const base::Context& ctx, std::string_view org,
                                                    std::string_view product, std::string_view category,
                                                    std::string_view version) const {
  return getEntitySettings("org", ctx, org, product, category, version);
}

Reply<api::SettingsResponse> Client::GetSettingsForAuthedUser(const base::Context& ctx, std::string_view product,
                                                              std::string_view category,
                                                              std::string_view version) const {
  return Record200(accountSettingsServiceClient->GetSettingsForUserWithResponse(ctx, product, category, version));
}

Reply<api::SettingsResponse> Client::GetUserSettings(const base::Context& ctx, std::string_view user,
                                                     std::string_view product, std::string_view category,
                                                     std::string_view version) const {
  return getEntitySettings("user", ctx, user, product, category, version);
}

Reply<api::GetAssignedUsersResponse> Client::ListEnterpriseAssignedUsers(const base::Context& ctx,
                                                                         std::string_view enterprise,
                                                                         const api::GetAssignedUsersRequest& req,
                                                                         const Options& opts) const {
  // Only pagination is taken from the options and goes into the parameters; what to look for is in
  // req, which is passed on unchanged.
  requestOptions o = Apply(opts);
  api::GetEnterpriseAssignedUsersParams p;
  if (o.paginationParams) {
    p.Page = o.paginationParams->PageNumber;
    p.PageSize = o.paginationParams->PageSize;
  }
  return Record200(accountSettingsServiceClient->GetEnterpriseAssignedUsersWithResponse(ctx, enterprise, &p, req));
}

Reply<api::ListPackageResponse> Client::ListEnterprisePackages(const base::Context& ctx, std::string_view enterprise,
                                                               const Options& opts) const {
  // Passes on the users flag, pagination, the search text and the filters for package type,
  // product and category. An option for settings, package search or compliance status has no
  // effect on this call.
  requestOptions o = Apply(opts);
  api::ListEnterprisePackageParams p;
  p.WithUsers = o.withUserOption;
  if (o.paginationParams) {
    p.Page = o.paginationParams->PageNumber;
    p.PageSize = o.paginationParams->PageSize;
  }
  p.Search = o.searchParam;
  p.PackageType = o.packageTypeParam;
  p.Product = o.productSearchParam;
  p.Category = o.categorySearchParam;
  return Record200(accountSettingsServiceClient->ListEnterprisePackageWithResponse(ctx, enterprise, &p));
}

Reply<api::ListUsersResponse> Client::ListEnterpriseUsers(const base::Context& ctx, std::string_view enterprise,
                                                          const Options& opts) const {
  // Differs from ListEnterprisePackages in its filters: package search and compliance status are
  // used, while the package type and the flags for users and settings are not.
  requestOptions o = Apply(opts);
  api::GetEnterpriseUsersParams p;
  if (o.paginationParams) {
    p.Page = o.paginationParams->PageNumber;
    p.PageSize = o.paginationParams->PageSize;
  }
  p.Search = o.searchParam;
  p.PackageSearch = o.packageSearchParam;
  p.ComplianceStatus = o.complianceStatusParam;
  p.Product = o.productSearchParam;
  p.Category = o.categorySearchParam;
  return Record200(accountSettingsServiceClient->GetEnterpriseUsersWithResponse(ctx, enterprise, &p));
}

base::Error Client::PutCompanySettings(const base::Context& ctx, std::string_view company,
                                       const api::PutSettingsRequest& req) const {
  return putEntitySettings("company", ctx, company, req);
}

// The report does not go to reporting_url. Only the data parameter of its query is used, and the
// request goes to the service this client was made for. A URL that can't be parsed ends the call
// before any request is made.
base::Error Client::PutComplianceReport(const base::Context& ctx, const api::Any& data,
                                        std::string_view reporting_url) const {
  base::Result<base::URL> u = base::ParseURL(reporting_url);
  if (!u.ok()) return u.error();
  base::Values q = u->Query();
  api::ReportUserComplianceParams p;
  // The first value wins when the parameter is repeated: a query of data=abc&data=def sends abc.
  // If it is absent, Data keeps its default and the report is still sent.
  if (auto it = q.find("data"); it != q.end() && !it->second.empty()) p.Data = it->second.front();
  return NoRecord(accountSettingsServiceClient->ReportUserComplianceWithResponse(ctx, &p, data));
}

base::Error Client::PutOrgSettings(const base::Context& ctx, std::string_view org,
                                   const api::PutSettingsRequest& req) const {
  return putEntitySettings("org", ctx, org, req);
}
base::Error Client::PutUserSettings(const base::Context& ctx, std::string_view user,
                                    const api::PutSettingsRequest& req) const {
  return putEntitySettings("user", ctx, user, req);
}

Reply<api::PackageResponse> Client::UpdateEnterprisePackage(const base::Context& ctx, std::string_view enterprise,
                                                            std::string_view package_id,
                                                            const api::UpdatePackageRequest& req) const {
  // An updated package is read from JSON200, whereas CreateEnterprisePackage reads JSON201.
  return Record(accountSettingsServiceClient->UpdateEnterprisePackageByIDWithResponse(ctx, enterprise, package_id, req),
                &api::UpdateEnterprisePackageByIDResponse::JSON200);
}

// Common path of the public Put methods for companies, organisations and users. The entity type
// comes first, ahead of the context, and is a string like name, so swapping the two would still
// compile.
base::Error Client::putEntitySettings(std::string_view entity_type, const base::Context& ctx, std::string_view name,
                                      const api::PutSettingsRequest& req) const {
  return NoRecord(
      accountSettingsServiceClient->PutSelfAssignedSettingsWithResponse(ctx, std::string(entity_type), name, req));
}

// Common path of the matching Get methods. The reply is empty when the service answers below 400
// without a decoded record, so no settings and failed calls stay distinct.
Reply<api::SettingsResponse> Client::getEntitySettings(std::string_view entity_type, const base::Context& ctx,
                                                       std::string_view name, std::string_view product,
                                                       std::string_view category, std::string_view version) const {
  return Record200(accountSettingsServiceClient->GetSelfAssignedSettingsWithResponse(ctx, std::string(entity_type),
                                                                                     name, product, category, version));
}

// Common path of the matching Delete methods. A 404 for settings that don't exist is returned as
// an error, since NoRecord makes no exception for it; a caller that wants repeatable deletes has
// to handle that status.
base::Error Client::deleteEntitySettings(std::string_view entity_type, const base::Context& ctx,
                                         std::string_view name, std::string_view product,
                                         std::string_view category) const {
  return NoRecord(accountSettingsServiceClient->DeleteSelfAssignedSettingsWithResponse(ctx, std::string(entity_type),
                                                                                       name, product, category));
}

}  // namespace norvak::orgsettings

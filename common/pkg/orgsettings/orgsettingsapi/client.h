// The account-settings service's requests (every operation under "/v2/account-settings/") and
// their replies read by status: a raw client that builds, edits and sends each request, and a
// client with responses that turns each reply into a record with one typed field per status.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/url.h"
#include "common/pkg/httpclient/httpclient.h"
#include "common/pkg/orgsettings/orgsettingsapi/records.h"

namespace norvak::orgsettings::orgsettingsapi {

// Turns calls on a remote service into typed results in three stages. A New...Request function
// builds the request, Client::Send runs the editors over it and passes it to an HttpRequestDoer,
// and ParseResponse reads the answer into a record. ClientWithResponses joins these stages for
// each operation, working over a Client it may share with others. Failures travel as values: a
// request that could not be built goes into Send inside its Result and comes out as that call's
// error. An HTTP status is not such a failure, so callers look at the record to learn what the
// service answered.
class HttpRequestDoer {
 public:
  virtual ~HttpRequestDoer() = default;
  // An error in the Result means there is no reply to read. A reply with a status such as 404 or
  // 500 has to come back as a value, or the typed error fields of the records could never be
  // filled.
  virtual base::Result<httpclient::ResponsePtr> Do(const httpclient::RequestPtr& req) = 0;
};

// May change the request; an error stops it before it is sent.
using RequestEditorFn = std::function<base::Error(const base::Context& ctx, httpclient::Request& req)>;
using Editors = std::vector<RequestEditorFn>;

using PutSelfAssignedSettingsParamsEntityType = std::string;
using GetSelfAssignedSettingsParamsEntityType = std::string;
using DeleteSelfAssignedSettingsParamsEntityType = std::string;
using ListEnterprisePackageParamsPackageType = std::string;

// Query records: a field that is absent is not sent.
struct ReportUserComplianceParams {
  // Not optional, unlike the fields of the other query records, so it has no absent state: a
  // caller who leaves it alone has an empty string here, not a missing field.
  std::string Data;
};
// The two fields are independent, so one may be set without the other. An optional that holds 0 is
// still present: Page = 0 is a value to send, while a default-constructed record has neither
// field.
struct GetEnterpriseAssignedUsersParams {
  std::optional<int64_t> Page, PageSize;
};
struct ListEnterprisePackageParams {
  std::optional<int64_t> Page, PageSize;
  // Three states, not two: absent leaves the parameter out, whereas false is a present value.
  // Assigning false is therefore not the same as leaving the field unset.
  std::optional<bool> WithUsers;
  std::optional<std::string> Search;
  std::optional<ListEnterprisePackageParamsPackageType> PackageType;
  std::optional<std::string> Product, Category;
};
struct GetEnterprisePackageForUserParams {
  std::optional<bool> WithSettings;
};
// WithUsersPage and WithUsersPageSize are separate fields from WithUsers, and setting them does
// not set it. The type enforces no link between them, so a caller who wants a page of users sets
// all three.
struct GetEnterprisePackageByIDParams {
  std::optional<bool> WithUsers, WithSettings;
  std::optional<int64_t> WithUsersPage, WithUsersPageSize;
};
struct GetEnterpriseUsersParams {
  std::optional<int64_t> Page, PageSize;
  std::optional<std::string> Search, PackageSearch;
  // An absent list and a present but empty one are different states. To leave the parameter out,
  // reset the optional instead of clearing the vector inside it.
  std::optional<std::vector<std::string>> ComplianceStatus;
  std::optional<std::string> Product, Category;
};
// Has no paging or search fields, so the page and search terms of a GetEnterpriseUsersParams
// cannot be carried over to the CSV request; only Product and Category are common to both.
struct GetEnterpriseUsersCSVParams {
  std::optional<std::string> Product, Category;
};

// ---- request builders: ready to send, not yet tied to a call context ----

using RequestResult = base::Result<httpclient::RequestPtr>;
using std::string_view;
using Body = httpclient::Body;

// All the arguments are string_views, so swapping product and category compiles without complaint;
// keep to the declared order. The views own nothing, and the text behind them must live at least
// until the call returns.
RequestResult NewGetNonTamperableSettingsForUserRequest(string_view server, string_view product,
                                                        string_view category, string_view version);
// Takes the typed body, so the caller gives no content type. The WithBody form below is for a body
// that is already encoded, where the caller must also name its type.
RequestResult NewReportUserComplianceRequest(string_view server, const ReportUserComplianceParams* params,
                                             const ReportUserComplianceJSONRequestBody& body);
// content_type has to describe what body really holds, since the two arrive as separate arguments
// and the signature ties neither to the other.
RequestResult NewReportUserComplianceRequestWithBody(string_view server, const ReportUserComplianceParams* params,
                                                     string_view content_type, Body body);
// Carries both a query record and a body although the operation is named Get: paging goes in
// params, the rest in body. A sender or editor that assumes such requests have no body would lose
// part of this one.
RequestResult NewGetEnterpriseAssignedUsersRequest(string_view server, string_view enterprise_name,
                                                   const GetEnterpriseAssignedUsersParams* params,
                                                   const GetEnterpriseAssignedUsersJSONRequestBody& body);
RequestResult NewGetEnterpriseAssignedUsersRequestWithBody(string_view server, string_view enterprise_name,
                                                           const GetEnterpriseAssignedUsersParams* params,
                                                           string_view content_type, Body body);
RequestResult NewListEnterprisePackageRequest(string_view server, string_view enterprise_name,
                                              const ListEnterprisePackageParams* params);
RequestResult NewCreateEnterprisePackageRequest(string_view server, string_view enterprise_name,
                                                const CreateEnterprisePackageJSONRequestBody& body);
RequestResult NewCreateEnterprisePackageRequestWithBody(string_view server, string_view enterprise_name,
                                                        string_view content_type, Body body);
// Five string_views stand in a row here, server to category, so the compiler cannot catch a
// username given in the place of the enterprise name.
RequestResult NewGetEnterprisePackageForUserRequest(string_view server, string_view enterprise_name,
                                                    string_view username, string_view product, string_view category,
                                                    const GetEnterprisePackageForUserParams* params);
RequestResult NewDeleteEnterprisePackageByIDRequest(string_view server, string_view enterprise_name,
                                                    string_view package_id);
RequestResult NewGetEnterprisePackageByIDRequest(string_view server, string_view enterprise_name,
                                                 string_view package_id, const GetEnterprisePackageByIDParams* params);
RequestResult NewUpdateEnterprisePackageByIDRequest(string_view server, string_view enterprise_name,
                                                    string_view package_id,
                                                    const UpdateEnterprisePackageByIDJSONRequestBody& body);
RequestResult NewUpdateEnterprisePackageByIDRequestWithBody(string_view server, string_view enterprise_name,
                                                            string_view package_id, string_view content_type,
                                                            Body body);
// Takes only the names that select the package and has no body form. Its reply type is plain
// ResponseBase, so success shows only in the status code.
RequestResult NewMakeDefaultEnterprisePackageByIDRequest(string_view server, string_view enterprise_name,
                                                         string_view package_id);
RequestResult NewGetEnterpriseUsersRequest(string_view server, string_view enterprise_name,
                                           const GetEnterpriseUsersParams* params);
RequestResult NewGetEnterpriseUsersCSVRequest(string_view server, string_view enterprise_name,
                                              const GetEnterpriseUsersCSVParams* params);
// Another Get that sends a body. It has no query record, so everything beyond the enterprise name
// travels in that body.
RequestResult NewGetEnterpriseUserPackageInfoRequest(string_view server, string_view enterprise_name,
                                                     const GetEnterpriseUserPackageInfoJSONRequestBody& body);
RequestResult NewGetEnterpriseUserPackageInfoRequestWithBody(string_view server, string_view enterprise_name,
                                                             string_view content_type, Body body);
// Has the same argument list as NewGetNonTamperableSettingsForUserRequest, but its reply is read
// as SettingsResponse and not TamperingSettingsResponse. Exchanging the two builders still
// compiles, so the request and the reply type must be changed together.
RequestResult NewGetSettingsForUserRequest(string_view server, string_view product, string_view category,
                                           string_view version);
// entity_type is a std::string reference, and a string_view does not convert to one implicitly, so
// a caller holding a view must build a string first. The type alias adds no check on the value:
// any string is accepted by the compiler.
RequestResult NewPutSelfAssignedSettingsRequest(string_view server,
                                                const PutSelfAssignedSettingsParamsEntityType& entity_type,
                                                string_view entity_name,
                                                const PutSelfAssignedSettingsJSONRequestBody& body);
RequestResult NewPutSelfAssignedSettingsRequestWithBody(string_view server,
                                                        const PutSelfAssignedSettingsParamsEntityType& entity_type,
                                                        string_view entity_name, string_view content_type, Body body);
// Selects by product and category with no version, whereas the matching get below also needs one.
// The put takes none of the three as arguments and leaves its content to the body.
RequestResult NewDeleteSelfAssignedSettingsRequest(string_view server,
                                                   const DeleteSelfAssignedSettingsParamsEntityType& entity_type,
                                                   string_view entity_name, string_view product,
                                                   string_view category);
RequestResult NewGetSelfAssignedSettingsRequest(string_view server,
                                                const GetSelfAssignedSettingsParamsEntityType& entity_type,
                                                string_view entity_name, string_view product, string_view category,
                                                string_view version);

// ---- the raw client ----

class Client;
using ClientOption = std::function<base::Error(Client&)>;
// Returns a function and changes nothing by itself; the sender reaches a client only when that
// function is run on one. The shared pointer lets several clients use the same sender.
ClientOption WithHTTPClient(std::shared_ptr<HttpRequestDoer> doer);
// The editor is held for later calls, so anything it captures by reference must outlive every
// client that keeps it. For an editor needed on one call only, pass it in that call's Editors
// instead.
ClientOption WithRequestEditorFn(RequestEditorFn fn);

// Holds what is common to all calls, while the context, the built request and the extra editors
// come in with each Send. The fields are public, so code that assigns Server directly must keep
// its trailing slash itself.
class Client {
 public:
  // Server always ends in "/".
  std::string Server;
  // Send hands the finished request to this object, so it has to be set before the first call.
  // Replacing it with another HttpRequestDoer changes the transport without touching the builders
  // or the parsing.
  std::shared_ptr<HttpRequestDoer> Doer;
  // These see the request before the editors given to a single call do. If one here sets a header
  // to A and the call's editor sets it to B, the request leaves with B.
  std::vector<RequestEditorFn> RequestEditors;

  // Ties a built request to the call context, runs the client's editors and then the call's,
  // and hands it to the sender; the first failure is returned as it is.
  base::Result<httpclient::ResponsePtr> Send(const base::Context& ctx, RequestResult req,
                                             const Editors& editors) const;
};

// Options are functions that may fail, which is why creation gives a Result and not a bare
// pointer; check it before using the client.
base::Result<std::shared_ptr<Client>> NewClient(std::string server, std::vector<ClientOption> options = {});

// ---- replies ----

struct ResponseBase {
  // The body text as received, kept whatever the status or content type. It is the only place to
  // find a CSV answer or the text of an undeclared status such as 503. Inside the record this name
  // hides the namespace's Body alias.
  std::string Body;
  // Kept for its status. ParseResponse has already read and closed the body behind it, so take the
  // text from the Body string and do not read the response again.
  httpclient::ResponsePtr HTTPResponse;
  // Each pointer belongs to one status and stays null for the others, so test it before use. A 404
  // with a JSON content type is read into JSON404; a 404 with plain text leaves it null, with the
  // text still in Body. These hold the service's error record, not the base::Error that calls
  // return.
  std::shared_ptr<orgsettingsapi::Error> JSON400, JSON401, JSON403, JSON404, JSON500;

  // Gives an empty string, and StatusCode() gives 0, when no response is attached. As 0 is not an
  // HTTP status, it marks a record that was never filled from a reply.
  std::string Status() const { return HTTPResponse ? HTTPResponse->Status : ""; }
  int StatusCode() const { return HTTPResponse ? HTTPResponse->StatusCode : 0; }
  // Fills the field of a declared status from a JSON body.
  base::Error decode(int status, std::string_view body);
};

// Adds the success body for operations that answer 200. Its decode hides the one in ResponseBase
// and is not virtual, so it must be called on the concrete type: through a ResponseBase reference
// only the base version runs, and JSON200 stays null.
template <typename T>
struct Response200 : ResponseBase {
  // Null unless a 200 came with a JSON body, so a successful status alone does not make it safe to
  // dereference.
  std::shared_ptr<T> JSON200;
  base::Error decode(int status, std::string_view body);
};

// Success is 201 here, not 200. A caller that tests for 200, as with the update, would miss a
// created package, and a 200 answer has no typed field to land in.
struct CreateEnterprisePackageResponse : ResponseBase {
  std::shared_ptr<PackageResponse> JSON201;
  // A conflict has its own record type, apart from the shared Error fields, so code that checks
  // only the JSON4xx fields of ResponseBase overlooks a 409.
  std::shared_ptr<PackageConflict> JSON409;
  base::Error decode(int status, std::string_view body);
};
// Differs from the create record in its success status, 200, while its conflict is read in the
// same way.
struct UpdateEnterprisePackageByIDResponse : ResponseBase {
  std::shared_ptr<PackageResponse> JSON200;
  std::shared_ptr<PackageConflict> JSON409;
  base::Error decode(int status, std::string_view body);
};

using GetNonTamperableSettingsForUserResponse = Response200<TamperingSettingsResponse>;
using ReportUserComplianceResponse = ResponseBase;
using GetEnterpriseAssignedUsersResponse = Response200<GetAssignedUsersResponse>;
using ListEnterprisePackageResponse = Response200<ListPackageResponse>;
using GetEnterprisePackageForUserResponse = Response200<SettingsPackageWithPaginatedUsers>;
using DeleteEnterprisePackageByIDResponse = ResponseBase;
using GetEnterprisePackageByIDResponse = Response200<SettingsPackageWithPaginatedUsers>;
using MakeDefaultEnterprisePackageByIDResponse = ResponseBase;
using GetEnterpriseUsersResponse = Response200<ListUsersResponse>;
using GetEnterpriseUsersCSVResponse = ResponseBase;
using GetEnterpriseUserPackageInfoResponse = Response200<std::vector<UserAssignationInfo>>;
using GetSettingsForUserResponse = Response200<SettingsResponse>;
using PutSelfAssignedSettingsResponse = ResponseBase;
using DeleteSelfAssignedSettingsResponse = ResponseBase;
using GetSelfAssignedSettingsResponse = Response200<SettingsResponse>;

// Reads the whole body and closes it; fills the typed field when the content type holds "json"
// and the status is declared. No status is an error here.
template <typename R>
base::Result<std::shared_ptr<R>> ParseResponse(const httpclient::ResponsePtr& resp);

// Each name is a pointer to one instance of ParseResponse. The template is only declared above, so
// an instance for every record type used here must be defined somewhere for the program to link.
// The 17 names cover 10 distinct types: six are ResponseBase, two share
// SettingsPackageWithPaginatedUsers and two share SettingsResponse. An explicit instantiation is
// therefore written once per type, not once per name.
inline auto ParseGetNonTamperableSettingsForUserResponse = ParseResponse<GetNonTamperableSettingsForUserResponse>;
inline auto ParseReportUserComplianceResponse = ParseResponse<ReportUserComplianceResponse>;
inline auto ParseGetEnterpriseAssignedUsersResponse = ParseResponse<GetEnterpriseAssignedUsersResponse>;
inline auto ParseListEnterprisePackageResponse = ParseResponse<ListEnterprisePackageResponse>;
inline auto ParseCreateEnterprisePackageResponse = ParseResponse<CreateEnterprisePackageResponse>;
inline auto ParseGetEnterprisePackageForUserResponse = ParseResponse<GetEnterprisePackageForUserResponse>;
inline auto ParseDeleteEnterprisePackageByIDResponse = ParseResponse<DeleteEnterprisePackageByIDResponse>;
inline auto ParseGetEnterprisePackageByIDResponse = ParseResponse<GetEnterprisePackageByIDResponse>;
inline auto ParseUpdateEnterprisePackageByIDResponse = ParseResponse<UpdateEnterprisePackageByIDResponse>;
inline auto ParseMakeDefaultEnterprisePackageByIDResponse = ParseResponse<MakeDefaultEnterprisePackageByIDResponse>;
inline auto ParseGetEnterpriseUsersResponse = ParseResponse<GetEnterpriseUsersResponse>;
// The record has no typed success field because the answer is CSV: a content type such as
// "text/csv" does not hold "json", so the rows are left in Body.
inline auto ParseGetEnterpriseUsersCSVResponse = ParseResponse<GetEnterpriseUsersCSVResponse>;
inline auto ParseGetEnterpriseUserPackageInfoResponse = ParseResponse<GetEnterpriseUserPackageInfoResponse>;
inline auto ParseGetSettingsForUserResponse = ParseResponse<GetSettingsForUserResponse>;
inline auto ParsePutSelfAssignedSettingsResponse = ParseResponse<PutSelfAssignedSettingsResponse>;
inline auto ParseDeleteSelfAssignedSettingsResponse = ParseResponse<DeleteSelfAssignedSettingsResponse>;
inline auto ParseGetSelfAssignedSettingsResponse = ParseResponse<GetSelfAssignedSettingsResponse>;

// Each operation sends through the raw client and reads the reply; request, editor and
// transport failures come back as they are, with no record.
class ClientWithResponses {
 public:
  // Takes a share of the client, so it may also be used elsewhere, and changes made to it through
  // another pointer are seen here. The pointer must not be null, because raw() dereferences it
  // without a check.
  explicit ClientWithResponses(std::shared_ptr<Client> raw) : raw_(std::move(raw)) {}
  // The raw operations.
  const Client& raw() const { return *raw_; }

  // A Result with a value means that a reply was received and read, not that the service agreed.
  // Check the Result first, then StatusCode() or the typed field.
  template <typename R>
  using Out = base::Result<std::shared_ptr<R>>;
  using Ctx = base::Context;

  // The two forms of an operation give the same record type and differ only in who encodes the
  // body. With the default empty Editors, only the client's own editors run.
  Out<CreateEnterprisePackageResponse> CreateEnterprisePackageWithBodyWithResponse(
      const Ctx& ctx, string_view enterprise_name, string_view content_type, Body body, const Editors& e = {});
  Out<CreateEnterprisePackageResponse> CreateEnterprisePackageWithResponse(
      const Ctx& ctx, string_view enterprise_name, const CreateEnterprisePackageJSONRequestBody& body,
      const Editors& e = {});
  Out<DeleteEnterprisePackageByIDResponse> DeleteEnterprisePackageByIDWithResponse(
      const Ctx& ctx, string_view enterprise_name, string_view package_id, const Editors& e = {});
  Out<DeleteSelfAssignedSettingsResponse> DeleteSelfAssignedSettingsWithResponse(
      const Ctx& ctx, const DeleteSelfAssignedSettingsParamsEntityType& entity_type, string_view entity_name,
      string_view product, string_view category, const Editors& e = {});
  Out<GetEnterpriseAssignedUsersResponse> GetEnterpriseAssignedUsersWithBodyWithResponse(
      const Ctx& ctx, string_view enterprise_name, const GetEnterpriseAssignedUsersParams* params,
      string_view content_type, Body body, const Editors& e = {});
  Out<GetEnterpriseAssignedUsersResponse> GetEnterpriseAssignedUsersWithResponse(
      const Ctx& ctx, string_view enterprise_name, const GetEnterpriseAssignedUsersParams* params,
      const GetEnterpriseAssignedUsersJSONRequestBody& body, const Editors& e = {});
  Out<GetEnterprisePackageByIDResponse> GetEnterprisePackageByIDWithResponse(
      const Ctx& ctx, string_view enterprise_name, string_view package_id,
      const GetEnterprisePackageByIDParams* params, const Editors& e = {});
  Out<GetEnterprisePackageForUserResponse> GetEnterprisePackageForUserWithResponse(
      const Ctx& ctx, string_view enterprise_name, string_view username, string_view product, string_view category,
      const GetEnterprisePackageForUserParams* params, const Editors& e = {});
  Out<GetEnterpriseUserPackageInfoResponse> GetEnterpriseUserPackageInfoWithBodyWithResponse(
      const Ctx& ctx, string_view enterprise_name, string_view content_type, Body body, const Editors& e = {});
  Out<GetEnterpriseUserPackageInfoResponse> GetEnterpriseUserPackageInfoWithResponse(
      const Ctx& ctx, string_view enterprise_name, const GetEnterpriseUserPackageInfoJSONRequestBody& body,
      const Editors& e = {});
  // Read the rows from the record's Body after checking StatusCode(), since an error answer also
  // puts its text there.
  Out<GetEnterpriseUsersCSVResponse> GetEnterpriseUsersCSVWithResponse(const Ctx& ctx, string_view enterprise_name,
                                                                       const GetEnterpriseUsersCSVParams* params,
                                                                       const Editors& e = {});
  Out<GetEnterpriseUsersResponse> GetEnterpriseUsersWithResponse(const Ctx& ctx, string_view enterprise_name,
                                                                 const GetEnterpriseUsersParams* params,
                                                                 const Editors& e = {});
  Out<GetNonTamperableSettingsForUserResponse> GetNonTamperableSettingsForUserWithResponse(
      const Ctx& ctx, string_view product, string_view category, string_view version, const Editors& e = {});
  Out<GetSelfAssignedSettingsResponse> GetSelfAssignedSettingsWithResponse(
      const Ctx& ctx, const GetSelfAssignedSettingsParamsEntityType& entity_type, string_view entity_name,
      string_view product, string_view category, string_view version, const Editors& e = {});
  Out<GetSettingsForUserResponse> GetSettingsForUserWithResponse(const Ctx& ctx, string_view product,
                                                                 string_view category, string_view version,
                                                                 const Editors& e = {});
  Out<ListEnterprisePackageResponse> ListEnterprisePackageWithResponse(const Ctx& ctx, string_view enterprise_name,
                                                                       const ListEnterprisePackageParams* params,
                                                                       const Editors& e = {});
  Out<MakeDefaultEnterprisePackageByIDResponse> MakeDefaultEnterprisePackageByIDWithResponse(
      const Ctx& ctx, string_view enterprise_name, string_view package_id, const Editors& e = {});
  Out<PutSelfAssignedSettingsResponse> PutSelfAssignedSettingsWithBodyWithResponse(
      const Ctx& ctx, const PutSelfAssignedSettingsParamsEntityType& entity_type, string_view entity_name,
      string_view content_type, Body body, const Editors& e = {});
  Out<PutSelfAssignedSettingsResponse> PutSelfAssignedSettingsWithResponse(
      const Ctx& ctx, const PutSelfAssignedSettingsParamsEntityType& entity_type, string_view entity_name,
      const PutSelfAssignedSettingsJSONRequestBody& body, const Editors& e = {});
  Out<ReportUserComplianceResponse> ReportUserComplianceWithBodyWithResponse(
      const Ctx& ctx, const ReportUserComplianceParams* params, string_view content_type, Body body,
      const Editors& e = {});
  Out<ReportUserComplianceResponse> ReportUserComplianceWithResponse(const Ctx& ctx,
                                                                     const ReportUserComplianceParams* params,
                                                                     const ReportUserComplianceJSONRequestBody& body,
                                                                     const Editors& e = {});
  Out<UpdateEnterprisePackageByIDResponse> UpdateEnterprisePackageByIDWithBodyWithResponse(
      const Ctx& ctx, string_view enterprise_name, string_view package_id, string_view content_type, Body body,
      const Editors& e = {});
  Out<UpdateEnterprisePackageByIDResponse> UpdateEnterprisePackageByIDWithResponse(
      const Ctx& ctx, string_view enterprise_name, string_view package_id,
      const UpdateEnterprisePackageByIDJSONRequestBody& body, const Editors& e = {});

 private:
  // Shared ownership keeps the client alive for as long as this object exists. The reference
  // returned by raw() does not extend that life, so it must not be kept past the last owner.
  std::shared_ptr<Client> raw_;
};

// Takes the same arguments as NewClient, so options shape the raw client underneath. To wrap a
// client that already exists, use the constructor instead.
base::Result<std::shared_ptr<ClientWithResponses>> NewClientWithResponses(std::string server,
                                                                          std::vector<ClientOption> options = {});

}  // namespace norvak::orgsettings::orgsettingsapi

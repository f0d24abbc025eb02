// The account-settings service's client: one operation per use, every request authorised with
// the signed-in user's token that the caller put into the request context, and every error
// status ending the call with the account service's HTTP error.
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
#include "common/pkg/acctsdk/acctsdk.h"
#include "common/pkg/httpclient/httpclient.h"
#include "common/pkg/orgsettings/orgsettingsapi/client.h"

namespace norvak::orgsettings {

namespace api = orgsettingsapi;

struct SettingsClientConfig {
  std::string ServiceURL;
  std::optional<httpclient::Client> OutboundClient;
  std::string ClientIdentifier;
};

struct requestOptions {
  std::optional<acctsdk::Params> paginationParams;
  bool withUserOption = false;
  bool withSettingsOption = false;
  std::optional<std::string> searchParam;
  std::optional<api::ListEnterprisePackageParamsPackageType> packageTypeParam;
  std::optional<std::string> productSearchParam;
  std::optional<std::string> categorySearchParam;
  std::optional<std::string> packageSearchParam;
  std::optional<std::vector<std::string>> complianceStatusParam;
};
using RequestOption = std::function<void(requestOptions&)>;
using Options = std::vector<RequestOption>;

// An absent record: the reply carried none (no JSON content type).
template <typename T>
using Reply = base::Result<std::optional<T>>;

class Client {
 public:
  base::Error ConvertEnterprisePackageToDefault(const base::Context& ctx, std::string_view enterprise,
                                                std::string_view package_id) const;
  Reply<api::PackageResponse> CreateEnterprisePackage(const base::Context& ctx, std::string_view enterprise,
                                                      const api::CreatePackageRequest& req) const;
  base::Error DeleteCompanySettings(const base::Context& ctx, std::string_view company, std::string_view product,
                                    std::string_view category) const;
  base::Error DeleteEnterprisePackage(const base::Context& ctx, std::string_view enterprise,
                                      std::string_view package_id) const;
  base::Error DeleteOrgSettings(const base::Context& ctx, std::string_view org, std::string_view product,
                                std::string_view category) const;
  base::Error DeleteUserSettings(const base::Context& ctx, std::string_view user, std::string_view product,
                                 std::string_view category) const;
  Reply<api::SettingsResponse> GetCompanySettings(const base::Context& ctx, std::string_view company,
                                                  std::string_view product, std::string_view category,
                                                  std::string_view version) const;
  Reply<api::TamperingSettingsResponse> GetComplianceUserSettings(const base::Context& ctx, std::string_view product,
                                                                  std::string_view category,
                                                                  std::string_view version) const;
  Reply<api::SettingsPackageWithPaginatedUsers> GetEnterprisePackage(const base::Context& ctx,
                                                                     std::string_view enterprise,
                                                                     std::string_view package_id,
                                                                     const Options& opts = {}) const;
  Reply<api::SettingsPackageWithPaginatedUsers> GetEnterprisePackageForUser(const base::Context& ctx,
                                                                            std::string_view enterprise,
                                                                            std::string_view user,
                                                                            std::string_view product,
                                                                            std::string_view category,
                                                                            const Options& opts = {}) const;
  Reply<std::vector<api::UserAssignationInfo>> GetEnterpriseUsersInfo(const base::Context& ctx,
                                                                      std::string_view enterprise,
                                                                      const api::GetUsersInfoRequest& req) const;
  Reply<api::SettingsResponse> GetOrgSettings(const base::Context& ctx, std::string_view org,
                                              std::string_view product, std::string_view category,
                                              std::string_view version) const;
  Reply<api::SettingsResponse> GetSettingsForAuthedUser(const base::Context& ctx, std::string_view product,
                                                        std::string_view category, std::string_view version) const;
  Reply<api::SettingsResponse> GetUserSettings(const base::Context& ctx, std::string_view user,
                                               std::string_view product, std::string_view category,
                                               std::string_view version) const;
  Reply<api::GetAssignedUsersResponse> ListEnterpriseAssignedUsers(const base::Context& ctx,
                                                                   std::string_view enterprise,
                                                                   const api::GetAssignedUsersRequest& req,
                                                                   const Options& opts = {}) const;
  Reply<api::ListPackageResponse> ListEnterprisePackages(const base::Context& ctx, std::string_view enterprise,
                                                         const Options& opts = {}) const;
  Reply<api::ListUsersResponse> ListEnterpriseUsers(const base::Context& ctx, std::string_view enterprise,
                                                    const Options& opts = {}) const;
  base::Error PutCompanySettings(const base::Context& ctx, std::string_view company,
                                 const api::PutSettingsRequest& req) const;
  // Only the "data" parameter of the reporting URL is used: the report goes to the service.
  base::Error PutComplianceReport(const base::Context& ctx, const api::Any& data,
                                  std::string_view reporting_url) const;
  base::Error PutOrgSettings(const base::Context& ctx, std::string_view org, const api::PutSettingsRequest& req) const;
  base::Error PutUserSettings(const base::Context& ctx, std::string_view user,
                              const api::PutSettingsRequest& req) const;
  Reply<api::PackageResponse> UpdateEnterprisePackage(const base::Context& ctx, std::string_view enterprise,
                                                      std::string_view package_id,
                                                      const api::UpdatePackageRequest& req) const;

 private:
  friend base::Result<std::shared_ptr<Client>> New(const SettingsClientConfig& config);
  base::Error putEntitySettings(std::string_view entity_type, const base::Context& ctx, std::string_view name,
                                const api::PutSettingsRequest& req) const;
  Reply<api::SettingsResponse> getEntitySettings(std::string_view entity_type, const base::Context& ctx,
                                                 std::string_view name, std::string_view product,
                                                 std::string_view category, std::string_view version) const;
  base::Error deleteEntitySettings(std::string_view entity_type, const base::Context& ctx, std::string_view name,
                                   std::string_view product, std::string_view category) const;

  std::string baseURL;
  std::shared_ptr<api::ClientWithResponses> accountSettingsServiceClient;
};

base::Result<std::shared_ptr<Client>> New(const SettingsClientConfig& config);

}  // namespace norvak::orgsettings

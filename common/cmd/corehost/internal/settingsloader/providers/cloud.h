// The organisation's cloud settings: fetched for the signed-in user from the cloud settings
// service, checked against the service's digest, cached in the roaming folder with signatures
// that the privileged service makes with the installation's key, validated on every look, and
// reported back when fetched from the compliance endpoint.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/json_any.h"
#include "base/result.h"
#include "common/cmd/corehost/internal/settingsloader/providers/providers.h"
#include "common/cmd/corehost/internal/signature/signature.h"
#include "common/pkg/httpclient/httpclient.h"
#include "common/pkg/orgsettings/orgsettings.h"

namespace norvak::corehost::providers {

// The privileged service's signing with the installation's key.
using Signer = signature::Signer;
using signature::LengthPrefixed;
using signature::NewServiceSigner;

using HttpClientGetter = std::function<httpclient::Client()>;

struct CloudEndpoints {
  std::string ProductionHost;
  std::string StagingHost;
};

struct cloudTesting;

class CloudProvider final : public CloudSource {
 public:
  // roaming_dir: the user's roaming folder ("" when there is none: nothing is cached).
  CloudProvider(std::string id, std::function<bool()> stage_getter, HttpClientGetter http, CloudEndpoints endpoints,
                std::shared_ptr<Signer> signer, std::function<std::string()> user_id, const std::string& roaming_dir);

  std::string Id() const { return id_; }
  bool ShouldLoad(const LoginSettings& login) override;
  base::Result<Bytes> Load() override;
  base::Result<std::optional<Data>> Format(std::string_view bytes) override;
  void sendComplianceReport() override;
  // Reads both cache files and checks both signatures; on failure deletes them.
  void ReadAndValidateFiles();

 private:
  friend struct cloudTesting;
  std::string baseURL() const;
  base::Error fetchSettingsFromHub();
  // A client of the account-settings service for one fetch or report, and the context of its
  // call: the user's token and a deadline.
  base::Result<std::shared_ptr<orgsettings::Client>> newClient(const std::string& base) const;
  base::Context callContext(base::CancelFunc& cancel) const;
  void cleanupFetchedData();
  base::Result<std::string> signSettings(const Any& settings, std::string* key);
  base::Error checkSettings(const Any& settings, const std::string& signature, const std::string& key);

  std::string id_;
  std::optional<Any> fetchedData;
  HttpClientGetter httpClient;
  CloudEndpoints endpoints_;
  std::string fetchedDataFile;
  std::string fetchedSignatureFile;
  std::string fetchedReportingURL;
  LoginSettings settings;
  std::shared_ptr<signature::Signature> signature;
  std::function<std::string()> userID;
  bool complianceReportPending = false;
  std::function<bool()> stageGetter;
  // Only integration-test builds name a server that is spoken to in plain HTTP.
  std::string plainHTTPHost_;
};

std::shared_ptr<CloudProvider> NewCloudProvider(std::string id, std::function<bool()> stage_getter,
                                                HttpClientGetter http, CloudEndpoints endpoints,
                                                std::shared_ptr<Signer> signer);

}  // namespace norvak::corehost::providers

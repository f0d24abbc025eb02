// For tests: the privileged service's signing routes served in-process on a pipe of their own,
// and the account-settings stand-in that answers the fetch endpoints and takes reports.
#pragma once

#include <mutex>

#include "base/json_any.h"
#include "base/strings.h"
#include "common/cmd/corehost/internal/settingsloader/providers/cloud.h"
#include "common/cmd/corehost/internal/settingsloader/providers/httptest_test.h"
#include "common/cmd/corehost/internal/signature/signature_testing.h"
#include "standins/accountsettings/accountsettings.h"

namespace norvak::corehost::providers::testing {

inline const std::string kSettings = R"({"configurationFileVersion": 2, "autoStart": {"locked": true, "value": true}})";

inline std::string Digest(const std::string& doc) { return standins::accountsettings::Server::Digest(doc); }

using signature::testing::SigningService;

// The account-settings stand-in served by this package's test server, set up by the fields
// below when a request arrives.
struct CloudService {
  int complianceStatus = 200;
  int regularStatus = 200;
  std::string data = kSettings;
  std::string digest = Digest(kSettings);
  std::mutex mu;

  httptest::Reply Handle(const httptest::Request& r) {
    std::lock_guard lock(mu);
    const std::string prefix = "/v2/account-settings/";
    service->Clear();
    service->SetSettings(data);
    service->SetDigest(digest);
    if (complianceStatus != 200) {
      service->Set("GET", prefix + "compliance/fetch/desktop/admin_settings/v1", {complianceStatus, "application/json", R"({"message": "no"})"});
    }
    if (regularStatus != 200) service->Set("GET", prefix + "settings/desktop/admin_settings/v1", {regularStatus, "application/json", "{}"});
    httpclient::httptest::RecordedRequest req{r.Method, r.Target, {}, r.Body};
    for (const auto& [k, v] : r.Headers) req.Header.Add(k, v);
    httpclient::httptest::Reply reply = service->Handle(req);
    return {reply.Status, reply.Body};
  }

 private:
  std::unique_ptr<standins::accountsettings::Server> service = standins::accountsettings::Server::Unstarted();
};

}  // namespace norvak::corehost::providers::testing

// For tests: the privileged service's signing routes served in-process on a pipe of their own,
// and a cloud settings service that answers the fetch endpoints and takes reports.
#pragma once

#include <openssl/sha.h>

#include <mutex>

#include "base/json_any.h"
#include "base/strings.h"
#include "common/cmd/corehost/internal/settingsloader/providers/cloud.h"
#include "common/cmd/corehost/internal/settingsloader/providers/httptest_test.h"
#include "common/cmd/corehost/internal/signature/signature_testing.h"

namespace norvak::corehost::providers::testing {

inline const std::string kSettings = R"({"configurationFileVersion": 2, "autoStart": {"locked": true, "value": true}})";

inline std::string Digest(const std::string& doc) {
  std::string compact = *base::json::Marshal(Any::parse(doc));
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(compact.data()), compact.size(), d);
  return "sha256:" + base::HexEncode(std::string_view(reinterpret_cast<const char*>(d), sizeof(d)));
}

using signature::testing::SigningService;

// The cloud settings service: answers for the two fetch endpoints and takes reports.
struct CloudService {
  int complianceStatus = 200;
  int regularStatus = 200;
  std::string data = kSettings;
  std::string digest = Digest(kSettings);
  std::mutex mu;

  httptest::Reply Handle(const httptest::Request& r) {
    std::lock_guard lock(mu);
    if (base::HasPrefix(r.Target, "/v2/account-settings/compliance/fetch/desktop/admin_settings/v1")) {
      if (complianceStatus != 200) return {complianceStatus, R"({"message": "no"})"};
      return {200, R"({"data": )" + data + R"(, "digest": ")" + digest +
                       R"(", "reporting_url": "https://report.example/x?data=abc", "version_tag": "v7"})"};
    }
    if (base::HasPrefix(r.Target, "/v2/account-settings/settings/desktop/admin_settings/v1")) {
      if (regularStatus != 200) return {regularStatus, "{}"};
      return {200, R"({"data": )" + data + R"(, "version_tag": "v8"})"};
    }
    if (r.Method == "PUT" && base::HasPrefix(r.Target, "/v2/account-settings/compliance/report")) return {200, "{}"};
    return {404, "{}"};
  }
};


}  // namespace norvak::corehost::providers::testing

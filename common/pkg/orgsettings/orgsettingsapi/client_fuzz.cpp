// Replies of the account-settings service: any body under any declared status, read by every
// operation's reply reader.
#include <cstdint>
#include <string>

#include "common/pkg/orgsettings/orgsettingsapi/client.h"

namespace {

using namespace norvak::orgsettings::orgsettingsapi;

// Builds an in-memory reply and runs one operation's reader on it. The result is dropped because a
// decode error is a normal outcome for random bytes; the fuzzer reports only crashes and sanitizer
// findings.
template <typename R>
void Parse(int status, const std::string& content_type, std::string_view body) {
  auto resp = std::make_shared<norvak::httpclient::Response>();
  resp->StatusCode = status;
  resp->Header.Set("Content-Type", content_type);
  resp->Body = norvak::httpclient::StringBody(std::string(body));
  ParseResponse<R>(resp).IgnoreError();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const int kStatuses[] = {200, 201, 400, 401, 403, 404, 409, 500};
  // The first byte picks the status and the rest is the body, so byte 10 gives 10 % 8 = 2, status
  // 400. The 8 must stay equal to the length of kStatuses.
  const int status = kStatuses[data[0] % 8];
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string json = "application/json";
  Parse<GetNonTamperableSettingsForUserResponse>(status, json, body);
  Parse<GetSettingsForUserResponse>(status, json, body);
  Parse<CreateEnterprisePackageResponse>(status, json, body);
  Parse<UpdateEnterprisePackageByIDResponse>(status, json, body);
  Parse<ListEnterprisePackageResponse>(status, json, body);
  Parse<GetEnterpriseUsersResponse>(status, json, body);
  Parse<GetEnterpriseAssignedUsersResponse>(status, json, body);
  Parse<GetEnterprisePackageByIDResponse>(status, json, body);
  Parse<GetEnterpriseUserPackageInfoResponse>(status, json, body);
  Parse<ReportUserComplianceResponse>(status, "text/plain", body);
  // A conflict's raw text, read as either variant.
  UpdateEnterprisePackageByIDResponse r;
  // JSON409 is checked as well as the error, since it is dereferenced below.
  if (!r.decode(409, body) && r.JSON409) {
    r.JSON409->Errinfo.AsAssignedSettingsConflict().IgnoreError();
    r.JSON409->Errinfo.AsDefaultSettingsConflict().IgnoreError();
    // Merging rewrites the held text, so it comes after both reads have seen the fuzzed bytes.
    r.JSON409->Errinfo.MergeDefaultSettingsConflict({}).IgnoreError();
  }
  return 0;
}

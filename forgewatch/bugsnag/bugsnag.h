// forgewatch's crash reports: failures the program cannot answer for itself (a start that
// fails, a server that cannot listen, an error answer that cannot be written, a manager that
// cannot be made) go to the crash-report service, once each, with the user's anonymous
// identifier. Without a key nothing is ever sent.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/json_any.h"
#include "common/pkg/httpclient/httpclient.h"

namespace norvak::forgewatch::bugsnag {

// Tab name to key to value.
using MetaData = std::map<std::string, std::map<std::string, base::json::Any>>;

// Sets up reports from BUGSNAG_API_KEY, else the build-time key; with neither, reports stay off.
// Always succeeds.
base::Error Configure();
// Whether Configure found a key.
bool Configured();
// Sends one report of err and waits for its delivery (bounded); a failure to send is logged as a
// warning and otherwise ignored.
void Notify(const base::Error& err, const MetaData& metadata = {});

// The anonymous identifier reports carry: "anonymousID" without a user group folder, empty when
// ".trackid" cannot be read, else its first line trimmed. The file is never written here.
std::string UserID();

// Where reports go and through what (tests); empty endpoint: the service's own.
struct Delivery {
  std::string endpoint;
  std::shared_ptr<httpclient::RoundTripper> transport;
};
void SetDeliveryForTesting(Delivery d);
// Back to not configured.
void ResetForTesting();

}  // namespace norvak::forgewatch::bugsnag

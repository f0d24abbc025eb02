// The client's records against the service's own: each carries the keys the service reads, and
// what the client sends arrives whole.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/json_any.h"
#include "common/pkg/wardholdclient/client.h"
#include "common/pkg/windows/serviceclient/serviceclient.h"
#include "standins/wardhold/wire.h"

namespace norvak::wardhold {
namespace {

namespace sc = windows::serviceclient;

std::vector<std::string> KeysOf(const std::string& text) {
  std::vector<std::string> keys;
  // Ordered, since the service's record table fixes the order too.
  auto object = nlohmann::ordered_json::parse(text);
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// The client's record, filled with values that differ from every default, marshalled; then read
// with the service's record and marshalled again.
template <typename Client, typename Service>
std::pair<std::string, std::string> ThroughTheService(const Client& sent) {
  std::string text = base::json::Marshal(sent).value();
  Service got;
  EXPECT_FALSE(base::json::Unmarshal(text, got)) << text;
  return {text, base::json::Marshal(got).value()};
}

struct WireCase {
  std::string record;
  std::vector<std::string> keys;  // as the service's record table lists them
  std::function<std::pair<std::string, std::string>()> roundTrip;
};

TEST(WireTest, TheClientsRecordsCarryTheKeysTheServiceReads) {
  const std::vector<WireCase> cases = {
      {"CreateSettings", {"cpus", "dataFolder", "diskSizeMiB", "memoryMiB"},
       [] { return ThroughTheService<sc::CreateSettings, wire::CreateSettings>({4, "C:\\vm", 65536, 2048}); }},
      {"DestroySettings", {"dataFolder", "keepDisk"},
       [] { return ThroughTheService<sc::DestroySettings, wire::DestroySettings>({"C:\\vm", true}); }},
      {"vmDiskMove", {"OldDir", "NewDir"},
       [] { return ThroughTheService<sc::vmDiskMove, wire::DiskMove>({"C:\\old", "D:\\new"}); }},
      {"StartSettings", {"daemonJSON", "userCertsDir", "overrideWindowsNorvakdPort", "overrideProxyExclude", "stage"},
       [] {
         return ThroughTheService<sc::StartSettings, wire::StartSettings>({"{}", "C:\\certs", 2376, "*.local", true});
       }},
      {"downloadPolicy", {"Stage", "HTTPProxy", "AppVersion", "UserID", "Token"},
       [] {
         return ThroughTheService<sc::downloadPolicy, wire::DownloadPolicy>(
             {true, "http://proxy:3128", "4.1.0", "user-1", "tok"});
       }},
      {"Feature", {"Name", "Description"},
       [] { return ThroughTheService<sc::Feature, wire::Feature>({"Microsoft-Hyper-V", "Hyper-V"}); }},
      {"MissingFeatures", {"NotAvailable", "NotEnabled"},
       [] {
         return ThroughTheService<sc::MissingFeatures, wire::MissingFeatures>(
             {{{"a", "A"}}, {{"b", "B"}}});
       }},
      {"CheckVirtualization", {"VmmsServiceAvailable", "VmmsServiceAlreadyRunning", "VmmsServiceError", "HypervisorPresent"},
       [] { return ThroughTheService<sc::CheckVirtualization, wire::CheckVirtualization>({true, true, "e", true}); }},
      {"SignRequest", {"data"},
       [] { return ThroughTheService<wardholdclient::SignRequest, wire::SignRequest>({{1, 2, 3}}); }},
      // The answer goes the other way: the client reads what the service writes.
      {"SignResponse", {"signature", "key"},
       [] { return ThroughTheService<wire::SignResponse, wardholdclient::SignResponse>({{4, 5}, {'v', '1', 6}}); }},
      {"VerifyRequest", {"data", "signature", "key"},
       [] {
         return ThroughTheService<wardholdclient::VerifyRequest, wire::VerifyRequest>({{1}, {2, 3}, {'v', '1', 4}});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    auto [sent, read] = c.roundTrip();
    EXPECT_EQ(KeysOf(sent), c.keys) << sent;
    EXPECT_EQ(read, sent);
  }
}

}  // namespace
}  // namespace norvak::wardhold

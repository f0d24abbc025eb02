// The cloud settings cache, fetched from a settings service in this process.

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "base/format.h"
#include "base/json_any.h"
#include "common/cmd/corehost/internal/settingsloader/providers/cloud.h"
#include "common/cmd/corehost/internal/settingsloader/providers/cloud_testing.h"
#include "common/cmd/corehost/internal/settingsloader/providers/cloudtest_test.h"
#include "common/pkg/paths/paths.h"
#include "tests/crashsafety/crashsafety.h"

namespace norvak::crashsafety {
namespace {

namespace fs = std::filesystem;
using Any = base::json::Any;

namespace providers = corehost::providers;

// Signs with a fixed in-process key, the same in every process: a cache signed in one child
// verifies in the next.
class FixedKeySigner final : public providers::Signer {
 public:
  base::Result<std::pair<std::string, std::string>> Generate(std::string_view message) override {
    return std::pair{Mac(message), Key()};
  }
  base::Error Verify(std::string_view message, std::string_view signature, std::string_view key) override {
    const std::string want = Mac(message);
    if (key != Key() || signature.size() != want.size() || CRYPTO_memcmp(signature.data(), want.data(), want.size()) != 0) {
      return base::Error::New("signature does not verify");
    }
    return {};
  }

 private:
  static std::string Key() { return "v1" + std::string(32, 'k'); }
  static std::string Mac(std::string_view message) {
    static constexpr std::string_view secret = "crash-safety signing key";
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
         reinterpret_cast<const unsigned char*>(message.data()), message.size(), out, &n);
    return std::string(reinterpret_cast<const char*>(out), n);
  }
};

const std::string kOldCloudSettings = R"({"configurationFileVersion": 2, "autoStart": {"locked": true, "value": true}})";
const std::string kNewCloudSettings = R"({"configurationFileVersion": 2, "autoStart": {"locked": true, "value": false}, "note": ")" +
                                      std::string(5000, 'y') + R"("})";

std::string CloudDataFile() { return *paths::AppData() + "/cloud-settings.json"; }
std::string CloudSignatureFile() { return *paths::AppData() + "/cloud-signature.json"; }

std::shared_ptr<providers::CloudProvider> CloudProviderAt(const std::string& host, const httpclient::Client& client) {
  auto p = std::make_shared<providers::CloudProvider>(
      "admin.example", [] { return false; }, [client] { return client; }, providers::CloudEndpoints{host, "staging"},
      std::make_shared<FixedKeySigner>(), [] { return std::string("user-1"); }, *paths::AppData());
  providers::cloudTesting::SpeakPlainHTTPTo(*p, host);
  return p;
}

// A cloud settings service in this process and a signed-in provider about to fetch from it.
struct CloudFetch {
  providers::testing::CloudService cloud;
  httptest::Server server{false, [this](const httptest::Request& r) { return cloud.Handle(r); }};
  std::shared_ptr<providers::CloudProvider> provider;

  explicit CloudFetch(const std::string& settings) {
    cloud.data = settings;
    cloud.digest = providers::testing::Digest(settings);
    provider = CloudProviderAt(server.Host(), server.Client());
    provider->ShouldLoad(providers::LoginSettings{true, "tok", {}, false});
  }
  void Fetch() {
    if (!provider->Load().ok()) _exit(6);
  }
};

StateWrite CloudSettingsCache() {
  return {
      .name = "cloud settings cache and its signature",
      .prepare = [] { CloudFetch(kOldCloudSettings).Fetch(); },
      .begin =
          [] {
            return [fetch = std::make_shared<CloudFetch>(kNewCloudSettings)] { fetch->Fetch(); };
          },
      // The next start, signed out: the cache alone answers. A pair that does not verify is
      // deleted, both files, so that it is fetched again at the next sign-in.
      .read =
          []() -> base::Result<std::string> {
            auto p = CloudProviderAt("unused.example", httpclient::Client{});
            p->ReadAndValidateFiles();
            auto bytes = p->Load();
            if (!bytes.ok()) return bytes.error();
            if (!*bytes) return base::Error::New("the provider loaded nothing");
            const Any loaded = Any::parse(**bytes);
            if (loaded.is_null()) {
              if (fs::exists(CloudDataFile()) || fs::exists(CloudSignatureFile())) {
                return base::Error::New("a cache that does not verify was left in place");
              }
              return std::string("no cache");
            }
            if (loaded == Any::parse(kOldCloudSettings)) return std::string("old settings");
            if (loaded == Any::parse(kNewCloudSettings)) return std::string("new settings");
            return base::Errorf("the cache gave settings never fetched: %s", loaded.dump().substr(0, 200));
          },
      .files = [] { return std::vector<std::string>{CloudDataFile(), CloudSignatureFile()}; },
      // The signature record holds the time of the fetch, which differs in every run, and the user
      // signature over it: both are left out of the comparison when the record is whole (a torn
      // record stays as its bytes; whether the signature fits is the reader's check).
      .state =
          [] {
            State out = FilesState({CloudDataFile()});
            std::string record = ReadBytes(CloudSignatureFile()).value_or("<absent>");
            Any doc = Any::parse(record, nullptr, false);
            if (doc.is_object() && doc.contains("3") && doc.contains("4")) {
              doc["3"] = "<time>";
              doc["4"] = "<signature over the time>";
              record = doc.dump();
            }
            out.push_back(CloudSignatureFile() + ":\n" + record);
            return out;
          },
      // The two files are written one after the other, so a kill between them leaves the new
      // settings beside the old signature. Each file must still be whole, old or new; such a pair
      // fails verification and the reader deletes it (checked in read), which costs one fetch.
      .acceptable = EachOldOrNew,
  };
}

}  // namespace

std::vector<StateWrite> CloudSettingsWrites() { return {CloudSettingsCache()}; }

}  // namespace norvak::crashsafety

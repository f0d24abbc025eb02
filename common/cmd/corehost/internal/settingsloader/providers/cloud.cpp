/*
 * Fetches admin settings for the signed-in user from the account service, signs them and caches
 * them on disk for later runs. ShouldLoad comes first: it stores the login whose token Load uses
 * and fills fetchedData from the cache if both signatures verify. Load then tries the service and
 * falls back on fetchedData, and Format passes the bytes to FormatAdminSettings. A fetch that came
 * with a digest also leaves a compliance report pending, which sendComplianceReport delivers.
 * fetchedData is the state these steps share.
 */
#include "common/cmd/corehost/internal/settingsloader/providers/cloud.h"

#include <openssl/sha.h>
#include <unistd.h>

#include <cerrno>

#include "base/format.h"
#include "base/json_any.h"
#include "base/strings.h"
#include "base/time.h"
#include "common/cmd/corehost/internal/settingsloader/providers/internal.h"
#include "common/pkg/acctsdk/acctsdk.h"
#include "common/pkg/jsonutil/jsonutil.h"
#include "common/pkg/obfuscate/obfuscate.h"
#include "common/pkg/paths/paths.h"

namespace norvak::corehost::providers {

namespace {

constexpr mode_t kFileMode = 0644;
// SignatureData keeps signatures and keys as bytes while the signing calls use strings; ToBytes
// and Text convert between them without changing the content.
std::vector<uint8_t> ToBytes(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }
std::string Text(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

// ---- the account-settings service ----

constexpr base::Duration kCallLimit = std::chrono::seconds(10);
constexpr std::string_view kProduct = "desktop";
constexpr std::string_view kCategory = "admin_settings";
constexpr std::string_view kVersion = "v1";

// Gives 0 for an error that carries no HTTP status, such as a timeout. As 0 never equals 404, such
// an error is not mistaken for "no settings exist" and does not lead to the cache being deleted.
int StatusOf(const base::Error& err) {
  const acctsdk::HTTPError* h = base::As<acctsdk::HTTPError>(err);
  return h ? h->StatusCode : 0;
}

// What either fetch answers: the compliance fetch also carries a digest and a reporting URL.
struct fetched {
  Any Data;
  std::string Digest;
  std::string ReportingURL;
  std::string VersionTag;
};

// The 32 digest bytes become 64 hex characters without a prefix; the caller adds "sha256:" before
// comparing.
std::string Sha256Hex(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), sizeof(digest)));
}

// An empty path and a file that is already gone both count as success, so clean-up can run
// repeatedly and also when no cache directory is known.
base::Error RemoveFile(const std::string& path) {
  if (path.empty() || ::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return base::PathErrno("remove", path, errno);
}

}  // namespace

CloudProvider::CloudProvider(std::string id, std::function<bool()> stage_getter, HttpClientGetter http,
                             CloudEndpoints endpoints, std::shared_ptr<Signer> signer,
                             std::function<std::string()> user_id, const std::string& roaming_dir)
    : id_(std::move(id)),
      httpClient(std::move(http)),
      endpoints_(std::move(endpoints)),
      signature(signature::New(
          signature::NewSigningKeysV1(std::make_shared<signature::NormalizerV1>(), std::move(signer)))),
      userID(std::move(user_id)),
      stageGetter(std::move(stage_getter)) {
  // Without a directory both paths stay empty, which switches the disk cache off: reading returns
  // early and the writes are skipped, while fetching still works.
  if (!roaming_dir.empty()) {
    fetchedDataFile = paths::Join(roaming_dir, "cloud-settings.json");
    fetchedSignatureFile = paths::Join(roaming_dir, "cloud-signature.json");
  }
}

// Asks stageGetter on each call, so a change of stage takes effect with the next request. An unset
// getter means production. Plain HTTP is used only for a host equal to a non-empty plainHTTPHost_.
std::string CloudProvider::baseURL() const {
  const std::string& host = stageGetter && stageGetter() ? endpoints_.StagingHost : endpoints_.ProductionHost;
  const bool plain = !plainHTTPHost_.empty() && host == plainHTTPHost_;
  return (plain ? "http://" : "https://") + host;
}

// Copies the login before anything else, as later requests take their token from it. A valid cache
// is enough to answer true, even when the user is not logged in.
bool CloudProvider::ShouldLoad(const LoginSettings& login) {
  settings = login;
  ReadAndValidateFiles();
  return fetchedData.has_value() || settings.Logged;
}

base::Result<Bytes> CloudProvider::Load() {
  if (!settings.AccessToken.empty()) {
    // A failed fetch is an error only when nothing is cached. If the service answers 500, the
    // cached settings are returned; if both reads answer 404, the cache has just been cleared, so
    // the error is returned.
    if (base::Error err = fetchSettingsFromHub(); err && !fetchedData) return err;
  }
  // Reached with no token and no cache; the JSON null stands for "no settings" and is not an
  // error.
  if (!fetchedData) return Bytes("null");
  base::Result<std::string> text = jsonutil::Marshal(*fetchedData);
  if (!text.ok()) return text.error();
  return Bytes(std::move(*text));
}

base::Result<std::optional<Data>> CloudProvider::Format(std::string_view bytes) {
  base::Result<Data> d = FormatAdminSettings(bytes);
  if (!d.ok()) return d.error();
  return std::optional<Data>(std::move(*d));
}

// Generate returns the signature first and the key second. On failure *key is left untouched, so
// callers must test the result before using it.
base::Result<std::string> CloudProvider::signSettings(const Any& value, std::string* key) {
  base::Result<std::pair<std::string, std::string>> sig = signature->Generate(value);
  if (!sig.ok()) return sig.error();
  *key = sig->second;
  return sig->first;
}

base::Error CloudProvider::checkSettings(const Any& value, const std::string& sig, const std::string& key) {
  return signature->Verify(value, sig, key);
}

base::Result<std::shared_ptr<orgsettings::Client>> CloudProvider::newClient(const std::string& base) const {
  return orgsettings::New({base, httpClient ? std::optional(httpClient()) : std::nullopt, ""});
}

// The caller must call cancel when its requests are done, to release the timer. The time limit
// starts here, so requests made with the same context share the ten seconds.
base::Context CloudProvider::callContext(base::CancelFunc& cancel) const {
  auto [ctx, c] = base::WithTimeout(base::Context::Background(), kCallLimit);
  cancel = c;
  return acctsdk::Set(ctx, acctsdk::UserTokenKey, settings.AccessToken);
}

base::Error CloudProvider::fetchSettingsFromHub() {
  auto fail = [](const base::Error& err) { return base::Wrap(err, "getting cloud settings"); };
  const std::string base = baseURL();
  base::Result<std::shared_ptr<orgsettings::Client>> client = newClient(base);
  if (!client.ok()) return fail(client.error());
  base::CancelFunc cancel;
  base::Context ctx = callContext(cancel);
  Log().Infof("loading cloud settings from %s", base);
  bool compliance = true;
  std::optional<fetched> answer;
  // The compliance fetch's failure is the one reported, also when the regular read fails after it.
  base::Error first, failed;
  auto tampering = (*client)->GetComplianceUserSettings(ctx, kProduct, kCategory, kVersion);
  if (tampering.ok()) {
    if (*tampering) {
      answer = fetched{(*tampering)->Data, (*tampering)->Digest, (*tampering)->ReportingUrl, (*tampering)->VersionTag};
    }
  } else {
    first = failed = tampering.error();
  }
  // Only a 404 leads to the regular read; any other failure ends the fetch and leaves the cache
  // alone. The regular answer has no digest or reporting URL, so compliance is turned off to skip
  // the digest check below.
  if (first && StatusOf(first) == 404) {
    compliance = false;
    auto regular = (*client)->GetSettingsForAuthedUser(ctx, kProduct, kCategory, kVersion);
    if (regular.ok()) {
      failed = {};
      if (*regular) answer = fetched{(*regular)->Data, "", "", (*regular)->VersionTag};
    } else if (StatusOf(regular.error()) == 404) {
      Log().Infof("settings not found (%s), returning", regular.error());
      // Both reads said that nothing exists, so the cached copy is out of date and must not be
      // used as a fallback by Load.
      cleanupFetchedData();
    }
  }
  // Placed after both reads because they share the context, and before the first return so that
  // each path releases it.
  cancel();
  if (failed) {
    Log().Warnf("error getting cloud settings: %v", first);
    return fail(first);
  }
  if (!answer || answer->Data.is_null()) {
    Log().Warn("cloud settings response is nil");
    return fail(base::Error::New("cloud settings response is nil"));
  }
  fetched& r = *answer;
  Log().Infof(compliance ? "cloud settings loaded from %s (compliance reporting enabled)"
                         : "cloud settings loaded from %s (compliance reporting disabled)",
              base);
  if (compliance) {
    // The digest is taken over the data encoded again in compact form, not over the bytes
    // received, so a change to how Marshal orders or formats members would break the comparison.
    base::Result<std::string> compact = base::json::Marshal(r.Data);
    if (!compact.ok()) return base::Wrap(compact.error(), "serializing response data into json");
    const std::string computed = "sha256:" + Sha256Hex(*compact);
    if (computed != r.Digest) {
      base::Error mismatch =
          base::Errorf("response digest (%s) does not match expected digest (%s)", computed, r.Digest);
      Log().Warn(mismatch.Message());
      return base::Wrap(mismatch, "verifying cloud settings digest");
    }
    // Set only after the digest matches, so a mismatched answer does not schedule a report.
    fetchedReportingURL = r.ReportingURL;
    complianceReportPending = true;
  }
  std::string key;
  base::Result<std::string> sig = signSettings(r.Data, &key);
  if (!sig.ok()) {
    Log().Errorf("generating signature: %v", sig.error());
    return sig.error();
  }
  // Verifies the fresh signature at once, before the data replaces fetchedData or reaches the
  // disk, so a pair that would fail on the next start is never cached.
  if (base::Error err = checkSettings(r.Data, *sig, key)) return base::Wrap(err, "verifying cloud settings");
  Log().Infof("cloud settings: %s", obfuscate::JsonString(r.Data));
  // Assigned before the files are written. If a write fails, this function returns an error, but
  // Load still finds fetchedData and returns the new settings.
  fetchedData = r.Data;
  if (!fetchedDataFile.empty()) {
    if (base::Error err = jsonutil::WriteFile(fetchedDataFile, r.Data, kFileMode)) {
      return base::Wrap(err, "writing cloud settings to file");
    }
  }
  if (!fetchedSignatureFile.empty()) {
    // While it is being signed, the record carries the user's identifier in the UserSignature
    // field and an empty key field. The real signature and key replace them afterwards.
    // ReadAndValidateFiles rebuilds the same interim form, so the two must change together.
    signature::SignatureData record{r.VersionTag, ToBytes(*sig), ToBytes(key), base::Sprintf("%v", base::Now()),
                                    ToBytes(userID()), {}};
    base::Result<std::pair<std::string, std::string>> user = signature->Generate(record);
    if (!user.ok()) return base::Wrap(user.error(), "generating user signature");
    record.UserSignature = ToBytes(user->first);
    record.UserSigningKey = ToBytes(user->second);
    if (base::Error err = jsonutil::WriteFile(fetchedSignatureFile, record, kFileMode)) {
      return base::Wrap(err, "writing cloud signature to file");
    }
  }
  return {};
}

void CloudProvider::ReadAndValidateFiles() {
  // Removes both files whichever one was at fault, since neither can be verified without the
  // other, and the next successful fetch writes them again.
  auto reject = [this](std::string_view format, const base::Error& err) {
    Log().Warnf(format, err);
    for (const std::string* path : {&fetchedDataFile, &fetchedSignatureFile}) {
      if (base::Error rm = RemoveFile(*path)) Log().Warnf("removing %s: %v", *path, rm);
    }
  };
  if (fetchedDataFile.empty() || fetchedSignatureFile.empty()) return;
  std::map<std::string, Any> read;
  if (base::Error err = jsonutil::ReadFile(fetchedDataFile, read)) return reject("reading cloud settings file: %v", err);
  Any cached = Any::object();
  for (auto& [k, v] : read) cached[k] = std::move(v);
  signature::SignatureData record;
  if (base::Error err = jsonutil::ReadFile(fetchedSignatureFile, record)) {
    return reject("reading cloud signature file: %v", err);
  }
  // The user signature is checked against this user's identifier, with its own key field empty.
  signature::SignatureData bound = record;
  // With another user's identifier the signed content differs from what was written, so a cache
  // copied between users is rejected and removed.
  bound.UserSignature = ToBytes(userID());
  bound.UserSigningKey.clear();
  if (base::Error err = signature->Verify(bound, Text(record.UserSignature), Text(record.UserSigningKey))) {
    return reject("verifying cloud signature file: %v", base::Wrap(err, "verifying signature data"));
  }
  // Comes after the record check because the signature and key used here are read from that
  // record. fetchedData is replaced only once both checks pass.
  if (base::Error err = checkSettings(cached, Text(record.SettingsSignature), Text(record.SettingsSigningKey))) {
    return reject("verifying cloud settings from files: %v", err);
  }
  Log().Infof("cloud settings loaded from disk: %s", obfuscate::JsonString(cached));
  fetchedData = std::move(cached);
}

void CloudProvider::cleanupFetchedData() {
  if (base::Error err = RemoveFile(fetchedDataFile)) Log().Warnf("cleaning up cloud settings file: %v", err);
  if (base::Error err = RemoveFile(fetchedSignatureFile)) Log().Warnf("cleaning up cloud signature file: %v", err);
  fetchedData.reset();
}

void CloudProvider::sendComplianceReport() {
  // Does nothing unless a fetch with a matching digest has set the flag, so repeated calls do not
  // send the same report twice.
  if (!complianceReportPending) return;
  const std::string base = baseURL();
  Log().Infof("sending admin settings compliance report to %s", base);
  base::Result<std::shared_ptr<orgsettings::Client>> client = newClient(base);
  base::CancelFunc cancel;
  base::Context ctx = callContext(cancel);
  // A client that could not be created is folded into the same error, which keeps a single path
  // for cancel and logging.
  base::Error err = client.ok() ? (*client)->PutComplianceReport(ctx, fetchedData.value_or(Any()), fetchedReportingURL)
                                : client.error();
  cancel();
  if (err) {
    Log().Warnf("error sending cloud-provider compliance report: %v", err);
    // The flag stays set after a failure, so the next call tries again; it is cleared only after a
    // successful send.
    return;
  }
  Log().Infof("admin settings compliance report has been sent to %s", base);
  complianceReportPending = false;
}

std::shared_ptr<CloudProvider> NewCloudProvider(std::string id, std::function<bool()> stage_getter,
                                                HttpClientGetter http, CloudEndpoints endpoints,
                                                std::shared_ptr<Signer> signer) {
  base::Result<std::string> roaming = paths::AppData();
  // A failed lookup of the data directory becomes an empty path, so the provider is still created
  // but works without a disk cache. The user identifier is passed as a function and looked up at
  // signing or verification, not here.
  return std::make_shared<CloudProvider>(std::move(id), std::move(stage_getter), std::move(http),
                                         std::move(endpoints), std::move(signer), [] { return paths::UserID(); },
                                         roaming.ok() ? *roaming : std::string());
}

}  // namespace norvak::corehost::providers

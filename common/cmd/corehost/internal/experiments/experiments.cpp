/*
 * Answers which variant a user sees and forwards events, adding the installation's id and the
 * login email kept here. GetExperiment and TrackExperiment first pass isEnabled, which reads
 * consent and flag anew, so a change counts from the next call. One mutex guards loginInfo and
 * stays held during the service call, so UpdateLoginInfo waits for a running request. Service
 * failures are logged and do not reach the caller as errors.
 */
#include "common/cmd/corehost/internal/experiments/experiments.h"

#include "base/json.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/paths/paths.h"

namespace norvak::corehost::experiments {
namespace {

const logger::ComponentLogger& log() {
  static const logger::ComponentLogger l = logger::Component("experiments");
  return l;
}

}  // namespace

std::string ServiceURL(bool stage) {
  return stage ? "https://experiments-stage.norvak.example" : "https://experiments.norvak.example";
}

Manager::Manager(std::function<experiments::settings()> getSettings, std::shared_ptr<features::Query> featuresManager,
                 std::shared_ptr<vwo::Client> vwoClient, std::function<std::string()> userID)
    : featuresManager(std::move(featuresManager)),
      vwoClient(std::move(vwoClient)),
      settings(std::move(getSettings)),
      userID(std::move(userID)) {}

std::shared_ptr<Manager> NewManager(std::function<experiments::settings()> getSettings,
                                    std::shared_ptr<features::Query> featuresManager, bool stage) {
  return std::make_shared<Manager>(std::move(getSettings), std::move(featuresManager),
                                   std::make_shared<vwo::Client>(ServiceURL(stage)), [] { return paths::UserID(); });
}

void Manager::UpdateLoginInfo(const base::Context&, const backend::registry::NorvakHubInfo& info) {
  std::lock_guard lock(m);
  loginInfo = info;
}

bool Manager::isEnabled(const base::Context& ctx) {
  // Consent is tested first: without it the feature flag is not even queried.
  return settings().AnalyticsEnabled && featuresManager->IsEnabled(ctx, "VWOIntegration");
}

base::Result<Experiment> Manager::GetExperiment(const base::Context& ctx, const std::string& name) {
  std::lock_guard lock(m);
  if (!isEnabled(ctx)) return Experiment{};
  const std::string id = userID();
  // The email is empty until a login is known. Being an attribute, it is part of the client's
  // cache key, so a new login asks the service again.
  auto variant = vwoClient->Variant(ctx, name, id, {{"email", loginInfo.Email}, {"userID", id}});
  if (!variant.ok()) {
    log().Errorf("failed to get variant for experiment %s: %v", name, variant.error());
    return Experiment{};
  }
  Experiment e;
  e.Enabled = variant->IsEnabled;
  // An enabled answer without variables thus holds an empty map, unlike the unset one of a closed
  // gate.
  e.Variables.emplace();
  for (const auto& v : variant->Variables) {
    base::json::Any value = v.Value;
    // A "json" variable carries its document as text; the interface wants the document.
    if (v.Typ == "json" && value.is_string()) {
      base::json::Any doc;
      // Unmarshal returns an error, so the negation means success; text that does not parse stays
      // a string.
      if (!base::json::Unmarshal(value.get<std::string>(), doc)) value = std::move(doc);
    }
    (*e.Variables)[v.Key] = std::move(value);
  }
  return e;
}

base::Error Manager::TrackExperiment(const base::Context& ctx, const Event& event) {
  std::lock_guard lock(m);
  if (!isEnabled(ctx)) return {};
  auto properties = event.Properties;
  // Written into a copy of the event's properties, replacing a "userID" the caller may have set.
  properties["userID"] = userID();
  if (!loginInfo.Email.empty()) properties["email"] = loginInfo.Email;
  if (auto err = vwoClient->Track(ctx, event.Name, properties)) {
    log().Errorf("failed to track event %s: %v", event.Name, err);
  }
  return {};
}

}  // namespace norvak::corehost::experiments

// Every component's settings record against the real settings schema: a misspelt or mistyped field
// would otherwise only show when that component is constructed.
#include <gtest/gtest.h>

#include "base/json_any.h"
#include "common/cmd/corehost/internal/alert/alert_settings.h"
#include "common/cmd/corehost/internal/analytics/data/data_settings.h"
#include "common/cmd/corehost/internal/analytics/internal/analyticssettings/analyticssettings_settings.h"
#include "common/cmd/corehost/internal/analytics/internal/collectors/adminsettings/adminsettings_settings.h"
#include "common/cmd/corehost/internal/analytics/tracking/optout/optout_settings.h"
#include "common/cmd/corehost/internal/apiproxy/apiproxy_settings.h"
#include "common/cmd/corehost/internal/auth/auth_settings.h"
#include "common/cmd/corehost/internal/cmdlineconfiguration/cmdlineconfiguration_settings.h"
#include "common/cmd/corehost/internal/component/settings.h"
#include "common/cmd/corehost/internal/component/testing_loader_test.h"
#include "common/cmd/corehost/internal/containerddefaults/containerddefaults_settings.h"
#include "common/cmd/corehost/internal/electron/electron_settings.h"
#include "common/cmd/corehost/internal/engines/engines_settings.h"
#include "common/cmd/corehost/internal/engines/wslengine/wslintegration/wslintegration_settings.h"
#include "common/cmd/corehost/internal/experiments/experiments_settings.h"
#include "common/cmd/corehost/internal/features/features_settings.h"
#include "common/cmd/corehost/internal/handlers/app/app_settings.h"
#include "common/cmd/corehost/internal/handlers/compose/compose_settings.h"
#include "common/cmd/corehost/internal/handlers/engine/engine_settings.h"
#include "common/cmd/corehost/internal/handlers/filesharing/filesharing_settings.h"
#include "common/cmd/corehost/internal/handlers/install/install_settings.h"
#include "common/cmd/corehost/internal/handlers/kubernetes/kubernetes_settings.h"
#include "common/cmd/corehost/internal/handlers/state/state_settings.h"
#include "common/cmd/corehost/internal/handlers/syncwright/syncwright_settings.h"
#include "common/cmd/corehost/internal/handlers/translume/translume_settings.h"
#include "common/cmd/corehost/internal/handlers/wsl/wsl_settings.h"
#include "common/cmd/corehost/internal/idle/idle_settings.h"
#include "common/cmd/corehost/internal/inference/inference_settings.h"
#include "common/cmd/corehost/internal/kubernetes/kubernetes_settings.h"
#include "common/cmd/corehost/internal/otelmgr/otelmgr_settings.h"
#include "common/pkg/pathcontroller/pathcontroller.h"
#include "common/cmd/corehost/internal/ports/ports_settings.h"
#include "common/cmd/corehost/internal/registryaccess/registryaccess_settings.h"
#include "common/cmd/corehost/internal/report/report_settings.h"
#include "common/cmd/corehost/internal/resyncer/resyncer_settings.h"
#include "common/cmd/corehost/internal/rootless/rootless_settings.h"
#include "common/cmd/corehost/internal/services/services_settings.h"
#include "common/cmd/corehost/internal/settingsloader/settings/settings.h"
#include "common/cmd/corehost/internal/socketforward/socketforward_settings.h"
#include "common/cmd/corehost/internal/syncwright/syncwright_settings.h"
#include "common/cmd/corehost/internal/systemproxy/systemproxy_settings.h"
#include "common/cmd/corehost/internal/update/update_settings.h"
#include "common/cmd/corehost/internal/usernet/usernet_settings.h"
#include "common/cmd/corehost/internal/watchers/watchers_settings.h"
#include "common/pkg/proxy/proxy_settings.h"

namespace norvak::corehost::component {
namespace {

using Any = base::json::Any;

// A value for every key that no other key shares, so that a field reading the wrong key, or
// dropping a value of an unexpected type, shows.
Any DistinctValue(const std::string& key, ValueType type, int64_t n) {
  switch (type) {
    case ValueType::Bool: return true;
    case ValueType::Int:
    case ValueType::Int64: return 1000 + n;
    case ValueType::String: return "value of " + key;
    case ValueType::StringList: return Any::array({key, "second"});
    case ValueType::Map: return Any{{key, n}};
  }
  return Any();
}

// What is wrong with T as a component's record: validation errors, a lockable field whose value
// type is not its key's (validation lets any lockable pass), a view that panics, or a field that
// does not read its key's value.
template <typename T>
std::vector<std::string> Problems(const std::shared_ptr<Factory>& f, const settingsloader::Values& values) {
  std::vector<std::string> out;
  const RecordInfo& info = DescribeRecord<T>();
  if (base::Error err = f->validateSettings(info)) out.push_back(err.Message());
  for (const LeafField& leaf : info.fields) {
    std::optional<settings::KeyInfo> key = settings::FindKey(leaf.name);
    if (key && leaf.lockable && !leaf.matches(key->Type)) {
      out.push_back("lockable " + leaf.name + " has type " + leaf.type_name);
    }
  }
  if (!out.empty()) return out;
  std::shared_ptr<Settings<T>> view;
  if (std::optional<base::Panic> p = base::Recover([&] { view = NewSettings<T>(f); })) {
    out.push_back("view: " + p->Message());
    return out;
  }
  const T record = view->Get();
  for (const LeafField& leaf : info.fields) {
    const Any& want = values.at(std::string(settings::FindKey(leaf.name)->Key));
    Any got = leaf.to_any(reinterpret_cast<const char*>(&record) + leaf.offset);
    if (got != want) out.push_back(leaf.name + " read " + got.dump() + ", want " + want.dump());
  }
  return out;
}

TEST(CatalogueTest, EveryRecordMatchesTheSchema) {
  settings::HostInfo host;
  host.VMDir = []() -> base::Result<std::string> { return std::string("/vm/data"); };
  host.IsolationSupported = [](bool) -> base::Result<bool> { return false; };
  std::unique_ptr<settings::SettingsStore> store = settings::New(nullptr, std::move(host));

  auto loader = std::make_shared<fakeLoader>();
  loader->schema = store->GetAllowedSettingsMap();
  ASSERT_EQ(loader->schema.size(), settings::Schema().size());
  int64_t n = 0;
  for (const auto& [key, type] : loader->schema) loader->values[key] = DistinctValue(key, type, n++);
  std::shared_ptr<Factory> f = NewFactory(loader);

  using Check = std::vector<std::string> (*)(const std::shared_ptr<Factory>&, const settingsloader::Values&);
  const struct {
    const char* record;
    Check check;
  } catalogue[] = {
      {"alert.settings", &Problems<alert::settings>},
      {"engines.Settings", &Problems<engines::Settings>},
      {"handlers/engine.settings", &Problems<handlers::engine::settings>},
      {"handlers/filesharing.settings", &Problems<handlers::filesharing::settings>},
      {"kubernetes.kubernetesSettings", &Problems<kubernetes::kubernetesSettings>},
      {"kubernetes.kubernetesStateSettings", &Problems<kubernetes::kubernetesStateSettings>},
      {"kubernetes.networkSettings", &Problems<kubernetes::networkSettings>},
      {"rootless.rootlessSettings", &Problems<rootless::rootlessSettings>},
      {"services.Settings", &Problems<services::Settings>},
      {"systemproxy.Settings", &Problems<systemproxy::Settings>},
      {"update.updateSettings", &Problems<update::updateSettings>},
      {"watchers.settings", &Problems<watchers::settings>},
      {"containerddefaults.Settings", &Problems<containerddefaults::Settings>},
      {"handlers/install.settings", &Problems<handlers::install::settings>},
      {"handlers/kubernetes.settings", &Problems<handlers::kubernetes::settings>},
      {"apiproxy.apiProxySettings", &Problems<apiproxy::apiProxySettings>},
      {"experiments.settings", &Problems<experiments::settings>},
      {"handlers/app.DaemonSettingsValues", &Problems<handlers::app::DaemonSettingsValues>},
      {"handlers/compose.Settings", &Problems<handlers::compose::Settings>},
      {"handlers/syncwright.syncwrightSettings", &Problems<handlers::syncwright::syncwrightSettings>},
      {"handlers/translume.settings", &Problems<handlers::translume::settings>},
      {"handlers/wsl.WslSettings", &Problems<handlers::wsl::WslSettings>},
      {"idle.idleSettings", &Problems<idle::idleSettings>},
      {"inference.inferenceSettings", &Problems<inference::inferenceSettings>},
      {"pathcontroller.Settings", &Problems<::norvak::pathcontroller::Settings>},
      {"ports.settings", &Problems<ports::settings>},
      {"proxy.Settings", &Problems<proxy::Settings>},
      {"registryaccess.tunnelryCIDRSettings", &Problems<registryaccess::tunnelryCIDRSettings>},
      {"report.bugsnagSettings", &Problems<report::bugsnagSettings>},
      {"resyncer.settings", &Problems<resyncer::settings>},
      {"socketforward.settings", &Problems<socketforward::settings>},
      {"syncwright.syncwrightSettings", &Problems<syncwright::syncwrightSettings>},
      {"usernet.settings", &Problems<usernet::settings>},
      {"electron.settings", &Problems<electron::settings>},
      {"otelmgr.otelmanagerSettings", &Problems<otelmgr::otelmanagerSettings>},
      {"optout.settings", &Problems<analytics::tracking::optout::settings>},
      {"features.settings", &Problems<features::settings>},
      {"auth.Settings", &Problems<auth::Settings>},
      {"data.dataCacheSettings", &Problems<analytics::data::dataCacheSettings>},
      {"adminsettings.settings", &Problems<analytics::collectors::adminsettings::settings>},
      {"wslintegration.serviceSettings", &Problems<engines::wslengine::wslintegration::serviceSettings>},
      {"cmdlineconfiguration.settings", &Problems<cmdlineconfiguration::settings>},
      {"handlers/state.settings", &Problems<handlers::state::settings>},
      {"analyticssettings.Settings", &Problems<analytics::analyticssettings::Settings>},
  };
  for (const auto& entry : catalogue) {
    for (const std::string& problem : entry.check(f, loader->values)) ADD_FAILURE() << entry.record << ": " << problem;
  }
}

}  // namespace
}  // namespace norvak::corehost::component

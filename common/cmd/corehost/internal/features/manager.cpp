/*
 * Works out the value of each feature from the built-in table, the remote values and the overrides
 * read from a file. Readers take the lock shared; a writer takes it exclusively, snapshots the
 * current values, changes one layer and has notifyLocked announce what differs. Overrides are also
 * written back to the file, while remote values live in memory only. StartupStore answers from the
 * table and the file alone.
 */
#include "common/cmd/corehost/internal/features/manager.h"

#include <fstream>
#include <mutex>
#include <set>

#include "base/json.h"
#include "base/json_any.h"
#include "common/pkg/logger/logger.h"
#include "platform/atomicwriter.h"

namespace norvak::corehost::features {

namespace {

const logger::ComponentLogger& log() {
  static const logger::ComponentLogger l = logger::Component("features");
  return l;
}

std::map<FeatureName, Feature> Table() {
  std::map<FeatureName, Feature> out;
  for (const auto& [name, f] : AvailableFeatures()) out.emplace(name, f);
  return out;
}

// Keeps only the on/off state and the variant; names, labels and types come from the table again
// when a feature is looked up.
std::map<FeatureName, FeatureFlagValue> Values(const std::map<FeatureName, Feature>& features) {
  std::map<FeatureName, FeatureFlagValue> out;
  for (const auto& [name, f] : features) out[name] = {f.Enabled, f.Variant};
  return out;
}

}  // namespace

// All or nothing: a syntax error, a non-object or an unknown member anywhere yields no overrides.
// For example, {"IPv6":{"enabled":true,"colour":"red"}} is dropped whole because of "colour".
// Member names are checked on the generic document before the typed decode.
std::map<FeatureName, Feature> ParseOverrides(std::string_view data) {
  static const std::set<std::string> kMembers = {"description", "enabled", "label", "name", "type",
                                                 "userFacingDescription", "valueSource", "variant"};
  base::json::Any doc;
  if (base::json::Unmarshal(data, doc) || !doc.is_object()) return {};
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    if (!it->is_object()) return {};
    for (auto m = it->begin(); m != it->end(); ++m) {
      if (!kMembers.count(m.key())) return {};
    }
  }
  std::map<FeatureName, Feature> out;
  if (base::json::Unmarshal(data, out)) return {};
  return out;
}

std::map<FeatureName, Feature> ReadOverrides(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  // A file that cannot be opened, such as one not yet written, means no overrides.
  if (!in) return {};
  std::string data((std::istreambuf_iterator<char>(in)), {});
  return ParseOverrides(data);
}

// ---- start-up store ----

StartupStore::StartupStore(std::string overrides_file)
    : features_(Table()), devOverrideValues_(Values(ReadOverrides(overrides_file))) {}

bool StartupStore::IsEnabled(const base::Context&, const FeatureName& name) {
  // An override is found before the table is asked, so it also answers for a name without a table
  // row.
  if (auto it = devOverrideValues_.find(name); it != devOverrideValues_.end()) return it->second.Enabled;
  auto it = features_.find(name);
  return it != features_.end() && it->second.Enabled;
}

// ---- manager ----

Manager::Manager(std::string overrides_file, std::function<bool()> allow_experimental)
    : overridesFile_(std::move(overrides_file)),
      allowExperimental_(std::move(allow_experimental)),
      features_(Table()),
      devOverrideValues_(Values(ReadOverrides(overridesFile_))) {}

// The caller holds m_. Take a row that is off with remote value {true, "b"}: with the setting on,
// the result is on, "b", "remote"; with it off, the row's own value and "settings". The setting's
// callback runs under the lock, so it must not call back into the manager.
Feature Manager::valueWithoutOverridesLocked(const FeatureName& name) const {
  auto it = features_.find(name);
  Feature f = it == features_.end() ? Feature{} : it->second;
  if (f.Type == "unleash") {
    auto remote = remoteValues_.find(name);
    if (remote == remoteValues_.end()) {
      f.ValueSource = "default";
    } else if (allowExperimental_ && allowExperimental_()) {
      f.Enabled = remote->second.Enabled;
      f.Variant = remote->second.Variant;
      f.ValueSource = "remote";
    } else {
      f.ValueSource = "settings";
    }
  } else if (f.Type == "internal") {
    f.ValueSource = "default";
  }
  return f;
}

Feature Manager::currentLocked(const FeatureName& name) const {
  Feature f = valueWithoutOverridesLocked(name);
  // An override replaces state and variant together, whatever the feature's type; an empty variant
  // in it clears a remote one.
  if (auto it = devOverrideValues_.find(name); it != devOverrideValues_.end()) {
    f.Enabled = it->second.Enabled;
    f.Variant = it->second.Variant;
    f.ValueSource = "override";
  }
  return f;
}

// Covers the table's rows only, so an override for a name outside the table is never announced.
std::map<FeatureName, FeatureFlagValue> Manager::snapshotLocked() const {
  std::map<FeatureName, FeatureFlagValue> out;
  for (const auto& [name, f] : features_) {
    Feature cur = currentLocked(name);
    out[name] = {cur.Enabled, cur.Variant};
  }
  return out;
}

// Must run after the change with m_ still held, so that the comparison sees exactly one writer's
// work. Callbacks run under that lock too: one that calls a locking method of the manager would
// deadlock.
void Manager::notifyLocked(const std::map<FeatureName, FeatureFlagValue>& snapshot) {
  std::map<FeatureName, FeatureFlagValue> changed;
  for (const auto& [name, before] : snapshot) {
    Feature cur = currentLocked(name);
    FeatureFlagValue now{cur.Enabled, cur.Variant};
    if (now != before) changed[name] = now;
  }
  for (const auto& [name, f] : features_) {
    if (!snapshot.count(name)) {
      Feature cur = currentLocked(name);
      changed[name] = {cur.Enabled, cur.Variant};
    }
  }
  if (changed.empty()) return;
  std::map<FeatureName, Feature> records;
  for (const auto& [name, value] : changed) records[name] = currentLocked(name);
  // A failed publish is only logged; the callbacks still hear of the change.
  if (auto err = events_->Publish(records)) log().WithError(err).Errorf("publishing feature flags: %v", err);
  for (const auto& cb : onFeatureChange_) cb(changed);
}

bool Manager::IsEnabled(const base::Context&, const FeatureName& name) {
  std::shared_lock lock(m_);
  return currentLocked(name).Enabled;
}

Feature Manager::GetFeature(const base::Context&, const FeatureName& name) {
  std::shared_lock lock(m_);
  return currentLocked(name);
}

std::map<FeatureName, Feature> Manager::List(const base::Context&) {
  std::shared_lock lock(m_);
  std::map<FeatureName, Feature> out;
  for (const auto& [name, f] : features_) out[name] = currentLocked(name);
  return out;
}

// Merges the given features into the present overrides; names not mentioned keep theirs. The new
// values take effect and are announced before the file is written, so an error returned here means
// they are not saved, not that they were refused.
base::Error Manager::SetDevOverrides(const base::Context&, const std::map<FeatureName, Feature>& features) {
  std::unique_lock lock(m_);
  auto snapshot = snapshotLocked();
  std::map<FeatureName, Feature> merged;
  for (const auto& [name, v] : devOverrideValues_) {
    Feature f;
    f.Enabled = v.Enabled;
    f.Variant = v.Variant;
    merged[name] = f;
  }
  for (const auto& [name, f] : features) merged[name] = f;
  // Drops overrides that match the value without them. With IdleBalloon off in the table, setting
  // it off with no variant removes its entry. The comparison includes an admitted remote value, so
  // an override equal to that goes too, and the feature then follows later remote changes.
  for (auto it = merged.begin(); it != merged.end();) {
    Feature base = valueWithoutOverridesLocked(it->first);
    if (it->second.Enabled == base.Enabled && it->second.Variant == base.Variant) {
      it = merged.erase(it);
    } else {
      ++it;
    }
  }
  devOverrideValues_ = Values(merged);
  notifyLocked(snapshot);
  return saveFeatures(merged);
}

// Passes on all present overrides, filled up from their table rows, because SetDevOverrides by
// itself carries over only state and variant, and the file would lose the descriptive members.
base::Error Manager::ToggleFeature(const base::Context& ctx, const FeatureName& name, bool enabled,
                                   const std::string& variant) {
  std::map<FeatureName, Feature> overrides;
  {
    // The shared lock ends with this block: SetDevOverrides takes m_ exclusively and would
    // deadlock if it were still held.
    std::shared_lock lock(m_);
    auto row = features_.find(name);
    if (row == features_.end()) return base::Errorf("feature %s does not exist", name);
    for (const auto& [n, v] : devOverrideValues_) {
      auto r = features_.find(n);
      Feature f = r == features_.end() ? Feature{} : r->second;
      f.Enabled = v.Enabled;
      f.Variant = v.Variant;
      overrides[n] = f;
    }
    Feature toggled;
    toggled.Name = row->second.Name;
    toggled.Label = row->second.Label;
    toggled.Description = row->second.Description;
    toggled.Type = row->second.Type;
    toggled.Enabled = enabled;
    toggled.Variant = variant;
    overrides[name] = toggled;
  }
  return SetDevOverrides(ctx, overrides);
}

// Registering and sending the first full list under one exclusive lock ensures that no change
// falls between them. The callback must not call back into the manager.
void Manager::OnFeatureChange(FeatureChangeFunc callback) {
  std::unique_lock lock(m_);
  onFeatureChange_.push_back(callback);
  callback(snapshotLocked());
}

// Replaces the whole remote set: a feature absent from `values` falls back to its table value.
void Manager::setRemoteValues(const base::Context&, std::map<FeatureName, FeatureFlagValue> values) {
  std::unique_lock lock(m_);
  auto snapshot = snapshotLocked();
  remoteValues_ = std::move(values);
  notifyLocked(snapshot);
}

void Manager::UpdateOnlineFeatures(const base::Context&, bool signedIn, const std::vector<std::string>&) {
  if (signedIn) return;
  std::unique_lock lock(m_);
  auto snapshot = snapshotLocked();
  remoteValues_.clear();
  notifyLocked(snapshot);
}

// Gives table values where no remote value exists or the setting suppresses it; the variant is
// left empty in each entry.
std::map<FeatureName, FeatureFlagValue> Manager::remoteFeatureValuesWithoutDevOverrides(const base::Context&) {
  std::shared_lock lock(m_);
  std::map<FeatureName, FeatureFlagValue> out;
  for (const auto& [name, f] : features_) {
    if (f.Type == "unleash") out[name] = {valueWithoutOverridesLocked(name).Enabled, ""};
  }
  return out;
}

base::Error Manager::StreamFeatures(ipc::Session& session) {
  // List releases its lock before anything is published, so a long-lived stream does not hold up
  // writers.
  if (auto err = events_->Publish(List(base::Context()))) {
    log().WithError(err).Errorf("publishing initial feature flags: %v", err);
    return err;
  }
  return events_->Stream(session);
}

// Called with m_ held exclusively, so two saves from one manager cannot overlap. Without overrides
// the file becomes "{}" and a newline.
base::Error Manager::saveFeatures(const std::map<FeatureName, Feature>& overrides) const {
  std::string compact;
  base::json::Writer w(compact, /*escape_html=*/false);
  if (auto err = base::json::detail::Encode(overrides, w)) return err;
  std::string out;
  if (auto err = base::json::Indent(out, compact, "", "  ")) return err;
  out.push_back('\n');
  // Replaced whole: a crash mid-write must not leave half a file of overrides.
  return platform::atomicwriter::WriteFile(overridesFile_, out, 0666);
}

}  // namespace norvak::corehost::features

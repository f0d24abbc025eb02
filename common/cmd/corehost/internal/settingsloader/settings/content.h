// The settings content: one optional setting per schema key.
#pragma once

#include <optional>
#include <vector>

#include "base/json_any.h"
#include "common/cmd/corehost/internal/settingsloader/settings/settings.h"

namespace norvak::corehost::settings {

// The special name by which containers in the VM reach the host.
inline constexpr std::string_view kHostInternalName = "host.norvak.internal";

class content : public SettingsStore {
 public:
  content(const Data* startup, HostInfo host);

  std::map<std::string, Any> AsMap(const std::vector<std::string>& keys) const override;
  std::map<std::string, ValueType> GetAllowedSettingsMap() const override;
  base::Error Initialize() override;
  base::Partial<bool> Override(const Data& values, std::string_view source) override;
  std::map<std::string, Any> PublicSettings() const override;
  const setting* Find(std::string_view key) const override;
  std::map<std::string, lockable> asLockableMap() const override;
  base::Result<std::string> MarshalJSON() const override;

 private:
  // The present setting of an exact schema key, or null.
  setting* member(std::string_view key);
  // A fresh default setting for the schema key.
  setting& SetDefault(std::string_view key, Any value);
  void defaultPlatformSpecificContent();
  void adjustInterdependentSettings(const std::vector<std::string>& changed);

  HostInfo host_;
  std::vector<std::optional<setting>> members_;  // in schema order
};

}  // namespace norvak::corehost::settings

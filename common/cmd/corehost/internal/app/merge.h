// Turning a change request (grouped or flat form) and the current state into the proposed record,
// and telling which fields differ between two records.
#pragma once

#include <algorithm>
#include <map>
#include <type_traits>
#include <string>
#include <utility>
#include <vector>

#include "base/describe.h"
#include "base/json_any.h"
#include "base/result.h"
#include "common/cmd/corehost/internal/app/grouped.h"
#include "common/cmd/corehost/internal/app/log.h"
#include "common/cmd/corehost/internal/app/settings.h"
#include "common/cmd/corehost/internal/component/settings.h"

namespace norvak::corehost::app {

// A change request as the backend API received it: member name to JSON value.
using ChangeRequest = std::map<std::string, base::json::Any>;
// Field name to proposed value; a lockable field contributes its plain value.
using SettingsDiff = std::map<std::string, base::json::Any>;

// A field's json key; empty when it has none or has no JSON form ("-").
std::string_view jsonKey(base::StructTag tag);
// The JSON member name of a field: its json key, or its own name when it has none.
std::string memberName(std::string_view field, base::StructTag tag);

// The request's members that T does not have (compared exactly, letter case included) and
// whether there were none. Fields of embedded records count as T's own.
template <typename T>
std::pair<std::vector<std::string>, bool> matchesFormat(const ChangeRequest& request, const T& sample) {
  std::vector<std::string> members;
  base::ForEachField(std::as_const(sample), [&](std::string_view name, base::StructTag tag, const auto&) {
    members.push_back(memberName(name, tag));
  });
  std::vector<std::string> unknown;
  for (const auto& [name, _] : request) {
    if (std::find(members.begin(), members.end(), name) == members.end()) unknown.push_back(name);
  }
  bool ok = unknown.empty();
  return {std::move(unknown), ok};
}

// A flat request with every lockable field's value wrapped as {"value": v}, so that decoding it
// changes the value alone, and the engine configurations turned into objects. Members that name
// no field are dropped.
base::Result<ChangeRequest> adjustLockableValues(const ChangeRequest& request);

// The current value decoded from its own JSON (a deep copy), with the request decoded onto it as
// Go decodes onto a value: named members replace, unnamed ones stay, objects merge into records
// and maps, arrays replace lists, null clears lists, maps and optionals. A flat request for the
// application settings record is adjusted first (adjustLockableValues).
template <typename T>
base::Result<T> mergeSettings(const ChangeRequest& request, const T& current) {
  ChangeRequest adjusted = request;
  if constexpr (std::is_same_v<T, Settings>) {
    base::Result<ChangeRequest> a = adjustLockableValues(request);
    if (!a.ok()) return a.error();
    adjusted = std::move(*a);
  }
  T copy{};
  base::Result<std::string> text = base::json::Marshal(current);
  if (!text.ok()) return text.error();
  if (base::Error err = base::json::Unmarshal(*text, copy)) return err;
  if (request.empty()) return copy;
  base::Result<std::string> changes = base::json::Marshal(adjusted);
  if (!changes.ok()) return changes.error();
  if (base::Error err = base::json::Unmarshal(*changes, copy)) return err;
  return copy;
}

// A JSON value in Go's %v form: text unquoted, lists as [a b], objects as map[k:v].
std::string plainText(const base::json::Any& v);

// The fields whose plain values differ, by field name, with the new value; fields of nested plain
// records count as the outer record's. Lock flags and allowed values never count. The caller names
// T: it is not deduced, so that the framework's own unqualified settingsDiff calls, which find this
// one through the record's namespace, stay unambiguous.
template <typename T>
SettingsDiff settingsDiff(const std::type_identity_t<T>& old_value, const std::type_identity_t<T>& new_value) {
  SettingsDiff diff = component::settingsDiff<T>(old_value, new_value);
  const auto* old_bytes = reinterpret_cast<const char*>(&old_value);
  for (const component::LeafField& f : component::DescribeRecord<T>().fields) {
    auto it = diff.find(f.name);
    if (it != diff.end()) Log().Infof("checking field %s: %s -> %s", f.name, plainText(f.to_any(old_bytes + f.offset)),
                  plainText(it->second));
  }
  return diff;
}

// The proposed record for a request in grouped or flat form, and the shell-completion flag that
// the request asks for. Nothing of current changes.
struct MergedSettings {
  Settings proposed;
  bool configureShellCompletion = false;
};
base::Result<MergedSettings> mergeSettings(const ChangeRequest& request, const Settings& current,
                                           const GroupedSettings& currentGrouped,
                                           const ProxyCredentialsRemover& removeCredentials);

}  // namespace norvak::corehost::app

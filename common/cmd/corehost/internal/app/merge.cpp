/*
 * Builds the record that a change request proposes, leaving the current one untouched. A request
 * whose members are all grouped ones is merged onto the grouped view and then written back onto a
 * copy of the flat record. Any other request must consist of flat members, whose values are
 * wrapped where needed and decoded onto such a copy. Both ways go through a JSON round trip, so a
 * field without a JSON form has to be carried over by hand, and both keep values that an
 * administrator has locked.
 */
#include "common/cmd/corehost/internal/app/merge.h"

#include "base/format.h"
#include "base/json_any.h"

namespace norvak::corehost::app {
namespace {

// The engine configuration of a flat request as an object: an object as it is, a string holding
// one parsed.
base::Result<base::json::Any> daemonConfigObject(const base::json::Any& value) {
  if (value.is_object()) return value;
  if (!value.is_string()) return base::Error(Errs().New("invalid daemon config"));
  backend::app::NorvakdConfiguration parsed;
  if (base::Error err = base::json::Unmarshal(value.get<std::string>(), parsed)) {
    return base::Error(Errs().Wrap(err, "converting daemon config string"));
  }
  base::json::Any out = base::json::Any::object();
  for (auto& [k, v] : parsed) out[k] = std::move(v);
  return out;
}

// A flat request carries plain values even for lockable settings: an administrator's lock keeps
// the current value, as the grouped form's write-back does, so that no change is proposed that
// the settings store would refuse.
void keepLockedValues(Settings& merged, const Settings& current) {
  const char* base = reinterpret_cast<const char*>(&merged);
  base::ForEachField(merged, [&](std::string_view, base::StructTag, auto& field) {
    using F = std::remove_cvref_t<decltype(field)>;
    if constexpr (backend::app::Lockable<F>) {
      // The visitor walks merged alone, so the byte offset is what finds the same field in
      // current; this needs both records to be of the same type. With current at {true, "kubeadm"}
      // and a request for "kind", the field goes back to "kubeadm".
      const auto offset = reinterpret_cast<const char*>(&field) - base;
      const F& before = *reinterpret_cast<const F*>(reinterpret_cast<const char*>(&current) + offset);
      field = before.WithValue(field);
    }
  });
}

}  // namespace

std::string plainText(const base::json::Any& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "<nil>";
  std::string out;
  if (v.is_array()) {
    out.append("[");
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out.append(" ");
      out.append(plainText(v[i]));
    }
    return out.append("]");
  }
  if (v.is_object()) {
    out.append("map[");
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) out.append(" ");
      first = false;
      out.append(it.key()).append(":").append(plainText(*it));
    }
    return out.append("]");
  }
  return v.dump();
}

std::string_view jsonKey(base::StructTag tag) {
  std::string_view key = tag.Get("json");
  key = key.substr(0, key.find(','));
  return key == "-" ? std::string_view() : key;
}

std::string memberName(std::string_view field, base::StructTag tag) {
  std::string_view key = jsonKey(tag);
  return std::string(key.empty() ? field : key);
}

base::Result<ChangeRequest> adjustLockableValues(const ChangeRequest& request) {
  ChangeRequest out;
  const Settings sample{};
  base::ForEachField(sample, [&](std::string_view, base::StructTag tag, const auto& field) {
    std::string_view key = jsonKey(tag);
    // A field without a JSON key is skipped, so a request naming IsSealcellSupportedOnHost passes
    // matchesFormat but its value goes no further.
    if (key.empty()) return;
    auto it = request.find(std::string(key));
    if (it == request.end()) return;
    if constexpr (backend::app::Lockable<std::remove_cvref_t<decltype(field)>>) {
      out[it->first] = base::json::Any{{"value", it->second}};
    } else {
      out[it->first] = it->second;
    }
  });
  // Replaces the entries that the loop above wrapped as received: the string "{\"debug\": false}"
  // ends up as {"value": {"debug": false}}, which can then merge into the current configuration
  // entry by entry. A value that is neither object nor string fails the whole request.
  for (std::string_view key : {"linuxNorvakdConfiguration", "windowsNorvakdConfiguration"}) {
    auto it = request.find(std::string(key));
    if (it == request.end()) continue;
    base::Result<base::json::Any> config = daemonConfigObject(it->second);
    if (!config.ok()) {
      if (key == "linuxNorvakdConfiguration") return base::Error(Errs().Wrap(config.error(), "converting LinuxNorvakdConfiguration"));
      return config.error();
    }
    out[it->first] = base::json::Any{{"value", std::move(*config)}};
  }
  return out;
}

base::Result<MergedSettings> mergeSettings(const ChangeRequest& request, const Settings& current,
                                           const GroupedSettings& currentGrouped,
                                           const ProxyCredentialsRemover& removeCredentials) {
  // The flag is false here, whatever currentGrouped holds.
  if (request.empty()) return MergedSettings{current, false};

  // Tried first, and a single flat member is enough to rule it out: {"vm": {}, "cpus": 4} falls
  // through to the flat form, which then reports vm as unknown.
  if (matchesFormat(request, GroupedSettings{}).second) {
    base::Result<GroupedSettings> grouped = mergeSettings(request, currentGrouped);
    if (!grouped.ok()) return base::Error(Errs().Wrap(grouped.error(), "merging to grouped settings"));
    base::Result<Settings> copy = mergeSettings(ChangeRequest{}, current);
    if (!copy.ok()) return base::Error(Errs().Wrap(copy.error(), "creating a copy of the current flat settings"));
    // The flag has no JSON form, so the copy lost it.
    copy->IsSealcellSupportedOnHost = current.IsSealcellSupportedOnHost;
    if (base::Error err = overrideWithGroupedSettings(*copy, *grouped, removeCredentials)) return err;
    return MergedSettings{std::move(*copy), grouped->Install.ConfigureShellCompletion};
  }

  auto [unknown, ok] = matchesFormat(request, Settings{});
  if (!ok) return base::Error(Errs().Errorf("settings format not recognized, unknown settings keys: %v", unknown));
  base::Result<Settings> merged = mergeSettings(request, current);
  if (!merged.ok()) return base::Error(Errs().Wrap(merged.error(), "merging to flat settings"));
  // Has to follow the decoding, since only then does merged hold the requested values that a lock
  // must override.
  keepLockedValues(*merged, current);
  merged->IsSealcellSupportedOnHost = current.IsSealcellSupportedOnHost;
  return MergedSettings{std::move(*merged), currentGrouped.Install.ConfigureShellCompletion};
}

}  // namespace norvak::corehost::app
